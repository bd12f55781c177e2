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

using qv::call_method;
using qv::get;
using qv::steal;
using qv::unpack;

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
