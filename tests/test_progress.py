"""The process-wide progress facade and the loss column.

The facade is one object per process whose mode is fixed by its first construction, so
every test that builds one runs its body in a fresh Python: a real rich console writing
to a buffer in rich mode, a real tqdm bar writing to a buffer in text-bar mode. The body
asserts itself; a failure shows its traceback here.
"""

import os
import subprocess
import sys
import textwrap

import pytest
from rich.console import Console
from rich.progress import Progress, TextColumn

from quorvel_sdk.fast.progress import CustomLossColumn, ProgressWrapper
from terminal_support import Terminal, cursor_shown_after_hidden

PRELUDE = '''
import io, logging, os, sys
from rich.console import Console
from rich.progress import TextColumn
from tqdm import tqdm
from quorvel_sdk.fast import progress as P
from quorvel_sdk.fast.progress import ProgressWrapper, CustomLossColumn

LOG = []
class Keep(logging.Handler):
    def emit(self, record):
        LOG.append((record.levelname, record.name, record.getMessage()))
logging.getLogger().addHandler(Keep())

SCREEN = io.StringIO()
CONSOLE = Console(file=SCREEN, width=120, color_system=None)

# A real tqdm bar writing to a buffer, remembering how each was made and whether it closed.
BAR_OUT = io.StringIO()
BARS = []
class Bar(tqdm):
    def __init__(self, *args, **kwargs):
        self.made_with = dict(kwargs)
        self.closed = False
        BARS.append(self)
        super().__init__(*args, file=BAR_OUT, **kwargs)
    def close(self):
        self.closed = True
        super().close()
P.tqdm = Bar

def row(w):
    return next(t for t in w.progress.tasks if t.id == w.display_task_id)

def raises(kind, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except kind as e:
        return str(e)
    raise AssertionError(f"{kind.__name__} not raised")
'''


def run(tmp_path, body, use_tqdm=None):
    script = tmp_path / "child.py"
    script.write_text(PRELUDE + textwrap.dedent(body))
    env = dict(os.environ)
    env.pop("USE_TQDM", None)
    if use_tqdm is not None:
        env["USE_TQDM"] = use_tqdm
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


# ---------------------------------------------------------------- construction, mode, lifecycle


def test_one_facade_per_process_configured_once(tmp_path):
    run(tmp_path, '''
    a, b, c = TextColumn("a"), TextColumn("b"), TextColumn("c")
    w = ProgressWrapper(c, columns=[a, b], console=CONSOLE, expand=True)
    assert list(vars(w)) == ["_initialized", "use_tqdm", "tasks_state", "active_task_id", "display_task_id",
                             "live", "tqdm_instance", "known_fields", "rich_formats", "progress"]
    assert (w._initialized, w.use_tqdm, w.tasks_state, w.active_task_id, w.display_task_id, w.live,
            w.tqdm_instance, w.known_fields) == (True, False, {}, None, None, False, None, set())
    assert w.rich_formats == {"description": "[bold]{task.description}",
                              "percentage": "[progress.percentage]{task.percentage:>3.0f}%",
                              "loss": "[bold red]Loss: {task.fields[current_loss]}"}
    assert w.progress.columns == (a, b, c) and w.progress.console is CONSOLE and w.progress.expand
    assert ProgressWrapper._instance is w

    os.environ["USE_TQDM"] = "1"
    again = ProgressWrapper(TextColumn("x"), console=Console(), columns=[], expand=False)
    assert again is w and not w.use_tqdm and w.progress.columns == (a, b, c) and w.progress.console is CONSOLE

    # A plain class: the single instance lives in a class attribute that a caller may reset;
    # a failed first construction leaves the instance unconfigured for the next one.
    ProgressWrapper._instance = None
    del os.environ["USE_TQDM"]
    assert "unexpected keyword argument 'bogus'" in raises(TypeError, ProgressWrapper, bogus=1)
    failed = ProgressWrapper._instance
    assert failed._initialized is False and failed.tasks_state == {} and not hasattr(failed, "progress")
    failed.stop()
    assert LOG == [("ERROR", "root", "Error stopping progress: 'ProgressWrapper' object has no attribute 'progress'")]
    x = TextColumn("x")
    fresh = ProgressWrapper(x, columns=None, description_format="<{task.description}>")
    assert fresh is failed and fresh._initialized and fresh.progress.columns == (x,)
    assert isinstance(fresh.progress.console, Console) and fresh.progress.console is not CONSOLE
    assert fresh.rich_formats["description"] == "<{task.description}>"
    assert fresh._format_description({"description": "[b]x"}) == "<[b]x>"
    ''')


def test_mode_from_environment(tmp_path):
    run(tmp_path, '''
    cases = {None: False, "": False, "0": False, "on": False, " true": False, "no": False,
             "1": True, "true": True, "TRUE": True, "Yes": True}
    for value, expected in cases.items():
        ProgressWrapper._instance = None
        os.environ.pop("USE_TQDM", None)
        if value is not None:
            os.environ["USE_TQDM"] = value
        w = ProgressWrapper(TextColumn("x"), console=CONSOLE)
        assert w.use_tqdm is expected, value
        assert hasattr(w, "progress") is not expected, value
    ''')


def test_rich_start_and_stop(tmp_path):
    run(tmp_path, '''
    w = ProgressWrapper(TextColumn("{task.description}"), console=CONSOLE)
    w.stop()
    assert w.live is False and LOG == []
    w.start(); w.start()
    assert w.live is True and len(w.progress.tasks) == 1
    first = w.display_task_id
    assert (row(w).description, row(w).total, row(w).completed, row(w).visible) == ("", 100, 0, True)
    w.stop()
    assert w.live is False and w.display_task_id == first
    w.start()
    assert len(w.progress.tasks) == 2 and w.display_task_id != first
    w.stop()

    def boom():
        raise RuntimeError("boom")
    def silent():
        raise RuntimeError()
    for failure in (boom, silent):
        w.live = True
        w.progress.stop = failure
        assert w.stop() is None and w.live is False
    assert LOG == [("ERROR", "root", "Error stopping progress: boom"), ("ERROR", "root", "Error stopping progress: ")]

    def interrupted():
        raise KeyboardInterrupt
    w.progress.stop = interrupted
    raises(KeyboardInterrupt, w.stop)
    assert len(LOG) == 2
    ''')


LEFT_LIVE = """
import sys
from rich.progress import SpinnerColumn, TextColumn
from quorvel_sdk.fast.progress import ProgressWrapper

progress = ProgressWrapper(SpinnerColumn(), TextColumn("{task.description}"))
task = progress.add_task("Training", total=10)
progress.start()
progress.update(task, advance=3, description="Training step 3")
print("started", flush=True)
if sys.argv[1] == "failure":
    raise RuntimeError("final save failed")
if sys.argv[1] == "stopped and started again":
    progress.stop()
    progress.start()
"""


@pytest.mark.parametrize("ending", ["failure", "end of script", "stopped and started again"])
def test_display_left_live_is_stopped_at_exit(tmp_path, ending):
    # On a real terminal: the display hides the cursor; whatever way the process ends with
    # the display still live, the exit draws its last row and shows the cursor again.
    terminal = Terminal([sys.executable, "-c", LEFT_LIVE, ending], env=os.environ, cwd=tmp_path)
    assert terminal.finish(timeout=60) == (1 if ending == "failure" else 0), terminal.output.decode(errors="replace")
    out = bytes(terminal.output)
    assert cursor_shown_after_hidden(out)
    # the last row is drawn at exit: after the traceback of a failure
    last = out.rfind(b"Training step 3")
    assert last > out.find(b"started") and last > out.find(b"final save failed")


def test_text_bar_start_and_stop(tmp_path):
    run(tmp_path, '''
    w = ProgressWrapper(TextColumn("x"), console=CONSOLE, columns=[1], bogus=2)
    assert w.use_tqdm and not hasattr(w, "progress")
    w.stop()
    w.start()
    assert w.live is True and w.tqdm_instance is None and BARS == [] and BAR_OUT.getvalue() == ""
    t = w.add_task("[green]Training", total=10)
    assert BARS == []  # nothing is drawn before the first update
    w.update(t, advance=1)
    bar = w.tqdm_instance
    assert bar.made_with == {"total": 10, "desc": "Training", "unit": "", "position": 0, "leave": True}
    w.stop()
    assert bar.closed and w.tqdm_instance is None and w.live is False
    w.start(); w.update(t)
    assert len(BARS) == 2 and w.tqdm_instance is BARS[1]
    assert LOG == []
    ''', use_tqdm="1")


# ---------------------------------------------------------------- description text


@pytest.mark.parametrize("text, expected", [
    ("", ""),
    ("[green]Training", "Training"),
    ("  [bold]Epoch [1/3] done  ", "Epoch  done"),
    ("{task.description} ({task.completed}/{task.total})", "(/)"),
    ("a [b", "a [b"),
    ("[a[b]c]", "c]"),  # a segment runs to the nearest closing bracket, opening ones included
    ("[a\nb]x", "x"),
    ("x {task.percentage}[]", "x"),
    ("Loss {task.fields[current_loss]}", "Loss"),
])
def test_markup_cleaner(text, expected):
    assert ProgressWrapper._clean_rich_markup(text) == expected
    assert ProgressWrapper._clean_rich_markup(text=text) == expected


def test_markup_cleaner_takes_text_only():
    for bad in (None, b"[x]", 3):
        with pytest.raises(TypeError, match=r"^Argument 'text' has incorrect type \(expected str, got "):
            ProgressWrapper._clean_rich_markup(bad)


@pytest.mark.parametrize("use_tqdm, expected", [(None, ["[bold][green]Training", "[bold]{x}"]), ("1", ["Training", "{x}"])])
def test_format_description(tmp_path, use_tqdm, expected):
    run(tmp_path, f'''
    w = ProgressWrapper(console=CONSOLE)
    assert [w._format_description({{"description": d}}) for d in ("[green]Training", "{{x}}")] == {expected!r}
    assert "expected dict, got list" in raises(TypeError, w._format_description, [])
    raises(KeyError, w._format_description, {{}})
    ''', use_tqdm)


# ---------------------------------------------------------------- task table


def test_task_records_and_ids(tmp_path):
    run(tmp_path, '''
    w = ProgressWrapper(console=CONSOLE)
    assert w.add_task("[green]Training", total=10) == "0"
    assert w.tasks_state["0"] == {"description": "[green]Training", "total": 10, "completed": 0,
                                  "fields": {}, "percentage": 0}
    assert w.add_task(description="b") == "1" and w.tasks_state["1"]["total"] == 100
    assert w.add_task("c", None) == "2" and w.active_task_id == "0"
    for bad in (True, 1.5, "3"):
        assert "Argument 'total' has incorrect type (expected int, got" in raises(TypeError, w.add_task, "d", bad)
    assert "Argument 'description' has incorrect type" in raises(TypeError, w.add_task, None)
    assert list(w.tasks_state) == ["0", "1", "2"]

    # After removing a task other than the newest, the count names a task still held: the
    # new one gets an id of its own and the held task keeps its record.
    w.remove_task("0")
    held = w.tasks_state["2"]
    new = w.add_task("d")
    assert new not in ("1", "2") and w.tasks_state["2"] is held and w.tasks_state[new]["description"] == "d"
    assert len({"1", "2", new}) == 3 and len(w.tasks_state) == 3
    for task_id in list(w.tasks_state):
        w.remove_task(task_id)
    assert w.add_task("again") == "0" and w.active_task_id == "0"
    ''')


@pytest.mark.parametrize("total, steps, completed, percentage", [
    (10, [("set", 9), ("advance", 3)], 10, 100.0),
    (10, [("set", 15)], 10, 100.0),
    (10, [("set", -2)], -2, -20.0),
    (3, [("set", 1)], 1, 33.33333333333333),  # division first, then times 100
    (0, [("advance", -5)], -5, 0),
    (100, [("kw", {"total": 50, "completed": 80})], 50, 100.0),
    (100, [("kw", {"completed": 80, "total": 50})], 80, 160.0),
])
def test_counts_and_percentages(tmp_path, total, steps, completed, percentage):
    run(tmp_path, f'''
    w = ProgressWrapper(console=CONSOLE)
    t = w.add_task("t", total={total!r})
    for kind, value in {steps!r}:
        if kind == "set":
            w.update(t, completed=value)
        elif kind == "advance":
            w.update(t, value)
        else:
            w.update(t, **value)
    record = w.get_task_progress(t)
    assert (record["completed"], record["percentage"]) == ({completed!r}, {percentage!r}), record
    assert type(record["percentage"]) is type({percentage!r})
    ''')


def test_percentage_is_the_interpreters_division(tmp_path):
    run(tmp_path, '''
    w = ProgressWrapper(console=CONSOLE)
    pairs = [(1, 3), (2, 7), (-5, 3), (-7, -3), (2**53 - 1, 2**53 + 1), (2**60 + 1, 3 * 2**60), (1.5, 4), (7, 8.0)]
    for completed, total in pairs:
        t = w.add_task("t", total=int(total))
        w.update(t, total=total, completed=completed)
        got = w.tasks_state[t]["percentage"]
        assert got == completed / total * 100 and type(got) is float, (completed, total, got)
    ''')


def test_update_rules(tmp_path):
    run(tmp_path, '''
    w = ProgressWrapper(console=CONSOLE)
    a, b = w.add_task("a", total=None), w.add_task("b")
    assert "'<' not supported between instances of 'NoneType' and 'int'" in raises(TypeError, w.update, a, 1)
    assert w.tasks_state[a]["completed"] == 0 and w.active_task_id == a
    w.update(a, description="[red]A")
    assert w.tasks_state[a]["description"] == "[red]A" and w.tasks_state[a]["percentage"] == 0
    for bad in (1.0, True):
        assert "Argument 'advance' has incorrect type (expected int" in raises(TypeError, w.update, a, bad)
    assert "Argument 'task_id' has incorrect type" in raises(TypeError, w.update, 0)
    assert w.update("nope", 1, current_loss="x") is None and "current_loss" not in w.known_fields

    # A new field name becomes known to every task; names given to add_task stay with it.
    w.update(b, current_loss="0.5", unit="samples")
    assert w.tasks_state[a]["fields"] == {"current_loss": None}
    assert w.tasks_state[b]["fields"] == {"current_loss": "0.5"} and w.tasks_state[b]["unit"] == "samples"
    assert list(w.tasks_state[b]) == ["description", "total", "completed", "fields", "percentage", "unit"]
    c = w.add_task("c", step_time=1.5)
    assert w.tasks_state[c]["fields"] == {"current_loss": None, "step_time": 1.5}
    assert "step_time" not in w.tasks_state[a]["fields"] and w.known_fields == {"current_loss", "step_time"}
    w._ensure_all_fields_present(w.tasks_state[a])
    assert w.tasks_state[a]["fields"] == {"current_loss": None, "step_time": None}

    record = w.get_task_progress(b)
    assert record is w.tasks_state[b] and w.get_task_progress("nope") is None
    w.update(b, advance=2)
    assert record["completed"] == 2 and w.active_task_id == b
    ''')


def test_active_task_follows_updates_and_removals(tmp_path):
    run(tmp_path, '''
    w = ProgressWrapper(TextColumn("{task.description}"), console=CONSOLE)
    w.start()
    a, b, c = w.add_task("a"), w.add_task("b", total=20), w.add_task("c", total=30)
    assert w.active_task_id == a and row(w).description == "[bold]a"
    w.update(b, 5)
    assert w.active_task_id == b and (row(w).description, row(w).completed, row(w).total) == ("[bold]b", 5, 20)
    w.update(a)
    assert row(w).description == "[bold]a"
    w.update(b)
    w.remove_task(a)  # not active: nothing changes on the row
    assert w.active_task_id == b and row(w).description == "[bold]b"
    w.remove_task(b)  # active: the newest remaining task is shown at once
    assert w.active_task_id == c and (row(w).description, row(w).total) == ("[bold]c", 30)
    w.remove_task(c)
    assert w.active_task_id is None and (row(w).description, row(w).completed, row(w).total) == ("", 0, 100)
    assert w.remove_task(c) is None
    d = w.add_task("d", total=7)
    assert d == "0" and w.active_task_id == d and (row(w).description, row(w).total) == ("[bold]d", 7)
    assert LOG == []
    ''')


# ---------------------------------------------------------------- display mirroring


def test_rich_row_mirrors_the_active_task(tmp_path):
    run(tmp_path, '''
    w = ProgressWrapper(TextColumn("{task.description}"), CustomLossColumn(), console=CONSOLE)
    t = w.add_task("[green]Training", total=10)
    w.update(t, 3, current_loss="0.1234")  # before start: the record moves, nothing is drawn
    assert w.tasks_state[t]["completed"] == 3 and len(w.progress.tasks) == 0
    w.start()
    assert (row(w).description, row(w).completed) == ("", 0)
    up = w.add_task("Uploading", total=4, files=0)
    w.update(t, 1)
    r = row(w)
    assert (r.description, r.completed, r.total) == ("[bold][green]Training", 4, 10)
    assert r.fields == {"current_loss": "0.1234"}  # added before `files` was known
    w.update(up, 1)
    assert row(w).fields == {"current_loss": None, "files": 0} and row(w).completed == 1
    w.stop()
    screen = SCREEN.getvalue()
    assert "Uploading" in screen and "Loss:" not in screen  # a task without a loss shows none
    w.start()
    w.update(t, current_loss="0.0100")
    w.stop()
    assert SCREEN.getvalue().splitlines()[-1].split() == ["Training", "Loss:", "0.0100"]
    assert LOG == []
    ''')


def test_display_field_named_like_a_row_argument_keeps_drawing(tmp_path):
    run(tmp_path, '''
    w = ProgressWrapper(TextColumn("{task.description}"), console=CONSOLE)
    w.start()
    a = w.add_task("a", completed=1, task_id="t", visible=True)
    assert w.tasks_state[a]["fields"] == {"completed": 1, "task_id": "t", "visible": True}
    assert w.tasks_state[a]["completed"] == 0
    w.remove_task(a)
    t = w.add_task("b")
    w.update(t, advance=1)
    assert (row(w).description, row(w).completed, row(w).total) == ("[bold]b", 1, 100)
    assert LOG == []
    ''')


def test_drawing_failures_are_logged_not_raised(tmp_path):
    run(tmp_path, '''
    w = ProgressWrapper(console=CONSOLE)
    w.start()
    t = w.add_task("a", total=10)
    w.rich_formats["description"] = "{task.nope}"
    assert w.update(t, 2) is None
    assert w.tasks_state[t]["completed"] == 2 and w.active_task_id == t
    assert LOG == [("ERROR", "root", "Error updating progress: 'types.SimpleNamespace' object has no attribute 'nope'")]
    w.rich_formats["description"] = "[bold]{task.description}"
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt
    w.progress.update = interrupted
    raises(KeyboardInterrupt, w.update, t, 1)
    assert len(LOG) == 1
    ''')


def test_text_bar_one_draw_per_update_in_place(tmp_path):
    run(tmp_path, '''
    w = ProgressWrapper()
    w.start()
    t = w.add_task("[green]Training", total=50)
    for i in range(50):
        w.update(t, completed=i + 1, current_loss=f"{1 / (i + 1):.4f}")
    bar = w.tqdm_instance
    assert BARS == [bar] and not bar.closed  # one bar, never rebuilt
    out = BAR_OUT.getvalue()
    assert "\\n" not in out and out.count("\\r") == 51  # its first draw, then one per update
    last = out.split("\\r")[-1]
    assert last.startswith("Training: 100%") and "50/50" in last and last.rstrip().endswith("current_loss=0.0200]")
    assert bar.n == 50 and bar.desc == "Training: "

    # Switching to a task with another total or description rebuilds the bar; a unit
    # reaches the bar only when it is next made.
    e = w.add_task("Evaluating", total=5)
    w.update(t, unit="steps")
    assert len(BARS) == 1
    w.update(e, 1, zero=0, nothing=None)
    assert len(BARS) == 2 and BARS[0].closed and BARS[1].made_with["desc"] == "Evaluating"
    assert BARS[1].postfix == "zero=0"
    w.update(t)
    assert len(BARS) == 3 and BARS[2].made_with["unit"] == "steps"
    w.update(t, description="[b]Training again")
    assert len(BARS) == 4 and BARS[3].made_with["desc"] == "Training again"
    w.stop()
    assert all(b.closed for b in BARS) and LOG == []
    ''', use_tqdm="1")


def test_text_bar_failures_are_logged(tmp_path):
    run(tmp_path, '''
    w = ProgressWrapper()
    w.start()
    t = w.add_task("a", total=10)
    w.update(t, description=None)
    assert w.tasks_state[t]["description"] is None
    assert LOG == [("ERROR", "root", "Error updating progress: Argument 'text' has incorrect type (expected str, got NoneType)")]
    w.update(t, description="a")
    assert w.tqdm_instance.n == 0 and len(LOG) == 1
    ''', use_tqdm="1")


# ---------------------------------------------------------------- loss column


class Task:
    def __init__(self, **fields):
        self.fields = fields


@pytest.mark.parametrize("fields, expected", [
    ({}, ""),
    ({"current_loss": None}, ""),
    ({"current_loss": "0.1234"}, "[bold red]Loss: 0.1234"),
    ({"current_loss": ""}, "[bold red]Loss: "),
    ({"current_loss": 0}, "[bold red]Loss: 0"),
])
def test_loss_column_render(fields, expected):
    assert CustomLossColumn().render(Task(**fields)) == expected


def test_loss_column_is_a_text_column():
    column = CustomLossColumn("L={task.fields[current_loss]}")
    assert isinstance(column, TextColumn) and column.text_format == "L={task.fields[current_loss]}"
    assert column.render(Task(current_loss="0.5000")) == "L=0.5000"
    assert CustomLossColumn(text_format="x").text_format == "x"
    for bad in ((None,), (5,)):
        with pytest.raises(TypeError, match=r"^Argument 'text_format' has incorrect type"):
            CustomLossColumn(*bad)

    class Shouting(CustomLossColumn):
        def render(self, task):
            return "> " + super().render(task)

    console = Console(width=80, color_system=None, record=True, file=open(os.devnull, "w"))
    with Progress(TextColumn("{task.description}"), Shouting(), console=console, auto_refresh=False) as p:
        p.add_task("step", current_loss="0.25")
    assert "step > Loss: 0.25" in console.export_text()
