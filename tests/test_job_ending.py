"""How the main job ends, on small jobs of a few lines: each in a child process of its own,
since the signals, the terminal and the unraisable hook are the whole process's."""

import os
import pathlib
import signal
import subprocess
import sys
import termios

import pytest
from terminal_support import Terminal

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"

# A job that says "ready" and then does what the case gives; the test's signals reach it
# from outside, as a user's do.
JOB = """
import atexit, gc, os, signal, sys, time, types, weakref
sys.path.insert(0, sys.argv[1])
from job_ending import Progress, Stops, run_to_its_end, say, stop_training, unechoed_control_keys

stops = Stops()
stops.GRACE = 0.5
stops.install([])
atexit.register(unechoed_control_keys())
progress = Progress()
progress.phase = "the small job"


def forever():
    while True:
        time.sleep(0.01)


%s

sys.exit(run_to_its_end(stops, progress, job))
"""

RUNNING = """
def job():
    say("ready")
    sys.stdout.flush()
    forever()
"""

# A press raised inside a weakref callback that a collection runs: Python discards it.
LOST_IN_A_COLLECTION = """
class Cycle:
    pass


def job():
    cycle = Cycle()
    cycle.cycle = cycle
    refs = [weakref.ref(cycle, lambda ref: (os.kill(os.getpid(), signal.SIGINT), time.sleep(0.1)))]
    del cycle
    gc.collect()
    say("collected")
    forever()
"""

HELD = """
def job():
    with stops.held():
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.1)
        say("the hold ended")
    say("not reached")
"""

# The failed run's publishing never ends: a second press gives it GRACE seconds, no more.
PUBLISHING_HANGS = """
def job():
    progress.training = types.SimpleNamespace(state=types.SimpleNamespace(global_step=5, max_steps=10))
    try:
        say("ready")
        sys.stdout.flush()
        forever()
    except BaseException as error:
        def publish():
            say("publishing")
            sys.stdout.flush()
            forever()

        if stop_training(stops, progress, error, lambda: None, publish):
            raise KeyboardInterrupt
"""

WRITING = """
def job():
    while True:
        say("a line")
        time.sleep(0.001)
"""


def start(case, **kwargs):
    return subprocess.Popen([sys.executable, "-c", JOB % case, str(EXAMPLES)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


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


@pytest.mark.parametrize("case, presses, said", [
    (LOST_IN_A_COLLECTION, 0, "collected\n"),
    (HELD, 0, "the hold ended\n"),
    (PUBLISHING_HANGS, 2, "ready\npublishing\n"),
], ids=["lost in a collection", "held", "publishing hangs"])
def test_a_press_where_it_is_hard_to_honour_stops_the_job(case, presses, said):
    child = start(case)
    seen = ""
    if presses:
        seen += wait_for_line(child, "ready")
        child.send_signal(signal.SIGINT)
        seen += wait_for_line(child, "publishing")
        child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=30)
    out = seen + out
    assert child.returncode == 130 and err == "", err
    last = ("training interrupted at step 5 of 10, and again while publishing the failed run; it was not published"
            if presses else "interrupted during the small job; nothing was published")
    assert out.endswith(last + "\n") and said in out and "not reached" not in out, out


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
