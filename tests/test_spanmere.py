import inspect
import json
import logging
import subprocess
import sys
from collections.abc import MutableMapping

import pytest
import torch
from torch import nn

from quorvel_sdk.fast.train.rank import spanmere
from quorvel_sdk.fast.train.rank.spanmere import EmpiricalRankEstimator4Bit, update_stats_diag

LOGGER = "quorvel_sdk.fast.train.rank.spanmere"


def one_shot(rows):
    """Mean and sum of squared deviations per feature, in double precision."""
    rows = rows.double()
    mean = rows.mean(dim=0)
    return mean, ((rows - mean) ** 2).sum(dim=0)


def streamed(blocks, dtype=torch.float32):
    count, mean, m2 = 0, None, None
    for block in blocks:
        count, mean, m2 = update_stats_diag(count, mean, m2, block.to(dtype))
    return count, mean, m2


def log_lines(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


class Stack(nn.Module):
    """Layers that run in the order second, first (the reverse of their attribute order)."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.first = nn.Linear(6, 3)
        self.blocks = nn.ModuleList([nn.Linear(4, 6)])
        self.calls = []

    def forward(self, x, tag=None):
        self.calls.append(tag)
        return self.first(self.blocks[0](x))


class Recorder:
    """Stands in for rich's Progress: records how the display is driven."""

    made = []

    def __init__(self, *columns, **options):
        self.columns, self.options, self.events = columns, options, []
        Recorder.made.append(self)

    def __enter__(self):
        self.events.append("enter")
        return self

    def __exit__(self, *exc):
        self.events.append("exit")
        return False

    def add_task(self, description, total=None):
        self.events.append(("add_task", description, total))
        return 3

    def update(self, task, **fields):
        self.events.append(("update", task, fields))


@pytest.fixture
def recorder(monkeypatch):
    Recorder.made = []
    monkeypatch.setattr(spanmere, "Progress", Recorder)
    return Recorder


# ---------------------------------------------------------------- module and class


def test_loading_configures_an_unconfigured_root_logger_only():
    code = (
        "import logging, sys\n"
        "if sys.argv[1] == 'configured': logging.basicConfig(level=logging.WARNING)\n"
        "from quorvel_sdk.fast.train.rank import spanmere\n"
        "root = logging.getLogger()\n"
        "print(logging.getLevelName(root.level), len(root.handlers), spanmere.logger.name)\n"
        "names = list(vars(spanmere))\n"
        "print(names.index('update_stats_diag') < names.index('EmpiricalRankEstimator4Bit'))\n"
    )
    for mode, level in (("fresh", "INFO"), ("configured", "WARNING")):
        out = subprocess.run([sys.executable, "-c", code, mode], capture_output=True, text=True, check=True).stdout
        assert out.split() == [level, "1", LOGGER, "True"]


def test_construction_fields_and_signatures():
    model, layers = nn.Linear(2, 2), ["a"]
    est = EmpiricalRankEstimator4Bit(model=model, selected_layers=layers)
    assert list(vars(est)) == ["model", "selected_layers", "min_rank", "max_rank", "max_activations",
                               "accum_dtype", "online_stats", "hooks"]
    assert est.model is model and est.selected_layers is layers
    assert (est.min_rank, est.max_rank, est.max_activations, est.accum_dtype) == (4, 128, 10000, torch.float32)
    assert est.online_stats == {} and est.hooks == [] and model._forward_hooks == {}
    assert type(est).__mro__ == (EmpiricalRankEstimator4Bit, object)
    assert str(inspect.signature(EmpiricalRankEstimator4Bit)) == (
        "(model, selected_layers, min_rank=4, max_rank=128, max_activations=10000, accum_dtype=torch.float32)")
    assert str(inspect.signature(update_stats_diag)) == "(count, mean, M2_diag, x)"
    assert str(inspect.signature(EmpiricalRankEstimator4Bit._analyze_online_stats)) == "(self, stats, eps=1e-08)"
    assert EmpiricalRankEstimator4Bit._get_module.__doc__ == "Retrieve the module recursively by its name."
    assert EmpiricalRankEstimator4Bit.estimate_rank.__doc__.splitlines() == [
        "Estimate the required rank based on the online collected activation patterns.",
        "Returns both per-layer statistics and global metrics."]


@pytest.mark.parametrize(
    "call, arg, expected, got",
    [
        (lambda: EmpiricalRankEstimator4Bit(None, ("a",)), "selected_layers", "list", "tuple"),
        (lambda: EmpiricalRankEstimator4Bit(None, None), "selected_layers", "list", "NoneType"),
        (lambda: EmpiricalRankEstimator4Bit(None, [], min_rank=True), "min_rank", "int", "bool"),
        (lambda: EmpiricalRankEstimator4Bit(None, [], max_rank=8.0), "max_rank", "int", "float"),
        (lambda: EmpiricalRankEstimator4Bit(None, [], max_activations="9"), "max_activations", "int", "str"),
        (lambda: EmpiricalRankEstimator4Bit(None, [])._get_module(None), "name", "str", "NoneType"),
        (lambda: EmpiricalRankEstimator4Bit(None, [])._register_hooks(nn.ReLU(), 1), "layer_name", "str", "int"),
        (lambda: EmpiricalRankEstimator4Bit(None, [])._update_online_stats(b"a", torch.ones(1, 2)), "layer_name", "str", "bytes"),
        (lambda: EmpiricalRankEstimator4Bit(None, []).process_data([], 2.0), "num_samples", "int", "float"),
        (lambda: EmpiricalRankEstimator4Bit(None, [])._analyze_online_stats([]), "stats", "dict", "list"),
        (lambda: update_stats_diag(True, None, None, torch.ones(1, 2)), "count", "int", "bool"),
        (lambda: update_stats_diag(1.0, None, None, torch.ones(1, 2)), "count", "int", "float"),
        (lambda: update_stats_diag(None, None, None, torch.ones(1, 2)), "count", "int", "NoneType"),
    ],
)
def test_arguments_of_the_wrong_type(call, arg, expected, got):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == f"Argument '{arg}' has incorrect type (expected {expected}, got {got})"


# ---------------------------------------------------------------- hooks


def test_layer_lookup_and_hook_registration(caplog):
    model = Stack()
    est = EmpiricalRankEstimator4Bit(model, ["blocks.0", "blocks.7", "first.weight", "first..x", "first"])
    assert est._get_module("blocks.0") is model.blocks[0]
    with pytest.raises(AttributeError):
        est._get_module("")
    with caplog.at_level(logging.ERROR, LOGGER):
        est.register_hooks()
    assert len(est.hooks) == 2 and len(model.blocks[0]._forward_hooks) == 1 and len(model.first._forward_hooks) == 1
    lines = log_lines(caplog, logging.ERROR)
    assert len(lines) == 3
    assert lines[0] == "Error registering hook for blocks.7: 'ModuleList' object has no attribute '7'"
    assert lines[1].startswith("Error registering hook for first.weight: ") and "register_forward_hook" in lines[1]
    assert lines[2].startswith("Error registering hook for first..x: ")

    handles = est.hooks
    est.remove_hooks()
    est.remove_hooks()
    assert handles == [] and est.hooks == [] and model.first._forward_hooks == {}


def test_a_path_that_is_not_text_stops_the_hooking_unlogged(caplog):
    model = Stack()
    est = EmpiricalRankEstimator4Bit(model, ["first", 3, "blocks.0"])
    with caplog.at_level(logging.ERROR, LOGGER), pytest.raises(TypeError):
        est.process_data([{"x": torch.ones(1, 4)}], num_samples=1)
    assert log_lines(caplog, logging.ERROR) == [] and len(est.hooks) == 1


# ---------------------------------------------------------------- data pass


def counting(batches, drawn):
    for batch in batches:
        drawn.append(batch)
        yield batch


@pytest.mark.parametrize("available, num_samples, drawn, run", [(5, 3, 4, 3), (2, 4, 2, 2), (0, 3, 0, 0), (3, 0, 1, 0), (3, -2, 1, 0)])
def test_data_pass_counts_batches(recorder, available, num_samples, drawn, run):
    model = Stack()
    est = EmpiricalRankEstimator4Bit(model, ["first"])
    batches = [{"x": torch.randn(2, 5, 4), "tag": i} for i in range(available)]
    seen = []
    assert est.process_data(counting(batches, seen), num_samples=num_samples) is None
    assert (len(seen), model.calls) == (drawn, list(range(run)))
    assert est.hooks == [] and model.first._forward_hooks == {}
    assert est.online_stats.get("first", {"count": 0})["count"] == 10 * run
    progress = recorder.made[0]
    assert [type(c).__name__ for c in progress.columns] == ["TextColumn", "BarColumn", "TaskProgressColumn", "TimeRemainingColumn"]
    assert progress.columns[0].text_format == "[progress.description]{task.description}" and progress.options == {}
    assert progress.events == ["enter", ("add_task", "[cyan]Collecting activation patterns...", num_samples)] + [
        ("update", 3, {"advance": 1})] * run + ["exit"]


class Batch(MutableMapping):
    def __init__(self, **items):
        self.data = dict(items)

    def __getitem__(self, key):
        return self.data[key]

    def __setitem__(self, key, value):
        self.data[key] = value

    def __delitem__(self, key):
        del self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


def test_batches_move_in_place_and_reach_the_model_as_keywords():
    received = []

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.layer = nn.Linear(4, 4)

        def forward(self, **kwargs):
            received.append(kwargs)
            assert not torch.is_grad_enabled()
            return self.layer(kwargs["x"])

    x, tags = torch.ones(3, 4), ["a", "b"]
    plain = {"x": x, "tags": tags, "n": 7}
    other = Batch(x=torch.ones(3, 4), tags=tags)
    EmpiricalRankEstimator4Bit(Model(), ["layer"]).process_data([plain, other], num_samples=2)
    assert plain["x"] is x and plain["tags"] is tags  # already on the device: the same tensor
    assert received[0] == {"x": x, "tags": tags, "n": 7} and received[0] is not plain
    assert type(received[1]) is dict and received[1]["tags"] is tags and isinstance(other, Batch)


class Transposing(nn.Module):
    def forward(self, x):
        return x.transpose(0, 1)


class Pair(nn.Module):
    def forward(self, x):
        return x * 2, "extra"


def test_layer_outputs_become_rows_of_features():
    model = nn.Sequential(nn.Identity(), Transposing(), Pair())
    model.register_parameter("w", nn.Parameter(torch.zeros(1)))  # the pass reads the device of one
    est = EmpiricalRankEstimator4Bit(model, ["0", "1", "2"])
    blocks = [torch.randn(2, 5, 8), torch.randn(3, 4, 8)]
    est.process_data([{"input": b} for b in blocks], num_samples=2)
    rows = torch.cat([b.reshape(-1, 8) for b in blocks])
    for name, scale in (("0", 1), ("1", 1), ("2", 2)):
        record = est.online_stats[name]
        assert list(record) == ["count", "mean", "M2_diag"] and record["count"] == 22
        mean, m2 = one_shot(rows * scale)
        torch.testing.assert_close(record["mean"].double(), mean, rtol=1e-6, atol=1e-6)
        torch.testing.assert_close(record["M2_diag"].double(), m2, rtol=1e-5, atol=1e-5)


def test_records_follow_the_order_layers_first_run_in_their_dtype():
    model = Stack()
    est = EmpiricalRankEstimator4Bit(model, ["first", "blocks.0"], accum_dtype=torch.float64)
    est.process_data([{"x": torch.randn(1, 4)}], num_samples=1)
    assert list(est.online_stats) == ["blocks.0", "first"]
    assert est.online_stats["first"]["mean"].dtype == torch.float64 and est.online_stats["first"]["mean"].shape == (3,)
    # A second pass continues the same statistics.
    est.process_data([{"x": torch.randn(1, 4)}], num_samples=1)
    assert est.online_stats["first"]["count"] == 2


def test_first_single_row_and_empty_blocks():
    layer = nn.Identity()
    est = EmpiricalRankEstimator4Bit(None, [])
    est._register_hooks(layer, "L")
    layer(torch.zeros(0, 3))
    record = est.online_stats["L"]
    assert record["count"] == 0 and record["mean"].tolist() == [0.0] * 3 and record["M2_diag"].tolist() == [0.0] * 3
    layer(torch.tensor([[1.0, 2.0, 3.0]]))
    assert est.online_stats["L"] is record and record["count"] == 1
    assert record["mean"].tolist() == [1.0, 2.0, 3.0] and record["M2_diag"].tolist() == [0.0] * 3


def test_row_cap_takes_one_random_subset_from_the_default_generator():
    torch.manual_seed(5)
    blocks = [torch.randn(4096, 6) for _ in range(4)]
    layer = nn.Identity()
    est = EmpiricalRankEstimator4Bit(None, [])
    est._register_hooks(layer, "L")
    counts = []
    torch.manual_seed(11)
    for block in blocks:
        layer(block)
        counts.append(est.online_stats["L"]["count"])
    assert counts == [4096, 8192, 10000, 10000]
    torch.manual_seed(11)
    picked = torch.randperm(4096)[:1808]
    mean, m2 = one_shot(torch.cat([blocks[0], blocks[1], blocks[2][picked]]))
    torch.testing.assert_close(est.online_stats["L"]["mean"].double(), mean, rtol=1e-5, atol=1e-6)
    torch.testing.assert_close(est.online_stats["L"]["M2_diag"].double(), m2, rtol=1e-5, atol=1e-3)

    zero_cap = EmpiricalRankEstimator4Bit(None, [], max_activations=0)
    zero_cap._register_hooks(layer, "Z")
    layer(blocks[0])
    assert zero_cap.online_stats["Z"]["count"] == 0


def test_a_failed_merge_leaves_the_record_whole(monkeypatch):
    est = EmpiricalRankEstimator4Bit(None, [])
    est._update_online_stats("L", torch.ones(2, 3))
    before = dict(est.online_stats["L"])

    def broken(count, mean, M2_diag, x):
        return count + 1, mean  # one value short

    monkeypatch.setattr(spanmere, "update_stats_diag", broken)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        est._update_online_stats("L", torch.ones(2, 3))
    assert est.online_stats["L"] == before


class NoParameters(nn.Module):
    def forward(self, x):
        return x


class Interrupting(nn.Module):
    def __init__(self):
        super().__init__()
        self.layer = nn.Linear(2, 2)

    def forward(self, x):
        raise KeyboardInterrupt


def flattening():
    return nn.Sequential(nn.Linear(2, 2), nn.Flatten(0))


class Unpaired:
    """A batch whose items() are not (key, value) pairs."""

    def items(self):
        return [1]


@pytest.mark.parametrize(
    "make, layers, batch, error, logged",
    [
        (Stack, ["first"], ["x"], AttributeError, "Error during data processing: 'list' object has no attribute 'items'"),
        (Stack, ["first"], {1: torch.ones(1, 4)}, TypeError, "Error during data processing: keywords must be strings"),
        (Stack, ["first"], Unpaired(), TypeError, "Error during data processing: cannot unpack non-iterable int object"),
        (flattening, ["1"], {"input": torch.ones(3, 2)}, IndexError, "Error during data processing: "),
        (Interrupting, ["layer"], {"x": torch.ones(1, 2)}, KeyboardInterrupt, None),
    ],
)
def test_failures_during_the_pass(caplog, recorder, make, layers, batch, error, logged):
    est = EmpiricalRankEstimator4Bit(make(), layers)
    with caplog.at_level(logging.ERROR, LOGGER), pytest.raises(error) as info:
        est.process_data([batch], num_samples=1)
    lines = log_lines(caplog, logging.ERROR)
    if logged is None:
        assert lines == []
    else:
        assert len(lines) == 1 and lines[0].startswith(logged) and lines[0] == logged.split(": ")[0] + ": " + str(info.value)
    assert est.hooks == [] and recorder.made[0].events[-1] == "exit"


def test_a_model_without_parameters_fails_before_the_display(caplog, recorder):
    model = nn.Sequential(NoParameters())
    est = EmpiricalRankEstimator4Bit(model, ["0"])
    with caplog.at_level(logging.ERROR, LOGGER), pytest.raises(StopIteration):
        est.process_data([{"x": torch.ones(1)}], num_samples=1)
    assert log_lines(caplog, logging.ERROR) == [] and recorder.made == [] and len(est.hooks) == 1
    est.remove_hooks()


# ---------------------------------------------------------------- merge


def test_empty_blocks_leave_the_statistics_unchanged():
    assert update_stats_diag(0, None, None, torch.zeros(0, 3)) == (0, None, None)
    mean, m2 = torch.ones(3), torch.full((3,), 2.0)
    count, new_mean, new_m2 = update_stats_diag(4, mean, m2, torch.zeros(0, 3))
    assert count == 4 and new_mean is mean and new_m2 is m2


def test_first_merge_returns_the_block_statistics():
    x = torch.tensor([[1.0, 10.0], [3.0, 10.0], [5.0, 13.0]])
    count, mean, m2 = update_stats_diag(0, None, None, x)
    assert count == 3 and type(count) is int
    assert mean.tolist() == [3.0, 11.0] and m2.tolist() == [8.0, 6.0]


def layouts(rows, cols, generator):
    """Blocks of one data set in several memory layouts."""
    base = torch.randn(rows, cols, generator=generator, dtype=torch.float64) * 3 + 100
    return {
        "row-major": base,
        "column-major": base.t().contiguous().t(),
        "strided": torch.randn(rows, cols * 2, generator=generator, dtype=torch.float64)[:, ::2] * 3 + 100,
    }


@pytest.mark.parametrize("dtype, rtol", [(torch.float32, 2e-6), (torch.float64, 1e-12), (torch.float16, 1e-2), (torch.bfloat16, 5e-2)])
@pytest.mark.parametrize("layout", ["row-major", "column-major", "strided"])
def test_streaming_equals_one_shot(dtype, rtol, layout):
    generator = torch.Generator().manual_seed(3)
    # Several blocks, one of a single row and one large enough to be merged in tiles.
    for sizes, cols in (([1, 7, 64, 5], 24), ([3000, 1, 50], 300)):
        data = layouts(sum(sizes), cols, generator)[layout]
        if dtype in (torch.float16, torch.bfloat16):
            data = (data - 100) / 3
        data = data.to(dtype)
        count, mean, m2 = streamed(data.split(sizes), dtype)
        whole_count, whole_mean, whole_m2 = update_stats_diag(0, None, None, data)
        ref_mean, ref_m2 = one_shot(data)
        assert count == whole_count == sum(sizes) and mean.dtype == m2.dtype == dtype
        for got in ((mean, m2), (whole_mean, whole_m2)):
            torch.testing.assert_close(got[0].double(), ref_mean, rtol=rtol, atol=rtol * 10)
            torch.testing.assert_close(got[1].double(), ref_m2, rtol=rtol * 10, atol=rtol * ref_m2.max().item())


def test_merge_matches_the_tensor_formulas():
    # The merge written with torch operations, in the order that fixes its rounding.
    def formulas(count, mean, M2_diag, x):
        n = x.size(0)
        batch_mean = x.mean(dim=0)
        batch_m2 = ((x - batch_mean) ** 2).sum(dim=0)
        new_count = count + n
        delta = batch_mean - mean
        new_mean = ((mean * count) + (batch_mean * n)) / new_count
        return new_count, new_mean, (M2_diag + batch_m2) + (delta**2) * ((count * n) / new_count)

    generator = torch.Generator().manual_seed(9)
    for dtype in (torch.float32, torch.float64, torch.float16):
        mean, m2 = torch.randn(16, generator=generator).to(dtype), torch.rand(16, generator=generator).to(dtype)
        x = torch.randn(40, 16, generator=generator).to(dtype)
        got, want = update_stats_diag(7, mean, m2, x), formulas(7, mean, m2, x)
        assert got[0] == want[0] == 47
        tol = 1e-2 if dtype == torch.float16 else 1e-5
        torch.testing.assert_close(got[1], want[1], rtol=tol, atol=tol)
        torch.testing.assert_close(got[2], want[2], rtol=tol, atol=tol)


def test_merge_keeps_autograd_and_broadcasting_semantics():
    x = torch.randn(4, 3, requires_grad=True)
    _, mean, m2 = update_stats_diag(0, None, None, x)
    assert mean.grad_fn is not None and m2.requires_grad
    with pytest.raises(RuntimeError):
        update_stats_diag(2, torch.zeros(5), torch.zeros(5), torch.ones(4, 3))
    _, mean, _ = update_stats_diag(2, torch.zeros(1), torch.zeros(1), torch.ones(2, 3))
    assert mean.tolist() == [0.5, 0.5, 0.5]


# ---------------------------------------------------------------- analysis and report


def record(m2, count=2, dtype=torch.float32):
    m2 = torch.tensor(m2, dtype=dtype)
    return {"count": count, "mean": torch.zeros_like(m2), "M2_diag": m2}


FIRST = {"recommended_rank": 20, "spanmere": 1.0, "effective_dim_ratio": 0.125, "rank_90": 20, "rank_95": 20,
         "rank_99": 20, "eigenvalue_decay": 1.0}
SECOND = {"recommended_rank": 50, "spanmere": 3.0, "effective_dim_ratio": 0.375, "rank_90": 50, "rank_95": 50,
          "rank_99": 50, "eigenvalue_decay": 1.0}


def plain(value):
    if isinstance(value, dict):
        return all(type(k) is str and plain(v) for k, v in value.items())
    return type(value) in (int, float)


def test_worked_examples(recorder):
    est = EmpiricalRankEstimator4Bit(None, [])
    first, second = record([1, 0, 0, 0, 0, 0, 0, 0]), record([1, 1, 1, 0, 0, 0, 0, 0])
    assert est._analyze_online_stats(first) == FIRST and est._analyze_online_stats(second) == SECOND
    est.online_stats = {"model.layers.1": first, "model.layers.0": second}
    report = est.estimate_rank()
    assert report == {"recommended_rank": 35, "avg_dim_ratio": 0.25, "max_dim_ratio": 0.375, "min_dim_ratio": 0.125,
                      "num_layers": 1, "layers": {"model.layers.1": FIRST, "model.layers.0": SECOND}}
    assert list(report) == ["recommended_rank", "avg_dim_ratio", "max_dim_ratio", "min_dim_ratio", "num_layers", "layers"]
    assert list(report["layers"]) == ["model.layers.1", "model.layers.0"]
    assert list(report["layers"]["model.layers.1"]) == list(FIRST)
    assert plain(report) and json.loads(json.dumps(report)) == report
    assert recorder.made[0].events == ["enter", ("add_task", "[cyan]Compute effective adapter size...", 2),
                                       ("update", 3, {"advance": 1}), ("update", 3, {"advance": 1}),
                                       ("update", 3, {"completed": 2}), "exit"]
    # The statistics are only read: a second report is equal and new.
    again = est.estimate_rank()
    assert again == report and again is not report and again["layers"] is not report["layers"]


@pytest.mark.parametrize(
    "m2, min_rank, max_rank, rank",
    [
        ([1.0] * 8, 4, 128, 128),  # equal variances: every direction counts
        ([0.0] * 8, 4, 128, 4),  # no variance at all
        ([1e-4] * 8, 4, 128, 114),  # tiny variances: eps counts against them
        ([1.5e17] * 1000, 4, 128, 128),  # the squared trace overflows: an infinite ratio is clipped
        ([1, 1, 1, 0, 0, 0, 0, 0], 10, 2, 7),  # reversed bounds are taken as given
    ],
)
def test_layer_rank_from_variances(m2, min_rank, max_rank, rank):
    est = EmpiricalRankEstimator4Bit(None, [], min_rank=min_rank, max_rank=max_rank)
    assert est._analyze_online_stats(record(m2))["recommended_rank"] == rank


def test_median_of_ranks_is_truncated():
    class Fixed(EmpiricalRankEstimator4Bit):
        def _analyze_online_stats(self, stats, eps=1e-8):
            return {"recommended_rank": stats["rank"], "effective_dim_ratio": stats["ratio"]}

    est = Fixed(None, [])
    est.online_stats = {"a": {"rank": 20, "ratio": 0.1}, "b": {"rank": 51, "ratio": 0.4}}
    report = est.estimate_rank()
    assert report["recommended_rank"] == 35 and type(report["recommended_rank"]) is int
    assert report["avg_dim_ratio"] == pytest.approx(0.25) and report["num_layers"] == 1


def test_layers_without_enough_rows(caplog):
    est = EmpiricalRankEstimator4Bit(None, [])
    est.online_stats = {"a": record([1.0] * 4, count=1), "b": record([1.0] * 4, count=0), "c": record([1, 0, 0, 0, 0, 0, 0, 0])}
    with caplog.at_level(logging.WARNING, LOGGER):
        report = est.estimate_rank()
    assert log_lines(caplog, logging.WARNING) == ["Not enough samples for analysis."] * 2
    assert list(report["layers"]) == ["c"] and report["num_layers"] == 0 and report["recommended_rank"] == 20

    caplog.clear()
    for stats in ({"a": record([1.0], count=1)}, {}):
        est.online_stats = stats
        with caplog.at_level(logging.WARNING, LOGGER):
            assert est.estimate_rank() == {}
        assert log_lines(caplog, logging.ERROR) == ["No valid layer results found for rank estimation."]
        caplog.clear()


@pytest.mark.parametrize(
    "stats, error",
    [
        (record([], count=3), ZeroDivisionError),
        (record([float("nan")] * 4), ValueError),
        ({"count": 2}, KeyError),
        ({"M2_diag": torch.ones(2)}, KeyError),
    ],
)
def test_analysis_errors_reach_the_caller(recorder, stats, error):
    est = EmpiricalRankEstimator4Bit(None, [])
    est.online_stats = {"a": stats}
    with pytest.raises(error):
        est.estimate_rank()
    assert recorder.made[0].events[-1] == "exit"


def test_report_of_layers_with_known_variances():
    # Every row is +-s per feature, signs balanced over the rows, so each variance is
    # exactly proportional to s squared: features scaled (1, 1, 1, 1, 0, 0, 0, 0) give a
    # participation ratio of 4 of 8, all ones 8 of 8, and (2, 2, 1, 1) (4 + 4 + 1 + 1)^2 /
    # (16 + 16 + 1 + 1) = 100/34 of 4.
    class Scaled(nn.Module):
        def __init__(self, scale):
            super().__init__()
            self.register_buffer("scale", torch.tensor(scale))

        def forward(self, signs):
            return signs[..., : self.scale.numel()] * self.scale

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.low = Scaled([1.0, 1, 1, 1, 0, 0, 0, 0])
            self.flat = Scaled([1.0] * 8)
            self.lead = Scaled([2.0, 2, 1, 1])
            self.weight = nn.Parameter(torch.zeros(1))

        def forward(self, signs):
            return self.low(signs), self.flat(signs), self.lead(signs)

    signs = torch.tensor([[1.0] * 8, [-1.0] * 8] * 3).reshape(3, 2, 8)
    est = EmpiricalRankEstimator4Bit(Model(), ["lead", "flat", "low"])
    est.process_data([{"signs": s} for s in signs], num_samples=3)
    report = est.estimate_rank()
    assert list(report["layers"]) == ["low", "flat", "lead"]
    assert [report["layers"][k]["spanmere"] for k in ("low", "flat", "lead")] == pytest.approx([4.0, 8.0, 100 / 34])
    # 4 + 0.5 * 124 = 66; 4 + 124 = 128; 4 + 25/34 * 124 = 95.18
    assert [report["layers"][k]["recommended_rank"] for k in ("low", "flat", "lead")] == [66, 128, 95]
    assert report["recommended_rank"] == 95 and report["num_layers"] == 2
    assert report["avg_dim_ratio"] == pytest.approx((0.5 + 1.0 + 25 / 34) / 3)
    assert (report["max_dim_ratio"], report["min_dim_ratio"]) == pytest.approx((1.0, 0.5))


def test_tiny_llama_pass_matches_its_captured_outputs(tiny_model_path):
    from transformers import AutoTokenizer, LlamaForCausalLM

    model = LlamaForCausalLM.from_pretrained(tiny_model_path).eval()
    tokenizer = AutoTokenizer.from_pretrained(tiny_model_path)
    texts = ["what colour is the sky ?", "the grass is green .", "what number comes after two ?"]
    loader = torch.utils.data.DataLoader(texts, batch_size=1, collate_fn=lambda b: dict(tokenizer(b, return_tensors="pt")))
    layers = ["model.layers.1.mlp.down_proj", "model.layers.0", "lm_head"]
    captured = {name: [] for name in layers}

    def capture(name):
        def hook(module, inputs, output):
            output = output[0] if isinstance(output, tuple) else output
            captured[name].append(output.reshape(-1, output.shape[-1]))

        return hook

    handles = [model.get_submodule(name).register_forward_hook(capture(name)) for name in layers]
    est = EmpiricalRankEstimator4Bit(model=model, selected_layers=layers)
    try:
        est.process_data(loader, num_samples=2)
    finally:
        for handle in handles:
            handle.remove()
    assert list(est.online_stats) == ["model.layers.0", "model.layers.1.mlp.down_proj", "lm_head"]
    for name in layers:
        rows = torch.cat(captured[name])
        mean, m2 = one_shot(rows)
        assert est.online_stats[name]["count"] == rows.shape[0]
        torch.testing.assert_close(est.online_stats[name]["mean"].double(), mean, rtol=1e-5, atol=1e-5)
        torch.testing.assert_close(est.online_stats[name]["M2_diag"].double(), m2, rtol=1e-4, atol=1e-4)
    report = est.estimate_rank()
    assert plain(report) and 4 <= report["recommended_rank"] <= 128 and report["num_layers"] == 2
    assert all(not module._forward_hooks for module in model.modules())
