// Isolation forest: the module's shared state and the declarations its sources share.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <quorvel/core.hpp>
#include <type_traits>

namespace brackwend {

// Names interned at load for the hot paths (see module.cpp): the node fields; the forest
// fields; NumPy's; the forest's own methods; the rest.
// clang-format off
#define BRACKWEND_NAMES(name, named)                                                                  \
  name(split_feature) name(split_value) name(size) name(left) name(right) name(height)     \
  name(n_estimators) name(max_samples) name(contamination) name(random_state) name(trees)  \
  named(threshold, "threshold_")                                                           \
  name(shape) name(randint) name(uniform) name(choice) name(replace)                       \
  named(build_tree, "_build_tree") named(sample_range, "_sample_feature_range")            \
  named(compute_path, "_compute_path_length") named(average_path, "_average_path_length")  \
  name(decision_function) name(to_dict) name(from_dict)                                    \
  named(init, "__init__") named(getitem, "__getitem__")
// clang-format on
QV_NAME_TABLE(Names, BRACKWEND_NAMES);
extern Names names;

// NumPy's own types and functions, to tell its arrays and generators from a caller's.
extern PyObject* g_ndarray;
extern PyObject* g_ndarray_shape;    // ndarray's own `shape` and item access, and the
extern PyObject* g_ndarray_getitem;  // item access of NumPy's memmap, which only rewraps
extern PyObject* g_memmap_getitem;   // slices: what scoring may read natively
extern PyObject* g_np_integer;
extern PyObject* g_ascontiguous;  // NumPy's own, for the arrays native code reads
extern PyObject* g_empty;         // and writes
extern PyObject* g_random_state;
extern PyObject* g_truediv;  // the operator module's, to make whole-array operations calls
extern PyObject* g_iadd;
extern PyObject* g_neg;
extern PyObject* g_le;
extern PyObject* g_empty_tuple;

// Our own classes and method functions, to tell when a caller or subclass replaced one.
extern PyObject* g_node_cls;
extern PyObject* g_fn_node_init;
extern PyObject* g_fn_node_to_dict;
extern PyObject* g_fn_node_from_dict;  // the function its classmethod wraps
extern PyObject* g_fn_build_tree;
extern PyObject* g_fn_sample_range;
extern PyObject* g_fn_compute_path;
extern PyObject* g_fn_average_path;

using qv::get;
using qv::set;
using qv::steal;
inline py::object item(py::handle mapping, const char* key) {
  return steal(PyObject_GetItem(mapping.ptr(), py::str(key).ptr()));
}
inline py::object np() { return qv::global("np"); }

// X.shape[i], indexing whatever `shape` is as Python code would.
inline py::object shape_item(py::handle X, Py_ssize_t i) {
  return qv::item(get(X, names.shape), py::int_(i));
}

// True when obj.name is `fn` itself (a static method) or `fn` bound to obj.
inline bool resolves_to(py::handle obj, PyObject* name, PyObject* fn) {
  py::object attr = get(obj, name);
  if (attr.ptr() == fn) return true;
  return PyMethod_Check(attr.ptr()) && PyMethod_GET_FUNCTION(attr.ptr()) == fn &&
         PyMethod_GET_SELF(attr.ptr()) == obj.ptr();
}

// An integer size as a host int: NumPy's integer scalars are sizes too, though the typed
// c(n) takes host ints only. Anything else comes back as it is.
inline py::object as_size(py::handle v) {
  if (!PyLong_Check(v.ptr()) && qv::is_instance(v, g_np_integer)) {
    return steal(PyNumber_Index(v.ptr()));
  }
  return py::reinterpret_borrow<py::object>(v);
}

// Host integer in [lo, hi], or nothing.
inline bool small_int(PyObject* v, long long lo, long long hi, long long* out) {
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

// Beyond this many columns a key block would not fit in memory worth taking: the general
// road reads such a matrix (a broadcast view, say) item by item.
constexpr Py_ssize_t kMaxNativeColumns = Py_ssize_t{1} << 22;

// ---------------------------------------------------------------- the sources' entries

// The classes' constructors and fitting (fitting.cpp).
extern const qv::Entry node_init_entry;
extern const qv::Entry forest_init_entry;
extern const qv::Entry sample_feature_range_entry;
extern const qv::Entry build_tree_entry;
extern const qv::Entry fit_entry;

// Scoring and prediction (scoring.cpp).
py::object average_path_length(py::object n_samples);
extern const qv::Entry average_path_length_entry;
extern const qv::Entry compute_path_length_entry;
extern const qv::Entry decision_function_entry;
extern const qv::Entry predict_entry;

// The trees laid out for scoring (layout.cpp): the sums of every row's path lengths over
// `trees`, or nothing when a tree is not what fitting makes (the general road then reads
// it). An error that reading a node raises goes to the caller.
py::object laid_out_sums(const Matrix& X, PyObject* const* trees, Py_ssize_t count);

// The model map (model_map.cpp).
extern const qv::Entry node_to_dict_entry;
extern const qv::Entry node_from_dict_entry;
extern const qv::Entry forest_to_dict_entry;
extern const qv::Entry forest_from_dict_entry;

}  // namespace brackwend
