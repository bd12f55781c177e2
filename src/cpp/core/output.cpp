#include "quorvel/core.hpp"

namespace qv {

namespace {
// Owned reference, deliberately never released: module namespaces live as long as the
// interpreter, and dropping it at static destruction would run after finalisation.
PyObject* g_module = nullptr;
}  // namespace

void bind_module(py::module_ module) {
  Py_XDECREF(g_module);
  g_module = module.inc_ref().ptr();
}

py::module_ this_module() { return py::reinterpret_borrow<py::module_>(g_module); }

py::object global(const char* name) {
  if (g_module != nullptr) {
    PyObject* dict = PyModule_GetDict(g_module);  // borrowed
    PyObject* value = PyDict_GetItemString(dict, name);
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
  }
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  PyObject* value = PyDict_GetItemString(builtins, name);
  if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  throw py::error_already_set();
}

py::object import_from(const char* module, const char* name) {
  py::module_ m = py::module_::import(module);
  // As the import statement does: only a missing attribute falls back to a submodule, and
  // an error of the attribute lookup itself (a lazy module failing to load) propagates.
  PyObject* value = PyObject_GetAttrString(m.ptr(), name);
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  try {
    return py::module_::import((std::string(module) + "." + name).c_str());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
  }
  py::object file = py::getattr(m, "__file__", py::none());
  std::string where = file.is_none() ? "unknown location" : py::str(file).cast<std::string>();
  PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (%s)", name, module,
               where.c_str());
  throw py::error_already_set();
}

void print_line(const std::string& text) { global("print")(text); }

void warn(const std::string& message, py::handle category, int stacklevel) {
  py::module_::import("warnings").attr("warn")(message, category, stacklevel);
}

py::object logger(const char* name) {
  auto logging = py::module_::import("logging");
  if (name == nullptr) return logging.attr("getLogger")();
  return logging.attr("getLogger")(name);
}

}  // namespace qv
