"""How the main job ends, on small jobs of a few lines: each in a child process of its own,
since the signals, the terminal and the unraisable hook are the whole process's."""

import importlib.util
import json
import os
import pathlib
import signal
import subprocess
import sys
import termios
import types

import pytest
from quorvel_sdk.testing.platform_server import PlatformServer
from terminal_support import Terminal, cursor_shown_after_hidden, screen

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"

# A job that says "ready" and then does what the case gives; the test's signals reach it
# from outside, as a user's do.
JOB = """
import atexit, gc, os, signal, sys, time, types, weakref
sys.path.insert(0, sys.argv[1])
from job_ending import Progress, Stops, run_to_its_end, say, stop_training

stops = Stops()
stops.GRACE = 0.5
stops.BOUND = 2.0
stops.install([])
progress = Progress()
progress.phase = "the small job"


def forever():
    while True:
        time.sleep(0.01)


%s

stops.exit(lambda: run_to_its_end(stops, progress, job))
"""

RUNNING = """
def job():
    say("ready")
    sys.stdout.flush()
    forever()
"""



def lost_in_a_collection(stop):
    """A job whose stop (`stop`, a signal's name) is raised inside a weakref callback that a
    collection runs, where Python discards it; the job then goes on to its end, and says so."""
    return f"""
class Cycle:
    pass


def job():
    cycle = Cycle()
    cycle.cycle = cycle
    refs = [weakref.ref(cycle, lambda ref: (os.kill(os.getpid(), signal.{stop}), time.sleep(0.1)))]
    del cycle
    gc.collect()
    say("collected")
    for _ in range(300):
        time.sleep(0.01)
    say("not reached")
"""

HELD = """
def job():
    with stops.held():
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.1)
        say("the hold ended")
    say("not reached")
"""

def stopped_in_training(publish):
    """A job stopped in training, at step 5 of 10, whose failed run's publishing runs
    `publish` (a function's body)."""
    return f"""
import http.client, socket


def publish():
{publish}


def job():
    progress.training = types.SimpleNamespace(state=types.SimpleNamespace(global_step=5, max_steps=10))
    try:
        say("ready")
        sys.stdout.flush()
        forever()
    except BaseException as error:
        if stop_training(stops, progress, error, lambda: None, publish):
            raise KeyboardInterrupt
"""


# The failed run's publishing never ends: a second press gives it GRACE seconds, no more.
PUBLISHING_HANGS = stopped_in_training("""
    say("publishing")
    sys.stdout.flush()
    forever()
""")

# The failed run's publishing waits on a platform that took the request and never answers.
PLATFORM_SILENT = stopped_in_training("""
    platform = socket.create_server(("127.0.0.1", 0))
    connection = http.client.HTTPConnection(*platform.getsockname())
    connection.request("PUT", "/adapters/1/revisions/2")
    connection.getresponse()
""")

# A library that catches the stop raised in its code and raises an error of its own.
REPLACED = """
def job():
    try:
        say("ready")
        sys.stdout.flush()
        forever()
    except KeyboardInterrupt:
        pass
    raise ValueError("a library's own error")
"""

# A live display that has run and stopped, off a terminal, and that its owner stops once
# more as the process ends (the evaluation's module does).
DISPLAY_STOPPED_AGAIN_AT_EXIT = """
def job():
    from rich.progress import Progress

    display = Progress()
    atexit.register(display.stop)
    display.start()
    display.stop()
    say("ready")
    sys.stdout.flush()
    forever()
"""

# A press that lands inside a live display's stop, after its last frame and before it takes
# its row away.
PRESSED_AS_A_DISPLAY_STOPS = """
def job():
    from rich.live import Live

    say("ready")
    live = Live("a live row", transient=True)
    live.start()
    show_cursor = live.console.show_cursor
    live.console.show_cursor = lambda show=True: (os.kill(os.getpid(), signal.SIGINT), show_cursor(show))[1]
    live.stop()
    forever()
"""

# A press that lands as a live display's console has written a line out, before it forgets it.
PRESSED_AS_A_DISPLAY_WRITES = """
class PressedAfterALine:
    def __init__(self):
        self.pressed = False

    def write(self, text):
        sys.stdout.write(text)
        if "a line" in text and not self.pressed:
            self.pressed = True
            os.kill(os.getpid(), signal.SIGINT)

    def flush(self):
        sys.stdout.flush()


def job():
    from rich.console import Console
    from rich.live import Live

    say("ready")
    console = Console(file=PressedAfterALine(), force_terminal=True)
    Live("a live row", console=console, transient=True, redirect_stdout=False).start()
    console.print("a line")
    forever()
"""

# The run settles (Ctrl-C handed over to be ignored) again and again while presses keep
# coming: Python reports one that lands in the handover as a race, on the standard error.
SETTLING_IN_A_STORM = """
def job():
    stops.settle()
    say("ready")
    sys.stdout.flush()
    end = time.monotonic() + float(os.environ["SETTLING_SECONDS"])
    while time.monotonic() < end:
        signal.signal(signal.SIGINT, stops._received)
        stops.settle()
"""

FAILING = """
def job():
    say("ready")
    sys.stdout.flush()
    raise ValueError("the job's own error")
"""

WRITING = """
def job():
    while True:
        say("a line")
        time.sleep(0.001)
"""


def start(case, ctrl_c_ignored=False, **kwargs):
    """The job of `case`, started as a script starts it: with Ctrl-C ignored from the start
    when `ctrl_c_ignored` (a background job of a script, `trap '' INT`)."""
    argv = [sys.executable, "-c", JOB % case, str(EXAMPLES)]
    if ctrl_c_ignored:
        argv = ["/bin/sh", "-c", "trap '' INT; exec \"$@\"", "sh", *argv]
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, **kwargs)


def wait_for_line(child, line):
    """Reads the job's output up to `line`; what it read."""
    seen = ""
    while not seen.endswith(line + "\n"):
        read = child.stdout.readline()
        assert read, f"the job ended before {line!r}: {seen!r}"
        seen += read
    return seen


@pytest.mark.parametrize("signum, status", [
    (signal.SIGINT, 130), (signal.SIGTERM, -signal.SIGTERM), (signal.SIGHUP, -signal.SIGHUP),
], ids=lambda case: getattr(case, "name", None))
def test_a_stop_says_where_it_stopped_and_ends_by_its_signal(signum, status):
    child = start(RUNNING)
    wait_for_line(child, "ready")
    child.send_signal(signum)
    out, err = child.communicate(timeout=30)
    assert (child.returncode, out, err) == (status, "interrupted during the small job; nothing was published\n", "")


PRESSED_TWICE = [("ready", signal.SIGINT), ("publishing", signal.SIGINT)]
TERMINATED_TWICE = [("ready", signal.SIGTERM), ("publishing", signal.SIGTERM)]


@pytest.mark.parametrize("case, signals, ctrl_c_ignored, status, said", [
    (lost_in_a_collection("SIGINT"), [], False, 130, "collected\n"),
    (HELD, [], False, 130, "the hold ended\n"),
    (PUBLISHING_HANGS, PRESSED_TWICE, False, 130, "ready\npublishing\n"),
    (REPLACED, [("ready", signal.SIGTERM)], False, -signal.SIGTERM, "ready\n"),
    # Started with Ctrl-C ignored: the job's own looks and its grace cannot lean on SIGINT.
    (lost_in_a_collection("SIGTERM"), [], True, -signal.SIGTERM, "collected\n"),
    (lost_in_a_collection("SIGHUP"), [], True, -signal.SIGHUP, "collected\n"),
    (PUBLISHING_HANGS, TERMINATED_TWICE, True, -signal.SIGTERM, "ready\npublishing\n"),
    # Off a terminal, the display's last stop would write an empty line after the last line.
    (DISPLAY_STOPPED_AGAIN_AT_EXIT, [("ready", signal.SIGTERM)], False, -signal.SIGTERM, "ready\n"),
], ids=["lost in a collection", "held", "publishing hangs", "replaced by a library's error",
        "SIGTERM lost in a collection, Ctrl-C ignored", "SIGHUP lost in a collection, Ctrl-C ignored",
        "SIGTERM twice while publishing hangs, Ctrl-C ignored", "a display stopped again at exit"])
def test_a_stop_where_it_is_hard_to_honour_stops_the_job(case, signals, ctrl_c_ignored, status, said):
    child = start(case, ctrl_c_ignored)
    seen = ""
    for line, signum in signals:
        seen += wait_for_line(child, line)
        child.send_signal(signum)
    try:
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    out = seen + out
    assert child.returncode == status and err == "", (child.returncode, out, err)
    last = ("training interrupted at step 5 of 10, and again while publishing the failed run; it was not published"
            if case is PUBLISHING_HANGS else "interrupted during the small job; nothing was published")
    assert out.endswith(last + "\n") and said in out and "not reached" not in out, out


@pytest.mark.parametrize("case, signum, status, why", [
    (PLATFORM_SILENT, signal.SIGINT, 130, "the platform did not answer within 2 s of the stop"),
    (PLATFORM_SILENT, signal.SIGTERM, -signal.SIGTERM, "the platform did not answer within 2 s of the stop"),
    (PUBLISHING_HANGS, signal.SIGTERM, -signal.SIGTERM, "its publishing did not end within 2 s of the stop"),
], ids=["Ctrl-C, the platform silent", "SIGTERM, the platform silent", "SIGTERM, publishing hangs"])
def test_one_stop_gives_up_publishing_that_has_not_ended_within_the_bound(case, signum, status, why):
    child = start(case)
    wait_for_line(child, "ready")
    child.send_signal(signum)
    try:
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert (child.returncode, err) == (status, ""), (child.returncode, out, err)
    assert out.endswith(f"training interrupted at step 5 of 10; the failed run could not be published ({why})\n"), out


@pytest.mark.parametrize("case, said", [
    (PRESSED_AS_A_DISPLAY_STOPS, []), (PRESSED_AS_A_DISPLAY_WRITES, ["a line"]),
], ids=["as it stops", "as it writes"])
def test_a_press_inside_a_live_display_leaves_the_screen_as_a_press_elsewhere(case, said):
    terminal = Terminal([sys.executable, "-c", JOB % case, str(EXAMPLES)], env=dict(os.environ))
    assert terminal.finish(timeout=30) == 130, terminal.output
    shown = [line for line in screen(bytes(terminal.output)) if line]
    assert shown == ["ready", *said, "interrupted during the small job; nothing was published"], shown


def test_presses_while_the_run_settles_show_nothing():
    child = start(SETTLING_IN_A_STORM, env=dict(os.environ, SETTLING_SECONDS="3"))
    wait_for_line(child, "ready")
    # Without a pause between two: the handover lasts a few instructions.
    sender = subprocess.Popen([sys.executable, "-c", STORM_SENDER, str(child.pid), "0", str(signal.SIGINT)])
    try:
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        sender.kill()
        sender.wait()
    assert (child.returncode, err) == (0, ""), (child.returncode, err[-2000:])


def test_an_error_with_no_stop_asked_for_goes_on_as_itself():
    out, err = start(FAILING).communicate(timeout=30)
    assert out == "ready\n" and err.endswith("ValueError: the job's own error\n"), err


def test_a_closed_output_ends_the_job_quietly_by_sigpipe():
    child = start(WRITING)
    wait_for_line(child, "a line")
    child.stdout.close()
    child.wait(timeout=30)
    assert (child.returncode, child.stderr.read()) == (-signal.SIGPIPE, "")


def test_the_terminal_echoes_no_control_keys_while_the_job_runs_and_is_put_back_after_a_signal():
    terminal = Terminal([sys.executable, "-c", JOB % RUNNING, str(EXAMPLES)], env=dict(os.environ))
    before = termios.tcgetattr(terminal.fd)[3]
    assert terminal.wait_for(b"ready", timeout=30), terminal.output
    during = termios.tcgetattr(terminal.fd)[3]
    os.kill(terminal.pid, signal.SIGTERM)
    assert terminal.finish(timeout=30) == -signal.SIGTERM
    assert (during & termios.ECHOCTL, during & termios.NOFLSH) == (0, termios.NOFLSH)
    assert terminal.modes_at_end[3] == before
    assert terminal.output.endswith(b"ready\r\ninterrupted during the small job; nothing was published\r\n")


def store_with(tmp_path, revisions):
    """A platform store holding one adapter with these revisions: (state, run state) each,
    the run state in the revision's meta.json, or None for no meta.json yet."""
    store = PlatformServer(tmp_path / "platform", "unused")
    adapter = store.create_adapter(name="tiny")["id"]
    for state, run_state in revisions:
        revision = store.create_revision(adapter)
        store.put_revision(adapter, revision["id"], {**revision, "state": state})
        if run_state is not None:
            meta = store.file_path(adapter, revision["id"], "meta.json")
            meta.parent.mkdir(parents=True)
            meta.write_text(json.dumps({"state": run_state}))
    return store, adapter


@pytest.mark.parametrize("training, failed_save, revisions, last_line", [
    (True, None, [("ready", "training"), ("created", "training"), ("ready", "failed")],
     "training interrupted at step 41 of 300; revision 3 published as failed; "
     "revision 2 was left unfinished and is not ready"),
    (True, "cut", [("ready", "training"), ("created", None), ("created", "failed")],
     "training interrupted at step 41 of 300, and again while publishing the failed run; it was not published; "
     "revisions 2 and 3 were left unfinished and are not ready"),
    (True, None, [("created", "training"), ("created", "training"), ("created", "finished"), ("ready", "failed")],
     "training interrupted at step 41 of 300; revision 4 published as failed; "
     "revisions 1, 2 and 3 were left unfinished and are not ready"),
    (False, None, [("ready", "training"), ("ready", "finished")],
     "interrupted during evaluation; the trained adapter was published as revision 2"),
    (False, None, [("ready", "training"), ("created", "finished")],
     "interrupted during evaluation; nothing was published; revision 2 was left unfinished and is not ready"),
], ids=["one cut", "the failed run's own cut", "three cut", "none cut", "the finished run's cut"])
def test_the_last_line_names_every_revision_left_unfinished(
        tmp_path, monkeypatch, training, failed_save, revisions, last_line):
    # The module imports the group module beside it, as the job does from its own folder.
    monkeypatch.syspath_prepend(str(EXAMPLES))
    spec = importlib.util.spec_from_file_location("job_ending", EXAMPLES / "job_ending.py")
    job_ending = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(job_ending)
    progress = job_ending.Progress()
    progress.store, progress.adapter_id = store_with(tmp_path, revisions)
    progress.phase, progress.failed_save = "evaluation", failed_save
    if training:
        progress.training = types.SimpleNamespace(state=types.SimpleNamespace(global_step=41, max_steps=300))
    assert progress.last_line() == last_line


# A stop whose clean-up takes a while, as the job's does: the trainer's own clean-up runs as
# the stop leaves it, training's live row stops, and the failed run is published into a
# real platform store.
STORM = """
import tempfile
from quorvel_sdk.testing.platform_server import PlatformServer
from rich.progress import Progress as Display

progress.store = PlatformServer(tempfile.mkdtemp(), "unused")
progress.adapter_id = progress.store.create_adapter(name="tiny")["id"]


def work(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        sum(range(100))


def publish():
    work(0.5)
    store = progress.store
    revision = store.create_revision(progress.adapter_id)
    meta = store.file_path(progress.adapter_id, revision["id"], "meta.json")
    meta.parent.mkdir(parents=True)
    meta.write_text('{"state": "failed"}')
    store.put_revision(progress.adapter_id, revision["id"], {**revision, "state": "ready"})


def job():
    display = Display(transient=True)
    display.add_task("Step", total=None)
    display.start()
    progress.training = types.SimpleNamespace(state=types.SimpleNamespace(global_step=5, max_steps=10))
    try:
        try:
            say("ready")
            sys.stdout.flush()
            forever()
        finally:
            work(0.3)  # the trainer's own clean-up, as the stop leaves it
    except BaseException as error:
        if stop_training(stops, progress, error, display.stop, publish):
            raise KeyboardInterrupt
"""

# Signals as fast as another process can send them, a pause apart, until the job has gone.
STORM_SENDER = """
import os, signal, sys, time
pid, pause, signums = int(sys.argv[1]), float(sys.argv[2]), [int(s) for s in sys.argv[3:]]
while True:
    for signum in signums:
        try:
            os.kill(pid, signum)
        except ProcessLookupError:
            sys.exit(0)
        if pause:
            time.sleep(pause)
"""


@pytest.mark.parametrize("signums, status", [
    ([signal.SIGINT], 130),
    ([signal.SIGINT, signal.SIGTERM], -signal.SIGTERM),
], ids=["Ctrl-C", "Ctrl-C and SIGTERM"])
def test_a_storm_of_stops_ends_the_job_once_with_one_true_line(signums, status):
    terminal = Terminal([sys.executable, "-c", JOB % STORM, str(EXAMPLES)], env=dict(os.environ))
    assert terminal.wait_for(b"ready", timeout=30), terminal.output
    sender = subprocess.Popen([sys.executable, "-c", STORM_SENDER, str(terminal.pid), "0.0002", *map(str, signums)])
    try:
        assert terminal.finish(timeout=60) == status, terminal.output.decode(errors="replace")
    finally:
        sender.kill()
        sender.wait()
    out = terminal.output.decode(errors="replace")
    assert "Traceback" not in out and "KeyboardInterrupt" not in out and "lost sys.stderr" not in out, out
    shown = [line for line in screen(bytes(terminal.output)) if line]
    last = ["training interrupted at step 5 of 10; revision 1 published as failed",
            "training interrupted at step 5 of 10, and again while publishing the failed run; it was not published"]
    # One last line (on as many rows as it takes), and the live row gone from the screen.
    assert shown[0] == "ready" and "".join(shown[1:]) in last and out.count("interrupted") == 1, shown
    assert cursor_shown_after_hidden(bytes(terminal.output))


# The group's stop, asked from another thread (as the group's beats learn a loss), lands in
# the main thread while it logs, again and again; then the stop's state is read. With SIGINT
# ignored, as a script's background jobs inherit it, the stop still lands.
GROUP_STOPS = """
import logging, random, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
from job_ending import Stops

if sys.argv[3] == "ignored":
    signal.signal(signal.SIGINT, signal.SIG_IGN)
handler = logging.StreamHandler(open("/dev/null", "w"))
log = logging.getLogger("busy")
log.addHandler(handler)
log.propagate = False
held = stopped = 0
for attempt in range(int(sys.argv[2])):
    stops = Stops()
    stops.install([])
    stops.release()
    try:
        threading.Timer(random.uniform(0, 0.004), stops.stop_for_the_group).start()
        deadline = time.monotonic() + 0.5
        while time.monotonic() < deadline:
            log.warning("a line")
    except KeyboardInterrupt:
        stops.caught()
        stopped += 1
    stops.settle()
    if handler.lock.acquire(blocking=False):
        handler.lock.release()
    else:
        held += 1
        break
print(stopped, held)
"""


@pytest.mark.parametrize("sigint", ["default", "ignored"])
def test_the_groups_stop_lands_outside_logging_and_whatever_the_inherited_dispositions(sigint):
    run = subprocess.run([sys.executable, "-c", GROUP_STOPS, str(EXAMPLES), "200", sigint], capture_output=True,
                         text=True, timeout=300)
    assert run.stdout.split() == ["200", "0"], run.stdout + run.stderr[-3000:]
