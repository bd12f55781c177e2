// Images of a sample go into its first user message before a chat template renders it:
// as PNG data URIs in content parts for processors that take structured content, as
// numbered placeholder lines ahead of the text for every other processor.
#include <string>

#include "dataset.hpp"

namespace dataset_mod {
namespace {

using namespace pybind11::literals;

py::object first_user_message(py::handle messages) {
  py::str user("user");
  for (py::handle message : messages) {
    py::object role = message["role"];
    if (qv::compare(role, user, Py_EQ)) return py::reinterpret_borrow<py::object>(message);
  }
  return py::none();
}

py::object png_data_uri(py::handle image) {
  py::object bytes_io = py::module_::import("io").attr("BytesIO");
  py::object buffer = bytes_io();
  py::object save = image.attr("save");
  save(buffer, "format"_a = "PNG");
  py::object b64encode = py::module_::import("base64").attr("b64encode");
  py::object getvalue = buffer.attr("getvalue");
  py::object encoded = b64encode(getvalue());
  py::object decode = encoded.attr("decode");
  return py::str("data:image/png;base64,") + qv::text_of(decode("utf-8"));
}

py::object add_image_placeholder(py::object self, py::object messages, py::object images) {
  py::object user_message = first_user_message(messages);
  if (user_message.is_none()) {
    qv::print(py::str("[yellow]Warning: No user message found in the sample[/yellow]"));
    return messages;
  }
  if (!qv::truth(images)) return messages;

  py::object detect = qv::global("detect_processor_type");
  py::object processor_type = detect(self.attr("processor"));
  if (qv::compare(processor_type, py::str("qwen2_5_vl"), Py_EQ)) {
    // Every image is encoded before the content is replaced, so a failing image leaves
    // the message as it was.
    py::list content;
    for (py::handle image : images) {
      py::dict part;
      part["type"] = "image";
      part["image"] = png_data_uri(image);
      content.append(part);
    }
    py::dict text_part;
    text_part["type"] = "text";
    text_part["text"] = user_message["content"];
    content.append(text_part);
    user_message["content"] = content;
  } else {
    std::string placeholder;
    const size_t count = py::len(images);
    for (size_t n = 1; n <= count; ++n) placeholder += "<|image_" + std::to_string(n) + "|>\n";
    user_message["content"] = py::str(placeholder) + user_message["content"];
  }
  return messages;
}

}  // namespace

constexpr qv::Entry add_image_placeholder_entry = qv::entry<&add_image_placeholder>(
    "add_image_placeholder", [] { return qv::Params{qv::arg("messages"), qv::arg("images")}; });

}  // namespace dataset_mod
