"""The shared binder: entry points bind their arguments as Python functions of the same
signature do, in the interpreter's own words, and show that signature to introspection.

Every expectation here comes from the interpreter itself: each signature is also compiled
as a Python function, and both are called the same way."""

import abc
import inspect
import pickle
import pydoc
import traceback

import pytest

from quorvel_sdk.fast import _binder

P = inspect.Parameter
PO, PK, VP, KO, VK = P.POSITIONAL_ONLY, P.POSITIONAL_OR_KEYWORD, P.VAR_POSITIONAL, P.KEYWORD_ONLY, P.VAR_KEYWORD

SIGNATURES = {
    "noargs": [],
    "one": [("a", PK)],
    "defaults": [("a", PK), ("b", PK, 2), ("c", PK, None)],
    "posonly": [("a", PO), ("b", PO), ("c", PK, 3), ("d", PK, 4)],
    "star": [("a", PK), ("args", VP), ("k", KO), ("m", KO, 4)],
    "kwonly": [("a", PK), ("b", PK, 1), ("c", KO), ("kw", VK)],
    "posonly_kwargs": [("a", PO), ("kw", VK)],
    "three_required": [("x", PK), ("y", PK), ("z", PK), ("w", KO), ("v", KO), ("u", KO)],
    "AdaptiveLogBuffer.add": [("self", PK), ("log_entry", PK)],
}

CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2), {}),
    ((1, 2, 3), {}),
    ((1, 2, 3, 4, 5), {}),
    ((), {"a": 1}),
    ((1,), {"a": 1}),
    ((), {"nope": 1}),
    ((1,), {"b": 2, "c": 3}),
    ((1,), {"c": 3, "k": 4}),
    ((1, 2, 3), {"k": 1, "c": 2}),
    ((), {"a": 1, "b": 2, "c": 3, "d": 4}),
    ((1, 2), {"a": 1, "b": 2}),
    ((1, 2, 3), {"w": 1}),
    ((1,), {"log_entry": {}}),
    ((), {"self": 1, "log_entry": 2}),
]


def python_function(qualname, params):
    parameters = [P(p[0], p[1], default=p[2] if len(p) > 2 else P.empty) for p in params]
    names = ", ".join(p[0] for p in params)
    namespace = {}
    exec(f"def f{inspect.Signature(parameters)}: return ({names}{',' if params else ''})", namespace)
    f = namespace["f"]
    f.__name__ = qualname.rsplit(".", 1)[-1]
    f.__qualname__ = qualname
    return f


def outcome(f, args, kwargs):
    try:
        return "ok", f(*args, **kwargs)
    except TypeError as e:
        return "TypeError", str(e)


@pytest.mark.parametrize("qualname", list(SIGNATURES))
def test_binding_matches_the_interpreter(qualname):
    params = SIGNATURES[qualname]
    ours, theirs = _binder.make(qualname, params), python_function(qualname, params)
    for args, kwargs in CALLS:
        assert outcome(ours, args, kwargs) == outcome(theirs, args, kwargs), (args, kwargs)
    assert inspect.signature(ours) == inspect.signature(theirs)
    assert ours.__text_signature__ == str(inspect.signature(theirs))
    assert (ours.__name__, ours.__qualname__) == (theirs.__name__, theirs.__qualname__)


def test_messages_never_show_argument_values():
    f = _binder.make("encrypt_param", [("plain_text", PK)])
    with pytest.raises(TypeError) as info:
        f("s3cret value", plain_text="s3cret value")
    assert "s3cret" not in str(info.value)
    with pytest.raises(TypeError) as info:
        f(plain_text="s3cret value", other="s3cret value")
    assert "s3cret" not in str(info.value)


def test_out_of_order_declarations_are_refused():
    with pytest.raises(ValueError):
        _binder.make("bad", [("a", PK, 1), ("b", PK)])
    with pytest.raises(ValueError):
        _binder.make("bad", [("a", KO), ("b", PK)])


def test_function_objects_look_like_functions():
    f = _binder.make("load", [("path", PK), ("mode", PK, "r")], False)
    assert f.__text_signature__ == "(path, mode='r')"
    assert f.__module__ == "quorvel_sdk.fast._binder"
    assert "load(path, mode='r')" in pydoc.plain(pydoc.render_doc(f))
    assert f("x") is None
    f.extra = 1  # functions carry a __dict__
    assert f.__dict__ == {"extra": 1}
    _binder.load = f
    try:
        assert pickle.loads(pickle.dumps(f)) is f
    finally:
        del _binder.load


def acted(action, f):
    try:
        return action(f)
    except Exception as e:  # the kind and the words, as a Python function gives them
        return type(e), str(e)


def set_attr(name, value):
    def action(f):
        setattr(f, name, value)
        return getattr(f, name)

    return action


def del_attr(name):
    def action(f):
        delattr(f, name)
        return getattr(f, name)

    return action


@pytest.mark.parametrize(
    "action",
    [
        lambda f: type(f).__module__,
        set_attr("__annotations__", None),
        set_attr("__annotations__", {"a": int}),
        set_attr("__annotations__", [1]),
        del_attr("__annotations__"),
        set_attr("__module__", 3),
        del_attr("__module__"),
        set_attr("__dict__", {"x": 1}),
    ],
    ids=["type's module", "annotations None", "annotations dict", "annotations list", "annotations deleted",
         "module set", "module deleted", "dict set"],
)
def test_function_attributes_behave_as_a_python_functions(action):
    def load(path, mode="r"):
        pass

    assert acted(action, _binder.make("load", [("path", PK), ("mode", PK, "r")], False)) == acted(action, load)


def test_with_block_hands_exit_the_traceback_python_hands_it():
    def within(cm, fn, arg):  # what _binder.within does
        with cm:
            return fn(arg)

    def raiser(arg):
        raise KeyError(arg)

    class Recording:
        def __enter__(self):
            return self

        def __exit__(self, kind, value, trace):
            self.frames = [f.name for f in traceback.extract_tb(trace)]
            self.same = trace is value.__traceback__

    for fn, error in [(int, ValueError), (raiser, KeyError)]:  # raised by C code, by Python code
        seen = []
        for f in (within, _binder.within):
            cm = Recording()
            with pytest.raises(error) as info:
                f(cm, fn, "x")
            frames = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
            seen.append((cm.frames, cm.same, frames[frames.index("within"):]))
        assert seen[0] == seen[1]


def test_methods_bind_self_and_classes_show_their_constructor():
    cls = _binder.make_class("Thing", (), {"__init__": [("size", PK, 3)], "get": [("key", PK)]})
    thing = cls()
    assert thing.get(5) == (thing, 5)
    assert cls.get(thing, key=6) == (thing, 6)
    assert str(inspect.signature(cls)) == "(size=3)"
    assert str(inspect.signature(thing.get)) == "(key)"
    assert cls.get.__qualname__ == "Thing.get"
    with pytest.raises(TypeError, match=r"^Thing\.get\(\) missing 1 required positional argument: 'key'$"):
        thing.get()
    assert "get(self, key)" in pydoc.plain(pydoc.render_doc(cls))


def test_classes_are_made_as_a_class_statement_makes_them():
    class Column(abc.ABC):
        @abc.abstractmethod
        def render(self, task): ...

    seen = {}

    class Registered:
        def __init_subclass__(cls, **kwargs):
            super().__init_subclass__(**kwargs)
            seen[cls.__name__] = sorted(k for k in vars(cls) if not k.startswith("__"))

    made = _binder.make_class("LossColumn", (Registered, Column), {"render": [("task", PK)]})
    assert type(made) is abc.ABCMeta  # the metaclass comes from every base, not the first
    assert made.__abstractmethods__ == frozenset()
    assert made().render(1)[1] == 1
    assert seen["LossColumn"] == ["render"]
    sub = type("Sub", (made,), {})
    assert sub().render(2)[1] == 2  # overridable and inherited like any method


def test_an_error_inside_an_entry_point_has_its_frame():
    cls = _binder.make_class("Holder", (), {"__init__": [("size", PK)]})
    with pytest.raises(TypeError) as info:
        _binder.make(1, [])
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert names[-1] == "make"
    with pytest.raises(TypeError) as info:
        cls()  # a binding error happens before the call: no frame, as in Python
    assert [f.name for f in traceback.extract_tb(info.value.__traceback__)][-1] != "__init__"


@pytest.mark.parametrize(
    "module, name, signature",
    [
        ("quorvel_sdk.fast.args", "encrypt_param", "(plain_text)"),
        ("quorvel_sdk.fast.args", "decrypt_param", "(encrypted_text)"),
        ("quorvel_sdk.fast.train.cindervale", "AdaptiveLogBuffer", "(max_size=2000)"),
        ("quorvel_sdk.fast.train.cindervale", "AdaptiveLogBuffer.add", "(self, log_entry)"),
        ("quorvel_sdk.fast.train.cindervale", "AdaptiveLogBuffer.to_list", "(self)"),
        ("quorvel_sdk.fast.train.pallwick", "get_data_loaders", "(dataset_path, recipe_path)"),
    ],
)
def test_small_modules_show_their_signatures(module, name, signature):
    import importlib

    target = importlib.import_module(module)
    for part in name.split("."):
        target = getattr(target, part)
    assert str(inspect.signature(target)) == signature
    if not isinstance(target, type):
        assert target.__qualname__ == name and target.__module__ == module
