"""Adapter initialization on the real tiny model, dataset and recipe, on the CPU."""

import json
import os

import torch

from quorvel_sdk.dto.adapter import AdapterArgs, InitArgs, TrainArgs
from quorvel_sdk.fast.train import initialize
from quorvel_sdk.fast.train.initialize import initialize_adapter
from quorvel_sdk.utils.model import load_model

CANDIDATES = [
    f"model.layers.{i}.{part}"
    for i in (0, 1)
    for part in (
        "self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
        "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj",
    )
]  # fmt: skip
REPORT_KEYS = ["recommended_rank", "avg_dim_ratio", "max_dim_ratio", "min_dim_ratio", "num_layers", "layers"]
LAYER_REPORT_KEYS = ["recommended_rank", "spanmere", "effective_dim_ratio", "rank_90", "rank_95", "rank_99", "eigenvalue_decay"]


def files_under(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root) for folder, _, names in os.walk(root) for name in names)


def read(*parts):
    with open(os.path.join(*parts), encoding="utf-8") as stream:
        return stream.read()


def test_initialize_writes_a_run_directory_whose_adapter_loads_back(tmp_path, tiny_paths, monkeypatch, capsys):
    seen = {"cleanups": 0}

    class Scorer(initialize.LayerOutputSensitivity):
        def compute_scores(self):
            seen["scorer"], seen["scores"] = self, super().compute_scores()
            return seen["scores"]

    class Estimator(initialize.EmpiricalRankEstimator4Bit):
        def estimate_rank(self):
            seen["report"] = super().estimate_rank()
            return seen["report"]

    def recording_load_model(path, peft_config=None, bnb_config=None, dtype=None):
        loaded = load_model(path, peft_config, bnb_config, dtype=dtype)
        if peft_config is not None:
            # Non-zero adapter weights, so the comparison below shows that the saved file
            # carries them to the right layers (a fresh adapter changes nothing).
            torch.manual_seed(1)
            with torch.no_grad():
                for name, param in loaded.model.named_parameters():
                    if "lora_B" in name:
                        param.normal_(std=0.5)
            seen["final"] = loaded.model
        return loaded

    def counting_cleanup():
        seen["cleanups"] += 1
        real_cleanup()

    real_cleanup = initialize.cleanup_gpu_memory
    monkeypatch.setattr(initialize, "LayerOutputSensitivity", Scorer)
    monkeypatch.setattr(initialize, "EmpiricalRankEstimator4Bit", Estimator)
    monkeypatch.setattr(initialize, "load_model", recording_load_model)
    monkeypatch.setattr(initialize, "cleanup_gpu_memory", counting_cleanup)

    args = AdapterArgs(layer_selection_percentage=0.5, rank="auto", alpha=16, dropout=0.05)
    train_args = TrainArgs(dtype="fp32", quantization_bits=4)
    run_id, run_dir = "tiny-run", str(tmp_path / "runs" / "tiny-run")
    result = initialize_adapter(
        args, train_args, InitArgs(n_test_samples=4), tiny_paths["model"], tiny_paths["dataset"], tiny_paths["recipe"], run_id, run_dir
    )
    assert result == (run_id, run_dir) and result[0] is run_id and result[1] is run_dir
    assert seen["cleanups"] == 5

    # Selection: the most sensitive half of the scored candidates, in ranking order.
    scores, report = seen["scores"], seen["report"]
    assert seen["scorer"].selected_layers == CANDIDATES
    assert set(scores) == set(CANDIDATES)
    ranking = sorted(scores, key=lambda name: scores[name]["sensitivity"], reverse=True)
    selected = ranking[: len(ranking) // 2]
    assert args.target_modules == selected
    assert args.rank == report["recommended_rank"] and args.alpha == 2 * report["recommended_rank"]
    analysed = seen["scorer"].model
    assert all(not m._forward_hooks and not m._backward_hooks for m in analysed.modules())

    # Every file of the run directory, with its content and key order.
    assert files_under(run_dir) == [
        "init/README.md",
        "init/adapter_config.json",
        "init/adapter_model.safetensors",
        "output/_quorvel/config/adapter.json",
        "output/_quorvel/config/train.json",
        "output/_quorvel/scores/layer_relevance.json",
        "output/_quorvel/scores/spanmeres.json",
    ]
    config_dir = os.path.join(run_dir, "output", "_quorvel", "config")
    adapter_text = read(config_dir, "adapter.json")
    assert adapter_text == args.model_dump_json(indent=4)
    assert list(json.loads(adapter_text)) == ["target_modules", "layer_selection_percentage", "rank", "alpha", "dropout"]
    assert read(config_dir, "train.json") == train_args.model_dump_json(indent=4)

    scores_dir = os.path.join(run_dir, "output", "_quorvel", "scores")
    expected_layers = {name: {"sensitivity": metrics["sensitivity"], "is_selected": name in selected} for name, metrics in scores.items()}
    assert read(scores_dir, "layer_relevance.json") == json.dumps({"layers": expected_layers}, indent=4)
    spanmeres = read(scores_dir, "spanmeres.json")
    assert spanmeres == json.dumps(report, indent=4)
    written = json.loads(spanmeres)
    assert list(written) == REPORT_KEYS
    assert sorted(written["layers"]) == sorted(selected)  # in the order the layers ran
    assert all(list(entry) == LAYER_REPORT_KEYS for entry in written["layers"].values())

    adapter_config = json.loads(read(run_dir, "init", "adapter_config.json"))
    assert sorted(adapter_config["target_modules"]) == sorted(selected)
    assert (adapter_config["r"], adapter_config["lora_alpha"]) == (args.rank, args.alpha)

    lines = [line.strip() for line in capsys.readouterr().out.splitlines()]
    messages = [line for line in lines if line.startswith(("Detecting", "Analyzing", "Selected", "Creating"))]
    assert messages == [
        "Detecting possible LoRA modules...",
        "Analyzing layer sensitivity based on training data...",
        f"Selected {len(selected)} layers for LoRA adaptation with rank {args.rank}.",
        "Creating a fresh run environment...",
    ]

    # The saved adapter, loaded with PEFT onto the base model, gives the writer's logits.
    from peft import PeftModel

    base = load_model(tiny_paths["model"])
    batch = base.tokenizer(["<|user|> what colour is the sky ? <|end|> <|assistant|>"], return_tensors="pt")
    with torch.no_grad():
        plain = base.model(**batch).logits
        restored = PeftModel.from_pretrained(base.model, os.path.join(run_dir, "init")).eval()
        writer = seen["final"].eval()
        torch.testing.assert_close(restored(**batch).logits, writer(**batch).logits)
        assert not torch.allclose(restored(**batch).logits, plain)
