"""The demonstration launcher, ``python -m quorvel_sdk.fast <module>``."""

import json
import os
import subprocess
import sys

import pytest

import quorvel_sdk.fast.__main__ as launcher


def launch(*argv):
    return subprocess.run([sys.executable, "-m", "quorvel_sdk.fast", *argv],
                          capture_output=True, text=True, timeout=120)


def listed_modules(text):
    """The module names that the help text lists, in its order."""
    lines = text.splitlines()
    start = lines.index("Modules with a demonstration:") + 1
    return [line.strip() for line in lines[start:] if line.startswith("  ") and not line.startswith("      ")]


def test_help_lists_every_demonstration_with_what_it_does_and_needs():
    run = launch("--help")
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.startswith("usage: python -m quorvel_sdk.fast <module>\n")
    assert listed_modules(run.stdout) == list(launcher.DEMONSTRATIONS)
    assert run.stdout.count("      does: ") == run.stdout.count("      needs: ") == len(launcher.DEMONSTRATIONS)
    # What a user meets when running them where they stand: placeholders and a file written.
    assert "path/to/your/script.py" in run.stdout and "isolation_forest.json" in run.stdout
    assert "sornhelm" not in run.stdout


@pytest.mark.parametrize("argv", [["nosuch"], ["train.sornhelm"], [], ["args", "extra"]])
def test_a_name_without_demonstration_shows_the_list_and_exits_2(argv):
    run = launch(*argv)
    assert run.returncode == 2 and run.stdout == ""
    assert "Traceback" not in run.stderr
    assert "usage: python -m quorvel_sdk.fast <module>" in run.stderr
    assert listed_modules(run.stderr) == list(launcher.DEMONSTRATIONS)
    if len(argv) == 1:
        assert run.stderr.startswith(f"quorvel_sdk.fast: no demonstration named '{argv[0]}'\n")


def test_the_list_names_exactly_the_modules_that_have_a_demonstration():
    # Loading every module has process-wide effects (eval.run silences warnings): a child does it.
    code = """
import json, pathlib, importlib, quorvel_sdk.fast as fast
root = pathlib.Path(fast.__file__).parent
names = sorted(".".join(p.relative_to(root).parts[:-1] + (p.name.split(".")[0],)) for p in root.rglob("*.so"))
print(json.dumps([n for n in names if hasattr(importlib.import_module("quorvel_sdk.fast." + n), "_main")]))
"""
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout.splitlines()[-1]) == sorted(launcher.DEMONSTRATIONS)


def test_a_demonstrations_own_error_is_one_line_naming_the_module_and_status_1(tmp_path):
    # Run where its placeholder script is missing, as a newcomer first runs it.
    run = subprocess.run([sys.executable, "-m", "quorvel_sdk.fast", "processes.tessaloom"],
                         capture_output=True, text=True, timeout=120, cwd=str(tmp_path))
    assert (run.returncode, run.stderr) == (
        1, "processes.tessaloom: FileNotFoundError: Script not found: path/to/your/script.py\n")
    assert run.stdout == "Running simple script synchronously...\n"


def test_the_script_runner_help_names_what_its_demonstration_needs(tmp_path):
    # Both scripts lie below the current directory; the background run enters the absolute
    # placeholder folder, so that folder must exist too, and the help says so.
    if os.path.exists("/path/to/working/directory"):
        pytest.skip("the placeholder folder exists on this machine")
    (tmp_path / "path" / "to" / "your").mkdir(parents=True)
    (tmp_path / "path" / "to" / "your" / "script.py").write_text("")
    (tmp_path / "path" / "to" / "long_running_script.py").write_text("")
    bindir = tmp_path / "bin"  # the runner's interpreter is python from the search path
    bindir.mkdir()
    os.symlink(sys.executable, bindir / "python")
    env = dict(os.environ, PATH=f"{bindir}{os.pathsep}{os.environ.get('PATH', '')}")
    run = subprocess.run([sys.executable, "-m", "quorvel_sdk.fast", "processes.tessaloom"],
                         capture_output=True, text=True, timeout=120, cwd=str(tmp_path), env=env)
    assert run.returncode == 1 and "Script exited with code: 0" in run.stdout
    assert run.stderr == ("processes.tessaloom: FileNotFoundError: "
                          "[Errno 2] No such file or directory: '/path/to/working/directory'\n")
    needs = launcher.DEMONSTRATIONS["processes.tessaloom"][1]
    assert "/path/to/working/directory" in needs and "below the current directory" in needs


# Runs the launcher after an import hook that raises `error` on the first search for
# `target` only: a library missing, or a Ctrl-C landing in that import, at the same moment on
# every machine.
HOOKED = r"""
import runpy, sys
target, error = sys.argv[1], eval(sys.argv[2])
class Once:
    def find_spec(self, name, path=None, module=None):
        if name == target:
            sys.meta_path.remove(self)
            raise error
sys.meta_path.insert(0, Once())
del sys.argv[1:3]
runpy.run_module("quorvel_sdk.fast", run_name="__main__", alter_sys=True)
"""

GOOD_KEY = "A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6"


@pytest.mark.parametrize("key, target, error, line", [
    # The key's own error names the variable and never shows the value.
    ("too-short!", "-", "None", "QUORVEL_PARAM_KEY must be 32 ASCII letters or digits"),
    (GOOD_KEY, "Crypto.Cipher", "ModuleNotFoundError(\"No module named 'Crypto'\", name='Crypto')",
     "No module named 'Crypto'"),
    (GOOD_KEY, "Crypto.Cipher", "RuntimeError('broken install')", "broken install"),
])
def test_a_load_failure_is_one_line_naming_the_module_and_its_error(key, target, error, line):
    env = dict(os.environ, QUORVEL_PARAM_KEY=key)
    run = subprocess.run([sys.executable, "-c", HOOKED, target, error, "args"],
                         capture_output=True, text=True, timeout=120, env=env)
    assert (run.returncode, run.stdout, run.stderr) == (1, "", f"quorvel_sdk.fast: cannot load args: {line}\n")


def test_ctrl_c_while_a_module_loads_is_one_line_and_status_130():
    run = subprocess.run([sys.executable, "-c", HOOKED, "Crypto.Cipher", "KeyboardInterrupt()", "args"],
                         capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout, run.stderr) == (130, "", "quorvel_sdk.fast: interrupted while loading args\n")
