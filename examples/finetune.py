"""The fine-tuning road on a tiny local model.

Builds the local fixtures (a tiny random-weight causal LM with its tokenizer, a saved
dataset and a recipe), then runs the road through the modules of quorvel_sdk.fast:
the recipe's preprocessor compiled back from its stored source; adapter initialization
(layers chosen by output-gradient sensitivity, rank estimated from activations, the run
directory written); a short training of that adapter with the statistics and checkpoint
callbacks publishing revisions to a local platform server (a failed or interrupted training
is published as a failed revision); an evaluation of the trained adapter by generation; and
a round trip through the parameter cipher. Each step shows what it made.

    python examples/finetune.py [--work DIR]

Every run starts in a new, empty run folder under DIR (the fixtures are built once and
shared). The parameter cipher takes its key from QUORVEL_PARAM_KEY (32 ASCII letters or
digits); when it is not set or empty, the example uses a throw-away key of its own and says
so, and a value of another form stops the example before anything runs. Ctrl-C during
training publishes the run as a failed revision and ends with status 130.
"""

import argparse
import json
import logging
import os
import pathlib
import secrets
import sys
import tempfile
import termios
import time
import warnings

os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TRANSFORMERS_OFFLINE", "1")
os.environ.setdefault("HF_DATASETS_OFFLINE", "1")

# Known upstream noise, quieted here and nowhere else: PEFT's notice that it will drop
# this transformers release, and bitsandbytes' note that its optional CPU kernels package
# is missing (shown because the kit's modules log at INFO level).
warnings.filterwarnings("ignore", message="Support for Transformers", category=FutureWarning, module=r"peft\.")
logging.getLogger("bitsandbytes.backends.cpu.ops").setLevel(logging.ERROR)

# A model this small computes fastest on one thread: more threads only add hand-offs,
# and on a busy machine long waits.
INTRA_OP_THREADS = 1

# The spread of the tiny model's random weights: wide enough that a short adapter training
# can learn the dataset's answers (see quorvel_sdk.testing.fixtures.build_tiny_model); the
# logits spread with the width too, so these layers need less of it than narrow ones.
MODEL_INIT_STD = 0.15
# The widths of the tiny model's linear layers. The recommended rank lies between 4 and
# 128 whatever the model, so layers at least 128 wide keep the adapter smaller than them.
MODEL_HIDDEN_SIZE = 128
MODEL_INTERMEDIATE_SIZE = 256

SEED = 0

# Exit status of a run stopped by Ctrl-C, as a shell reports a command ended by SIGINT.
INTERRUPTED = 130


class TrainingInterrupted(Exception):
    """Ctrl-C during training, once the run has been saved as failed (published or not)."""

    def __init__(self, step, max_steps, revision):
        outcome = (f"revision {revision} published as failed" if revision is not None
                   else "the failed run could not be published")
        super().__init__(f"training interrupted at step {step} of {max_steps}; {outcome}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", default="runs/example", help="where fixtures and run folders go")
    opts = parser.parse_args(argv)

    # The cipher reads its key when it is loaded, so it is loaded first: a key of the wrong
    # form stops the example before anything runs. A throw-away key goes in when none is set;
    # an empty value counts as none, as it does for the cipher.
    throwaway_key = not os.environ.get("QUORVEL_PARAM_KEY")
    if throwaway_key:
        os.environ["QUORVEL_PARAM_KEY"] = secrets.token_hex(16)
    try:
        from quorvel_sdk.fast import args as cipher
    except ImportError as error:
        # The module's own reason (it names the variable, never its value) is the cause.
        print(f"finetune.py: the parameter cipher cannot load: {error.__cause__ or error}", file=sys.stderr)
        return 1

    try:
        return run(pathlib.Path(opts.work).resolve(), cipher, throwaway_key)
    except TrainingInterrupted as stop:
        print(stop)
        return INTERRUPTED
    except KeyboardInterrupt:
        print("interrupted")
        return INTERRUPTED


def run(work, cipher, throwaway_key):
    try:
        work.mkdir(parents=True, exist_ok=True)
        # A folder of this run's own: a second run never meets the first one's files.
        run_root = pathlib.Path(tempfile.mkdtemp(prefix=time.strftime("run-%Y%m%d-%H%M%S-"), dir=work))
    except OSError as error:
        print(f"finetune.py: cannot make a run folder in {work}: {error.strerror or error}; "
              f"choose another folder with --work", file=sys.stderr)
        return 1
    print(f"run folder: {run_root}")

    import torch

    torch.set_num_threads(INTRA_OP_THREADS)

    from quorvel_sdk.dto.adapter import TrainArgs
    from quorvel_sdk.testing.fixtures import build_all

    paths = build_all(str(work / "fixtures"), init_std=MODEL_INIT_STD, hidden_size=MODEL_HIDDEN_SIZE,
                      intermediate_size=MODEL_INTERMEDIATE_SIZE)
    print(f"fixtures (shared by runs): model {paths['model']}, dataset {paths['dataset']}, recipe {paths['recipe']}")

    from quorvel_sdk.fast.inspect import hash_code_by_ast, load_code_from_string

    recipe = pathlib.Path(paths["recipe"]) / "preprocessor"
    code = (recipe / "code.py").read_text()
    fn_name = json.loads((recipe / "meta.json").read_text())["fn_name"]
    load_code_from_string(code, fn_name)
    print(f"recipe: {fn_name} compiled back from its stored source (fingerprint {hash_code_by_ast(code)[:16]}...)")

    # One training configuration: adapter initialization records it in train.json, and the
    # trainer's arguments are made from it. Fifty passes over the 24 training samples in
    # batches of 4 (300 steps) let the loss fall well below half its first value, in about
    # two seconds on one thread; unquantised, as training on a CPU runs.
    train_args = TrainArgs(dtype="fp32", quantization_bits=None, num_train_epochs=50,
                           per_device_train_batch_size=4, learning_rate=3e-3)
    # The initial adapter's random weights are drawn from a seed too, after the fixtures
    # (whose build draws only when it is not cached): every run trains alike.
    torch.manual_seed(SEED)
    run_dir = initialize_step(paths, run_root, train_args)
    trained, platform_dir = train_step(paths, run_root, run_dir, train_args)
    evaluate_step(paths, run_root, trained)

    from quorvel_sdk.fast.train.sornhelm import sornhelm1

    print(f"training-engine map: {len(sornhelm1)} keys, zero stage {sornhelm1['zero_optimization']['stage']}")

    if throwaway_key:
        print("parameter cipher: QUORVEL_PARAM_KEY is not set, so this run uses a throw-away key")
    secret = cipher.encrypt_param("learning_rate=2e-4")
    print(f"parameter cipher round trip: {secret[:16]}... -> {cipher.decrypt_param(secret)!r}")

    print(f"trained adapter: {trained}")
    print(f"published revisions: {platform_dir} (the local platform's store)")
    return 0


def show_tree(root):
    """Print the files under root as a tree, four blanks per level."""
    print(f"{root}/")
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        depth = 0 if folder == root else os.path.relpath(folder, root).count(os.sep) + 1
        if depth:
            print("    " * depth + os.path.basename(folder) + "/")
        for name in sorted(files):
            print("    " * (depth + 1) + name)


def unechoed_control_keys():
    """Stops the terminal from echoing control keys as text (Ctrl-C as "^C") while the live
    display runs; returns what undoes it.

    The echo lands after the display's row, and when that row fills the terminal's width it
    wraps onto a new line: the display, which does not know of it, then erases the wrong line
    when it stops and leaves a stale frame above what follows. Only the foreground job of a
    terminal changes its modes (a background one would be stopped for trying)."""
    try:
        fd = sys.stdout.fileno()
        if not os.isatty(fd) or os.tcgetpgrp(fd) != os.getpgrp():
            return lambda: None
        saved = termios.tcgetattr(fd)
        quiet = list(saved)
        quiet[3] &= ~termios.ECHOCTL
        termios.tcsetattr(fd, termios.TCSANOW, quiet)
    except (OSError, ValueError, termios.error):
        return lambda: None
    return lambda: termios.tcsetattr(fd, termios.TCSANOW, saved)


def initialize_step(paths, run_root, train_args):
    """Choose the adapter's layers and rank, and write the run directory."""
    from quorvel_sdk.dto.adapter import AdapterArgs, InitArgs
    from quorvel_sdk.fast.train.initialize import initialize_adapter

    adapter_args = AdapterArgs(layer_selection_percentage=0.5, rank="auto")
    run_id, run_dir = initialize_adapter(
        adapter_args, train_args, InitArgs(n_test_samples=8),
        paths["model"], paths["dataset"], paths["recipe"],
        "example", str(run_root / "run"),
    )
    print(f"initialized run {run_id}:")
    show_tree(run_dir)
    print(f"adapter: rank {adapter_args.rank}, alpha {adapter_args.alpha}, "
          f"{len(adapter_args.target_modules)} layers:")
    for path in adapter_args.target_modules:
        print(f"    {path}")
    return run_dir


def training_arguments(train_args, output_dir):
    """The trainer's arguments, made from the run's training configuration."""
    from transformers import TrainingArguments

    return TrainingArguments(
        output_dir=output_dir,
        num_train_epochs=train_args.num_train_epochs,
        per_device_train_batch_size=train_args.per_device_train_batch_size,
        gradient_accumulation_steps=train_args.gradient_accumulation_steps,
        learning_rate=train_args.learning_rate,
        bf16=train_args.dtype == "bf16", fp16=train_args.dtype == "fp16",
        logging_steps=25, eval_strategy="steps", eval_steps=150, save_strategy="no", report_to=[],
        use_cpu=True, disable_tqdm=True, remove_unused_columns=False,
    )


def train_step(paths, run_root, run_dir, train_args):
    """Train the initialized adapter; every save is published as a revision.

    Returns the trained adapter's folder and the platform's store."""
    import secrets

    import torch
    from peft import PeftModel
    from transformers import PrinterCallback, Trainer

    from quorvel_sdk.client import ApiClient
    from quorvel_sdk.dto.adapter import AdapterMeta
    from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
    from quorvel_sdk.fast.train.callbacks.upload import CheckpointAndUploadCallback
    from quorvel_sdk.fast.train.dataset import load_dataset
    from quorvel_sdk.testing.platform_server import running_platform
    from quorvel_sdk.utils.model import load_model

    torch.manual_seed(0)
    loaded = load_model(paths["model"])
    model = PeftModel.from_pretrained(loaded.model, os.path.join(run_dir, "init"), is_trainable=True)
    train, test, collator = load_dataset(paths["dataset"], loaded.tokenizer, paths["recipe"], max_eval_samples=4)
    print(f"dataset: {len(train)} training samples, {len(test)} test samples (capped at 4)")

    checkpoint = os.path.join(run_dir, "output")
    platform_dir = str(run_root / "platform")
    token = secrets.token_urlsafe(16)
    with running_platform(platform_dir, token) as (base_url, server):
        client = ApiClient(base_url, token)
        adapter = client.post("adapters", {"name": "tiny-road"}, response_class=AdapterMeta)
        stats = StatisticsCollectionCallback(model)
        # The statistics row is blanked when training ends and the display then stops with
        # that empty row as its last frame; a transient display takes its rows away when it
        # stops, so what follows starts on a clean console. (Text-bar mode has no rows.)
        display = getattr(stats.progress, "progress", None)
        if display is not None:
            display.live.transient = True
        saver = CheckpointAndUploadCallback(client, adapter, "recipe", 1, "tiny-llama", 1, stats,
                                            output_dir=checkpoint)
        args = training_arguments(train_args, str(run_root / "trainer"))
        trainer = Trainer(model=model, args=args, train_dataset=train, eval_dataset=test, data_collator=collator,
                          callbacks=[stats, saver])
        # The statistics callback shows the logs (the live row, the evaluation panels): the
        # trainer's own printing of each log as a raw dict goes.
        trainer.remove_callback(PrinterCallback)
        restore_echo = unechoed_control_keys()
        try:
            trainer.train()
        except BaseException as error:
            # Any way out of training, Ctrl-C included, publishes the run as failed; an
            # error then goes on, and Ctrl-C ends the example with one line that says so.
            earlier = {r["id"] for r in server.revisions(adapter.id)}
            saver.trigger_final_upload_on_error(trainer.state)
            # The display may still run (an interrupt between two saves): it goes before
            # anything is said, so the terminal is left as it was.
            stats.progress.stop()
            if isinstance(error, KeyboardInterrupt):
                # Only a revision that this failed save made READY is the failed one.
                made = [r["id"] for r in server.revisions(adapter.id)
                        if r["id"] not in earlier and r["state"] == "ready"]
                revision = made[-1] if made else None
                raise TrainingInterrupted(trainer.state.global_step, trainer.state.max_steps, revision) from None
            raise
        finally:
            restore_echo()
        losses = [r["loss"] for r in stats.get_all_metrics()["train"] if "loss" in r]
        print(f"training: {trainer.state.global_step} steps ({train_args.num_train_epochs:g} epochs, batch "
              f"{train_args.per_device_train_batch_size}, learning rate {train_args.learning_rate:g}), "
              f"loss {losses[0]:.3f} -> {losses[-1]:.3f}")
        for revision in server.revisions(adapter.id):
            files = server.files(adapter.id, revision["id"])
            meta = json.loads(files["meta.json"])
            print(f"revision {revision['id']}: {revision['state']}, {len(files)} files, "
                  f"run state {meta.get('state')}")
    return checkpoint, platform_dir


def evaluate_step(paths, run_root, adapter_dir):
    """Answers for the test split from the trained adapter, against the references."""
    from quorvel_sdk.dto.evaluation import EvalArgs

    # Loading the evaluation module quiets warnings and transformers for the rest of the
    # process, so it comes last.
    from quorvel_sdk.fast.eval.run import run_eval

    eval_args = EvalArgs(batch_size=2, max_samples=4, quantization_bits=None, max_new_tokens=8)
    records, stat = run_eval(str(run_root / "eval"), eval_args, paths["dataset"], {"path": paths["model"]},
                             {"path": adapter_dir}, paths["recipe"], None, "example")
    print(f"{'id':>3}  {'reference':<32} prediction")
    for record in records:
        print(f"{record['id']:>3}  {record['label']:<32} {record['prediction']!r}")
    matches = sum(record["prediction"] == record["label"] for record in records)
    print(f"evaluation: {matches} of {len(records)} predictions equal their references; "
          + ", ".join(f"{key} {readable(value)}" for key, value in stat.items()))
    print("(the test questions ask about things and numbers that training never showed, so the adapter "
          "answers in the learned form with facts it knows: an exact match is luck)")


def readable(value):
    """A number as a person reads it: floats to three significant digits."""
    return f"{value:.3g}" if isinstance(value, float) else str(value)


if __name__ == "__main__":
    sys.exit(main())
