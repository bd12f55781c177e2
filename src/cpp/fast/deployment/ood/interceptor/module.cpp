// Module load: the imported names (looked up when used, so callers can replace them), the
// handler class and the process-wide handler.
#include "interceptor.hpp"

namespace interceptor {

Names names;

bool is_none(py::handle value) { return value.ptr() == Py_None; }

py::str str(const char* text) { return py::str(text); }

// Console output is Python code that the daemon worker runs often, so it is parked at exit
// like the worker's other calls.
void say(py::handle line) { qv::blocking_call(qv::global("print"), {line.ptr()}); }

py::object escaped(py::handle value) {
  py::object escape = qv::global("escape");
  py::object text = text_of(value);
  return qv::blocking_call(escape, {text.ptr()});
}

void report(const char* prefix, const py::error_already_set& e) {
  py::object line = str(prefix) + escaped(qv::error_text(e));
  say(line);
  py::object traceback = qv::global("traceback");
  qv::blocking_call(traceback.attr("print_exc"), {});
}

void handler_init(py::object self) {
  set(self, names.embedding_models, py::dict());
  set(self, names.train_test_embeddings, py::dict());
  set(self, names.live_embeddings, py::dict());
  set(self, names.embedding_indices, py::dict());
  set(self, names.max_embeddings, py::int_(1000));
  py::object queue_type = qv::global("Queue");
  set(self, names.live_messages_queue, queue_type(py::arg("maxsize") = 16));
  py::object threading = qv::global("threading");
  py::object lock_type = threading.attr("Lock");
  set(self, names.embedding_lock, lock_type());
  set(self, names.embedding_thread, py::none());
  set(self, names.name_map, py::dict());
}
constexpr qv::Entry handler_init_entry = qv::entry<&handler_init>("__init__");

namespace {

// The request type belongs to the serving library, which may be absent (it is a GPU build
// with a torch of its own); the module only names it in an annotation, so it loads
// without it. Any other failure of that import is the library's own and stops the load.
void bind_request_type(py::module_ m) {
  try {
    m.attr("ChatCompletionRequest") =
        qv::import_from("vllm.entrypoints.openai.protocol", "ChatCompletionRequest");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    py::object missing = py::getattr(e.value(), "name", py::none());
    const bool serving_library =
        PyUnicode_Check(missing.ptr()) &&
        (PyUnicode_CompareWithASCIIString(missing.ptr(), "vllm") == 0 ||
         PyUnicode_Tailmatch(missing.ptr(), py::str("vllm.").ptr(), 0, 5, -1) == 1);
    if (!serving_library) throw;
  }
}

py::object after_fork_in_child(const qv::Args&) {
  renew_start_lock_in_child();
  renew_drop_notices_in_child();
  return py::none();
}
constexpr qv::Entry after_fork_in_child_entry = qv::entry<&after_fork_in_child>(
    "after_fork_in_child", nullptr, "Make the module's locks anew in a forked child.");

// Load: the names, the imports (in this order, each a module attribute looked up when
// used), then what the request path captures from the libraries.
void load_state(py::module_ m) {
  names.load();
  qv::bind_imports(m, {
                          {"os", "os", nullptr},
                          {"json", "json", nullptr},
                          {"base64", "base64", nullptr},
                          {"threading", "threading", nullptr},
                          {"traceback", "traceback", nullptr},
                          {"Queue", "queue", "Queue"},
                          {"Full", "queue", "Full"},
                          {"Empty", "queue", "Empty"},
                          {"BytesIO", "io", "BytesIO"},
                          {"np", "numpy", nullptr},
                          {"IsolationForest", "sklearn.ensemble", "IsolationForest"},
                          {"Progress", "rich.progress", "Progress"},
                          {"print", "rich", "print"},  // markup-aware, in place of the builtin
                          {"SentenceTransformer", "sentence_transformers", "SentenceTransformer"},
                          {"Image", "PIL", "Image"},
                      });
  bind_request_type(m);
  m.attr("escape") = qv::import_from("rich.markup", "escape");
  load_intake();
  load_drop_notices();
  py::module_::import("os").attr("register_at_fork")(
      py::arg("after_in_child") = qv::make_function(m, after_fork_in_child_entry));
}

constexpr const char* kHandlerDoc =
    "Binds served models to their reference embeddings and embedding models, and embeds the "
    "messages of incoming chat-completion requests on a worker thread into bounded per-model "
    "live sets.";

}  // namespace

}  // namespace interceptor

PYBIND11_MODULE(interceptor, m) {
  using namespace interceptor;
  qv::bind_module(m);
  load_state(m);
  py::object handler_class =
      qv::ClassBuilder(m, "ShiftDetectionRequestHandler", py::make_tuple(), kHandlerDoc)
          .def(handler_init_entry)
          .def(init_models_entry)
          .def(add_embedding_entry)
          .def(live_embedding_worker_entry)
          .def(start_live_embedding_worker_entry)
          .def(add_live_message_entry)
          .def(handle_chat_completion_request_entry)
          .finish();
  // The process-wide handler that the serving hook calls.
  m.attr("quorvel_shift_detection_handler") = handler_class();
}
