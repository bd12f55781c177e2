"""Isolation forest and discrepancy permutation test against the baselines a user would pick.

Forest: 100,000 x 32, 100 trees of 256 samples, against scikit-learn's IsolationForest on
one thread (fit and score_samples), scoring in interleaved rounds (medians) also at 8 and
512 columns and on an np.memmap of the same data. Pin the run to one core
(`taskset -c N python bench/run.py algorithms`): others may use the machine. Permutation test: N = 2,000, d = 384, 1,000
permutations, against the straightforward NumPy version of the same test (two matrix-vector
products per permutation, 32-bit as written), with the p-value checked against the same
test accumulated in 64 bits. BLAS runs on one thread for every baseline.
"""

import statistics
import tempfile
import time

import numpy as np
from common import best_of, report
from threadpoolctl import threadpool_limits

from quorvel_sdk.fast.algorithms.brackwend import IsolationForest
from quorvel_sdk.fast.algorithms.zov import permutation_test_zov


def numpy_zov_test(X, Y, n_permutations, random_state, wide=False):
    np.random.seed(random_state)
    n_x, n_y = len(X), len(Y)
    Z = np.vstack([X, Y])
    N = n_x + n_y
    rows = (Z / np.linalg.norm(Z, axis=1, keepdims=True)).astype(np.float32)
    if wide:
        rows = rows.astype(np.float64)
    K = rows @ rows.T
    diag = np.diag(K)

    def stat(lab_x):
        lab_y = 1.0 - lab_x
        k_x, k_y = K @ lab_x, K @ lab_y
        v = (lab_x @ k_x - np.sum(diag * lab_x)) / (n_x * (n_x - 1))
        v += (lab_y @ k_y - np.sum(diag * lab_y)) / (n_y * (n_y - 1))
        v -= (2 * (lab_x @ k_y)) / (n_x * n_y)
        v = np.float32(v)
        return np.sqrt(v if v >= 0 else 0.0)

    lab = np.zeros(N, K.dtype)
    lab[:n_x] = 1.0
    observed = stat(lab)
    count = 0
    for _ in range(n_permutations):
        perm = np.random.permutation(N)
        lab_x = np.zeros(N, K.dtype)
        lab_x[perm[:n_x]] = 1.0
        count += stat(lab_x) >= observed
    return observed, (count + 1) / (n_permutations + 1)


def interleaved(fns, rounds=7):
    """Median wall time of each function, the functions run in turn in every round."""
    times = [[] for _ in fns]
    for _ in range(rounds):
        for fn, spent in zip(fns, times):
            start = time.perf_counter()
            fn()
            spent.append(time.perf_counter() - start)
    return [statistics.median(spent) for spent in times]


def forest():
    from sklearn.ensemble import IsolationForest as SkForest

    def both(X):
        ours = IsolationForest(n_estimators=100, max_samples=256, random_state=0).fit(X)
        theirs = SkForest(n_estimators=100, max_samples=256, contamination="auto", random_state=0, n_jobs=1).fit(X)
        return ours, theirs

    with threadpool_limits(1), tempfile.TemporaryDirectory() as folder:
        for d in (32, 8, 512):
            X = np.random.RandomState(0).randn(100_000, d)
            ours, theirs = both(X)
            base, fast = interleaved([lambda: theirs.score_samples(X), lambda: ours.decision_function(X)])
            report(f"forest scoring 100k x {d}, 100 trees of 256", "scikit-learn", base, fast, target=5.5)
            if d == 32:
                steps = sum(int(np.ceil(np.log2(256))) for _ in ours.trees) * len(X)
                print(f"    {steps / fast / 1e9:.2f} G node steps/s (fixed-depth descent, {steps / 1e6:.0f} M steps)")
                mapped = np.memmap(f"{folder}/x", dtype=X.dtype, mode="w+", shape=X.shape)
                mapped[:] = X
                plain, on_map = interleaved([lambda: ours.decision_function(X), lambda: ours.decision_function(mapped)])
                report("forest scoring 100k x 32 from np.memmap", "same data as ndarray", plain, on_map, target=0.83)
                del mapped
        X = np.random.RandomState(0).randn(100_000, 32)
        base = best_of(lambda: SkForest(n_estimators=100, max_samples=256, contamination="auto",
                                        random_state=0, n_jobs=1).fit(X), repeat=3)
        fast = best_of(lambda: IsolationForest(n_estimators=100, random_state=0).fit(X), repeat=3)
        report("forest fitting 100k x 32, 100 trees of 256", "scikit-learn", base, fast, target=1)


def permutation():
    rs = np.random.RandomState(1)
    X = rs.randn(1000, 384).astype(np.float32) + 0.5
    Y = rs.randn(1000, 384).astype(np.float32) + 0.5
    Y[:, :8] += 0.1  # a faint shift: a p-value well inside (0, 1)
    with threadpool_limits(1):
        ours = permutation_test_zov(X, Y, n_permutations=1000, random_state=3)
        wide = numpy_zov_test(X, Y, 1000, 3, wide=True)
        narrow = numpy_zov_test(X, Y, 1000, 3)
        print(f"    p-values: ours {ours[1]:.4f}, 64-bit NumPy {wide[1]:.4f}, 32-bit NumPy {narrow[1]:.4f}; "
              f"statistic ours {ours[0]:.7g}, 64-bit {wide[0]:.7g}, 32-bit {narrow[0]:.7g}")
        assert ours[1] == wide[1], "p-value differs from the 64-bit NumPy test"
        base = best_of(lambda: numpy_zov_test(X, Y, 1000, 3), repeat=2)
        fast = best_of(lambda: permutation_test_zov(X, Y, n_permutations=1000, random_state=3), repeat=5)
        report("permutation test N=2000 d=384 x1000", "numpy (32-bit)", base, fast, target=10)


def main():
    forest()
    permutation()


if __name__ == "__main__":
    main()
