// QuorvelDataset: one split seen as chat-formatted sample records. Nothing is cached:
// every access preprocesses the row and renders the chat template again, so a sample's
// messages and images are always those of the recipe's function for that row.
#include "dataset.hpp"

namespace dataset_mod {
namespace {

using namespace pybind11::literals;

bool truth(py::handle value) { return py::bool_(py::reinterpret_borrow<py::object>(value)); }

// Role and content maps, built anew at every access so that placing images never touches
// the preprocessor's own objects.
py::list message_maps(py::handle model_input) {
  py::list messages;
  for (py::handle message : model_input.attr("messages")) {
    py::dict map;
    map["role"] = message.attr("role").attr("value");
    map["content"] = message.attr("content");
    messages.append(map);
  }
  return messages;
}

py::object without_last(py::handle messages) {
  return messages[py::slice(py::none(), py::int_(-1), py::none())];
}

py::object render(py::handle templater, py::handle messages, bool generation_prompt) {
  return templater.attr("apply_chat_template")(messages, "tokenize"_a = false,
                                               "add_generation_prompt"_a = generation_prompt);
}

void dataset_init(py::object self, py::object data, py::object tokenizer, py::object preprocessor,
                  py::object processor, py::object is_test, py::object max_eval_samples,
                  py::object eval_mode) {
  self.attr("data") = data;
  Py_ssize_t length = PyObject_Length(data.ptr());
  if (length < 0) throw py::error_already_set();
  self.attr("num_samples") = py::int_(length);
  self.attr("tokenizer") = tokenizer;
  self.attr("processor") = processor;
  self.attr("preprocessor") = preprocessor;
  self.attr("eval_mode") = eval_mode;
  self.attr("print_eos_warning") = py::bool_(true);
  // Only the reported length is capped; the split itself stays whole.
  if (!max_eval_samples.is_none() && truth(is_test) &&
      py::object(self.attr("num_samples")) > max_eval_samples) {
    self.attr("num_samples") = max_eval_samples;
  }
}

py::object dataset_len(py::object self) { return self.attr("num_samples"); }

py::object format_messages_for_template(py::object /*self*/, py::object messages) {
  return messages;
}

py::object dataset_getitem(py::object self, py::object idx) {
  py::object model_input = self.attr("preprocessor")(self.attr("data")[idx]);
  py::object messages = message_maps(model_input);
  py::object tokenizer = self.attr("tokenizer");
  py::object prompt;
  if (truth(self.attr("eval_mode"))) {
    // The last message is the reference answer: the prompt stops before it and asks
    // the model to generate.
    messages = without_last(messages);
    if (truth(self.attr("processor"))) {
      messages = self.attr("add_image_placeholder")(messages, model_input.attr("images"));
    }
    py::object formatted = self.attr("format_messages_for_template")(messages);
    prompt = render(tokenizer, formatted, true);
  } else {
    py::object processor = self.attr("processor");
    if (truth(processor)) {
      messages = self.attr("add_image_placeholder")(messages, model_input.attr("images"));
    }
    py::object formatted = self.attr("format_messages_for_template")(messages);
    processor = self.attr("processor");
    if (processor_type_of(processor).equal(py::str("qwen2_5_vl"))) {
      prompt = render(processor, formatted, false);
    } else {
      prompt = render(tokenizer, formatted, false);
    }
    // Training prompts must end with the end-of-sequence text so that the model learns
    // to stop; trailing whitespace after it still counts as ending with it.
    py::object eos = tokenizer.attr("eos_token");
    if (!eos.is_none() && !truth(prompt.attr("strip")().attr("endswith")(eos))) {
      if (truth(self.attr("print_eos_warning"))) self.attr("print_eos_warning") = py::bool_(false);
      prompt = prompt + eos;
    }
  }
  py::dict record;
  record["prompt"] = prompt;
  record["images"] = model_input.attr("images");
  record["idx"] = idx;
  record["eval_mode"] = self.attr("eval_mode");
  return record;
}

py::object get_sample_by_index(py::object self, py::object idx) {
  py::object model_input = self.attr("preprocessor")(self.attr("data")[idx]);
  py::object messages = message_maps(model_input);
  if (truth(self.attr("processor"))) {
    messages = self.attr("add_image_placeholder")(messages, model_input.attr("images"));
  }
  py::object formatted = self.attr("format_messages_for_template")(without_last(messages));
  py::object tokenizer = self.attr("tokenizer");
  py::object prompt = render(tokenizer, formatted, true);
  py::object inputs;
  py::object processor = self.attr("processor");
  if (truth(processor)) {
    inputs = processor("text"_a = prompt, "images"_a = model_input.attr("images"),
                       "return_tensors"_a = "pt",
                       "max_length"_a = tokenizer.attr("model_max_length"), "truncation"_a = true);
  } else {
    inputs = tokenizer(prompt, "return_tensors"_a = "pt",
                       "max_length"_a = tokenizer.attr("model_max_length"), "truncation"_a = true);
  }
  py::object input_length = inputs["input_ids"].attr("shape")[py::int_(1)];
  return py::make_tuple(messages, input_length);
}

}  // namespace

void define_samples(py::module_& m) {
  qv::ClassBuilder b(m, "QuorvelDataset", py::make_tuple(qv::global("Dataset")));
  b.def("__init__", &dataset_init, py::arg("data"), py::arg("tokenizer"), py::arg("preprocessor"),
        py::arg("processor") = py::none(), py::arg("is_test") = py::bool_(false),
        py::arg("max_eval_samples") = py::int_(1000), py::arg("eval_mode") = py::bool_(false))
      .def("__len__", &dataset_len)
      .def("add_image_placeholder", &add_image_placeholder, py::arg("messages"), py::arg("images"))
      .def("format_messages_for_template", &format_messages_for_template, py::arg("messages"))
      .def("__getitem__", &dataset_getitem, py::arg("idx"))
      .def("get_sample_by_index", &get_sample_by_index, py::arg("idx"));
  b.finish();
}

}  // namespace dataset_mod
