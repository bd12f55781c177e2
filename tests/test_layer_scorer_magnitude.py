"""LayerScorerParamMagnitude: norm and mean absolute value of a layer's parameters, in
closed form, without data."""

import math

import pytest
import torch
from torch import nn

from quorvel_sdk.fast.train.layer_scorer.magnitude import LayerScorerParamMagnitude


def known_model():
    model = nn.Module()
    model.lin = nn.Linear(2, 2)
    model.block = nn.Sequential(nn.Linear(1, 1), nn.ReLU())
    model.act = nn.ReLU()
    model.fp16 = nn.Linear(1, 2).half()
    with torch.no_grad():
        model.lin.weight.copy_(torch.tensor([[1.0, -2.0], [3.0, 0.0]]))
        model.lin.bias.copy_(torch.tensor([-1.0, 1.0]))
        model.block[0].weight.fill_(-3.0)
        model.block[0].bias.fill_(4.0)
        model.fp16.weight.copy_(torch.tensor([[0.1], [-0.2]]))
        model.fp16.bias.fill_(0.3)
    return model


def test_closed_form_scores():
    model = known_model()
    scorer = LayerScorerParamMagnitude(model, ["lin", "block", "act", "fp16", "lin"])
    scores = scorer.compute_scores()
    assert list(scores) == ["lin", "block", "act", "fp16"]
    assert scores["lin"] == {"l2_norm": pytest.approx(4.0), "mean_abs": pytest.approx(8 / 6)}
    assert scores["block"] == {"l2_norm": 5.0, "mean_abs": 3.5}
    assert scores["act"] == {"l2_norm": 0.0, "mean_abs": 0.0}
    halves = torch.tensor([0.1, -0.2, 0.3, 0.3], dtype=torch.float16).float()
    assert scores["fp16"]["l2_norm"] == pytest.approx(halves.norm().item(), rel=1e-7)
    assert scores["fp16"]["mean_abs"] == pytest.approx(halves.abs().mean().item(), rel=1e-7)
    assert all(type(v) is float for entry in scores.values() for v in entry.values())
    assert scorer.compute_scores() is not scores and scorer.compute_scores() == scores
    assert model.lin.weight.grad is None and model.lin.weight.requires_grad


def test_empty_selection_and_fresh_scorer():
    assert LayerScorerParamMagnitude(known_model(), []).compute_scores() == {}


@pytest.mark.parametrize("path, error", [("nope", AttributeError), ("lin.weight", AttributeError), (3, TypeError)])
def test_bad_paths_fail_scoring_but_not_hooking(path, error):
    scorer = LayerScorerParamMagnitude(known_model(), ["lin", path])
    assert scorer.register_hooks() is None and scorer.remove_hooks() is None
    with pytest.raises(error):
        scorer.compute_scores()


@pytest.mark.parametrize("eps, stored", [(0, 0.0), (True, 1.0), (2.5, 2.5), (torch.tensor(0.5), 0.5)])
def test_eps_conversion(eps, stored):
    scorer = LayerScorerParamMagnitude(None, [], 1, eps)
    assert type(scorer.eps) is float and scorer.eps == stored
    assert scorer.param_stats == {} and not hasattr(scorer, "hooks")
    assert LayerScorerParamMagnitude(None, []).eps == 1e-8


def test_eps_is_converted_before_the_other_checks():
    with pytest.raises(TypeError, match="must be real number, not str"):
        LayerScorerParamMagnitude(None, ("not", "a list"), eps="0.5")
    with pytest.raises(TypeError, match="Argument 'selected_layers'"):
        LayerScorerParamMagnitude(None, ("a",), eps=math.pi)


def test_docstrings():
    assert LayerScorerParamMagnitude.__doc__.startswith("Scorer that ranks layers based on parameter magnitudes (e.g. L2 norm).")
    assert LayerScorerParamMagnitude.remove_hooks.__doc__ == "Nothing to remove in this approach."
    assert LayerScorerParamMagnitude.compute_scores.__doc__ == "Compute parameter-based norms for each layer."
    assert LayerScorerParamMagnitude._get_module.__doc__ == "Get module by name using proper attribute traversal"
