"""A daemon thread still inside a native loop when the interpreter exits.

The interpreter ends such a thread when it tries to take the GIL back; the process must
then exit as it would with the same loop written in Python, never abort.
"""

import subprocess
import sys
import textwrap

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
        # Large blocks, so the thread is almost always inside the native pass: torch's own
        # calls around it (making the outputs) end a daemon thread at exit by aborting, as
        # the same calls from Python code do.
        x = torch.randn(200_000, 256)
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
