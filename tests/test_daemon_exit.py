"""A daemon thread still inside a module when the interpreter exits.

The interpreter ends such a thread when it tries to take the GIL back, whether in a native
loop or in a Python call made from a module frame; the process must then exit as it would
with the same loop written in Python, never abort or crash.
"""

import signal
import subprocess
import sys
import textwrap
import time

import pytest

# Each body runs forever in a daemon thread; `started` is set once it is inside the loop.
LOOPS = {
    "forest scoring": """
        import numpy as np
        from quorvel_sdk.fast.algorithms.brackwend import IsolationForest
        rng = np.random.default_rng(0)
        forest = IsolationForest(n_estimators=100, random_state=0).fit(rng.normal(size=(512, 16)))
        X = rng.normal(size=(400_000, 16))
        def loop():
            started.set()
            while True:
                forest.decision_function(X)
    """,
    "permutation test": """
        import numpy as np
        from quorvel_sdk.fast.algorithms.zov import permutation_test_zov
        rng = np.random.default_rng(0)
        X, Y = rng.normal(size=(600, 64)), rng.normal(size=(600, 64))
        def loop():
            started.set()
            while True:
                permutation_test_zov(X, Y, n_permutations=20_000, random_state=0)
    """,
    "live output": """
        import sys
        from quorvel_sdk.fast.processes.tessaloom import run_with_live_output
        def loop():
            started.set()
            while True:
                run_with_live_output([sys.executable, "-S", "-c", ""])
    """,
    "live output, background run and its handle": """
        import os, sys, types
        from quorvel_sdk.fast.processes import tessaloom
        tessaloom.sys = types.SimpleNamespace(stdout=open(os.devnull, "w"))  # the copy's target
        handle = tessaloom.run_with_live_output([sys.executable, "-c", "while True: print('x' * 4000)"], daemon=True)
        def poll():
            while True:
                handle.is_running()
                handle.wait(0.001)
        def loop():
            for _ in range(3):
                threading.Thread(target=poll, daemon=True).start()
            started.set()
            poll()
    """,
    "rank merge": """
        import torch
        from quorvel_sdk.fast.train.rank.spanmere import update_stats_diag
        # One block whose native pass outlasts the process (an expanded row: seconds of
        # reading, no memory), so the thread is inside that pass when the interpreter ends
        # it. torch's own code around the pass (making the outputs, freeing the previous
        # ones) ends a daemon thread at exit by aborting, as the same calls from Python
        # code do, and would make this depend on the machine's speed.
        x = torch.randn(1, 256).expand(50_000_000, 256)
        def loop():
            count, mean, m2 = 0, torch.zeros(256, dtype=torch.float64), torch.zeros(256, dtype=torch.float64)
            started.set()
            while True:
                count, mean, m2 = update_stats_diag(count, mean, m2, x)
    """,
}

MAIN = """
import threading, time
started = threading.Event()
{body}
threading.Thread(target=loop, daemon=True).start()
started.wait()
time.sleep(0.3)
print("main done", flush=True)
"""


@pytest.mark.parametrize("name", sorted(LOOPS))
def test_process_exits_cleanly_with_a_daemon_thread_in_a_native_loop(name):
    code = MAIN.format(body=textwrap.dedent(LOOPS[name]))
    for _ in range(3):
        run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, (name, run.returncode, run.stderr[-2000:])
        assert run.stdout == "main done\n"
        assert "terminate called" not in run.stderr


# ---------------------------------------------------------------- Python calls from a module frame

# Any Python call made from a module frame may wait for the GIL inside the interpreter (NumPy
# letting go of it, a subclass's method, a user's kernel), and the interpreter ends a daemon
# thread that waits there once it is finalising. That end must cross the module's frames and
# end the thread as it ends a pure-Python one. Several threads run each body, and a finaliser
# that naps while the interpreter finalises lets each waiting thread take the GIL and be
# ended, so a single child meets that end many times.
CALLS = {
    "python: forest-like NumPy loop (reference)": """
        import numpy as np
        X = np.random.default_rng(0).normal(size=(2000, 8))
        def body():
            rng = np.random.RandomState(0)
            for _ in range(20):
                X[rng.choice(len(X), 256, replace=False)].min(axis=0)
    """,
    "forest fit": """
        import numpy as np
        from quorvel_sdk.fast.algorithms.brackwend import IsolationForest
        X = np.random.default_rng(0).normal(size=(2000, 8))
        def body():
            IsolationForest(n_estimators=20, random_state=0).fit(X)
    """,
    "forest predict": """
        import numpy as np
        from quorvel_sdk.fast.algorithms.brackwend import IsolationForest
        X = np.random.default_rng(0).normal(size=(64, 4))
        forest = IsolationForest(n_estimators=5, max_samples=16, random_state=0).fit(X)
        def body():
            forest.threshold = None
            forest.predict(X)
    """,
    "permutation test": """
        import numpy as np
        from quorvel_sdk.fast.algorithms.zov import permutation_test_zov
        rng = np.random.default_rng(0)
        X, Y = rng.normal(size=(40, 8)), rng.normal(size=(40, 8))
        def body():
            permutation_test_zov(X, Y, n_permutations=5, random_state=0, subsample=30)
    """,
    "permutation test, napping kernel": """
        import numpy as np
        from quorvel_sdk.fast.algorithms.zov import permutation_test_zov
        rng = np.random.default_rng(0)
        X, Y = rng.normal(size=(20, 4)), rng.normal(size=(20, 4))
        def kernel(Z):
            time.sleep(0.001)
            return (Z @ Z.T).astype(np.float32)
        def body():
            permutation_test_zov(X, Y, kernel=kernel, n_permutations=20, random_state=0)
    """,
    "log buffer, Python thinning step": """
        from quorvel_sdk.fast.train.cindervale import AdaptiveLogBuffer
        class Thinning(AdaptiveLogBuffer):
            def _downsample(self):
                self.logs = [r for r in self.logs if r["step"] % 2 == 0][-1:]
        def body():
            buf = Thinning(max_size=1)
            for step in range(2000):
                buf.add({"step": step})
    """,
    "statistics hooks": """
        import io
        from types import SimpleNamespace
        from rich.console import Console
        from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
        class Progress:
            def add_task(self, description, total=100, **fields):
                return "0"
            def update(self, task_id, advance=None, **fields):
                sum(range(50))
            def remove_task(self, task_id): pass
            def start(self): pass
            def stop(self): pass
        def body():
            cb = StatisticsCollectionCallback(object(), console=Console(file=io.StringIO()), log_gpu_every=10**9)
            cb.progress = Progress()
            cb.on_train_begin(None, SimpleNamespace(is_world_process_zero=True, max_steps=10**6), None)
            for step in range(1, 300):
                s = SimpleNamespace(is_world_process_zero=True, global_step=step, max_steps=10**6, total_flos=0.0)
                cb.on_step_end(None, s, None)
                cb.on_log(None, s, None, logs={"loss": 0.5})
    """,
}

FINALISING = """
import signal, sys, threading, time
started = threading.Event()
{body}
def loop():
    started.set()
    while True:
        body()
threads = [threading.Thread(target=loop, daemon=True) for _ in range(4)]
for t in threads:
    t.start()
started.wait()
time.sleep(0.3)

class Finaliser:  # collected while the interpreter finalises
    def __del__(self):
        for _ in range(10):
            time.sleep(0.02)

finaliser = Finaliser()
print("main ready", flush=True)
if sys.argv[1] == "interrupt":
    threads[0].join()  # Ctrl-C arrives here
"""

# How a pure-Python program ends each way: normally, or by the re-raised SIGINT of an
# unhandled KeyboardInterrupt.
ENDINGS = {"exit": 0, "interrupt": -signal.SIGINT}


@pytest.mark.parametrize("ending", sorted(ENDINGS))
@pytest.mark.parametrize("name", list(CALLS))
def test_a_daemon_thread_in_a_python_call_ends_as_in_python(name, ending):
    code = FINALISING.format(body=textwrap.dedent(CALLS[name]))
    child = subprocess.Popen([sys.executable, "-c", code, ending], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "main ready\n"
        if ending == "interrupt":
            time.sleep(0.1)
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == ENDINGS[ending], (name, ending, child.returncode, err[-2000:])
    assert out == "" and "terminate called" not in err and "Fatal Python error" not in err
