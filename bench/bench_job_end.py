"""The main job's end: the time from its last line to the process's exit, which the user
spends waiting for the prompt. The job ends as soon as the libraries' exit handlers have
run; the baseline is the same job going on into the interpreter's own end after them, as
a Python program does (its collections and teardown of everything torch and transformers
made). Each job runs whole (about 15 s), in turns, and the median of REPEAT counts."""

import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

from common import report

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "finetune.py"
REPEAT = 3

# Runs the job as `python examples/finetune.py` would; for the baseline, the job's own end
# (os._exit) does nothing, so the interpreter ends on its own after the exit handlers.
WRAPPER = """
import os, runpy, sys
if sys.argv[1] == "interpreter":
    os._exit = lambda status: None
sys.argv = sys.argv[2:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def after_the_last_line(end, work):
    """Seconds from the job's last line on its standard output to its exit."""
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    env.pop("QUORVEL_PARAM_KEY", None)
    job = subprocess.Popen([sys.executable, "-c", WRAPPER, end, str(EXAMPLE), "--work", work],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    last = None
    for _ in job.stdout:
        last = time.perf_counter()
    job.wait()
    exited = time.perf_counter()
    assert job.returncode == 0, f"the job ended with {job.returncode}"
    return exited - last


def main():
    with tempfile.TemporaryDirectory() as work:
        times = {"interpreter": [], "job": []}
        for _ in range(REPEAT):
            for end, measured in times.items():
                measured.append(after_the_last_line(end, work))
        report("main job: last line to exit", "interpreter's own end", statistics.median(times["interpreter"]),
               statistics.median(times["job"]))


if __name__ == "__main__":
    main()
