"""Operations the three layer scorers share: construction, layer lookup, hook installation
and removal, the counting data pass under its progress display, and its error handling;
the modules' load-time logging set-up and their demonstrations."""

import logging
import subprocess
import sys
import warnings

import pytest
import torch
from torch import nn

from quorvel_sdk.fast.train.layer_scorer import gradient, lumquist, magnitude

GRADIENT = "quorvel_sdk.fast.train.layer_scorer.gradient"
LUMQUIST = "quorvel_sdk.fast.train.layer_scorer.lumquist"

# Full backward hooks warn when no input of a hooked module requires gradients.
pytestmark = pytest.mark.filterwarnings("ignore:Full backward hook")


class Net(nn.Module):
    """Two linear layers inside a container, so paths step through numbered children."""

    def __init__(self):
        super().__init__()
        self.seq = nn.Sequential(nn.Linear(4, 3), nn.Linear(3, 2))
        self.calls = 0

    def forward(self, x):
        self.calls += 1
        y = self.seq(x)
        return (y.pow(2).sum(),)


class FakeProgress:
    """Stands in for rich's Progress and records what the pass asks of it."""

    made = []

    def __init__(self, *columns, **kwargs):
        self.columns, self.kwargs, self.tasks, self.advances = columns, kwargs, [], 0
        self.entered = self.exited = False
        FakeProgress.made.append(self)

    def __enter__(self):
        self.entered = True
        return self

    def __exit__(self, *exc):
        self.exited = True
        return False

    def add_task(self, *args, **kwargs):
        self.tasks.append((args, kwargs))
        return 7

    def update(self, task, **kwargs):
        assert task == 7 and kwargs == {"advance": 1}
        self.advances += 1


@pytest.fixture
def fake_progress(monkeypatch):
    FakeProgress.made = []
    for module in (gradient, lumquist, magnitude):
        monkeypatch.setattr(module, "Progress", FakeProgress)
    return FakeProgress.made


def counting(n, drawn):
    for _ in range(n):
        drawn.append(1)
        yield {"x": torch.randn(2, 4)}


HOOKED = [gradient.LayerOutputSensitivity, lumquist.ForwardOnlyLayerSelector]
ALL = HOOKED + [magnitude.LayerScorerParamMagnitude]
DESCRIPTIONS = {
    gradient.LayerOutputSensitivity: "[cyan]Computing output sensitivities...",
    lumquist.ForwardOnlyLayerSelector: "[cyan]Computing layer importance metrics...",
    magnitude.LayerScorerParamMagnitude: "[cyan]Processing (param-based, no actual forward pass)...",
}


def installed(model):
    return sum(len(m._forward_hooks) + len(m._backward_hooks) for m in model.modules())


@pytest.mark.parametrize("cls", ALL)
def test_construction(cls):
    model, layers = Net(), ["seq.0"]
    scorer = cls(model, layers)
    assert scorer.model is model and scorer.selected_layers is layers and scorer.batch_size == 1
    assert type(scorer).__mro__ == (cls, object)
    for args, kwargs, message in [
        ((model, ("seq.0",)), {}, "Argument 'selected_layers' has incorrect type (expected list, got tuple)"),
        ((model, None), {}, "Argument 'selected_layers' has incorrect type (expected list, got NoneType)"),
        ((model, []), {"batch_size": True}, "Argument 'batch_size' has incorrect type (expected int, got bool)"),
        ((model, []), {"batch_size": 2.0}, "Argument 'batch_size' has incorrect type (expected int, got float)"),
    ]:
        with pytest.raises(TypeError) as info:
            cls(*args, **kwargs)
        assert str(info.value) == message
    with pytest.raises(TypeError, match="unexpected keyword argument 'rank'"):
        cls(model, [], rank=2)


@pytest.mark.parametrize("cls", HOOKED)
def test_accum_dtype_default_and_fields(cls):
    scorer = cls(model=Net(), selected_layers=[], batch_size=3, accum_dtype=torch.float16)
    assert (scorer.batch_size, scorer.accum_dtype, scorer.hooks) == (3, torch.float16, [])
    assert cls(Net(), []).accum_dtype is torch.float32


@pytest.mark.parametrize("cls", ALL)
def test_get_module(cls):
    model = Net()
    scorer = cls(model, [])
    assert scorer._get_module("seq.1") is model.seq[1]
    assert scorer._get_module("seq.1.weight") is model.seq[1].weight
    with pytest.raises(AttributeError, match="has no attribute 'nope'"):
        scorer._get_module("seq.nope")
    with pytest.raises(AttributeError):
        scorer._get_module("seq..0")  # empty pieces stay pieces
    with pytest.raises(TypeError, match=r"Argument 'name' has incorrect type \(expected str, got int\)"):
        scorer._get_module(0)


@pytest.mark.parametrize("cls", HOOKED)
def test_register_hooks_logs_and_skips_unresolvable_paths(cls, caplog):
    model = Net()
    scorer = cls(model, ["seq.0", "seq.typo", "seq.1.weight", "seq.1"])
    with caplog.at_level(logging.ERROR):
        scorer.register_hooks()
    records = [(r.name, r.levelno, r.getMessage()) for r in caplog.records]
    module = cls.__module__
    assert records[0] == (module, logging.ERROR, "Error registering hook for seq.typo: 'Sequential' object has no attribute 'typo'")
    assert records[1][2].startswith("Error registering hook for seq.1.weight: ")
    assert len(records) == 2
    assert len(scorer.hooks) == 2 and installed(model) == 2
    scorer.register_hooks()  # a second call adds a second set
    assert installed(model) == 4
    scorer.remove_hooks()
    scorer.remove_hooks()
    assert scorer.hooks == [] and installed(model) == 0


class Handle:
    def __init__(self, log, fail=False):
        self.log, self.fail = log, fail

    def remove(self):
        self.log.append(self)
        if self.fail:
            raise RuntimeError("cannot remove")


@pytest.mark.parametrize("cls", HOOKED)
def test_installer_checks_and_failing_removal(cls):
    model = Net()
    scorer = cls(model, [])
    installer = getattr(scorer, "_register_hooks" if cls is gradient.LayerOutputSensitivity else "_register_hook")
    with pytest.raises(TypeError, match=r"Argument 'layer_name' has incorrect type \(expected str, got int\)"):
        installer(model.seq[0], 0)
    with pytest.raises(AttributeError):
        installer(object(), "x")
    assert scorer.hooks == []
    removed = []
    handles = [Handle(removed), Handle(removed, fail=True), Handle(removed)]
    scorer.hooks = list(handles)
    with pytest.raises(RuntimeError, match="cannot remove"):
        scorer.remove_hooks()
    assert removed == handles[:2] and scorer.hooks == handles


@pytest.mark.parametrize("cls", HOOKED)
def test_other_errors_while_hooking_reach_the_caller_unlogged(cls, caplog):
    model = Net()
    scorer = cls(model, ["seq.0", 5, "seq.1"])
    with pytest.raises(TypeError, match="Argument 'name'"):
        scorer.process_data([{"x": torch.randn(1, 4)}], num_samples=1)
    assert caplog.records == []
    assert len(scorer.hooks) == 1 and installed(model) == 1


@pytest.mark.parametrize("cls", HOOKED)
@pytest.mark.parametrize("items, num_samples, drawn, processed", [(10, 3, 4, 3), (10, 0, 1, 0), (10, -2, 1, 0), (2, 5, 2, 2), (3, 3, 3, 3)])
def test_data_pass_counts(cls, items, num_samples, drawn, processed, fake_progress):
    model = Net()
    scorer = cls(model, ["seq.0", "seq.1"])
    seen = []
    scorer.process_data(loader=counting(items, seen), num_samples=num_samples)
    assert (len(seen), model.calls) == (drawn, processed)
    (progress,) = fake_progress
    assert progress.kwargs == {} and progress.entered and progress.exited
    assert [type(c).__name__ for c in progress.columns] == ["TextColumn", "BarColumn", "TaskProgressColumn", "TimeRemainingColumn"]
    assert progress.columns[0].text_format == "[progress.description]{task.description}"
    assert progress.tasks == [((DESCRIPTIONS[cls],), {"total": num_samples})]
    assert progress.advances == processed
    assert installed(model) == 0 and scorer.hooks == []


def test_magnitude_data_pass_counts_without_the_model(fake_progress):
    scorer = magnitude.LayerScorerParamMagnitude(None, ["anything"])
    seen = []
    scorer.process_data(counting(10, seen), 3)
    assert len(seen) == 4 and fake_progress[0].advances == 3
    assert fake_progress[0].tasks == [((DESCRIPTIONS[magnitude.LayerScorerParamMagnitude],), {"total": 3})]
    scorer.process_data(["not", "maps"], num_samples=5)
    assert fake_progress[1].advances == 2


@pytest.mark.parametrize("cls", ALL)
@pytest.mark.parametrize("bad", [True, 5.0, None])
def test_num_samples_must_be_an_int(cls, bad, fake_progress):
    model = Net()
    with pytest.raises(TypeError) as info:
        cls(model, ["seq.0"]).process_data([], bad)
    assert str(info.value) == f"Argument 'num_samples' has incorrect type (expected int, got {type(bad).__name__})"
    assert installed(model) == 0 and fake_progress == []


class Failing(Net):
    def __init__(self, error):
        super().__init__()
        self.error = error

    def forward(self, x):
        self.seq(x)
        raise self.error


@pytest.mark.parametrize("cls", HOOKED)
def test_failure_in_the_pass_is_logged_and_raised_as_is(cls, caplog, fake_progress):
    error = ValueError("boom")
    model = Failing(error)
    scorer = cls(model, ["seq.0", "seq.1"])
    with pytest.raises(ValueError) as info:
        scorer.process_data([{"x": torch.randn(1, 4)}], num_samples=1)
    assert info.value is error
    assert [(r.name, r.getMessage()) for r in caplog.records] == [(cls.__module__, "Error during processing: boom")]
    assert installed(model) == 0 and scorer.hooks == [] and fake_progress[0].exited


@pytest.mark.parametrize("cls", HOOKED)
def test_batch_that_is_not_a_map_fails_in_the_guarded_section(cls, caplog):
    model = Net()
    with pytest.raises(AttributeError):
        cls(model, ["seq.0"]).process_data([None], num_samples=1)
    assert caplog.records[0].getMessage() == "Error during processing: 'NoneType' object has no attribute 'items'"
    assert installed(model) == 0


@pytest.mark.parametrize("cls", HOOKED)
def test_interrupt_passes_unlogged_and_hooks_go(cls, caplog):
    model = Failing(KeyboardInterrupt())
    scorer = cls(model, ["seq.0"])
    with pytest.raises(KeyboardInterrupt):
        scorer.process_data([{"x": torch.randn(1, 4)}], num_samples=1)
    assert caplog.records == [] and installed(model) == 0


@pytest.mark.parametrize("cls", HOOKED)
def test_model_without_parameters_fails_before_the_pass(cls, caplog, fake_progress):
    model = nn.Sequential(nn.ReLU(), nn.ReLU())
    scorer = cls(model, ["0", "1"])
    with pytest.raises(StopIteration):
        scorer.process_data([{"x": torch.randn(1)}], num_samples=1)
    assert caplog.records == [] and fake_progress == []
    assert len(scorer.hooks) == 2 and installed(model) == 2
    scorer.remove_hooks()
    assert installed(model) == 0


class MapLike:
    """A mapping that is not a dict: items(), keys(), item access and assignment."""

    def __init__(self, data):
        self.data = data

    def items(self):
        return list(self.data.items())

    def keys(self):
        return self.data.keys()

    def __getitem__(self, key):
        return self.data[key]

    def __setitem__(self, key, value):
        self.data[key] = value


class Recorder(nn.Module):
    def __init__(self):
        super().__init__()
        self.lin = nn.Linear(2, 2)
        self.seen = []

    def forward(self, x, tag=None, extra=None):
        self.seen.append((x, tag, extra))
        return (self.lin(x).sum(),)


class MovedTensor(torch.Tensor):
    """Records the device moves a batch value receives."""

    moves = []

    def to(self, *args, **kwargs):
        MovedTensor.moves.append((args, kwargs))
        return torch.Tensor.to(self, *args, **kwargs)


@pytest.mark.parametrize("cls", HOOKED)
def test_batch_values_move_in_place(cls):
    model = Recorder()
    x = torch.ones(1, 2).as_subclass(MovedTensor)
    MovedTensor.moves = []
    batch = MapLike({"x": x, "tag": "text", "extra": [1, 2]})
    cls(model, ["lin"]).process_data([batch], num_samples=1)
    # The first move is the device move (the forward-only hook converts its captures later).
    assert MovedTensor.moves[0] == ((torch.device("cpu"),), {"non_blocking": True})
    (seen,) = model.seen
    assert seen[1:] == ("text", [1, 2]) and batch.data["x"] is seen[0]


def test_demonstrations_run_through_the_launcher():
    for module, order in [("gradient", ["layer2", "layer1"]), ("lumquist", ["layer1", "layer2"])]:
        run = subprocess.run([sys.executable, "-m", "quorvel_sdk.fast", f"train.layer_scorer.{module}"],
                             capture_output=True, text=True, timeout=240)
        # No upstream warning either: the hooks have nothing to complain about in this model.
        assert (run.returncode, run.stderr) == (0, "")
        lines = run.stdout.splitlines()
        start = lines.index("Layer Sensitivity Scores:")
        scores = lines[start + 1:]
        assert [line.split(":")[0] for line in scores] == [f"  {name}" for name in order]
        for line in scores:
            assert line.split(": ", 1)[1].startswith("{'sensitivity': ")
            float(line.split("'sensitivity': ")[1].rstrip("}"))


DEMO_PARTS = r"""
import contextlib, io, sys, torch, warnings
warnings.simplefilter("ignore")
from quorvel_sdk.fast.train.layer_scorer import gradient as m
assert not hasattr(m, "DummyModel") and not hasattr(m, "dummy_pallwick")
with contextlib.redirect_stdout(io.StringIO()):
    m._main()
print(type(m.estimator).__name__, m.estimator.accum_dtype, m.estimator.batch_size, list(m.scores), m.layer, m.score is m.scores[m.layer], m.model is m.estimator.model)
batches = list(m.dummy_pallwick(2, 3))
print(len(batches), [list(b) for b in batches], [tuple(b["x"].shape) for b in batches])
for args in [(2.0, 3), (2, True)]:
    try:
        m.dummy_pallwick(*args)
    except TypeError as e:
        print(e)
out = m.DummyModel()(x=torch.ones(1, 10))
print(type(out) is type, out.__name__, out.loss.dim(), out is not m.DummyModel()(x=torch.ones(1, 10)))
model = m.DummyModel()
with torch.no_grad():
    model.layer2.weight.zero_(); model.layer2.bias.fill_(1.0)
print(model(torch.randn(3, 10)).loss.item())
print(m.DummyModel.forward.__doc__, m.DummyModel.__init__.__doc__, isinstance(model, torch.nn.Module))
"""


def test_demonstration_parts():
    run = subprocess.run([sys.executable, "-c", DEMO_PARTS], capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "LayerOutputSensitivity torch.float16 1 ['layer2', 'layer1'] layer1 True True"
    assert lines[1] == "2 [['x'], ['x']] [(3, 10), (3, 10)]"
    assert lines[2] == "Argument 'num_batches' has incorrect type (expected int, got float)"
    assert lines[3] == "Argument 'batch_size' has incorrect type (expected int, got bool)"
    assert lines[4] == "True Out 0 True"
    assert lines[5] == "0.0"
    assert lines[6] == "DummyModel.forward(self, x) DummyModel.__init__(self) True"


LOAD = r"""
import importlib, logging, sys
if sys.argv[1] == "configured":
    logging.basicConfig(level=logging.WARNING, handlers=[logging.StreamHandler(sys.stdout)])
root = logging.getLogger()
for name in sys.argv[2:]:
    m = importlib.import_module("quorvel_sdk.fast.train.layer_scorer." + name)
    print(name, root.level, len(root.handlers), getattr(m, "logger", None) and m.logger.name, hasattr(m, "DummyModel"))
"""


def test_loading_configures_logging_only_when_unconfigured():
    cases = [
        (["fresh", "magnitude", "gradient"], [f"magnitude 30 0 None False", f"gradient 20 1 {GRADIENT} False"]),
        (["fresh", "lumquist"], [f"lumquist 20 1 {LUMQUIST} False"]),
        (["configured", "gradient", "lumquist"], [f"gradient 30 1 {GRADIENT} False", f"lumquist 30 1 {LUMQUIST} False"]),
    ]
    for args, expected in cases:
        run = subprocess.run([sys.executable, "-c", LOAD, *args], capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        assert run.stdout.splitlines() == expected and run.stderr == ""


def test_lumquist_alias():
    assert lumquist.LayerOutputSensitivity is lumquist.ForwardOnlyLayerSelector
    scorer = lumquist.LayerOutputSensitivity(model=Net(), selected_layers=["seq.0"])
    assert type(scorer) is lumquist.ForwardOnlyLayerSelector
    assert gradient.LayerOutputSensitivity is not lumquist.LayerOutputSensitivity
