"""AdaptiveLogBuffer.add: a million offers at capacity 2000 with admissions, refusals and
downsamples, against the same rules written as a plain Python class.

Rounds of the contenders are interleaved (the order rotating) and each figure is the median
of its rounds, so both sides see the same load; pin the run to one core with taskset."""

import math
import random
import statistics

from common import best_of, report

from quorvel_sdk.fast.train.cindervale import AdaptiveLogBuffer


class PyAdaptiveLogBuffer:
    def __init__(self, max_size: int = 2000):
        self.max_size = max_size
        self.logs = []
        self.skip_factor = 1

    def add(self, log_entry: dict):
        step = log_entry.get("step", 0)
        if step % self.skip_factor != 0:
            return
        self.logs.append(log_entry)
        if len(self.logs) > self.max_size:
            self._downsample()

    def _downsample(self):
        old_size = len(self.logs)
        ratio = math.ceil(old_size / self.max_size)
        self.skip_factor = self.skip_factor * ratio
        self.logs = [r for r in self.logs if r.get("step", 0) % self.skip_factor == 0]

    def to_list(self):
        return self.logs


class NoopBuffer:
    """The call floor: the same loop calling a method that does nothing."""

    def __init__(self, max_size: int = 2000):
        pass

    def add(self, log_entry: dict):
        pass


def make_records(n=1_000_000, seed=7):
    # Increasing steps with irregular gaps: once the grid has coarsened most offers are
    # refused, and every ~1000 admissions another downsample runs.
    rng = random.Random(seed)
    records, step = [], 0
    for _ in range(n):
        step += rng.choice((1, 1, 1, 2, 3))
        records.append({"step": step, "loss": 0.5})
    return records


def run(cls, records):
    buf = cls(max_size=2000)
    add = buf.add
    for r in records:
        add(r)
    return buf


def builtin_floor(records):
    noop = id
    for r in records:
        noop(r)


def medians(contenders, rounds=15):
    times = {name: [] for name in contenders}
    names = list(contenders)
    for i in range(rounds):
        for name in names[i % len(names) :] + names[: i % len(names)]:
            times[name].append(best_of(contenders[name], repeat=1))
    return {name: statistics.median(t) for name, t in times.items()}


def main():
    records = make_records()
    py_steps = [r.get("step", 0) for r in run(PyAdaptiveLogBuffer, records).to_list()]
    fast_steps = [r.get("step", 0) for r in run(AdaptiveLogBuffer, records).to_list()]
    assert py_steps == fast_steps, "the two buffers disagree"
    t = medians(
        {
            "python": lambda: run(PyAdaptiveLogBuffer, records),
            "fast": lambda: run(AdaptiveLogBuffer, records),
            "method": lambda: run(NoopBuffer, records),
            "builtin": lambda: builtin_floor(records),
        }
    )
    base, fast = t["python"], t["fast"]
    report("AdaptiveLogBuffer.add x1e6 (capacity 2000)", "python class", base, fast, target=2.5)
    # Most of either time is the interpreter's own loop and call, the same for both.
    floor = t["method"]
    report("  same, net of a no-op method call", "python class", base - floor, fast - floor, target=5)
    floor = t["builtin"]
    report("  same, net of a no-op built-in call", "python class", base - floor, fast - floor)


if __name__ == "__main__":
    main()
