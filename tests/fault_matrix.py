"""The main job's fault matrix: the job started as users start it, one fault per cell, and the
same checks on every cell.

    python3 tests/fault_matrix.py [--cells all|ci|PATTERN[,PATTERN...]] [--jobs N] [--table FILE]
                                  [--out DIR] [--list]

Each cell launches examples/finetune.py as a group (PyTorch's launcher, gloo on 127.0.0.1, a
free port per run, each launcher in a session of its own; several machines as several
launchers with --nnodes, each with a work folder of its own), through fault_job.py, which
puts the cell's fault into one phase of one process. The harness sends the faults that come
from outside (a signal to a process, a launcher or a whole machine; a store that stops
answering for a while) once the phase's mark shows. Every cell is checked for:

1. success only where the run went well: a fault that breaks the job leaves no launcher
   ending 0 and no line that says the run, or a part of it, finished;
2. a run that should go well (no fault, or one the group outlives) ends 0 on every launcher
   the fault left, rank 0 says it published, the finished revision is READY, and each
   other machine's first process says its part finished;
3. no living process named lost: a rank named lost is one the fault killed, froze or took
   down with its machine, or one that failed with an error;
4. "interrupted" only where the fault was a signal (SIGINT or SIGTERM);
5. every launcher ends within the cell's bound (everything left is then killed);
6. no source path (a C++ file, a build folder, a Python frame; a traceback only from the
   process whose Python error is the fault) and no emoji in the job's lines;
7. no process of the cell left once its launchers have ended.

Cells run several at a time (--jobs), each in a folder of its own (under --out, kept);
each prints its row as it ends, and the table is written in Markdown (--table). The status
is 0 when every cell passes. `--cells ci` is the slice tests/test_fault_matrix.py runs.
"""

import argparse
import concurrent.futures
import dataclasses
import fnmatch
import json
import os
import pathlib
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import conftest  # noqa: E402,F401  (the child Pythons' import path and offline settings, as the suite's)
from group_support import EXAMPLES, Launcher, free_port, group_env, with_process_group, workers  # noqa: E402
from test_example_group import revision_states  # noqa: E402

EXAMPLE = EXAMPLES / "finetune.py"
FAULT_JOB = HERE / "fault_job.py"

# The phases (see fault_job.py), and the one that only a few cells take: the evaluation's end,
# where a failed exchange of its metrics could pass for a warning.
PHASES = ("start-up", "initialization", "training", "evaluation", "closing")
EVALUATION_END = "evaluation-end"
SIGNALS = {"kill": signal.SIGKILL, "stop": signal.SIGSTOP, "term": signal.SIGTERM, "int": signal.SIGINT}
# kill, stop, term, int: that signal; raise: a Python error as the phase starts; hang: every
# store request of the process held for STALL seconds; timeout: one living process sleeps
# in the phase past the exchanges' timeout (cut to EXCHANGE_TIMEOUT).
FAULTS = ("none", *SIGNALS, "raise", "hang", "timeout")
# direct: the launcher runs the job; no-exec-shell: through a shell script that runs python as
# its child (--no-python); virtual-local-rank: every process's LOCAL_RANK 0; no-pidfd:
# os.pidfd_open refused; script, script-no-lws, script-background: a user's own script starts
# the processes (OWN_SCRIPT), without LOCAL_WORLD_SIZE, or with SIGINT ignored as a script's
# background jobs have it; c10d-restart: the c10d rendezvous, a store per attempt, one restart.
LAUNCHES = ("direct", "no-exec-shell", "virtual-local-rank", "no-pidfd", "script", "script-no-lws",
            "script-background", "c10d-restart")

# How long the process that marks a phase stays in it, so that a fault sent on its mark
# lands there.
HOLD = 3
# Rank 0's initialization made long: past the silence after which a process counts as lost
# (LONG_INIT), or longer than any cell (STOPPED_INIT: the fault, not its end, must end it).
LONG_INIT, STOPPED_INIT = 45, 600
# The others reach their wait for rank 0's initialization (another machine builds its
# fixtures first): the fault comes this long after rank 0 marks it.
INIT_DELAY = 8
# A store that does not answer, and a launcher stopped, come back after this long.
STALL = 20
EXCHANGE_TIMEOUT = 15
# Bounds, in seconds: for a phase to come after the start; for the run to end after the
# fault (one that breaks it, or one it outlives); for a run without a fault; for the
# processes to go once every launcher has ended.
PHASE_BOUND = 180
AFTER_BREAKING, AFTER_OUTLIVED, AFTER_RESTART = 90, 150, 240
# A frozen process is told only by its silence (60 s before it came to the store, 30 s after),
# and its launcher kills it 30 s after the others ended.
AFTER_FROZEN = 135
# PyTorch's launcher waits this long (its default) at its exit barrier for another machine's
# launcher that never comes: after a launcher killed alone, the others' end comes after it.
EXIT_BARRIER = 300
HEALTHY = 180
LEFT_GRACE = 15

SUCCESS = re.compile(r"^(?:published revisions: |trained adapter: )|its part of the run finished")
LOST = re.compile(r"\blost \(ranks? ([^)]*)\)")
INTERRUPTED = re.compile(r"\binterrupted\b")
# A traceback's frames, a warning's origin, a C++ file and line, a build folder; the job's
# lines may carry a prefix ("rank N: ").
PYTHON_FRAME = re.compile(r'File "[^"]*", line \d+|\.py:\d+')
NATIVE_PATH = re.compile(r"/__w/|\.(?:cc|cpp|cxx|cu|h|hpp)\b:\d")
EMOJI = re.compile("[\U0001F000-\U0001FAFF\u2600-\u27BF\uFE0F]")


@dataclasses.dataclass(frozen=True)
class Cell:
    launch: str = "direct"
    layout: tuple = (2,)  # processes per machine
    fault: str = "none"
    target: str = ""  # "rank N", "launcher N" or "machine N"
    phase: str = ""
    slow: float = 0  # seconds that rank 0's initialization takes longer, in a run without a fault

    def __post_init__(self):
        assert self.launch in LAUNCHES and self.fault in FAULTS
        assert (self.phase in (*PHASES, EVALUATION_END)) == (self.fault != "none")

    @property
    def name(self):
        if len(set(self.layout)) == 1:
            layout = f"{len(self.layout)}x{self.layout[0]}"
        else:
            layout = "+".join(map(str, self.layout))
        if self.fault == "none":
            what = "healthy" + (f"-init{self.slow:g}s" if self.slow else "")
        else:
            what = f"{self.fault}-{self.target.replace(' ', '')}-{self.phase}"
        return f"{self.launch}/{layout}/{what}"

    @property
    def world(self):
        return sum(self.layout)

    @property
    def kind(self):
        return self.target.split()[0] if self.target else None

    @property
    def number(self):
        return int(self.target.split()[1]) if self.target else None

    def ranks_of(self, machine):
        return set(range(sum(self.layout[:machine]), sum(self.layout[:machine + 1])))

    def expectation(self):
        """succeeds, fails, restarts (the launcher's second attempt runs to its end), or either
        (the group may outlive the fault, as long as all of it says the same)."""
        if self.fault in ("none", "hang") or (self.fault == "stop" and self.kind == "launcher"):
            return "succeeds"
        if self.fault == "kill" and self.kind == "launcher":
            # Its workers live on; the first machine's launcher also holds the store.
            return "succeeds" if self.number else "either"
        return "restarts" if self.launch == "c10d-restart" else "fails"

    def may_be_named_lost(self):
        if self.fault in ("kill", "stop", "raise") and self.kind == "rank":
            return {self.number}
        if self.fault in ("kill", "stop") and self.kind == "machine":
            return self.ranks_of(self.number)
        return set()

    def taken_launchers(self):
        """The launchers the fault itself ends or freezes for good."""
        if self.kind == "machine" and self.fault in ("kill", "stop"):
            return {self.number}
        if self.kind == "launcher" and self.fault == "kill":
            return {self.number}
        return set()

    def marker(self):
        """The rank that marks the phase for a fault the harness sends: the process that works
        in it (rank 0's own phases; the process whose store stops answering), else another
        than the target, which the fault then finds waiting on it."""
        if self.phase in ("initialization", "closing"):
            return 0
        if self.fault == "hang":
            return self.number
        return self.world - 1 if self.target == "rank 0" else 0

    def estimate(self):
        """A rough duration, so that the longest cells start first."""
        seconds = 40 + self.slow
        if self.phase == "initialization":
            seconds += 30
        if self.fault in ("stop", "hang", "timeout") or self.launch == "c10d-restart":
            seconds += 40
        if self.fault == "kill" and self.kind == "launcher":
            seconds += EXIT_BARRIER
        return seconds * (1 + len(self.layout) / 4)


def cells():
    """The covering set. On the launcher direct, one machine of two processes and two machines
    of two: each signal and a Python error to a process in every phase; Ctrl-C and SIGTERM to a
    launcher; a store that does not answer and an exchange that times out; a launcher alone
    and a whole machine in the phases that tell them apart. Then every launch, and every
    layout, with a run without a fault and a few telling faults."""
    found = []
    for layout, other in (((2,), 1), ((2, 2), 2)):
        found += [Cell(layout=layout), Cell(layout=layout, slow=LONG_INIT)]
        for phase in PHASES:
            for fault in ("kill", "stop", "raise", "term", "int"):
                # Rank 0's own phases, and an error only where a process works in the phase.
                own = phase == "closing" or (phase == "initialization" and fault == "raise")
                found.append(Cell(layout=layout, fault=fault, target=f"rank {0 if own else other}", phase=phase))
        # Ctrl-C or SIGTERM to the launcher: what a user does most.
        launcher = 0 if layout == (2,) else 1
        for phase in PHASES if layout == (2,) else ("initialization", "training"):
            found += [Cell(layout=layout, fault=fault, target=f"launcher {launcher}", phase=phase)
                      for fault in ("term", "int")]
        # A store that does not answer for a while, and an exchange that times out.
        found += [Cell(layout=layout, fault="hang", target=f"rank {other}", phase=phase)
                  for phase in ("initialization", "training", "evaluation")]
        found += [Cell(layout=layout, fault="timeout", target=f"rank {other}", phase="training")]
    found += [
        Cell(fault="kill", target="launcher 0", phase="training"),
        Cell(fault="kill", target="launcher 0", phase="initialization"),
        Cell(fault="stop", target="launcher 0", phase="training"),
        Cell(fault="stop", target="launcher 0", phase="initialization"),
        Cell(fault="hang", target="rank 0", phase="closing"),
        Cell(fault="timeout", target="rank 1", phase="evaluation"),
        Cell(fault="timeout", target="rank 1", phase=EVALUATION_END),
        Cell(fault="kill", target="rank 1", phase=EVALUATION_END),
    ]
    two = (2, 2)
    found += [Cell(layout=two, fault="kill", target="launcher 1", phase=phase)
              for phase in ("initialization", "training", "evaluation")]
    found += [Cell(layout=two, fault="stop", target="launcher 1", phase="training"),
              Cell(layout=two, fault="kill", target="launcher 0", phase="training"),
              Cell(layout=two, fault="int", target="launcher 0", phase="training"),
              Cell(layout=two, fault="hang", target="rank 0", phase="training")]
    found += [Cell(layout=two, fault=fault, target="machine 1", phase="training") for fault in SIGNALS]
    found += [Cell(layout=two, fault="kill", target="machine 1", phase=phase) for phase in ("initialization", "evaluation")]
    found += [Cell(layout=two, fault=fault, target="machine 0", phase="training") for fault in ("kill", "stop")]
    found += [Cell(layout=two, fault=fault, target="rank 0", phase=phase)
              for fault, phase in (("kill", "evaluation"), ("raise", "evaluation"), ("kill", "training"),
                                   ("kill", "initialization"), ("kill", EVALUATION_END))]
    found += [Cell(layout=two, fault=fault, target="rank 2", phase=EVALUATION_END) for fault in ("kill", "raise", "term")]

    # Launches.
    for launch in ("no-exec-shell", "virtual-local-rank", "no-pidfd"):
        found += [Cell(launch), Cell(launch, two), Cell(launch, fault="kill", target="rank 1", phase="training")]
    found += [Cell("no-exec-shell", fault="int", target="launcher 0", phase="training"),
              Cell("no-exec-shell", two, fault="raise", target="rank 2", phase="evaluation"),
              Cell("virtual-local-rank", two, fault="term", target="rank 3", phase="training"),
              Cell("no-pidfd", two, fault="kill", target="rank 2", phase="training")]
    found += [Cell("script"), Cell("script", fault="kill", target="rank 1", phase="training"),
              Cell("script", fault="term", target="rank 1", phase="training")]
    found += [Cell("script-no-lws"), Cell("script-no-lws", fault="kill", target="rank 1", phase="training"),
              Cell("script-no-lws", fault="term", target="rank 1", phase="training"),
              Cell("script-no-lws", fault="int", target="rank 0", phase="training")]
    found += [Cell("script-background", slow=LONG_INIT),
              Cell("script-background", fault="kill", target="rank 1", phase="initialization"),
              Cell("script-background", fault="term", target="rank 0", phase="initialization")]
    found += [Cell("c10d-restart", two), Cell("c10d-restart", two, fault="kill", target="rank 1", phase="training"),
              Cell("c10d-restart", two, fault="raise", target="rank 2", phase="start-up"),
              Cell("c10d-restart", two, fault="term", target="rank 3", phase="training")]

    # Layouts.
    found += [Cell(layout=(3,)), Cell(layout=(3,), fault="kill", target="rank 2", phase="training"),
              Cell(layout=(3,), fault="stop", target="rank 1", phase="evaluation"),
              Cell(layout=(3,), fault="int", target="launcher 0", phase="training")]
    alone = (1, 2)
    found += [Cell(layout=alone), Cell(layout=alone, slow=LONG_INIT),
              Cell(layout=alone, fault="kill", target="rank 2", phase="initialization"),
              Cell(layout=alone, fault="raise", target="rank 1", phase="evaluation"),
              Cell(layout=alone, fault="kill", target="machine 1", phase="training"),
              Cell(layout=alone, fault="kill", target="launcher 1", phase="training")]
    three = (2, 2, 2)
    found += [Cell(layout=three), Cell(layout=three, fault="kill", target="rank 4", phase="training"),
              Cell(layout=three, fault="stop", target="rank 5", phase="training"),
              Cell(layout=three, fault="raise", target="rank 3", phase="evaluation"),
              Cell(layout=three, fault="kill", target="machine 2", phase="training"),
              Cell(layout=three, fault="term", target="launcher 1", phase="training")]
    names = [cell.name for cell in found]
    assert len(set(names)) == len(names), [name for name in names if names.count(name) > 1]
    return found


# The slice CI runs: a false loss at start behind a wrapper, a false success, a loss told as
# an interruption, a signal unheard during long work, a rank that does not exist named lost.
CI = ("no-exec-shell/2x2/healthy", "direct/2x2/raise-rank2-evaluation", "direct/2x2/kill-rank2-training",
      "direct/1x2/term-rank1-initialization", "virtual-local-rank/1x2/healthy")


def select(pattern):
    every = cells()
    if pattern == "all":
        return every
    if pattern == "ci":
        return [cell for cell in every if cell.name in CI]
    names = pattern.split(",")
    chosen = [cell for cell in every
              if any(fnmatch.fnmatchcase(cell.name, name if any(c in name for c in "*?[") else f"*{name}*")
                     for name in names)]
    if not chosen:
        raise SystemExit(f"fault_matrix.py: no cell matches {pattern!r} (--list shows them)")
    return chosen


# A user's own script that starts the group's processes itself: torch's env:// variables,
# every process waited for, the first failure's status passed on.
OWN_SCRIPT = """
import json, os, signal, subprocess, sys
plan = json.loads(sys.argv[1])
if plan["background"]:
    # As a non-interactive shell starts its background jobs (`job &`): SIGINT ignored, inherited.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
children = []
for rank in range(plan["world"]):
    env = dict(os.environ, RANK=str(rank), LOCAL_RANK=str(rank), WORLD_SIZE=str(plan["world"]),
               MASTER_ADDR="127.0.0.1", MASTER_PORT=str(plan["port"]))
    if plan["local_world_size"]:
        env["LOCAL_WORLD_SIZE"] = str(plan["world"])
    children.append(subprocess.Popen(sys.argv[2:], env=env))
statuses = [child.wait() for child in children]
sys.exit(1 if any(statuses) else 0)
"""


class OwnScript(Launcher):
    """The one launch not through PyTorch's launcher: a user's script (OWN_SCRIPT)."""

    def __init__(self, command, folder, world, port, local_world_size, background):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.out_path, self.err_path = self.folder / "stdout", self.folder / "stderr"
        script = self.folder / "own_launch.py"
        script.write_text(OWN_SCRIPT)
        plan = json.dumps({"world": world, "port": port, "local_world_size": local_world_size,
                           "background": background})
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen([sys.executable, script, plan, sys.executable, *map(str, command)],
                                            stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=group_env(),
                                            cwd=self.folder, start_new_session=True)
        self.returncode = None


class StoreRelay:
    """A relay in front of the launcher's store for one process: `stall(seconds)` holds every
    byte either way, on the connections it has and those it makes, for that long, as a store
    that stops answering without closing does."""

    def __init__(self, upstream):
        self.upstream, self.until, self.sockets = upstream, 0.0, []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def stall(self, seconds):
        self.until = time.monotonic() + seconds

    def close(self):
        for sock in [self.listener, *self.sockets]:
            sock.close()

    def _accept(self):
        while True:
            try:
                down = self.listener.accept()[0]
                up = socket.create_connection(("127.0.0.1", self.upstream), timeout=10)
                up.settimeout(None)
            except OSError:
                if self.listener.fileno() < 0:
                    return
                continue
            self.sockets += [down, up]
            for source, sink in ((down, up), (up, down)):
                threading.Thread(target=self._pump, args=(source, sink), daemon=True).start()

    def _pump(self, source, sink):
        try:
            while data := source.recv(65536):
                while time.monotonic() < self.until:
                    time.sleep(0.05)
                sink.sendall(data)
        except OSError:
            pass
        for sock in (source, sink):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def plan_for(cell, marks, store_port, relay):
    """What each rank of the cell does (see fault_job.py)."""
    ranks = {}

    def of(rank):
        return ranks.setdefault(str(rank), {})

    if cell.slow:
        of(0)["slow_initialization"] = cell.slow
    if cell.phase == "initialization":
        of(0)["slow_initialization"] = STOPPED_INIT if cell.expectation() in ("fails", "restarts") else LONG_INIT
    if cell.fault == "raise":
        of(cell.number)["raise"] = cell.phase
    elif cell.fault == "timeout":
        of(cell.number)["sleep"] = [cell.phase, EXCHANGE_TIMEOUT + 25]
    elif cell.fault != "none":
        of(cell.marker()).update(mark=cell.phase, hold=0 if cell.phase == "initialization" or
                                 cell.fault == "hang" else HOLD)
    if cell.fault == "hang":
        of(cell.number)["store_via"] = [store_port, relay.port]
    return {"marks": str(marks), "pids": str(marks.parent / "pids"), "ranks": ranks, "timeout": EXCHANGE_TIMEOUT if cell.fault == "timeout" else None,
            "no_pidfd": cell.launch == "no-pidfd", "first_attempt_only": cell.launch == "c10d-restart"}


def start_machines(cell, folder, port, plan):
    command = [FAULT_JOB, plan]
    if cell.launch.startswith("script"):
        machine = folder / "m0"
        return [OwnScript([*command, f"{machine}{os.sep}", EXAMPLE, "--work", folder / "work0"], machine, cell.world, port,
                          local_world_size=cell.launch == "script", background=cell.launch == "script-background")]
    env, launcher_args, endpoint = group_env(), [], None
    if cell.launch == "no-exec-shell":
        # As a site's set-up script or an environment manager runs the job: python as a child
        # of the shell, which passes its status on.
        shell = folder / "site.sh"
        shell.write_text(f'#!/bin/sh\n{shlex.quote(sys.executable)} "$@"\nexit $?\n')
        shell.chmod(0o755)
        command, launcher_args = [shell, *command], ["--no-python"]
    elif cell.launch == "virtual-local-rank":
        launcher_args = ["--virtual-local-rank"]
    elif cell.launch == "c10d-restart":
        env["TORCH_DISABLE_SHARE_RDZV_TCP_STORE"] = "1"  # a store per attempt
        launcher_args, endpoint = ["--max-restarts", "1"], f"127.0.0.1:{port}"
    # Each machine's folder as its processes' argument ends with a separator: they are found
    # by it, and m1 must not find m10.
    return [Launcher([*command, f"{folder / f'm{node}'}{os.sep}", EXAMPLE, "--work", folder / f"work{node}"],
                     folder / f"m{node}",
                     nproc=nproc, nnodes=len(cell.layout), node_rank=node, port=port, env=env,
                     launcher_args=launcher_args, rdzv_endpoint=endpoint)
            for node, nproc in enumerate(cell.layout)]


def pid_of(folder, rank):
    found = sorted(folder.glob(f"pids/rank{rank}.*"), key=lambda path: int(path.name.split(".")[1]))
    return int(found[-1].read_text()) if found else None


def processes(folder):
    """The processes whose command line names `folder` (not a folder whose name starts alike)."""
    return workers(f"{folder}{os.sep}")


def machine_processes(folder, machines, node):
    return [machines[node].process.pid, *processes(folder / f"m{node}")]


def send(pids, signum):
    for pid in pids:
        try:
            os.kill(pid, signum)
        except ProcessLookupError:
            pass


@dataclasses.dataclass
class Result:
    cell: Cell
    statuses: list
    seconds: float
    fault_at: float  # seconds after the start; None when the fault never came
    rank0_last: str
    others_last: list
    failures: list  # (invariant, what broke it)
    folder: pathlib.Path

    @property
    def passed(self):
        return not self.failures

    def verdict(self):
        if self.passed:
            return "pass"
        return "FAIL " + "; ".join(f"{number}: {words}" for number, words in self.failures)

    def row(self):
        statuses = " ".join("-" if status is None else str(status) for status in self.statuses)
        fault_at = "-" if self.fault_at is None else f"{self.fault_at:.0f}"
        cells = [self.cell.name, statuses, f"{self.seconds:.0f}", fault_at, self.rank0_last,
                 "<br>".join(clip(line) for line in self.others_last), self.verdict()]
        return "| " + " | ".join(cell.replace("|", "\\|") for cell in cells) + " |"


TABLE_HEAD = ("launchers: each launcher's status, machine 0 first (negative: ended by that signal; * ended by the "
              "harness at the cell's bound); s: the cell's seconds; fault at: seconds after "
              "the start; verdict: the invariants that failed, by number (see tests/fault_matrix.py).\n\n"
              "| cell | launchers | s | fault at | rank 0's last line | other machines' last lines | verdict |\n"
              "|---|---|---|---|---|---|---|")


def clip(line, width=110):
    return line if len(line) <= width else line[:width - 3] + "..."


def run_cell(cell, root, abort=None):
    """Runs one cell in a folder of its own under `root`; its Result. Whatever the cell
    started is ended before this returns."""
    folder = pathlib.Path(root) / cell.name.replace("/", "_")
    marks = folder / "marks"
    marks.mkdir(parents=True)
    (folder / "pids").mkdir()
    port = free_port()
    relay = StoreRelay(port) if cell.fault == "hang" else None
    plan = folder / "plan.json"
    plan.write_text(json.dumps(plan_for(cell, marks, port, relay)))
    failures, taken, notes = [], set(), {}
    started = time.monotonic()
    machines = start_machines(cell, folder, port, plan)
    try:
        fault_at = watch(cell, folder, machines, started, marks, relay, taken, failures, abort)
    finally:
        for machine in machines:
            if machine.process.poll() is None:
                with_process_group(machine.process.pid, signal.SIGKILL)
                notes[machine] = "*"
        for pid in processes(folder):
            with_process_group(pid, signal.SIGKILL)
        for machine in machines:
            machine.process.wait()
            if machine in Launcher.started:
                Launcher.started.remove(machine)
        if relay is not None:
            relay.close()
    seconds = time.monotonic() - started
    statuses = [machine.process.returncode for machine in machines]
    rank0_last, others_last = judge(cell, folder, statuses, fault_at, failures)
    return Result(cell, [f"{status}{notes.get(machine, '')}" for status, machine in zip(statuses, machines)],
                  seconds, None if fault_at is None else fault_at - started, rank0_last, others_last, failures,
                  folder)


def watch(cell, folder, machines, started, marks, relay, taken, failures, abort):
    """Sends the cell's fault as its phase comes, and waits, within the cell's bound, for its
    launchers and their processes to end; the time of the fault, or None."""
    mark = marks / cell.phase if cell.phase else None
    by_harness = cell.fault in SIGNALS or cell.fault == "hang"
    seen = fault_at = resumed = ended = None
    deadline = started + (HEALTHY + cell.slow if cell.fault == "none" else PHASE_BOUND)
    launcher_pids = {machine.process.pid for machine in machines}
    while True:
        now = time.monotonic()
        if abort is not None and abort.is_set():
            failures.append((5, "the matrix was stopped"))
            return fault_at
        if mark is not None and fault_at is None and mark.exists():
            seen = seen or now
            if not by_harness or now >= seen + (INIT_DELAY if cell.phase == "initialization" else 0):
                fault_at = now
                if by_harness:
                    fire(cell, folder, machines, relay)
                    taken |= cell.taken_launchers()
                expected = cell.expectation()
                deadline = now + {"fails": AFTER_BREAKING, "restarts": AFTER_RESTART}.get(expected, AFTER_OUTLIVED)
                if cell.fault == "stop" and cell.kind != "launcher":
                    deadline = now + AFTER_FROZEN
                if cell.kind == "launcher" and cell.fault == "kill":
                    deadline += EXIT_BARRIER
        if cell.fault == "stop" and cell.kind == "launcher" and fault_at and not resumed and now > fault_at + STALL:
            machines[cell.number].process.send_signal(signal.SIGCONT)
            resumed = now
        running = [node for node, machine in enumerate(machines) if machine.process.poll() is None]
        if cell.fault == "stop" and cell.kind == "machine" and set(running) == {cell.number}:
            # The others have ended: the frozen machine is ended too.
            send(machine_processes(folder, machines, cell.number), signal.SIGKILL)
        if not [node for node in running if node not in taken]:
            left = [pid for pid in processes(folder) if pid not in launcher_pids]
            if not left:
                return fault_at
            ended = ended or now
            # A launcher killed alone leaves its processes running the job to its end.
            orphans = cell.kind == "launcher" and cell.fault == "kill"
            if not orphans and now > ended + LEFT_GRACE:
                failures.append((7, f"{len(left)} process(es) left {LEFT_GRACE} s after the launchers ended"))
                return fault_at
        if now > deadline:
            if mark is not None and fault_at is None:
                failures.append((5, f"{cell.phase} never came within {PHASE_BOUND} s"))
            else:
                late = [node for node in running if node not in taken]
                failures.append((5, f"launcher(s) {', '.join(map(str, late))} still running at the bound"
                                 if late else "processes still running at the bound"))
            return fault_at
        time.sleep(0.1)


def fire(cell, folder, machines, relay):
    if cell.fault == "hang":
        relay.stall(STALL)
        return
    signum = SIGNALS[cell.fault]
    if cell.kind == "rank":
        pid = pid_of(folder, cell.number)
        send([pid] if pid else [], signum)
    elif cell.kind == "launcher":
        machines[cell.number].process.send_signal(signum)
    else:
        send(machine_processes(folder, machines, cell.number), signum)


def rank_files(folder):
    """{attempt: {rank: (machine, standard output, standard error)}} of every process's own
    files."""
    found = {}
    for path in folder.glob("m*/rank*.out"):
        rank, attempt = map(int, re.fullmatch(r"rank(\d+)\.(\d+)\.out", path.name).groups())
        err = path.with_suffix(".err")
        found.setdefault(attempt, {})[rank] = (int(path.parent.name[1:]), path.read_text(errors="replace"),
                                               err.read_text(errors="replace") if err.exists() else "")
    return found


def last_line(text, prefix=""):
    lines = [line for line in text.splitlines() if line.strip() and line.startswith(prefix)]
    return lines[-1] if lines else ""


def judge(cell, folder, statuses, fault_at, failures):
    """Checks the cell's invariants on what its processes wrote and how its launchers ended;
    adds what fails to `failures`. Returns rank 0's last line and the other machines' last
    lines."""
    files = rank_files(folder)
    if not files:
        failures.append((2, "no process started"))
        return "", []
    last = files[max(files)]
    _, rank0_out, rank0_err = last.get(0, (0, "", ""))
    rank0_last = clip(last_line(rank0_out))
    if last_line(rank0_err):
        rank0_last += f" [stderr: {clip(last_line(rank0_err), 80)}]"
    rank0_machine = last.get(0, (0,))[0]
    firsts = {}
    for rank, (machine, _, _) in sorted(last.items()):
        if machine != rank0_machine:
            firsts.setdefault(machine, rank)
    others_last = [f"m{machine}: {last_line(last[rank][2], f'rank {rank}: ')}" for machine, rank in sorted(firsts.items())]

    lines = [(attempt, rank, stream, line) for attempt, ranks in files.items() for rank, texts in ranks.items()
             for stream, text in zip(("out", "err"), texts[1:]) for line in text.splitlines()]
    expected = cell.expectation() if fault_at is not None else "succeeds"
    succeeded = bool(re.search(r"^published revisions: ", rank0_out, re.M))
    if expected == "either":
        expected = "succeeds" if succeeded else "fails"
    taken = cell.taken_launchers() if fault_at is not None else set()
    if expected == "fails":
        said = [line for _, _, _, line in lines if SUCCESS.search(line)]
        ended_0 = [node for node, status in enumerate(statuses) if status == 0]
        if ended_0 or said:
            failures.append((1, (f"launcher(s) {', '.join(map(str, ended_0))} ended 0" if ended_0 else "")
                             + (", " if ended_0 and said else "") + (f"said {clip(said[0], 60)!r}" if said else "")))
    else:
        wrong = ["the fault was never put in: its phase did not come"] if fault_at is None and cell.fault != "none" else []
        bad = [f"{node}: {status}" for node, status in enumerate(statuses) if node not in taken and status != 0]
        if bad:
            wrong.append("launcher " + ", ".join(bad))
        if not succeeded:
            wrong.append("rank 0 never said it published")
        else:
            found = re.findall(r"^run folder: (.+)$", rank0_out, re.M)
            states = revision_states(found[-1]) if found else []
            if not states or states[-1] != ("ready", "finished"):
                wrong.append(f"last revision {states[-1] if states else None}")
        unfinished = [line for line in others_last if "its part of the run finished" not in line]
        if unfinished:
            wrong.append(f"{clip(unfinished[0], 60)!r}")
        if expected == "restarts":
            if len(files) < 2:
                wrong.append("no restart")
            elif any(SUCCESS.search(line) for attempt, _, _, line in lines if attempt == 0):
                wrong.append("the failed attempt said it succeeded")
        if wrong:
            failures.append((2, "; ".join(wrong)))

    named = set()
    for _, _, _, line in lines:
        for found in LOST.finditer(line):
            named |= {int(number) for number in re.findall(r"\d+", found.group(1))}
    living = named - (cell.may_be_named_lost() if fault_at is not None else set())
    if living:
        failures.append((3, f"named lost: {', '.join(map(str, sorted(living)))}"))
    if cell.fault not in ("term", "int") or fault_at is None:
        said = [line for _, _, _, line in lines if INTERRUPTED.search(line)]
        if said:
            failures.append((4, clip(said[0], 80)))
    raised = cell.number if cell.fault == "raise" else None
    for _, rank, stream, line in lines:
        frame = PYTHON_FRAME.search(line) and not (rank == raised and stream == "err")
        if frame or NATIVE_PATH.search(line) or EMOJI.search(line):
            failures.append((6, clip(line.strip() if line.startswith("rank ") else f"rank {rank}: {line.strip()}", 80)))
            break
    return rank0_last, others_last


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", default="all", help="all, ci, or names and patterns, comma-separated")
    parser.add_argument("--jobs", type=int, default=4, help="cells at a time (default 4)")
    parser.add_argument("--table", help="the Markdown table's file (default: fault-matrix.md in --out)")
    parser.add_argument("--out", help="where each cell's folder goes (default: a new temporary folder)")
    parser.add_argument("--list", action="store_true", help="list the cells and exit")
    opts = parser.parse_args(argv)
    chosen = select(opts.cells)
    if opts.list:
        print("\n".join(cell.name for cell in chosen))
        return 0
    out = pathlib.Path(opts.out or tempfile.mkdtemp(prefix="fault-matrix-"))
    out.mkdir(parents=True, exist_ok=True)
    table = pathlib.Path(opts.table) if opts.table else out / "fault-matrix.md"
    print(f"fault matrix: {len(chosen)} cells, {opts.jobs} at a time, folders in {out}", flush=True)

    abort, results, started = threading.Event(), {}, time.monotonic()
    signal.signal(signal.SIGTERM, signal.getsignal(signal.SIGINT))  # ends it as Ctrl-C does
    order = sorted(chosen, key=lambda cell: -cell.estimate())
    with concurrent.futures.ThreadPoolExecutor(max_workers=opts.jobs) as pool:
        futures = {pool.submit(run_cell, cell, out, abort): cell for cell in order}
        try:
            for future in concurrent.futures.as_completed(futures):
                try:
                    result = future.result()
                except Exception as error:  # the harness's own: the cell's row says so
                    result = Result(futures[future], [], 0, None, "", [], [(0, f"harness: {error!r}")], out)
                results[result.cell] = result
                print(f"[{len(results)}/{len(chosen)}] {result.cell.name}: {result.verdict()} "
                      f"({result.seconds:.0f} s)", flush=True)
        except KeyboardInterrupt:
            abort.set()
            pool.shutdown(wait=True, cancel_futures=True)
            print("fault matrix: stopped; the cells under way were ended", file=sys.stderr)
            return 130
    wall = time.monotonic() - started
    failed = [cell for cell in chosen if not results[cell].passed]
    summary = (f"{len(chosen)} cells, {len(chosen) - len(failed)} passed, {len(failed)} failed, "
               f"{wall / 60:.1f} min with {opts.jobs} at a time")
    text = "\n".join([TABLE_HEAD, *(results[cell].row() for cell in chosen), "", summary, ""])
    table.write_text(text)
    print(text + f"table: {table}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
