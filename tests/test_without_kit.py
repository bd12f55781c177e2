"""The core installed without the rest of the kit, as the wheel alone installs it.

A child Python runs without site-packages (-S) on a path of links that mirrors this one but
leaves out every quorvel_sdk folder, with the core under test linked in alone: the kit is
absent from the file system it sees, as on a machine that never installed it.
"""

import json
import os
import pathlib
import subprocess
import sys
import sysconfig

import quorvel_sdk.fast

CORE = pathlib.Path(quorvel_sdk.fast.__file__).resolve().parent

# The modules that load the kit, and the part each one's first such import finds missing.
NEEDS_KIT = {
    "quorvel_sdk.fast.inspect": "quorvel_sdk.dto",
    "quorvel_sdk.fast.train.dataset": "quorvel_sdk.dto",
    "quorvel_sdk.fast.train.pallwick": "quorvel_sdk.dto",  # through inspect
    "quorvel_sdk.fast.train.initialize": "quorvel_sdk.dto",
    "quorvel_sdk.fast.train.callbacks.statistic": "quorvel_sdk.utils",
    "quorvel_sdk.fast.train.callbacks.upload": "quorvel_sdk.utils",  # through statistic
    "quorvel_sdk.fast.eval.run": "quorvel_sdk.dto",  # through train.dataset
}

CHILD = r"""
import importlib, importlib.util, json, pathlib, sys
import quorvel_sdk.fast
report = {"core": str(pathlib.Path(quorvel_sdk.fast.__file__).resolve().parent),
          "kit": [n for n in ("quorvel_sdk.dto", "quorvel_sdk.utils", "quorvel_sdk.client")
                  if importlib.util.find_spec(n) is not None],
          "modules": {}}
for name in sys.argv[1:]:
    try:
        importlib.import_module(name)
    except ImportError as e:
        chain = []
        while e is not None:
            chain.append([type(e).__name__, str(e), e.name])
            e = e.__cause__
        report["modules"][name] = chain
    else:
        report["modules"][name] = None
print(json.dumps(report))
"""


def module_names():
    return sorted(
        ".".join(("quorvel_sdk", "fast", *path.relative_to(CORE).parent.parts, path.name.split(".")[0]))
        for path in CORE.rglob("*.so")
    )


def run_without_kit(tmp_path, names, also_hidden=()):
    """Runs CHILD on `names` with quorvel_sdk, and the `also_hidden` top-level entries, left
    out of every folder of this process's path but the standard library's."""
    platstdlib = sysconfig.get_path("platstdlib")
    stdlib = {sysconfig.get_path("stdlib"), platstdlib, os.path.join(platstdlib, "lib-dynload")}
    core = tmp_path / "core"
    (core / "quorvel_sdk").mkdir(parents=True)
    (core / "quorvel_sdk" / "fast").symlink_to(CORE)
    path = [core]
    for i, entry in enumerate(p for p in dict.fromkeys(sys.path) if p and os.path.isdir(p) and p not in stdlib):
        mirror = tmp_path / f"path{i}"
        mirror.mkdir()
        for item in os.scandir(entry):
            if item.name != "quorvel_sdk" and item.name not in also_hidden:
                (mirror / item.name).symlink_to(item.path)
        path.append(mirror)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(map(str, path)))
    run = subprocess.run([sys.executable, "-S", "-c", CHILD, *names], capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    report = json.loads(run.stdout.splitlines()[-1])
    assert report["core"] == str(CORE)
    return report


def test_modules_that_need_the_kit_say_so_and_the_rest_load(tmp_path):
    names = module_names()
    assert set(NEEDS_KIT) <= set(names)
    report = run_without_kit(tmp_path, names)
    assert report["kit"] == []
    for name in names:
        chain = report["modules"][name]
        if name not in NEEDS_KIT:
            assert chain is None, f"{name} does not load without the kit: {chain}"
            continue
        part = NEEDS_KIT[name]
        assert chain[0] == ["ModuleNotFoundError", f"{name} needs {part}, part of the Quorvel kit, which is not installed", part]
        # The import system's own error stays chained at the root.
        assert chain[-1] == ["ModuleNotFoundError", f"No module named '{part}'", part]


def test_a_missing_library_keeps_its_own_error(tmp_path):
    # The module imports peft before the kit: a missing library is not reported as the kit.
    report = run_without_kit(tmp_path, ["quorvel_sdk.fast.train.initialize"], also_hidden={"peft"})
    chain = report["modules"]["quorvel_sdk.fast.train.initialize"]
    assert chain[0][:2] == ["ImportError", "initialization failed"]
    assert chain[-1] == ["ModuleNotFoundError", "No module named 'peft'", "peft"]
