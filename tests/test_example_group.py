"""The main job as one run of a group of processes, under PyTorch's own launcher."""

import json
import os
import re
import select
import signal
import subprocess
import sys
import time

import pytest
from group_support import EXAMPLES, Launcher, end_launchers, free_port, group_env, wait_until, workers  # noqa: F401
from quorvel_sdk.testing.platform_server import PlatformError, PlatformServer

EXAMPLE = EXAMPLES / "finetune.py"
TRAINING = r"training interrupted at step (?P<step>\d+) of 150"
PUBLISHED = r"; revision (?P<revision>\d+) published as failed"
LOST_1 = r"a process of the group was lost \(rank 1\)"
# What the launcher writes when a worker outlived its 30 s after the launcher's signal.
KILLED_BY_THE_LAUNCHER = "forcefully exiting via"


def run_folder(out, rank=None):
    prefix = "" if rank is None else f"rank {rank}: "
    found = re.findall(rf"^{prefix}run folder: (.+)$", out, re.M)
    assert len(found) == 1, out[-3000:]
    return found[0]


def store(folder):
    return PlatformServer(f"{folder}/platform", "unused")


def revision_states(folder):
    """(revision state, run state) of each revision in the platform's store."""
    server = store(folder)
    return [(r["state"], json.loads(server.file_path(1, r["id"], "meta.json").read_text())["state"]
             if r["state"] == "ready" else None) for r in server.revisions(1)]


def training_published(launcher):
    """Whether rank 0 has published the revision of the training's start."""
    match = re.search(r"^run folder: (.+)$", launcher.stdout, re.M)
    if match is None:
        return False
    try:
        return any(state == "ready" for state, _ in revision_states(match.group(1)))
    except (OSError, KeyError, ValueError, PlatformError):  # the store is still being made
        return False


def no_worker_left(launcher):
    return workers(launcher.folder.parent) == []


def test_two_processes_on_one_machine_are_one_run(tmp_path):
    work = tmp_path / "work"
    launcher = Launcher([EXAMPLE, "--work", work], tmp_path / "launch", nproc=2)
    assert launcher.wait(timeout=300) == 0, launcher.stdout[-3000:] + launcher.stderr[-5000:]
    out, err = launcher.stdout, launcher.stderr
    # Said once, by rank 0; the others had nothing of their own to say.
    folder = run_folder(out)
    assert not re.search(r"^rank \d+: ", err, re.M), err[-3000:]
    assert "Warning" not in err and "OMP_NUM_THREADS/MKL_NUM_THREADS unset" not in err, err[-3000:]
    lines = out.splitlines()
    for start in ("training: ", "evaluation: ", "trained adapter: ", "parameter cipher round trip", "revision 3: "):
        assert len([line for line in lines if line.startswith(start)]) == 1, start
    # The training data split over the two: 24 samples in batches of 4 per process.
    assert re.search(r"^training: 150 steps \(50 epochs, batch 4, ", out, re.M), out
    # One run folder beside the fixtures; one platform, which rank 0 published to.
    assert sorted(p.name for p in work.iterdir()) == sorted(["fixtures", folder.rsplit("/", 1)[1]])
    assert revision_states(folder) == [("ready", "training")] * 2 + [("ready", "finished")]
    # The evaluation ran on both, and its table shows each test sample once.
    assert "Processes: 2" in out
    table = lines[lines.index(" id  reference                        prediction") + 1:][:5]
    assert [line.split()[0] for line in table[:4]] == ["0", "1", "2", "3"] and table[4].startswith("evaluation: ")


def test_two_machines_each_with_its_own_folder_are_one_run(tmp_path):
    port = free_port()
    launchers = [Launcher([EXAMPLE, "--work", tmp_path / f"work{node}"], tmp_path / f"launch{node}", nproc=1,
                          nnodes=2, node_rank=node, port=port) for node in (0, 1)]
    statuses = [launcher.wait(timeout=300) for launcher in launchers]
    assert statuses == [0, 0], "".join(launcher.stdout[-2000:] + launcher.stderr[-4000:] for launcher in launchers)
    first, second = launchers
    folder = run_folder(first.stdout)
    assert revision_states(folder)[-1] == ("ready", "finished")
    # The second machine's terminal: where its run folder is, and how its part ended.
    assert second.stdout == ""
    other = run_folder(second.stderr, rank=1)
    assert other == folder.replace("work0", "work1")
    assert re.search(r"^rank 1: its part of the run finished; rank 0 published the run$", second.stderr, re.M)
    # It built its own fixtures, and holds no platform store.
    assert (tmp_path / "work1" / "fixtures" / "model" / "config.json").is_file()
    assert not (tmp_path / "work1" / other.rsplit("/", 1)[1] / "platform").exists()
    # Each process kept the job's own threads, though the launcher sets none for one process.
    for launcher in launchers:
        assert "OMP_NUM_THREADS/MKL_NUM_THREADS unset" not in launcher.stderr


# The job as users start it, with a phase of some ranks patched from outside (argv: the
# patches as JSON, {rank: {patch: value}}, then the job's own argv):
# - slow_initialization: the adapter's initialization takes that many seconds longer, as a
#   real model's takes minutes;
# - frozen_at_evaluation: the process stops itself (SIGSTOP) as its evaluation starts;
# - slow_closing: the job's closing steps take that many seconds longer;
# - failing_store: every store request of its helper threads' own connections fails for that
#   many seconds from the first;
# - hanging_store: that many seconds after its first request, the connection that a helper
#   thread then uses never answers again (a half-open connection); later ones answer;
# - failing_at: the process fails with an error of its own as that phase starts
#   ("training", at its fifth step, or "evaluation");
# - killed_at_evaluation: the process kills itself (SIGKILL) as its evaluation starts.
PATCHED = """
import json, os, runpy, signal, sys, threading, time
patches = json.loads(sys.argv[1]).get(os.environ["RANK"], {})
if "slow_initialization" in patches:
    from quorvel_sdk.fast.train import initialize
    initialize_adapter = initialize.initialize_adapter
    def slow(*args, **kwargs):
        time.sleep(patches["slow_initialization"])
        return initialize_adapter(*args, **kwargs)
    initialize.initialize_adapter = slow
if patches.get("frozen_at_evaluation") or patches.get("killed_at_evaluation") or (
        patches.get("failing_at") == "evaluation"):
    from quorvel_sdk.fast.eval import run
    run_eval = run.run_eval
    def at_evaluation(*args, **kwargs):
        if patches.get("failing_at"):
            raise ValueError("the evaluation set is unreadable")
        os.kill(os.getpid(), signal.SIGKILL if patches.get("killed_at_evaluation") else signal.SIGSTOP)
        return run_eval(*args, **kwargs)
    run.run_eval = at_evaluation
if patches.get("failing_at") == "training":
    from transformers import Trainer
    training_step = Trainer.training_step
    def failing(self, *args, **kwargs):
        if self.state.global_step == 5:
            raise ValueError("the batch is empty")
        return training_step(self, *args, **kwargs)
    Trainer.training_step = failing
if "slow_closing" in patches:
    from quorvel_sdk.fast.train import sornhelm
    class SlowMap(dict):
        def __len__(self):
            open("closing", "w").close()
            time.sleep(patches["slow_closing"])
            return super().__len__()
    sornhelm.sornhelm1 = SlowMap(sornhelm.sornhelm1)
if "failing_store" in patches:
    import torch.distributed as dist
    clone, first = dist.PrefixStore.clone, []
    class Failing:
        def __init__(self, store):
            self.store = store
        def __getattr__(self, name):
            method = getattr(self.store, name)
            def call(*args, **kwargs):
                first.append(first[0] if first else time.monotonic())
                if time.monotonic() - first[0] < patches["failing_store"]:
                    raise RuntimeError("the store did not answer")
                return method(*args, **kwargs)
            return call
    dist.PrefixStore.clone = lambda self: Failing(clone(self))
if "hanging_store" in patches:
    import torch.distributed as dist
    clone, since = dist.PrefixStore.clone, []
    class Hanging:
        def __init__(self, store):
            self.store, self.hangs = store, False
        def __getattr__(self, name):
            method = getattr(self.store, name)
            def call(*args, **kwargs):
                since.append(since[0] if since else time.monotonic())
                if self.hangs or (time.monotonic() - since[0] >= patches["hanging_store"]
                                  and not any(other.hangs for other in made)):
                    self.hangs = True
                    time.sleep(10 ** 6)
                return method(*args, **kwargs)
            return call
    made = []
    def cloned(self):
        made.append(Hanging(clone(self)))
        return made[-1]
    dist.PrefixStore.clone = cloned
sys.argv = sys.argv[2:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def patched(tmp_path, patches):
    """The job's command line with `patches` ({rank: {patch: value}}) applied."""
    wrapper = tmp_path / "patched_job.py"
    wrapper.write_text(PATCHED)
    return [wrapper, json.dumps({str(rank): value for rank, value in patches.items()}), EXAMPLE]


def test_rank_0s_long_initialization_is_waited_for_as_long_as_it_lives(tmp_path):
    launcher = Launcher([*patched(tmp_path, {0: {"slow_initialization": 45}}), "--work", tmp_path / "work"],
                        tmp_path / "launch", nproc=2)
    started = time.monotonic()
    # The launcher, which keeps the store, stalls for 8 s as rank 0 comes to the meeting point
    # where the other waits: a stall shorter than the silence is no fact.
    assert wait_until(lambda: "\nrecipe: " in launcher.stdout, timeout=300), launcher.stderr[-3000:]
    time.sleep(42)
    os.kill(launcher.process.pid, signal.SIGSTOP)
    time.sleep(8)
    os.kill(launcher.process.pid, signal.SIGCONT)
    status = launcher.wait(timeout=420)
    print(f"the group ended {time.monotonic() - started:.1f} s after its start")
    assert status == 0, launcher.stdout[-3000:] + launcher.stderr[-5000:]
    assert revision_states(run_folder(launcher.stdout))[-1] == ("ready", "finished")
    assert "interrupted" not in launcher.stdout + launcher.stderr


def test_two_machines_sharing_one_work_folder_are_one_run(tmp_path):
    port = free_port()
    work = tmp_path / "work"
    launchers = [Launcher([EXAMPLE, "--work", work], tmp_path / f"launch{node}", nproc=1, nnodes=2,
                          node_rank=node, port=port) for node in (0, 1)]
    statuses = [launcher.wait(timeout=300) for launcher in launchers]
    assert statuses == [0, 0], "".join(launcher.stdout[-2000:] + launcher.stderr[-4000:] for launcher in launchers)
    first, second = launchers
    folder = run_folder(first.stdout)
    assert revision_states(folder)[-1] == ("ready", "finished")
    # The second machine found rank 0's folder rather than making one of its own.
    assert run_folder(second.stderr, rank=1) == folder
    assert sorted(p.name for p in work.iterdir()) == sorted(["fixtures", folder.rsplit("/", 1)[1]])
    assert re.search(r"^rank 1: its part of the run finished; rank 0 published the run$", second.stderr, re.M)


def test_a_process_frozen_and_a_machine_lost_in_training_are_found_by_their_silence_and_named_whole(tmp_path):
    # Two machines of two: rank 1 frozen beside rank 0 (only its silence tells), the other
    # machine killed whole, launcher and all. Simulated machines share one kernel, where each
    # process would hold the others by a pidfd: refused here, as between real machines.
    script, launcher_args, env = launched_by(tmp_path, "pidfd_refused")
    first, second = machines(tmp_path, script, [2, 2], launcher_args, env)
    assert wait_until(lambda: training_published(first), timeout=300), first.stderr[-3000:]
    [rank_1] = workers(tmp_path, rank=1)
    os.kill(rank_1, signal.SIGSTOP)
    for pid in [second.process.pid, *workers(tmp_path, rank=2), *workers(tmp_path, rank=3)]:
        os.kill(pid, signal.SIGKILL)
    frozen = time.monotonic()
    try:
        if wait_until(lambda: "published" in last_line(first), timeout=150):
            print(f"rank 0's last line {time.monotonic() - frozen:.1f} s after the freeze")
        first.wait(timeout=150 - (time.monotonic() - frozen))
        ended = wait_until(lambda: workers(tmp_path) == [], timeout=150 - (time.monotonic() - frozen))
    finally:
        print(f"the group ended {time.monotonic() - frozen:.1f} s after the freeze")
    assert ended and first.returncode != 0
    said = re.fullmatch(r"training stopped at step \d+ of \d+: processes of the group were lost \(ranks 1, 2 and 3\)"
                        + PUBLISHED, last_line(first))
    assert said, first.stdout[-2000:] + first.stderr[-3000:]
    assert revision_states(run_folder(first.stdout))[int(said.group("revision")) - 1] == ("ready", "failed")


def test_ctrl_c_to_the_launcher_publishes_the_failed_run_once_and_ends_the_group(tmp_path):
    launcher = Launcher([EXAMPLE, "--work", tmp_path / "work"], tmp_path / "launch", nproc=2)
    assert wait_until(lambda: training_published(launcher), timeout=300), launcher.stderr[-3000:]
    # A terminal's Ctrl-C reaches the launcher alone: it passes SIGINT on to each worker.
    launcher.signal(signal.SIGINT)
    started = time.monotonic()
    launcher.wait(timeout=60)
    assert time.monotonic() - started < 30
    assert no_worker_left(launcher)
    out, err = launcher.stdout, launcher.stderr
    assert KILLED_BY_THE_LAUNCHER not in err, err[-3000:]
    # One last line, from rank 0, as on one process; the others say nothing.
    said = re.fullmatch(TRAINING + PUBLISHED, out.splitlines()[-1])
    assert said, out[-2000:]
    assert len(re.findall("interrupted", out + err)) == 1, (out + err)[-3000:]
    assert not re.search(r"^rank \d+: ", err, re.M), err[-3000:]
    states = revision_states(run_folder(out))
    assert [i + 1 for i, state in enumerate(states) if state == ("ready", "failed")] == [int(said.group("revision"))]


def test_a_process_lost_in_training_ends_the_group_and_rank_0_publishes_the_failed_run(tmp_path):
    launcher = Launcher([EXAMPLE, "--work", tmp_path / "work"], tmp_path / "launch", nproc=2)
    assert wait_until(lambda: training_published(launcher), timeout=300), launcher.stderr[-3000:]
    [rank_1] = workers(launcher.folder.parent, rank=1)
    os.kill(rank_1, signal.SIGKILL)
    launcher.wait(timeout=60)
    assert no_worker_left(launcher)
    out, err = launcher.stdout, launcher.stderr
    assert launcher.returncode != 0 and KILLED_BY_THE_LAUNCHER not in err, err[-3000:]
    said = re.fullmatch(r"training stopped at step (?P<step>\d+) of 150: " + LOST_1 + PUBLISHED, out.splitlines()[-1])
    assert said, out[-2000:] + err[-3000:]
    # Published whole, within the launcher's time: the last READY revision is the failed run.
    states = revision_states(run_folder(out))
    ready = [i + 1 for i, state in enumerate(states) if state[0] == "ready"]
    assert ready[-1] == int(said.group("revision")) and states[-1] == ("ready", "failed"), states


def last_line(launcher):
    lines = launcher.stdout.splitlines()
    return lines[-1] if lines else ""


# What torch's C++ layers write when an exchange waits on a process that does not answer, or
# when the launcher's store has gone: unprefixed warnings, and stack dumps.
CPP_LINES = re.compile(r"socket\.cpp|TCPStore\.cpp|\[c10d\]|^frame #\d+", re.M)


@pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGSTOP], ids=["killed", "stopped"])
def test_a_process_lost_or_stopped_as_the_group_starts_is_told_without_guessing(tmp_path, signum):
    launcher = Launcher([EXAMPLE, "--work", tmp_path / "work"], tmp_path / "launch", nproc=2)
    assert wait_until(lambda: workers(launcher.folder.parent, rank=1), timeout=60), launcher.stderr[-3000:]
    [rank_1] = workers(launcher.folder.parent, rank=1)
    # At once: on an idle machine rank 0 names its run folder a second later.
    os.kill(rank_1, signum)
    # A stopped process is lost once the group's timeout (60 s) has passed without it.
    assert wait_until(lambda: "published" in last_line(launcher), timeout=120), launcher.stderr[-3000:]
    if signum == signal.SIGSTOP:
        os.kill(rank_1, signal.SIGKILL)  # else the launcher waits its 30 s for it
    launcher.wait(timeout=60)
    out, err = launcher.stdout, launcher.stderr
    assert "run folder" not in out
    # Neither is a fact of a loss: a process never held, and a signal that may be the
    # launcher's answer to an end no process could see, or a process that never came.
    said = ("SIGTERM came from the launcher or a user (a process of this machine that could not be watched may "
            "have ended)" if signum == signal.SIGKILL else "rank 1 did not come within 60 s")
    assert last_line(launcher) == f"stopped during start-up: {said}; nothing was published"
    assert not CPP_LINES.search(out + err), err[-3000:]


@pytest.mark.parametrize("when, pressed", [("start-up", 1), ("training", 1), ("training", 0)])
def test_ctrl_c_on_another_machine_interrupts_the_run(tmp_path, when, pressed):
    port = free_port()
    launchers = [Launcher([EXAMPLE, "--work", tmp_path / f"work{node}"], tmp_path / f"launch{node}", nproc=2,
                          nnodes=2, node_rank=node, port=port) for node in (0, 1)]
    first, second = launchers
    if when == "start-up":
        assert wait_until(lambda: len(workers(tmp_path)) == 4, timeout=60), first.stderr[-3000:]
        time.sleep(1)
    else:
        assert wait_until(lambda: training_published(first), timeout=300), first.stderr[-3000:]
    launchers[pressed].signal(signal.SIGINT)
    pressed_at = time.monotonic()
    first.wait(timeout=90)
    # As for a press in its own terminal: within the launcher's grace, not the group's timeout.
    assert time.monotonic() - pressed_at < 30, first.stdout[-2000:]
    second.wait(timeout=60)
    out, err = first.stdout, first.stderr
    if when == "start-up":
        assert last_line(first) == "interrupted during start-up; nothing was published", out[-2000:] + err[-3000:]
    else:
        said = re.fullmatch(r"training interrupted at step \d+ of \d+" + PUBLISHED, last_line(first))
        assert said, out[-2000:] + err[-3000:]
        assert revision_states(run_folder(out))[int(said.group("revision")) - 1] == ("ready", "failed")
    # The other machine's own line says the same, in words: never the store's loss as a failed exchange.
    if pressed == 0:
        assert re.search(r"^rank 2: its part was interrupted during training at step \d+$", second.stderr, re.M), (
            second.stderr[-3000:])
    assert not CPP_LINES.search(out + err), err[-3000:]


def test_ctrl_c_held_down_leaves_at_most_rank_0s_last_line_after_the_launcher(tmp_path):
    launcher = Launcher([EXAMPLE, "--work", tmp_path / "work"], tmp_path / "launch", nproc=2)
    assert wait_until(lambda: training_published(launcher), timeout=300), launcher.stderr[-3000:]
    for _ in range(8):  # a key held down repeats about 30 times a second
        launcher.signal(signal.SIGINT)
        time.sleep(0.033)
    launcher.wait(timeout=60)
    out_at_end, err_at_end = len(launcher.out_path.read_bytes()), len(launcher.err_path.read_bytes())
    assert wait_until(lambda: no_worker_left(launcher), timeout=60)
    out, err = launcher.out_path.read_bytes(), launcher.err_path.read_bytes()
    assert not CPP_LINES.search((out + err).decode(errors="replace")), err[-3000:]
    later = out[out_at_end:].decode()
    assert err[err_at_end:] == b"" and (later == "" or re.fullmatch(TRAINING + r"[^\n]*\n", later)), later


def test_a_closed_output_stops_the_others_without_a_word(tmp_path):
    launcher = Launcher([EXAMPLE, "--work", tmp_path / "work"], tmp_path / "launch", nproc=2,
                        stdout=subprocess.PIPE)
    # `| head -5`: five lines read, then the pipe closed.
    read, deadline = b"", time.monotonic() + 300
    while read.count(b"\n") < 5 and time.monotonic() < deadline:
        if select.select([launcher.process.stdout], [], [], 1)[0]:
            chunk = os.read(launcher.process.stdout.fileno(), 4096)
            if not chunk:
                break
            read += chunk
    launcher.process.stdout.close()
    assert read.count(b"\n") >= 5, read
    launcher.wait(timeout=90)
    assert no_worker_left(launcher)
    err = launcher.stderr
    assert not re.search(r"^rank \d+: ", err, re.M), err[-3000:]
    assert not CPP_LINES.search(err), err[-3000:]


def test_a_press_reaches_rank_0_while_it_waits_on_a_stopped_process(tmp_path):
    launcher = Launcher([EXAMPLE, "--work", tmp_path / "work"], tmp_path / "launch", nproc=2)
    assert wait_until(lambda: training_published(launcher), timeout=300), launcher.stderr[-3000:]
    [rank_1] = workers(launcher.folder.parent, rank=1)
    os.kill(rank_1, signal.SIGSTOP)
    time.sleep(3)  # rank 0 now waits for it in training's exchange
    launcher.signal(signal.SIGINT)
    # Within the launcher's 30 s, after which it kills every process.
    said = wait_until(lambda: re.fullmatch(TRAINING + PUBLISHED, last_line(launcher)), timeout=28)
    os.kill(rank_1, signal.SIGKILL)
    launcher.wait(timeout=60)
    out, err = launcher.stdout, launcher.stderr
    assert said, out[-2000:] + err[-3000:]
    revision = int(re.fullmatch(TRAINING + PUBLISHED, last_line(launcher)).group("revision"))
    assert revision_states(run_folder(out))[revision - 1] == ("ready", "failed")


def test_a_press_as_training_starts_with_a_process_stopped_says_what_became_of_the_failed_run(tmp_path):
    launcher = Launcher([EXAMPLE, "--work", tmp_path / "work"], tmp_path / "launch", nproc=3)
    assert wait_until(lambda: "\ndataset: " in launcher.stdout, timeout=300), launcher.stderr[-3000:]
    [rank_2] = workers(launcher.folder.parent, rank=2)
    os.kill(rank_2, signal.SIGSTOP)
    time.sleep(3)  # rank 0 now waits for it as training starts
    launcher.signal(signal.SIGINT)
    pressed = time.monotonic()
    said = wait_until(lambda: "interrupted" in last_line(launcher), timeout=28)
    print(f"rank 0's last line {time.monotonic() - pressed:.1f} s after the press: {last_line(launcher)}")
    os.kill(rank_2, signal.SIGKILL)
    launcher.wait(timeout=60)
    assert said, launcher.stdout[-2000:] + launcher.stderr[-3000:]
    # Published, or why not in brackets: never a bare "could not be published".
    assert re.fullmatch(r"training interrupted (?:before its first step|at step \d+ of \d+)"
                        r"(?:; revision \d+ published as failed|; the failed run (?:could not be|was not) published "
                        r"\([^)]+\)|, and again while publishing the failed run; it was not published)"
                        r"(?:; revisions? [\d, and]+ (?:was|were) left unfinished and (?:is|are) not ready)?",
                        last_line(launcher)), launcher.stdout[-2000:]


def test_a_restarted_group_runs_as_a_new_run_to_its_end(tmp_path):
    work = tmp_path / "work"
    launcher = Launcher([EXAMPLE, "--work", work], tmp_path / "launch", nproc=2,
                        launcher_args=["--max-restarts", "1"])
    assert wait_until(lambda: training_published(launcher), timeout=300), launcher.stderr[-3000:]
    [rank_1] = workers(launcher.folder.parent, rank=1)
    os.kill(rank_1, signal.SIGKILL)
    assert launcher.wait(timeout=400) == 0, launcher.stdout[-3000:] + launcher.stderr[-5000:]
    out = launcher.stdout
    # The first attempt says how it ended; the second is a run of its own, in a folder of its own.
    assert re.search(r"^training stopped at step \d+ of 150: " + LOST_1 + PUBLISHED + "$",
                     out, re.M), out[-3000:]
    first, second = re.findall(r"^run folder: (.+)$", out, re.M)
    assert revision_states(first)[-1] == ("ready", "failed")
    assert revision_states(second) == [("ready", "training")] * 2 + [("ready", "finished")]
    assert out.splitlines()[-1] == f"published revisions: {second}/platform (the local platform's store)"


def test_a_process_lost_on_another_machine_stops_rank_0s_long_initialization(tmp_path):
    # Rank 0 alone on the first machine; ranks 1 and 2 on the second, whose launcher ends rank 1
    # by SIGTERM once rank 2 is killed.
    port = free_port()
    launchers = [Launcher([*patched(tmp_path, {0: {"slow_initialization": 600}}), "--work", tmp_path / f"work{node}"],
                          tmp_path / f"launch{node}", nproc=node + 1, nnodes=2, node_rank=node, port=port)
                 for node in (0, 1)]
    first, second = launchers
    assert wait_until(lambda: "\nrecipe: " in first.stdout, timeout=300), first.stderr[-3000:]
    time.sleep(10)
    [rank_2] = workers(tmp_path, rank=2)
    os.kill(rank_2, signal.SIGKILL)
    killed = time.monotonic()
    said = wait_until(lambda: " lost " in last_line(first), timeout=60)
    print(f"rank 0's last line {time.monotonic() - killed:.1f} s after the kill")
    statuses = [launcher.wait(timeout=60) for launcher in launchers]
    print(f"the launchers ended {time.monotonic() - killed:.1f} s after the kill")
    assert said, first.stdout[-2000:] + first.stderr[-3000:]
    assert last_line(first) == ("stopped during initialization: a process of the group was lost (rank 2); "
                                "nothing was published")
    assert 0 not in statuses
    # The other machine names its own lost process, not the one that lives on the first; its
    # launcher's SIGTERM is no press.
    assert re.search(r"^rank 1: its part stopped during initialization: a process of the group was lost \(rank 2\)$",
                     second.stderr, re.M), second.stderr[-3000:]
    named = re.findall(r"lost \(ranks? ([^)]*)\)", first.stdout + first.stderr + second.stderr)
    assert set(named) == {"2"}, named


def test_a_signal_to_rank_0_in_its_closing_steps_is_an_interruption_for_every_process(tmp_path):
    launcher = Launcher([*patched(tmp_path, {0: {"slow_closing": 600}}), "--work", tmp_path / "work"],
                        tmp_path / "launch", nproc=2)
    assert wait_until(lambda: (launcher.folder / "closing").exists(), timeout=300), launcher.stderr[-3000:]
    [rank_0] = workers(launcher.folder.parent, rank=0)
    os.kill(rank_0, signal.SIGTERM)
    assert launcher.wait(timeout=60) != 0
    assert last_line(launcher) == ("interrupted during the closing steps; the trained adapter was published as "
                                   "revision 3"), launcher.stdout[-2000:] + launcher.stderr[-3000:]
    assert " lost " not in launcher.stdout + launcher.stderr


def machines(tmp_path, script_and_args, nprocs, launcher_args=(), env=None):
    """One launcher per machine, each with `nprocs[node]` processes and a work folder of its
    own, meeting through the static rendezvous."""
    port = free_port()
    return [Launcher([*script_and_args, "--work", tmp_path / f"work{node}"], tmp_path / f"launch{node}", nproc=nproc,
                     nnodes=len(nprocs), node_rank=node, port=port, launcher_args=launcher_args, env=env)
            for node, nproc in enumerate(nprocs)]


def launched_by(tmp_path, launch):
    """(script and its arguments before the job's own, launcher arguments, environment) for a
    launch that users have: a site's wrapper that does not exec python, a machine where
    pidfd_open is refused (an old kernel, a seccomp profile), or --virtual-local-rank."""
    if launch == "wrapper":
        wrapper = tmp_path / "site.sh"
        wrapper.write_text(f'#!/bin/sh\n# A site\'s set-up, then the job, as a child of this shell.\n"{sys.executable}" "$@"\n')
        wrapper.chmod(0o755)
        return [wrapper, EXAMPLE], ["--no-python"], None
    if launch == "pidfd_refused":
        site = tmp_path / "site"
        site.mkdir()
        (site / "sitecustomize.py").write_text(
            "import errno, os\n"
            "def refused(*args, **kwargs):\n"
            "    raise OSError(errno.ENOSYS, 'Function not implemented')\n"
            "os.pidfd_open = refused\n")
        return [EXAMPLE], [], group_env(PYTHONPATH=os.pathsep.join(filter(None, [str(site), os.environ.get(
            "PYTHONPATH")])))
    return [EXAMPLE], ["--virtual-local-rank"], None


@pytest.mark.parametrize("launch", ["wrapper", "pidfd_refused", "virtual_local_rank"])
def test_a_healthy_group_ends_well_however_its_processes_are_launched(tmp_path, launch):
    script, launcher_args, env = launched_by(tmp_path, launch)
    first, second = machines(tmp_path, script, [1, 2], launcher_args, env)
    statuses = [launcher.wait(timeout=300) for launcher in (first, second)]
    out = first.stdout + first.stderr + second.stderr
    assert statuses == [0, 0], out[-5000:]
    assert revision_states(run_folder(first.stdout))[-1] == ("ready", "finished")
    assert " lost " not in out and "interrupted" not in out, out[-3000:]
    # The second machine made its run folder once, and told how its part ended once.
    assert len(re.findall(r"^rank \d: its part of the run finished", second.stderr, re.M)) == 1, second.stderr


@pytest.mark.parametrize("fault, said", [
    # A process of the other machine fails with an error of its own: told at once, as one.
    ({1: {"failing_at": "evaluation"}}, r"rank 1 failed \(ValueError: the evaluation set is unreadable\)"),
    ({1: {"killed_at_evaluation": True}}, LOST_1),
    # Rank 0 lost: the other machine's part does not end well either.
    ({0: {"killed_at_evaluation": True}}, None),
])
def test_a_group_broken_during_the_evaluation_ends_well_nowhere(tmp_path, fault, said):
    first, second = machines(tmp_path, patched(tmp_path, fault), [1, 1])
    started = time.monotonic()
    statuses = [launcher.wait(timeout=300) for launcher in (first, second)]
    print(f"the launchers ended {time.monotonic() - started:.1f} s after their start")
    out = first.stdout + first.stderr + second.stderr
    assert 0 not in statuses, out[-5000:]
    # Nothing of a run that went well: no table, no success lines, on any machine.
    assert not re.search(r"^(evaluation|trained adapter|published revisions): ", first.stdout, re.M), out[-3000:]
    assert "its part of the run finished" not in second.stderr, second.stderr[-3000:]
    assert not CPP_LINES.search(out) and "/__w/" not in out and "GLHF" not in out, out[-3000:]
    if said is not None:
        assert re.fullmatch(rf"stopped during [a-z ]+: {said}; the trained adapter was published as revision 3",
                            last_line(first)), out[-3000:]
    else:
        assert re.search(r"^rank 1: its part stopped during ", second.stderr, re.M), second.stderr[-3000:]


@pytest.mark.parametrize("nprocs, fault, apart, said", [
    # The killed process's sibling leaves on the loss, and its launcher signals rank 0: that
    # signal comes after the loss, and is no press.
    ([2, 2], {2: "killed"}, False, r"a process of the group was lost \(rank 2\)"),
    # As between real machines, where no process holds another machine's: the killed one's
    # sibling hears its launcher's SIGTERM not knowing why, which rank 0 must not take for a
    # press; the loss is found by its silence.
    ([2, 2], {2: "killed"}, True, r"a process of the group was lost \(rank 2\)"),
    ([1, 1], {1: {"failing_at": "training"}}, False, r"rank 1 failed \(ValueError: the batch is empty\)"),
], ids=["held", "apart", "error"])
def test_a_process_lost_or_failing_in_training_on_another_machine_is_told_as_such(tmp_path, nprocs, fault, apart,
                                                                                     said):
    patches = {rank: value for rank, value in fault.items() if value != "killed"}
    env = launched_by(tmp_path, "pidfd_refused")[2] if apart else None
    first, second = machines(tmp_path, patched(tmp_path, patches), nprocs, env=env)
    assert wait_until(lambda: training_published(first), timeout=300), first.stderr[-3000:]
    for rank in (rank for rank, value in fault.items() if value == "killed"):
        [pid] = workers(tmp_path, rank=rank)
        os.kill(pid, signal.SIGKILL)
    started = time.monotonic()
    statuses = [launcher.wait(timeout=120) for launcher in (first, second)]
    print(f"the launchers ended {time.monotonic() - started:.1f} s after the fault")
    out = first.stdout + first.stderr + second.stderr
    assert 0 not in statuses, out[-5000:]
    assert re.fullmatch(rf"training stopped at step \d+ of \d+: {said}{PUBLISHED}", last_line(first)), out[-3000:]
    assert "interrupted" not in out, out[-3000:]


@pytest.mark.parametrize("killed", [1, 0], ids=["the other machine's launcher", "the store's launcher"])
def test_a_living_process_whose_store_connection_hangs_or_whose_launcher_was_killed_is_never_lost(tmp_path, killed):
    # Rank 0 initializes for longer than the silence that would count a process lost; rank 1,
    # alone on the other machine, has a helper's connection hang (a half-open connection).
    # A user kills one launcher alone: the other machine's, whose workers live on and finish;
    # or the first, whose store, which torch's process group needs too, goes with it: the run
    # stops, told as what it is, and nobody is named lost.
    patches = {0: {"slow_initialization": 45, "failing_store": 5}, 1: {"hanging_store": 5}}
    first, second = machines(tmp_path, patched(tmp_path, patches), [1, 1])
    assert wait_until(lambda: "\nrecipe: " in first.stdout, timeout=300), first.stderr[-3000:]
    (first, second)[killed].kill_launcher_alone()
    started = time.monotonic()
    # The first launcher then waits for the killed one at its exit barrier (300 s): the
    # workers' own ends tell.
    ended = wait_until(lambda: workers(tmp_path) == [], timeout=240)
    print(f"the group ended {time.monotonic() - started:.1f} s after the kill")
    out = first.stdout + first.stderr + second.stderr
    assert ended and " lost " not in out and "interrupted" not in out, out[-5000:]
    if killed == 1:
        assert last_line(first).startswith("published revisions: "), out[-5000:]
        assert revision_states(run_folder(first.stdout))[-1] == ("ready", "finished")
        assert re.search(r"^rank 1: its part of the run finished", second.stderr, re.M), second.stderr[-3000:]
    else:
        assert re.fullmatch(r"(?:training )?stopped [^:]*: an exchange of the group failed \([^)]+\); .*",
                            last_line(first)), out[-5000:]
        assert re.search(r"^rank 1: its part stopped during ", second.stderr, re.M), second.stderr[-3000:]


def test_a_whole_machine_frozen_with_the_groups_store_ends_the_others_in_about_the_silence(tmp_path):
    first, second = machines(tmp_path, [EXAMPLE], [1, 1])
    assert wait_until(lambda: training_published(first), timeout=300), first.stderr[-3000:]
    frozen = [first.process.pid, *workers(tmp_path, rank=0)]
    for pid in frozen:
        os.kill(pid, signal.SIGSTOP)
    started = time.monotonic()
    try:
        status = second.wait(timeout=120)
    finally:
        print(f"the other machine ended {time.monotonic() - started:.1f} s after the freeze")
        for pid in frozen:
            os.kill(pid, signal.SIGCONT)
    assert status != 0
    assert re.search(r"^rank 1: its part stopped during training at step \d+: the group's store stopped answering",
                     second.stderr, re.M), second.stderr[-3000:]


# A user's own script that starts the processes with torch's env:// variables (no launcher,
# no LOCAL_WORLD_SIZE), with SIGINT ignored, as a script's background jobs inherit it.
OWN_SCRIPT = """
import os, signal, subprocess, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)
port, count, command = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
processes = [subprocess.Popen([sys.executable, "-u", *command], start_new_session=True, env=dict(
    os.environ, RANK=str(rank), LOCAL_RANK=str(rank), WORLD_SIZE=str(count), MASTER_ADDR="127.0.0.1",
    MASTER_PORT=port)) for rank in range(count)]
sys.exit(max(process.wait() != 0 for process in processes))
"""


def test_the_groups_stop_reaches_long_work_in_a_process_started_with_ctrl_c_ignored(tmp_path):
    script = tmp_path / "start_two.py"
    script.write_text(OWN_SCRIPT)
    job = [*patched(tmp_path, {0: {"slow_initialization": 300}}), "--work", tmp_path / "work"]
    out = tmp_path / "out"
    with open(out, "wb") as stdout:
        process = subprocess.Popen([sys.executable, script, str(free_port()), "2", *map(str, job)], stdout=stdout,
                                   stderr=subprocess.STDOUT, env=group_env(), start_new_session=True)
    try:
        assert wait_until(lambda: b"\nrecipe: " in out.read_bytes(), timeout=300), out.read_text()[-3000:]
        [rank_1] = workers(tmp_path, rank=1)
        os.kill(rank_1, signal.SIGKILL)
        killed = time.monotonic()
        process.wait(timeout=90)
        print(f"the processes ended {time.monotonic() - killed:.1f} s after the kill")
    finally:
        for pid in workers(tmp_path):
            os.kill(pid, signal.SIGKILL)
        if process.poll() is None:
            process.kill()
    lines = out.read_text().splitlines()
    assert lines[-1] == ("stopped during initialization: a process of the group was lost (rank 1); "
                         "nothing was published"), lines[-20:]
