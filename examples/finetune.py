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
so, and a value of another form stops the example before anything runs.

Ctrl-C, at any moment, ends the example with status 130 and one line that says where it
stopped and what became of the run. During training the run is then published as a failed
revision; a second Ctrl-C while that happens gives the publishing a few more seconds, and a
third (or a platform that does not answer by then) abandons it. SIGTERM and SIGHUP stop it
the same way, and it then ends by that signal; a closed standard output (`| head`) stops it
the same way too, quietly, and it ends by SIGPIPE.

The same script runs as one run of a group of processes under PyTorch's launcher
(`python -m torch.distributed.run`). The files beside it are its machinery, for a user who
copies the job:
- job_ending.py: how the job stops and ends (Ctrl-C, signals, a closed output, the last line);
  every run needs it.
- job_group.py and group_*.py: the group's (its place, meeting and account of the group, the
  agreements, the run folder, the devices, the cut of an exchange, the signals' watch). A
  training on one process never imports them (`the_group()` does, under the launcher only):
  it may delete them.
"""

# Machinery, kept as it is in a copy: this prelude stays above every other import.
# Ctrl-C is the job's own before anything else is imported (the builtin half of `signal`
# comes with the interpreter): a press in the job's imports is held until they are done, and
# only the interpreter's own start-up is left to a press. SIGTERM and SIGHUP keep their
# default until the terminal's modes are changed, as nothing needs putting back before.
import _signal

early_presses = []
if __name__ == "__main__" and _signal.getsignal(_signal.SIGINT) != _signal.SIG_IGN:
    _signal.signal(_signal.SIGINT, lambda signum, frame: early_presses.append(signum))

import os  # noqa: E402
import sys  # noqa: E402

# The job's own modules lie beside it, wherever it is started from (`python -I`, runpy).
HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from job_ending import (  # noqa: E402
    Progress, Stops, quiet_stopped_displays, run_to_its_end, say, stop_training,
)

# Machinery: the stop's install here, its run (run_to_its_end, in main) and its exit (stops.exit,
# at the end of the file).
stops = Stops()
if __name__ == "__main__":
    # The terminal's modes change here, and go back as the process's last act.
    stops.install(early_presses)

import argparse  # noqa: E402
import contextlib  # noqa: E402
import json  # noqa: E402
import logging  # noqa: E402
import pathlib  # noqa: E402
import secrets  # noqa: E402
import shutil  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TRANSFORMERS_OFFLINE", "1")
os.environ.setdefault("HF_DATASETS_OFFLINE", "1")

# Known upstream noise, quieted here and nowhere else: bitsandbytes' note that its optional
# CPU kernels package is missing (shown because the kit's modules log at INFO level).
logging.getLogger("bitsandbytes.backends.cpu.ops").setLevel(logging.ERROR)
# The kit's loader says mid-run, with a source line, that 4-bit loading needs CUDA; the
# example says it once, plainly, at the start instead.
warnings.filterwarnings("ignore", message="4-bit loading requested but no CUDA device", category=UserWarning)

# A model this small computes fastest on one thread: more threads only add hand-offs,
# and on a busy machine long waits.
INTRA_OP_THREADS = 1
# Told to the libraries that read it: unset, the trainer gives each process of a group its
# share of the machine's cores, which slows this model many times over.
os.environ.setdefault("OMP_NUM_THREADS", str(INTRA_OP_THREADS))

# The spread of the tiny model's random weights: wide enough that a short adapter training
# can learn the dataset's answers (see quorvel_sdk.testing.fixtures.build_tiny_model); the
# logits spread with the width too, so these layers need less of it than narrow ones.
MODEL_INIT_STD = 0.15
# The widths of the tiny model's linear layers. The recommended rank lies between 4 and
# 128 whatever the model, so layers at least 128 wide keep the adapter smaller than them.
MODEL_HIDDEN_SIZE = 128
MODEL_INTERMEDIATE_SIZE = 256

SEED = 0

# The trainer trains on the CPU, also where GPUs are: a group's processes then exchange over
# gloo, whatever the machine has.
TRAIN_ON_CPU = True

# torch's C++ layers write straight to standard error, unprefixed, with source paths and stack
# dumps, when a process of a group stops answering or the launcher has gone: the job says what
# became of the run in its own last line. A training on the CPU shows only their fatal errors;
# one on GPUs keeps their errors, as NCCL's watchdog ends a process with no other word.
os.environ.setdefault("TORCH_CPP_LOG_LEVEL", "FATAL" if TRAIN_ON_CPU else "ERROR")

# How long, in seconds, an exchange of a group waits for the others: the trainer's own
# `ddp_timeout` (its default), and the timeout of the process group the job makes for it. A
# lost or frozen process is found by its missing beats long before; this bounds only a
# process that lives and never comes to the exchange.
DDP_TIMEOUT = 1800


def main(argv=None):
    # Under PyTorch's launcher, one process of a group: rank 0 speaks, the others only name
    # themselves in their own errors.
    try:
        group = the_group()
    except Exception as error:  # the launcher's environment makes no group
        say(f"finetune.py: {error}", file=sys.stderr)
        return 1
    group.quiet_others()
    # Whatever one process learns of the group stops every other's run, in any phase.
    group.when_broken(stops.stop_for_the_group)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", default="runs/example", help="where fixtures and run folders go")
    opts = parser.parse_args(argv)
    # An empty path resolves to the current folder, which would fill with fixtures and runs.
    if not opts.work:
        say("finetune.py: --work needs a folder (it is empty); leave it out for runs/example", file=sys.stderr)
        return 2

    missing = missing_packages()
    if missing:
        say(f"finetune.py: {' and '.join(missing)} {'is' if len(missing) == 1 else 'are'} not installed for "
            f"this interpreter ({sys.executable}); run `bash scripts/setup.sh`, or activate the "
            f"environment that set-up installed into", file=sys.stderr)
        return 1

    progress = Progress(group)
    try:
        # Machinery: the stop's run, which turns a stop into the last line and the status.
        return run_to_its_end(stops, progress, lambda: job(pathlib.Path(opts.work), progress))
    except group.errors as error:  # the processes disagree, or one of them failed a shared step
        say(f"finetune.py: {error}", file=sys.stderr)
        return 1


def the_group():
    """This process's group: a group of processes under PyTorch's launcher (job_group and the
    group_*.py files beside it), or this process alone, which imports none of them."""
    if "WORLD_SIZE" not in os.environ and "RANK" not in os.environ:
        return Alone()
    try:
        from job_group import Group
    except ModuleNotFoundError as error:
        # A copy made for one process may have left the group's files out, while a variable
        # left set in its environment still asks for a group.
        if error.name != "job_group" and not (error.name or "").startswith("group_"):
            raise
        variable = "RANK" if "RANK" in os.environ else "WORLD_SIZE"
        raise RuntimeError(
            f"{variable} is set, so this process runs as one of a group, but the group's files are not beside "
            f"this script ({error.name}.py is missing): bring back job_group.py and every group_*.py file from "
            f"examples/, or unset RANK and WORLD_SIZE to run on one process") from None

    return Group.from_environment()


class Alone:
    """The job's one process, where no launcher started it: it speaks, builds and publishes,
    and waits for nobody. A group's processes run the same steps through job_group.Group."""

    many = False
    speaks = disk_first = True
    errors = ()

    def quiet_others(self):
        pass

    def when_broken(self, call):
        pass

    def machine_line(self, text):
        pass

    def finished(self):
        pass

    @contextlib.contextmanager
    def first_then_others(self, first):
        yield


def job(work, progress):
    """The job's steps, in the order they run; its exit status. `progress.phase` names the
    step under way, for the last line of a stopped run: the `progress.*` lines are the
    machinery's bookkeeping, kept with the steps they name in a copy."""
    # The cipher reads its key when it is loaded, so it is loaded first: a key of the
    # wrong form stops the example before anything runs. A throw-away key goes in when
    # none is set; an empty value counts as none, as it does for the cipher.
    throwaway_key = not os.environ.get("QUORVEL_PARAM_KEY")
    if throwaway_key:
        os.environ["QUORVEL_PARAM_KEY"] = secrets.token_hex(16)
    try:
        from quorvel_sdk.fast import args as cipher
    except ImportError as error:
        # The module's own reason (it names the variable, never its value) is the cause.
        say(f"finetune.py: the parameter cipher cannot load: {error.__cause__ or error}", file=sys.stderr)
        return 1

    group = progress.group
    work = work.resolve()
    if not group.many:
        run_root = make_run_folder(work)
        if run_root is None:
            return 1
        say(f"run folder: {run_root}")

    # Ctrl-C inside torch's own start-up can abort the process; it waits for the import.
    # Machinery: an `import torch` moved to the top of the file, above the signal prelude,
    # loses that hold, and a press there is Python's own.
    with stops.held():
        import torch

    if group.many:
        # A group names its run through its process group, once torch is in.
        group.start(on_cpu=TRAIN_ON_CPU, timeout=DDP_TIMEOUT)
        from group_folders import run_folder

        run_root = run_folder(group, work, make_run_folder)
        if run_root is None:
            return 1
        say(f"run folder: {run_root}")
        group.machine_line(f"run folder: {run_root}")

    torch.set_num_threads(INTRA_OP_THREADS)
    if not torch.cuda.is_available():
        say("no CUDA device here: models load unquantised (4-bit loading needs CUDA)")

    from quorvel_sdk.dto.adapter import TrainArgs
    from quorvel_sdk.testing.fixtures import build_all

    progress.phase = "the fixtures' build"
    # Once per disk, by its first process; the others then find them built.
    with group.first_then_others(group.disk_first):
        paths = build_all(str(work / "fixtures"), init_std=MODEL_INIT_STD, hidden_size=MODEL_HIDDEN_SIZE,
                          intermediate_size=MODEL_INTERMEDIATE_SIZE)
    say(f"fixtures (shared by runs): model {paths['model']}, dataset {paths['dataset']}, recipe {paths['recipe']}")

    progress.phase = "the recipe's compilation"
    recipe_step(paths)

    progress.phase = "initialization"
    # One training configuration: adapter initialization records it in train.json, and the
    # trainer's arguments are made from it. Fifty passes over the 24 training samples in
    # batches of 4 (300 steps) let the loss fall well below half its first value, in about
    # two seconds on one thread; unquantised, as training on a CPU runs.
    train_args = TrainArgs(dtype="fp32", quantization_bits=None, num_train_epochs=50,
                           per_device_train_batch_size=4, learning_rate=3e-3)
    # The initial adapter's random weights are drawn from a seed too, after the fixtures
    # (whose build draws only when it is not cached): every run trains alike.
    torch.manual_seed(SEED)
    # Once, by rank 0, however long it takes, and copied to the other disks' run folders.
    run_dir = str(run_root / "run")
    with group.first_then_others(group.speaks):
        if group.speaks:
            run_dir = initialize_step(paths, run_root, train_args)
    if group.many:
        from group_folders import share_folder

        share_folder(group, run_dir)

    progress.phase = "the preparation of training"
    trained, platform_dir = train_step(paths, run_root, run_dir, train_args, progress)

    progress.phase = "evaluation"
    lines = evaluate_step(paths, run_root, trained)

    progress.phase = "the closing steps"
    if group.speaks:
        lines += closing_step(cipher, throwaway_key, trained, platform_dir)
    # What the run made is said only once every process has said that its part ended well:
    # a group that broke ends as a stop, never as a run that went well.
    group.finished()
    for line in lines:
        say(line)
    group.machine_line("its part of the run finished; rank 0 published the run")
    return 0


def make_run_folder(work, name=None):
    """A new, empty folder of this run's own under `work`: a second run never meets the
    first one's files. Named `name` when given (a group's other machines take rank 0's
    name). None, said on standard error, when it cannot be made."""
    try:
        work.mkdir(parents=True, exist_ok=True)
        if name is not None:
            (work / name).mkdir(mode=0o700)
            return work / name
        return pathlib.Path(tempfile.mkdtemp(prefix=time.strftime("run-%Y%m%d-%H%M%S-"), dir=work))
    except OSError as error:
        say(f"finetune.py: cannot make a run folder in {work}: {error.strerror or error}; "
            f"choose another folder with --work", file=sys.stderr)
        return None


def recipe_step(paths):
    """Compile the recipe's preprocessor back from its stored source."""
    from quorvel_sdk.fast.inspect import hash_code_by_ast, load_code_from_string

    recipe = pathlib.Path(paths["recipe"]) / "preprocessor"
    code = (recipe / "code.py").read_text()
    fn_name = json.loads((recipe / "meta.json").read_text())["fn_name"]
    load_code_from_string(code, fn_name)
    say(f"recipe: {fn_name} compiled back from its stored source (fingerprint {hash_code_by_ast(code)[:16]}...)")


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
    say(f"initialized run {run_id}:")
    show_tree(run_dir)
    say(f"adapter: rank {adapter_args.rank}, alpha {adapter_args.alpha}, "
        f"{len(adapter_args.target_modules)} layers:")
    for path in adapter_args.target_modules:
        say(f"    {path}")
    return run_dir


def train_step(paths, run_root, run_dir, train_args, progress):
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
    group = progress.group
    if group.many:
        from group_agreements import parameters_fingerprint

        group.check_same("initial adapter", parameters_fingerprint(model))
    train, test, collator = load_dataset(paths["dataset"], loaded.tokenizer, paths["recipe"], max_eval_samples=4)
    say(f"dataset: {len(train)} training samples, {len(test)} test samples (capped at 4)")

    checkpoint = os.path.join(run_dir, "output")
    platform_dir = str(run_root / "platform")
    token = secrets.token_urlsafe(16)
    interrupted = False
    # Leaving this block stops the platform after every request it took has been answered:
    # what its store then holds is what was published.
    # Rank 0 alone publishes; the others run no platform.
    with running_platform(platform_dir, token) if group.speaks else contextlib.nullcontext((None, None)) as (
            base_url, server):
        if group.speaks:
            client = ApiClient(base_url, token)
            adapter = client.post("adapters", {"name": "tiny-road"}, response_class=AdapterMeta)
            progress.store, progress.adapter_id = server, adapter.id
        stats = StatisticsCollectionCallback(model)
        # Machinery, down to the callbacks: how the bars and the live row leave the console.
        display = getattr(stats.progress, "progress", None)
        if display is not None:
            # The statistics row is blanked when training ends and the display then stops
            # with that empty row as its last frame; a transient display takes its rows away
            # when it stops, so what follows starts on a clean console.
            display.live.transient = True
            # Off a terminal the row is never drawn, and each stop of the display would only
            # add an empty line after the evaluation panels.
            if not display.console.is_interactive:
                display.disable = True
        elif stats.progress.use_tqdm:
            # The text bar stays on its line; a panel printed there would start after the
            # bar's text. tqdm takes its bars away while the panel is written.
            from rich.console import Console

            stats.console = Console(file=BarsAside())
            # The display closes its bar whenever it shows another task (an upload, an
            # evaluation) and makes a new one when training goes on: a bar left where it was
            # closed would show training twice, and a cut run's bar would stay frozen above
            # the last line. As the rich row is, each bar is taken away as it closes.
            import quorvel_sdk.fast.progress as progress_display

            progress_display.tqdm = transient_bar()
        # Both callbacks on every process, as the trainer's convention has it: the upload
        # callback's evaluation requests are world zero's, handed to every process at the same
        # step. Rank 0 alone saves and publishes, so the others hold no platform to publish to.
        if not group.speaks:
            client = adapter = None
        saver = CheckpointAndUploadCallback(client, adapter, "recipe", 1, "tiny-llama", 1, stats,
                                            output_dir=checkpoint)
        args = training_arguments(train_args, str(run_root / "trainer"))
        trainer = Trainer(model=model, args=args, train_dataset=train, eval_dataset=test, data_collator=collator,
                          callbacks=[stats, saver])
        # The statistics callback shows the logs (the live row, the evaluation panels): the
        # trainer's own printing of each log as a raw dict goes.
        trainer.remove_callback(PrinterCallback)
        progress.phase, progress.training = "training", trainer
        try:
            trainer.train()
        except BaseException as error:
            # Machinery: any way out of training, Ctrl-C included, publishes the run as
            # failed (unless its end has published it as finished); an error then goes on,
            # and Ctrl-C ends the example with one line that says so.
            interrupted = stop_training(stops, progress, error, stats.progress.stop,
                                        lambda: group.speaks and saver.trigger_final_upload_on_error(trainer.state))
            if not interrupted:
                raise
        if not interrupted:
            progress.phase, progress.training = "the end of training", None
            # The trained adapter is on every disk before any process evaluates it: rank 0's
            # last save is done once its training returns, and another disk's first process
            # saves that disk's copy.
            with group.first_then_others(group.disk_first):
                if group.disk_first and not group.speaks:
                    model.save_pretrained(checkpoint)
        if not interrupted and group.speaks:
            progress.finished_revision = adapter_last_revision(server, adapter.id)
            losses = [r["loss"] for r in stats.get_all_metrics()["train"] if "loss" in r]
            say(f"training: {trainer.state.global_step} steps ({train_args.num_train_epochs:g} epochs, batch "
                f"{train_args.per_device_train_batch_size}, learning rate {train_args.learning_rate:g}), "
                f"loss {losses[0]:.3f} -> {losses[-1]:.3f}")
            for revision in server.revisions(adapter.id):
                files = server.files(adapter.id, revision["id"])
                meta = json.loads(files["meta.json"])
                say(f"revision {revision['id']}: {revision['state']}, {len(files)} files, "
                    f"run state {meta.get('state')}")
    if interrupted:
        raise KeyboardInterrupt
    return checkpoint, platform_dir


def evaluate_step(paths, run_root, adapter_dir):
    """Answers for the test split from the trained adapter, against the references: the
    lines that show them."""
    from quorvel_sdk.dto.evaluation import EvalArgs

    # Loading the evaluation module quiets warnings and transformers for the rest of the
    # process, so it comes last.
    from quorvel_sdk.fast.eval.run import run_eval

    eval_args = EvalArgs(batch_size=2, max_samples=4, quantization_bits=None, max_new_tokens=8)
    # A stop here: the evaluation takes its display away on the way out, or, when the stop
    # came before it had one, leaves it running, and the job's stop takes every live display
    # away before the last line.
    records, stat = run_eval(str(run_root / "eval"), eval_args, paths["dataset"], {"path": paths["model"]},
                             {"path": adapter_dir}, paths["recipe"], None, "example")
    # Machinery (the bars): its module stops the finished display once more as the process
    # ends, which off a terminal only writes an empty line after everything else.
    quiet_stopped_displays()
    # A group's evaluation pads the test samples to a multiple of its size: each shows once.
    records = list({record["id"]: record for record in records}.values())
    matches = sum(record["prediction"] == record["label"] for record in records)
    return evaluation_table(records, terminal_width()) + [
        f"evaluation: {matches} of {len(records)} predictions equal their references; "
        + ", ".join(f"{key} {readable(value)}" for key, value in stat.items()),
        "(the test questions ask about things and numbers that training never showed, so the adapter "
        "answers in the learned form with facts it knows: an exact match is luck)"]


def evaluation_table(records, width):
    """The references beside the predictions, one row each; on a terminal `width` columns
    wide that such rows would not fit, each prediction goes below its reference instead (the
    terminal would wrap every row into two lines of its own). `width` is None off a terminal."""
    rows = [f"{'id':>3}  {'reference':<32} prediction"]
    rows += [f"{record['id']:>3}  {record['label']:<32} {record['prediction']!r}" for record in records]
    if width is None or max(len(row) for row in rows) <= width:
        return rows
    lines = [f"{'id':>3}  reference", f"{'':>3}  prediction"]
    for record in records:
        lines += [f"{record['id']:>3}  {record['label']}", f"{'':>3}  {record['prediction']!r}"]
    return lines


def terminal_width():
    """The width of the terminal that standard output shows on; None when it is no terminal."""
    try:
        if not sys.stdout.isatty():
            return None
    except ValueError:  # closed
        return None
    return shutil.get_terminal_size().columns


def closing_step(cipher, throwaway_key, trained, platform_dir):
    """The training engine's map, the cipher's round trip, and where the work is: the lines
    that say so."""
    from quorvel_sdk.fast.train.sornhelm import sornhelm1

    lines = [f"training-engine map: {len(sornhelm1)} keys, zero stage {sornhelm1['zero_optimization']['stage']}"]
    if throwaway_key:
        lines.append("parameter cipher: QUORVEL_PARAM_KEY is not set, so this run uses a throw-away key")
    secret = cipher.encrypt_param("learning_rate=2e-4")
    return lines + [f"parameter cipher round trip: {secret[:16]}... -> {cipher.decrypt_param(secret)!r}",
                    f"trained adapter: {trained}",
                    f"published revisions: {platform_dir} (the local platform's store)"]


def show_tree(root):
    """Print the files under root as a tree, four blanks per level."""
    say(f"{root}/")
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        depth = 0 if folder == root else os.path.relpath(folder, root).count(os.sep) + 1
        if depth:
            say("    " * depth + os.path.basename(folder) + "/")
        for name in sorted(files):
            say("    " * (depth + 1) + name)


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
        use_cpu=TRAIN_ON_CPU, disable_tqdm=True, remove_unused_columns=False,
        # In a group: the process group's own timeout (the trainer keeps the group the job
        # made), and no search for parameters that the adapter leaves unused (it has none).
        ddp_timeout=DDP_TIMEOUT, ddp_find_unused_parameters=False,
    )


def adapter_last_revision(server, adapter_id):
    """The revision the adapter's record names as its last, READY; None without one."""
    last = server.adapter(adapter_id).get("last_revision")
    return last if last is not None and server.revision(adapter_id, last)["state"] == "ready" else None


def transient_bar():
    """tqdm's bar class, with bars that take their line away when they close."""
    from tqdm import tqdm

    class TransientBar(tqdm):
        def __init__(self, *args, **kwargs):
            kwargs["leave"] = False
            super().__init__(*args, **kwargs)

        def close(self):
            drawn = not self.disable
            super().close()
            # tqdm clears only as much of the line as it counted drawn, and counts a redraw
            # only once its write returned: a press that lands as the write returns (a slow
            # terminal holds it) leaves the bar's text for the last line to be written over.
            # So the whole width goes.
            with contextlib.suppress(OSError, ValueError):
                if drawn and self.fp.isatty():
                    self.fp.write("\r" + " " * (os.get_terminal_size(self.fp.fileno()).columns - 1) + "\r")
                    self.fp.flush()

    return TransientBar


class BarsAside:
    """Standard output, as a text stream that takes tqdm's bars off the terminal while it
    writes, and draws them again after, so that what it writes starts on a line of its own.
    It writes to whatever sys.stdout is at the time (nowhere, once the output is closed)."""

    def write(self, text):
        from tqdm import tqdm

        with tqdm.external_write_mode(file=sys.stdout):
            return sys.stdout.write(text)

    def __getattr__(self, name):
        return getattr(sys.stdout, name)


def readable(value):
    """A number as a person reads it: floats to three significant digits."""
    return f"{value:.3g}" if isinstance(value, float) else str(value)


# The packages the example runs on: the core and the kit's stand-in, both installed by set-up.
NEEDED = ("quorvel_sdk.fast", "quorvel_sdk.testing")


def missing_packages():
    """The needed packages that this interpreter cannot import."""
    import importlib.util

    missing = []
    for name in NEEDED:
        try:
            found = importlib.util.find_spec(name) is not None
        except ImportError:  # its parent is missing too
            found = False
        if not found:
            missing.append(name)
    return missing


if __name__ == "__main__":
    # Machinery: the stop's exit; the terminal's modes go back as the process's last act.
    stops.exit(main)
