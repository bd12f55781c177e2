"""How the processes of a group run the main job as one run.

Each process learns its place from the launcher (group_place), meets the others in the
launcher's store (group_meeting), then joins one process group whose collectives wait at most
the trainer's `ddp_timeout`, the one timeout of the group's exchanges. Each keeps one account
of how the group stands (group_meeting): a process lost (it stopped living), a stop, a failed
exchange, learned by any process, reaches every other's account within a beat, and stops
whatever its main thread is doing. The backend follows the device
the trainer trains on: gloo for a CPU training, on any machine; NCCL beside it for a
training on GPUs (group_devices). A
signal is heard at once (group_signals) and cuts the wait of an exchange (group_cut). What
every process must hold alike (the run's name, the adapter it trains) is agreed through the
group (group_agreements); the run folder is made once on every disk (group_folders).

Without the launcher's environment the job is a group of one, and nothing here imports
torch.distributed.
"""

import atexit
import contextlib
import datetime
import os
import time

import group_devices
from group_agreements import Agreements, is_group_error, parameters_fingerprint  # noqa: F401
from group_cut import Cut
from group_meeting import (BEAT, BROKE, FINISHED, RESTARTS_UNFOLLOWED, SILENCE, STOPPED, Meeting, launchers_address,
                           lost_text, restarts_unfollowed)
from group_place import GroupError, GroupLost, GroupStopped, Place, RankLines, first_line, in_words  # noqa: F401
from group_signals import watch_signals

# How long the processes may take to come to the launcher's store (each imports torch first):
# until it has come, a process has not beaten, and nothing else tells that it lives. Also the
# bound of each single request to the store.
ARRIVAL_TIMEOUT = 60.0

# How long a process, once every other has come to the launcher's store, waits to connect to
# them all: the launcher's signal after a process lost just then waits until this has passed.
CONNECT_TIMEOUT = 15.0


class Group(Place, Agreements):
    """This process's place in the group, and the group's agreements."""

    # What a caller catches of the group's own errors.
    errors = GroupError

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.started = False
        self.meeting = Meeting(self, ARRIVAL_TIMEOUT)
        self.account = self.meeting.account
        self.timeout = None  # the exchanges' own, once started
        self.cut = Cut(self.rank, self.world_size)
        self.account.when_broken(self._broken)

    @classmethod
    def from_environment(cls, environ=None):
        group = super().from_environment(environ)
        if environ is None and group.many:
            # This machine's other processes, held as early as can be: one that ends before
            # the group has started is still known to have ended.
            group.meeting.hold_siblings()
        return group

    def when_broken(self, call):
        """`call()` runs once, from whichever thread learns it, when the group first breaks
        (a process lost, a stop, a failed exchange): the job stops its main thread there."""
        self.account.when_broken(call)

    def start(self, on_cpu, timeout):
        """Meets the others in the launcher's store, then joins the process group (gloo for a
        training on the CPU, `on_cpu`) whose exchanges wait at most `timeout` seconds (the
        trainer's `ddp_timeout`); notes each signal, and beats, from then on. A group of one
        has none."""
        if not self.many or self.started:
            return
        import torch
        import torch.distributed as dist

        self.timeout = float(timeout)
        backend, device = group_devices.choose(on_cpu, self.local_rank)
        if device is not None:
            torch.cuda.set_device(device)
        try:
            store = self.meeting.launchers_store(wait=ARRIVAL_TIMEOUT)
            watch_signals(self._stopping)
            if store is not None:
                # Before the meeting: a restart that splits the group would leave no other word.
                if self.speaks and restarts_unfollowed(os.environ, self.meeting.connection):
                    self.plain_line(RESTARTS_UNFOLLOWED)
                self.meeting.join()
                self._connect(dist, backend)
            elif launchers_address(os.environ) is not None:
                raise GroupError("cannot join the group: the launcher's store cannot be reached")
            else:
                self._join_plainly(dist, backend)
            if device is not None:
                group_devices.check_apart(self.meeting.store, self, group_devices.gpu_identity(device))
        except (RuntimeError, ValueError) as error:
            raise GroupError(f"cannot join the group: {first_line(error)}") from error
        if backend == "gloo":
            self.cut.publish(self.meeting.store)
        self.meeting.beat()
        self.started = True
        # Left before the interpreter ends: a process group still joined then can abort the
        # process as its threads are torn down ("terminate called without an active exception").
        atexit.register(self._leave)

    def _broken(self):
        """The group broke: this process stops (noted before the job's stop raises, which may
        come as a signal of the job's own), and the exchange it waits in, or its next, which
        would never end by itself (the exchanges' timeout aside), is cut."""
        self.meeting.note(STOPPED)
        self.cut.arm()

    def _stopping(self, signum):
        """A signal that stops the job: the note is left at once, and the cut is armed for an
        exchange the process may be waiting in. A process of this machine that ended without
        a word before it came is its cause (the launcher signals the siblings of a lost
        process): learned first. Once this process has said how it leaves, a signal is the
        job's own look, or changes nothing of it."""
        if self.meeting.noted:
            return
        self.meeting.check_siblings(all_started=True)
        self.meeting.note(f"signal {signum}")
        self.account.learn(signal=signum)
        self.cut.arm()

    def _connect(self, dist, backend):
        """Connects this process to every other, all of them having come to the store. One
        that cannot be reached now was lost as the group started: the wait for it is cut at
        CONNECT_TIMEOUT (the launcher's signal waits until then), well within its 30 s, and
        the exchanges' timeout set after it (where this torch lets it be set)."""
        widen = callable(getattr(dist.ProcessGroup, "set_timeout", None))
        connect = CONNECT_TIMEOUT if widen else self.timeout
        # Each waits in the store for the others' addresses too.
        self.meeting.connection.set_timeout(datetime.timedelta(seconds=connect))
        try:
            with self.cut.joining():
                # The attempt's own store: a restarted group (--max-restarts) must not meet the
                # addresses that the failed attempt's processes left in the launcher's.
                dist.init_process_group(backend, store=dist.PrefixStore("group", self.meeting.store),
                                        rank=self.rank, world_size=self.world_size,
                                        timeout=datetime.timedelta(seconds=connect))
        except RuntimeError as error:
            self.meeting.look()
            if self.account.broken.is_set():
                raise self.account.error() from error
            raise GroupLost(f"the group could not connect as it started ({in_words(error)})") from error
        finally:
            self.meeting.connection.set_timeout(datetime.timedelta(seconds=ARRIVAL_TIMEOUT))
        if widen:
            try:
                dist.group.WORLD.set_timeout(datetime.timedelta(seconds=self.timeout))
            except Exception as error:
                self.plain_line(f"the group's exchanges wait at most {connect:g} s ({first_line(error)})")

    def _join_plainly(self, dist, backend):
        """Joins as torch's env:// start does, where the launcher keeps no store for its
        workers; the notes go to the process group's own store."""
        self.plain_line("the launcher keeps no store for its workers: a stop during start-up is seen once "
                        "the group has joined")
        # Rank 0 makes the store as it joins, at MASTER_PORT: its connections are no exchange's.
        with self.cut.joining(store_port=int(os.environ.get("MASTER_PORT", "0") or 0)):
            dist.init_process_group(backend, timeout=datetime.timedelta(seconds=self.timeout))
        with contextlib.suppress(Exception):
            from torch.distributed import distributed_c10d

            self.meeting.adopt(dist.PrefixStore("quorvel-job", distributed_c10d._get_default_store()))

    def _leave(self):
        import torch.distributed as dist

        self.meeting.stop_beating()
        with contextlib.suppress(Exception):
            if dist.is_initialized():
                dist.destroy_process_group()

    def note(self, how):
        """Leaves a note of how this process leaves (see group_meeting)."""
        if self.many:
            self.meeting.note(how)

    @staticmethod
    def is_group_error(error):
        return is_group_error(error)

    @staticmethod
    def failure_words(error):
        """How this process's failed exchange reads in a line: the group's own error says it
        in words already; another is "an exchange of the group failed (why)"."""
        if isinstance(error, GroupError):
            return first_line(error)
        return f"an exchange of the group failed ({in_words(error)})"

    def meet(self):
        """Waits until every process has come here, as long as the group holds (see
        Agreements.first_then_others); without the store, the exchange that follows waits."""
        if self.many and self.meeting.store is not None:
            self.meeting.meet()

    def finished(self):
        """This process's part of the run ended well: noted, so that nobody counts it lost;
        unless the group broke before, which raises the group's error (the run did not end
        well)."""
        if not self.many:
            return
        self.meeting.look()
        if self.account.broken.is_set():
            raise self.account.error()
        self.meeting.note(FINISHED)

    def stopped(self, broke=None, signal=None):
        """This process stopped (its own exchange failed: `broke`, in words; a `signal` came).
        Notes how, waits for the facts that say why the group stopped (as long as a lost
        process may take to be found, unless a loss or a signal says it sooner), and returns
        (why in words, or None for an interruption; whether it failed: a loss or a failed
        exchange)."""
        # A process of this machine that ended without a word is the cause of the launcher's
        # signal: learned before it.
        self.meeting.reach()
        self.meeting.check_siblings(all_started=signal is not None)
        self.meeting.note(BROKE + broke if broke else f"signal {signal}" if signal else STOPPED)
        self.account.learn(broke=broke, signal=signal)
        if self.meeting.store is not None:
            self.meeting.settle(time.monotonic() + SILENCE + 2 * BEAT)
        kind, detail = self.account.verdict()
        if kind == "lost":
            return lost_text(detail), True
        if kind == "broke":
            return detail, True
        return None, False
