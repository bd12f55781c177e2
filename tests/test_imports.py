"""Importing a module prints nothing: no dependency warns about another under the pins."""

import concurrent.futures
import os
import pathlib
import subprocess
import sys

import pytest

import quorvel_sdk.fast


def module_names():
    root = pathlib.Path(quorvel_sdk.fast.__file__).parent
    names = []
    for path in root.rglob("*.so"):
        parts = path.relative_to(root).with_name(path.name.split(".", 1)[0]).parts
        names.append(".".join(("quorvel_sdk.fast",) + parts))
    return sorted(names)


# -W error also turns the warnings that the default filters hide (DeprecationWarning from a
# library) into a failed load, so a dependency's complaint about another cannot pass
# unseen; the default run is what a user sees.
@pytest.mark.parametrize("options", [[], ["-W", "error"]], ids=["default", "error"])
def test_importing_any_module_prints_nothing(options):
    names = module_names()
    assert len(names) >= 20
    env = {k: v for k, v in os.environ.items() if k != "PYTHONWARNINGS"}

    def load(name):
        # A fresh interpreter per module: a library warns only on its first import.
        return subprocess.run([sys.executable, *options, "-c", f"import {name}"],
                              capture_output=True, text=True, env=env, timeout=300)

    # A few at a time: each child loads torch, and the machine may be shared.
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        runs = dict(zip(names, pool.map(load, names)))
    noisy = {name: (run.returncode, run.stdout + run.stderr) for name, run in runs.items()
             if run.returncode or run.stdout or run.stderr}
    assert noisy == {}
