// EmpiricalRankEstimator4Bit: hooks selected layers of a model, runs batches through it
// without gradients while the hooks stream per-feature statistics of the layers' outputs
// (stats.cpp), and turns the statistics into a recommended adapter rank (report.cpp).
#include "spanmere.hpp"

namespace spanmere {

// The table is defined here and declared extern in the header. names.load() in load_state fills
// it, and stats.cpp and report.cpp read it on every batch and report.
Names names;
// This is filled once by load_state. Each member holds a reference that is never given back.
Constants consts;

namespace {

PyObject* g_partial = nullptr;  // functools.partial, binding hook_fn to a layer

// All four type checks run before anything is stored, so a bad argument leaves self without any of
// these attributes. model and accum_dtype are stored as given.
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
  // Maps each layer name to its record of count, mean and M2_diag. The hook creates a record on
  // the first batch a layer sees, so the map stays empty until process_data runs.
  self.attr("online_stats") = py::dict();
  self.attr("hooks") = py::list();
}
constexpr qv::Entry init_entry = qv::entry<&estimator_init>("__init__", [] {
  return qv::Params{qv::arg("model"),
                    qv::arg("selected_layers"),
                    qv::arg("min_rank", py::int_(4)),
                    qv::arg("max_rank", py::int_(128)),
                    qv::arg("max_activations", py::int_(10000)),
                    qv::arg("accum_dtype", qv::global("torch").attr("float32"))};
});

// The partial is functools.partial(hook_fn, self, layer_name), so torch calls hook_fn(self,
// layer_name, module, input, output). The name "_register_hooks" hooks one layer;
// scorer::register_hooks calls it for each selected layer.
void register_hook(py::object self, py::object module, py::object layer_name) {
  qv::require_str(layer_name, "layer_name");
  PyObject* argv[] = {hook_fn_object().ptr(), self.ptr(), layer_name.ptr()};
  py::object hook = steal(PyObject_Vectorcall(g_partial, argv, 3, nullptr));
  py::object register_forward_hook = module.attr("register_forward_hook");
  py::object handle = register_forward_hook(hook);
  scorer::keep_hook(self, handle);
}
constexpr qv::Entry register_hook_entry = qv::entry<&register_hook>(
    "_register_hooks", [] { return qv::Params{qv::arg("module"), qv::arg("layer_name")}; });

// scorer::register_hooks receives the method name names.register_hook ("_register_hooks") and not
// this file's function.
void register_hooks(py::object self) { scorer::register_hooks(self, names.register_hook); }
constexpr qv::Entry register_hooks_entry = qv::entry<&register_hooks>(
    "register_hooks", nullptr, "Register hooks for all selected layers.");

py::object process_data(const qv::Args& a) {
  // a[0] is self, a[1] the loader and a[2] num_samples. Gradients are off, so the forward passes
  // that feed the hooks build no autograd graph.
  scorer::hooked_data_pass(a[0], a[1], a[2],
                           {.description = "[cyan]Collecting activation patterns...",
                            .error_prefix = "Error during data processing: ",
                            .gradients = scorer::Gradients::Off});
  return py::none();
}
constexpr qv::Entry process_data_entry = qv::entry<&process_data>(
    "process_data", [] { return qv::Params{qv::arg("loader"), qv::arg("num_samples")}; });

// Imports, the name tables, the constants and the unbound hook.
void load_state(py::module_ m) {
  qv::bind_torch();
  // The names the module works with, bound here and looked up when used, so callers and
  // tests can replace them.
  scorer::load_hooked_module(m, {{"Optional", "typing", "Optional"}, {"np", "numpy", nullptr}});
  // The module's torch is read back only after the imports have been bound.
  py::object torch = m.attr("torch");
  names.load();
  consts.float32 = py::object(torch.attr("float32")).release().ptr();
  consts.float64 = py::object(torch.attr("float64")).release().ptr();
  // update_stats_diag compares the current global torch with this object by identity. If the
  // module's torch is replaced, every merge takes the tensor path.
  consts.torch = torch.inc_ref().ptr();
  // These are keyword-name tuples for vectorcalls. For example, kw_total lets estimate_rank call
  // add_task with one positional argument plus total=.
  consts.kw_dim = qv::keyword_names({"dim"});
  consts.kw_advance = qv::keyword_names({"advance"});
  consts.kw_total = qv::keyword_names({"total"});
  consts.kw_completed = qv::keyword_names({"completed"});
  // Small integers are kept as objects so the per-batch code can pass them without allocating.
  consts.zero = py::int_(0).release().ptr();
  consts.one = py::int_(1).release().ptr();
  consts.two = py::int_(2).release().ptr();
  consts.minus_one = py::int_(-1).release().ptr();
  // register_hook needs this; load_statistics runs last and makes the unbound hook_fn that the
  // partial wraps.
  g_partial = qv::import_from("functools", "partial").release().ptr();
  load_statistics(m);
}

}  // namespace

}  // namespace spanmere

PYBIND11_MODULE(spanmere, m) {
  using namespace spanmere;
  qv::bind_module(m);
  load_state(m);
  // update_stats_diag is exposed at module level because update_online_stats looks it up through
  // qv::global by name, so replacing the module attribute replaces the merge.
  qv::def(m, {update_stats_diag_entry});
  qv::ClassBuilder(m, "EmpiricalRankEstimator4Bit", py::make_tuple(),
                   "Empirical estimate of the LoRA rank that the selected layers of a model need,\n"
                   "from their activation patterns.\n\n"
                   "The statistics are gathered online, batch by batch, and only the per-feature\n"
                   "variances are tracked (a diagonal approximation of the covariance), so the\n"
                   "activations themselves are never held in memory.")
      .def(init_entry)
      .def(scorer::get_module_entry("Retrieve the module recursively by its name."))
      .def(update_online_stats_entry)
      .def(register_hook_entry)
      .def(register_hooks_entry)
      .def(scorer::remove_hooks_entry)
      .def(process_data_entry)
      .def(analyze_online_stats_entry)
      .def(estimate_rank_entry)
      .finish();
}
