#include "quorvel/core.hpp"

namespace qv {

std::string error_text(const py::error_already_set& e) {
  return py::str(e.value()).cast<std::string>();
}

void raise_from_context(PyObject* exc_type, py::handle message,
                        const py::error_already_set& context) {
  py::object exc = py::reinterpret_borrow<py::object>(exc_type)(message);
  // PyException_SetContext steals a reference.
  PyException_SetContext(exc.ptr(), context.value().inc_ref().ptr());
  // Restored, not set: PyErr_SetObject would replace the context with whatever exception a
  // Python caller is handling around this call.
  PyErr_Restore(Py_NewRef(exc_type), exc.release().ptr(), nullptr);
  throw py::error_already_set();
}

void raise(PyObject* exc_type, py::handle message) {
  PyErr_SetObject(exc_type, message.ptr());
  throw py::error_already_set();
}

}  // namespace qv
