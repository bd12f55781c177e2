#include "quorvel/with.hpp"

#include "quorvel/errors.hpp"
#include "quorvel/idioms.hpp"

namespace qv {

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
