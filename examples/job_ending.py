"""How the main job ends: Ctrl-C, SIGTERM, SIGHUP and a closed standard output, the
terminal's modes, the live displays left running, and the last line.

The job takes SIGINT before its imports, and this module is imported before the heavy
ones: it imports only light parts of the standard library at its top.
"""

import atexit
import contextlib
import json
import os
import select
import signal
import sys
import termios
import threading
import time

# Exit status of a run stopped by Ctrl-C, as a shell reports a command ended by SIGINT.
INTERRUPTED = 130


def say(*values, file=None):
    """print(), in one write: Ctrl-C never cuts a line from its end, so the last line of an
    interrupted run starts on a line of its own."""
    (sys.stdout if file is None else file).write(" ".join(str(value) for value in values) + "\n")


class Stops:
    """What Ctrl-C, SIGTERM and SIGHUP do at each moment of the run.

    Running, the first of them raises KeyboardInterrupt where the run is, and the run
    starts to stop; where the job's stop code already has the run (an error let out of a
    cut wait before the signal's handler ran), it raises nothing. From then on a press only
    counts: the handler never raises inside itself, nor inside the stop's own clean-up,
    however many presses come and however fast. The one place a later press can cut is the
    failed run's publishing (`cuttable`), where the job may wait on a platform: a second
    press gives it GRACE seconds more, a third gives it up at once, and a platform that has
    not answered BOUND seconds after the first stop is given up on by itself, so that one
    stop from a supervisor ends the job within the supervisor's grace.
    Once the last line is being written, Ctrl-C changes nothing. Held (the job's imports, an
    import that must not be cut), a press waits until the hold ends.

    A raise counts only once the job's own code has caught it. Python discards an exception
    raised inside a weakref callback or a finaliser that a collection runs (training starts
    with one): while a raise is not caught, the job looks every PROBE seconds whether it is
    lost (discarded, or no longer handled anywhere), and raises the same exception again
    where the run is when it is, with nothing of the lost one shown. A press that lands
    while a rich display writes, or a live display stops, is raised the same way, at the
    next look: cut there, the display would write the same text again at its next write,
    or count as stopped with its rows still drawn. Those looks come as a signal of the
    job's own (JOB_SIGNAL), which no watch takes for a press and no inherited disposition
    hides (a job started with Ctrl-C ignored, as a script's background jobs are, would never
    see a SIGINT of its own). A run stopped by
    SIGTERM or SIGHUP, or whose standard output was closed, ends by that signal once
    everything is put back."""

    GRACE = 3.0
    BOUND = 20.0
    PROBE = 0.05
    HANDLED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
    # The signal of the job's looks; a real-time one, which nothing else sends it.
    JOB_SIGNAL = signal.SIGRTMIN + 3

    def __init__(self):
        self.mode = "held"
        self.held_press = False
        self.presses = 0  # presses since the stop began
        self.end_by = None  # the signal the process ends by, once the run has stopped
        self.signalled = None  # the first signal that reached the job (none of its own looks)
        self.asked = False  # a stop has been raised where the run is
        self.cut_reason = None  # why the publishing was given up without a press, once it was
        self._raised = None  # the KeyboardInterrupt raised and not yet caught by the job
        self._discarded_raise = False  # Python discarded that raise
        self._group_stop = False  # another thread asked the main thread to stop for the group
        self._busy = False  # the handler is running: a signal that lands inside it only counts
        self._stopped_at = None  # when the stop began (time.monotonic())
        self._grace_ends = None  # when the second press's grace ends
        self._cuttable = False  # the failed run's publishing is under way
        self._cut = False  # the publishing was cut
        self._unpressed = False  # stopping for a reason of the run's own: the next press is its first
        self._previous_hook = sys.unraisablehook
        self.status = None  # the job's exit status, once it is known
        self._put_back = lambda: None  # what puts the terminal's modes back

    def install(self, early_presses):
        """Takes the signals over from the job's first handler, which noted in
        `early_presses` each press that came before, and quiets the terminal's control keys
        for the rest of the process."""
        # A signal the job was started with ignored (Ctrl-C in a background job of a shell,
        # SIGHUP under nohup) stays ignored.
        for signum in self.HANDLED:
            if signal.getsignal(signum) is not signal.SIG_IGN:
                signal.signal(signum, self._received)
        signal.signal(self.JOB_SIGNAL, self._received)
        self.held_press = bool(early_presses)
        sys.unraisablehook = self._discarded
        # Registered first, so run last: after the libraries' own exit handlers.
        atexit.register(self._end)
        self._put_back = unechoed_control_keys()

    def exit(self, main):
        """Runs `main()` and exits with its status (see _end for how the process ends)."""
        try:
            status = main()
        except SystemExit as error:  # argparse's own way out: --help, a wrong argument
            status = error.code
        except Exception:
            # Python shows the traceback as it ends; its status is 1.
            self.status = 1
            raise
        self.status = 0 if status is None else status if isinstance(status, int) else 1
        sys.exit(status)

    def _received(self, signum, frame):
        # Python runs a handler between two steps of whatever the main thread does, this
        # handler included: everything here is a plain assignment, and the one raise is the
        # handler's last act, decided while a signal landing inside only counts.
        probing = signum == self.JOB_SIGNAL
        if not probing:
            if signum != signal.SIGINT and self.end_by is None:
                self.end_by = signum
            if self.signalled is None:
                self.signalled = signum
        if self.mode == "settled":
            return
        if not probing:
            self._count_press()
        elif self._group_stop:
            # Another thread learned that the group broke: its stop is this thread's to make.
            self._group_stop = False
            if self.mode == "held":
                self.held_press = True
            elif self.mode == "running":
                self.stop_unpressed()
                self._raise_anew()
        if self._busy:
            return
        self._busy = True
        try:
            error = self._to_raise(probing, frame)
        finally:
            self._busy = False
        if error is None:
            return
        if within(frame, HOOK_CODE) or in_a_display_change(frame) or in_logging(frame):
            # Python would report a raise inside its unraisable hook, a display cut there
            # would leave its text or its rows on the screen twice, and logging cut between
            # taking a handler's lock and its try would keep the lock: the next look raises it.
            self._discarded_raise = True
            return
        raise error

    def _count_press(self):
        if self.mode == "held":
            self.held_press = True
        elif self.mode == "stopping":
            if self._unpressed:
                # The stop has begun already: this first press asks for nothing more.
                self._unpressed = False
                return
            self.presses += 1
            if self._grace_ends is None:
                self._grace_ends = time.monotonic() + self.GRACE

    def _to_raise(self, probing, frame):
        """The KeyboardInterrupt this signal raises where the run is, or None."""
        # An error that ends the run can come out of a wait (a cut exchange) before the
        # signal that caused it is handled: once the job's stop code has it, the stop is
        # under way, and the signal raises nothing there but the publishing's cut.
        if self.mode == "running" and not probing:
            self._begin_stop()
            return None if self._in_the_stop(frame) else self._raise_anew()
        if self._raised is not None:
            return self._raised if self._lost() and not self._in_the_stop(frame) else None
        if self._cuttable and not self._cut:
            reason = self._cut_due(frame)
            if reason is not None:
                self._cut, self.cut_reason = True, reason or None
                return self._raise_anew()
        return None

    def _in_the_stop(self, frame):
        return not self._cuttable and within(frame, STOP_CODE)

    def _begin_stop(self):
        self.mode, self.asked, self._stopped_at = "stopping", True, time.monotonic()

    def _raise_anew(self):
        self._raised, self._discarded_raise = KeyboardInterrupt(), False
        return self._raised

    def _lost(self):
        """Whether the raise not yet caught is lost: Python discarded it, or no code is
        handling any error (a library caught it and went on). While it is being handled
        (a finally block, an exit handler of a with block, an except clause that goes on, a
        library's error raised in its place) it is on its way."""
        error = sys.exc_info()[1]
        handled = error is not None
        seen = 0
        while error is not None and seen < 100:  # a library can chain errors into a loop
            if error is self._raised:
                self._discarded_raise = False
                return False
            error, seen = error.__context__, seen + 1
        if self._discarded_raise or not handled:
            self._discarded_raise = False
            return True
        return False

    def _cut_due(self, frame):
        """Why the publishing is given up now: "" for presses, the reason for a platform
        that did not answer within the bound; None while it goes on."""
        now = time.monotonic()
        if self.presses >= 2 or (self._grace_ends is not None and now >= self._grace_ends):
            return ""
        if self._stopped_at is not None and now >= self._stopped_at + self.BOUND:
            waited = "the platform did not answer" if waiting_on_the_platform(frame) else "its publishing did not end"
            return f"{waited} within {self.BOUND:g} s of the stop"
        return None

    def stands_for_a_stop(self, error):
        """Whether `error` ends the run as a stop: a KeyboardInterrupt, or any error once a
        stop has been asked for. A library may catch the KeyboardInterrupt raised in its code
        and raise an error of its own in its place, with nothing of the stop left in its
        chain (torch's C code, as a model loads). An error that says another process of the
        group stopped on purpose (it carries `stops_the_run`) stops this one as a press would."""
        return (isinstance(error, KeyboardInterrupt) or getattr(error, "stops_the_run", False)
                or (self.asked and isinstance(error, Exception)))

    def _look(self):
        main = threading.main_thread().ident
        while True:
            time.sleep(self.PROBE)
            if self.mode == "settled":
                continue
            if (self._raised is not None or self._group_stop
                    or (self._cuttable and not self._cut and self._cut_due(None) is not None)):
                signal.pthread_kill(main, self.JOB_SIGNAL)

    def _discarded(self, unraisable):
        if self._raised is not None and unraisable.exc_value is self._raised:
            # Python discarded the raise: the next look raises it again, and nothing is shown.
            self._discarded_raise = True
        elif not self._ignored_as_it_settled(unraisable.exc_value):
            self._previous_hook(unraisable)

    def _ignored_as_it_settled(self, error):
        """Whether `error` is Python's word for a signal that came while the job handed it
        over to be ignored (settle): a press that changes nothing, like every press then."""
        return (self.mode == "settled" and type(error) is OSError
                and str(error) in {f"Signal {signum} ignored due to race condition" for signum in self.HANDLED})

    def caught(self):
        """The job's own code caught the KeyboardInterrupt: it was delivered."""
        self._raised = None

    def stop_for_the_group(self):
        """The run's group broke (learned by any thread): the run stops as at a press, but
        unpressed (see stop_unpressed). Off the main thread, the main thread is asked, by the
        job's own signal, to stop where it is, whatever it is doing (a wait, long work): the
        stop's state is the main thread's alone. The main thread raises the group's error
        itself."""
        if threading.current_thread() is not threading.main_thread():
            self._group_stop = True
            if self.mode in ("held", "running"):
                signal.pthread_kill(threading.main_thread().ident, self.JOB_SIGNAL)
        elif self.mode == "held":
            self.held_press = True
        elif self.mode == "running":
            self.stop_unpressed()

    def stop_unpressed(self):
        """The run stops for a reason of its own (its group broke), as a first press would
        stop it; the press that may follow (the launcher passes its signal on to every
        process as it ends the group) is that first press, and cuts nothing."""
        if self.mode == "running":
            self._begin_stop()
            self._unpressed = True

    @contextlib.contextmanager
    def cuttable(self):
        """The failed run's publishing: the one part of a stop that later presses, or the
        bound, cut (with a KeyboardInterrupt raised inside the block)."""
        self._cuttable = True
        try:
            yield
        finally:
            self._cuttable = False

    def release(self):
        """The hold of the job's start-up ends; a press during it raises now."""
        threading.Thread(target=self._look, name="ctrl-c", daemon=True).start()
        self.mode = "running"
        if self.held_press:
            self._begin_stop()
            raise self._raise_anew()

    @contextlib.contextmanager
    def held(self):
        """A block during which Ctrl-C waits; a press raises KeyboardInterrupt as it ends."""
        self.mode, self.held_press = "held", False
        try:
            yield
        finally:
            self.mode = "running"
        if self.held_press:
            self._begin_stop()
            raise self._raise_anew()

    def settle(self):
        """The run has stopped: later presses change nothing."""
        self.mode = "settled"
        # Ignored outright: as the interpreter ends it hands a handler of Python's back to
        # the default, and a press during the libraries' exit handlers would then end the
        # process by the signal, whatever status the run had.
        if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
            signal.signal(signal.SIGINT, signal.SIG_IGN)

    def _end(self):
        """The process's end, once the libraries' exit handlers have run.

        The interpreter's own end would then take a second or more (most of it collections
        over every object that torch, transformers and datasets made, then freeing them),
        with nothing left to write: the job's files are closed, the local platform has
        stopped, and what needs doing at exit was registered after this handler, so it has
        run. The user would wait for the prompt meanwhile, on a terminal whose modes are put
        back, where a key would echo under the last line. So the streams are flushed, the
        modes put back, and the process ends at once, by its signal or with its status.
        With no status known (an interrupt that escaped the job), the interpreter ends as
        usual."""
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
        self._put_back()
        if self.end_by is not None:
            signal.signal(self.end_by, signal.SIG_DFL)
            signal.raise_signal(self.end_by)
        if self.status is not None:
            os._exit(self.status)


def watch_signals(on_stop):
    """From now on, calls `on_stop(signum)` in a thread of its own for each signal that stops
    the job (SIGINT, SIGTERM, SIGHUP), even while the main thread waits in an exchange or the
    store, where Python would run the signal's handler only once that wait ends. The thread
    reads Python's wakeup descriptor; the job's own looks (JOB_SIGNAL) are not for it."""
    wake, woken = os.pipe()
    os.set_blocking(woken, False)
    # Another owner of the wakeup descriptor (an event loop) still hears every signal.
    previous = signal.set_wakeup_fd(woken, warn_on_full_buffer=False)

    def hear():
        while True:
            data = os.read(wake, 64)
            if previous >= 0:
                with contextlib.suppress(OSError):
                    os.write(previous, data)
            received = [signum for signum in data if signum in Stops.HANDLED]
            if received:
                on_stop(received[0])

    threading.Thread(target=hear, name="stop-notes", daemon=True).start()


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


class Progress:
    """Where the run is, and what it has published: what the last line of an interrupted
    run says."""

    def __init__(self, group=None):
        self.group = group  # the group of processes the run is one of, if any
        self.broke = None  # why this process's exchange of the group failed, in a few words
        self.why = None  # why the group stopped the run, in words; None for an interruption
        self.phase = "start-up"
        self.training = None  # the trainer, once training has begun (it makes a new state then)
        self.store = None  # the local platform's store and the adapter's id, once made
        self.adapter_id = None
        self.failed_save = None  # "cut" when Ctrl-C ended the failed run's publishing, "returned" when it ended
        self.failed_save_error = None  # why the failed run's save published nothing, in a few words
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

    def unfinished_revisions(self):
        """The revisions the store holds that are not READY: a stop cut their upload (or
        their publishing failed), and they are not published."""
        if self.store is None:
            return []
        return [revision["id"] for revision in self.store.revisions(self.adapter_id) if revision["state"] != "ready"]

    def last_line(self):
        """Where the run stopped and what became of it, with every revision left unfinished."""
        line = self._what_became_of_the_run()
        unfinished = self.unfinished_revisions()
        if len(unfinished) == 1:
            line += f"; revision {unfinished[0]} was left unfinished and is not ready"
        elif unfinished:
            named = ", ".join(str(revision) for revision in unfinished[:-1]) + f" and {unfinished[-1]}"
            line += f"; revisions {named} were left unfinished and are not ready"
        return line

    def _what_became_of_the_run(self):
        if self.training is not None:
            step, max_steps = self.training.state.global_step, self.training.state.max_steps
            # Until the trainer has counted its steps, there is no "of" to tell.
            how, why = self._how_it_stopped()
            where = (f"training {how} at step {step} of {max_steps}" if max_steps
                     else f"training {how} before its first step") + why
            revision = self.published_revision("failed")
            if revision is not None:
                return f"{where}; revision {revision} published as failed"
            if self.failed_save == "cut":
                return f"{where}, and again while publishing the failed run; it was not published"
            if self.failed_save_error is not None:
                return f"{where}; the failed run could not be published ({self.failed_save_error})"
            if self.failed_save == "returned":
                # Its save returned and logged no error, yet no revision of it is ready.
                return f"{where}; the failed run was not published (its save made no revision ready)"
            return f"{where}; the failed run was not published (its publishing never began)"
        # The store, not the job's own record, says whether the finished run is out: a press
        # can land after its publishing and before the job has read which revision it is.
        finished = self.finished_revision
        if finished is None:
            finished = self.published_revision("finished")
        how, why = self._how_it_stopped()
        where = f"{how} during {self.phase}{why}"
        if finished is not None:
            return f"{where}; the trained adapter was published as revision {finished}"
        return f"{where}; nothing was published"

    def machine_line(self):
        """How this machine's part of a stopped run ended, as the first process of a machine
        other than rank 0's tells its terminal."""
        where = f"training at step {self.training.state.global_step}" if self.training is not None else self.phase
        how, why = self._how_it_stopped()
        return f"its part {'was ' if how == 'interrupted' else ''}{how} during {where}{why}"

    def _how_it_stopped(self):
        """("interrupted", "") for a stop that a signal asked for; ("stopped", ": why") when
        the group stopped the run (a process lost, or an exchange that failed)."""
        if self.why:
            return "stopped", f": {self.why}"
        return "interrupted", ""


def run_to_its_end(stops, progress, job):
    """Runs `job()` and returns the process's status: the job's own, or, for a run that a
    press, a signal or a closed standard output stopped, that of a stopped run (the last
    line said first, where the output still leads somewhere)."""
    try:
        try:
            stops.release()
            status = job()
        except BaseException as error:
            if stops.stands_for_a_stop(error) and not closed_output(error):
                stops.caught()
                stops.settle()
                stop_live_displays()
                status = said_stopped(stops, progress, INTERRUPTED)
            elif isinstance(error, Exception) and in_group(progress) and progress.group.is_group_error(error):
                # A group that broke outside training stops the run as training's own loss does.
                stops.settle()
                stop_live_displays()
                progress.broke = progress.group.exchange_failed(error)
                status = said_stopped(stops, progress, 1)
            else:
                if isinstance(error, Exception) and in_group(progress) and not closed_output(error):
                    # Said before the traceback: every process then names this one's error,
                    # at once, rather than finding it lost.
                    progress.group.note(f"broke: {type(error).__name__}: {clipped(first_line(error), 100)}")
                # A closed output ends the run below, quietly; any other error goes on.
                raise
        finally:
            stops.settle()
        sys.stdout.flush()
        return status
    except (BrokenPipeError, SystemExit) as error:
        # Met in a phase without work to publish, in the stopping itself, or only as the
        # output is flushed.
        if not closed_output(error):
            raise
        close_output(stops)
        if in_group(progress):
            progress.group.note(f"signal {signal.SIGPIPE}")
        return INTERRUPTED


def in_group(progress):
    """Whether the run is one of a group of processes (a group of one is no group)."""
    return progress.group is not None and progress.group.many


def said_stopped(stops, progress, status):
    """Says how the stopped run ended, and returns its status: `status`, or 1 when its group
    failed (a process lost, an exchange failed)."""
    failed = False
    if in_group(progress):
        # The group's account says why, root cause first: this process's own signal, a
        # process lost, another's stop or failed exchange.
        progress.why, failed = progress.group.stopped(progress.broke, stops.signalled or stops.end_by)
        progress.group.machine_line(progress.machine_line())
    say(progress.last_line())
    return 1 if failed else status


def stop_training(stops, progress, error, stop_display, publish_failed_run):
    """Training ended by `error`: its live row is stopped and the run published as failed
    (`publish_failed_run()`), unless training's end had published it as finished already
    (`error` came after the kit's callbacks, before the trainer returned): the run then
    stopped during the end of training. Returns whether the run was stopped (a press, a
    signal, a closed standard output); any other error goes on, raised again by the caller."""
    closed = closed_output(error)
    if closed:
        # A closed standard output cuts the run as Ctrl-C does; from here on what is written
        # goes nowhere.
        close_output(stops)
    stopped = closed or stops.stands_for_a_stop(error)
    if stopped:
        stops.caught()
    elif in_group(progress) and progress.group.is_group_error(error):
        # A process of the group was lost: the run stops as at a press, and the launcher's
        # signal that follows cuts nothing of the failed run's publishing.
        stops.stop_unpressed()
        progress.broke, stopped = progress.group.exchange_failed(error), True
    try:
        # The run has stopped, so its live row goes first: a library that logs while the
        # failed run is saved (a model card's warning, through a handler that holds the real
        # standard error) would write past the row and leave it there.
        stop_display()
        # The store says what training's end published: a failed revision over the finished
        # one would leave the adapter's last revision a failed run of the trained weights.
        finished = progress.published_revision("finished")
        if finished is not None:
            progress.phase, progress.training, progress.finished_revision = "the end of training", None, finished
        else:
            # The save drops its errors, and only logs them: the log tells the last line why.
            with first_error_logged() as why, stops.cuttable():
                publish_failed_run()
            progress.failed_save, progress.failed_save_error = "returned", why.text
    except KeyboardInterrupt:
        stops.caught()
        if stops.cut_reason is not None:  # given up on by the bound, not by a press
            progress.failed_save_error = stops.cut_reason
        else:
            progress.failed_save = "cut"
        stopped = True
    finally:
        # What is left (the display, the local platform's stop, the last line) is quick:
        # further presses change nothing.
        if stopped:
            stops.settle()
        # Again, where a press cut the stop above: the display goes before anything is said,
        # so the terminal is left as it was (a stopped display ignores this).
        stop_display()
    return stopped


class FirstError:
    """The first error record that this thread logs on the root logger, in a few words."""

    def __init__(self, level):
        self.text = None
        self._level, self._thread = level, threading.get_ident()
        # The error the caller is handling (the one that stopped training) is no reason of a record's.
        self._before = sys.exc_info()[1]

    def filter(self, record):
        # A filter of the root logger sees its records and lets every one through: what
        # is shown stays as it was.
        if self.text is None and record.levelno >= self._level and record.thread == self._thread:
            # The error logged is the one being handled as it is logged.
            error = sys.exc_info()[1] or (record.exc_info or (None, None))[1]
            if error is self._before:
                error = None
            self.text = in_a_few_words(error) if error is not None else clipped(record.getMessage())
        return True


@contextlib.contextmanager
def first_error_logged():
    """Watches the root logger for the block; yields the FirstError it logs, if any."""
    import logging

    first, root = FirstError(logging.ERROR), logging.getLogger()
    root.addFilter(first)
    try:
        yield first
    finally:
        root.removeFilter(first)


def within(frame, code):
    """Whether `frame`, or a frame that called it, runs one of the code objects `code`."""
    while frame is not None:
        if frame.f_code in code:
            return True
        frame = frame.f_back
    return False


def in_a_display_change(frame):
    """Whether `frame`, or a frame that called it, is where rich writes out what a console
    holds (it forgets it only once written: cut between, it writes it all again next time)
    or stops a live display (it counts as stopped first, then takes its rows away)."""
    changes = [(sys.modules.get("rich.console"), "Console", "_write_buffer"),
               (sys.modules.get("rich.live"), "Live", "stop")]
    # Another version of rich may lack the private one: a press there raises as anywhere.
    codes = {getattr(getattr(getattr(module, cls, None), name, None), "__code__", None)
             for module, cls, name in changes} - {None}
    return within(frame, codes)


def in_logging(frame):
    """Whether `frame` has just taken a lock of logging's, and not yet entered the try that
    gives it back: a raise there would keep it taken, and every later line would wait."""
    logging = sys.modules.get("logging")
    takers = {getattr(getattr(logging, "Handler", None), "acquire", None), getattr(logging, "_acquireLock", None)}
    return frame is not None and frame.f_code in {taker.__code__ for taker in takers if taker is not None}


def waiting_on_the_platform(frame):
    """Whether `frame`, where the main thread was when a signal came, waits on the platform:
    inside the platform's client, or a network call."""
    while frame is not None:
        module = frame.f_globals.get("__name__", "")
        if module in ("socket", "ssl", "http.client", "urllib.request", "quorvel_sdk.client"):
            return True
        frame = frame.f_back
    return False


def in_a_few_words(error):
    """What went wrong, as a clause of a line: the file and the system's reason for an error
    of a file, the platform's answer for a request it refused, else the error's own text."""
    if isinstance(error, OSError) and error.strerror:
        if isinstance(error.filename, (str, bytes)):
            return f"{os.path.basename(os.fsdecode(error.filename))}: {error.strerror}"
        return error.strerror
    try:
        from quorvel_sdk.client import ApiError
    except ImportError:
        ApiError = ()
    if isinstance(error, ApiError):
        if error.status is None:
            return "the platform could not be reached"
        return f"the platform answered with status {error.status}"
    return clipped(first_line(error))


def first_line(error):
    """The first line of an error's text."""
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def clipped(text, width=60):
    """The first line of `text`, cut to `width` characters."""
    line = (text.splitlines() or [""])[0]
    return line if len(line) <= width else line[:width - 3] + "..."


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


def close_output(stops):
    """Standard output is closed, and what is still written goes nowhere; the process ends by
    SIGPIPE, as a Unix filter whose reader has gone does (status 141 in a shell)."""
    stops.end_by = signal.SIGPIPE
    stream = sys.stdout
    # Closing flushes what is buffered, which fails, and closes all the same: the
    # interpreter has nothing left to flush into the closed pipe as it ends.
    with contextlib.suppress(OSError):
        stream.close()
    sys.stdout = open(os.devnull, "w")


def stop_live_displays():
    """Stops every rich live display still running, taking its rows away (a frame frozen as
    the stop found it would stand above the last line as if it were where the run is), and
    shows the cursor: a display cut as it started or stopped may have hidden it and left no
    display to show it again. Off a
    terminal, every stopped progress display then ignores a further stop: its owner's stop
    as the process ends (the evaluation's) would write an empty line after the last line."""
    if "rich.live" not in sys.modules:
        return
    import gc

    from rich.console import Console
    from rich.live import Live

    # By type, not isinstance(): a deprecated alias of torch's warns when its __class__ is read.
    for live in [obj for obj in gc.get_objects() if issubclass(type(obj), Live) and obj.is_started]:
        # A display cut as it started fails part of its stop (it has less to undo); what it
        # could not do is the cursor, shown below.
        live.transient = True
        with contextlib.suppress(Exception):
            live.stop()
    Console().show_cursor(True)
    if "rich.progress" in sys.modules:
        quiet_stopped_displays()


def quiet_stopped_displays():
    """Makes every stopped rich progress display off a terminal ignore a further stop."""
    import gc

    from rich.progress import Progress

    for display in [obj for obj in gc.get_objects() if issubclass(type(obj), Progress)]:
        if not display.live.is_started and not display.console.is_interactive:
            display.disable = True


# What a stop runs once the job has caught what ended the run: a signal that lands there
# raises nothing (see Stops._to_raise).
STOP_CODE = frozenset(function.__code__ for function in (
    Stops.stands_for_a_stop, stop_training, said_stopped, stop_live_displays))
HOOK_CODE = frozenset([Stops._discarded.__code__])
