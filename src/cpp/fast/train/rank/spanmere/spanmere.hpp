// Rank estimation: shared state and small call helpers of the module's sources.
#pragma once

#include <quorvel/core.hpp>

namespace spanmere {

// Names and constants used on every batch, made once when the module loads. Interned
// texts and objects kept for the interpreter's lifetime.
struct Names {
  PyObject* count;
  PyObject* mean;
  PyObject* m2_diag;
  PyObject* online_stats;
  PyObject* max_activations;
  PyObject* accum_dtype;
  PyObject* update_online_stats;
  PyObject* update_stats_diag;
  PyObject* size;
  PyObject* to;
  PyObject* detach;
  PyObject* float_;
  PyObject* new_zeros;
  PyObject* new_empty;
  PyObject* ndim;
  PyObject* shape;
  PyObject* reshape;
  PyObject* dtype;
  PyObject* requires_grad;
  PyObject* no_grad;
  PyObject* randperm;
  PyObject* sum;
  PyObject* item;
  PyObject* items;
  PyObject* update;
  PyObject* add_task;
  PyObject* analyze_online_stats;
  PyObject* tensor_name;
  PyObject* float32;  // torch.float32 and torch.float64 of the torch loaded with the module
  PyObject* float64;
  PyObject* torch;   // that torch itself: the native merge runs only while it is `torch`
  PyObject* kw_dim;  // keyword-name tuples for vectorcalls
  PyObject* kw_advance;
  PyObject* kw_total;
  PyObject* kw_completed;
  PyObject* zero;
  PyObject* one;
  PyObject* two;
  PyObject* minus_one;
};
extern Names names;

using qv::get;
using qv::steal;

// obj.name(args...)
template <typename... A>
py::object call_method(py::handle obj, PyObject* name, const A&... args) {
  PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
  return steal(PyObject_VectorcallMethod(name, argv, 1 + sizeof...(A), nullptr));
}

// obj.name(positional..., keyword=value) with one keyword, named by a one-item tuple.
template <typename... A>
py::object call_method_kw(py::handle obj, PyObject* name, PyObject* kwname, py::handle kwvalue,
                          const A&... args) {
  PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()..., kwvalue.ptr()};
  return steal(PyObject_VectorcallMethod(name, argv, 1 + sizeof...(A), kwname));
}

// a < b, a >= b and friends with Python's semantics.
inline bool compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// a, b, ... = value (k names), with the interpreter's unpacking rules and messages.
inline void unpack(py::handle value, py::object* out, int k) {
  py::object it = steal(PyObject_GetIter(value.ptr()));
  for (int i = 0; i < k; ++i) {
    PyObject* item = PyIter_Next(it.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", k, i);
      throw py::error_already_set();
    }
    out[i] = steal(item);
  }
  PyObject* extra = PyIter_Next(it.ptr());
  if (extra != nullptr) {
    Py_DECREF(extra);
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", k);
    throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

// The rich display of both passes: description, bar, percentage and time left.
py::object make_progress();

// The forward hook, its merge and the merge function (stats.cpp).
void define_statistics(py::module_ m);
py::object hook_fn_object();
py::object update_online_stats(const qv::Args& a);

// The per-layer analysis and the report (report.cpp).
py::object analyze_online_stats(const qv::Args& a);
py::object estimate_rank(const qv::Args& a);

}  // namespace spanmere
