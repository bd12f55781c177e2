// Isolation trees and forest fitting: the node and forest constructors, and growing each
// tree over its subsample, natively while the module's own methods and NumPy's generator
// stand, else through the objects' own methods as the recursion is written.
#include <algorithm>
#include <limits>
#include <vector>

#include "brackwend.hpp"

namespace brackwend {

namespace {

// NumPy names its 64-bit integers after the C type that has that width.
const char* format_of(Elem e) {
  // NumPy reports its int64 buffers as "l" where long is 8 bytes and as "q" otherwise, so the
  // requested format must follow the platform's long; float32 asks for "f" and every other kind
  // for "d".
  if (e == Elem::I64) return sizeof(long) == 8 ? "l" : "q";
  return e == Elem::F32 ? "f" : "d";
}

// Fitting grows over a C-contiguous copy (or X itself) in float64, float32 or int64.
Elem growth_kind(Elem e) {
  // Only unsigned 64-bit data, whose values may exceed int64, is refused; every other integer and
  // boolean kind is widened to int64. For example, U8 and Bool both grow as I64.
  if (e == Elem::None || e == Elem::U64) return Elem::None;
  return e == Elem::F64 || e == Elem::F32 ? e : Elem::I64;
}

// The copy's dtype matches growth_kind, and its rows lie back to back, so Grower can index an
// element as data[row * d + feature].
py::object contiguous(py::handle X, Elem e) {
  py::str dtype(e == Elem::F32 ? "float32" : e == Elem::I64 ? "int64" : "float64");
  return py::handle(g_ascontiguous)(X, py::arg("dtype") = dtype);
}

// A node's fields, as its __init__ sets them.
void set_fields(py::handle node, py::handle feature, py::handle value, py::handle size,
                py::handle left, py::handle right, py::handle height) {
  set(node, names.split_feature, feature);
  set(node, names.split_value, value);
  set(node, names.size, size);
  set(node, names.left, left);
  set(node, names.right, right);
  set(node, names.height, height);
}

// tp_new is called with no arguments, which skips __init__ and its type checks. The six fields are
// then set directly. NodeMaker takes this road only when the class and its __init__ are the
// module's own.
py::object make_node_native(py::handle feature, py::handle value, py::handle size, py::handle left,
                            py::handle right, py::handle height) {
  auto* type = reinterpret_cast<PyTypeObject*>(g_node_cls);
  py::object node = steal(type->tp_new(type, g_empty_tuple, nullptr));
  set_fields(node, feature, value, size, left, right, height);
  return node;
}

// How the builders make nodes: natively when the module's node class is ours and untouched,
// otherwise by calling whatever the module name IsolationTreeNode holds, as Python would.
struct NodeMaker {
  py::object cls;
  bool native = false;
  // The module global is read each time a tree starts, so a class rebound between fits takes
  // effect.
  NodeMaker() : cls(qv::global("IsolationTreeNode")) {
    native = cls.ptr() == g_node_cls && get(cls, names.init).ptr() == g_fn_node_init;
  }
  py::object leaf(py::handle size, py::handle height) const {
    if (native) {
      return make_node_native(py::none(), py::none(), size, py::none(), py::none(), height);
    }
    // Only size and height are passed, leaving the split and child fields at __init__'s None
    // defaults.
    return cls(py::arg("size") = size, py::arg("height") = height);
  }
  py::object inner(py::handle feature, py::handle value, py::handle size, py::handle left,
                   py::handle right, py::handle height) const {
    if (native) return make_node_native(feature, value, size, left, right, height);
    return cls(py::arg("split_feature") = feature, py::arg("split_value") = value,
               py::arg("size") = size, py::arg("left") = left, py::arg("right") = right,
               py::arg("height") = height);
  }
};

}  // namespace

// ---------------------------------------------------------------- constructors

void node_init(py::object self, py::object split_feature, py::object split_value, py::object size,
               py::object left, py::object right, py::object height) {
  // Of the four checked fields, only height is checked without the trailing true. Its default is
  // 0, where the others default to None.
  qv::require_int(split_feature, "split_feature", true);
  qv::require_type(split_value, "split_value", &PyFloat_Type, "float", true);
  qv::require_int(size, "size", true);
  qv::require_int(height, "height");
  set_fields(self, split_feature, split_value, size, left, right, height);
}
constexpr qv::Entry node_init_entry = qv::entry<&node_init>("__init__", [] {
  return qv::Params{qv::arg("split_feature", py::none()), qv::arg("split_value", py::none()),
                    qv::arg("size", py::none()),          qv::arg("left", py::none()),
                    qv::arg("right", py::none()),         qv::arg("height", py::int_(0))};
});

void forest_init(py::object self, py::object n_estimators, py::object max_samples,
                 py::object contamination, py::object random_state) {
  // PyFloat_AsDouble accepts any object that converts to float. The -1.0 test separates a real
  // -1.0 from a failure, and the field is stored as a new host float.
  const double c = PyFloat_AsDouble(contamination.ptr());
  if (c == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  qv::require_int(n_estimators, "n_estimators");
  qv::require_int(random_state, "random_state", true);
  set(self, names.n_estimators, n_estimators);
  set(self, names.max_samples, max_samples);
  set(self, names.contamination, py::float_(c));
  set(self, names.random_state, random_state);
  set(self, names.trees, py::list());
  set(self, names.threshold, py::none());
}
constexpr qv::Entry forest_init_entry = qv::entry<&forest_init>("__init__", [] {
  return qv::Params{qv::arg("n_estimators", py::int_(100)), qv::arg("max_samples", py::int_(256)),
                    qv::arg("contamination", py::float_(0.1)), qv::arg("random_state", py::none())};
});

// ---------------------------------------------------------------- tree building

py::object sample_feature_range(py::object /*self*/, py::object X, py::object rng) {
  // The tuple's order (feature, max, min) is the order grow_generic unpacks it in.
  py::object n_features = shape_item(X, 1);
  py::object randint = get(rng, names.randint);
  py::object feature = randint(0, n_features);
  py::object column = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), feature)];
  py::object numpy = np();
  py::object max_fn = numpy.attr("max");
  py::object x_max = max_fn(column);
  py::object min_fn = numpy.attr("min");
  py::object x_min = min_fn(column);
  return py::make_tuple(feature, x_max, x_min);
}
constexpr qv::Entry sample_feature_range_entry = qv::entry<&sample_feature_range>(
    "_sample_feature_range", [] { return qv::Params{qv::arg("X"), qv::arg("rng")}; },
    "Sample a random feature and its split range.");

namespace {

// One tree grown over a contiguous subsample: the rows of each node are a range of `rows`,
// partitioned in place (order kept) as the recursion descends.
template <typename T>
struct Grower {
  const T* data;
  Py_ssize_t d;
  std::vector<Py_ssize_t> rows;
  std::vector<Py_ssize_t> scratch;
  long long max_height;
  py::object randint, uniform, n_features;
  const NodeMaker* maker;

  py::object grow(Py_ssize_t lo, Py_ssize_t hi, long long height) {
    qv::RecursionGuard recursion(" while building an isolation tree");
    const Py_ssize_t n = hi - lo;
    py::int_ size(n);
    py::int_ height_obj(height);
    // The cut-off is max_height, which fit passes as ceil(log2(n_draw)). With 256 rows that is 8,
    // so nodes at height 8 become leaves.
    if (height >= max_height || n <= 1) return maker->leaf(size, height_obj);
    // Only NumPy's C code runs here, which never looks at signals: Ctrl-C waits for us.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();

    py::object feature = randint(0, n_features);
    long long f = 0;
    // The feature comes from the rng, so it is checked against [0, d - 1] before it is used to
    // index data.
    if (!small_int(feature.ptr(), 0, d - 1, &f)) {
      qv::raise(PyExc_IndexError, "random feature index out of range");
    }
    // The scan is seeded from the range's first row. lo < hi holds here because n > 1.
    T hi_v = data[rows[lo] * d + f];
    T lo_v = hi_v;
    bool nan = false;
    for (Py_ssize_t k = lo; k < hi; ++k) {
      const T v = data[rows[k] * d + f];
      if constexpr (std::is_floating_point_v<T>) nan = nan || std::isnan(v);
      hi_v = v > hi_v ? v : hi_v;
      lo_v = v < lo_v ? v : lo_v;
    }
    // np.max and np.min return NaN for a column holding one, and this mirrors them. Because NaN ==
    // NaN is false, such a node does not become an equal-range leaf; the draw and split then go
    // ahead as they do on the generic road.
    if (nan) hi_v = lo_v = std::numeric_limits<T>::quiet_NaN();
    if (hi_v == lo_v) return maker->leaf(size, height_obj);

    // This draws uniform(low, high) in the same order as the generic road, so both roads consume
    // the same generator stream.
    py::object split = uniform(static_cast<double>(lo_v), static_cast<double>(hi_v));
    if (!PyFloat_Check(split.ptr())) qv::raise(PyExc_TypeError, "uniform() gave no float");
    const double s = PyFloat_AS_DOUBLE(split.ptr());
    // The comparison NumPy makes: in float32 for float32 data, in float64 otherwise.
    const double t = std::is_same_v<T, float> ? static_cast<double>(static_cast<float>(s)) : s;
    Py_ssize_t nl = 0;
    Py_ssize_t nr = 0;
    // This is a stable partition. Left rows are compacted forward in place, which works because lo
    // + nl never passes k. Right rows wait in scratch and are copied after the left rows, keeping
    // the order a boolean mask would give.
    for (Py_ssize_t k = lo; k < hi; ++k) {
      const Py_ssize_t r = rows[k];
      if (static_cast<double>(data[r * d + f]) < t) {
        rows[lo + nl++] = r;
      } else {
        scratch[nr++] = r;
      }
    }
    std::copy(scratch.begin(), scratch.begin() + nr, rows.begin() + lo + nl);
    if (nl == 0 || nr == 0) return maker->leaf(size, height_obj);

    // The left subtree is built in full before the right one, so the rng's draws come in the
    // generic recursion's order.
    py::object left = grow(lo, lo + nl, height + 1);
    py::object right = grow(lo + nl, hi, height + 1);
    // The node keeps the rng's own feature and split objects.
    return maker->inner(feature, split, size, left, right, height_obj);
  }
};

template <typename T>
py::object grow_native(const qv::Buffer& buffer, long long height, long long max_height,
                       py::handle rng) {
  // One NodeMaker serves the whole tree, so the module global is read once per tree.
  NodeMaker maker;
  Grower<T> g;
  g.data = static_cast<const T*>(buffer.data());
  const Py_ssize_t n = buffer.shape(0);
  g.d = buffer.shape(1);
  // rows starts as the identity, 0..n-1. scratch holds n entries, enough for any node's right
  // side.
  g.rows.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) g.rows[i] = i;
  g.scratch.resize(static_cast<std::size_t>(n));
  g.max_height = max_height;
  g.randint = get(rng, names.randint);
  g.uniform = get(rng, names.uniform);
  g.n_features = py::int_(g.d);
  g.maker = &maker;
  return g.grow(0, n, height);
}

// The recursion as written, through the object's own methods and NumPy's masks.
py::object grow_generic(py::object self, py::object X, py::object height, py::object max_height,
                        py::object rng) {
  py::object n_samples = shape_item(X, 0);
  NodeMaker maker;
  py::int_ one(1);
  // These comparisons run as Python's would, so any objects passed in as heights work.
  if (qv::compare_items(height, max_height, Py_GE) || qv::compare_items(n_samples, one, Py_LE)) {
    return maker.leaf(n_samples, height);
  }
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  // The method is looked up on self each call, so a subclass's override is used.
  py::object sample_range = get(self, names.sample_range);
  py::tuple drawn = sample_range(X, rng);
  py::object feature = drawn[0];
  py::object x_max = drawn[1];
  py::object x_min = drawn[2];
  if (qv::compare(x_max, x_min, Py_EQ)) {
    return maker.leaf(n_samples, height);
  }
  py::object uniform = get(rng, names.uniform);
  py::object split = uniform(x_min, x_max);
  py::object column = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), feature)];
  py::object left_mask = steal(PyObject_RichCompare(column.ptr(), split.ptr(), Py_LT));
  // The right mask is the left mask inverted, so a row whose comparison is false, including NaN,
  // goes right.
  py::object right_mask = steal(PyNumber_Invert(left_mask.ptr()));
  py::object X_left = X[left_mask];
  py::object X_right = X[right_mask];
  if (py::len(X_left) == 0 || py::len(X_right) == 0) return maker.leaf(n_samples, height);
  py::object next = steal(PyNumber_Add(height.ptr(), one.ptr()));
  // _build_tree is fetched again before each child, as Python evaluates self._build_tree once for
  // each call.
  py::object build = get(self, names.build_tree);
  py::object left = build(X_left, next, max_height, rng);
  build = get(self, names.build_tree);
  py::object right = build(X_right, next, max_height, rng);
  return maker.inner(feature, split, n_samples, left, right, height);
}

}  // namespace

py::object build_tree(py::object self, py::object X, py::object height, py::object max_height,
                      py::object rng) {
  qv::require_int(height, "height");
  qv::require_int(max_height, "max_height");
  long long h = 0;
  long long mh = 0;
  // Bounding the heights to half of long long's range keeps height + 1 in the native recursion
  // from overflowing.
  const long long big = std::numeric_limits<long long>::max() / 2;
  // The native grower is used only when rng is exactly NumPy's RandomState, both heights are host
  // ints in range, and neither method has been replaced on self.
  const bool native_methods =
      Py_TYPE(rng.ptr()) == reinterpret_cast<PyTypeObject*>(g_random_state) &&
      small_int(height.ptr(), -big, big, &h) && small_int(max_height.ptr(), -big, big, &mh) &&
      resolves_to(self, names.sample_range, g_fn_sample_range) &&
      resolves_to(self, names.build_tree, g_fn_build_tree);
  if (native_methods && Py_TYPE(X.ptr()) == reinterpret_cast<PyTypeObject*>(g_ndarray)) {
    Matrix m;
    // A matrix with no columns, or with an element kind that cannot be grown, takes the generic
    // road.
    const Elem e = m.open(X) && m.d > 0 ? growth_kind(m.elem) : Elem::None;
    if (e != Elem::None) {
      // The view on X is dropped at this point, because from here on the grower reads only the
      // contiguous copy.
      m.buffer.reset();
      py::object data = contiguous(X, e);
      // The buffer is opened read-only in the format that format_of gives for the growth kind.
      qv::Buffer buffer(data, format_of(e), qv::Access::Read);
      if (e == Elem::F64) return grow_native<double>(buffer, h, mh, rng);
      if (e == Elem::F32) return grow_native<float>(buffer, h, mh, rng);
      return grow_native<std::int64_t>(buffer, h, mh, rng);
    }
  }
  return grow_generic(self, X, height, max_height, rng);
}
constexpr qv::Entry build_tree_entry = qv::entry<&build_tree>(
    "_build_tree",
    [] {
      return qv::Params{qv::arg("X"), qv::arg("height"), qv::arg("max_height"), qv::arg("rng")};
    },
    "Recursively build an isolation tree.");

py::object fit(py::object self, py::object X) {
  py::object numpy = np();
  py::object random_state_cls = numpy.attr("random").attr("RandomState");
  // A fresh generator is seeded from random_state on each fit, so equal seeds and data give equal
  // trees.
  py::object rng = random_state_cls(get(self, names.random_state));
  py::object n_samples = shape_item(X, 0);
  py::object max_samples = get(self, names.max_samples);
  py::object n_draw;
  // A float max_samples is a fraction, and the product is truncated: 0.5 with 1000 rows gives 500.
  // Otherwise the smaller count is used: 100 rows with 256 gives 100.
  if (PyFloat_Check(max_samples.ptr())) {
    n_draw =
        steal(PyNumber_Long(steal(PyNumber_Multiply(max_samples.ptr(), n_samples.ptr())).ptr()));
  } else {
    n_draw = qv::compare_items(n_samples, max_samples, Py_LT) ? n_samples : max_samples;
  }
  // Scores are normalised by the average path length of the subsample size, which is 0 for
  // one row: such a forest could only ever give NaN scores.
  py::object norm_size = PyFloat_Check(max_samples.ptr()) ? n_draw : as_size(max_samples);
  if (PyLong_Check(norm_size.ptr()) && norm_size.equal(py::int_(1))) {
    qv::raise(PyExc_ValueError,
              "max_samples must give at least 2 rows per tree: scores are normalised by the "
              "average path length of the subsample, which is 0 for a single row");
  }
  py::object log2 = numpy.attr("log2");
  py::object logged = log2(n_draw);
  py::object ceil = numpy.attr("ceil");
  // For example, n_draw 100 gives log2 ≈ 6.64, and the ceiling makes it 7.
  py::object max_height = steal(PyNumber_Long(ceil(logged).ptr()));

  // The list is set on self before it is filled, so self.trees is the list each tree is appended
  // to.
  py::list trees;
  set(self, names.trees, trees);
  // A threshold fixed by an earlier prediction belongs to the old trees.
  set(self, names.threshold, py::none());
  // range(n_estimators): a negative count of any size builds nothing; one that no index
  // can hold fails as Python's sequences fail.
  py::object count = steal(PyNumber_Index(get(self, names.n_estimators).ptr()));
  int overflow = 0;
  long long n_trees = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
  if (n_trees == -1 && PyErr_Occurred()) throw py::error_already_set();
  // A count beyond long long's range is passed to PyNumber_AsSsize_t, which raises the
  // OverflowError that indexing a range would raise.
  if (overflow > 0 && PyNumber_AsSsize_t(count.ptr(), PyExc_OverflowError) == -1) {
    throw py::error_already_set();
  }
  // A negative overflow is treated as zero trees, as range() yields nothing for it.
  if (overflow < 0) n_trees = 0;
  py::int_ zero(0);
  for (long long t = 0; t < n_trees; ++t) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    py::object choice = get(rng, names.choice);
    py::dict kwargs;
    kwargs[py::handle(names.replace)] = py::bool_(false);
    // replace=False makes NumPy draw n_draw distinct row indices from range(n_samples).
    py::object indices =
        steal(PyObject_Call(choice.ptr(), py::make_tuple(n_samples, n_draw).ptr(), kwargs.ptr()));
    py::object sample = X[indices];
    py::object tree;
    // When _build_tree is untouched it is called directly, with no Python dispatch; each tree
    // starts at height 0.
    if (resolves_to(self, names.build_tree, g_fn_build_tree)) {
      tree = build_tree(self, sample, zero, max_height, rng);
    } else {
      py::object build = get(self, names.build_tree);
      tree = build(sample, zero, max_height, rng);
    }
    trees.append(tree);
  }
  return self;
}
constexpr qv::Entry fit_entry = qv::entry<&fit>(
    "fit", [] { return qv::Params{qv::arg("X")}; },
    "Fit the isolation forest using X as training data.");

}  // namespace brackwend
