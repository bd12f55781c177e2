// quorvel_sdk.fast.train.callbacks.upload: the trainer callback that saves a checkpoint and
// publishes it as an adapter revision at train begin, after every evaluation and at train
// end, and asks the trainer for an evaluation whenever its upload interval has passed.
//
// The trainer calls on_step_end after every step: it reads its fields and the trainer
// state through names interned at load.
#include "common.hpp"

namespace {

using callbacks::get;
using callbacks::set;
using callbacks::utc_now;

// clang-format off
#define NAMES(name, named) \
  name(is_world_process_zero) name(last_save) name(should_evaluate) name(upload_interval_minutes)
// clang-format on
QV_NAME_TABLE(Names, NAMES);
Names n;

PyObject* g_class = nullptr;

// The imports the Python module makes, bound in its order, and the names.
void load_state(py::module_ m) {
  m.attr("glob") = py::module_::import("glob");
  m.attr("os") = py::module_::import("os");
  m.attr("datetime") = qv::import_from("datetime", "datetime");
  m.attr("timezone") = qv::import_from("datetime", "timezone");
  m.attr("logging") = py::module_::import("logging");
  for (const char* name :
       {"TrainerCallback", "TrainingArguments", "TrainerState", "TrainerControl"})
    m.attr(name) = qv::import_from("transformers", name);
  m.attr("StatisticsCollectionCallback") =
      qv::import_from("quorvel_sdk.fast.train.callbacks.statistic", "StatisticsCollectionCallback");
  m.attr("AdapterMeta") = qv::import_from("quorvel_sdk.dto.adapter", "AdapterMeta");
  m.attr("AdapterRevision") = qv::import_from("quorvel_sdk.dto.adapter", "AdapterRevision");
  for (const char* name : {"QuorvelMetaState", "QuorvelRevisionState", "QuorvelResourceRef"})
    m.attr(name) = qv::import_from("quorvel_sdk.dto.resource", name);
  m.attr("pd") = py::module_::import("pandas");
  m.attr("json") = py::module_::import("json");

  n.load();
  callbacks::load_checkpoint({true, true});
}

bool world_zero(py::handle state) { return qv::truth(get(state, n.is_world_process_zero)); }

void upload_init(py::object self, py::object client, py::object adapter, py::object recipe_id,
                 py::object recipe_revision, py::object model_id, py::object model_revision,
                 py::object stats_callback, py::object output_dir,
                 py::object upload_interval_minutes) {
  callbacks::checkpoint_init(g_class, self,
                             {client, adapter, recipe_id, recipe_revision, stats_callback,
                              output_dir, upload_interval_minutes});
  self.attr("model_id") = model_id;
  self.attr("model_revision") = model_revision;
}
constexpr qv::Entry upload_init_entry = qv::entry<&upload_init>("__init__", [] {
  return callbacks::checkpoint_params({qv::arg("model_id"), qv::arg("model_revision")});
});

// save_and_upload(state), with `flag`=true or false when one is named, inside the guard of
// a saving event: an ordinary error is logged with `prefix` and, when `reraise`, passed on
// unchanged; otherwise dropped.
void guarded_save(py::handle self, py::handle state, const char* prefix, bool reraise,
                  const char* flag = nullptr, bool flag_value = false) {
  qv::guard(
      [&] {
        py::object save = self.attr("save_and_upload");
        if (flag == nullptr) {
          save(state);
        } else {
          save(state, py::arg(flag) = flag_value);
        }
      },
      [&](const py::error_already_set& e) {
        callbacks::log_root_error(prefix, e);
        if (reraise) throw e;
      });
}

// on_step_end(args, state, control, **kwargs): the time-interval evaluation request.
py::object on_step_end(const qv::Args& a) {
  py::handle self = a[0];
  py::handle control = a[3];
  if (!world_zero(a[2])) return py::none();
  py::object now = utc_now();
  py::object elapsed = callbacks::steal(PyNumber_Subtract(now.ptr(), get(self, n.last_save).ptr()));
  py::object seconds = elapsed.attr("total_seconds")();
  py::object limit = callbacks::steal(
      PyNumber_Multiply(get(self, n.upload_interval_minutes).ptr(), py::int_(60).ptr()));
  if (qv::compare(seconds, limit, Py_GT)) {
    set(control, n.should_evaluate, py::bool_(true));
    set(self, n.last_save, utc_now());
  }
  return py::none();
}
constexpr qv::Entry on_step_end_entry =
    qv::entry<&on_step_end>("on_step_end", callbacks::event_params);

py::object on_evaluate(const qv::Args& a) {
  if (world_zero(a[2]))
    guarded_save(a[0], a[2], "Could not save intermediate training state: ", false, "final_upload",
                 false);
  return py::none();
}
constexpr qv::Entry on_evaluate_entry = qv::entry<&on_evaluate>(
    "on_evaluate", [] { return callbacks::event_params_with({qv::arg("metrics")}); });

// The display is stopped whatever the final save did, as a `finally` clause would: an
// error of the stop itself replaces a pending one and carries it as its context.
py::object on_train_end(const qv::Args& a) {
  py::handle self = a[0];
  py::handle state = a[2];
  if (!world_zero(state)) return py::none();
  auto stop_display = [&]() {
    py::object stop = self.attr("stats_callback").attr("progress").attr("stop");
    stop();
  };
  qv::finally(
      [&] {
        guarded_save(self, state, "Could not save final training state: ", true, "final_upload",
                     true);
      },
      stop_display);
  return py::none();
}
constexpr qv::Entry on_train_end_entry =
    qv::entry<&on_train_end>("on_train_end", callbacks::event_params);

py::object on_train_begin(const qv::Args& a) {
  if (world_zero(a[2])) guarded_save(a[0], a[2], "Could not save initial training state: ", true);
  return py::none();
}
constexpr qv::Entry on_train_begin_entry =
    qv::entry<&on_train_begin>("on_train_begin", callbacks::event_params);

void trigger_final_upload_on_error(py::object self, py::object state) {
  guarded_save(self, state, "Could not save failed training state: ", false, "failed_upload", true);
}
constexpr qv::Entry trigger_final_upload_entry = qv::entry<&trigger_final_upload_on_error>(
    "trigger_final_upload_on_error", [] { return qv::Params{qv::arg("state")}; });

}  // namespace

PYBIND11_MODULE(upload, m) {
  qv::bind_module(m);
  load_state(m);
  g_class =
      qv::ClassBuilder(m, "CheckpointAndUploadCallback", py::make_tuple(m.attr("TrainerCallback")))
          .def(upload_init_entry)
          .def(callbacks::update_meta_entry)
          .def(on_step_end_entry)
          .def(on_evaluate_entry)
          .def(on_train_end_entry)
          .def(on_train_begin_entry)
          .def(callbacks::save_entry)
          .def(callbacks::upload_entry)
          .def(trigger_final_upload_entry)
          .finish()
          .release()
          .ptr();
}
