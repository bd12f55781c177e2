import inspect
import math
import signal
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from fractions import Fraction

import numpy as np
import pytest

from quorvel_sdk.fast.algorithms import zov
from quorvel_sdk.fast.algorithms.zov import (
    cosine_kernel,
    permutation_test_zov,
    zov_sq_from_labels,
    zov_test_with_effect_size,
)

# ---------------------------------------------------------------- plain NumPy reference
# The statistic accumulated in 64-bit floats: the kernel entries are the float64 products
# of the normalised rows (rounded to dtype), the result keeps the element type.


def ref_rows(Z, dtype):
    return (Z / np.linalg.norm(Z, axis=1, keepdims=True)).astype(dtype)


def ref_stat(K, lab_x, n_x, lab_y, n_y, result_type):
    K = np.asarray(K, np.float64)
    lx, ly = lab_x.astype(np.float64), lab_y.astype(np.float64)
    kx, ky, diag = K @ lx, K @ ly, np.diag(K)
    value, applied = 0.0, False
    if n_x * (n_x - 1) > 0:
        value += (lx @ kx - np.sum(diag * lx)) / (n_x * (n_x - 1))
        applied = True
    if n_y * (n_y - 1) > 0:
        value += (ly @ ky - np.sum(diag * ly)) / (n_y * (n_y - 1))
        applied = True
    if n_x > 0 and n_y > 0:
        value -= 2 * (lx @ ky) / (n_x * n_y)
        applied = True
    return result_type(value) if applied and value >= 0 else 0.0


def ref_test(X, Y, kernel="cosine", n_permutations=1000, random_state=None, subsample=None, dtype=np.float32):
    if random_state is not None:
        np.random.seed(random_state)
    if subsample is not None:
        if len(X) > subsample:
            X = X[np.random.choice(len(X), subsample, replace=False)]
        if len(Y) > subsample:
            Y = Y[np.random.choice(len(Y), subsample, replace=False)]
    n_x, n_y = len(X), len(Y)
    Z = np.vstack([X, Y])
    if callable(kernel):
        K = kernel(Z)
        result_type = np.result_type(K.dtype, np.dtype(dtype)).type
    else:
        rows = ref_rows(Z, dtype).astype(np.float64)
        K, result_type = rows @ rows.T, np.dtype(dtype).type
    lab = np.zeros(n_x + n_y, dtype)
    lab[:n_x] = 1.0
    observed = np.sqrt(ref_stat(K, lab, n_x, 1.0 - lab, n_y, result_type))
    count = 0
    for _ in range(n_permutations):
        perm = np.random.permutation(n_x + n_y)
        lab_x = np.zeros(n_x + n_y, dtype)
        lab_x[perm[:n_x]] = 1.0
        if np.sqrt(ref_stat(K, lab_x, n_x, 1.0 - lab_x, n_y, result_type)) >= observed:
            count += 1
    return observed, (count + 1) / (n_permutations + 1)


def assert_matches_reference(got, expected):
    """Same types, and values equal up to the order of summation.

    The reference sums through the machine's BLAS, whose order of summation depends on the
    library and the CPU; the module sums in its own fixed order in 64-bit floats. So the
    values agree to the last bit of a 32-bit result and to about 1e-12 of a 64-bit one;
    p-values, which count comparisons, agree exactly.
    """
    got_value, expected_value = (got[0], expected[0]) if isinstance(expected, tuple) else (got, expected)
    assert type(got_value) is type(expected_value)
    if isinstance(expected, tuple):
        assert got[1:] == expected[1:]
    if isinstance(expected_value, np.float32):
        assert abs(float(got_value) - float(expected_value)) <= np.spacing(np.abs(expected_value))
    else:
        assert float(got_value) == pytest.approx(float(expected_value), rel=1e-12, abs=1e-12)


def sets(n_x, n_y, d, shift=0.3, seed=0):
    rs = np.random.RandomState(seed)
    return rs.randn(n_x, d) + 1.0, rs.randn(n_y, d) + 1.0 + shift


def state():
    _, key, pos, *_ = np.random.get_state()
    return key.copy(), pos


# ---------------------------------------------------------------- kernel


def test_cosine_kernel_is_computed_as_numpy_computes_it():
    X, Y = sets(7, 5, 4)
    Z = np.vstack([X, Y])
    # Bit for bit only against the same call form: NumPy multiplies one array by its own
    # transpose with BLAS's symmetric product, two equal arrays with its general one, and
    # the two may round differently.
    for dtype in (np.float32, np.float64):
        K = cosine_kernel(Z) if dtype is np.float32 else cosine_kernel(Z, dtype=dtype)
        assert K.dtype == dtype
        rows = ref_rows(Z, dtype)
        np.testing.assert_array_equal(K, rows @ rows.T)
    assert cosine_kernel(np.zeros((0, 3))).shape == (0, 0)
    assert cosine_kernel(Z[:1])[0, 0] == pytest.approx(1.0, abs=1e-6)


@pytest.mark.parametrize("bad, message", [(0.0, "zero norm"), (np.nan, "NaN or infinity"), (np.inf, "NaN or infinity")])
def test_undefined_rows_are_refused(bad, message):
    X, Y = sets(10, 20, 6)
    Z = np.vstack([X, Y])
    Z[12] = 0.0 if bad == 0.0 else Z[12]
    Z[12, 3] = bad
    with pytest.raises(ValueError, match=rf"^row 12 .*{message}"):
        cosine_kernel(Z)
    # The test names the set and the row's index in it, before any subsampling.
    Y[2] = Z[12]
    with pytest.raises(ValueError, match=rf"^Y\[2\] .*{message}"):
        permutation_test_zov(X, Y, n_permutations=100, random_state=0)
    np.random.seed(0)
    keep = np.random.choice(20, 15, replace=False)
    assert 2 in keep
    with pytest.raises(ValueError, match=rf"^Y\[2\] .*{message}"):
        permutation_test_zov(X, Y, n_permutations=100, random_state=0, subsample=15)
    X[7], Y[2] = Y[2], 1.0
    with pytest.raises(ValueError, match=rf"^X\[7\] .*{message}"):
        permutation_test_zov(X, Y, n_permutations=100, random_state=0)


@pytest.mark.parametrize(
    "dtype, scale", [(np.float32, 2.0**64), (np.float32, 2.0**-100), (np.float64, 2.0**1000), (np.float64, 2.0**-600)]
)
def test_rows_beyond_the_range_of_their_squares_keep_their_direction(dtype, scale):
    # The squares of such rows overflow or vanish in their own precision; the rows still
    # have a direction, the one of the same row scaled by a power of two.
    X, Y = sets(10, 20, 6)
    near, Y = X.astype(dtype), Y.astype(dtype)
    far = near.copy()
    far[4] *= scale
    np.testing.assert_array_equal(cosine_kernel(np.vstack([far, Y])), cosine_kernel(np.vstack([near, Y])))
    assert np.array_equal(far[4] / scale, near[4])  # the caller's rows are left as they were
    expected = permutation_test_zov(near, Y, n_permutations=200, random_state=5)
    assert permutation_test_zov(far, Y, n_permutations=200, random_state=5) == expected


# ---------------------------------------------------------------- statistic


def labels(n, members, dtype=np.float32):
    lab = np.zeros(n, dtype)
    lab[list(members)] = 1.0
    return lab, 1.0 - lab


@pytest.mark.parametrize(
    "members, n",
    [([], 0), ([0], 1), ([], 1), ([0], 2), ([], 6), ([0], 6), ([0, 3, 4], 6), ([1, 2, 3, 4], 6)],
)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_statistic_matches_reference(members, n, dtype):
    rs = np.random.RandomState(n)
    Z = rs.randn(n, 3)
    K = cosine_kernel(Z, dtype=dtype) if n else np.zeros((0, 0), dtype)
    lab_x, lab_y = labels(n, members, dtype)
    got = zov_sq_from_labels(K, lab_x, len(members), lab_y, n - len(members))
    expected = ref_stat(K, lab_x, len(members), lab_y, n - len(members), np.dtype(dtype).type)
    assert_matches_reference(got, expected)


def test_statistic_edge_values():
    K = np.array([[1.0, -0.5], [-0.5, 1.0]], np.float32)
    lab_x, lab_y = labels(2, [0])
    assert zov_sq_from_labels(K, lab_x, 1, lab_y, 1) == np.float32(1.0)  # 2 |K[x, y]|
    same = np.ones((4, 4), np.float32)
    lab_x, lab_y = labels(4, [0, 1])
    assert zov_sq_from_labels(same, lab_x, 2, lab_y, 2) == 0.0
    nan = same.copy()
    nan[3, 3] = np.nan
    assert np.isnan(zov_sq_from_labels(nan, lab_x, 2, lab_y, 2))
    # Plain lists and other element types take NumPy's own road, with its results and errors.
    assert zov_sq_from_labels(K.tolist(), *labels(2, [0])[:1], 1, labels(2, [0])[1], 1) == pytest.approx(1.0)
    with pytest.raises(ValueError, match="matmul"):
        zov_sq_from_labels(K, np.ones(3, np.float32), 1, np.ones(3, np.float32), 1)


# ---------------------------------------------------------------- permutation test


@pytest.mark.parametrize(
    "n_x, n_y, d, kwargs",
    [
        (30, 40, 6, {}),
        (40, 25, 6, {"dtype": np.float64}),
        (60, 50, 4, {"subsample": 35}),
        (50, 20, 4, {"subsample": 30}),  # only X is cut: one draw
        (1, 30, 5, {}),
        (0, 12, 5, {}),
        (25, 25, 3, {"kernel": lambda Z: (Z @ Z.T).astype(np.float32)}),
        (25, 25, 3, {"kernel": lambda Z: np.exp(-np.square(Z[:, None] - Z[None]).sum(-1))}),
        (30, 22, 3, {"kernel": lambda Z: Z @ np.arange(9.0).reshape(3, 3) @ Z.T + 50.0}),  # not symmetric
        (33, 29, 19, {"n_permutations": 2500}),  # shuffles scored in several blocks
        (9, 0, 4, {"n_permutations": 1500}),  # every shuffle is the true split
        (20, 21, 5, {"n_permutations": 40}),
    ],
)
def test_p_values_and_draws_match_reference(n_x, n_y, d, kwargs):
    X, Y = sets(n_x, n_y, d)
    kwargs = {"n_permutations": 300, **kwargs}
    got = permutation_test_zov(X, Y, random_state=11, **kwargs)
    after = state()
    expected = ref_test(X, Y, random_state=11, **kwargs)
    assert_matches_reference(got, expected)
    assert 0 < got[1] <= 1 and type(got[1]) is float
    # The process-wide generator ends where NumPy's own draws leave it.
    key, pos = state()
    assert np.array_equal(after[0], key) and after[1] == pos


def test_p_value_is_not_trivial_and_depends_on_the_shift():
    X, Y = sets(40, 40, 8, shift=0.0, seed=2)
    _, p_same = permutation_test_zov(X, Y, n_permutations=200, random_state=0)
    X, Y = sets(40, 40, 8, shift=0.8, seed=2)
    _, p_shift = permutation_test_zov(X, Y, n_permutations=200, random_state=0)
    assert p_shift == 1 / 201 < p_same


def test_generator_is_shared_and_continues():
    X, Y = sets(20, 30, 4)
    np.random.seed(5)
    np.random.rand(3)  # a gaussian cache and a mid-block position survive the hand-over
    np.random.standard_normal()
    got = permutation_test_zov(X, Y, n_permutations=50)
    follow = np.random.standard_normal(), np.random.rand()
    np.random.seed(5)
    np.random.rand(3)
    np.random.standard_normal()
    assert_matches_reference(got, ref_test(X, Y, n_permutations=50))
    assert follow == (np.random.standard_normal(), np.random.rand())


def test_replaced_generator_and_statistic_are_called(monkeypatch):
    X, Y = sets(15, 15, 4)
    expected = ref_test(X, Y, n_permutations=40, random_state=3)
    drawn = []
    real = np.random.permutation
    monkeypatch.setattr(np.random, "permutation", lambda n: drawn.append(n) or real(n))
    assert_matches_reference(permutation_test_zov(X, Y, n_permutations=40, random_state=3), expected)
    assert drawn == [30] * 40
    seen = []
    monkeypatch.setattr(zov, "zov_sq_from_labels", lambda *a: seen.append(a[0].shape) or 0.0)
    assert permutation_test_zov(X, Y, n_permutations=5, random_state=3) == (0.0, 1.0)
    assert seen == [(30, 30)] * 6


# ---------------------------------------------------------------- a split and its mirror
# With n_x == n_y a shuffle may name the true split's two sets the other way round: the
# same statistic, to the last bit, so it ties with the observed one.

ROADS = [
    {"dtype": np.float32},
    {"dtype": np.float64},
    {"dtype": np.float16},  # through NumPy, not natively
    {"kernel": lambda Z: Z @ Z.T},
    {"kernel": lambda Z: (Z @ Z.T).astype(np.float32)},
    {"kernel": lambda Z: Z @ Z.T, "dtype": np.float64},
]


def road_id(road):
    return "-".join(f"{k}={getattr(v, '__name__', v)}" for k, v in road.items())


@pytest.mark.parametrize("road", ROADS, ids=road_id)
def test_one_row_each_every_shuffle_ties(road):
    # With one row in each set every shuffle is the true split or its mirror: p = 1.
    pairs = [(np.array([[0.5, -1.7]]), np.array([[1.3, 1.1]]))]
    rs = np.random.RandomState(0)
    pairs += [(rs.randn(1, 3), rs.randn(1, 3)) for _ in range(60)]
    for X, Y in pairs:
        assert permutation_test_zov(X, Y, n_permutations=10, random_state=0, **road)[1] == 1.0


@pytest.mark.parametrize("road", ROADS[:2] + ROADS[3:], ids=road_id)
def test_only_the_split_and_its_mirror_tie_with_well_separated_sets(road):
    # Four rows about each of two directions: a shuffle counts only when it reproduces the
    # true split or its mirror, as NumPy's generator replays them.
    n = 2000
    np.random.seed(8)
    ties = sum(set(np.random.permutation(8)[:4]) in ({0, 1, 2, 3}, {4, 5, 6, 7}) for _ in range(n))
    assert ties > 20
    for seed in range(20):
        rs = np.random.RandomState(seed)
        X, Y = np.eye(4)[0] + 0.05 * rs.randn(4, 4), np.eye(4)[1] + 0.05 * rs.randn(4, 4)
        assert permutation_test_zov(X, Y, n_permutations=n, random_state=8, **road)[1] == (ties + 1) / (n + 1), seed


@pytest.mark.parametrize("road", ROADS, ids=road_id)
def test_identical_samples_are_never_judged_different(road):
    # Every labelling of copies of one vector has statistic 0 in exact arithmetic, however
    # its sums round: each shuffle ties with the true split. A real shift still shows.
    rs = np.random.RandomState(4)
    cases = [(np.array([1.0, 2.0]) / 7, 21, 4)]
    shapes = [(2, 2, 2), (2, 30, 50), (384, 2, 2), (384, 40, 25), (7, 3, 90), (16, 64, 64)]
    cases += [(rs.randn(d) * 10.0 ** rs.uniform(-3, 3), n_x, n_y) for d, n_x, n_y in shapes]
    for v, n_x, n_y in cases:
        X, Y = np.tile(v, (n_x, 1)), np.tile(v, (n_y, 1))
        for seed in range(3):
            got = permutation_test_zov(X, Y, n_permutations=100, random_state=seed, **road)
            assert got[1] == 1.0, (len(v), n_x, n_y, seed, got)
    X = rs.randn(30, 8)
    assert permutation_test_zov(X, X + 1, n_permutations=200, random_state=0, **road)[1] == 1 / 201


# ---------------------------------------------------------------- a large common part


@pytest.mark.parametrize("offset", [1e5, 1e6])
def test_a_common_part_of_the_kernel_hides_no_shift(offset):
    # A linear kernel of rows that share an offset: every entry carries offset^2 d, plus the
    # offset times each row's sum, parts that cancel in the statistic and that must not widen
    # the band of ties past the rounding of what is left. A shift shows as it does for the
    # centred rows, and without one the p-value is theirs, up to the kernel's own rounding.
    rs = np.random.RandomState(0)
    X, Y = rs.randn(250, 16), rs.randn(250, 16)
    for shift in (0.3, 0.0):
        kwargs = {"kernel": lambda Z: Z @ Z.T, "n_permutations": 200, "random_state": 0}
        centred = permutation_test_zov(X, Y + shift, **kwargs)[1]
        got = permutation_test_zov(X + offset, Y + (offset + shift), **kwargs)[1]
        if shift:
            assert centred == 1 / 201 and got <= 0.05, (shift, got)
        else:
            assert 0.1 < centred < 0.9 and abs(got - centred) <= 0.05, (shift, got, centred)


def offset_rows(n_x, n_y, offset, seed=0):
    # Rows 0.01 about a point `offset` along the first axis, the second set moved by 0.1
    # along the second: after normalisation, nearly parallel rows that differ in direction
    # by about 1e-6 / offset.
    rs = np.random.RandomState(seed)
    X, Y = 0.01 * rs.randn(n_x, 4), 0.01 * rs.randn(n_y, 4)
    Y[:, 1] += 0.1
    X[:, 0] += offset
    Y[:, 0] += offset
    return X, Y


@pytest.mark.parametrize("n_x, n_y, offset", [(100, 100, 1e5), (1990, 10, 1e4)])
def test_the_cosine_kernel_detects_a_shift_under_a_common_offset(n_x, n_y, offset):
    # The cosine similarities differ in their tenth digit or beyond, which float64 resolves:
    # the statistic given the same kernel as a matrix finds the shift, and so must the
    # cosine kernel's own sums, whose band of ties follows their real rounding.
    X, Y = offset_rows(n_x, n_y, offset)
    kwargs = {"n_permutations": 200, "random_state": 0, "dtype": np.float64}
    matrix = permutation_test_zov(X, Y, kernel=lambda Z: cosine_kernel(Z, dtype=np.float64), **kwargs)[1]
    assert matrix <= 0.05
    assert permutation_test_zov(X, Y, **kwargs)[1] <= 0.05


def exact_statistic(rows, first):
    # The unbiased squared discrepancy of the exact products of the rows, in fractions,
    # clamped at 0.
    R = [[Fraction(float(v)) for v in row] for row in rows]
    sets = [[r for r, f in zip(R, first) if f], [r for r, f in zip(R, first) if not f]]
    sums = [[sum(col) for col in zip(*rs)] for rs in sets]
    value = Fraction(0)
    for rs, s in zip(sets, sums):
        value += (sum(v * v for v in s) - sum(v * v for r in rs for v in r)) / (len(rs) * (len(rs) - 1))
    return max(value - 2 * sum(a * b for a, b in zip(*sums)) / (len(sets[0]) * len(sets[1])), 0)


@pytest.mark.parametrize("offset", [0.0, 1e4, 1e6])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_the_cosine_kernel_counts_as_exact_arithmetic_does_under_an_offset(offset, dtype):
    # Two rows of each set are twins of rows of the other (twice the row: the same
    # normalised row, bit for bit), so a shuffle in seven that swaps twins ties with the true
    # split exactly, while its sums run in another order. Each must count, and no shuffle
    # below the observed statistic in exact arithmetic: the p-value is the exact one.
    rs = np.random.RandomState(1)
    X = 0.01 * rs.randn(4, 3)
    X[:, 0] += offset + 1.0
    Y = np.vstack([2 * X[:2], X[2:] + [0, 0.1, 0]])
    n = 200
    rows = ref_rows(np.vstack([X, Y]), dtype)
    observed = exact_statistic(rows, [True] * 4 + [False] * 4)
    np.random.seed(3)
    count = ties = 0
    for _ in range(n):
        first = np.zeros(8, bool)
        first[np.random.permutation(8)[:4]] = True
        value = exact_statistic(rows, first)
        count += value >= observed
        ties += value == observed
    assert ties > 10 and count < n / 2
    got = permutation_test_zov(X, Y, n_permutations=n, random_state=3, dtype=dtype)
    assert got[1] == (count + 1) / (n + 1)


@pytest.mark.parametrize("offset", [0.0, 1e5, 1e6, 1e8])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_the_reported_statistic_is_the_exact_one_under_an_offset(offset, dtype):
    # Nearly parallel rows with duplicates: the plain sums of the normalised rows round by
    # far more than the statistic once the offset is large, so the statistic reported (and
    # the effect size) must come from sums that keep their rounding, as p does.
    for seed in range(3):
        rs = np.random.RandomState(seed)
        X, Y = 0.01 * rs.randn(6, 3), 0.01 * rs.randn(6, 3)
        X[:, 0] += offset + 1.0
        Y[:, 0] += offset + 1.0
        Y[:, 1] += 0.003
        X, Y = np.vstack([X, X[:3]]), np.vstack([Y, Y[:3]])
        exact = exact_statistic(ref_rows(np.vstack([X, Y]), dtype), [True] * 9 + [False] * 9)
        root = dtype(np.sqrt(float(exact)))
        for f in (permutation_test_zov, zov_test_with_effect_size):
            got = f(X, Y, n_permutations=20, random_state=0, dtype=dtype)[0]
            assert abs(float(got) - float(root)) <= 3 * np.spacing(root), (offset, seed, f, got, root)



@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_the_reported_statistic_of_many_rows_is_the_exact_one(dtype):
    # Two thousand rows and no offset: the worst-case bound of the plain sums exceeds a unit
    # of the statistic, which the sums taken again (directly, or error-free) settle.
    X, Y = sets(1000, 1000, 16, shift=0.0)
    exact = exact_statistic(ref_rows(np.vstack([X, Y]), dtype), [True] * 1000 + [False] * 1000)
    root = dtype(np.sqrt(float(exact)))
    got = permutation_test_zov(X, Y, n_permutations=5, random_state=0, dtype=dtype)[0]
    assert abs(float(got) - float(root)) <= 3 * np.spacing(root), (got, root)


def test_the_band_of_ties_stays_near_the_real_rounding():
    # Off the diagonal the kernel is eps where two rows share a set and -eps elsewhere: the
    # true split scores about 4 eps above any shuffle. The large diagonal, which the
    # statistic leaves out, is what the sums round against; eps is some hundred times their
    # real rounding, which plain float64 sums see through, and a band as wide as a
    # worst-case bound over every addition swallows it. Without eps every labelling scores
    # the same in exact arithmetic, and every shuffle ties however the sums round.
    n = 200
    v = np.r_[np.ones(n), -np.ones(n)]
    diagonal = np.random.RandomState(0).uniform(1e6, 2e6, 2 * n)
    X, Y = np.zeros((n, 1)), np.ones((n, 1))
    for eps, p in ((2.0**-33, 1 / 201), (0.0, 1.0)):
        K = eps * np.outer(v, v)
        np.fill_diagonal(K, diagonal)
        for dtype in (np.float64, np.float32):
            got = permutation_test_zov(X, Y, kernel=lambda Z: K, n_permutations=200, random_state=0, dtype=dtype)
            assert got[1] == p, (eps, dtype, got)


def exact_kernel_statistic(K, first):
    """The squared discrepancy of a kernel matrix for the set of rows `first`, in fractions."""
    K = [[Fraction(v) for v in row] for row in np.asarray(K).tolist()]
    N, first = len(K), set(first)
    second = [i for i in range(N) if i not in first]
    n_x, n_y = len(first), len(second)
    value = Fraction(0)
    if n_x > 1:
        value += Fraction(sum(K[i][j] for i in first for j in first if i != j), n_x * (n_x - 1))
    if n_y > 1:
        value += Fraction(sum(K[i][j] for i in second for j in second if i != j), n_y * (n_y - 1))
    if n_x and n_y:
        value -= Fraction(2 * sum(K[i][j] for i in first for j in second), n_x * n_y)
    return max(value, 0)


def exact_p_value(K, n_x, n_permutations, random_state):
    """The p-value with every statistic a fraction, on NumPy's shuffles: ties are exact."""
    N = len(K)
    observed = exact_kernel_statistic(K, range(n_x))
    np.random.seed(random_state)
    count = sum(
        exact_kernel_statistic(K, np.random.permutation(N)[:n_x].tolist()) >= observed for _ in range(n_permutations)
    )
    return (count + 1) / (n_permutations + 1)


def ulps_off(got, square):
    """How far a reported root lies from the exact root of `square`, in units in the last
    place of its own type; the root taken to 80 bits however small the square is."""
    if square == 0:
        return 0 if got == 0 else np.inf
    s = max(0, 80 - (square.numerator.bit_length() - square.denominator.bit_length()) // 2)
    root = Fraction(math.isqrt(square.numerator * 4**s // square.denominator), 2**s)
    return abs(Fraction(float(got)) - root) / Fraction(float(np.spacing(type(got)(float(root)))))


def true_split(K, n_x, **kwargs):
    """The test on a kernel matrix, its first n_x rows the first set."""
    N = len(K)
    return permutation_test_zov(np.zeros((n_x, 1)), np.ones((N - n_x, 1)), kernel=lambda Z: K, **kwargs)


@pytest.mark.parametrize("k_type, dtype", [(np.float64, np.float32), (np.float64, np.float64), (np.float32, np.float32)])
def test_a_kernel_matrix_reports_the_statistic_within_rounding_of_exact(k_type, dtype):
    # The statistic is the difference of kernel sums that largely cancel: reported from
    # their plain sums, it lost hundreds of units in the last place; it must lie within a
    # unit or two of the exact root, as the cosine kernel's does.
    worst = 0
    for seed in range(30):
        A = np.random.RandomState(seed).randn(6, 6)
        K = (A @ A.T).astype(k_type)
        for n_x in (2, 3, 4):
            got = true_split(K, n_x, n_permutations=0, dtype=dtype)[0]
            worst = max(worst, ulps_off(got, exact_kernel_statistic(K, range(n_x))))
    assert worst <= 2


def test_an_exact_zero_statistic_is_reported_as_zero():
    # Only the diagonal, which the statistic leaves out, differs from a constant: the exact
    # statistic is 0. An integer kernel's is then 0 exactly; a float kernel's within the
    # second-order rounding of its entries (u^2 of them), not a unit of their rounding.
    rs = np.random.RandomState(0)
    diagonal = np.diag([0, 9, 0, 0, 0, 0, 0])
    kernels = [diagonal.astype(t) for t in (np.int32, np.int64, np.uint8, np.bool_)]
    kernels += [np.full((7, 7), 3, np.int16) + diagonal.astype(np.int16)]
    kernels += [1e306 * np.diag(rs.uniform(1, 9, 7)), 1.1 + np.diag(rs.uniform(0, 5, 7)), diagonal.astype(np.float32)]
    for K in kernels:
        for n_x in (2, 3):
            for dtype in (np.float32, np.float64):
                got = float(true_split(K, n_x, n_permutations=0, dtype=dtype)[0])
                if K.dtype.kind in "iub":
                    assert got == 0.0, (K.dtype, n_x, dtype, got)
                else:
                    assert got**2 <= 2.0**-100 * np.abs(K).max(), (K.dtype, n_x, dtype, got)


def test_an_integer_kernel_is_compared_exactly():
    # Entries near 2^50 about a kernel with exact ties: the shuffles that tie with the true
    # split in the large part differ from it by a few units, a relative 1e-15, which is
    # below any band of rounding. Integer sums are exact: so are the comparisons.
    X, Y = np.arange(4.0)[:, None], np.arange(4.0, 8.0)[:, None]
    for seed in (0, 1, 4):
        E = np.random.RandomState(seed).randint(-3, 4, (8, 8))
        K = (TIED_KERNEL.astype(np.int64) << 50) + E + E.T
        expected = exact_p_value(K, 4, 200, 0)
        square = exact_kernel_statistic(K, range(4))
        for dtype in (np.float32, np.float64):
            got = permutation_test_zov(X, Y, kernel=lambda Z: K, n_permutations=200, random_state=0, dtype=dtype)
            assert got[1] == expected, (seed, dtype, got, expected)
            assert ulps_off(got[0], square) <= 1, (seed, dtype, got)


# A symmetric kernel with entries in {-1, 0, 1} whose statistic several shuffles equal
# exactly; adding 1 to every entry changes no statistic.
TIED_KERNEL = np.array([
    [0, -1, 1, 0, 0, -1, 1, -1],
    [-1, -1, 1, -1, 1, 1, -1, -1],
    [1, 1, 1, -1, -1, 0, -1, 0],
    [0, -1, -1, 1, 1, -1, 1, 0],
    [0, 1, -1, 1, -1, -1, 0, 1],
    [-1, 1, 0, -1, -1, 0, 1, 1],
    [1, -1, -1, 1, 0, 1, 1, 1],
    [-1, -1, 0, 0, 1, 1, 1, 0],
])


@pytest.mark.parametrize("int_type, shift", [(np.int64, 0), (np.int32, 0), (np.int8, 0), (np.uint8, 1), (np.bool_, 1)])
def test_an_integer_kernel_keeps_its_exact_ties(int_type, shift):
    # An integer matrix is a float64 one that holds every entry exactly: its shuffles tie
    # as the float64 matrix's do, where its own arithmetic would round them apart.
    K = TIED_KERNEL + shift
    if int_type is np.bool_:
        K = np.minimum(K, 1)  # another kernel, with ties of its own
    X, Y = np.arange(4.0)[:, None], np.arange(4.0, 8.0)[:, None]
    expected = exact_p_value(K, 4, 200, 0)
    for dtype in (np.float32, np.float64):
        got = permutation_test_zov(X, Y, kernel=lambda Z: K.astype(int_type), n_permutations=200, random_state=0, dtype=dtype)
        as_floats = permutation_test_zov(X, Y, kernel=lambda Z: K.astype(np.float64), n_permutations=200, random_state=0, dtype=dtype)
        assert got[1] == as_floats[1] == expected, (dtype, got, as_floats)
        # The statistic as NumPy types it: float64 unless both the entries and the
        # membership vectors are narrow enough for float32.
        assert type(got[0]) is np.result_type(int_type, dtype).type
        assert float(got[0]) == pytest.approx(float(as_floats[0]), rel=1e-6)


def test_a_precomputed_kernel_behind_placeholder_rows_is_tested_as_it_is():
    # Identical rows make every shuffle tie only for a kernel of those rows: a matrix that
    # ignores its input and separates the two sets shows it, whatever rows stand for them.
    n = 10
    v = np.r_[np.ones(n), -np.ones(n)]
    K = np.outer(v, v) + 0.1 * np.eye(2 * n)
    for rows in (np.zeros((2 * n, 3)), np.ones((2 * n, 1)), np.arange(2.0 * n)[:, None]):
        for k_type in (np.float64, np.float32, np.int64):
            kernel = lambda Z: (K if k_type is not np.int64 else np.round(10 * K)).astype(k_type)
            got = permutation_test_zov(rows[:n], rows[n:], kernel=kernel, n_permutations=200, random_state=0)
            assert got[1] == 1 / 201, (rows[0], k_type, got)


def test_placeholder_rows_leave_a_kernel_judged_by_its_own_precision():
    # Identical pooled rows make every shuffle tie only where the kernel's spread could be
    # its own rounding: never for an integer or boolean kernel, which is exact, and never
    # beyond a precision that the rows could make it round by (rows of zeros round nothing).
    n = 15
    block = np.kron(np.eye(2), np.full((n, n), 2))  # 2 within a set, 0 across
    kernels = [
        (np.int64(2**53 - 4) + block.astype(np.int64), np.zeros((2 * n, 3))),
        (np.uint64(2**53 - 4) + block.astype(np.uint64), np.zeros((2 * n, 3))),
        (np.bool_(block), np.zeros((2 * n, 3))),
        (2.0**52 + block, np.zeros((2 * n, 3))),
        (2.0**52 + block, np.ones((2 * n, 1))),
        ((1 + block * 2.0**-16).astype(np.float32), np.zeros((2 * n, 1024))),
    ]
    expected = exact_p_value(block, n, 200, 0)
    assert expected == 1 / 201
    for K, rows in kernels:
        for dtype in (np.float32, np.float64):
            got = permutation_test_zov(rows[:n], rows[n:], kernel=lambda Z: K, n_permutations=200, random_state=0, dtype=dtype)
            assert got[1] == expected, (K.dtype, rows.shape, dtype, got)


def test_subnormal_kernels_count_as_exact_arithmetic_does():
    # A kernel of entries near the least double: scaled up exactly, its sums keep every bit,
    # where the least double's share of each bound would tie every shuffle.
    for seed in range(4):
        rs = np.random.RandomState(seed)
        Z = rs.randint(-3, 4, (16, 3))
        Z[8:, 0] += 1
        K = Z @ Z.T
        expected = exact_p_value(K, 8, 100, 0)
        for scale in (2.0**-1074, 2.0**-1070):
            got = permutation_test_zov(Z[:8], Z[8:], kernel=lambda _: K * scale, n_permutations=100, random_state=0)
            assert got[1] == expected, (seed, scale, got, expected)


@pytest.mark.parametrize("k_type, least", [(np.float64, 2.0**-1074), (np.float32, 2.0**-149)])
def test_a_statistic_whose_square_underflows_keeps_its_digits(k_type, least):
    # A square below the least double (or float32): its root is taken of the square scaled
    # by an even power of two, where rounding the square itself would lose its digits.
    for units in (1, 5, 7):
        K = np.zeros((6, 6), k_type)
        K[0, 1] = K[1, 0] = units * least
        got = true_split(K, 3, n_permutations=0, dtype=k_type)[0]
        assert type(got) is k_type
        assert ulps_off(got, exact_kernel_statistic(K, range(3))) <= 1, (units, got)


def test_kernels_near_the_top_of_the_range_are_scaled_not_refused():
    # Sums of 350^2 entries of 2^1016 leave the doubles' range, the statistic does not: it
    # is the one of the kernel scaled down, scaled back exactly, with the same p-value.
    rs = np.random.RandomState(1)
    Z = rs.randn(700, 4) + 3
    K = Z @ Z.T
    kwargs = {"n_permutations": 50, "random_state": 0}
    large = permutation_test_zov(Z[:350], Z[350:], kernel=lambda _: K * 2.0**1010, **kwargs)
    small = permutation_test_zov(Z[:350], Z[350:], kernel=lambda _: K * 2.0**910, **kwargs)
    assert large[1] == small[1]
    assert large[0] == small[0] * 2.0**50


# ---------------------------------------------------------------- the generator shared


def test_a_signal_handler_draws_where_numpy_order_puts_it():
    # A handler that runs mid-test draws from the stream as the shuffles so far left it, and
    # the shuffles after it go on from where the handler left it: as in a loop of NumPy draws.
    X, Y = sets(100, 100, 4, shift=0.2)
    n, N, drawn = 20000, 200, []

    def kernel(Z):
        signal.setitimer(signal.ITIMER_REAL, 0.05)  # fires once the shuffles run
        return Z @ Z.T

    previous = signal.signal(signal.SIGALRM, lambda *_: drawn.append(np.random.randint(1 << 30)))
    try:
        np.random.seed(7)
        got = permutation_test_zov(X, Y, kernel=kernel, n_permutations=n)
        end = state()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert len(drawn) == 1
    # Replayed: the shuffles up to the handler, its draw, and the rest.
    np.random.seed(7)
    perms = []
    while True:
        saved = np.random.get_state()
        if np.random.randint(1 << 30) == drawn[0]:
            break
        np.random.set_state(saved)
        perms.append(np.random.permutation(N))
        assert len(perms) <= n, "the handler's draw is nowhere in the stream"
    assert 0 < len(perms) < n  # it ran mid-test
    perms += [np.random.permutation(N) for _ in range(n - len(perms))]
    key, pos = state()
    assert np.array_equal(key, end[0]) and pos == end[1]
    Z = np.vstack([X, Y])
    K = Z @ Z.T
    lab = np.zeros(N)
    lab[:100] = 1
    observed = np.sqrt(ref_stat(K, lab, 100, 1 - lab, 100, np.float64))
    count = 0
    for perm in perms:
        lab_x = np.zeros(N)
        lab_x[perm[:100]] = 1
        count += np.sqrt(ref_stat(K, lab_x, 100, 1 - lab_x, 100, np.float64)) >= observed
    assert got[1] == (count + 1) / (n + 1)


# Forks again and again while a test runs on another thread. Each child takes the
# generator's lock within a bound (a lock inherited held, by a thread the child does not
# have, would hang it) and draws. The matrix kernel is made before the forks begin: a fork
# while OpenBLAS's threads work on a product hangs in OpenBLAS's own at-fork handler,
# whoever asked for the product.
FORK_MID_TEST = """
import os, sys, threading, time
import numpy as np
from quorvel_sdk.fast.algorithms.zov import permutation_test_zov

kernel, forks = sys.argv[1], int(sys.argv[2])
rs = np.random.RandomState(0)
X, Y = rs.randn(500, 8), rs.randn(500, 8)
lock = np.random.get_bit_generator().lock
started = threading.Event()

def matrix(Z):
    K = Z @ Z.T
    started.set()
    return K

def state():
    inner = np.random.get_bit_generator().state["state"]
    return inner["key"].tobytes(), inner["pos"]

seeded = state()
test = matrix if kernel == "matrix" else kernel
worker = threading.Thread(target=permutation_test_zov, args=(X, Y, test, 10**9), daemon=True)
worker.start()
if kernel == "matrix":
    started.wait()
else:
    deadline = time.monotonic() + 20
    while state() == seeded and time.monotonic() < deadline:
        time.sleep(0.001)
held = 0
for _ in range(forks):
    pid = os.fork()
    if pid == 0:
        if not lock.acquire(timeout=5):
            os._exit(3)
        np.random.rand()
        os._exit(0)
    held += os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) != 0
print(worker.is_alive(), held, flush=True)
os._exit(0)
"""

BUSY = """
import time
end = time.monotonic() + 120
while time.monotonic() < end:
    pass
"""


def run_fork_mid_test(kernel):
    try:
        run = subprocess.run(
            [sys.executable, "-c", FORK_MID_TEST, kernel, "50"], capture_output=True, text=True, timeout=90
        )
    except subprocess.TimeoutExpired:
        return "hung"
    return run.stdout.strip() if run.returncode == 0 else run.stderr[-2000:]


@pytest.mark.parametrize("kernel", ["cosine", "matrix"])
def test_children_forked_mid_test_can_draw(kernel):
    # Several programs at once on a machine kept busy, so that a test's thread is
    # preempted anywhere in its draws: no child finds the generator's lock held.
    busy = [subprocess.Popen([sys.executable, "-c", BUSY]) for _ in range(4)]
    try:
        with ThreadPoolExecutor(4) as pool:
            outs = list(pool.map(run_fork_mid_test, [kernel] * 8))
    finally:
        for p in busy:
            p.kill()
            p.wait()
    # Every test still running, and no child that found the lock held.
    assert outs == ["True 0"] * 8, outs


# A daemon thread loops on long tests; the main thread waits until one has drawn (the
# generator's state moved, or a few seconds passed), then draws itself, at once, from an
# atexit handler or from a finaliser collected at shutdown (also after holding the
# generator's lock until exit, so that the test waits for it then), or forks.
GENERATOR_SHARED = """
import atexit, os, sys, threading, time
import numpy as np
from quorvel_sdk.fast.algorithms.zov import permutation_test_zov

mode, kernel = sys.argv[1], sys.argv[2]
kernel = (lambda Z: Z @ Z.T) if kernel == "matrix" else kernel
rs = np.random.RandomState(0)
X, Y = rs.randn(300, 16), rs.randn(300, 16)

def loop():
    while True:
        permutation_test_zov(X, Y, kernel=kernel, n_permutations=10**8)

def state():  # read without the generator's lock, unlike np.random.get_state()
    inner = np.random.get_bit_generator().state["state"]
    return inner["key"].tobytes(), inner["pos"]

np.random.seed(0)
seeded = state()
worker = threading.Thread(target=loop, daemon=True)
worker.start()
deadline = time.monotonic() + 5
while state() == seeded and time.monotonic() < deadline:
    time.sleep(0.001)

class Finaliser:
    def __del__(self, random=np.random.random, write=os.write):
        random()
        write(1, b"drawn\\n")

if mode == "atexit":
    atexit.register(lambda: (np.random.random(), os.write(1, b"drawn\\n")))
elif mode == "held":  # the test waits for the lock when the interpreter ends its thread
    lock = np.random.get_bit_generator().lock
    lock.acquire()
    time.sleep(0.2)
    atexit.register(lock.release)
    sys.modules["finaliser"] = Finaliser()
elif mode == "finaliser":
    sys.modules["finaliser"] = Finaliser()  # finalised with the modules
elif mode == "concurrent":
    np.random.random()
    print("drawn", worker.is_alive(), flush=True)  # while the test still runs
    os._exit(0)
elif mode == "fork":
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(write, np.random.permutation(600).astype(np.int16).tobytes())
        os._exit(0)
    os.close(write)
    first = b""
    while len(first) < 1200:
        chunk = os.read(read, 1200 - len(first))
        if not chunk:
            break
        first += chunk
    os.waitpid(pid, 0)
    print(" ".join(map(str, np.frombuffer(first, np.int16))), flush=True)
    os._exit(0)
"""


def run_generator_shared(mode, kernel):
    try:
        return subprocess.run(
            [sys.executable, "-c", GENERATOR_SHARED, mode, kernel], capture_output=True, text=True, timeout=60
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"{mode}: the draw waited for the test (the child hung)")


@pytest.mark.parametrize("kernel", ["cosine", "matrix"])
@pytest.mark.parametrize(
    "mode, out", [("atexit", "drawn"), ("finaliser", "drawn"), ("held", "drawn"), ("concurrent", "drawn True")]
)
def test_other_draws_do_not_wait_for_a_running_test(mode, out, kernel):
    # NumPy holds its generator for one draw: a draw from another thread, from an atexit
    # handler or from a finaliser at shutdown goes through while a test runs on a daemon
    # thread, and the process exits as a pure-Python one does.
    run = run_generator_shared(mode, kernel)
    assert (run.returncode, run.stdout) == (0, out + "\n"), run.stderr[-2000:]


@pytest.mark.parametrize("kernel", ["cosine", "matrix"])
def test_a_child_forked_mid_test_goes_on_from_the_shuffles_drawn(kernel):
    # The child's generator is the parent's after some whole number of shuffles, at least
    # one: its first permutation is one the parent has not drawn yet.
    run = run_generator_shared("fork", kernel)
    assert run.returncode == 0, run.stderr[-2000:]
    child = np.array(run.stdout.split(), np.int64)
    assert child.shape == (600,)
    np.random.seed(0)
    for drawn in range(200_000):
        if np.array_equal(np.random.permutation(600), child):
            break
    else:
        pytest.fail("the child's permutation is nowhere in the parent's stream")
    assert drawn >= 1, "the child repeats the parent's first shuffle"


@pytest.mark.parametrize("n, p", [(0, 1.0), (4, None)])
def test_permutation_counts(n, p):
    X, Y = sets(10, 10, 3, shift=3.0)
    _, got = permutation_test_zov(X, Y, n_permutations=n, random_state=1)
    assert got == (p if p is not None else 1 / 5)


def test_bad_arguments():
    X, Y = sets(10, 10, 3)
    np.random.seed(9)
    before = state()
    with pytest.raises(ValueError, match="n_permutations must be at least 0"):
        permutation_test_zov(X, Y, n_permutations=-1, random_state=4)
    assert np.array_equal(state()[0], before[0])  # refused before reseeding
    for too_many in (2**63 - 1, 2**64):
        with pytest.raises(OverflowError, match="n_permutations is too large"):
            permutation_test_zov(X, Y, n_permutations=too_many, random_state=4)
    assert np.array_equal(state()[0], before[0])
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        permutation_test_zov(X, Y, n_permutations=2.0)
    with pytest.raises(ValueError, match=r"^Unknown kernel specified\.$"):
        permutation_test_zov(X, Y, kernel="Cosine", random_state=4)
    np.random.seed(4)
    assert np.array_equal(state()[0], np.random.get_state()[1])
    with pytest.raises(ValueError):
        permutation_test_zov(X, np.ones((3, 4)))

@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize(
    "kwargs",
    [
        {"kernel": lambda Z: np.full((len(Z), len(Z)), np.nan)},
        {"kernel": lambda Z: np.full((len(Z), len(Z)), np.nan, np.float16)},
        {"kernel": lambda Z: np.full((len(Z), len(Z)), np.nan).tolist()},
        # Finite, but so is no statistic: the sets 1e308 apart.
        {"kernel": lambda Z: 1e308 * np.outer(np.sign(np.arange(len(Z)) - 299.5), np.sign(np.arange(len(Z)) - 299.5))},
        {"dtype": np.float16},  # the kernel sums of 300 rows overflow float16
    ],
)
def test_statistics_that_are_not_finite_are_refused(kwargs):
    # NaN never counts as a shuffle at least as large: the test would report p = 1/(n+1).
    rs = np.random.RandomState(0)
    X, Y = rs.rand(300, 4) + 1, rs.rand(300, 4) + 1
    with pytest.raises(ValueError, match="NaN or infinity"):
        permutation_test_zov(X, Y, n_permutations=9, random_state=0, **kwargs)


NARROWED_NP = """
import types
import numpy as np
from quorvel_sdk.fast.algorithms import zov

rs = np.random.RandomState(0)
X, Y = rs.randn(1500, 32) + 0.5, rs.randn(1500, 32) + 0.6
Z = np.vstack([X, Y])
K = Z @ Z.T
lab = np.zeros(3000)
lab[:1500] = 1.0
calls = [
    lambda: zov.permutation_test_zov(X, Y, n_permutations=20, random_state=0),
    lambda: zov.permutation_test_zov(X, Y, kernel=lambda Z: K, n_permutations=5, random_state=0),
    lambda: zov.zov_sq_from_labels(K, lab, 1500, 1.0 - lab, 1500),
]
expected = [f() for f in calls]

# A replacement whose arrays keep one row of every matrix and float vector.
def narrowed(a, *args, **kwargs):
    a = np.ascontiguousarray(a, *args, **kwargs)
    return a[:1].copy() if a.ndim == 2 or (a.ndim == 1 and a.dtype.kind == "f") else a

zov.np = types.ModuleType("numpy")
vars(zov.np).update(vars(np), ascontiguousarray=narrowed)
for f, want in zip(calls, expected):
    got = f()
    assert np.allclose(got, want, rtol=1e-3), (got, want)  # NumPy sums differ in rounding
print("done")
"""


def test_a_replaced_numpy_handing_back_other_arrays_is_never_read_past():
    # Sizes come from the buffers read, never from what the replaced name was asked for.
    run = subprocess.run([sys.executable, "-c", NARROWED_NP], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout == "done\n"


def test_effect_size_wrapper_and_signatures():
    X, Y = sets(12, 12, 3, shift=1.0)
    assert_matches_reference(zov_test_with_effect_size(X, Y, n_permutations=30, random_state=2),
                             ref_test(X, Y, n_permutations=30, random_state=2))
    with pytest.raises(TypeError):
        zov_test_with_effect_size(X, Y, "cosine")
    assert str(inspect.signature(zov_test_with_effect_size)) == "(X, Y, **kwargs)"
    sig = inspect.signature(permutation_test_zov)
    assert list(sig.parameters) == ["X", "Y", "kernel", "n_permutations", "random_state", "subsample", "dtype"]
    assert sig.parameters["dtype"].default is np.float32
    assert permutation_test_zov.__doc__.startswith("permutation_test_zov(X, Y, kernel='cosine'")
    assert zov.np is np
