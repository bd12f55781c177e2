/*
 * Implements the operations the hook-based scorers share, on state that load_names fills and every
 * later call reads: the interned names and the non_blocking keyword tuple. hooked_data_pass drives
 * the main path. It calls self.register_hooks, takes the device of the model's first parameter,
 * and runs progress_loop over the loader with either the given work or run_model. It logs a caught
 * error after the pass's prefix and calls self.remove_hooks last. run_model moves the batch's
 * tensors to the device in place, then calls the model with a keyword copy of the batch. Module
 * globals such as logger, torch and the rich column types are looked up at each call, so
 * load_hooked_module must have run first.
 */
#include "common.hpp"

#include <climits>

namespace scorer {

Names names;
// Stays null until load_names runs; move_to_device passes it as the keyword names of its to()
// call.
PyObject* kw_non_blocking = nullptr;

void load_names() {
  names.load();
  kw_non_blocking = qv::keyword_names({"non_blocking"});
}

void bind_progress_columns(py::module_ m) {
  for (const char* name :
       {"Progress", "TextColumn", "BarColumn", "TaskProgressColumn", "TimeRemainingColumn"}) {
    m.attr(name) = qv::import_from("rich.progress", name);
  }
}

namespace {

// logging.basicConfig(level=logging.INFO) and the module's `logger`.
void configure_logging(py::module_ m) {
  py::module_ logging = py::module_::import("logging");
  m.attr("logging") = logging;
  py::object basic_config = logging.attr("basicConfig");
  basic_config(py::arg("level") = logging.attr("INFO"));
  py::object get_logger = logging.attr("getLogger");
  // The logger is named after the module's own __name__.
  m.attr("logger") = get_logger(m.attr("__name__"));
}

}  // namespace

void load_hooked_module(py::module_ m, std::initializer_list<qv::Import> extra) {
  load_names();
  m.attr("torch") = py::module_::import("torch");
  for (const char* name : {"List", "Dict", "Any", "Tuple"}) {
    m.attr(name) = qv::import_from("typing", name);
  }
  bind_progress_columns(m);
  m.attr("nn") = py::module_::import("torch.nn");
  qv::bind_imports(m, extra);
  configure_logging(m);
}

namespace {

// logger.error(prefix + text), through the module's `logger` as it is at the call.
void log_error(const char* prefix, py::handle text) {
  // Looked up at each call, so a logger rebound on the module after load is the one used.
  py::object logger = qv::global("logger");
  py::object message = steal(PyUnicode_Concat(py::str(prefix).ptr(), text.ptr()));
  call_method(logger, names.error, message);
}

// The device of the model's first parameter; StopIteration for a model without any.
py::object first_parameter_device(py::handle self) {
  py::object model = get(self, names.model);
  py::object params = call_method(model, names.parameters);
  py::object iter = steal(PyObject_GetIter(params.ptr()));
  PyObject* first = PyIter_Next(iter.ptr());
  // PyIter_Next returns null both at exhaustion and on error; only the no-error case becomes
  // StopIteration, so an iterator's own error passes through unchanged.
  if (first == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    throw py::error_already_set();
  }
  return get(py::reinterpret_steal<py::object>(first), names.device);
}

}  // namespace

py::object get_module(py::object self, py::object name) {
  qv::require_str(name, "name");
  // A split with no limit: "encoder.layers.0" gives three attribute lookups starting from
  // self.model, the last with the name "0".
  py::object parts = steal(PyUnicode_Split(name.ptr(), py::str(".").ptr(), -1));
  py::object current = get(self, names.model);
  // A missing part ends the walk with AttributeError, which register_hooks treats as a skipped
  // layer.
  for (py::handle part : parts) current = steal(PyObject_GetAttr(current.ptr(), part.ptr()));
  return current;
}

void register_hooks(py::handle self, PyObject* installer) {
  py::object layers = get(self, names.selected_layers);
  py::object iter = steal(PyObject_GetIter(layers.ptr()));
  while (PyObject* raw = PyIter_Next(iter.ptr())) {
    py::object layer_name = py::reinterpret_steal<py::object>(raw);
    try {
      // Goes through self._get_module, so a method rebound on the instance or class is the one
      // used.
      py::object module = call_method(self, names.get_module, layer_name);
      call_method(self, installer, module, layer_name);
    } catch (py::error_already_set& e) {
      // Any other error type propagates and leaves the remaining layers without hooks.
      if (!e.matches(PyExc_AttributeError)) throw;
      qv::Handling handling(e);
      py::object text = qv::text_of(layer_name);
      text = steal(PyUnicode_Concat(text.ptr(), py::str(": ").ptr()));
      text = steal(PyUnicode_Concat(text.ptr(), qv::error_text(e).ptr()));
      // Gives a line like "Error registering hook for layer1: <error text>", and the loop goes on
      // with the next layer.
      log_error("Error registering hook for ", text);
    }
  }
  // The loop also ends on an iteration error; this tells that apart from plain exhaustion.
  if (PyErr_Occurred()) throw py::error_already_set();
}

void keep_hook(py::handle self, py::handle handle) {
  py::object hooks = get(self, names.hooks);
  call_method(hooks, names.append, handle);
}

void remove_hooks(py::handle self) {
  py::object hooks = get(self, names.hooks);
  py::object iter = steal(PyObject_GetIter(hooks.ptr()));
  while (PyObject* raw = PyIter_Next(iter.ptr())) {
    py::object handle = py::reinterpret_steal<py::object>(raw);
    call_method(handle, names.remove);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  // Cleared only after every remove() succeeded, so a failure leaves the list, already-removed
  // handles included, as it was.
  call_method(hooks, names.clear);
}

void move_to_device(py::handle batch, py::handle device) {
  py::object tensor_type = get(qv::global("torch"), names.tensor);
  py::object items = call_method(batch, names.items);
  py::object iter = steal(PyObject_GetIter(items.ptr()));
  while (PyObject* raw = PyIter_Next(iter.ptr())) {
    py::object item = py::reinterpret_steal<py::object>(raw);
    auto [key, value] = qv::unpack<2>(item);
    // Non-tensor values, such as lists or strings, stay in the map unchanged.
    if (!qv::is_instance(value, tensor_type)) continue;
    // Calls value.to(device, non_blocking=True), then writes the result back under the same key of
    // the caller's map.
    py::object moved = call_method(value, names.to, {device.ptr(), Py_True}, kw_non_blocking);
    if (PyObject_SetItem(batch.ptr(), key.ptr(), moved.ptr()) < 0) throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

py::object keyword_copy(py::handle batch) {
  // An exact dict is copied directly; subclasses and other mappings are merged key by key, later
  // keys overriding.
  if (PyDict_CheckExact(batch.ptr())) return steal(PyDict_Copy(batch.ptr()));
  py::object copy = steal(PyDict_New());
  if (PyDict_Merge(copy.ptr(), batch.ptr(), 1) < 0) throw py::error_already_set();
  return copy;
}

py::object make_progress() {
  // Evaluated in the order the call expression is: the callee, then each column.
  py::object progress_type = qv::global("Progress");
  py::object text_column = qv::global("TextColumn");
  py::object description_column = text_column("[progress.description]{task.description}");
  py::object bar_type = qv::global("BarColumn");
  py::object bar = bar_type();
  py::object percent_type = qv::global("TaskProgressColumn");
  py::object percent = percent_type();
  py::object remaining_type = qv::global("TimeRemainingColumn");
  py::object remaining = remaining_type();
  return progress_type(description_column, bar, percent, remaining);
}

void progress_loop(py::handle loader, py::handle num_samples, const char* description,
                   const std::function<void(py::handle)>& work) {
  py::object progress = make_progress();

  // The count is compared as Python ints compare; a bound outside the native range
  // either never stops the loop or stops it at once.
  int overflow = 0;
  long long limit = PyLong_AsLongLongAndOverflow(num_samples.ptr(), &overflow);
  if (limit == -1 && PyErr_Occurred()) throw py::error_already_set();
  // E.g. num_samples = 2**70 gives limit LLONG_MAX, and -2**70 gives LLONG_MIN, so the first drawn
  // item already meets it.
  if (overflow > 0) limit = LLONG_MAX;
  if (overflow < 0) limit = LLONG_MIN;

  qv::with_block(progress, [&](py::object bar_display) {
    py::object add_task = get(bar_display, names.add_task);
    // The display's total is the original Python object, not the clamped limit.
    py::object task = add_task(py::str(description), py::arg("total") = num_samples);
    long long processed = 0;
    py::object iter = steal(PyObject_GetIter(loader.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
      py::object batch = py::reinterpret_steal<py::object>(raw);
      // Checked after an item is drawn: with limit 50 and a longer loader, a 51st item is drawn
      // and dropped; processed counts loader items, not rows inside them.
      if (processed >= limit) break;
      work(batch);
      ++processed;
      py::object update = get(bar_display, names.update);
      update(task, py::arg("advance") = 1);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  });
}

py::object run_model(py::handle self, py::handle batch, py::handle device, Gradients gradients) {
  move_to_device(batch, device);
  // The with-block's entered value is ignored.
  auto call = [&](py::object) {
    py::object model = get(self, names.model);
    py::object kwargs = keyword_copy(batch);
    // No positional arguments; the batch map supplies everything as keywords.
    return steal(PyObject_Call(model.ptr(), py::tuple().ptr(), kwargs.ptr()));
  };
  // Recorded runs with no context manager at all.
  if (gradients == Gradients::Recorded) return call(py::none());
  py::object no_grad = call_method(qv::global("torch"), names.no_grad);
  return qv::with_block(no_grad, call);
}

void hooked_data_pass(py::handle self, py::handle loader, py::handle num_samples,
                      const DataPass& pass, const BatchWork& work) {
  // Checked before anything else, so a non-integer count installs no hooks.
  qv::require_int(num_samples, "num_samples");
  call_method(self, names.register_hooks);
  py::object device = first_parameter_device(self);

  // try: the loop / except Exception as e: log it; raise / finally: self.remove_hooks()
  qv::finally(
      [&] {
        qv::guard(
            [&] {
              progress_loop(loader, num_samples, pass.description, [&](py::handle batch) {
                // An empty std::function selects run_model with the pass's gradient mode.
                if (work) {
                  work(batch, device);
                } else {
                  run_model(self, batch, device, pass.gradients);
                }
              });
            },
            [&](py::error_already_set& e) {
              log_error(pass.error_prefix, qv::error_text(e));
              // Rethrown after the log line, so the caller receives the same Python exception.
              throw e;
            });
      },
      [&] { call_method(self, names.remove_hooks); });
}

}  // namespace scorer
