"""Helpers of the evaluation tests, and the scenarios that run in child Pythons.

Loading `quorvel_sdk.fast.eval.run` ignores every warning of the process and quiets
transformers, so the tests never import it themselves: each group of scenarios runs in a
fresh child (`python eval_support.py <scenario> <json args>`) that prints one JSON result
line after the marker below. Console lines are captured in the child and returned with
the result.
"""

import contextlib
import io
import json
import os
import socket
import subprocess
import sys
import traceback

MARK = "@@result@@"
FAILED = "_failed_steps"
HERE = os.path.dirname(os.path.abspath(__file__))


def child_env(**extra):
    env = dict(os.environ)
    env.update(OMP_NUM_THREADS="2", COLUMNS="1000", HF_HUB_OFFLINE="1", TRANSFORMERS_OFFLINE="1")
    env["PYTHONPATH"] = os.pathsep.join([HERE, env.get("PYTHONPATH", "")])
    for key in ("LOCAL_RANK", "WORLD_SIZE", "RANK", "MASTER_ADDR", "MASTER_PORT"):
        env.pop(key, None)
    env.update(extra)
    return env


def run_distributed(out_dir, timeout=180, **args):
    """Runs the distributed scenario on two processes (gloo on 127.0.0.1); returns both results."""
    command = [sys.executable, "-m", "torch.distributed.run", "--nproc_per_node", "2", "--master_addr", "127.0.0.1",
               "--master_port", str(free_port()), os.path.join(HERE, "eval_support.py"), "distributed",
               json.dumps(dict(args, out=str(out_dir)))]
    out = subprocess.run(command, capture_output=True, text=True, env=child_env(), timeout=timeout)
    assert out.returncode == 0, f"distributed run failed:\n{out.stdout[-3000:]}\n{out.stderr[-5000:]}"
    results = []
    for rank in (0, 1):
        with open(os.path.join(str(out_dir), f"rank{rank}.json")) as stream:
            results.append(json.load(stream))
    return results


def run_scenario(name, timeout=240, **args):
    """Runs one scenario in a fresh child and returns its JSON result."""
    out = subprocess.run(
        [sys.executable, os.path.join(HERE, "eval_support.py"), name, json.dumps(args)],
        capture_output=True, text=True, env=child_env(), timeout=timeout,
    )
    assert out.returncode == 0 and MARK in out.stdout, f"scenario {name} failed:\n{out.stdout[-3000:]}\n{out.stderr[-5000:]}"
    return json.loads(out.stdout.rsplit(MARK, 1)[1].splitlines()[0], object_hook=Result)


class Steps:
    """The steps of one scenario, run in order on a shared context.

    Each step names the result keys it fills. A step that raises does not end the scenario:
    its keys are reported as failed with its traceback, so the test reading them fails with
    the cause and the other steps' results still arrive.
    """

    def __init__(self):
        self.steps = []

    def __call__(self, *keys):
        def register(fn):
            self.steps.append((fn, keys))
            return fn

        return register

    def run(self, ctx):
        result, failed = {}, {}
        for fn, keys in self.steps:
            try:
                values = fn(ctx)
            except Exception:  # noqa: BLE001 - reported under the step's keys
                for key in keys:
                    failed[key] = f"step {fn.__name__} failed in the child:\n{traceback.format_exc()}"
                continue
            result.update(values if len(keys) > 1 else {keys[0]: values})
        if failed:
            result[FAILED] = failed
        return result


class Result(dict):
    """A scenario's result as the tests read it: a key whose step failed raises that step's traceback."""

    def __missing__(self, key):
        __tracebackhide__ = True  # noqa: F841 - pytest reads it
        failed = dict.get(self, FAILED, {})
        if key in failed:
            raise AssertionError(failed[key])
        raise KeyError(key)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def save_adapter(model_path, out_dir):
    """A LoRA adapter of the tiny model, saved with PEFT (what initialization writes)."""
    import warnings

    with warnings.catch_warnings():  # peft's notes about this transformers release
        warnings.simplefilter("ignore")
        from peft import LoraConfig, get_peft_model
        from transformers import AutoModelForCausalLM

    model = AutoModelForCausalLM.from_pretrained(model_path, local_files_only=True)
    config = LoraConfig(r=4, lora_alpha=8, target_modules=["q_proj", "v_proj"], task_type="CAUSAL_LM")
    get_peft_model(model, config).save_pretrained(out_dir)
    return out_dir


def save_long_prompt_dataset(path, words):
    """A saved dataset whose test questions are `words` words long (about one token each)."""
    from datasets import Dataset, DatasetDict

    question = " ".join((["sky", "is", "blue"] * words)[:words])
    rows = {"question": [question, "what colour is the sky ?"], "answer": ["the sky is blue .", "the sky is blue ."]}
    DatasetDict({"train": Dataset.from_dict(rows), "test": Dataset.from_dict(rows)}).save_to_disk(path)
    return path


# ================================================================ child side


class Clock:
    """Stands in for datetime.datetime in the module: now() returns what the test sets."""

    import datetime as _dt

    current = _dt.datetime(2026, 3, 4, 5, 6, 7)

    @classmethod
    def now(cls):
        return cls.current

    @classmethod
    def advance(cls, seconds):
        cls.current = cls.current + cls._dt.timedelta(seconds=seconds)


@contextlib.contextmanager
def captured():
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        yield buffer


def lines_of(buffer):
    return buffer.getvalue().splitlines()


def error_of(fn):
    try:
        fn()
    except BaseException as e:  # noqa: BLE001 - the scenarios report every kind
        return [type(e).__name__, str(e)]
    return None


def scenario_load(_args):
    import logging
    import threading
    import warnings

    import torch  # noqa: F401
    import transformers
    from transformers.utils import logging as tlogging

    root = logging.getLogger()
    before = (root.level, list(root.handlers), [t.name for t in threading.enumerate()])
    from quorvel_sdk.fast.eval import run

    loggers = {}
    for name in ["zeus", "zeus.device.gpu.nvidia", "zeus.device.cpu.rapl", "zeus.monitor.energy", "zeus.utils.framework"]:
        logger = logging.getLogger(name)
        loggers[name] = [logger.level, [h is run.null_handler for h in logger.handlers], logger.propagate]
    with captured() as out, contextlib.redirect_stderr(out):
        warnings.warn("shown?", UserWarning)
    import inspect

    cls = run.DistributedEvaluationProgressCallback
    return {
        "loggers": loggers,
        "null_handler": type(run.null_handler).__name__,
        "first_filter": [str(x) if x is not None else None for x in warnings.filters[0][:4]],
        "warning_output": out.getvalue(),
        "verbosity": transformers.logging.get_verbosity() == transformers.logging.ERROR,
        "bars": tlogging.is_progress_bar_enabled(),
        "root_same": (root.level, list(root.handlers), [t.name for t in threading.enumerate()]) == before,
        "bases": [c.__name__ for c in cls.__mro__[1:]],
        "methods": {name: str(inspect.signature(getattr(cls, name))) for name in [
            "__init__", "cleanup", "format_timedelta", "calculate_processing_rate",
            "initialize_progress_bar", "on_prediction_step", "on_evaluate"]},
        "run_eval": str(inspect.signature(run.run_eval)),
        "names": sorted(n for n in ("run_eval", "DistributedEvaluationProgressCallback", "null_handler") if hasattr(run, n)),
    }


class _Recorder:
    """Wraps a live/progress object and records the order of stop() calls."""

    def __init__(self, inner, name, log):
        self._inner, self._name, self._log = inner, name, log

    def stop(self):
        self._log.append(self._name)
        return self._inner.stop()

    def __getattr__(self, name):
        return getattr(self._inner, name)


CALLBACK = Steps()


def callback_context():
    """The callback class with a recorded atexit and the test's clock, and a builder under a given environment."""
    from types import SimpleNamespace

    from quorvel_sdk.fast.eval import run

    ctx = SimpleNamespace(registered=[], Cb=run.DistributedEvaluationProgressCallback)
    run.atexit = type("AtExit", (), {"register": staticmethod(ctx.registered.append)})
    run.datetime = Clock

    def build(env, *args, cls=None, **kwargs):
        for key in ("LOCAL_RANK", "WORLD_SIZE"):
            os.environ.pop(key, None)
        os.environ.update(env)
        with captured() as out:
            try:
                cb = (cls or ctx.Cb)(*args, **kwargs)
            except Exception as e:  # noqa: BLE001
                return None, lines_of(out), [type(e).__name__, str(e)]
        return cb, lines_of(out), None

    ctx.build = build
    return ctx


@CALLBACK("banner", "fields", "task", "times", "registered")
def callback_construction(ctx):
    cb, out, err = ctx.build({"WORLD_SIZE": "2"}, total_eval_samples=2500, eval_batch_size=8)
    ctx.cb = cb
    return {
        "banner": out,
        "fields": [cb.total_eval_samples, cb.eval_batch_size, cb.current_step, cb.is_main_process, cb.world_size],
        "task": [cb.progress.tasks[cb.task_id].description, cb.progress.tasks[cb.task_id].total, cb.task_id],
        "times": [str(cb.start_time), cb.last_update_time is cb.start_time],
        "registered": [len(ctx.registered), ctx.registered[-1] == cb.cleanup],
    }


@CALLBACK("refresh")
def callback_rate_refresh(ctx):
    # 9 steps within 4.9 s keep the description, the 10th at 5.0 s rewrites it.
    cb = ctx.cb
    with captured() as out:
        for _ in range(9):
            cb.on_prediction_step(None, None, None)
        Clock.advance(4.9)
        cb.on_prediction_step(None, None, None)
        before = cb.progress.tasks[cb.task_id].description
        cb.current_step = 9
        Clock.advance(0.1)
        cb.on_prediction_step(None, None, None, extra=1)
    return [before, cb.progress.tasks[cb.task_id].description, cb.progress.tasks[cb.task_id].completed,
            cb.last_update_time == Clock.current, lines_of(out)]


@CALLBACK("evaluate", "cleanup")
def callback_end_without_group(ctx):
    # Metrics untouched, live stopped before progress.
    cb, stops = ctx.cb, []
    cb.live = _Recorder(cb.live, "live", stops)
    cb.progress = _Recorder(cb.progress, "progress", stops)
    metrics = {"eval_loss": 0.5, "eval_steps": 3}
    with captured() as out:
        cb.on_evaluate(None, None, None, metrics=metrics)
    result = {"evaluate": [metrics, list(stops), lines_of(out)]}
    with captured() as out:
        cb.cleanup()
        cb.cleanup()
    result["cleanup"] = [list(stops), lines_of(out)]
    return result


@CALLBACK("step_failure")
def callback_failing_step(ctx):
    # Markup-like text in the error.
    class Failing:
        tasks = []

        def update(self, *a, **k):
            raise ValueError("no [/x] such [bold]task")

    ctx.cb.progress = Failing()
    with captured() as out:
        ctx.cb.on_prediction_step(None, None, None)
    return [lines_of(out), ctx.cb.current_step]


@CALLBACK("steps")
def callback_step_totals(ctx):
    steps = {}
    for samples, batch in [(1000, 8), (1001, 8), (0, 8), (1, 1)]:
        made, _, _ = ctx.build({}, samples, batch)
        steps[f"{samples}/{batch}"] = made.progress.tasks[made.task_id].total
        made.live.stop()
    return steps


@CALLBACK("not_main")
def callback_not_main(ctx):
    not_main = {}
    for rank in ["1", "00", " 0"]:
        made, out, _ = ctx.build({"LOCAL_RANK": rank}, 16, 4)
        made.on_prediction_step(None, None, None)
        made.on_evaluate(None, None, None, metrics={"a": 1.0})
        not_main[rank] = [made.is_main_process, made.current_step, made.progress, made.live, made.start_time, out]
    return not_main


@CALLBACK("world_size")
def callback_world_size(ctx):
    count = len(ctx.registered)
    worlds = {}
    for text in [" 4 ", "abc", ""]:
        made, out, err = ctx.build({"WORLD_SIZE": text}, 16, 4)
        worlds[repr(text)] = [made.world_size if made else None, err, len(ctx.registered) - count]
        count = len(ctx.registered)
        if made:
            made.live.stop()
    return worlds


@CALLBACK("zero_batch")
def callback_zero_batch(ctx):
    made, out, _ = ctx.build({}, 16, 0)
    with captured() as step_out:
        made.on_prediction_step(None, None, None)
        made.on_prediction_step(None, None, None)
    result = [out, made.progress, made.task_id, made.current_step, step_out.getvalue(), made.live is not None]
    made.cleanup()
    return result


@CALLBACK("errors")
def callback_argument_errors(ctx):
    from datetime import timedelta

    Cb, cb = ctx.Cb, ctx.cb
    return {label: error_of(call) for label, call in {
        "samples_bool": lambda: Cb(True, 8),
        "samples_float": lambda: Cb(1.0, 8),
        "batch_none": lambda: Cb(8, None),
        "rate_bool": lambda: cb.calculate_processing_rate(True, timedelta(seconds=1)),
        "rate_float": lambda: cb.calculate_processing_rate(1.5, timedelta(seconds=1)),
        "rate_no_duration": lambda: cb.calculate_processing_rate(1, 2.0),
        "missing": lambda: Cb(8),
        "td_none": lambda: cb.format_timedelta(None),
    }.items()}


@CALLBACK("rates", "durations")
def callback_rates_and_durations(ctx):
    from datetime import timedelta

    cb = ctx.cb
    return {
        "rates": [repr(cb.calculate_processing_rate(100, timedelta(seconds=s))) for s in (0, 0.001, 2, -3)],
        "durations": [cb.format_timedelta(timedelta(seconds=s)) for s in (0, 59.94, 59.96, 60, 61, 3600, 3725.5)],
    }


@CALLBACK("read_again")
def callback_fields_read_again(ctx):
    # Python reads `task_id` after it finds `progress.update`, and `live` again for its stop after
    # the test that it is set: what runs in between moves the step to another task and the stop
    # to another display.
    class Stopping:
        def __init__(self, name):
            self.name = name

        def stop(self):
            stops.append(self.name)

    class ReadTwice(ctx.Cb):
        """Each read of `live` hands out the next of the values put in, until one is left."""

        @property
        def live(self):
            lives = self.__dict__["lives"]
            return lives.pop(0) if len(lives) > 1 else lives[0]

        @live.setter
        def live(self, value):
            self.__dict__["lives"] = [value]

    made, _, _ = ctx.build({}, 16, 4, cls=ReadTwice)
    made.live.stop()
    progress, first, stops = made.progress, made.task_id, []
    second = progress.add_task("second", total=4)

    class Moving:
        @property
        def update(self):
            made.task_id = second
            return progress.update

    with captured() as out:
        made.progress = Moving()
        made.on_prediction_step(None, None, None)
        advanced = [progress._tasks[first].completed, progress._tasks[second].completed]
        made.__dict__["lives"], made.progress = [Stopping("tested"), Stopping("stopped")], Stopping("progress")
        made.on_evaluate(None, None, None)
        made.__dict__["lives"] = [Stopping("tested"), Stopping("cleaned")]
        made.cleanup()
    return [advanced, stops, lines_of(out)]


@CALLBACK("averaged", "average_failure", "group_after_cleanup")
def callback_with_group(ctx):
    # A (one-process, gloo) group: numbers averaged as floats, other values untouched.
    import torch.distributed as dist

    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{free_port()}", rank=0, world_size=1)
    made, _, _ = ctx.build({"WORLD_SIZE": "2"}, 16, 4)
    metrics = {"loss": 0.5, "steps": 3, "flag": True, "name": "x", "none": None, "big": 2**40}
    with captured() as out:
        made.on_evaluate(None, None, None, metrics)
    result = {"averaged": [[k, repr(v)] for k, v in metrics.items()] + [lines_of(out)]}
    made.world_size = 0
    metrics = {"name": "x", "loss": 0.5, "steps": 3}
    with captured() as out:
        made.on_evaluate(None, None, None, metrics)
    result["average_failure"] = [metrics, lines_of(out)]

    class Unstoppable:
        def stop(self):
            raise RuntimeError("stop failed")

    made.live, made.progress = Unstoppable(), Unstoppable()
    with captured() as out:
        made.cleanup()  # each step on its own: failing stops do not keep the group alive
    result["group_after_cleanup"] = [dist.is_initialized(), out.getvalue()]
    return result


def scenario_callback(_args):
    return CALLBACK.run(callback_context())


class _Stop(Exception):
    pass


CALL_SITES = Steps()


def call_sites_context(args):
    """run_eval with recording stand-ins for its collaborators, each able to stop it, and a caller."""
    import contextlib as cl
    from types import SimpleNamespace

    from transformers import AutoTokenizer

    from quorvel_sdk.fast.eval import run

    calls = {}

    class FakeArgs:
        def __init__(self, **kwargs):
            calls["args"] = kwargs
            self.generation_config = kwargs["generation_config"]

        def main_process_first(self):
            calls["main_first"] = True
            return cl.nullcontext()

    def loader(*a, **k):
        calls["loader"] = [a, k]
        if calls.get("stop_at") == "loader":
            raise _Stop("loader")
        return calls["loaded"]

    def load_dataset(*a):
        calls["load_dataset"] = a
        return ("TRAIN", calls["test"], "COLLATOR")

    def trainer(**kwargs):
        calls["trainer"] = kwargs
        raise _Stop("trainer")

    run.Seq2SeqTrainingArguments = FakeArgs
    run.load_model_for_evaluation = loader
    run.load_dataset = load_dataset
    run.Seq2SeqTrainer = trainer
    tokenizer = AutoTokenizer.from_pretrained(args["model"])

    def call(eval_args, loaded=None, stop_at="loader", test=("a",)):
        calls.clear()
        calls.update(stop_at=stop_at, loaded=loaded, test=test)
        with captured() as out:
            err = error_of(lambda: run.run_eval("RUN", eval_args, "DATA", {"path": "M"}, {"path": "A"}, "RECIPE", object(), None))
        return err, lines_of(out)

    return SimpleNamespace(calls=calls, call=call, tokenizer=tokenizer)


@CALL_SITES("dtypes", "args", "loader_args", "generation")
def call_sites_dtypes(ctx):
    from types import SimpleNamespace

    calls, dtypes = ctx.calls, {}
    for dtype in ["fp16", "bf16", "FP16", "fp32", None]:
        ea = SimpleNamespace(batch_size=3, accumulation_steps=2, dtype=dtype, num_beams=1, quantization_bits=None, max_samples=None)
        err, out = ctx.call(ea)
        a = calls["args"]
        flags = [a["fp16"], a["fp16_full_eval"], a["bf16"], a["bf16_full_eval"]]
        dtypes[str(dtype)] = [flags, str(calls["loader"][1]["dtype"]), calls["loader"][0][2], err, out]
    a = calls["args"]
    gc = a["generation_config"]
    return {
        "dtypes": dtypes,
        "args": {k: (v if isinstance(v, (int, str, bool)) else type(v).__name__) for k, v in a.items()},
        "loader_args": list(calls["loader"][0][:2]),
        "generation": [gc.num_beams, gc.do_sample, gc.max_new_tokens],
    }


@CALL_SITES("bits")
def call_sites_bits(ctx):
    from quorvel_sdk.dto.evaluation import EvalArgs

    bits = {}
    for q in [4, 0, None]:
        ctx.call(EvalArgs(quantization_bits=q, dtype="bf16"))
        bnb = ctx.calls["loader"][0][2]
        bits[str(q)] = None if bnb is None else [type(bnb).__name__, bnb.load_in_4bit, str(bnb.bnb_4bit_compute_dtype)]
    return bits


@CALL_SITES("max_new_tokens")
def call_sites_max_new_tokens(ctx):
    from quorvel_sdk.dto.evaluation import EvalArgs

    ctx.call(EvalArgs(max_new_tokens=7))
    return [ctx.calls["args"]["generation_config"].max_new_tokens]


@CALL_SITES("with_processor", "trainer")
def call_sites_with_processor(ctx):
    # Past the load: the tokenizer choice, the dataset call, the generation settings and the trainer.
    from types import SimpleNamespace

    from quorvel_sdk.dto.evaluation import EvalArgs

    tokenizer, calls = ctx.tokenizer, ctx.calls
    processor = SimpleNamespace(tokenizer=tokenizer)
    with_proc = SimpleNamespace(model="MODEL", tokenizer="OWN", processor=processor)
    err, _ = ctx.call(EvalArgs(max_samples=5, num_beams=3), with_proc, stop_at="trainer", test=["x", "y"])
    ds_call = calls["load_dataset"]
    tr = calls["trainer"]
    gc = tr["args"].generation_config
    result = {"with_processor": [ds_call[0], ds_call[1] is tokenizer, ds_call[2], ds_call[3] is processor, ds_call[4],
                                 ds_call[5], gc.early_stopping, gc.eos_token_id == tokenizer.eos_token_id, err]}
    cb = tr["callbacks"][0]
    result["trainer"] = [sorted(tr), tr["model"], tr["train_dataset"], tr["eval_dataset"], tr["data_collator"],
                         type(cb).__name__, cb.total_eval_samples, cb.eval_batch_size, len(tr["callbacks"])]
    cb.live.stop()
    return result


def plain_loaded():
    """A load without a processor whose tokenizer has no end token."""
    from types import SimpleNamespace

    no_eos = SimpleNamespace(eos_token_id=None, pad_token_id=0)
    return SimpleNamespace(model="MODEL", tokenizer=no_eos, processor=None)


@CALL_SITES("no_eos")
def call_sites_no_eos(ctx):
    from quorvel_sdk.dto.evaluation import EvalArgs

    plain = plain_loaded()
    ctx.call(EvalArgs(), plain, stop_at="trainer")
    gc = ctx.calls["trainer"]["args"].generation_config
    result = [ctx.calls["load_dataset"][1] is plain.tokenizer, ctx.calls["load_dataset"][3], gc.early_stopping, gc.eos_token_id]
    ctx.calls["trainer"]["callbacks"][0].live.stop()
    return result


@CALL_SITES("float_batch")
def call_sites_float_batch(ctx):
    # A batch size that is not exactly an integer is refused by the callback, after the load.
    from types import SimpleNamespace

    odd = SimpleNamespace(batch_size=2.0, accumulation_steps=1, dtype="fp32", num_beams=1, quantization_bits=None, max_samples=None)
    err, lines = ctx.call(odd, plain_loaded(), stop_at="trainer")
    return [err, lines, "load_dataset" in ctx.calls, "trainer" in ctx.calls]


@CALL_SITES("records")
def call_sites_records(ctx):
    # compute_metrics on hand-made rows: markers and pads dropped before the prompt cut.
    import inspect
    from types import SimpleNamespace

    import numpy as np

    from quorvel_sdk.dto.evaluation import EvalArgs

    class Samples:
        def __len__(self):
            return 2

        def get_sample_by_index(self, idx):
            return [{"role": "user", "content": "q"}, {"role": "assistant", "content": f"answer {idx}"}], 3

    tokenizer = ctx.tokenizer
    ctx.call(EvalArgs(), SimpleNamespace(model="M", tokenizer=tokenizer, processor=None), stop_at="trainer", test=Samples())
    ctx.cm = cm = ctx.calls["trainer"]["compute_metrics"]
    ctx.calls["trainer"]["callbacks"][0].live.stop()
    ids = tokenizer.convert_tokens_to_ids
    sky, blue, end, pad, eos = ids("sky"), ids("blue"), ids("<|end|>"), tokenizer.pad_token_id, tokenizer.eos_token_id
    predictions = np.array([
        [pad, pad, 5, 6, 7, sky, blue, end, eos, -100],  # left padding, then the prompt, then the answer
        [5, pad, 6, 7, sky, -100, -100, -100, -100, -100],  # a pad inside the prompt moves the cut
        [5, 6, 7, -100, -100, -100, -100, -100, -100, -100],  # nothing generated
        [5, 6, 7, sky, -100, -100, -100, -100, -100, -100],
    ])
    labels = np.array([[7.0, -100], [2, -100], [2, -100], [4, 0], [9, 9]])
    ctx.eval_pred = eval_pred = SimpleNamespace(predictions=predictions, label_ids=labels)
    returned = cm(eval_pred=eval_pred)
    return [returned, str(inspect.signature(cm)), cm.__name__, list(cm.__self__[2])]


@CALL_SITES("no_pad")
def call_sites_no_pad(ctx):
    from types import SimpleNamespace

    import numpy as np

    tokenizer, cm = ctx.tokenizer, ctx.cm
    sky, blue = tokenizer.convert_tokens_to_ids("sky"), tokenizer.convert_tokens_to_ids("blue")
    saved_pad = tokenizer.pad_token_id
    tokenizer.pad_token = None
    cm.__self__[2].clear()
    cm(SimpleNamespace(predictions=np.array([[5, 6, 0, sky, blue]]), label_ids=np.array([[1]])))
    return [cm.__self__[2], saved_pad]


@CALL_SITES("records_errors")
def call_sites_records_errors(ctx):
    from types import SimpleNamespace

    import numpy as np

    cm, eval_pred = ctx.cm, ctx.eval_pred
    return [
        error_of(lambda: cm(SimpleNamespace(predictions=np.array([[1]]), label_ids=np.zeros((1, 0))))),
        error_of(lambda: cm()),
        error_of(lambda: cm(eval_pred, eval_pred)),
    ]


def scenario_call_sites(args):
    """run_eval's calls into its collaborators, with stand-ins that record and then stop it."""
    return CALL_SITES.run(call_sites_context(args))


def scenario_real(args):
    """run_eval on the tiny model with a saved adapter, as a user calls it."""
    import torch.distributed as dist

    from quorvel_sdk.dto.evaluation import EvalArgs
    from quorvel_sdk.fast.eval import run

    result = {}

    def evaluate(eval_args, dataset=args["dataset"], model=None, run_dir=None):
        with captured() as out:
            outcome = None
            try:
                outcome = run.run_eval(run_dir or args["run_dir"], eval_args, dataset, model or {"path": args["model"]},
                                       {"path": args["adapter"]}, args["recipe"], {"key": "v"}, "name")
                err = None
            except BaseException as e:  # noqa: BLE001
                err = [type(e).__name__, str(e)]
        return outcome, lines_of(out), err

    (records, stat), out, err = evaluate(EvalArgs(batch_size=2, max_samples=3, quantization_bits=None, max_new_tokens=5))
    result["main"] = {"records": records, "stat_keys": list(stat), "stat": stat, "lines": out, "err": err,
                      "types": [type(stat[k]).__name__ for k in stat]}
    (records, stat), out, err = evaluate(EvalArgs(max_samples=2, num_beams=2))
    result["default"] = {"records": records, "stat": stat, "err": err}
    (records, stat), out, err = evaluate(EvalArgs(max_new_tokens=30, quantization_bits=None), dataset=args["long"])
    result["long"] = {"records": records, "stat": stat, "err": err}

    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{free_port()}", rank=0, world_size=1)
    _, out, err = evaluate(EvalArgs(), model={"name": "no path"})
    result["missing_path"] = [out, err, dist.is_initialized()]

    raised = []

    def broken(*a, **k):
        raised.append(ValueError("cannot read [/x] here [bold]"))
        raise raised[-1]

    run.load_dataset = broken
    with captured() as out:
        try:
            run.run_eval(args["run_dir"], EvalArgs(quantization_bits=None), args["dataset"], {"path": args["model"]},
                         {"path": args["adapter"]}, args["recipe"], None, None)
        except ValueError as e:
            same = e is raised[-1] and e.__traceback__ is not None
    result["markup"] = [lines_of(out), same]

    dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{free_port()}", rank=0, world_size=1)

    def interrupted(*a, **k):
        raise KeyboardInterrupt

    run.load_model_for_evaluation = interrupted
    _, out, err = evaluate(EvalArgs())
    result["interrupt"] = [out, err, dist.is_initialized()]
    with captured() as out:
        result["bad_call"] = [error_of(lambda: run.run_eval(1, 2, 3)), error_of(
            lambda: run.run_eval(1, 2, 3, 4, 5, 6, 7, 8, extra=9))]
    result["bad_call"].append(lines_of(out))
    dist.destroy_process_group()
    return result


def scenario_distributed(args):
    """One process of a two-process evaluation started by torch.distributed.run."""
    import torch.distributed as dist

    from quorvel_sdk.dto.evaluation import EvalArgs
    from quorvel_sdk.fast.eval import run

    rank = int(os.environ["RANK"])
    dist.init_process_group("gloo", timeout=__import__("datetime").timedelta(seconds=60))
    cb = run.DistributedEvaluationProgressCallback(total_eval_samples=4, eval_batch_size=1)
    metrics = {"eval_loss": [0.4, 0.6][rank], "eval_steps": 3, "flag": True, "name": "x", "none": None, "rank": rank}
    with captured() as out:
        cb.on_evaluate(None, None, None, metrics=metrics)
    result = {"rank": rank, "metrics": metrics, "lines": lines_of(out), "main": cb.is_main_process}
    with captured() as out:
        records, stat = run.run_eval(args["run_dir"], EvalArgs(batch_size=1, max_samples=4, quantization_bits=None, max_new_tokens=3),
                                     args["dataset"], {"path": args["model"]}, {"path": args["adapter"]}, args["recipe"], None, None)
    result.update(records=records, stat=stat, eval_lines=lines_of(out))
    with open(os.path.join(args["out"], f"rank{rank}.json"), "w") as stream:
        json.dump(result, stream, default=repr)
    # The callbacks' clean-ups tear the process group down at exit.


def scenario_units(args):
    """The load-time effects first (nothing may have loaded the module before), then the rest."""
    return {"load": scenario_load(args), "callback": scenario_callback(args), "call_sites": scenario_call_sites(args)}


SCENARIOS = {
    "units": scenario_units,
    "load": scenario_load,
    "callback": scenario_callback,
    "call_sites": scenario_call_sites,
    "real": scenario_real,
    "distributed": scenario_distributed,
}

if __name__ == "__main__":
    result = SCENARIOS[sys.argv[1]](json.loads(sys.argv[2]))
    sys.stdout.flush()
    print(MARK + json.dumps(result, default=repr), flush=True)
