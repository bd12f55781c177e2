"""ForwardOnlyLayerSelector: forward captures, the three batch metrics in closed form, the
running scores, and keyword-only calls as transformers' attention layers make them."""

import math

import pytest
import torch
from torch import nn

from quorvel_sdk.fast.train.layer_scorer.lumquist import ForwardOnlyLayerSelector


class Returns(nn.Module):
    """Returns what `make` builds from its input."""

    def __init__(self, make):
        super().__init__()
        self.make = make
        self.p = nn.Parameter(torch.zeros(1))

    def forward(self, x):
        return self.make(x)


class Host(nn.Module):
    def __init__(self, inner, call=lambda inner, x: inner(x)):
        super().__init__()
        self.inner = inner
        self.call = call

    def forward(self, x):
        return self.call(self.inner, x)


ATTN = torch.tensor([[[1.0, 0.0], [0.0, 1.0]]])


@pytest.mark.parametrize("make, output_is_first, attention", [
    (lambda x: 2 * x, False, None),
    (lambda x: (2 * x, ATTN), True, ATTN),
    (lambda x: [2 * x, ATTN], True, ATTN),
    (lambda x: (2 * x,), True, None),
    (lambda x: (2 * x, None), True, None),
])
def test_hook_captures(make, output_is_first, attention):
    model = Host(Returns(make))
    selector = ForwardOnlyLayerSelector(model, ["inner"], accum_dtype=torch.float16)
    selector.register_hooks()
    x = torch.randn(2, 3, requires_grad=True)
    out = model(x)
    record = selector.layer_activations["inner"]
    assert list(record) == ["input", "output"]
    assert torch.equal(record["input"], x.detach().half()) and record["input"].dtype == torch.float16
    expected = (out[0] if output_is_first else out).detach().half()
    assert torch.equal(record["output"], expected) and not record["output"].requires_grad
    assert selector.layer_attentions["inner"] is attention
    hook = list(model.inner._forward_hooks.values())[0]
    with pytest.raises(TypeError, match=r"Argument 'inp' has incorrect type \(expected tuple, got list\)"):
        hook(model.inner, [x], {}, out)
    with pytest.raises(TypeError, match="must be bound"):
        hook.__func__(None, model.inner, (x,), {}, out)
    selector.remove_hooks()


@pytest.mark.parametrize("call", [
    lambda inner, x: inner(x=x),
    lambda inner, x: inner(mask=None, x=x),  # the forward's first parameter, not the first keyword
])
def test_keyword_only_calls_capture_the_main_input(call):
    class Masked(nn.Module):
        def __init__(self):
            super().__init__()
            self.lin = nn.Linear(3, 3)

        def forward(self, x, mask=None):
            return self.lin(x)

    model = Host(Masked(), call)
    selector = ForwardOnlyLayerSelector(model, ["inner"])
    selector.register_hooks()
    x = torch.randn(2, 3)
    model(x)
    assert torch.equal(selector.layer_activations["inner"]["input"], x)
    selector.remove_hooks()


def test_call_without_any_argument_fails_the_pass(caplog):
    class Constant(nn.Module):
        def __init__(self):
            super().__init__()
            self.p = nn.Parameter(torch.ones(2, 2))

        def forward(self, x=None):
            return self.p

    model = Host(Constant(), lambda inner, x: inner() + x)
    selector = ForwardOnlyLayerSelector(model, ["inner"])
    with pytest.raises(IndexError):
        selector.process_data([{"x": torch.ones(1)}], num_samples=1)
    assert caplog.records[0].getMessage() == "Error during processing: tuple index out of range"


def test_capture_failure_escapes_and_is_logged(caplog):
    model = Host(Returns(lambda x: 5))
    selector = ForwardOnlyLayerSelector(model, ["inner"])
    with pytest.raises(TypeError):
        selector.process_data([{"x": torch.ones(2, 2)}], num_samples=1)
    assert caplog.records[0].getMessage() == "Error during processing: 'int' object is not subscriptable"
    assert selector.layer_activations == {} and model.inner._forward_hooks == {}


def capture(selector, name, inp=None, out=None, attn=None):
    if inp is not None:
        selector.layer_activations[name] = {"input": inp, "output": out}
    if attn is not None:
        selector.layer_attentions[name] = attn


@pytest.mark.parametrize("inp, out, expected", [
    (torch.randn(4, 3, 5), None, 0.0),         # output equal to the input
    (torch.randn(4, 3, 5), "neg", 2.0),        # output equal to minus the input
    (torch.tensor([[1.0, 0.0]]), torch.tensor([[0.0, 1.0, 7.0]]), 1.0),  # cut to the first 2 columns
    (torch.tensor([[1.0, 2.0, 9.0]]), torch.tensor([[1.0, 2.0]]), 0.0),
])
def test_cosine_change(inp, out, expected):
    selector = ForwardOnlyLayerSelector(None, [])
    out = inp if out is None else (-inp if isinstance(out, str) else out)
    capture(selector, "l", inp, out)
    assert selector.compute_cosine_metric("l") == pytest.approx(expected, abs=1e-6)
    assert selector.compute_cosine_metric("other") == 0.0


@pytest.mark.parametrize("attn, expected", [
    (torch.eye(4).expand(2, 3, 4, 4), 1.0),
    (torch.full((1, 2, 5, 5), 0.2), 0.0),
    (torch.ones(1, 1, 3, 1), 1.0),  # one key: the entropy 0 is used as it is
    (torch.tensor([[0.5, 0.5, 0.0, 0.0]], dtype=torch.float16), 1.0 - math.log(2) / math.log(4)),
])
def test_attention_focus(attn, expected):
    selector = ForwardOnlyLayerSelector(None, [])
    capture(selector, "l", attn=attn)
    value = selector.compute_attention_entropy("l")
    assert type(value) is float and value == pytest.approx(expected, abs=1e-6)
    capture(selector, "empty", attn=torch.ones(2, 0))
    with pytest.raises(ValueError, match="math domain error"):
        selector.compute_attention_entropy("empty")


def test_noise_sensitivity_in_closed_form():
    selector = ForwardOnlyLayerSelector(None, [])
    out = torch.full((3, 4), 2.0)
    capture(selector, "l", out, out)
    capture(selector, "zero", out, torch.zeros(3, 4))
    torch.manual_seed(5)
    noise = torch.randn(3, 4) * 0.01
    torch.manual_seed(5)
    assert selector.compute_noise_sensitivity("l") == pytest.approx(((out + noise) - out).abs().mean().item() / (2.0 + 1e-6))
    torch.manual_seed(5)
    assert selector.compute_noise_sensitivity("zero") == pytest.approx(noise.abs().mean().item() / 1e-6)
    for method in ("compute_noise_sensitivity", "compute_cosine_metric", "compute_attention_entropy"):
        with pytest.raises(TypeError, match="Argument 'layer_name' has incorrect type"):
            getattr(selector, method)(1)


def test_scores_average_the_combined_metric():
    # An identity layer has no cosine change and no attention weights: each batch adds
    # 0.2 times its noise sensitivity; a path listed twice counts twice per batch.
    model = Host(Returns(lambda x: x))
    layers = ["inner", "inner", "never"]
    selector = ForwardOnlyLayerSelector(model, layers)
    assert selector.compute_scores() == {"inner": {"sensitivity": 0.0}, "never": {"sensitivity": 0.0}}
    batches = [{"x": torch.full((2, 3), v)} for v in (1.0, 4.0)]
    torch.manual_seed(9)
    expected = []
    for batch in batches:
        for _ in range(2):
            noise = torch.randn(2, 3) * 0.01
            expected.append(0.2 * (((batch["x"] + noise) - batch["x"]).abs().mean().item() / (batch["x"].abs().mean().item() + 1e-6)))
    torch.manual_seed(9)
    selector.process_data([dict(b) for b in batches], num_samples=2)
    assert selector.metric_counts == {"inner": 4, "never": 2}
    scores = selector.compute_scores()
    assert list(scores) == ["inner", "never"]
    # The cosine change of an identity is zero up to rounding.
    assert scores["inner"]["sensitivity"] == pytest.approx(sum(expected) / 4, abs=1e-7)
    assert scores["never"]["sensitivity"] == 0.0
    # Nothing is reset: a second pass keeps adding.
    selector.process_data([dict(batches[0])], num_samples=1)
    assert selector.metric_counts == {"inner": 6, "never": 3}


def test_fields_and_weights_read_at_every_batch():
    model = Host(Returns(lambda x: -x))
    selector = ForwardOnlyLayerSelector(model, ["inner"])
    assert (selector.noise_std, selector.alpha, selector.beta, selector.gamma) == (0.01, 0.5, 0.3, 0.2)
    assert (selector.layer_scores, selector.metric_accum) == ({}, {"inner": 0.0})
    selector.alpha, selector.gamma = 2.0, 0.0
    selector.register_hooks()
    selector.process_batch({"x": torch.randn(3, 4)}, torch.device("cpu"))
    selector.remove_hooks()
    assert selector.metric_accum["inner"] == pytest.approx(4.0, abs=1e-6)


def test_attention_layer_of_the_tiny_causal_model(tiny_model_path):
    from transformers import AutoTokenizer, LlamaForCausalLM

    model = LlamaForCausalLM.from_pretrained(tiny_model_path, attn_implementation="eager")
    tokenizer = AutoTokenizer.from_pretrained(tiny_model_path)
    batches = [dict(tokenizer(t, return_tensors="pt")) for t in ["what colour is the sky ?", "one comes after zero ."]]
    layers = ["model.layers.0.self_attn", "model.layers.1.mlp.down_proj"]
    selector = ForwardOnlyLayerSelector(model, layers)
    selector.process_data(batches, num_samples=2)
    scores = selector.compute_scores()
    assert list(scores) == layers and selector.metric_counts == {name: 2 for name in layers}
    for name in layers:
        assert 0.0 < scores[name]["sensitivity"] < math.inf
    record = selector.layer_activations["model.layers.0.self_attn"]
    assert record["input"].shape == record["output"].shape == (1, batches[1]["input_ids"].shape[1], 32)
    attention = selector.layer_attentions["model.layers.0.self_attn"]
    assert attention.shape[:2] == (1, 2)
    assert 0.0 < selector.compute_attention_entropy("model.layers.0.self_attn") < 1.0
