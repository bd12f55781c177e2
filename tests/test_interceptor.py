"""Shift-detection interceptor: handler state, reference models, live store, embedding
worker and request intake.

Most tests run the worker loop on the test thread over a queue that ends it once empty,
with small stand-in embedding models; one test runs the real worker thread with the tiny
ONNX models of ``quorvel_sdk.testing.embedding_fixtures``.
"""

import inspect
import json
import os
import queue
import re
import subprocess
import sys
import threading
import time
from types import SimpleNamespace
from unittest import mock

import numpy as np
import pytest

from quorvel_sdk.fast.deployment.ood import interceptor as mod
from quorvel_sdk.fast.deployment.ood.interceptor import ShiftDetectionRequestHandler
from quorvel_sdk.testing.embedding_fixtures import (
    build_all,
    png_data_url,
    reference_arrays,
    write_recipe,
)

TRACE = "<stack trace>"
FULL = "[red]Live messages queue is full. Dropping message.[/red]"


@pytest.fixture
def out(monkeypatch):
    """Every console line the module prints, in order, with TRACE for each stack trace."""
    lines = []
    monkeypatch.setattr(mod, "print", lambda text: lines.append(text))
    monkeypatch.setattr(mod, "traceback", SimpleNamespace(print_exc=lambda: lines.append(TRACE)))
    return lines


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    return build_all(str(tmp_path_factory.mktemp("embedding-models")))


class Stop(BaseException):
    """Ends a worker loop run on the test thread: it is not an Exception, so it passes."""


class DrainQueue(queue.Queue):
    """A queue whose get ends the worker once it is empty, recording each get's timeout."""

    def __init__(self, messages=()):
        super().__init__(maxsize=16)
        self.timeouts = []
        for message in messages:
            self.put_nowait(message)

    def get(self, block=True, timeout=None):
        self.timeouts.append(timeout)
        if self.empty():
            raise Stop
        return super().get(block, timeout)


class FakeModel:
    """An embedding model that records its inputs and returns a small NumPy vector."""

    def __init__(self, name, fail=None):
        self.name, self.inputs, self.fail = name, [], fail

    def encode(self, value, **kwargs):
        assert not kwargs
        self.inputs.append(value)
        if self.fail:
            raise RuntimeError(self.fail)
        return np.array([float(len(self.inputs)), 0.5], dtype=np.float32)


NAMES = {"m": {"text": "T", "image": "I"}, "other": {"text": "T", "image": "I2"}}


def configured(name_map, prefixes=None, models=("T", "I")):
    handler = ShiftDetectionRequestHandler()
    handler.vllm_to_embedding_model_map = name_map
    if prefixes is not None:
        handler.text_prefixes = prefixes
    handler.embedding_models = {m: FakeModel(m) for m in models}
    return handler


def run_worker(handler, messages):
    handler.live_messages_queue = q = DrainQueue(messages)
    with pytest.raises(Stop):
        handler.live_embedding_worker()
    assert q.unfinished_tasks == 0  # every message taken was marked done exactly once
    return q


def live(handler, model, modality):
    return handler.live_embeddings[model][modality]["live"]


# ---------------------------------------------------------------- handler and module load


def test_process_wide_handler_in_a_fresh_process_and_a_clean_exit():
    # Load state of the module-level handler, then a worker running at exit: the process
    # must end normally (a daemon worker woken during shutdown must not crash it).
    code = r"""
import threading, json
from types import SimpleNamespace
from quorvel_sdk.fast.deployment.ood import interceptor as m
h = m.quorvel_shift_detection_handler
before = threading.active_count()
state = {k: (v if isinstance(v, (dict, int)) or v is None else type(v).__name__) for k, v in vars(h).items()}
q = h.live_messages_queue
print(json.dumps([state, q.maxsize, q.qsize(), hasattr(h, "text_prefixes"), before]))
h.handle_chat_completion_request(SimpleNamespace(model="m", messages=[{"role": "user", "content": "hi"}]))
assert h.embedding_thread.daemon and h.embedding_thread.is_alive()
import time
deadline = time.monotonic() + 60
while h.live_messages_queue.unfinished_tasks and time.monotonic() < deadline:
    time.sleep(0.01)
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    state, maxsize, size, has_prefixes, threads = json.loads(proc.stdout.splitlines()[0])
    assert state == {
        "embedding_models": {},
        "train_test_embeddings": {},
        "live_embeddings": {},
        "embedding_indices": {},
        "MAX_EMBEDDINGS": 1000,
        "live_messages_queue": "Queue",
        "embedding_lock": "lock",
        "embedding_thread": None,
        "vllm_to_embedding_model_map": {},
    }
    assert list(state) == list(ShiftDetectionRequestHandler().__dict__)  # creation order
    assert (maxsize, size, has_prefixes, threads) == (16, 0, False, 1)
    assert "Error processing live message" in proc.stdout  # before any init_models


BUSY_AT_EXIT = r"""
import sys, threading, time
from types import SimpleNamespace
from quorvel_sdk.fast.deployment.ood import interceptor as m

case = sys.argv[1]
entered = threading.Event()

class Model:
    def encode(self, text):
        entered.set()
        if case == "computing":  # Python code: the worker waits for the GIL at exit
            while True:
                sum(range(100))
        if case == "waiting":  # lets go of the GIL and takes it back, over and over
            while True:
                time.sleep(0.001)
        if case == "failing":  # every message ends in an error line and a stack trace
            raise RuntimeError("no model")
        return [0.0] * 8

h = m.ShiftDetectionRequestHandler()
h.vllm_to_embedding_model_map = {"m": {"text": "T", "image": None}}
h.text_prefixes = {}
h.embedding_models = {"T": Model()}
request = SimpleNamespace(model="m", messages=[{"role": "user", "content": "hi"}])
h.handle_chat_completion_request(request)
assert entered.wait(60)
end = time.monotonic() + 0.3
while time.monotonic() < end:  # the worker stays busy embedding, storing and printing
    h.handle_chat_completion_request(request)
    time.sleep(0.0005)
print("exiting", flush=True)


class SlowTeardown:
    # Finalisation lets go of the GIL here for longer than the worker's one-second wait on
    # the queue, so the worker wants the GIL back while the interpreter is being finalised.
    def __del__(self, sleep=time.sleep):
        sleep(1.2)


teardown = SlowTeardown()
"""


def test_busy_daemon_worker_at_exit_ends_the_process_normally():
    # The worker is inside an embedding call, a console line or its wait on the queue when
    # the interpreter finalises; the process must end as with a Python worker, every time.
    runs = [
        (case, subprocess.Popen([sys.executable, "-c", BUSY_AT_EXIT, case], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        for case in ("computing", "waiting", "failing", "storing")
        for _ in range(3)
    ]
    ends = []
    for case, proc in runs:
        stdout, stderr = proc.communicate(timeout=300)
        # CPython itself aborts when a daemon thread still holds stdout's buffer lock as the
        # interpreter flushes it at shutdown ("possibly due to daemon threads"); a Python
        # worker printing its lines meets that alike, so it is no difference of ours.
        returncode = 0 if proc.returncode == -6 and "_enter_buffered_busy" in stderr else proc.returncode
        ends.append((case, returncode, "exiting" in stdout, stderr[:1500] if returncode else ""))
    assert [end for end in ends if end[1] != 0 or not end[2]] == []


def test_handlers_are_independent_plain_objects():
    a, b = ShiftDetectionRequestHandler(), ShiftDetectionRequestHandler()
    assert ShiftDetectionRequestHandler.__mro__ == (ShiftDetectionRequestHandler, object)
    assert a.live_messages_queue is not b.live_messages_queue
    assert a.embedding_lock is not b.embedding_lock
    a.live_messages_queue.put_nowait({})
    assert mod.quorvel_shift_detection_handler.live_messages_queue.qsize() == 0
    with pytest.raises(AttributeError):
        a.text_prefixes
    with pytest.raises(TypeError):
        ShiftDetectionRequestHandler(1)
    with pytest.raises(TypeError):
        a.live_embedding_worker(1)
    sig = inspect.signature(ShiftDetectionRequestHandler.handle_chat_completion_request)
    assert str(sig) == "(self, request: 'ChatCompletionRequest')"
    assert str(inspect.signature(ShiftDetectionRequestHandler.add_live_message)) == "(self, message: 'dict')"


# ---------------------------------------------------------------- live store


def test_ring_fills_then_overwrites_oldest_first(out):
    h = ShiftDetectionRequestHandler()
    h.add_embedding("M", "text", np.array([0.0, 1.0]))
    assert live(h, "M", "text") == [[0.0, 1.0]] and live(h, "M", "image") == []
    assert h.embedding_indices == {"M": {"text": 1, "image": 0}}
    assert out == ["[green]Model: M | Text: 1 embeddings | Image: 0 embeddings[/green]"]
    for i in range(1, 1000):
        h.add_embedding("M", "text", [i])
    assert len(live(h, "M", "text")) == 1000 and h.embedding_indices["M"]["text"] == 0
    assert not any("Round-robin" in line for line in out)
    out.clear()
    h.add_embedding("M", "text", ["new"])
    assert live(h, "M", "text")[0] == ["new"] and h.embedding_indices["M"]["text"] == 1
    assert out == [
        "[yellow]Round-robin replacement for text embedding at index 0 for model M.[/yellow]",
        "[green]Model: M | Text: 1000 embeddings | Image: 0 embeddings[/green]",
    ]
    for i in range(998):
        h.add_embedding("M", "text", [i])
    h.add_embedding("M", "text", ["last"])  # the 2000th add
    assert live(h, "M", "text")[999] == ["last"] and h.embedding_indices["M"]["text"] == 0
    assert live(h, "M", "image") == [] and h.embedding_indices["M"]["image"] == 0


def test_entry_values_bad_modality_and_reset_positions(out):
    h = ShiftDetectionRequestHandler()
    plain = [1.5, 2.5]
    h.add_embedding("M", "image", plain)
    h.add_embedding(vllm_model_name="M", modal_type="image", embedding=np.float32(3.0))
    assert live(h, "M", "image")[0] is plain and live(h, "M", "image")[1] == 3.0
    assert type(live(h, "M", "image")[1]) is float

    class BrokenLookup:
        def __getattr__(self, name):
            raise ValueError("no attributes at all")

    odd = BrokenLookup()
    h.add_embedding("M", "image", odd)  # a tolist that cannot be looked up counts as absent
    assert live(h, "M", "image")[2] is odd

    out.clear()
    with pytest.raises(KeyError):
        h.add_embedding("N", "audio", [1])
    assert h.live_embeddings["N"] == {"text": {"live": []}, "image": {"live": []}}
    assert h.embedding_indices["N"] == {"text": 0, "image": 0} and out == []

    # After init_models empties the positions, a full list is overwritten from 0 on.
    h.MAX_EMBEDDINGS = 3
    for i in range(3):
        h.add_embedding("F", "text", [i])
    h.add_embedding("F", "text", ["a"])
    h.init_models({})
    assert h.embedding_indices == {} and live(h, "F", "text") == [["a"], [1], [2]]
    out.clear()
    h.add_embedding("F", "text", ["b"])
    assert live(h, "F", "text") == [["b"], [1], [2]]
    assert out[0] == "[yellow]Round-robin replacement for text embedding at index 0 for model F.[/yellow]"


def test_concurrent_adds_are_serialised(out):
    h = ShiftDetectionRequestHandler()
    threads = [threading.Thread(target=lambda: [h.add_embedding("M", "text", [j]) for j in range(50)]) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(live(h, "M", "text")) == 200 and h.embedding_indices["M"]["text"] == 200
    assert len(out) == 200


def test_markup_in_outside_text_prints_literally(capsys):
    # A client picks the model name: rich must show it as it is, not parse it (a closing
    # tag that opens nothing would make rich raise and end the worker).
    h = configured(NAMES, {})
    h.add_embedding("[/red]\\", "text", [1])
    run_worker(h, [{"model": "[/red]", "content": "hi"}, {"model": "m", "content": "hi"}])
    printed = capsys.readouterr().out.replace("\n", "")
    assert "Model: [/red]\\" in printed and "| Text: 1 embeddings" in printed
    assert "Shift detection skipped for model [/red]" in printed
    assert len(live(h, "m", "text")) == 1  # the worker went on with the next message


# ---------------------------------------------------------------- reference models


class FakeProgress:
    runs = []

    def __init__(self):
        self.events = []
        FakeProgress.runs.append(self)

    def __enter__(self):
        self.events.append("enter")
        return self

    def __exit__(self, *exc):
        self.events.append("exit")

    def add_task(self, description, total):
        self.events.append(("task", description, total))
        return 7

    def update(self, task, advance):
        self.events.append(("advance", task, advance))


@pytest.fixture
def fake_models(monkeypatch):
    built = []

    class FakeSentenceTransformer(FakeModel):
        def __init__(self, name, **kwargs):
            assert kwargs == {"backend": "onnx"}
            super().__init__(name)
            built.append(name)

    FakeProgress.runs.clear()
    monkeypatch.setattr(mod, "SentenceTransformer", FakeSentenceTransformer)
    monkeypatch.setattr(mod, "Progress", FakeProgress)
    return built


def recipe(tmp_path, name, config="full", train=("te", "tr", "ie", "ir"), test=("te", "ie")):
    full_train, full_test = reference_arrays()
    keys = {"te": "text_embeddings", "tr": "text_roles", "ie": "image_embeddings", "ir": "image_roles"}
    configs = {
        "full": {"embeddings": {"text_model_name": "T", "image_model_name": "I", "text_prefix": "p: "}},
        "no_prefix": {"embeddings": {"text_model_name": "T", "image_model_name": None}},
        "no_image_key": {"embeddings": {"text_model_name": "T"}},
        "other_text": {"embeddings": {"text_model_name": "I", "image_model_name": "T", "text_prefix": None}},
        "missing": None,
    }
    pick = lambda arrays, ks: None if ks is None else {keys[k]: arrays[keys[k]] for k in ks}
    return write_recipe(str(tmp_path / name), configs[config], pick(full_train, train), pick(full_test, test))


@pytest.mark.parametrize(
    "case, kwargs, lines, names, refs, built",
    [
        ("complete", {}, [], {"text": "T", "image": "I"}, {"text", "image"}, ["T", "I"]),
        ("no prefix", {"config": "no_prefix", "train": ("te", "tr")}, [], {"text": "T", "image": None}, {"text"}, ["T"]),
        ("no config", {"config": "missing"}, ["[red]Error loading config for R:[/red] "], None, None, []),
        ("no image key", {"config": "no_image_key", "train": ("te", "tr")}, ["[red]Error loading config for R:[/red] 'image_model_name'"], None, None, []),
        ("no test archive", {"test": None}, ["[red]Error loading embeddings for R:[/red] "], {"text": "T", "image": "I"}, None, []),
        ("no text roles", {"train": ("te", "ie", "ir")}, ["[red]Error processing text embeddings for R:[/red] "], {"text": "T", "image": "I"}, {"image"}, ["I"]),
        ("no image roles", {"train": ("te", "tr", "ie")}, ["[red]Error processing image embeddings for R:[/red] "], {"text": "T", "image": "I"}, {"text"}, ["T", "I"]),
        ("no arrays", {"train": (), "test": ()}, [], {"text": "T", "image": "I"}, set(), []),
    ],
)
def test_recipe_stages(tmp_path, out, fake_models, case, kwargs, lines, names, refs, built):
    h = ShiftDetectionRequestHandler()
    h.live_embeddings["old"] = {"text": {"live": [[1]]}, "image": {"live": []}}
    h.embedding_indices["old"] = {"text": 1, "image": 0}
    h.init_models({"R": recipe(tmp_path, "r", **kwargs)})
    printed = [line for line in out if line != TRACE]
    assert len(printed) == len(lines) and all(p.startswith(l) for p, l in zip(printed, lines))
    assert out.count(TRACE) == len(lines)
    assert h.vllm_to_embedding_model_map == ({} if names is None else {"R": names})
    if names is not None:
        assert h.text_prefixes["R"] == ("query: " if case == "no prefix" else "p: ")
    if refs is None:
        assert h.train_test_embeddings == {}
    else:
        assert set(h.train_test_embeddings["R"]) == refs
        for entry in h.train_test_embeddings["R"].values():
            assert set(entry) == {"train", "train_roles", "test"}
    assert fake_models == built and list(h.embedding_models) == built
    advanced = sum(1 for e in FakeProgress.runs[0].events if e[0] == "advance")
    assert FakeProgress.runs[0].events[:2] == ["enter", ("task", "[green]Configuring shift detection...", 1)]
    assert FakeProgress.runs[0].events[-1] == "exit"
    assert advanced == (0 if case in ("no config", "no image key", "no test archive") else 1)
    assert h.embedding_indices == {} and live(h, "old", "text") == [[1]]


def test_models_are_shared_by_name_and_runs_replace_each_other(tmp_path, out, fake_models):
    h = ShiftDetectionRequestHandler()
    a = recipe(tmp_path, "a")
    b = recipe(tmp_path, "b", config="other_text")  # text model "I", image model "T"
    h.init_models({"A": a, "B": b})
    assert fake_models == ["T", "I"] and list(h.embedding_models) == ["T", "I"]
    assert h.text_prefixes == {"A": "p: ", "B": None} and out == []
    first_models = h.embedding_models
    h.init_models({"B": b})
    assert list(h.vllm_to_embedding_model_map) == ["B"] and list(h.train_test_embeddings) == ["B"]
    assert h.embedding_models is not first_models and fake_models == ["T", "I", "I", "T"]


@pytest.mark.parametrize("paths", [["not", "a", "map"], "second-is-none"])
def test_a_failed_run_changes_nothing(tmp_path, out, fake_models, paths):
    h = ShiftDetectionRequestHandler()
    h.init_models({"A": recipe(tmp_path, "a")})
    before = dict(vars(h))
    h.embedding_indices["A"] = {"text": 3, "image": 0}
    if paths == "second-is-none":
        paths = {"A": recipe(tmp_path, "a"), "B": None}
    out.clear()
    h.init_models(paths)
    assert out[0].startswith("[red]Error initializing models:[/red] ") and out[1:] == [TRACE]
    assert FakeProgress.runs[-1].events[-1] == "exit"
    for field in ("embedding_models", "train_test_embeddings", "vllm_to_embedding_model_map", "text_prefixes"):
        assert getattr(h, field) is before[field]
    assert h.embedding_indices == {"A": {"text": 3, "image": 0}}


def test_error_texts_with_markup_are_escaped(tmp_path, out, fake_models):
    h = ShiftDetectionRequestHandler()
    h.init_models({"[/red]": str(tmp_path / "[b]nowhere")})
    assert out[0].startswith("[red]Error loading config for \\[/red]:[/red] ")
    assert "\\[b]nowhere" in out[0]


# ---------------------------------------------------------------- embedding worker

def green(model, text, image):
    return f"[green]Model: {model} | Text: {text} embeddings | Image: {image} embeddings[/green]"


IMAGE = {"type": "image_url", "image_url": {"url": png_data_url()}}


@pytest.mark.parametrize(
    "case, name_map, prefixes, message, encoded, lines",
    [
        ("text", NAMES, {"m": "query: "}, {"model": "m", "content": "hi"}, {"T": ["query: hi"]}, [green("m", 1, 0)]),
        ("no prefix entry", NAMES, {}, {"model": "m", "content": 5}, {}, []),
        ("empty prefix", NAMES, {"m": ""}, {"model": "m", "content": "hi"}, {"T": ["hi"]}, [green("m", 1, 0)]),
        ("unknown model", NAMES, {}, {"model": "x", "content": "hi"}, {}, ["[yellow]Shift detection skipped for model x[/yellow]"]),
        ("no model key", NAMES, {}, {"content": "hi"}, {}, ["[yellow]Shift detection skipped for model None[/yellow]"]),
        ("markup model", NAMES, {}, {"model": "[/red]", "content": "hi"}, {}, ["[yellow]Shift detection skipped for model \\[/red][/yellow]"]),
        ("empty name map", {}, {}, {"model": "m", "content": "hi"}, {}, []),
        ("none content", NAMES, {}, {"model": "m", "content": None, "tool_calls": []}, {}, []),
        ("web image", NAMES, {}, {"model": "m", "content": [{"type": "image_url", "image_url": {"url": "https://x/a.png"}}]}, {}, []),
        ("other part types", NAMES, {}, {"model": "m", "content": [{"type": "audio"}, {"type": "text"}]}, {"T": ["query: "]}, [green("m", 1, 0)]),
        (
            "mixed list",
            NAMES,
            {"m": "q "},
            {"model": "m", "role": "assistant", "content": [{"type": "text", "text": "a"}, IMAGE, {"type": "text", "text": "b"}]},
            {"T": ["q a", "q b"], "I": ["<image>"]},
            [green("m", 1, 0), green("m", 1, 1), green("m", 2, 1)],
        ),
        (
            "image fallback",
            {"other": {"text": "T", "image": "I"}, "m": {"text": "T", "image": None}},
            {},
            {"model": "m", "content": [IMAGE]},
            {"I": ["<image>"]},
            [green("m", 0, 1)],
        ),
    ],
)
def test_worker_paths(out, case, name_map, prefixes, message, encoded, lines):
    h = configured(name_map, prefixes)
    q = run_worker(h, [message])
    assert q.timeouts == [1, 1]
    got = {
        name: ["<image>" if hasattr(v, "size") and not isinstance(v, str) else v for v in model.inputs]
        for name, model in h.embedding_models.items()
        if model.inputs
    }
    assert got == encoded and out == lines
    if "I" in encoded:
        assert h.embedding_models["I"].inputs[0].size == (20, 12)


def test_worker_failures_stay_inside_their_part(out):
    h = configured(NAMES, {}, models=("T",))
    h.embedding_models["I"] = FakeModel("I", fail="boom [/red]")
    bad = [{"type": "image_url", "image_url": {"url": "data:image/png;base64"}}]  # no comma
    not_image = [{"type": "image_url", "image_url": {"url": "data:image/png;base64,aGVsbG8="}}]
    messages = [
        {"model": "m", "content": bad + [{"type": "text", "text": "after"}]},
        {"model": "m", "content": not_image + [IMAGE]},
        {"model": "m", "content": ["not a map", {"type": "text", "text": "never"}]},
        {"model": "m", "content": [{"type": "image_url", "image_url": "not a map"}]},
    ]
    run_worker(h, messages)
    assert h.embedding_models["T"].inputs == ["query: after"]
    assert out == [
        "[red]Error processing image:[/red] not enough values to unpack (expected 2, got 1)",
        TRACE,
        green("m", 1, 0),
        out[3],
        TRACE,
        "[red]Error computing image embedding:[/red] boom \\[/red]",
        TRACE,
        "[red]Error processing live message:[/red] 'str' object has no attribute 'get'",
        TRACE,
        "[red]Error processing live message:[/red] 'str' object has no attribute 'get'",
        TRACE,
    ]
    assert out[3].startswith("[red]Error processing image:[/red] cannot identify image file")


def test_worker_missing_models_and_unconfigured_handler(out):
    h = configured({"m": {"text": "gone", "image": "gone-too"}}, {}, models=("T",))
    run_worker(h, [{"model": "m", "content": "hi"}, {"model": "m", "content": [{"type": "text"}, IMAGE]}])
    assert out == [
        "[red]Text embedding model gone not found in self.embedding_models[/red]",
        "[red]Available models: dict_keys(['T'])[/red]",
        "[red]Text embedding model gone not found in self.embedding_models[/red]",
        "[red]Image embedding model gone-too not found in self.embedding_models[/red]",
    ]
    out.clear()
    fresh = ShiftDetectionRequestHandler()  # no init_models yet: no text_prefixes
    run_worker(fresh, [{"model": "m", "content": "hi"}, {"model": "m", "content": "again"}])
    missing = "[red]Error processing live message:[/red] 'ShiftDetectionRequestHandler' object has no attribute 'text_prefixes'"
    assert out == [missing, TRACE, missing, TRACE]


def test_worker_reports_encode_and_done_failures(out):
    h = configured(NAMES, {})
    h.embedding_models["T"].fail = "no [bold]"

    class DoneFails(DrainQueue):
        def task_done(self):
            super().task_done()
            raise ValueError("done?")

    messages = [{"model": "m", "content": "hi"}, {"model": "m", "content": [{"type": "text", "text": "y"}]}]
    h.live_messages_queue = q = DoneFails(messages)
    with pytest.raises(Stop):
        h.live_embedding_worker()
    done = ["[red]Error marking task as done:[/red] done?", TRACE]
    assert out == [
        "[red]Error computing text embedding:[/red] no \\[bold]", TRACE, *done,
        "[red]Error computing text embedding in list:[/red] no \\[bold]", TRACE, *done,
    ]
    assert h.embedding_models["T"].inputs == ["query: hi", "query: y"] and q.unfinished_tasks == 0


def test_worker_survives_a_failing_take(out):
    h = ShiftDetectionRequestHandler()

    class FailsOnce(DrainQueue):
        def get(self, block=True, timeout=None):
            if not self.timeouts:
                self.timeouts.append(timeout)
                raise OSError("[/red] take")
            return super().get(block, timeout)

    h.live_messages_queue = FailsOnce()
    with pytest.raises(Stop):
        h.live_embedding_worker()
    assert out == ["[red]Error getting message from queue:[/red] \\[/red] take", TRACE]


# ---------------------------------------------------------------- request intake


def request(n, model="m"):
    return SimpleNamespace(model=model, messages=[{"role": "user", "content": f"m{i}"} for i in range(n)])


class NoWorker(ShiftDetectionRequestHandler):
    """Records the queue size each time the worker would be started."""

    def start_live_embedding_worker(self):
        self.starts = getattr(self, "starts", []) + [self.live_messages_queue.qsize()]


def test_first_request_queues_sixteen_and_drops_the_rest(out):
    h = NoWorker()
    r = request(20)
    r.messages[3]["model"] = "stale"
    assert h.handle_chat_completion_request(r) is None
    assert all(m["model"] == "m" for m in r.messages)
    q = h.live_messages_queue
    assert [q.get_nowait() for _ in range(16)] == r.messages[:16]  # the very same maps
    assert q.unfinished_tasks == 16 and settled(out, 4) == [FULL] * 4 and h.starts == [16]
    h.handle_chat_completion_request(SimpleNamespace(model="m", messages=[]))
    assert h.starts == [16, 0]


class DictChild(dict):
    pass


@pytest.mark.parametrize(
    "messages, stamped, queued, error",
    [
        (None, 0, 0, "'NoneType' object is not iterable"),
        ([{"a": 1}, DictChild(b=2), {"c": 3}], 2, 1, "Argument 'message' has incorrect type (expected dict, got DictChild)"),
        ([{"a": 1}, ("no", "items"), {"c": 3}], 1, 1, "'tuple' object does not support item assignment"),
    ],
)
def test_request_errors_stop_the_request(out, messages, stamped, queued, error):
    h = NoWorker()
    r = SimpleNamespace(model="m", messages=messages)
    h.handle_chat_completion_request(r)
    assert out == ["[red]Error handling chat completion request:[/red] " + error, TRACE]
    assert h.live_messages_queue.qsize() == queued and not hasattr(h, "starts")
    assert sum(isinstance(m, dict) and "model" in m for m in messages or []) == stamped


def test_add_live_message_types_and_put_failures(out, monkeypatch):
    h = ShiftDetectionRequestHandler()
    for bad in (None, DictChild(), [("a", 1)]):
        with pytest.raises(TypeError, match="Argument 'message' has incorrect type"):
            h.add_live_message(bad)
    assert out == [] and h.live_messages_queue.qsize() == 0
    for _ in range(16):
        h.add_live_message({})
    assert h.add_live_message({}) is None and settled(out, 1) == [FULL]
    out.clear()
    # A queue the library does not define goes through its own put_nowait.
    monkeypatch.setattr(h.live_messages_queue, "put_nowait", lambda m: (_ for _ in ()).throw(RuntimeError("[x] closed")))
    h.add_live_message({})
    monkeypatch.setattr(queue.Queue, "put_nowait", lambda self, m: (_ for _ in ()).throw(queue.Full()))
    h2 = ShiftDetectionRequestHandler()
    h2.add_live_message({})
    assert settled(out, 1) == ["[red]Error adding live message:[/red] \\[x] closed", TRACE, FULL]


def test_native_put_matches_the_library_queue():
    # The request path puts natively into a standard queue: the queue must behave exactly as
    # after put_nowait, including waking a getter blocked on it.
    h = ShiftDetectionRequestHandler()
    q = h.live_messages_queue
    got = []
    getter = threading.Thread(target=lambda: got.append(q.get(timeout=60)))
    getter.start()
    while not q.not_empty._waiters:
        time.sleep(0.001)
    message = {"content": "x"}
    h.add_live_message(message)
    getter.join(30)
    assert got == [message] and not getter.is_alive()
    with q.mutex:  # a put that finds the queue's mutex taken waits for it, then puts
        putter = threading.Thread(target=h.add_live_message, args=({},))
        putter.start()
        putter.join(0.2)
        assert putter.is_alive() and not q.queue
    putter.join(30)
    assert (q.qsize(), q.unfinished_tasks) == (1, 2)
    q.task_done()
    q.get_nowait()
    q.task_done()
    q.join()  # returns at once: every put was counted once


@pytest.mark.parametrize(
    "owner, name",
    [
        (queue.Queue, "put_nowait"),
        (queue.Queue, "put"),
        (queue.Queue, "_put"),
        (queue.Queue, "_qsize"),
        (threading.Condition, "__enter__"),
        (threading.Condition, "notify"),
        ("queue", "put"),
        ("queue", "put_nowait"),
        ("not_empty", "notify"),
    ],
)
def test_a_replaced_queue_method_sees_every_put(owner, name):
    # A user watching the queue (a test double on the library's class or on the one queue)
    # sees the intake's put as it sees put_nowait's: the native put must step aside.
    h = ShiftDetectionRequestHandler()
    h.add_live_message({})  # the native put has run once on this queue
    q = h.live_messages_queue
    target = q if owner == "queue" else q.not_empty if owner == "not_empty" else owner
    original = getattr(target, name)
    with mock.patch.object(target, name, autospec=True, side_effect=original) as seen:
        h.add_live_message({"n": 1})
    assert seen.call_count == 1
    h.add_live_message({"n": 2})  # the library's own methods again: the native put resumes
    assert [q.get_nowait() for _ in range(3)] == [{}, {"n": 1}, {"n": 2}]
    assert q.unfinished_tasks == 3


def test_one_worker_per_handler_when_many_threads_make_the_first_request(out):
    for _ in range(3):
        h = ShiftDetectionRequestHandler()
        gate = threading.Barrier(32)

        def first_request():
            gate.wait()
            h.handle_chat_completion_request(SimpleNamespace(model="m", messages=[]))

        callers = [threading.Thread(target=first_request) for _ in range(32)]
        for t in callers:
            t.start()
        for t in callers:
            t.join(60)
        workers = [t for t in threading.enumerate() if getattr(t, "_target", None) == h.live_embedding_worker]
        assert workers == [h.embedding_thread] and out == []


def test_worker_start_rules(out):
    h = ShiftDetectionRequestHandler()
    h.init_models({})
    gate = threading.Event()
    alive = threading.Thread(target=gate.wait, daemon=True)
    alive.start()
    h.embedding_thread = alive
    h.start_live_embedding_worker()
    assert h.embedding_thread is alive
    gate.set()
    alive.join()
    h.start_live_embedding_worker()
    worker = h.embedding_thread
    assert worker is not alive and worker.daemon and worker.is_alive()
    assert worker._target == h.live_embedding_worker

    class NoStart(threading.Thread):
        def start(self):
            raise RuntimeError("can't start new thread")

    h2 = ShiftDetectionRequestHandler()
    original = mod.threading
    mod.threading = SimpleNamespace(Thread=NoStart)
    try:
        h2.start_live_embedding_worker()
    finally:
        mod.threading = original
    assert out == ["[red]Error starting live embedding worker:[/red] can't start new thread", TRACE]
    assert isinstance(h2.embedding_thread, NoStart)  # stored before the failed start


# For scripts that fork: how a forked child ended; one still running after 20 s has hung.
FORKED_END = r"""
import os, time

def forked_end(pid):
    deadline = time.monotonic() + 20
    while (end := os.waitpid(pid, os.WNOHANG)) == (0, 0) and time.monotonic() < deadline:
        time.sleep(0.005)
    if end == (0, 0):
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return "hung"
    return "served" if os.waitstatus_to_exitcode(end[1]) == 0 else "failed"
"""

FORK_WHILE_HELD = FORKED_END + r"""
import os, threading
from types import SimpleNamespace
from quorvel_sdk.fast.deployment.ood import interceptor as m

m.print = lambda *a: None
m.traceback = SimpleNamespace(print_exc=lambda: None)
real = m.threading

class Model:
    def encode(self, text):
        return [0.0]

def handler():
    h = m.ShiftDetectionRequestHandler()
    h.vllm_to_embedding_model_map = {"m": {"text": "T", "image": None}}
    h.text_prefixes = {}
    h.embedding_models = {"T": Model()}
    return h

def holding(case, h, held, release):
    # A thread of the parent inside the worker's start, the queue or the store.
    if case == "start":
        class HeldThread(real.Thread):
            def __init__(self, *args, **kwargs):
                held.set()
                release.wait()
                super().__init__(*args, **kwargs)
        m.threading = SimpleNamespace(Thread=HeldThread)
        return h.start_live_embedding_worker
    def hold(lock=h.live_messages_queue.mutex if case == "queue" else h.embedding_lock):
        with lock:
            held.set()
            release.wait()
    return hold

ends = []
for case in ("start", "queue", "store"):
    h, held, release = handler(), threading.Event(), threading.Event()
    holder = threading.Thread(target=holding(case, h, held, release))
    holder.start()
    assert held.wait(60)
    pid = os.fork()
    if pid == 0:
        m.threading = real
        h.handle_chat_completion_request(SimpleNamespace(model="m", messages=[{"role": "user", "content": "hi"}]))
        h.live_messages_queue.join()  # the child's own worker took the message
        os._exit(0 if h.embedding_thread.is_alive() and h.live_embeddings["m"]["text"]["live"] else 3)
    ends.append(forked_end(pid))
    release.set()
    holder.join()
    m.threading = real
print(ends)
"""


def test_a_child_forked_while_a_parent_thread_holds_a_lock_serves_requests():
    # The worker's start lock, the queue's mutex and the store's lock, each held at the fork
    # by a thread that the child does not have: the child must still start its own worker
    # and store what its first request brings.
    proc = subprocess.run([sys.executable, "-c", FORK_WHILE_HELD], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split("\n")[-2] == "['served', 'served', 'served']"


STALLED_STDOUT = r"""
import fcntl, os, sys, time
from types import SimpleNamespace
from quorvel_sdk.fast.deployment.ood import interceptor as m

class NoWorker(m.ShiftDetectionRequestHandler):
    def start_live_embedding_worker(self):
        pass

h = NoWorker()
# Fill the pipe: from here on every write to standard output waits for a reader.
flags = fcntl.fcntl(1, fcntl.F_GETFL)
fcntl.fcntl(1, fcntl.F_SETFL, flags | os.O_NONBLOCK)
for size in (4096, 1):
    try:
        while True:
            os.write(1, b"\n" * size)
    except BlockingIOError:
        pass
fcntl.fcntl(1, fcntl.F_SETFL, flags)
for n in range(2000):
    h.handle_chat_completion_request(SimpleNamespace(model="m", messages=[{"role": "user", "content": "hi"}]))
with open(sys.argv[1], "w") as report:
    report.write(str(n + 1))
time.sleep(600)
"""

DROPPED = re.compile(r"Live messages queue is full\. (?:Dropping message|Dropped (\d+) messages)\.")


def dropped(lines):
    """How many drops the notices among `lines` report (the markup stripped or not)."""
    matches = [DROPPED.search(line) for line in lines]
    return sum(int(m.group(1) or 1) for m in matches if m)


def settled(out, drops, timeout=60):
    """`out` once the notices of `drops` dropped messages are in it: they come from their own thread."""
    deadline = time.monotonic() + timeout
    while dropped(out) < drops and time.monotonic() < deadline:
        time.sleep(0.005)
    return out


def test_a_stalled_stdout_never_blocks_requests(tmp_path):
    # Standard output is a pipe nobody reads: requests still all return, and every drop is
    # reported once someone reads again.
    report = tmp_path / "returned"
    proc = subprocess.Popen(
        [sys.executable, "-c", STALLED_STDOUT, str(report)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=open(tmp_path / "stderr", "w"),
    )
    try:
        deadline = time.monotonic() + 120
        while not (report.exists() and report.read_text()) and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.05)
        assert report.exists() and report.read_text() == "2000", (tmp_path / "stderr").read_text()[-2000:]
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(line.decode() for line in proc.stdout), daemon=True)
        reader.start()
        settled(lines, 2000 - 16)
        notices = [line.strip() for line in lines if line.strip()]
        assert dropped(notices) == 2000 - 16 and all(DROPPED.fullmatch(line) for line in notices)
    finally:
        proc.kill()
        proc.wait()


FORK_IN_FLOOD = FORKED_END + r"""
import io, json, os, sys, threading, time
from types import SimpleNamespace
from quorvel_sdk.fast.deployment.ood import interceptor as m

class NoWorker(m.ShiftDetectionRequestHandler):
    def start_live_embedding_worker(self):
        pass

def serves(handler):
    # Its own error line, and a drop that a printer announces.
    sys.stdout, sys.stderr = io.StringIO(), io.StringIO()
    handler.handle_chat_completion_request(SimpleNamespace(model="m", messages=None))
    handler.handle_chat_completion_request(SimpleNamespace(model="m", messages=[{}] * 17))
    deadline = time.monotonic() + 60
    while "queue is full" not in sys.stdout.getvalue() and time.monotonic() < deadline:
        time.sleep(0.005)
    text = sys.stdout.getvalue()
    sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
    return "Error handling chat completion request" in text and "queue is full" in text

flooded = NoWorker()
stop = threading.Event()
def flood():
    request = SimpleNamespace(model="m", messages=[{"role": "user", "content": "hi"}] * 4)
    while not stop.is_set():
        flooded.handle_chat_completion_request(request)  # every message dropped: the printer never rests
threads = [threading.Thread(target=flood) for _ in range(4)]
for thread in threads:
    thread.start()
ends = []
while len(ends) < 40 and "hung" not in ends:
    time.sleep(0.01)
    pid = os.fork()
    if pid == 0:
        stop.set()
        os._exit(0 if serves(NoWorker()) else 3)
    ends.append(forked_end(pid))
stop.set()
for thread in threads:
    thread.join()
with open(sys.argv[1], "w") as report:
    json.dump([ends, serves(NoWorker())], report)
"""


def reported(script, tmp_path, *args):
    """What a script that forks wrote to the report file named by its first argument."""
    report = tmp_path / "report"
    proc = subprocess.run(
        [sys.executable, "-c", script, str(report), *args],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=900,
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(report.read_text())


def test_children_forked_during_a_flood_of_drops_serve_their_requests(tmp_path):
    # The drop printer is writing when most of these forks happen: no lock it can hold may
    # stay taken in a child, whose own error line and new printer would wait on it for good.
    ends, parent_serves = reported(FORK_IN_FLOOD, tmp_path)
    assert ends == ["served"] * 40 and parent_serves



FORK_WHILE_STORING = FORKED_END + r"""
import json, os, sys, threading, time
from types import SimpleNamespace
from quorvel_sdk.fast.deployment.ood import interceptor as m

m.print = lambda *a: None
m.traceback = SimpleNamespace(print_exc=lambda: None)

class Model:
    def encode(self, text):
        return [0.0]

h = m.ShiftDetectionRequestHandler()
h.MAX_EMBEDDINGS = 10 ** 9  # the live list keeps growing, so every store shows
h.vllm_to_embedding_model_map = {"m": {"text": "T", "image": None}}
h.text_prefixes = {}
h.embedding_models = {"T": Model()}
request = SimpleNamespace(model="m", messages=[{"role": "user", "content": "hi"}] * 4)

def stored():
    lists = h.live_embeddings.get("m")
    return len(lists["text"]["live"]) if lists else 0

stop = threading.Event()
def flood():  # the worker never rests: it is taking from the queue or storing at every fork
    while not stop.is_set():
        h.handle_chat_completion_request(request)
threads = [threading.Thread(target=flood) for _ in range(2)]
for thread in threads:
    thread.start()
ends = []
while len(ends) < 30 and ends.count("served") == len(ends):
    time.sleep(0.01)
    pid = os.fork()
    if pid == 0:
        before = stored()
        h.handle_chat_completion_request(request)
        deadline = time.monotonic() + 15
        while stored() == before and time.monotonic() < deadline:
            time.sleep(0.005)
        os._exit(0 if stored() > before else 3)
    ends.append(forked_end(pid))
stop.set()
for thread in threads:
    thread.join()
with open(sys.argv[1], "w") as report:
    json.dump(ends, report)
"""


def test_children_forked_from_a_busy_handler_store_embeddings(tmp_path):
    # The worker holds the handler's lock, or the queue's, at many of these forks: the
    # child's own worker must still store what the child's requests bring.
    assert reported(FORK_WHILE_STORING, tmp_path) == ["served"] * 30


FORK_MID_EMBEDDING = FORKED_END + r"""
import json, os, queue, sys, threading, time, warnings
from types import SimpleNamespace
from quorvel_sdk.fast.deployment.ood import interceptor as m

report, forker, kind = sys.argv[1:4]
parent = os.getpid()
lines = []
m.print = lines.append
m.traceback = SimpleNamespace(print_exc=lambda: lines.append("<stack trace>"))
entered, release, forked = threading.Event(), threading.Event(), []
request = SimpleNamespace(model="m", messages=[{"role": "user", "content": "hi"}] * 3)

def child():
    # One request of its own, then the queue drained before shutting down.
    h.handle_chat_completion_request(SimpleNamespace(model="m", messages=[{"role": "user", "content": "hi"}]))
    h.live_messages_queue.join()
    with open(report + ".child", "w") as out:
        json.dump([len(h.live_embeddings["m"]["text"]["live"]), [line for line in lines if "[red]" in line]], out)
    os._exit(0)

class SlowModel:
    # The parent's worker is inside its first embedding at the fork; the fork comes from
    # the parent's main thread, or from this embedding itself (on the worker's thread).
    def encode(self, text):
        if os.getpid() == parent and not entered.is_set():
            entered.set()
            if forker == "worker":
                pid = os.fork()
                if pid == 0:
                    threading.Thread(target=child).start()
                    return [0.0]
                forked.append(pid)
            release.wait()
        return [0.0]

class Recording(queue.Queue):
    # A user's subclass that counts its messages as the library does: it records its gets.
    def get(self, *args, **kwargs):
        self.gets = getattr(self, "gets", 0) + 1
        return super().get(*args, **kwargs)

h = m.ShiftDetectionRequestHandler()
h.live_messages_queue = {"Queue": queue.Queue, "Recording": Recording, "LifoQueue": queue.LifoQueue}[kind](16)
h.vllm_to_embedding_model_map = {"m": {"text": "T", "image": None}}
h.text_prefixes = {}
h.embedding_models = {"T": SlowModel()}
warned = []  # what the parent is warned of at the fork
warnings.simplefilter("always")
warnings.showwarning = lambda message, *rest: warned.append(str(message))
h.handle_chat_completion_request(request)  # the worker takes the first of three
assert entered.wait(120)
if forker == "main":
    pid = os.fork()
    if pid == 0:
        child()
    forked.append(pid)
while not forked:
    time.sleep(0.005)
end = forked_end(forked[0])
release.set()
try:
    with open(report + ".child") as got:
        drained = json.load(got)
except FileNotFoundError:
    drained = None
with open(report, "w") as out:
    json.dump([end, drained, warned], out)
"""


# A subclass of the library's queue counts as the library's: a user's that records its gets,
# and the library's own other order.
@pytest.mark.parametrize("forker, stored, kind", [("main", 3, "Queue"), ("worker", 4, "Queue"),
                                                  ("main", 3, "Recording"), ("main", 3, "LifoQueue")])
def test_a_child_forked_while_the_worker_embeds_drains_its_queue(tmp_path, forker, stored, kind):
    # The message the parent's worker holds at the fork is not the child's to finish: its
    # queue counts what it holds (the two the parent's worker had not taken, and its own
    # request's), so `join()` returns once the child's worker has stored them. Where the
    # worker's own embedding forked, the child's worker goes on with that message too and
    # marks it done itself, exactly once.
    assert reported(FORK_MID_EMBEDDING, tmp_path, forker, kind) == ["served", [stored, []], []]


FORK_WITH_OWN_COUNT = r"""
import json, os, queue, sys, warnings
from quorvel_sdk.fast.deployment.ood import interceptor as m

class OwnTaskDone(queue.Queue):
    def task_done(self):
        super().task_done()

class OwnCount(queue.LifoQueue):
    @property
    def unfinished_tasks(self):
        return 0

    @unfinished_tasks.setter
    def unfinished_tasks(self, value):
        pass

h = m.ShiftDetectionRequestHandler()
if sys.argv[1] == "join on the queue":
    h.live_messages_queue.join = lambda: None
else:
    h.live_messages_queue = {"OwnTaskDone": OwnTaskDone, "OwnCount": OwnCount}[sys.argv[1]](16)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    for _ in range(2):
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
print(json.dumps([[w.category.__name__, str(w.message), w.filename == m.__file__] for w in caught]))
"""


@pytest.mark.parametrize("case, kind, own", [
    ("OwnTaskDone", "OwnTaskDone", "`task_done`"),
    ("OwnCount", "OwnCount", "`unfinished_tasks` attribute"),
    ("join on the queue", "Queue", "`join` on the queue itself"),
])
def test_a_queue_that_counts_its_own_way_is_left_to_the_child_and_said_so_once(case, kind, own):
    # Its count is not the library's to renew, so a child's join() may wait for good: the
    # parent hears of it at its first fork, and only then.
    run = subprocess.run([sys.executable, "-c", FORK_WITH_OWN_COUNT, case], capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stderr[-2000:]
    (warning,) = json.loads(run.stdout.splitlines()[-1])
    assert warning[0] == "RuntimeWarning" and warning[2] is True
    assert warning[1].startswith(f"a handler's live_messages_queue is a {kind} that counts unfinished messages "
                                 f"with its own {own}: a forked child keeps that queue as the parent left it")


FORK_WHILE_PRINTING = FORKED_END + r"""
import fcntl, os, sys, threading
from types import SimpleNamespace
from quorvel_sdk.fast.deployment.ood import interceptor as m

folder = sys.argv[1]

class NoWorker(m.ShiftDetectionRequestHandler):
    def start_live_embedding_worker(self):
        pass

class Entered:
    # Standard output, telling when the drop printer has begun a line.
    def __init__(self, stream):
        self.stream, self.entered = stream, threading.Event()

    def write(self, text):
        self.entered.set()
        return self.stream.write(text)

    def flush(self):
        self.entered.set()
        return self.stream.flush()

    def __getattr__(self, name):
        return getattr(self.stream, name)

# Standard output is a full pipe that nobody reads: the printer's first line never ends.
unread, written = os.pipe()
os.dup2(written, 1)
fcntl.fcntl(1, fcntl.F_SETFL, fcntl.fcntl(1, fcntl.F_GETFL) | os.O_NONBLOCK)
try:
    while True:
        os.write(1, b"\n")
except BlockingIOError:
    pass
fcntl.fcntl(1, fcntl.F_SETFL, fcntl.fcntl(1, fcntl.F_GETFL) & ~os.O_NONBLOCK)
sys.stdout = Entered(sys.stdout)
h = NoWorker()
for _ in range(17):
    h.handle_chat_completion_request(SimpleNamespace(model="m", messages=[{"role": "user", "content": "hi"}]))
assert sys.stdout.entered.wait(60)
open(os.path.join(folder, "forking"), "w").close()
pid = os.fork()
if pid == 0:
    # The child writes elsewhere, through the module's own console line.
    sys.stdout = open(os.path.join(folder, "child"), "w")
    sys.stderr = open(os.devnull, "w")
    h.handle_chat_completion_request(SimpleNamespace(model="m", messages=None))
    sys.stdout.flush()
    os._exit(0)
end = forked_end(pid)
with open(os.path.join(folder, "child")) as child:
    printed = child.read()
with open(os.path.join(folder, "ends"), "w") as report:
    report.write(end + ("" if "Error handling chat completion request" in printed else " without its line"))
os._exit(0)
"""


def test_a_fork_goes_on_while_the_printer_waits_on_a_stalled_stdout(tmp_path):
    # The drop printer is stuck in a line on a pipe nobody reads: a fork must not wait for
    # it for good, and the child's own console lines must not wait on the parent's printer.
    proc = subprocess.Popen(
        [sys.executable, "-c", FORK_WHILE_PRINTING, str(tmp_path)],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(tmp_path / "stderr", "w"),
    )
    try:
        forking, ends = tmp_path / "forking", tmp_path / "ends"
        deadline = time.monotonic() + 300  # loading the module's libraries, under load
        while not forking.exists() and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.05)
        assert forking.exists(), (tmp_path / "stderr").read_text()[-2000:]
        deadline = time.monotonic() + 40  # the child has 20 s of it
        while not ends.exists() and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.05)
        assert ends.exists(), "os.fork() did not return"
        assert proc.wait(timeout=60) == 0, (tmp_path / "stderr").read_text()[-2000:]
        assert ends.read_text() == "served"
    finally:
        proc.kill()
        proc.wait()


FAILING_STDOUT = r"""
import os, sys, threading
from types import SimpleNamespace
from quorvel_sdk.fast.deployment.ood import interceptor as m

case = sys.argv[1]
started = []

def first_call(frame, event, arg):  # runs once in every thread started from here on
    started.append(threading.current_thread().name)
    sys.setprofile(None)

class NoWorker(m.ShiftDetectionRequestHandler):
    def start_live_embedding_worker(self):
        pass

class Raising:
    def write(self, text):
        raise OSError("standard output is gone")

    def flush(self):
        pass

if case == "closed file":
    sys.stdout.close()
elif case == "unwritable descriptor":  # as a closed one fails, without the number reused
    os.dup2(os.open(os.devnull, os.O_RDONLY), 1)
else:
    sys.stdout = Raising()
threading.setprofile(first_call)
h = NoWorker()
returned = []

def flood():
    request = SimpleNamespace(model="m", messages=[{"role": "user", "content": "hi"}])
    for _ in range(300):
        h.handle_chat_completion_request(request)
        returned.append(1)

threads = [threading.Thread(target=flood, name="flood") for _ in range(32)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
others = [name for name in started if name != "flood"]
sys.stderr.write(f"RESULT {len(returned)} {len(others)}\n")
"""


@pytest.mark.parametrize("case", ["closed file", "unwritable descriptor", "raising"])
def test_a_failing_stdout_keeps_one_printer_and_reports_each_failure_once(case):
    # 9,584 drops meet an output that refuses every line: one printer survives them all and
    # reports the failure once, instead of a printer dying with a stack trace per drop.
    proc = subprocess.run(
        [sys.executable, "-c", FAILING_STDOUT, case], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600
    )
    # A buffered standard output that cannot be flushed at exit makes the interpreter itself
    # end with 120, as any Python program on that output.
    assert proc.returncode == 0 or (case == "unwritable descriptor" and proc.returncode == 120), proc.stderr[-2000:]
    returned, printers = map(int, re.search(r"RESULT (\d+) (\d+)\n", proc.stderr).groups())
    assert (returned, printers) == (9600, 1)
    errors = re.findall(r"^Traceback \(most recent call last\):\n(?:[ \n].*\n)*(\w+):", proc.stderr, re.M)
    assert errors and len(errors) == len(set(errors)), proc.stderr[-3000:]
    assert "Exception in thread" not in proc.stderr


PENDING_AT_EXIT = r"""
import atexit, sys, threading, time
from types import SimpleNamespace
from quorvel_sdk.fast.deployment.ood import interceptor as m

class NoWorker(m.ShiftDetectionRequestHandler):
    def start_live_embedding_worker(self):
        pass

class SlowFirstLine:
    # The printer's first line is written only as the process exits, and slowly.
    def __init__(self, stream):
        self.stream, self.entered, self.release = stream, threading.Event(), threading.Event()

    def write(self, text):
        if not self.entered.is_set():
            self.entered.set()
            self.release.wait()
            time.sleep(0.2)
        return self.stream.write(text)

    def flush(self):
        self.stream.flush()

sys.stdout = slow = SlowFirstLine(sys.stdout)
atexit.register(slow.release.set)  # runs before the module's own exit hook
h = NoWorker()
message = SimpleNamespace(model="m", messages=[{"role": "user", "content": "hi"}])
for _ in range(17):
    h.handle_chat_completion_request(message)
assert slow.entered.wait(60)
for _ in range(99):  # dropped while the printer is still writing the first notice
    h.handle_chat_completion_request(message)
"""


def test_drops_not_yet_announced_at_exit_are_counted_in_one_last_line():
    proc = subprocess.run([sys.executable, "-c", PENDING_AT_EXIT], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    notices = [line for line in proc.stdout.splitlines() if line.strip()]
    assert notices == [
        "Live messages queue is full. Dropping message.",
        "Live messages queue is full. Dropped 99 messages.",
    ]


BEFORE_IMPORT = r"""
import json, queue, threading
seen = []

def watch(cls, name):
    original = getattr(cls, name)
    def watched(self, *args, **kwargs):
        seen.append(name)
        return original(self, *args, **kwargs)
    setattr(cls, name, watched)

for name in ("put_nowait", "put", "_put", "_qsize"):
    watch(queue.Queue, name)
for name in ("__enter__", "__exit__", "notify", "_is_owned"):
    watch(threading.Condition, name)
from quorvel_sdk.fast.deployment.ood.interceptor import ShiftDetectionRequestHandler
h = ShiftDetectionRequestHandler()
seen.clear()
h.add_live_message({})
print(json.dumps([sorted(set(seen)), h.live_messages_queue.qsize()]))
"""


def test_methods_replaced_before_the_import_see_the_put():
    # A tracer installed before the module loads (sitecustomize, a conftest) replaced the
    # library's methods: they are not the library's own, so each must see the put.
    proc = subprocess.run([sys.executable, "-c", BEFORE_IMPORT], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    seen, size = json.loads(proc.stdout.splitlines()[-1])
    assert seen == ["__enter__", "__exit__", "_is_owned", "_put", "_qsize", "notify", "put", "put_nowait"]
    assert size == 1


def watched_field(name, log, shown=None):
    """A property standing for the instance field `name`, logging each access."""
    key = "_watched_" + name

    def read(self):
        log.append((id(self), "get", name))
        fields = self.__dict__  # queues made before the property keep their own field
        return shown if shown is not None else fields[key] if key in fields else fields[name]

    def write(self, value):
        log.append((id(self), "set", name))
        self.__dict__[key] = value

    return property(read, write)


def logging_setattr(log):
    def __setattr__(self, name, value):
        log.append((id(self), "set", name))
        object.__setattr__(self, name, value)

    return __setattr__


def logging_getattribute(log):
    def __getattribute__(self, name):
        log.append((id(self), "get", name))
        return object.__getattribute__(self, name)

    return __getattribute__


ACCESS_CASES = {
    "Queue.__setattr__": (queue.Queue, lambda log: {"__setattr__": logging_setattr(log)}),
    "Queue.__getattribute__": (queue.Queue, lambda log: {"__getattribute__": logging_getattribute(log)}),
    "Condition.__getattribute__": (threading.Condition, lambda log: {"__getattribute__": logging_getattribute(log)}),
    "maxsize property": (queue.Queue, lambda log: {"maxsize": watched_field("maxsize", log, shown=1)}),
    **{
        f"{name} property": (queue.Queue, lambda log, name=name: {name: watched_field(name, log)})
        for name in ("unfinished_tasks", "queue", "not_full", "not_empty")
    },
}


@pytest.mark.parametrize("case", ACCESS_CASES)
def test_attribute_access_the_library_does_not_define_takes_the_python_put(out, monkeypatch, case):
    # The native put reads and writes the queue's fields itself: with attribute access of
    # anyone else's on the classes involved, every put must take the Python road and do
    # exactly what put_nowait does there.
    owner, patches = ACCESS_CASES[case]
    log = []
    for name, value in patches(log).items():
        monkeypatch.setattr(owner, name, value, raising=False)

    def three_puts(q, put):
        ours = {id(q), id(object.__getattribute__(q, "not_full")), id(object.__getattribute__(q, "not_empty"))}
        del log[:]
        lines = [line for n in range(3) for line in put(q, {"n": n})]
        seen = [entry[1:] for entry in log if entry[0] in ours]
        return seen, lines, q.qsize(), q.unfinished_tasks

    def native(q, message):
        out.clear()
        h.add_live_message(message)
        return list(out)

    def python_road(q, message):
        try:
            q.put_nowait(message)
        except queue.Full:
            return [FULL]
        except Exception as e:
            return ["[red]Error adding live message:[/red] " + str(e), TRACE]
        return []

    h = ShiftDetectionRequestHandler()
    seen, lines, size, unfinished = three_puts(h.live_messages_queue, native)
    expected = three_puts(queue.Queue(maxsize=16), python_road)
    drops = dropped(expected[1])
    lines += [line for line in settled(out, drops) if line == FULL]
    assert (seen, sorted(lines), size, unfinished) == (expected[0], sorted(expected[1]), *expected[2:])
    assert expected[0] and (drops == 2 if case == "maxsize property" else drops == 0)


# ---------------------------------------------------------------- the real worker


def test_real_worker_embeds_text_and_images_without_blocking_requests(models, out):
    from sentence_transformers import SentenceTransformer

    h = ShiftDetectionRequestHandler()
    h.init_models({"served": models["recipe"]})
    assert out == []
    assert set(h.embedding_models) == {models["text_model"], models["image_model"]}
    assert set(h.train_test_embeddings["served"]) == {"text", "image"}

    # Hold the worker inside its first text embedding to show the request path never waits.
    text_model = h.embedding_models[models["text_model"]]
    entered, release = threading.Event(), threading.Event()

    class Held:
        def encode(self, value):
            entered.set()
            release.wait(60)
            return text_model.encode(value)

    h.embedding_models = {**h.embedding_models, models["text_model"]: Held()}
    image = {"type": "image_url", "image_url": {"url": png_data_url(colour=(10, 200, 30))}}
    first = SimpleNamespace(model="served", messages=[{"role": "user", "content": [{"type": "text", "text": "describe this"}, image]}])
    h.handle_chat_completion_request(first)
    assert entered.wait(60)
    burst = request(20, model="served")
    h.handle_chat_completion_request(burst)  # returns although the worker is stuck
    assert not release.is_set() and h.live_messages_queue.qsize() == 16 and settled(out, 4).count(FULL) == 4
    release.set()

    deadline = time.monotonic() + 120
    while h.live_messages_queue.unfinished_tasks and time.monotonic() < deadline:
        time.sleep(0.02)
    texts, images = live(h, "served", "text"), live(h, "served", "image")
    assert len(texts) == 17 and len(images) == 1
    reference = SentenceTransformer(models["text_model"], backend="onnx")
    assert np.allclose(texts[0], reference.encode("query: describe this"), atol=1e-5)
    assert np.allclose(texts[1], reference.encode("query: m0"), atol=1e-5)
    assert isinstance(texts[0], list) and len(texts[0]) == 16 and len(images[0]) == 16
    assert not any(line.startswith("[red]Error") for line in out)
