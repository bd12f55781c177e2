"""get_data_loaders: a recipe's preprocessing function compiled, then the dataset path
opened with the datasets library's general loader; nothing kept, None returned."""

import builtins
import json
import os

import pytest

from dataset_support import write_recipe
from quorvel_sdk.fast.train import pallwick as pw
from quorvel_sdk.testing.fixtures import PREPROCESSOR_CODE


@pytest.fixture
def calls(monkeypatch):
    """Records the files opened and the two calls out, in order."""
    log = []

    def opening(path, *args, **kwargs):
        log.append(("open", os.path.basename(path), args, kwargs))
        return builtins.open(path, *args, **kwargs)

    def compiling(*args, **kwargs):
        log.append(("compile", args, kwargs))
        return original(*args, **kwargs)

    original = pw.load_code_from_string
    monkeypatch.setattr(pw, "open", opening, raising=False)
    monkeypatch.setattr(pw, "load_code_from_string", compiling)
    monkeypatch.setattr(pw, "load_dataset", lambda *a, **k: log.append(("load", a, k)) or "ignored")
    return log


def test_compiles_then_loads_and_returns_none(tmp_path, calls):
    recipe = write_recipe(tmp_path / "recipe", PREPROCESSOR_CODE, {"fn_name": "preprocess", "author": "x"})
    assert pw.get_data_loaders(dataset_path=["any", "value"], recipe_path=recipe + os.sep) is None
    assert calls == [
        ("open", "code.py", ("r",), {}),
        ("open", "meta.json", ("r",), {}),
        ("compile", (), {"source_code": PREPROCESSOR_CODE, "function_name": "preprocess"}),
        ("load", (["any", "value"],), {}),
    ]


def test_real_loader_on_a_data_file(tmp_path, recipe_path):
    folder = tmp_path / "data"
    folder.mkdir()
    (folder / "rows.json").write_text("\n".join(json.dumps({"question": f"q{i}", "answer": "a"}) for i in range(3)))
    assert pw.get_data_loaders(str(folder), recipe_path) is None
    with pytest.raises(FileNotFoundError):  # the loader's own error
        pw.get_data_loaders(str(tmp_path / "missing"), recipe_path)


@pytest.mark.parametrize(
    "code, meta, error, match, opened, called",
    [
        (None, {"fn_name": "preprocess"}, FileNotFoundError, "code.py", ["code.py"], []),
        (PREPROCESSOR_CODE, None, FileNotFoundError, "meta.json", ["code.py", "meta.json"], []),
        (PREPROCESSOR_CODE, "[1, 2", json.JSONDecodeError, None, ["code.py", "meta.json"], []),
        (PREPROCESSOR_CODE, {}, KeyError, "fn_name", ["code.py", "meta.json"], []),
        (PREPROCESSOR_CODE, [1], TypeError, None, ["code.py", "meta.json"], []),
        (PREPROCESSOR_CODE, {"fn_name": 7}, TypeError,
         r"Argument 'function_name' has incorrect type \(expected str, got int\)", ["code.py", "meta.json"], ["compile"]),
        (PREPROCESSOR_CODE, {"fn_name": "missing"}, ValueError, "Function 'missing' not found in source code.",
         ["code.py", "meta.json"], ["compile"]),
    ],
)
def test_first_failing_step_ends_the_call(tmp_path, calls, code, meta, error, match, opened, called):
    recipe = write_recipe(tmp_path / "recipe", code, meta)
    with pytest.raises(error, match=match):
        pw.get_data_loaders("data", recipe)
    assert [c[1] for c in calls if c[0] == "open"] == opened
    assert [c[0] for c in calls if c[0] != "open"] == called


def test_recipe_path_the_join_refuses(calls):
    with pytest.raises(TypeError):
        pw.get_data_loaders("data", None)
    assert calls == []


def test_loader_errors_come_after_compiling(monkeypatch, tmp_path, calls):
    recipe = write_recipe(tmp_path / "recipe", PREPROCESSOR_CODE, {"fn_name": "preprocess"})
    failure = ValueError("no such dataset")
    monkeypatch.setattr(pw, "load_dataset", lambda path: (_ for _ in ()).throw(failure))
    with pytest.raises(ValueError) as caught:
        pw.get_data_loaders("data", recipe)
    assert caught.value is failure and [c[0] for c in calls] == ["open", "open", "compile"]


def test_module_names():
    import datasets

    from quorvel_sdk.fast.inspect import load_code_from_string

    assert [n for n in vars(pw) if not n.startswith("__")] == ["os", "json", "load_code_from_string", "load_dataset", "get_data_loaders"]
    assert pw.load_dataset is datasets.load_dataset and pw.load_code_from_string is load_code_from_string


def test_recipe_files_are_read_with_the_with_statement(monkeypatch, tmp_path):
    """The files are opened through the module's `open` and closed as a `with` block does."""
    import sys

    recipe = write_recipe(tmp_path / "recipe", PREPROCESSOR_CODE, {"fn_name": "preprocess"})
    monkeypatch.setattr(pw, "load_dataset", lambda path: None)

    monkeypatch.setattr(pw, "open", lambda *a: object(), raising=False)
    with pytest.raises(TypeError, match=r"^'object' object does not support the context manager protocol$"):
        pw.get_data_loaders("data", recipe)

    exits = []

    class Exit:  # a callable instance is not bound: it gets exactly three arguments
        def __call__(self, *args):
            exits.append((len(args), args[1], sys.exc_info()[1]))

    class Failing:
        __exit__ = Exit()

        def __enter__(self):
            return self

        def read(self):
            raise OSError("disk gone")

    monkeypatch.setattr(pw, "open", lambda *a: Failing())
    with pytest.raises(OSError, match="disk gone") as info:
        pw.get_data_loaders("data", recipe)
    (count, passed, handled), = exits
    assert count == 3 and passed is info.value and handled is info.value  # run inside the handled error
