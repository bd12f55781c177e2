"""A Ctrl-C or an exit request that lands while one of our modules loads.

Python's own import lets KeyboardInterrupt and SystemExit through as they are, and a later
import loads the module afresh. A child Python interrupts a real load at a chosen import
inside it: an import hook raises on the first search for that name only, as a SIGINT landing
in that import's Python code would, so the moment is the same on every machine.
"""

import json
import subprocess
import sys

import pytest

CHILD = r"""
import importlib, json, sys
module, target, kind = sys.argv[1:4]
interrupt = {"KeyboardInterrupt": KeyboardInterrupt, "SystemExit": SystemExit}[kind]

class InterruptOnce:
    def find_spec(self, name, path=None, target_module=None):
        if name == target:
            sys.meta_path.remove(self)
            raise interrupt("while importing " + name)
        return None

def names(m):
    return sorted(n for n in vars(m) if not n.startswith("__"))

report = {}
if target != "-":
    sys.meta_path.insert(0, InterruptOnce())
    try:
        importlib.import_module(module)
    except BaseException as e:
        report["first"] = [type(e).__name__, str(e)]
    report["target_searched"] = not any(isinstance(f, InterruptOnce) for f in sys.meta_path)
    report["left_in_modules"] = module in sys.modules
m = importlib.import_module(module)
report["names"] = names(m)
report["probe"] = repr(eval(sys.argv[4], {"m": m}))
print(json.dumps(report))
"""

# Modules whose load imports torch, transformers or PEFT; the import to interrupt (late in
# the load, after part of the module's state is filled, or inside a module of ours that the
# load imports in turn); and a probe that uses the state the load made.
CASES = [
    ("quorvel_sdk.fast.train.callbacks.statistic", "quorvel_sdk.utils.trainlogs", "KeyboardInterrupt",
     "[c.__name__ for c in m.StatisticsCollectionCallback.__mro__[:2]]"),
    ("quorvel_sdk.fast.train.layer_scorer.gradient", "torch", "KeyboardInterrupt",
     "m.torch.__name__"),
    ("quorvel_sdk.fast.deployment.ood.interceptor", "sentence_transformers", "KeyboardInterrupt",
     "type(m.quorvel_shift_detection_handler).__name__"),
    # Inside train.dataset's load, which eval.run's load imports.
    ("quorvel_sdk.fast.eval.run", "trl", "KeyboardInterrupt", "m.load_dataset.__module__"),
    ("quorvel_sdk.fast.train.initialize", "peft", "SystemExit", "m.LoraConfig.__name__"),
]


def run_child(module, target, kind, probe):
    run = subprocess.run([sys.executable, "-c", CHILD, module, target, kind, probe],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout.splitlines()[-1])


@pytest.mark.parametrize("module, target, kind, probe", CASES, ids=[c[0].rsplit(".", 1)[1] for c in CASES])
def test_an_interrupted_load_raises_the_interrupt_and_a_later_import_loads(module, target, kind, probe):
    report = run_child(module, target, kind, probe)
    assert report["target_searched"], f"{module} no longer imports {target} at load: pick another"
    assert report["first"] == [kind, f"while importing {target}"]
    assert report["left_in_modules"] is False
    clean = run_child(module, "-", kind, probe)
    assert (report["names"], report["probe"]) == (clean["names"], clean["probe"])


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
