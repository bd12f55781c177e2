// QuorvelDataset: one split seen as chat-formatted sample records. Nothing is cached:
// every access preprocesses the row and renders the chat template again, so a sample's
// messages and images are always those of the recipe's function for that row.
//
// Fields are read from the instance where and as often as the methods use them, so a
// subclass's properties see the accesses a Python version of the class would make.
#include "dataset.hpp"

namespace dataset_mod {
namespace {

using namespace pybind11::literals;

// self.preprocessor(self.data[idx]): the function first, then its argument.
py::object preprocessed(py::handle self, py::handle idx) {
  py::object preprocessor = self.attr("preprocessor");
  py::object data = self.attr("data");
  py::object row = data[idx];
  return preprocessor(row);
}

// Role and content maps, built anew at every access so that placing images never touches
// the preprocessor's own objects.
py::list message_maps(py::handle model_input) {
  py::list messages;
  py::object model_messages = model_input.attr("messages");
  for (py::handle message : model_messages) {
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

// self.add_image_placeholder(messages, model_input.images)
py::object placed(py::handle self, py::handle messages, py::handle model_input) {
  py::object place = self.attr("add_image_placeholder");
  py::object images = model_input.attr("images");
  return place(messages, images);
}

// self.format_messages_for_template(messages)
py::object formatted_for_template(py::handle self, py::handle messages) {
  py::object format = self.attr("format_messages_for_template");
  return format(messages);
}

// <self>.<field>.apply_chat_template(messages, tokenize=False, add_generation_prompt=...)
py::object render(py::handle self, const char* field, py::handle messages, bool generation_prompt) {
  py::object apply = self.attr(field).attr("apply_chat_template");
  return apply(messages, "tokenize"_a = false, "add_generation_prompt"_a = generation_prompt);
}

py::object eos_token(py::handle self) { return self.attr("tokenizer").attr("eos_token"); }

}  // namespace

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
  if (!max_eval_samples.is_none() && qv::truth(is_test)) {
    py::object num_samples = self.attr("num_samples");
    if (num_samples > max_eval_samples) self.attr("num_samples") = max_eval_samples;
  }
}
constexpr qv::Entry dataset_init_entry = qv::entry<&dataset_init>("__init__", [] {
  return qv::Params{qv::arg("data"),
                    qv::arg("tokenizer"),
                    qv::arg("preprocessor"),
                    qv::arg("processor", py::none()),
                    qv::arg("is_test", py::bool_(false)),
                    qv::arg("max_eval_samples", py::int_(1000)),
                    qv::arg("eval_mode", py::bool_(false))};
});

py::object dataset_len(py::object self) { return self.attr("num_samples"); }
constexpr qv::Entry dataset_len_entry = qv::entry<&dataset_len>("__len__");

py::object format_messages_for_template(py::object /*self*/, py::object messages) {
  return messages;
}
constexpr qv::Entry format_messages_entry = qv::entry<&format_messages_for_template>(
    "format_messages_for_template", [] { return qv::Params{qv::arg("messages")}; });

py::object dataset_getitem(py::object self, py::object idx) {
  py::object model_input = preprocessed(self, idx);
  py::object messages = message_maps(model_input);
  py::object prompt;
  if (qv::truth(self.attr("eval_mode"))) {
    // The last message is the reference answer: the prompt stops before it and asks
    // the model to generate.
    messages = without_last(messages);
    if (qv::truth(self.attr("processor"))) messages = placed(self, messages, model_input);
    py::object formatted_messages = formatted_for_template(self, messages);
    prompt = render(self, "tokenizer", formatted_messages, true);
  } else {
    if (qv::truth(self.attr("processor"))) messages = placed(self, messages, model_input);
    py::object formatted_messages = formatted_for_template(self, messages);
    py::object detect = qv::global("detect_processor_type");
    py::object processor_type = detect(self.attr("processor"));
    const bool qwen = qv::compare(processor_type, py::str("qwen2_5_vl"), Py_EQ);
    prompt = render(self, qwen ? "processor" : "tokenizer", formatted_messages, false);
    // Training prompts must end with the end-of-sequence text so that the model learns
    // to stop; trailing whitespace after it still counts as ending with it.
    if (!eos_token(self).is_none()) {
      py::object endswith = prompt.attr("strip")().attr("endswith");
      if (!qv::truth(endswith(eos_token(self)))) {
        if (qv::truth(self.attr("print_eos_warning"))) {
          self.attr("print_eos_warning") = py::bool_(false);
        }
        py::object eos = eos_token(self);
        auto joined =
            py::reinterpret_steal<py::object>(PyNumber_InPlaceAdd(prompt.ptr(), eos.ptr()));
        if (!joined) throw py::error_already_set();
        prompt = joined;
      }
    }
  }
  py::dict record;
  record["prompt"] = prompt;
  record["images"] = model_input.attr("images");
  record["idx"] = idx;
  record["eval_mode"] = self.attr("eval_mode");
  return record;
}
constexpr qv::Entry dataset_getitem_entry =
    qv::entry<&dataset_getitem>("__getitem__", [] { return qv::Params{qv::arg("idx")}; });

py::object get_sample_by_index(py::object self, py::object idx) {
  py::object model_input = preprocessed(self, idx);
  py::object messages = message_maps(model_input);
  if (qv::truth(self.attr("processor"))) messages = placed(self, messages, model_input);
  py::object format = self.attr("format_messages_for_template");
  py::object formatted_messages = format(without_last(messages));
  py::object prompt = render(self, "tokenizer", formatted_messages, true);
  py::object inputs;
  if (qv::truth(self.attr("processor"))) {
    py::object processor = self.attr("processor");
    py::object images = model_input.attr("images");
    py::object max_length = self.attr("tokenizer").attr("model_max_length");
    inputs = processor("text"_a = prompt, "images"_a = images, "return_tensors"_a = "pt",
                       "max_length"_a = max_length, "truncation"_a = true);
  } else {
    py::object tokenizer = self.attr("tokenizer");
    py::object max_length = self.attr("tokenizer").attr("model_max_length");
    inputs = tokenizer(prompt, "return_tensors"_a = "pt", "max_length"_a = max_length,
                       "truncation"_a = true);
  }
  py::object input_length = inputs["input_ids"].attr("shape")[py::int_(1)];
  return py::make_tuple(messages, input_length);
}
constexpr qv::Entry get_sample_by_index_entry = qv::entry<&get_sample_by_index>(
    "get_sample_by_index", [] { return qv::Params{qv::arg("idx")}; });

}  // namespace dataset_mod
