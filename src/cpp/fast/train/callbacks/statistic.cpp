// quorvel_sdk.fast.train.callbacks.statistic: the statistics trainer callback and the
// explicitly driven checkpoint callback.
//
// The trainer calls on_step_end after every step and on_log at every log event, so those
// two hooks work on raw objects with names interned at load; the fields they use are
// ordinary instance attributes, read where the Python hooks read them (again after anything
// that can run a caller's code), so callers can read and replace them at any point.
#include <chrono>
#include <cmath>

#include "common.hpp"

namespace {

using callbacks::borrow;
using callbacks::call;
using callbacks::call_method;
using callbacks::get;
using callbacks::keyword_names;
using callbacks::set;
using callbacks::steal;

// Trainer state; the callback's fields; methods; record keys; call-time module names;
// display texts.
// clang-format off
#define NAMES(name, named)                                                                         \
  name(is_world_process_zero) name(is_local_process_zero) name(global_step) name(max_steps)        \
  name(total_flos)                                                                                 \
  name(model) name(track_layer_stats) name(log_layer_stats_every) name(log_gpu_every)              \
  name(console) name(train_logs) name(eval_logs) name(layer_logs) name(gpu_logs)                   \
  name(progress) name(train_task) name(eval_task) name(current_step)                               \
  named(should_skip, "_should_skip_log_entry") named(should_log, "_should_log_entry_in_buffer")    \
  name(to_list) name(logs) name(add) name(get) name(items) name(update) name(add_task)             \
  name(start) name(remove_task) name(print) named(init, "__init__")                                \
  name(step) name(loss) name(epoch) name(learning_rate) name(flos) name(timestamp)                 \
  name(eval_loss) name(eval_runtime) name(eval_samples_per_second) name(eval_steps_per_second)     \
  name(log_gpu_utilization) name(eval_dataloader)                                                  \
  named(training, "[green]Training") named(evaluating, "[yellow]Evaluating")                       \
  named(loss_format, ".4f") name(yellow)
// clang-format on
QV_NAME_TABLE(Names, NAMES);
Names n;

// Keyword-name tuples of the hooks' calls and small constants, made at load.
struct Constants {
  PyObject* kw_total;
  PyObject* kw_completed;
  PyObject* kw_current_loss;
  PyObject* kw_advance;
  PyObject* kw_max_size;
  PyObject* kw_panel;
  PyObject* zero;
  PyObject* one;

  void load() {
    kw_total = keyword_names({"total"});
    kw_completed = keyword_names({"completed"});
    kw_current_loss = keyword_names({"current_loss"});
    kw_advance = keyword_names({"advance"});
    kw_max_size = keyword_names({"max_size"});
    kw_panel = keyword_names({"title", "border_style"});
    zero = py::int_(0).release().ptr();
    one = py::int_(1).release().ptr();
  }
};
Constants k;

PyObject* g_stats_class = nullptr;
PyObject* g_checkpoint_class = nullptr;
PyObject* g_partial = nullptr;  // functools.partial, the buffer maker of the buffer maps
PyObject* g_escape = nullptr;   // rich.markup.escape

// ---------------------------------------------------------------- plain attribute access
//
// The per-step hooks read and write a handful of ordinary instance attributes through the
// core's per-type-version lookup: through the instance dict where that gives what
// attribute access gives, through attribute access otherwise. The hooks call out (a flag's
// __bool__, the log map's get, a buffer's add, the display), and what they call may change a
// class or give an object a new dict: the verdict and the dict are checked again at every
// read (qv::Fields).

using qv::field;
using qv::plain_dict;
using TypeCache = qv::FieldLookup::Verdict;  // what the lookup says of one type

// Lookups for the callback's own type, the trainer state's type and the buffer type,
// made at load.
qv::FieldLookup g_self_fields;
qv::FieldLookup g_state_fields;
qv::FieldLookup g_buffer_fields;
PyObject* g_buffer_class = nullptr;  // cindervale's AdaptiveLogBuffer as loaded
PyObject* g_buffer_to_list = nullptr;
PyObject* g_own_skip = nullptr;  // this module's rule functions, as put in the class
PyObject* g_own_admit = nullptr;

// ---------------------------------------------------------------- load

// The module's namespace: what the Python module imports, bound in its order.
void import_dependencies(py::module_ m) {
  for (const char* name :
       {"TrainerCallback", "TrainerState", "TrainerControl", "TrainingArguments"})
    m.attr(name) = qv::import_from("transformers", name);
  m.attr("Console") = qv::import_from("rich.console", "Console");
  m.attr("Panel") = qv::import_from("rich.panel", "Panel");
  m.attr("ProgressWrapper") = qv::import_from("quorvel_sdk.fast.progress", "ProgressWrapper");
  m.attr("CustomLossColumn") = qv::import_from("quorvel_sdk.fast.progress", "CustomLossColumn");
  for (const char* name : {"SpinnerColumn", "TextColumn", "TimeElapsedColumn",
                           "TimeRemainingColumn", "BarColumn", "TaskProgressColumn"})
    m.attr(name) = qv::import_from("rich.progress", name);
  m.attr("AdaptiveLogBuffer") =
      qv::import_from("quorvel_sdk.fast.train.cindervale", "AdaptiveLogBuffer");
  m.attr("defaultdict") = qv::import_from("collections", "defaultdict");
  m.attr("datetime") = qv::import_from("datetime", "datetime");
  m.attr("timezone") = qv::import_from("datetime", "timezone");
  for (const char* name : {"Dict", "Any", "List", "Optional"})
    m.attr(name) = qv::import_from("typing", name);
  m.attr("compute_model_dynamics") =
      qv::import_from("quorvel_sdk.utils.trainlogs", "compute_model_dynamics");
  m.attr("log_gpu_utilization") =
      qv::import_from("quorvel_sdk.utils.trainlogs", "log_gpu_utilization");
  m.attr("math") = py::module_::import("math");
  m.attr("AdapterMeta") = qv::import_from("quorvel_sdk.dto.adapter", "AdapterMeta");
  m.attr("AdapterRevision") = qv::import_from("quorvel_sdk.dto.adapter", "AdapterRevision");
  for (const char* name : {"QuorvelMetaState", "QuorvelRevisionState", "QuorvelResourceRef"})
    m.attr(name) = qv::import_from("quorvel_sdk.dto.resource", name);
  m.attr("glob") = py::module_::import("glob");
  m.attr("os") = py::module_::import("os");
  m.attr("pd") = py::module_::import("pandas");
  m.attr("json") = py::module_::import("json");
}

// Imports, names and the state the hooks read; the callback class's own lookup is made
// with the class (own_class_made).
void load_state(py::module_ m) {
  import_dependencies(m);
  n.load();
  k.load();
  g_partial = qv::import_from("functools", "partial").release().ptr();
  g_escape = qv::import_from("rich.markup", "escape").release().ptr();
  callbacks::load_checkpoint({false, false});

  g_buffer_class = py::object(m.attr("AdaptiveLogBuffer")).release().ptr();
  PyObject* to_list = qv::type_lookup(reinterpret_cast<PyTypeObject*>(g_buffer_class), n.to_list);
  if (to_list == nullptr) throw py::attribute_error("AdaptiveLogBuffer has no to_list");
  g_buffer_to_list = Py_NewRef(to_list);
  g_state_fields = qv::FieldLookup({n.is_world_process_zero, n.global_step, n.total_flos});
  g_buffer_fields = qv::FieldLookup({n.logs}, {{n.to_list, g_buffer_to_list}});
}

// The statistics class as made: its constructor's super() and the lookup of its fields,
// which knows the class's own admission rule.
void own_class_made(py::object stats) {
  g_stats_class = stats.release().ptr();
  PyTypeObject* stats_type = reinterpret_cast<PyTypeObject*>(g_stats_class);
  g_own_skip = Py_NewRef(qv::type_lookup(stats_type, n.should_skip));
  g_own_admit = Py_NewRef(qv::type_lookup(stats_type, n.should_log));
  g_self_fields = qv::FieldLookup({n.progress, n.train_task, n.current_step, n.train_logs,
                                   n.eval_logs, n.gpu_logs, n.log_gpu_every},
                                  {{n.should_log, g_own_admit}, {n.should_skip, g_own_skip}});
}

// POSIX seconds now, with sub-second precision. Read natively: a datetime round trip
// costs more than the rest of a log event.
py::object posix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double seconds = std::chrono::duration<double>(since).count();
  return steal(PyFloat_FromDouble(seconds));
}

// The hooks act only where the trainer state says this is the world-zero process.
bool flag_true(const py::object& flag) {
  if (flag.ptr() == Py_True) return true;
  if (flag.ptr() == Py_False) return false;
  return callbacks::truth(flag);
}

bool world_zero(PyObject* state) { return flag_true(get(state, n.is_world_process_zero)); }

// mapping.get(key, fallback), or mapping.get(key) when `one_argument`.
py::object map_get(PyObject* mapping, PyObject* key, PyObject* fallback,
                   bool one_argument = false) {
  if (PyDict_CheckExact(mapping)) {
    PyObject* v = PyDict_GetItemWithError(mapping, key);
    if (v != nullptr) return borrow(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return borrow(fallback);
  }
  if (one_argument) return call_method(mapping, n.get, {key});
  return call_method(mapping, n.get, {key, fallback});
}

bool is_float_nan(PyObject* value) {
  return PyFloat_Check(value) && std::isnan(PyFloat_AS_DOUBLE(value));
}

// ---------------------------------------------------------------- construction

// The four metric buffers: train and eval logs, and the per-layer and per-GPU maps that
// make a buffer for each new key.
void make_buffers(py::handle self, py::handle max_train_logs, py::handle max_eval_logs,
                  py::handle max_layer_logs, py::handle max_gpu_logs) {
  py::object buffer_type = qv::global("AdaptiveLogBuffer");
  set(self, n.train_logs, call(buffer_type, {max_train_logs.ptr()}, k.kw_max_size));
  buffer_type = qv::global("AdaptiveLogBuffer");
  set(self, n.eval_logs, call(buffer_type, {max_eval_logs.ptr()}, k.kw_max_size));

  py::object defaultdict = qv::global("defaultdict");
  py::object buffer_maker =
      call(py::handle(g_partial), {qv::global("AdaptiveLogBuffer").ptr(), max_layer_logs.ptr()},
           k.kw_max_size);
  set(self, n.layer_logs, defaultdict(buffer_maker));
  buffer_maker = call(py::handle(g_partial),
                      {qv::global("AdaptiveLogBuffer").ptr(), max_gpu_logs.ptr()}, k.kw_max_size);
  set(self, n.gpu_logs, defaultdict(buffer_maker));
}

// The progress display on the callback's console.
void make_progress(py::handle self) {
  py::object spinner = qv::global("SpinnerColumn")();
  py::object text_column = qv::global("TextColumn");
  py::object description =
      text_column("[progress.description]{task.description}", py::arg("justify") = "right",
                  py::arg("style") = "bold green");
  py::object bar_column = qv::global("BarColumn");
  py::object bar = bar_column(py::arg("bar_width") = py::none());
  py::object task_column = qv::global("TaskProgressColumn");
  py::object percentage = task_column(
      "[progress.percentage]{task.percentage:>3.0f}% - Step: {task.completed}/{task.total}",
      py::arg("justify") = "right");
  py::object loss = qv::global("CustomLossColumn")();
  py::object elapsed = qv::global("TimeElapsedColumn")();
  py::object remaining = qv::global("TimeRemainingColumn")();
  py::object wrapper = qv::global("ProgressWrapper");
  // The training row is blanked when training ends, and a display that stops keeps its last
  // frame: the row goes with the display instead, and off a terminal, where a live row is
  // never drawn, a stop would only write that blank row, so nothing is drawn at all.
  py::object console = get(self, n.console);
  const bool drawn = callbacks::truth(console.attr("is_interactive"));
  set(self, n.progress,
      wrapper(spinner, description, bar, percentage, loss, elapsed, remaining,
              py::arg("console") = console, py::arg("expand") = true, py::arg("transient") = true,
              py::arg("disable") = !drawn));
}

void stats_init(py::object self, py::object model, py::object track_layer_stats,
                py::object log_layer_stats_every, py::object log_gpu_every,
                py::object max_train_logs, py::object max_eval_logs, py::object max_layer_logs,
                py::object max_gpu_logs, py::object console) {
  qv::require_int(log_layer_stats_every, "log_layer_stats_every");
  qv::require_int(log_gpu_every, "log_gpu_every");
  qv::require_int(max_train_logs, "max_train_logs");
  qv::require_int(max_eval_logs, "max_eval_logs");
  qv::require_int(max_layer_logs, "max_layer_logs");
  qv::require_int(max_gpu_logs, "max_gpu_logs");

  py::object base = qv::global("super")(py::handle(g_stats_class), self);
  py::object base_init = get(base, n.init);
  base_init();

  set(self, n.model, model);
  set(self, n.track_layer_stats, track_layer_stats);
  set(self, n.log_layer_stats_every, log_layer_stats_every);
  set(self, n.log_gpu_every, log_gpu_every);
  if (callbacks::truth(console)) {
    set(self, n.console, console);
  } else {
    py::object console_type = qv::global("Console");
    set(self, n.console, console_type());
  }
  make_buffers(self, max_train_logs, max_eval_logs, max_layer_logs, max_gpu_logs);
  make_progress(self);

  set(self, n.train_task, py::none());
  set(self, n.eval_task, py::none());
  set(self, n.current_step, borrow(k.zero));
}
constexpr qv::Entry stats_init_entry = qv::entry<&stats_init>("__init__", [] {
  return qv::Params{qv::arg("model"),
                    qv::arg("track_layer_stats", py::bool_(true)),
                    qv::arg("log_layer_stats_every", py::int_(200)),
                    qv::arg("log_gpu_every", py::int_(50)),
                    qv::arg("max_train_logs", py::int_(4000)),
                    qv::arg("max_eval_logs", py::int_(500)),
                    qv::arg("max_layer_logs", py::int_(500)),
                    qv::arg("max_gpu_logs", py::int_(2000)),
                    qv::arg("console", py::none())};
});

// ---------------------------------------------------------------- admission rule

bool skip_entry(PyObject* entry) {
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(entry, &pos, &key, &value)) {
    if (key == n.step) continue;
    if (is_float_nan(value)) {
      // Only now is the key's equality with "step" worth deciding in full.
      if (!qv::compare_items(key, n.step, Py_EQ)) return true;
    }
  }
  return false;
}

py::object should_skip_log_entry(const qv::Args& a) {
  qv::require_dict(a[1], "log_entry");
  return py::bool_(skip_entry(a.raw(1)));
}
constexpr qv::Entry skip_rule_entry = qv::entry<&should_skip_log_entry>(
    "_should_skip_log_entry", [] { return qv::Params{qv::arg("log_entry")}; });

// a <= b with Python's ordering, the common integer case without a call.
bool less_equal(PyObject* a, PyObject* b) {
  if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
    int oa = 0, ob = 0;
    long long x = PyLong_AsLongLongAndOverflow(a, &oa);
    long long y = PyLong_AsLongLongAndOverflow(b, &ob);
    if (!oa && !ob) return x <= y;
  }
  return qv::compare_items(a, b, Py_LE);
}

// Steps 3 to 5 of the rule on the buffer's list.
bool admits_list(PyObject* entry, const py::object& logs) {
  py::object last;
  if (PyList_CheckExact(logs.ptr())) {
    const Py_ssize_t size = PyList_GET_SIZE(logs.ptr());
    if (size == 0) return true;
    last = borrow(PyList_GET_ITEM(logs.ptr(), size - 1));
  } else {
    if (!callbacks::truth(logs)) return true;
    py::object index = steal(PyLong_FromLong(-1));
    last = steal(PyObject_GetItem(logs.ptr(), index.ptr()));
  }
  py::object current_step = map_get(entry, n.step, k.zero);
  py::object last_step = map_get(last.ptr(), n.step, k.zero);
  return !less_equal(current_step.ptr(), last_step.ptr());
}

bool admits(PyObject* self, PyObject* entry, PyObject* buffer) {
  py::object skip = call_method(self, n.should_skip, {entry});
  if (callbacks::truth(skip)) return false;
  return admits_list(entry, call_method(buffer, n.to_list, {}));
}

py::object should_log_entry_in_buffer(const qv::Args& a) {
  qv::require_dict(a[1], "log_entry");
  return py::bool_(admits(a.raw(0), a.raw(1), a.raw(2)));
}
constexpr qv::Entry admit_rule_entry = qv::entry<&should_log_entry_in_buffer>(
    "_should_log_entry_in_buffer",
    [] { return qv::Params{qv::arg("log_entry"), qv::arg("buffer")}; });

bool dict_has(const py::object& dict, PyObject* key) {
  const int r = PyDict_Contains(dict.ptr(), key);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// buffer.to_list(): for cindervale's own buffer that is its `logs` field itself.
py::object buffer_list(PyObject* buffer) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(buffer)) == g_buffer_class) {
    const TypeCache bt = g_buffer_fields.check(Py_TYPE(buffer));
    if (bt.own) {
      py::object dict = plain_dict(buffer, bt);
      if (!dict_has(dict, n.to_list)) return field(buffer, dict, n.logs);
    }
  }
  return call_method(buffer, n.to_list, {});
}

// `if self._should_log_entry_in_buffer(record, <buffer>): <buffer>.add(record)`, with the
// buffer read where each of the two reads it: the rule (a caller's own, a buffer's to_list or
// a step's __le__ under this class's) may rebind the field or replace the instance dict, and
// then the record goes to the buffer that is there after the rule. When the rule is this
// class's own, it runs here without two method calls per record; `read_runs_code` says that
// reading the buffer may run code (a map's lookup), which may replace the rule's NaN test.
template <typename ReadBuffer>
void offer(PyObject* self, const qv::Fields& fields, PyObject* record, ReadBuffer read_buffer,
           bool read_runs_code = false) {
  auto own_skip = [&] {
    const py::object self_dict = fields.dict();
    return fields.own() && !dict_has(self_dict, n.should_skip);
  };
  const bool own = own_skip() && !dict_has(fields.dict(), n.should_log);
  bool admitted;
  if (own) {
    py::object buffer = read_buffer();
    qv::require_dict(record, "log_entry");
    if (read_runs_code && !own_skip()) {
      admitted = admits(self, record, buffer.ptr());
    } else {
      admitted = !skip_entry(record) && admits_list(record, buffer_list(buffer.ptr()));
    }
  } else {
    py::object rule = get(self, n.should_log);
    py::object buffer = read_buffer();
    admitted = callbacks::truth(call(rule, {record, buffer.ptr()}));
  }
  if (admitted) call_method(read_buffer(), n.add, {record});
}

py::object get_all_metrics(const qv::Args& a) {
  py::handle self = a[0];
  py::dict result;
  py::object train_logs = get(self, n.train_logs);
  result["train"] = call_method(train_logs, n.to_list, {});
  py::object eval_logs = get(self, n.eval_logs);
  result["eval"] = call_method(eval_logs, n.to_list, {});
  for (auto [key, field] : {std::pair{"gpu", n.gpu_logs}, std::pair{"layers", n.layer_logs}}) {
    py::dict lists;
    py::object items = call_method(get(self, field), n.items, {});
    for (py::handle pair : items) {
      py::object name = pair[py::int_(0)];
      py::object buffer = pair[py::int_(1)];
      lists[name] = call_method(buffer, n.to_list, {});
    }
    result[key] = lists;
  }
  return result;
}
constexpr qv::Entry get_all_metrics_entry = qv::entry<&get_all_metrics>("get_all_metrics");

// ---------------------------------------------------------------- training events

// on_train_begin(args, state, control, **kwargs)
py::object on_train_begin(const qv::Args& a) {
  PyObject* self = a.raw(0);
  PyObject* state = a.raw(2);
  if (!world_zero(state)) return py::none();
  if (!callbacks::truth(get(self, n.train_task))) {
    py::object max_steps = get(state, n.max_steps);
    py::object total = callbacks::truth(max_steps) ? max_steps : borrow(k.one);
    py::object add_task = get(get(self, n.progress), n.add_task);
    set(self, n.train_task, call(add_task, {n.training, total.ptr()}, k.kw_total));
  }
  py::object start = get(get(self, n.progress), n.start);
  call(start, {});
  return py::none();
}
constexpr qv::Entry on_train_begin_entry =
    qv::entry<&on_train_begin>("on_train_begin", callbacks::event_params);

// on_step_end(args, state, control, **kwargs)
py::object on_step_end(const qv::Args& a) {
  PyObject* self = a.raw(0);
  PyObject* state = a.raw(2);
  const qv::Fields state_fields(state, g_state_fields);
  if (!flag_true(state_fields.get(n.is_world_process_zero))) return py::none();
  const qv::Fields fields(self, g_self_fields);
  fields.set(n.current_step, state_fields.get(n.global_step));
  // The method before its arguments: reading the step may run code that replaces it.
  const qv::Method update(fields.get(n.progress), n.update);
  py::object task = fields.get(n.train_task);
  py::object step = state_fields.get(n.global_step);
  update({task.ptr(), step.ptr()}, k.kw_completed);
  return py::none();
}
constexpr qv::Entry on_step_end_entry =
    qv::entry<&on_step_end>("on_step_end", callbacks::event_params);

// The training record of a log event: the state's step and floating-point operations, the
// logged loss, epoch and learning rate, and the time.
py::object train_record(const qv::Fields& state_fields, PyObject* logs) {
  py::object step = state_fields.get(n.global_step);
  py::object loss = map_get(logs, n.loss, Py_None);
  py::object epoch = map_get(logs, n.epoch, Py_None);
  py::object learning_rate = map_get(logs, n.learning_rate, Py_None);
  py::object flos = state_fields.get(n.total_flos);
  py::object record = steal(PyDict_New());
  PyObject* keys[6] = {n.step, n.loss, n.epoch, n.learning_rate, n.flos, n.timestamp};
  py::object values[6] = {step, loss, epoch, learning_rate, flos, posix_now()};
  for (int i = 0; i < 6; ++i) {
    if (PyDict_SetItem(record.ptr(), keys[i], values[i].ptr()) < 0) throw py::error_already_set();
  }
  return record;
}

// step % every == 0. The remainder of Python's `%` is zero exactly when C's is, whatever
// the signs.
bool on_grid(const py::object& step, const py::object& every) {
  if (PyLong_CheckExact(step.ptr()) && PyLong_CheckExact(every.ptr())) {
    int o1 = 0, o2 = 0;
    const long long x = PyLong_AsLongLongAndOverflow(step.ptr(), &o1);
    const long long y = PyLong_AsLongLongAndOverflow(every.ptr(), &o2);
    if (!o1 && !o2 && y != 0) return y == -1 || x % y == 0;
  }
  py::object remainder = steal(PyNumber_Remainder(step.ptr(), every.ptr()));
  return qv::compare_items(remainder, k.zero, Py_EQ);
}

// Each GPU's statistics of this step, offered to that GPU's buffer.
void log_gpu_stats(PyObject* self, const qv::Fields& fields, const qv::Fields& state_fields) {
  py::object gpu_log = qv::global(n.log_gpu_utilization);
  py::object stats = call(gpu_log, {state_fields.get(n.global_step).ptr()});
  py::object pairs = call_method(stats, n.items, {});
  for (py::handle pair : pairs) {
    py::object gpu_id = pair[py::int_(0)];
    py::object gpu_record = pair[py::int_(1)];
    auto read_buffer = [&] {
      py::object gpu_logs = fields.get(n.gpu_logs);
      return steal(PyObject_GetItem(gpu_logs.ptr(), gpu_id.ptr()));
    };
    offer(self, fields, gpu_record.ptr(), read_buffer, true);
  }
}

// on_log(args, state, control, logs=None, **kwargs)
py::object on_log(const qv::Args& a) {
  PyObject* self = a.raw(0);
  PyObject* state = a.raw(2);
  PyObject* logs = a.raw(4);
  const qv::Fields state_fields(state, g_state_fields);
  if (!flag_true(state_fields.get(n.is_world_process_zero))) return py::none();
  if (logs == Py_None) return py::none();
  if (PyDict_CheckExact(logs) ? PyDict_GET_SIZE(logs) == 0 : !callbacks::truth(logs))
    return py::none();
  // The verdict is copied out of the lookup: calls out may re-enter and judge other types.
  const qv::Fields fields(self, g_self_fields);

  py::object shown_loss = map_get(logs, n.loss, Py_None, true);
  py::object record = train_record(state_fields, logs);
  offer(self, fields, record.ptr(), [&] { return fields.get(n.train_logs); });

  py::object gpu_step = state_fields.get(n.global_step);
  py::object every = fields.get(n.log_gpu_every);
  if (on_grid(gpu_step, every)) log_gpu_stats(self, fields, state_fields);

  if (shown_loss.is_none() || is_float_nan(shown_loss.ptr())) return py::none();
  const qv::Method update(fields.get(n.progress), n.update);
  py::object task = fields.get(n.train_task);
  py::object text = steal(PyObject_Format(shown_loss.ptr(), n.loss_format));
  update({task.ptr(), text.ptr()}, k.kw_current_loss);
  return py::none();
}
constexpr qv::Entry on_log_entry = qv::entry<&on_log>(
    "on_log", [] { return callbacks::event_params_with({qv::arg("logs", py::none())}); });

// on_train_end(args, state, control, **kwargs)
py::object on_train_end(const qv::Args& a) {
  PyObject* self = a.raw(0);
  if (!world_zero(a.raw(2))) return py::none();
  py::object task = get(self, n.train_task);
  if (callbacks::truth(task)) {
    py::object remove = get(get(self, n.progress), n.remove_task);
    call(remove, {get(self, n.train_task).ptr()});
  }
  return py::none();
}
constexpr qv::Entry on_train_end_entry =
    qv::entry<&on_train_end>("on_train_end", callbacks::event_params);

// ---------------------------------------------------------------- evaluation events

// on_prediction_step(args, state, control, loader=None, **kwargs). The trainer hands the
// evaluation loader over as the keyword eval_dataloader; `loader` is taken when given.
py::object on_prediction_step(const qv::Args& a) {
  PyObject* self = a.raw(0);
  PyObject* state = a.raw(2);
  if (!world_zero(state)) return py::none();
  if (!callbacks::truth(get(self, n.eval_task)) &&
      callbacks::truth(get(state, n.is_local_process_zero))) {
    py::object loader = borrow(a.raw(4));
    if (loader.is_none()) {
      PyObject* given = PyDict_GetItemWithError(a.raw(5), n.eval_dataloader);
      if (given == nullptr && PyErr_Occurred()) throw py::error_already_set();
      if (given != nullptr) loader = borrow(given);
    }
    py::object total = borrow(k.one);
    if (!loader.is_none() && callbacks::truth(loader)) {
      const Py_ssize_t size = PyObject_Length(loader.ptr());
      if (size < 0) throw py::error_already_set();
      total = steal(PyLong_FromSsize_t(size));
    }
    py::object add_task = get(get(self, n.progress), n.add_task);
    set(self, n.eval_task, call(add_task, {n.evaluating, total.ptr()}, k.kw_total));
  }
  if (callbacks::truth(get(self, n.eval_task))) {
    py::object update = get(get(self, n.progress), n.update);
    call(update, {get(self, n.eval_task).ptr(), k.one}, k.kw_advance);
  }
  return py::none();
}
constexpr qv::Entry on_prediction_step_entry = qv::entry<&on_prediction_step>(
    "on_prediction_step",
    [] { return callbacks::event_params_with({qv::arg("loader", py::none())}); });

// rich markup of our own around outside text, which must stay literal: a metric named
// "[/red]" would otherwise close a tag that was never opened and abort the training.
py::object escaped(py::handle text) { return call(py::handle(g_escape), {text.ptr()}); }

// on_evaluate(args, state, control, metrics, **kwargs)
py::object on_evaluate(const qv::Args& a) {
  PyObject* self = a.raw(0);
  PyObject* state = a.raw(2);
  PyObject* metrics = a.raw(4);
  if (!world_zero(state)) return py::none();
  if (callbacks::truth(get(self, n.eval_task))) {
    py::object remove = get(get(self, n.progress), n.remove_task);
    call(remove, {get(self, n.eval_task).ptr()});
    set(self, n.eval_task, py::none());
  }

  py::object record = steal(PyDict_New());
  py::object step = get(state, n.global_step);
  if (PyDict_SetItem(record.ptr(), n.step, step.ptr()) < 0) throw py::error_already_set();
  for (PyObject* key :
       {n.eval_loss, n.eval_runtime, n.eval_samples_per_second, n.eval_steps_per_second, n.epoch}) {
    py::object value = map_get(metrics, key, Py_None, true);
    if (PyDict_SetItem(record.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
  }
  if (PyDict_SetItem(record.ptr(), n.timestamp, posix_now().ptr()) < 0)
    throw py::error_already_set();
  const qv::Fields fields(self, g_self_fields);
  offer(self, fields, record.ptr(), [&] { return fields.get(n.eval_logs); });

  if (callbacks::truth(get(self, n.console))) {
    py::list lines;
    py::object pairs = call_method(metrics, n.items, {});
    for (py::handle pair : pairs) {
      py::object name = callbacks::text_of(pair[py::int_(0)]);
      py::object value = callbacks::text_of(pair[py::int_(1)]);
      lines.append(py::str("[bold]") + escaped(name) + py::str("[/bold]: ") + escaped(value));
    }
    py::object content = py::str("\n").attr("join")(lines);
    py::object title = py::str("Evaluation Results (Step ") +
                       callbacks::text_of(get(state, n.global_step)) + py::str(")");
    py::object panel_type = qv::global("Panel");
    py::object panel = call(panel_type, {content.ptr(), title.ptr(), n.yellow}, k.kw_panel);
    py::object print = get(get(self, n.console), n.print);
    call(print, {panel.ptr()});
  }
  return py::none();
}
constexpr qv::Entry on_evaluate_entry = qv::entry<&on_evaluate>(
    "on_evaluate", [] { return callbacks::event_params_with({qv::arg("metrics")}); });

// ---------------------------------------------------------------- checkpoint callback

void checkpoint_init(py::object self, py::object client, py::object adapter, py::object recipe_id,
                     py::object recipe_revision, py::object stats_callback, py::object output_dir,
                     py::object upload_interval_minutes) {
  callbacks::checkpoint_init(g_checkpoint_class, self,
                             {client, adapter, recipe_id, recipe_revision, stats_callback,
                              output_dir, upload_interval_minutes});
}
constexpr qv::Entry checkpoint_init_entry =
    qv::entry<&checkpoint_init>("__init__", [] { return callbacks::checkpoint_params(); });

// The failed-state save; a failure of it is dropped without a message.
void trigger_final_upload_on_error(py::object self, py::object state) {
  qv::guard(
      [&] {
        py::object save = self.attr("save_and_upload");
        save(state, py::arg("failed_upload") = true);
      },
      [](const py::error_already_set&) {});
}
constexpr qv::Entry trigger_final_upload_entry = qv::entry<&trigger_final_upload_on_error>(
    "trigger_final_upload_on_error", [] { return qv::Params{qv::arg("state")}; });

const char* kStatsDoc =
    "Collects training, evaluation, GPU usage, and (optionally) layer stats in adaptive log "
    "buffers.\nDisplays a progress bar showing training progress and loss.\nAll timestamps are "
    "in UTC.";

}  // namespace

PYBIND11_MODULE(statistic, m) {
  qv::bind_module(m);
  load_state(m);
  py::tuple bases = py::make_tuple(m.attr("TrainerCallback"));
  own_class_made(qv::ClassBuilder(m, "StatisticsCollectionCallback", bases, kStatsDoc)
                     .def(stats_init_entry)
                     .def(skip_rule_entry)
                     .def(admit_rule_entry)
                     .def(get_all_metrics_entry)
                     .def(on_train_begin_entry)
                     .def(on_step_end_entry)
                     .def(on_log_entry)
                     .def(on_train_end_entry)
                     .def(on_prediction_step_entry)
                     .def(on_evaluate_entry)
                     .finish());
  g_checkpoint_class = qv::ClassBuilder(m, "CheckpointAndUploadCallback", bases)
                           .def(checkpoint_init_entry)
                           .def(callbacks::update_meta_entry)
                           .def(callbacks::upload_entry)
                           .def(callbacks::save_entry)
                           .def(trigger_final_upload_entry)
                           .finish()
                           .release()
                           .ptr();
}
