// What a fork does to the module. Before it, the fork waits a bounded time until no thread
// of the module is printing. In the child only the forking thread lives on, so every lock
// that another thread of the parent may have held there is made anew: the module's own,
// and those of each handler the module made (its store lock, its queue's mutex), whose
// worker the child does not have. A forked server's worker thus serves from its first
// request, whatever the parent's worker was doing at the fork, and the child's queue counts
// as unfinished only the messages that the child holds. A queue whose class counts its
// unfinished messages in its own way is left as the parent left it, and the parent says so
// once.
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
  PyTypeObject* lifo = nullptr;       // queue.LifoQueue and queue.PriorityQueue: the library's
  PyTypeObject* priority = nullptr;   // own other orders, holding their messages in a list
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

// What a queue counts its unfinished messages with: `put` counts each message it stores
// (`put_nowait`, the intake's call, goes through it), `task_done` uncounts one, `join` waits
// until none is left, `_qsize` says how many it holds, and its fields `unfinished_tasks` and
// `queue` are the count and the messages. `get`, `_get`, `_put` and `_init` take, store or
// make room for one message each without touching the count: a subclass that records its
// gets or keeps another order is counted as the library counts.
constexpr const char* kCountingMethods[] = {"put", "put_nowait", "task_done", "join", "_qsize"};
constexpr const char* kCountingFields[] = {"unfinished_tasks", "queue"};

bool defines(PyObject* dict, const char* name) {
  if (dict == nullptr) return false;
  PyObject* found = PyDict_GetItemWithError(dict, str(name).ptr());
  if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return found != nullptr;
}

// Null when `queue`, an instance of queue.Queue, counts its unfinished messages as the
// library does, so that a child can count them from its fields; else what it counts with
// of its own, as a warning names it. Read from the class's and the instance's dicts alone,
// as the interpreter's look-up reads them, so that no code of a caller's runs in a child.
py::object own_counting(PyObject* queue) {
  PyTypeObject* type = Py_TYPE(queue);
  if (type->tp_getattro != PyObject_GenericGetAttr ||
      type->tp_setattro != PyObject_GenericSetAttr) {
    return str("attribute access");
  }
  // From queue.Queue on, the order's counting methods are the library's, or hidden by them.
  bool past_library = false;
  PyObject* mro = type->tp_mro;
  for (Py_ssize_t i = 0; mro != nullptr && i < PyTuple_GET_SIZE(mro); ++i) {
    PyTypeObject* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    past_library = past_library || cls == kinds.queue;
    if (!past_library && cls != kinds.lifo && cls != kinds.priority) {
      for (const char* name : kCountingMethods) {
        if (defines(cls->tp_dict, name)) return py::str("`{}`").format(name);
      }
    }
    // A property over a field, wherever the class finds it, takes its reads and writes.
    for (const char* name : kCountingFields) {
      if (defines(cls->tp_dict, name)) return py::str("`{}` attribute").format(name);
    }
  }
  for (const char* name : kCountingMethods) {
    if (own_field(queue, name) != nullptr) return py::str("`{}` on the queue itself").format(name);
  }
  PyObject* items = own_field(queue, "queue");
  PyObject* unfinished = own_field(queue, "unfinished_tasks");
  if (items == nullptr || (Py_TYPE(items) != kinds.deque && !PyList_CheckExact(items)) ||
      unfinished == nullptr || !PyLong_CheckExact(unfinished)) {
    return str("`queue` or `unfinished_tasks`");
  }
  return {};
}

bool is_library_queue(PyObject* obj) {
  return obj != nullptr && PyObject_TypeCheck(obj, kinds.queue);
}

// A lock of the host's kinds made anew where it is, as the host makes its own in a child,
// so every holder of the object sees it free.
void renew_lock(PyObject* lock) {
  if (lock == nullptr || (Py_TYPE(lock) != kinds.lock && Py_TYPE(lock) != kinds.rlock)) return;
  py::handle(lock).attr("_at_fork_reinit")();
}

// The library's queue, or a subclass of it that counts as the library does: its mutex, and
// its conditions' lists of waiting threads, none of which exists in the child. Its count of
// unfinished tasks includes the messages that the parent's worker had taken and not yet
// marked done; that worker does not exist in the child, so nobody would mark them and the
// child's `join()` would wait for good. The child counts what its queue holds, and the one
// message the forking thread itself is working on (`in_hand`: an embedding model forked
// inside the worker), which that thread marks done.
void renew_queue(PyObject* queue, bool in_hand) {
  if (!is_library_queue(queue) || own_counting(queue)) return;
  // Exactly a deque or a list (own_counting): its length runs no code of a caller's.
  const Py_ssize_t length = PyObject_Length(own_field(queue, "queue"));
  if (length < 0) throw py::error_already_set();
  py::object held = steal(PyLong_FromSsize_t(length + (in_hand ? 1 : 0)));
  if (PyObject_GenericSetAttr(queue, str("unfinished_tasks").ptr(), held.ptr()) < 0)
    throw py::error_already_set();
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

// Said once per process, after the first fork that leaves a handler's queue as the parent
// left it: there the child's `join()` may wait for good, which a user would otherwise meet
// as a silent hang. A child inherits the flag with the rest of the parent's state.
bool g_said_uncounted = false;

void say_if_left_uncounted() {
  if (g_said_uncounted) return;
  py::object handlers = qv::borrow(g_handlers);
  for (py::handle handler : handlers) {
    PyObject* queue = own_field(handler, "live_messages_queue");
    if (!is_library_queue(queue)) continue;
    py::object own = own_counting(queue);
    if (!own) continue;
    g_said_uncounted = true;  // before the warning, which a filter may turn into an error
    py::object kind = py::handle(reinterpret_cast<PyObject*>(Py_TYPE(queue))).attr("__qualname__");
    qv::warn(py::str("a handler's live_messages_queue is a {} that counts unfinished messages "
                     "with its own {}: a forked child keeps that queue as the parent left it, "
                     "and its join() there can wait for good for a message that the parent's "
                     "worker held at the fork")
                 .format(kind, own),
             qv::global("RuntimeWarning"));
    return;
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
  if (t_held_for_fork != nullptr) {
    py::object held = steal(std::exchange(t_held_for_fork, nullptr));
    call_method(held, names.release);
  }
  say_if_left_uncounted();
  return py::none();
}
constexpr qv::Entry after_fork_in_parent_entry =
    qv::entry<&after_fork_in_parent>("after_fork_in_parent", nullptr,
                                     "Let go of the print lock the fork waited for, and warn of "
                                     "a queue the child keeps as the parent left it.");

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
  kinds.lifo = type_at("queue", "LifoQueue");
  kinds.priority = type_at("queue", "PriorityQueue");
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
