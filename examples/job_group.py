"""How the processes of a group run the main job as one run.

Each process learns its place from the launcher (group_place), meets the others in the
launcher's store (group_meeting), then joins one process group whose collectives wait at most
the trainer's `ddp_timeout`, the one timeout of the group's exchanges. Each keeps one account
of how the group stands (group_account): a process lost (it stopped living), a stop, a failed
exchange or an error, learned by any process, reaches every other's account within a beat,
and stops whatever its main thread is doing. The backend follows the device the trainer
trains on: gloo for a CPU training, on any machine; NCCL beside it for a training on GPUs
(group_devices). A signal is heard at once (job_ending's watch) and cuts the wait of an
exchange (group_cut). What every process must hold alike (the run's name, the adapter it
trains) is agreed through the group (group_agreements); the run folder is made once on every
disk (group_folders). The run succeeds only once every process has said, in a last
exchange, that its part ended well.

Without the launcher's environment the job is a group of one, and nothing here imports
torch.distributed.
"""

import atexit
import contextlib
import datetime
import os
import signal

import group_devices
from group_account import FINISHED
from group_agreements import Agreements, is_group_error
from group_cut import Cut
from group_meeting import RESTARTS_UNFOLLOWED, Meeting, launchers_address, restarts_unfollowed
from group_place import GroupError, GroupLost, Place, in_words
from job_ending import first_line, watch_signals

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
            watch_signals(self.signalled)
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
        except (RuntimeError, ValueError, OSError) as error:
            raise GroupError(f"cannot join the group: {in_words(error)}") from error
        # The launcher's LOCAL_RANK may not number the machine's processes (--virtual-local-rank
        # makes every one 0): the machine's first is its lowest rank among those registered.
        if self.meeting.machine:
            self.machine_first = self.disk_first = self.rank == self.meeting.machine[0]
        if backend == "gloo" and self.meeting.store is not None:
            self.cut.publish(self.meeting.store)
            self.meeting.meet()
            self.cut.learn_peers(self.meeting.store)
        self.started = True
        # Left before the interpreter ends: a process group still joined then can abort the
        # process as its threads are torn down ("terminate called without an active exception").
        atexit.register(self._leave)

    def _broken(self):
        """The group broke: this process says how it leaves (before the job's stop raises),
        and the exchange it waits in, or its next, which would never end by itself (the
        exchanges' timeout aside), is cut."""
        self.meeting.note(self.account.own_note())
        self.cut.arm()

    def signalled(self, signum):
        """A signal that stops the job, heard at once from the watch's thread. The group's facts
        are read first: a signal after the group broke is its consequence (the launcher
        signals the siblings of a lost process). Learning it breaks the group where nothing
        had (see _broken); later, it only hurries a wait for facts."""
        if self.account.own_signal is None:
            self.meeting.look()
        self.account.learn(signal=signum, sure=self._sure_of(signum))

    def _sure_of(self, signum):
        """Whether a signal can only be a press: the launcher sends SIGINT only as it passes a
        press on, and SIGTERM also when a process of its machine ended, which this process
        sees where it holds every one of them."""
        return signum == signal.SIGINT or self.meeting.vouches_for_machine()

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

            address = os.environ.get("MASTER_ADDR", "127.0.0.1"), int(os.environ.get("MASTER_PORT", "0") or 0)
            self.meeting.adopt(dist.PrefixStore("quorvel-job", distributed_c10d._get_default_store()), address)
        if self.meeting.store is not None:
            self.meeting.join()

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

    def exchange_failed(self, error):
        """This process's exchange failed: learned at once, so that the launcher's signal that
        may follow reads as its consequence; its words."""
        words = self.failure_words(error)
        self.account.learn(failed=words)
        return words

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
        """This process's part of the run ended well, and so did every other's: said by all in
        one last exchange, then noted, so that nobody counts this process lost as it leaves.
        Raises the group's error where the group broke, or where the exchange fails (a
        process that never says so is found lost, and the exchange cut)."""
        if not self.many:
            return
        self.meeting.look()
        if self.account.broken.is_set():
            raise self.account.error()
        self.settle(None)
        self.meeting.note(FINISHED)

    def stopped(self, failed=None, signal=None):
        """This process stopped (its own exchange failed: `failed`, in words; a `signal`
        came). Reads the group's facts first, notes how it leaves, waits for the facts and the
        others' ends (group_meeting's settle), and returns (why in words, or None for an
        interruption; whether the run failed)."""
        self.meeting.reach()
        self.meeting.look()
        self.account.learn(failed=failed, signal=signal, sure=signal is None or self._sure_of(signal))
        self.meeting.note(self.account.own_note())
        if self.meeting.store is not None:
            self.meeting.settle()
        return self.account.words()
