import json
import os
import signal
import subprocess
import sys
import textwrap
from unittest import mock

import numpy as np
import pytest

from quorvel_sdk.fast.algorithms import brackwend
from quorvel_sdk.fast.algorithms.brackwend import IsolationForest, IsolationTreeNode

# ---------------------------------------------------------------- plain NumPy reference


class RefNode:
    def __init__(self, split_feature=None, split_value=None, size=None, left=None, right=None, height=0):
        self.split_feature, self.split_value, self.size = split_feature, split_value, size
        self.left, self.right, self.height = left, right, height


def ref_c(n):
    if n <= 1:
        return 0.0
    return 2.0 * (np.log(n - 1) + np.euler_gamma) - 2.0 * (n - 1) / n


def ref_build(X, height, max_height, rng):
    n = X.shape[0]
    if height >= max_height or n <= 1:
        return RefNode(size=n, height=height)
    f = rng.randint(0, X.shape[1])
    hi, lo = np.max(X[:, f]), np.min(X[:, f])
    if hi == lo:
        return RefNode(size=n, height=height)
    s = rng.uniform(lo, hi)
    mask = X[:, f] < s
    left, right = X[mask], X[~mask]
    if len(left) == 0 or len(right) == 0:
        return RefNode(size=n, height=height)
    return RefNode(f, s, n, ref_build(left, height + 1, max_height, rng), ref_build(right, height + 1, max_height, rng), height)


def ref_fit(X, n_estimators, max_samples, seed):
    rng = np.random.RandomState(seed)
    n = X.shape[0]
    draw = int(max_samples * n) if isinstance(max_samples, float) else min(max_samples, n)
    max_height = int(np.ceil(np.log2(draw)))
    return [ref_build(X[rng.choice(n, draw, replace=False)], 0, max_height, rng) for _ in range(n_estimators)]


def ref_scores(X, trees, norm_size):
    scores = np.zeros(X.shape[0])
    for tree in trees:
        for i in range(X.shape[0]):
            node = tree
            path = node.height
            while node.left is not None and node.right is not None:
                node = node.left if X[i, node.split_feature] < node.split_value else node.right
                path = node.height
            scores[i] += path + ref_c(node.size)
    return -((scores / len(trees)) / ref_c(norm_size))


def shape(node):
    if node is None:
        return None
    return (type(node.split_feature), node.split_feature, node.split_value, node.size, node.height, shape(node.left), shape(node.right))


def data(n=120, d=3, seed=0):
    rs = np.random.RandomState(seed)
    return np.concatenate([rs.randn(n - 10, d), rs.randn(10, d) * 2 + 3])


def unaligned(X):
    """The same values as a field of packed records: rows 25 bytes apart, columns unaligned."""
    records = np.zeros(len(X), dtype=[("pad", "u1"), ("x", X.dtype, X.shape[1])])
    records["x"] = X
    return records["x"]


def run_child(code):
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr  # a signal would make it negative
    return child.stdout


# ---------------------------------------------------------------- fitting and scoring


@pytest.mark.parametrize(
    "make_X, max_samples",
    [
        (lambda X: X, 256),
        (lambda X: X, 64),
        (lambda X: X, 0.5),
        (lambda X: X.astype(np.float32), 64),
        (lambda X: (X * 3).astype(np.int16), 64),
        (lambda X: X > 0.3, 64),
        (lambda X: X.astype(np.float16), 64),
        (lambda X: np.asfortranarray(X), 64),
        (lambda X: np.repeat(X, 2, axis=1)[:, ::2], 64),  # strided view
        (lambda X: np.round(X), 64),  # many ties: equal values go right
        (lambda X: X[::-1], 64),  # negative row strides
        (unaligned, 64),
        (lambda X: (X * 3 + 10).astype(np.uint64), 64),
        # Wider rows descend 16 at a time: 127 rows leave groups of 8 and single rows too.
        (lambda X: np.hstack([X] * 4)[np.r_[0:120, 0:7]], 64),
    ],
)
def test_trees_scores_and_labels_match_reference(make_X, max_samples):
    X = make_X(data())
    forest = IsolationForest(n_estimators=12, max_samples=max_samples, random_state=7)
    assert forest.fit(X) is forest
    ref = ref_fit(X, 12, max_samples, 7)
    assert [shape(t) for t in forest.trees] == [shape(t) for t in ref]
    assert all(type(t) is IsolationTreeNode for t in forest.trees)
    # A fractional max_samples normalises by the subsample size it drew (the roots' size).
    norm = ref[0].size if isinstance(max_samples, float) else max_samples
    scores = forest.decision_function(X)
    assert scores.dtype == np.float64
    np.testing.assert_array_equal(scores, ref_scores(X, ref, norm))
    labels = forest.predict(X)
    threshold = np.percentile(scores, 100 * (1 - 0.1))
    assert forest.threshold_ == threshold
    np.testing.assert_array_equal(labels, np.where(scores <= threshold, -1, 1))
    # Other data is scored against the same trees and threshold.
    other = make_X(data(seed=3))
    np.testing.assert_array_equal(forest.decision_function(other), ref_scores(other, ref, norm))


def test_small_and_degenerate_fits():
    X = data()
    same = IsolationForest(n_estimators=5, random_state=1).fit(X)
    again = IsolationForest(n_estimators=5, random_state=1).fit(X)
    assert [shape(t) for t in same.trees] == [shape(t) for t in again.trees]
    constant = IsolationForest(n_estimators=3, random_state=1).fit(np.ones((20, 2)))
    assert [shape(t) for t in constant.trees] == [(type(None), None, None, 20, 0, None, None)] * 3
    assert IsolationForest(n_estimators=0).fit(X).trees == []
    assert shape(IsolationForest(n_estimators=1, max_samples=0.5, random_state=0).fit(data(101)).trees[0])[3] == 50


def test_fit_errors_leave_state_as_documented():
    forest = IsolationForest(n_estimators=3, random_state=0)
    with pytest.raises(OverflowError), np.errstate(divide="ignore"):
        forest.fit(np.zeros((0, 2)))
    with pytest.raises(ValueError), np.errstate(invalid="ignore"):
        IsolationForest(max_samples=-3).fit(data())
    with pytest.raises(ValueError):
        IsolationForest(random_state=-1).fit(data())
    with pytest.raises(TypeError):
        IsolationForest(max_samples="many").fit(data())
    grown = IsolationForest(n_estimators=3, max_samples=1.5, random_state=0)
    with pytest.raises(ValueError):
        grown.fit(data())
    assert grown.trees == []
    nan = data()
    nan[4, 0] = np.nan
    with pytest.raises(OverflowError):  # NumPy's uniform refuses a NaN range, as in the reference
        IsolationForest(n_estimators=3, random_state=2).fit(nan)


@pytest.mark.parametrize("max_samples", [1, True, 0.01, np.int64(1)])
def test_single_row_subsamples_are_refused(max_samples):
    # A subsample of one row normalises by c(1) = 0: every score would be NaN.
    with pytest.raises(ValueError, match="at least 2 rows per tree"):
        IsolationForest(max_samples=max_samples).fit(data())
    forest = IsolationForest.from_dict(IsolationForest(n_estimators=2, random_state=0).fit(data()).to_dict())
    forest.max_samples = 1
    with pytest.raises(ValueError, match="at least 2 rows per tree"):
        forest.decision_function(data())


def test_numpy_integer_max_samples_is_a_size():
    X = data()
    plain = IsolationForest(n_estimators=6, max_samples=32, random_state=1).fit(X)
    numpy_int = IsolationForest(n_estimators=6, max_samples=np.int64(32), random_state=1).fit(X)
    assert [shape(t) for t in numpy_int.trees] == [shape(t) for t in plain.trees]
    np.testing.assert_array_equal(numpy_int.decision_function(X), plain.decision_function(X))
    np.testing.assert_array_equal(numpy_int.predict(X), plain.predict(X))


def test_tree_counts_of_any_size():
    # range(n_estimators): any negative count builds nothing, one no index can hold fails.
    for count in (-1, -(2**100)):
        assert IsolationForest(n_estimators=count).fit(data()).trees == []
    with pytest.raises(OverflowError):
        IsolationForest(n_estimators=2**100).fit(data())


def test_refit_clears_the_threshold():
    forest = IsolationForest(n_estimators=10, random_state=0).fit(data())
    forest.predict(data())
    shifted = data() + 5
    forest.fit(shifted)
    assert forest.threshold_ is None
    labels = forest.predict(shifted)
    assert (labels == 1).sum() == 12  # 10% of 120 rows above the new threshold


# ---------------------------------------------------------------- other matrices


class ListShaped:
    """A caller's own matrix type: `shape` is a list, items come from an array."""

    def __init__(self, a):
        self.a, self.shape = a, list(a.shape)

    def __getitem__(self, key):
        return self.a[key]


def test_shape_is_indexed_as_python_indexes_it():
    X = data()
    forest = IsolationForest(n_estimators=4, max_samples=64, random_state=5).fit(X)
    listed = IsolationForest(n_estimators=4, max_samples=64, random_state=5).fit(ListShaped(X))
    assert [shape(t) for t in listed.trees] == [shape(t) for t in forest.trees]
    np.testing.assert_array_equal(forest.decision_function(ListShaped(X)), forest.decision_function(X))
    np.testing.assert_array_equal(forest.predict(ListShaped(X)), forest.predict(X))
    tree = forest.trees[0]
    np.testing.assert_array_equal(forest._compute_path_length(ListShaped(X), tree), forest._compute_path_length(X, tree))
    rng = np.random.RandomState
    assert shape(forest._build_tree(ListShaped(X), 0, 6, rng(1))) == shape(forest._build_tree(X, 0, 6, rng(1)))
    assert forest._sample_feature_range(ListShaped(X), rng(2)) == forest._sample_feature_range(X, rng(2))
    # A mock answers every attribute and index: the first comparison with it fails.
    calls = [
        lambda m: IsolationForest().fit(m), forest.decision_function, forest.predict,
        lambda m: forest._compute_path_length(m, tree), lambda m: forest._build_tree(m, 0, 6, rng(0)),
    ]
    for call in calls:
        with pytest.raises(TypeError, match="not supported between instances of 'MagicMock'"):
            call(mock.MagicMock())


def test_array_subclasses_score_through_their_item_access(tmp_path):
    X = data(300, 5)
    forest = IsolationForest(n_estimators=10, max_samples=64, random_state=0).fit(X)
    expected = forest.decision_function(X)
    np.memmap(tmp_path / "x", dtype=X.dtype, mode="w+", shape=X.shape)[:] = X
    mapped = np.memmap(tmp_path / "x", dtype=X.dtype, mode="r", shape=X.shape)
    # memmap rewraps slices only: its items are read in place, never one at a time through it.
    reads = []
    sys.setprofile(lambda frame, event, arg: event == "call" and frame.f_code is np.memmap.__getitem__.__code__
                   and reads.append(event))
    try:
        scores = forest.decision_function(mapped)
    finally:
        sys.setprofile(None)
    np.testing.assert_array_equal(scores, expected)
    assert reads == []

    class Plain(np.ndarray):
        pass

    class Shifted(np.ndarray):
        def __getitem__(self, key):
            return np.ndarray.__getitem__(self, key) + 1.0

    np.testing.assert_array_equal(forest.decision_function(X.view(Plain)), expected)
    np.testing.assert_array_equal(forest.decision_function(X.view(Shifted)), forest.decision_function(X + 1.0))


def test_replaced_numpy_cannot_narrow_what_native_code_reads():
    out = run_child("""
        import types
        import numpy as np
        from quorvel_sdk.fast.algorithms import brackwend
        X = np.random.RandomState(0).randn(3000, 64)
        forest = brackwend.IsolationForest(n_estimators=20, random_state=0).fit(X)
        expected = forest.decision_function(X)
        narrow = types.ModuleType("np")
        narrow.__dict__.update(np.__dict__)
        narrow.ascontiguousarray = lambda a, dtype=None: np.ascontiguousarray(np.asarray(a)[:2, :1], dtype=dtype)
        brackwend.np = narrow
        print(np.array_equal(forest.decision_function(X), expected))
        refit = brackwend.IsolationForest(n_estimators=20, random_state=0).fit(X)
        print(np.array_equal(refit.decision_function(X), expected))
    """)
    assert out.split() == ["True", "True"]


# ---------------------------------------------------------------- hand-made trees


def leaf(size, height):
    return IsolationTreeNode(size=size, height=height)


def test_descent_rules_on_hand_made_trees():
    one_child = IsolationTreeNode(0, 0.5, 4, left=leaf(1, 1), right=None, height=0)
    tree = IsolationTreeNode(0, 1.0, 10, left=leaf(3, 1), right=IsolationTreeNode(1, 0.0, 7, leaf(2, 2), leaf(5, 2), 1), height=0)
    forest = IsolationForest(max_samples=8)
    X = np.array([[0.5, 9.0], [1.0, -1.0], [np.nan, 0.0], [2.0, np.nan]])
    expected = [1 + ref_c(3), 2 + ref_c(2), 2 + ref_c(5), 2 + ref_c(5)]
    np.testing.assert_array_equal(forest._compute_path_length(X, tree), expected)
    np.testing.assert_array_equal(forest._compute_path_length(X, one_child), [ref_c(4)] * 4)
    forest.trees = [tree, one_child]
    ref = ref_scores(X, forest.trees, 8)
    np.testing.assert_array_equal(forest.decision_function(X), ref)
    # The general road (a list of lists has no native reading) agrees and reports as NumPy does.
    with pytest.raises(AttributeError):
        forest.decision_function(X.tolist())
    forest.trees = [IsolationTreeNode(5, 0.0, 4, leaf(1, 1), leaf(3, 1))]
    with pytest.raises(IndexError):
        forest.decision_function(X)
    # A node without a size fails the call only once a row reaches it.
    forest.trees = [IsolationTreeNode(0, 0.0, 4, IsolationTreeNode(height=1), leaf(3, 1))]
    np.testing.assert_array_equal(forest.decision_function(X), -(1 + ref_c(3)) / ref_c(8) * np.ones(4))
    forest.trees[0].split_value = 9.0
    with pytest.raises(TypeError, match="n_samples"):
        forest.decision_function(X)


@pytest.mark.parametrize("field", ["height", "left", "size"])
def test_an_error_a_node_raises_reaches_the_caller(field):
    # A field whose first read raises: Python's walk raises it, so scoring must too, rather
    # than read the node again on another road and succeed.
    def make():
        class Node:
            split_feature = split_value = left = right = None
            height, size = 0, 4

        def once(self, value=getattr(Node, field)):
            if not self.__dict__.get("read"):
                self.read = True
                raise ValueError(f"{field} not ready")
            return value

        setattr(Node, field, property(once))
        return Node()

    X = np.zeros((3, 2))
    with pytest.raises(ValueError, match="not ready"):
        ref_scores(X, [make()], 8)
    forest = IsolationForest(max_samples=8)
    forest.trees = [make()]
    with pytest.raises(ValueError, match="not ready"):
        forest.decision_function(X)
    with pytest.raises(ValueError, match="not ready"):
        forest._compute_path_length(X, make())


def test_shared_subtrees_are_walked_not_expanded():
    # 26 node objects, each node's two children the same object: 2**25 paths.
    out = run_child("""
        import resource
        import numpy as np
        from quorvel_sdk.fast.algorithms.brackwend import IsolationForest, IsolationTreeNode
        node = IsolationTreeNode(size=2, height=25)
        for h in range(24, -1, -1):
            node = IsolationTreeNode(0, 0.0, 4, node, node, h)
        forest = IsolationForest(max_samples=8)
        forest.trees = [node]
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(*forest.decision_function(np.array([[1.0], [-1.0]])))
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    """)
    scores, grown_kib = out.splitlines()
    assert [float(s) for s in scores.split()] == [-(25 + ref_c(2)) / ref_c(8)] * 2
    assert int(grown_kib) < 50_000


def test_ctrl_c_while_nodes_are_read_stops_scoring():
    class Node:  # a caller's own node type, whose reads run Python code
        right, height, size, interrupted = None, 0, 4, False

        @property
        def left(self):
            if not self.interrupted:
                self.interrupted = True
                signal.raise_signal(signal.SIGINT)
            return None

    forest = IsolationForest(max_samples=8)
    forest.trees = [Node()]
    with pytest.raises(KeyboardInterrupt):
        forest.decision_function(data())


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_special_values_descend_as_numpy_compares(dtype):
    # -0.0 equals 0.0, NaN and infinity compare as NumPy compares them, a NaN threshold
    # sends everything right, and float32 data compares against the float32 threshold.
    near = 0.10000000149011613  # above float32(0.1) as a double, equal to it in float32
    X = np.array([[-0.0, 0.1], [0.0, -np.inf], [np.inf, np.nan], [-1.0, 0.1], [np.nan, 0.0]], dtype)
    tree = IsolationTreeNode(
        0, 0.0, 9,
        IsolationTreeNode(1, near, 4, leaf(1, 2), leaf(3, 2), 1),
        IsolationTreeNode(1, float("nan"), 5, leaf(2, 2), IsolationTreeNode(1, np.inf, 3, leaf(1, 3), leaf(2, 3), 2), 1),
        0)
    forest = IsolationForest(max_samples=16)
    forest.trees = [tree]
    np.testing.assert_array_equal(forest.decision_function(X), ref_scores(X, [tree], 16))


def test_overridden_methods_and_replaced_fields_are_used():
    calls = []

    class Counted(IsolationForest):
        def _compute_path_length(self, X, tree):
            calls.append(tree)
            return super()._compute_path_length(X, tree)

        @staticmethod
        def _average_path_length(n_samples):
            return 1.0

    forest = Counted(n_estimators=4, random_state=3).fit(data())
    assert len(calls) == 0
    scores = forest.decision_function(data())
    assert calls == forest.trees
    assert scores.max() < 0 and np.all(scores == np.round(scores * 4) / 4)  # mean of integer depths
    plain = IsolationForest(n_estimators=4, random_state=3).fit(data())
    before = plain.decision_function(data())
    plain.trees[0].left.split_value += 1.0  # scoring always sees the current trees
    assert not np.array_equal(plain.decision_function(data()), before)


@pytest.mark.parametrize(
    "n, expected",
    [(0, 0.0), (1, 0.0), (-5, 0.0), (2, 0.15443132980306573), (3, 1.207392357589623), (256, 10.244770920119917)],
)
def test_average_path_length(n, expected):
    assert IsolationForest._average_path_length(n) == expected
    assert IsolationForest()._average_path_length(n) == expected


@pytest.mark.parametrize("bad", [None, True, 2.0, np.int64(2)])
def test_average_path_length_takes_integers_only(bad):
    with pytest.raises(TypeError, match=r"Argument 'n_samples' has incorrect type \(expected int"):
        IsolationForest._average_path_length(bad)


def test_unfitted_forest():
    for method in ("decision_function", "predict"):
        forest = IsolationForest()
        with pytest.raises(ValueError, match=r"^Call fit\(\) before decision_function\(\)$"):
            getattr(forest, method)(None)
        assert forest.threshold_ is None


# ---------------------------------------------------------------- constructors


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: IsolationTreeNode(split_value=1), "split_value"),
        (lambda: IsolationTreeNode(split_value=np.float64(1.0)), "split_value"),
        (lambda: IsolationTreeNode(height=None), "height"),
        (lambda: IsolationTreeNode(split_feature=1.0), "split_feature"),
        (lambda: IsolationTreeNode(size=np.int64(3)), "size"),
        (lambda: IsolationForest(n_estimators=True), "n_estimators"),
        (lambda: IsolationForest(n_estimators=np.int64(3)), "n_estimators"),
        (lambda: IsolationForest(random_state=True), "random_state"),
        (lambda: IsolationForest(random_state=1.0), "random_state"),
    ],
)
def test_typed_arguments(call, name):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type"):
        call()


def test_constructed_fields():
    node = IsolationTreeNode(1, 2.0, 3, "l", None, 4)
    assert list(vars(node).items()) == [
        ("split_feature", 1), ("split_value", 2.0), ("size", 3), ("left", "l"), ("right", None), ("height", 4)]
    forest = IsolationForest(contamination=1, max_samples="x")
    assert list(vars(forest).items()) == [
        ("n_estimators", 100), ("max_samples", "x"), ("contamination", 1.0), ("random_state", None),
        ("trees", []), ("threshold_", None)]
    assert type(forest.contamination) is float
    with pytest.raises(TypeError):
        IsolationForest(contamination="0.1")


# ---------------------------------------------------------------- model map


def test_model_map_round_trip_through_json(tmp_path):
    X = data()
    forest = IsolationForest(n_estimators=8, max_samples=0.5, random_state=4).fit(X)
    labels = forest.predict(X)
    model = forest.to_dict()
    assert list(model) == ["n_estimators", "max_samples", "contamination", "random_state", "threshold_", "trees"]
    assert list(model["trees"][0]) == ["split_feature", "split_value", "size", "height", "left", "right"]
    path = tmp_path / "m.json"
    path.write_text(json.dumps(model))
    loaded = IsolationForest.from_dict(json.loads(path.read_text()))
    assert loaded.to_dict() == model and loaded.max_samples == 0.5
    assert loaded.threshold_ == forest.threshold_
    np.testing.assert_array_equal(loaded.predict(X), labels)
    np.testing.assert_array_equal(loaded.decision_function(X), forest.decision_function(X))
    empty = IsolationForest.from_dict(IsolationForest().to_dict())
    assert empty.trees == [] and empty.threshold_ is None


def test_stored_map_loads():
    stored = {
        "n_estimators": 100, "max_samples": 256, "contamination": 0.1, "random_state": None, "threshold_": -0.4,
        "extra": 1,
        "trees": [{"split_feature": 0, "split_value": 0.5, "size": 6, "height": 0,
                   "left": {"split_feature": None, "split_value": None, "size": 2, "height": 1, "left": None, "right": {}},
                   "right": {"split_feature": None, "split_value": None, "size": 4, "height": 1, "left": None, "right": None}}],
    }
    forest = IsolationForest.from_dict(stored)
    X = np.array([[0.0], [1.0]])
    scores = forest.decision_function(X)
    np.testing.assert_array_equal(scores, [-(1 + ref_c(2)) / ref_c(256), -(1 + ref_c(4)) / ref_c(256)])
    np.testing.assert_array_equal(forest.predict(X), np.where(scores <= -0.4, -1, 1))
    assert forest.threshold_ == -0.4


def test_model_map_errors_and_subclasses():
    class Node(IsolationTreeNode):
        pass

    class Forest(IsolationForest):
        pass

    model = IsolationForest(n_estimators=2, random_state=0).fit(data()).to_dict()
    node = Node.from_dict(model["trees"][0])
    assert type(node) is Node and type(node.left) is Node and type(node.right.right or node.right) is Node
    forest = Forest.from_dict(model)
    assert type(forest) is Forest and type(forest.trees[0]) is IsolationTreeNode
    with pytest.raises(TypeError, match="'node_dict'"):
        IsolationTreeNode.from_dict(None)
    with pytest.raises(TypeError, match="'model_dict'"):
        IsolationForest.from_dict([])
    with pytest.raises(TypeError, match="'node_dict'"):
        IsolationTreeNode.from_dict(dict(model["trees"][0], left=[1]))
    with pytest.raises(KeyError, match="left"):
        IsolationTreeNode.from_dict({k: v for k, v in model["trees"][0].items() if k != "left"})
    with pytest.raises(TypeError, match="'split_value'"):
        IsolationTreeNode.from_dict(dict(model["trees"][0], split_value=1))
    with pytest.raises(KeyError, match="threshold_"):
        IsolationForest.from_dict({k: v for k, v in model.items() if k != "threshold_"})


DEEP_CHAINS = """
    import sys
    from quorvel_sdk.fast.algorithms.brackwend import IsolationForest, IsolationTreeNode

    class PyNode:  # the model map's recursion, transcribed
        def __init__(self, size=None, height=0):
            self.split_feature = self.split_value = self.left = self.right = None
            self.size, self.height = size, height

        def to_dict(self):
            return {"split_feature": self.split_feature, "split_value": self.split_value,
                    "size": self.size, "height": self.height,
                    "left": self.left.to_dict() if self.left else None,
                    "right": self.right.to_dict() if self.right else None}

        @classmethod
        def from_dict(cls, d):
            node = cls(size=d["size"], height=d["height"])
            node.left = cls.from_dict(d["left"]) if d["left"] else None
            node.right = cls.from_dict(d["right"]) if d["right"] else None
            return node

    def chain(cls, depth, cycle=False):
        root = node = cls(size=1)
        for h in range(1, depth + 1):
            node.left = cls(size=1, height=h)
            node = node.left
        if cycle:
            node.left = root
        return root

    def chain_map(depth, cycle=False):
        leaf = lambda h: {"split_feature": None, "split_value": None, "size": 1, "height": h,  # noqa: E731
                          "left": None, "right": None}
        root = node = leaf(0)
        for h in range(1, depth + 1):
            node["left"] = leaf(h)
            node = node["left"]
        if cycle:
            node["left"] = root
        return root

    def depth_of(x, get):
        depth = 0
        while get(x) is not None:
            x, depth = get(x), depth + 1
        return depth

    def outcome(fn, check):
        try:
            return str(check(fn()))
        except RecursionError:
            return "RecursionError"

    sys.setrecursionlimit(LIMIT)
    for cls in (PyNode, IsolationTreeNode):
        tree = chain(cls, DEPTH, CYCLE)
        model = {"n_estimators": 1, "max_samples": 2, "contamination": 0.1, "random_state": None,
                 "threshold_": None, "trees": [chain_map(DEPTH, CYCLE)]}
        print(outcome(tree.to_dict, lambda d: depth_of(d, lambda m: m["left"])),
              outcome(lambda: cls.from_dict(model["trees"][0]), lambda n: depth_of(n, lambda m: m.left)),
              outcome(lambda: IsolationForest.from_dict(model), lambda f: depth_of(f.trees[0], lambda m: m.left)))
"""


@pytest.mark.parametrize(
    "limit, depth, cycle, expected",
    [
        (250_000, 100_000, False, "100000"),  # deep but within the limit: converted whole
        (3_000, 10_000, False, "RecursionError"),  # beyond the limit
        (1_000, 5, True, "RecursionError"),  # a cycle of nodes, and a map that holds itself
    ],
)
def test_deep_and_cyclic_trees_convert_as_the_recursion_does(limit, depth, cycle, expected):
    # In a child: a crash must fail the test, not end pytest. The pure-Python transcription
    # runs first and shows what the module must give.
    code = DEEP_CHAINS.replace("LIMIT", str(limit)).replace("DEPTH", str(depth)).replace("CYCLE", str(cycle))
    python, ours = run_child(code).splitlines()
    assert python.split()[:2] == [expected] * 2
    assert ours.split() == [expected] * 3


# ---------------------------------------------------------------- module and demonstration


def test_module_and_signatures():
    import inspect

    assert brackwend.np is np and brackwend.json is json and brackwend.Tuple is not None
    assert str(inspect.signature(IsolationForest)) == "(n_estimators=100, max_samples=256, contamination=0.1, random_state=None)"
    assert IsolationForest.fit.__doc__ == "Fit the isolation forest using X as training data."
    assert isinstance(vars(IsolationForest)["_average_path_length"], staticmethod)
    assert isinstance(vars(IsolationTreeNode)["from_dict"], classmethod)
    assert IsolationForest.__mro__ == (IsolationForest, object)


def test_demonstration_through_the_launcher(tmp_path):
    run = lambda: subprocess.run(  # noqa: E731
        [sys.executable, "-m", "quorvel_sdk.fast", "algorithms.brackwend"],
        cwd=tmp_path, capture_output=True, text=True, timeout=120)
    first = run()
    assert first.returncode == 0, first.stderr
    assert first.stdout == ""
    text = (tmp_path / "isolation_forest.json").read_text()
    assert "\n" not in text and json.loads(text)["threshold_"] is not None
    assert run().returncode == 0
    assert (tmp_path / "isolation_forest.json").read_text() == text
    imported = subprocess.run(
        [sys.executable, "-c", "import quorvel_sdk.fast.algorithms.brackwend as b; print(hasattr(b, 'clf'))"],
        cwd=tmp_path / "..", capture_output=True, text=True, timeout=60)
    assert imported.stdout.strip() == "False"
    assert not os.path.exists(tmp_path / ".." / "isolation_forest.json")
