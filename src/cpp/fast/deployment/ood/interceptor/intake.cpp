// The request intake: the server's request path. It only stamps and queues messages and
// tests the worker; every embedding happens later on the worker thread.
#include "interceptor.hpp"

namespace interceptor {

namespace {

const char* const kQueueFull = "[red]Live messages queue is full. Dropping message.[/red]";

// ---------------------------------------------------------------- the non-blocking put
//
// queue.Queue.put_nowait is Python code and most of the request path's cost. For a queue
// that is exactly the standard library's, with its methods and internals as the library
// made them, the same steps run here natively: under the queue's mutex, refuse with
// queue.Full at capacity, else append, count the unfinished task and wake one waiting
// getter. Anything else (a subclass, a replaced method, other internals) goes through
// its own put_nowait.

struct QueueKinds {
  PyTypeObject* queue = nullptr;      // queue.Queue
  PyTypeObject* condition = nullptr;  // threading.Condition
  PyTypeObject* lock = nullptr;       // type(threading.Lock())
  PyTypeObject* deque = nullptr;      // collections.deque
  PyObject* full = nullptr;           // queue.Full
  // put_nowait and the steps of put it takes, as the library defines them.
  static constexpr int kMethods = 4;
  PyObject* method_names[kMethods] = {};
  PyObject* methods[kMethods] = {};
  PyObject* maxsize = nullptr;
  PyObject* items = nullptr;  // "queue"
  PyObject* not_full = nullptr;
  PyObject* not_empty = nullptr;
  PyObject* unfinished = nullptr;
  PyObject* lock_field = nullptr;  // "_lock"
  PyObject* waiters = nullptr;     // "_waiters"
  PyObject* acquire = nullptr;
  PyObject* release = nullptr;
  PyObject* append = nullptr;
  PyObject* notify = nullptr;
  PyObject* zero = nullptr;
};
QueueKinds k;

// Borrowed from `dict`, or null when missing.
PyObject* field(PyObject* dict, PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(dict, name);
  if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

PyObject* required_field(PyObject* dict, PyObject* name) {
  PyObject* v = field(dict, name);
  if (v == nullptr) {
    PyErr_Format(PyExc_AttributeError, "'Queue' object has no attribute '%U'", name);
    throw py::error_already_set();
  }
  return v;
}

bool compare(PyObject* a, PyObject* b, int op) {
  int r = PyObject_RichCompareBool(a, b, op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The native put; false when this queue must go through its own put_nowait.
bool native_put(PyObject* q, PyObject* item) {
  if (Py_TYPE(q) != k.queue) return false;
  py::object qdict = steal(PyObject_GenericGetDict(q, nullptr));
  for (int i = 0; i < QueueKinds::kMethods; ++i) {
    if (field(k.queue->tp_dict, k.method_names[i]) != k.methods[i] ||
        field(qdict.ptr(), k.method_names[i]) != nullptr) {
      return false;
    }
  }
  PyObject* not_full = field(qdict.ptr(), k.not_full);
  PyObject* not_empty = field(qdict.ptr(), k.not_empty);
  PyObject* items = field(qdict.ptr(), k.items);
  if (not_full == nullptr || not_empty == nullptr || items == nullptr ||
      Py_TYPE(not_full) != k.condition || Py_TYPE(not_empty) != k.condition ||
      Py_TYPE(items) != k.deque) {
    return false;
  }
  // Owned: taking the mutex may let other threads run, and they may replace fields.
  py::object hold_items = py::reinterpret_borrow<py::object>(items);
  py::object hold_not_empty = py::reinterpret_borrow<py::object>(not_empty);
  py::object lock = get(not_full, k.lock_field);
  py::object empty_lock = get(not_empty, k.lock_field);
  py::object waiters = get(not_empty, k.waiters);
  if (Py_TYPE(lock.ptr()) != k.lock || empty_lock.ptr() != lock.ptr() ||
      Py_TYPE(waiters.ptr()) != k.deque) {
    return false;
  }

  // with self.not_full: ...
  call_method(lock, k.acquire);
  try {
    PyObject* maxsize = required_field(qdict.ptr(), k.maxsize);
    py::object keep = py::reinterpret_borrow<py::object>(maxsize);
    if (compare(maxsize, k.zero, Py_GT)) {
      const Py_ssize_t length = PyObject_Length(items);
      if (length < 0) throw py::error_already_set();
      py::object size = steal(PyLong_FromSsize_t(length));
      if (compare(size.ptr(), maxsize, Py_GE)) {
        PyErr_SetNone(k.full);
        throw py::error_already_set();
      }
    }
    call_method(py::handle(items), k.append, py::handle(item));
    py::object unfinished =
        py::reinterpret_borrow<py::object>(required_field(qdict.ptr(), k.unfinished));
    py::object counted = steal(PyNumber_InPlaceAdd(unfinished.ptr(), g_one));
    if (PyDict_SetItem(qdict.ptr(), k.unfinished, counted.ptr()) < 0) {
      throw py::error_already_set();
    }
    // Only a getter blocked on the queue needs waking: the library's notify then does it.
    Py_ssize_t waiting = PyObject_Length(waiters.ptr());
    if (waiting < 0) throw py::error_already_set();
    if (waiting > 0) call_method(py::handle(not_empty), k.notify);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    qv::set_error_from_current_exception();
    py::error_already_set error;
    call_method(lock, k.release);
    throw error;
  }
  call_method(lock, k.release);
  return true;
}

void put_message(py::handle queue, py::handle message) {
  if (native_put(queue.ptr(), message.ptr())) return;
  call_method(queue, names.put_nowait, message);
}

}  // namespace

PyObject* g_timeout_kwnames = nullptr;
PyObject* g_one = nullptr;

// ---------------------------------------------------------------- ending workers at exit
//
// A daemon thread that wakes while the interpreter is being finalised is torn down by a
// forced unwind through whatever native frames it is in, releasing their references
// without the GIL; with the worker's frames on the stack that crashes the process at
// exit. So before finalisation (an atexit hook, registered with the first worker) every
// worker is asked to end and given a few seconds to finish the message in hand. Messages
// still queued are dropped then, as a daemon thread would drop them.

namespace {

bool g_stopping = false;
bool g_hook_registered = false;
PyObject* g_workers = nullptr;  // list of (thread, handler), threads this module started
PyObject* g_wake = nullptr;     // put on a waiting worker's queue to wake it at exit
constexpr double kExitWaitSeconds = 5.0;

py::object stop_workers(const qv::Args&) {
  g_stopping = true;
  py::list workers = py::reinterpret_borrow<py::list>(g_workers);
  for (py::handle entry : workers) {
    py::object thread = entry[py::int_(0)];
    guard(
        [&] {
          if (!qv::truth(call_method(thread, names.is_alive))) return;
          py::object queue = get(entry[py::int_(1)], names.live_messages_queue);
          call_method(queue, names.put_nowait, py::handle(g_wake));
        },
        [](const py::error_already_set&) {});  // a full queue wakes its worker anyway
  }
  py::object monotonic = py::module_::import("time").attr("monotonic");
  const double deadline = monotonic().cast<double>() + kExitWaitSeconds;
  for (py::handle entry : workers) {
    py::object thread = entry[py::int_(0)];
    const double remaining = deadline - monotonic().cast<double>();
    if (remaining <= 0) break;
    if (!qv::truth(call_method(thread, names.is_alive))) continue;
    py::object join = thread.attr("join");
    join(py::float_(remaining));
  }
  return py::none();
}

void track_worker(py::handle self, py::handle thread) {
  if (!g_hook_registered) {
    qv::FunctionSpec spec;
    spec.name = "_stop_live_embedding_workers";
    spec.qualname = spec.name;
    spec.impl = &stop_workers;
    py::object hook = qv::make_function(qv::this_module(), std::move(spec));
    py::object atexit = py::module_::import("atexit");
    atexit.attr("register")(hook);
    g_hook_registered = true;
  }
  // Threads that have ended need no waiting for; dropping them keeps the list short.
  py::list kept;
  for (py::handle entry : py::reinterpret_borrow<py::list>(g_workers)) {
    if (qv::truth(call_method(entry[py::int_(0)], names.is_alive))) kept.append(entry);
  }
  kept.append(py::make_tuple(thread, self));
  if (PyList_SetSlice(g_workers, 0, PY_SSIZE_T_MAX, kept.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

bool workers_stopping() { return g_stopping; }

void load_intake() {
  py::module_ queue = py::module_::import("queue");
  py::module_ threading = py::module_::import("threading");
  auto type_of = [](py::object t) { return reinterpret_cast<PyTypeObject*>(t.release().ptr()); };
  k.queue = type_of(queue.attr("Queue"));
  k.condition = type_of(threading.attr("Condition"));
  k.lock = type_of(py::type::of(threading.attr("Lock")()));
  k.deque = type_of(py::module_::import("collections").attr("deque"));
  k.full = py::object(queue.attr("Full")).release().ptr();
  const char* methods[QueueKinds::kMethods] = {"put_nowait", "put", "_put", "_qsize"};
  for (int i = 0; i < QueueKinds::kMethods; ++i) {
    k.method_names[i] = qv::intern(methods[i]);
    k.methods[i] = Py_NewRef(field(k.queue->tp_dict, k.method_names[i]));
  }
  k.maxsize = qv::intern("maxsize");
  k.items = qv::intern("queue");
  k.not_full = qv::intern("not_full");
  k.not_empty = qv::intern("not_empty");
  k.unfinished = qv::intern("unfinished_tasks");
  k.lock_field = qv::intern("_lock");
  k.waiters = qv::intern("_waiters");
  k.acquire = qv::intern("acquire");
  k.release = qv::intern("release");
  k.append = qv::intern("append");
  k.notify = qv::intern("notify");
  k.zero = py::int_(0).release().ptr();
  g_timeout_kwnames = py::make_tuple(py::handle(names.timeout)).release().ptr();
  g_one = py::int_(1).release().ptr();
  g_workers = py::list().release().ptr();
  g_wake = py::module_::import("builtins").attr("object")().release().ptr();
}

py::object start_live_embedding_worker(const qv::Args& a) {
  py::handle self = a[0];
  guard(
      [&] {
        py::object thread = get(self, names.embedding_thread);
        if (is_none(thread) ||
            !qv::truth(call_method(get(self, names.embedding_thread), names.is_alive))) {
          py::object threading = qv::global("threading");
          py::object thread_type = threading.attr("Thread");
          py::object target = get(self, names.live_embedding_worker);
          set(self, names.embedding_thread,
              thread_type(py::arg("target") = target, py::arg("daemon") = true));
          py::object thread = get(self, names.embedding_thread);
          track_worker(self, thread);
          call_method(thread, names.start);
        }
      },
      [&](const py::error_already_set& e) {
        report("[red]Error starting live embedding worker:[/red] ", e);
      });
  return py::none();
}

py::object add_live_message(const qv::Args& a) {
  py::handle self = a[0];
  py::handle message = a[1];
  qv::require_dict(message, "message");
  guard(
      [&] {
        py::object queue = get(self, names.live_messages_queue);
        put_message(queue, message);
      },
      [&](const py::error_already_set& e) {
        if (e.matches(qv::global("Full").ptr())) {
          say(str(kQueueFull));
          return;
        }
        report("[red]Error adding live message:[/red] ", e);
      });
  return py::none();
}

py::object handle_chat_completion_request(const qv::Args& a) {
  PyObject* self = a.raw(0);
  PyObject* request = a.raw(1);
  guard(
      [&] {
        py::object messages = get(request, names.messages);
        py::object it = steal(PyObject_GetIter(messages.ptr()));
        while (PyObject* item = PyIter_Next(it.ptr())) {
          py::object message = steal(item);
          py::object model = get(request, names.model);
          set_item(message, names.model, model);
          call_method(self, names.add_live_message, message);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        call_method(self, names.start_live_embedding_worker);
      },
      [&](const py::error_already_set& e) {
        report("[red]Error handling chat completion request:[/red] ", e);
      });
  return py::none();
}

}  // namespace interceptor
