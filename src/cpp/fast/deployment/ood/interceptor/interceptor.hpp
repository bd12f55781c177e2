// Shift-detection interceptor: per served model, reference embeddings of its recipe and
// bounded live sets of embeddings of the chat messages the server receives.
#pragma once

#include <cxxabi.h>

#include <optional>
#include <quorvel/core.hpp>
#include <utility>

namespace interceptor {

// Texts interned at load (immortal for the interpreter's lifetime), so the request path
// builds no string per call.
struct Names {
  PyObject* model;  // the request attribute and the message key alike
  PyObject* messages;
  PyObject* content;
  PyObject* type;
  PyObject* text;
  PyObject* image;
  PyObject* image_url;
  PyObject* url;
  PyObject* live;
  PyObject* get;
  PyObject* timeout;
  PyObject* task_done;
  PyObject* encode;
  PyObject* tolist;
  PyObject* values;
  PyObject* keys;
  PyObject* startswith;
  PyObject* split;
  PyObject* data_image;
  PyObject* comma;
  PyObject* query_prefix;
  PyObject* empty;
  // handler fields and methods
  PyObject* embedding_models;
  PyObject* train_test_embeddings;
  PyObject* live_embeddings;
  PyObject* embedding_indices;
  PyObject* max_embeddings;
  PyObject* live_messages_queue;
  PyObject* embedding_lock;
  PyObject* embedding_thread;
  PyObject* name_map;  // vllm_to_embedding_model_map
  PyObject* text_prefixes;
  PyObject* add_embedding;
  PyObject* add_live_message;
  PyObject* start_live_embedding_worker;
  PyObject* live_embedding_worker;
  PyObject* is_alive;
  PyObject* start;
  PyObject* put_nowait;
};
extern Names names;

// ---------------------------------------------------------------- small helpers

using qv::get;
using qv::item;
using qv::set;
using qv::set_item;
using qv::steal;

using qv::call_method;  // obj.name(args...), looked up as a method call looks it up
// obj.name(args...) from the worker thread, which is a daemon: a call that is waiting (on
// the queue, in an embedding model, for the GIL) when the interpreter finalises parks the
// thread there instead of unwinding it through this module's frames.
template <typename... A>
py::object call_parked(py::handle obj, PyObject* name, A... args) {
  return qv::blocking_call_method(obj, name, {py::handle(args).ptr()...});
}
using qv::text_of;  // f"{value}": the text form of a value as the host formats it
bool is_none(py::handle value);

// A console line through the module's `print` (rich's, markup-aware).
void say(py::handle line);
// Outside text (names, paths, error texts) made inert before it meets markup, so a value
// such as "[/red]" prints as itself instead of breaking the line it is part of.
py::object escaped(py::handle value);
// The red error line `prefix` + the caught error's text, then its stack trace.
void report(const char* prefix, const py::error_already_set& e);
py::str str(const char* text);

// try: body() / except Exception as e: on_error(e), on_error in the handled state.
using qv::guard;

// ---------------------------------------------------------------- the handler's operations

void load_intake();  // captures the library methods the request path stands in for

extern PyObject* g_timeout_kwnames;  // ("timeout",)
extern PyObject* g_one;

void handler_init(py::object self);
void init_models(py::object self, py::object recipe_paths);
void add_embedding(py::object self, py::object vllm_model_name, py::object modal_type,
                   py::object embedding);
py::object live_embedding_worker(const qv::Args& a);
py::object start_live_embedding_worker(const qv::Args& a);
py::object add_live_message(const qv::Args& a);
py::object handle_chat_completion_request(const qv::Args& a);

}  // namespace interceptor
