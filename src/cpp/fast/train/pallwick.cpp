// get_data_loaders: checks that a recipe's preprocessing function compiles and that the
// datasets library can open a dataset path; it keeps nothing and returns None.
#include <quorvel/core.hpp>

namespace {

using namespace pybind11::literals;

// Each step raises if its input is bad, so the call stops at the first failure as a Python
// exception: a missing code.py or meta.json, a meta.json without "fn_name", a failed load of the
// code or a dataset path that load_dataset cannot open. The compiled function and the dataset are
// both dropped.
void get_data_loaders(py::object dataset_path, py::object recipe_path) {
  py::object join = qv::global("os").attr("path").attr("join");
  // Both files are looked up under the recipe's "preprocessor" folder.
  py::object code_path = join(recipe_path, "preprocessor", "code.py");
  py::object meta_path = join(recipe_path, "preprocessor", "meta.json");
  py::object source_code =
      qv::with_open(code_path, [](py::object stream) { return py::object(stream.attr("read")()); });
  py::object meta = qv::with_open(
      meta_path, [](py::object stream) { return qv::global("json").attr("load")(stream); });
  py::object load_code = qv::global("load_code_from_string");
  // Unlike the other calls, this one passes its arguments by keyword.
  load_code("source_code"_a = source_code, "function_name"_a = meta["fn_name"]);
  py::object load = qv::global("load_dataset");
  load(dataset_path);
}
constexpr qv::Entry get_data_loaders_entry = qv::entry<&get_data_loaders>(
    "get_data_loaders", [] { return qv::Params{qv::arg("dataset_path"), qv::arg("recipe_path")}; });

}  // namespace

PYBIND11_MODULE(pallwick, m) {
  qv::bind_module(m);
  // These bind the globals that get_data_loaders looks up through qv::global when it runs.
  qv::bind_imports(m,
                   {{"os", "os", nullptr},
                    {"json", "json", nullptr},
                    {"load_code_from_string", "quorvel_sdk.fast.inspect", "load_code_from_string"},
                    {"load_dataset", "datasets", "load_dataset"}});
  qv::def(m, {get_data_loaders_entry});
}
