"""Where the processes of a group meet (before they join the process group, and around another
process's long work), the beats that tell that each still lives, and the notes a process that
stops on purpose leaves there.

PyTorch's launcher keeps a store (a TCPStore) for its run and, where it lets its workers use
it (TORCHELASTIC_USE_AGENT_STORE=True), says where in MASTER_ADDR and MASTER_PORT, and which
attempt of the run this is in TORCHELASTIC_RESTART_COUNT. The processes meet there, in plain
Python where a signal's handler runs, each watching for the others' notes, so that a stop on
another machine ends the start-up here too. A process that ends without a note was lost
(killed, or crashed), which rank 0 tells apart from a stop of the whole group.

A process is lost when it stops living, never because its work is long: each beats in the
store every BEAT seconds from a thread of its own, and one that has not beaten for SILENCE
seconds (it exited, or it was frozen) is lost. Rank 0 watches every other process's beat and
says in the store whom it found lost; the others watch rank 0's beat and what it found. A wait
on another's long work (a real model's initialization) waits at a meeting point in the store,
as long as nobody is lost: the exchange that follows is short.

Everything lives under the attempt's own prefix: a restarted group (--max-restarts) meets
none of the failed attempt's keys. One counter counts both the arrivals (at the first meeting
and at every point after it) and the notes, so that each look at the store costs one request
however many processes there are; the notes themselves are read in two requests more.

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

# How often each process beats, and how long one may go without a beat before it counts as
# lost. A beat needs its thread to run a few bytecodes: the silence is long enough for a
# machine so busy, or a library call so long in holding the interpreter, that it is held back
# for a while; a frozen or ended process never beats again.
BEAT = 2.0
SILENCE = 30.0

# The counter: arrivals in its low bits, notes above them. The notes themselves, a line each
# ("<rank> <why>"), are appended to one key, read in one request.
_COUNTER = "meeting"
_NOTE = 1 << 32
_NOTES = "stopped"
_BEAT = "beat/"
_LOST = "lost"  # the ranks rank 0 found lost, as "1 3"; empty while it has found none


def launchers_address(environ):
    """(host, port, attempt) of the store the launcher keeps for its workers; None where it
    keeps none, or says so in a form this job does not know."""
    if environ.get("TORCHELASTIC_USE_AGENT_STORE") != "True":
        return None
    try:
        return environ["MASTER_ADDR"], int(environ["MASTER_PORT"]), int(environ.get("TORCHELASTIC_RESTART_COUNT", "0"))
    except (KeyError, ValueError):
        return None


# Said once by rank 0 where a restart would split the group (see restarts_unfollowed).
RESTARTS_UNFOLLOWED = (
    "restarts (--max-restarts) are not followed across machines under a rendezvous that shares its store "
    "(--rdzv-backend c10d): each machine counts its restarts apart, so a restarted group would not meet; start the "
    "launchers with --master_addr and --master_port (the static rendezvous), or with "
    "TORCH_DISABLE_SHARE_RDZV_TCP_STORE=1 in their environment")


def restarts_unfollowed(environ, connection):
    """Whether a restart of this group would find its processes under different attempts.

    The attempt is known from TORCHELASTIC_RESTART_COUNT, the one thing a worker is told about
    it, and every machine's count agrees only where every machine restarts for the same reason.
    The static rendezvous does: a machine restarts when its own processes failed. A dynamic one
    (c10d, etcd) also restarts a healthy machine's processes, for a membership change that it
    does not count, and lends them one store (at MASTER_PORT) for every round, which nothing in
    their environment names; without that store (TORCH_DISABLE_SHARE_RDZV_TCP_STORE=1) each
    attempt meets in a store of its own, and nothing is asked here. On one machine the one
    count is everyone's."""
    try:
        if int(environ.get("TORCHELASTIC_MAX_RESTARTS", "0")) == 0 or int(environ.get("GROUP_WORLD_SIZE", "1")) < 2:
            return False
    except ValueError:
        return False
    # Only the static rendezvous keeps its own agents' rank assignments in the store it lends
    # (torch's key, private to it: a torch that renames it has every such start said to be
    # unfollowed, which costs a line and never a run).
    try:
        return not connection.check([f"{environ.get('TORCHELASTIC_RUN_ID', 'none')}/torchelastic/role_info/0"])
    except Exception:
        return False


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
        self._points = 0  # the meeting points this process has come to, the first meeting included
        self.lost = []  # the ranks found lost by their beats
        self._leaving = threading.Event()
        self._beats = None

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
        stopped on purpose, and GroupLost when one has not come within the timeout (until
        then it had no beat to tell that it lives)."""
        self._first_beat()
        self.meet(deadline=time.monotonic() + self.timeout)

    def meet(self, deadline=None):
        """Comes to the next meeting point, and waits in the store until every process has
        come to it: as long as it takes, while every process lives. Raises GroupStopped as soon
        as another has stopped on purpose, and GroupLost once one is lost."""
        self._points += 1
        self.store.add(_COUNTER, 1)
        while True:
            count = self.store.add(_COUNTER, 0)
            if count // _NOTE > self._noted:
                stopped = self.noted_ranks()
                if stopped:
                    raise GroupStopped(f"rank {stopped[0]} stopped" + (" as the group started" if deadline else ""))
            if count % _NOTE >= self._points * self.place.world_size:
                return
            if self.lost:
                raise GroupLost(lost_text(self.lost))
            if deadline is not None and time.monotonic() >= deadline:
                raise GroupLost(f"a process of the group was lost: not every one came within {self.timeout:g} s")
            time.sleep(POLL)

    def beat(self, on_lost):
        """From now on beats, and watches the beats, from a thread of its own over a
        connection of its own (the main thread's may wait in the store); calls
        `on_lost(ranks)` once, from that thread, when it finds processes lost."""
        if self.store is None or self._beats is not None:
            return
        try:
            self._first_beat()
            store = self.store.clone()
        except Exception:
            return  # a torch that cannot: a frozen process is then found at the exchanges' timeout
        self._beats = threading.Thread(target=self._beat_and_watch, args=(store, on_lost), name="beats", daemon=True)
        self._beats.start()

    def _first_beat(self):
        # Before the others watch: whoever has come to the store can be found lost.
        if self.place.speaks:
            self.store.set(_LOST, "")
        self.store.add(_BEAT + str(self.place.rank), 1)

    def stop_beating(self):
        """As the process leaves its group: no beat is under way once this returns (a store
        request cut by the interpreter's end can abort the process)."""
        self._leaving.set()
        if self._beats is not None:
            self._beats.join(BEAT + 5)

    def _beat_and_watch(self, store, on_lost):
        rank, speaks = self.place.rank, self.place.speaks
        beats = [_BEAT + str(other) for other in range(self.place.world_size) if other != rank] if speaks else [
            _BEAT + "0"]
        watched = beats if speaks else beats + [_LOST]
        changed = {}  # each watched beat's last value, and when this process saw it change
        with contextlib.suppress(Exception):  # the store went with the launcher
            while not self._leaving.wait(BEAT) and os.getppid() == self._launcher:
                store.add(_BEAT + str(rank), 1)
                if not changed and not store.check(watched):
                    continue  # not every process has beaten yet
                now = time.monotonic()
                values = dict(zip(watched, store.multi_get(watched)))
                for key in beats:
                    if changed.get(key, (None,))[0] != values[key]:
                        changed[key] = (values[key], now)
                lost = {int(key[len(_BEAT):]) for key in beats if now - changed[key][1] >= SILENCE}
                if not speaks:
                    lost.update(int(word) for word in values[_LOST].decode().split())
                if lost:
                    self.lost = sorted(lost)
                    if speaks:
                        store.set(_LOST, " ".join(map(str, self.lost)))
                    on_lost(self.lost)
                    return

    def notes(self):
        """The other ranks' notes that they stopped: {rank: why}."""
        # A store gone with its launcher would only have torch write its connection errors.
        if os.getppid() != self._launcher:
            raise ConnectionError("the launcher has ended")
        notes = {}
        # A read of a key not yet made would wait for it.
        if not self.store.check([_NOTES]):
            return notes
        for line in self.store.get(_NOTES).decode().splitlines():
            rank, _, why = line.partition(" ")
            notes.setdefault(int(rank), why)
        notes.pop(self.place.rank, None)
        return notes

    def noted_ranks(self):
        """The other ranks that left a note that they stopped, once the counter says some did."""
        return sorted(self.notes())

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


def lost_text(ranks):
    """How a loss reads in a line: "a process of the group was lost (rank 1)"."""
    if len(ranks) == 1:
        return f"a process of the group was lost (rank {ranks[0]})"
    named = ", ".join(map(str, ranks[:-1])) + f" and {ranks[-1]}"
    return f"processes of the group were lost (ranks {named})"
