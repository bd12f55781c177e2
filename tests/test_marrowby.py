"""The earlier progress facade of marrowby: one object per process in front of one tqdm bar
per task, or one rich display with a row per task, and its loss column.

Tests that build the facade run in a fresh Python (the object and its mode live as long as
the process), against a real rich console writing to a buffer or real tqdm bars.
"""

import os
import subprocess
import sys
import textwrap

import pytest
from rich.progress import TextColumn
from terminal_support import CURSOR_SHOW, Terminal, cursor_shown_after_hidden

import quorvel_sdk.fast.progress as progress_module
from quorvel_sdk.fast.marrowby import CustomLossColumn, ProgressWrapper

PRELUDE = '''
import io, os, sys
from rich.console import Console
from rich.progress import Progress, TextColumn
from quorvel_sdk.fast import marrowby as M
from quorvel_sdk.fast.marrowby import ProgressWrapper

SCREEN = io.StringIO()
CONSOLE = Console(file=SCREEN, width=120, color_system=None)
BAR_OUT = io.StringIO()

def raises(kind, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except kind as e:
        return str(e)
    raise AssertionError(f"{kind.__name__} not raised")
'''


def child_env(use_tqdm):
    env = dict(os.environ)
    env.pop("USE_TQDM", None)
    if use_tqdm is not None:
        env["USE_TQDM"] = use_tqdm
    return env


def run(tmp_path, body, use_tqdm=None):
    script = tmp_path / "child.py"
    script.write_text(PRELUDE + textwrap.dedent(body))
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                         env=child_env(use_tqdm), timeout=120)
    assert out.returncode == 0, out.stderr
    return out


def test_construction_and_mode(tmp_path):
    run(tmp_path, '''
    a, b, c = TextColumn("a"), TextColumn("b"), TextColumn("c")
    w = ProgressWrapper(c, columns=[a, b], console=CONSOLE, expand=True)
    assert list(vars(w)) == ["_initialized", "use_tqdm", "tasks", "live", "progress"]
    assert (w._initialized, w.use_tqdm, w.tasks, w.live) == (True, False, {}, False)
    assert w.progress.columns == (a, b, c) and w.progress.console is CONSOLE and w.progress.expand
    os.environ["USE_TQDM"] = "yes"
    assert ProgressWrapper(console=Console(), columns=[c]) is w and not w.use_tqdm and w.progress.columns == (a, b, c)

    w.start(); w.start()
    assert w.live and w.progress.live.is_started
    w.stop()
    assert not w.live and not w.progress.live.is_started

    cases = {None: False, "": False, "0": False, " yes": False, "YES": True, "True": True, "1": True}
    for value, expected in cases.items():
        ProgressWrapper._instance = None
        os.environ.pop("USE_TQDM", None)
        if value is not None:
            os.environ["USE_TQDM"] = value
        made = ProgressWrapper(columns=[], console=CONSOLE)
        assert made.use_tqdm is expected and (made.progress is None) is expected, value
        if not expected:  # the display's own default columns
            assert len(made.progress.columns) == len(Progress.get_default_columns())

    # A display that cannot be built leaves the object unmarked, for the next construction.
    ProgressWrapper._instance = None
    os.environ.pop("USE_TQDM", None)
    raises(TypeError, ProgressWrapper, bogus=1)
    failed = ProgressWrapper._instance
    assert failed._initialized is False and not hasattr(failed, "progress")
    assert ProgressWrapper(console=CONSOLE) is failed and failed._initialized
    ''')


@pytest.mark.parametrize("text, expected", [
    ("", ""),
    ("[green]Processing", "Processing"),
    ("[progress.description]{task.description}", ""),
    ("a [b\nc] d", "a [b\nc] d"),  # a segment never spans a line feed
    ("[x\n[y]z", "[x\nz"),
    ("  [b]Epoch [1/3] done ", "Epoch  done"),
    ("Loss {task.fields[current_loss]}", "Loss"),
])
def test_markup_cleaner(text, expected):
    assert ProgressWrapper._clean_rich_markup(text) == expected
    assert ProgressWrapper._clean_rich_markup.__doc__ == "Remove Rich formatting tags and color codes from text."
    with pytest.raises(TypeError, match=r"^Argument 'text' has incorrect type \(expected str, got NoneType\)"):
        ProgressWrapper._clean_rich_markup(None)


def test_text_bar_tasks(tmp_path):
    run(tmp_path, '''
    w = ProgressWrapper()
    w.stop()
    assert w.live is False and w.progress is None
    t = w.add_task("[green]Training", file=BAR_OUT)  # `file` is one of tqdm's own keywords
    bar = w.tasks[t]
    assert t == "0"
    assert (bar.total, bar.desc, bar.unit) == (100.0, "Training", "it") and BAR_OUT.getvalue()
    assert w.get_task_progress(t) == {"completed": 0, "total": 100.0, "percentage": 0}
    w.update(t, advance=25.0)
    assert w.get_task_progress(t) == {"completed": 25.0, "total": 100.0, "percentage": 25.0}
    w.update(t, completed=150.0, total=5.0)
    assert w.get_task_progress(t) == {"completed": 150.0, "total": 100.0, "percentage": 150.0}
    w.update(t, current_loss="0.5000", description="[yellow]Evaluating")
    assert bar.postfix == "loss=0.5000" and bar.desc == "Evaluating: "
    assert "Argument 'advance' has incorrect type (expected float, got int)" in raises(TypeError, w.update, t, 1)
    assert w.update("nope", 1.0) is None

    # The description step fails after the advance has taken effect; the loss step never runs.
    raises(TypeError, w.update, t, 1.0, description=None, current_loss="x")
    assert bar.n == 151.0 and bar.postfix == "loss=0.5000"

    u = w.add_task("u", None, current_loss="x", unit="rows", file=BAR_OUT)
    assert u == "1" and (w.tasks[u].total, w.tasks[u].desc, w.tasks[u].unit) == (None, "u", "rows")
    assert not hasattr(w.tasks[u], "current_loss")
    assert w.get_task_progress(u)["percentage"] == 0
    assert "tqdm() got multiple values for keyword argument 'desc'" in raises(TypeError, w.add_task, "x", desc="y")
    assert "Argument 'total' has incorrect type (expected float, got int)" in raises(TypeError, w.add_task, "x", 100)
    assert list(w.tasks) == ["0", "1"]

    # After removing a task other than the newest, the new task gets an id no held task has.
    w.remove_task("0")
    assert w.remove_task("0") is None and w.get_task_progress("0") is None
    v = w.add_task("v", 10.0, file=BAR_OUT)
    assert v != "1" and w.tasks["1"] is not w.tasks[v] and w.tasks["1"].desc == "u"
    w.stop()
    assert w.live is False and list(w.tasks) == ["1", v] and w.get_task_progress(v)["total"] == 10.0
    assert all(bar.disable for bar in w.tasks.values())  # closed, still held
    ''', use_tqdm="1")


def test_rich_tasks(tmp_path):
    run(tmp_path, '''
    w = ProgressWrapper(TextColumn("{task.description}"), console=CONSOLE)
    a, b = w.add_task("[green]a", 10.0), w.add_task("b", current_loss=None, visible=True)
    w.remove_task(a)
    assert w.remove_task(a) is None
    c = w.add_task("c")
    assert (a, b, c) == ("0", "1", "2") and w.tasks == {"1": 1, "2": 2}
    w.update(c, 5.0, current_loss="0.25", description="[red]C")
    task = next(t for t in w.progress.tasks if t.id == 2)
    assert task.description == "[red]C" and task.fields == {"current_loss": "0.25"}
    assert w.get_task_progress(c) == {"completed": 5.0, "total": 100.0, "percentage": 5.0}
    assert w.get_task_progress(b) == {"completed": 0, "total": 100.0, "percentage": 0.0}
    assert w.update("9", 1.0) is None
    w.progress.remove_task(2)  # behind the facade's back
    assert w.get_task_progress(c) is None
    ''')


@pytest.mark.parametrize("use_tqdm, last_line", [
    (None, ["Processing", "━" * 10, "100%", "Loss:", "0.0100"]),
    ("1", ["Processing:", "100%|██████████|", "100.0/100.0", "loss=0.0100]"]),
])
def test_demonstration(use_tqdm, last_line):
    out = subprocess.run([sys.executable, "-m", "quorvel_sdk.fast", "marrowby"], capture_output=True,
                         text=True, env=child_env(use_tqdm), timeout=120)
    assert out.returncode == 0, out.stderr
    screen = (out.stdout + out.stderr).replace("\r", "\n").strip().splitlines()[-1]
    words = screen.split()
    for expected in last_line:
        assert any(w.startswith(expected) for w in words), screen


LEFT_RUNNING = """
import sys
from rich.progress import TextColumn
from quorvel_sdk.fast.marrowby import ProgressWrapper

progress = ProgressWrapper(TextColumn("{task.description}"))
task = progress.add_task("Training", total=10.0)
progress.start()
progress.update(task, advance=3.0, description="Training step 3")
print("started", flush=True)
if sys.argv[1] == "failure":
    raise RuntimeError("final save failed")
"""


@pytest.mark.parametrize("ending", ["failure", "end of script"])
def test_display_left_running_shows_the_cursor_again_at_exit(tmp_path, ending):
    # On a real terminal the display hides the cursor; a process that ends with it still
    # running gets its cursor back, and nothing else: no last frame or line is added.
    terminal = Terminal([sys.executable, "-c", LEFT_RUNNING, ending], env=child_env(None), cwd=tmp_path)
    assert terminal.finish(timeout=60) == (1 if ending == "failure" else 0), terminal.output.decode(errors="replace")
    out = bytes(terminal.output)
    assert cursor_shown_after_hidden(out), out.decode(errors="replace")
    assert out.endswith(CURSOR_SHOW) and out.count(CURSOR_SHOW) == 1, out.decode(errors="replace")[-300:]


def test_import_runs_nothing_and_needs_no_other_module():
    code = ("import sys, quorvel_sdk.fast.marrowby as m;"
            "print(m.ProgressWrapper._instance, 'quorvel_sdk.fast.progress' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "None False\n" and out.stderr == ""


def test_own_loss_column():
    class Task:
        fields = {"current_loss": "0.5000"}

    assert CustomLossColumn is not progress_module.CustomLossColumn
    assert issubclass(CustomLossColumn, TextColumn)
    assert CustomLossColumn().render(Task()) == "[bold red]Loss: 0.5000"
    assert CustomLossColumn("L={task.fields[current_loss]}").render(Task()) == "L=0.5000"
    Task.fields = {"current_loss": None}
    assert CustomLossColumn().render(Task()) == ""
    with pytest.raises(TypeError, match=r"^Argument 'text_format' has incorrect type"):
        CustomLossColumn(None)
