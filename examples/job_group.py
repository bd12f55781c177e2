"""How the processes of a group run the main job as one run.

Each process learns its place from the launcher (group_place), meets the others in the
launcher's store (group_meeting), then joins one process group whose every collective is
bounded by GROUP_TIMEOUT: a lost or stopped process ends the others in seconds, not in the
half hour of PyTorch's default. The backend follows the device the trainer trains on: gloo
for a CPU training, on any machine; NCCL beside it for a training on GPUs (group_devices). A
signal is heard at once (group_signals) and cuts the wait of an exchange (group_cut). What
every process must hold alike (the run's name, the adapter it trains) is agreed through the
group (group_agreements); the run folder is made on every machine (group_folders).

Without the launcher's environment the job is a group of one, and nothing here imports
torch.distributed.
"""

import atexit
import contextlib
import datetime
import os

import group_devices
from group_agreements import Agreements, is_group_error, parameters_fingerprint  # noqa: F401
from group_cut import Cut
from group_meeting import NOTE_WAIT, Meeting, launchers_address
from group_place import GroupError, GroupLost, GroupStopped, Place, RankLines, first_line  # noqa: F401
from group_signals import watch_signals

# Every collective of the group waits at most this long for the others. Long enough for the
# slowest step one process does while the others wait (rank 0 initializing the adapter takes
# a few seconds, more on a busy machine); a process that stops answering ends the group
# after it.
GROUP_TIMEOUT = 60.0

# How long a process, once every other has come to the launcher's store, waits to connect to
# them all: the launcher's signal after a process lost just then waits until this has passed.
CONNECT_TIMEOUT = 15.0


class Group(Place, Agreements):
    """This process's place in the group, and the group's agreements."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.started = False
        self.meeting = Meeting(self, GROUP_TIMEOUT)
        self.cut = Cut(self.rank, self.world_size)

    def start(self, on_cpu):
        """Meets the others in the launcher's store, then joins the process group (gloo for a
        training on the CPU, `on_cpu`); notes each signal from then on. A group of one has
        none."""
        if not self.many or self.started:
            return
        import torch
        import torch.distributed as dist

        backend, device = group_devices.choose(on_cpu, self.local_rank)
        if device is not None:
            torch.cuda.set_device(device)
        try:
            store = self.meeting.launchers_store(wait=GROUP_TIMEOUT)
            watch_signals(self._stopping)
            if store is not None:
                self.meeting.join()
                self._connect(dist, backend)
            elif launchers_address(os.environ) is not None:
                raise GroupError("cannot join the group: the launcher's store cannot be reached")
            else:
                self._join_plainly(dist, backend)
            if device is not None:
                group_devices.check_apart(self.meeting.store, self.rank, self.world_size,
                                          group_devices.gpu_identity(device))
        except (RuntimeError, ValueError) as error:
            raise GroupError(f"cannot join the group: {first_line(error)}") from error
        if backend == "gloo":
            self.cut.publish(self.meeting.store)
        self.started = True
        # Left before the interpreter ends: a process group still joined then can abort the
        # process as its threads are torn down ("terminate called without an active exception").
        atexit.register(self._leave)

    def _stopping(self, signum):
        """A signal that stops the job: the note is left at once (it costs nothing after the
        first), and the cut is armed for an exchange the process may be waiting in."""
        self.meeting.note_stop(f"signal {signum}")
        self.cut.arm()

    def _connect(self, dist, backend):
        """Connects this process to every other, all of them having come to the store. One
        that cannot be reached now was lost as the group started: the wait for it is cut at
        CONNECT_TIMEOUT (the launcher's signal waits until then), well within its 30 s, and
        the group's timeout set after it (where this torch lets it be set)."""
        widen = callable(getattr(dist.ProcessGroup, "set_timeout", None))
        connect = CONNECT_TIMEOUT if widen else GROUP_TIMEOUT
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
            raise GroupLost(f"a process of the group was lost as the group started ({first_line(error)})") from error
        finally:
            self.meeting.connection.set_timeout(datetime.timedelta(seconds=GROUP_TIMEOUT))
        if widen:
            try:
                dist.group.WORLD.set_timeout(datetime.timedelta(seconds=GROUP_TIMEOUT))
            except Exception as error:
                self.plain_line(f"the group's exchanges wait at most {connect:g} s ({first_line(error)})")

    def _join_plainly(self, dist, backend):
        """Joins as torch's env:// start does, where the launcher keeps no store for its
        workers; the notes go to the process group's own store."""
        self.plain_line("the launcher keeps no store for its workers: a stop during start-up is seen once "
                        "the group has joined")
        # Rank 0 makes the store as it joins, at MASTER_PORT: its connections are no exchange's.
        with self.cut.joining(store_port=int(os.environ.get("MASTER_PORT", "0") or 0)):
            dist.init_process_group(backend, timeout=datetime.timedelta(seconds=GROUP_TIMEOUT))
        with contextlib.suppress(Exception):
            from torch.distributed import distributed_c10d

            self.meeting.adopt(dist.PrefixStore("quorvel-job", distributed_c10d._get_default_store()))

    def _leave(self):
        import torch.distributed as dist

        with contextlib.suppress(Exception):
            if dist.is_initialized():
                dist.destroy_process_group()

    def note_stop(self, why):
        """Leaves a note that this process stops on purpose, not lost."""
        if self.many:
            self.meeting.note_stop(why)

    def lost_ranks(self, wait=NOTE_WAIT):
        """The ranks that ended, or stopped answering, without a note that they stopped."""
        if not self.many:
            return []
        return self.meeting.lost_ranks(wait)
