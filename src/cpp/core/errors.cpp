#include "quorvel/core.hpp"

namespace qv {

std::string error_text(const py::error_already_set& e) {
  return py::str(e.value()).cast<std::string>();
}

void raise_from_context(PyObject* exc_type, const std::string& message,
                        const py::error_already_set& context) {
  py::object exc = py::reinterpret_borrow<py::object>(exc_type)(message);
  // PyException_SetContext steals a reference.
  PyException_SetContext(exc.ptr(), context.value().inc_ref().ptr());
  PyErr_SetObject(exc_type, exc.ptr());
  throw py::error_already_set();
}

void raise(PyObject* exc_type, const std::string& message) {
  PyErr_SetString(exc_type, message.c_str());
  throw py::error_already_set();
}

}  // namespace qv
