// Typed arguments: an entry point tests its arguments by exact type before any work
// (require_str, require_int, ..., require_type for any type), so a subclass fails and a
// bool is not an int, with the message Python users of the kit already know:
// "Argument 'x' has incorrect type (expected int, got bool)".
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace qv {

[[noreturn]] void raise_arg_type(const char* arg, const char* expected, py::handle got);
inline void require_type(py::handle value, const char* arg, PyTypeObject* type,
                         const char* expected, bool allow_none = false) {
  if (Py_TYPE(value.ptr()) == type || (allow_none && value.is_none())) return;
  raise_arg_type(arg, expected, value);
}
inline void require_str(py::handle v, const char* arg, bool allow_none = false) {
  require_type(v, arg, &PyUnicode_Type, "str", allow_none);
}
inline void require_int(py::handle v, const char* arg, bool allow_none = false) {
  require_type(v, arg, &PyLong_Type, "int", allow_none);
}
inline void require_dict(py::handle v, const char* arg, bool allow_none = false) {
  require_type(v, arg, &PyDict_Type, "dict", allow_none);
}
inline void require_list(py::handle v, const char* arg, bool allow_none = false) {
  require_type(v, arg, &PyList_Type, "list", allow_none);
}
inline void require_tuple(py::handle v, const char* arg, bool allow_none = false) {
  require_type(v, arg, &PyTuple_Type, "tuple", allow_none);
}
inline void require_set(py::handle v, const char* arg, bool allow_none = false) {
  require_type(v, arg, &PySet_Type, "set", allow_none);
}
// A float parameter accepts any real number (bool and int included) and converts it.
double require_float(py::handle v, const char* arg);

}  // namespace qv
