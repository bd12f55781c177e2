"""Discrepancy permutation test against the NumPy version a user who knows the kernel writes.

The cosine kernel is the linear kernel of the normalised rows, so a set's kernel sum is the
squared norm of its row sum: the 0/1 labels of all shuffles as one matrix times the
normalised rows (one matrix product, 32-bit as the kernel's default element type) give
every shuffle's sums at once. Both draw the same permutations from NumPy's process-wide
generator; the p-values are checked against the same product in 64 bits and the
generator's final states against each other. BLAS runs on one thread; rounds of the two
alternate and the medians are compared, since the machine may be shared.
"""

import gc
import statistics
import time

import numpy as np
from common import report
from threadpoolctl import threadpool_limits

from quorvel_sdk.fast.algorithms.zov import permutation_test_zov


def numpy_matmul_zov_test(X, Y, n_permutations, random_state, dtype=np.float32):
    np.random.seed(random_state)
    n_x, n_y = len(X), len(Y)
    Z = np.vstack([X, Y])
    N = n_x + n_y
    rows = (Z / np.linalg.norm(Z, axis=1, keepdims=True)).astype(dtype)
    labels = np.zeros((n_permutations + 1, N), dtype)  # row 0: the true split
    labels[0, :n_x] = 1.0
    for k in range(1, n_permutations + 1):
        labels[k, np.random.permutation(N)[:n_x]] = 1.0
    sq = np.einsum("ij,ij->i", rows, rows)
    sum_x = labels @ rows
    sum_y = rows.sum(0) - sum_x
    diag_x = labels @ sq
    diag_y = sq.sum() - diag_x
    v = ((sum_x * sum_x).sum(1) - diag_x) / (n_x * (n_x - 1))
    v += ((sum_y * sum_y).sum(1) - diag_y) / (n_y * (n_y - 1))
    v -= 2 * (sum_x * sum_y).sum(1) / (n_x * n_y)
    roots = np.sqrt(np.maximum(v, 0.0).astype(np.float32))
    return roots[0], (int((roots[1:] >= roots[0]).sum()) + 1) / (n_permutations + 1)


def interleaved_medians(fns, rounds):
    times = [[] for _ in fns]
    for _ in range(rounds):
        for fn, spent in zip(fns, times):
            gc.collect()
            gc.disable()
            try:
                start = time.perf_counter()
                fn()
                spent.append(time.perf_counter() - start)
            finally:
                gc.enable()
    return [statistics.median(spent) for spent in times]


def generator_state():
    _, key, pos, *_ = np.random.get_state()
    return key.copy(), pos


def permutation(n, d, rounds):
    rs = np.random.RandomState(1)
    X = rs.randn(n // 2, d).astype(np.float32) + 0.5
    Y = rs.randn(n // 2, d).astype(np.float32) + 0.5
    Y[:, :8] += 0.1  # a faint shift: a p-value well inside (0, 1)
    with threadpool_limits(1):
        ours = permutation_test_zov(X, Y, n_permutations=1000, random_state=3)
        ours_state = generator_state()
        wide = numpy_matmul_zov_test(X, Y, 1000, 3, dtype=np.float64)
        narrow = numpy_matmul_zov_test(X, Y, 1000, 3)
        numpy_state = generator_state()
        print(f"    p-values: ours {ours[1]:.4f}, 64-bit NumPy {wide[1]:.4f}, 32-bit NumPy {narrow[1]:.4f}; "
              f"statistic ours {ours[0]:.7g}, 64-bit {wide[0]:.7g}, 32-bit {narrow[0]:.7g}")
        assert ours[1] == wide[1], "p-value differs from the 64-bit NumPy test"
        assert np.array_equal(ours_state[0], numpy_state[0]) and ours_state[1] == numpy_state[1]
        base, fast = interleaved_medians(
            [lambda: numpy_matmul_zov_test(X, Y, 1000, 3),
             lambda: permutation_test_zov(X, Y, n_permutations=1000, random_state=3)],
            rounds,
        )
        report(f"permutation test N={n} d={d} x1000", "numpy matmul (32-bit)", base, fast, target=1.2)


def offset_case(n, d, rounds):
    # Rows about a point 1e5 along every axis, the second set moved a little along a few:
    # normalised, they are nearly parallel, so every shuffle lies within the plain sums'
    # bound of the observed statistic and is scored from the rows less their mean. Plain
    # float64 NumPy sums rounding that is about as large as the shuffles' differences, so
    # its p is only printed beside ours; it is the baseline for speed.
    rs = np.random.RandomState(2)
    X = rs.randn(n // 2, d) + 1e5
    Y = rs.randn(n // 2, d) + 1e5
    Y[:, :8] += 0.01
    with threadpool_limits(1):
        ours = permutation_test_zov(X, Y, n_permutations=1000, random_state=3)
        wide = numpy_matmul_zov_test(X, Y, 1000, 3, dtype=np.float64)
        print(f"    p-values: ours {ours[1]:.4f}, 64-bit NumPy {wide[1]:.4f}; "
              f"statistic ours {ours[0]:.7g}, 64-bit {wide[0]:.7g}")
        base, fast = interleaved_medians(
            [lambda: numpy_matmul_zov_test(X, Y, 1000, 3, dtype=np.float64),
             lambda: permutation_test_zov(X, Y, n_permutations=1000, random_state=3)],
            rounds,
        )
        report(f"permutation test N={n} d={d} offset 1e5 x1000", "numpy matmul (64-bit)", base, fast, target=1.0)


def main():
    permutation(2000, 384, rounds=15)
    permutation(8000, 384, rounds=7)
    permutation(500, 64, rounds=41)
    offset_case(8000, 384, rounds=7)


if __name__ == "__main__":
    main()
