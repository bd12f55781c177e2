// ForwardOnlyLayerSelector: scores layers from forward passes alone. A forward hook keeps
// each selected layer's first input, its output and its attention weights for the current
// batch; three metrics per batch (cosine change, attention focus, noise sensitivity) are
// weighted into a running sum per layer whose mean is the layer's "sensitivity".
//
// The hook is registered with the call's keyword arguments: current transformers layers
// (attention blocks above all) are called with keywords only, and their input is then
// the keyword that binds the forward's first parameter.
//
// The hook and the per-batch metric updates use the names interned at load.
#include "common.hpp"
#include "demo.hpp"

namespace {

using scorer::get;
using scorer::steal;

// This module's own names; those of the shared scorer operations are scorer::names.
#define SELECTOR_NAMES(name, named)                                                         \
  name(metric_accum) name(metric_counts) name(layer_scores) name(layer_activations)         \
      name(layer_attentions) name(noise_std) name(alpha) name(beta) name(gamma) name(input) \
          name(output) name(detach) name(get) name(register_forward_hook)                   \
              named(register_hook_method, "_register_hook") name(process_batch)             \
                  named(cosine, "compute_cosine_metric")                                    \
                      named(attention, "compute_attention_entropy")                         \
                          named(noise, "compute_noise_sensitivity")
QV_NAME_TABLE(Names, SELECTOR_NAMES);
Names names;

// x.detach().to(dtype)
py::object detached_as(py::handle x, py::handle dtype) {
  // Detaching before the cast keeps the stored copy out of any autograd graph. When the tensor
  // already has that dtype, torch's .to returns the same tensor, so the capture can share storage
  // with the layer's own tensor.
  py::object d = qv::call_method(x, names.detach);
  return qv::call_method(d, scorer::names.to, dtype);
}

// obj[i] through the object's own item lookup, so tuples, lists and tensors are all indexed the
// same way; a lookup failure such as IndexError propagates.
py::object index(py::handle obj, Py_ssize_t i) {
  return steal(PyObject_GetItem(obj.ptr(), py::int_(i).ptr()));
}

double as_double(py::handle value) {
  // PyFloat_AsDouble returns -1.0 on failure, so the error indicator is what tells a real -1.0
  // from a failed conversion.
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
  // Both checks run before any attribute is set, so a rejected argument leaves the instance
  // without scorer state.
  qv::require_list(selected_layers, "selected_layers");
  qv::require_int(batch_size, "batch_size");
  py::dict accum, counts;
  // Every selected layer starts at 0.0 and 0, so process_batch can read, add and write back
  // without a missing-key case. A name listed twice becomes one key and is scored once.
  for (py::handle layer : selected_layers) accum[layer] = py::float_(0.0);
  for (py::handle layer : selected_layers) counts[layer] = py::int_(0);
  scorer::set(self, scorer::names.model, model);
  scorer::set(self, scorer::names.selected_layers, selected_layers);
  self.attr("batch_size") = batch_size;
  scorer::set(self, scorer::names.accum_dtype, accum_dtype);
  scorer::set(self, names.metric_accum, accum);
  scorer::set(self, names.metric_counts, counts);
  scorer::set(self, names.layer_scores, py::dict());
  scorer::set(self, names.layer_activations, py::dict());
  scorer::set(self, names.layer_attentions, py::dict());
  scorer::set(self, scorer::names.hooks, py::list());
  // The weights sum to 1.0. For example, cosine 0.4, attention 0.2 and noise 0.1 combine to
  // 0.5·0.4 + 0.3·0.2 + 0.2·0.1 = 0.28.
  scorer::set(self, names.noise_std, py::float_(0.01));
  scorer::set(self, names.alpha, py::float_(0.5));
  scorer::set(self, names.beta, py::float_(0.3));
  scorer::set(self, names.gamma, py::float_(0.2));
}
// accum_dtype is used as given, with no promotion: a float16 here makes every captured input and
// output float16.
constexpr qv::Entry init_entry = qv::entry<&selector_init>("__init__", [] {
  return qv::Params{qv::arg("model"), qv::arg("selected_layers"),
                    qv::arg("batch_size", py::int_(1)),
                    qv::arg("accum_dtype", qv::global("torch").attr("float32"))};
});

// Name of the first parameter of module.forward that a keyword can bind, or None.
py::object first_parameter(py::handle module) {
  // A module without forward gets None, and first_input then falls back to the call's first
  // keyword.
  py::object forward = qv::optional_attr(module, "forward");
  if (!forward) return py::none();
  py::object signature_fn = py::module_::import("inspect").attr("signature");
  py::object signature;
  try {
    // The signature of a bound forward leaves out self, so the first listed parameter is the
    // forward's first real argument.
    signature = signature_fn(forward);
  } catch (py::error_already_set& e) {
    // Callables without a signature: the first keyword argument stands in for it.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    return py::none();
  }
  py::object parameter_type = py::module_::import("inspect").attr("Parameter");
  // Only the first parameter is examined. For forward(self, hidden_states, mask=None) the result
  // is "hidden_states". For forward(*args), or a positional-only first parameter, no keyword can
  // bind it, so the result is None.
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
  // A positional argument always wins. The caller has already checked that inp is a tuple, which
  // the unchecked size macro needs.
  if (PyTuple_GET_SIZE(inp.ptr()) > 0) return index(inp, 0);
  if (PyDict_Check(kwargs.ptr()) && PyDict_GET_SIZE(kwargs.ptr()) > 0) {
    if (!first_name.is_none()) {
      // A borrowed reference. nullptr with no error set means the keyword is absent, and the
      // search falls through to the first keyword.
      PyObject* value = PyDict_GetItemWithError(kwargs.ptr(), first_name.ptr());
      if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    // Dicts keep insertion order, so this yields the first keyword of the call. The dict is known
    // to be non-empty, so PyDict_Next fills key and value.
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    PyDict_Next(kwargs.ptr(), &pos, &key, &value);
    return py::reinterpret_borrow<py::object>(value);
  }
  return index(inp, 0);  // the interpreter's IndexError for a call without arguments
}

// Runs after each forward of a hooked layer, with the bound state first and then torch's (module,
// args, kwargs, output).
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

  py::object dtype = get(self, scorer::names.accum_dtype);
  py::object input = detached_as(first_input(inp, kwargs, first_name), dtype);
  py::object tensor_type = get(qv::global("torch"), scorer::names.tensor);
  dtype = get(self, scorer::names.accum_dtype);
  // A bare tensor output is stored whole; otherwise element 0 of the output is taken as the
  // layer's hidden states.
  py::object output = qv::is_instance(out, tensor_type) ? detached_as(out, dtype)
                                                        : detached_as(index(out, 0), dtype);
  py::dict record;
  record[names.input] = input;
  record[names.output] = output;
  py::object activations = get(self, names.layer_activations);
  // Each call replaces this layer's record. A layer that runs several times in one batch therefore
  // keeps only its last call.
  if (PyObject_SetItem(activations.ptr(), layer_name.ptr(), record.ptr()) < 0) {
    throw py::error_already_set();
  }
  py::object attention = py::none();
  // Attention weights are element 1 of a tuple or list output with more than one element. Anything
  // else stores None, which makes attention_entropy score 0.0 for that layer. A None in position 1
  // has the same effect.
  if (PyTuple_Check(out.ptr()) || PyList_Check(out.ptr())) {
    Py_ssize_t length = PyObject_Length(out.ptr());
    if (length < 0) throw py::error_already_set();
    if (length > 1) attention = index(out, 1);
  }
  py::object attentions = get(self, names.layer_attentions);
  if (PyObject_SetItem(attentions.ptr(), layer_name.ptr(), attention.ptr()) < 0) {
    throw py::error_already_set();
  }
  return py::none();
}
constexpr qv::Entry capture_hook_entry = qv::entry<&capture_hook>("hook", [] {
  return qv::Params{qv::arg("bound"), qv::arg("module"), qv::arg("inp"), qv::arg("kwargs"),
                    qv::arg("out")};
});

// The unbound hook, made at load; each layer gets it bound to its selector, its name and
// the name of its forward's first parameter.
PyObject* g_hook = nullptr;

void load_state(py::module_ m) {
  // F and math become module globals, which the cosine and attention metrics look up through
  // qv::global. The names must be loaded before any hook or metric runs.
  scorer::load_hooked_module(m, {{"F", "torch.nn.functional", nullptr}, {"math", "math", nullptr}});
  names.load();
  g_hook = qv::make_function(m, capture_hook_entry,
                             "ForwardOnlyLayerSelector._register_hook.<locals>.hook")
               .release()
               .ptr();
}

void selector_register_one(py::object self, py::object module, py::object layer_name) {
  qv::require_str(layer_name, "layer_name");
  // The forward's first parameter is resolved once, at registration, so a forward replaced later
  // is not re-inspected. The tuple becomes the hook's first argument through PyMethod_New.
  py::object bound = py::make_tuple(self, layer_name, first_parameter(module));
  py::object hook = steal(PyMethod_New(g_hook, bound.ptr()));
  py::object register_fn = get(module, names.register_forward_hook);
  // with_kwargs=True makes torch call the hook as (module, args, kwargs, output). With the bound
  // tuple in front, this matches the five parameters of capture_hook_entry.
  py::object handle = register_fn(hook, py::arg("with_kwargs") = true);
  scorer::keep_hook(self, handle);
}
constexpr qv::Entry register_one_entry = qv::entry<&selector_register_one>(
    "_register_hook", [] { return qv::Params{qv::arg("module"), qv::arg("layer_name")}; },
    "Register a forward hook on one layer.");

void selector_register_hooks(py::object self) {
  // Passes the interned name of _register_hook to the shared registration.
  scorer::register_hooks(self, names.register_hook_method);
}
constexpr qv::Entry register_hooks_entry = qv::entry<&selector_register_hooks>(
    "register_hooks", nullptr, "Register forward hooks for each selected layer.");

// ---------------------------------------------------------------- metrics

// self.<map>.get(layer_name, None), for a layer_name that must be text.
py::object captured(py::handle self, PyObject* map, py::handle layer_name) {
  // None means no capture for this layer in the current batch; each metric then returns 0.0.
  qv::require_str(layer_name, "layer_name");
  py::object m = get(self, map);
  return qv::call_method(m, names.get, layer_name, py::none());
}

qv::Params layer_name_param() { return {qv::arg("layer_name")}; }

// map[name]: a missing key raises KeyError.
py::object key(py::handle map, PyObject* name) { return steal(PyObject_GetItem(map.ptr(), name)); }

py::object cosine_metric(py::object self, py::object layer_name) {
  py::object data = captured(self, names.layer_activations, layer_name);
  if (data.is_none()) return py::float_(0.0);
  // flatten(1) keeps the batch dimension and merges the rest, one row per sample. Input [4, 10,
  // 64] becomes [4, 640] and output [4, 10, 128] becomes [4, 1280]; both are then cut to the first
  // 640 columns so the rows can be compared.
  py::object inp = key(data, names.input).attr("flatten")(1);
  py::object out = key(data, names.output).attr("flatten")(1);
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
  // Identical input and output give 0, orthogonal ones give 1, and opposite ones give 2.
  return py::float_(1.0 - item(cos_sim.attr("mean")()));
}
constexpr qv::Entry cosine_entry =
    qv::entry<&cosine_metric>("compute_cosine_metric", layer_name_param,
                              "1 minus the mean cosine similarity of input and output.");

py::object attention_entropy(py::object self, py::object layer_name) {
  py::object attn = captured(self, names.layer_attentions, layer_name);
  if (attn.is_none()) return py::float_(0.0);
  // Casting to float32 keeps the log and the sum out of half precision. The 1e-9 keeps the log of
  // exact zeros finite.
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
  // Uniform attention over seq_len keys has entropy log(seq_len). With the normalisation, uniform
  // attention scores about 0 and one-hot attention about 1. For seq_len 1 the log is 0, and the
  // raw mean entropy is used instead.
  const double max_entropy = as_double(math_log(seq_len));
  const double normalized = max_entropy > 0 ? mean_entropy / max_entropy : mean_entropy;
  return py::float_(1.0 - normalized);
}
constexpr qv::Entry attention_entry =
    qv::entry<&attention_entropy>("compute_attention_entropy", layer_name_param,
                                  "1 minus the normalised entropy of the attention weights.");

py::object noise_sensitivity(py::object self, py::object layer_name) {
  py::object data = captured(self, names.layer_activations, layer_name);
  if (data.is_none()) return py::float_(0.0);
  py::object original = key(data, names.output);
  py::object randn_like = qv::global("torch").attr("randn_like");
  py::object draw = randn_like(original);
  py::object noise = draw * get(self, names.noise_std);
  py::object noisy = original + noise;
  // noisy − original is the noise itself, up to rounding. diff is therefore about noise_std times
  // 0.8, the mean absolute standard normal draw. With noise_std 0.01 and an output of mean
  // magnitude 0.5, the score is near 0.016.
  py::object change = noisy - original;
  const double diff = item(change.attr("abs")().attr("mean")());
  const double norm = item(original.attr("abs")().attr("mean")());
  return py::float_(diff / (norm + 1e-6));
}
constexpr qv::Entry noise_entry =
    qv::entry<&noise_sensitivity>("compute_noise_sensitivity", layer_name_param,
                                  "Mean absolute noise relative to the output's magnitude.");

// ---------------------------------------------------------------- batches and scores

py::object number(PyObject* result) { return steal(result); }

void selector_process_batch(py::object self, py::object batch, py::object device) {
  // Clearing first means a selected layer that does not run in this batch reads as None and scores
  // 0.0, instead of reusing the previous batch's captures.
  qv::call_method(get(self, names.layer_activations), scorer::names.clear);
  qv::call_method(get(self, names.layer_attentions), scorer::names.clear);
  scorer::move_to_device(batch, device);
  py::object no_grad = qv::global("torch").attr("no_grad")();
  // The hooks fire during this model call, inside no_grad. The model's result is discarded: only
  // the captures matter.
  qv::with_block(no_grad, [&](py::object) {
    py::object model = get(self, scorer::names.model);
    py::object kwargs = scorer::keyword_copy(batch);
    steal(PyObject_Call(model.ptr(), py::tuple().ptr(), kwargs.ptr()));
    return py::none();
  });
  py::object layers = get(self, scorer::names.selected_layers);
  for (py::handle layer : layers) {
    // The metrics are looked up on self by name, so a subclass's compute_* methods are the ones
    // used.
    py::object cosine = qv::call_method(self, names.cosine, layer);
    py::object attention = qv::call_method(self, names.attention, layer);
    py::object noise = qv::call_method(self, names.noise, layer);
    // The weights are read from self on every batch, so changing alpha, beta or gamma between
    // batches takes effect immediately.
    py::object weighted_cosine =
        number(PyNumber_Multiply(get(self, names.alpha).ptr(), cosine.ptr()));
    py::object weighted_attention =
        number(PyNumber_Multiply(get(self, names.beta).ptr(), attention.ptr()));
    py::object partial = number(PyNumber_Add(weighted_cosine.ptr(), weighted_attention.ptr()));
    py::object weighted_noise =
        number(PyNumber_Multiply(get(self, names.gamma).ptr(), noise.ptr()));
    py::object combined = number(PyNumber_Add(partial.ptr(), weighted_noise.ptr()));

    py::object accum = get(self, names.metric_accum);
    // The keys set in __init__ cover each selected layer, so this lookup succeeds as long as
    // selected_layers is still the list given then.
    py::object sum = steal(PyObject_GetItem(accum.ptr(), layer.ptr()));
    sum = number(PyNumber_InPlaceAdd(sum.ptr(), combined.ptr()));
    if (PyObject_SetItem(accum.ptr(), layer.ptr(), sum.ptr()) < 0) throw py::error_already_set();
    py::object counts = get(self, names.metric_counts);
    py::object count = steal(PyObject_GetItem(counts.ptr(), layer.ptr()));
    // The count goes up for every selected layer and batch, even one whose metrics were 0.0
    // because it did not run, which pulls that layer's mean down.
    count = number(PyNumber_InPlaceAdd(count.ptr(), py::int_(1).ptr()));
    if (PyObject_SetItem(counts.ptr(), layer.ptr(), count.ptr()) < 0) throw py::error_already_set();
  }
}
constexpr qv::Entry process_batch_entry = qv::entry<&selector_process_batch>(
    "process_batch", [] { return qv::Params{qv::arg("batch"), qv::arg("device")}; },
    "Run one batch without gradients and add its metrics.");

void selector_process_data(py::object self, py::object loader, py::object num_samples) {
  scorer::hooked_data_pass(self, loader, num_samples, "[cyan]Computing layer importance metrics...",
                           [&](py::handle batch, py::handle device) {
                             // process_batch is called by name, so an override on a subclass is
                             // used.
                             qv::call_method(self, names.process_batch, batch, device);
                           });
}
constexpr qv::Entry process_data_entry = qv::entry<&selector_process_data>(
    "process_data", [] { return qv::Params{qv::arg("loader"), qv::arg("num_samples")}; },
    "Run the loader's batches and accumulate the metrics.");

// Mean combined metric over the batches seen. A layer with sum 0.84 over 3 batches scores 0.28; a
// layer never counted scores 0.0 rather than dividing by zero.
py::object selector_compute_scores(py::object self) {
  py::dict scores;
  py::object layers = get(self, scorer::names.selected_layers);
  for (py::handle layer : layers) {
    py::object counts = get(self, names.metric_counts);
    py::object count = steal(PyObject_GetItem(counts.ptr(), layer.ptr()));
    py::object average = py::float_(0.0);
    if (qv::compare(count, py::int_(0), Py_GT)) {
      py::object accum = get(self, names.metric_accum);
      py::object sum = steal(PyObject_GetItem(accum.ptr(), layer.ptr()));
      average = number(PyNumber_TrueDivide(sum.ptr(), count.ptr()));
    }
    py::dict entry;
    entry["sensitivity"] = average;
    scores[layer] = entry;
  }
  return scores;
}
constexpr qv::Entry compute_scores_entry = qv::entry<&selector_compute_scores>(
    "compute_scores", nullptr, "Mean combined metric per selected layer.");

// Demo with batch size 4, with captures kept in float32.
void run_demo() { demo::run("scorer", 4, "float32"); }
constexpr qv::Entry main_entry = qv::entry<&run_demo>("_main", nullptr, demo::kDoc);

}  // namespace

PYBIND11_MODULE(lumquist, m) {
  qv::bind_module(m);
  // The names and the hook function are loaded before the class is built, so its methods never run
  // against an empty name table.
  load_state(m);
  qv::ClassBuilder(m, "ForwardOnlyLayerSelector", py::make_tuple(),
                   "Scores layers from forward passes: cosine change, attention focus and "
                   "noise sensitivity of their outputs.")
      .def(init_entry)
      .def(scorer::get_module_entry())
      .def(register_one_entry)
      .def(register_hooks_entry)
      .def(scorer::remove_hooks_entry)
      .def(cosine_entry)
      .def(attention_entry)
      .def(noise_entry)
      .def(process_batch_entry)
      .def(process_data_entry)
      .def(compute_scores_entry)
      .finish();
  // Also bound as LayerOutputSensitivity, the name demo::run builds the scorer by.
  m.attr("LayerOutputSensitivity") = m.attr("ForwardOnlyLayerSelector");
  qv::def(m, {main_entry});
}
