// quorvel_sdk.fast.eval.run: generation-based evaluation of an adapter, its prediction
// records and the distributed progress display.
#pragma once

#include <quorvel/core.hpp>

namespace run_mod {

using qv::steal;
// f(*args, **kwargs) with the keywords in the map's order.
py::object call(py::handle f, py::tuple args, py::dict kwargs);
// format(value, spec), as an f-string field does.
py::object formatted(py::handle value, const char* spec);
// One console line through the module's markup-aware print; the error's own text is
// escaped, so brackets in it show as written and cannot break the markup.
void print_failure(const char* prefix, const py::error_already_set& e);

// The load step of the records: their constants and the compute_metrics function.
void load_records(py::module_ m);
// run_eval's compute_metrics: bound to (test dataset, tokenizer, result list).
py::object make_compute_metrics(py::handle test_dataset, py::handle tokenizer,
                                py::handle eval_results);

// Stops a progress callback's live display and its progress, as its exit clean-up does;
// failures of either are dropped.
void stop_display(py::handle callback);
// A failed evaluation's display: its rows taken away, then stopped as above. Frozen where
// the failure found it, its frame would stand above the error as if the evaluation were
// still there.
void take_display_away(py::handle callback);

// The entry points, each declared beside its implementation; the module init lists them,
// the callback's methods in the class's definition order.
extern const qv::Entry callback_init_entry;                     // callback.cpp
extern const qv::Entry callback_cleanup_entry;                  // callback.cpp
extern const qv::Entry callback_format_timedelta_entry;         // callback.cpp
extern const qv::Entry callback_processing_rate_entry;          // callback.cpp
extern const qv::Entry callback_initialize_progress_bar_entry;  // callback.cpp
extern const qv::Entry callback_on_prediction_step_entry;       // callback.cpp
extern const qv::Entry callback_on_evaluate_entry;              // callback.cpp
extern const qv::Entry run_eval_entry;                          // evaluation.cpp

}  // namespace run_mod
