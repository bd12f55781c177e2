"""The training callbacks in a group of processes under PyTorch's own launcher, with a real
Trainer on the tiny model: the upload callback's evaluation requests are one decision for the
whole group, a callback left off any process ends the run within seconds on every process
that has it, a process slow to reach train begin is waited for, and a trainer without an
evaluation set publishes on the interval. Its notes in a store that outlives an attempt of
the launcher's are driven through the hooks directly, as a trainer calls them."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from group_support import Launcher, end_launchers, group_env  # noqa: F401

# The workers' process group bounds each of their waits by its timeout (seconds).
GROUP_TIMEOUT = 60

WORKER = r'''
import datetime, json, os, sys, time
import torch.distributed as dist
from transformers import TrainerCallback
import callbacks_support as support
from quorvel_sdk.client import ApiClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
from quorvel_sdk.fast.train.callbacks.upload import CheckpointAndUploadCallback

model_path, dataset_path, aid, options = sys.argv[1:5]
options = json.loads(options)
dist.init_process_group(options["backend"], timeout=datetime.timedelta(seconds=int(os.environ["GROUP_TIMEOUT"])))
rank = dist.get_rank()
if options["no_store"]:
    del dist.distributed_c10d._get_default_store  # as a torch without that private call


class Evaluations(TrainerCallback):
    """The global steps at which this process's trainer evaluated, and the last step it
    ended (this callback's step end comes before the upload callback's); rank 1 reaches train
    begin `late` seconds after the others (an earlier callback of its own takes that long).
    On world zero, at step `push_back`, the upload callback's clock is set back past its
    interval, as though that long had passed."""

    steps = []
    last_step = 0
    saver = None

    def on_train_begin(self, args, state, control, **kwargs):
        if rank == 1:
            time.sleep(options["late"])

    def on_step_end(self, args, state, control, **kwargs):
        Evaluations.last_step = state.global_step
        if self.saver and state.is_world_process_zero and state.global_step == options["push_back"]:
            self.saver.last_save -= datetime.timedelta(minutes=options["interval"] + 1)

    def on_evaluate(self, args, state, control, **kwargs):
        self.steps.append(state.global_step)


client = ApiClient(os.environ["PLATFORM_URL"], os.environ["PLATFORM_TOKEN"])
adapter = client.get(f"adapters/{aid}", response_class=AdapterMeta)
splits = support.tokenized_splits(model_path, dataset_path)
model = support.lora_model(model_path)
stats = StatisticsCollectionCallback(model, console=support.quiet_console())
callbacks = [stats, Evaluations()]
if rank in options["holders"]:
    Evaluations.saver = CheckpointAndUploadCallback(client, adapter, "recipe", 1, "model", 1, stats,
                                                    output_dir=os.path.abspath("ckpt"),
                                                    upload_interval_minutes=options["interval"])
    callbacks.append(Evaluations.saver)
# No evaluation schedule of the trainer's own: every evaluation is the upload callback's.
run = support.trainer(model, splits, os.getcwd(), callbacks, max_steps=options["steps"], eval_steps=None)
if rank not in options["eval_ranks"]:
    run.eval_dataset = None
try:
    run.train()
    with open(f"rank{rank}.json", "w") as out:
        json.dump({"evaluations": Evaluations.steps}, out)
    # The processes leave together: one that tears its group down while world zero still
    # publishes its last revision can be aborted by gloo's teardown as it exits.
    dist.barrier()
except (RuntimeError, ValueError) as error:
    with open(f"rank{rank}.error", "w") as out:
        out.write(str(error))
    with open(f"rank{rank}.error-step", "w") as out:
        out.write(str(Evaluations.last_step))
    raise
finally:
    dist.destroy_process_group()
'''


@pytest.fixture
def launch(platform, tiny_paths, tmp_path):
    """Starts the worker under the launcher on 2 processes; returns (launcher, adapter id)."""

    def start(holders=(0, 1), late=0, eval_ranks=(0, 1), no_store=False, backend="gloo", group_timeout=GROUP_TIMEOUT,
              steps=3, interval=0, push_back=None):
        aid = platform.server.create_adapter(name="group")["id"]
        script = tmp_path / "worker.py"
        script.write_text(WORKER)
        env = group_env(PLATFORM_URL=platform.base_url, PLATFORM_TOKEN=platform.token, OMP_NUM_THREADS="1",
                        GROUP_TIMEOUT=str(group_timeout), ACCELERATE_USE_CPU="1",
                        PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ["PYTHONPATH"]]))
        options = dict(holders=list(holders), late=late, eval_ranks=list(eval_ranks), no_store=no_store, backend=backend,
                       steps=steps, interval=interval, push_back=push_back)
        args = [script, tiny_paths["model"], tiny_paths["dataset"], aid, json.dumps(options)]
        return Launcher(args, tmp_path / "launch", nproc=2, env=env), aid

    return start


def revision_states(platform, aid):
    revisions = platform.server.revisions(aid)
    assert [r["state"] for r in revisions] == ["ready"] * len(revisions)
    return [json.loads(platform.server.files(aid, r["id"])["meta.json"])["state"] for r in revisions]


def timed_wait(launcher, timeout):
    started = time.monotonic()
    status = launcher.wait(timeout=timeout)
    print(f"the group ended with status {status} after {time.monotonic() - started:.1f} s")
    return status


def evaluations(launcher):
    return [json.loads((launcher.folder / f"rank{r}.json").read_text())["evaluations"] for r in (0, 1)]


@pytest.mark.parametrize("backend", ["gloo", "cpu:gloo"])
def test_at_an_interval_of_0_every_process_evaluates_at_every_step_though_one_reaches_train_begin_late(
        platform, launch, backend):
    # Rank 1 reaches train begin 15 s after world zero: slow, not absent.
    launcher, aid = launch(late=15, backend=backend, steps=4)
    assert timed_wait(launcher, 2 * GROUP_TIMEOUT) == 0, launcher.stderr[-5000:]
    # As on one process: an evaluation at every step end, so N + 2 revisions.
    assert evaluations(launcher) == [[1, 2, 3, 4], [1, 2, 3, 4]]
    assert revision_states(platform, aid) == ["training"] * 5 + ["finished"]


def test_at_an_interval_above_0_world_zeros_clock_decides_for_every_process(platform, launch):
    # World zero's clock passes the interval at step 2; every process evaluates at step 3.
    launcher, aid = launch(steps=4, interval=1, push_back=2)
    assert timed_wait(launcher, 2 * GROUP_TIMEOUT) == 0, launcher.stderr[-5000:]
    assert evaluations(launcher) == [[3], [3]]
    assert revision_states(platform, aid) == ["training", "training", "finished"]


@pytest.mark.parametrize("holders", [(1,), (0,)], ids=["all-but-world-zero", "world-zero-only"])
def test_a_process_without_the_callback_ends_the_run_on_every_process_that_has_it(platform, launch, holders):
    # The group's timeout is far off: the run must end long before it, without its help.
    launcher, aid = launch(holders=holders, group_timeout=10 * GROUP_TIMEOUT)
    started = time.monotonic()
    assert timed_wait(launcher, 2 * GROUP_TIMEOUT) != 0
    assert time.monotonic() - started < GROUP_TIMEOUT
    absent = 1 - holders[0]
    for rank in holders:
        error = (launcher.folder / f"rank{rank}.error").read_text()
        assert error.startswith("CheckpointAndUploadCallback is not installed on every process of the group: "
                                f"rank {absent} has trained its first step without it; install it on every process")
    # At most the revision of train begin was published: nothing after the first step.
    assert revision_states(platform, aid) in ([], ["training"])


@pytest.mark.parametrize("eval_ranks", [(), (1,)], ids=["on-none", "on-all-but-world-zero"])
def test_a_trainer_without_an_evaluation_set_publishes_on_the_interval(platform, launch, eval_ranks):
    # World zero's trainer decides for the group: the others exchange nothing either,
    # whatever their own trainers hold.
    launcher, aid = launch(eval_ranks=eval_ranks)
    assert timed_wait(launcher, 2 * GROUP_TIMEOUT) == 0, launcher.stderr[-5000:]
    assert evaluations(launcher) == [[], []]
    # Train begin, each of the 3 step ends (an interval of 0), train end.
    assert revision_states(platform, aid) == ["training"] * 4 + ["finished"]


@pytest.mark.parametrize("interval", [0, 1], ids=["every-step", "on-world-zeros-clock"])
def test_a_process_without_the_evaluation_set_that_world_zero_has_fails_at_its_first_step_naming_the_fix(
        platform, launch, interval):
    # World zero's evaluations are every process's, so rank 1 would be asked to evaluate
    # anyway: it is told as soon as it reads world zero's plan, at its first step end, though
    # on world zero's clock no evaluation comes due in this run. Its error, where
    # transformers' would name no fix, says what to give every process.
    launcher, aid = launch(eval_ranks=(0,), steps=4, interval=interval)
    assert timed_wait(launcher, 2 * GROUP_TIMEOUT) != 0
    assert (launcher.folder / "rank1.error").read_text() == (
        "CheckpointAndUploadCallback: rank 1's Trainer has no eval_dataset, but world zero's has one, and world "
        "zero's evaluations are every process's; give every process's Trainer the same eval_dataset (or none on "
        "every process)")
    assert (launcher.folder / "rank1.error-step").read_text() == "1"
    # At most the revision of train begin was published: nothing after the first step.
    assert revision_states(platform, aid) in ([], ["training"])


def test_without_the_group_store_the_presence_check_is_skipped_with_a_warning(platform, launch):
    launcher, aid = launch(no_store=True)
    assert timed_wait(launcher, 2 * GROUP_TIMEOUT) == 0, launcher.stderr[-5000:]
    assert evaluations(launcher) == [[1, 2, 3], [1, 2, 3]]
    assert launcher.stderr.count("cannot check that every process of the group holds it") == 2
    assert revision_states(platform, aid) == ["training"] * 4 + ["finished"]


HOOKS = r'''
import datetime, json, os, sys, time
from types import SimpleNamespace
import torch
import torch.distributed as dist
from quorvel_sdk.fast.train.callbacks.upload import CheckpointAndUploadCallback

options = json.loads(sys.argv[1])
dist.init_process_group("gloo", timeout=datetime.timedelta(seconds=20))
rank = options.get("rank", dist.get_rank())


class Counted:
    """The launcher's store, which outlives its attempts (the test's own), behind a count of
    the requests made to it."""

    def __init__(self, store):
        self.store, self.requests = store, 0

    def __getattr__(self, name):
        value = getattr(self.store, name)
        if not callable(value):
            return value

        def counted(*args):
            self.requests += 1
            return value(*args)
        return counted


store = Counted(dist.TCPStore("127.0.0.1", options["store"], is_master=False, timeout=datetime.timedelta(seconds=60)))
# Under the launcher the group's default store is the launcher's own.
dist.distributed_c10d._get_default_store = lambda: store
device = torch.device("cpu")
if options.get("exchange_after"):
    # No GPU here: the device's event that the first step end waits on completes this long
    # after it is recorded, as a first gradient exchange that a late process holds back.
    class Event:
        def __init__(self, device):
            self.done = None

        def record(self):
            self.done = time.monotonic() + options["exchange_after"]

        def query(self):
            return time.monotonic() >= self.done

    torch.Event, device = Event, SimpleNamespace(type="cuda")


class Saver(CheckpointAndUploadCallback):
    def save_and_upload(self, state, final_upload=False, failed_upload=False):
        pass  # world zero's saves are not what this run looks at


args = SimpleNamespace(world_size=options.get("size", 2), process_index=rank, device=device)
state = SimpleNamespace(is_world_process_zero=rank == 0, global_step=1, max_steps=10)
control = SimpleNamespace(should_evaluate=False)
result = {"error": None, "evaluate": False}
stats = SimpleNamespace(progress=SimpleNamespace(stop=lambda: None))
if rank in options["holders"]:
    saver = Saver(None, None, "recipe", 1, "model", 1, stats, upload_interval_minutes=0)
    saver.on_train_begin(args, state, control)
    if options.get("dies"):
        os._exit(0)  # the launcher ends the attempt: another process died
    dist.all_reduce(torch.zeros(1))  # the first step's gradient exchange
    before, started = store.requests, time.monotonic()
    try:
        saver.on_step_end(args, state, control)
    except RuntimeError as error:
        result["error"] = str(error)
    result.update(evaluate=control.should_evaluate, requests=store.requests - before,
                  seconds=time.monotonic() - started)
    dist.all_reduce(torch.zeros(1))  # the trainer's processes meet after their last step
    if not result["error"]:
        saver.on_train_end(args, state, control)
elif options.get("dies"):
    os._exit(1)  # before its train begin
else:
    dist.all_reduce(torch.zeros(1))
    dist.all_reduce(torch.zeros(1))
print(json.dumps(result), flush=True)
dist.barrier()
dist.destroy_process_group()
'''


@pytest.fixture
def outliving_store():
    """The launcher's store, which every attempt of a run shares: a real TCPStore."""
    import torch.distributed as dist

    return dist.TCPStore("127.0.0.1", 0, 1, True, wait_for_workers=False)


def hooks(tmp_path, store, attempt, processes, **options):
    """Runs the hooks on `processes` processes of one group (one attempt of the launcher's
    run); returns each process's result, by rank."""
    from group_support import free_port, group_env

    script = tmp_path / "hooks.py"
    script.write_text(HOOKS)
    port, started = free_port(), []
    for rank in range(processes):
        env = group_env(TORCHELASTIC_RUN_ID="run", TORCHELASTIC_RESTART_COUNT=str(attempt), RANK=str(rank),
                        WORLD_SIZE=str(processes), MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port), OMP_NUM_THREADS="1")
        started.append(subprocess.Popen([sys.executable, script, json.dumps({"store": store.port, **options})],
                                        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        start_new_session=True))
    results, deadline = [], time.monotonic() + GROUP_TIMEOUT
    for process in started:
        try:
            out, err = process.communicate(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:  # out of step: what it said before is still read
            os.killpg(process.pid, signal.SIGKILL)
            out, err = process.communicate()
        line = out.partition("\n")[0]
        results.append(json.loads(line) if line else {"status": process.returncode, "stderr": err[-3000:]})
    return results


@pytest.mark.parametrize("holders, absent", [((0, 1), None), ((0,), 1)], ids=["both", "rank-1-without"])
def test_after_a_restart_a_note_left_behind_makes_no_false_error_and_hides_no_absent_process(tmp_path, outliving_store, holders, absent):
    # The first attempt: rank 1 dies before its train begin, world zero's note stays behind.
    first = hooks(tmp_path, outliving_store, attempt=0, processes=2, holders=[0], dies=True)
    assert [r.get("status") for r in first] == [0, 1], first
    results = hooks(tmp_path, outliving_store, attempt=1, processes=2, holders=list(holders))
    if absent is None:
        assert [(r["error"], r["evaluate"]) for r in results] == [(None, True)] * 2, results
        # Each process removed its note as its training ended.
        assert outliving_store.num_keys() == 0
    else:
        assert results[0]["error"].startswith(
            "CheckpointAndUploadCallback is not installed on every process of the group: rank 1 has trained its "
            "first step without it"), results
        assert results[1] == {"error": None, "evaluate": False}


def test_the_first_step_ends_wait_for_a_late_process_looks_less_often_as_it_lasts(tmp_path, outliving_store):
    rates = []
    for size in (2, 256):
        requests = {}
        for wait in (1.0, 3.0):
            # Rank 1's first step end, every other rank late: it waits until the exchange
            # completes, then finds them missing.
            [result] = hooks(tmp_path, outliving_store, attempt=0, processes=1, holders=[1], rank=1, size=size,
                             exchange_after=wait)
            print(f"{size} processes: {result['requests']} store requests in {result['seconds']:.1f} s")
            assert result["error"].startswith("CheckpointAndUploadCallback is not installed on every process of the "
                                              f"group: {'rank 0 has' if size == 2 else 'ranks 0, 2, 3, '}"), result
            requests[wait] = result["requests"]
        rates.append((requests[3.0] - requests[1.0]) / 2.0)
    # Each look is one request, 5 ms after the first and twice as long after each, up to
    # 200 ms: 5 a second once the wait has lasted, whatever the group's size.
    assert all(rate <= 6 for rate in rates) and abs(rates[0] - rates[1]) <= 1, rates
