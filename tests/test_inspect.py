"""Source inspection: stored functions compiled back, fingerprints, minimal sources,
shell imports and installed-package discovery."""

import ast
import builtins
import hashlib
import importlib
import json
import linecache
import os
import pathlib
import subprocess
import sys
import sysconfig
import textwrap
import types
from importlib import metadata

import numpy
import pytest

from quorvel_sdk.fast import inspect as qi


def src(text):
    return textwrap.dedent(text).lstrip("\n")


LOAD_SCRIPT = r"""
import importlib.metadata, inspect, sys, typing, json
from quorvel_sdk.fast import inspect as qi
from quorvel_sdk.dto.preprocessor import Package
names = [k for k in vars(qi) if not k.startswith("__")]
print(json.dumps({
    "names": names,
    "stdlib_inspect": qi.inspect is inspect and qi.Package is Package and qi.Tuple is typing.Tuple
    and qi.packages_distributions is importlib.metadata.packages_distributions,
    "ipython": "IPython" in sys.modules,
    "docs": {k: getattr(qi, k).__doc__ for k in ("load_code_from_string", "hash_code_by_ast")},
}))
"""


def test_module_load_bindings():

    run = subprocess.run([sys.executable, "-c", LOAD_SCRIPT], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    assert out["names"] == [
        "inspect", "ast", "hashlib", "black", "builtins", "Tuple", "List", "Dict", "Any", "Optional",
        "json", "subprocess", "re", "packages_distributions", "Package", "get_ipython_imports",
        "get_full_source_with_imports",
        "load_code_from_string", "get_function_dependencies", "remove_unused_imports",
        "get_cleaned_module_source", "find_dependencies", "hash_code_by_ast",
    ]
    assert out["stdlib_inspect"] and not out["ipython"]
    assert out["docs"] == {
        "load_code_from_string": "Load a function from a string of source code.",
        "hash_code_by_ast": "Returns a SHA256 hash of the AST (structure only) of the given source_code.",
    }


# ---------------------------------------------------------------- load_code_from_string

RECIPE = src(
    '''
    """Recipe preprocessor."""
    import json
    from os import path as p, sep

    LIMIT = 3

    def helper(x):
        return x

    def preprocess(row, k=2):
        import math
        return json.dumps([p.basename("a/b"), sep, math.floor(k * 1.5), row])

    def preprocess(row):
        return "second"

    if __name__ == "__main__":
        raise SystemExit("module-level code must not run")
    '''
)


def test_load_keeps_imports_and_first_definition_only():
    fn = qi.load_code_from_string(RECIPE, "preprocess")
    assert fn("r") == '["b", "/", 3, "r"]'
    g = fn.__globals__
    assert fn.__module__ == "builtins" and g["__name__"] == "builtins"
    assert g["print"] is builtins.print and "__builtins__" in g
    assert {"json", "p", "sep", "preprocess"} <= set(g)
    assert "helper" not in g and "LIMIT" not in g
    # by keyword, and every call is a new function with its own namespace
    again = qi.load_code_from_string(source_code=RECIPE, function_name="preprocess")
    assert again is not fn and again.__globals__ is not g


def test_loaded_function_misses_helpers_and_keeps_globals_private():
    text = src(
        """
        LIMIT = 3
        def helper():
            return 1
        def uses_helper():
            return helper()
        def uses_constant():
            return LIMIT
        def sets_global():
            global print
            print = None
            return print
        """
    )
    with pytest.raises(NameError, match="'helper'"):
        qi.load_code_from_string(text, "uses_helper")()
    with pytest.raises(NameError, match="'LIMIT'"):
        qi.load_code_from_string(text, "uses_constant")()
    fn = qi.load_code_from_string(text, "sets_global")
    assert fn() is None and builtins.print is not None


@pytest.mark.parametrize(
    "text",
    [
        "",
        "async def f():\n    pass\n",
        "class f:\n    pass\n",
        "def g():\n    def f():\n        pass\n",
        "if True:\n    def f():\n        pass\n",
        "f = lambda: 1\n",
    ],
)
def test_load_not_a_top_level_function(text):
    with pytest.raises(ValueError) as info:
        qi.load_code_from_string(text, "f")
    assert str(info.value) == "Function 'f' not found in source code."


@pytest.mark.parametrize(
    "text, etype, message, ctype",
    [
        ("def f(:\n", SyntaxError, "Failed to parse source code: invalid syntax (<unknown>, line 1)",
         SyntaxError),
        ("def f():\nreturn 1\n", SyntaxError,
         "Failed to parse source code: expected an indented block after function definition "
         "on line 1 (<unknown>, line 2)", IndentationError),
        ("import os\nfrom __future__ import annotations\ndef f():\n    pass\n", SyntaxError,
         "Failed to compile function 'f': from __future__ imports must occur at the beginning "
         "of the file (<ast>, line 2)", SyntaxError),
        ("@missing_decorator\ndef f():\n    pass\n", RuntimeError,
         "Error executing function 'f': name 'missing_decorator' is not defined", NameError),
        ("def f(x=DEFAULT):\n    pass\n", RuntimeError,
         "Error executing function 'f': name 'DEFAULT' is not defined", NameError),
        ("import quorvel_no_such_module\ndef f():\n    pass\n", RuntimeError,
         "Error executing function 'f': No module named 'quorvel_no_such_module'",
         ModuleNotFoundError),
        ("from . import sibling\ndef f():\n    pass\n", RuntimeError,
         "Error executing function 'f': attempted relative import with no known parent package",
         ImportError),
    ],
)
def test_load_failures_carry_the_caught_error_as_context(text, etype, message, ctype):
    with pytest.raises(etype) as info:
        qi.load_code_from_string(text, "f")
    err = info.value
    assert type(err) is etype and str(err) == message
    assert type(err.__context__) is ctype
    assert err.__cause__ is None and not err.__suppress_context__


def test_load_context_is_the_caught_error_inside_a_callers_except_block():
    try:
        raise KeyError("caller's own")
    except KeyError:
        with pytest.raises(SyntaxError) as info:
            qi.load_code_from_string("def (", "f")
    assert type(info.value.__context__) is SyntaxError


@pytest.mark.parametrize("decorator", ["lambda f: None", "lambda f: 0"])
def test_load_false_result_is_not_loaded(decorator):
    text = f"@({decorator})\ndef f():\n    pass\n"
    with pytest.raises(ValueError) as info:
        qi.load_code_from_string(text, "f")
    assert str(info.value) == "Function 'f' was not successfully loaded."


@pytest.mark.parametrize(
    "text, etype",
    [
        ("def f(x=(_ for _ in ()).throw(KeyboardInterrupt())):\n    pass\n", KeyboardInterrupt),
        ("import sys\n@sys.exit\ndef f():\n    pass\n", SystemExit),
    ],
)
def test_load_interrupts_pass_unchanged(text, etype):
    with pytest.raises(etype) as info:
        qi.load_code_from_string(text, "f")
    assert info.value.__context__ is None


@pytest.mark.parametrize(
    "args, name",
    [((b"def f(): pass", "f"), "source_code"), (("def f(): pass", None), "function_name"),
     ((type("S", (str,), {})("x"), "f"), "source_code")],
)
def test_load_argument_types(args, name):
    with pytest.raises(TypeError) as info:
        qi.load_code_from_string(*args)
    expected = f"Argument '{name}' has incorrect type (expected str, got {type(args[name == 'function_name']).__name__})"
    assert str(info.value) == expected


# ---------------------------------------------------------------- hash_code_by_ast


@pytest.mark.parametrize(
    "a, b",
    [
        ("x = 1\ny = [1, 2]\n", "# comment\nx=1\n\n\ny = [\n    1,\n        2,\n]  # tail\n"),
        ("if a:\n    b = (c)\n", "if a:\n        b = c\n"),
        ("s = 'text'", 's = "text"'),
        ("n = 16", "n = 0x10"),
        ("f = 1.0", "f = 1."),
    ],
)
def test_hash_ignores_layout_and_literal_spelling(a, b):
    assert qi.hash_code_by_ast(a) == qi.hash_code_by_ast(b)


@pytest.mark.parametrize(
    "a, b",
    [
        ("s = 'text'", "s = u'text'"),
        ("x = 1", "y = 1"),
        ("x = 1", "x = 2"),
        ("x = True", "x = 1"),
        ("def f(a):\n    pass\n", "def f(b):\n    pass\n"),
        ('def f():\n    "doc"\n', 'def f():\n    "other doc"\n'),
        ("a = 1\nb = 2\n", "b = 2\na = 1\n"),
        ("a = 1\n", "a = 1\nb = 2\n"),
    ],
)
def test_hash_follows_structure(a, b):
    assert qi.hash_code_by_ast(a) != qi.hash_code_by_ast(b)


def test_hash_is_the_host_dump_digest():

    text = pathlib.Path(ast.__file__).read_text(encoding="utf-8")
    for source in (text, ""):
        dump = ast.dump(ast.parse(source), include_attributes=False)
        assert qi.hash_code_by_ast(source_code=source) == hashlib.sha256(dump.encode()).hexdigest()


def test_hash_errors():
    with pytest.raises(IndentationError):
        qi.hash_code_by_ast("  x = 1\ny = 2\n")
    for bad in (b"x = 1", None, type("S", (str,), {})("x")):
        with pytest.raises(TypeError, match=r"^Argument 'source_code' has incorrect type \(expected str"):
            qi.hash_code_by_ast(bad)


# ---------------------------------------------------------------- dependency closure

CALLS = src(
    """
    import functools

    def entry(x):
        @functools.lru_cache(maxsize=deco_size())
        def inner():
            return [lambda: via_lambda()]
        obj.attr_call()
        module.helper()
        map(passed_only, x)
        return first(x) + entry(x) + Klass()

    def first(x):
        return second(x)

    def second(x):
        return first(x)

    def deco_size():
        return 2

    def via_lambda():
        return 0

    def passed_only(x):
        return x

    def helper():
        return 0

    def attr_call():
        return 0

    class Klass:
        pass

    def twice():
        return first(1)

    def twice():
        return helper()

    async def coro():
        return first(1)
    """
)


@pytest.mark.parametrize(
    "name, expected",
    [
        ("entry", {"entry", "first", "second", "deco_size", "via_lambda"}),
        ("second", {"first", "second"}),
        ("twice", {"twice", "helper"}),  # the last definition of a name counts
        ("coro", set()),
        ("Klass", set()),
        ("inner", set()),
        ("absent", set()),
    ],
)
def test_function_dependencies(name, expected):
    tree = ast.parse(CALLS)
    before = ast.dump(tree)
    result = qi.get_function_dependencies(tree, func_name=name)
    assert type(result) is set and result == expected
    assert ast.dump(tree) == before


def test_tree_walks_follow_a_replaced_ast_walk(monkeypatch):
    walked = []

    def counting_walk(node):
        walked.append(node)
        return ast.walk(node)

    replaced = types.ModuleType("ast")
    replaced.__dict__.update(vars(ast))
    replaced.walk = counting_walk
    monkeypatch.setattr(qi, "ast", replaced)
    tree = ast.parse(CALLS)
    assert qi.get_function_dependencies(tree, "second") == {"first", "second"}
    assert [node.name for node in walked] == ["second", "first"]


def test_tree_walk_reads_fields_after_a_getter_replaced_the_node_dict():
    class ReplacesDict:
        def __get__(self, node, owner):
            if node is not None:
                node.__dict__ = {}  # frees the dict that held the node's fields
            return None

    class Node(ast.AST):
        _fields = ("a", "b", "c")
        b = ReplacesDict()

    node = Node()
    node.a = ast.Name(id="x")
    node.c = ast.Call(func=ast.Name(id="g"), args=[], keywords=[])
    tree = ast.parse("def f():\n    pass\ndef g():\n    pass\n")
    tree.body[0].body.append(ast.Expr(node))
    # as ast.walk sees it: `c` went with the replaced dict, so the call of g is not reached
    assert qi.get_function_dependencies(tree, "f") == {"f"}


# ---------------------------------------------------------------- import pruning

IMPORTS = src(
    """
    import os.path
    import sys, json as j
    import numpy as np
    from typing import List, Dict
    from collections import *
    from __future__ import annotations
    from . import sibling as sib
    from .pkg import a as x, b as x
    """
)


def pruned_imports(body, needed):
    tree = ast.parse(IMPORTS + src(body))
    qi.remove_unused_imports(tree, needed)
    return [ast.unparse(node) for node in tree.body if isinstance(node, (ast.Import, ast.ImportFrom))]


@pytest.mark.parametrize(
    "body, needed, expected",
    [
        ("def f():\n    return os.path.join('a')\n", {"f"}, ["import os.path", "from collections import *"]),
        # `import os.path` binds `os`: a function using only `os` still needs it
        ("def f():\n    return os.getcwd()\n", {"f"}, ["import os.path", "from collections import *"]),
        ("def f():\n    return np.zeros(1)\n", {"f"}, ["import numpy as np", "from collections import *"]),
        ("def f():\n    return numpy\n", {"f"}, ["import numpy as np", "from collections import *"]),
        ("def f(x: List):\n    j = 1\n    return sys\n", {"f"},
         ["import sys, json as j", "from typing import List", "from collections import *"]),
        ("def f():\n    return List, Dict, annotations\n", {"f"},
         ["from typing import List, Dict", "from collections import *", "from __future__ import annotations"]),
        ("def f():\n    return sib, x\n", {"f"},
         ["from collections import *", "from . import sibling as sib", "from .pkg import b as x"]),
        # parameters, strings, chains on calls and unneeded code do not count
        ("def f(np, sys):\n    return 'os.path' + g().os.sys\n"
         "def g():\n    return j\nclass K:\n    x = List\nY = Dict\n", {"f"}, ["from collections import *"]),
        ("def f():\n    return sys\n", set(), ["from collections import *"]),
    ],
)
def test_remove_unused_imports(body, needed, expected):
    assert pruned_imports(body, needed) == expected


def test_prune_keeps_other_statements_and_nested_imports():
    tree = ast.parse(
        src(
            """
            import json
            import sys
            X = 1
            def f():
                import sys
                return json
            def f():
                return X
            """
        )
    )
    original = tree.body
    alias = original[0].names[0]
    qi.remove_unused_imports(tree=tree, needed_functions={"f"})
    assert [type(n).__name__ for n in tree.body] == ["Import", "Assign", "FunctionDef", "FunctionDef"]
    assert tree.body[0] is not original[0] and tree.body[0].names[0] is alias
    assert not hasattr(tree.body[0], "lineno")
    assert tree.body[2] is original[3] and isinstance(tree.body[2].body[0], ast.Import)


def test_prune_leaves_body_alone_without_imports_or_on_failure():
    tree = ast.parse("def f():\n    pass\n")
    body = tree.body
    qi.remove_unused_imports(tree, {"f"})
    assert tree.body is body

    tree = ast.parse("import os\ndef f():\n    return os\n")
    body = tree.body
    del tree.body[1].body[0].value.id  # a node of unexpected shape in a needed function
    with pytest.raises(AttributeError):
        qi.remove_unused_imports(tree, {"f"})
    assert tree.body is body and len(body) == 2


@pytest.mark.parametrize(
    "call, name, expected",
    [
        (lambda: qi.get_function_dependencies(ast.parse(""), b"f"), "func_name", "bytes"),
        (lambda: qi.remove_unused_imports(ast.parse(""), frozenset()), "needed_functions", "frozenset"),
        (lambda: qi.remove_unused_imports(ast.parse(""), ["f"]), "needed_functions", "list"),
        (lambda: qi.remove_unused_imports(ast.parse(""), None), "needed_functions", "NoneType"),
    ],
)
def test_tree_function_argument_types(call, name, expected):
    with pytest.raises(TypeError) as info:
        call()
    wanted = "set" if name == "needed_functions" else "str"
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected {wanted}, got {expected})"


# ---------------------------------------------------------------- minimal source extraction

MODULE = src(
    '''
    import os.path
    import json, sys
    from typing import List, Dict
    from collections import *

    LIMIT = 3


    class Helper:
        def run(self):
            return LIMIT

        async def arun(self):
            return 1


    """The module's first string, after the imports."""


    def third():
        return json.dumps([1])  # comment is lost


    def second():
        return third()


    def first(items: List[int]):
        return [second()] + items


    def process(row):
        import math
        def nested():
            return 1
        return first([math.floor(row)]) + [other(), os.getcwd(), nested()]


    def other():
        return 2


    def other():
        return 3


    """A second string: dropped."""


    async def acoro():
        return 1


    as_lambda = lambda: 1


    def unused():
        return sys.argv
    '''
)


@pytest.fixture
def user_module(tmp_path, monkeypatch):
    (tmp_path / "user_recipe.py").write_text(MODULE, encoding="utf-8")
    monkeypatch.syspath_prepend(str(tmp_path))

    module = importlib.import_module("user_recipe")
    yield module

    sys.modules.pop("user_recipe", None)


def test_cleaned_source_keeps_closure_imports_and_first_string(user_module):
    file_path, name, code = qi.get_cleaned_module_source(user_module.process)
    assert (file_path, name) == (user_module.__file__, "process")
    assert code == src(
        '''
        import os.path
        import json
        from typing import List
        from collections import *

        "The module's first string, after the imports."


        def third():
            return json.dumps([1])


        def second():
            return third()


        def first(items: List[int]):
            return [second()] + items


        def process(row):
            import math

            def nested():
                return 1

            return first([math.floor(row)]) + [other(), os.getcwd(), nested()]


        def other():
            return 2


        def other():
            return 3
        '''
    )
    # The stored text loads back; only the named function and the imports come to life.
    fn = qi.load_code_from_string(code, "process")
    with pytest.raises(NameError, match="'first'"):
        fn(1.5)


@pytest.mark.parametrize(
    "pick, shown",
    [
        (lambda m: m.Helper.run, "Helper.run"),
        (lambda m: m.Helper.arun, "Helper.arun"),
        (lambda m: m.acoro, "acoro"),
        (lambda m: m.as_lambda, "<lambda>"),
        (lambda m: m.Helper, "Helper"),
    ],
)
def test_cleaned_source_refuses_what_is_not_a_top_level_def(user_module, pick, shown):
    with pytest.raises(ValueError) as info:
        qi.get_cleaned_module_source(pick(user_module))
    assert str(info.value) == (
        f"Cannot extract the source of '{shown}': only a plain top-level function (def) "
        "of its module or shell cell can be extracted."
    )


def test_cleaned_source_refuses_a_nested_function_with_a_top_level_namesake(tmp_path, monkeypatch):
    (tmp_path / "shadowing.py").write_text(
        "def outer():\n    def helper():\n        return 1\n    return helper\n\n"
        "def helper():\n    return 2\n",
        encoding="utf-8",
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    import shadowing

    with pytest.raises(ValueError, match="'outer.<locals>.helper'"):
        qi.get_cleaned_module_source(shadowing.outer())
    assert qi.get_cleaned_module_source(shadowing.helper)[2] == "def helper():\n    return 2\n"


def test_cleaned_source_for_code_without_a_file(monkeypatch):
    class NoFile:
        @staticmethod
        def getfile(obj):
            raise TypeError("built-in")

    typed = types.SimpleNamespace(__name__="typed")  # no __qualname__: the name stands
    monkeypatch.setattr(qi, "inspect", NoFile)
    monkeypatch.setattr(qi, "get_full_source_with_imports",
                        lambda obj: "import os, re\n\ndef typed(x):\n    return re.escape(x)\n")
    assert qi.get_cleaned_module_source(obj=typed) == (
        "<ipython-input>", "typed", "import re\n\n\ndef typed(x):\n    return re.escape(x)\n"
    )


# ---------------------------------------------------------------- full source and shell imports


def test_full_source_of_a_file_function_is_the_whole_file(user_module, capsys):
    assert qi.get_full_source_with_imports(user_module.third) == MODULE
    assert capsys.readouterr().out == ""


def test_full_source_falls_back_to_own_source_when_file_unreadable(tmp_path, monkeypatch, capsys):
    # Declared latin-1: the host finds the source, the UTF-8 read of the file fails.
    (tmp_path / "latin_recipe.py").write_bytes(
        b"# -*- coding: latin-1 -*-\nX = '\xe9'\n\ndef fn():\n    return 1\n"
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    import latin_recipe

    assert qi.get_full_source_with_imports(latin_recipe.fn) == "def fn():\n    return 1\n"
    out = capsys.readouterr().out
    assert out.startswith("Warning: Error getting source code: 'utf-8' codec can't decode")


def test_full_source_of_an_object_without_source(capsys):
    with pytest.raises(TypeError) as info:
        qi.get_full_source_with_imports("text")
    assert capsys.readouterr().out == (
        "Warning: Error getting source code: module, class, method, function, traceback, "
        "frame, or code object was expected, got str\n"
    )
    assert type(info.value.__context__) is TypeError and info.value.__context__ is not info.value


@pytest.mark.parametrize("lines, expected_prefix", [([], ""), (["import a", "import b"], "import a\nimport b\n\n")])
def test_full_source_of_a_shell_cell(monkeypatch, lines, expected_prefix):

    name = "<ipython-input-7-0a1b2c3d4e5f>"
    text = "def cell_fn():\n    return 1\n"
    linecache.cache[name] = (len(text), None, text.splitlines(True), name)
    namespace = {}
    exec(compile(text, name, "exec"), namespace)
    # found through the module's own name at each call
    monkeypatch.setattr(qi, "get_ipython_imports", lambda: lines)
    try:
        assert qi.get_full_source_with_imports(namespace["cell_fn"]) == expected_prefix + text
    finally:
        linecache.cache.pop(name, None)


def test_shell_imports_without_shell_or_without_ipython(monkeypatch, capsys):
    assert qi.get_ipython_imports() == []
    assert capsys.readouterr().out == ""

    monkeypatch.setitem(sys.modules, "IPython", None)
    assert qi.get_ipython_imports() == []
    assert capsys.readouterr().out.startswith("Warning: Error getting IPython imports: import of IPython halted")


# The module looks for the tool in the interpreter's scripts folder first: tests that use
# the stand-in point that folder at it (os.environ["QI_TOOL_DIR"]), here for a child.
SCRIPTS_AT_STAND_IN = r'''
import os, sysconfig
_get_path = sysconfig.get_path
sysconfig.get_path = lambda name, *a, **k: os.environ["QI_TOOL_DIR"] if name == "scripts" else _get_path(name, *a, **k)
'''

SHELL_SCRIPT = SCRIPTS_AT_STAND_IN + r'''
import json, sys
from IPython.core.interactiveshell import InteractiveShell

from quorvel_sdk.fast import inspect as qi

assert "IPython" in sys.modules  # the shell itself; the module did not need it
shell = InteractiveShell.instance()
for cell in [
    "import json, typing as t\nfrom typing import List as L, Any",
    "from ..utils import x",
    "from . import x",
    "def broken(:",
    "import json, typing as t",
    "import numpy\nfrom numpy.random import Generator",
    "def shell_fn(x):\n    return json.dumps(str(L[int]))\n",
    "if False:\n    import sqlite3.dbapi2",
]:
    shell.run_cell(cell, store_history=True)
fn = shell.user_ns["shell_fn"]
lines = qi.get_ipython_imports()
print(json.dumps({
    "lines": lines,
    "full": qi.get_full_source_with_imports(fn),
    "cleaned": qi.get_cleaned_module_source(fn),
    "packages": sorted(p.name for p in qi.find_dependencies("<ipython-input-3-x>")),
    "loaded": qi.load_code_from_string(qi.get_cleaned_module_source(fn)[2], "shell_fn")(1),
}))
'''


def test_real_ipython_shell(tool):

    run = subprocess.run([sys.executable, "-c", SHELL_SCRIPT], capture_output=True, text=True,
                         env=tool.env, cwd=tool.dir)
    assert run.returncode == 0, run.stderr

    out = json.loads(run.stdout.splitlines()[-1])
    lines = out["lines"]
    assert len(lines) == len(set(lines))
    assert {"import json", "import typing as t", "import typing", "from typing import List as L, Any",
            "from ..utils import x", "import numpy", "import sqlite3.dbapi2"} <= set(lines)
    assert not any(line.startswith("from . import") or "broken" in line for line in lines)
    assert not any(line.startswith(("import numpy.", "import _")) for line in lines)

    source = "def shell_fn(x):\n    return json.dumps(str(L[int]))\n"
    head, _, tail = out["full"].partition("\n\n")
    assert tail == source and set(head.split("\n")) == set(lines)

    file_path, name, code = out["cleaned"]
    assert file_path.startswith("<ipython-input-") and name == "shell_fn"
    imports, _, body = code.partition("\n\n\n")
    assert sorted(imports.split("\n")) == ["from typing import List as L", "import json"]
    assert body == source and out["loaded"] == '"typing.List[int]"'

    # the distributions of the namespace's packages and of the latest cell's imports, one
    # tool run; the standard library has none
    assert {"numpy", "ipython"} <= set(out["packages"])
    assert not {"json", "typing", "sqlite3", "utils"} & set(out["packages"])
    assert len(tool.calls()) == 1


# ---------------------------------------------------------------- installed-package discovery

TOOL = r'''#!{python}
import json, os, sys
with open(os.environ["QI_TOOL_LOG"], "a") as log:
    log.write(json.dumps(sys.argv[1:]) + "\n")
mode = os.environ.get("QI_TOOL_MODE", "echo")
if mode.startswith("echo"):
    print(json.dumps([{{"package": {{"package_name": n, "installed_version": "1." + str(i), "key": n}},
                       "dependencies": [{{"package_name": "dep-" + n}}, {{"package_name": "z"}}]}}
                      for i, n in enumerate(sorted(sys.argv[3].split(",")))]))
    sys.exit(2 if mode == "echo-fail" else 0)
if mode == "empty":
    print("[]")
if mode == "bad-item":
    print('[{{"package": {{}}}}]')
'''


@pytest.fixture
def tool(tmp_path, monkeypatch):
    """A stand-in pipdeptree in the interpreter's scripts folder that logs its arguments."""

    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    script = bin_dir / "pipdeptree"
    script.write_text(TOOL.format(python=sys.executable))
    script.chmod(0o755)
    log = tmp_path / "calls.jsonl"
    monkeypatch.setenv("QI_TOOL_DIR", str(bin_dir))
    real_get_path = sysconfig.get_path
    monkeypatch.setattr(sysconfig, "get_path",
                        lambda name, *a, **k: str(bin_dir) if name == "scripts" else real_get_path(name, *a, **k))
    monkeypatch.setenv("QI_TOOL_LOG", str(log))
    env = dict(os.environ)
    calls = lambda: [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
    return types.SimpleNamespace(dir=str(tmp_path), bin=str(bin_dir), env=env, calls=calls,
                                 mode=lambda m: monkeypatch.setenv("QI_TOOL_MODE", m))


def write(tmp_path, text, name="code.py"):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return str(path)


# Import names as written; the tool is asked about the distributions that provide them.
IMPORTING = "import numpy.linalg, json\nfrom .PIL import x\nfrom . import y\ndef f():\n    import sklearn.svm\n"


@pytest.mark.parametrize("mode", ["echo", "echo-fail"])
def test_dependencies_from_tool_output(tool, tmp_path, capsys, mode):
    tool.mode(mode)
    packages = qi.find_dependencies(write(tmp_path, IMPORTING))
    [argv] = tool.calls()
    # the tool answers for the environment of the interpreter that asks
    assert argv[:2] == ["--json", "--packages"] and argv[3:] == ["--python", sys.executable]
    assert sorted(argv[2].split(",")) == ["numpy", "pillow", "scikit-learn"]
    assert [(p.name, p.version, p.dependencies) for p in packages] == [
        ("numpy", "1.0", ["dep-numpy", "z"]), ("pillow", "1.1", ["dep-pillow", "z"]),
        ("scikit-learn", "1.2", ["dep-scikit-learn", "z"]),
    ]
    assert all(type(p) is qi.Package for p in packages)
    assert capsys.readouterr().out == ""


def test_dependencies_ask_each_distribution_once(tool, tmp_path, monkeypatch):
    # found through the module's own name; one import name may come from several
    # distributions, and a distribution may provide several import names
    provided_by = {"google": ["protobuf", "googleapis-common-protos"], "grpc": ["grpcio", "protobuf"]}
    monkeypatch.setattr(qi, "packages_distributions", lambda: provided_by)
    qi.find_dependencies(write(tmp_path, "import google.protobuf\nfrom google.api import x\nimport grpc\n"))
    [argv] = tool.calls()
    assert sorted(argv[2].split(",")) == ["googleapis-common-protos", "grpcio", "protobuf"]


@pytest.mark.parametrize(
    "mode, text, line, called",
    [
        ("empty", IMPORTING, "", True),
        ("silent", IMPORTING, "Warning: Error running pipdeptree: Expecting value: line 1 column 1 (char 0)\n", True),
        ("bad-item", IMPORTING, "Warning: Error finding dependencies: 'package_name'\n", True),
        ("echo", "x = 1\ndef f():\n    return 'import os'\n", "", False),
        ("echo", "import os.path, json\nfrom .utils import x\n", "", False),  # no distribution
        ("echo", "def f(:\n", "Warning: Error finding dependencies: invalid syntax (<unknown>, line 1)\n", False),
    ],
)
def test_dependencies_failures_print_one_line(tool, tmp_path, capsys, mode, text, line, called):
    tool.mode(mode)
    assert qi.find_dependencies(code_file=write(tmp_path, text)) == []
    assert capsys.readouterr().out == line
    assert bool(tool.calls()) is called


def test_dependencies_missing_file_tool_and_shell(tmp_path, monkeypatch, capsys):
    missing = str(tmp_path / "missing.py")
    assert qi.find_dependencies(missing) == []
    assert capsys.readouterr().out == (
        f"Warning: Error finding dependencies: [Errno 2] No such file or directory: '{missing}'\n"
    )
    # neither beside the interpreter nor on PATH
    real_get_path = sysconfig.get_path
    monkeypatch.setattr(sysconfig, "get_path",
                        lambda name, *a, **k: str(tmp_path) if name == "scripts" else real_get_path(name, *a, **k))
    monkeypatch.setenv("PATH", str(tmp_path))
    assert qi.find_dependencies(write(tmp_path, "import numpy\n")) == []
    assert capsys.readouterr().out == (
        "Warning: Error finding dependencies: [Errno 2] No such file or directory: 'pipdeptree'\n"
    )
    assert qi.find_dependencies("<ipython-input-1-abc>") == []  # no shell running
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "user_ns, line, asked",
    [
        ({"In": ["", 3]}, "Warning: Error finding dependencies: compile() arg 1 must be a string, "
         "bytes or AST object\n", None),
        ({"In": ["import numpy", b"import sklearn"]}, "", ["scikit-learn"]),
        ({"mod": json, "array": numpy.zeros}, "", ["numpy"]),  # no input history: the namespace alone
        ({"mod": json, "In": ["import os"]}, "", None),  # nothing installed to ask about
        (None, "Warning: Error finding dependencies: import of IPython halted; None in sys.modules\n",
         None),
    ],
)
def test_dependencies_shell_case(tool, monkeypatch, capsys, user_ns, line, asked):
    shell = types.SimpleNamespace(user_ns=user_ns)
    ipython = None if user_ns is None else types.SimpleNamespace(get_ipython=lambda: shell)
    monkeypatch.setitem(sys.modules, "IPython", ipython)
    qi.find_dependencies("<ipython-input-2-abc>")
    assert capsys.readouterr().out == line
    assert tool.calls() == ([] if asked is None else [["--json", "--packages", ",".join(asked), "--python", sys.executable]])


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_guards_let_interrupts_through(tmp_path, monkeypatch, capsys, exc):
    def interrupted(*args, **kwargs):
        raise exc()

    monkeypatch.setitem(sys.modules, "IPython", types.SimpleNamespace(get_ipython=interrupted))
    with pytest.raises(exc):
        qi.get_ipython_imports()
    with pytest.raises(exc):
        qi.find_dependencies("<ipython-input-1-abc>")
    monkeypatch.setattr(qi, "inspect", types.SimpleNamespace(getsource=interrupted))
    with pytest.raises(exc):
        qi.get_full_source_with_imports(len)
    monkeypatch.setattr(subprocess, "run", interrupted)
    with pytest.raises(exc):
        qi.find_dependencies(write(tmp_path, "import numpy\n"))
    assert capsys.readouterr().out == ""


def test_dependencies_tool_error_is_the_inner_guards(tmp_path, monkeypatch, capsys):
    def timed_out(*args, **kwargs):
        raise subprocess.TimeoutExpired("pipdeptree", 1)

    monkeypatch.setattr(subprocess, "run", timed_out)
    assert qi.find_dependencies(write(tmp_path, "import numpy\n")) == []
    assert capsys.readouterr().out == (
        "Warning: Error running pipdeptree: Command 'pipdeptree' timed out after 1 seconds\n"
    )


def test_dependencies_with_the_installed_tool(tmp_path, capsys):

    text = "import os, json\nimport numpy as np\nimport black\nfrom rich.text import Text\n"
    packages = qi.find_dependencies(write(tmp_path, text))
    # the tool reports the asked packages together with the packages they depend on; the
    # standard library's names are not asked about
    found = {p.name: p for p in packages}
    assert {"numpy", "black", "rich", "click"} <= set(found)
    assert all(p.version == metadata.version(p.name) for p in packages)
    black = found["black"]
    assert "click" in black.dependencies
    assert capsys.readouterr().out == ""


DEPENDENCIES_SCRIPT = """
import json, sys
from quorvel_sdk.fast import inspect as qi
print(json.dumps([[p.name, p.version] for p in qi.find_dependencies(sys.argv[1])]))
"""


@pytest.mark.parametrize("path", ["empty", "another environment's tool first"])
def test_dependencies_of_an_interpreter_run_without_its_environment(tool, tmp_path, path):
    # Run by its path, as an IDE, a service or cron runs it: its scripts folder is not on
    # PATH, and a tool found there may belong to another environment (the stand-in).
    env = {"PYTHONPATH": os.environ["PYTHONPATH"], "QI_TOOL_LOG": os.environ["QI_TOOL_LOG"],
           "PATH": "" if path == "empty" else tool.bin}
    run = subprocess.run([sys.executable, "-c", DEPENDENCIES_SCRIPT, write(tmp_path, "import numpy\n")],
                         capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == [["numpy", metadata.version("numpy")]]
    assert tool.calls() == []


@pytest.mark.parametrize("bad", [b"code.py", None, pathlib.Path("code.py")])
def test_dependencies_argument_type(tool, capsys, bad):
    with pytest.raises(TypeError, match=r"^Argument 'code_file' has incorrect type \(expected str, got "):
        qi.find_dependencies(bad)
    assert capsys.readouterr().out == "" and tool.calls() == []

