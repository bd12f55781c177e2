"""LayerOutputSensitivity: mean squared output gradient per layer, checked against gradients
written down in closed form and against plain torch hooks on the tiny causal model."""

import logging
from types import SimpleNamespace

import pytest
import torch
from torch import nn

from quorvel_sdk.fast.train.layer_scorer.gradient import LayerOutputSensitivity

pytestmark = pytest.mark.filterwarnings("ignore:Full backward hook")


class Chain(nn.Module):
    """loss = sum(c * b(a(x))^T): the gradient reaching b's output is c^T (a transposed,
    non-contiguous tensor), and the one reaching a's output is c^T @ W_b."""

    def __init__(self, dtype=torch.float32):
        super().__init__()
        self.a = nn.Linear(4, 3).to(dtype)
        self.b = nn.Linear(3, 2).to(dtype)

    def forward(self, x, c):
        return SimpleNamespace(loss=(self.b(self.a(x)).t() * c).sum())


def expected_chain(model, c):
    c = c.double()
    return {"b": (c ** 2).mean().item(), "a": ((c.t() @ model.b.weight.double()) ** 2).mean().item()}


@pytest.mark.parametrize("accum_dtype, stored", [(torch.float32, torch.float32), (torch.float16, torch.float32),
                                                 (torch.bfloat16, torch.float32), (torch.float64, torch.float64)])
def test_closed_form_chain(accum_dtype, stored):
    torch.manual_seed(1)
    model = Chain()
    x, c = torch.randn(5, 4), torch.randn(2, 5)
    scorer = LayerOutputSensitivity(model, ["a", "b"], accum_dtype=accum_dtype)
    scorer.process_data([{"x": x, "c": c}], num_samples=1)
    scores = scorer.compute_scores()
    assert list(scores) == ["b", "a"]  # the order of the backward pass
    for name, value in expected_chain(model, c).items():
        assert type(scores[name]["sensitivity"]) is float
        assert scores[name]["sensitivity"] == pytest.approx(value, rel=1e-6)
    entry = scorer.gradient_stats["a"]
    assert list(entry) == ["sum_sq_grad", "count"] and entry["count"] == 15
    assert entry["sum_sq_grad"].dtype == stored and entry["sum_sq_grad"].dim() == 0
    assert scorer.hooks == [] and scorer.accum_dtype is accum_dtype


@pytest.mark.parametrize("scale", [1e-5, 3e3])
def test_half_precision_request_keeps_real_gradients_finite(scale):
    # Squares of 1e-5 flush to zero in float16 and sums of squares of 3e3 overflow it;
    # adapter initialization asks for float16 and must still rank layers by real values.
    torch.manual_seed(2)
    model = Chain()
    x, c = torch.randn(5, 4), torch.randn(2, 5) * scale
    scorer = LayerOutputSensitivity(model=model, selected_layers=["a", "b"], accum_dtype=torch.float16)
    for _ in range(3):
        scorer.process_data([{"x": x, "c": c}], num_samples=1)
    scores = scorer.compute_scores()
    for name, value in expected_chain(model, c).items():
        assert 0 < scores[name]["sensitivity"] < float("inf")
        assert scores[name]["sensitivity"] == pytest.approx(value, rel=1e-5)


class Summed(nn.Module):
    """loss = y.sum(): the output gradient arrives as an expanded tensor of ones."""

    def __init__(self, dtype):
        super().__init__()
        self.lin = nn.Linear(3, 4).to(dtype)

    def forward(self, x):
        return (self.lin(x).sum(),)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16, torch.bfloat16])
def test_expanded_gradients_of_every_floating_dtype(dtype):
    model = Summed(dtype)
    scorer = LayerOutputSensitivity(model, ["lin"])
    scorer.process_data([{"x": torch.randn(6, 3, dtype=dtype)}], num_samples=1)
    assert scorer.compute_scores() == {"lin": {"sensitivity": 1.0}}
    assert scorer.gradient_stats["lin"]["count"] == 24


class Scaled(torch.Tensor):
    """A tensor subclass: its memory is not read natively, torch reduces it."""


@pytest.mark.parametrize("values, expected", [([[3.0, 4.0]], 12.5), ([[60000.0, 60000.0]], 3.6e9)])
def test_hook_called_directly_and_the_torch_reduction(values, expected):
    model = Summed(torch.float32)
    scorer = LayerOutputSensitivity(model, ["lin"], accum_dtype=torch.float16)
    scorer.register_hooks()
    hook = list(model.lin._backward_hooks.values())[0]
    half = torch.tensor(values, dtype=torch.float16).as_subclass(Scaled)
    assert hook(model.lin, (None,), (None, half)) is None
    assert scorer.compute_scores()["lin"]["sensitivity"] == pytest.approx(expected, rel=1e-6)
    for grads, arg in [([half], "grad_output"), ((half,), "grad_input")]:
        with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
            hook(model.lin, [half] if arg == "grad_input" else (), grads)
    with pytest.raises(TypeError, match="must be bound"):
        hook.__func__("not its state", model.lin, (), (half,))
    scorer.remove_hooks()


def test_zero_element_gradient_and_layers_without_gradient():
    class M(nn.Module):
        def __init__(self):
            super().__init__()
            self.used, self.unused = nn.Linear(4, 3), nn.Linear(4, 3)
            self.w = nn.Parameter(torch.ones(1))

        def forward(self, x):
            self.unused(x.detach())
            return (self.used(x).sum() + self.w.sum(),)

    scorer = LayerOutputSensitivity(M(), ["used", "unused", "missing"])
    scorer.process_data([{"x": torch.randn(0, 4)}], num_samples=1)
    assert scorer.compute_scores() == {"used": {"sensitivity": 0.0}}
    assert scorer.gradient_stats["used"]["count"] == 0


def test_passes_and_double_hooks_accumulate():
    torch.manual_seed(3)
    model = Chain()
    batch = {"x": torch.randn(5, 4), "c": torch.randn(2, 5)}
    scorer = LayerOutputSensitivity(model, ["b"])
    scorer.process_data([batch], num_samples=1)
    once = scorer.compute_scores()
    scorer.register_hooks()  # stays installed: the next pass hooks each layer twice
    scorer.process_data([batch], num_samples=1)
    assert scorer.gradient_stats["b"]["count"] == 3 * 10
    assert scorer.compute_scores()["b"]["sensitivity"] == pytest.approx(once["b"]["sensitivity"], rel=1e-6)
    assert model.b._backward_hooks == {}
    # Parameter gradients are left to accumulate over the three backward runs of the batch.
    assert model.a.weight.grad is not None


@pytest.mark.parametrize("output, message", [
    (lambda y: (y.sum(), "second"), None),
    (lambda y: {0: y.sum()}, None),  # no attribute: the first item, by index
    (lambda y: SimpleNamespace(loss=None), "Error during processing: 'NoneType' object has no attribute 'backward'"),
    (lambda y: 3, "Error during processing: 'int' object is not subscriptable"),
])
def test_loss_lookup(output, message, caplog):
    class M(nn.Module):
        def __init__(self):
            super().__init__()
            self.lin = nn.Linear(2, 2)

        def forward(self, x):
            return output(self.lin(x))

    scorer = LayerOutputSensitivity(M(), ["lin"])
    batch = [{"x": torch.ones(1, 2)}]
    if message is None:
        scorer.process_data(batch, num_samples=1)
        assert scorer.compute_scores() == {"lin": {"sensitivity": 1.0}}
    else:
        with pytest.raises((AttributeError, TypeError)):
            scorer.process_data(batch, num_samples=1)
        assert [r.getMessage() for r in caplog.records] == [message]


def test_loss_property_that_fails_falls_back_to_the_first_item():
    class Out(tuple):
        @property
        def loss(self):
            raise RuntimeError("no loss here")

    class M(nn.Module):
        def __init__(self):
            super().__init__()
            self.lin = nn.Linear(2, 2)

        def forward(self, x):
            return Out([(2 * self.lin(x)).sum()])

    scorer = LayerOutputSensitivity(M(), ["lin"])
    scorer.process_data([{"x": torch.ones(3, 2)}], num_samples=1)
    assert scorer.compute_scores() == {"lin": {"sensitivity": 4.0}}


def test_tiny_causal_model_matches_plain_torch_hooks(tiny_model_path):
    from transformers import AutoTokenizer, LlamaForCausalLM

    model = LlamaForCausalLM.from_pretrained(tiny_model_path)
    tokenizer = AutoTokenizer.from_pretrained(tiny_model_path)
    layers = [name for name, module in model.named_modules()
              if isinstance(module, nn.Linear) and "lm_head" not in name]
    batches = []
    for text in ["what colour is the sky ?", "the sun is yellow ."]:
        enc = tokenizer(text, return_tensors="pt")
        batches.append({**enc, "labels": enc["input_ids"].clone()})

    # Reference: float64 sums of squares from plain full backward hooks.
    reference, handles = {}, []
    for name in layers:
        def hook(module, grad_input, grad_output, name=name):
            for g in grad_output:
                if g is not None:
                    total, count = reference.get(name, (0.0, 0))
                    reference[name] = (total + g.double().pow(2).sum().item(), count + g.numel())
        handles.append(model.get_submodule(name).register_full_backward_hook(hook))
    for batch in batches:
        model(**batch).loss.backward()
    for handle in handles:
        handle.remove()

    scorer = LayerOutputSensitivity(model=model, selected_layers=list(layers), accum_dtype=torch.float16)
    scorer.process_data(iter([dict(b) for b in batches]), num_samples=len(batches))
    scores = scorer.compute_scores()
    assert list(scores) == list(reference)
    assert list(scores)[0] == "model.layers.1.mlp.down_proj"
    for name, (total, count) in reference.items():
        assert scores[name]["sensitivity"] == pytest.approx(total / count, rel=1e-5)
    assert len(scores) == len(layers)
