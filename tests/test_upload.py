"""The checkpoint-and-upload trainer callback of quorvel_sdk.fast.train.callbacks.upload:
its evaluation requests, its log-then-raise-or-swallow rules, and real training runs (one
process and two) publishing to the local platform server."""

import io
import glob
import json
import logging
import os
import re
import signal
import socket
import subprocess
import sys
from datetime import datetime, timedelta, timezone
from types import SimpleNamespace

import pandas as pd
import pytest

import callbacks_support as support
from callbacks_support import RecordingProgress, local_files, quiet_console, state
from quorvel_sdk.client import ApiError
from quorvel_sdk.dto.adapter import AdapterMeta, AdapterRevision
from quorvel_sdk.dto.resource import QuorvelMetaState, QuorvelResourceRef, QuorvelRevisionState
from quorvel_sdk.fast.train.callbacks import upload
from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
from quorvel_sdk.fast.train.callbacks.upload import CheckpointAndUploadCallback

TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"


def make_callback(**kwargs):
    stats = SimpleNamespace(progress=RecordingProgress())
    return CheckpointAndUploadCallback("client", "adapter", "recipe", 1, "model", 2, stats, **kwargs)


def errors(caplog):
    return [(r.name, r.levelname, r.getMessage()) for r in caplog.records if r.levelno >= logging.ERROR]


def test_construction_checks_and_defaults():
    before = datetime.now(timezone.utc)
    cb = make_callback()
    assert (cb.output_dir, cb.upload_interval_minutes, cb.model_id, cb.model_revision) == ("./checkpoint", 5, "model", 2)
    assert before <= cb.last_save <= datetime.now(timezone.utc)
    for kwargs, name, want, got in (
        ({"output_dir": None, "upload_interval_minutes": None}, "output_dir", "str", "NoneType"),
        ({"upload_interval_minutes": True}, "upload_interval_minutes", "int", "bool"),
        ({"upload_interval_minutes": 5.0}, "upload_interval_minutes", "int", "float"),
    ):
        with pytest.raises(TypeError, match=re.escape(TYPE_ERROR.format(name, want, got))):
            make_callback(**kwargs)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'stats_callback'"):
        CheckpointAndUploadCallback(*range(6))


class Clock:
    """Replaces the module's datetime: now() answers what the test sets."""

    current = datetime(2025, 3, 1, 12, 0, 0, tzinfo=timezone.utc)

    @classmethod
    def now(cls, tz=None):
        return cls.current


def test_evaluation_is_requested_only_after_the_interval(monkeypatch):
    monkeypatch.setattr(upload, "datetime", Clock)
    cb = make_callback()
    start = Clock.current
    for seconds, fires in ((299, False), (300.0, False), (300.5, True)):
        Clock.current = start + timedelta(seconds=seconds)
        control = SimpleNamespace(should_evaluate=False)
        assert cb.on_step_end(None, state(), control, model=None) is None
        assert control.should_evaluate is fires
        assert cb.last_save == (Clock.current if fires else start)
    cb.upload_interval_minutes = 0
    Clock.current += timedelta(microseconds=1)
    control = SimpleNamespace(should_evaluate=False)
    cb.on_step_end(None, state(), control)
    assert control.should_evaluate is True
    Clock.current += timedelta(hours=1)
    control = SimpleNamespace(should_evaluate=False)
    cb.on_step_end(None, state(is_world_process_zero=False), control)
    assert control.should_evaluate is False


class SaveFails(Exception):
    pass


@pytest.mark.parametrize(
    "event, prefix, raises, stops",
    [
        ("on_train_begin", "Could not save initial training state: ", True, False),
        ("on_evaluate", "Could not save intermediate training state: ", False, False),
        ("on_train_end", "Could not save final training state: ", True, True),
        ("trigger_final_upload_on_error", "Could not save failed training state: ", False, False),
    ],
)
def test_failed_saves_are_logged_then_raised_or_swallowed(caplog, event, prefix, raises, stops):
    cb = make_callback()
    failure = SaveFails("[/red] disk full")
    calls = []

    def save(*args, **kwargs):
        calls.append((args, kwargs))
        raise failure

    cb.save_and_upload = save
    st = state()
    call = (lambda: cb.trigger_final_upload_on_error(st)) if event.startswith("trigger") else (
        lambda: getattr(cb, event)(None, st, None, **({"metrics": {}} if event == "on_evaluate" else {})))
    if raises:
        with pytest.raises(SaveFails) as caught:
            call()
        assert caught.value is failure
    else:
        assert call() is None
    assert errors(caplog) == [("root", "ERROR", prefix + "[/red] disk full")]
    assert calls[0][0] == (st,)
    assert (("stop",) in cb.stats_callback.progress.calls) is stops

    # An interrupt passes every saving operation unlogged; train end still stops the display.
    caplog.clear()
    cb.stats_callback.progress.calls.clear()

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    cb.save_and_upload = interrupted
    with pytest.raises(KeyboardInterrupt):
        call()
    assert errors(caplog) == []
    assert (("stop",) in cb.stats_callback.progress.calls) is stops


def test_events_on_other_processes_and_successful_train_end(caplog):
    cb = make_callback()
    saves = []
    cb.save_and_upload = lambda *args, **kwargs: saves.append(kwargs)
    other = state(is_world_process_zero=False)
    for event in ("on_train_begin", "on_train_end"):
        getattr(cb, event)(None, other, None)
    cb.on_evaluate(None, other, None, {})
    assert saves == [] and cb.stats_callback.progress.calls == []
    cb.trigger_final_upload_on_error(state=other)
    cb.on_train_begin(None, state(), None)
    cb.on_evaluate(None, state(), None, metrics={})
    cb.on_train_end(None, state(), None)
    assert saves == [{"failed_upload": True}, {}, {"final_upload": False}, {"final_upload": True}]
    assert cb.stats_callback.progress.calls == [("stop",)] and errors(caplog) == []


def test_unwritable_meta_is_logged(caplog, tmp_path):
    cb = make_callback(output_dir=str(tmp_path))
    os.makedirs(tmp_path / "meta.json")
    cb._update_meta(state(global_step=1), "training")
    ((name, level, message),) = errors(caplog)
    assert (name, level) == ("root", "ERROR") and message.startswith("Failed to write meta.json: ")
    assert os.listdir(tmp_path) == ["meta.json"]  # the new content's own file is gone again


def publish_as_python_does(self, final_upload=False):
    """Publishing written plainly: every field of the callback read where it is used."""
    revision = self.client.post(f"adapters/{self.adapter.id}/revisions", {}, response_class=AdapterRevision)
    files = [f for f in glob.glob(self.output_dir + "/**", recursive=True) if os.path.isfile(f)]
    task = self.stats_callback.progress.add_task("[green]Uploading", total=len(files))
    for path in files:
        relative = os.path.relpath(path, self.output_dir)
        self.client.upload_file(f"adapters/{self.adapter.id}/revisions/{revision.id}/files/{relative}", path,
                                progress=self.stats_callback.progress)
        self.stats_callback.progress.update(task, advance=1)
    revision.state = QuorvelRevisionState.READY
    revision.fingerprints = {}
    revision.dependencies = [QuorvelResourceRef(id=self.model_id, revision=self.model_revision, type="model"),
                             QuorvelResourceRef(id=self.recipe_id, revision=self.recipe_revision, type="recipe")]
    revision = self.client.put(f"adapters/{self.adapter.id}/revisions/{revision.id}", revision,
                               response_class=AdapterRevision)
    self.adapter.state = QuorvelMetaState.READY
    self.adapter.last_revision = revision.id
    self.adapter = self.client.put(f"adapters/{self.adapter.id}", self.adapter, response_class=AdapterMeta)
    self.stats_callback.progress.remove_task(task)


def test_each_publishing_call_goes_to_the_client_bound_at_that_moment(tmp_path):
    ckpt = tmp_path / "ckpt"
    (ckpt / "sub").mkdir(parents=True)
    for name in ("a.bin", "sub/b.bin", "meta.json"):
        (ckpt / name).write_bytes(name.encode())

    def publish(run):
        cb = make_callback(output_dir=str(ckpt))
        calls = []

        class Adapter(SimpleNamespace):
            """A record whose READY state moves the callback on to a record of its own."""

            def __setattr__(self, name, value):
                super().__setattr__(name, value)
                if name == "state" and self.id == 7:
                    cb.adapter = Adapter(id=9, state=None, last_revision=None)

        cb.adapter = Adapter(id=7, state=None, last_revision=None)

        class Relay:
            """Records a call, then hands the callback on to the next client, as a client that
            reconnects might; the first upload also moves the callback's folder up one level."""

            def __init__(self, name):
                self.name = name

            def called(self, method, path):
                calls.append((self.name, method, path))
                cb.client = Relay(self.name + 1)

            def post(self, path, body, response_class):
                self.called("post", path)
                return SimpleNamespace(id=12)

            def upload_file(self, path, local, progress=None):
                if self.name == 1:
                    cb.output_dir = str(tmp_path)
                self.called("upload_file", path)

            def put(self, path, record, response_class):
                calls.append(dict(vars(record)))
                self.called("put", path)
                return SimpleNamespace(id=13 if response_class is AdapterRevision else 8)

        cb.client = Relay(0)
        run(cb)
        return calls, (cb.client.name, cb.adapter.id, cb.output_dir)

    plain = publish(publish_as_python_does)
    assert [c[:2] for c in plain[0] if isinstance(c, tuple)] == [
        (0, "post"), (1, "upload_file"), (2, "upload_file"), (3, "upload_file"), (4, "put"), (5, "put")]
    assert plain[0][-1] == (5, "put", "adapters/9") and plain[0][-2]["last_revision"] == 13
    assert publish(lambda cb: cb._upload_to_quorvel()) == plain


# ---------------------------------------------------------------- real training runs


@pytest.fixture(scope="module")
def splits(tiny_paths):
    return support.tokenized_splits(tiny_paths["model"], tiny_paths["dataset"])


def real_callbacks(platform, tiny_paths, output_dir, **kwargs):
    model = support.lora_model(tiny_paths["model"])
    stats = StatisticsCollectionCallback(model, console=quiet_console(), log_gpu_every=1)
    aid = platform.server.create_adapter(name="tiny")["id"]
    adapter = platform.client.get(f"adapters/{aid}", response_class=AdapterMeta)
    saver = CheckpointAndUploadCallback(
        platform.client, adapter, "recipe-7", "r1", "tiny-llama", 3, stats, output_dir=str(output_dir), **kwargs)
    # What the checkpoint directory held at each publish, to compare with each revision.
    published = []
    publish = saver._upload_to_quorvel

    def snapshot_then_publish(final_upload=False):
        published.append(local_files(output_dir))
        publish(final_upload=final_upload)

    saver._upload_to_quorvel = snapshot_then_publish
    return model, stats, saver, aid, published


def test_real_trainer_publishes_a_revision_per_save(platform, tiny_paths, splits, tmp_path, caplog):
    ckpt = tmp_path / "ckpt"
    model, stats, saver, aid, published = real_callbacks(platform, tiny_paths, ckpt)
    support.trainer(model, splits, str(tmp_path), [stats, saver]).train()

    revisions = platform.server.revisions(aid)
    assert len(revisions) == 4 and len(published) == 4  # train begin, evaluations at steps 2 and 4, train end
    states = []
    for revision, files in zip(revisions, published):
        assert revision["state"] == "ready"
        assert revision["dependencies"] == [
            {"id": "tiny-llama", "revision": 3, "type": "model"}, {"id": "recipe-7", "revision": "r1", "type": "recipe"}]
        assert platform.server.files(aid, revision["id"]) == files
        assert {"adapter_config.json", "adapter_model.safetensors", "meta.json"} <= set(files)
        states.append(json.loads(files["meta.json"])["state"])
    assert states == ["training", "training", "training", "finished"]
    assert "_quorvel/metrics/train_metrics.parquet" not in published[0]
    assert platform.server.adapter(aid)["last_revision"] == revisions[-1]["id"] == saver.adapter.last_revision

    final = platform.server.files(aid, revisions[-1]["id"])
    meta = json.loads(final["meta.json"])
    assert (meta["completed_steps"], meta["total_steps"]) == (4, 4)
    metrics = stats.get_all_metrics()
    train = pd.read_parquet(io.BytesIO(final["_quorvel/metrics/train_metrics.parquet"]))
    assert list(train.columns) == ["step", "loss", "epoch", "learning_rate", "flos", "timestamp"]
    assert train.to_dict("records") == metrics["train"] and list(train["step"]) == [1, 2, 3, 4]
    evaluation = pd.read_parquet(io.BytesIO(final["_quorvel/metrics/eval_metrics.parquet"]))
    assert list(evaluation["step"]) == [2, 4] and evaluation.to_dict("records") == metrics["eval"]
    assert stats.progress.live is False and errors(caplog) == []


def test_a_reused_folder_publishes_an_earlier_runs_metrics_until_this_run_writes_its_own(platform, tiny_paths, splits,
                                                                                          tmp_path):
    # The same script run twice into one checkpoint folder, the second run without evaluations.
    ckpt = tmp_path / "ckpt"
    model, stats, saver, first, _ = real_callbacks(platform, tiny_paths, ckpt)
    support.trainer(model, splits, str(tmp_path / "first"), [stats, saver]).train()
    earlier = platform.server.files(first, platform.server.revisions(first)[-1]["id"])
    model, stats, saver, second, _ = real_callbacks(platform, tiny_paths, ckpt)
    support.trainer(model, splits, str(tmp_path / "second"), [stats, saver], eval_steps=None).train()

    begin, finished = (platform.server.files(second, r["id"]) for r in platform.server.revisions(second))
    assert json.loads(finished["meta.json"])["state"] == "finished"
    metrics = "_quorvel/metrics/"
    # Train begin's revision holds every metrics file of the earlier run; each later one holds
    # this run's training records, and still the earlier run's evaluations, byte for byte.
    assert {k: v for k, v in begin.items() if k.startswith(metrics)} == {
        k: v for k, v in earlier.items() if k.startswith(metrics)}
    assert finished[metrics + "eval_metrics.parquet"] == earlier[metrics + "eval_metrics.parquet"]
    train = pd.read_parquet(io.BytesIO(finished[metrics + "train_metrics.parquet"]))
    assert train.to_dict("records") == stats.get_all_metrics()["train"] and stats.get_all_metrics()["eval"] == []


def test_platform_failing_mid_upload_loses_nothing_local(platform, tiny_paths, splits, tmp_path, caplog):
    ckpt = tmp_path / "ckpt"
    model, stats, saver, aid, published = real_callbacks(platform, tiny_paths, ckpt)
    # Revision 2 (after the first evaluation) refuses one file; revision 4 (train end) refuses all.
    refused = {(2, "_quorvel/metrics/eval_metrics.parquet")}
    platform.server.refuse_upload = lambda a, r, rel: (r, rel) in refused or r == 4
    run = support.trainer(model, splits, str(tmp_path), [stats, saver])
    with pytest.raises(ApiError, match="503"):
        run.train()

    logged = errors(caplog)
    assert [m.split(": ")[0] for _, _, m in logged] == [
        "Could not save intermediate training state", "Could not save final training state"]
    assert all(level == "ERROR" and "503" in m for _, level, m in logged)
    assert stats.progress.live is False

    revisions = platform.server.revisions(aid)
    assert [r["state"] for r in revisions] == ["ready", "created", "ready", "created"]
    assert "_quorvel/metrics/eval_metrics.parquet" not in platform.server.files(aid, 2)
    assert platform.server.files(aid, 4) == {}
    assert platform.server.adapter(aid)["last_revision"] == 3
    # Everything of the last save is still on disk, and the caller's failure save publishes it.
    assert local_files(ckpt) == published[-1] and json.loads(published[-1]["meta.json"])["state"] == "finished"

    platform.server.refuse_upload = None
    assert saver.trigger_final_upload_on_error(run.state) is None
    last = platform.server.revisions(aid)[-1]
    assert (last["id"], last["state"]) == (5, "ready")
    files = platform.server.files(aid, 5)
    assert json.loads(files["meta.json"])["state"] == "failed" and files == local_files(ckpt)
    assert len(errors(caplog)) == 2


CHILD = r'''
import json, os, sys
import torch.distributed as dist
import callbacks_support as support
from quorvel_sdk.client import ApiClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
from quorvel_sdk.fast.train.callbacks.upload import CheckpointAndUploadCallback

model_path, dataset_path, work, aid = sys.argv[1:5]
client = ApiClient(os.environ["PLATFORM_URL"], os.environ["PLATFORM_TOKEN"])
splits = support.tokenized_splits(model_path, dataset_path)
model = support.lora_model(model_path)
stats = StatisticsCollectionCallback(model, console=support.quiet_console())
adapter = client.get(f"adapters/{aid}", response_class=AdapterMeta)
saver = CheckpointAndUploadCallback(client, adapter, "recipe", 1, "model", 1, stats, output_dir=os.path.join(work, "ckpt"))
run = support.trainer(model, splits, work, [stats, saver])
run.train()
rank = dist.get_rank()
with open(os.path.join(work, f"rank{rank}.json"), "w") as out:
    json.dump({"world": dist.get_world_size(), "train": len(stats.get_all_metrics()["train"]),
               "published": saver.adapter.last_revision}, out)
# gloo's teardown at interpreter exit can abort a process that still has its group.
dist.destroy_process_group()
'''


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_two_process_run_publishes_only_from_the_main_process(platform, tiny_paths, tmp_path):
    aid = platform.server.create_adapter(name="ddp")["id"]
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    env = dict(os.environ, PLATFORM_URL=platform.base_url, PLATFORM_TOKEN=platform.token, OMP_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ["PYTHONPATH"]]),
               ACCELERATE_USE_CPU="1")
    command = [sys.executable, "-m", "torch.distributed.run", "--nproc_per_node", "2", "--master_addr", "127.0.0.1",
               "--master_port", str(free_port()), str(script), tiny_paths["model"], tiny_paths["dataset"],
               str(tmp_path), str(aid)]
    # Its own process group, so a hung run is ended whole: launcher and both workers.
    launcher = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)
    try:
        _, stderr = launcher.communicate(timeout=240)
    except subprocess.TimeoutExpired:
        os.killpg(launcher.pid, signal.SIGKILL)
        launcher.communicate()
        raise
    assert launcher.returncode == 0, stderr[-4000:]

    ranks = [json.loads((tmp_path / f"rank{r}.json").read_text()) for r in (0, 1)]
    assert [r["world"] for r in ranks] == [2, 2]
    assert ranks[0]["train"] == 4 and ranks[1]["train"] == 0
    revisions = platform.server.revisions(aid)
    assert [r["state"] for r in revisions] == ["ready"] * 4
    assert [json.loads(platform.server.files(aid, r["id"])["meta.json"])["state"] for r in revisions] == [
        "training", "training", "training", "finished"]
    assert ranks[0]["published"] == revisions[-1]["id"] and ranks[1]["published"] is None


USER_SCRIPT = r'''
import os, sys
import callbacks_support as support
from quorvel_sdk.client import ApiClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
from quorvel_sdk.fast.train.callbacks.upload import CheckpointAndUploadCallback

model_path, dataset_path, work, aid = sys.argv[1:5]
client = ApiClient(os.environ["PLATFORM_URL"], os.environ["PLATFORM_TOKEN"])
model = support.lora_model(model_path)
stats = StatisticsCollectionCallback(model)  # the display on standard output, as users make it
adapter = client.get(f"adapters/{aid}", response_class=AdapterMeta)
saver = CheckpointAndUploadCallback(client, adapter, "recipe", 1, "model", 1, stats, output_dir=os.path.join(work, "ckpt"))
support.trainer(model, support.tokenized_splits(model_path, dataset_path), work, [stats, saver]).train()
print("the script's own last line")
'''


def test_off_a_terminal_a_users_script_ends_with_its_own_output(platform, tiny_paths, tmp_path):
    aid = platform.server.create_adapter(name="script")["id"]
    script = tmp_path / "user.py"
    script.write_text(USER_SCRIPT)
    env = dict(os.environ, PLATFORM_URL=platform.base_url, PLATFORM_TOKEN=platform.token, OMP_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ["PYTHONPATH"]]))
    run = subprocess.run([sys.executable, str(script), tiny_paths["model"], tiny_paths["dataset"], str(tmp_path),
                          str(aid)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=240)
    assert run.returncode == 0, run.stderr[-4000:]
    # Neither the display's last frame (the training row, blank by then) nor an empty line
    # is left by its stop: the trainer's own last print comes right before the script's.
    assert "Step:" not in run.stdout
    lines = run.stdout.splitlines()
    assert lines[-1] == "the script's own last line" and lines[-2].startswith("{'train_runtime'"), run.stdout[-2000:]


# ---------------------------------------------------------------- faults while saving


def child_env(platform):
    return dict(os.environ, PLATFORM_URL=platform.base_url, PLATFORM_TOKEN=platform.token,
                PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ["PYTHONPATH"]]))


META_CHILD = r'''
import builtins, importlib, os, resource, sys, time
from types import SimpleNamespace
import callbacks_support as support
from quorvel_sdk.client import ApiClient
from quorvel_sdk.dto.adapter import AdapterMeta

variant, directory, aid, fault = sys.argv[1:5]
module = importlib.import_module("quorvel_sdk.fast.train.callbacks." + variant)
client = ApiClient(os.environ["PLATFORM_URL"], os.environ["PLATFORM_TOKEN"])
adapter = client.get(f"adapters/{aid}", response_class=AdapterMeta)
stats = SimpleNamespace(model=SimpleNamespace(save_pretrained=lambda d: None), get_all_metrics=dict,
                        progress=support.RecordingProgress())
ids = ("recipe", 1, "model", 2) if variant == "upload" else ("recipe", 1)
saver = module.CheckpointAndUploadCallback(client, adapter, *ids, stats, directory)
saver.save_and_upload(support.state(global_step=1))
if fault == "file-size":
    resource.setrlimit(resource.RLIMIT_FSIZE, (20, resource.RLIM_INFINITY))
else:  # killed: the parent ends this process once the new content's file is open
    def open_then_wait(*args, **kwargs):
        stream = builtins.open(*args, **kwargs)
        print("writing", flush=True)
        time.sleep(60)
        return stream
    module.open = open_then_wait
saver.save_and_upload(support.state(global_step=2), final_upload=True)
'''


@pytest.mark.parametrize("variant", ["upload", "statistic"])
@pytest.mark.parametrize("fault", ["file-size", "killed"])
def test_a_meta_write_cut_short_keeps_the_previous_file_and_publishes_nothing(platform, tmp_path, variant, fault):
    aid = platform.server.create_adapter(name="meta")["id"]
    ckpt = tmp_path / "ckpt"
    script = tmp_path / "child.py"
    script.write_text(META_CHILD)
    child = subprocess.Popen([sys.executable, str(script), variant, str(ckpt), str(aid), fault],
                             env=child_env(platform), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if fault == "killed":
            assert child.stdout.readline() == "writing\n"
            child.kill()
        _, stderr = child.communicate(timeout=120)
    finally:
        child.kill()
        child.wait()

    (revision,) = platform.server.revisions(aid)
    assert (ckpt / "meta.json").read_bytes() == platform.server.files(aid, revision["id"])["meta.json"]
    assert platform.server.adapter(aid)["last_revision"] == revision["id"]
    if fault == "file-size":
        assert child.returncode == 0, stderr
        logged = [line for line in stderr.splitlines() if line]
        # One line, the same in both classes: a save that publishes nothing says so.
        assert logged == ["Failed to write meta.json, the checkpoint was not published: [Errno 27] File too large"]
        assert not [name for name in os.listdir(ckpt) if name.startswith(".meta.json")]


SHARED_CHILD = r'''
import os, sys, time
from types import SimpleNamespace
import callbacks_support as support
from quorvel_sdk.client import ApiClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast.train.callbacks.upload import CheckpointAndUploadCallback

rank, aid, saves = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])


class Model:
    step = 0

    def save_pretrained(self, directory):
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "adapter_model.bin"), "wb") as stream:
            for piece in support.weight_pieces(rank, self.step):
                stream.write(piece)
                stream.flush()


client = ApiClient(os.environ["PLATFORM_URL"], os.environ["PLATFORM_TOKEN"])
adapter = client.get(f"adapters/{aid}", response_class=AdapterMeta)
model = Model()
stats = SimpleNamespace(model=model, get_all_metrics=dict, progress=support.RecordingProgress())
saver = CheckpointAndUploadCallback(client, adapter, "recipe", 1, "model", 1, stats)  # ./checkpoint
open(f"ready{rank}", "w").close()
while not os.path.exists(f"ready{1 - rank}"):
    time.sleep(0.01)
for step in range(saves):
    model.step = step
    saver.trigger_final_upload_on_error(support.state(global_step=rank * 1000 + step))
'''


def test_two_processes_sharing_a_checkpoint_folder_publish_only_complete_saves(platform, tmp_path):
    aid = platform.server.create_adapter(name="shared")["id"]
    script = tmp_path / "child.py"
    script.write_text(SHARED_CHILD)
    run = tmp_path / "run"
    run.mkdir()
    saves = 12
    children = [subprocess.Popen([sys.executable, str(script), str(rank), str(aid), str(saves)], cwd=run,
                                 env=child_env(platform), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for rank in (0, 1)]
    try:
        outputs = [child.communicate(timeout=180) for child in children]
    finally:
        for child in children:
            child.kill()
            child.wait()
    assert [child.returncode for child in children] == [0, 0] and [err for _, err in outputs] == ["", ""]

    revisions = platform.server.revisions(aid)
    assert [r["state"] for r in revisions] == ["ready"] * (2 * saves)
    published = set()
    for revision in revisions:
        files = platform.server.files(aid, revision["id"])
        assert set(files) == {"adapter_model.bin", "meta.json"}
        meta = json.loads(files["meta.json"])
        rank, step = divmod(meta["completed_steps"], 1000)
        # The weights and the state file of one revision come from one complete save.
        assert files["adapter_model.bin"] == b"".join(support.weight_pieces(rank, step)), (rank, step)
        published.add((rank, step))
    assert published == {(rank, step) for rank in (0, 1) for step in range(saves)}
