"""Where the processes of a group meet (before they join the process group, and around another
process's long work), and the one account each keeps of how the group stands.

PyTorch's launcher keeps a store (a TCPStore) for its run and, where it lets its workers use
it (TORCHELASTIC_USE_AGENT_STORE=True), says where in MASTER_ADDR and MASTER_PORT, and which
attempt of the run this is in TORCHELASTIC_RESTART_COUNT. The processes meet there.

What a process learns of the group is a fact, and it reaches every process's account:
- a process that leaves says how, in a note: "finished", "signal N" (a signal stopped it),
  "stopped" (the group stopped it) or "broke: why" (its exchange failed);
- a process is lost when it stops living without a note: its beats in the store stop for
  SILENCE seconds (rank 0 watches every other's beat, the others rank 0's), or, on its own
  machine, it has exited (its siblings hold it by a pidfd), which they learn at once. Whoever
  finds a process lost writes so in the store, for everyone.
Each process beats and looks from a thread of its own, over a connection of its own; a
request that fails is tried again at the next beat, on a new connection, so that a hiccup of
the store never ends the beats of a living process. The first fact that the group broke (a
loss, a stop, a failed exchange) is handed at once to whoever asked (`Account.when_broken`),
whatever the main thread is doing.

A wait on another's long work (a real model's initialization) waits at a meeting point in the
store as long as the group holds: its looks back off to one a second, and the account, not
the looks, ends it when the group breaks.

Everything lives under the attempt's own prefix: a restarted group (--max-restarts) meets
none of the failed attempt's keys. One counter counts both the arrivals and the notes, so that
each look costs one request however many processes there are.

Under a launcher that keeps no such store the processes meet in the process group's own
(torch's env:// start); a stop on another machine during start-up is then seen only when
joining fails.
"""

import contextlib
import datetime
import os
import select
import threading
import time

from group_place import GroupLost, GroupStopped

# How often each process beats (and looks at the group), and how long one may go without a
# beat before it counts as lost. A beat needs its thread to run a few bytecodes: the silence is
# long enough for a machine so busy, or a library call so long in holding the interpreter,
# that it is held back for a while; a frozen or ended process never beats again.
BEAT = 2.0
SILENCE = 30.0

# The bound of each request of the beating thread: a request stuck longer is given up, and
# tried again on a new connection, well within the silence.
BEAT_REQUEST = 5.0

# A wait at a meeting point looks first after FIRST_LOOK, then less and less often, down to
# one look every LAST_LOOK seconds: the arrivals are all it looks for.
FIRST_LOOK, LAST_LOOK = 0.05, 1.0

# The counter: arrivals in its low bits, notes above them. The notes themselves, a line each
# ("<rank> <how>"), are appended to one key, read in one request.
_COUNTER = "meeting"
_NOTE = 1 << 32
_NOTES = "stopped"
_BEAT = "beat/"
_LOST = "lost"  # the ranks found lost, a line each

# How a process that leaves says how (followed, for a failed exchange, by why in a few words).
FINISHED, STOPPED, BROKE = "finished", "stopped", "broke: "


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


class Account:
    """What this process knows of how its group stands: the processes lost, how the others
    left, and this process's own signal and failed exchange. Filled from any thread."""

    def __init__(self, rank, world_size):
        self.rank, self.world_size = rank, world_size
        self.lost = []  # the ranks found lost, in the order learned
        self.notes = {}  # {rank: how it left}, the others'
        self.own_signal = None
        self.own_broke = None
        self._lost_before_signal = []  # the losses learned before this process's own signal
        self._causes = []  # ("signal"|"broke", rank, detail) in the order learned
        self._lock = threading.Lock()
        self.broken = threading.Event()
        self.news = threading.Event()  # set whenever a fact is learned
        self._when_broken = []

    def when_broken(self, call):
        """`call()` runs once, from the thread that learns it, when the group first breaks."""
        self._when_broken.append(call)

    def learn(self, lost=(), notes=(), signal=None, broke=None):
        """Adds facts: `lost` ranks, `notes` ({rank: how}), this process's own `signal` or
        failed exchange (`broke`, in words)."""
        with self._lock:
            known = (len(self.lost), len(self.notes), self.own_signal, self.own_broke)
            for rank in lost:
                if rank != self.rank and rank not in self.lost:
                    self.lost.append(rank)
                    if self.own_signal is None:
                        self._lost_before_signal.append(rank)
            for rank, how in dict(notes).items():
                if rank == self.rank or rank in self.notes:
                    continue
                self.notes[rank] = how
                if how.startswith("signal "):
                    self._causes.append(("signal", rank, how))
                elif how.startswith(BROKE):
                    self._causes.append(("broke", rank, how[len(BROKE):]))
            if signal is not None and self.own_signal is None:
                self.own_signal = signal
                self._causes.append(("signal", self.rank, f"signal {signal}"))
            if broke is not None and self.own_broke is None:
                self.own_broke = broke
                self._causes.append(("broke", self.rank, broke))
            if known != (len(self.lost), len(self.notes), self.own_signal, self.own_broke):
                self.news.set()
            first = not self.broken.is_set() and bool(self.lost or self._causes)
            if first:
                self.broken.set()
        if first:
            for call in self._when_broken:
                call()

    def unaccounted(self):
        """The other ranks of which nothing says that they left or were lost."""
        with self._lock:
            return [rank for rank in range(self.world_size)
                    if rank != self.rank and rank not in self.notes and rank not in self.lost]

    def root_cause_known(self):
        """Whether what is known already says why the group stopped, whatever comes later: a
        loss, or a signal (here or elsewhere)."""
        with self._lock:
            return bool(self._lost_before_signal) or any(kind == "signal" for kind, _, _ in self._causes)

    def verdict(self):
        """Why the group stopped, root cause first: ("lost", [ranks]) when processes were lost
        (before any signal of this process's own: the launcher's signal to the siblings of a
        lost process is no press), ("interrupted", None) when a signal stopped a process,
        ("broke", why) when an exchange failed, and (None, None) when nothing says."""
        with self._lock:
            if self._lost_before_signal:
                return "lost", sorted(self._lost_before_signal)
            for kind, rank, detail in self._causes:
                if kind == "signal":
                    return "interrupted", None
            broke = [(rank, detail) for kind, rank, detail in self._causes if kind == "broke"]
            if broke:
                own = [detail for rank, detail in broke if rank == self.rank]
                if own:
                    return "broke", own[0]
                rank, detail = broke[0]
                return "broke", f"on rank {rank}, {detail}"
            return None, None

    def error(self):
        """The error that ends a wait of this process once the group broke."""
        kind, detail = self.verdict()
        if kind == "lost":
            return GroupLost(lost_text(detail))
        if kind == "broke":
            return GroupLost(detail)
        return GroupStopped("a process of the group stopped")


class Meeting:
    """The group's meeting place, beats and notes, for the process at `place`."""

    def __init__(self, place, timeout):
        self.place, self.timeout = place, timeout
        self.account = Account(place.rank, place.world_size)
        self.store = None  # this attempt's part of the store
        self.connection = None  # the connection to the launcher's store, under self.store
        self._tried = False
        # The launcher started this process; once it has gone, so has the store it kept.
        self._launcher = os.getppid()
        self._noted = False
        self._note_lock = threading.RLock()
        self._points = 0  # the meeting points this process has come to, the first meeting included
        self._notes_seen = 0  # the notes this process has read
        self._siblings = {}  # {rank: pidfd} of the other processes of this machine
        self._all_held = False  # held every worker that lived once the launcher had started them all
        self._leaving = threading.Event()
        self._beaten = False
        self._met = False  # every process came to the first meeting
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
        if address is None or not self._launcher_lives():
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

    def _launcher_lives(self):
        return os.getppid() == self._launcher

    def join(self):
        """Waits until every process has come; raises as soon as the group breaks (another
        stopped), and GroupLost when one has not come within the timeout (until then it had
        no beat to tell that it lives)."""
        self._first_beat()
        self._start_beating()
        try:
            self.meet(deadline=time.monotonic() + self.timeout)
            self._met = True
        except GroupLost:
            if self.account.broken.is_set():
                raise  # the group broke while they came: not every one had to be here yet
            # Those that never came: lost, as they had no beat to tell that they live.
            absent = [rank for rank in range(self.place.world_size)
                      if rank != self.place.rank and not self.store.check([_BEAT + str(rank)])]
            self._found_lost(absent, self.store)
            raise self.account.error() from None

    def meet(self, deadline=None):
        """Comes to the next meeting point, and waits in the store until every process has
        come to it: as long as it takes, while the group holds. Raises the account's error as
        soon as it breaks."""
        self._points += 1
        self.store.add(_COUNTER, 1)
        pause = FIRST_LOOK
        while True:
            arrived = self._read(self.store, self.store.add(_COUNTER, 0))
            if self.account.broken.is_set():
                raise self.account.error()
            if arrived >= self._points * self.place.world_size:
                return
            if deadline is not None and time.monotonic() >= deadline:
                raise GroupLost(f"not every process of the group came within {self.timeout:g} s")
            # The account's facts end the wait at once; the looks are for the arrivals alone.
            self.account.broken.wait(pause)
            pause = min(pause * 1.5, LAST_LOOK)

    def _read(self, store, count, lost=None):
        """Takes what the counter (`count`) and the lost key (`lost`, when read) say into the
        account: any note or loss not yet read. Returns the arrivals the counter counts."""
        count = int(count)
        notes = {}
        if count // _NOTE > self._notes_seen:
            for line in store.get(_NOTES).decode().splitlines():
                rank, _, how = line.partition(" ")
                notes.setdefault(int(rank), how)
            self._notes_seen = count // _NOTE
        ranks = [int(word) for word in lost.decode().split()] if lost else []
        self.account.learn(lost=ranks, notes=notes)
        return count % _NOTE

    def look(self):
        """Reads the group's facts once (the counter, the notes, the losses) and this
        machine's processes' ends; whether the store answered."""
        answered = False
        with contextlib.suppress(Exception):
            if self.store is not None and self._launcher_lives():
                # A read of a key not yet made would wait for it: before this process's first
                # beat, nothing may have been found lost yet.
                count = self.store.add(_COUNTER, 0)
                self._read(self.store, count, self.store.get(_LOST) if self.store.check([_LOST]) else None)
                answered = True
        self.check_siblings()
        return answered

    def beat(self):
        """From now on beats, and watches the group, from a thread of its own (where the
        group started without the first meeting: from its start)."""
        if self.store is None or self._beats is not None:
            return
        with contextlib.suppress(Exception):
            self._first_beat()
            self._start_beating()

    def _start_beating(self):
        if self._beats is not None:
            return
        self._beats = threading.Thread(target=self._beat_and_watch, name="beats", daemon=True)
        self._beats.start()

    def _first_beat(self):
        # Before the others watch: whoever has come to the store can be found lost.
        if self._beaten:
            return
        self.store.compare_set(_LOST, "", "")
        self.store.add(_BEAT + str(self.place.rank), 1)
        self._beaten = True

    def stop_beating(self):
        """As the process leaves its group: no beat is under way once this returns (a store
        request cut by the interpreter's end can abort the process)."""
        self._leaving.set()
        if self._beats is not None:
            self._beats.join(BEAT + BEAT_REQUEST + 1)

    def _beat_and_watch(self):
        rank, speaks = self.place.rank, self.place.speaks
        beats = [_BEAT + str(other) for other in range(self.place.world_size) if other != rank] if speaks else [
            _BEAT + "0"]
        watched = beats + [_COUNTER, _LOST]
        changed = {}  # each watched beat's last value, and when this process saw it change
        store = None
        while not self._leaving.wait(BEAT) and self._launcher_lives():
            try:
                if store is None:
                    store = self.store.clone()
                    store.set_timeout(datetime.timedelta(seconds=BEAT_REQUEST))
                store.add(_BEAT + str(rank), 1)
                if not changed and not store.check(watched):
                    continue  # not every process has beaten yet
                values = dict(zip(watched, store.multi_get(watched)))
                self._read(store, values[_COUNTER], values[_LOST])
            except Exception:
                # The store did not answer this time: this process goes on beating, on a new
                # connection. Only the beats read count: a failed look finds nobody lost.
                store = None
                continue
            now = time.monotonic()
            for key in beats:
                if changed.get(key, (None,))[0] != values[key]:
                    changed[key] = (values[key], now)
            silent = [int(key[len(_BEAT):]) for key in beats if now - changed[key][1] >= SILENCE]
            self._found_lost([other for other in silent if other not in self.account.notes], store)
            self.check_siblings(store)

    def hold_siblings(self):
        """Holds every other process of this machine (the launcher's other workers) by a
        pidfd, to learn at once when one ends: as early as it can, as the launcher reaps an
        ended worker at once and its number then names nothing."""
        if self._all_held or len(self._siblings) >= self.place.local_world_size - 1:
            return
        held = set(self._siblings)
        for pid in _children(self._launcher):
            if pid == os.getpid():
                continue
            with contextlib.suppress(OSError, ValueError):
                handle = os.pidfd_open(pid)
                try:
                    rank = _rank_of(pid)
                    # Checked once it is held: a number reused after an end is another process.
                    if rank is not None and rank not in held and _parent(pid) == self._launcher:
                        self._siblings[rank], handle = handle, None
                finally:
                    if handle is not None:
                        os.close(handle)

    def check_siblings(self, store=None, all_started=False):
        """Learns which of this machine's other processes have ended without a note: lost, at
        once. Their notes are read first, from `store` (this thread's connection). Once the
        launcher has started them all (the group met, or the launcher signals: it does so
        only after), one that is no longer among its workers ended too, even before it could
        be held (the launcher numbers a machine's processes from its first one's rank)."""
        self.hold_siblings()
        ended = [rank for rank, handle in list(self._siblings.items()) if _ended(handle)]
        if all_started or self._met:
            # Once all were started, the workers can only be fewer: no later look holds more.
            self._all_held = True
            first = self.place.rank - self.place.local_rank
            ended += [first + local for local in range(self.place.local_world_size)
                      if local != self.place.local_rank and first + local not in self._siblings]
        ended = [rank for rank in ended if rank not in self.account.lost and rank not in self.account.notes]
        if not ended:
            return
        store = store or self.store
        try:
            # A process notes before it ends: read after its end, no note means none.
            self._read(store, store.add(_COUNTER, 0))
        except Exception:
            return  # no word can be read now: the next look tries again
        self._found_lost([rank for rank in ended if rank not in self.account.notes], store)

    def _found_lost(self, ranks, store):
        """Says in the store that `ranks` were found lost, for everyone, and learns it."""
        ranks = [rank for rank in ranks if rank not in self.account.lost]
        if not ranks:
            return
        with contextlib.suppress(Exception):
            store.append(_LOST, "".join(f"{rank}\n" for rank in ranks))
        self.account.learn(lost=ranks)

    def notes(self):
        """The other ranks' notes of how they left: {rank: how}, as the store holds them now."""
        if not self._launcher_lives():
            raise ConnectionError("the launcher has ended")
        self._read(self.store, self.store.add(_COUNTER, 0))
        return dict(self.account.notes)

    def noted_ranks(self):
        """The other ranks that left a note."""
        return sorted(self.notes())

    @property
    def noted(self):
        """Whether this process has said how it leaves."""
        return self._noted

    def note(self, how):
        """Leaves a note, once, of how this process leaves (see the module's opening)."""
        with self._note_lock, contextlib.suppress(Exception):  # the store may be gone with the launcher
            if self._noted or self.reach() is None:
                return
            # The note before its count: whoever counts it finds it.
            self.store.append(_NOTES, f"{self.place.rank} {how}\n")
            self.store.add(_COUNTER, _NOTE)
            self._noted = True

    def reach(self):
        """The store, reached now where the group has not started yet: a stop before then
        reaches the launcher's store too."""
        return self.launchers_store(wait=BEAT_REQUEST)

    def settle(self, deadline):
        """Waits, until `deadline` (time.monotonic()), for the facts that say why the group
        stopped: until every other process has left a note or was found lost, or a loss or a
        signal is known; or until the store no longer answers, when nothing more can be
        learned. A process that lives is never counted lost for its silence here."""
        unanswered = 0
        while not self.account.root_cause_known():
            unanswered = 0 if self.look() else unanswered + 1
            if self.account.root_cause_known() or not self.account.unaccounted() or unanswered >= 2:
                return
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return
            self.account.news.clear()
            self.account.news.wait(min(BEAT, remaining))


def _children(parent):
    """The processes whose parent is `parent`."""
    found = []
    with contextlib.suppress(OSError):
        for name in os.listdir("/proc"):
            if name.isdigit():
                with contextlib.suppress(OSError, ValueError, IndexError):
                    if _parent(int(name)) == parent:
                        found.append(int(name))
    return found


def _rank_of(pid):
    """The global rank the launcher gave process `pid` (its RANK), or None."""
    with open(f"/proc/{pid}/environ", "rb") as environ:
        for entry in environ.read().split(b"\0"):
            if entry.startswith(b"RANK="):
                return int(entry[5:])
    return None


def _parent(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return int(stat.read().rsplit(")", 1)[1].split()[1])


def _ended(handle):
    """Whether the process held by the pidfd `handle` has ended."""
    poll = select.poll()
    poll.register(handle, select.POLLIN)
    return bool(poll.poll(0))


def lost_text(ranks):
    """How a loss reads in a line: "a process of the group was lost (rank 1)"."""
    if len(ranks) == 1:
        return f"a process of the group was lost (rank {ranks[0]})"
    named = ", ".join(map(str, ranks[:-1])) + f" and {ranks[-1]}"
    return f"processes of the group were lost (ranks {named})"
