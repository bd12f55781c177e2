/*
 * Thin wrappers over CPython calls that report failure through a return code or a null pointer.
 * Each wrapper turns that failure into a thrown py::error_already_set, so callers work with plain
 * bool and object results. The argument checks build TypeError messages through raise_arg_type,
 * which both require_type and require_float fall back on.
 */
#include "quorvel/core.hpp"

namespace qv {

// PyObject_IsTrue gives -1 with a pending Python error, otherwise 0 or 1; the throw carries that
// pending error out.
bool truth(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Goes through the container's `in` protocol, so __contains__ or iteration may run Python code and
// fail.
bool contains(py::handle container, py::handle key) {
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Honours __instancecheck__ on the class, so the answer may come from Python code that raises.
bool is_instance(py::handle obj, py::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A missing attribute yields an empty (null) py::object, not None; any error other than
// AttributeError propagates.
py::object optional_attr(py::handle obj, py::handle name) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
  }
  // PyObject_GetAttr returned a new reference, which the steal takes over.
  return py::reinterpret_steal<py::object>(value);
}

py::object optional_attr(py::handle obj, const char* name) {
  return optional_attr(obj, py::str(name));
}

PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw py::error_already_set();
  return s;
}

void raise_arg_type(const char* arg, const char* expected, py::handle got) {
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", arg, expected,
               Py_TYPE(got.ptr())->tp_name);
  throw py::error_already_set();
}

void require_type(py::handle value, const char* arg, PyTypeObject* type, const char* expected,
                  bool allow_none) {
  // Exact type match only: an instance of a subclass is refused unless None is allowed and given.
  if (Py_TYPE(value.ptr()) == type) return;
  if (allow_none && value.is_none()) return;
  raise_arg_type(arg, expected, value);
}

double require_float(py::handle v, const char* arg) {
  // Accepts int as well as float. Since -1.0 is a valid result, failure shows as -1.0 plus a
  // pending error, such as OverflowError for an int too large for a double.
  if (PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr())) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
  }
  raise_arg_type(arg, "float", v);
}

}  // namespace qv
