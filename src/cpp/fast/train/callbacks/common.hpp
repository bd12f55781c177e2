// Helpers shared by the training callbacks (statistic, upload): raw attribute and call
// helpers for the per-step hooks, and the checkpoint save and publishing steps that both
// checkpoint callbacks carry. Each module that includes this gets its own copy of the
// state, filled when that module loads.
#pragma once

#include <quorvel/core.hpp>

namespace callbacks {

using qv::borrow;
using qv::call;
using qv::call_method;
using qv::get;
using qv::keyword_names;  // a tuple of interned keyword names, made at load
using qv::set;
using qv::steal;
using qv::text_of;  // f"{value}": the text form that paths and panel lines use
using qv::truth;

// ---------------------------------------------------------------- checkpoint save

// The one difference between the two checkpoint classes besides their events.
struct Variant {
  bool with_model_dependency;  // upload: the base model is the first revision dependency
  bool logs_meta_failure;      // upload: a failed meta.json write is logged
};

// Called once from the module's init, after every name the save uses is bound.
void load_checkpoint(const Variant& variant);

// Entry points shared by both checkpoint classes (self first).
void checkpoint_update_meta(py::object self, py::object state_obj, py::object overall_state,
                            py::object error);
void checkpoint_upload(py::object self, py::object final_upload);
void checkpoint_save(py::object self, py::object state, py::object final_upload,
                     py::object failed_upload);
// The constructor's typed checks and the fields common to both classes, in their order.
void checkpoint_check(py::handle output_dir, py::handle upload_interval_minutes);

}  // namespace callbacks
