"""The main job restarted (--max-restarts) on several machines, under each of PyTorch's
rendezvous, as a user starts them: two launchers, each a machine of one process."""

import re
import time

import pytest
from group_support import EXAMPLES, Launcher, end_launchers, free_port, group_env  # noqa: F401
from test_example_group import launched_by, revision_states

EXAMPLE = EXAMPLES / "finetune.py"
UNFOLLOWED = "restarts (--max-restarts) are not followed across machines"

# The job with rank 1 failing as its training starts, on the first attempt only, by an error
# or killed (argv[2]): the marker (argv[1]) outlives the attempt; then the job's own argv.
FAIL_ONCE = """
import os, pathlib, runpy, signal, sys
marker, how = pathlib.Path(sys.argv[1]), sys.argv[2]
if os.environ["RANK"] == "1" and not marker.exists():
    import transformers
    def failing(*args, **kwargs):
        marker.write_text("")
        if how == "killed":
            os.kill(os.getpid(), signal.SIGKILL)
        raise RuntimeError("the training could not start")
    transformers.Trainer.train = failing
sys.argv = sys.argv[3:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def environment(shared_store):
    env = group_env()
    env.pop("TORCH_DISABLE_SHARE_RDZV_TCP_STORE", None)
    if not shared_store:
        env["TORCH_DISABLE_SHARE_RDZV_TCP_STORE"] = "1"
    return env


def machines(tmp_path, script_and_args, rendezvous, nnodes=2, shared_store=True, max_restarts=1, env=None):
    """One launcher per machine; the c10d rendezvous ranks the machines as they come, so which
    one holds rank 0 is read from their output."""
    port = free_port()
    endpoint = f"127.0.0.1:{port}" if rendezvous == "c10d" else None
    return [Launcher(script_and_args(node), tmp_path / f"launch{node}", nproc=1, nnodes=nnodes, node_rank=node,
                     port=port, rdzv_endpoint=endpoint, env={**environment(shared_store), **(env or {})},
                     launcher_args=["--max-restarts", str(max_restarts)]) for node in range(nnodes)]


def ended(launchers, timeout):
    """Every launcher's status; a group out of step fails the test within `timeout` seconds."""
    started = time.monotonic()
    statuses = [launcher.wait(timeout=max(1.0, timeout - (time.monotonic() - started))) for launcher in launchers]
    print(f"the launchers ended {time.monotonic() - started:.1f} s after their start")
    return statuses


def output(launchers):
    return "".join(launcher.stdout[-2000:] + launcher.stderr[-5000:] for launcher in launchers)


@pytest.mark.parametrize("rendezvous, shared_store, how, said", [
    ("static", True, "error", r"rank 1 failed \(RuntimeError: the training could not start\)"),
    # Killed, on machines that cannot hold each other's processes: the launchers' restart
    # signal comes before the loss can be found, and is no press.
    ("c10d", False, "killed", r"(?:a process of the group was lost \(rank 1\)|an exchange of the group failed \(.+\))"),
], ids=["static", "c10d, a store per attempt"])
def test_a_process_failing_once_restarts_the_group_on_every_machine_to_a_run_of_its_own(tmp_path, rendezvous,
                                                                                          shared_store, how, said):
    wrapper = tmp_path / "fail_once.py"
    wrapper.write_text(FAIL_ONCE)
    apart = launched_by(tmp_path, "pidfd_refused")[2] if how == "killed" else {}
    launchers = machines(tmp_path, lambda node: [wrapper, tmp_path / "failed", how, EXAMPLE, "--work",
                                                 tmp_path / f"work{node}"], rendezvous, shared_store=shared_store,
                         env={key: apart[key] for key in ("PYTHONPATH",) if key in apart})
    assert ended(launchers, timeout=300) == [0, 0], output(launchers)
    assert (tmp_path / "failed").exists()
    # Rank 0 (on either machine, in each attempt) named a run folder for each attempt: the
    # failed one published as failed, the restarted one run to its end.
    folders = [folder for launcher in launchers for folder in re.findall(r"^run folder: (.+)$", launcher.stdout, re.M)]
    assert len(folders) == 2, output(launchers)
    states = sorted((revision_states(folder) for folder in folders), key=len)
    assert states[0][-1] == ("ready", "failed")
    assert states[1] == [("ready", "training")] * 2 + [("ready", "finished")]
    assert UNFOLLOWED not in output(launchers)
    # The failed attempt's rank 0 names the failure, which the launchers' restart signal follows.
    lines = [line for launcher in launchers for line in launcher.stdout.splitlines() if line.startswith("training ")]
    assert re.fullmatch(rf"training stopped (?:before its first step|at step \d+ of \d+): {said}; revision \d+ "
                        r"published as failed", lines[0]), lines


@pytest.mark.parametrize("nnodes, said", [(2, True), (1, False)], ids=["two machines", "one machine"])
def test_a_rendezvous_that_shares_its_store_is_said_not_to_follow_restarts(tmp_path, nnodes, said):
    launchers = machines(tmp_path, lambda node: [EXAMPLE, "--work", tmp_path / f"work{node}"], "c10d", nnodes=nnodes)
    assert ended(launchers, timeout=300) == [0] * nnodes, output(launchers)
    # Said once, by rank 0, as the group starts; the run goes on.
    lines = [line for launcher in launchers for line in launcher.stderr.splitlines() if UNFOLLOWED in line]
    if not said:
        assert lines == []
        return
    assert len(lines) == 1 and lines[0].startswith("note: "), output(launchers)
    assert "--rdzv-backend c10d" in lines[0] and "--master_addr and --master_port" in lines[0]
    assert "TORCH_DISABLE_SHARE_RDZV_TCP_STORE=1" in lines[0]
