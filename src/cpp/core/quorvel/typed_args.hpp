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

// require_str(value, "name"), require_int, ...: the exact built-in type, or None as well
// when allow_none is given.
struct ExactType {
  PyTypeObject* type;
  const char* name;
  void operator()(py::handle value, const char* arg, bool allow_none = false) const {
    require_type(value, arg, type, name, allow_none);
  }
};
inline constexpr ExactType require_str{&PyUnicode_Type, "str"};
inline constexpr ExactType require_int{&PyLong_Type, "int"};
inline constexpr ExactType require_dict{&PyDict_Type, "dict"};
inline constexpr ExactType require_list{&PyList_Type, "list"};
inline constexpr ExactType require_tuple{&PyTuple_Type, "tuple"};
inline constexpr ExactType require_set{&PySet_Type, "set"};

// A float parameter accepts any real number (bool and int included) and converts it.
double require_float(py::handle v, const char* arg);

}  // namespace qv
