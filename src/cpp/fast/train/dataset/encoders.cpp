// Batch encoders: the value lists that the collator gathers from a batch become one call
// of the tokenizer or processor, with every prompt and the flat image list at once.
#include "dataset.hpp"

namespace dataset_mod {
namespace {

using namespace pybind11::literals;

// Checks are assertions: skipped, like Python's assert statements, when the interpreter
// runs optimised (python -O).
bool assertions_enabled() {
  static const bool enabled =
      py::bool_(py::module_::import("builtins").attr("__debug__")).cast<bool>();
  return enabled;
}

// The message is built only when the check fails, as an assert statement's is.
template <typename Message>
void check(bool condition, Message&& message) {
  if (!assertions_enabled() || condition) return;
  py::object text = message();
  PyErr_SetObject(PyExc_AssertionError, text.ptr());
  throw py::error_already_set();
}

auto filled(const char* prefix, py::handle value) {
  return [prefix, value] { return py::str(prefix) + py::str(value); };
}

bool has_key(py::handle values, const char* key) {
  int r = PySequence_Contains(values.ptr(), py::str(key).ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

void check_image_values(py::handle processor, py::handle values, const char* missing_processor) {
  check(!processor.is_none(), [missing_processor] { return py::str(missing_processor); });
  check(has_key(values, "images"), filled("Images are not found in the values: ", values));
  check(has_key(values, "prompt"), filled("Prompts are not found in the values: ", values));
}

// The samples' image lists in batch order, flattened, without None entries.
py::list flat_images(py::handle values) {
  py::list images;
  for (py::handle sample : values["images"]) {
    for (py::handle image : sample) {
      if (!image.is_none()) images.append(image);
    }
  }
  return images;
}

py::object call_processor(py::handle tokenizer, py::handle processor, py::handle values,
                          const py::list& images) {
  return processor("text"_a = values["prompt"], "images"_a = images, "return_tensors"_a = "pt",
                   "max_length"_a = tokenizer.attr("model_max_length"), "truncation"_a = true,
                   "padding"_a = true);
}

py::object default_encoder(py::object tokenizer, py::object processor, py::object values) {
  check(processor.is_none(), filled("Processor is not supported for default encoder: ", processor));
  check(has_key(values, "prompt"), filled("Prompts are not found in the values: ", values));
  return tokenizer(values["prompt"], "return_tensors"_a = "pt",
                   "max_length"_a = tokenizer.attr("model_max_length"), "truncation"_a = true,
                   "padding"_a = true);
}

py::object default_image_encoder(py::object tokenizer, py::object processor, py::object values) {
  check_image_values(processor, values, "Processor is required for default image encoder");
  py::object inputs = call_processor(tokenizer, processor, values, flat_images(values));
  // Some processors add a leading batch axis of size 1 around the per-image tensors.
  if (has_key(inputs, "pixel_values")) {
    py::object pix_value_shape = inputs["pixel_values"].attr("shape");
    if (py::len(pix_value_shape) > 5) {
      inputs["pixel_values"] = inputs["pixel_values"].attr("squeeze")(0);
      inputs["image_sizes"] = inputs["image_sizes"].attr("squeeze")(0);
    }
  }
  return inputs;
}

py::object qwen_vl_encoder(py::object tokenizer, py::object processor, py::object values) {
  check_image_values(processor, values, "Processor is required for qwen vl encoder");
  return call_processor(tokenizer, processor, values, flat_images(values));
}

bool is_qwen_vl(py::handle processor) {
  int r = PyObject_IsInstance(processor.ptr(), qv::global("Qwen2_5_VLProcessor").ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object get_encoder(py::object processor, py::object /*tokenizer*/) {
  if (processor.is_none()) return qv::global("default_encoder");
  if (is_qwen_vl(processor)) return qv::global("qwen_vl_encoder");
  return qv::global("default_image_encoder");
}

py::object detect_processor_type(py::object processor) {
  return py::str(is_qwen_vl(processor) ? "qwen2_5_vl" : "default");
}

}  // namespace

py::object processor_type_of(py::handle processor) {
  return qv::global("detect_processor_type")(processor);
}

void define_encoders(py::module_& m) {
  m.def("default_encoder", &default_encoder, py::arg("tokenizer"), py::arg("processor"),
        py::arg("values"));
  m.def("default_image_encoder", &default_image_encoder, py::arg("tokenizer"), py::arg("processor"),
        py::arg("values"));
  m.def("qwen_vl_encoder", &qwen_vl_encoder, py::arg("tokenizer"), py::arg("processor"),
        py::arg("values"));
  m.def("get_encoder", &get_encoder, py::arg("processor"), py::arg("tokenizer"));
}

void define_detect_processor_type(py::module_& m) {
  m.def("detect_processor_type", &detect_processor_type, py::arg("processor"));
}

}  // namespace dataset_mod
