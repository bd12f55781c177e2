// Rank estimation: shared state and small call helpers of the module's sources.
#pragma once

#include <quorvel/core.hpp>

#include "../../layer_scorer/common.hpp"

namespace spanmere {

// Names used on every batch by the hook, the merge and the record updates, interned when
// the module loads. Those of the shared scorer operations (to, no_grad, items, update,
// add_task, accum_dtype) are scorer::names.
#define SPANMERE_NAMES(name, named)                                                         \
  name(count) name(mean) named(m2_diag, "M2_diag") name(online_stats) name(max_activations) \
      named(update_online_stats, "_update_online_stats") name(update_stats_diag) name(size) \
          name(detach) named(float_, "float") name(new_zeros) name(new_empty) name(ndim)    \
              name(shape) name(reshape) name(dtype) name(randperm) name(sum) name(item)     \
                  named(analyze_online_stats, "_analyze_online_stats")                      \
                      named(register_hook, "_register_hooks")
QV_NAME_TABLE(Names, SPANMERE_NAMES);
extern Names names;

// Objects made once when the module loads and kept for the interpreter's lifetime.
struct Constants {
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
extern Constants consts;

using qv::borrow;
using qv::call_method;
using qv::get;
using qv::steal;
using qv::unpack;

// The forward hook, its merge and the merge function (stats.cpp).
extern const qv::Entry update_stats_diag_entry;
extern const qv::Entry update_online_stats_entry;
// Makes the unbound forward hook; part of the module's load.
void load_statistics(py::module_ m);
py::object hook_fn_object();

// The per-layer analysis and the report (report.cpp).
extern const qv::Entry analyze_online_stats_entry;
extern const qv::Entry estimate_rank_entry;

}  // namespace spanmere
