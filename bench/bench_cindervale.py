"""AdaptiveLogBuffer.add: a million offers at capacity 2000 with admissions, refusals and
downsamples, against the same rules written as a plain Python class."""

import math
import random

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


def main():
    records = make_records()
    py_steps = [r.get("step", 0) for r in run(PyAdaptiveLogBuffer, records).to_list()]
    fast_steps = [r.get("step", 0) for r in run(AdaptiveLogBuffer, records).to_list()]
    assert py_steps == fast_steps, "the two buffers disagree"
    base = best_of(lambda: run(PyAdaptiveLogBuffer, records), repeat=5)
    fast = best_of(lambda: run(AdaptiveLogBuffer, records), repeat=5)
    report("AdaptiveLogBuffer.add x1e6 (capacity 2000)", "python class", base, fast, target=3)
    # Most of either time is the interpreter's own loop and call, the same for both; the
    # floor is that loop calling a built-in that does nothing with the record.
    floor = best_of(lambda: call_floor(records), repeat=5)
    report("  same, net of the loop-and-call floor", "python class", base - floor, fast - floor)


def call_floor(records):
    noop = id
    for r in records:
        noop(r)


if __name__ == "__main__":
    main()
