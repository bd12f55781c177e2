"""Where the processes of a group meet before they join the process group, and the notes a
process that stops on purpose leaves there.

PyTorch's launcher keeps a store (a TCPStore) for its run and, where it lets its workers use
it (TORCHELASTIC_USE_AGENT_STORE=True), says where in MASTER_ADDR and MASTER_PORT, and which
attempt of the run this is in TORCHELASTIC_RESTART_COUNT. The processes meet there, in plain
Python where a signal's handler runs, each watching for the others' notes, so that a stop on
another machine ends the start-up here too. A process that ends without a note was lost
(killed, or crashed), which rank 0 tells apart from a stop of the whole group.

Everything lives under the attempt's own prefix: a restarted group (--max-restarts) meets
none of the failed attempt's keys. One counter counts both the arrivals and the notes, so
that each look at the store costs one request however many processes there are; the notes
themselves are read in one request more.

Under a launcher that keeps no such store the processes meet in the process group's own
(torch's env:// start); a stop on another machine during start-up is then seen only when
joining fails.
"""

import contextlib
import datetime
import os
import threading
import time

from group_place import GroupLost, GroupStopped

# How long rank 0 waits, as it ends, for the others' notes that they stopped: they stop at
# once on the launcher's signal, so a note missing after this is a lost process.
NOTE_WAIT = 5.0

# How often a wait in the store looks again.
POLL = 0.05

# The counter: arrivals in its low bits, notes above them. The notes themselves, a line each
# ("<rank> <why>"), are appended to one key, read in one request.
_COUNTER = "meeting"
_NOTE = 1 << 32
_NOTES = "stopped"


def launchers_address(environ):
    """(host, port, attempt) of the store the launcher keeps for its workers; None where it
    keeps none, or says so in a form this job does not know."""
    if environ.get("TORCHELASTIC_USE_AGENT_STORE") != "True":
        return None
    try:
        return environ["MASTER_ADDR"], int(environ["MASTER_PORT"]), int(environ.get("TORCHELASTIC_RESTART_COUNT", "0"))
    except (KeyError, ValueError):
        return None


class Meeting:
    """The group's meeting place and notes, for the process at `place`."""

    def __init__(self, place, timeout):
        self.place, self.timeout = place, timeout
        self.store = None  # this attempt's part of the store
        self.connection = None  # the connection to the launcher's store, under self.store
        self._tried = False
        # The launcher started this process; once it has gone, so has the store it kept.
        self._launcher = os.getppid()
        self._noted = False
        self._note_lock = threading.RLock()

    def launchers_store(self, wait):
        """This attempt's part of the launcher's store, reached within `wait` seconds; None
        where the launcher keeps none for its workers, or it cannot be reached. Tries once."""
        if self.store is not None or self._tried:
            return self.store
        self._tried = True
        address = launchers_address(os.environ)
        # A try at a store that has gone (its launcher ended) would only write torch's own
        # connection errors, with stack dumps, on the terminal: a plain connection asks first.
        if address is None or os.getppid() != self._launcher:
            return None
        import socket

        import torch.distributed as dist

        host, port, attempt = address
        try:
            socket.create_connection((host, port), timeout=wait).close()
            self.connection = dist.TCPStore(host, port, self.place.world_size, False,
                                            timeout=datetime.timedelta(seconds=wait))
            self.connection.set_timeout(datetime.timedelta(seconds=self.timeout))
        except (OSError, RuntimeError):
            return None
        self.store = dist.PrefixStore(f"quorvel-job/attempt-{attempt}", self.connection)
        return self.store

    def adopt(self, store):
        """Keeps the notes in `store` (the process group's own), where the launcher's is
        not available."""
        if self.store is None:
            self.store = store

    def join(self):
        """Waits until every process has come; raises GroupStopped as soon as another has
        stopped on purpose, and GroupLost when one has not come within the timeout."""
        self.store.add(_COUNTER, 1)
        deadline = time.monotonic() + self.timeout
        while True:
            count = self.store.add(_COUNTER, 0)
            if count // _NOTE > self._noted:
                stopped = self.noted_ranks()
                if stopped:
                    raise GroupStopped(f"rank {stopped[0]} stopped as the group started")
            if count % _NOTE >= self.place.world_size:
                return
            if time.monotonic() >= deadline:
                raise GroupLost(f"a process of the group was lost: not every one came within {self.timeout:g} s")
            time.sleep(POLL)

    def noted_ranks(self):
        """The other ranks that left a note that they stopped, once the counter says some did."""
        ranks = {int(line.split()[0]) for line in self.store.get(_NOTES).decode().splitlines() if line}
        return sorted(ranks - {self.place.rank})

    def note_stop(self, why):
        """Leaves a note, once, that this process stops on purpose (a signal, the group's own
        stop), not lost."""
        with self._note_lock, contextlib.suppress(Exception):  # the store may be gone with the launcher
            if self._noted or self._notes() is None:
                return
            # The note before its count: whoever counts it finds it.
            self.store.append(_NOTES, f"{self.place.rank} {why}\n")
            self.store.add(_COUNTER, _NOTE)
            self._noted = True

    def _notes(self):
        # A stop before the group started reaches the launcher's store too.
        return self.launchers_store(wait=NOTE_WAIT)

    def lost_ranks(self, wait=NOTE_WAIT):
        """The ranks that ended, or stopped answering, without a note that they stopped on
        purpose; waits up to `wait` seconds for the notes."""
        deadline = time.monotonic() + wait
        try:
            if self._notes() is None:
                return []
            while True:
                notes = self.store.add(_COUNTER, 0) // _NOTE
                if notes >= self.place.world_size - 1 + self._noted or time.monotonic() >= deadline:
                    break
                time.sleep(POLL)
            noted = set(self.noted_ranks()) if notes > self._noted else set()
        except Exception:
            # The launcher's store is gone (it ended at a third Ctrl-C), or was never
            # reached: nobody can say, and no process counts as lost without a sign of it.
            return []
        return [rank for rank in range(self.place.world_size) if rank != self.place.rank and rank not in noted]
