"""Source inspection's functions behave as the Python functions they stand for: their
signatures, their frames in tracebacks, the builtins and exception state their code sees,
isinstance as Python answers it, and first calls from two threads at once."""

import ast
import builtins
import inspect
import subprocess
import sys
import traceback
from unittest import mock

import pytest

from quorvel_sdk.fast import inspect as qi

SIGNATURES = [
    ("get_ipython_imports", "()", {}),
    ("get_full_source_with_imports", "(obj: 'Any') -> 'str'", {"obj": "Any", "return": "str"}),
    ("load_code_from_string", "(source_code: 'str', function_name: 'str') -> 'Any'",
     {"source_code": "str", "function_name": "str", "return": "Any"}),
    ("get_function_dependencies", "(tree: 'ast.Module', func_name: 'str') -> 'set'",
     {"tree": "ast.Module", "func_name": "str", "return": "set"}),
    ("remove_unused_imports", "(tree: 'ast.Module', needed_functions: 'set')",
     {"tree": "ast.Module", "needed_functions": "set"}),
    ("get_cleaned_module_source", "(obj: 'Any') -> 'Tuple[str, str, str]'",
     {"obj": "Any", "return": "Tuple[str, str, str]"}),
    ("find_dependencies", "(code_file: 'str') -> 'List[Package]'",
     {"code_file": "str", "return": "List[Package]"}),
    ("hash_code_by_ast", "(source_code: 'str') -> 'str'", {"source_code": "str", "return": "str"}),
]


def test_signatures_and_annotations():
    for name, signature, annotations in SIGNATURES:
        function = getattr(qi, name)
        assert str(inspect.signature(function)) == signature, name
        assert function.__annotations__ == annotations, name
    # bound in this order, after every name the module imports
    functions = [name for name in vars(qi) if name in {row[0] for row in SIGNATURES}]
    assert functions == [row[0] for row in SIGNATURES]


@pytest.mark.parametrize(
    "call, error, entry",
    [
        (lambda: qi.load_code_from_string("", "f"), ValueError, "load_code_from_string"),
        (lambda: qi.hash_code_by_ast("("), SyntaxError, "hash_code_by_ast"),
        (lambda: qi.get_function_dependencies(None, "f"), AttributeError, "get_function_dependencies"),
        (lambda: qi.remove_unused_imports(ast.parse(""), []), TypeError, "remove_unused_imports"),
    ],
)
def test_errors_leave_through_a_frame_named_after_the_entry_point(call, error, entry):
    with pytest.raises(error) as info:
        call()
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert names[names.index("<lambda>") + 1] == entry


def test_load_failure_context_keeps_its_traceback():
    with pytest.raises(SyntaxError) as info:
        qi.load_code_from_string("def f(:", "f")
    context = info.value.__context__
    assert type(context) is SyntaxError and context.__traceback__ is not None
    assert "parse" in [frame.name for frame in traceback.extract_tb(context.__traceback__)]


@pytest.mark.parametrize(
    "call, expected",
    [("load(S, 'f')()", "2"), ("shell_imports()", [])],
)
def test_a_caller_without_builtins(call, expected, capsys):
    # The code the module runs, and the imports it makes, use the builtins module.
    namespace = {
        "__builtins__": {},
        "load": qi.load_code_from_string,
        "shell_imports": qi.get_ipython_imports,
        "S": "import json\ndef f():\n    return json.dumps(len('ab'))\n",
    }
    exec(f"result = {call}", namespace)
    assert namespace["result"] == expected
    assert capsys.readouterr().out == ""
    if call.startswith("load"):
        loaded = qi.load_code_from_string(namespace["S"], "f")
        assert loaded.__globals__["__builtins__"] is builtins.__dict__


def _timed_out(*args, **kwargs):
    raise subprocess.TimeoutExpired("pipdeptree", 1)


@pytest.mark.parametrize(
    "call, error, prefix",
    [
        (lambda tmp: qi.find_dependencies(str(tmp / "missing.py")), FileNotFoundError,
         "Warning: Error finding dependencies: "),
        (lambda tmp: qi.find_dependencies(_write(tmp, "import numpy\n")), subprocess.TimeoutExpired,
         "Warning: Error running pipdeptree: "),
        (lambda tmp: qi.get_ipython_imports(), ImportError, "Warning: Error getting IPython imports: "),
        (lambda tmp: qi.get_full_source_with_imports(tmp / "missing.py"), TypeError,
         "Warning: Error getting source code: "),
    ],
)
def test_guards_print_while_the_error_is_handled(call, error, prefix, tmp_path, monkeypatch):
    seen = []

    def spy(text):
        seen.append((text, sys.exc_info()))

    monkeypatch.setattr(qi, "print", spy, raising=False)
    monkeypatch.setattr(subprocess, "run", _timed_out)
    monkeypatch.setitem(sys.modules, "IPython", None)
    try:
        call(tmp_path)
    except TypeError:
        pass  # the last-resort source lookup raises too
    [(text, (etype, value, trace))] = seen
    assert isinstance(value, error) and etype is type(value) and trace is value.__traceback__
    assert text == prefix + str(value)
    assert sys.exc_info() == (None, None, None)


def _write(tmp, text):
    path = tmp / "code.py"
    path.write_text(text, encoding="utf-8")
    return str(path)


def test_node_classes_are_tested_as_isinstance_does():
    # A stand-in whose __class__ is FunctionDef counts as a function definition.
    stand_in = mock.MagicMock(spec=ast.FunctionDef)
    stand_in.name = "g"
    tree = ast.parse("def f():\n    return g()\n")
    tree.body.append(stand_in)
    assert qi.get_function_dependencies(tree, "f") == {"f", "g"}
    assert qi.get_function_dependencies(tree, "g") == {"g"}


THREADS_SCRIPT = r"""
import ast, builtins, threading, time
from quorvel_sdk.fast import inspect as qi

original_import = builtins.__import__

def slow_import(*args, **kwargs):
    time.sleep(0.01)  # lets the other thread run in the middle of any import
    return original_import(*args, **kwargs)

builtins.__import__ = slow_import

start = threading.Barrier(2)

def dependencies():
    start.wait()
    qi.get_function_dependencies(ast.parse("def f(): pass"), "f")

def prune():
    start.wait()
    qi.remove_unused_imports(ast.parse("import os\ndef f(): pass"), {"f"})

threads = [threading.Thread(target=dependencies, daemon=True),
           threading.Thread(target=prune, daemon=True)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(timeout=30)
print("alive" if any(thread.is_alive() for thread in threads) else "done")
"""


def test_first_calls_from_two_threads_while_imports_release_the_lock():
    try:
        run = subprocess.run([sys.executable, "-c", THREADS_SCRIPT], capture_output=True, text=True,
                             timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the two first calls deadlocked")
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "done"
