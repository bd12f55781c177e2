import json
import subprocess
import sys

from quorvel_sdk.fast.train import sornhelm


def test_map_contents_order_and_types():
    cfg = sornhelm.sornhelm1
    assert list(cfg) == [
        "bf16", "fp16", "optimizer", "scheduler", "zero_optimization",
        "gradient_accumulation_steps", "gradient_clipping", "steps_per_print",
        "train_batch_size", "train_micro_batch_size_per_gpu", "wall_clock_breakdown",
    ]
    zero = cfg["zero_optimization"]
    assert type(zero["allgather_bucket_size"]) is float and zero["allgather_bucket_size"] == 200000000
    assert type(zero["stage"]) is int and type(cfg["steps_per_print"]) is int
    assert cfg["fp16"]["loss_scale"] == 0 and cfg["fp16"]["loss_scale"] is not False
    assert list(cfg["fp16"]) == ["enabled", "loss_scale", "loss_scale_window", "initial_scale_power",
                                 "hysteresis", "min_loss_scale"]
    assert cfg["optimizer"] == {"type": "AdamW", "params": {"lr": "auto", "weight_decay": "auto",
                                                           "torch_adam": True, "adam_w_mode": True}}
    assert cfg["scheduler"]["type"] == "WarmupDecayLR"
    assert set(cfg["scheduler"]["params"].values()) == {"auto"}
    assert list(zero) == ["stage", "allgather_partitions", "allgather_bucket_size", "overlap_comm",
                          "reduce_scatter", "reduce_bucket_size", "contiguous_gradients"]
    assert zero["reduce_scatter"] is False and cfg["wall_clock_breakdown"] is False
    # Same map as a JSON round trip: no value of a foreign type slipped in.
    assert json.loads(json.dumps(cfg)) == cfg


def test_one_map_per_process():
    from quorvel_sdk.fast.train.sornhelm import sornhelm1

    assert sornhelm1 is sornhelm.sornhelm1
    out = subprocess.run(
        [sys.executable, "-c",
         "import importlib, quorvel_sdk.fast.train.sornhelm as a;"
         "b = importlib.import_module('quorvel_sdk.fast.train.sornhelm');"
         "print(a.sornhelm1 is b.sornhelm1)"],
        capture_output=True, text=True, check=True,
    )
    assert out.stdout.strip() == "True"
