"""What one process knows of how its group stands, and what that says of why the group stopped.

A pure record: the facts come from the store, this machine's held processes and this
process's own signals and exchanges (group_meeting, job_group); nothing here waits or asks.

The facts are kept in the order they arrived, and the first cause among them is the root
cause:
- a process lost (its beats stopped, or a process held on this machine ended without a
  note), or the group's store silent for the bound (the machine that keeps it was lost);
- a process that failed with an error of its own (its note "broke: <first line>");
- a signal, here or in another's note ("signal N"), but only when it came before anything
  had broken the group: a signal after that is its consequence (the launcher's SIGTERM to
  the siblings of a lost process).
A failed exchange ("failed: why") is how most losses first show: it breaks the group, yet it
is told only when no cause is known, and then as the first one seen. A process that stopped
because the group broke says so ("stopped"), which names no cause.
"""

import signal
import threading
import time

from group_place import GroupLost, GroupStopped

# How a process says how it left, in its note ("unsure N": a signal that may have been the
# launcher's answer to an end this process could not see).
FINISHED, STOPPED, BROKE, FAILED, SIGNAL, UNSURE = "finished", "stopped", "broke: ", "failed: ", "signal ", "unsure "


class Account:
    """The facts of one process (`rank` of `world_size`), learned from any thread."""

    def __init__(self, rank, world_size):
        self.rank, self.world_size = rank, world_size
        self.facts = []  # (kind, rank, detail, cause) in the order learned
        self.lost = []  # the ranks found lost
        self.notes = {}  # {rank: how it left}, the others'
        self.own_signal = None
        self.signals = threading.Event()  # set at each signal of this process's own, first or not
        self.broken = threading.Event()
        self.news = threading.Event()  # set whenever a fact is learned
        self.changed = time.monotonic()  # when the last fact was learned
        self._lock = threading.Lock()
        self._when_broken = []

    def when_broken(self, call):
        """`call()` runs once, from the thread that learns it, when the group first breaks."""
        self._when_broken.append(call)

    def learn(self, lost=(), notes=(), signal=None, failed=None, store_silent=False, sure=True):
        """Adds facts: `lost` ranks, `notes` ((rank, how) pairs, in the store's order), this
        process's own `signal` (`sure`: nothing unheard on its machine could have sent it),
        its own failed exchange (`failed`, in words), the group's store silent."""
        with self._lock:
            count = len(self.facts)
            for rank, how in notes:
                if how == "lost":
                    self._lose(rank)
                elif rank != self.rank and rank not in self.notes:
                    self.notes[rank] = how
                    if how.startswith(SIGNAL):
                        self._add("signal", rank, int(how[len(SIGNAL):]), not self.broken.is_set())
                    elif how.startswith(UNSURE):
                        self._add("stopped", rank, None, False)
                    elif how.startswith(BROKE):
                        self._add("broke", rank, how[len(BROKE):], True)
                    elif how.startswith(FAILED):
                        self._add("failed", rank, how[len(FAILED):], False)
                    elif how != FINISHED:
                        self._add("stopped", rank, None, False)
            for rank in lost:
                self._lose(rank)
            if store_silent and not any(kind == "silent" for kind, *_ in self.facts):
                self._add("silent", None, None, True)
            if failed is not None and not any(kind == "failed" and rank == self.rank for kind, rank, *_ in self.facts):
                self._add("failed", self.rank, failed, False)
            if signal is not None:
                self.signals.set()
                if self.own_signal is None:
                    self.own_signal = signal
                    # A signal is a press only where nothing broke the group before it, this
                    # call's own facts included, and only where it cannot be the launcher's
                    # answer to an end this process could not see.
                    first_fact = not self.broken.is_set() and len(self.facts) == count
                    self._add("signal" if sure else "unsure", self.rank, signal, first_fact and sure)
            first = len(self.facts) > count and not self.broken.is_set()
            if len(self.facts) > count:
                self.changed = time.monotonic()
                self.news.set()
                self.broken.set()
        if first:
            for call in self._when_broken:
                call()

    def _lose(self, rank):
        if rank != self.rank and rank not in self.lost and self.notes.get(rank) != FINISHED:
            self.lost.append(rank)
            self._add("lost", rank, None, True)

    def _add(self, kind, rank, detail, cause):
        self.facts.append((kind, rank, detail, cause))

    def unaccounted(self):
        """The other ranks of which nothing says that they left or were lost."""
        with self._lock:
            return [rank for rank in range(self.world_size)
                    if rank != self.rank and rank not in self.notes and rank not in self.lost]

    def cause_known(self):
        """Whether a root cause is known (whatever comes later, it stays the root cause)."""
        with self._lock:
            return any(cause for *_, cause in self.facts)

    def verdict(self):
        """Why the group stopped, as (kind, detail): ("lost", [ranks]), ("silent", None) for
        the store, ("broke", (rank, why)) for another's error, ("interrupted", None) for a
        signal, ("unsure", signum) for a signal that may have been the launcher's answer to a
        process of this machine it could not watch, ("failed", (rank, why)) for the first
        failed exchange when no cause is known, ("stopped", None) when all that is known is
        that another stopped, and (None, None) when nothing says."""
        with self._lock:
            facts = list(self.facts)
        for kind, rank, detail, cause in facts:
            if not cause:
                continue
            if kind == "lost":
                return "lost", sorted(self.lost)
            if kind == "broke":
                return "broke", (rank, detail)
            if kind == "silent":
                return "silent", None
            return "interrupted", None
        failures = [(rank, detail) for kind, rank, detail, _ in facts if kind == "failed"]
        if failures:
            own = [failure for failure in failures if failure[0] == self.rank]
            return "failed", (own or failures)[0]
        if self.own_signal is not None and any(kind == "unsure" for kind, *_ in facts):
            return "unsure", self.own_signal
        if any(kind in ("stopped", "signal") for kind, *_ in facts):
            return "stopped", None
        return None, None

    def own_note(self):
        """How this process says it leaves, once the group broke: its own signal where that
        was the cause, its own failed exchange, else that the group stopped it."""
        with self._lock:
            facts = list(self.facts)
        for kind, rank, detail, cause in facts:
            if rank == self.rank and kind == "signal" and cause:
                return f"{SIGNAL}{detail}"
        for kind, rank, detail, _ in facts:
            if rank == self.rank and kind == "failed":
                return FAILED + detail
        if facts and facts[0][:2] == ("unsure", self.rank):
            return f"{UNSURE}{facts[0][2]}"
        return STOPPED

    def words(self):
        """The verdict in words for the last line, and whether the run failed (rather than
        being interrupted): (None, False) for an interruption."""
        kind, detail = self.verdict()
        if kind == "lost":
            return lost_text(detail), True
        if kind == "silent":
            return "the group's store stopped answering (its launcher, or that launcher's machine, was lost)", True
        if kind == "broke":
            return f"rank {detail[0]} failed ({detail[1]})", True
        if kind == "failed":
            rank, why = detail
            return (why if rank == self.rank else f"on rank {rank}, {why}"), True
        if kind == "unsure":
            return (f"{signal.Signals(detail).name} came from the launcher or a user (a process of this machine "
                    f"that could not be watched may have ended)"), False
        if kind == "stopped":
            return "another process of the group stopped", True
        return None, False

    def error(self):
        """The error that ends a wait of this process once the group broke."""
        said, failed = self.words()
        return GroupLost(said) if failed else GroupStopped(said or "a process of the group stopped")


def lost_text(ranks):
    """How a loss reads in a line: "a process of the group was lost (rank 1)"."""
    if len(ranks) == 1:
        return f"a process of the group was lost (rank {ranks[0]})"
    named = ", ".join(map(str, ranks[:-1])) + f" and {ranks[-1]}"
    return f"processes of the group were lost (ranks {named})"
