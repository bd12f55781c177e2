#include "quorvel/module.hpp"

#include <iterator>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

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

namespace {

// The kit is every part of quorvel_sdk but this core; the wheel holds the core alone.
bool is_kit_module(PyObject* name) {
  if (name == nullptr || !PyUnicode_Check(name)) return false;
  auto starts = [name](const char* prefix) {
    py::object text = py::reinterpret_steal<py::object>(PyUnicode_FromString(prefix));
    if (!text) return -1;
    return static_cast<int>(PyUnicode_Tailmatch(name, text.ptr(), 0, PY_SSIZE_T_MAX, -1));
  };
  int in_sdk = starts("quorvel_sdk.");
  int in_core = PyUnicode_CompareWithASCIIString(name, "quorvel_sdk.fast") == 0
                    ? 1
                    : starts("quorvel_sdk.fast.");
  if (in_sdk < 0 || in_core < 0) {
    PyErr_Clear();
    return false;
  }
  return in_sdk == 1 && in_core == 0;
}

// The error that names the missing part of the kit, for the failure of `module`'s load, or
// null (no error set) for any other failure. The binding library reports a failed load as
// ImportError("initialization failed") caused by the error that stopped it; a module whose
// import of another one of ours failed for the kit sees that one's error here, which names
// the same part.
py::object missing_kit_error(PyObject* module, PyObject* failure) {
  if (!PyErr_GivenExceptionMatches(failure, PyExc_ImportError)) return {};
  py::object cause = py::reinterpret_steal<py::object>(PyException_GetCause(failure));
  if (!cause || !PyErr_GivenExceptionMatches(cause.ptr(), PyExc_ModuleNotFoundError)) return {};
  py::object missing =
      py::reinterpret_steal<py::object>(PyObject_GetAttrString(cause.ptr(), "name"));
  if (!missing || !is_kit_module(missing.ptr())) {
    PyErr_Clear();
    return {};
  }
  py::object own = py::reinterpret_steal<py::object>(PyModule_GetNameObject(module));
  py::object text = py::reinterpret_steal<py::object>(
      own ? PyUnicode_FromFormat("%U needs %U, part of the Quorvel kit, which is not installed",
                                 own.ptr(), missing.ptr())
          : nullptr);
  py::object args = py::reinterpret_steal<py::object>(text ? PyTuple_Pack(1, text.ptr()) : nullptr);
  py::object kwargs = py::reinterpret_steal<py::object>(
      args ? Py_BuildValue("{sO}", "name", missing.ptr()) : nullptr);
  py::object error = py::reinterpret_steal<py::object>(
      kwargs ? PyObject_Call(PyExc_ModuleNotFoundError, args.ptr(), kwargs.ptr()) : nullptr);
  if (!error) {
    PyErr_Clear();
    return {};
  }
  // As `raise ... from cause` inside its except block.
  PyException_SetContext(error.ptr(), Py_NewRef(cause.ptr()));
  PyException_SetCause(error.ptr(), cause.release().ptr());
  return error;
}

// Each error that `error` leads to directly: the members of a group (read from the group
// itself, as the interpreter's own traceback printer reads them: a subclass's `exceptions`
// could run caller code, or give other errors than those it holds), then its cause and its
// context. Each stays alive while `error` holds it.
template <typename Visit>
void each_link(PyObject* error, Visit visit) {
  if (PyErr_GivenExceptionMatches(error, PyExc_BaseExceptionGroup)) {
    PyObject* members = reinterpret_cast<PyBaseExceptionGroupObject*>(error)->excs;
    if (members != nullptr && PyTuple_Check(members)) {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(members); ++i) {
        PyObject* member = PyTuple_GET_ITEM(members, i);
        if (PyExceptionInstance_Check(member)) visit(member, true);
      }
    }
  }
  for (PyObject* link : {PyException_GetCause(error), PyException_GetContext(error)}) {
    if (link == nullptr) continue;
    Py_DECREF(link);
    if (PyExceptionInstance_Check(link)) visit(link, false);
  }
}

// Whether `target` is `from` or lies anywhere on its way (members, causes, contexts).
bool leads_to(PyObject* from, PyObject* target) {
  std::vector<PyObject*> pending{from};
  std::unordered_set<PyObject*> seen{from};
  while (!pending.empty()) {
    PyObject* error = pending.back();
    pending.pop_back();
    if (error == target) return true;
    each_link(error, [&](PyObject* link, bool) {
      if (seen.insert(link).second) pending.push_back(link);
    });
  }
  return false;
}

// The errors gathered beside `interrupt` in `group`, as a group of their own with the
// group's message and traceback, or null when every member leads to the interrupt. The
// group itself holds the interrupt: as the interrupt's context it would chain it back to
// itself, and traceback printers would show the interrupt twice.
py::object gathered_beside(PyObject* group, PyObject* interrupt) {
  py::list beside;
  each_link(group, [&](PyObject* link, bool member) {
    if (member && !leads_to(link, interrupt)) beside.append(link);
  });
  PyObject* message = reinterpret_cast<PyBaseExceptionGroupObject*>(group)->msg;
  if (beside.empty() || message == nullptr) return {};
  PyObject* made =
      PyObject_CallFunctionObjArgs(PyExc_BaseExceptionGroup, message, beside.ptr(), nullptr);
  if (made == nullptr) {
    PyErr_Clear();
    return {};
  }
  PyObject* traceback = PyException_GetTraceback(group);
  if (traceback != nullptr) {
    PyException_SetTraceback(made, traceback);
    Py_DECREF(traceback);
  }
  return py::reinterpret_steal<py::object>(made);
}

// The interrupt or exit request that stopped a load, or null: the binding library wraps
// every error of the load in its ImportError, and one outside the Exception family is no
// failure of the load, so it leaves as itself, as from a Python import (a caller's
// `except ImportError` fallback must not swallow a Ctrl-C). Another library may have turned
// a KeyboardInterrupt or SystemExit into an error of its own on the way (CPython's "Error
// calling __set_name__", a `raise ... from`, an error raised while handling it), so the whole
// chain of causes and contexts is searched, nearest first; a library can chain errors into a
// cycle. A library that runs tasks side by side may gather their failures, the interrupt
// among them, into an exception group, raised as it is or wrapped (a group holding an
// interrupt is no Exception either): the members of every group on the way (groups within
// groups, and each member's own chain) are searched too, each before the group's own cause
// and context. An interrupt found in a group that has no context of its own gets the errors
// gathered beside it in the outermost group on its way as its context, as if raised while
// they were handled, so they stay within reach. A load of another module of ours inside
// this one has already unwrapped its own.
py::object interrupt_of(PyObject* failure) {
  py::object outside;  // what stopped the load from outside the Exception family
  if (Py_IS_TYPE(failure, reinterpret_cast<PyTypeObject*>(PyExc_ImportError))) {
    py::object cause = py::reinterpret_steal<py::object>(PyException_GetCause(failure));
    if (cause && !PyErr_GivenExceptionMatches(cause.ptr(), PyExc_Exception)) {
      if (!PyErr_GivenExceptionMatches(cause.ptr(), PyExc_BaseExceptionGroup)) return cause;
      outside = cause;  // unless an interrupt is found inside it
    }
  }
  // Each error, with the outermost group on its way (null outside groups); each keeps its
  // cause and context alive while the failure holds the chain.
  std::vector<std::pair<PyObject*, PyObject*>> pending{{failure, nullptr}};
  std::unordered_set<PyObject*> seen{failure};
  for (size_t next = 0; next < pending.size(); ++next) {
    const auto [error, group] = pending[next];
    if (PyErr_GivenExceptionMatches(error, PyExc_KeyboardInterrupt) ||
        PyErr_GivenExceptionMatches(error, PyExc_SystemExit)) {
      PyObject* context = PyException_GetContext(error);
      if (context != nullptr) {
        Py_DECREF(context);
      } else if (group != nullptr) {
        py::object beside = gathered_beside(group, error);
        if (beside) PyException_SetContext(error, beside.release().ptr());
      }
      return py::reinterpret_borrow<py::object>(error);
    }
    PyObject* within = group;
    if (within == nullptr && PyErr_GivenExceptionMatches(error, PyExc_BaseExceptionGroup))
      within = error;
    each_link(error, [&](PyObject* link, bool member) {
      if (seen.insert(link).second) pending.emplace_back(link, member ? within : group);
    });
  }
  return outside;
}

int (*g_bound_exec)(PyObject*) = nullptr;

// The binding library's exec slot, with an interrupt passed on as itself and a failure for
// want of the kit told as such. The import system drops the module from sys.modules after
// any failure, and a later import runs the whole load again, refilling the module's state.
int exec_module(PyObject* module) {
  if (g_bound_exec(module) == 0) return 0;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  py::object error = value != nullptr ? interrupt_of(value) : py::object();
  if (!error && value != nullptr) error = missing_kit_error(module, value);
  if (!error) {
    PyErr_Restore(type, value, traceback);
    return -1;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyObject* own_type = Py_NewRef(PyExceptionInstance_Class(error.ptr()));
  PyObject* own_traceback = PyException_GetTraceback(error.ptr());
  PyErr_Restore(own_type, error.release().ptr(), own_traceback);
  return -1;
}

PyModuleDef g_def;
PyModuleDef_Slot g_slots[16];

}  // namespace

}  // namespace qv

// The definition the import system gets: the binding library's (`bound`), with its exec
// slot run through exec_module. Called by each module's PyInit_ (module_init.c.in), and
// again on each import after a failed one.
extern "C" PyObject* qv_module_def(PyObject* bound) {
  using namespace qv;
  if (bound == nullptr) return nullptr;
  if (g_bound_exec != nullptr) return PyModuleDef_Init(&g_def);
  const PyModuleDef* def = reinterpret_cast<const PyModuleDef*>(bound);
  if (def->m_slots == nullptr) return bound;
  size_t count = 0;
  while (def->m_slots[count].slot != 0) ++count;
  if (count >= std::size(g_slots)) return bound;
  int (*bound_exec)(PyObject*) = nullptr;
  for (size_t i = 0; i <= count; ++i) {
    g_slots[i] = def->m_slots[i];
    if (g_slots[i].slot == Py_mod_exec) {
      bound_exec = reinterpret_cast<int (*)(PyObject*)>(g_slots[i].value);
      g_slots[i].value = reinterpret_cast<void*>(&exec_module);
    }
  }
  if (bound_exec == nullptr) return bound;
  g_bound_exec = bound_exec;
  g_def = PyModuleDef{PyModuleDef_HEAD_INIT, def->m_name,    def->m_doc,
                      def->m_size,           def->m_methods, g_slots,
                      def->m_traverse,       def->m_clear,   def->m_free};
  return PyModuleDef_Init(&g_def);
}
