/*
 * Raises argument type errors and converts int or float arguments, bool included, to a C double.
 */
#include "quorvel/typed_args.hpp"

namespace qv {

void raise_arg_type(const char* arg, const char* expected, py::handle got) {
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", arg, expected,
               Py_TYPE(got.ptr())->tp_name);
  throw py::error_already_set();
}

double require_float(py::handle v, const char* arg) {
  if (PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr())) {
    double d = PyFloat_AsDouble(v.ptr());
    // -1.0 can be a real value; only a set error, such as an int too big for a double, means
    // failure.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
  }
  raise_arg_type(arg, "float", v);
}

}  // namespace qv
