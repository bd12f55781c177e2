"""Source inspection on a generated 5,000-line module: the syntax-tree fingerprint, the
function closure with import pruning, and minimal source extraction (black timed apart),
against the same steps written as straightforward Python."""

import ast
import hashlib
import importlib
import inspect
import sys
import tempfile
import types
from pathlib import Path

import black
from common import best_of, report

from quorvel_sdk.fast import inspect as qi

IMPORTS = """\
\"\"\"Generated recipe module.\"\"\"
import os.path
import json, re, math
import collections
import itertools as it
import functools
from typing import List, Dict, Optional, Tuple
from decimal import Decimal
import statistics
import string as strings
"""

FUNCTION = '''
def f{i}(x, y=None):
    """Step {i}."""
    total = 0
    for k in range(x):
        total += os.path.join("a", str(k)).count("a") + math.floor(k / 3)
        if k % 3 == 0 and x > {i}:
            total += {call}
    data = collections.OrderedDict(a=json.dumps({{"k": total, "y": y}}))
    return h{h}(total, data.get("a")) + re.sub("a", "b", strings.ascii_letters).count("b")

'''

HELPER = '''
def h{h}(a, b: Optional[str] = None) -> int:
    values: List[int] = [len(str(b)), a]
    return int(statistics.mean(values)) + len(list(it.islice(values, 1)))

'''


def make_module(lines=5000):
    parts = [IMPORTS] + [HELPER.format(h=h) for h in range(10)]
    i = 0
    while sum(p.count("\n") for p in parts) < lines:
        # every function calls the next, so the closure of f0 spans the whole module
        parts.append(FUNCTION.format(i=i, call=f"f{i + 1}(k)", h=i % 10))
        i += 1
    parts.append(FUNCTION.format(i=i, call="0", h=0))
    return "".join(parts)


# -- the same steps as straightforward Python --------------------------------------------


def py_hash_code_by_ast(source_code):
    tree = ast.parse(source_code)
    hash_obj = hashlib.sha256()
    hash_obj.update(ast.dump(tree, include_attributes=False).encode("utf-8"))
    return hash_obj.hexdigest()


def py_get_function_dependencies(tree, func_name):
    func_map = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            func_map[node.name] = node
    to_visit = [func_name]
    included = set()
    while to_visit:
        current = to_visit.pop()
        if current in included or current not in func_map:
            continue
        included.add(current)
        for node in ast.walk(func_map[current]):
            if isinstance(node, ast.Call) and isinstance(node.func, ast.Name):
                called_func = node.func.id
                if called_func in func_map and called_func not in included:
                    to_visit.append(called_func)
    return included


def py_remove_unused_imports(tree, needed_functions):
    imported_names = {}
    for node in tree.body:
        if isinstance(node, ast.Import):
            imported_names[node] = {(a.asname or a.name): (a.name, a) for a in node.names}
        elif isinstance(node, ast.ImportFrom):
            if any(a.name == "*" for a in node.names):
                imported_names[node] = None
            else:
                imported_names[node] = {(a.asname or a.name): (a.name, a) for a in node.names}
    if not imported_names:
        return
    used_names = set()
    for func_name in needed_functions:
        for node in tree.body:
            if isinstance(node, ast.FunctionDef) and node.name == func_name:
                for sub in ast.walk(node):
                    if isinstance(sub, ast.Name):
                        used_names.add(sub.id)
                    elif isinstance(sub, ast.Attribute):
                        parts = []
                        current = sub
                        while isinstance(current, ast.Attribute):
                            parts.append(current.attr)
                            current = current.value
                        if isinstance(current, ast.Name):
                            parts.append(current.id)
                            for i in range(len(parts)):
                                used_names.add(".".join(reversed(parts[i:])))
    new_body = []
    for node in tree.body:
        if node not in imported_names:
            new_body.append(node)
            continue
        names = imported_names[node]
        if names is None:
            new_body.append(node)
            continue
        used = [alias for alias_name, (orig_name, alias) in names.items()
                if alias_name in used_names or orig_name in used_names]
        if not used:
            continue
        if isinstance(node, ast.Import):
            new_body.append(ast.Import(names=used))
        else:
            new_body.append(ast.ImportFrom(module=node.module, names=used, level=node.level))
    tree.body = new_body


def py_get_cleaned_module_source(obj, formatter):
    file_path = inspect.getfile(obj)
    with open(file_path, "r", encoding="utf-8") as f:
        source_code = f.read()
    tree = ast.parse(source_code)
    func_name = obj.__name__
    needed_functions = py_get_function_dependencies(tree, func_name)
    needed_functions.add(func_name)
    filtered_body = []
    docstring_included = False
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            filtered_body.append(node)
        elif isinstance(node, ast.FunctionDef) and node.name in needed_functions:
            filtered_body.append(node)
        elif (isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant)
              and isinstance(node.value.value, str)):
            if not docstring_included:
                filtered_body.append(node)
                docstring_included = True
    tree.body = filtered_body
    py_remove_unused_imports(tree, needed_functions)
    cleaned_code = ast.unparse(tree)
    cleaned_code = formatter.format_str(cleaned_code, mode=formatter.FileMode())
    return file_path, func_name, cleaned_code


# -- timing ---------------------------------------------------------------------------------


def main():
    text = make_module()
    print(f"module: {text.count(chr(10))} lines, {len(ast.parse(text).body)} statements")

    assert qi.hash_code_by_ast(text) == py_hash_code_by_ast(text)
    report("hash_code_by_ast", "python ast+hashlib",
           best_of(lambda: py_hash_code_by_ast(text)), best_of(lambda: qi.hash_code_by_ast(text)))

    tree = ast.parse(text)
    body = tree.body

    def closure_and_prune(deps, prune):
        tree.body = body
        needed = deps(tree, "f0")
        needed.add("f0")
        prune(tree, needed)
        return needed

    def result(deps, prune):
        needed = closure_and_prune(deps, prune)
        return needed, ast.dump(ast.Module(body=tree.body, type_ignores=[]))

    expected = result(py_get_function_dependencies, py_remove_unused_imports)
    assert result(qi.get_function_dependencies, qi.remove_unused_imports) == expected
    report("get_function_dependencies + remove_unused_imports", "python ast.walk",
           best_of(lambda: closure_and_prune(py_get_function_dependencies, py_remove_unused_imports)),
           best_of(lambda: closure_and_prune(qi.get_function_dependencies, qi.remove_unused_imports)))

    with tempfile.TemporaryDirectory() as tmp:
        Path(tmp, "bench_recipe.py").write_text(text, encoding="utf-8")
        sys.path.insert(0, tmp)
        try:
            target = importlib.import_module("bench_recipe").f0
            # black is timed apart: both sides get a pass-through formatter
            plain = types.SimpleNamespace(format_str=lambda code, mode: code, FileMode=lambda: None)
            saved = qi.black
            qi.black = plain
            try:
                assert qi.get_cleaned_module_source(target) == py_get_cleaned_module_source(target, plain)
                report("get_cleaned_module_source (without black)", "python ast+unparse",
                       best_of(lambda: py_get_cleaned_module_source(target, plain)),
                       best_of(lambda: qi.get_cleaned_module_source(target)))
            finally:
                qi.black = saved
            code = py_get_cleaned_module_source(target, plain)[2]
            black_s = best_of(lambda: black.format_str(code, mode=black.FileMode()), repeat=2)
            print(f"{'  black.format_str of the result (same on both sides)':<58} {black_s * 1e3:10.1f} ms")
        finally:
            sys.path.remove(tmp)
            sys.modules.pop("bench_recipe", None)


if __name__ == "__main__":
    main()
