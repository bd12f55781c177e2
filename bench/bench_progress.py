"""The progress facade's update, as the training statistics drive it on every step (the
completed count and the current loss), against the raw display call it makes: rich's
Progress.update on a live display with the same columns, and a tqdm bar that draws on
every update with the same description and postfix. Each mode runs in its own process,
since the facade's mode is fixed for the life of a process; output goes to a null stream.
The facade may cost at most twice the raw call (a ratio of at least 0.5)."""

import json
import os
import subprocess
import sys

from common import report

CHILD = r'''
import io, json, sys, time, gc
sys.path.insert(0, sys.argv[1])
from common import best_of

class Null(io.TextIOBase):
    def write(self, s):
        return len(s)
    def flush(self):
        pass

null = Null()
sys.stderr = null  # where the facade's text bar draws
from rich.console import Console
from rich.progress import (BarColumn, SpinnerColumn, TaskProgressColumn, TextColumn,
                           TimeElapsedColumn, TimeRemainingColumn, Progress)
from tqdm import tqdm
from quorvel_sdk.fast.progress import CustomLossColumn, ProgressWrapper

def columns():
    return (SpinnerColumn(), TextColumn("[progress.description]{task.description}"), BarColumn(),
            TaskProgressColumn(), CustomLossColumn(), TimeElapsedColumn(), TimeRemainingColumn())

mode = sys.argv[2]
n = 20000 if mode == "rich" else 4000
loss = "0.1234"
w = ProgressWrapper(*columns(), console=Console(file=null), expand=True)
assert w.use_tqdm is (mode == "text")
w.start()
task = w.add_task("[green]Training", total=n)

def facade():
    update = w.update
    for i in range(n):
        update(task, completed=i + 1, current_loss=loss)

if mode == "rich":
    raw_display = Progress(*columns(), console=Console(file=null), expand=True)
    raw_display.start()
    row = raw_display.add_task("", total=100)
    def raw():
        update = raw_display.update
        for i in range(n):
            update(row, completed=i + 1, total=n, description="[bold][green]Training", current_loss=loss)
else:
    bar = tqdm(total=n, desc="Training", file=null, mininterval=0, miniters=1, position=0, leave=True)
    bar.set_postfix(current_loss=loss, refresh=False)
    def raw():
        bar.reset(total=n)
        update = bar.update
        for i in range(n):
            update(1)

times = {}
for _ in range(3):  # interleaved, so both see the same load
    times["raw"] = min(times.get("raw", 1e9), best_of(raw, repeat=3))
    times["facade"] = min(times.get("facade", 1e9), best_of(facade, repeat=3))
times["n"] = n
print(json.dumps(times))
'''


def measure(mode):
    env = dict(os.environ)
    env.pop("USE_TQDM", None)
    if mode == "text":
        env["USE_TQDM"] = "1"
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", CHILD, here, mode], capture_output=True, text=True,
                         env=env, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    for mode, label in (("rich", "rich Progress.update"), ("text", "tqdm.update (draws)")):
        t = measure(mode)
        report(f"ProgressWrapper.update x{t['n']} ({mode} mode)", label, t["raw"], t["facade"], target=0.5)


if __name__ == "__main__":
    main()
