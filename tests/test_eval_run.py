"""Evaluation run, prediction records and the progress callback of quorvel_sdk.fast.eval.run.

Loading the module changes process-wide settings (every warning ignored, transformers
quiet), so it is never imported here: the scenarios of eval_support.py run in two fresh
children, one with recording stand-ins around the module and one with real evaluations of
a saved adapter on the tiny model; the tests check what they report.
"""

import os
import sys

import pytest

from eval_support import child_env, run_scenario, save_adapter, save_long_prompt_dataset
from terminal_support import Terminal, cursor_shown_after_hidden, screen

STAT_KEYS = ["num_params", "num_samples", "evaluation_time_seconds", "total_energy_joules", "gpu_count"]


@pytest.fixture(scope="module")
def units(tiny_model_path):
    return run_scenario("units", model=tiny_model_path)


@pytest.fixture(scope="module")
def adapter(tiny_paths, tmp_path_factory):
    return save_adapter(tiny_paths["model"], str(tmp_path_factory.mktemp("adapter") / "adapter"))


@pytest.fixture(scope="module")
def real(tiny_paths, adapter, tmp_path_factory):
    root = tmp_path_factory.mktemp("eval")
    long = save_long_prompt_dataset(str(root / "long"), 40)
    result = run_scenario("real", model=tiny_paths["model"], dataset=tiny_paths["dataset"], recipe=tiny_paths["recipe"],
                          adapter=adapter, run_dir=str(root / "run"), long=long)
    return dict(result, long_path=long)


# ---------------------------------------------------------------- module load


def test_load_time_settings(units):
    load = units["load"]
    for name, (level, handlers, propagate) in load["loggers"].items():
        assert (level, handlers, propagate) == (50, [True], False), name
    assert load["null_handler"] == "NullHandler"
    assert load["first_filter"] == ["ignore", None, "<class 'Warning'>", None]
    assert load["warning_output"] == ""  # a warning of another module is no longer shown
    assert load["verbosity"] is True and load["bars"] is False
    assert load["root_same"] is True  # root logger untouched, no thread started


def test_names_and_signatures(units):
    load = units["load"]
    assert load["names"] == ["DistributedEvaluationProgressCallback", "null_handler", "run_eval"]
    assert load["bases"] == ["TrainerCallback", "object"]
    assert load["run_eval"] == "(run_dir, eval_args, dataset_path, model, adapter, recipe_path, client_params, eval_name)"
    assert load["methods"]["on_evaluate"] == "(self, args, state, control, metrics=None, **kwargs)"
    assert load["methods"]["on_prediction_step"] == "(self, args, state, control, **kwargs)"


# ---------------------------------------------------------------- progress callback


def test_banner_fields_and_cleanup_registration(units):
    cb = units["callback"]
    assert cb["banner"] == ["", "Starting distributed evaluation at 2026-03-04 05:06:07", "Total samples: 2,500",
                            "Processes: 2", "Batch size per process: 8", "Total steps: 313"]
    assert cb["fields"] == [2500, 8, 0, True, 2]
    assert cb["task"] == ["[cyan]Evaluating (2 processes)", 313, 0]
    assert cb["times"] == ["2026-03-04 05:06:07", True]
    assert cb["registered"] == [1, True]
    assert cb["steps"] == {"1000/8": 125, "1001/8": 126, "0/8": 0, "1/1": 1}


def test_rate_refresh_at_five_seconds(units):
    before, after, completed, moved, lines = units["callback"]["refresh"]
    assert before == "[cyan]Evaluating (2 processes)"  # 4.9 s: unchanged
    assert after == "[cyan]Evaluating (2 processes) - 16.0 samples/s"  # 10 steps x 8 over 5.0 s
    assert (completed, moved, lines) == (11, True, [])


def test_evaluation_end_and_cleanup_without_group(units):
    metrics, stops, lines = units["callback"]["evaluate"]
    assert metrics == {"eval_loss": 0.5, "eval_steps": 3}
    assert stops == ["live", "progress"]
    assert not any(line.startswith("Warning") for line in lines)
    stops, lines = units["callback"]["cleanup"]
    assert stops == ["live", "progress"] * 3  # cleanup twice repeats the stops harmlessly
    assert units["callback"]["group_after_cleanup"] == [False, ""]


def test_fields_are_read_again_where_python_reads_them(units):
    advanced, stops, lines = units["callback"]["read_again"]
    assert advanced == [0, 1]  # the task that finding `update` put in place
    assert stops == ["stopped", "progress", "cleaned", "progress"] and lines == []


def test_processes_other_than_local_rank_zero_stay_silent(units):
    for rank, (main, step, progress, live, start, lines) in units["callback"]["not_main"].items():
        assert (main, step, progress, live, start, lines) == (False, 0, None, None, None, []), rank


def test_world_size_from_the_environment(units):
    ws = units["callback"]["world_size"]
    assert ws["' 4 '"] == [4, None, 1]
    assert ws["'abc'"] == [None, ["ValueError", "invalid literal for int() with base 10: 'abc'"], 0]
    assert ws["''"][0] is None and ws["''"][2] == 0  # no display, no registration


def test_failed_start_and_failed_step_print_warnings(units):
    lines, progress, task_id, steps, step_output, has_live = units["callback"]["zero_batch"]
    assert lines == ["Warning: Failed to initialize progress bar: integer division or modulo by zero"]
    assert (progress, task_id, steps, step_output, has_live) == (None, None, 2, "", False)
    lines, steps = units["callback"]["step_failure"]
    # Brackets of the error's text are printed as written, not read as markup.
    assert lines == ["Warning: Error in prediction step handling: no [/x] such [bold]task"] and steps == 11


def test_averaging_over_a_cpu_group(units):
    cb = units["callback"]
    *values, lines = cb["averaged"]
    # One process, WORLD_SIZE 2: sums over the group divided by 2, all as floats.
    assert values == [["loss", "0.25"], ["steps", "1.5"], ["flag", "0.5"], ["name", "'x'"], ["none", "None"],
                      ["big", "549755813888.0"]]
    assert not any(line.startswith("Warning") for line in lines)
    metrics, lines = cb["average_failure"]
    assert metrics == {"name": "x", "loss": 0.5, "steps": 3}
    assert lines == ["Warning: Error in evaluation end: float division by zero"]


def test_rates_durations_and_argument_types(units):
    cb = units["callback"]
    assert cb["rates"] == ["100000.0", "100000.0", "50.0", "100000.0"]
    assert cb["durations"] == ["0.0s", "59.9s", "60.0s", "1m 0.0s", "1m 1.0s", "1h 0m 0.0s", "1h 2m 5.5s"]
    errors = cb["errors"]
    for label, arg, got in [("samples_bool", "total_eval_samples", "bool"), ("samples_float", "total_eval_samples", "float"),
                            ("batch_none", "eval_batch_size", "NoneType"), ("rate_bool", "samples_processed", "bool"),
                            ("rate_float", "samples_processed", "float")]:
        assert errors[label] == ["TypeError", f"Argument '{arg}' has incorrect type (expected int, got {got})"]
    assert errors["rate_no_duration"][0] == errors["td_none"][0] == "AttributeError"
    assert errors["missing"] == ["TypeError", "DistributedEvaluationProgressCallback.__init__() missing 1 required "
                                              "positional argument: 'eval_batch_size'"]


# ---------------------------------------------------------------- run_eval call sites


def test_dtype_rule_and_trainer_arguments(units):
    cs = units["call_sites"]
    expected = {"fp16": ([True, True, False, False], "torch.float16"), "bf16": ([False, False, True, True], "torch.bfloat16"),
                "FP16": ([False] * 4, "torch.float32"), "fp32": ([False] * 4, "torch.float32"),
                "None": ([False] * 4, "torch.float32")}
    for dtype, (flags, compute) in expected.items():
        got_flags, got_compute, bnb, err, lines = cs["dtypes"][dtype]
        assert (got_flags, got_compute, bnb) == (flags, compute, None), dtype
        assert err == ["_Stop", "loader"] and lines == ["Error in evaluation: loader"]
    assert cs["args"] == {"output_dir": "RUN", "per_gpu_eval_batch_size": 3, "eval_accumulation_steps": 2, "fp16": False,
                          "fp16_full_eval": False, "bf16": False, "bf16_full_eval": False, "predict_with_generate": True,
                          "generation_config": "GenerationConfig", "report_to": "none", "remove_unused_columns": False}
    assert cs["loader_args"] == ["M", "A"]
    # One beam, no sampling, and an answer length of its own (the default when the arguments name none).
    assert cs["generation"] == [1, False, 256] and cs["max_new_tokens"] == [7]


def test_four_bit_request(units):
    bits = units["call_sites"]["bits"]
    assert bits["4"] == bits["0"] == ["BitsAndBytesConfig", True, "torch.bfloat16"]
    assert bits["None"] is None


def test_processor_tokenizer_dataset_call_and_trainer(units):
    cs = units["call_sites"]
    data, tok_is_processors, recipe, proc_passed, cap, eval_mode, early, eos, err = cs["with_processor"]
    assert (data, tok_is_processors, recipe, proc_passed, cap, eval_mode) == ("DATA", True, "RECIPE", True, 5, True)
    assert (early, eos, err) == (True, True, ["_Stop", "trainer"])  # three beams stop early
    keys, model, train, test, collator, cb_type, total, batch, n_callbacks = cs["trainer"]
    assert keys == ["args", "callbacks", "compute_metrics", "data_collator", "eval_dataset", "model", "train_dataset"]
    assert (model, train, test, collator) == ("MODEL", "TRAIN", ["x", "y"], "COLLATOR")
    assert (cb_type, total, batch, n_callbacks) == ("DistributedEvaluationProgressCallback", 2, 1, 1)
    # No processor: the model's own tokenizer, the false processor passed on; one beam never stops early.
    assert cs["no_eos"] == [True, None, False, None]
    err, lines, loaded, trained = cs["float_batch"]
    message = "Argument 'eval_batch_size' has incorrect type (expected int, got float)"
    assert (err, lines, loaded, trained) == (["TypeError", message], ["Error in evaluation: " + message], True, False)


def test_prediction_records(units):
    returned, signature, name, records = units["call_sites"]["records"]
    assert (returned, signature, name) == ({}, "(eval_pred)", "compute_metrics")
    assert records == [
        {"id": 7, "prediction": "sky blue", "label": "answer 7"},  # pads and -100 gone, special tokens not decoded
        {"id": 2, "prediction": "sky", "label": "answer 2"},  # a pad inside the prompt moves the cut
        {"id": 2, "prediction": "", "label": "answer 2"},  # nothing generated; duplicates are kept
        {"id": 4, "prediction": "sky", "label": "answer 4"},  # the walk ends with the shorter side
    ]
    assert units["call_sites"]["no_pad"][0] == [{"id": 1, "prediction": "sky blue", "label": "answer 1"}]
    empty_row, no_arg, two_args = units["call_sites"]["records_errors"]
    assert empty_row[0] == "IndexError"
    assert no_arg == ["TypeError", "run_eval.<locals>.compute_metrics() missing 1 required positional argument: 'eval_pred'"]
    assert two_args[0] == "TypeError"


# ---------------------------------------------------------------- real evaluations


def test_run_eval_on_the_tiny_model(real, tiny_paths):
    from datasets import load_from_disk

    main = real["main"]
    assert main["err"] is None
    answers = load_from_disk(tiny_paths["dataset"])["test"]["answer"]
    assert [(r["id"], r["label"]) for r in main["records"]] == [(i, answers[i]) for i in range(3)]
    assert all(0 < len(r["prediction"].split()) <= 5 for r in main["records"])  # max_new_tokens 5, word-level tokens
    assert main["stat_keys"] == STAT_KEYS and main["types"] == ["int", "int", "float", "int", "int"]
    stat = main["stat"]
    assert (stat["num_samples"], stat["gpu_count"], stat["total_energy_joules"]) == (3, 0, 0)
    assert stat["num_params"] > 25000 and stat["evaluation_time_seconds"] > 0
    assert main["lines"][0] == "" and main["lines"][1].startswith("Starting distributed evaluation at ")
    assert main["lines"][2:6] == ["Total samples: 3", "Processes: 1", "Batch size per process: 2", "Total steps: 2"]


def test_defaults_generate_past_twenty_tokens_with_beams(real):
    # Four-bit request (honoured only with CUDA), two beams, the default answer length.
    default = real["default"]
    assert default["err"] is None and default["stat"]["num_samples"] == 2
    assert max(len(r["prediction"].split()) for r in default["records"]) > 20


def test_prompt_of_forty_tokens(real, tiny_model_path):
    from datasets import load_from_disk
    from transformers import AutoTokenizer

    question = load_from_disk(real["long_path"])["test"][0]["question"]
    assert len(AutoTokenizer.from_pretrained(tiny_model_path)(question)["input_ids"]) > 40
    long = real["long"]
    assert long["err"] is None and [r["id"] for r in long["records"]] == [0, 1]
    assert max(len(r["prediction"].split()) for r in long["records"]) > 20


def test_failure_paths(real):
    lines, err, group_alive = real["missing_path"]
    assert (lines, err, group_alive) == (["Error in evaluation: 'path'"], ["KeyError", "'path'"], False)
    lines, same_error = real["markup"]
    assert lines == ["Error in evaluation: cannot read [/x] here [bold]"] and same_error is True
    lines, err, group_alive = real["interrupt"]
    assert (lines, err[0], group_alive) == ([], "KeyboardInterrupt", True)
    missing, extra, lines = real["bad_call"]
    assert missing[0] == extra[0] == "TypeError" and "unexpected keyword argument 'extra'" in extra[1] and lines == []


FAILING_EVALUATION = """
import sys
import torch
from quorvel_sdk.dto.evaluation import EvalArgs
from quorvel_sdk.fast.eval import run

model, dataset, recipe, adapter, run_dir, ending = sys.argv[1:]
real_load_dataset = run.load_dataset


class Unreadable(torch.utils.data.Dataset):
    def __init__(self, samples):
        self.samples = samples

    def __len__(self):
        return len(self.samples)

    def __getitem__(self, index):
        if ending == "interrupt":
            raise KeyboardInterrupt
        raise OSError(f"sample {index} is unreadable")


def load_dataset(*args):
    train, test, collator = real_load_dataset(*args)
    return train, Unreadable(test), collator


run.load_dataset = load_dataset
try:
    run.run_eval(run_dir, EvalArgs(batch_size=1, max_samples=2, quantization_bits=None, max_new_tokens=2), dataset,
                 {"path": model}, {"path": adapter}, recipe, None, "failing")
except BaseException as e:
    print(f"caught {type(e).__name__}", flush=True)
"""


@pytest.mark.parametrize("ending", ["error", "interrupt"])
def test_display_is_stopped_when_the_evaluation_fails(tiny_paths, adapter, tmp_path, ending):
    # On a real terminal: the test samples fail to load once the display runs. The display
    # is stopped (the cursor shown again) before the error line and before the caller
    # sees the error, not only at exit.
    argv = [sys.executable, "-c", FAILING_EVALUATION, tiny_paths["model"], tiny_paths["dataset"], tiny_paths["recipe"],
            adapter, str(tmp_path / "run"), ending]
    terminal = Terminal(argv, env=child_env(), cwd=tmp_path)
    assert terminal.finish(timeout=240) == 0, terminal.output.decode(errors="replace")
    out = bytes(terminal.output)
    caught = b"caught OSError" if ending == "error" else b"caught KeyboardInterrupt"
    assert caught in out and b"Starting distributed evaluation" in out
    assert cursor_shown_after_hidden(out, before=caught)
    # Taken away, not frozen where the failure found it.
    assert not any("Evaluating (" in line for line in screen(out)), screen(out)
    if ending == "error":
        assert cursor_shown_after_hidden(out, before=b"Error in evaluation: ")
