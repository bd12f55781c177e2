"""Call cost of entry points: a million calls of a one-argument and of a
five-argument-with-keywords entry point that do nothing, against the same calls of Python
functions of the same signatures that do nothing. Ratios above 1 mean our call is cheaper."""

import inspect

from common import best_of, report

from quorvel_sdk.fast import _binder

P = inspect.Parameter


def py_one(x):
    pass


def py_five(a, b, c=None, d=None, e=None):
    pass


fast_one = _binder.make("one", [("x", P.POSITIONAL_OR_KEYWORD)], False)
fast_five = _binder.make(
    "five",
    [("a", P.POSITIONAL_OR_KEYWORD), ("b", P.POSITIONAL_OR_KEYWORD)]
    + [(name, P.POSITIONAL_OR_KEYWORD, None) for name in "cde"],
    False,
)


def calls_one(f):
    for i in range(1_000_000):
        f(i)


def calls_five(f):
    for i in range(1_000_000):
        f(i, 2, c=3, e=5)


def main():
    base = best_of(lambda: calls_one(py_one))
    fast = best_of(lambda: calls_one(fast_one))
    # The target is the other way round: our call may cost at most 1.5x Python's.
    report("1e6 calls f(x)", "python function", base, fast, target=0.67)
    base = best_of(lambda: calls_five(py_five))
    fast = best_of(lambda: calls_five(fast_five))
    report("1e6 calls f(a, b, c=, e=) of (a, b, c=None, d=None, e=None)", "python function", base, fast,
           target=0.67)


if __name__ == "__main__":
    main()
