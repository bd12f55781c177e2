// EmpiricalRankEstimator4Bit: hooks selected layers of a model, runs batches through it
// without gradients while the hooks stream per-feature statistics of the layers' outputs
// (stats.cpp), and turns the statistics into a recommended adapter rank (report.cpp).
#include <climits>
#include <optional>
#include <utility>

#include "spanmere.hpp"

namespace spanmere {

Names names;

namespace {

PyObject* g_partial = nullptr;  // functools.partial, binding hook_fn to a layer

py::object global(const char* name) { return qv::global(name); }

py::object make_column(const char* cls) { return global(cls)(); }

void log_error(py::handle message) {
  py::object logger = global("logger");
  py::object error = logger.attr("error");
  error(message);
}

py::object concat(py::handle a, py::handle b) { return steal(PyUnicode_Concat(a.ptr(), b.ptr())); }

void estimator_init(py::object self, py::object model, py::object selected_layers,
                    py::object min_rank, py::object max_rank, py::object max_activations,
                    py::object accum_dtype) {
  qv::require_list(selected_layers, "selected_layers");
  qv::require_int(min_rank, "min_rank");
  qv::require_int(max_rank, "max_rank");
  qv::require_int(max_activations, "max_activations");
  self.attr("model") = model;
  self.attr("selected_layers") = selected_layers;
  self.attr("min_rank") = min_rank;
  self.attr("max_rank") = max_rank;
  self.attr("max_activations") = max_activations;
  self.attr("accum_dtype") = accum_dtype;
  self.attr("online_stats") = py::dict();
  self.attr("hooks") = py::list();
}

py::object get_module(py::object self, py::object name) {
  qv::require_str(name, "name");
  py::object current = self.attr("model");
  py::str dot(".");
  py::object parts = steal(PyUnicode_Split(name.ptr(), dot.ptr(), -1));
  for (py::handle part : parts) current = steal(PyObject_GetAttr(current.ptr(), part.ptr()));
  return current;
}

void register_hook(py::object self, py::object module, py::object layer_name) {
  qv::require_str(layer_name, "layer_name");
  PyObject* argv[] = {hook_fn_object().ptr(), self.ptr(), layer_name.ptr()};
  py::object hook = steal(PyObject_Vectorcall(g_partial, argv, 3, nullptr));
  py::object register_forward_hook = module.attr("register_forward_hook");
  py::object handle = register_forward_hook(hook);
  py::object hooks = self.attr("hooks");
  hooks.attr("append")(handle);
}

void register_hooks(py::object self) {
  py::object layers = self.attr("selected_layers");
  for (py::handle layer_name : layers) {
    try {
      py::object lookup = self.attr("_get_module");
      py::object module = lookup(layer_name);
      py::object install = self.attr("_register_hooks");
      install(module, layer_name);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_AttributeError)) throw;
      qv::Handling handling(e);
      py::str prefix("Error registering hook for ");
      py::object path = steal(PyObject_Format(layer_name.ptr(), nullptr));
      py::object text = concat(concat(concat(prefix, path), py::str(": ")), qv::error_text(e));
      log_error(text);
    }
  }
}

void remove_hooks(py::object self) {
  py::object hooks = self.attr("hooks");
  for (py::handle handle : hooks) handle.attr("remove")();
  hooks.attr("clear")();
}

// A count of Python integers as a machine integer, saturated: only comparisons with a
// count of batches are made with it.
long long saturated(py::handle value) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0) return LLONG_MAX;
  if (overflow < 0) return LLONG_MIN;
  return v;
}

// Every tensor of the batch, in place, on the model's device.
void move_batch(py::handle batch, py::handle device) {
  py::object tensor_type = get(global("torch"), names.tensor_name);
  py::object items = call_method(batch, names.items);
  py::object it = steal(PyObject_GetIter(items.ptr()));
  while (PyObject* item = PyIter_Next(it.ptr())) {
    py::object pair = steal(item);
    py::object entry[2];
    unpack(pair, entry, 2);
    if (!qv::is_instance(entry[1], tensor_type)) continue;
    py::object moved = call_method_kw(entry[1], names.to, names.kw_non_blocking, Py_True, device);
    if (PyObject_SetItem(batch.ptr(), entry[0].ptr(), moved.ptr()) < 0) {
      throw py::error_already_set();
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

void run_batches(py::handle self, py::handle loader, py::handle num_samples, py::handle device,
                 py::handle progress) {
  py::object add_task = get(progress, names.add_task);
  py::str description("[cyan]Collecting activation patterns...");
  PyObject* task_args[] = {description.ptr(), num_samples.ptr()};
  py::object task = steal(PyObject_Vectorcall(add_task.ptr(), task_args, 1, names.kw_total));
  const long long limit = saturated(num_samples);
  long long processed = 0;
  py::object it = steal(PyObject_GetIter(loader.ptr()));
  while (PyObject* item = PyIter_Next(it.ptr())) {
    py::object batch = steal(item);
    // Tested after the draw: a longer loader gives one batch more, which is dropped.
    if (processed >= limit) break;
    move_batch(batch, device);
    py::object no_grad = call_method(global("torch"), names.no_grad);
    qv::with_block(no_grad, [&](py::object) -> py::object {
      py::object model = get(self, names.model);
      py::object kwargs = global("dict")(batch);
      py::tuple none;
      return steal(PyObject_Call(model.ptr(), none.ptr(), kwargs.ptr()));
    });
    ++processed;
    call_method_kw(progress, names.update, names.kw_advance, names.one, task);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

py::object process_data(const qv::Args& a) {
  py::handle self = a[0], loader = a[1], num_samples = a[2];
  qv::require_int(num_samples, "num_samples");
  call_method(self, names.register_hooks);
  py::object parameters = call_method(get(self, names.model), names.parameters);
  py::object first = global("next")(parameters);
  py::object device = first.attr("device");

  try {
    py::object display = make_progress();
    qv::with_block(display, [&](py::object progress) -> py::object {
      run_batches(self, loader, num_samples, device, progress);
      return py::none();
    });
  } catch (...) {
    qv::set_error_from_current_exception();
    py::error_already_set error;
    std::optional<py::error_already_set> replaced;  // an error of the handler itself
    if (qv::is_ordinary(error)) {
      qv::Handling handling(error);
      try {
        py::str prefix("Error during data processing: ");
        log_error(concat(prefix, qv::error_text(error)));
      } catch (...) {
        qv::set_error_from_current_exception();
        replaced.emplace();
      }
    }
    py::error_already_set& leaving = replaced ? *replaced : error;
    {
      // Hooks go whatever happened; an error here carries the one that was leaving.
      qv::Handling handling(leaving);
      call_method(self, names.remove_hooks);
    }
    throw leaving;
  }
  call_method(self, names.remove_hooks);
  return py::none();
}

}  // namespace

py::object make_progress() {
  py::object progress = global("Progress");
  py::object text_column = global("TextColumn");
  py::object description = text_column(py::str("[progress.description]{task.description}"));
  py::object bar = make_column("BarColumn");
  py::object percentage = make_column("TaskProgressColumn");
  py::object remaining = make_column("TimeRemainingColumn");
  return progress(description, bar, percentage, remaining);
}

namespace {

void fill_names(py::handle torch) {
  auto kw = [](const char* name) {
    return py::make_tuple(py::handle(qv::intern(name))).release().ptr();
  };
  names.count = qv::intern("count");
  names.mean = qv::intern("mean");
  names.m2_diag = qv::intern("M2_diag");
  names.online_stats = qv::intern("online_stats");
  names.max_activations = qv::intern("max_activations");
  names.accum_dtype = qv::intern("accum_dtype");
  names.update_online_stats = qv::intern("_update_online_stats");
  names.update_stats_diag = qv::intern("update_stats_diag");
  names.size = qv::intern("size");
  names.to = qv::intern("to");
  names.detach = qv::intern("detach");
  names.float_ = qv::intern("float");
  names.new_zeros = qv::intern("new_zeros");
  names.new_empty = qv::intern("new_empty");
  names.ndim = qv::intern("ndim");
  names.shape = qv::intern("shape");
  names.reshape = qv::intern("reshape");
  names.dtype = qv::intern("dtype");
  names.requires_grad = qv::intern("requires_grad");
  names.no_grad = qv::intern("no_grad");
  names.randperm = qv::intern("randperm");
  names.sum = qv::intern("sum");
  names.item = qv::intern("item");
  names.items = qv::intern("items");
  names.update = qv::intern("update");
  names.add_task = qv::intern("add_task");
  names.model = qv::intern("model");
  names.parameters = qv::intern("parameters");
  names.register_hooks = qv::intern("register_hooks");
  names.remove_hooks = qv::intern("remove_hooks");
  names.analyze_online_stats = qv::intern("_analyze_online_stats");
  names.tensor_name = qv::intern("Tensor");
  names.float32 = py::object(torch.attr("float32")).release().ptr();
  names.float64 = py::object(torch.attr("float64")).release().ptr();
  names.torch = py::reinterpret_borrow<py::object>(torch).release().ptr();
  // The keyword names of a vectorcall must be interned like any identifier.
  names.kw_dim = kw("dim");
  names.kw_non_blocking = kw("non_blocking");
  names.kw_advance = kw("advance");
  names.kw_total = kw("total");
  names.kw_completed = kw("completed");
  names.zero = py::int_(0).release().ptr();
  names.one = py::int_(1).release().ptr();
  names.two = py::int_(2).release().ptr();
  names.minus_one = py::int_(-1).release().ptr();
}

}  // namespace

}  // namespace spanmere

PYBIND11_MODULE(spanmere, m) {
  using namespace spanmere;
  qv::bind_module(m);
  qv::bind_torch();
  // The names the module works with, bound here and looked up when used, so callers and
  // tests can replace them.
  py::object torch = py::module_::import("torch");
  m.attr("torch") = torch;
  m.attr("nn") = py::module_::import("torch.nn");
  for (const char* name : {"List", "Dict", "Optional", "Any", "Tuple"}) {
    m.attr(name) = qv::import_from("typing", name);
  }
  m.attr("np") = py::module_::import("numpy");
  py::object logging = py::module_::import("logging");
  m.attr("logging") = logging;
  for (const char* name :
       {"Progress", "TextColumn", "BarColumn", "TaskProgressColumn", "TimeRemainingColumn"}) {
    m.attr(name) = qv::import_from("rich.progress", name);
  }
  py::object basic_config = logging.attr("basicConfig");
  basic_config(py::arg("level") = logging.attr("INFO"));
  py::object get_logger = logging.attr("getLogger");
  m.attr("logger") = get_logger(m.attr("__name__"));

  fill_names(torch);
  g_partial = qv::import_from("functools", "partial").release().ptr();

  define_statistics(m);
  qv::ClassBuilder(m, "EmpiricalRankEstimator4Bit", py::make_tuple(),
                   "Empirical estimate of the LoRA rank that the selected layers of a model need,\n"
                   "from their activation patterns.\n\n"
                   "The statistics are gathered online, batch by batch, and only the per-feature\n"
                   "variances are tracked (a diagonal approximation of the covariance), so the\n"
                   "activations themselves are never held in memory.")
      .def<&estimator_init>(
          "__init__",
          {qv::arg("model"), qv::arg("selected_layers"), qv::arg("min_rank", py::int_(4)),
           qv::arg("max_rank", py::int_(128)), qv::arg("max_activations", py::int_(10000)),
           qv::arg("accum_dtype", torch.attr("float32"))})
      .def<&get_module>("_get_module", {qv::arg("name")},
                        "Retrieve the module recursively by its name.")
      .def("_update_online_stats", &update_online_stats, {qv::arg("layer_name"), qv::arg("x")},
           "Update the online statistics (mean and diagonal covariance accumulator)\n"
           "for the given layer based on a new batch x.")
      .def<&register_hook>("_register_hooks", {qv::arg("module"), qv::arg("layer_name")})
      .def<&register_hooks>("register_hooks", {}, "Register hooks for all selected layers.")
      .def<&remove_hooks>("remove_hooks", {}, "Remove all registered hooks.")
      .def("process_data", &process_data, {qv::arg("loader"), qv::arg("num_samples")})
      .def("_analyze_online_stats", &analyze_online_stats,
           {qv::arg("stats"), qv::arg("eps", py::float_(1e-8))})
      .def("estimate_rank", &estimate_rank, {},
           "Estimate the required rank based on the online collected activation patterns.\n"
           "Returns both per-layer statistics and global metrics.")
      .finish();
}
