// quorvel_sdk.fast.train.callbacks.upload: the trainer callback that saves a checkpoint and
// publishes it as an adapter revision at train begin, after every evaluation and at train
// end, and asks the trainer for an evaluation whenever its upload interval has passed.
//
// The trainer calls on_step_end after every step: it reads its fields and the trainer
// state, and in a group of processes hands world zero's decision to the others, through
// names interned at load.
//
// In a group (torch.distributed initialised with more than one process) a request that
// changes what every trainer does next is decided once, by world zero on its own clock, and
// every process acts on it at the same step: one broadcast of one integer per step, on the
// group's own device. Every process must therefore hold the callback; train begin checks
// that, through the group's store, before anything is saved. One process exchanges nothing
// and never imports torch.distributed.
#include <vector>

#include "common.hpp"

namespace {

using callbacks::call_method;
using callbacks::get;
using callbacks::keyword_names;
using callbacks::set;
using callbacks::steal;
using callbacks::truth;
using callbacks::utc_now;

// clang-format off
#define NAMES(name, named)                                                                         \
  name(is_world_process_zero) name(last_save) name(should_evaluate) name(upload_interval_minutes) \
  named(torch_module, "torch") named(dist_module, "torch.distributed") name(is_available)         \
  name(is_initialized) name(get_world_size) name(get_backend) name(broadcast) name(tensor)        \
  name(uint8) name(cpu) name(cuda) name(current_device) name(device) name(item) named(nccl, "nccl")
// clang-format on
QV_NAME_TABLE(Names, NAMES);
Names n;

PyObject* g_kw_dtype_device = nullptr;  // ("dtype", "device")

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
  g_kw_dtype_device = keyword_names({"dtype", "device"});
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

// ---------------------------------------------------------------- the group's decisions

// torch.distributed when this process is one of an initialised group of several; else a
// null object. A process that never imported it is in no group, and it stays unimported.
py::object group_of_several() {
  PyObject* module = PyImport_GetModule(n.dist_module);
  if (module == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  py::object dist = steal(module);
  if (!truth(call_method(dist, n.is_available)) || !truth(call_method(dist, n.is_initialized)))
    return py::object();
  if (!qv::compare(call_method(dist, n.get_world_size), py::int_(1), Py_GT)) return py::object();
  return dist;
}

// World zero's `decided` on every process of the group: a broadcast of one integer from
// rank 0, on the process's CUDA device under NCCL (which carries nothing else), else on the
// CPU (gloo).
bool world_zero_decides(py::handle dist, bool decided) {
  py::object torch = steal(PyImport_GetModule(n.torch_module));
  py::object device = callbacks::borrow(n.cpu);
  if (qv::compare(call_method(dist, n.get_backend), n.nccl, Py_EQ)) {
    py::object index = call_method(get(torch, n.cuda), n.current_device);
    device = call_method(torch, n.device, n.cuda, index);
  }
  py::object values = py::list(py::make_tuple(py::int_(decided ? 1 : 0)));
  py::object flag =
      callbacks::call(get(torch, n.tensor), {values.ptr(), get(torch, n.uint8).ptr(), device.ptr()},
                      g_kw_dtype_device);
  py::object zero = py::int_(0);
  call_method(dist, n.broadcast, flag, zero);
  return truth(call_method(flag, n.item));
}

// Whether world zero's clock says an evaluation is due: more than the interval since
// last_save.
bool interval_passed(py::handle self) {
  py::object now = utc_now();
  py::object elapsed = steal(PyNumber_Subtract(now.ptr(), get(self, n.last_save).ptr()));
  py::object seconds = elapsed.attr("total_seconds")();
  py::object limit =
      steal(PyNumber_Multiply(get(self, n.upload_interval_minutes).ptr(), py::int_(60).ptr()));
  return qv::compare(seconds, limit, Py_GT);
}

// on_step_end(args, state, control, **kwargs): the time-interval evaluation request, decided
// by world zero; in a group, every process requests it at the same step.
py::object on_step_end(const qv::Args& a) {
  py::handle self = a[0];
  py::handle control = a[3];
  py::object dist = group_of_several();
  const bool zero = world_zero(a[2]);
  if (!dist && !zero) return py::none();
  bool request = zero && interval_passed(self);
  if (dist) request = world_zero_decides(dist, request);
  if (request) {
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

// How long world zero waits at train begin for the others' callbacks, at most. The trainer
// wraps the model for the group (a collective) just before train begin, so the others come
// with it; one that has not come by then holds no such callback.
constexpr int kJoinSeconds = 10;

// The ranks among `ranks` whose callback has not said it is there under `key(rank)`.
template <typename Key>
std::vector<int> absent(py::handle store, const std::vector<int>& ranks, Key key) {
  std::vector<int> missing;
  for (int rank : ranks) {
    py::object check = store.attr("check");
    if (!truth(check(py::make_tuple(key(rank))))) missing.push_back(rank);
  }
  return missing;
}

py::str absent_message(const std::vector<int>& missing, py::handle waited) {
  py::list names;
  for (int rank : missing) names.append(py::str(py::int_(rank)));
  py::str who = py::str(missing.size() == 1 ? "rank {}" : "ranks {}")
                    .format(py::str(", ").attr("join")(names));
  return py::str(
             "CheckpointAndUploadCallback is not installed on every process of the group: {} did "
             "not reach train begin with it within {:g} s; install it on every process, with the "
             "same arguments (world zero alone saves and publishes)")
      .format(who, waited.attr("total_seconds")());
}

// Train begin in a group: each process's callback says it is there, in the group's store;
// world zero waits a few seconds for the others', the others as long as the store waits for
// world zero's. A process without the callback would never take part in the per-step
// decision and the group would hang at the first one: the run ends here instead, before
// anything is saved.
void check_every_process_holds_it(py::handle dist) {
  py::object store = dist.attr("distributed_c10d").attr("_get_default_store")();
  const int rank = dist.attr("get_rank")().cast<int>();
  const int size = call_method(dist, n.get_world_size).cast<int>();
  // The how-many-th train begin of this process's callbacks: the same on every process.
  py::object count = store.attr("add")(py::str("quorvel.upload/begins/{}").format(rank), 1);
  auto key = [&](int r) { return py::str("quorvel.upload/begin/{}/{}").format(count, r); };
  store.attr("set")(key(rank), "here");
  std::vector<int> awaited;
  for (int r = 0; r < size; ++r)
    if ((rank == 0) != (r == 0)) awaited.push_back(r);
  py::object waited = store.attr("timeout");
  if (rank == 0) {
    py::object join =
        qv::import_module("datetime").attr("timedelta")(py::arg("seconds") = kJoinSeconds);
    if (qv::compare(join, waited, Py_LT)) waited = join;
  }
  py::list keys;
  for (int r : awaited) keys.append(key(r));
  qv::guard([&] { store.attr("wait")(keys, waited); },
            [&](const py::error_already_set& e) {
              std::vector<int> missing = absent(store, awaited, key);
              if (missing.empty()) throw e;
              qv::raise_from_context(PyExc_RuntimeError, absent_message(missing, waited), e);
            });
}

py::object on_train_begin(const qv::Args& a) {
  if (py::object dist = group_of_several()) check_every_process_holds_it(dist);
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
