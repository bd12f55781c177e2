// Errors: Python's except and finally clauses from C++ (guard, on_failure, finally, Handling),
// new errors that take the caught one as their context (raise, raise_from_context), the
// text of a caught error, and the conversion of any C++ exception in flight into the
// Python error the interpreter would report, with the entry point's traceback frame.
#pragma once

#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

namespace py = pybind11;

namespace qv {

// Guards catch only the Exception family; KeyboardInterrupt and SystemExit pass.
inline bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }
// str() of the caught exception, as Python text (lone surrogates survive).
py::str error_text(const py::error_already_set& e);

// While alive, the caught error is the exception being handled, as inside an except block:
// sys.exc_info() sees it, and errors raised meanwhile take it as their context. Its
// traceback stays attached to it, so "During handling..." shows its frames.
class Handling {
 public:
  explicit Handling(const py::error_already_set& caught);
  ~Handling();
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  PyObject* saved_ = nullptr;  // the exception handled around us, restored at the end
};

// The caught exception object with its traceback attached, as `except E as e` binds it.
py::object caught_value(const py::error_already_set& e);

// raise exc_type(message) inside an except block for `context`: the caught error becomes
// the implicit context (no cause), whatever the caller of this module is handling.
[[noreturn]] void raise_from_context(PyObject* exc_type, py::handle message,
                                     const py::error_already_set& context);
// raise exc_type(message): the message is the one argument, even when it is a tuple.
[[noreturn]] void raise(PyObject* exc_type, py::handle message);
[[noreturn]] inline void raise(PyObject* exc_type, const char* message) {
  raise(exc_type, py::str(message));
}

// Inside a catch block: turns the exception in flight (Python or C++) into the set Python
// error, as the interpreter would report it. Callers catch abi::__forced_unwind first and
// rethrow it: it is how the interpreter ends a thread at shutdown. (Such an unwind passes
// the module's frames without entering their handlers at all, see gil.c; the rethrow keeps
// the rule should one ever enter them.)
void set_error_from_current_exception() noexcept;
// With an error set, inside an entry point: gives the error that entry point's traceback
// frame, as the interpreter gives an exception the frame of each function it passes (once).
// Defined in functions.cpp, beside the entry points' per-thread call state.
void add_traceback_frame();

// The except and finally clauses of Python: one copy of each rule, so a fix reaches every
// caller.

// Inside a catch block: the exception in flight (Python or C++) as a Python error.
py::error_already_set current_error();
// Inside a catch block: the same, rethrown unless it is of the Exception family.
py::error_already_set ordinary_error();

// try: return body() / except Exception as e: return on_error(e). A thread ended at
// interpreter shutdown unwinds through untouched, and so do errors outside the Exception
// family (KeyboardInterrupt, SystemExit); on_error runs in the handled state, as an except
// block does, so an error it raises carries the caught one as its context, and `throw e`
// re-raises the same object.
template <typename Body, typename OnError>
auto guard(Body&& body, OnError&& on_error) -> decltype(body()) {
  std::optional<py::error_already_set> caught;
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;  // a thread ended by the interpreter at shutdown must unwind, not report
  } catch (...) {
    caught.emplace(ordinary_error());
  }
  Handling handling(*caught);
  return on_error(*caught);
}

// try: body() / except BaseException: on_failure(); raise. Every error (an interrupt too)
// runs on_failure in the handled state and then leaves as the same object.
template <typename Body, typename Cleanup>
void on_failure(Body&& body, Cleanup&& cleanup) {
  std::optional<py::error_already_set> caught;
  try {
    body();
    return;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    caught.emplace(current_error());
  }
  {
    Handling handling(*caught);
    cleanup();
  }
  throw *caught;
}

// try: body() / finally: cleanup(). After a failure the clean-up runs in the handled state,
// so an error of the clean-up itself carries the failure as its context.
template <typename Body, typename Cleanup>
void finally(Body&& body, Cleanup&& cleanup) {
  on_failure(std::forward<Body>(body), cleanup);
  cleanup();
}

}  // namespace qv
