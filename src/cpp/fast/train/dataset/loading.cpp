// load_dataset: the recipe's preprocessing function, the saved splits, and the collator on
// the response template that the kit finds for the tokenizer. The recipe is compiled
// before the dataset directory is touched, so a broken recipe is what gets reported.
#include "dataset.hpp"

namespace dataset_mod {
namespace {

using namespace pybind11::literals;

// os.path.join(recipe_path, "preprocessor", name), with `os` looked up now.
py::object preprocessor_file(py::handle recipe_path, const char* name) {
  py::object join = qv::global("os").attr("path").attr("join");
  return join(recipe_path, "preprocessor", name);
}

// Both splits share one tokenizer, preprocessor, processor and eval_mode, so train and test
// samples are rendered alike; the result is the tuple (train dataset, test dataset, collator).
py::object load_dataset(py::object dataset_path, py::object tokenizer, py::object recipe_path,
                        py::object processor, py::object max_eval_samples, py::object eval_mode) {
  py::object preprocessor_path = preprocessor_file(recipe_path, "code.py");
  py::object preprocessor_meta_path = preprocessor_file(recipe_path, "meta.json");
  // The recipe's code is read whole as text; meta.json must hold an "fn_name" key, or the lookup
  // below raises KeyError before any dataset is loaded.
  py::object code_string = qv::with_open(preprocessor_path, [](py::object stream) {
    py::object read = stream.attr("read");
    return read();
  });
  py::object meta = qv::with_open(preprocessor_meta_path, [](py::object stream) {
    py::object load = qv::global("json").attr("load");
    return load(stream);
  });
  py::object load_code = qv::global("load_code_from_string");
  py::object fn_name = meta["fn_name"];
  py::object preprocessor = load_code(code_string, fn_name);

  py::object load_from_disk = qv::global("load_from_disk");
  // The loaded object must hold "train" and "test" splits; either missing raises when indexed.
  py::object data = load_from_disk(dataset_path);
  py::object dataset_cls = qv::global("QuorvelDataset");
  py::object train_split = data["train"];
  // The training split uses the default is_test=False, so max_eval_samples never caps its reported
  // length.
  py::object dataset_train = dataset_cls(train_split, tokenizer, preprocessor,
                                         "processor"_a = processor, "eval_mode"_a = eval_mode);
  // Looked up again, as before each use, so a replacement bound on the module since the first
  // lookup is the one called.
  dataset_cls = qv::global("QuorvelDataset");
  py::object test_split = data["test"];
  py::object dataset_test = dataset_cls(
      test_split, tokenizer, preprocessor, "processor"_a = processor, "is_test"_a = true,
      "max_eval_samples"_a = max_eval_samples, "eval_mode"_a = eval_mode);
  // The template is found from the tokenizer alone, even when a processor is given.
  py::object detect = qv::global("detect_response_template");
  py::object response_template = detect(tokenizer);
  py::object collator_cls = qv::global("QuorvelDataCollator");
  py::object collator =
      collator_cls("tokenizer"_a = tokenizer, "response_template"_a = response_template,
                   "processor"_a = processor);
  return py::make_tuple(dataset_train, dataset_test, collator);
}

}  // namespace

// With processor left as None, get_encoder picks the text-only default_encoder; the 1000 default
// caps only the test split's reported length.
constexpr qv::Entry load_dataset_entry = qv::entry<&load_dataset>("load_dataset", [] {
  return qv::Params{qv::arg("dataset_path"),
                    qv::arg("tokenizer"),
                    qv::arg("recipe_path"),
                    qv::arg("processor", py::none()),
                    qv::arg("max_eval_samples", py::int_(1000)),
                    qv::arg("eval_mode", py::bool_(false))};
});

}  // namespace dataset_mod
