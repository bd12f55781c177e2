// The embedding worker: takes queued chat messages one at a time, embeds every text and
// every inline image with its own call, and stores each embedding in the live sets. Every
// ordinary failure stays inside the call, part or message where it happened.
//
// The worker is a daemon thread that the interpreter may find at exit waiting on the queue,
// inside an embedding model or in the middle of a console line: every call it makes into
// Python goes through a parking frame (call_parked, qv::blocking_call), so such a thread is
// parked there, as the interpreter parks its own, and the process exits as it would with a
// Python worker.
#include "interceptor.hpp"

namespace interceptor {

namespace {

py::object concat_text(py::handle prefix, py::handle text) {
  return steal(PyUnicode_Concat(text_of(prefix).ptr(), text_of(text).ptr()));
}

py::object lookup_model(py::handle self, py::handle model_name) {
  py::object models = get(self, names.embedding_models);
  return call_parked(models, names.get, model_name);
}

void store(py::handle self, py::handle served, PyObject* modality, py::handle embedding) {
  call_parked(self, names.add_embedding, served, py::handle(modality), embedding);
}

void text_model_missing(py::handle text_model_name) {
  say(str("[red]Text embedding model ") + escaped(text_model_name) +
      str(" not found in self.embedding_models[/red]"));
}

// header, data = url.split(",", 1)
// Embeds the text with the served text model into the live set, reporting a failure with
// `error_prefix`; false (after saying so) when the model is not loaded.
bool embed_text(py::handle self, py::handle served, py::handle text_model_name,
                py::handle prefixed_text, const char* error_prefix) {
  py::object model = lookup_model(self, text_model_name);
  if (is_none(model)) {
    text_model_missing(text_model_name);
    return false;
  }
  guard(
      [&] {
        py::object embedding = call_parked(model, names.encode, prefixed_text);
        store(self, served, names.text, embedding);
      },
      [&](const py::error_already_set& e) { report(error_prefix, e); });
  return true;
}

py::object data_of(py::handle url) {
  py::object pieces = call_parked(url, names.split, py::handle(names.comma), py::int_(1));
  return qv::unpack<2>(pieces)[1];
}

void embed_image_part(py::handle self, py::handle served, py::handle part,
                      py::handle image_model_name) {
  py::object image_url_dict = call_parked(part, names.get, py::handle(names.image_url), py::dict());
  py::object url =
      call_parked(image_url_dict, names.get, py::handle(names.url), py::handle(names.empty));
  // Only inline images are embedded; a web address is never fetched.
  if (!qv::truth(call_parked(url, names.startswith, py::handle(names.data_image)))) return;
  guard(
      [&] {
        py::object data = data_of(url);
        py::object base64 = qv::global("base64");
        py::object b64decode = base64.attr("b64decode");
        py::object image_bytes = qv::blocking_call(b64decode, {data.ptr()});
        py::object image_module = qv::global("Image");
        py::object open = image_module.attr("open");
        py::object bytes_io = qv::global("BytesIO");
        py::object stream = qv::blocking_call(bytes_io, {image_bytes.ptr()});
        py::object image = qv::blocking_call(open, {stream.ptr()});
        py::object model = lookup_model(self, image_model_name);
        if (!is_none(model)) {
          guard(
              [&] {
                py::object embedding = call_parked(model, names.encode, image);
                store(self, served, names.image, embedding);
              },
              [&](const py::error_already_set& e) {
                report("[red]Error computing image embedding:[/red] ", e);
              });
        } else {
          say(str("[red]Image embedding model ") + escaped(image_model_name) +
              str(" not found in self.embedding_models[/red]"));
        }
      },
      [&](const py::error_already_set& e) { report("[red]Error processing image:[/red] ", e); });
}

void process_message(py::handle self, py::handle message) {
  py::object served = call_parked(message, names.get, py::handle(names.model));
  py::object name_map = get(self, names.name_map);
  py::object for_served = call_parked(name_map, names.get, served, py::dict());
  py::object text_model_name = call_parked(for_served, names.get, py::handle(names.text));
  py::object image_model_name = call_parked(for_served, names.get, py::handle(names.image));
  py::object prefixes = get(self, names.text_prefixes);
  py::object text_prefix = call_parked(prefixes, names.get, served, py::handle(names.query_prefix));

  if (is_none(text_model_name) && qv::truth(get(self, names.name_map))) {
    say(str("[yellow]Shift detection skipped for model ") + escaped(served) + str("[/yellow]"));
    return;
  }

  if (is_none(image_model_name) && qv::truth(get(self, names.name_map))) {
    py::object entries = call_parked(get(self, names.name_map), names.values);
    for (py::handle entry : entries) {
      if (qv::contains(entry, names.image)) {
        image_model_name = item(entry, names.image);
        break;
      }
    }
  }

  py::object content = call_parked(message, names.get, py::handle(names.content));
  if (PyUnicode_Check(content.ptr()) && qv::truth(text_model_name)) {
    if (!embed_text(self, served, text_model_name, concat_text(text_prefix, content),
                    "[red]Error computing text embedding:[/red] ")) {
      py::object keys = call_parked(get(self, names.embedding_models), names.keys);
      say(str("[red]Available models: ") + escaped(keys) + str("[/red]"));
    }
  } else if (PyList_Check(content.ptr())) {
    for (py::handle part : content) {
      if (qv::compare_items(call_parked(part, names.get, py::handle(names.type)), names.text,
                            Py_EQ) &&
          qv::truth(text_model_name)) {
        py::object text =
            call_parked(part, names.get, py::handle(names.text), py::handle(names.empty));
        embed_text(self, served, text_model_name, concat_text(text_prefix, text),
                   "[red]Error computing text embedding in list:[/red] ");
      } else if (qv::compare_items(call_parked(part, names.get, py::handle(names.type)),
                                   names.image_url, Py_EQ) &&
                 qv::truth(image_model_name)) {
        embed_image_part(self, served, part, image_model_name);
      }
    }
  }
}

void finish(py::handle queue_owner) {
  guard(
      [&] {
        py::object queue = get(queue_owner, names.live_messages_queue);
        call_parked(queue, names.task_done);
      },
      [&](const py::error_already_set& e) {
        report("[red]Error marking task as done:[/red] ", e);
      });
}

// The handler whose message this thread has taken and not yet marked done, or null: set for
// one message, from its take until its mark, however the mark ends. Only compared by
// identity; the worker's own call holds the handler meanwhile.
thread_local PyObject* t_message_of = nullptr;
struct InHand {
  explicit InHand(py::handle handler) { t_message_of = handler.ptr(); }
  ~InHand() { t_message_of = nullptr; }
  InHand(const InHand&) = delete;
  InHand& operator=(const InHand&) = delete;
};

py::object live_embedding_worker(const qv::Args& a) {
  py::handle self = a[0];
  for (;;) {
    py::object message;
    bool taken = false;
    guard(
        [&] {
          py::object queue = get(self, names.live_messages_queue);
          message = qv::blocking_call(get(queue, names.get), {g_one}, g_timeout_kwnames);
          taken = true;
        },
        [&](const py::error_already_set& e) {
          if (e.matches(qv::global("Empty").ptr())) return;
          report("[red]Error getting message from queue:[/red] ", e);
        });
    if (!taken) continue;
    InHand in_hand(self);

    // Whatever ends the message, it is marked done once; an error outside the Exception
    // family still ends the worker, after the mark.
    qv::finally(
        [&] {
          guard([&] { process_message(self, message); },
                [&](const py::error_already_set& e) {
                  report("[red]Error processing live message:[/red] ", e);
                });
        },
        [&] { finish(self); });
  }
}

}  // namespace

PyObject* message_in_hand() { return t_message_of; }

constexpr qv::Entry live_embedding_worker_entry = qv::entry<&live_embedding_worker>(
    "live_embedding_worker", nullptr, "Body of the worker thread: embed queued messages, forever.");

}  // namespace interceptor
