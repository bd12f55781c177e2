// quorvel_sdk.fast.train.callbacks.upload: the trainer callback that saves a checkpoint and
// publishes it as an adapter revision at train begin, after every evaluation and at train
// end, and asks the trainer for an evaluation whenever its upload interval has passed.
#include <functional>

#include "common.hpp"

namespace {

using callbacks::get;
using callbacks::set;

PyObject* g_class = nullptr;
PyObject* s_is_world_process_zero = nullptr;
PyObject* s_last_save = nullptr;
PyObject* s_should_evaluate = nullptr;
PyObject* s_upload_interval_minutes = nullptr;

bool world_zero(py::handle state) { return qv::truth(get(state, s_is_world_process_zero)); }

py::object utc_now() {
  py::object now = qv::global("datetime").attr("now");
  return now(qv::global("timezone").attr("utc"));
}

void log_root_error(const char* prefix, const py::error_already_set& e) {
  py::object get_logger = qv::global("logging").attr("getLogger");
  py::object root = get_logger();
  py::object error = root.attr("error");
  error(py::str(prefix) + qv::error_text(e));
}

void upload_init(py::object self, py::object client, py::object adapter, py::object recipe_id,
                 py::object recipe_revision, py::object model_id, py::object model_revision,
                 py::object stats_callback, py::object output_dir,
                 py::object upload_interval_minutes) {
  callbacks::checkpoint_check(output_dir, upload_interval_minutes);
  py::object base = qv::global("super")(py::handle(g_class), self);
  py::object base_init = base.attr("__init__");
  base_init();
  self.attr("client") = client;
  self.attr("adapter") = adapter;
  self.attr("stats_callback") = stats_callback;
  self.attr("output_dir") = output_dir;
  self.attr("upload_interval_minutes") = upload_interval_minutes;
  self.attr("last_save") = utc_now();
  self.attr("recipe_id") = recipe_id;
  self.attr("recipe_revision") = recipe_revision;
  self.attr("model_id") = model_id;
  self.attr("model_revision") = model_revision;
}

// One save inside the guard of a saving event: an ordinary error is logged with `prefix`
// and, when `reraise`, passed on unchanged; otherwise dropped.
void guarded_save(py::handle self, const char* prefix, bool reraise,
                  const std::function<void(py::object)>& call_save) {
  qv::guard(
      [&] {
        py::object save = self.attr("save_and_upload");
        call_save(save);
      },
      [&](const py::error_already_set& e) {
        log_root_error(prefix, e);
        if (reraise) throw e;
      });
}

// on_step_end(args, state, control, **kwargs): the time-interval evaluation request.
py::object on_step_end(const qv::Args& a) {
  py::handle self = a[0];
  py::handle control = a[3];
  if (!world_zero(a[2])) return py::none();
  py::object now = utc_now();
  py::object elapsed = callbacks::steal(PyNumber_Subtract(now.ptr(), get(self, s_last_save).ptr()));
  py::object seconds = elapsed.attr("total_seconds")();
  py::object limit = callbacks::steal(
      PyNumber_Multiply(get(self, s_upload_interval_minutes).ptr(), py::int_(60).ptr()));
  if (qv::compare(seconds, limit, Py_GT)) {
    set(control, s_should_evaluate, py::bool_(true));
    set(self, s_last_save, utc_now());
  }
  return py::none();
}

py::object on_train_begin(const qv::Args& a) {
  py::handle self = a[0];
  py::handle state = a[2];
  if (!world_zero(state)) return py::none();
  guarded_save(self, "Could not save initial training state: ", true,
               [&](py::object save) { save(state); });
  return py::none();
}

py::object on_evaluate(const qv::Args& a) {
  py::handle self = a[0];
  py::handle state = a[2];
  if (!world_zero(state)) return py::none();
  guarded_save(self, "Could not save intermediate training state: ", false,
               [&](py::object save) { save(state, py::arg("final_upload") = false); });
  return py::none();
}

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
        guarded_save(self, "Could not save final training state: ", true,
                     [&](py::object save) { save(state, py::arg("final_upload") = true); });
      },
      stop_display);
  return py::none();
}

void trigger_final_upload_on_error(py::object self, py::object state) {
  guarded_save(self, "Could not save failed training state: ", false,
               [&](py::object save) { save(state, py::arg("failed_upload") = true); });
}

}  // namespace

PYBIND11_MODULE(upload, m) {
  qv::bind_module(m);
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

  s_is_world_process_zero = qv::intern("is_world_process_zero");
  s_last_save = qv::intern("last_save");
  s_should_evaluate = qv::intern("should_evaluate");
  s_upload_interval_minutes = qv::intern("upload_interval_minutes");
  callbacks::load_checkpoint({true, true});

  const std::vector<qv::Param> event = {qv::arg("args"), qv::arg("state"), qv::arg("control"),
                                        qv::varkw("kwargs")};
  py::object cls =
      qv::ClassBuilder(m, "CheckpointAndUploadCallback", py::make_tuple(m.attr("TrainerCallback")))
          .def<&upload_init>(
              "__init__",
              {qv::arg("client"), qv::arg("adapter"), qv::arg("recipe_id"),
               qv::arg("recipe_revision"), qv::arg("model_id"), qv::arg("model_revision"),
               qv::arg("stats_callback"), qv::arg("output_dir", py::str("./checkpoint")),
               qv::arg("upload_interval_minutes", py::int_(5))})
          .def<&callbacks::checkpoint_update_meta>(
              "_update_meta",
              {qv::arg("state_obj"), qv::arg("overall_state"), qv::arg("error", py::none())})
          .def("on_step_end", &on_step_end, event)
          .def("on_evaluate", &on_evaluate,
               {qv::arg("args"), qv::arg("state"), qv::arg("control"), qv::arg("metrics"),
                qv::varkw("kwargs")})
          .def("on_train_end", &on_train_end, event)
          .def("on_train_begin", &on_train_begin, event)
          .def<&callbacks::checkpoint_save>(
              "save_and_upload", {qv::arg("state"), qv::arg("final_upload", py::bool_(false)),
                                  qv::arg("failed_upload", py::bool_(false))})
          .def<&callbacks::checkpoint_upload>("_upload_to_quorvel",
                                              {qv::arg("final_upload", py::bool_(false))})
          .def<&trigger_final_upload_on_error>("trigger_final_upload_on_error", {qv::arg("state")})
          .finish();
  g_class = cls.inc_ref().ptr();
}
