"""Shared timing for the benchmarks: every entry is a ratio of a baseline to our module,
both measured in the same run on the same input."""

import gc
import time


def best_of(fn, repeat=5):
    """Shortest wall time of `repeat` calls of fn (garbage collection off while timing)."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            fn()
            best = min(best, time.perf_counter() - start)
        finally:
            gc.enable()
    return best


def report(name, baseline_label, baseline_s, fast_s, target=None):
    ratio = baseline_s / fast_s if fast_s > 0 else float("inf")
    line = f"{name:<58} {baseline_label:<22} {baseline_s * 1e3:10.1f} ms  fast {fast_s * 1e3:10.1f} ms  x{ratio:6.2f}"
    if target is not None:
        line += f"  (target x{target:g})"
    print(line, flush=True)
    return ratio
