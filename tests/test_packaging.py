"""The package as pip sees it: the wheel that a fresh clone builds, and what it declares.

The wheel is built once for this file from a clone of the checkout's committed state, as a
user's `pip wheel .` builds it (a few minutes of compiling): what set-up installed may come
from an earlier build or a working tree with changes, so it cannot stand in for it.
"""

import email.parser
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import zipfile

import pytest
from packaging.requirements import Requirement

import quorvel_sdk.fast

ROOT = pathlib.Path(__file__).resolve().parents[1]
CORE = "quorvel_sdk/fast/"


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    git = shutil.which("git")
    if git is None or not (ROOT / ".git").exists():
        pytest.skip("needs git and a git checkout")
    base = tmp_path_factory.mktemp("wheel")
    clone, dist = base / "clone", base / "dist"
    subprocess.run([git, "clone", "--quiet", str(ROOT), str(clone)], check=True, timeout=300)
    # Every core unless the caller set a limit (a shared machine), as set-up's build does.
    env = dict(os.environ)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 2))
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--quiet", "--disable-pip-version-check", "--no-build-isolation", "--no-deps",
                    "--wheel-dir", str(dist), str(clone)], check=True, env=env, timeout=3600)
    (built,) = dist.glob("*.whl")
    return zipfile.ZipFile(built), clone


def module_paths(names):
    """The extension modules among `names`, as package paths without the ABI tag."""
    return sorted(re.sub(r"\.[^./]+\.so$", "", name) for name in names if name.endswith(".so"))


def test_the_wheel_holds_the_core_and_nothing_of_the_kit(wheel):
    archive, clone = wheel
    names = [n for n in archive.namelist() if ".dist-info/" not in n]
    assert [n for n in names if not n.startswith(CORE)] == []
    assert not any(n.endswith((".cpp", ".hpp", ".pyc")) for n in names)
    # Every Python file of the package's source, and every module the package under test has.
    sources = sorted(str(p.relative_to(clone / "src")) for p in (clone / "src" / CORE).rglob("*.py"))
    assert sorted(n for n in names if n.endswith(".py")) == sources
    built = pathlib.Path(quorvel_sdk.fast.__file__).parent
    expected = module_paths(CORE + str(p.relative_to(built)) for p in built.rglob("*.so"))
    assert module_paths(names) == expected and len(expected) >= 20


def test_the_wheel_loads_beside_the_real_kit(wheel, tmp_path):
    archive, _ = wheel
    # The real kit owns quorvel_sdk/__init__.py; the core goes into the same folder beside it.
    kit = tmp_path / "site" / "quorvel_sdk"
    kit.mkdir(parents=True)
    (kit / "__init__.py").write_text("KIT = 'real'\n")
    archive.extractall(tmp_path / "site")
    code = ("import quorvel_sdk, quorvel_sdk.fast.algorithms.zov as zov; "
            "print(quorvel_sdk.KIT, zov.__file__.startswith(quorvel_sdk.__path__[0]))")
    env = dict(os.environ, PYTHONPATH=str(tmp_path / "site"))
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert (run.returncode, run.stdout) == (0, "real True\n"), run.stderr
    assert (kit / "__init__.py").read_text() == "KIT = 'real'\n"


def declared(archive):
    (metadata,) = [n for n in archive.namelist() if n.endswith(".dist-info/METADATA")]
    message = email.parser.Parser().parsestr(archive.read(metadata).decode())
    return [Requirement(line) for line in message.get_all("Requires-Dist") or []]


def canonical(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def set_up_pins(clone):
    """{distribution: version} of what set-up installs, from requirements.txt."""
    pins = {}
    for line in (clone / "requirements.txt").read_text().splitlines():
        line = line.split("#")[0].strip()
        if line:
            pin = Requirement(line)
            pins[canonical(pin.name)] = next(iter(pin.specifier)).version
    return pins


def test_declared_ranges_hold_the_pins_set_up_installs(wheel):
    archive, clone = wheel
    requirements = {canonical(r.name): r for r in declared(archive)}
    pins = set_up_pins(clone)
    for name, requirement in requirements.items():
        assert name in pins, f"{name} is declared but set-up does not install it"
        assert requirement.specifier.contains(pins[name]), f"{name}=={pins[name]} outside {requirement}"
    # The releases that removed what the modules use stay out, and so do those that need
    # transformers 5 or huggingface-hub 1 (every transformers 4 requires huggingface-hub<1):
    # pip cannot install both, and backtracks through every release of them before it fails.
    # peft stops where it starts following transformers 5 (from 0.22 it warns on import under
    # transformers 4).
    for name, first_excluded in [("transformers", "5.0.0"), ("trl", "0.20.0"), ("sentence-transformers", "6.0.0"),
                                 ("datasets", "5.1.0"), ("peft", "0.19.0")]:
        assert not requirements[name].specifier.contains(first_excluded), f"{requirements[name]} admits {first_excluded}"
    assert requirements["trl"].specifier.contains("0.19.9")


def closure(requirements):
    """The distributions that installing `requirements` brings, found in this environment."""
    from importlib import metadata

    seen, stack = set(), [(r.name, extra) for r in requirements for extra in {""} | r.extras]
    while stack:
        name, extra = stack.pop()
        if (canonical(name), extra) in seen:
            continue
        seen.add((canonical(name), extra))
        try:
            nested = metadata.requires(name) or []
        except metadata.PackageNotFoundError:
            continue
        for child in map(Requirement, nested):
            # The base requirements, and those of the extra asked for.
            if child.marker is None or child.marker.evaluate({"extra": extra}):
                stack += [(child.name, e) for e in {""} | child.extras]
    return {name for name, _ in seen}


def test_every_library_the_modules_load_is_declared(wheel):
    archive, clone = wheel
    # Loading every module (in a child: some have process-wide effects) shows what they import.
    code = """
import importlib, json, pathlib, sys
import quorvel_sdk.fast as fast
before = set(sys.modules)
root = pathlib.Path(fast.__file__).parent
for path in root.rglob("*.so"):
    importlib.import_module("quorvel_sdk.fast." + ".".join(path.relative_to(root).parts[:-1] + (path.name.split(".")[0],)))
print(json.dumps(sorted({name.split(".")[0] for name in set(sys.modules) - before} - set(sys.stdlib_module_names))))
"""
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    from importlib import metadata

    providers = metadata.packages_distributions()
    loaded = {canonical(dist) for name in json.loads(run.stdout.splitlines()[-1]) if name != "quorvel_sdk"
              for dist in providers.get(name, [])}
    # The call-time imports: source inspection's formatter and tool, the shell, Parquet files.
    loaded |= {"black", "ipython", "pipdeptree", "pyarrow"}
    # A library that a dependency loads only because this machine happens to have it
    # (cloud clients, compilers) is not ours to declare: only what set-up installs counts.
    loaded &= set(set_up_pins(clone))
    assert loaded - closure(declared(archive)) == set()


# What installs system packages, by the command word that does it.
SYSTEM_PACKAGE_MANAGERS = r"\b(apt-get|apt|aptitude|dpkg|dnf|yum|microdnf|rpm|zypper|apk|pacman|emerge|brew|port|snap|flatpak|pkg|nix-env)\b"
# How one script runs another: `bash x.sh`, `sh x.sh`, `. x.sh`, `source x.sh`, `./x.sh`.
RUNS_SCRIPT = re.compile(r"(?:^|[;&|(]\s*|\b(?:bash|sh|source)\s+|^\.\s+)([\w./-]+\.sh)\b")


def test_set_up_calls_no_system_package_manager():
    """Set-up changes nothing outside the Python environment it installs into: neither
    scripts/setup.sh nor a script it runs calls a system package manager."""
    seen, todo = set(), [ROOT / "scripts" / "setup.sh"]
    while todo:
        script = todo.pop()
        if script in seen:
            continue
        seen.add(script)
        for number, line in enumerate(script.read_text().splitlines(), 1):
            code = re.sub(r"(^|\s)#.*", "", line)  # the comment, not `$#` or `${#x[@]}`
            assert not re.search(SYSTEM_PACKAGE_MANAGERS, code), f"{script.relative_to(ROOT)}:{number}: {line}"
            for called in RUNS_SCRIPT.findall(code):
                todo.append(ROOT / called)
