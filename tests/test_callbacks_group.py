"""The training callbacks in a group of processes under PyTorch's own launcher, with a real
Trainer on the tiny model: the upload callback's evaluation requests are one decision for the
whole group, and a callback left off the other processes ends the run at train begin."""

import json
import os
import sys

import pytest

from group_support import Launcher, end_launchers, group_env  # noqa: F401

# The workers' process group bounds each of their waits by its timeout (seconds).
GROUP_TIMEOUT = 60

WORKER = r'''
import datetime, json, os, sys
import torch.distributed as dist
from transformers import TrainerCallback
import callbacks_support as support
from quorvel_sdk.client import ApiClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
from quorvel_sdk.fast.train.callbacks.upload import CheckpointAndUploadCallback

model_path, dataset_path, aid, everywhere = sys.argv[1:5]
dist.init_process_group("gloo", timeout=datetime.timedelta(seconds=int(os.environ["GROUP_TIMEOUT"])))
rank = dist.get_rank()


class Evaluations(TrainerCallback):
    """The global steps at which this process's trainer evaluated."""

    steps = []

    def on_evaluate(self, args, state, control, **kwargs):
        self.steps.append(state.global_step)


client = ApiClient(os.environ["PLATFORM_URL"], os.environ["PLATFORM_TOKEN"])
adapter = client.get(f"adapters/{aid}", response_class=AdapterMeta)
splits = support.tokenized_splits(model_path, dataset_path)
model = support.lora_model(model_path)
stats = StatisticsCollectionCallback(model, console=support.quiet_console())
callbacks = [stats, Evaluations()]
if everywhere == "yes" or rank == 0:
    callbacks.append(CheckpointAndUploadCallback(client, adapter, "recipe", 1, "model", 1, stats,
                                                 output_dir=os.path.abspath("ckpt"), upload_interval_minutes=0))
# No evaluation schedule of the trainer's own: every evaluation is the upload callback's.
run = support.trainer(model, splits, os.getcwd(), callbacks, max_steps=3, eval_steps=None)
try:
    run.train()
    with open(f"rank{rank}.json", "w") as out:
        json.dump({"evaluations": Evaluations.steps}, out)
finally:
    dist.destroy_process_group()
'''


@pytest.fixture
def launch(platform, tiny_paths, tmp_path):
    """Starts the worker under the launcher on 2 processes; returns (launcher, adapter id)."""

    def start(everywhere, group_timeout=GROUP_TIMEOUT):
        aid = platform.server.create_adapter(name="group")["id"]
        script = tmp_path / "worker.py"
        script.write_text(WORKER)
        env = group_env(PLATFORM_URL=platform.base_url, PLATFORM_TOKEN=platform.token, OMP_NUM_THREADS="1",
                        GROUP_TIMEOUT=str(group_timeout), ACCELERATE_USE_CPU="1",
                        PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ["PYTHONPATH"]]))
        args = [script, tiny_paths["model"], tiny_paths["dataset"], aid, everywhere]
        return Launcher(args, tmp_path / "launch", nproc=2, env=env), aid

    return start


def test_every_process_evaluates_at_the_same_steps_and_world_zero_publishes_each(platform, launch):
    launcher, aid = launch("yes")
    assert launcher.wait(timeout=2 * GROUP_TIMEOUT) == 0, launcher.stderr[-5000:]
    ranks = [json.loads((launcher.folder / f"rank{r}.json").read_text()) for r in (0, 1)]
    # An interval of 0: an evaluation after every step, on both processes alike.
    assert [r["evaluations"] for r in ranks] == [[1, 2, 3], [1, 2, 3]]
    revisions = platform.server.revisions(aid)
    assert [r["state"] for r in revisions] == ["ready"] * 5
    states = [json.loads(platform.server.files(aid, r["id"])["meta.json"])["state"] for r in revisions]
    assert states == ["training"] * 4 + ["finished"]


def test_a_callback_on_world_zero_only_ends_the_group_at_train_begin(platform, launch):
    # The group's timeout is far off: the run must end long before it, without its help.
    launcher, aid = launch("no", group_timeout=10 * GROUP_TIMEOUT)
    assert launcher.wait(timeout=2 * GROUP_TIMEOUT) != 0
    err = launcher.stderr
    assert "CheckpointAndUploadCallback is not installed on every process of the group" in err, err[-5000:]
    assert "rank 1 did not reach train begin with it" in err and "install it on every process" in err
    # Nothing was saved or published: the run ended before the first save.
    assert platform.server.revisions(aid) == []
    assert not os.path.exists(launcher.folder / "ckpt")
