// Output through Python: lines through the module's own `print`, warnings attributed to
// the module, and loggers.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace qv {

// print(text) through the module's own `print` (builtins by default).
void print(py::handle text);
// print(prefix + str(e)) in Python's order: `print` is looked up before the text is made.
void print_error(const char* prefix, const py::error_already_set& e);
// warnings.warn(message, category) as Python code of this module would issue it: the
// module's name and warning registry, so module filters match it.
void warn(py::handle message, py::handle category);
py::object logger(const char* name = nullptr);

}  // namespace qv
