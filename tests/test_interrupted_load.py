"""A Ctrl-C or an exit request that lands while one of our modules loads.

Python's own import lets KeyboardInterrupt and SystemExit through as they are, and a later
import loads the module afresh. A child Python interrupts a real load at a chosen point
inside it, so the moment is the same on every machine: an import hook raises on the first
search for a name only, as a SIGINT landing in that import's Python code would, or a
`cached_property.__set_name__` raises while a chosen module creates its classes.

Libraries on the way may turn the interrupt into an error of their own: CPython 3.11 wraps an
error of `__set_name__` in a RuntimeError caused by it, and a library may `raise ... from` it
or raise a new error while handling it, or gather it with other errors into an exception
group. The interrupt still leaves as itself.
"""

import json
import subprocess
import sys

import pytest

CHILD = r"""
import functools, importlib, io, json, sys, traceback
module, target, kind, how = sys.argv[1:5]
interrupt = {"KeyboardInterrupt": KeyboardInterrupt, "SystemExit": SystemExit}[kind]
pressed = []

def press():
    pressed.append(interrupt("while importing " + target))
    raise pressed[-1]

def press_wrapped():
    if how == "direct":
        press()
    if how == "cycle":  # a library's own errors chained into a loop, and no interrupt
        first, second = RuntimeError("first"), RuntimeError("second")
        first.__cause__, second.__cause__ = second, first
        raise first
    if how == "group_cycle":  # the same, through a group whose member leads back to it
        first, second = RuntimeError("first"), RuntimeError("second")
        first.__cause__ = ExceptionGroup("tasks", [ValueError("other"), second])
        second.__context__ = first
        raise first
    if how == "raw_group":  # a finder's own group, raised as it is: nothing wraps it
        try:
            press()
        except BaseException as e:
            pressed_error = e
        raise BaseExceptionGroup("tasks", [ValueError("other"), pressed_error])
    if how in ("group", "nested_group"):
        # A library running tasks side by side gathers their failures and raises them
        # together once all are done, outside any handler: the interrupt is only a member.
        try:
            press()
        except BaseException as e:
            pressed_error = e
        if how == "group":
            raise RuntimeError("the library's own error") from BaseExceptionGroup(
                "tasks", [ValueError("other"), pressed_error])
        try:  # a group inside a group, the interrupt behind a member's own cause
            raise TypeError("clean-up failed") from pressed_error
        except TypeError as member:
            inner = ExceptionGroup("inner", [member])
        raise RuntimeError("the library's own error") from BaseExceptionGroup("outer", [ValueError("other"), inner])
    try:
        press()
    except BaseException as e:
        if how == "from":
            raise RuntimeError("the library's own error") from e
        raise OSError("clean-up failed while handling it")

class InterruptOnce:
    def find_spec(self, name, path=None, target_module=None):
        if name == target:
            sys.meta_path.remove(self)
            press_wrapped()
        return None

set_name = functools.cached_property.__set_name__

def set_name_once(self, owner, name):
    if owner.__module__ == target:
        functools.cached_property.__set_name__ = set_name
        press()
    return set_name(self, owner, name)

def names(m):
    return sorted(n for n in vars(m) if not n.startswith("__"))

report = {}
if target != "-":
    if how == "set_name":
        functools.cached_property.__set_name__ = set_name_once
    else:
        sys.meta_path.insert(0, InterruptOnce())
    try:
        importlib.import_module(module)
    except BaseException as e:
        report["first"] = [type(e).__name__, str(e), str(e.__cause__)]
        group = e.__context__
        report["group_beside"] = [type(m).__name__ for m in group.exceptions] if isinstance(group, BaseExceptionGroup) else None
        # How often each of Python's traceback printers shows the interrupt.
        shown = "".join(traceback.format_exception(e))
        stderr, sys.stderr = sys.stderr, io.StringIO()
        sys.__excepthook__(type(e), e, e.__traceback__)
        sys.stderr, default = stderr, sys.stderr.getvalue()
        report["printed"] = [text.count(f"{kind}: while importing") for text in (shown, default)]
        # The interrupt itself, raised where it was pressed.
        report["as_pressed"] = bool(pressed) and e is pressed[-1] and traceback.extract_tb(e.__traceback__)[-1].name == "press"
    report["target_reached"] = bool(pressed)
    report["left_in_modules"] = module in sys.modules
if sys.argv[5] == "-":
    print(json.dumps(report))
    sys.exit(0)
m = importlib.import_module(module)
report["names"] = names(m)
report["probe"] = repr(eval(sys.argv[5], {"m": m}))
print(json.dumps(report))
"""

# Modules whose load imports torch, transformers or PEFT; the import to interrupt (late in
# the load, after part of the module's state is filled, or inside a module of ours that the
# load imports in turn); how the interrupt reaches the load; and a probe that uses the state
# the load made ("-" where torch itself was cut off mid-import: it cannot load twice in one
# process).
CASES = [
    ("quorvel_sdk.fast.train.callbacks.statistic", "quorvel_sdk.utils.trainlogs", "KeyboardInterrupt", "direct",
     "[c.__name__ for c in m.StatisticsCollectionCallback.__mro__[:2]]"),
    ("quorvel_sdk.fast.train.layer_scorer.gradient", "torch", "KeyboardInterrupt", "direct",
     "m.torch.__name__"),
    ("quorvel_sdk.fast.deployment.ood.interceptor", "sentence_transformers", "KeyboardInterrupt", "direct",
     "type(m.quorvel_shift_detection_handler).__name__"),
    # Inside train.dataset's load, which eval.run's load imports.
    ("quorvel_sdk.fast.eval.run", "trl", "KeyboardInterrupt", "direct", "m.load_dataset.__module__"),
    ("quorvel_sdk.fast.train.initialize", "peft", "SystemExit", "direct", "m.LoraConfig.__name__"),
    # Inside torch's own import, where CPython wraps it in a RuntimeError.
    ("quorvel_sdk.fast.train.layer_scorer.gradient", "torch._functorch.pyfunctorch", "KeyboardInterrupt",
     "set_name", "-"),
    ("quorvel_sdk.fast.train.callbacks.statistic", "quorvel_sdk.utils.trainlogs", "KeyboardInterrupt", "from",
     "[c.__name__ for c in m.StatisticsCollectionCallback.__mro__[:2]]"),
    ("quorvel_sdk.fast.eval.run", "trl", "SystemExit", "context", "m.load_dataset.__module__"),
    ("quorvel_sdk.fast.deployment.ood.interceptor", "sentence_transformers", "KeyboardInterrupt", "context",
     "type(m.quorvel_shift_detection_handler).__name__"),
    # Inside exception groups, as a library running tasks side by side gathers their failures.
    ("quorvel_sdk.fast.train.callbacks.statistic", "quorvel_sdk.utils.trainlogs", "KeyboardInterrupt", "group",
     "[c.__name__ for c in m.StatisticsCollectionCallback.__mro__[:2]]"),
    ("quorvel_sdk.fast.train.initialize", "peft", "SystemExit", "nested_group", "m.LoraConfig.__name__"),
    ("quorvel_sdk.fast.train.callbacks.statistic", "quorvel_sdk.utils.trainlogs", "KeyboardInterrupt", "raw_group",
     "[c.__name__ for c in m.StatisticsCollectionCallback.__mro__[:2]]"),
    ("quorvel_sdk.fast.eval.run", "trl", "SystemExit", "raw_group", "m.load_dataset.__module__"),
]


def run_child(module, target, kind, how, probe):
    run = subprocess.run([sys.executable, "-c", CHILD, module, target, kind, how, probe],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout.splitlines()[-1])


@pytest.mark.parametrize("module, target, kind, how, probe", CASES,
                         ids=[f"{c[0].rsplit('.', 1)[1]}-{c[3]}" for c in CASES])
def test_an_interrupted_load_raises_the_interrupt_and_a_later_import_loads(module, target, kind, how, probe):
    report = run_child(module, target, kind, how, probe)
    assert report["target_reached"], f"{module} no longer reaches {target} at load: pick another"
    assert report["first"][:2] == [kind, f"while importing {target}"]
    assert report["as_pressed"] is True
    assert report["left_in_modules"] is False
    if "group" in how:  # the errors gathered with the interrupt stay within reach
        assert "ValueError" in report["group_beside"]
    assert report["printed"] == [1, 1]
    if probe == "-":
        return
    clean = run_child(module, "-", kind, how, probe)
    assert (report["names"], report["probe"]) == (clean["names"], clean["probe"])


@pytest.mark.parametrize("how", ["cycle", "group_cycle"])
def test_a_failed_load_whose_errors_chain_into_a_loop_ends_as_import_error(how):
    report = run_child("quorvel_sdk.fast.train.callbacks.statistic", "quorvel_sdk.utils.trainlogs",
                       "KeyboardInterrupt", how, "-")
    assert report["first"] == ["ImportError", "initialization failed", "first"]


LATE_IN_THE_INTERCEPTOR = r"""
import json, os, sys, threading
name = "quorvel_sdk.fast.deployment.ood.interceptor"

def trace(frame, event, arg):
    # The first Python call of the handler's making at load: the module holds its class by then.
    module = sys.modules.get(name)
    if (event == "call" and frame.f_code.co_name == "__init__" and frame.f_code.co_filename.endswith("queue.py")
            and module is not None and hasattr(module, "ShiftDetectionRequestHandler")):
        sys.settrace(None)
        raise KeyboardInterrupt("while making the handler")
    return None

sys.settrace(trace)
try:
    import quorvel_sdk.fast.deployment.ood.interceptor
except KeyboardInterrupt as e:
    first = str(e)
sys.settrace(None)
from quorvel_sdk.fast.deployment.ood import interceptor as m
pid = os.fork()
if pid == 0:
    os._exit(0)
os.waitpid(pid, 0)
# After the fork, another thread must be able to print: no lock of the module stays taken.
printer = threading.Thread(target=m.quorvel_shift_detection_handler.add_embedding, args=("M", "text", [0.0]), daemon=True)
printer.start()
printer.join(120)
print(json.dumps([first, printer.is_alive()]), flush=True)
os._exit(0)
"""


def test_a_load_interrupted_late_leaves_no_process_hook_behind():
    # Hooks a stopped load had registered would run beside those of the load run again.
    run = subprocess.run([sys.executable, "-c", LATE_IN_THE_INTERCEPTOR], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    assert json.loads(run.stdout.splitlines()[-1]) == ["while making the handler", False]
