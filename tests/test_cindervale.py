import inspect
import math
import pathlib
import pickle
import pydoc
import sys
import traceback
import weakref

import pytest

from quorvel_sdk.fast.train.cindervale import AdaptiveLogBuffer


def steps(buf):
    return [r.get("step", 0) for r in buf.to_list()]


def fill(cap, seq):
    buf = AdaptiveLogBuffer(max_size=cap)
    for s in seq:
        buf.add({"step": s})
    return buf


def test_new_buffer_defaults():
    buf = AdaptiveLogBuffer()
    assert (buf.to_list(), buf.skip_factor, buf.max_size) == ([], 1, 2000)
    assert type(buf).__mro__[1] is object


@pytest.mark.parametrize(
    "cap, seq, expected, grid",
    [
        (4, [1, 2, 3, 4, 5], [2, 4], 2),
        (4, [1, 2, 3, 4, 5, 6, 7, 8], [2, 4, 6, 8], 2),
        (4, [1, 2, 3, 4, 5, 6, 7, 8, 10], [4, 8], 4),
        (2, [2, 4, 6], [2, 4, 6], 2),  # nothing to thin: stays above capacity
        (2, [2, 4, 6, 8], [4, 8], 4),
        (3, [4, 8, 12, 16, 20], [4, 8, 12, 16, 20], 4),
        (3, [4, 8, 12, 16, 20, 24], [8, 16, 24], 8),
        (2, [1, 3, 5], [], 2),  # a downsample may empty the buffer
        (2, [1, 3, 5, 7, 6], [6], 2),
        (1, [1, 2], [2], 2),
        (1, [1, 2, 3, 4, 8], [8], 8),
        (2, [2, 4, 5], [2, 4], 2),  # the record that overflowed is itself dropped
    ],
)
def test_downsampling_rules(cap, seq, expected, grid):
    buf = fill(cap, seq)
    assert steps(buf) == expected
    assert buf.skip_factor == grid
    assert all(s % buf.skip_factor == 0 for s in steps(buf))


@pytest.mark.parametrize(
    "step, grid, kept",
    [
        (2.5, 1, False),
        (4.0, 2, True),
        (math.nan, 1, False),
        (math.inf, 1, False),
        (True, 1, True),
        (-4, 2, True),
        (-6, 4, False),
        (-8, 4, True),
        (12, 6, True),
        (8, 6, False),
        (4, -2, True),
        (3, -1, True),
        (-(2**63), -1, True),
        (2**70, 4, True),
        (2**65, 2**64, True),
        (2**64 + 2, 2**64, False),
    ],
)
def test_step_kinds(step, grid, kept):
    buf = AdaptiveLogBuffer(max_size=10)
    buf.skip_factor = grid
    buf.add({"step": step})
    assert (len(buf.to_list()) == 1) is kept


def test_list_identity_and_stored_records():
    buf = fill(4, [1, 2, 3, 4])
    before = buf.to_list()
    assert buf.to_list() is before
    rec = {"step": 5}
    buf.add(rec)
    assert [r["step"] for r in before] == [1, 2, 3, 4, 5]
    assert buf.to_list() is not before and steps(buf) == [2, 4]
    buf.add({"step": 6})
    assert steps(buf) == [2, 4, 6] and len(before) == 5
    kept = {"step": 8, "loss": 1.0}
    buf.add(kept)
    kept["layer_name"] = "x"
    assert buf.to_list()[-1] is kept and buf.to_list()[-1]["layer_name"] == "x"


def test_records_without_step_are_never_thinned():
    buf = AdaptiveLogBuffer(max_size=2)
    for r in ({"a": 1}, {"step": 1}, {"step": 3}, {"b": 2}):
        buf.add(r)
    assert steps(buf) == [0, 0]


def test_typed_arguments():
    for bad in (True, 2.0, None, "3"):
        with pytest.raises(TypeError, match=r"^Argument 'max_size' has incorrect type \(expected int, got "):
            AdaptiveLogBuffer(max_size=bad)
    buf = AdaptiveLogBuffer()
    for bad in ([("step", 1)], None, type("D", (dict,), {})()):
        with pytest.raises(TypeError, match=r"^Argument 'log_entry' has incorrect type \(expected dict, got "):
            buf.add(bad)
    buf.add(log_entry={"step": 1})
    assert steps(buf) == [1]
    with pytest.raises(TypeError, match=r"^AdaptiveLogBuffer\.add\(\) missing 1 required positional argument: 'log_entry'$"):
        buf.add()


def test_bad_steps_and_capacities_raise_like_python():
    buf = AdaptiveLogBuffer(max_size=2)
    with pytest.raises(TypeError):
        buf.add({"step": None})
    assert buf.to_list() == []
    zero = AdaptiveLogBuffer(max_size=0)
    with pytest.raises(ZeroDivisionError):
        zero.add({"step": 1})
    assert steps(zero) == [1] and zero.skip_factor == 1
    neg = AdaptiveLogBuffer(max_size=-2)
    with pytest.raises(ZeroDivisionError):
        neg.add({"step": 1})
    assert neg.skip_factor == 0 and steps(neg) == [1]
    with pytest.raises(ZeroDivisionError):
        neg.add({"step": 2})


def test_behaves_like_a_plain_class():
    buf = fill(4, [1, 2, 3, 4, 5])
    clone = pickle.loads(pickle.dumps(buf))
    assert steps(clone) == [2, 4] and clone.skip_factor == 2 and clone.max_size == 4
    buf.extra = "free attribute"
    buf.skip_factor = 3  # replacing a field changes what add admits
    buf.add({"step": 4})
    buf.add({"step": 9})
    assert steps(buf) == [2, 4, 9]

    calls = []

    class Counting(AdaptiveLogBuffer):
        def _downsample(self):
            calls.append(len(self.logs))
            super()._downsample()

    sub = Counting(max_size=1)
    for s in (1, 2):
        sub.add({"step": s})
    assert calls == [2] and steps(sub) == [2]
    assert AdaptiveLogBuffer.__module__ == "quorvel_sdk.fast.train.cindervale"
    assert AdaptiveLogBuffer.__qualname__ == "AdaptiveLogBuffer"


def test_bound_add_shows_and_binds_like_a_python_method():
    class Reference:  # what a class statement gives, under the same qualified name
        def add(self, log_entry):
            if not isinstance(log_entry, dict):
                raise TypeError("Argument 'log_entry' has incorrect type")

    Reference.add.__qualname__ = "AdaptiveLogBuffer.add"
    Reference.add.__module__ = AdaptiveLogBuffer.__module__

    def outcome(bound, *args, **kwargs):
        try:
            bound(*args, **kwargs)
        except TypeError as e:
            return str(e).split(" (")[0], traceback.extract_tb(e.__traceback__)[-1].name
        return None

    buf, ref = AdaptiveLogBuffer(), Reference()
    for args, kwargs in [((), {}), (({}, {}), {}), ((), {"x": 1}), (({},), {"log_entry": {}}), (([],), {})]:
        assert outcome(buf.add, *args, **kwargs) == outcome(ref.add, *args, **kwargs)
    assert str(inspect.signature(buf.add)) == "(log_entry)"
    names = ("__name__", "__qualname__", "__module__")
    assert [getattr(buf.add, a) for a in names] == [getattr(ref.add, a) for a in names]
    assert buf.add.__self__ is buf
    assert "add(log_entry) method of" in pydoc.plain(pydoc.render_doc(buf.add))
    buf.add({"step": 3})
    again = pickle.loads(pickle.dumps(buf.add))
    assert again.__self__.logs == [{"step": 3}]

    class Sub(AdaptiveLogBuffer):
        pass

    # An ordinary bound method, for the class's own instances and a subclass's alike, so
    # that callback registries can hold it weakly.
    for owner in (buf, Sub()):
        bound = owner.add
        assert inspect.ismethod(bound) and bound.__func__ is AdaptiveLogBuffer.add
        assert type(bound) is type(ref.add) and bound.__qualname__ == "AdaptiveLogBuffer.add"
        held = weakref.WeakMethod(bound)
        held()({"step": 4})
        assert steps(owner)[-1] == 4
    del owner, bound
    assert held() is None
    # Calls such as buf.add(record) need no bound method at all.
    assert type(AdaptiveLogBuffer.add).__flags__ & (1 << 17)  # Py_TPFLAGS_METHOD_DESCRIPTOR


def test_fields_are_instance_attributes_seen_alike_by_readers_and_add():
    buf = fill(4, [2])
    assert vars(buf) == {"max_size": 4, "logs": [{"step": 2}], "skip_factor": 1}

    class Later(AdaptiveLogBuffer):
        pass

    sub = Later(max_size=4)
    Later.skip_factor = 5  # a class attribute never shadows an instance attribute
    assert sub.skip_factor == 1
    sub.add({"step": 3})
    assert steps(sub) == [3]


@pytest.fixture
def PyAdaptiveLogBuffer():
    """The plain Python transcription that the benchmark measures against."""
    bench = str(pathlib.Path(__file__).resolve().parents[1] / "bench")
    sys.path.insert(0, bench)
    try:
        from bench_cindervale import PyAdaptiveLogBuffer
    finally:
        sys.path.remove(bench)
    return PyAdaptiveLogBuffer


def test_matches_python_reference_on_random_offers(PyAdaptiveLogBuffer):
    import random

    rng = random.Random(3)
    # Buffers of several capacities offered in turn, as the statistics callback does, so
    # their grids differ from one offer to the next.
    pairs = [(AdaptiveLogBuffer(max_size=cap), PyAdaptiveLogBuffer(max_size=cap)) for cap in (1, 3, 7, 50)]
    step = 0
    for _ in range(2000):
        step += rng.choice((0, 1, 1, 2, 5))
        for fast, ref in pairs:
            rec = {"step": step} if rng.random() > 0.02 else {}
            fast.add(rec)
            ref.add(rec)
            assert (fast.skip_factor, vars(fast).get("grid")) == (ref.skip_factor, vars(ref).get("grid"))
    for fast, ref in pairs:
        assert [id(r) for r in fast.to_list()] == [id(r) for r in ref.to_list()]


class DataDescriptor:
    """A data descriptor that always reads `value` and ignores writes."""

    def __init__(self, value):
        self.value = value

    def __get__(self, obj, owner=None):
        return self if obj is None else self.value

    def __set__(self, obj, value):
        pass


class Plain:
    """A class attribute of a mutable type: it may become a data descriptor later."""


def grid_three_by_property(cls, buf):
    cls.skip_factor = property(lambda self: 3)


def grid_three_by_descriptor_on_the_base(cls, buf):
    AdaptiveLogBuffer.skip_factor = DataDescriptor(3)


def grid_three_by_a_class_attribute_turned_descriptor(cls, buf):
    cls.skip_factor = Plain()  # no descriptor yet: the instance attribute still wins
    buf.add({"step": 5})
    Plain.__get__ = lambda self, obj, owner=None: 3
    Plain.__set__ = lambda self, obj, value: None


def grid_three_on_the_instance(cls, buf):
    buf.skip_factor = 3


def grid_three_in_a_new_dict(cls, buf):
    buf.__dict__ = {"max_size": buf.max_size, "logs": buf.logs, "skip_factor": 3}


def grid_three_under_an_equal_name(cls, buf):
    fields = vars(buf)
    del fields["skip_factor"]
    fields["".join(["skip_", "factor"])] = 3


def grid_three_by_a_new_class(cls, buf):
    buf.__class__ = type("Three", (cls,), {"skip_factor": property(lambda self: 3)})


def grid_three_by_getattribute(cls, buf):
    def getattribute(self, name):
        return 3 if name == "skip_factor" else object.__getattribute__(self, name)

    cls.__getattribute__ = getattribute


@pytest.mark.parametrize(
    "change",
    [
        grid_three_by_property,
        grid_three_by_descriptor_on_the_base,
        grid_three_by_a_class_attribute_turned_descriptor,
        grid_three_on_the_instance,
        grid_three_in_a_new_dict,
        grid_three_under_an_equal_name,
        grid_three_by_a_new_class,
        grid_three_by_getattribute,
    ],
)
def test_add_reads_the_grid_as_attribute_access_does(change):
    class Sub(AdaptiveLogBuffer):
        pass

    buf = Sub(max_size=100)
    for _ in range(3):  # the same type over and over, as in a training run
        buf.add({"step": 2})
    try:
        change(Sub, buf)
        assert buf.skip_factor == 3
        for s in (4, 6, 8, 9):
            buf.add({"step": s})
    finally:
        if "skip_factor" in vars(AdaptiveLogBuffer):
            del AdaptiveLogBuffer.skip_factor
    assert [s for s in steps(buf) if s != 5] == [2, 2, 2, 6, 9]


def test_add_reads_the_list_and_capacity_as_attribute_access_does():
    class Sub(AdaptiveLogBuffer):
        pass

    buf = Sub(max_size=100)
    buf.add({"step": 1})
    elsewhere = []
    Sub.logs = property(lambda self: elsewhere)
    buf.add({"step": 2})
    assert steps(buf) == [2] and vars(buf)["logs"] == [{"step": 1}]
    del Sub.logs
    buf.max_size = 1  # the next admitted record overflows the buffer
    buf.add({"step": 4})
    assert buf.skip_factor == 2 and steps(buf) == [4]

    class Recording(list):
        def append(self, record):
            appended.append(record["step"])
            super().append(record)

    appended = []
    buf.logs = Recording(buf.logs)
    buf.max_size = 2.5  # compared as Python compares
    buf.add({"step": 6})
    assert appended == [6] and buf.skip_factor == 2 and type(buf.logs) is Recording
    buf.add({"step": 8})  # 3 > 2.5: the grid doubles and a plain list takes its place
    assert appended == [6, 8] and buf.skip_factor == 4 and steps(buf) == [4, 8]


class StrKey(str):
    pass


def test_records_of_any_layout_give_their_step(PyAdaptiveLogBuffer):
    filler = {f"metric_{i}": 0.0 for i in range(12)}
    layouts = [
        lambda s: {"step": s},
        lambda s: {"loss": 1.0, "step": s},
        lambda s: {**filler, "step": s},  # far back in the record
        lambda s: {"".join(["st", "ep"]): s},  # an equal key of another identity
        lambda s: {StrKey("step"): s},
        lambda s: {"loss": 1.0},  # no step at all
    ]
    fast, ref = AdaptiveLogBuffer(max_size=5), PyAdaptiveLogBuffer(max_size=5)
    for s in range(1, 200):
        for make in layouts[s % 3 :: 2]:
            rec = make(s)
            fast.add(rec)
            ref.add(rec)
    assert fast.skip_factor == ref.skip_factor
    assert [id(r) for r in fast.to_list()] == [id(r) for r in ref.to_list()]


def capped_grid(base):
    """The grid as a property that never goes beyond 2, whatever is stored."""

    class Capped(base):
        @property
        def skip_factor(self):
            return min(vars(self)["grid"], 2)

        @skip_factor.setter
        def skip_factor(self, value):
            vars(self)["grid"] = value

    return Capped


def list_flushed_by_append(base):
    """A list whose append hands its records on and leaves a fresh list in the buffer."""

    class Log(list):
        def __init__(self, owner):
            super().__init__()
            self.owner = owner

        def append(self, record):
            super().append(record)
            self.owner.logs = Log(self.owner)

    class Flushing(base):
        def __init__(self, max_size=2000):
            super().__init__(max_size)
            self.logs = Log(self)

    return Flushing


@pytest.mark.parametrize(
    "kind, cap, seq, expected",
    [
        (capped_grid, 2, [1, 2, 3, 4, 5, 6], [2, 4, 6]),
        (list_flushed_by_append, 0, [1, 2, 3], []),
    ],
)
def test_fields_are_read_back_as_the_steps_read_them(PyAdaptiveLogBuffer, kind, cap, seq, expected):
    fast, ref = kind(AdaptiveLogBuffer)(max_size=cap), kind(PyAdaptiveLogBuffer)(max_size=cap)
    for s in seq:
        ref.add({"step": s})
        fast.add({"step": s})
    assert steps(ref) == expected
    assert steps(fast) == expected
    assert (fast.skip_factor, vars(fast).get("grid")) == (ref.skip_factor, vars(ref).get("grid"))


@pytest.mark.parametrize("kind", [capped_grid, list_flushed_by_append])
def test_subclass_fields_match_python_on_random_offers(PyAdaptiveLogBuffer, kind):
    import random

    rng = random.Random(11)
    for _ in range(40):
        cap = rng.choice((0, 1, 2, 3, 5))
        fast, ref = kind(AdaptiveLogBuffer)(max_size=cap), kind(PyAdaptiveLogBuffer)(max_size=cap)
        step = 0
        for _ in range(rng.randrange(1, 60)):
            step += rng.choice((0, 1, 1, 2, 3))
            rec = {"step": step} if rng.random() > 0.05 else {}
            outcome = []
            for buf in (ref, fast):
                try:
                    buf.add(rec)
                    outcome.append(None)
                except ZeroDivisionError:
                    outcome.append(ZeroDivisionError)
            assert outcome[0] is outcome[1]
            assert [id(r) for r in fast.to_list()] == [id(r) for r in ref.to_list()]
            assert (fast.skip_factor, vars(fast).get("grid")) == (ref.skip_factor, vars(ref).get("grid"))
