// Module load: the imported names (looked up when used, so callers can replace them), the
// handler class and the process-wide handler.
#include "interceptor.hpp"

namespace interceptor {

Names names{};

namespace {
PyObject* g_empty_format = nullptr;  // "" as a format spec
}  // namespace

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

namespace {

void intern_names() {
  Names& n = names;
  n.model = qv::intern("model");
  n.messages = qv::intern("messages");
  n.content = qv::intern("content");
  n.type = qv::intern("type");
  n.text = qv::intern("text");
  n.image = qv::intern("image");
  n.image_url = qv::intern("image_url");
  n.url = qv::intern("url");
  n.live = qv::intern("live");
  n.get = qv::intern("get");
  n.timeout = qv::intern("timeout");
  n.task_done = qv::intern("task_done");
  n.encode = qv::intern("encode");
  n.tolist = qv::intern("tolist");
  n.values = qv::intern("values");
  n.keys = qv::intern("keys");
  n.startswith = qv::intern("startswith");
  n.split = qv::intern("split");
  n.data_image = qv::intern("data:image");
  n.comma = qv::intern(",");
  n.query_prefix = qv::intern("query: ");
  n.empty = qv::intern("");
  n.embedding_models = qv::intern("embedding_models");
  n.train_test_embeddings = qv::intern("train_test_embeddings");
  n.live_embeddings = qv::intern("live_embeddings");
  n.embedding_indices = qv::intern("embedding_indices");
  n.max_embeddings = qv::intern("MAX_EMBEDDINGS");
  n.live_messages_queue = qv::intern("live_messages_queue");
  n.embedding_lock = qv::intern("embedding_lock");
  n.embedding_thread = qv::intern("embedding_thread");
  n.name_map = qv::intern("vllm_to_embedding_model_map");
  n.text_prefixes = qv::intern("text_prefixes");
  n.add_embedding = qv::intern("add_embedding");
  n.add_live_message = qv::intern("add_live_message");
  n.start_live_embedding_worker = qv::intern("start_live_embedding_worker");
  n.live_embedding_worker = qv::intern("live_embedding_worker");
  n.is_alive = qv::intern("is_alive");
  n.start = qv::intern("start");
  n.put_nowait = qv::intern("put_nowait");
  g_empty_format = n.empty;
}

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

}  // namespace

}  // namespace interceptor

PYBIND11_MODULE(interceptor, m) {
  using namespace interceptor;
  qv::bind_module(m);
  intern_names();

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

  const char* cls = "ShiftDetectionRequestHandler";
  auto method = [&](const char* name, qv::Impl impl, std::vector<qv::Param> params,
                    const char* doc) {
    qv::FunctionSpec spec;
    spec.name = name;
    spec.qualname = std::string(cls) + "." + name;
    spec.doc = doc;
    spec.params.push_back(qv::arg("self"));
    for (qv::Param& p : params) spec.params.push_back(std::move(p));
    spec.annotated = true;
    spec.impl = impl;
    return qv::make_function(m, std::move(spec));
  };

  py::object handler_class =
      qv::ClassBuilder(m, cls, py::make_tuple(),
                       "Binds served models to their reference embeddings and embedding models, "
                       "and embeds the messages of incoming chat-completion requests on a worker "
                       "thread into bounded per-model live sets.")
          .def<&handler_init>("__init__", {})
          .def<&init_models>("init_models", {qv::arg("recipe_paths")},
                             "Load each served model's recipe configuration, reference "
                             "embeddings and embedding models; report failures, never raise.")
          .def<&add_embedding>(
              "add_embedding",
              {qv::arg("vllm_model_name"), qv::arg("modal_type"), qv::arg("embedding")},
              "Store one embedding in the served model's bounded live list.")
          .def("live_embedding_worker", &live_embedding_worker, {},
               "Body of the worker thread: embed queued messages, forever.")
          .def("start_live_embedding_worker", &start_live_embedding_worker, {},
               "Start the daemon worker thread unless one is alive.")
          .attr("add_live_message",
                method("add_live_message", &add_live_message, {qv::arg("message").ann("dict")},
                       "Queue one message without blocking; a full queue drops it."))
          .attr("handle_chat_completion_request",
                method("handle_chat_completion_request", &handle_chat_completion_request,
                       {qv::arg("request").ann("ChatCompletionRequest")},
                       "Stamp each message of the request with its model, queue it, and make "
                       "sure the worker runs."))
          .finish();
  m.attr("quorvel_shift_detection_handler") = handler_class();
}
