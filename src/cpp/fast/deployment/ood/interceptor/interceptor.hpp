// Shift-detection interceptor: per served model, reference embeddings of its recipe and
// bounded live sets of embeddings of the chat messages the server receives.
#pragma once

#include <cxxabi.h>

#include <optional>
#include <quorvel/core.hpp>
#include <utility>

namespace interceptor {

// Texts interned at load (immortal for the interpreter's lifetime), so the request path,
// the worker's loop and the native queue put build no string per call. In order: the
// messages and requests (`model` is the request attribute and the message key alike), the
// methods the worker and the store call, the handler's fields and methods, and the library
// queue and condition that the native put stands in for.
// clang-format off
#define INTERCEPTOR_NAMES(name, named)                                                       \
  name(model) name(messages) name(content) name(type) name(text) name(image)                 \
  name(image_url) name(url) name(live) named(data_image, "data:image") named(comma, ",")     \
  named(query_prefix, "query: ") named(empty, "")                                            \
  name(get) name(task_done) name(encode) name(tolist) name(values) name(keys)                \
  name(startswith) name(split)                                                               \
  name(embedding_models) name(train_test_embeddings) name(live_embeddings)                   \
  name(embedding_indices) named(max_embeddings, "MAX_EMBEDDINGS") name(live_messages_queue)  \
  name(embedding_lock) name(embedding_thread)                                                \
  named(name_map, "vllm_to_embedding_model_map") name(text_prefixes) name(add_embedding)     \
  name(add_live_message) name(start_live_embedding_worker) name(live_embedding_worker)       \
  name(is_alive) name(start) name(put_nowait)                                                \
  name(put) named(put_step, "_put") named(qsize_step, "_qsize") name(notify)                 \
  named(is_owned, "_is_owned") named(enter_method, "__enter__")                              \
  named(exit_method, "__exit__") name(maxsize) named(queue_items, "queue") name(not_full)    \
  name(not_empty) named(unfinished, "unfinished_tasks") named(lock_field, "_lock")           \
  named(waiters, "_waiters") name(acquire) name(release) name(append)
// clang-format on
QV_NAME_TABLE(Names, INTERCEPTOR_NAMES);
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

// `lock.acquire()`: at once when the lock is free, which never lets go of the GIL; a lock
// that is taken is waited for where a daemon thread can be parked at exit.
void take(py::handle lock);
// The same, waiting at most `seconds` for a lock that is taken; false when it stayed taken.
bool take_within(py::handle lock, double seconds);
// A new re-entrant lock of the host's (`_thread.RLock`).
py::object new_rlock();

// Holds a lock taken with `take` for a scope, and releases the very lock that it took (a
// fork meanwhile may have made the module's lock anew).
class HeldLock {
 public:
  explicit HeldLock(PyObject* lock);
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  py::object lock_;
};

// The module's print lock, held around every console line and stack trace of the module
// (re-entrant: a printer holds it across several lines). A fork waits for it, a bounded
// time, so no fork lands while a thread of the module is inside rich's console or a
// stream's buffer, whose locks would stay taken for good in the child.
PyObject* print_lock();
class Printing : public HeldLock {
 public:
  Printing() : HeldLock(print_lock()) {}
};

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
// Each one is declared beside its implementation; the module init lists them in the
// class's definition order.

// The load step of the request path: captures the library methods that the native put
// stands in for, and the constants the intake and the worker pass.
void load_intake();
extern PyObject* g_timeout_kwnames;  // ("timeout",)
extern PyObject* g_one;

// A full queue's drop, counted on the request path; drops.cpp announces it.
void count_drop();
void load_drop_notices();
void register_drop_count_at_exit();

// The fork hooks (fork.cpp), and the handlers whose locks a forked child makes anew. The
// hooks are registered last in the load, once nothing of it can be interrupted any more.
void load_fork_hooks();
void register_fork_hooks(py::module_ m);
void track_handler(py::handle handler);
// What a forked child makes anew: locks that a thread of the parent may have held at the
// fork, and the state of the parent's printer thread.
void renew_print_lock_in_child();
void renew_start_lock_in_child();
void renew_drop_notices_in_child();
// The handler whose message the calling thread, as a worker, has taken and not yet marked
// done (borrowed), or null.
PyObject* message_in_hand();

extern const qv::Entry handler_init_entry;                    // module.cpp
extern const qv::Entry init_models_entry;                     // models.cpp
extern const qv::Entry add_embedding_entry;                   // store.cpp
extern const qv::Entry live_embedding_worker_entry;           // worker.cpp
extern const qv::Entry start_live_embedding_worker_entry;     // intake.cpp
extern const qv::Entry add_live_message_entry;                // intake.cpp
extern const qv::Entry handle_chat_completion_request_entry;  // intake.cpp

}  // namespace interceptor
