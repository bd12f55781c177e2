#include "quorvel/module.hpp"

#include <string>

namespace qv {

namespace {

// The state of the one module that links this copy of the core, filled when it loads.
detail::ModuleState g_state;

PyObject* lookup(PyObject* name) {
  PyObject* value = PyDict_GetItemWithError(g_state.dict, name);
  if (value == nullptr && !PyErr_Occurred())
    value = PyDict_GetItemWithError(g_state.builtins, name);
  return value;  // borrowed
}

}  // namespace

void bind_module(py::module_ module) {
  g_state.module = module.inc_ref().ptr();
  g_state.dict = Py_NewRef(PyModule_GetDict(module.ptr()));
  g_state.builtins = Py_NewRef(PyModule_GetDict(py::module_::import("builtins").ptr()));
  g_state.warnings = py::module_::import("warnings").release().ptr();
}

py::module_ this_module() { return py::reinterpret_borrow<py::module_>(g_state.module); }

py::object global(py::handle name) {
  PyObject* value = lookup(name.ptr());
  if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
  if (PyErr_Occurred()) throw py::error_already_set();
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
  throw py::error_already_set();
}

py::object global(const char* name) { return global(py::str(name)); }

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
  py::object where = file.is_none() ? py::str("unknown location") : py::str(file);
  PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (%U)", name, module,
               where.ptr());
  throw py::error_already_set();
}

py::object import_module(const char* name) {
  py::object importer = global("__import__");
  py::object top =
      importer(name, py::reinterpret_borrow<py::object>(g_state.dict), py::none(), py::tuple(), 0);
  // __import__ returns the top package of a dotted name; the statement binds the submodule.
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  if (modules == nullptr) throw py::error_already_set();
  PyObject* module = PyObject_GetItem(modules, py::str(name).ptr());
  if (module == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(module);
}

void bind_imports(py::module_ module, std::initializer_list<Import> imports) {
  for (const Import& i : imports) {
    module.attr(i.attr) = i.name == nullptr ? py::object(py::module_::import(i.module))
                                            : import_from(i.module, i.name);
  }
}

const detail::ModuleState& detail::module_state() { return g_state; }

}  // namespace qv
