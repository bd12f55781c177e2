"""How the processes of a group run the main job as one run.

PyTorch's launcher (`python -m torch.distributed.run`, or `torchrun`) starts the same script
in every process and tells each, in its environment, its rank in the group, its rank on its
machine and the group's size. From those:

- global rank 0 speaks and publishes; every other process writes nothing to standard output,
  and what it writes to standard error starts with its rank, so that a line of its own error
  says whose it is; the first process of another machine also says where its run folder is
  and how its part ended, as that machine's terminal shows nothing else;
- the processes join one process group (gloo on CPUs, NCCL where they have GPUs) whose every
  collective is bounded by GROUP_TIMEOUT: a lost or stopped process ends the others in
  seconds, not in the half hour of PyTorch's default;
- rank 0 names the run, and the first process of each machine makes that run folder on its
  own disk (machines share none);
- per-machine work (the fixtures) is done by the first process of the machine while the
  others wait for it;
- what every process must hold alike (the run's name, the adapter it trains) is agreed
  through the group and checked, never assumed.

A process that stops on purpose (a signal, or the group's own stop) notes it in the launcher's
store before it ends; a process of the group that ends without such a note was lost (killed,
or crashed), which rank 0 tells apart from a stop of the whole group when it writes its last
line. The processes meet in that store before they join the process group, each watching for
the others' notes, so that a stop on another machine ends the start-up there too.

Without the launcher's environment the job is a group of one, and nothing here imports
torch.distributed.
"""

import atexit
import contextlib
import datetime
import hashlib
import os
import pathlib
import re
import sys
import time

# Every collective of the group waits at most this long for the others. Long enough for the
# slowest step one process does while the others wait (rank 0 initializing the adapter takes
# a few seconds, more on a busy machine); a process that stops answering ends the group
# after it.
GROUP_TIMEOUT = 60.0

# How long rank 0 waits, as it ends, for the others' notes that they stopped: they stop at
# once on the launcher's signal, so a note missing after this is a lost process.
NOTE_WAIT = 5.0

# How long after a signal a process still waiting in an exchange has that exchange cut. The
# signal's handler runs only once the exchange returns, and a stopped process never answers:
# waiting out GROUP_TIMEOUT would outlast the launcher's 30 s before it kills the process.
CUT_AFTER = 5.0

# How long a process, once every other has come to the launcher's store, waits to connect to
# them all: the launcher's signal after a process lost just then waits until this has passed.
CONNECT_TIMEOUT = 15.0

# How often a wait in the launcher's store looks again.
POLL = 0.05

_NOTE_PREFIX = "stopped/"
_JOIN_PREFIX = "joined/"
# What a first process that stopped (rather than failed) tells the others waiting for it.
_STOPPED = "\0stopped"

# How gloo's errors begin: the source line that raised them.
_GLOO_SOURCE = re.compile(r"\[[^\]\n]*/gloo/[^\]\n]*\]")

_ENVIRONMENT = ("RANK", "LOCAL_RANK", "WORLD_SIZE", "LOCAL_WORLD_SIZE", "GROUP_RANK")


class GroupError(Exception):
    """The group cannot run the job together; the message says why."""


class GroupLost(GroupError):
    """A process of the group was lost, or stopped answering within GROUP_TIMEOUT."""


class GroupStopped(GroupError):
    """Another process of the group stopped on purpose (a press, a signal, a closed output):
    this one stops as at a press of its own, without a word of its own."""


class Group:
    """This process's place in the group, and the group's agreements."""

    def __init__(self, rank=0, local_rank=0, world_size=1, local_world_size=1, node_rank=0):
        if not 0 <= rank < world_size or not 0 <= local_rank < local_world_size <= world_size:
            raise GroupError(f"rank {rank} of {world_size}, local rank {local_rank} of {local_world_size} "
                             f"do not make a group")
        self.rank, self.local_rank, self.world_size = rank, local_rank, world_size
        self.local_world_size, self.node_rank = local_world_size, node_rank
        self.started = False
        self._store = None  # the launcher's store, for this attempt of the run
        self._exchange_sockets = {}  # the connections the process group opened to the others
        self._cut = None
        # The launcher started this process; once it has gone, so has the store it kept.
        self._launcher = os.getppid()
        self._unreachable = False
        self._connection = None  # the connection to that store, under self._store

    @classmethod
    def from_environment(cls, environ=None):
        """The group as the launcher describes it; a group of one without the launcher."""
        environ = os.environ if environ is None else environ
        if "WORLD_SIZE" not in environ and "RANK" not in environ:
            return cls()
        values = {}
        for name in _ENVIRONMENT:
            text = environ.get(name)
            if text is None and name in ("LOCAL_WORLD_SIZE", "GROUP_RANK"):
                continue
            try:
                values[name] = int(text)
            except (TypeError, ValueError):
                raise GroupError(f"the launcher's {name} is {text!r}, not a whole number") from None
        rank, local_rank = values["RANK"], values["LOCAL_RANK"]
        # Without the launcher's own account of the machine, a machine is the ranks that share
        # this process's offset (as torch.distributed.run numbers them).
        local_world_size = values.get("LOCAL_WORLD_SIZE", values["WORLD_SIZE"])
        node_rank = values.get("GROUP_RANK", 0 if rank == local_rank else 1)
        return cls(rank, local_rank, values["WORLD_SIZE"], local_world_size, node_rank)

    @property
    def many(self):
        return self.world_size > 1

    @property
    def speaks(self):
        """Global rank 0: it says what the run does, and publishes."""
        return self.rank == 0

    @property
    def machine_first(self):
        """The first process of its machine: it makes the machine's run folder and fixtures."""
        return self.local_rank == 0

    @property
    def reports_machine(self):
        """The first process of a machine other than rank 0's: it says where that machine's
        run folder is and how its part ended, as nothing else reaches its terminal."""
        return self.many and self.machine_first and self.node_rank != 0

    def label(self):
        return f"rank {self.rank}"

    # -- output ----------------------------------------------------------------------

    def quiet_others(self):
        """Rank 0 keeps the output; every other process writes nothing to standard output,
        and every line it writes to standard error names its rank."""
        if self.speaks:
            return
        sys.stdout = open(os.devnull, "w")
        sys.stderr = RankLines(sys.stderr, f"{self.label()}: ")

    def machine_line(self, text):
        """A line for this machine's terminal, from its first process (other than rank 0)."""
        if self.reports_machine:
            sys.stderr.write(text + "\n")
            sys.stderr.flush()

    # -- the process group -------------------------------------------------------------

    def start(self):
        """Meets the others in the launcher's store, then joins the process group; notes each
        signal from then on (note_signals). A group of one has none."""
        if not self.many or self.started:
            return
        import torch
        import torch.distributed as dist

        backend = "gloo"
        if torch.cuda.is_available():
            backend = "nccl"
            torch.cuda.set_device(self.local_rank % torch.cuda.device_count())
        timeout = datetime.timedelta(seconds=GROUP_TIMEOUT)
        try:
            store = self._launchers_store()
            self.note_signals()
            if self._unreachable:
                raise GroupError("cannot join the group: the launcher's store cannot be reached")
            if store is None:
                dist.init_process_group(backend, timeout=timeout)
            else:
                self._join(store)
                self._connect(store, backend)
                dist.group.WORLD.set_timeout(timeout)
        except (RuntimeError, ValueError) as error:
            raise GroupError(f"cannot join the group: {first_line(error)}") from error
        self.started = True
        # Left before the interpreter ends: a process group still joined then can abort the
        # process as its threads are torn down ("terminate called without an active exception").
        atexit.register(self._leave)

    def _launchers_store(self, wait=GROUP_TIMEOUT):
        """This attempt's part of the store that the launcher keeps for the run, reached within
        `wait` seconds; None where the launcher keeps none for its workers (the process group
        then makes its own), or it cannot be reached. Tries once; imports torch."""
        if self._store is not None or self._unreachable:
            return self._store
        if os.environ.get("TORCHELASTIC_USE_AGENT_STORE") != "True":
            return None
        import socket

        import torch.distributed as dist

        host, port = os.environ["MASTER_ADDR"], int(os.environ["MASTER_PORT"])
        # A try at a store that has gone (its launcher ended) would only write torch's own
        # connection errors, with stack dumps, on the terminal: a plain connection asks first.
        self._unreachable = True
        if os.getppid() != self._launcher:
            return None
        try:
            socket.create_connection((host, port), timeout=wait).close()
        except OSError:
            return None
        self._connection = dist.TCPStore(host, port, self.world_size, False, timeout=datetime.timedelta(seconds=wait))
        self._connection.set_timeout(datetime.timedelta(seconds=GROUP_TIMEOUT))
        # The launcher keeps one store across the attempts of a run, and numbers them.
        attempt = os.environ.get("TORCHELASTIC_RESTART_COUNT", "0")
        self._store = dist.PrefixStore(f"quorvel-job/attempt-{attempt}", self._connection)
        self._unreachable = False
        return self._store

    def _join(self, store):
        """Waits in the store, where a signal's handler can run, until every process has come;
        raises GroupStopped as soon as one has stopped on purpose, and GroupLost when one has
        not come within GROUP_TIMEOUT."""
        store.set(f"{_JOIN_PREFIX}{self.rank}", "1")
        joined = [f"{_JOIN_PREFIX}{rank}" for rank in range(self.world_size)]
        deadline = time.monotonic() + GROUP_TIMEOUT
        while not store.check(joined):
            stopped = self._noted(store)
            if stopped:
                raise GroupStopped(f"rank {stopped[0]} stopped as the group started")
            if time.monotonic() >= deadline:
                raise GroupLost(f"a process of the group was lost: not every one came within {GROUP_TIMEOUT:g} s")
            time.sleep(POLL)

    def _connect(self, store, backend):
        """Connects this process to every other, all of them having come to the store. One
        that cannot be reached now was lost as the group started: the wait for it is cut at
        CONNECT_TIMEOUT (the launcher's signal waits until then), well within its 30 s."""
        import torch.distributed as dist

        before = _sockets()
        # Each waits in the store for the others' addresses too.
        self._connection.set_timeout(datetime.timedelta(seconds=CONNECT_TIMEOUT))
        try:
            # The attempt's own store: a restarted group (--max-restarts) must not meet the
            # addresses that the failed attempt's processes left in the launcher's.
            dist.init_process_group(backend, store=dist.PrefixStore("group", store), rank=self.rank,
                                    world_size=self.world_size, timeout=datetime.timedelta(seconds=CONNECT_TIMEOUT))
        except RuntimeError as error:
            raise GroupLost(f"a process of the group was lost as the group started ({first_line(error)})") from error
        finally:
            self._connection.set_timeout(datetime.timedelta(seconds=GROUP_TIMEOUT))
        self._exchange_sockets = {fd: link for fd, link in _sockets().items() if before.get(fd) != link}

    def _noted(self, store):
        """The other ranks that left a note that they stopped."""
        return [rank for rank in range(self.world_size)
                if rank != self.rank and store.check([f"{_NOTE_PREFIX}{rank}"])]

    def _leave(self):
        import torch.distributed as dist

        with contextlib.suppress(Exception):
            if dist.is_initialized():
                dist.destroy_process_group()

    def _collective(self, call, *args):
        try:
            return call(*args)
        except RuntimeError as error:
            if not is_group_error(error):
                raise
            raise GroupLost(f"a process of the group was lost ({first_line(error)})") from error

    def everyone(self, value):
        """Every process's `value`, in rank order (a group of one: just this one)."""
        if not self.many:
            return [value]
        import torch.distributed as dist

        gathered = [None] * self.world_size
        self._collective(dist.all_gather_object, gathered, value)
        return gathered

    def agree(self, value):
        """Rank 0's `value`, on every process."""
        if not self.many:
            return value
        import torch.distributed as dist

        box = [value if self.speaks else None]
        self._collective(dist.broadcast_object_list, box, 0)
        return box[0]

    def settle(self, error):
        """Every process says whether its part of a step worked (`error` is None, or its own
        error's text); when any failed, every process raises GroupError naming the ranks."""
        failed = [(rank, text) for rank, text in enumerate(self.everyone(error)) if text is not None]
        stopped = [rank for rank, text in failed if text == _STOPPED]
        if stopped:
            raise GroupStopped(f"rank {stopped[0]} stopped")
        if failed:
            raise GroupError("; ".join(f"rank {rank}: {text}" for rank, text in failed))

    def check_same(self, what, value):
        """Raises GroupError unless every process holds the same `value` (a short text)."""
        values = self.everyone(value)
        differ = [rank for rank, other in enumerate(values) if other != values[0]]
        if differ:
            raise GroupError(f"the processes of the group do not hold the same {what}: rank 0 has "
                             f"{values[0]}, " + ", ".join(f"rank {rank} {values[rank]}" for rank in differ))

    @contextlib.contextmanager
    def first_then_others(self, first):
        """The block runs on the processes for which `first` is true (the first process of each
        machine, or rank 0), then on the others once every first one is through. A failure of
        a first one ends the others too, with a GroupError, rather than letting them run the
        block against half-made work. A first one that stopped on purpose (a press, a closed
        output) stops the others as at a press (GroupStopped)."""
        if not self.many:
            yield
            return
        if first:
            try:
                yield
            except BaseException as error:
                stopped = not isinstance(error, Exception) or isinstance(error, BrokenPipeError)
                with contextlib.suppress(GroupError):
                    self.settle(_STOPPED if stopped else first_line(error))
                raise
            self.settle(None)
        else:
            self.settle(None)
            yield

    # -- the run folder -------------------------------------------------------------------

    def run_folder(self, work, make):
        """The run folder under `work` on this machine. Rank 0 makes a new one (`make(work)`),
        and the first process of every other machine makes one of the same name on its own
        disk (`make(work, name)`); the processes of a machine share their machine's. `make`
        returns None, having said why, when it cannot. Returns the folder, or None where this
        process could not make it; raises GroupError where another could not."""
        folder = make(work) if self.speaks else None
        name = self.agree(None if folder is None else folder.name)
        if name is None:
            if self.speaks:
                return None
            raise GroupError("rank 0 could not make the run folder")
        folder = work / name
        if not self.speaks and self.machine_first:
            folder = make(work, name)
        failed = [rank for rank, made in enumerate(self.everyone(folder is not None)) if not made]
        if failed and folder is not None:
            raise GroupError(f"rank {failed[0]} could not make its machine's run folder")
        return folder

    def share_folder(self, folder):
        """Copies `folder` as rank 0 wrote it to the same place on every other machine
        (machines share no disk); the processes of rank 0's machine already see it."""
        if not self.many:
            return
        folder = pathlib.Path(folder)
        files = None
        if self.speaks:
            files = {str(path.relative_to(folder)): path.read_bytes()
                     for path in sorted(folder.rglob("*")) if path.is_file()}
        files = self.agree(files)
        error = None
        if self.node_rank != 0 and self.machine_first:
            try:
                for name, data in files.items():
                    target = folder / name
                    target.parent.mkdir(parents=True, exist_ok=True)
                    target.write_bytes(data)
            except OSError as failure:
                error = f"cannot write {folder}: {failure.strerror or failure}"
        self.settle(error)

    # -- how processes end ----------------------------------------------------------------

    def _notes(self):
        """The store where the processes leave their notes (a stop before the group started
        reaches it too, torch imported for it where the stop came before that)."""
        if self._store is None and self.many:
            if self._launchers_store(wait=NOTE_WAIT) is None and self.started:
                import torch.distributed as dist
                from torch.distributed import distributed_c10d

                self._store = dist.PrefixStore("quorvel-job", distributed_c10d._get_default_store())
        return self._store

    def note_signals(self):
        """From now on, a signal that stops the job (SIGINT, SIGTERM, SIGHUP) leaves its note at
        once, even while the process waits in an exchange (where Python's own handler runs only
        after it), and cuts that wait CUT_AFTER seconds later."""
        import signal
        import threading

        wake, woken = os.pipe()
        os.set_blocking(woken, False)
        signal.set_wakeup_fd(woken, warn_on_full_buffer=False)

        # Only the signals that stop the job: every signal with a handler of Python's wakes this
        # thread (a library's SIGWINCH would too).
        stopping = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}

        def note():
            while True:
                received = [signum for signum in os.read(wake, 64) if signum in stopping]
                if received:
                    self.note_stop(f"signal {received[0]}")
                    if self._cut is None:
                        self._cut = threading.Timer(CUT_AFTER, self.cut_exchanges)
                        self._cut.daemon = True
                        self._cut.start()

        threading.Thread(target=note, name="stop-notes", daemon=True).start()

    def cut_exchanges(self):
        """Ends at once any exchange with the others under way, by shutting down the
        connections the process group opened to them: the exchange then fails, and the
        signal's handler runs. A stopping process needs no further exchange."""
        import socket

        now = _sockets()
        for fd, link in self._exchange_sockets.items():
            if now.get(fd) != link:  # closed, or the number reused since
                continue
            with contextlib.suppress(OSError):
                connection = socket.socket(fileno=os.dup(fd))
                try:
                    # Connections only: the process group's own listener must stay whole (its
                    # thread aborts the process when its accept fails).
                    connection.getpeername()
                    connection.shutdown(socket.SHUT_RDWR)
                finally:
                    connection.close()

    def note_stop(self, why):
        """Leaves a note that this process stops on purpose (a signal, the group's own stop),
        not lost."""
        if not self.many:
            return
        with contextlib.suppress(Exception):  # the store may be gone with the launcher
            self._notes().set(f"{_NOTE_PREFIX}{self.rank}", why)

    def lost_ranks(self, wait=NOTE_WAIT):
        """The ranks that ended, or stopped answering, without a note that they stopped on
        purpose; waits up to `wait` seconds for the notes."""
        if not self.many:
            return []
        deadline = time.monotonic() + wait
        while True:
            try:
                noted = set(self._noted(self._notes()))
            except Exception:
                # The launcher's store is gone (it ended at a third Ctrl-C), or was never
                # reached: nobody can say, and no process counts as lost without a sign of it.
                return []
            missing = [rank for rank in range(self.world_size) if rank != self.rank and rank not in noted]
            if not missing or time.monotonic() >= deadline:
                return missing
            time.sleep(POLL)


class RankLines:
    """A text stream that starts every line written to it with `prefix`, and passes on whole
    lines only, each in one write: the processes of a group share one standard error, and a
    line written in pieces (print() writes its end apart) would interleave with another's."""

    def __init__(self, stream, prefix):
        self._stream, self._prefix, self._pending = stream, prefix, ""

    def write(self, text):
        lines = (self._pending + text).split("\n")
        self._pending = lines.pop()
        if lines:
            self._stream.write("".join(f"{self._prefix}{line}\n" for line in lines))
            self._stream.flush()
        return len(text)

    def flush(self):
        # A line cut short stays cut: what follows it starts a line of its own.
        if self._pending:
            self._stream.write(f"{self._prefix}{self._pending}\n")
            self._pending = ""
        self._stream.flush()

    def __getattr__(self, name):
        return getattr(self._stream, name)


def _sockets():
    """The sockets this process holds, by descriptor: {descriptor: "socket:[inode]"}."""
    found = {}
    with contextlib.suppress(OSError):
        for name in os.listdir("/proc/self/fd"):
            with contextlib.suppress(OSError):
                link = os.readlink(f"/proc/self/fd/{name}")
                if link.startswith("socket:"):
                    found[int(name)] = link
    return found


def first_line(error):
    """The first line of an error's text: collective errors run to whole paragraphs."""
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def parameters_fingerprint(model):
    """A short fingerprint of the trainable parameters' names, shapes and values."""
    import torch

    digest = hashlib.sha256()
    for name, parameter in model.named_parameters():
        if parameter.requires_grad:
            data = parameter.detach().cpu().contiguous().view(-1)
            digest.update(f"{name}:{tuple(parameter.shape)}:{data.dtype};".encode())
            digest.update(data.view(torch.uint8).numpy().tobytes())
    return digest.hexdigest()[:16]


def is_group_error(error):
    """Whether `error`, or one it came from, says the process group broke: a peer gone, or a
    collective timed out. NCCL says so by its own error type; gloo raises a plain RuntimeError
    whose text starts with the gloo source line that failed ("[.../gloo/transport/tcp/pair.cc:537]
    Read error ...: Connection reset by peer")."""
    try:
        import torch.distributed as dist
    except ImportError:
        return False
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, (GroupLost, dist.DistError)):
            return True
        if isinstance(error, RuntimeError) and _GLOO_SOURCE.match(str(error)):
            return True
        error = error.__cause__ or error.__context__
    return False
