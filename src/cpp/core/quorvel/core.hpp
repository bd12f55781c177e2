// Shared helpers of every quorvel_sdk.fast module: Python behaviour from C++.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace py = pybind11;

namespace qv {

// METH_FASTCALL | METH_KEYWORDS signature (public under this name only from 3.13).
using FastMethod = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

// ---------------------------------------------------------------- typed arguments
// Arguments are tested by exact type before any work: a subclass fails and a bool is
// not an int, with the message Python users of the kit already know.
[[noreturn]] void raise_arg_type(const char* arg, const char* expected, py::handle got);
void require_type(py::handle value, const char* arg, PyTypeObject* type, const char* expected,
                  bool allow_none = false);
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

// ---------------------------------------------------------------- exceptions
// Guards catch only the Exception family; KeyboardInterrupt and SystemExit pass.
inline bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }
// str() of the caught exception object, as Python's f"{e}" gives it.
std::string error_text(const py::error_already_set& e);
// Raise exc_type(message) with the caught error as its implicit context (no cause), as a
// raise inside an except block does. The message is Python text, so names and error texts
// that UTF-8 cannot carry (lone surrogates) reach the caller unchanged.
[[noreturn]] void raise_from_context(PyObject* exc_type, py::handle message,
                                     const py::error_already_set& context);
// Raise exc_type(message), like a plain raise statement.
[[noreturn]] void raise(PyObject* exc_type, py::handle message);
[[noreturn]] inline void raise(PyObject* exc_type, const std::string& message) {
  raise(exc_type, py::str(message));
}

// ---------------------------------------------------------------- module names
// Each module binds its own namespace once at init; names it imports are then looked up
// at call time in that namespace (then builtins), so callers can replace them.
void bind_module(py::module_ module);
py::module_ this_module();
py::object global(const char* name);
// `from module import name`, where name may be a submodule.
py::object import_from(const char* module, const char* name);

// ---------------------------------------------------------------- output
// Plain line through the print found in the module namespace (builtins by default).
void print_line(const std::string& text);
// warnings.warn(message, category, stacklevel)
void warn(const std::string& message, py::handle category, int stacklevel = 1);
py::object logger(const char* name = nullptr);

// ---------------------------------------------------------------- with statement
// `with cm as value: return body(value)`. __exit__ receives the body's exception and may
// suppress it (the result is then None), or three Nones when the body succeeded.
template <typename F>
py::object with_block(py::object cm, F&& body) {
  py::object type = py::type::of(cm);
  py::object exit = py::getattr(type, "__exit__");
  py::object value = py::getattr(type, "__enter__")(cm);
  py::object result;
  try {
    result = body(value);
  } catch (py::error_already_set& e) {
    py::object trace = e.trace() ? e.trace() : py::none();
    if (!py::bool_(exit(cm, e.type(), e.value(), trace))) throw;
    return py::none();
  }
  exit(cm, py::none(), py::none(), py::none());
  return result;
}

// `with open(path, "r") as stream: return body(stream)`, through the module's own `open`.
template <typename F>
py::object with_open(const py::object& path, F&& body) {
  return with_block(global("open")(path, "r"), std::forward<F>(body));
}

// ---------------------------------------------------------------- classes
// A Python class made with type(name, bases, namespace), whose methods are C++ callables
// bound like Python functions. It behaves like a class written in Python: ordinary
// attributes, overridable methods, and whatever the bases give (pickling, protocols).
class ClassBuilder {
 public:
  // `ns` seeds the class namespace with what must exist at creation (e.g. __slots__).
  ClassBuilder(py::module_ module, const char* name, py::tuple bases, const char* doc = nullptr,
               py::dict ns = py::dict());

  // An instance method; the callable's first parameter is self.
  template <typename F, typename... Extra>
  ClassBuilder& def(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::is_method(cls_),
                        py::sibling(own_attr(name)), extra...);
    as_plain_method(cf);
    set(name, cf);
    return *this;
  }
  template <typename F, typename... Extra>
  ClassBuilder& def_static(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::scope(cls_), extra...);
    set(name, py::reinterpret_steal<py::object>(PyStaticMethod_New(cf.ptr())));
    return *this;
  }
  // A class method; the callable's first parameter is the class.
  template <typename F, typename... Extra>
  ClassBuilder& def_classmethod(const char* name, F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), py::name(name), py::scope(cls_), extra...);
    set(name, py::reinterpret_steal<py::object>(PyClassMethod_New(cf.ptr())));
    return *this;
  }
  // A hot-path method as a method descriptor (vectorcall, no bound-method object).
  ClassBuilder& def_fast(const char* name, FastMethod f, const char* doc);
  ClassBuilder& attr(const char* name, py::object value);
  py::object cls() const { return cls_; }
  // Binds the class in its module and returns it.
  py::object finish();

 private:
  void set(const char* name, py::object value);
  // The class's own attribute `name`, or None: a method of a base is overridden, not
  // overloaded (pybind11 refuses to chain onto a plain Python function).
  py::object own_attr(const char* name) const {
    return cls_.attr("__dict__").attr("get")(name, py::none());
  }
  // pybind11 treats __init__/__setstate__ as constructors of its own instances; ours are
  // plain Python instances, so those must run as ordinary methods.
  static void as_plain_method(py::handle function);
  py::module_ module_;
  py::object cls_;
};

}  // namespace qv
