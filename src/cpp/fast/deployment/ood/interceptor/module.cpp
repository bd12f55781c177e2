// Module load: the imported names (looked up when used, so callers can replace them), the
// handler class and the process-wide handler.
#include "interceptor.hpp"

namespace interceptor {

Names names;

bool is_none(py::handle value) { return value.ptr() == Py_None; }

py::str str(const char* text) { return py::str(text); }

namespace {

PyObject* g_rlock_type = nullptr;  // _thread.RLock
PyObject* g_print_lock = nullptr;
PyObject* g_held_for_fork = nullptr;  // the print lock a fork in progress holds, or null

}  // namespace

void take(py::handle lock) {
  if (qv::truth(call_method(lock, names.acquire, py::handle(Py_False)))) return;
  qv::blocking_call(get(lock, names.acquire), {});
}

py::object new_rlock() { return steal(PyObject_CallNoArgs(g_rlock_type)); }

HeldLock::HeldLock(PyObject* lock) : lock_(qv::borrow(lock)) { take(lock_); }

HeldLock::~HeldLock() {
  // Releasing a lock this thread holds cannot fail; an error in flight stays as it was.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* done = PyObject_CallMethodNoArgs(lock_.ptr(), names.release);
  if (done == nullptr) PyErr_WriteUnraisable(lock_.ptr());
  Py_XDECREF(done);
  PyErr_Restore(type, value, traceback);
}

PyObject* print_lock() { return g_print_lock; }

// Console output is Python code that the daemon worker runs often, so it is parked at exit
// like the worker's other calls. (A thread parked there keeps the print lock; nothing
// prints through the module once the interpreter is being finalised.)
void say(py::handle line) {
  Printing printing;
  qv::blocking_call(qv::global("print"), {line.ptr()});
}

py::object escaped(py::handle value) {
  py::object escape = qv::global("escape");
  py::object text = text_of(value);
  return qv::blocking_call(escape, {text.ptr()});
}

void report(const char* prefix, const py::error_already_set& e) {
  py::object line = str(prefix) + escaped(qv::error_text(e));
  Printing printing;  // the line and its stack trace together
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

// A fork waits until no thread of the module is printing, as `logging` takes its lock
// before a fork, and the parent lets go of the print lock afterwards; the child makes it
// anew, with every other lock a thread of the parent may have held.
py::object before_fork(const qv::Args&) {
  take(g_print_lock);
  g_held_for_fork = Py_NewRef(g_print_lock);
  return py::none();
}
constexpr qv::Entry before_fork_entry = qv::entry<&before_fork>(
    "before_fork", nullptr, "Wait until no thread of the module is printing.");

py::object after_fork_in_parent(const qv::Args&) {
  // None held when the wait before the fork was interrupted.
  if (g_held_for_fork == nullptr) return py::none();
  py::object held = steal(std::exchange(g_held_for_fork, nullptr));
  call_method(held, names.release);
  return py::none();
}
constexpr qv::Entry after_fork_in_parent_entry = qv::entry<&after_fork_in_parent>(
    "after_fork_in_parent", nullptr, "Let go of the print lock the fork waited for.");

py::object after_fork_in_child(const qv::Args&) {
  Py_CLEAR(g_held_for_fork);
  Py_SETREF(g_print_lock, new_rlock().release().ptr());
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
  g_rlock_type = py::object(py::module_::import("_thread").attr("RLock")).release().ptr();
  g_print_lock = new_rlock().release().ptr();
  load_intake();
  load_drop_notices();
}

// The process-wide hooks come last in the load, after every call that runs Python code: a
// load stopped before them (a Ctrl-C landing in an import) leaves none behind, and the load
// that a later import runs again registers each once.
void register_process_hooks(py::module_ m) {
  register_drop_count_at_exit();
  py::module_::import("os").attr("register_at_fork")(
      py::arg("before") = qv::make_function(m, before_fork_entry),
      py::arg("after_in_parent") = qv::make_function(m, after_fork_in_parent_entry),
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
  register_process_hooks(m);
}
