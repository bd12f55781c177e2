// EmpiricalRankEstimator4Bit: hooks selected layers of a model, runs batches through it
// without gradients while the hooks stream per-feature statistics of the layers' outputs
// (stats.cpp), and turns the statistics into a recommended adapter rank (report.cpp).
#include "../../layer_scorer/common.hpp"
#include "spanmere.hpp"

namespace spanmere {

Names names;

namespace {

PyObject* g_partial = nullptr;        // functools.partial, binding hook_fn to a layer
PyObject* g_register_hook = nullptr;  // "_register_hooks", the per-layer installer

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

void register_hook(py::object self, py::object module, py::object layer_name) {
  qv::require_str(layer_name, "layer_name");
  PyObject* argv[] = {hook_fn_object().ptr(), self.ptr(), layer_name.ptr()};
  py::object hook = steal(PyObject_Vectorcall(g_partial, argv, 3, nullptr));
  py::object register_forward_hook = module.attr("register_forward_hook");
  py::object handle = register_forward_hook(hook);
  py::object hooks = self.attr("hooks");
  hooks.attr("append")(handle);
}

void register_hooks(py::object self) { scorer::register_hooks(self, g_register_hook); }

void remove_hooks(py::object self) { scorer::remove_hooks(self); }

py::object process_data(const qv::Args& a) {
  scorer::hooked_data_pass(a[0], a[1], a[2],
                           {.description = "[cyan]Collecting activation patterns...",
                            .error_prefix = "Error during data processing: ",
                            .gradients = scorer::Gradients::Off});
  return py::none();
}

}  // namespace

py::object make_progress() { return scorer::make_progress(); }

namespace {

void fill_names(py::handle torch) {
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
  names.analyze_online_stats = qv::intern("_analyze_online_stats");
  names.tensor_name = qv::intern("Tensor");
  names.float32 = py::object(torch.attr("float32")).release().ptr();
  names.float64 = py::object(torch.attr("float64")).release().ptr();
  names.torch = py::reinterpret_borrow<py::object>(torch).release().ptr();
  names.kw_dim = qv::keyword_names({"dim"});
  names.kw_advance = qv::keyword_names({"advance"});
  names.kw_total = qv::keyword_names({"total"});
  names.kw_completed = qv::keyword_names({"completed"});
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
  scorer::import_common(m);
  py::object torch = m.attr("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("Optional") = qv::import_from("typing", "Optional");
  m.attr("np") = py::module_::import("numpy");
  scorer::configure_logging(m);

  scorer::init_names();
  fill_names(torch);
  g_partial = qv::import_from("functools", "partial").release().ptr();
  g_register_hook = qv::intern("_register_hooks");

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
      .def<&scorer::get_module>("_get_module", {qv::arg("name")},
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
