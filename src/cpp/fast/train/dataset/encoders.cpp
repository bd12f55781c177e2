// Batch encoders: the value lists that the collator gathers from a batch become one call
// of the tokenizer or processor, with every prompt and the flat image list at once.
#include "dataset.hpp"

namespace dataset_mod {
namespace {

using namespace pybind11::literals;

// Checks are assertions: skipped, like Python's assert statements, when the interpreter
// runs optimised (python -O). Like an assert statement, that is settled when the module
// is loaded.
bool g_assertions = true;

// The message is built only when the check fails, as an assert statement's is.
template <typename Message>
void check(bool condition, Message&& message) {
  if (!g_assertions || condition) return;
  qv::raise(PyExc_AssertionError, message());
}

auto filled(const char* prefix, py::handle value) {
  return [prefix, value] { return py::str(prefix) + qv::text_of(value); };
}

auto plain(const char* text) {
  return [text] { return py::str(text); };
}

void check_image_values(py::handle processor, py::handle values, const char* missing_processor) {
  check(!processor.is_none(), plain(missing_processor));
  check(qv::contains(values, py::str("images")),
        filled("Images are not found in the values: ", values));
  check(qv::contains(values, py::str("prompt")),
        filled("Prompts are not found in the values: ", values));
}

// The samples' image lists in batch order, flattened, without None entries.
py::list flat_images(py::handle values) {
  py::object samples = values["images"];
  py::list images;
  for (py::handle sample : samples) {
    for (py::handle image : sample) {
      if (!image.is_none()) images.append(image);
    }
  }
  return images;
}

// The one processor call of a batch; the images were flattened before the call is made.
py::object call_processor(py::handle tokenizer, py::handle processor, py::handle values,
                          const py::list& images) {
  py::object text = values["prompt"];
  py::object max_length = tokenizer.attr("model_max_length");
  return processor("text"_a = text, "images"_a = images, "return_tensors"_a = "pt",
                   "max_length"_a = max_length, "truncation"_a = true, "padding"_a = true);
}

bool is_qwen_vl(py::handle processor) {
  return qv::is_instance(processor, qv::global("Qwen2_5_VLProcessor"));
}

// The parameters of every encoder.
qv::Params encoder_params() {
  return {qv::arg("tokenizer"), qv::arg("processor"), qv::arg("values")};
}

}  // namespace

void load_encoders() {
  g_assertions = qv::truth(py::module_::import("builtins").attr("__debug__"));
}

py::object default_encoder(py::object tokenizer, py::object processor, py::object values) {
  check(processor.is_none(), filled("Processor is not supported for default encoder: ", processor));
  check(qv::contains(values, py::str("prompt")),
        filled("Prompts are not found in the values: ", values));
  py::object prompts = values["prompt"];
  py::object max_length = tokenizer.attr("model_max_length");
  return tokenizer(prompts, "return_tensors"_a = "pt", "max_length"_a = max_length,
                   "truncation"_a = true, "padding"_a = true);
}
constexpr qv::Entry default_encoder_entry =
    qv::entry<&default_encoder>("default_encoder", &encoder_params);

py::object default_image_encoder(py::object tokenizer, py::object processor, py::object values) {
  check_image_values(processor, values, "Processor is required for default image encoder");
  py::list images = flat_images(values);
  py::object inputs = call_processor(tokenizer, processor, values, images);
  // Some processors add a leading batch axis of size 1 around the per-image tensors.
  if (qv::contains(inputs, py::str("pixel_values"))) {
    py::object pix_value_shape = inputs["pixel_values"].attr("shape");
    if (py::len(pix_value_shape) > 5) {
      py::object squeeze = inputs["pixel_values"].attr("squeeze");
      inputs["pixel_values"] = squeeze(0);
      squeeze = inputs["image_sizes"].attr("squeeze");
      inputs["image_sizes"] = squeeze(0);
    }
  }
  return inputs;
}
constexpr qv::Entry default_image_encoder_entry =
    qv::entry<&default_image_encoder>("default_image_encoder", &encoder_params);

py::object qwen_vl_encoder(py::object tokenizer, py::object processor, py::object values) {
  check_image_values(processor, values, "Processor is required for qwen vl encoder");
  py::list images = flat_images(values);
  return call_processor(tokenizer, processor, values, images);
}
constexpr qv::Entry qwen_vl_encoder_entry =
    qv::entry<&qwen_vl_encoder>("qwen_vl_encoder", &encoder_params);

py::object get_encoder(py::object processor, py::object /*tokenizer*/) {
  if (processor.is_none()) return qv::global("default_encoder");
  if (is_qwen_vl(processor)) return qv::global("qwen_vl_encoder");
  return qv::global("default_image_encoder");
}
constexpr qv::Entry get_encoder_entry = qv::entry<&get_encoder>(
    "get_encoder", [] { return qv::Params{qv::arg("processor"), qv::arg("tokenizer")}; });

py::object detect_processor_type(py::object processor) {
  return py::str(is_qwen_vl(processor) ? "qwen2_5_vl" : "default");
}
constexpr qv::Entry detect_processor_type_entry = qv::entry<&detect_processor_type>(
    "detect_processor_type", [] { return qv::Params{qv::arg("processor")}; });

}  // namespace dataset_mod
