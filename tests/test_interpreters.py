"""Every extension module runs in the main interpreter only: importing one in a
sub-interpreter fails at once with a clear ImportError, and the main interpreter can still
import it afterwards."""

import pathlib
import subprocess
import sys

import quorvel_sdk.fast

CHILD = r"""
import importlib, sys
import _xxsubinterpreters as interpreters

for name in sys.argv[1:]:
    cid = interpreters.create()
    try:
        interpreters.run_string(cid, f"import {name}")
    except interpreters.RunFailedError as e:
        print(name, "|", e, flush=True)
    else:
        print(name, "| imported", flush=True)
    finally:
        interpreters.destroy(cid)
importlib.import_module(sys.argv[1])
print("main imports it", flush=True)
"""


def module_names():
    root = pathlib.Path(quorvel_sdk.fast.__file__).parent
    return sorted(
        ".".join(("quorvel_sdk", "fast", *path.relative_to(root).parent.parts, path.name.split(".")[0]))
        for path in root.rglob("*.so")
    )


def test_import_in_a_sub_interpreter_fails_clearly():
    names = module_names()
    assert names, "no extension module was built"
    run = subprocess.run([sys.executable, "-c", CHILD, *names], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr[-2000:]
    lines = run.stdout.splitlines()
    assert lines[-1] == "main imports it"
    assert lines[:-1] == [
        f"{name} | <class 'ImportError'>: module {name} runs in the main interpreter only, not in a sub-interpreter"
        for name in names
    ]
