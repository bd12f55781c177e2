import math
import pathlib
import pickle
import sys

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
    [(2.5, 1, False), (4.0, 2, True), (math.nan, 1, False), (math.inf, 1, False), (True, 1, True), (-4, 2, True)],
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


def test_matches_python_reference_on_random_offers():
    import random

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))
    from bench_cindervale import PyAdaptiveLogBuffer

    rng = random.Random(3)
    for cap in (1, 3, 7, 50):
        fast, ref = AdaptiveLogBuffer(max_size=cap), PyAdaptiveLogBuffer(max_size=cap)
        step = 0
        for _ in range(2000):
            step += rng.choice((0, 1, 1, 2, 5))
            rec = {"step": step} if rng.random() > 0.02 else {}
            fast.add(rec)
            ref.add(rec)
            assert fast.skip_factor == ref.skip_factor
        assert [id(r) for r in fast.to_list()] == [id(r) for r in ref.to_list()]
