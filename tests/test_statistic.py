"""The statistics callback (buffers, admission rule, training and evaluation events) and
the explicitly driven checkpoint callback of quorvel_sdk.fast.train.callbacks.statistic."""

import json
import math
import os
import re
from datetime import datetime, timezone
from functools import partial

import numpy as np
import pandas as pd
import pytest
from transformers import TrainerCallback

from callbacks_support import RecordingProgress, local_files, quiet_console, read_meta, state
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast.progress import ProgressWrapper
from quorvel_sdk.fast.train.callbacks import statistic
from quorvel_sdk.fast.train.callbacks.statistic import CheckpointAndUploadCallback, StatisticsCollectionCallback
from quorvel_sdk.fast.train.cindervale import AdaptiveLogBuffer

TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"


def make_callback(**kwargs):
    cb = StatisticsCollectionCallback(object(), console=quiet_console(), **kwargs)
    cb.progress = RecordingProgress()
    return cb


# ---------------------------------------------------------------- construction and snapshot


def test_construction_defaults_and_shared_display():
    cb = StatisticsCollectionCallback("model")
    assert isinstance(cb, TrainerCallback)
    assert (cb.model, cb.track_layer_stats, cb.log_layer_stats_every, cb.log_gpu_every) == ("model", True, 200, 50)
    assert (cb.train_logs.max_size, cb.eval_logs.max_size) == (4000, 500)
    assert isinstance(cb.train_logs, AdaptiveLogBuffer)
    assert (dict(cb.layer_logs), dict(cb.gpu_logs)) == ({}, {})
    assert (cb.train_task, cb.eval_task, cb.current_step) == (None, None, 0)
    assert cb.progress is ProgressWrapper()
    assert StatisticsCollectionCallback.__doc__.splitlines()[2] == "All timestamps are in UTC."

    console = quiet_console()
    other = StatisticsCollectionCallback(None, "text", 1, 2, 3, 4, 0, 6, console)
    assert other.progress is cb.progress and other.console is console and cb.console is not console
    assert other.track_layer_stats == "text" and other.eval_logs.max_size == 4
    buffer = other.gpu_logs[0]
    assert buffer.max_size == 6 and other.gpu_logs[0] is buffer and other.layer_logs["x"].max_size == 0


@pytest.mark.parametrize(
    "kwargs, name, got",
    [
        ({"log_gpu_every": True}, "log_gpu_every", "bool"),
        ({"max_train_logs": None}, "max_train_logs", "NoneType"),
        ({"max_eval_logs": 500.0}, "max_eval_logs", "float"),
        ({"log_layer_stats_every": "1", "max_gpu_logs": None}, "log_layer_stats_every", "str"),
    ],
)
def test_construction_rejects_inexact_integers(kwargs, name, got):
    with pytest.raises(TypeError, match=re.escape(TYPE_ERROR.format(name, "int", got))):
        StatisticsCollectionCallback(object(), **kwargs)


def test_constructor_binds_like_python():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'model'"):
        StatisticsCollectionCallback()
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        StatisticsCollectionCallback(None, colour=1)
    with pytest.raises(TypeError, match="takes from 2 to 10 positional arguments but 11 were given"):
        StatisticsCollectionCallback(*range(10))


NAN = float("nan")


@pytest.mark.parametrize(
    "entry, skip",
    [
        ({"step": NAN}, False),
        ({"step": 1, "loss": NAN}, True),
        ({"loss": None}, False),
        ({"loss": math.inf}, False),
        ({}, False),
        ({"loss": np.float32("nan")}, False),
        ({"loss": np.float64("nan")}, True),  # a float subclass counts
    ],
)
def test_nan_records_are_skipped(entry, skip):
    assert make_callback()._should_skip_log_entry(entry) is skip


def test_admission_rule_wants_strictly_later_steps():
    cb = make_callback()
    buffer = AdaptiveLogBuffer()
    admit = cb._should_log_entry_in_buffer
    assert admit({}, buffer) is True and admit({"loss": NAN}, buffer) is False
    buffer.add({"step": 10})
    cases = [({"step": 10}, False), ({"step": 11}, True), ({"step": 10.5}, True), ({}, False), ({"step": NAN}, True)]
    assert [admit(entry, buffer) for entry, _ in cases] == [want for _, want in cases]
    unstepped = AdaptiveLogBuffer()
    unstepped.add({"loss": 1.0})
    assert (admit({"step": 0}, unstepped), admit({"step": 1}, unstepped)) == (False, True)
    assert buffer.to_list() == [{"step": 10}]

    class Sub(dict):
        pass

    for bad in ([("step", 1)], Sub(step=1)):
        for check in (lambda: cb._should_skip_log_entry(bad), lambda: admit(bad, buffer)):
            with pytest.raises(TypeError, match=re.escape(TYPE_ERROR.format("log_entry", "dict", type(bad).__name__))):
                check()
    with pytest.raises(TypeError):
        admit({"step": "ten"}, buffer)


def test_snapshot_hands_out_live_lists():
    cb = make_callback()
    first = cb.get_all_metrics()
    assert first == {"train": [], "eval": [], "gpu": {}, "layers": {}}
    assert list(first) == ["train", "eval", "gpu", "layers"]
    cb.gpu_logs[1].add({"step": 0})
    second = cb.get_all_metrics()
    assert first is not second and first["train"] is second["train"] is cb.train_logs.to_list()
    record = {"step": 3}
    cb.train_logs.add(record)
    assert first["train"][-1] is record and second["gpu"] == {1: [{"step": 0}]}


# ---------------------------------------------------------------- training events


def test_training_events_drive_the_task_and_buffer_records(monkeypatch):
    gpu_calls = []

    def fake_gpu(step):
        gpu_calls.append(step)
        return {0: {"step": step, "mem": 1.0}, 1: {"step": step, "mem": NAN}}

    monkeypatch.setattr(statistic, "log_gpu_utilization", fake_gpu)
    cb = make_callback(log_gpu_every=2)
    progress = cb.progress
    before = datetime.now(timezone.utc).timestamp()

    cb.on_train_begin(None, state(max_steps=0), None)
    cb.on_train_begin(None, state(max_steps=500), None)
    assert [c for c in progress.calls if c[0] == "add_task"] == [("add_task", "[green]Training", 1)]
    assert progress.calls.count(("start",)) == 2 and cb.train_task == "0"

    assert cb.on_step_end(None, state(global_step=7), None, model=object()) is None
    assert cb.current_step == 7 and progress.tasks["0"]["completed"] == 1  # capped at total 1

    s = state(global_step=10, total_flos=123.0)
    assert cb.on_log(None, s, None, logs={"loss": 0.5, "learning_rate": 1e-4, "epoch": 0.25, "grad_norm": 3}) is None
    (record,) = cb.train_logs.to_list()
    assert list(record) == ["step", "loss", "epoch", "learning_rate", "flos", "timestamp"]
    assert {k: v for k, v in record.items() if k != "timestamp"} == {
        "step": 10, "loss": 0.5, "epoch": 0.25, "learning_rate": 1e-4, "flos": 123.0}
    assert before <= record["timestamp"] <= datetime.now(timezone.utc).timestamp()
    assert progress.tasks["0"]["current_loss"] == "0.5000"
    assert gpu_calls == [10] and cb.get_all_metrics()["gpu"] == {0: [{"step": 10, "mem": 1.0}], 1: []}

    # Same step again: refused, loss still shown. A NaN loss: refused and not shown.
    cb.on_log(None, s, None, logs={"loss": 0.00004})
    assert progress.tasks["0"]["current_loss"] == "0.0000" and len(cb.train_logs.to_list()) == 1
    cb.on_log(None, state(global_step=11), None, {"loss": NAN})
    cb.on_log(None, state(global_step=13), None, {"epoch": 1})
    assert progress.tasks["0"]["current_loss"] == "0.0000"
    assert [r["step"] for r in cb.train_logs.to_list()] == [10, 13] and cb.train_logs.to_list()[1]["loss"] is None
    assert gpu_calls == [10, 10]
    for empty in (None, {}):
        cb.on_log(None, state(global_step=20), None, logs=empty)
    assert gpu_calls == [10, 10]

    cb.on_train_end(None, state(), None)
    cb.on_train_end(None, state(), None)
    assert progress.calls[-2:] == [("remove_task", "0"), ("remove_task", "0")]


def test_training_events_act_only_on_the_world_zero_process():
    cb = make_callback()
    other = state(is_world_process_zero=False, global_step=50)
    for hook in (cb.on_train_begin, cb.on_step_end, cb.on_train_end, cb.on_prediction_step):
        hook(None, other, None)
    cb.on_log(None, other, None, logs={"loss": 1.0})
    cb.on_evaluate(None, other, None, metrics={"eval_loss": 1.0})
    assert cb.progress.calls == [] and cb.get_all_metrics()["train"] == [] and cb.current_step == 0
    assert cb.console.file.getvalue() == ""


def test_on_log_failures_surface_after_the_record_is_kept():
    cb = make_callback(log_gpu_every=0)
    cb.on_train_begin(None, state(), None)
    with pytest.raises(ZeroDivisionError):
        cb.on_log(None, state(global_step=1), None, logs={"loss": 1.0})
    assert len(cb.train_logs.to_list()) == 1
    cb.log_gpu_every = 5
    with pytest.raises((ValueError, TypeError)):
        cb.on_log(None, state(global_step=2), None, logs={"loss": "high"})
    assert len(cb.train_logs.to_list()) == 2


# ---------------------------------------------------------------- evaluation events


class Loader:
    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n


def test_prediction_steps_take_the_trainers_eval_dataloader_keyword():
    cb = make_callback()
    # As transformers calls it: no `loader`, the evaluation loader under eval_dataloader.
    for _ in range(10):
        cb.on_prediction_step(None, state(), None, model=None, train_dataloader=Loader(99), eval_dataloader=Loader(8))
    task = cb.progress.tasks[cb.eval_task]
    assert (task["description"], task["total"], task["completed"]) == ("[yellow]Evaluating", 8, 8)

    for loader, total in ((None, 1), (Loader(0), 1), (Loader(3), 3)):
        cb = make_callback()
        cb.on_prediction_step(None, state(), None, loader)
        assert cb.progress.tasks[cb.eval_task]["total"] == total and cb.progress.tasks[cb.eval_task]["completed"] == 1

    cb = make_callback()
    cb.on_prediction_step(None, state(is_local_process_zero=False), None, loader=Loader(4))
    assert cb.eval_task is None and cb.progress.calls == []


def test_evaluation_record_and_panel_with_markup_in_outside_text():
    cb = make_callback()
    cb.on_prediction_step(None, state(), None, eval_dataloader=Loader(2))
    metrics = {"eval_loss": 0.123456789, "eval_accuracy": 1, "[/red]": "[bold]x[/bold]", "epoch": 2.0}
    assert cb.on_evaluate(None, state(global_step=500), None, metrics) is None
    assert cb.eval_task is None and cb.progress.calls[-1][0] == "remove_task"
    (record,) = cb.eval_logs.to_list()
    assert list(record) == ["step", "eval_loss", "eval_runtime", "eval_samples_per_second",
                            "eval_steps_per_second", "epoch", "timestamp"]
    assert (record["step"], record["eval_loss"], record["eval_runtime"], record["epoch"]) == (500, 0.123456789, None, 2.0)
    screen = cb.console.file.getvalue()
    assert "Evaluation Results (Step 500)" in screen
    for line in ("eval_loss: 0.123456789", "eval_accuracy: 1", "[/red]: [bold]x[/bold]", "epoch: 2.0"):
        assert line in screen

    # Same step again: panel printed, record refused; a NaN loss shows as nan.
    cb.on_evaluate(None, state(global_step=500), None, metrics={"eval_loss": NAN})
    assert "eval_loss: nan" in cb.console.file.getvalue() and len(cb.eval_logs.to_list()) == 1
    cb.console = None
    cb.on_evaluate(None, state(global_step=600), None, metrics={})
    assert cb.eval_logs.to_list()[-1]["eval_loss"] is None
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'metrics'"):
        cb.on_evaluate(None, state(), None)


# ---------------------------------------------------------------- explicitly driven checkpoint callback


class SavedModel:
    def __init__(self):
        self.saves = []

    def save_pretrained(self, directory):
        self.saves.append(directory)
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "adapter_model.bin"), "wb") as stream:
            stream.write(b"\x00weights" * 100)


def checkpoint(platform, tmp_path, output_dir=None, **kwargs):
    stats = make_callback()
    stats.model = SavedModel()
    aid = platform.server.create_adapter(name="tiny")["id"]
    adapter = platform.client.get(f"adapters/{aid}", response_class=AdapterMeta)
    directory = str(output_dir or tmp_path / "ckpt")
    return CheckpointAndUploadCallback(platform.client, adapter, "recipe-9", 2, stats, directory, **kwargs), aid


def test_checkpoint_construction_checks_and_defaults():
    before = datetime.now(timezone.utc)
    cb = CheckpointAndUploadCallback("client", "adapter", "r", 1, "stats")
    after = datetime.now(timezone.utc)
    assert (cb.output_dir, cb.upload_interval_minutes, cb.recipe_id) == ("./checkpoint", 5, "r")
    assert before <= cb.last_save <= after and cb.last_save.tzinfo is not None
    assert not hasattr(cb, "model_id")
    for kwargs, name, want, got in (
        ({"output_dir": None}, "output_dir", "str", "NoneType"),
        ({"upload_interval_minutes": True}, "upload_interval_minutes", "int", "bool"),
        ({"upload_interval_minutes": 5.0, "output_dir": 3}, "output_dir", "str", "int"),
    ):
        with pytest.raises(TypeError, match=re.escape(TYPE_ERROR.format(name, want, got))):
            CheckpointAndUploadCallback(None, None, None, None, None, **kwargs)
    # No trainer event does anything.
    assert CheckpointAndUploadCallback.on_evaluate is TrainerCallback.on_evaluate


def test_save_writes_metrics_meta_and_publishes_everything(platform, tmp_path):
    cb, aid = checkpoint(platform, tmp_path)
    stats = cb.stats_callback
    stats.train_logs.add({"step": 1, "loss": 0.5})
    stats.train_logs.add({"step": 2, "loss": 0.25})
    stats.gpu_logs[0].add({"step": 2, "mem": 1.5, "gpu_index": "stale"})
    stats.gpu_logs[3]
    stats.layer_logs["q"].add({"step": 2, "norm": 1.0})
    hidden = tmp_path / "ckpt" / ".cache"
    hidden.mkdir(parents=True)
    (hidden / "x").write_bytes(b"hidden")
    (tmp_path / "ckpt" / ".dotfile").write_bytes(b"hidden")
    (tmp_path / "ckpt" / "a" / "b").mkdir(parents=True)
    (tmp_path / "ckpt" / "a" / "b" / "c.bin").write_bytes(b"deep")
    stats.progress.start()
    old_save = cb.last_save

    cb.save_and_upload(state(global_step=2, max_steps=4), final_upload=True)

    (revision,) = platform.server.revisions(aid)
    assert revision["state"] == "ready" and revision["fingerprints"] == {}
    assert revision["dependencies"] == [{"id": "recipe-9", "revision": 2, "type": "recipe"}]
    assert platform.server.files(aid, revision["id"]) == local_files(tmp_path / "ckpt")
    assert {"meta.json", "adapter_model.bin", "a/b/c.bin", "_quorvel/metrics/train_metrics.parquet",
            "_quorvel/metrics/gpu_metrics.parquet", "_quorvel/metrics/layer_metrics.parquet"} == set(
        platform.server.files(aid, revision["id"]))
    adapter = platform.server.adapter(aid)
    assert (adapter["state"], adapter["last_revision"]) == ("ready", revision["id"])
    assert cb.adapter.last_revision == revision["id"] and cb.last_save > old_save

    metrics = tmp_path / "ckpt" / "_quorvel" / "metrics"
    assert pd.read_parquet(metrics / "train_metrics.parquet").to_dict("records") == [
        {"step": 1, "loss": 0.5}, {"step": 2, "loss": 0.25}]
    assert pd.read_parquet(metrics / "gpu_metrics.parquet").to_dict("records") == [
        {"step": 2, "mem": 1.5, "gpu_index": 0}]
    assert pd.read_parquet(metrics / "layer_metrics.parquet").to_dict("records") == [
        {"step": 2, "norm": 1.0, "layer_name": "q"}]
    assert stats.gpu_logs[0].to_list()[0]["gpu_index"] == 0  # tagged in the live buffer
    assert not (metrics / "eval_metrics.parquet").exists()

    meta = read_meta(tmp_path / "ckpt")
    parsed = json.loads(meta)
    assert list(parsed) == ["state", "timestamp", "completed_steps", "total_steps"]
    assert meta == json.dumps(parsed) and not meta.endswith("\n")
    assert (parsed["state"], parsed["completed_steps"], parsed["total_steps"]) == ("finished", 2, 4)
    assert datetime.fromisoformat(parsed["timestamp"]).utcoffset().total_seconds() == 0
    assert stats.progress.calls[-1] == ("stop",) and stats.progress.live is False
    upload_task = next(c for c in stats.progress.calls if c[:2] == ("add_task", "[green]Uploading"))
    assert upload_task[2] == len(local_files(tmp_path / "ckpt"))


def test_output_dir_is_a_literal_path_not_a_pattern(platform, tmp_path):
    for sibling in ("ckpt-other", "ckptX"):
        (tmp_path / sibling).mkdir()
        (tmp_path / sibling / "secret.txt").write_bytes(b"not part of the checkpoint")
    cb, aid = checkpoint(platform, tmp_path, output_dir=tmp_path / "ckpt*")
    cb.save_and_upload(state(global_step=1))
    (revision,) = platform.server.revisions(aid)
    assert set(platform.server.files(aid, revision["id"])) == {"adapter_model.bin", "meta.json"}


def test_failed_state_semantics_and_silent_failures(platform, tmp_path):
    cb, aid = checkpoint(platform, tmp_path)
    cb.stats_callback.progress.start()
    cb.trigger_final_upload_on_error(state(global_step=3, max_steps=None))
    (revision,) = platform.server.revisions(aid)
    assert revision["state"] == "ready"
    meta = json.loads(platform.server.files(aid, revision["id"])["meta.json"])
    assert (meta["state"], meta["total_steps"]) == ("failed", "unknown")
    assert cb.stats_callback.progress.live is True  # not a final save

    cb.save_and_upload(state(global_step=4, max_steps=0), True, True)
    assert json.loads(read_meta(tmp_path / "ckpt"))["state"] == "failed" and cb.stats_callback.progress.live is False

    class Broken:
        def post(self, *args, **kwargs):
            raise ConnectionError("platform down")

    cb.client = Broken()
    saved = cb.last_save
    class Unplanned:
        global_step = 5

        @property
        def max_steps(self):
            raise RuntimeError("no plan")

    assert cb.trigger_final_upload_on_error(Unplanned()) is None
    meta = json.loads(read_meta(tmp_path / "ckpt"))
    assert (meta["state"], meta["completed_steps"], meta["total_steps"]) == ("failed", 5, "unknown")
    assert cb.last_save == saved
    assert len(platform.server.revisions(aid)) == 2

    def interrupt(*args, **kwargs):
        raise KeyboardInterrupt

    cb.save_and_upload = interrupt
    with pytest.raises(KeyboardInterrupt):
        cb.trigger_final_upload_on_error(state())


def test_meta_file_escapes_and_an_unwritable_meta_publishes_nothing_and_says_so(platform, tmp_path, capsys, caplog):
    cb, aid = checkpoint(platform, tmp_path)
    os.makedirs(cb.output_dir)
    cb._update_meta(state(global_step=1, max_steps=2), "failed", 'naïve "quote" \\ 😀\n')
    meta = read_meta(cb.output_dir)
    assert meta.isascii() and '"error": "na\\u00efve \\"quote\\" \\\\ \\ud83d\\ude00\\n"' in meta
    for error in ("", None):
        cb._update_meta(state(), "training", error)
        assert "error" not in json.loads(read_meta(cb.output_dir))
    for args, name, got in (((state(), None), "overall_state", "NoneType"), ((state(), "x", 3), "error", "int")):
        with pytest.raises(TypeError, match=re.escape(TYPE_ERROR.format(name, "str", got))):
            cb._update_meta(*args)

    os.remove(os.path.join(cb.output_dir, "meta.json"))
    os.makedirs(os.path.join(cb.output_dir, "meta.json"))
    cb._update_meta(state(), "training")  # on its own, a failed write stays silent
    assert caplog.records == []
    saved = cb.last_save
    cb.stats_callback.progress.start()
    assert cb.save_and_upload(state(global_step=1), final_upload=True) is None
    assert capsys.readouterr() == ("", "")
    # A save that publishes nothing says so, once.
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("root", "ERROR", "Failed to write meta.json, the checkpoint was not published: "
         f"[Errno 21] Is a directory: {os.path.join(cb.output_dir, 'meta.json')!r}")]
    assert platform.server.revisions(aid) == [] and cb.last_save == saved

    del cb.stats_callback.model
    with pytest.raises(AttributeError):
        cb.save_and_upload(state())


def test_hooks_honour_overrides_of_the_rule_and_fields():
    seen = []

    class Custom(StatisticsCollectionCallback):
        def _should_log_entry_in_buffer(self, log_entry, buffer):
            seen.append(log_entry["step"])
            return log_entry["step"] % 2 == 0

        @property
        def progress(self):
            return self.display

        @progress.setter
        def progress(self, value):
            self.display = value

    cb = Custom(None, console=quiet_console())
    cb.progress = RecordingProgress()
    cb.train_task = "t"
    for step in (1, 2, 3):
        cb.on_log(None, state(global_step=step), None, logs={"loss": 1.0})
        cb.on_step_end(None, state(global_step=step), None)
    assert seen == [1, 2, 3] and [r["step"] for r in cb.train_logs.to_list()] == [2]
    assert [c[0] for c in cb.display.calls] == ["update"] * 6

    # The plain class again, with the rule replaced on one instance only.
    plain = make_callback()
    plain._should_skip_log_entry = lambda entry: True
    plain.on_log(None, state(global_step=1), None, logs={"loss": 1.0})
    assert plain.train_logs.to_list() == []
    other = make_callback()
    other.on_log(None, state(global_step=1), None, logs={"loss": 1.0})
    assert len(other.train_logs.to_list()) == 1


def test_links_are_listed_once_and_never_followed_out_of_the_folder(platform, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_bytes(b"not part of the checkpoint")
    ckpt = tmp_path / "ckpt"
    (ckpt / "a" / "b").mkdir(parents=True)
    (ckpt / "a" / "b" / "c.bin").write_bytes(b"deep")
    (ckpt / ".private").write_bytes(b"linked in on purpose")
    for name, target in (("loop", "."), ("elsewhere", outside), ("secret.txt", outside / "secret.txt"),
                         ("again.bin", "a/b/c.bin"), ("shared.txt", ".private"), ("dangling", "missing")):
        os.symlink(target, ckpt / name)
    cb, aid = checkpoint(platform, tmp_path)
    cb.save_and_upload(state(global_step=1))

    (revision,) = platform.server.revisions(aid)
    files = platform.server.files(aid, revision["id"])
    # A link to a file inside counts once, unless that file is listed under its own name.
    assert set(files) == {"adapter_model.bin", "meta.json", "a/b/c.bin", "shared.txt"}
    assert files["shared.txt"] == b"linked in on purpose"
    upload_task = next(c for c in cb.stats_callback.progress.calls if c[:2] == ("add_task", "[green]Uploading"))
    assert upload_task[2] == 4


def test_hooks_honour_a_field_that_becomes_a_data_descriptor():
    class Slot:
        """A class attribute of a mutable type, not (yet) a descriptor."""

    class Custom(StatisticsCollectionCallback):
        progress = Slot()

    cb = Custom(None, console=quiet_console())
    cb.progress = first = RecordingProgress()  # an instance attribute: it hides the class's
    cb.train_task = "t"
    cb.on_step_end(None, state(global_step=1), None)
    later = RecordingProgress()
    Slot.__get__ = lambda self, obj, owner=None: later
    Slot.__set__ = lambda self, obj, value: None
    cb.on_step_end(None, state(global_step=2), None)
    assert cb.progress is later
    assert [c[0] for c in first.calls] == ["update"] and [c[0] for c in later.calls] == ["update"]


# ---------------------------------------------------------------- classes changed mid-hook


def python_on_step_end(self, args, state, control, **kwargs):
    """The training hooks as Python code, to compare against."""
    if not state.is_world_process_zero:
        return
    self.current_step = state.global_step
    self.progress.update(self.train_task, completed=state.global_step)


def python_on_log(self, args, state, control, logs=None, **kwargs):
    if not state.is_world_process_zero or not logs:
        return
    loss = logs.get("loss")
    record = {
        "step": state.global_step,
        "loss": logs.get("loss", None),
        "epoch": logs.get("epoch", None),
        "learning_rate": logs.get("learning_rate", None),
        "flos": state.total_flos,
        "timestamp": 0.0,
    }
    if self._should_log_entry_in_buffer(record, self.train_logs):
        self.train_logs.add(record)
    if state.global_step % self.log_gpu_every == 0:
        for gpu_id, stats in statistic.log_gpu_utilization(state.global_step).items():
            if self._should_log_entry_in_buffer(stats, self.gpu_logs[gpu_id]):
                self.gpu_logs[gpu_id].add(stats)
    if loss is not None and not (isinstance(loss, float) and math.isnan(loss)):
        self.progress.update(self.train_task, current_loss=f"{loss:.4f}")


class Flag:
    """A true flag whose truth test runs `effect` (the first time)."""

    def __init__(self, effect):
        self.effect = effect

    def __bool__(self):
        effect, self.effect = self.effect, None
        if effect is not None:
            effect()
        return True


class Logs(dict):
    """A log map whose `get` runs `effect` (the first time)."""

    def __init__(self, effect, values):
        super().__init__(values)
        self.flag = Flag(effect)

    def get(self, key, default=None):
        bool(self.flag)
        return super().get(key, default)


@pytest.mark.parametrize(
    "hook, trigger, cls, name, value",
    [
        ("on_step_end", "flag", "State", "global_step", property(lambda s: 99)),
        ("on_log", "flag", "State", "global_step", property(lambda s: 99)),
        ("on_log", "get", "State", "total_flos", property(lambda s: -1.0)),
        ("on_log", "get", "Callback", "_should_log_entry_in_buffer", lambda *a: False),
        ("on_log", "get", "Callback", "train_logs", property(lambda s: s.other_logs)),
        ("on_log", "get", "Callback", "progress", property(lambda s: s.other)),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_a_class_changed_mid_hook_is_read_as_python_reads_it(hook, trigger, cls, name, value):
    def run(native):
        class State:
            pass

        class Callback(StatisticsCollectionCallback):
            other = RecordingProgress()
            other_logs = AdaptiveLogBuffer()

        cb = Callback(None, console=quiet_console(), log_gpu_every=1000)
        cb.progress, cb.train_task = RecordingProgress(), "t"
        st = State()
        st.global_step, st.total_flos = 5, 1.0
        effect = lambda: setattr({"State": State, "Callback": Callback}[cls], name, value)
        st.is_world_process_zero = Flag(effect if trigger == "flag" else None)
        logs = Logs(effect if trigger == "get" else None, {"loss": 0.5})
        extra = {"logs": logs} if hook == "on_log" else {}
        if native:
            getattr(cb, hook)(None, st, None, **extra)
        else:
            {"on_step_end": python_on_step_end, "on_log": python_on_log}[hook](cb, None, st, None, **extra)
        records = [{k: v for k, v in r.items() if k != "timestamp"} for r in cb.__dict__["train_logs"].to_list()]
        other_records = [{k: v for k, v in r.items() if k != "timestamp"} for r in Callback.other_logs.to_list()]
        return cb.current_step, cb.__dict__["progress"].calls, Callback.other.calls, records, other_records

    assert run(native=True) == run(native=False)


# ---------------------------------------------------------------- instance dicts replaced mid-hook


class Buffer(AdaptiveLogBuffer):
    """A buffer whose `add` runs `effect` (the first time)."""

    def __init__(self, effect):
        super().__init__()
        self.flag = Flag(effect)

    def add(self, log_entry):
        bool(self.flag)
        return super().add(log_entry)


def admit_nothing(log_entry, buffer):
    return False


# Each row: the hook, where the new dict is put in (the state's flag, the log map's get, the
# training buffer's add, a property of the state read for global_step), whose dict, and what
# the new dict holds in place of the old one's values.
@pytest.mark.parametrize(
    "hook, trigger, whose, changes",
    [
        pytest.param("on_log", "add", "callback", {"progress": "new display", "train_task": "n"}, id="display"),
        pytest.param("on_log", "add", "callback", {"log_gpu_every": 0}, id="gpu-interval"),
        pytest.param("on_log", "get", "callback", {"_should_log_entry_in_buffer": admit_nothing}, id="rule"),
        pytest.param("on_log", "get", "callback", {"train_logs": "new buffer"}, id="buffer"),
        pytest.param("on_log", "get", "state", {"total_flos": -1.0, "global_step": 8}, id="state-record"),
        pytest.param("on_step_end", "property", "callback", {"progress": "new display"}, id="current-step"),
        pytest.param("on_step_end", "flag", "state", {"global_step": 9}, id="state-completed"),
    ],
)
def test_an_instance_dict_replaced_mid_hook_is_read_as_python_reads_it(hook, trigger, whose, changes):
    def run(native):
        new_display, new_buffer = RecordingProgress(), AdaptiveLogBuffer()
        fresh = {"new display": new_display, "new buffer": new_buffer}

        def effect():
            target = cb if whose == "callback" else st
            target.__dict__ = {**target.__dict__, **{k: fresh.get(v, v) for k, v in changes.items()}}

        class State:
            if trigger == "property":
                global_step = property(lambda s: (bool(s.flag), s.step)[1])

        cb = StatisticsCollectionCallback(None, console=quiet_console(), log_gpu_every=1000)
        old_display, old_buffer = RecordingProgress(), Buffer(effect if trigger == "add" else None)
        cb.progress, cb.train_task, cb.train_logs = old_display, "t", old_buffer
        st = State()
        st.total_flos, st.step, st.flag = 1.0, 5, Flag(effect if trigger == "property" else None)
        if trigger != "property":
            st.global_step = 5
        st.is_world_process_zero = Flag(effect if trigger == "flag" else None)
        logs = Logs(effect if trigger == "get" else None, {"loss": 0.5})
        extra = {"logs": logs} if hook == "on_log" else {}
        python = {"on_step_end": python_on_step_end, "on_log": python_on_log}[hook]
        try:
            (getattr(cb, hook) if native else partial(python, cb))(None, st, None, **extra)
            error = None
        except Exception as e:  # noqa: BLE001 - the error is part of the outcome compared
            error = type(e)
        strip = lambda buffer: [{k: v for k, v in r.items() if k != "timestamp"} for r in buffer.to_list()]
        return (error, cb.current_step, old_display.calls, new_display.calls, strip(old_buffer),
                strip(new_buffer))

    assert run(native=True) == run(native=False)


# ---------------------------------------------------------------- buffers rebound by the admission step


def python_on_evaluate(self, args, state, control, metrics, **kwargs):
    """The evaluation hook as Python code, without its panel (the cases set `console` to none)."""
    if not state.is_world_process_zero:
        return
    if self.eval_task:
        self.progress.remove_task(self.eval_task)
        self.eval_task = None
    record = {"step": state.global_step}
    for key in ("eval_loss", "eval_runtime", "eval_samples_per_second", "eval_steps_per_second", "epoch"):
        record[key] = metrics.get(key)
    record["timestamp"] = 0.0
    if self._should_log_entry_in_buffer(record, self.eval_logs):
        self.eval_logs.add(record)
    assert not self.console


class ListingBuffer(AdaptiveLogBuffer):
    """A buffer whose `to_list` runs `effect` (the first time)."""

    def __init__(self, effect):
        super().__init__()
        self.flag = Flag(effect)

    def to_list(self):
        bool(self.flag)
        return super().to_list()


class Step:
    """A step whose comparison with the last buffered step runs `effect` (the first time)."""

    def __init__(self, n, effect):
        self.n, self.flag = n, Flag(effect)

    def __le__(self, other):
        bool(self.flag)
        return self.n <= other

    def __mod__(self, other):
        return self.n % other


# Each row: what runs caller code inside the admission step (a rule of the caller's that
# rotates the buffer, a buffer's to_list, the new step's comparison with the last one), how
# it puts the new buffer in (by assignment, or a new instance dict), and which buffer.
@pytest.mark.parametrize("buffer", ["train", "gpu", "eval"])
@pytest.mark.parametrize("trigger, rebind", [("rule", "assign"), ("to_list", "assign"), ("le", "assign"),
                                             ("to_list", "dict")])
def test_a_buffer_rebound_by_the_admission_step_gets_the_record(monkeypatch, buffer, trigger, rebind):
    def run(native):
        field = f"{buffer}_logs"
        new = AdaptiveLogBuffer()

        def effect():
            value = {0: new} if buffer == "gpu" else new
            if rebind == "dict":
                cb.__dict__ = {**cb.__dict__, field: value}
            else:
                setattr(cb, field, value)

        cb = StatisticsCollectionCallback(None, console=quiet_console(), log_gpu_every=50 if buffer == "gpu" else 1000)
        cb.console, cb.progress, cb.train_task = None, RecordingProgress(), "t"
        old = ListingBuffer(effect if trigger == "to_list" else None)
        old.add({"step": 1})
        if buffer == "gpu":
            cb.gpu_logs[0] = old
        else:
            setattr(cb, field, old)
        if trigger == "rule":
            cb._should_log_entry_in_buffer = lambda record, buffer: (
                effect(), StatisticsCollectionCallback._should_log_entry_in_buffer(cb, record, buffer))[1]
        step = Step(50, effect) if trigger == "le" else 50
        monkeypatch.setattr(statistic, "log_gpu_utilization", lambda s: {0: {"step": step, "util": 0.5}})
        st = state(global_step=50 if buffer == "gpu" else step)
        if buffer == "eval":
            hook, arguments = (cb.on_evaluate if native else partial(python_on_evaluate, cb)), {"metrics": {}}
        else:
            hook, arguments = (cb.on_log if native else partial(python_on_log, cb)), {"logs": {"loss": 0.5}}
        hook(None, st, None, **arguments)
        steps = lambda b: [getattr(r["step"], "n", r["step"]) for r in b.logs]
        return steps(old), steps(new)

    assert run(native=True) == run(native=False) == ([1], [50])


@pytest.mark.parametrize("hook", ["on_step_end", "on_log"])
def test_the_display_update_is_found_before_its_arguments_are_read(hook):
    # Code run while the arguments are read (the step read again, the loss formatted) replaces
    # the display's update; the call still goes to the update found before, as in Python.
    def run(native):
        display, replaced = RecordingProgress(), []

        def effect():
            display.update = lambda *args, **kwargs: replaced.append(args)

        class State:
            is_world_process_zero, total_flos, reads = True, 1.0, 0

            @property
            def global_step(self):
                self.reads += 1
                if hook == "on_step_end" and self.reads == 2:
                    effect()
                return 5

        class Loss:
            def __format__(self, spec):
                effect()
                return format(0.5, spec)

        cb = StatisticsCollectionCallback(None, console=quiet_console(), log_gpu_every=1000)
        cb.progress, cb.train_task = display, "t"
        python = {"on_step_end": python_on_step_end, "on_log": python_on_log}[hook]
        extra = {"logs": {"loss": Loss()}} if hook == "on_log" else {}
        st = State()
        for _ in range(2):  # the second call finds the replacement
            (getattr(cb, hook) if native else partial(python, cb))(None, st, None, **extra)
        return [call[0] for call in display.calls], replaced

    assert run(native=True) == run(native=False) == (["update"], [("t",)])
