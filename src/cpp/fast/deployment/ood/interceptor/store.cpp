// The live store: per served model and modality a list that fills up to MAX_EMBEDDINGS
// entries and then is overwritten as a ring, oldest entry first.
#include "interceptor.hpp"

namespace interceptor {

namespace {

// The length as a Python int, so it can be compared with MAX_EMBEDDINGS and formatted into the
// summary line; a failing length raises instead of passing on -1.
py::object length_of(py::handle obj) {
  Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) throw py::error_already_set();
  return steal(PyLong_FromSsize_t(n));
}

// The stored form of an embedding: its list form when it offers one. A `tolist` that
// cannot even be looked up counts as absent.
py::object entry_value(py::handle embedding) {
  PyObject* tolist = PyObject_GetAttr(embedding.ptr(), names.tolist);
  if (tolist == nullptr) {
    // Only errors of the Exception family count as absent; an interrupt or exit raised by the
    // lookup propagates.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(embedding);
  }
  py::object method = steal(tolist);
  return qv::blocking_call(method, {});  // runs on the worker thread: parked at exit
}

// Both modalities are always made together, so the counts read at the end of an add find a text
// and an image entry even when only one was stored.
py::object new_modalities(py::handle text_value, py::handle image_value) {
  py::dict d;
  d[names.text] = text_value;
  d[names.image] = image_value;
  return d;
}

py::object new_live_list() {
  py::dict d;
  d[names.live] = py::list();
  return d;
}

// The slot after current_index, wrapping at MAX_EMBEDDINGS: with the default 1000, index 999 gives
// 0.
py::object next_position(py::handle self, py::handle current_index) {
  py::object one = py::int_(1);
  py::object advanced = steal(PyNumber_Add(current_index.ptr(), one.ptr()));
  py::object capacity = get(self, names.max_embeddings);
  return steal(PyNumber_Remainder(advanced.ptr(), capacity.ptr()));
}

void store_position(py::handle self, py::handle model, py::handle modal_type, py::handle position) {
  py::object indices = get(self, names.embedding_indices);
  set_item(item(indices, model), modal_type, position);
}

void add_embedding(py::object self, py::object model, py::object modal_type, py::object embedding) {
  py::object lock = get(self, names.embedding_lock);
  // The whole read, store and index advance happen under embedding_lock, which init_models also
  // takes when it resets the positions, so two adds never write the same slot.
  qv::with_block(lock, [&](py::object) {
    py::object live = get(self, names.live_embeddings);
    if (!qv::contains(live, model))
      set_item(live, model, new_modalities(new_live_list(), new_live_list()));
    py::object indices = get(self, names.embedding_indices);
    if (!qv::contains(indices, model)) {
      set_item(indices, model, new_modalities(py::int_(0), py::int_(0)));
    }

    live = get(self, names.live_embeddings);
    // modal_type must be one of the two keys made by new_modalities, text or image; any other
    // raises a KeyError out of the add.
    py::object embeddings_list = item(item(item(live, model), modal_type), names.live);
    indices = get(self, names.embedding_indices);
    py::object current_index = item(item(indices, model), modal_type);

    // The position advances on appends too, so it has wrapped to 0 when the list fills: after 1000
    // appends with capacity 1000 it is 1000 % 1000 = 0, and the first overwrite hits the oldest
    // entry.
    if (qv::compare(length_of(embeddings_list), get(self, names.max_embeddings), Py_LT)) {
      py::object append = embeddings_list.attr("append");
      append(entry_value(embedding));
      store_position(self, model, modal_type, next_position(self, current_index));
    } else {
      // Overwrites in place, so the list length stays at MAX_EMBEDDINGS.
      set_item(embeddings_list, current_index, entry_value(embedding));
      store_position(self, model, modal_type, next_position(self, current_index));
      say(str("[yellow]Round-robin replacement for ") + escaped(modal_type) +
          str(" embedding at index ") + escaped(current_index) + str(" for model ") +
          escaped(model) + str(".[/yellow]"));
    }

    live = get(self, names.live_embeddings);
    py::object text_count = length_of(item(item(item(live, model), names.text), names.live));
    py::object image_count = length_of(item(item(item(live, model), names.image), names.live));
    say(str("[green]Model: ") + escaped(model) + str(" | Text: ") + text_of(text_count) +
        str(" embeddings | Image: ") + text_of(image_count) + str(" embeddings[/green]"));
    return py::none();
  });
}

}  // namespace

constexpr qv::Entry add_embedding_entry = qv::entry<&add_embedding>(
    "add_embedding",
    [] {
      // The first parameter is bound to the model argument, keyed by the served model's name.
      return qv::Params{qv::arg("vllm_model_name"), qv::arg("modal_type"), qv::arg("embedding")};
    },
    "Store one embedding in the served model's bounded live list.");

}  // namespace interceptor
