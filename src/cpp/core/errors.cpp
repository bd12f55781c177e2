/*
 * Helpers that move exceptions between pybind11's error_already_set and CPython's error indicator.
 * caught_value reattaches the saved traceback to the exception instance. Handling uses it to make
 * a caught error the currently handled exception for its own lifetime, and raise_from_context uses
 * it to chain the error as the context of a new one. set_error_from_current_exception must run
 * inside a catch handler, because it rethrows the active exception to map it to a Python error;
 * current_error and ordinary_error build on it.
 */
#include "quorvel/errors.hpp"

#include <new>
#include <stdexcept>

namespace qv {

// Equivalent of str(exc); a failing __str__ becomes a newly thrown error.
py::str error_text(const py::error_already_set& e) {
  PyObject* text = PyObject_Str(e.value().ptr());
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// Setting __traceback__ from the saved trace lets a later re-raise or inspection show where the
// error came from.
py::object caught_value(const py::error_already_set& e) {
  py::object value = e.value();
  py::object trace = e.trace();
  if (trace && !trace.is_none()) {
    if (PyException_SetTraceback(value.ptr(), trace.ptr()) != 0) throw py::error_already_set();
  }
  return value;
}

// Meant to be scoped. The previous handled exception is kept in saved_ and put back by the
// destructor, so nested Handling objects unwind in reverse order.
Handling::Handling(const py::error_already_set& caught) {
  py::object value = caught_value(caught);
  saved_ = PyErr_GetHandledException();  // new reference or null
  PyErr_SetHandledException(value.ptr());
}

// PyErr_SetHandledException takes its own reference, so the one held in saved_ is released
// afterwards; a null saved_ clears the handled exception.
Handling::~Handling() {
  PyErr_SetHandledException(saved_);
  Py_XDECREF(saved_);
}

void raise_from_context(PyObject* exc_type, py::handle message,
                        const py::error_already_set& context) {
  py::object exc = py::reinterpret_borrow<py::object>(exc_type)(message);
  py::object cause = caught_value(context);
  // PyException_SetContext steals a reference.
  PyException_SetContext(exc.ptr(), cause.release().ptr());
  // Restored, not set: PyErr_SetObject would replace the context with whatever exception a
  // Python caller is handling around this call.
  PyErr_Restore(Py_NewRef(exc_type), exc.release().ptr(), nullptr);
  // The error_already_set constructor fetches the indicator just restored and carries it out as a
  // C++ exception.
  throw py::error_already_set();
}

void raise(PyObject* exc_type, py::handle message) {
  // An instance, so a tuple message stays one argument instead of being unpacked.
  py::object exc = py::reinterpret_borrow<py::object>(exc_type)(message);
  // The instance made above is passed along with its type, so no second construction happens.
  PyErr_SetObject(exc_type, exc.ptr());
  throw py::error_already_set();
}

// Called with no active exception, the bare rethrow would call std::terminate. Every branch ends
// with the Python error indicator set.
void set_error_from_current_exception() noexcept {
  // The same mapping as pybind11's default translation of C++ exceptions.
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::domain_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::length_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const std::range_error& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::overflow_error& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Caught an unknown exception!");
  }
}

// Only valid inside a catch block, because it relies on the rethrow in
// set_error_from_current_exception.
py::error_already_set current_error() {
  set_error_from_current_exception();
  return py::error_already_set();
}

py::error_already_set ordinary_error() {
  py::error_already_set e = current_error();
  // Errors that is_ordinary rejects are rethrown unchanged instead of being returned.
  if (!is_ordinary(e)) throw e;
  return e;
}

}  // namespace qv
