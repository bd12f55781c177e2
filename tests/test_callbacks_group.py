"""The training callbacks in a group of processes under PyTorch's own launcher, with a real
Trainer on the tiny model: the upload callback's evaluation requests are one decision for the
whole group, a callback left off any process ends the run within seconds on every process
that has it, a process slow to reach train begin is waited for, and a trainer without an
evaluation set publishes on the interval."""

import json
import os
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
    """The global steps at which this process's trainer evaluated; rank 1 reaches train
    begin `late` seconds after the others (an earlier callback of its own takes that long)."""

    steps = []

    def on_train_begin(self, args, state, control, **kwargs):
        if rank == 1:
            time.sleep(options["late"])

    def on_evaluate(self, args, state, control, **kwargs):
        self.steps.append(state.global_step)


client = ApiClient(os.environ["PLATFORM_URL"], os.environ["PLATFORM_TOKEN"])
adapter = client.get(f"adapters/{aid}", response_class=AdapterMeta)
splits = support.tokenized_splits(model_path, dataset_path)
model = support.lora_model(model_path)
stats = StatisticsCollectionCallback(model, console=support.quiet_console())
callbacks = [stats, Evaluations()]
if rank in options["holders"]:
    callbacks.append(CheckpointAndUploadCallback(client, adapter, "recipe", 1, "model", 1, stats,
                                                 output_dir=os.path.abspath("ckpt"), upload_interval_minutes=0))
# No evaluation schedule of the trainer's own: every evaluation is the upload callback's.
run = support.trainer(model, splits, os.getcwd(), callbacks, max_steps=3, eval_steps=None)
if not options["eval_set"]:
    run.eval_dataset = None
try:
    run.train()
    with open(f"rank{rank}.json", "w") as out:
        json.dump({"evaluations": Evaluations.steps}, out)
    # The processes leave together: one that tears its group down while world zero still
    # publishes its last revision can be aborted by gloo's teardown as it exits.
    dist.barrier()
except RuntimeError as error:
    with open(f"rank{rank}.error", "w") as out:
        out.write(str(error))
    raise
finally:
    dist.destroy_process_group()
'''


@pytest.fixture
def launch(platform, tiny_paths, tmp_path):
    """Starts the worker under the launcher on 2 processes; returns (launcher, adapter id)."""

    def start(holders=(0, 1), late=0, eval_set=True, no_store=False, backend="gloo", group_timeout=GROUP_TIMEOUT):
        aid = platform.server.create_adapter(name="group")["id"]
        script = tmp_path / "worker.py"
        script.write_text(WORKER)
        env = group_env(PLATFORM_URL=platform.base_url, PLATFORM_TOKEN=platform.token, OMP_NUM_THREADS="1",
                        GROUP_TIMEOUT=str(group_timeout), ACCELERATE_USE_CPU="1",
                        PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ["PYTHONPATH"]]))
        options = dict(holders=list(holders), late=late, eval_set=eval_set, no_store=no_store, backend=backend)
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


@pytest.mark.parametrize("backend", ["gloo", "cpu:gloo"])
def test_every_process_evaluates_at_the_same_steps_though_one_reaches_train_begin_late(platform, launch, backend):
    # Rank 1 reaches train begin 15 s after world zero: slow, not absent.
    launcher, aid = launch(late=15, backend=backend)
    assert timed_wait(launcher, 2 * GROUP_TIMEOUT) == 0, launcher.stderr[-5000:]
    ranks = [json.loads((launcher.folder / f"rank{r}.json").read_text()) for r in (0, 1)]
    # An interval of 0: world zero asks at every step end, and every process evaluates at
    # the next one; the last request is the final save's.
    assert [r["evaluations"] for r in ranks] == [[2, 3], [2, 3]]
    assert revision_states(platform, aid) == ["training"] * 3 + ["finished"]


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


def test_a_trainer_without_an_evaluation_set_publishes_on_the_interval(platform, launch):
    launcher, aid = launch(eval_set=False)
    assert timed_wait(launcher, 2 * GROUP_TIMEOUT) == 0, launcher.stderr[-5000:]
    ranks = [json.loads((launcher.folder / f"rank{r}.json").read_text()) for r in (0, 1)]
    assert [r["evaluations"] for r in ranks] == [[], []]
    # Train begin, each of the 3 step ends (an interval of 0), train end.
    assert revision_states(platform, aid) == ["training"] * 4 + ["finished"]


def test_without_the_group_store_the_presence_check_is_skipped_with_a_warning(platform, launch):
    launcher, aid = launch(no_store=True)
    assert timed_wait(launcher, 2 * GROUP_TIMEOUT) == 0, launcher.stderr[-5000:]
    ranks = [json.loads((launcher.folder / f"rank{r}.json").read_text()) for r in (0, 1)]
    assert [r["evaluations"] for r in ranks] == [[2, 3], [2, 3]]
    assert launcher.stderr.count("cannot check that every process of the group holds it") == 2
    assert revision_states(platform, aid) == ["training"] * 3 + ["finished"]
