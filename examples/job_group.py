"""How the processes of a group run the main job as one run.

Each process learns its place from the launcher (group_place), meets the others in the
launcher's store (group_meeting), then joins one process group whose collectives wait at most
the trainer's `ddp_timeout`, the one timeout of the group's exchanges. A process is lost when
it stops beating in the store (group_meeting), never because another waits long for it: a
lost process, or a frozen one, ends the others in seconds. The backend follows the device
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

import group_devices
from group_agreements import Agreements, is_group_error, parameters_fingerprint  # noqa: F401
from group_cut import Cut
from group_meeting import (NOTE_WAIT, RESTARTS_UNFOLLOWED, Meeting, launchers_address, lost_text,  # noqa: F401
                           restarts_unfollowed)
from group_place import GroupError, GroupLost, GroupStopped, Place, RankLines, first_line  # noqa: F401
from group_signals import watch_signals

# How long the processes may take to come to the launcher's store (each imports torch first):
# until it has come, a process has not beaten, and nothing else tells that it lives. Also the
# bound of each single request to the store.
ARRIVAL_TIMEOUT = 60.0

# How a process whose exchange failed notes its stop (followed by the failure, in a few words).
BROKE = "broke: "

# How long a process, once every other has come to the launcher's store, waits to connect to
# them all: the launcher's signal after a process lost just then waits until this has passed.
CONNECT_TIMEOUT = 15.0


class Group(Place, Agreements):
    """This process's place in the group, and the group's agreements."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.started = False
        self.meeting = Meeting(self, ARRIVAL_TIMEOUT)
        self.timeout = None  # the exchanges' own, once started
        self.cut = Cut(self.rank, self.world_size)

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
                group_devices.check_apart(self.meeting.store, self.rank, self.world_size,
                                          group_devices.gpu_identity(device))
        except (RuntimeError, ValueError) as error:
            raise GroupError(f"cannot join the group: {first_line(error)}") from error
        if backend == "gloo":
            self.cut.publish(self.meeting.store)
        self.meeting.beat(self._lost)
        self.started = True
        # Left before the interpreter ends: a process group still joined then can abort the
        # process as its threads are torn down ("terminate called without an active exception").
        atexit.register(self._leave)

    def _stopping(self, signum):
        """A signal that stops the job: the note is left at once (it costs nothing after the
        first), and the cut is armed for an exchange the process may be waiting in."""
        self.meeting.note_stop(f"signal {signum}")
        self.cut.arm()

    def _lost(self, ranks):
        """Processes stopped beating: the exchange this one waits in, or the next, will never
        end by itself (the exchanges' timeout aside), so it is cut, as at a stop."""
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
            raise GroupLost(f"a process of the group was lost as the group started ({first_line(error)})") from error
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

    def note_stop(self, why):
        """Leaves a note that this process stops on purpose, not lost."""
        if self.many:
            self.meeting.note_stop(why)

    def meet(self):
        """Waits until every process has come here, as long as every one lives (see
        Agreements.first_then_others); without the store, the exchange that follows waits."""
        if self.many and self.meeting.store is not None:
            self.meeting.meet()

    def why_broken(self, own):
        """Why the group stopped this process's run, where no process of it was lost: None
        when another stopped on purpose (a signal on another machine breaks this one's
        exchange too: an interruption), else `own` (why this one's exchange failed) or, by its
        note, why another's did."""
        try:
            notes = self.meeting.notes() if self.many and self.meeting.store is not None else {}
        except Exception:
            return own
        if any(not why.startswith(BROKE) for why in notes.values()):
            return None
        if own or not notes:
            return own
        rank, why = min(notes.items())
        return f"on rank {rank}, {why[len(BROKE):]}"

    def lost_ranks(self, wait=NOTE_WAIT):
        """The ranks that ended, or stopped answering, without a note that they stopped."""
        if not self.many:
            return []
        return self.meeting.lost_ranks(wait)
