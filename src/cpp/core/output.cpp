#include "quorvel/core.hpp"

namespace qv {

namespace {

// The state of the one module that links this copy of the core, filled when it loads.
// Owned references, deliberately never released: module namespaces live as long as the
// interpreter, and dropping them at static destruction would run after finalisation.
struct ModuleState {
  PyObject* module = nullptr;
  PyObject* dict = nullptr;      // the module's namespace
  PyObject* builtins = nullptr;  // the builtins module's namespace
  PyObject* warnings = nullptr;  // the warnings module, for modules that bind none
};
ModuleState g_state;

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

void print(py::handle text) { global("print")(text); }

void print_error(const char* prefix, const py::error_already_set& e) {
  py::object print = global("print");
  print(py::str(prefix) + error_text(e));
}

void warn(py::handle message, py::handle category) {
  py::module_ module = this_module();
  py::dict ns = py::reinterpret_borrow<py::dict>(g_state.dict);
  py::object registry = ns.attr("setdefault")("__warningregistry__", py::dict());
  py::object warnings = py::reinterpret_borrow<py::object>(g_state.warnings);
  PyObject* bound = PyDict_GetItemString(g_state.dict, "warnings");
  if (bound != nullptr) warnings = py::reinterpret_borrow<py::object>(bound);
  py::object filename = py::getattr(module, "__file__", py::none());
  if (filename.is_none()) filename = module.attr("__name__");
  warnings.attr("warn_explicit")(message, category, filename, 1,
                                 py::arg("module") = module.attr("__name__"),
                                 py::arg("registry") = registry);
}

py::object logger(const char* name) {
  py::object logging = import_module("logging");
  if (name == nullptr) return logging.attr("getLogger")();
  return logging.attr("getLogger")(name);
}

// ---------------------------------------------------------------- with statement

namespace {

// type(obj).<name> bound to obj, as the interpreter looks up special methods; null when
// the type has no such attribute.
py::object special_method(py::handle obj, const char* name) {
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
  py::str key(name);
  for (py::handle klass : py::reinterpret_borrow<py::tuple>(type.attr("__mro__"))) {
    py::object ns = klass.attr("__dict__");
    PyObject* found = PyObject_GetItem(ns.ptr(), key.ptr());
    if (found == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
      PyErr_Clear();
      continue;
    }
    py::object attr = py::reinterpret_steal<py::object>(found);
    auto get = reinterpret_cast<descrgetfunc>(PyType_GetSlot(Py_TYPE(attr.ptr()), Py_tp_descr_get));
    if (get == nullptr) return attr;
    PyObject* bound = get(attr.ptr(), obj.ptr(), type.ptr());
    if (bound == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(bound);
  }
  return py::object();
}

}  // namespace

WithBlock::WithBlock(py::handle cm) {
  py::object enter = special_method(cm, "__enter__");
  if (!enter) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                 Py_TYPE(cm.ptr())->tp_name);
    throw py::error_already_set();
  }
  exit_ = special_method(cm, "__exit__");
  if (!exit_) {
    PyErr_Format(PyExc_TypeError,
                 "'%.200s' object does not support the context manager protocol (missed "
                 "__exit__ method)",
                 Py_TYPE(cm.ptr())->tp_name);
    throw py::error_already_set();
  }
  // A with statement often takes a lock, which may wait for the GIL inside the interpreter.
  value_ = blocking_call(enter, {});
}

void WithBlock::exit_with_current_exception() {
  set_error_from_current_exception();
  // __exit__ sees the traceback from the block's frame down, even for an error raised by
  // C code, which carries none yet.
  add_traceback_frame();
  py::error_already_set error;
  bool suppressed;
  {
    Handling handling(error);
    py::object value = caught_value(error);
    py::object trace = error.trace() ? error.trace() : py::none();
    suppressed = truth(blocking_call(exit_, {error.type().ptr(), value.ptr(), trace.ptr()}));
  }
  if (!suppressed) throw error;
}

void WithBlock::exit_ok() { blocking_call(exit_, {Py_None, Py_None, Py_None}); }

}  // namespace qv
