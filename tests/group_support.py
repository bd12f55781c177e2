"""Groups of real processes under PyTorch's own launcher, as a user starts them.

Each launcher is `python -m torch.distributed.run` in a session of its own, so that a test
that times out ends the launcher and, by their own sessions, every worker it started: the
launcher starts each worker in a new session, so they are found by what they run (a path
unique to the test) and ended by their process groups. Several machines are simulated by
several launchers with `--nnodes`, each with a folder of its own. Workers talk over gloo on
127.0.0.1; every launch takes a free port.

Run as a script under the launcher, this file runs one scenario of the group's machinery (`examples/job_group.py` and the
modules beside it)
in each worker (`group_support.py <scenario> <json args>`).
"""

import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLES = HERE.parent / "examples"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def group_env(**extra):
    env = dict(os.environ)
    env.pop("QUORVEL_PARAM_KEY", None)  # as a new user runs it
    # Whatever launched the tests must not make these workers think they are in its group.
    for key in ("RANK", "LOCAL_RANK", "WORLD_SIZE", "LOCAL_WORLD_SIZE", "GROUP_RANK", "MASTER_ADDR", "MASTER_PORT",
                "TORCHELASTIC_RUN_ID", "OMP_NUM_THREADS"):
        env.pop(key, None)
    env.update(extra)
    return env


class Launcher:
    """One real launcher (one simulated machine), its output in files under `folder`; its
    workers are the processes that name `folder`'s parent (the test's own folder)."""

    started = []  # every launcher a test started, ended when the test ends (end_launchers)

    def __init__(self, script_and_args, folder, nproc=2, nnodes=1, node_rank=0, port=None, env=None,
                 launcher_args=(), stdout=None, rdzv_endpoint=None):
        """`stdout=subprocess.PIPE` gives the launcher a pipe the test reads (`process.stdout`)
        in place of the file; `launcher_args` go to the launcher before the script. The
        launchers meet through the static rendezvous at `port`, or through the c10d one at
        `rdzv_endpoint` ("127.0.0.1:PORT"), which ranks the machines itself."""
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.out_path, self.err_path = self.folder / "stdout", self.folder / "stderr"
        if rdzv_endpoint is None:
            rendezvous = ["--node_rank", str(node_rank), "--master_addr", "127.0.0.1", "--master_port",
                          str(port or free_port())]
        else:
            rendezvous = ["--rdzv-backend", "c10d", "--rdzv-endpoint", rdzv_endpoint, "--rdzv-id", "test"]
        command = [sys.executable, "-m", "torch.distributed.run", "--nproc_per_node", str(nproc),
                   "--nnodes", str(nnodes), *rendezvous, *launcher_args, *map(str, script_and_args)]
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(command, stdout=stdout or out, stderr=err, stdin=subprocess.DEVNULL,
                                            env=env or group_env(), cwd=self.folder, start_new_session=True)
        self.returncode = None
        Launcher.started.append(self)

    @property
    def stdout(self):
        return self.out_path.read_text(errors="replace")

    @property
    def stderr(self):
        return self.err_path.read_text(errors="replace")

    def wait(self, timeout):
        """The launcher's status; on a timeout, ends the launcher and its workers and fails."""
        try:
            self.returncode = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"the launcher did not end within {timeout} s:\n{self.stdout[-3000:]}\n"
                                 f"{self.stderr[-5000:]}") from None
        return self.returncode

    def signal(self, signum):
        self.process.send_signal(signum)

    def kill_launcher_alone(self):
        """SIGKILL to the launcher alone: its workers, each in a session of its own, live on."""
        self.process.kill()
        self.process.wait()

    def kill(self):
        for pid in workers(self.folder.parent):
            with_process_group(pid, signal.SIGKILL)
        with_process_group(self.process.pid, signal.SIGKILL)
        self.process.wait()


@pytest.fixture(autouse=True)
def end_launchers():
    """Whatever a test left running (it failed before its launcher ended) ends with it."""
    yield
    while Launcher.started:
        launcher = Launcher.started.pop()
        if launcher.process.poll() is None:
            launcher.kill()


def with_process_group(pid, signum):
    try:
        os.killpg(os.getpgid(pid), signum)
    except (ProcessLookupError, PermissionError):
        pass


def workers(marker, rank=None):
    """The pids of the live workers whose command line names `marker` (a path unique to the
    test); of the one with global rank `rank` only, when given. The launcher itself runs
    `torch.distributed.run`, and is not one of them."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            argv = pathlib.Path(f"/proc/{entry}/cmdline").read_bytes().split(b"\0")
            if b"torch.distributed.run" in argv or not any(str(marker).encode() in arg for arg in argv):
                continue
            environ = pathlib.Path(f"/proc/{entry}/environ").read_bytes().split(b"\0")
            state = pathlib.Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state == "Z":
            continue
        if rank is None or f"RANK={rank}".encode() in environ:
            found.append(int(entry))
    return found


def wait_until(condition, timeout, every=0.02):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(every)
    return True


# ================================================================ worker side

def _scenario(name, args):
    sys.path.insert(0, str(EXAMPLES))
    import group_folders
    import job_group
    from group_folders import run_folder, share_folder
    from group_place import GroupError

    group = job_group.Group.from_environment()
    if "plain_port" in args:
        # As under a launcher that lends its workers no store: torch's env:// start makes one.
        del os.environ["TORCHELASTIC_USE_AGENT_STORE"]
        os.environ["MASTER_PORT"] = str(args["plain_port"])
    if args.get("old_torch"):
        # As a torch whose process group cannot change its timeout once made.
        import torch.distributed as dist

        del dist.ProcessGroup.set_timeout
    if name == "cut":
        opened = _connect_while_joining(args["echo"])
        # Every press reaches the scenario's own code, at its pace: only the cut ends a wait.
        signal.signal(signal.SIGINT, lambda signum, frame: None)
    group.start(on_cpu=True, timeout=60)
    work = pathlib.Path(args["work"])
    result = {"rank": group.rank, "local_rank": group.local_rank, "node_rank": group.node_rank}

    if name == "agree":
        def make(work, name=None):
            work.mkdir(parents=True, exist_ok=True)
            folder = work / (name or f"run-{os.getpid()}")
            folder.mkdir()
            return folder

        folder = run_folder(group, work, make)
        result["folder"] = str(folder)
        # The first process of each disk writes; the others read what it wrote.
        with group.first_then_others(group.disk_first):
            marker = folder / "built-by"
            if group.disk_first:
                time.sleep(0.5)  # the others would be reading now, were they not waiting
                marker.write_text(str(group.rank))
            result["built_by"] = marker.read_text()
        if group.speaks:
            (folder / "shared" / "deep").mkdir(parents=True)
            (folder / "shared" / "deep" / "weights").write_bytes(bytes(range(256)) * 3)
            (folder / "shared" / "exactly-two-chunks").write_bytes(b"x" * 200)
        group_folders.CHUNK = 100  # a file goes in several exchanges
        share_folder(group, folder / "shared")
        result["shared"] = ((folder / "shared" / "deep" / "weights").read_bytes() == bytes(range(256)) * 3
                            and (folder / "shared" / "exactly-two-chunks").read_bytes() == b"x" * 200)
        group.check_same("answer", "42")
        try:
            group.check_same("rank", str(group.rank))
        except GroupError as error:
            result["differ"] = str(error)
        try:
            with group.first_then_others(group.disk_first):
                if group.disk_first:
                    raise OSError("the disk is full")
        except OSError as error:
            result["build_failed"] = f"own: {error}"
        except GroupError as error:
            result["build_failed"] = f"group: {error}"
        if group.rank != 0:
            group.note("finished")
            result["lost"] = None
        else:
            group.meeting.settle()
            result["lost"] = group.account.lost
    elif name == "lost":
        if group.rank == 0:
            # The launcher ends the others as soon as one fails; this one must live to tell.
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        elif group.rank == 1:
            # Once rank 2 has said how it leaves: ended without a word, rank 1 alone is lost.
            wait_until(lambda: group.meeting.look() and 2 in group.account.notes, timeout=30)
            os._exit(3)
        else:
            group.note("finished")
        if group.rank == 0:
            # Its end is known at once on its machine, not after the silence: well within this.
            group.meeting.settle()
            result["lost"], result["verdict"] = group.account.lost, list(group.account.verdict())
        else:
            result["lost"] = None
    elif name == "cut":
        if group.rank == 0:
            (work / "waiting").write_text("")
            started = time.monotonic()
            try:
                group.everyone("rank 1 never comes to this exchange")
                result["exchange"] = "ended"
            except GroupError as error:
                result["exchange"] = type(error).__name__
            result["cut_after"] = time.monotonic() - started
            try:  # the store's own connections are no exchange's
                group.meeting.look()
                result["noted"] = sorted(group.account.notes)
            except Exception as error:
                result["noted"] = type(error).__name__
        else:
            # Waiting, though in no exchange, until rank 0's exchange has ended: only a cut
            # can end it before the group's timeout.
            wait_until(lambda: (work / "rank0.json").exists(), timeout=40)
        for name, (out, back) in (("echo", opened[:1] * 2), ("through_listener", opened[1:3])):
            try:
                out.sendall(b"ping")
                result[name] = back.recv(4).decode()
            except OSError as error:
                result[name] = type(error).__name__
    print("line on standard output")
    print("line on standard error\nand its second line", file=sys.stderr)
    (work / f"rank{group.rank}.json").write_text(json.dumps(result))


def _connect_while_joining(port):
    """Has another thread, while this process joins its process group, open a connection (to
    the echo server at `port`), and a listener with a connection through it; returns the
    list that will hold the first connection, both ends of the second, and the listener."""
    import threading

    import torch.distributed as dist

    opened, join = [], dist.init_process_group

    def open_them():
        opened.append(socket.create_connection(("127.0.0.1", port), 10))
        listener = socket.create_server(("127.0.0.1", 0))  # kept open: a listener like gloo's
        opened.append(socket.create_connection(listener.getsockname(), 10))
        opened.append(listener.accept()[0])
        opened.append(listener)

    def joining(*args, **kwargs):
        thread = threading.Thread(target=open_them)
        thread.start()
        thread.join()
        return join(*args, **kwargs)

    dist.init_process_group = joining
    return opened


if __name__ == "__main__":
    sys.path.insert(0, str(EXAMPLES))
    import job_group

    job_group.Group.from_environment().quiet_others()
    _scenario(sys.argv[1], json.loads(sys.argv[2]))
