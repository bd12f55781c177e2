"""The installed package: every dependency imports, and every extension module links
nothing but the C runtime and libgcc_s, and exports its PyInit_ symbol alone."""

import importlib
import pathlib
import re
import shutil
import subprocess
import sysconfig

import pytest

import quorvel_sdk.fast

DEPENDENCIES = [
    "torch", "transformers", "trl", "peft", "accelerate", "datasets", "tokenizers",
    "bitsandbytes", "rich", "tqdm", "pandas", "pyarrow", "numpy", "sklearn", "Crypto.Cipher.AES",
    "PIL", "black", "IPython", "pipdeptree", "zeus", "sentence_transformers", "onnxruntime",
]


@pytest.mark.parametrize("name", DEPENDENCIES)
def test_dependency_imports(name):
    importlib.import_module(name)


def test_trl_keeps_the_completion_only_collator():
    from trl import DataCollatorForCompletionOnlyLM  # noqa: F401


def extension_modules():
    root = pathlib.Path(quorvel_sdk.fast.__file__).parent
    return sorted(root.rglob("*.so"))


def test_modules_link_only_the_c_runtime_and_libgcc():
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf is not installed")
    modules = extension_modules()
    assert modules, "no extension module was built"
    for path in modules:
        dynamic = subprocess.run([readelf, "-d", str(path)], capture_output=True, text=True, check=True).stdout
        needed = [line.split("[")[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
        # libgcc_s runs glibc's forced unwind of a thread at exit; the modules' frames can
        # take part in it only when they use that same unwinder.
        assert "libgcc_s.so.1" in needed, f"{path.name} links libgcc statically"
        forbidden = [lib for lib in needed if lib.startswith(("libstdc++", "libtorch", "libssl", "libc10", "libpython"))]
        forbidden += [lib for lib in needed if lib.startswith("libgcc") and lib != "libgcc_s.so.1"]
        assert forbidden == [], f"{path.name} links {forbidden}"


def test_modules_export_their_init_function_alone():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    modules = extension_modules()
    assert modules, "no extension module was built"
    for path in modules:
        table = subprocess.run([nm, "-D", "--defined-only", str(path)], capture_output=True, text=True, check=True).stdout
        exported = [line.split()[-1] for line in table.splitlines() if line.strip()]
        assert exported == ["PyInit_" + path.name.split(".")[0]], (path.name, exported[:20], len(exported))


def test_cpp_sources_are_formatted():
    # The pinned formatter is installed beside this interpreter, which need not be on PATH.
    clang_format = shutil.which("clang-format", path=sysconfig.get_path("scripts")) or shutil.which("clang-format")
    if clang_format is None:
        pytest.skip("clang-format is not installed")
    root = pathlib.Path(__file__).resolve().parents[1]
    sources = sorted(p for p in (root / "src" / "cpp").rglob("*") if p.suffix in (".c", ".cpp", ".hpp"))
    run = subprocess.run([clang_format, "--dry-run", "--Werror", *map(str, sources)],
                         capture_output=True, text=True, cwd=root)
    assert run.returncode == 0, "run clang-format -i on:\n" + "\n".join(
        sorted({line.split(":")[0] for line in run.stderr.splitlines() if ": error:" in line}))


# Strings, characters and comments, blanked before braces are counted (line breaks kept).
_CPP_NOISE = re.compile(r'R"(\w*)\((?:.|\n)*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|/\*(?:.|\n)*?\*/|//[^\n]*')
# A line that cannot open a function's header.
_NOT_A_HEADER = re.compile(r"\s*(?:$|[#{}()*]|(?:if|for|while|switch|return|else|do|try|catch|case|namespace|struct"
                           r"|class|enum|union|extern|using|typedef|static_assert|public|private|protected|default)\b)")


def long_functions(text, limit):
    """(first line, lines) of each function or method whose definition, from the first line of
    its header to its closing brace, runs over `limit` lines, as clang-format lays code out."""
    lines = _CPP_NOISE.sub(lambda m: "\n" * m.group(0).count("\n"), text).splitlines()
    found, i = [], 0
    while i < len(lines):
        j = i
        while j < len(lines) and not re.search("[{;]", lines[j]):
            j += 1
        head = " ".join(lines[i:j + 1]).split("{")[0]
        if (_NOT_A_HEADER.match(lines[i]) or j == len(lines) or ";" in head or "(" not in head
                or re.search(r"=\s*$|\b(?:namespace|class|struct)\b", head)):
            i += 1
            continue
        depth, k = 0, j
        while True:
            depth += lines[k].count("{") - lines[k].count("}")
            if depth <= 0 or k + 1 == len(lines):
                break
            k += 1
        if k - i + 1 > limit:
            found.append((i + 1, k - i + 1))
        i = k + 1
    return found


def test_cpp_functions_stay_at_80_lines_or_fewer():
    root = pathlib.Path(__file__).resolve().parents[1]
    long = {str(p.relative_to(root)): found for p in sorted((root / "src" / "cpp").rglob("*"))
            if p.suffix in (".c", ".cpp", ".hpp") and (found := long_functions(p.read_text(), 80))}
    assert not long, "(first line, lines) of each function over 80 lines: " + repr(long)
