// LayerScorerParamMagnitude: scores layers by the size of their parameters alone, the
// Euclidean norm and the mean absolute value of all of a layer's parameters as one
// vector. It keeps the scorer operations of the other two scorers so that it can take
// their place, but needs no data: its hooks do nothing and its data pass only counts.
// Nothing here is a hot path, so it interns no names of its own.
#include "common.hpp"

namespace {

using scorer::get;
using scorer::steal;

void magnitude_init(py::object self, py::object model, py::object selected_layers,
                    py::object batch_size, py::object eps) {
  // The float conversion comes first and answers in the interpreter's own words.
  double value = PyFloat_AsDouble(eps.ptr());
  if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  qv::require_list(selected_layers, "selected_layers");
  qv::require_int(batch_size, "batch_size");
  scorer::set(self, scorer::names.model, model);
  scorer::set(self, scorer::names.selected_layers, selected_layers);
  self.attr("batch_size") = batch_size;
  self.attr("eps") = py::float_(value);
  self.attr("param_stats") = py::dict();
}
constexpr qv::Entry init_entry = qv::entry<&magnitude_init>("__init__", [] {
  return qv::Params{qv::arg("model"), qv::arg("selected_layers"),
                    qv::arg("batch_size", py::int_(1)), qv::arg("eps", py::float_(1e-8))};
});

void magnitude_register_hooks(py::object) {}
constexpr qv::Entry register_hooks_entry = qv::entry<&magnitude_register_hooks>(
    "register_hooks", nullptr, "No hooks are needed in this approach.");

void magnitude_remove_hooks(py::object) {}
constexpr qv::Entry remove_hooks_entry = qv::entry<&magnitude_remove_hooks>(
    "remove_hooks", nullptr, "Nothing to remove in this approach.");

void magnitude_process_data(py::object, py::object loader, py::object num_samples) {
  qv::require_int(num_samples, "num_samples");
  scorer::progress_loop(loader, num_samples,
                        "[cyan]Processing (param-based, no actual forward pass)...",
                        [](py::handle) {});
}
constexpr qv::Entry process_data_entry = qv::entry<&magnitude_process_data>(
    "process_data", [] { return qv::Params{qv::arg("loader"), qv::arg("num_samples")}; },
    "Walk the loader under a progress bar; the items are unused.");

py::object magnitude_compute_scores(py::object self) {
  py::dict scores;
  py::object torch = qv::global("torch");
  py::object layers = get(self, scorer::names.selected_layers);
  for (py::handle path : layers) {
    py::object module = qv::call_method(self, scorer::names.get_module, path);
    py::list all_params;
    py::object params = qv::call_method(module, scorer::names.parameters);
    for (py::handle param : params) {
      all_params.append(param.attr("detach")().attr("float")().attr("flatten")());
    }
    py::object l2_norm = py::float_(0.0);
    py::object mean_abs = py::float_(0.0);
    if (!all_params.empty()) {
      py::object cat = torch.attr("cat");
      py::object vector = cat(all_params, py::arg("dim") = 0);
      py::object norm = torch.attr("norm");
      l2_norm = norm(vector, 2).attr("item")();
      py::object mean = torch.attr("mean");
      py::object abs = torch.attr("abs");
      mean_abs = mean(abs(vector)).attr("item")();
    }
    py::dict entry;
    entry["l2_norm"] = l2_norm;
    entry["mean_abs"] = mean_abs;
    scores[path] = entry;
  }
  return scores;
}
constexpr qv::Entry compute_scores_entry = qv::entry<&magnitude_compute_scores>(
    "compute_scores", nullptr, "Compute parameter-based norms for each layer.");

void load_state(py::module_ m) {
  scorer::load_names();
  qv::bind_imports(
      m, {{"torch", "torch", nullptr}, {"List", "typing", "List"}, {"Dict", "typing", "Dict"}});
  scorer::bind_progress_columns(m);
}

}  // namespace

PYBIND11_MODULE(magnitude, m) {
  qv::bind_module(m);
  load_state(m);
  qv::ClassBuilder(m, "LayerScorerParamMagnitude", py::make_tuple(),
                   "Scorer that ranks layers based on parameter magnitudes (e.g. L2 norm).\n\n"
                   "Needs no data: the hook operations do nothing and the data pass only "
                   "counts the loader's items.")
      .def(init_entry)
      .def(scorer::get_module_entry("Get module by name using proper attribute traversal"))
      .def(register_hooks_entry)
      .def(remove_hooks_entry)
      .def(process_data_entry)
      .def(compute_scores_entry)
      .finish();
}
