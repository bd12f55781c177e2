// Helpers shared by the training callbacks (statistic, upload): raw attribute and call
// helpers for the per-step hooks, the trainer events' parameters, and the checkpoint save
// and publishing steps that both checkpoint callbacks carry. Each module that includes
// this gets its own copy of the state, filled when that module loads.
#pragma once

#include <initializer_list>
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

// (args, state, control, <extra>, **kwargs): the parameters of a trainer event hook.
inline qv::Params event_params_with(std::initializer_list<qv::Param> extra) {
  qv::Params params{qv::arg("args"), qv::arg("state"), qv::arg("control")};
  params.insert(params.end(), extra);
  params.push_back(qv::varkw("kwargs"));
  return params;
}
inline qv::Params event_params() { return event_params_with({}); }

// datetime.now(timezone.utc), through the module's own names.
py::object utc_now();
// The root logger's error(prefix + str(e)).
void log_root_error(const char* prefix, const py::error_already_set& e);

// ---------------------------------------------------------------- checkpoint save

// The one difference between the two checkpoint classes besides their events.
struct Variant {
  bool with_model_dependency;  // upload: the base model is the first revision dependency
  bool logs_meta_failure;      // upload: a failed meta.json write is logged
};

// Called once from the module's init, after every name the save uses is bound.
void load_checkpoint(const Variant& variant);

// The constructor arguments common to both checkpoint classes.
struct CheckpointFields {
  py::handle client, adapter, recipe_id, recipe_revision, stats_callback, output_dir,
      upload_interval_minutes;
};
// The constructor's typed checks, the base class's __init__ (`cls` is the class being
// initialised) and the common fields, in their order.
void checkpoint_init(py::handle cls, py::handle self, const CheckpointFields& fields);
// The constructor's parameters: the common ones, `after_recipe` after recipe_revision.
qv::Params checkpoint_params(std::initializer_list<qv::Param> after_recipe = {});

// Methods shared by both checkpoint classes.
extern const qv::Entry update_meta_entry;  // _update_meta
extern const qv::Entry upload_entry;       // _upload_to_quorvel
extern const qv::Entry save_entry;         // save_and_upload

}  // namespace callbacks
