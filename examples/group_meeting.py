"""Where the processes of a group meet, beat and leave their notes: a store every process
reaches (the one PyTorch's launcher keeps for its workers, or the process group's own).

PyTorch's launcher keeps a store (a TCPStore) for its run and, where it lets its workers use
it (TORCHELASTIC_USE_AGENT_STORE=True), says where in MASTER_ADDR and MASTER_PORT, and which
attempt of the run this is in TORCHELASTIC_RESTART_COUNT. The processes meet there.

What a process learns there is a fact for its account (group_account), kept in the store in
the order it came, in one log that everyone reads:
- a process that leaves says how, in a note ("finished", "signal N", "stopped",
  "failed: why" for its failed exchange, "broke: why" for an error of its own);
- a process is lost when its beats, read from the store, stay silent for SILENCE seconds
  (rank 0 watches every other's beats, the others rank 0's), or when a process this one
  holds (one of its own machine, by the pidfd of the number it registered) ended without a
  note; whoever finds it writes so in the log;
- the store itself silent for SILENCE seconds (it takes connections and answers nothing) is
  the loss of the machine that keeps it; a store that refuses connections has only gone
  with its launcher, and the group goes on without what it told.
Every request a process makes is bounded in time on a connection of its own, so no hiccup or
half-open connection holds a thread; the beats go on while the store answers, whatever
became of this process's own launcher.

A wait on another's long work (a real model's initialization) waits at a meeting point as
long as the group holds: its looks back off to one a second, and the account, not the
looks, ends it when the group breaks. Everything lives under the attempt's own prefix: a
restarted group (--max-restarts) meets none of the failed attempt's keys. One counter counts
both the arrivals and the log's lines, so that each look costs one request however many
processes there are.
"""

import contextlib
import datetime
import os
import select
import socket
import threading
import time

from group_account import Account
from group_place import GroupLost

# How often each process beats (and looks at the group), and how long one may go without a
# beat before it counts as lost. A beat needs its thread to run a few bytecodes: the silence is
# long enough for a machine so busy, or a library call so long in holding the interpreter,
# that it is held back for a while; a frozen or ended process never beats again.
BEAT = 2.0
SILENCE = 30.0

# The bound of each single request to the store: one stuck longer is abandoned with its
# connection, and the next request makes a new one, well within the silence.
REQUEST = 5.0

# A wait at a meeting point looks first after FIRST_LOOK, then less and less often, down to
# one look every LAST_LOOK seconds: the arrivals are all it looks for.
FIRST_LOOK, LAST_LOOK = 0.05, 1.0

# How long a stopped process stays, once a cause is known, for the others' ends: enough for
# every process of a lost machine to be found, and for the others to read the facts before
# the store goes with rank 0's launcher.
STAY = 3 * BEAT

# The counter: arrivals in its low bits, the log's lines above them. The log holds a line
# per fact ("<rank> <how>", "<rank> lost"), read in one request.
_COUNTER = "meeting"
_LINE = 1 << 32
_LOG = "log"
_BEAT = "beat/"
_MEMBERS = "members"  # "<rank> <machine> <kernel> <pid> <start>", a line each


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


def restarts_unfollowed(environ, store):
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
        return not store.check([f"{environ.get('TORCHELASTIC_RUN_ID', 'none')}/torchelastic/role_info/0"])
    except Exception:
        return False


class StoreGone(ConnectionError):
    """The store refuses connections: its launcher has ended."""


class Line:
    """A connection of its own to `store` (at `address`), for one thread at a time, whose
    every request is bounded: one that has not answered within `bound` seconds is abandoned
    with its connection (a half-open one would hold it forever), and the next request makes
    a new connection. The wait for a request yields to signals."""

    def __init__(self, store, address, bound=REQUEST, connection=None):
        self._store, self._address, self._bound = store, address, bound
        self._connection = connection

    def __call__(self, request):
        """`request(connection)`'s result; TimeoutError, StoreGone or the request's error."""
        connection, box = self._connection, []
        self._connection = None
        if connection is None:
            self._reachable()

        def run():
            try:
                made = connection
                if made is None:
                    made = self._store.clone()
                    made.set_timeout(datetime.timedelta(seconds=self._bound))
                box.append((True, request(made), made))
            except Exception as error:
                box.append((False, error, None))

        thread = threading.Thread(target=run, name="store-request", daemon=True)
        thread.start()
        thread.join(self._bound)
        if not box:
            raise TimeoutError(f"the store did not answer within {self._bound:g} s")
        answered, value, self._connection = box[0]
        if not answered:
            # An error on a connection made before: a store that now refuses has gone.
            if connection is not None:
                self._reachable()
            raise value
        return value

    def _reachable(self):
        # Asked plainly first: torch's own connection retries a refusal until its timeout, and
        # writes each try on standard error with a stack dump.
        if self._address is None:
            return
        try:
            socket.create_connection(self._address, timeout=self._bound).close()
        except ConnectionRefusedError:
            raise StoreGone("the group's store has gone") from None
        except OSError as error:
            raise TimeoutError(f"the store cannot be reached ({error})") from None


class Meeting:
    """The group's meeting place, beats and notes, for the process at `place`."""

    def __init__(self, place, timeout):
        self.place, self.timeout = place, timeout
        self.account = Account(place.rank, place.world_size)
        self.store = None  # this attempt's part of the store
        self.connection = None  # the launcher's store itself, where the group met there
        self.address = None  # (host, port) of the store, where known
        self.gone = False  # the store refused connections, or was silent: nothing more is asked of it
        self._tried = False
        self._lines = threading.local()  # each thread's own Line
        self._read_lock = threading.Lock()
        self._noted = False
        self._note_lock = threading.Lock()
        self._points = 0  # the meeting points this process has come to, the first meeting included
        self._lines_read = 0  # the log's lines this process has read
        self._held = {}  # {rank: pidfd} of the processes of this machine that registered
        self.machine = None  # the ranks of this process's machine, once every process registered
        self._leaving = threading.Event()
        self._beats = None

    def launchers_store(self, wait):
        """This attempt's part of the launcher's store, reached within `wait` seconds; None
        where the launcher keeps none for its workers, or it cannot be reached. Tries once."""
        if self.store is not None or self._tried:
            return self.store
        self._tried = True
        address = launchers_address(os.environ)
        if address is None:
            return None
        import torch.distributed as dist

        host, port, attempt = address
        try:
            # A store that has gone only makes torch write its retries on the terminal.
            socket.create_connection((host, port), timeout=wait).close()
            connection = dist.TCPStore(host, port, self.place.world_size, False,
                                       timeout=datetime.timedelta(seconds=wait))
        except (OSError, RuntimeError):
            return None
        self.connection = connection
        self.adopt(dist.PrefixStore(f"quorvel-job/attempt-{attempt}", connection), (host, port))
        return self.store

    def reach(self):
        """The store, reached now where the group has not started yet: a stop before then
        reaches the launcher's store too."""
        return self.launchers_store(wait=REQUEST)

    def adopt(self, store, address):
        """Keeps the group's facts in `store`, at `address` (host, port)."""
        if self.store is None:
            self.store, self.address = store, address

    def request(self, request):
        """`request(store)` on the calling thread's own connection (see Line); StoreGone,
        TimeoutError or the request's error. A store that refused is noted as gone."""
        line = getattr(self._lines, "line", None)
        if line is None:
            # The main thread starts on the store's own connection; every other thread, and
            # the main thread after a request was abandoned, on one of its own.
            main = threading.current_thread() is threading.main_thread()
            line = self._lines.line = Line(self.store, self.address, connection=self.store if main else None)
        try:
            return line(request)
        except StoreGone:
            self.gone = True
            raise

    def join(self):
        """Registers this process, and waits until every process has come; raises as soon as
        the group breaks, and GroupLost naming the processes that did not come within the
        timeout. Then holds this machine's other processes."""
        rank = self.place.rank
        member = f"{rank} {self.place.node_rank} {_kernel()} {os.getpid()} {_start(os.getpid())}\n"

        def register(store):
            store.append(_MEMBERS, member)
            store.add(_BEAT + str(rank), 1)

        deadline = time.monotonic() + self.timeout
        self._asked(register, deadline)  # once more, at worst: a line twice says nothing more
        self.beat()
        try:
            self.meet(deadline=deadline)
        except GroupLost:
            if self.account.broken.is_set():
                raise  # the group broke while they came: not every one had to be here yet
            came = self._asked(lambda store: store.get(_MEMBERS), deadline + REQUEST).decode().splitlines()
            absent = sorted(set(range(self.place.world_size)) - {int(line.split()[0]) for line in came})
            raise GroupLost(f"{_ranks(absent)} did not come within {self.timeout:g} s") from None
        self._hold(self._asked(lambda store: store.get(_MEMBERS), time.monotonic() + self.timeout).decode())

    def _asked(self, request, deadline):
        """`request(store)`, asked again while the store stalls (its silence for long is the
        beats' to find), until `deadline`."""
        while True:
            try:
                return self.request(request)
            except TimeoutError:
                if time.monotonic() >= deadline or self.account.broken.is_set():
                    raise

    def _hold(self, members):
        """Holds, by a pidfd, every other process that registered from this machine's kernel,
        checked to be the process that registered (by its start time); learns which ranks
        share this process's machine. Where a pidfd cannot be had, that process is not held,
        and only its beats tell."""
        kernel, node = _kernel(), self.place.node_rank
        machine = []
        for line in members.splitlines():
            rank, member_node, member_kernel, pid, start = line.split()
            rank, pid = int(rank), int(pid)
            if member_kernel == kernel and int(member_node) == node:
                machine.append(rank)
            if rank == self.place.rank or member_kernel != kernel:
                continue
            with contextlib.suppress(OSError, AttributeError, ValueError):
                handle = os.pidfd_open(pid)
                if start != "-" and _start(pid) == start:
                    self._held[rank] = handle
                else:
                    os.close(handle)
        self.machine = sorted(machine)

    def vouches_for_machine(self):
        """Whether every other process of this machine is held: then the launcher's signal
        cannot have answered an end that this process did not see."""
        if self.machine is None:
            return self.place.local_world_size == 1
        return all(rank in self._held for rank in self.machine if rank != self.place.rank)

    def meet(self, deadline=None):
        """Comes to the next meeting point, and waits in the store until every process has
        come to it: as long as it takes, while the group holds. Raises the account's error as
        soon as it breaks; without the store, returns (the exchange that follows waits)."""
        if self.gone:
            return
        self._points += 1
        pause = FIRST_LOOK
        try:
            # Asked once: a request that the store left unanswered still lands once it
            # answers, and asked again it would count this process twice.
            with contextlib.suppress(TimeoutError):
                self.request(lambda store: store.add(_COUNTER, 1))
            arrived = 0
            while True:
                # A request the store leaves unanswered is asked again: a store silent for
                # long is a fact that the beats find, and the account then ends the wait.
                with contextlib.suppress(TimeoutError):
                    arrived = self._read(self.request(lambda store: self._facts(store)))
                if self.account.broken.is_set():
                    raise self.account.error()
                if arrived >= self._points * self.place.world_size:
                    return
                if deadline is not None and time.monotonic() >= deadline:
                    raise GroupLost(f"not every process of the group came within {self.timeout:g} s")
                # The account's facts end the wait at once; the looks are for the arrivals alone.
                self.account.broken.wait(pause)
                pause = min(pause * 1.5, LAST_LOOK)
        except StoreGone:
            return

    def _facts(self, store, values=None):
        """(counter, the log's new part or None) in as few requests as the counter allows."""
        count = int(store.add(_COUNTER, 0) if values is None else values)
        log = store.get(_LOG) if count // _LINE > self._lines_read else None
        return count, log

    def _read(self, answer):
        """Takes the log's lines not yet read into the account; returns the arrivals."""
        count, log = answer
        if log is not None:
            # Threads read apart: each takes only the lines no other has taken, in order.
            with self._read_lock:
                lines = log.decode().splitlines()[self._lines_read:]
                self._lines_read += len(lines)
                notes = [(int(rank), how) for rank, _, how in (line.partition(" ") for line in lines)]
                self.account.learn(notes=notes)
        return count % _LINE

    def look(self):
        """Reads the group's facts once, and which held processes ended; whether the store
        answered."""
        answered = False
        if self.store is not None and not self.gone:
            with contextlib.suppress(Exception):
                self._read(self.request(lambda store: self._facts(store)))
                answered = True
        if answered:
            self._check_held()
        return answered

    def beat(self):
        """From now on beats, and watches the group, from a thread of its own: on a
        connection of its own, which a torch whose store cannot be cloned does not give, and
        then nothing beats (a frozen process is found at the exchanges' timeout)."""
        if self.store is None or self._beats is not None or not callable(getattr(self.store, "clone", None)):
            return
        self._beats = threading.Thread(target=self._beat_and_watch, name="beats", daemon=True)
        self._beats.start()

    def stop_beating(self):
        """As the process leaves its group: its beats end (the thread is a daemon, and a
        request it waits in is abandoned with the interpreter)."""
        self._leaving.set()

    def _beat_and_watch(self):
        rank, speaks = self.place.rank, self.place.speaks
        beats = [_BEAT + str(other) for other in range(self.place.world_size) if other != rank] if speaks else [
            _BEAT + "0"]
        changed = {}  # each watched beat's last value, and when this process saw it change
        answered = time.monotonic()

        def beat_and_read(store):
            store.add(_BEAT + str(rank), 1)
            # A beat key not yet made would make the read wait for it: read once all are.
            present = beats if changed or store.check(beats) else []
            values = store.multi_get(present + [_COUNTER]) if present else [store.add(_COUNTER, 0)]
            return dict(zip(present, values[:-1])), self._facts(store, values[-1])

        while not self._leaving.wait(BEAT):
            try:
                values, facts = self.request(beat_and_read)
            except StoreGone:
                self.gone = True
                return  # no more facts from the store: the group hears less, never wrongly
            except Exception:
                # This time the store did not answer: the beats go on, on a new connection.
                # Only the beats read count: a failed look finds nobody lost.
                if time.monotonic() - answered >= SILENCE:
                    # Nothing more is asked of it: each request would only wait its bound.
                    self.gone = True
                    self.account.learn(store_silent=True)
                    return
                continue
            now = answered = time.monotonic()
            self._read(facts)
            for key, value in values.items():
                if changed.get(key, (None,))[0] != value:
                    changed[key] = (value, now)
            silent = [int(key[len(_BEAT):]) for key in changed if now - changed[key][1] >= SILENCE]
            self._found_lost(silent)
            self._check_held()

    def _check_held(self):
        """Learns which held processes have ended without a note: lost, at once. Their notes
        are read first (a process notes before it ends); where none can be read, nothing is
        found, and the next look tries again."""
        ended = [rank for rank, handle in list(self._held.items()) if _ended(handle)]
        ended = [rank for rank in ended if rank not in self.account.lost and rank not in self.account.notes]
        if not ended:
            return
        try:
            self._read(self.request(lambda store: self._facts(store)))
        except Exception:
            return
        self._found_lost(ended)

    def _found_lost(self, ranks):
        """Writes in the log that `ranks` were found lost, for everyone, and learns it."""
        ranks = [rank for rank in ranks if rank not in self.account.lost and rank not in self.account.notes]
        if not ranks:
            return

        def write(store):
            store.append(_LOG, "".join(f"{rank} lost\n" for rank in ranks))
            store.add(_COUNTER, len(ranks) * _LINE)

        with contextlib.suppress(Exception):
            self.request(write)
        self.account.learn(lost=ranks)

    def note(self, how):
        """Leaves a note, once, of how this process leaves, on a connection of its own (any
        thread may: the main thread's may be waiting)."""
        with self._note_lock:
            if self._noted or self.store is None or self.gone:
                return

            def write(store):
                # The line before its count: whoever counts it finds it.
                store.append(_LOG, f"{self.place.rank} {how}\n")
                store.add(_COUNTER, _LINE)

            with contextlib.suppress(Exception):
                self.request(write)
                self._noted = True

    def settle(self):
        """Waits for the facts that say why the group stopped, and for the others' ends: until
        every other process has left a note or was found lost; or STAY seconds after a cause
        is known; or, where only failed exchanges are known, as long as a lost process takes
        to be found (SILENCE and two beats); or BEAT after a signal of this process's own
        during the wait; or until the store no longer answers. A process that lives is never
        counted lost for its silence here."""
        deadline = time.monotonic() + SILENCE + 2 * BEAT
        if self.account.own_signal is not None:
            deadline = time.monotonic() + STAY  # within the launcher's grace after its signal
        unanswered = 0
        self.account.signals.clear()
        while True:
            unanswered = 0 if self.look() else unanswered + 1
            now = time.monotonic()
            if unanswered >= 2 or self.store is None or self.gone:
                return
            if self.account.cause_known():
                deadline = min(deadline, now + STAY)
            if self.account.signals.is_set():
                deadline = min(deadline, now + BEAT)
            # Every end accounted for: stays until the others' next look has read the last fact
            # (the store may go with this process's launcher).
            until = deadline
            if not self.account.unaccounted():
                until = min(deadline, self.account.changed + BEAT + 0.5)
            if now >= until:
                return
            self.account.news.clear()
            self.account.news.wait(min(BEAT, until - now))


def _ranks(ranks):
    return f"rank {ranks[0]}" if len(ranks) == 1 else "ranks " + ", ".join(map(str, ranks))


def _kernel():
    """This machine's kernel and process namespace, where a process number names the same
    process; where it cannot be read, a name of this process's own, which no other shares."""
    try:
        with open("/proc/sys/kernel/random/boot_id") as boot:
            return f"{boot.read().strip()}/{os.stat('/proc/self/ns/pid').st_ino}"
    except OSError:
        return f"unknown-{os.getpid()}-{time.monotonic_ns()}"


def _start(pid):
    """When process `pid` started, in the kernel's ticks: with its number, who it is."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return "-"


def _ended(handle):
    """Whether the process held by the pidfd `handle` has ended."""
    poll = select.poll()
    poll.register(handle, select.POLLIN)
    return bool(poll.poll(0))
