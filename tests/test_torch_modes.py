"""Dispatch modes and functorch transforms meet the tensor work of the rank merge, the
gradient hook and the collator as they meet Python code doing it: a mode records the same
operations, and vmap and grad give the same values (or the same refusal) as the same work
written in Python with torch's operations."""

import warnings

import pytest
import torch
from torch import nn
from torch.utils._python_dispatch import TorchDispatchMode

from quorvel_sdk.fast.train import dataset as ds
from quorvel_sdk.fast.train.layer_scorer.gradient import LayerOutputSensitivity
from quorvel_sdk.fast.train.rank.spanmere import update_stats_diag
from quorvel_sdk.testing.fixtures import RESPONSE_TEMPLATE, build_tokenizer


class Recording(TorchDispatchMode):
    def __init__(self):
        super().__init__()
        self.ops = []

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        self.ops.append(str(func))
        return func(*args, **(kwargs or {}))


# Each road takes one float tensor (the value a transform maps over) and returns a tuple of
# tensors; `native` goes through the module, `python` is the same work written in Python.


class Merge:
    shape = (6, 4)

    def __init__(self):
        self.mean, self.m2 = torch.rand(4), torch.rand(4)

    def native(self, x):
        return update_stats_diag(3, self.mean, self.m2, x)[1:]

    def python(self, x):
        count, mean, m2 = 3, self.mean, self.m2
        n = x.size(0)
        batch_mean = x.mean(dim=0)
        batch_m2 = ((x - batch_mean) ** 2).sum(dim=0)
        delta = batch_mean - mean
        new_mean = (mean * count + batch_mean * n) / (count + n)
        return new_mean, m2 + batch_m2 + delta**2 * (count * n / (count + n))


class Hook:
    shape = (5, 3)

    def __init__(self):
        self.module = nn.Linear(3, 3)
        self.scorer = LayerOutputSensitivity(self.module, ["layer"])
        self.scorer._register_hooks(self.module, "layer")
        (self.hook,) = self.module._backward_hooks.values()

    def seed(self, grad):
        # A running sum made from the transform's value, so the hook's in-place addition
        # stays inside the transform on both roads.
        entry = {"sum_sq_grad": (grad * 0).sum(), "count": 0}
        self.scorer.gradient_stats["layer"] = entry
        return entry

    def native(self, grad):
        entry = self.seed(grad)
        self.hook(self.module, (None,), (grad,))
        return entry["sum_sq_grad"], torch.tensor(entry["count"])

    def python(self, grad):
        entry = self.seed(grad)
        detached = grad.detach()
        norm = torch.linalg.vector_norm(detached, 2, dtype=torch.promote_types(torch.float32, torch.float32))
        entry["sum_sq_grad"] = entry["sum_sq_grad"].add_((norm * norm).cpu())
        entry["count"] += detached.numel()
        return entry["sum_sq_grad"], torch.tensor(entry["count"])


class Collator:
    shape = (3, 5)
    template = [1, 2]

    def __init__(self, monkeypatch):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            self.collator = ds.QuorvelDataCollator(build_tokenizer(), RESPONSE_TEMPLATE)
        self.collator.response_token_ids = self.template
        self.ids = None
        monkeypatch.setattr(ds, "get_encoder", lambda p, t: lambda tok, proc, values: {"input_ids": self.ids})

    @staticmethod
    def ids_of(x):
        # Every row holds the template once, after a partial start in the first row.
        base = torch.tensor([[1, 7, 1, 2, 9], [5, 1, 2, 3, 4], [6, 6, 6, 1, 2]])
        return base + (x * 0).long()

    def native(self, x):
        self.ids = self.ids_of(x)
        return (self.collator([{"prompt": "p", "images": [], "idx": 0, "eval_mode": False}])["labels"],)

    def python(self, x):
        labels = self.ids_of(x).clone()
        ids = self.template
        for i in range(labels.shape[0]):
            row = labels[i]
            start = None
            for idx in (row == ids[0]).nonzero(as_tuple=True)[0]:
                if torch.equal(row[idx : idx + len(ids)], torch.tensor(ids, device=labels.device)):
                    start = idx
                    break
            labels[i, : start + len(ids)] = -100
        return (labels,)


@pytest.fixture(params=["merge", "hook", "collator"])
def road(request, monkeypatch):
    return {"merge": Merge, "hook": Hook, "collator": lambda: Collator(monkeypatch)}[request.param]()


def outcome(run):
    try:
        return run()
    except Exception as e:  # the refusal itself is what is compared
        return f"{type(e).__name__}: {e}"


def leaves(value):
    return [leaf for item in value for leaf in leaves(item)] if isinstance(value, tuple) else [value]


def assert_same(got, expected):
    if isinstance(expected, str) or isinstance(got, str):
        assert got == expected
        return
    got, expected = leaves(got), leaves(expected)
    assert len(got) == len(expected)
    for a, b in zip(got, expected):
        assert a.dtype == b.dtype and a.shape == b.shape
        torch.testing.assert_close(a, b)


def test_a_dispatch_mode_sees_the_operations_python_would_run(road):
    x = torch.randn(road.shape)
    seen = {}
    for name in ("native", "python"):
        with Recording() as mode:
            result = getattr(road, name)(x)
        seen[name] = (mode.ops, result)
    assert seen["native"][0] == seen["python"][0]
    assert_same(seen["native"][1], seen["python"][1])


def graded(f):
    """grad of a loss over the road's floating values, with the values as auxiliary output."""

    def loss(x):
        out = f(x)
        return sum((t.sum() for t in out if t.is_floating_point()), 0 * x.sum()), out

    return torch.func.grad(loss, has_aux=True)


@pytest.mark.parametrize("transform, batch", [(torch.func.vmap, (2,)), (graded, ())], ids=["vmap", "grad"])
def test_transforms_give_what_python_gives(road, transform, batch):
    x = torch.randn((*batch, *road.shape))
    native = outcome(lambda: transform(road.native)(x))
    python = outcome(lambda: transform(road.python)(x))
    assert_same(native, python)
