import inspect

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
    X, Y = sets(20, 20, 6)
    Z = np.vstack([X, Y])
    Z[2] = 0.0 if bad == 0.0 else Z[2]
    Z[2, 3] = bad
    with pytest.raises(ValueError, match=f"row 2 .*{message}"):
        cosine_kernel(Z)
    X[2] = Z[2]
    with pytest.raises(ValueError, match=f"row 2 .*{message}"):
        permutation_test_zov(X, Y, n_permutations=100, random_state=0)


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
    ],
)
def test_p_values_and_draws_match_reference(n_x, n_y, d, kwargs):
    X, Y = sets(n_x, n_y, d)
    got = permutation_test_zov(X, Y, n_permutations=300, random_state=11, **kwargs)
    after = state()
    expected = ref_test(X, Y, n_permutations=300, random_state=11, **kwargs)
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
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        permutation_test_zov(X, Y, n_permutations=2.0)
    with pytest.raises(ValueError, match=r"^Unknown kernel specified\.$"):
        permutation_test_zov(X, Y, kernel="Cosine", random_state=4)
    np.random.seed(4)
    assert np.array_equal(state()[0], np.random.get_state()[1])
    with pytest.raises(ValueError, match="NaN or infinity"):
        permutation_test_zov(X, Y, kernel=lambda Z: np.full((20, 20), np.nan), n_permutations=3)
    with pytest.raises(ValueError):
        permutation_test_zov(X, np.ones((3, 4)))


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
