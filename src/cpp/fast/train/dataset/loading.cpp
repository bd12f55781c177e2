// load_dataset: the recipe's preprocessing function, the saved splits, and the collator on
// the response template that the kit finds for the tokenizer. The recipe is compiled
// before the dataset directory is touched, so a broken recipe is what gets reported.
#include "dataset.hpp"

namespace dataset_mod {
namespace {

using namespace pybind11::literals;

py::object load_dataset(py::object dataset_path, py::object tokenizer, py::object recipe_path,
                        py::object processor, py::object max_eval_samples, py::object eval_mode) {
  py::object join = qv::global("os").attr("path").attr("join");
  py::object preprocessor_path = join(recipe_path, "preprocessor", "code.py");
  py::object preprocessor_meta_path = join(recipe_path, "preprocessor", "meta.json");
  py::object code_string =
      qv::with_open(preprocessor_path, [](py::object stream) { return stream.attr("read")(); });
  py::object meta = qv::with_open(preprocessor_meta_path, [](py::object stream) {
    return qv::global("json").attr("load")(stream);
  });
  py::object preprocessor = qv::global("load_code_from_string")(code_string, meta["fn_name"]);

  py::object data = qv::global("load_from_disk")(dataset_path);
  py::object dataset_train = qv::global("QuorvelDataset")(
      data["train"], tokenizer, preprocessor, "processor"_a = processor, "eval_mode"_a = eval_mode);
  py::object dataset_test = qv::global("QuorvelDataset")(
      data["test"], tokenizer, preprocessor, "processor"_a = processor, "is_test"_a = true,
      "max_eval_samples"_a = max_eval_samples, "eval_mode"_a = eval_mode);
  py::object response_template = qv::global("detect_response_template")(tokenizer);
  py::object collator = qv::global("QuorvelDataCollator")("tokenizer"_a = tokenizer,
                                                          "response_template"_a = response_template,
                                                          "processor"_a = processor);
  return py::make_tuple(dataset_train, dataset_test, collator);
}

}  // namespace

void define_loading(py::module_& m) {
  m.def("load_dataset", &load_dataset, py::arg("dataset_path"), py::arg("tokenizer"),
        py::arg("recipe_path"), py::arg("processor") = py::none(),
        py::arg("max_eval_samples") = py::int_(1000), py::arg("eval_mode") = py::bool_(false));
}

}  // namespace dataset_mod
