// quorvel_sdk.fast.train.callbacks.upload: the trainer callback that saves a checkpoint and
// publishes it as an adapter revision at train begin, after every evaluation and at train
// end, and asks the trainer for an evaluation whenever its upload interval has passed.
//
// The trainer calls on_step_end after every step: it reads its fields and the trainer
// state, and in a group of processes hands world zero's decision to the others, through
// names interned at load.
//
// In a group (the trainer's arguments say several processes) a request that changes what
// every trainer does next is decided once, by world zero, and every process acts on it at the
// same step. World zero's plan for the training comes with its note in the group's store:
// with an interval of 0 every process asks at every step end and nothing is exchanged;
// otherwise world zero decides on its own clock and a broadcast of one integer on the CPU,
// issued at one step end and read at the next, every few steps as world zero sets the pace,
// carries the decision. Every process must therefore hold the callback: each notes itself
// in the group's store at train begin, and the first step end, which every process reaches
// only through the first gradient exchange, checks the notes; each removes its own at train
// end. One process exchanges nothing and never imports torch.distributed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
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
  named(training, "_quorvel_training") name(wait) name(item) name(fill_) name(global_step)                           \
  named(trainer_module, "transformers.trainer")
// clang-format on
QV_NAME_TABLE(Names, NAMES);
Names n;

PyObject* g_kw_group_async = nullptr;  // ("group", "async_op")
PyObject* g_rank_zero = nullptr;       // 0, the broadcast's source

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
  g_kw_group_async = keyword_names({"group", "async_op"});
  g_rank_zero = py::int_(0).release().ptr();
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

// ---------------------------------------------------------------- one training's facts

// What a training's step ends do. In a group, world zero's plan is every process's.
enum class Plan : long long {
  kEveryStep = 1,  // an interval of 0: every process asks at every step end, nothing exchanged
  kPaced = 2,      // world zero decides on its clock; the paced broadcast carries it
  kAlone = 3,      // no evaluation set: world zero saves and publishes on the interval itself
};

// What train begin learns about the training that follows, kept on the callback until train
// end under a private attribute; a training on one process whose trainer can evaluate
// keeps nothing, and its step ends go as they always went.
struct Training {
  Plan plan = Plan::kPaced;
  bool can_evaluate = true;  // this process's own trainer has an evaluation set
  // In a group (the trainer's args say several processes, torch.distributed is set up):
  py::object dist;                // torch.distributed, else null
  int size = 0;                   // args.world_size
  py::object device;              // args.device: where the gradient exchange completes
  py::object store;               // the group's store, null when it could not be had
  py::list keys;                  // each rank's note that its callback reached train begin
  int rank = 0;                   // args.process_index
  bool checked = false;           // the first step end has checked the notes
  bool own_group = false;         // the trainer's group carries no CPU tensor
  py::object group = py::none();  // the exchange's group: None is the trainer's own
  py::object flag;                // one int64 on the CPU: world zero's request and gap
  py::object broadcast;           // torch.distributed.broadcast
  py::object work;                // the last broadcast, not read yet
  bool issued = false;            // an exchange has been issued in this training
  long long sent_at = 0;          // the step end that issued the last one
  long long next_at = 0;          // the step end that issues the next one
  bool requested = false;         // world zero: a request not sent yet
  std::chrono::steady_clock::time_point sent_time;  // world zero: when it issued the last one
};

constexpr const char* kTraining = "quorvel.upload.training";

void drop_training(PyObject* capsule) {
  delete static_cast<Training*>(PyCapsule_GetPointer(capsule, kTraining));
}

// The callback's Training with the capsule that owns it (held while the hook runs), or
// none. Read straight from the instance dict: a step end on one process must stay cheap.
struct Held {
  py::object capsule;
  Training* training = nullptr;
};
Held training_of(py::handle self) {
  py::object dict = steal(PyObject_GenericGetDict(self.ptr(), nullptr));
  PyObject* found = PyDict_GetItemWithError(dict.ptr(), n.training);
  if (found == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return {};
  }
  if (!PyCapsule_IsValid(found, kTraining)) return {};
  return {callbacks::borrow(found), static_cast<Training*>(PyCapsule_GetPointer(found, kTraining))};
}

void forget_training(py::handle self) {
  py::object dict = steal(PyObject_GenericGetDict(self.ptr(), nullptr));
  if (PyDict_GetItemWithError(dict.ptr(), n.training) != nullptr) {
    if (PyDict_DelItem(dict.ptr(), n.training) < 0) throw py::error_already_set();
  } else if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
}

void keep_training(py::handle self, std::unique_ptr<Training> training) {
  py::object capsule = steal(PyCapsule_New(training.get(), kTraining, drop_training));
  training.release();
  set(self, n.training, capsule);
}

// Whether the trainer that is calling train begin has an evaluation set. The hooks are not
// handed the trainer, so it is found on the call stack (its training loop's `self`); a
// callback driven by anything else is taken to have one.
bool trainer_can_evaluate() {
  PyObject* module = PyImport_GetModule(n.trainer_module);
  if (module == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return true;
  }
  py::object trainer_type = steal(module).attr("Trainer");
  py::object self_name = py::str("self");
  PyFrameObject* current = PyEval_GetFrame();
  py::object frame =
      current != nullptr ? callbacks::borrow(reinterpret_cast<PyObject*>(current)) : py::object();
  while (frame) {
    auto* raw = reinterpret_cast<PyFrameObject*>(frame.ptr());
    py::object locals = steal(PyFrame_GetLocals(raw));
    if (qv::contains(locals, self_name)) {
      py::object owner = qv::item(locals, self_name);
      if (qv::is_instance(owner, trainer_type)) return !owner.attr("eval_dataset").is_none();
    }
    PyFrameObject* back = PyFrame_GetBack(raw);
    frame = back != nullptr ? steal(reinterpret_cast<PyObject*>(back)) : py::object();
  }
  return true;
}

// ---------------------------------------------------------------- the group

// Train begins in a group, in this process: the same count on every process, which keeps the
// notes of one training apart from the next one's. A restarted attempt's processes count
// from 1 again, and so note themselves under the keys of the attempt before.
long long g_trainings = 0;

// Train begin in a group: this process's callback notes that it is there, in the group's
// store, and waits for nothing; world zero's note holds its plan. Under the launcher that
// store is the launcher's own, which outlives a restart, and the attempts' counts differ
// between machines (a machine whose processes did not fail does not count the restart):
// each process's note is its own key, which every attempt's process of that rank writes
// anew, so a note of an earlier attempt stands only for a rank that held the callback then,
// as the same script's process does now. The store is torch's private default store: where
// it cannot be had, the presence check is skipped, with a warning, and training goes on.
void note_presence(Training& t, py::handle args, bool zero) {
  const int rank = args.attr("process_index").cast<int>();
  const long long training = ++g_trainings;
  t.rank = rank;
  qv::guard(
      [&] {
        py::object store = t.dist.attr("distributed_c10d").attr("_get_default_store")();
        py::object run =
            qv::import_module("os").attr("environ").attr("get")("TORCHELASTIC_RUN_ID", "");
        for (int r = 0; r < t.size; ++r)
          t.keys.append(py::str("quorvel.upload/{}/{}/{}").format(run, training, r));
        const long long plan = zero ? static_cast<long long>(t.plan) : 0;
        store.attr("set")(t.keys[rank], py::str(py::int_(plan)));
        t.store = store;
      },
      [&](const py::error_already_set& e) {
        qv::warn(py::str("CheckpointAndUploadCallback cannot check that every process of the "
                         "group holds it: the group's store cannot be had ({}); training goes on "
                         "without that check")
                     .format(qv::error_text(e)),
                 qv::global("UserWarning"));
      });
}

// Whether the trainer's group carries CPU tensors ("gloo", "cpu:gloo,cuda:nccl"); one that
// does not ("nccl", "cuda:nccl") gets a gloo group of the exchange's own.
bool carries_cpu_tensors(py::handle dist) {
  py::str config = dist.attr("get_backend_config")();
  for (py::handle part : config.attr("split")(",")) {
    py::object text = part.attr("strip")();
    if (truth(text.attr("startswith")("cpu:")) || qv::compare(text, py::str("gloo"), Py_EQ))
      return true;
  }
  return false;
}

// In a group of several processes, by the trainer's own arguments: the group's facts, this
// process's plan, the presence note and the exchange's flag. Anything else is a training on
// one process.
void join_group(Training& t, py::handle self, py::handle args, bool zero) {
  py::object size = qv::optional_attr(args, "world_size");
  if (!size || !qv::compare(size, py::int_(1), Py_GT)) return;
  py::object dist = qv::import_module("torch.distributed");
  if (!truth(dist.attr("is_available")()) || !truth(dist.attr("is_initialized")())) return;
  t.dist = dist;
  t.size = size.cast<int>();
  t.device = args.attr("device");
  // Read once for the whole training: whether anything is exchanged must not change under
  // the processes halfway.
  if (t.plan == Plan::kPaced &&
      qv::compare(get(self, n.upload_interval_minutes), py::int_(0), Py_LE))
    t.plan = Plan::kEveryStep;
  note_presence(t, args, zero);
  t.own_group = !carries_cpu_tensors(dist);
  py::object torch = qv::import_module("torch");
  t.flag = torch.attr("zeros")(1, py::arg("dtype") = torch.attr("int64"));
  t.broadcast = dist.attr("broadcast");
}

void request_evaluation(py::handle control) { set(control, n.should_evaluate, py::bool_(true)); }

// World zero's evaluation set decides for the group, so a process whose own trainer has none
// would be asked to evaluate all the same, minutes into training at the interval: it is told
// as soon as it reads world zero's plan. transformers' own error would not say where the fix
// lies.
void require_evaluation_set(const Training& t) {
  if (t.plan == Plan::kAlone || t.can_evaluate) return;
  qv::raise(PyExc_ValueError,
            py::str("CheckpointAndUploadCallback: rank {}'s Trainer has no eval_dataset, but world "
                    "zero's has one, and world zero's evaluations are every process's; give every "
                    "process's Trainer the same eval_dataset (or none on every process)")
                .format(t.rank));
}

py::str absent_message(const std::vector<int>& missing) {
  py::list names;
  for (int rank : missing) names.append(py::str(py::int_(rank)));
  py::str who = py::str(missing.size() == 1 ? "rank {} has" : "ranks {} have")
                    .format(py::str(", ").attr("join")(names));
  return py::str(
             "CheckpointAndUploadCallback is not installed on every process of the group: {} "
             "trained its first step without it; install it on every process, with the same "
             "arguments (world zero alone saves and publishes)")
      .format(who);
}

// Something that completes only after the first step's gradient exchange has: nothing on the
// CPU, where the exchange has completed before backward returns; elsewhere an event on the
// device's current stream, which the exchange's results are ordered before (queried, never
// waited for: no synchronisation with the device).
py::object exchange_done_probe(py::handle device) {
  if (device.is_none() || qv::compare(device.attr("type"), py::str("cpu"), Py_EQ))
    return py::object();
  py::object event = qv::import_module("torch").attr("Event")(py::arg("device") = device);
  event.attr("record")();
  return event;
}

// How often the first step end looks at the notes while the exchange may not have completed:
// first after kFirstLook, then each time twice as long after, up to kLastLook.
constexpr double kFirstLook = 0.005;
constexpr double kLastLook = 0.2;

// The first step end: every process with the callback has noted itself by now, since each
// took part in the first step's gradient exchange after its train begin. A note missing once
// that exchange has completed is a process without the callback: the run ends here, on every
// process that has it, before the second revision. A process slow to reach train begin is
// only waited for while the exchange has not completed, which only a device can show. Each
// look is one request, whatever the group's size. Once every note is there, world zero's plan
// is the training's.
void check_every_process_holds_it(Training& t) {
  py::object probe = exchange_done_probe(t.device);
  py::object time = qv::import_module("time");
  py::object deadline = time.attr("monotonic")() + t.store.attr("timeout").attr("total_seconds")();
  double pause = kFirstLook;
  for (;;) {
    // Read before the notes: a completed exchange then makes the notes' answer final.
    const bool final = !probe || truth(probe.attr("query")()) ||
                       qv::compare(time.attr("monotonic")(), deadline, Py_GT);
    if (truth(t.store.attr("check")(t.keys))) break;
    if (final) {
      std::vector<int> missing;
      for (int r = 0; r < t.size; ++r)
        if (!truth(t.store.attr("check")(py::make_tuple(t.keys[r])))) missing.push_back(r);
      qv::raise(PyExc_RuntimeError, absent_message(missing));
    }
    qv::blocking_call(time.attr("sleep"), {py::float_(pause).ptr()});
    pause = std::min(pause * 2, kLastLook);
  }
  const long long plan = py::int_(t.store.attr("get")(t.keys[0])).cast<long long>();
  if (plan >= static_cast<long long>(Plan::kEveryStep) &&
      plan <= static_cast<long long>(Plan::kAlone))
    t.plan = static_cast<Plan>(plan);
}

// Whether anything is exchanged, and where, follows the plan and the backend, which every
// process has alike: the gloo group of the exchange's own is made on every process or none.
void first_step_end(Training& t) {
  t.checked = true;
  if (t.store) check_every_process_holds_it(t);
  require_evaluation_set(t);
  if (t.plan == Plan::kPaced && t.own_group) {
    py::object timeout = t.store ? t.store.attr("timeout") : py::none();
    t.group = t.dist.attr("new_group")(py::arg("backend") = "gloo", py::arg("timeout") = timeout);
  }
}

// ---------------------------------------------------------------- the evaluation request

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

// How long world zero lets training run between two exchanges: an exchange costs the step
// that issues it and the one that reads it 0.1 to 0.5 ms (gloo on a CPU), so short steps share
// one, and a request waits about this long at most, plus a step, which no interval of
// minutes notices.
constexpr double kExchangeEverySeconds = 0.25;
constexpr long long kMostStepsBetween = 128;

// World zero's steps to the next exchange: as many as take kExchangeEverySeconds, at the
// pace of the steps since its last one; one after the first.
long long steps_to_next(Training& t, long long step) {
  const auto now = std::chrono::steady_clock::now();
  long long gap = 1;
  if (t.issued && step > t.sent_at) {
    const double per_step =
        std::chrono::duration<double>(now - t.sent_time).count() / double(step - t.sent_at);
    gap = per_step * kMostStepsBetween <= kExchangeEverySeconds
              ? kMostStepsBetween
              : std::max(1LL, static_cast<long long>(std::ceil(kExchangeEverySeconds / per_step)));
  }
  t.sent_time = now;
  return gap;
}

// In a group, world zero's decision reaches every process at the same step: a broadcast of one
// integer (the request, and the steps to the next exchange) issued at a step end runs while
// the next step trains, and is read at that step's end. The flag lives on the CPU, so no
// step waits for a device. A request made after the last exchange is not delivered: train
// end's save follows it.
void exchange(Training& t, py::handle self, py::handle state, bool zero, py::handle control) {
  const long long step = get(state, n.global_step).cast<long long>();
  if (t.work && step > t.sent_at) {
    py::object work = std::move(t.work);
    t.work = py::object();
    qv::blocking_call_method(work, n.wait);
    const long long value = call_method(t.flag, n.item).cast<long long>();
    if (value & 1) request_evaluation(control);
    t.next_at = t.sent_at + (value >> 1);
  }
  if (zero && interval_passed(self)) {
    t.requested = true;
    set(self, n.last_save, utc_now());
  }
  if (t.work || (t.issued && step < t.next_at)) return;
  if (zero) {
    const long long value = steps_to_next(t, step) * 2 + (t.requested ? 1 : 0);
    call_method(t.flag, n.fill_, py::int_(value));
    t.requested = false;
  }
  t.work = callbacks::call(t.broadcast, {t.flag.ptr(), g_rank_zero, t.group.ptr(), Py_True},
                           g_kw_group_async);
  t.issued = true;
  t.sent_at = step;
}

// on_step_end(args, state, control, **kwargs): the time-interval evaluation request, decided
// by world zero; in a group, every process requests it at the same step (with an interval of
// 0, at every step, as one process does). A trainer without an evaluation set cannot
// evaluate: world zero saves and publishes on the interval itself.
py::object on_step_end(const qv::Args& a) {
  py::handle self = a[0];
  py::handle control = a[3];
  const Held held = training_of(self);
  const bool zero = world_zero(a[2]);
  if (held.training == nullptr) {
    if (zero && interval_passed(self)) {
      set(control, n.should_evaluate, py::bool_(true));
      set(self, n.last_save, utc_now());
    }
    return py::none();
  }
  Training& t = *held.training;
  if (t.dist && !t.checked) first_step_end(t);
  switch (t.plan) {
    case Plan::kEveryStep:
      request_evaluation(control);
      if (zero) set(self, n.last_save, utc_now());
      break;
    case Plan::kPaced:
      exchange(t, self, a[2], zero, control);
      break;
    case Plan::kAlone:
      if (zero && interval_passed(self)) {
        set(self, n.last_save, utc_now());
        guarded_save(self, a[2], "Could not save intermediate training state: ", false,
                     "final_upload", false);
      }
      break;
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

// The broadcast of the last step end, which every process issued, is completed before the
// training's facts go, so no exchange of this callback outlives its training. Every process
// has checked the notes by now (the trainer's processes meet after their last step), so each
// removes its own; a store that cannot delete keeps it until the next attempt writes it anew.
void end_training(py::handle self) {
  const Held held = training_of(self);
  if (held.training != nullptr && held.training->work) {
    py::object work = std::move(held.training->work);
    held.training->work = py::object();
    qv::blocking_call_method(work, n.wait);
  }
  if (held.training != nullptr && held.training->store)
    qv::guard(
        [&] { held.training->store.attr("delete_key")(held.training->keys[held.training->rank]); },
        [](const py::error_already_set&) {});
  forget_training(self);
}

// The display is stopped whatever the final save did, as a `finally` clause would: an
// error of the stop itself replaces a pending one and carries it as its context.
py::object on_train_end(const qv::Args& a) {
  py::handle self = a[0];
  py::handle state = a[2];
  end_training(self);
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
  py::handle self = a[0];
  forget_training(self);
  auto training = std::make_unique<Training>();
  if (!trainer_can_evaluate()) {
    training->plan = Plan::kAlone;
    training->can_evaluate = false;
  }
  const bool zero = world_zero(a[2]);
  join_group(*training, self, a[1], zero);
  if (training->plan == Plan::kAlone || training->dist) keep_training(self, std::move(training));
  if (zero) guarded_save(self, a[2], "Could not save initial training state: ", true);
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
