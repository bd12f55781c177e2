// ForwardOnlyLayerSelector: scores layers from forward passes alone. A forward hook keeps
// each selected layer's first input, its output and its attention weights for the current
// batch; three metrics per batch (cosine change, attention focus, noise sensitivity) are
// weighted into a running sum per layer whose mean is the layer's "sensitivity".
//
// The hook is registered with the call's keyword arguments: current transformers layers
// (attention blocks above all) are called with keywords only, and their input is then
// the keyword that binds the forward's first parameter.
#include "common.hpp"
#include "demo.hpp"

namespace {

using scorer::get;
using scorer::names;
using scorer::steal;

PyObject* s_metric_accum = nullptr;
PyObject* s_metric_counts = nullptr;
PyObject* s_layer_scores = nullptr;
PyObject* s_layer_activations = nullptr;
PyObject* s_layer_attentions = nullptr;
PyObject* s_noise_std = nullptr;
PyObject* s_alpha = nullptr;
PyObject* s_beta = nullptr;
PyObject* s_gamma = nullptr;
PyObject* s_input = nullptr;
PyObject* s_output = nullptr;
PyObject* s_detach = nullptr;
PyObject* s_get = nullptr;
PyObject* s_register_forward_hook = nullptr;
PyObject* s_register_hook_method = nullptr;
PyObject* s_process_batch = nullptr;
PyObject* s_cosine = nullptr;
PyObject* s_attention = nullptr;
PyObject* s_noise = nullptr;
PyObject* g_hook = nullptr;

// x.detach().to(dtype)
py::object detached_as(py::handle x, py::handle dtype) {
  py::object d = qv::call_method(x, s_detach);
  return qv::call_method(d, names.to, dtype);
}

py::object index(py::handle obj, Py_ssize_t i) {
  return steal(PyObject_GetItem(obj.ptr(), py::int_(i).ptr()));
}

double as_double(py::handle value) {
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// tensor.item() as a host double.
double item(py::handle tensor) {
  py::object value = tensor.attr("item")();
  return as_double(value);
}

// ---------------------------------------------------------------- construction and hooks

void selector_init(py::object self, py::object model, py::object selected_layers,
                   py::object batch_size, py::object accum_dtype) {
  qv::require_list(selected_layers, "selected_layers");
  qv::require_int(batch_size, "batch_size");
  py::dict accum, counts;
  for (py::handle layer : selected_layers) accum[layer] = py::float_(0.0);
  for (py::handle layer : selected_layers) counts[layer] = py::int_(0);
  scorer::set(self, names.model, model);
  scorer::set(self, names.selected_layers, selected_layers);
  self.attr("batch_size") = batch_size;
  scorer::set(self, names.accum_dtype, accum_dtype);
  scorer::set(self, s_metric_accum, accum);
  scorer::set(self, s_metric_counts, counts);
  scorer::set(self, s_layer_scores, py::dict());
  scorer::set(self, s_layer_activations, py::dict());
  scorer::set(self, s_layer_attentions, py::dict());
  scorer::set(self, names.hooks, py::list());
  scorer::set(self, s_noise_std, py::float_(0.01));
  scorer::set(self, s_alpha, py::float_(0.5));
  scorer::set(self, s_beta, py::float_(0.3));
  scorer::set(self, s_gamma, py::float_(0.2));
}

// Name of the first parameter of module.forward that a keyword can bind, or None.
py::object first_parameter(py::handle module) {
  py::object forward = qv::optional_attr(module, "forward");
  if (!forward) return py::none();
  py::object signature_fn = py::module_::import("inspect").attr("signature");
  py::object signature;
  try {
    signature = signature_fn(forward);
  } catch (py::error_already_set& e) {
    // Callables without a signature: the first keyword argument stands in for it.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    return py::none();
  }
  py::object parameter_type = py::module_::import("inspect").attr("Parameter");
  for (py::handle p : signature.attr("parameters").attr("values")()) {
    py::object kind = p.attr("kind");
    if (kind.is(parameter_type.attr("POSITIONAL_ONLY")) ||
        kind.is(parameter_type.attr("VAR_POSITIONAL")) ||
        kind.is(parameter_type.attr("VAR_KEYWORD"))) {
      return py::none();
    }
    return p.attr("name");
  }
  return py::none();
}

// The layer's first input: the first positional argument, else the keyword that binds
// the forward's first parameter, else the first keyword argument.
py::object first_input(py::handle inp, py::handle kwargs, py::handle first_name) {
  if (PyTuple_GET_SIZE(inp.ptr()) > 0) return index(inp, 0);
  if (PyDict_Check(kwargs.ptr()) && PyDict_GET_SIZE(kwargs.ptr()) > 0) {
    if (!first_name.is_none()) {
      PyObject* value = PyDict_GetItemWithError(kwargs.ptr(), first_name.ptr());
      if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    PyDict_Next(kwargs.ptr(), &pos, &key, &value);
    return py::reinterpret_borrow<py::object>(value);
  }
  return index(inp, 0);  // the interpreter's IndexError for a call without arguments
}

py::object capture_hook(const qv::Args& a) {
  PyObject* bound = a.raw(0);
  // The state this hook was bound to; the unbound function can be reached from Python.
  if (!PyTuple_CheckExact(bound) || PyTuple_GET_SIZE(bound) != 3) {
    qv::raise(PyExc_TypeError, "hook must be bound to its selector and layer");
  }
  py::handle inp = a[2];
  py::handle kwargs = a[3];
  py::handle out = a[4];
  qv::require_tuple(inp, "inp");
  py::handle self = PyTuple_GET_ITEM(bound, 0);
  py::handle layer_name = PyTuple_GET_ITEM(bound, 1);
  py::handle first_name = PyTuple_GET_ITEM(bound, 2);

  py::object dtype = get(self, names.accum_dtype);
  py::object input = detached_as(first_input(inp, kwargs, first_name), dtype);
  py::object tensor_type = get(qv::global("torch"), names.tensor);
  dtype = get(self, names.accum_dtype);
  py::object output = qv::is_instance(out, tensor_type) ? detached_as(out, dtype)
                                                        : detached_as(index(out, 0), dtype);
  py::dict record;
  record[s_input] = input;
  record[s_output] = output;
  py::object activations = get(self, s_layer_activations);
  if (PyObject_SetItem(activations.ptr(), layer_name.ptr(), record.ptr()) < 0) {
    throw py::error_already_set();
  }
  py::object attention = py::none();
  if (PyTuple_Check(out.ptr()) || PyList_Check(out.ptr())) {
    Py_ssize_t length = PyObject_Length(out.ptr());
    if (length < 0) throw py::error_already_set();
    if (length > 1) attention = index(out, 1);
  }
  py::object attentions = get(self, s_layer_attentions);
  if (PyObject_SetItem(attentions.ptr(), layer_name.ptr(), attention.ptr()) < 0) {
    throw py::error_already_set();
  }
  return py::none();
}

void selector_register_one(py::object self, py::object module, py::object layer_name) {
  qv::require_str(layer_name, "layer_name");
  py::object bound = py::make_tuple(self, layer_name, first_parameter(module));
  py::object hook = steal(PyMethod_New(g_hook, bound.ptr()));
  py::object register_fn = get(module, s_register_forward_hook);
  py::object handle = register_fn(hook, py::arg("with_kwargs") = true);
  py::object hooks = get(self, names.hooks);
  qv::call_method(hooks, names.append, handle);
}

void selector_register_hooks(py::object self) {
  scorer::register_hooks(self, s_register_hook_method);
}

void selector_remove_hooks(py::object self) { scorer::remove_hooks(self); }

// ---------------------------------------------------------------- metrics

// self.<map>.get(layer_name, None)
py::object captured(py::handle self, PyObject* map, py::handle layer_name) {
  py::object m = get(self, map);
  return qv::call_method(m, s_get, layer_name, py::none());
}

py::object key(py::handle map, PyObject* name) { return steal(PyObject_GetItem(map.ptr(), name)); }

py::object cosine_metric(py::object self, py::object layer_name) {
  qv::require_str(layer_name, "layer_name");
  py::object data = captured(self, s_layer_activations, layer_name);
  if (data.is_none()) return py::float_(0.0);
  py::object inp = key(data, s_input).attr("flatten")(1);
  py::object out = key(data, s_output).attr("flatten")(1);
  py::object in_width = inp.attr("size")(1);
  py::object out_width = out.attr("size")(1);
  // min(a, b): the first of equal values, as the builtin picks it.
  py::object width = qv::compare(out_width, in_width, Py_LT) ? out_width : in_width;
  py::object columns = py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                      py::slice(py::none(), width, py::none()));
  inp = steal(PyObject_GetItem(inp.ptr(), columns.ptr()));
  out = steal(PyObject_GetItem(out.ptr(), columns.ptr()));
  py::object cosine_similarity = qv::global("F").attr("cosine_similarity");
  py::object cos_sim = cosine_similarity(inp, out, py::arg("dim") = 1);
  return py::float_(1.0 - item(cos_sim.attr("mean")()));
}

py::object attention_entropy(py::object self, py::object layer_name) {
  qv::require_str(layer_name, "layer_name");
  py::object attn = captured(self, s_layer_attentions, layer_name);
  if (attn.is_none()) return py::float_(0.0);
  attn = attn.attr("float")();
  py::object torch = qv::global("torch");
  py::object log_fn = torch.attr("log");
  py::object logs = log_fn(attn + py::float_(1e-9));
  py::object sum_fn = torch.attr("sum");
  py::object summed = sum_fn(attn * logs, py::arg("dim") = -1);
  py::object entropy = steal(PyNumber_Negative(summed.ptr()));
  const double mean_entropy = item(entropy.attr("mean")());
  py::object seq_len = attn.attr("size")(-1);
  py::object math_log = qv::global("math").attr("log");
  const double max_entropy = as_double(math_log(seq_len));
  const double normalized = max_entropy > 0 ? mean_entropy / max_entropy : mean_entropy;
  return py::float_(1.0 - normalized);
}

py::object noise_sensitivity(py::object self, py::object layer_name) {
  qv::require_str(layer_name, "layer_name");
  py::object data = captured(self, s_layer_activations, layer_name);
  if (data.is_none()) return py::float_(0.0);
  py::object original = key(data, s_output);
  py::object randn_like = qv::global("torch").attr("randn_like");
  py::object draw = randn_like(original);
  py::object noise = draw * get(self, s_noise_std);
  py::object noisy = original + noise;
  py::object change = noisy - original;
  const double diff = item(change.attr("abs")().attr("mean")());
  const double norm = item(original.attr("abs")().attr("mean")());
  return py::float_(diff / (norm + 1e-6));
}

// ---------------------------------------------------------------- batches and scores

py::object number(PyObject* result) { return steal(result); }

void selector_process_batch(py::object self, py::object batch, py::object device) {
  qv::call_method(get(self, s_layer_activations), names.clear);
  qv::call_method(get(self, s_layer_attentions), names.clear);
  scorer::move_to_device(batch, device);
  py::object no_grad = qv::global("torch").attr("no_grad")();
  qv::with_block(no_grad, [&](py::object) {
    py::object model = get(self, names.model);
    py::object kwargs = scorer::keyword_copy(batch);
    steal(PyObject_Call(model.ptr(), py::tuple().ptr(), kwargs.ptr()));
    return py::none();
  });
  py::object layers = get(self, names.selected_layers);
  for (py::handle layer : layers) {
    py::object cosine = qv::call_method(self, s_cosine, layer);
    py::object attention = qv::call_method(self, s_attention, layer);
    py::object noise = qv::call_method(self, s_noise, layer);
    py::object weighted_cosine = number(PyNumber_Multiply(get(self, s_alpha).ptr(), cosine.ptr()));
    py::object weighted_attention =
        number(PyNumber_Multiply(get(self, s_beta).ptr(), attention.ptr()));
    py::object partial = number(PyNumber_Add(weighted_cosine.ptr(), weighted_attention.ptr()));
    py::object weighted_noise = number(PyNumber_Multiply(get(self, s_gamma).ptr(), noise.ptr()));
    py::object combined = number(PyNumber_Add(partial.ptr(), weighted_noise.ptr()));

    py::object accum = get(self, s_metric_accum);
    py::object sum = steal(PyObject_GetItem(accum.ptr(), layer.ptr()));
    sum = number(PyNumber_InPlaceAdd(sum.ptr(), combined.ptr()));
    if (PyObject_SetItem(accum.ptr(), layer.ptr(), sum.ptr()) < 0) throw py::error_already_set();
    py::object counts = get(self, s_metric_counts);
    py::object count = steal(PyObject_GetItem(counts.ptr(), layer.ptr()));
    count = number(PyNumber_InPlaceAdd(count.ptr(), py::int_(1).ptr()));
    if (PyObject_SetItem(counts.ptr(), layer.ptr(), count.ptr()) < 0) throw py::error_already_set();
  }
}

void selector_process_data(py::object self, py::object loader, py::object num_samples) {
  scorer::hooked_data_pass(self, loader, num_samples, "[cyan]Computing layer importance metrics...",
                           [&](py::handle batch, py::handle device) {
                             qv::call_method(self, s_process_batch, batch, device);
                           });
}

py::object selector_compute_scores(py::object self) {
  py::dict scores;
  py::object layers = get(self, names.selected_layers);
  for (py::handle layer : layers) {
    py::object counts = get(self, s_metric_counts);
    py::object count = steal(PyObject_GetItem(counts.ptr(), layer.ptr()));
    py::object average = py::float_(0.0);
    if (qv::compare(count, py::int_(0), Py_GT)) {
      py::object accum = get(self, s_metric_accum);
      py::object sum = steal(PyObject_GetItem(accum.ptr(), layer.ptr()));
      average = number(PyNumber_TrueDivide(sum.ptr(), count.ptr()));
    }
    py::dict entry;
    entry["sensitivity"] = average;
    scores[layer] = entry;
  }
  return scores;
}

void run_demo() {
  py::object torch = qv::global("torch");
  py::dict options;
  options["batch_size"] = py::int_(4);
  options["accum_dtype"] = torch.attr("float32");
  demo::run(qv::this_module(), "scorer", options);
}

}  // namespace

PYBIND11_MODULE(lumquist, m) {
  qv::bind_module(m);
  scorer::init_names();
  s_metric_accum = scorer::interned("metric_accum");
  s_metric_counts = scorer::interned("metric_counts");
  s_layer_scores = scorer::interned("layer_scores");
  s_layer_activations = scorer::interned("layer_activations");
  s_layer_attentions = scorer::interned("layer_attentions");
  s_noise_std = scorer::interned("noise_std");
  s_alpha = scorer::interned("alpha");
  s_beta = scorer::interned("beta");
  s_gamma = scorer::interned("gamma");
  s_input = scorer::interned("input");
  s_output = scorer::interned("output");
  s_detach = scorer::interned("detach");
  s_get = scorer::interned("get");
  s_register_forward_hook = scorer::interned("register_forward_hook");
  s_register_hook_method = scorer::interned("_register_hook");
  s_process_batch = scorer::interned("process_batch");
  s_cosine = scorer::interned("compute_cosine_metric");
  s_attention = scorer::interned("compute_attention_entropy");
  s_noise = scorer::interned("compute_noise_sensitivity");

  scorer::import_common(m);
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("F") = py::module_::import("torch.nn.functional");
  m.attr("math") = py::module_::import("math");
  scorer::configure_logging(m);

  qv::FunctionSpec hook;
  hook.name = "hook";
  hook.qualname = "ForwardOnlyLayerSelector._register_hook.<locals>.hook";
  hook.params = {qv::arg("bound"), qv::arg("module"), qv::arg("inp"), qv::arg("kwargs"),
                 qv::arg("out")};
  hook.impl = &capture_hook;
  g_hook = qv::make_function(m, std::move(hook)).release().ptr();

  py::object torch = m.attr("torch");
  py::object cls =
      qv::ClassBuilder(m, "ForwardOnlyLayerSelector", py::make_tuple(),
                       "Scores layers from forward passes: cosine change, attention focus and "
                       "noise sensitivity of their outputs.")
          .def<&selector_init>("__init__", {qv::arg("model"), qv::arg("selected_layers"),
                                            qv::arg("batch_size", py::int_(1)),
                                            qv::arg("accum_dtype", torch.attr("float32"))})
          .def<&scorer::get_module>("_get_module", {qv::arg("name")},
                                    "Retrieve the module by name using attribute traversal.")
          .def<&selector_register_one>("_register_hook", {qv::arg("module"), qv::arg("layer_name")},
                                       "Register a forward hook on one layer.")
          .def<&selector_register_hooks>("register_hooks", {},
                                         "Register forward hooks for each selected layer.")
          .def<&selector_remove_hooks>("remove_hooks", {}, "Remove all registered hooks.")
          .def<&cosine_metric>("compute_cosine_metric", {qv::arg("layer_name")},
                               "1 minus the mean cosine similarity of input and output.")
          .def<&attention_entropy>("compute_attention_entropy", {qv::arg("layer_name")},
                                   "1 minus the normalised entropy of the attention weights.")
          .def<&noise_sensitivity>("compute_noise_sensitivity", {qv::arg("layer_name")},
                                   "Mean absolute noise relative to the output's magnitude.")
          .def<&selector_process_batch>("process_batch", {qv::arg("batch"), qv::arg("device")},
                                        "Run one batch without gradients and add its metrics.")
          .def<&selector_process_data>("process_data", {qv::arg("loader"), qv::arg("num_samples")},
                                       "Run the loader's batches and accumulate the metrics.")
          .def<&selector_compute_scores>("compute_scores", {},
                                         "Mean combined metric per selected layer.")
          .finish();
  m.attr("LayerOutputSensitivity") = cls;

  qv::def<&run_demo>(m, "_main", {}, "Score a small two-layer model and print the scores.");
}
