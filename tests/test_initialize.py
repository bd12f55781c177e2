"""Adapter initialization: candidate layers, GPU clean-up and the pipeline's logic.

The pipeline tests replace the loaders, the scorer and the rank estimator in the module's
namespace by recorders, so every stage's arguments, the order of the stages and their
clean-ups, and the run directory can be checked exactly and quickly. The run on the real
tiny model is in test_initialize_run.py.
"""

import errno
import inspect
import json
import math
import os
import subprocess
import sys
from types import SimpleNamespace

import pytest
import torch
from torch import nn

from quorvel_sdk.dto.adapter import AdapterArgs, InitArgs, TrainArgs
from quorvel_sdk.fast.train import initialize
from quorvel_sdk.fast.train.initialize import cleanup_gpu_memory, get_linear_module_paths, initialize_adapter

# -- candidate layers ---------------------------------------------------------------


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.attn = nn.ModuleDict({"q_proj": nn.Linear(2, 2), "k_proj": nn.Linear(2, 2)})
        self.mlp = nn.ModuleDict({"conv": nn.Conv1d(2, 2, 1), "image": nn.Conv2d(2, 2, 1)})


class CausalLM(nn.Module):
    def __init__(self, n_blocks=2):
        super().__init__()
        self.model = nn.Module()
        self.model.embed_tokens = nn.Embedding(4, 2)
        self.model.layers = nn.ModuleList([Block() for _ in range(n_blocks)])
        self.model.norm = nn.LayerNorm(2)
        self.lm_head = nn.Linear(2, 4)


def block_paths(i, prefix="model.layers"):
    return [f"{prefix}.{i}.attn.q_proj", f"{prefix}.{i}.attn.k_proj", f"{prefix}.{i}.mlp.conv"]


class LinearWithChildren(nn.Linear):
    def __init__(self):
        super().__init__(2, 2)
        self.inner = nn.Linear(2, 2)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"exclude_patterns": ["embed_tokens", "lm_head"]}, block_paths(0) + block_paths(1)),
        ({"exclude_patterns": {"lm_head", "embed_tokens"}}, block_paths(0) + block_paths(1)),
        ({}, block_paths(0) + block_paths(1) + ["lm_head"]),
        ({"exclude_patterns": []}, block_paths(0) + block_paths(1) + ["lm_head"]),
        ({"exclude_patterns": set()}, block_paths(0) + block_paths(1) + ["lm_head"]),
        ({"exclude_patterns": 0}, block_paths(0) + block_paths(1) + ["lm_head"]),
        ({"exclude_patterns": ["lm_head", ""]}, []),
        # The substring test runs on the whole path: "mlp" drops every block's mlp subtree.
        ({"exclude_patterns": ["mlp", "lm_head"]}, [p for i in (0, 1) for p in block_paths(i)[:2]]),
        # A text is a set of characters: any path with l, m, _, h, e, a or d goes.
        ({"exclude_patterns": "lm_head"}, []),
        ({"base_path": "root", "exclude_patterns": ["lm_head"]}, block_paths(0, "root.model.layers") + block_paths(1, "root.model.layers")),
        ({"base_path": "root", "exclude_patterns": ["oo"]}, []),
    ],
)
def test_candidate_walk(kwargs, expected):
    assert get_linear_module_paths(CausalLM(), **kwargs) == expected


def test_candidate_walk_shapes_of_trees():
    # A pattern ending in a block index also drops the blocks whose index starts with it.
    twelve = CausalLM(n_blocks=12)
    kept = get_linear_module_paths(twelve, "", ["layers.1", "lm_head"])
    assert {p.split(".")[2] for p in kept} == {"0", "2", "3", "4", "5", "6", "7", "8", "9"}

    assert get_linear_module_paths(nn.Linear(2, 2)) == []
    assert get_linear_module_paths(nn.Module()) == []
    holder = nn.Module()
    holder.special = LinearWithChildren()
    assert get_linear_module_paths(holder) == ["special"]
    # One module under two parents is listed once per path.
    shared = nn.Linear(2, 2)
    twice = nn.Module()
    twice.a, twice.b = nn.Module(), nn.Module()
    twice.a.proj = twice.b.proj = shared
    assert get_linear_module_paths(twice) == ["a.proj", "b.proj"]

    patterns = ["embed_tokens", "lm_head"]
    get_linear_module_paths(CausalLM(), exclude_patterns=patterns)
    assert patterns == ["embed_tokens", "lm_head"]


def test_candidate_walk_errors():
    with pytest.raises(TypeError, match=r"Argument 'base_path' has incorrect type \(expected str, got NoneType\)"):
        get_linear_module_paths(CausalLM(), None)
    with pytest.raises(AttributeError):
        get_linear_module_paths(object())
    with pytest.raises(TypeError):
        get_linear_module_paths(CausalLM(), exclude_patterns=5)
    with pytest.raises(TypeError, match="requires string as left operand"):
        get_linear_module_paths(CausalLM(), exclude_patterns=[3])
    # A tree that contains itself ends in the interpreter's recursion error, not a crash.
    loop = nn.Module()
    loop.add_module("inner", nn.Module())
    loop.inner._modules["again"] = loop
    with pytest.raises(RecursionError):
        get_linear_module_paths(loop)

    assert str(inspect.signature(get_linear_module_paths)) == (
        "(model, base_path: 'str' = '', exclude_patterns: 'Union[List[str], Set[str]]' = None) -> 'List[str]'"
    )
    assert get_linear_module_paths.__doc__ == "Retrieves linear/conv1d submodules from the given model."


# -- GPU clean-up ---------------------------------------------------------------------


@pytest.mark.parametrize("cuda, expected", [(False, ["collect", "is_available"]), (True, ["collect", "is_available", "empty_cache", "synchronize"])])
def test_gpu_cleanup_order(monkeypatch, cuda, expected):
    calls = []

    def record(name, result=None):
        return lambda: calls.append(name) or result

    monkeypatch.setattr(initialize, "gc", SimpleNamespace(collect=record("collect", 0)))
    fake_cuda = SimpleNamespace(is_available=record("is_available", cuda), empty_cache=record("empty_cache"), synchronize=record("synchronize"))
    monkeypatch.setattr(initialize, "torch", SimpleNamespace(cuda=fake_cuda))
    assert cleanup_gpu_memory() is None
    assert calls == expected
    assert cleanup_gpu_memory.__doc__ == "Utility function to clean up GPU memory."


# -- the pipeline, with recorders in place of the heavy parts -------------------------


class Stage:
    """Stands in for the loaders, the scorer and the estimator, and records every call."""

    def __init__(self, monkeypatch):
        self.log = []
        self.scores = {"a": {"sensitivity": 0.5}, "b": {"sensitivity": 0.25}}
        self.report = {"recommended_rank": 16, "layers": {}}
        self.n_train = 3
        self.processor = None
        self.fail = {}  # event name -> exception raised there
        self.made = {}
        self.empty = nn.ModuleDict({"a": nn.Linear(2, 2), "b": nn.Linear(2, 2), "lm_head": nn.Linear(2, 2)})
        stage = self

        class Scorer:
            def __init__(self, **kwargs):
                stage.event("scorer", **kwargs)
                stage.made["scorer"] = self

            def process_data(self, loader, num_samples):
                stage.event("score_pass", num_samples=num_samples, batches=len(loader))

            def compute_scores(self):
                stage.event("compute_scores")
                return stage.scores

            def remove_hooks(self):
                stage.event("scorer_remove_hooks")

        class Estimator:
            def __init__(self, **kwargs):
                stage.event("estimator", **kwargs)

            def process_data(self, loader, num_samples):
                stage.event("rank_pass", num_samples=num_samples)

            def estimate_rank(self):
                stage.event("estimate_rank")
                return stage.report

            def remove_hooks(self):
                stage.event("estimator_remove_hooks")

        class Model:
            def save_pretrained(self, path):
                stage.event("save_pretrained", path=path)
                with open(os.path.join(path, "adapter_model.bin"), "w") as stream:
                    stream.write("weights")

        def load_empty_model(path):
            stage.event("load_empty_model", path=path)
            return stage.empty

        def load_model(path, peft_config=None, bnb_config=None, dtype=None):
            stage.event("load_model", peft_config=peft_config, bnb_config=bnb_config, dtype=dtype)
            return SimpleNamespace(model=Model(), tokenizer="plain tokenizer", processor=stage.processor)

        def load_dataset(dataset_path, tokenizer, recipe_path, processor=None):
            stage.event("load_dataset", tokenizer=tokenizer, processor=processor)
            return [{"row": i} for i in range(stage.n_train)], ["test"], lambda batch: batch

        def lora_config(**kwargs):
            stage.event("lora", **kwargs)
            return real_lora(**kwargs)

        def bnb_config(**kwargs):
            stage.event("bnb", **kwargs)
            return real_bnb(**kwargs)

        real_lora, real_bnb = initialize.LoraConfig, initialize.BitsAndBytesConfig
        def cleanup():  # a full garbage collection per call would make these tests slow
            stage.event("cleanup")

        for name, value in {
            "LayerOutputSensitivity": Scorer,
            "EmpiricalRankEstimator4Bit": Estimator,
            "load_empty_model": load_empty_model,
            "load_model": load_model,
            "load_dataset": load_dataset,
            "LoraConfig": lora_config,
            "BitsAndBytesConfig": bnb_config,
            "cleanup_gpu_memory": cleanup,
        }.items():
            monkeypatch.setattr(initialize, name, value)

    def event(self, name, **info):
        self.log.append((name, info))
        if name in self.fail:
            raise self.fail[name]

    def names(self):
        return [name for name, _ in self.log]

    def info(self, name):
        return [info for n, info in self.log if n == name]


@pytest.fixture
def stage(monkeypatch):
    return Stage(monkeypatch)


def run(tmp_path, args=None, train_args=None, init_args=None, run_id="run-1"):
    args = args if args is not None else AdapterArgs(layer_selection_percentage=0.5, rank="auto")
    result = initialize_adapter(
        args, train_args or TrainArgs(), init_args or InitArgs(n_test_samples=16), "model", "data", "recipe", run_id, str(tmp_path / "run")
    )
    return args, result


def read(tmp_path, *parts):
    with open(os.path.join(tmp_path, "run", *parts), encoding="utf-8") as stream:
        return stream.read()


def strict_json(text):
    def refuse(constant):
        raise ValueError(f"non-standard JSON constant {constant}")

    return json.loads(text, parse_constant=refuse)


def test_pipeline_stages_cleanups_and_run_directory(stage, tmp_path, capsys):
    args, result = run(tmp_path)
    assert result == ("run-1", str(tmp_path / "run"))

    assert stage.names() == [
        "load_empty_model", "cleanup",
        "bnb", "load_model", "load_dataset",
        "scorer", "score_pass", "compute_scores", "scorer_remove_hooks", "cleanup",
        "estimator", "rank_pass", "estimate_rank", "estimator_remove_hooks", "cleanup",
        "cleanup",
        "lora", "bnb", "load_model", "save_pretrained", "cleanup",
    ]  # fmt: skip
    assert stage.info("scorer")[0] == {"model": stage.info("scorer")[0]["model"], "selected_layers": ["a", "b"], "accum_dtype": torch.float16}
    assert stage.info("estimator")[0]["selected_layers"] == ["a"]
    analysis, final = stage.info("load_model")
    assert analysis["peft_config"] is None and analysis["bnb_config"].load_in_4bit
    assert final["peft_config"].r == 16 and final["peft_config"].lora_alpha == 32
    assert final["peft_config"].target_modules == {"a"} and final["peft_config"].init_lora_weights is True
    assert stage.info("lora")[0]["lora_dropout"] == 0.05
    assert final["bnb_config"].load_in_4bit

    assert (args.target_modules, args.rank, args.alpha) == (["a"], 16, 32)
    assert read(tmp_path, "output", "_quorvel", "config", "adapter.json") == args.model_dump_json(indent=4)
    assert read(tmp_path, "output", "_quorvel", "config", "train.json") == TrainArgs().model_dump_json(indent=4)
    assert read(tmp_path, "output", "_quorvel", "scores", "layer_relevance.json") == json.dumps(
        {"layers": {"a": {"sensitivity": 0.5, "is_selected": True}, "b": {"sensitivity": 0.25, "is_selected": False}}}, indent=4
    )
    assert read(tmp_path, "output", "_quorvel", "scores", "spanmeres.json") == json.dumps(stage.report, indent=4)
    assert read(tmp_path, "init", "adapter_model.bin") == "weights"
    assert sorted(os.listdir(tmp_path / "run")) == ["init", "output"]
    assert os.listdir(tmp_path / "run" / "output") == ["_quorvel"]

    lines = [line for line in capsys.readouterr().out.splitlines() if line.strip()]
    assert lines == [
        "Detecting possible LoRA modules...",
        "Analyzing layer sensitivity based on training data...",
        "Selected 1 layers for LoRA adaptation with rank 16.",
        "Creating a fresh run environment...",
    ]

    # An existing run directory is accepted and its files replaced.
    stage.scores = {"b": {"sensitivity": 0.25}}
    run(tmp_path)
    assert strict_json(read(tmp_path, "output", "_quorvel", "scores", "layer_relevance.json")) == {
        "layers": {"b": {"sensitivity": 0.25, "is_selected": True}}
    }


@pytest.mark.parametrize(
    "links",
    [
        ["init"],
        ["output"],
        ["output/_quorvel"],
        ["output/_quorvel/config"],
        ["output/_quorvel/scores"],
        ["output/_quorvel/config", "output/_quorvel/scores"],
    ],
)
def test_links_planted_in_the_run_directory_are_refused_before_anything_is_written(stage, tmp_path, links):
    run_dir = tmp_path / "run"
    outside = {}
    for link in links:
        (run_dir / link).parent.mkdir(parents=True, exist_ok=True)
        outside[link] = tmp_path / ("outside-" + link.replace("/", "-"))
        outside[link].mkdir()
        os.symlink(outside[link], run_dir / link)

    with pytest.raises(OSError, match="Refusing to write through a link") as caught:
        run(tmp_path)
    assert (caught.value.errno, caught.value.filename) == (errno.ELOOP, str(run_dir / links[0]))
    assert all(not os.listdir(folder) for folder in outside.values())
    assert sorted(os.listdir(run_dir)) == sorted({link.split("/")[0] for link in links})  # nothing made
    assert [name for folder, _, names in os.walk(run_dir) for name in names] == []
    assert "save_pretrained" not in stage.names() and stage.names()[-1] == "cleanup"


def test_the_run_directory_itself_may_be_a_link(stage, tmp_path):
    (tmp_path / "elsewhere").mkdir()
    os.symlink(tmp_path / "elsewhere", tmp_path / "run")
    run(tmp_path)
    assert read(tmp_path, "init", "adapter_model.bin") == "weights"
    assert sorted(os.listdir(tmp_path / "elsewhere")) == ["init", "output"]


REWRITE_CHILD = r'''
import pathlib, resource, sys
import pytest
import test_initialize as t

work = pathlib.Path(sys.argv[1])
stage = t.Stage(pytest.MonkeyPatch())
t.run(work)
# A second initialization of the same run folder, with other layers, under a file-size limit
# that its first file exceeds (Python ignores SIGXFSZ, so the write fails instead).
stage.scores = {"b": {"sensitivity": 0.25}}
resource.setrlimit(resource.RLIMIT_FSIZE, (64, resource.RLIM_INFINITY))
try:
    t.run(work)
except OSError as error:
    print("failed:", error)
'''


def test_a_second_initialization_failing_mid_write_leaves_the_previous_files_whole(tmp_path):
    script = tmp_path / "child.py"
    script.write_text(REWRITE_CHILD)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ["PYTHONPATH"]]))
    done = subprocess.run([sys.executable, str(script), str(tmp_path)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0 and "failed: [Errno 27] File too large" in done.stdout, done.stderr

    files = {name: strict_json(read(tmp_path, "output", "_quorvel", folder, name))
             for folder, name in [("config", "adapter.json"), ("config", "train.json"),
                                  ("scores", "layer_relevance.json"), ("scores", "spanmeres.json")]}
    assert files["adapter.json"]["target_modules"] == ["a"]  # the first run's, whole
    assert files["layer_relevance.json"]["layers"]["a"]["is_selected"] is True
    assert sorted(os.listdir(tmp_path / "run" / "output" / "_quorvel" / "config")) == ["adapter.json", "train.json"]


@pytest.mark.parametrize(
    "sensitivities, share, kept",
    [
        ([10, 9, 8, 7, 6, 5, 4, 3, 2, 1], 0.25, 2),
        ([10, 9, 8, 7, 6, 5, 4, 3, 2, 1], 0.05, 1),
        ([10, 9, 8, 7, 6, 5, 4, 3, 2, 1], 1.5, 10),
        ([10, 9, 8, 7, 6, 5, 4, 3, 2, 1], 0, 1),
        ([1, 3, 2], 1, 3),
        # Equal scores keep the score map's order.
        ([1.0, 2.0, 2.0, 2.0], 0.5, 2),
        # NaN ranks below every other score, whatever its position; the infinities order as
        # numbers do, +inf above and -inf below every finite score.
        ([0.5, math.nan, 0.9], 0.34, 1),
        ([math.nan, 0.5, math.inf, 0.9, -math.inf], 0.8, 4),
    ],
)
def test_selection_keeps_the_most_sensitive_share(stage, tmp_path, sensitivities, share, kept):
    names = [f"l{i}" for i in range(len(sensitivities))]
    stage.scores = {n: {"sensitivity": s} for n, s in zip(names, sensitivities)}
    args, _ = run(tmp_path, AdapterArgs(layer_selection_percentage=share, rank=4, alpha=8))

    ordered = [n for n, s in zip(names, sensitivities) if not math.isnan(s)]
    nan = [n for n, s in zip(names, sensitivities) if math.isnan(s)]
    ranking = sorted(ordered, key=lambda n: -stage.scores[n]["sensitivity"]) + nan
    assert args.target_modules == ranking[:kept]
    assert stage.info("estimator")[0]["selected_layers"] == ranking[:kept]

    # Scores that are not numbers are written as null: a strict reader accepts the file.
    layers = strict_json(read(tmp_path, "output", "_quorvel", "scores", "layer_relevance.json"))["layers"]
    assert list(layers) == names
    for n, s in zip(names, sensitivities):
        assert layers[n] == {"sensitivity": s if math.isfinite(s) else None, "is_selected": n in ranking[:kept]}


def test_non_finite_report_values_are_written_as_null(stage, tmp_path):
    stage.report = {"recommended_rank": 4, "avg_dim_ratio": math.nan, "layers": {"a": {"spanmere": math.inf, "rank_90": 4}}}
    run(tmp_path)
    text = read(tmp_path, "output", "_quorvel", "scores", "spanmeres.json")
    assert strict_json(text) == {"recommended_rank": 4, "avg_dim_ratio": None, "layers": {"a": {"spanmere": None, "rank_90": 4}}}
    assert text == json.dumps(strict_json(text), indent=4)


@pytest.mark.parametrize(
    "rank, report, shown, lora",
    [
        # The message names the rank the adapter gets, not the estimate.
        (8, {"recommended_rank": 32}, "8", (8, 16)),
        # A fixed rank does not need the estimate: an empty report still gives a run.
        (8, {}, "8", (8, 16)),
        # Text is shown as written, not taken as markup.
        ("[b]3[/b]", {"recommended_rank": 32}, "[b]3[/b]", ("[b]3[/b]", 16)),
    ],
)
def test_selection_message_names_the_adapters_rank(stage, tmp_path, capsys, rank, report, shown, lora):
    stage.report = report
    args, _ = run(tmp_path, AdapterArgs(layer_selection_percentage=1.0, rank=rank, alpha=16))
    config = stage.info("lora")[0]
    assert (args.rank, args.alpha) == (config["r"], config["lora_alpha"]) == lora
    assert f"Selected 2 layers for LoRA adaptation with rank {shown}." in capsys.readouterr().out
    assert read(tmp_path, "output", "_quorvel", "scores", "spanmeres.json") == json.dumps(report, indent=4)


@pytest.mark.parametrize("scores", [{"a": {"sensitivity": 1.0}}, {}])
def test_auto_rank_with_an_empty_report_fails_before_any_file(stage, tmp_path, scores):
    stage.scores, stage.report = scores, {}
    args = AdapterArgs(rank="auto")
    with pytest.raises(KeyError, match="recommended_rank"):
        run(tmp_path, args)
    assert (args.target_modules, args.rank) == (list(scores), "auto")
    assert not (tmp_path / "run").exists()
    assert stage.names()[-1] == "cleanup"


@pytest.mark.parametrize(
    "dtype, quantization_bits, torch_dtype, analysis_4bit",
    [
        ("fp16", 4, torch.float16, True),
        ("bf16", None, torch.bfloat16, False),
        ("BF16", 0, torch.float32, True),
        ("float16", 8, torch.float32, True),
    ],
)
def test_dtype_and_quantization_of_both_loads(stage, tmp_path, dtype, quantization_bits, torch_dtype, analysis_4bit):
    run(tmp_path, train_args=TrainArgs(dtype=dtype, quantization_bits=quantization_bits))
    analysis, final = stage.info("load_model")
    assert analysis["dtype"] is torch_dtype and final["dtype"] is torch_dtype
    assert (analysis["bnb_config"] is not None) == analysis_4bit
    assert final["bnb_config"].load_in_4bit and final["bnb_config"].bnb_4bit_compute_dtype == torch_dtype
    assert [b["bnb_4bit_compute_dtype"] for b in stage.info("bnb")] == [torch_dtype, torch_dtype]


@pytest.mark.parametrize("n_train, n_test_samples, used", [(3, 5, 3), (3, 2, 2), (3, 0, 1), (3, -4, 1), (0, 16, 1)])
def test_number_of_samples_per_pass(stage, tmp_path, n_train, n_test_samples, used):
    stage.n_train = n_train
    run(tmp_path, init_args=InitArgs(n_test_samples=n_test_samples))
    assert stage.info("score_pass")[0]["num_samples"] == used
    assert stage.info("rank_pass")[0]["num_samples"] == used


def test_processor_supplies_the_tokenizer_and_run_id_may_be_none(stage, tmp_path):
    stage.processor = SimpleNamespace(tokenizer="processor tokenizer")
    _, result = run(tmp_path, run_id=None)
    assert result == (None, str(tmp_path / "run"))
    assert stage.info("load_dataset")[0] == {"tokenizer": "processor tokenizer", "processor": stage.processor}


class Boom(Exception):
    pass


@pytest.mark.parametrize(
    "failing, tail",
    [
        ("load_empty_model", ["load_empty_model", "cleanup"]),
        ("load_dataset", ["load_dataset", "cleanup"]),
        ("score_pass", ["score_pass", "scorer_remove_hooks", "cleanup", "cleanup"]),
        ("compute_scores", ["compute_scores", "scorer_remove_hooks", "cleanup", "cleanup"]),
        ("rank_pass", ["rank_pass", "estimator_remove_hooks", "cleanup", "cleanup"]),
        ("save_pretrained", ["save_pretrained", "cleanup"]),
    ],
)
def test_a_failing_stage_is_cleaned_up_and_raised_unchanged(stage, tmp_path, failing, tail):
    error = Boom("stage failed")
    stage.fail[failing] = error
    with pytest.raises(Boom) as caught:
        run(tmp_path)
    assert caught.value is error
    assert stage.names()[-len(tail):] == tail


def test_interrupts_and_failing_cleanups(stage, tmp_path):
    stage.fail["rank_pass"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        run(tmp_path)
    assert stage.names()[-4:] == ["rank_pass", "estimator_remove_hooks", "cleanup", "cleanup"]

    # A failing hook removal replaces the pass's error (kept as its context) and skips that
    # pass's clean-up, but not the final one.
    stage.log.clear()
    stage.fail = {"score_pass": Boom("pass"), "scorer_remove_hooks": ValueError("hooks")}
    with pytest.raises(ValueError, match="hooks") as caught:
        run(tmp_path)
    assert isinstance(caught.value.__context__, Boom)
    assert stage.names()[-3:] == ["score_pass", "scorer_remove_hooks", "cleanup"]


def test_argument_errors_come_before_any_work(stage, tmp_path, monkeypatch):
    consoles = []
    monkeypatch.setattr(initialize, "Console", lambda: consoles.append(1))
    good = (AdapterArgs(), TrainArgs(), InitArgs(), "model", "data", "recipe")
    for call, message in [
        (lambda: initialize_adapter(*good[:5]), "missing 1 required positional argument: 'recipe_path'"),
        (lambda: initialize_adapter(*good, "id", "dir", "extra"), "takes from 6 to 8 positional arguments but 9 were given"),
        (lambda: initialize_adapter(*good, run_name="x"), "unexpected keyword argument 'run_name'"),
        (lambda: initialize_adapter(*good[:3], None, "data", "recipe"), "Argument 'model_path' has incorrect type"),
        (lambda: initialize_adapter(*good[:5], b"recipe"), "Argument 'recipe_path' has incorrect type"),
        (lambda: initialize_adapter(*good, 5), "Argument 'run_id' has incorrect type"),
    ]:
        with pytest.raises(TypeError, match=message):
            call()
    assert consoles == [] and stage.log == []
    assert str(inspect.signature(initialize_adapter)) == (
        "(args: 'AdapterArgs', train_args: 'TrainArgs', init_args: 'InitArgs', model_path: 'str', "
        "dataset_path: 'str', recipe_path: 'str', run_id: 'str' = None, run_dir: 'str' = None)"
    )
    assert initialize_adapter.__doc__ == "High-level API to set up an adapter for your model with minimal fuss."


def test_run_dir_none_and_bad_dataset_results(stage, tmp_path, monkeypatch):
    args = AdapterArgs()
    with pytest.raises(TypeError):
        initialize_adapter(args, TrainArgs(), InitArgs(), "model", "data", "recipe")
    assert stage.names()[-2:] == ["load_model", "cleanup"]

    for loaded, error, message in [
        (("train", "test"), ValueError, r"^not enough values to unpack \(expected 3, got 2\)$"),
        (("train", "test", "collator", "extra"), ValueError, r"^too many values to unpack \(expected 3\)$"),
        (None, TypeError, r"^cannot unpack non-iterable NoneType object$"),
    ]:
        stage.log.clear()
        monkeypatch.setattr(initialize, "load_dataset", lambda *a, loaded=loaded, **k: loaded)
        with pytest.raises(error, match=message):
            run(tmp_path)
        assert stage.names()[-1] == "cleanup"


def test_the_scorer_is_the_output_gradient_one():
    from quorvel_sdk.fast.train.layer_scorer import gradient, lumquist

    # lumquist binds the same name to its forward-only class; that one must not be used.
    assert initialize.LayerOutputSensitivity is gradient.LayerOutputSensitivity
    assert initialize.LayerOutputSensitivity is not lumquist.LayerOutputSensitivity
