// Isolation forest: random axis-parallel trees grown on row subsamples, and anomaly scores
// from the depth at which the trees isolate each sample.
//
// The trees are ordinary node objects that callers read, replace and serialise. Fitting
// draws from NumPy's own RandomState, in the order a recursive build consumes it, and
// grows each tree natively over one contiguous copy of its subsample. Scoring flattens the
// public trees on every call (so it always sees what callers see) into a branch-free
// layout and descends several rows at once with the GIL released.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <quorvel/core.hpp>
#include <unordered_map>
#include <vector>

namespace {

// ---------------------------------------------------------------- module state (load)

PyObject* s_split_feature = nullptr;
PyObject* s_split_value = nullptr;
PyObject* s_size = nullptr;
PyObject* s_left = nullptr;
PyObject* s_right = nullptr;
PyObject* s_height = nullptr;
PyObject* s_n_estimators = nullptr;
PyObject* s_max_samples = nullptr;
PyObject* s_contamination = nullptr;
PyObject* s_random_state = nullptr;
PyObject* s_trees = nullptr;
PyObject* s_threshold = nullptr;
PyObject* s_shape = nullptr;
PyObject* s_randint = nullptr;
PyObject* s_uniform = nullptr;
PyObject* s_choice = nullptr;
PyObject* s_replace = nullptr;
PyObject* s_build_tree = nullptr;
PyObject* s_sample_range = nullptr;
PyObject* s_compute_path = nullptr;
PyObject* s_average_path = nullptr;
PyObject* s_decision_function = nullptr;
PyObject* s_to_dict = nullptr;
PyObject* s_from_dict = nullptr;
PyObject* s_init = nullptr;
PyObject* s_ndim = nullptr;
PyObject* s_dtype = nullptr;
PyObject* s_kind = nullptr;
PyObject* s_itemsize = nullptr;

// Our own classes and method functions, to tell when a caller or subclass replaced one.
PyObject* g_node_cls = nullptr;
PyObject* g_ndarray = nullptr;
PyObject* g_random_state = nullptr;
PyObject* g_fn_node_init = nullptr;
PyObject* g_fn_build_tree = nullptr;
PyObject* g_fn_sample_range = nullptr;
PyObject* g_fn_compute_path = nullptr;
PyObject* g_fn_average_path = nullptr;
PyObject* g_empty_tuple = nullptr;

using qv::get;
using qv::set;
using qv::steal;
py::object item(py::handle mapping, const char* key) {
  return steal(PyObject_GetItem(mapping.ptr(), py::str(key).ptr()));
}
bool compare(py::handle a, py::handle b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
py::object np() { return qv::global("np"); }

// True when obj.name is `fn` itself (a static method) or `fn` bound to obj.
bool resolves_to(py::handle obj, PyObject* name, PyObject* fn) {
  py::object attr = get(obj, name);
  if (attr.ptr() == fn) return true;
  return PyMethod_Check(attr.ptr()) && PyMethod_GET_FUNCTION(attr.ptr()) == fn &&
         PyMethod_GET_SELF(attr.ptr()) == obj.ptr();
}

// Host integer in [lo, hi], or nothing.
bool small_int(PyObject* v, long long lo, long long hi, long long* out) {
  if (!PyLong_CheckExact(v)) return false;
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || x < lo || x > hi) return false;
  *out = x;
  return true;
}

constexpr long long kExactDouble = 1LL << 53;

// ---------------------------------------------------------------- native matrices

// How a matrix is read natively. Comparisons with a host float follow NumPy's promotion:
// float32 data compares in float32 (the threshold rounded to float32), integer and boolean
// data compare as float64.
enum class Elem { None, F64, F32, I64 };

// The element kind under which X can be read natively, or None (then NumPy does the work).
Elem native_kind(py::handle X, bool integers_as_i64) {
  if (Py_TYPE(X.ptr()) != reinterpret_cast<PyTypeObject*>(g_ndarray)) return Elem::None;
  if (!get(X, s_ndim).equal(py::int_(2))) return Elem::None;
  py::object dtype = get(X, s_dtype);
  const std::string kind = py::str(get(dtype, s_kind));
  const long long size = get(dtype, s_itemsize).cast<long long>();
  if (kind == "f" && size == 8) return Elem::F64;
  if (kind == "f" && size == 4) return Elem::F32;
  const bool fits = kind == "b" || (kind == "i" && size <= 8) || (kind == "u" && size <= 4);
  if (fits) return integers_as_i64 ? Elem::I64 : Elem::F64;
  return Elem::None;
}

// NumPy names its 64-bit integers after the C type that has that width.
const char* format_of(Elem e) {
  if (e == Elem::I64) return sizeof(long) == 8 ? "l" : "q";
  return e == Elem::F32 ? "f" : "d";
}

// A C-contiguous copy (or X itself) in the element type natively read.
py::object contiguous(py::handle X, Elem e) {
  py::object numpy = np();
  py::object dtype = get(numpy, py::str(e == Elem::F32   ? "float32"
                                        : e == Elem::I64 ? "int64"
                                                         : "float64")
                                    .ptr());
  py::object ascontiguous = numpy.attr("ascontiguousarray");
  return ascontiguous(X, py::arg("dtype") = dtype);
}

// ---------------------------------------------------------------- nodes

py::object make_node_native(py::handle feature, py::handle value, py::handle size, py::handle left,
                            py::handle right, py::handle height) {
  auto* type = reinterpret_cast<PyTypeObject*>(g_node_cls);
  py::object node = steal(type->tp_new(type, g_empty_tuple, nullptr));
  set(node, s_split_feature, feature);
  set(node, s_split_value, value);
  set(node, s_size, size);
  set(node, s_left, left);
  set(node, s_right, right);
  set(node, s_height, height);
  return node;
}

// How the builders make nodes: natively when the module's node class is ours and untouched,
// otherwise by calling whatever the module name IsolationTreeNode holds, as Python would.
struct NodeMaker {
  py::object cls;
  bool native = false;
  NodeMaker() : cls(qv::global("IsolationTreeNode")) {
    native = cls.ptr() == g_node_cls && get(cls, s_init).ptr() == g_fn_node_init;
  }
  py::object leaf(py::handle size, py::handle height) const {
    if (native) {
      return make_node_native(py::none(), py::none(), size, py::none(), py::none(), height);
    }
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

void node_init(py::object self, py::object split_feature, py::object split_value, py::object size,
               py::object left, py::object right, py::object height) {
  qv::require_int(split_feature, "split_feature", true);
  qv::require_type(split_value, "split_value", &PyFloat_Type, "float", true);
  qv::require_int(size, "size", true);
  qv::require_int(height, "height");
  set(self, s_split_feature, split_feature);
  set(self, s_split_value, split_value);
  set(self, s_size, size);
  set(self, s_left, left);
  set(self, s_right, right);
  set(self, s_height, height);
}

// ---------------------------------------------------------------- forest construction

void forest_init(py::object self, py::object n_estimators, py::object max_samples,
                 py::object contamination, py::object random_state) {
  const double c = PyFloat_AsDouble(contamination.ptr());
  if (c == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  qv::require_int(n_estimators, "n_estimators");
  qv::require_int(random_state, "random_state", true);
  set(self, s_n_estimators, n_estimators);
  set(self, s_max_samples, max_samples);
  set(self, s_contamination, py::float_(c));
  set(self, s_random_state, random_state);
  set(self, s_trees, py::list());
  set(self, s_threshold, py::none());
}

// ---------------------------------------------------------------- tree building

py::object sample_feature_range(py::object /*self*/, py::object X, py::object rng) {
  py::object n_features = py::reinterpret_borrow<py::tuple>(get(X, s_shape))[1];
  py::object randint = get(rng, s_randint);
  py::object feature = randint(0, n_features);
  py::object column = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), feature)];
  py::object numpy = np();
  py::object max_fn = numpy.attr("max");
  py::object x_max = max_fn(column);
  py::object min_fn = numpy.attr("min");
  py::object x_min = min_fn(column);
  return py::make_tuple(feature, x_max, x_min);
}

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
    if (Py_EnterRecursiveCall(" while building an isolation tree") != 0) {
      throw py::error_already_set();
    }
    struct Leave {
      ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    const Py_ssize_t n = hi - lo;
    py::int_ size(n);
    py::int_ height_obj(height);
    if (height >= max_height || n <= 1) return maker->leaf(size, height_obj);

    py::object feature = randint(0, n_features);
    long long f = 0;
    if (!small_int(feature.ptr(), 0, d - 1, &f)) {
      qv::raise(PyExc_IndexError, "random feature index out of range");
    }
    T hi_v = data[rows[lo] * d + f];
    T lo_v = hi_v;
    bool nan = false;
    for (Py_ssize_t k = lo; k < hi; ++k) {
      const T v = data[rows[k] * d + f];
      if constexpr (std::is_floating_point_v<T>) nan = nan || std::isnan(v);
      hi_v = v > hi_v ? v : hi_v;
      lo_v = v < lo_v ? v : lo_v;
    }
    if (nan) hi_v = lo_v = std::numeric_limits<T>::quiet_NaN();
    if (hi_v == lo_v) return maker->leaf(size, height_obj);

    py::object split = uniform(static_cast<double>(lo_v), static_cast<double>(hi_v));
    if (!PyFloat_Check(split.ptr())) qv::raise(PyExc_TypeError, "uniform() gave no float");
    const double s = PyFloat_AS_DOUBLE(split.ptr());
    // The comparison NumPy makes: in float32 for float32 data, in float64 otherwise.
    const double t = std::is_same_v<T, float> ? static_cast<double>(static_cast<float>(s)) : s;
    Py_ssize_t nl = 0;
    Py_ssize_t nr = 0;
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

    py::object left = grow(lo, lo + nl, height + 1);
    py::object right = grow(lo + nl, hi, height + 1);
    return maker->inner(feature, split, size, left, right, height_obj);
  }
};

template <typename T>
py::object grow_native(py::handle X, Elem e, long long height, long long max_height,
                       py::handle rng) {
  py::object data = contiguous(X, e);
  qv::Buffer buffer(data, format_of(e), qv::Access::Read);
  NodeMaker maker;
  Grower<T> g;
  g.data = static_cast<const T*>(buffer.data());
  const Py_ssize_t n = buffer.shape(0);
  g.d = buffer.shape(1);
  g.rows.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) g.rows[i] = i;
  g.scratch.resize(static_cast<std::size_t>(n));
  g.max_height = max_height;
  g.randint = get(rng, s_randint);
  g.uniform = get(rng, s_uniform);
  g.n_features = py::int_(g.d);
  g.maker = &maker;
  return g.grow(0, n, height);
}

// The recursion as written, through the object's own methods and NumPy's masks.
py::object grow_generic(py::object self, py::object X, py::object height, py::object max_height,
                        py::object rng) {
  py::object n_samples = py::reinterpret_borrow<py::tuple>(get(X, s_shape))[0];
  NodeMaker maker;
  py::int_ one(1);
  if (compare(height, max_height, Py_GE) || compare(n_samples, one, Py_LE)) {
    return maker.leaf(n_samples, height);
  }
  py::object sample_range = get(self, s_sample_range);
  py::tuple drawn = sample_range(X, rng);
  py::object feature = drawn[0];
  py::object x_max = drawn[1];
  py::object x_min = drawn[2];
  if (qv::truth(steal(PyObject_RichCompare(x_max.ptr(), x_min.ptr(), Py_EQ)))) {
    return maker.leaf(n_samples, height);
  }
  py::object uniform = get(rng, s_uniform);
  py::object split = uniform(x_min, x_max);
  py::object column = X[py::make_tuple(py::slice(py::none(), py::none(), py::none()), feature)];
  py::object left_mask = steal(PyObject_RichCompare(column.ptr(), split.ptr(), Py_LT));
  py::object right_mask = steal(PyNumber_Invert(left_mask.ptr()));
  py::object X_left = X[left_mask];
  py::object X_right = X[right_mask];
  if (py::len(X_left) == 0 || py::len(X_right) == 0) return maker.leaf(n_samples, height);
  py::object next = steal(PyNumber_Add(height.ptr(), one.ptr()));
  py::object build = get(self, s_build_tree);
  py::object left = build(X_left, next, max_height, rng);
  build = get(self, s_build_tree);
  py::object right = build(X_right, next, max_height, rng);
  return maker.inner(feature, split, n_samples, left, right, height);
}

py::object build_tree(py::object self, py::object X, py::object height, py::object max_height,
                      py::object rng) {
  qv::require_int(height, "height");
  qv::require_int(max_height, "max_height");
  long long h = 0;
  long long mh = 0;
  const long long big = std::numeric_limits<long long>::max() / 2;
  const bool native_methods =
      Py_TYPE(rng.ptr()) == reinterpret_cast<PyTypeObject*>(g_random_state) &&
      small_int(height.ptr(), -big, big, &h) && small_int(max_height.ptr(), -big, big, &mh) &&
      resolves_to(self, s_sample_range, g_fn_sample_range) &&
      resolves_to(self, s_build_tree, g_fn_build_tree);
  const Elem e = native_methods ? native_kind(X, true) : Elem::None;
  if (e != Elem::None &&
      py::reinterpret_borrow<py::tuple>(get(X, s_shape))[1].cast<long long>() > 0) {
    if (e == Elem::F64) return grow_native<double>(X, e, h, mh, rng);
    if (e == Elem::F32) return grow_native<float>(X, e, h, mh, rng);
    return grow_native<long long>(X, e, h, mh, rng);
  }
  return grow_generic(self, X, height, max_height, rng);
}

py::object fit(py::object self, py::object X) {
  py::object numpy = np();
  py::object random_state_cls = numpy.attr("random").attr("RandomState");
  py::object rng = random_state_cls(get(self, s_random_state));
  py::object n_samples = py::reinterpret_borrow<py::tuple>(get(X, s_shape))[0];
  py::object max_samples = get(self, s_max_samples);
  py::object n_draw;
  if (PyFloat_Check(max_samples.ptr())) {
    n_draw =
        steal(PyNumber_Long(steal(PyNumber_Multiply(max_samples.ptr(), n_samples.ptr())).ptr()));
  } else {
    n_draw = compare(n_samples, max_samples, Py_LT) ? n_samples : max_samples;
  }
  // Scores are normalised by the average path length of the subsample size, which is 0 for
  // one row: such a forest could only ever give NaN scores.
  py::object norm_size = PyFloat_Check(max_samples.ptr()) ? n_draw : max_samples;
  if (PyLong_Check(norm_size.ptr()) && norm_size.equal(py::int_(1))) {
    qv::raise(PyExc_ValueError,
              "max_samples must give at least 2 rows per tree: scores are normalised by the "
              "average path length of the subsample, which is 0 for a single row");
  }
  py::object log2 = numpy.attr("log2");
  py::object logged = log2(n_draw);
  py::object ceil = numpy.attr("ceil");
  py::object max_height = steal(PyNumber_Long(ceil(logged).ptr()));

  py::list trees;
  set(self, s_trees, trees);
  // A threshold fixed by an earlier prediction belongs to the old trees.
  set(self, s_threshold, py::none());
  py::object count = steal(PyNumber_Index(get(self, s_n_estimators).ptr()));
  const long long n_trees = std::max(0LL, count.cast<long long>());
  py::int_ zero(0);
  for (long long t = 0; t < n_trees; ++t) {
    py::object choice = get(rng, s_choice);
    py::dict kwargs;
    kwargs[py::handle(s_replace)] = py::bool_(false);
    py::object indices =
        steal(PyObject_Call(choice.ptr(), py::make_tuple(n_samples, n_draw).ptr(), kwargs.ptr()));
    py::object sample = X[indices];
    py::object tree;
    if (resolves_to(self, s_build_tree, g_fn_build_tree)) {
      tree = build_tree(self, sample, zero, max_height, rng);
    } else {
      py::object build = get(self, s_build_tree);
      tree = build(sample, zero, max_height, rng);
    }
    trees.append(tree);
  }
  return self;
}

// ---------------------------------------------------------------- scoring

py::object average_path_length(py::object n_samples) {
  qv::require_int(n_samples, "n_samples");
  py::int_ one(1);
  if (compare(n_samples, one, Py_LE)) return py::float_(0.0);
  py::object numpy = np();
  py::object m = steal(PyNumber_Subtract(n_samples.ptr(), one.ptr()));
  py::object log = numpy.attr("log");
  py::object a = log(m);
  py::object b = steal(PyNumber_Add(a.ptr(), numpy.attr("euler_gamma").ptr()));
  py::float_ two(2.0);
  py::object d = steal(PyNumber_Multiply(two.ptr(), b.ptr()));
  py::object e = steal(PyNumber_Multiply(two.ptr(), m.ptr()));
  py::object f = steal(PyNumber_TrueDivide(e.ptr(), n_samples.ptr()));
  return steal(PyNumber_Subtract(d.ptr(), f.ptr()));
}

// The trees laid out for a branch-free descent: every node holds the byte offset of its
// left child, the right child follows it, and the step is child + (x >= threshold) nodes,
// compared as order keys (below). A leaf has the lowest key and points just before itself,
// so it steps onto itself: a fixed number of steps per tree ends every row at its leaf,
// where the path length plus the correction for its size is stored. Rows are walked in
// blocks of `stride` rows stored feature-major, so a node keeps its feature as the offset
// of that feature's column in the block.
struct Flat {
  struct Node {
    std::int64_t key;
    std::uint32_t feature;  // feature * stride
    std::uint32_t child;    // byte offset
  };
  static constexpr std::uint32_t kSize = sizeof(Node);
  explicit Flat(Py_ssize_t d) : stride(std::clamp<Py_ssize_t>((Py_ssize_t{1} << 15) / d, 1, 128)) {}
  Py_ssize_t stride;  // up to 128 rows, and at most 256 KiB of keys however wide they are
  std::vector<Node> nodes;
  std::vector<double> value;  // per node: height + c(size) at leaves
  std::vector<std::uint32_t> root;
  std::vector<std::int32_t> steps;
};
static_assert(sizeof(Flat::Node) == 16);

// Doubles as integers that order alike, so the descent compares in the integer unit.
// x < t is false for a NaN on either side: NaN rows get the highest key (they go right)
// and NaN thresholds the lowest (everything goes right); -0.0 equals 0.0.
constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
inline std::int64_t order_key(double x) {
  const double y = x + 0.0;  // -0.0 becomes 0.0
  std::int64_t bits;
  std::memcpy(&bits, &y, sizeof bits);
  const std::int64_t key = bits ^ ((bits >> 63) & std::numeric_limits<std::int64_t>::max());
  return std::isnan(x) ? std::numeric_limits<std::int64_t>::max() : key;
}
inline std::int64_t threshold_key(double t) { return std::isnan(t) ? kLowest : order_key(t); }

constexpr std::size_t kMaxFlatNodes = std::size_t{1} << 27;  // byte offsets fit 32 bits
constexpr long long kMaxFlatDepth = 4096;

// Reads one tree as the descent would; false (with no error set) when anything in it is
// not what fitting makes, so the caller takes the general road, which reports it in turn.
bool flatten_tree(py::handle tree, Py_ssize_t d, bool f32, Flat& flat,
                  std::unordered_map<long long, double>& corrections) {
  struct Pending {
    py::object node;
    std::uint32_t slot;
    long long depth;
  };
  const auto fail = [] {
    PyErr_Clear();
    return false;
  };
  const auto root = static_cast<std::uint32_t>(flat.nodes.size());
  flat.nodes.push_back({});
  flat.value.push_back(0.0);
  flat.root.push_back(root * Flat::kSize);
  long long deepest = 0;
  std::vector<Pending> stack;
  stack.push_back({py::reinterpret_borrow<py::object>(tree), root, 0});
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    PyObject* node = p.node.ptr();
    py::object left = py::reinterpret_steal<py::object>(PyObject_GetAttr(node, s_left));
    if (!left) return fail();
    py::object right;
    if (!left.is_none()) {
      right = py::reinterpret_steal<py::object>(PyObject_GetAttr(node, s_right));
      if (!right) return fail();
    }
    py::object height = py::reinterpret_steal<py::object>(PyObject_GetAttr(node, s_height));
    if (!height) return fail();
    Flat::Node& slot = flat.nodes[static_cast<std::size_t>(p.slot)];
    if (left.is_none() || right.is_none()) {
      long long h = 0;
      long long n = 0;
      py::object size = py::reinterpret_steal<py::object>(PyObject_GetAttr(node, s_size));
      if (!size) return fail();
      if (!small_int(height.ptr(), -kExactDouble, kExactDouble, &h)) return fail();
      if (!small_int(size.ptr(), -kExactDouble, kExactDouble, &n)) return fail();
      auto found = corrections.find(n);
      if (found == corrections.end()) {
        double c = 0.0;
        try {
          c = average_path_length(size).cast<double>();
        } catch (py::error_already_set&) {
          return false;
        }
        found = corrections.emplace(n, c).first;
      }
      slot = {kLowest, 0, (p.slot - 1) * Flat::kSize};  // wraps to the node itself
      flat.value[static_cast<std::size_t>(p.slot)] = static_cast<double>(h) + found->second;
      deepest = std::max(deepest, p.depth);
      continue;
    }
    py::object feature = py::reinterpret_steal<py::object>(PyObject_GetAttr(node, s_split_feature));
    if (!feature) return fail();
    py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttr(node, s_split_value));
    if (!value) return fail();
    long long f = 0;
    if (!small_int(feature.ptr(), -d, d - 1, &f) || !PyFloat_CheckExact(value.ptr())) return fail();
    if (f < 0) f += d;
    double t = PyFloat_AS_DOUBLE(value.ptr());
    if (f32) {
      if (std::isfinite(t) && std::fabs(t) > std::numeric_limits<float>::max()) return fail();
      t = static_cast<double>(static_cast<float>(t));
    }
    if (p.depth >= kMaxFlatDepth || flat.nodes.size() + 2 > kMaxFlatNodes) return fail();
    const auto child = static_cast<std::uint32_t>(flat.nodes.size());
    flat.nodes[static_cast<std::size_t>(p.slot)] = {
        threshold_key(t), static_cast<std::uint32_t>(f * flat.stride), child * Flat::kSize};
    flat.nodes.push_back({});
    flat.nodes.push_back({});
    flat.value.push_back(0.0);
    flat.value.push_back(0.0);
    stack.push_back({std::move(right), child + 1, p.depth + 1});
    stack.push_back({std::move(left), child, p.depth + 1});
  }
  flat.steps.push_back(static_cast<std::int32_t>(deepest));
  return true;
}

// sums[r] += path length of row r in each tree, trees in order, for rows [r0, r1). A block
// of rows is turned into order keys once and then walked by every tree while it sits in
// cache, several rows at a time so their dependent loads overlap.
template <typename T>
void descend(const T* X, Py_ssize_t d, Py_ssize_t r0, Py_ssize_t r1, const Flat& flat,
             double* sums) {
  constexpr Py_ssize_t kGroup = 8;
  const Py_ssize_t stride = flat.stride;
  const char* nodes = reinterpret_cast<const char*>(flat.nodes.data());
  const double* value = flat.value.data();
  const auto node = [nodes](std::uint32_t at) -> const Flat::Node& {
    return *reinterpret_cast<const Flat::Node*>(nodes + at);
  };
  std::vector<std::int64_t> keys(static_cast<std::size_t>(stride * d));
  for (Py_ssize_t b0 = r0; b0 < r1; b0 += stride) {
    const Py_ssize_t rows = std::min(r1, b0 + stride) - b0;
    const T* block = X + b0 * d;
    for (Py_ssize_t j = 0; j < d; ++j) {
      std::int64_t* column = keys.data() + j * stride;
      for (Py_ssize_t r = 0; r < rows; ++r)
        column[r] = order_key(static_cast<double>(block[r * d + j]));
    }
    for (std::size_t t = 0; t < flat.root.size(); ++t) {
      const std::uint32_t root = flat.root[t];
      const std::int32_t steps = flat.steps[t];
      Py_ssize_t r = 0;
      for (; r + kGroup <= rows; r += kGroup) {
        std::uint32_t at[kGroup];
        const std::int64_t* column = keys.data() + r;
        for (Py_ssize_t g = 0; g < kGroup; ++g) at[g] = root;
        for (std::int32_t s = 0; s < steps; ++s) {
          for (Py_ssize_t g = 0; g < kGroup; ++g) {
            const Flat::Node& n = node(at[g]);
            at[g] = n.child + Flat::kSize * (column[n.feature + g] >= n.key);
          }
        }
        for (Py_ssize_t g = 0; g < kGroup; ++g) sums[b0 + r + g] += value[at[g] / Flat::kSize];
      }
      for (; r < rows; ++r) {
        std::uint32_t at = root;
        const std::int64_t* column = keys.data() + r;
        for (std::int32_t s = 0; s < steps; ++s) {
          const Flat::Node& n = node(at);
          at = n.child + Flat::kSize * (column[n.feature] >= n.key);
        }
        sums[b0 + r] += value[at / Flat::kSize];
      }
    }
  }
}

// Path-length sums of every row of X over the flattened trees, with the GIL released.
py::object native_sums(py::handle X, Elem e, const Flat& flat) {
  py::object data = contiguous(X, e);
  qv::Buffer buffer(data, format_of(e), qv::Access::Read);
  const Py_ssize_t n = buffer.shape(0);
  const Py_ssize_t d = buffer.shape(1);
  py::object zeros = np().attr("zeros");
  py::object sums = zeros(n);
  qv::Buffer out(sums, "d", qv::Access::Write);
  auto* s = static_cast<double*>(out.data());
  const void* x = buffer.data();
  qv::native_chunks(static_cast<std::size_t>(n), 2048, [&](std::size_t a, std::size_t b) {
    if (e == Elem::F32) {
      descend(static_cast<const float*>(x), d, static_cast<Py_ssize_t>(a),
              static_cast<Py_ssize_t>(b), flat, s);
    } else {
      descend(static_cast<const double*>(x), d, static_cast<Py_ssize_t>(a),
              static_cast<Py_ssize_t>(b), flat, s);
    }
  });
  return sums;
}

// The element kind for scoring X natively (integers compare as float64), or None.
Elem scoring_kind(py::handle X, Py_ssize_t* d) {
  const Elem e = native_kind(X, false);
  if (e == Elem::None) return e;
  *d = py::reinterpret_borrow<py::tuple>(get(X, s_shape))[1].cast<Py_ssize_t>();
  return *d > 0 ? e : Elem::None;
}

// The descent as written, one sample and one node at a time through the objects.
py::object path_lengths_generic(py::object self, py::object X, py::object tree) {
  py::object n_samples = py::reinterpret_borrow<py::tuple>(get(X, s_shape))[0];
  py::object zeros = np().attr("zeros");
  py::object paths = zeros(n_samples);
  const long long n = n_samples.cast<long long>();
  for (long long i = 0; i < n; ++i) {
    py::object node = tree;
    py::object path = get(node, s_height);
    py::int_ row(i);
    for (;;) {
      if (get(node, s_left).is_none() || get(node, s_right).is_none()) break;
      py::object value = X[py::make_tuple(row, get(node, s_split_feature))];
      const bool goes_left = compare(value, get(node, s_split_value), Py_LT);
      node = get(node, goes_left ? s_left : s_right);
      path = get(node, s_height);
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    py::object average = get(self, s_average_path);
    py::object correction = average(get(node, s_size));
    paths[row] = steal(PyNumber_Add(path.ptr(), correction.ptr()));
  }
  return paths;
}

py::object compute_path_length(py::object self, py::object X, py::object tree) {
  Py_ssize_t d = 0;
  const Elem e = scoring_kind(X, &d);
  if (e != Elem::None && resolves_to(self, s_average_path, g_fn_average_path)) {
    Flat flat(d);
    std::unordered_map<long long, double> corrections;
    if (flatten_tree(tree, d, e == Elem::F32, flat, corrections)) return native_sums(X, e, flat);
  }
  return path_lengths_generic(self, X, tree);
}

py::object decision_function(py::object self, py::object X) {
  py::object trees = get(self, s_trees);
  const Py_ssize_t n_trees = py::len(trees);
  if (n_trees == 0) qv::raise(PyExc_ValueError, "Call fit() before decision_function()");
  py::object scores;
  Py_ssize_t d = 0;
  const Elem e = scoring_kind(X, &d);
  bool done = false;
  if (e != Elem::None && resolves_to(self, s_compute_path, g_fn_compute_path) &&
      resolves_to(self, s_average_path, g_fn_average_path)) {
    Flat flat(d);
    std::unordered_map<long long, double> corrections;
    py::object seq = steal(PySequence_Fast(trees.ptr(), "trees must be a sequence"));
    bool ok = PySequence_Fast_GET_SIZE(seq.ptr()) == n_trees;
    for (Py_ssize_t t = 0; ok && t < n_trees; ++t) {
      ok = flatten_tree(PySequence_Fast_GET_ITEM(seq.ptr(), t), d, e == Elem::F32, flat,
                        corrections);
    }
    if (ok) {
      scores = native_sums(X, e, flat);
      done = true;
    }
  }
  if (!done) {
    py::object n_samples = py::reinterpret_borrow<py::tuple>(get(X, s_shape))[0];
    py::object zeros = np().attr("zeros");
    scores = zeros(n_samples);
    for (py::handle tree : trees) {
      py::object compute = get(self, s_compute_path);
      py::object paths = compute(X, tree);
      scores = steal(PyNumber_InPlaceAdd(scores.ptr(), paths.ptr()));
    }
  }
  scores = steal(PyNumber_TrueDivide(scores.ptr(), py::int_(n_trees).ptr()));

  // A fractional max_samples is normalised by the subsample size it drew, which every
  // root holds as its size; an integer one by itself.
  py::object max_samples = get(self, s_max_samples);
  py::object size = max_samples;
  if (PyFloat_Check(max_samples.ptr()))
    size = get(py::reinterpret_borrow<py::object>(trees)[py::int_(0)], s_size);
  if (PyLong_Check(size.ptr()) && compare(size, py::int_(1), Py_LE)) {
    qv::raise(PyExc_ValueError,
              py::str("max_samples must give at least 2 rows per tree to normalise the scores "
                      "(got {})")
                  .format(size));
  }
  py::object average = get(self, s_average_path);
  py::object normaliser = average(size);
  py::object ratio = steal(PyNumber_TrueDivide(scores.ptr(), normaliser.ptr()));
  return steal(PyNumber_Negative(ratio.ptr()));
}

py::object predict(py::object self, py::object X) {
  py::object decision = get(self, s_decision_function);
  py::object scores = decision(X);
  py::object numpy = np();
  if (get(self, s_threshold).is_none()) {
    py::object share =
        steal(PyNumber_Subtract(py::int_(1).ptr(), get(self, s_contamination).ptr()));
    py::object q = steal(PyNumber_Multiply(share.ptr(), py::int_(100).ptr()));
    py::object percentile = numpy.attr("percentile");
    set(self, s_threshold, percentile(scores, q));
  }
  py::object normal =
      steal(PyObject_RichCompare(scores.ptr(), get(self, s_threshold).ptr(), Py_LE));
  py::object where = numpy.attr("where");
  return where(normal, -1, 1);
}

// ---------------------------------------------------------------- model map

py::object node_to_dict(py::object self) {
  if (Py_EnterRecursiveCall(" while converting an isolation tree") != 0) {
    throw py::error_already_set();
  }
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  py::dict out;
  out["split_feature"] = get(self, s_split_feature);
  out["split_value"] = get(self, s_split_value);
  out["size"] = get(self, s_size);
  out["height"] = get(self, s_height);
  for (PyObject* name : {s_left, s_right}) {
    py::object child = get(self, name);
    if (qv::truth(child)) {
      py::object to_dict = get(child, s_to_dict);
      out[name] = to_dict();
    } else {
      out[name] = py::none();
    }
  }
  return out;
}

py::object node_from_dict(py::object cls, py::object node_dict) {
  qv::require_dict(node_dict, "node_dict");
  if (Py_EnterRecursiveCall(" while rebuilding an isolation tree") != 0) {
    throw py::error_already_set();
  }
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  py::object feature = item(node_dict, "split_feature");
  py::object value = item(node_dict, "split_value");
  py::object size = item(node_dict, "size");
  py::object height = item(node_dict, "height");
  py::object node = cls(py::arg("split_feature") = feature, py::arg("split_value") = value,
                        py::arg("size") = size, py::arg("height") = height);
  for (PyObject* name : {s_left, s_right}) {
    py::object child = steal(PyObject_GetItem(node_dict.ptr(), name));
    if (qv::truth(child)) {
      py::object from_dict = get(cls, s_from_dict);
      set(node, name, from_dict(child));
    }
  }
  return node;
}

py::object forest_to_dict(py::object self) {
  py::dict out;
  out["n_estimators"] = get(self, s_n_estimators);
  out["max_samples"] = get(self, s_max_samples);
  out["contamination"] = get(self, s_contamination);
  out["random_state"] = get(self, s_random_state);
  out["threshold_"] = get(self, s_threshold);
  py::list trees;
  for (py::handle tree : get(self, s_trees)) {
    py::object to_dict = get(tree, s_to_dict);
    trees.append(to_dict());
  }
  out["trees"] = trees;
  return out;
}

py::object forest_from_dict(py::object cls, py::object model_dict) {
  qv::require_dict(model_dict, "model_dict");
  py::object n_estimators = item(model_dict, "n_estimators");
  py::object max_samples = item(model_dict, "max_samples");
  py::object contamination = item(model_dict, "contamination");
  py::object random_state = item(model_dict, "random_state");
  py::object forest =
      cls(py::arg("n_estimators") = n_estimators, py::arg("max_samples") = max_samples,
          py::arg("contamination") = contamination, py::arg("random_state") = random_state);
  set(forest, s_threshold, item(model_dict, "threshold_"));
  py::object source = item(model_dict, "trees");
  py::list trees;
  for (py::handle tree_dict : source) {
    py::object node_cls = qv::global("IsolationTreeNode");
    py::object from_dict = get(node_cls, s_from_dict);
    trees.append(from_dict(tree_dict));
  }
  set(forest, s_trees, trees);
  return forest;
}

// ---------------------------------------------------------------- demonstration

// `python -m quorvel_sdk.fast algorithms.brackwend`: fit, predict, round-trip the model map
// through "isolation_forest.json" and check the restored forest labels alike. The names
// stay bound in the module, as a script's globals would.
void main_program() {
  py::module_ m = qv::this_module();
  py::object numpy = np();
  py::object random_state_cls = numpy.attr("random").attr("RandomState");
  m.attr("rng") = random_state_cls(42);
  py::object rng = m.attr("rng");
  py::object ordinary = rng.attr("randn")(100, 2);
  py::object spread = rng.attr("randn")(10, 2) * py::int_(2) + py::int_(3);
  py::object concatenate = numpy.attr("concatenate");
  m.attr("X") = concatenate(py::make_tuple(ordinary, spread));
  py::object forest_cls = qv::global("IsolationForest");
  m.attr("clf") = forest_cls(py::arg("random_state") = 42);
  m.attr("clf").attr("fit")(m.attr("X"));
  m.attr("predictions") = m.attr("clf").attr("predict")(m.attr("X"));
  m.attr("model_dict") = m.attr("clf").attr("to_dict")();
  py::object open = qv::global("open");
  qv::with_block(open("isolation_forest.json", "w"), [&](py::object f) {
    m.attr("f") = f;
    py::object dump = qv::global("json").attr("dump");
    dump(m.attr("model_dict"), f);
    return py::object(py::none());
  });
  qv::with_block(open("isolation_forest.json", "r"), [&](py::object f) {
    m.attr("f") = f;
    py::object load = qv::global("json").attr("load");
    m.attr("loaded_dict") = load(f);
    return py::object(py::none());
  });
  py::object from_dict = qv::global("IsolationForest").attr("from_dict");
  m.attr("loaded_clf") = from_dict(m.attr("loaded_dict"));
  m.attr("new_predictions") = m.attr("loaded_clf").attr("predict")(m.attr("X"));
  if (py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0) {
    py::object array_equal = numpy.attr("array_equal");
    if (!qv::truth(array_equal(m.attr("predictions"), m.attr("new_predictions")))) {
      PyErr_SetNone(PyExc_AssertionError);
      throw py::error_already_set();
    }
  }
}

// ---------------------------------------------------------------- class assembly

py::object method_function(py::module_ m, const char* cls, const char* name, qv::Impl impl,
                           std::vector<qv::Param> params, const char* doc) {
  qv::FunctionSpec spec;
  spec.name = name;
  spec.qualname = std::string(cls) + "." + name;
  spec.doc = doc;
  spec.params = std::move(params);
  spec.impl = impl;
  return qv::make_function(m, std::move(spec));
}

PyObject* keep(py::handle obj) { return py::reinterpret_borrow<py::object>(obj).release().ptr(); }

PyObject* class_item(py::handle cls, const char* name) {
  py::dict ns = py::reinterpret_borrow<py::dict>(cls.attr("__dict__"));
  return keep(ns[name]);
}

}  // namespace

PYBIND11_MODULE(brackwend, m) {
  qv::bind_module(m);
  py::module_ numpy = py::module_::import("numpy");
  m.attr("np") = numpy;
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"Optional", "Dict", "List", "Union", "Tuple"}) {
    m.attr(name) = typing.attr(name);
  }
  m.attr("json") = py::module_::import("json");

  s_split_feature = qv::intern("split_feature");
  s_split_value = qv::intern("split_value");
  s_size = qv::intern("size");
  s_left = qv::intern("left");
  s_right = qv::intern("right");
  s_height = qv::intern("height");
  s_n_estimators = qv::intern("n_estimators");
  s_max_samples = qv::intern("max_samples");
  s_contamination = qv::intern("contamination");
  s_random_state = qv::intern("random_state");
  s_trees = qv::intern("trees");
  s_threshold = qv::intern("threshold_");
  s_shape = qv::intern("shape");
  s_randint = qv::intern("randint");
  s_uniform = qv::intern("uniform");
  s_choice = qv::intern("choice");
  s_replace = qv::intern("replace");
  s_build_tree = qv::intern("_build_tree");
  s_sample_range = qv::intern("_sample_feature_range");
  s_compute_path = qv::intern("_compute_path_length");
  s_average_path = qv::intern("_average_path_length");
  s_decision_function = qv::intern("decision_function");
  s_to_dict = qv::intern("to_dict");
  s_from_dict = qv::intern("from_dict");
  s_init = qv::intern("__init__");
  s_ndim = qv::intern("ndim");
  s_dtype = qv::intern("dtype");
  s_kind = qv::intern("kind");
  s_itemsize = qv::intern("itemsize");
  g_ndarray = keep(numpy.attr("ndarray"));
  g_random_state = keep(numpy.attr("random").attr("RandomState"));
  g_empty_tuple = keep(py::tuple());

  py::object node_from = method_function(
      m, "IsolationTreeNode", "from_dict", &qv::unpacked<&node_from_dict>,
      {qv::arg("cls"), qv::arg("node_dict")}, "Create node from dictionary representation.");
  py::object node_cls =
      qv::ClassBuilder(m, "IsolationTreeNode", py::make_tuple())
          .def<&node_init>(
              "__init__", {qv::arg("split_feature", py::none()), qv::arg("split_value", py::none()),
                           qv::arg("size", py::none()), qv::arg("left", py::none()),
                           qv::arg("right", py::none()), qv::arg("height", py::int_(0))})
          .def<&node_to_dict>("to_dict", {}, "Convert node to dictionary for serialization.")
          .attr("from_dict", steal(PyClassMethod_New(node_from.ptr())))
          .finish();
  g_node_cls = keep(node_cls);
  g_fn_node_init = class_item(node_cls, "__init__");

  py::object average = method_function(m, "IsolationForest", "_average_path_length",
                                       &qv::unpacked<&average_path_length>, {qv::arg("n_samples")},
                                       "Compute average path length in a tree.");
  py::object forest_from = method_function(
      m, "IsolationForest", "from_dict", &qv::unpacked<&forest_from_dict>,
      {qv::arg("cls"), qv::arg("model_dict")}, "Create model from dictionary representation.");
  py::object forest_cls =
      qv::ClassBuilder(m, "IsolationForest", py::make_tuple())
          .def<&forest_init>(
              "__init__",
              {qv::arg("n_estimators", py::int_(100)), qv::arg("max_samples", py::int_(256)),
               qv::arg("contamination", py::float_(0.1)), qv::arg("random_state", py::none())})
          .def<&sample_feature_range>("_sample_feature_range", {qv::arg("X"), qv::arg("rng")},
                                      "Sample a random feature and its split range.")
          .def<&build_tree>(
              "_build_tree",
              {qv::arg("X"), qv::arg("height"), qv::arg("max_height"), qv::arg("rng")},
              "Recursively build an isolation tree.")
          .def<&fit>("fit", {qv::arg("X")}, "Fit the isolation forest using X as training data.")
          .def<&compute_path_length>("_compute_path_length", {qv::arg("X"), qv::arg("tree")},
                                     "Compute the path length for samples in X.")
          .attr("_average_path_length", steal(PyStaticMethod_New(average.ptr())))
          .def<&decision_function>("decision_function", {qv::arg("X")},
                                   "Calculate anomaly score for each sample in X.")
          .def<&predict>("predict", {qv::arg("X")},
                         "Predict if a particular sample is an outlier or not.")
          .def<&forest_to_dict>("to_dict", {}, "Convert model to dictionary for serialization.")
          .attr("from_dict", steal(PyClassMethod_New(forest_from.ptr())))
          .finish();
  g_fn_build_tree = class_item(forest_cls, "_build_tree");
  g_fn_sample_range = class_item(forest_cls, "_sample_feature_range");
  g_fn_compute_path = class_item(forest_cls, "_compute_path_length");
  g_fn_average_path = keep(average);

  qv::def<&main_program>(m, "_main", {});
}
