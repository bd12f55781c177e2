// Isolation forest: random axis-parallel trees grown on row subsamples, and anomaly scores
// from the depth at which the trees isolate each sample.
//
// The trees are ordinary node objects that callers read, replace and serialise. Fitting
// draws from NumPy's own RandomState, in the order a recursive build consumes it, and
// grows each tree natively over one contiguous copy of its subsample. Scoring flattens the
// public trees on every call (so it always sees what callers see) into a branch-free
// layout and descends several rows at once with the GIL released, reading the sample
// matrix in place through the buffer protocol: its sizes, strides and element type come
// from the buffer, never from attributes or from the replaceable `np`.
//
// Names interned at load (the name table below) serve the hot paths: growing trees (the
// node fields and the generator's draws), laying trees out for scoring (the node fields)
// and the checks that the forest's own methods still stand where the fast paths replace
// them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <quorvel/core.hpp>
#include <unordered_map>
#include <vector>

namespace {

// ---------------------------------------------------------------- module state (load)

// Node fields; forest fields; NumPy's; the forest's own methods; the rest.
// clang-format off
#define NAMES(name, named)                                                                  \
  name(split_feature) name(split_value) name(size) name(left) name(right) name(height)     \
  name(n_estimators) name(max_samples) name(contamination) name(random_state) name(trees)  \
  named(threshold, "threshold_")                                                           \
  name(shape) name(randint) name(uniform) name(choice) name(replace)                       \
  named(build_tree, "_build_tree") named(sample_range, "_sample_feature_range")            \
  named(compute_path, "_compute_path_length") named(average_path, "_average_path_length")  \
  name(decision_function) name(to_dict) name(from_dict)                                    \
  named(init, "__init__") named(getitem, "__getitem__")
// clang-format on
QV_NAME_TABLE(Names, NAMES);
Names names;

// NumPy's own types and functions, to tell its arrays and generators from a caller's.
PyObject* g_ndarray = nullptr;
PyObject* g_ndarray_shape = nullptr;    // ndarray's own `shape` and item access, and the
PyObject* g_ndarray_getitem = nullptr;  // item access of NumPy's memmap, which only rewraps
PyObject* g_memmap_getitem = nullptr;   // slices: what scoring may read natively
PyObject* g_np_integer = nullptr;
PyObject* g_ascontiguous = nullptr;  // NumPy's own, for the arrays native code reads
PyObject* g_empty = nullptr;         // and writes
PyObject* g_random_state = nullptr;
PyObject* g_truediv = nullptr;  // the operator module's, to make whole-array operations calls
PyObject* g_iadd = nullptr;
PyObject* g_neg = nullptr;
PyObject* g_le = nullptr;
PyObject* g_empty_tuple = nullptr;

// Our own classes and method functions, to tell when a caller or subclass replaced one.
PyObject* g_node_cls = nullptr;
PyObject* g_fn_node_init = nullptr;
PyObject* g_fn_node_to_dict = nullptr;
PyObject* g_fn_node_from_dict = nullptr;  // the function its classmethod wraps
PyObject* g_fn_build_tree = nullptr;
PyObject* g_fn_sample_range = nullptr;
PyObject* g_fn_compute_path = nullptr;
PyObject* g_fn_average_path = nullptr;

PyObject* keep(py::handle obj) { return py::reinterpret_borrow<py::object>(obj).release().ptr(); }

// What a class defines itself under `name`, as its namespace holds it.
PyObject* class_item(py::handle cls, const char* name) {
  py::dict ns = py::reinterpret_borrow<py::dict>(cls.attr("__dict__"));
  return keep(ns[name]);
}

// The module's imports, as a script's globals would hold them, the name table and NumPy's
// and the operator module's own objects.
void load_state(py::module_ m) {
  py::module_ numpy = py::module_::import("numpy");
  m.attr("np") = numpy;
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"Optional", "Dict", "List", "Union", "Tuple"}) {
    m.attr(name) = typing.attr(name);
  }
  m.attr("json") = py::module_::import("json");
  names.load();

  py::object ndarray = numpy.attr("ndarray");
  g_ndarray = keep(ndarray);
  g_ndarray_shape = class_item(ndarray, "shape");
  g_ndarray_getitem = class_item(ndarray, "__getitem__");
  py::object memmap = numpy.attr("memmap");
  if (qv::contains(memmap.attr("__dict__"), py::str("__getitem__"))) {
    g_memmap_getitem = class_item(memmap, "__getitem__");
  }
  g_np_integer = keep(numpy.attr("integer"));
  g_ascontiguous = keep(numpy.attr("ascontiguousarray"));
  g_empty = keep(numpy.attr("empty"));
  g_random_state = keep(numpy.attr("random").attr("RandomState"));
  py::module_ operators = py::module_::import("operator");
  g_truediv = keep(operators.attr("truediv"));
  g_iadd = keep(operators.attr("iadd"));
  g_neg = keep(operators.attr("neg"));
  g_le = keep(operators.attr("le"));
  g_empty_tuple = keep(py::tuple());
}

// The classes as made, and the functions they define that the fast paths stand in for.
void keep_node_class(py::handle node_cls) {
  g_node_cls = keep(node_cls);
  g_fn_node_init = class_item(node_cls, "__init__");
  g_fn_node_to_dict = class_item(node_cls, "to_dict");
  py::dict ns = py::reinterpret_borrow<py::dict>(node_cls.attr("__dict__"));
  g_fn_node_from_dict = keep(ns["from_dict"].attr("__func__"));
}

void keep_forest_class(py::handle forest_cls) {
  g_fn_build_tree = class_item(forest_cls, "_build_tree");
  g_fn_sample_range = class_item(forest_cls, "_sample_feature_range");
  g_fn_compute_path = class_item(forest_cls, "_compute_path_length");
  // A staticmethod hands out its function itself.
  g_fn_average_path = keep(forest_cls.attr("_average_path_length"));
}

using qv::get;
using qv::set;
using qv::steal;
py::object item(py::handle mapping, const char* key) {
  return steal(PyObject_GetItem(mapping.ptr(), py::str(key).ptr()));
}
py::object np() { return qv::global("np"); }

// X.shape[i], indexing whatever `shape` is as Python code would.
py::object shape_item(py::handle X, Py_ssize_t i) {
  return qv::item(get(X, names.shape), py::int_(i));
}

// True when obj.name is `fn` itself (a static method) or `fn` bound to obj.
bool resolves_to(py::handle obj, PyObject* name, PyObject* fn) {
  py::object attr = get(obj, name);
  if (attr.ptr() == fn) return true;
  return PyMethod_Check(attr.ptr()) && PyMethod_GET_FUNCTION(attr.ptr()) == fn &&
         PyMethod_GET_SELF(attr.ptr()) == obj.ptr();
}

// An integer size as a host int: NumPy's integer scalars are sizes too, though the typed
// c(n) takes host ints only. Anything else comes back as it is.
py::object as_size(py::handle v) {
  if (!PyLong_Check(v.ptr()) && qv::is_instance(v, g_np_integer)) {
    return steal(PyNumber_Index(v.ptr()));
  }
  return py::reinterpret_borrow<py::object>(v);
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

// The element types read natively, as a buffer names them. Comparisons with a host float
// follow NumPy's promotion: float32 data compares in float32 (the threshold rounded to
// float32), integer and boolean data compare as float64.
enum class Elem { None, F64, F32, I8, I16, I32, I64, U8, U16, U32, U64, Bool };

// Calls f(std::type_identity<T>{}) with the C type of a native element type.
template <typename F>
decltype(auto) with_type(Elem e, F&& f) {
  switch (e) {
    case Elem::F32:
      return f(std::type_identity<float>{});
    case Elem::I8:
      return f(std::type_identity<std::int8_t>{});
    case Elem::I16:
      return f(std::type_identity<std::int16_t>{});
    case Elem::I32:
      return f(std::type_identity<std::int32_t>{});
    case Elem::I64:
      return f(std::type_identity<std::int64_t>{});
    case Elem::U8:
    case Elem::Bool:
      return f(std::type_identity<std::uint8_t>{});
    case Elem::U16:
      return f(std::type_identity<std::uint16_t>{});
    case Elem::U32:
      return f(std::type_identity<std::uint32_t>{});
    case Elem::U64:
      return f(std::type_identity<std::uint64_t>{});
    default:
      return f(std::type_identity<double>{});
  }
}

// A two-dimensional matrix read in place, everything about its memory taken from its
// buffer: rows, columns, byte strides (any layout, even unaligned) and element type.
struct Matrix {
  std::optional<qv::Buffer> buffer;
  Elem elem = Elem::None;
  const char* data = nullptr;
  Py_ssize_t n = 0;
  Py_ssize_t d = 0;
  Py_ssize_t s0 = 0;
  Py_ssize_t s1 = 0;

  // False, with no error set, when X has no buffer of plain numbers in two dimensions.
  bool open(py::handle X) {
    const bool opened = qv::guard(
        [&] {
          buffer.emplace(X);
          return true;
        },
        [](const py::error_already_set&) { return false; });
    if (!opened) return false;
    const qv::Buffer& b = *buffer;
    elem = b.ndim() == 2 ? elem_of(b.format(), b.itemsize()) : Elem::None;
    if (elem == Elem::None) return false;
    data = static_cast<const char*>(b.data());
    n = b.shape(0);
    d = b.shape(1);
    s0 = b.stride(0);
    s1 = b.stride(1);
    return true;
  }

  static Elem elem_of(const char* format, Py_ssize_t size) {
    if (format[0] == '\0' || format[1] != '\0') return Elem::None;  // byte order or records
    const auto by_size = [size](Elem e1, Elem e2, Elem e4, Elem e8) {
      return size == 1 ? e1 : size == 2 ? e2 : size == 4 ? e4 : size == 8 ? e8 : Elem::None;
    };
    switch (format[0]) {
      case 'd':
        return size == 8 ? Elem::F64 : Elem::None;
      case 'f':
        return size == 4 ? Elem::F32 : Elem::None;
      case '?':
        return size == 1 ? Elem::Bool : Elem::None;
      case 'b':
      case 'h':
      case 'i':
      case 'l':
      case 'q':
        return by_size(Elem::I8, Elem::I16, Elem::I32, Elem::I64);
      case 'B':
      case 'H':
      case 'I':
      case 'L':
      case 'Q':
        return by_size(Elem::U8, Elem::U16, Elem::U32, Elem::U64);
      default:
        return Elem::None;
    }
  }
};

// Scoring reads a NumPy array natively while its row count and its item access are
// NumPy's own: a plain ndarray, or a subclass that keeps them (np.memmap rewraps slices
// only; a single item comes back as it does from ndarray).
bool plain_items(py::handle X) {
  auto* type = Py_TYPE(X.ptr());
  auto* ndarray = reinterpret_cast<PyTypeObject*>(g_ndarray);
  if (type == ndarray) return true;
  if (!PyType_IsSubtype(type, ndarray) || Py_TYPE(type) != &PyType_Type ||
      type->tp_getattro != ndarray->tp_getattro) {
    return false;
  }
  py::object shape = get(py::handle(reinterpret_cast<PyObject*>(type)), names.shape);
  py::object getitem = get(py::handle(reinterpret_cast<PyObject*>(type)), names.getitem);
  return shape.ptr() == g_ndarray_shape &&
         (getitem.ptr() == g_ndarray_getitem ||
          (g_memmap_getitem != nullptr && getitem.ptr() == g_memmap_getitem));
}

// NumPy names its 64-bit integers after the C type that has that width.
const char* format_of(Elem e) {
  if (e == Elem::I64) return sizeof(long) == 8 ? "l" : "q";
  return e == Elem::F32 ? "f" : "d";
}

// Fitting grows over a C-contiguous copy (or X itself) in float64, float32 or int64.
Elem growth_kind(Elem e) {
  if (e == Elem::None || e == Elem::U64) return Elem::None;
  return e == Elem::F64 || e == Elem::F32 ? e : Elem::I64;
}

py::object contiguous(py::handle X, Elem e) {
  py::str dtype(e == Elem::F32 ? "float32" : e == Elem::I64 ? "int64" : "float64");
  return py::handle(g_ascontiguous)(X, py::arg("dtype") = dtype);
}

// ---------------------------------------------------------------- nodes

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
  NodeMaker() : cls(qv::global("IsolationTreeNode")) {
    native = cls.ptr() == g_node_cls && get(cls, names.init).ptr() == g_fn_node_init;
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
  set_fields(self, split_feature, split_value, size, left, right, height);
}
constexpr qv::Entry node_init_entry = qv::entry<&node_init>("__init__", [] {
  return qv::Params{qv::arg("split_feature", py::none()), qv::arg("split_value", py::none()),
                    qv::arg("size", py::none()),          qv::arg("left", py::none()),
                    qv::arg("right", py::none()),         qv::arg("height", py::int_(0))};
});

// ---------------------------------------------------------------- forest construction

void forest_init(py::object self, py::object n_estimators, py::object max_samples,
                 py::object contamination, py::object random_state) {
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
    if (height >= max_height || n <= 1) return maker->leaf(size, height_obj);
    // Only NumPy's C code runs here, which never looks at signals: Ctrl-C waits for us.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();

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
py::object grow_native(const qv::Buffer& buffer, long long height, long long max_height,
                       py::handle rng) {
  NodeMaker maker;
  Grower<T> g;
  g.data = static_cast<const T*>(buffer.data());
  const Py_ssize_t n = buffer.shape(0);
  g.d = buffer.shape(1);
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
  if (qv::compare_items(height, max_height, Py_GE) || qv::compare_items(n_samples, one, Py_LE)) {
    return maker.leaf(n_samples, height);
  }
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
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
  py::object right_mask = steal(PyNumber_Invert(left_mask.ptr()));
  py::object X_left = X[left_mask];
  py::object X_right = X[right_mask];
  if (py::len(X_left) == 0 || py::len(X_right) == 0) return maker.leaf(n_samples, height);
  py::object next = steal(PyNumber_Add(height.ptr(), one.ptr()));
  py::object build = get(self, names.build_tree);
  py::object left = build(X_left, next, max_height, rng);
  build = get(self, names.build_tree);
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
      resolves_to(self, names.sample_range, g_fn_sample_range) &&
      resolves_to(self, names.build_tree, g_fn_build_tree);
  if (native_methods && Py_TYPE(X.ptr()) == reinterpret_cast<PyTypeObject*>(g_ndarray)) {
    Matrix m;
    const Elem e = m.open(X) && m.d > 0 ? growth_kind(m.elem) : Elem::None;
    if (e != Elem::None) {
      m.buffer.reset();
      py::object data = contiguous(X, e);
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
  py::object rng = random_state_cls(get(self, names.random_state));
  py::object n_samples = shape_item(X, 0);
  py::object max_samples = get(self, names.max_samples);
  py::object n_draw;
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
  py::object max_height = steal(PyNumber_Long(ceil(logged).ptr()));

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
  if (overflow > 0 && PyNumber_AsSsize_t(count.ptr(), PyExc_OverflowError) == -1) {
    throw py::error_already_set();
  }
  if (overflow < 0) n_trees = 0;
  py::int_ zero(0);
  for (long long t = 0; t < n_trees; ++t) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    py::object choice = get(rng, names.choice);
    py::dict kwargs;
    kwargs[py::handle(names.replace)] = py::bool_(false);
    py::object indices =
        steal(PyObject_Call(choice.ptr(), py::make_tuple(n_samples, n_draw).ptr(), kwargs.ptr()));
    py::object sample = X[indices];
    py::object tree;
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

// ---------------------------------------------------------------- scoring

py::object average_path_length(py::object n_samples) {
  qv::require_int(n_samples, "n_samples");
  py::int_ one(1);
  if (qv::compare_items(n_samples, one, Py_LE)) return py::float_(0.0);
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
constexpr qv::Entry average_path_length_entry = qv::entry<&average_path_length>(
    "_average_path_length", [] { return qv::Params{qv::arg("n_samples")}; },
    "Compute average path length in a tree.");

// The trees laid out for a branch-free descent. Values are compared as order keys (below);
// every inner node holds a bound, its left child's index (the right child follows it) and
// where its feature sits in a block of keys, and a row steps to child + (bound < key): one
// compare and one add-with-carry per step. A leaf has bound 0, below every key, and names
// the node before it as its child, so it steps onto itself: a fixed number of steps per
// tree ends every row at its leaf, where the path length plus the correction for its size
// is stored. Node 0 is a placeholder, so that a leaf's child index exists. Rows are walked
// in blocks of `stride` rows stored feature-major, so a node keeps its feature as the byte
// offset of that feature's column in the block.
struct Flat {
  struct Link {
    std::uint32_t feature;  // byte offset in a key block
    std::uint32_t child;
  };
  explicit Flat(Py_ssize_t d) : stride(block_rows(d)), bound{0}, link{{0, 0}}, value{0.0} {}
  // Rows per key block. Wide rows take short blocks (64 KiB of keys stay near the core
  // while every tree walks them), but at least one group of 16 where the keys stay under
  // 256 KiB; narrow rows take up to 128.
  static Py_ssize_t block_rows(Py_ssize_t d) {
    const Py_ssize_t rows = std::clamp<Py_ssize_t>((Py_ssize_t{1} << 13) / d, 16, 128);
    return rows * d <= (Py_ssize_t{1} << 15) ? rows
                                             : std::max<Py_ssize_t>(1, (Py_ssize_t{1} << 15) / d);
  }
  // Index of the first of `count` new nodes.
  std::uint32_t add_slots(std::size_t count) {
    const auto first = static_cast<std::uint32_t>(bound.size());
    bound.resize(bound.size() + count);
    link.resize(link.size() + count);
    value.resize(value.size() + count);
    return first;
  }
  Py_ssize_t stride;
  std::vector<std::uint64_t> bound;
  std::vector<Link> link;
  std::vector<double> value;  // per node: height + c(size) at leaves
  std::vector<std::uint32_t> root;
  std::vector<std::int32_t> steps;
};

// Beyond this many columns a key block would not fit in memory worth taking: the general
// road reads such a matrix (a broadcast view, say) item by item.
constexpr Py_ssize_t kMaxNativeColumns = Py_ssize_t{1} << 22;

// Doubles as unsigned integers that order alike (-0.0 equals 0.0). x < t is false for a
// NaN on either side: a NaN row gets the highest key (it goes right), and so it does from
// a NaN threshold, whose bound is 0 as a leaf's. Every other key is above 0 (-inf's too),
// so bound = key(t) - 1 sends a row right exactly when its key is at least key(t).
inline std::uint64_t order_key(double x) {
  const double y = x + 0.0;  // -0.0 becomes 0.0
  std::uint64_t bits;
  std::memcpy(&bits, &y, sizeof bits);
  const std::uint64_t key = (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
  return std::isnan(x) ? std::numeric_limits<std::uint64_t>::max() : key;
}
inline std::uint64_t bound_of(double t) { return std::isnan(t) ? 0 : order_key(t) - 1; }

constexpr std::size_t kMaxFlatNodes = std::size_t{1} << 27;  // indices and offsets fit 32 bits
constexpr long long kMaxFlatDepth = 4096;

// A set of object addresses, open addressing: no allocation per node read.
class Addresses {
 public:
  // False when the address is already there.
  bool insert(PyObject* p) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_of(p);; i = (i + 1) & mask) {
      if (slots_[i] == p) return false;
      if (slots_[i] == nullptr) {
        slots_[i] = p;
        ++count_;
        return true;
      }
    }
  }
  std::size_t size() const { return count_; }

 private:
  std::size_t slot_of(PyObject* p) const {
    const auto x = reinterpret_cast<std::uintptr_t>(p) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(x >> (64 - bits_));
  }
  void grow() {
    std::vector<PyObject*> old(std::size_t{1} << ++bits_, nullptr);
    old.swap(slots_);
    count_ = 0;
    for (PyObject* p : old) {
      if (p != nullptr) insert(p);
    }
  }
  int bits_ = 10;
  std::vector<PyObject*> slots_ = std::vector<PyObject*>(std::size_t{1} << 10, nullptr);
  std::size_t count_ = 0;
};

// Lays the trees of one call out in `flat` as the descent reads them, each leaf size's
// correction computed once.
class TreeLayout {
 public:
  TreeLayout(Flat& flat, Py_ssize_t d, bool f32) : flat_(flat), d_(d), f32_(f32) {}

  // One tree; false when anything in it is not what fitting makes, so the caller takes the
  // general road, which reports it in turn. An error that reading a node raises (its own
  // code: a property, a __getattr__) goes to the caller as it is. A node met twice (a
  // subtree shared, or a cycle) is not what fitting makes either: laid out path by path it
  // could take exponentially more room than the objects themselves.
  bool add(py::handle tree) {
    const std::uint32_t root = flat_.add_slots(1);
    flat_.root.push_back(root);
    deepest_ = 0;
    stack_.clear();
    stack_.push_back({py::reinterpret_borrow<py::object>(tree), root, 0});
    // An address freed and taken again meanwhile (a caller's node type that makes its
    // children as they are read) only sends the tree down the general road.
    Addresses seen;
    while (!stack_.empty()) {
      const Pending p = std::move(stack_.back());
      stack_.pop_back();
      if (!seen.insert(p.node.ptr())) return false;
      // Reading the nodes runs Python code only if a caller made it so; check for Ctrl-C.
      if (seen.size() % 4096 == 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (!add_node(p)) return false;
    }
    flat_.steps.push_back(static_cast<std::int32_t>(deepest_));
    return true;
  }

 private:
  struct Pending {
    py::object node;
    std::uint32_t slot;
    long long depth;
  };

  // The fields a descent reads, in the order it reads them: the height on arriving, then
  // the children, then the split or the size.
  bool add_node(const Pending& p) {
    py::object height = get(p.node, names.height);
    py::object left = get(p.node, names.left);
    py::object right;
    if (!left.is_none()) right = get(p.node, names.right);
    if (left.is_none() || right.is_none()) return add_leaf(p, height);
    return add_split(p, std::move(left), std::move(right));
  }

  bool add_leaf(const Pending& p, py::handle height) {
    py::object size = get(p.node, names.size);
    long long h = 0;
    long long n = 0;
    if (!small_int(height.ptr(), -kExactDouble, kExactDouble, &h)) return false;
    if (!small_int(size.ptr(), -kExactDouble, kExactDouble, &n)) return false;
    double c = 0.0;
    if (!correction(size, n, &c)) return false;
    flat_.bound[p.slot] = 0;
    flat_.link[p.slot] = {0, p.slot - 1};
    flat_.value[p.slot] = static_cast<double>(h) + c;
    deepest_ = std::max(deepest_, p.depth);
    return true;
  }

  bool add_split(const Pending& p, py::object left, py::object right) {
    py::object feature = get(p.node, names.split_feature);
    py::object value = get(p.node, names.split_value);
    long long f = 0;
    if (!small_int(feature.ptr(), -d_, d_ - 1, &f) || !PyFloat_CheckExact(value.ptr())) {
      return false;
    }
    if (f < 0) f += d_;
    double t = PyFloat_AS_DOUBLE(value.ptr());
    if (f32_) {
      if (std::isfinite(t) && std::fabs(t) > std::numeric_limits<float>::max()) return false;
      t = static_cast<double>(static_cast<float>(t));
    }
    if (p.depth >= kMaxFlatDepth || flat_.bound.size() + 2 > kMaxFlatNodes) return false;
    flat_.bound[p.slot] = bound_of(t);
    const std::uint32_t child = flat_.add_slots(2);
    flat_.link[p.slot] = {static_cast<std::uint32_t>(f * flat_.stride * 8), child};
    stack_.push_back({std::move(right), child + 1, p.depth + 1});
    stack_.push_back({std::move(left), child, p.depth + 1});
    return true;
  }

  // c(size) of a leaf of n rows, through the module's own function; false when it gives
  // no float.
  bool correction(const py::object& size, long long n, double* out) {
    auto found = corrections_.find(n);
    if (found == corrections_.end()) {
      py::object c = qv::guard([&] { return average_path_length(size); },
                               [](const py::error_already_set&) { return py::object(); });
      if (!c || !PyFloat_Check(c.ptr())) return false;
      found = corrections_.emplace(n, PyFloat_AS_DOUBLE(c.ptr())).first;
    }
    *out = found->second;
    return true;
  }

  Flat& flat_;
  Py_ssize_t d_;
  bool f32_;
  std::unordered_map<long long, double> corrections_;
  std::vector<Pending> stack_;
  long long deepest_ = 0;
};

// Order keys of rows [b0, b0 + rows) of X, feature-major: column j at keys + j * stride.
template <typename T>
void load_keys(const Matrix& X, Py_ssize_t b0, Py_ssize_t rows, Py_ssize_t stride,
               std::uint64_t* keys) {
  // Locals: the keys are stored as integers of the width of the strides.
  const char* const first = X.data + b0 * X.s0;
  const Py_ssize_t s0 = X.s0;
  const Py_ssize_t s1 = X.s1;
  const Py_ssize_t d = X.d;
  for (Py_ssize_t j = 0; j < d; ++j) {
    std::uint64_t* column = keys + j * stride;
    const char* at = first + j * s1;
    for (Py_ssize_t r = 0; r < rows; ++r, at += s0) {
      T v;
      std::memcpy(&v, at, sizeof v);
      column[r] = order_key(static_cast<double>(v));
    }
  }
}

// Walks rows [r, rows) of a key block through one tree, G rows at a time so that their
// dependent loads overlap, adding each row's path length to its sum; returns the first
// row left for a narrower group.
template <Py_ssize_t G>
Py_ssize_t walk(const Flat& flat, std::size_t tree, const std::uint64_t* keys, Py_ssize_t r,
                Py_ssize_t rows, double* sums) {
  const std::uint64_t* bound = flat.bound.data();
  const Flat::Link* link = flat.link.data();
  const double* value = flat.value.data();
  const std::size_t root = flat.root[tree];
  const std::int32_t steps = flat.steps[tree];
  for (; r + G <= rows; r += G) {
    std::size_t at[G];
    const char* column = reinterpret_cast<const char*>(keys + r);
    for (Py_ssize_t g = 0; g < G; ++g) at[g] = root;
    for (std::int32_t s = 0; s < steps; ++s) {
      // Opaque to the optimiser, so that it keeps one column register and folds each row's
      // offset into the load, instead of one register per row that no longer fit.
      asm("" : "+r"(column));
      for (Py_ssize_t g = 0; g < G; ++g) {
        const Flat::Link l = link[at[g]];
        std::uint64_t key;
        std::memcpy(&key, column + l.feature + g * 8, sizeof key);
        at[g] = std::size_t{l.child} + (bound[at[g]] < key);
      }
    }
    for (Py_ssize_t g = 0; g < G; ++g) sums[r + g] += value[at[g]];
  }
  return r;
}

// sums[r] += path length of row r in each tree, trees in order, for rows [r0, r1). A block
// of rows is turned into order keys once and then walked by every tree while it sits in
// cache.
template <typename T>
void descend(const Matrix& X, Py_ssize_t r0, Py_ssize_t r1, const Flat& flat, double* sums) {
  const Py_ssize_t stride = flat.stride;
  std::vector<std::uint64_t> keys(static_cast<std::size_t>(stride * X.d));
  for (Py_ssize_t b0 = r0; b0 < r1; b0 += stride) {
    const Py_ssize_t rows = std::min(r1, b0 + stride) - b0;
    load_keys<T>(X, b0, rows, stride, keys.data());
    double* block = sums + b0;
    for (std::size_t t = 0; t < flat.root.size(); ++t) {
      Py_ssize_t r = walk<16>(flat, t, keys.data(), 0, rows, block);
      r = walk<8>(flat, t, keys.data(), r, rows, block);
      walk<1>(flat, t, keys.data(), r, rows, block);
    }
  }
}

// Path-length sums of every row of X over the flattened trees, with the GIL released.
// NumPy's empty array, zeroed here: NumPy lets go of the GIL to zero a large array
// itself, and a daemon thread taking it back inside our frames at exit would abort.
py::object native_sums(const Matrix& X, const Flat& flat) {
  py::object sums = py::handle(g_empty)(X.n);
  qv::Buffer out(sums, "d", qv::Access::Write);
  auto* s = static_cast<double*>(out.data());
  with_type(X.elem, [&](auto type) {
    using T = typename decltype(type)::type;
    qv::native_chunks(static_cast<std::size_t>(X.n), 2048, [&](std::size_t a, std::size_t b) {
      std::fill(s + a, s + b, 0.0);
      descend<T>(X, static_cast<Py_ssize_t>(a), static_cast<Py_ssize_t>(b), flat, s);
    });
  });
  return sums;
}

// X opened for native scoring; false sends it down the general road, item by item.
bool open_for_scoring(py::handle X, Matrix& m) {
  return plain_items(X) && m.open(X) && m.d > 0 && m.d <= kMaxNativeColumns;
}

// The descent as written, one sample and one node at a time through the objects.
py::object path_lengths_generic(py::object self, py::object X, py::object tree) {
  py::object n_samples = shape_item(X, 0);
  py::object paths = qv::blocking_call(np().attr("zeros"), {n_samples.ptr()});
  // for i in range(n_samples)
  const Py_ssize_t n =
      PyNumber_AsSsize_t(steal(PyNumber_Index(n_samples.ptr())).ptr(), PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object node = tree;
    py::object path = get(node, names.height);
    py::int_ row(i);
    for (;;) {
      if (get(node, names.left).is_none() || get(node, names.right).is_none()) break;
      py::object value = X[py::make_tuple(row, get(node, names.split_feature))];
      const bool goes_left = qv::compare_items(value, get(node, names.split_value), Py_LT);
      node = get(node, goes_left ? names.left : names.right);
      path = get(node, names.height);
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    py::object average = get(self, names.average_path);
    py::object correction = average(get(node, names.size));
    paths[row] = steal(PyNumber_Add(path.ptr(), correction.ptr()));
  }
  return paths;
}

py::object compute_path_length(py::object self, py::object X, py::object tree) {
  Matrix m;
  if (resolves_to(self, names.average_path, g_fn_average_path) && open_for_scoring(X, m)) {
    Flat flat(m.d);
    TreeLayout layout(flat, m.d, m.elem == Elem::F32);
    // No row reads any node: neither may the layout.
    if (m.n == 0 || layout.add(tree)) return native_sums(m, flat);
  }
  return path_lengths_generic(self, X, tree);
}
constexpr qv::Entry compute_path_length_entry = qv::entry<&compute_path_length>(
    "_compute_path_length", [] { return qv::Params{qv::arg("X"), qv::arg("tree")}; },
    "Compute the path length for samples in X.");

py::object decision_function(py::object self, py::object X) {
  py::object trees = get(self, names.trees);
  const Py_ssize_t n_trees = py::len(trees);
  if (n_trees == 0) qv::raise(PyExc_ValueError, "Call fit() before decision_function()");
  py::object scores;
  Matrix m;
  if (resolves_to(self, names.compute_path, g_fn_compute_path) &&
      resolves_to(self, names.average_path, g_fn_average_path) && open_for_scoring(X, m)) {
    Flat flat(m.d);
    TreeLayout layout(flat, m.d, m.elem == Elem::F32);
    // A snapshot: reading the nodes may run code that changes the list.
    py::object seq = steal(PySequence_Tuple(trees.ptr()));
    bool ok = PyTuple_GET_SIZE(seq.ptr()) == n_trees;
    for (Py_ssize_t t = 0; ok && m.n > 0 && t < n_trees; ++t) {
      ok = layout.add(PyTuple_GET_ITEM(seq.ptr(), t));
    }
    if (ok) scores = native_sums(m, flat);
  }
  // Whole-array operations go through calls that may let go of the GIL (NumPy does, for
  // large arrays) and that park a daemon thread which takes it back at exit.
  if (!scores) {
    py::object n_samples = shape_item(X, 0);
    scores = qv::blocking_call(np().attr("zeros"), {n_samples.ptr()});
    for (py::handle tree : trees) {
      py::object compute = get(self, names.compute_path);
      py::object paths = qv::blocking_call(compute, {X.ptr(), tree.ptr()});
      scores = qv::blocking_call(py::handle(g_iadd), {scores.ptr(), paths.ptr()});
    }
  }
  scores = qv::blocking_call(py::handle(g_truediv), {scores.ptr(), py::int_(n_trees).ptr()});

  // A fractional max_samples is normalised by the subsample size it drew, which every
  // root holds as its size; an integer one (NumPy's included) by itself.
  py::object max_samples = get(self, names.max_samples);
  py::object size = as_size(max_samples);
  if (PyFloat_Check(max_samples.ptr()))
    size = get(py::reinterpret_borrow<py::object>(trees)[py::int_(0)], names.size);
  if (PyLong_Check(size.ptr()) && qv::compare_items(size, py::int_(1), Py_LE)) {
    qv::raise(PyExc_ValueError,
              py::str("max_samples must give at least 2 rows per tree to normalise the scores "
                      "(got {})")
                  .format(size));
  }
  py::object average = get(self, names.average_path);
  py::object normaliser = average(size);
  py::object ratio = qv::blocking_call(py::handle(g_truediv), {scores.ptr(), normaliser.ptr()});
  return qv::blocking_call(py::handle(g_neg), {ratio.ptr()});
}
constexpr qv::Entry decision_function_entry = qv::entry<&decision_function>(
    "decision_function", [] { return qv::Params{qv::arg("X")}; },
    "Calculate anomaly score for each sample in X.");

// Every call here may let go of the GIL: each parks a daemon thread that takes it back at
// exit (see decision_function).
py::object predict(py::object self, py::object X) {
  py::object decision = get(self, names.decision_function);
  py::object scores = qv::blocking_call(decision, {X.ptr()});
  py::object numpy = np();
  if (get(self, names.threshold).is_none()) {
    py::object share =
        steal(PyNumber_Subtract(py::int_(1).ptr(), get(self, names.contamination).ptr()));
    py::object q = steal(PyNumber_Multiply(share.ptr(), py::int_(100).ptr()));
    py::object percentile = numpy.attr("percentile");
    set(self, names.threshold, qv::blocking_call(percentile, {scores.ptr(), q.ptr()}));
  }
  py::object threshold = get(self, names.threshold);
  py::object normal = qv::blocking_call(py::handle(g_le), {scores.ptr(), threshold.ptr()});
  py::object where = numpy.attr("where");
  py::int_ inlier(-1);
  py::int_ outlier(1);
  return qv::blocking_call(where, {normal.ptr(), inlier.ptr(), outlier.ptr()});
}
constexpr qv::Entry predict_entry = qv::entry<&predict>(
    "predict", [] { return qv::Params{qv::arg("X")}; },
    "Predict if a particular sample is an outlier or not.");

// ---------------------------------------------------------------- model map

// Levels of a tree walked with an explicit stack, each counted as the Python call it
// stands for: a depth beyond the recursion limit (a cycle, too) raises RecursionError as
// the recursion would, while the C stack stays flat however deep the tree.
class Levels {
 public:
  explicit Levels(const char* where) : where_(where) {}
  ~Levels() {
    for (; entered_ > 0; --entered_) Py_LeaveRecursiveCall();
  }
  Levels(const Levels&) = delete;
  Levels& operator=(const Levels&) = delete;
  void enter() {
    if (Py_EnterRecursiveCall(where_) != 0) throw py::error_already_set();
    ++entered_;
  }
  void leave() {
    Py_LeaveRecursiveCall();
    --entered_;
  }

 private:
  const char* where_;
  long long entered_ = 0;
};

// True when `method` is `fn` bound to `self`: the call it stands for is this module's own.
bool own_method(py::handle method, py::handle self, PyObject* fn) {
  return PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == fn &&
         PyMethod_GET_SELF(method.ptr()) == self.ptr();
}

PyObject* child_field(int side) { return side == 0 ? names.left : names.right; }

// One result per level of a tree, depth first, the left child's whole sub-tree before the
// right child, with an explicit stack. `open(source)` makes a level's result without its
// children; `visit(source, result, name)` deals with one child itself and gives nothing,
// or gives the child's source when this walk is to descend into it (the call it stands
// for is this module's own); `attach(result, name, child_result)` puts a finished child
// in place.
template <typename Open, typename Visit, typename Attach>
py::object walk_levels(const char* where, py::handle root, Open open, Visit visit, Attach attach) {
  struct Level {
    py::object source;
    py::object result;
    int side;  // 0: left next, 1: right next, 2: done
  };
  Levels levels(where);
  std::vector<Level> stack;
  stack.push_back({qv::borrow(root.ptr()), open(root), 0});
  for (;;) {
    if (stack.back().side == 2) {
      py::object result = std::move(stack.back().result);
      stack.pop_back();
      if (stack.empty()) return result;
      levels.leave();
      Level& parent = stack.back();
      attach(parent.result, child_field(parent.side++), result);
      continue;
    }
    const Level& top = stack.back();
    py::object child = visit(top.source, top.result, child_field(top.side));
    if (!child) {
      ++stack.back().side;
      continue;
    }
    levels.enter();
    py::object result = open(child);
    stack.push_back({std::move(child), std::move(result), 0});
  }
}

// The node's own values, in the map's order; its children follow once converted.
py::object node_values(py::handle node) {
  py::dict out;
  out["split_feature"] = get(node, names.split_feature);
  out["split_value"] = get(node, names.split_value);
  out["size"] = get(node, names.size);
  out["height"] = get(node, names.height);
  return out;
}

// A child whose to_dict is this one, bound to it, is converted in the same walk; any other
// to_dict (a subclass's, a replaced one) is called as the recursion would call it.
py::object node_to_dict(py::object self) {
  return walk_levels(
      " while converting an isolation tree", self, node_values,
      [](py::handle node, py::handle out, PyObject* name) -> py::object {
        py::object child = get(node, name);
        if (!qv::truth(child)) {
          qv::set_item(out, name, py::none());
          return py::object();
        }
        py::object to_dict = get(child, names.to_dict);
        if (own_method(to_dict, child, g_fn_node_to_dict)) return child;
        qv::set_item(out, name, to_dict());
        return py::object();
      },
      [](py::handle out, PyObject* name, py::handle child) { qv::set_item(out, name, child); });
}
constexpr qv::Entry node_to_dict_entry =
    qv::entry<&node_to_dict>("to_dict", nullptr, "Convert node to dictionary for serialization.");

// One node of the map, built without its children.
py::object node_alone(py::handle cls, py::handle node_dict) {
  qv::require_dict(node_dict, "node_dict");
  py::object feature = item(node_dict, "split_feature");
  py::object value = item(node_dict, "split_value");
  py::object size = item(node_dict, "size");
  py::object height = item(node_dict, "height");
  return cls(py::arg("split_feature") = feature, py::arg("split_value") = value,
             py::arg("size") = size, py::arg("height") = height);
}

// The map is a caller's (a model file): however deep or cyclic, it is walked with the
// explicit stack; a child rebuilt by another from_dict than this one is called as such.
py::object node_from_dict(py::object cls, py::object node_dict) {
  return walk_levels(
      " while rebuilding an isolation tree", node_dict,
      [&](py::handle map) { return node_alone(cls, map); },
      [&](py::handle map, py::handle node, PyObject* name) -> py::object {
        py::object child = qv::item(map, name);
        if (!qv::truth(child)) return py::object();
        py::object from_dict = get(cls, names.from_dict);
        if (own_method(from_dict, cls, g_fn_node_from_dict)) return child;
        set(node, name, from_dict(child));
        return py::object();
      },
      [](py::handle node, PyObject* name, py::handle child) { set(node, name, child); });
}
constexpr qv::Entry node_from_dict_entry = qv::entry<&node_from_dict>(
    "from_dict", [] { return qv::Params{qv::arg("node_dict")}; },
    "Create node from dictionary representation.");

py::object forest_to_dict(py::object self) {
  py::dict out;
  out["n_estimators"] = get(self, names.n_estimators);
  out["max_samples"] = get(self, names.max_samples);
  out["contamination"] = get(self, names.contamination);
  out["random_state"] = get(self, names.random_state);
  out["threshold_"] = get(self, names.threshold);
  py::list trees;
  for (py::handle tree : get(self, names.trees)) {
    py::object to_dict = get(tree, names.to_dict);
    trees.append(to_dict());
  }
  out["trees"] = trees;
  return out;
}
constexpr qv::Entry forest_to_dict_entry = qv::entry<&forest_to_dict>(
    "to_dict", nullptr, "Convert model to dictionary for serialization.");

py::object forest_from_dict(py::object cls, py::object model_dict) {
  qv::require_dict(model_dict, "model_dict");
  py::object n_estimators = item(model_dict, "n_estimators");
  py::object max_samples = item(model_dict, "max_samples");
  py::object contamination = item(model_dict, "contamination");
  py::object random_state = item(model_dict, "random_state");
  py::object forest =
      cls(py::arg("n_estimators") = n_estimators, py::arg("max_samples") = max_samples,
          py::arg("contamination") = contamination, py::arg("random_state") = random_state);
  set(forest, names.threshold, item(model_dict, "threshold_"));
  py::object source = item(model_dict, "trees");
  py::list trees;
  for (py::handle tree_dict : source) {
    py::object node_cls = qv::global("IsolationTreeNode");
    py::object from_dict = get(node_cls, names.from_dict);
    trees.append(from_dict(tree_dict));
  }
  set(forest, names.trees, trees);
  return forest;
}
constexpr qv::Entry forest_from_dict_entry = qv::entry<&forest_from_dict>(
    "from_dict", [] { return qv::Params{qv::arg("model_dict")}; },
    "Create model from dictionary representation.");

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
constexpr qv::Entry main_entry = qv::entry<&main_program>("_main");

}  // namespace

PYBIND11_MODULE(brackwend, m) {
  qv::bind_module(m);
  load_state(m);
  keep_node_class(qv::ClassBuilder(m, "IsolationTreeNode", py::make_tuple())
                      .def(node_init_entry)
                      .def(node_to_dict_entry)
                      .class_method(node_from_dict_entry)
                      .finish());
  keep_forest_class(qv::ClassBuilder(m, "IsolationForest", py::make_tuple())
                        .def(forest_init_entry)
                        .def(sample_feature_range_entry)
                        .def(build_tree_entry)
                        .def(fit_entry)
                        .def(compute_path_length_entry)
                        .static_method(average_path_length_entry)
                        .def(decision_function_entry)
                        .def(predict_entry)
                        .def(forest_to_dict_entry)
                        .class_method(forest_from_dict_entry)
                        .finish());
  qv::def(m, {main_entry});
}
