// What a fork does to the module. Before it, the fork waits a bounded time until no thread
// of the module is printing. In the child only the forking thread lives on, so every lock
// that another thread of the parent may have held there is made anew: the module's own,
// and those of each handler the module made (its store lock, its queue's mutex), whose
// worker the child does not have. A forked server's worker thus serves from its first
// request, whatever the parent's worker was doing at the fork, and the child's queue counts
// as unfinished only the messages that the child holds.
#include <utility>

#include "interceptor.hpp"

namespace interceptor {

namespace {

// How long a fork waits for a console line in progress: a line that takes longer is stuck
// on an output that nobody drains, and the fork goes on without it.
constexpr double kForkWaitSeconds = 1.0;

PyObject* g_handlers = nullptr;  // weakref.WeakSet: every handler that __init__ set up

// The host's own kinds of the objects made anew in place; any other kind is the caller's
// (a test double, a tracer) and keeps its own behaviour across a fork.
struct HostKinds {
  PyTypeObject* lock = nullptr;       // _thread.lock
  PyTypeObject* rlock = nullptr;      // _thread.RLock
  PyTypeObject* queue = nullptr;      // queue.Queue
  PyTypeObject* condition = nullptr;  // threading.Condition
  PyTypeObject* deque = nullptr;      // collections.deque
};
HostKinds kinds;

// Per forking thread: two threads that fork at once each wait on their own.
thread_local PyObject* t_held_for_fork = nullptr;  // the print lock this fork took
thread_local bool t_forked_mid_print = false;      // the wait gave up (or was interrupted)

PyTypeObject* type_at(const char* module, const char* name) {
  py::object type = py::module_::import(module).attr(name);
  return reinterpret_cast<PyTypeObject*>(type.release().ptr());
}

// obj's own attribute `name` (borrowed), or null: read from its instance dict, so no code
// of a caller's runs in the child before it is ready.
PyObject* own_field(py::handle obj, const char* name) {
  PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (dict == nullptr) {
    PyErr_Clear();  // no instance dict: nothing of ours there
    return nullptr;
  }
  py::object fields = steal(dict);
  PyObject* value = PyDict_GetItemWithError(dict, str(name).ptr());
  if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return value;  // the object holding the dict keeps it alive
}

// A lock of the host's kinds made anew where it is, as the host makes its own in a child,
// so every holder of the object sees it free.
void renew_lock(PyObject* lock) {
  if (lock == nullptr || (Py_TYPE(lock) != kinds.lock && Py_TYPE(lock) != kinds.rlock)) return;
  py::handle(lock).attr("_at_fork_reinit")();
}

// The library's queue: its mutex, and its conditions' lists of waiting threads, none of
// which exists in the child. Its count of unfinished tasks includes the messages that the
// parent's worker had taken and not yet marked done; that worker does not exist in the
// child, so nobody would mark them and the child's `join()` would wait for good. The child
// counts what its queue holds, and the one message the forking thread itself is working on
// (`in_hand`: an embedding model forked inside the worker), which that thread marks done.
void renew_queue(PyObject* queue, bool in_hand) {
  if (queue == nullptr || Py_TYPE(queue) != kinds.queue) return;
  PyObject* items = own_field(queue, "queue");
  PyObject* unfinished = own_field(queue, "unfinished_tasks");
  if (items != nullptr && Py_TYPE(items) == kinds.deque && unfinished != nullptr &&
      PyLong_CheckExact(unfinished)) {
    py::object held = steal(PyLong_FromSsize_t(PyObject_Length(items) + (in_hand ? 1 : 0)));
    if (PyObject_GenericSetAttr(queue, str("unfinished_tasks").ptr(), held.ptr()) < 0)
      throw py::error_already_set();
  }
  renew_lock(own_field(queue, "mutex"));
  for (const char* name : {"not_empty", "not_full", "all_tasks_done"}) {
    PyObject* condition = own_field(queue, name);
    if (condition == nullptr || Py_TYPE(condition) != kinds.condition) continue;
    py::object keep = qv::borrow(condition);
    renew_lock(own_field(condition, "_lock"));
    PyObject* waiters = own_field(condition, "_waiters");
    if (waiters != nullptr && Py_TYPE(waiters) == kinds.deque) {
      py::handle(waiters).attr("clear")();
    }
  }
}

void renew_handlers() {
  PyObject* holder = message_in_hand();
  PyObject* held_from = holder != nullptr ? own_field(holder, "live_messages_queue") : nullptr;
  py::object handlers = qv::borrow(g_handlers);
  for (py::handle handler : handlers) {
    renew_lock(own_field(handler, "embedding_lock"));
    PyObject* queue = own_field(handler, "live_messages_queue");
    renew_queue(queue, queue != nullptr && queue == held_from);
  }
}

// The line that the fork did not wait for may hold the lock of rich's console, whose
// `print` is the module's: its child would wait on it at its first line, for good.
void renew_console_lock() {
  PyObject* rich = PyImport_GetModule(str("rich").ptr());
  if (rich == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return;
  }
  py::object console = py::getattr(steal(rich), "_console", py::none());
  if (!is_none(console)) renew_lock(own_field(console, "_lock"));
}

// Waits, as `logging` takes its lock before a fork, until no thread of the module is
// printing, so that no fork lands inside rich's console or a stream's buffer, whose locks
// would stay taken in the child; but not for longer than a line can take.
py::object before_fork(const qv::Args&) {
  t_forked_mid_print = true;
  py::object lock = qv::borrow(print_lock());
  if (!take_within(lock, kForkWaitSeconds)) return py::none();
  t_forked_mid_print = false;
  t_held_for_fork = lock.release().ptr();
  return py::none();
}
constexpr qv::Entry before_fork_entry = qv::entry<&before_fork>(
    "before_fork", nullptr, "Wait, a bounded time, until no thread of the module is printing.");

py::object after_fork_in_parent(const qv::Args&) {
  // None held when the wait gave up or was interrupted: the lock is another thread's.
  if (t_held_for_fork == nullptr) return py::none();
  py::object held = steal(std::exchange(t_held_for_fork, nullptr));
  call_method(held, names.release);
  return py::none();
}
constexpr qv::Entry after_fork_in_parent_entry = qv::entry<&after_fork_in_parent>(
    "after_fork_in_parent", nullptr, "Let go of the print lock the fork waited for.");

py::object after_fork_in_child(const qv::Args&) {
  Py_CLEAR(t_held_for_fork);
  renew_print_lock_in_child();
  renew_start_lock_in_child();
  renew_drop_notices_in_child();
  if (std::exchange(t_forked_mid_print, false)) renew_console_lock();
  renew_handlers();
  return py::none();
}
constexpr qv::Entry after_fork_in_child_entry = qv::entry<&after_fork_in_child>(
    "after_fork_in_child", nullptr, "Make the module's locks anew in a forked child.");

}  // namespace

void track_handler(py::handle handler) { py::handle(g_handlers).attr("add")(handler); }

void load_fork_hooks() {
  kinds.lock = type_at("_thread", "LockType");
  kinds.rlock = type_at("_thread", "RLock");
  kinds.queue = type_at("queue", "Queue");
  kinds.condition = type_at("threading", "Condition");
  kinds.deque = type_at("collections", "deque");
  g_handlers = py::object(py::module_::import("weakref").attr("WeakSet")()).release().ptr();
}

void register_fork_hooks(py::module_ m) {
  py::module_::import("os").attr("register_at_fork")(
      py::arg("before") = qv::make_function(m, before_fork_entry),
      py::arg("after_in_parent") = qv::make_function(m, after_fork_in_parent_entry),
      py::arg("after_in_child") = qv::make_function(m, after_fork_in_child_entry));
}

}  // namespace interceptor
