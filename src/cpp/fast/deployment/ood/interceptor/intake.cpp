// The request intake: the server's request path. It only stamps and queues messages and
// tests the worker; every embedding happens later on the worker thread.
#include "interceptor.hpp"

namespace interceptor {

namespace {

// ---------------------------------------------------------------- the non-blocking put
//
// queue.Queue.put_nowait is Python code and most of the request path's cost. For a queue
// that is exactly the standard library's, with its methods and internals as the library
// made them, the same steps run here natively: under the queue's mutex, refuse with
// queue.Full at capacity, else append, count the unfinished task and wake one waiting
// getter. Anything else (a subclass, a replaced method on the class or on the one queue or
// condition, replaced attribute access or a property over a field, other internals) goes
// through its own put_nowait, so a user's test double or tracer on any of those sees every
// put, also when it was installed before this module loaded.

// A library class whose methods and fields the native put stands in for. It qualifies only
// as the standard library made it: its attribute access is the generic one; each method it
// would call is a function that the library's own source defines (its code comes from the
// library module's file under the library's qualified name, and it runs in that module's
// namespace), whenever and by whomever anything was put in its place; and none of the
// fields that the put reads or writes in the instance's own attributes is also an attribute
// of the class (a property there would take those accesses in Python). Vetting costs more
// than the put itself, so it runs once and is then trusted while the class keeps the
// version tag it had: the interpreter gives a class a new tag whenever anything is
// assigned on it or on one of its bases.
struct LibraryClass {
  PyTypeObject* type = nullptr;
  static constexpr int kMax = 4;
  int method_count = 0;
  PyObject* names[kMax] = {};
  PyObject* qualnames[kMax] = {};  // "Queue.put_nowait", ...
  static constexpr int kMaxFields = 5;
  int field_count = 0;
  PyObject* fields[kMaxFields] = {};
  PyObject* file = nullptr;     // the library module's __file__
  PyObject* globals = nullptr;  // the library module's namespace
  unsigned int vetted_tag = 0;  // 0: not vetted under the current tag

  void capture(py::module_ library, const char* class_name,
               std::initializer_list<PyObject*> method_names,
               std::initializer_list<PyObject*> field_names) {
    // From the start: a load that was interrupted and runs again captures once more.
    method_count = field_count = 0;
    vetted_tag = 0;
    type = reinterpret_cast<PyTypeObject*>(py::object(library.attr(class_name)).release().ptr());
    file = py::object(library.attr("__file__")).release().ptr();
    globals = Py_NewRef(PyModule_GetDict(library.ptr()));
    for (PyObject* name : method_names) {
      names[method_count] = name;
      qualnames[method_count] =
          steal(PyUnicode_FromFormat("%s.%U", class_name, name)).release().ptr();
      ++method_count;
    }
    for (PyObject* name : field_names) fields[field_count++] = name;
  }

  bool current_tag_vetted() const {
    return vetted_tag != 0 && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) &&
           type->tp_version_tag == vetted_tag;
  }

  bool as_the_library_made_it() {
    if (current_tag_vetted()) return true;
    vetted_tag = 0;
    if (type->tp_getattro != PyObject_GenericGetAttr ||
        type->tp_setattro != PyObject_GenericSetAttr) {
      return false;
    }
    for (int i = 0; i < method_count; ++i) {
      if (!defined_by_library(names[i], qualnames[i])) return false;
    }
    for (int i = 0; i < field_count; ++i) {
      if (class_attribute(fields[i])) return false;
    }
    // The look-ups above gave the class a tag when the interpreter had one to give; with
    // none, every message vets the class again.
    if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) vetted_tag = type->tp_version_tag;
    return true;
  }

  // None of the first `n` method names is overridden in this instance's own attributes.
  bool not_shadowed(PyObject* instance_dict, int n = kMax) const;

 private:
  // The class's attribute `name`, or null when it has none. One whose look-up fails
  // otherwise counts as present, so the put takes its Python road, which meets the failure
  // itself; an interrupt passes.
  py::object class_attribute(PyObject* name) const {
    PyObject* found = PyObject_GetAttr(reinterpret_cast<PyObject*>(type), name);
    if (found != nullptr) return steal(found);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    const bool missing = PyErr_ExceptionMatches(PyExc_AttributeError);
    PyErr_Clear();
    return missing ? py::object() : py::none();
  }

  bool defined_by_library(PyObject* name, PyObject* qualname) const {
    py::object method = class_attribute(name);
    if (!method || !PyFunction_Check(method.ptr()) ||
        PyFunction_GetGlobals(method.ptr()) != globals) {
      return false;
    }
    PyObject* code = PyFunction_GetCode(method.ptr());
    return same_text(code, "co_filename", file) && same_text(code, "co_qualname", qualname);
  }

  static bool same_text(PyObject* code, const char* attribute, PyObject* expected) {
    PyObject* value = PyObject_GetAttrString(code, attribute);
    if (value == nullptr) {
      PyErr_Clear();
      return false;
    }
    const bool same = PyUnicode_Check(value) && PyUnicode_Compare(value, expected) == 0;
    Py_DECREF(value);
    return same;
  }
};

struct QueueKinds {
  LibraryClass queue;             // queue.Queue: put_nowait and the steps of put it takes
  LibraryClass condition;         // threading.Condition: what `with`, notify and its owner test run
  PyTypeObject* lock = nullptr;   // type(threading.Lock())
  PyTypeObject* deque = nullptr;  // collections.deque
  PyObject* full = nullptr;       // queue.Full
  PyObject* zero = nullptr;
};
QueueKinds k;
// The condition's methods that an instance attribute could replace for put's calls; the
// others are special methods, which `with` looks up on the class only.
constexpr int kInstanceCalls = 2;

// Borrowed from `dict`, or null when missing.
PyObject* field(PyObject* dict, PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(dict, name);
  if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

bool LibraryClass::not_shadowed(PyObject* instance_dict, int n) const {
  for (int i = 0; i < method_count && i < n; ++i) {
    if (field(instance_dict, names[i]) != nullptr) return false;
  }
  return true;
}

PyObject* required_field(PyObject* dict, PyObject* name) {
  PyObject* v = field(dict, name);
  if (v == nullptr) {
    PyErr_Format(PyExc_AttributeError, "'Queue' object has no attribute '%U'", name);
    throw py::error_already_set();
  }
  return v;
}

// The native put; false when this queue must go through its own put_nowait.
bool native_put(PyObject* q, PyObject* item) {
  if (Py_TYPE(q) != k.queue.type || !k.queue.as_the_library_made_it() ||
      !k.condition.as_the_library_made_it()) {
    return false;
  }
  py::object qdict = steal(PyObject_GenericGetDict(q, nullptr));
  if (!k.queue.not_shadowed(qdict.ptr())) return false;
  PyObject* not_full = field(qdict.ptr(), names.not_full);
  PyObject* not_empty = field(qdict.ptr(), names.not_empty);
  PyObject* items = field(qdict.ptr(), names.queue_items);
  if (not_full == nullptr || not_empty == nullptr || items == nullptr ||
      Py_TYPE(not_full) != k.condition.type || Py_TYPE(not_empty) != k.condition.type ||
      Py_TYPE(items) != k.deque) {
    return false;
  }
  // put's notify runs on not_empty even with no getter waiting: a notify (or the owner
  // test it makes) given to that one condition must see it.
  py::object empty_dict = steal(PyObject_GenericGetDict(not_empty, nullptr));
  if (!k.condition.not_shadowed(empty_dict.ptr(), kInstanceCalls)) return false;
  // Owned: taking the mutex may let other threads run, and they may replace fields.
  py::object hold_items = py::reinterpret_borrow<py::object>(items);
  py::object hold_not_empty = py::reinterpret_borrow<py::object>(not_empty);
  py::object lock = get(not_full, names.lock_field);
  py::object empty_lock = get(not_empty, names.lock_field);
  py::object waiters = get(not_empty, names.waiters);
  if (Py_TYPE(lock.ptr()) != k.lock || empty_lock.ptr() != lock.ptr() ||
      Py_TYPE(waiters.ptr()) != k.deque) {
    return false;
  }

  take(lock);  // with self.not_full: the mutex is free nearly always
  qv::finally(
      [&] {
        PyObject* maxsize = required_field(qdict.ptr(), names.maxsize);
        py::object keep = py::reinterpret_borrow<py::object>(maxsize);
        if (qv::compare(maxsize, k.zero, Py_GT)) {
          const Py_ssize_t length = PyObject_Length(items);
          if (length < 0) throw py::error_already_set();
          py::object size = steal(PyLong_FromSsize_t(length));
          if (qv::compare(size, maxsize, Py_GE)) {
            PyErr_SetNone(k.full);
            throw py::error_already_set();
          }
        }
        call_method(py::handle(items), names.append, py::handle(item));
        py::object unfinished =
            py::reinterpret_borrow<py::object>(required_field(qdict.ptr(), names.unfinished));
        py::object counted = steal(PyNumber_InPlaceAdd(unfinished.ptr(), g_one));
        if (PyDict_SetItem(qdict.ptr(), names.unfinished, counted.ptr()) < 0) {
          throw py::error_already_set();
        }
        // Only a getter blocked on the queue needs waking: the library's notify then does it;
        // with none waiting, the library's notify (vetted above) would do nothing.
        Py_ssize_t waiting = PyObject_Length(waiters.ptr());
        if (waiting < 0) throw py::error_already_set();
        if (waiting > 0) call_method(py::handle(not_empty), names.notify);
      },
      [&] { call_method(lock, names.release); });
  return true;
}

void put_message(py::handle queue, py::handle message) {
  if (native_put(queue.ptr(), message.ptr())) return;
  call_method(queue, names.put_nowait, message);
}

}  // namespace

PyObject* g_timeout_kwnames = nullptr;
PyObject* g_one = nullptr;

namespace {

// Test of the worker and its start, one caller at a time across every handler: a thread is
// stored before it starts and reports not alive until then, so two first requests at once
// would otherwise both start one. Re-entrant, so a replaced Thread whose construction or
// start makes a request of its own finds the stored thread instead of waiting on itself.
// Made anew in a forked child, where the thread that held it at the fork does not exist.
PyObject* g_start_lock = nullptr;

bool worker_alive(py::handle self) {
  py::object thread = get(self, names.embedding_thread);
  return !is_none(thread) && qv::truth(call_method(thread, names.is_alive));
}

}  // namespace

void load_intake() {
  py::module_ queue = py::module_::import("queue");
  py::module_ threading = py::module_::import("threading");
  auto type_of = [](py::object t) { return reinterpret_cast<PyTypeObject*>(t.release().ptr()); };
  k.queue.capture(
      queue, "Queue", {names.put_nowait, names.put, names.put_step, names.qsize_step},
      {names.maxsize, names.unfinished, names.queue_items, names.not_full, names.not_empty});
  k.condition.capture(threading, "Condition",
                      {names.notify, names.is_owned, names.enter_method, names.exit_method},
                      {names.lock_field, names.waiters});
  k.lock = type_of(py::type::of(threading.attr("Lock")()));
  k.deque = type_of(py::module_::import("collections").attr("deque"));
  k.full = py::object(queue.attr("Full")).release().ptr();
  k.zero = py::int_(0).release().ptr();
  g_timeout_kwnames = qv::keyword_names({"timeout"});
  g_one = py::int_(1).release().ptr();
  g_start_lock = new_rlock().release().ptr();
}

void renew_start_lock_in_child() { Py_SETREF(g_start_lock, new_rlock().release().ptr()); }

py::object start_live_embedding_worker(const qv::Args& a) {
  py::handle self = a[0];
  guard(
      [&] {
        if (worker_alive(self)) return;  // every request but the first: no lock needed
        HeldLock one_start(g_start_lock);
        if (worker_alive(self)) return;
        py::object threading = qv::global("threading");
        py::object thread_type = threading.attr("Thread");
        py::object target = get(self, names.live_embedding_worker);
        set(self, names.embedding_thread,
            thread_type(py::arg("target") = target, py::arg("daemon") = true));
        py::object thread = get(self, names.embedding_thread);
        qv::blocking_call(get(thread, names.start), {});
      },
      [&](const py::error_already_set& e) {
        report("[red]Error starting live embedding worker:[/red] ", e);
      });
  return py::none();
}
constexpr qv::Entry start_live_embedding_worker_entry = qv::entry<&start_live_embedding_worker>(
    "start_live_embedding_worker", nullptr, "Start the daemon worker thread unless one is alive.");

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
          count_drop();  // announced by the printer thread, never here (drop, never block)
          return;
        }
        report("[red]Error adding live message:[/red] ", e);
      });
  return py::none();
}
constexpr qv::Entry add_live_message_entry = qv::entry_annotated<&add_live_message>(
    "add_live_message", [] { return qv::Params{qv::arg("message").ann("dict")}; }, nullptr,
    "Queue one message without blocking; a full queue drops it.");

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
constexpr qv::Entry handle_chat_completion_request_entry =
    qv::entry_annotated<&handle_chat_completion_request>(
        "handle_chat_completion_request",
        [] { return qv::Params{qv::arg("request").ann("ChatCompletionRequest")}; }, nullptr,
        "Stamp each message of the request with its model, queue it, and make sure the worker "
        "runs.");

}  // namespace interceptor
