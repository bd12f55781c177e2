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
"""

# Ctrl-C is the job's own before anything else is imported (the builtin half of `signal`
# comes with the interpreter): a press in the job's imports is held until they are done, and
# only the interpreter's own start-up is left to a press. SIGTERM and SIGHUP keep their
# default until the terminal's modes are changed, as nothing needs putting back before.
import _signal

early_presses = []
if __name__ == "__main__" and _signal.getsignal(_signal.SIGINT) != _signal.SIG_IGN:
    _signal.signal(_signal.SIGINT, lambda signum, frame: early_presses.append(signum))

import atexit  # noqa: E402
import contextlib  # noqa: E402
import os  # noqa: E402
import signal  # noqa: E402
import sys  # noqa: E402
import termios  # noqa: E402


class Stops:
    """What Ctrl-C, SIGTERM and SIGHUP do at each moment of the run.

    Running, the first of them raises KeyboardInterrupt where the run is, and the run
    starts to stop. While it stops (the failed run being published, displays stopping), a
    second gives that GRACE seconds more and a third ends it at once, so that a platform
    that does not answer never keeps the job from ending. Once the last line is being
    written, Ctrl-C changes nothing. Held (the job's imports, an import that must not be
    cut), a press waits until the hold ends.

    A raise counts only once the job's own code has caught it. Python discards an exception
    raised inside a weakref callback or a finaliser that a collection runs (training starts
    with one): while a raise is not caught, the job looks every PROBE seconds whether it is
    still on its way out, and raises again where the run is when it is not, with nothing of
    the lost one shown. A run stopped by
    SIGTERM or SIGHUP, or whose standard output was closed, ends by that signal once
    everything is put back."""

    GRACE = 3.0
    PROBE = 0.05
    HANDLED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __init__(self):
        self.mode = "held"
        self.held_press = False
        self.presses = 0
        self.end_by = None  # the signal the process ends by, once the run has stopped
        self._raised = None  # the KeyboardInterrupt raised and not yet caught by the job
        self._probing = False  # the signal now received is the job's own look, not a press
        self._grace = None
        self._grace_over = False
        self._previous_hook = sys.unraisablehook

    def install(self):
        # A signal the job was started with ignored (Ctrl-C in a background job of a shell,
        # SIGHUP under nohup) stays ignored.
        for signum in self.HANDLED:
            if signal.getsignal(signum) is not signal.SIG_IGN:
                signal.signal(signum, self._received)
        self.held_press = bool(early_presses)
        sys.unraisablehook = self._discarded
        # Registered first, so run last: after the terminal is put back and the libraries'
        # own exit handlers have run.
        atexit.register(self._end)

    def _received(self, signum, frame):
        if signum != signal.SIGINT and self.end_by is None:
            self.end_by = signum
        probing, self._probing = self._probing, False
        if self.mode == "settled":
            return
        if self._raised is not None and not self._on_its_way():
            self._raise()  # the last raise was lost: this one stands for it
        if probing:
            return
        if self.mode == "held":
            self.held_press = True
        elif self.mode == "running":
            self.mode = "stopping"
            self._raise()
        elif self.mode == "stopping":
            self.presses += 1
            if self._grace_over or self.presses > 1:
                self._raise()
            self._grace = threading.Timer(self.GRACE, self._grace_ended)
            self._grace.daemon = True
            self._grace.start()

    def _raise(self):
        self._raised = KeyboardInterrupt()
        raise self._raised

    def _on_its_way(self):
        """Whether the raise not yet caught is being handled where the run is (a finally
        block, an exit handler of a with block, an except clause that goes on)."""
        error = sys.exc_info()[1]
        while error is not None:
            if error is self._raised:
                return True
            error = error.__context__
        return False

    def _look(self):
        main = threading.main_thread().ident
        while True:
            time.sleep(self.PROBE)
            if self._raised is not None and self.mode != "settled":
                self._probing = True
                signal.pthread_kill(main, signal.SIGINT)

    def _grace_ended(self):
        self._grace_over = True
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    def _discarded(self, unraisable):
        # Python discarded the raise: the next look raises it again, and nothing is shown.
        if self._raised is None or unraisable.exc_value is not self._raised:
            self._previous_hook(unraisable)

    def caught(self):
        """The job's own code caught the KeyboardInterrupt: it was delivered."""
        self._raised = None

    def release(self):
        """The hold of the job's start-up ends; a press during it raises now."""
        threading.Thread(target=self._look, name="ctrl-c", daemon=True).start()
        self.mode = "running"
        if self.held_press:
            self.mode = "stopping"
            self._raise()

    @contextlib.contextmanager
    def held(self):
        """A block during which Ctrl-C waits; a press raises KeyboardInterrupt as it ends."""
        self.mode, self.held_press = "held", False
        try:
            yield
        finally:
            self.mode = "running"
        if self.held_press:
            self.mode = "stopping"
            self._raise()

    def settle(self):
        """The run has stopped: later presses change nothing."""
        self.mode = "settled"
        if self._grace is not None:
            self._grace.cancel()
        # Ignored outright: as the interpreter ends it hands a handler of Python's back to
        # the default, and a press during the libraries' exit handlers would then end the
        # process by the signal, whatever status the run had.
        if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
            signal.signal(signal.SIGINT, signal.SIG_IGN)

    def _end(self):
        if self.end_by is None:
            return
        # What the interpreter would still write goes first; the signal ends the process
        # before the interpreter's own end, which has nothing left to do.
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
        signal.signal(self.end_by, signal.SIG_DFL)
        signal.raise_signal(self.end_by)


def unechoed_control_keys():
    """Stops the terminal from echoing control keys as text (Ctrl-C as "^C"), and from
    dropping output not yet shown when a key sends a signal, for the whole run; returns what
    undoes it.

    Every stage draws live rows (initialization's progress bars, training's statistics row,
    the uploads, evaluation). The echo lands after such a row, and when that row fills the
    terminal's width it wraps onto a new line: the display, which does not know of it, then
    erases the wrong line when it stops and leaves a stale frame above what follows. A
    press while the last lines are written would otherwise lose them. Only the foreground
    job of a terminal changes its modes (a background one would be stopped for trying)."""
    try:
        fd = sys.stdout.fileno()
        if not os.isatty(fd) or os.tcgetpgrp(fd) != os.getpgrp():
            return lambda: None
        saved = termios.tcgetattr(fd)
        quiet = list(saved)
        quiet[3] = (quiet[3] & ~termios.ECHOCTL) | termios.NOFLSH
        termios.tcsetattr(fd, termios.TCSANOW, quiet)
    except (OSError, ValueError, termios.error):
        return lambda: None

    def restore():
        # The terminal may be gone by now (a hang-up).
        with contextlib.suppress(termios.error):
            termios.tcsetattr(fd, termios.TCSANOW, saved)

    return restore


stops = Stops()
if __name__ == "__main__":
    stops.install()
    # Undone as the process ends, after the libraries' own exit handlers: a key pressed once
    # the last line is out would otherwise echo after it.
    atexit.register(unechoed_control_keys())

import argparse  # noqa: E402
import json  # noqa: E402
import logging  # noqa: E402
import pathlib  # noqa: E402
import secrets  # noqa: E402
import select  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TRANSFORMERS_OFFLINE", "1")
os.environ.setdefault("HF_DATASETS_OFFLINE", "1")

# Known upstream noise, quieted here and nowhere else: PEFT's notice that it will drop
# this transformers release, and bitsandbytes' note that its optional CPU kernels package
# is missing (shown because the kit's modules log at INFO level).
logging.getLogger("bitsandbytes.backends.cpu.ops").setLevel(logging.ERROR)
# The kit's loader says mid-run, with a source line, that 4-bit loading needs CUDA; the
# example says it once, plainly, at the start instead.
warnings.filterwarnings("ignore", message="4-bit loading requested but no CUDA device", category=UserWarning)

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


def say(*values, file=None):
    """print(), in one write: Ctrl-C never cuts a line from its end, so the last line of an
    interrupted run starts on a line of its own."""
    (sys.stdout if file is None else file).write(" ".join(str(value) for value in values) + "\n")


# The packages the example runs on: the core and the kit's stand-in, both installed by set-up.
NEEDED = ("quorvel_sdk.fast", "quorvel_sdk.testing")


class Progress:
    """Where the run is, and what it has published: what the last line of an interrupted
    run says."""

    def __init__(self):
        self.phase = "start-up"
        self.training = None  # the trainer, once training has begun (it makes a new state then)
        self.store = None  # the local platform's store and the adapter's id, once made
        self.adapter_id = None
        self.failed_save = None  # "cut" when Ctrl-C ended the failed run's publishing
        self.finished_revision = None  # the revision of the finished training

    def published_revision(self, run_state):
        """The last READY revision whose run state is `run_state`; None when there is none."""
        if self.store is None:
            return None
        for revision in reversed(self.store.revisions(self.adapter_id)):
            if revision["state"] != "ready":
                continue
            try:
                meta = json.loads(self.store.file_path(self.adapter_id, revision["id"], "meta.json").read_text())
            except (OSError, ValueError):
                continue
            if meta.get("state") == run_state:
                return revision["id"]
        return None

    def last_line(self):
        if self.training is not None:
            step, max_steps = self.training.state.global_step, self.training.state.max_steps
            # Until the trainer has counted its steps, there is no "of" to tell.
            where = (f"training interrupted at step {step} of {max_steps}" if max_steps
                     else "training interrupted before its first step")
            revision = self.published_revision("failed")
            if revision is not None:
                return f"{where}; revision {revision} published as failed"
            if self.failed_save == "cut":
                return f"{where}, and again while publishing the failed run; it was not published"
            return f"{where}; the failed run could not be published"
        # The store, not the job's own record, says whether the finished run is out: a press
        # can land after its publishing and before the job has read which revision it is.
        finished = self.finished_revision
        if finished is None:
            finished = self.published_revision("finished")
        if finished is not None:
            return f"interrupted during {self.phase}; the trained adapter was published as revision {finished}"
        return f"interrupted during {self.phase}; nothing was published"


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


def main(argv=None):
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

    progress = Progress()
    try:
        try:
            stops.release()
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
            status = run(pathlib.Path(opts.work).resolve(), cipher, throwaway_key, progress)
        except KeyboardInterrupt:
            stops.caught()
            stops.settle()
            stop_live_displays()
            say(progress.last_line())
            status = INTERRUPTED
        finally:
            stops.settle()
        sys.stdout.flush()
        return status
    except (BrokenPipeError, SystemExit) as error:
        # Met in a phase without work to publish, in the stopping itself, or only as the
        # output is flushed.
        if not closed_output(error):
            raise
        close_output()
        return INTERRUPTED


def closed_output(error):
    """Whether `error` is how the closing of standard output showed: a BrokenPipeError from
    writing to it, or the SystemExit that rich raises instead (having put the null device in
    its place)."""
    if isinstance(error, SystemExit):
        if not isinstance(error.__context__, BrokenPipeError):
            return False
        frame = error.__traceback__
        while frame.tb_next is not None:
            frame = frame.tb_next
        return frame.tb_frame.f_code.co_name == "on_broken_pipe"
    return isinstance(error, BrokenPipeError) and output_closed()


def output_closed():
    """Standard output leads nowhere any more: the reading end of its pipe is closed (`| head`)."""
    try:
        fd = sys.stdout.fileno()
    except (AttributeError, OSError, ValueError):
        return False
    poll = select.poll()
    poll.register(fd, 0)
    return any(events & select.POLLERR for _, events in poll.poll(0))


def close_output():
    """Standard output is closed, and what is still written goes nowhere; the process ends by
    SIGPIPE, as a Unix filter whose reader has gone does (status 141 in a shell)."""
    stops.end_by = signal.SIGPIPE
    stream = sys.stdout
    # Closing flushes what is buffered, which fails, and closes all the same: the
    # interpreter has nothing left to flush into the closed pipe as it ends.
    with contextlib.suppress(OSError):
        stream.close()
    sys.stdout = open(os.devnull, "w")


def run(work, cipher, throwaway_key, progress):
    try:
        work.mkdir(parents=True, exist_ok=True)
        # A folder of this run's own: a second run never meets the first one's files.
        run_root = pathlib.Path(tempfile.mkdtemp(prefix=time.strftime("run-%Y%m%d-%H%M%S-"), dir=work))
    except OSError as error:
        say(f"finetune.py: cannot make a run folder in {work}: {error.strerror or error}; "
            f"choose another folder with --work", file=sys.stderr)
        return 1
    say(f"run folder: {run_root}")

    # Ctrl-C inside torch's own start-up can abort the process; it waits for the import.
    with stops.held():
        import torch

    torch.set_num_threads(INTRA_OP_THREADS)
    if not torch.cuda.is_available():
        say("no CUDA device here: models load unquantised (4-bit loading needs CUDA)")

    from quorvel_sdk.dto.adapter import TrainArgs
    from quorvel_sdk.testing.fixtures import build_all

    progress.phase = "the fixtures' build"
    paths = build_all(str(work / "fixtures"), init_std=MODEL_INIT_STD, hidden_size=MODEL_HIDDEN_SIZE,
                      intermediate_size=MODEL_INTERMEDIATE_SIZE)
    say(f"fixtures (shared by runs): model {paths['model']}, dataset {paths['dataset']}, recipe {paths['recipe']}")

    progress.phase = "the recipe's compilation"
    from quorvel_sdk.fast.inspect import hash_code_by_ast, load_code_from_string

    recipe = pathlib.Path(paths["recipe"]) / "preprocessor"
    code = (recipe / "code.py").read_text()
    fn_name = json.loads((recipe / "meta.json").read_text())["fn_name"]
    load_code_from_string(code, fn_name)
    say(f"recipe: {fn_name} compiled back from its stored source (fingerprint {hash_code_by_ast(code)[:16]}...)")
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
    run_dir = initialize_step(paths, run_root, train_args)
    progress.phase = "the preparation of training"
    trained, platform_dir = train_step(paths, run_root, run_dir, train_args, progress)
    progress.phase = "evaluation"
    evaluate_step(paths, run_root, trained)

    progress.phase = "the closing steps"
    from quorvel_sdk.fast.train.sornhelm import sornhelm1

    say(f"training-engine map: {len(sornhelm1)} keys, zero stage {sornhelm1['zero_optimization']['stage']}")

    if throwaway_key:
        say("parameter cipher: QUORVEL_PARAM_KEY is not set, so this run uses a throw-away key")
    secret = cipher.encrypt_param("learning_rate=2e-4")
    say(f"parameter cipher round trip: {secret[:16]}... -> {cipher.decrypt_param(secret)!r}")

    say(f"trained adapter: {trained}")
    say(f"published revisions: {platform_dir} (the local platform's store)")
    return 0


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
    train, test, collator = load_dataset(paths["dataset"], loaded.tokenizer, paths["recipe"], max_eval_samples=4)
    say(f"dataset: {len(train)} training samples, {len(test)} test samples (capped at 4)")

    checkpoint = os.path.join(run_dir, "output")
    platform_dir = str(run_root / "platform")
    token = secrets.token_urlsafe(16)
    interrupted = False
    # Leaving this block stops the platform after every request it took has been answered:
    # what its store then holds is what was published.
    with running_platform(platform_dir, token) as (base_url, server):
        client = ApiClient(base_url, token)
        adapter = client.post("adapters", {"name": "tiny-road"}, response_class=AdapterMeta)
        progress.store, progress.adapter_id = server, adapter.id
        stats = StatisticsCollectionCallback(model)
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
            # Any way out of training, Ctrl-C included, publishes the run as failed; an
            # error then goes on, and Ctrl-C ends the example with one line that says so.
            interrupted = isinstance(error, KeyboardInterrupt)
            if interrupted:
                stops.caught()
            elif closed_output(error):
                # A closed standard output cuts the run as Ctrl-C does; from here on what
                # is written goes nowhere.
                close_output()
                interrupted = True
            try:
                # The run has stopped, so its live row goes first: a library that logs while
                # the failed run is saved (a model card's warning, through a handler that
                # holds the real standard error) would write past the row and leave it there.
                stats.progress.stop()
                saver.trigger_final_upload_on_error(trainer.state)
            except KeyboardInterrupt:
                stops.caught()
                progress.failed_save = "cut"
                interrupted = True
            finally:
                # What is left (the display, the local platform's stop, the last line) is
                # quick: further presses change nothing.
                if interrupted:
                    stops.settle()
                # Again, where a press cut the stop above: the display goes before anything is
                # said, so the terminal is left as it was (a stopped display ignores this).
                stats.progress.stop()
            if not interrupted:
                raise
        if not interrupted:
            progress.phase, progress.training = "the end of training", None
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


def adapter_last_revision(server, adapter_id):
    """The revision the adapter's record names as its last, READY; None without one."""
    last = server.adapter(adapter_id).get("last_revision")
    return last if last is not None and server.revision(adapter_id, last)["state"] == "ready" else None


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


def evaluate_step(paths, run_root, adapter_dir):
    """Answers for the test split from the trained adapter, against the references."""
    from quorvel_sdk.dto.evaluation import EvalArgs

    # Loading the evaluation module quiets warnings and transformers for the rest of the
    # process, so it comes last.
    from quorvel_sdk.fast.eval.run import run_eval

    eval_args = EvalArgs(batch_size=2, max_samples=4, quantization_bits=None, max_new_tokens=8)
    try:
        records, stat = run_eval(str(run_root / "eval"), eval_args, paths["dataset"], {"path": paths["model"]},
                                 {"path": adapter_dir}, paths["recipe"], None, "example")
    except KeyboardInterrupt:
        stops.caught()
        # The evaluation's display is stopped by its module only as the process ends: it
        # goes before the last line, so that no row stays live below it.
        stop_live_displays()
        raise
    # Its module stops the finished display once more as the process ends, which off a
    # terminal only writes an empty line after everything else.
    quiet_stopped_displays()
    say(f"{'id':>3}  {'reference':<32} prediction")
    for record in records:
        say(f"{record['id']:>3}  {record['label']:<32} {record['prediction']!r}")
    matches = sum(record["prediction"] == record["label"] for record in records)
    say(f"evaluation: {matches} of {len(records)} predictions equal their references; "
        + ", ".join(f"{key} {readable(value)}" for key, value in stat.items()))
    say("(the test questions ask about things and numbers that training never showed, so the adapter "
        "answers in the learned form with facts it knows: an exact match is luck)")


def stop_live_displays():
    """Stops every rich live display still running, and shows the cursor: a display cut as
    it started or stopped may have hidden it and left no display to show it again."""
    if "rich.live" not in sys.modules:
        return
    import gc

    from rich.console import Console
    from rich.live import Live

    # By type, not isinstance(): a deprecated alias of torch's warns when its __class__ is read.
    for live in [obj for obj in gc.get_objects() if issubclass(type(obj), Live) and obj.is_started]:
        # A display cut as it started fails part of its stop (it has less to undo); what it
        # could not do is the cursor, shown below.
        with contextlib.suppress(Exception):
            live.stop()
    Console().show_cursor(True)


def quiet_stopped_displays():
    """Makes every stopped rich progress display off a terminal ignore a further stop."""
    import gc

    from rich.progress import Progress

    for display in [obj for obj in gc.get_objects() if issubclass(type(obj), Progress)]:
        if not display.live.is_started and not display.console.is_interactive:
            display.disable = True


def readable(value):
    """A number as a person reads it: floats to three significant digits."""
    return f"{value:.3g}" if isinstance(value, float) else str(value)


if __name__ == "__main__":
    sys.exit(main())
