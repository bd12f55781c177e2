/*
 * Thin C++ wrappers over the CPython C API that turn every error return (a negative int or a null
 * pointer) into a thrown py::error_already_set, so callers get owned py::object values or plain
 * bools. Vectorcalls are laid out by Stack, which keeps a scratch slot before the arguments.
 * blocking_call goes through qv_vectorcall_parking, so a thread ended while waiting for the GIL
 * parks at that C frame. unpack reproduces the interpreter's own unpacking messages.
 */
#include "quorvel/idioms.hpp"

#include <vector>

#include "quorvel/gil.hpp"

namespace qv {

bool truth(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool contains(py::handle container, py::handle key) {
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool is_instance(py::handle obj, py::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Only AttributeError counts as absence and yields a null object, so one raised inside a property
// getter is swallowed too; any other exception propagates.
py::object optional_attr(py::handle obj, py::handle name) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
  }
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

// Every wrapper that receives a new reference funnels through here: null means the call left an
// exception set, which the throw captures.
py::object steal(PyObject* p) {
  if (p == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

py::object get(py::handle obj, PyObject* name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }

void set(py::handle obj, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

py::object item(py::handle mapping, py::handle key) {
  return steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

void set_item(py::handle mapping, py::handle key, py::handle value) {
  if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

namespace {

// Arguments laid out for a vectorcall, with the slot before them free for the callee.
struct Stack {
  std::vector<PyObject*> slots;
  std::size_t positional;
  // Example: first plus {a, b, c} with a one-name kwnames gives slots [first, a, b, c] and
  // positional = 4 - 1 - 1 = 2, so keyword values must come last in args, in kwnames order.
  Stack(PyObject* first, std::initializer_list<PyObject*> args, PyObject* kwnames) {
    slots.reserve(args.size() + 2);
    slots.push_back(first);
    slots.insert(slots.end(), args.begin(), args.end());
    const std::size_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    positional = slots.size() - 1 - keywords;
  }
};

}  // namespace

// The null first slot is the space PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite, hence
// data() + 1 and a count that excludes it.
py::object call(py::handle callable, std::initializer_list<PyObject*> args, PyObject* kwnames) {
  Stack stack(nullptr, args, kwnames);
  return steal(PyObject_Vectorcall(callable.ptr(), stack.slots.data() + 1,
                                   stack.positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

py::object blocking_call(py::handle callable, std::initializer_list<PyObject*> args,
                         PyObject* kwnames) {
  Stack stack(nullptr, args, kwnames);
  return steal(qv_vectorcall_parking(callable.ptr(), stack.slots.data() + 1,
                                     stack.positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

py::object blocking_call_method(py::handle obj, PyObject* name,
                                std::initializer_list<PyObject*> args, PyObject* kwnames) {
  return blocking_call(get(obj, name), args, kwnames);
}

py::object blocking_call_method(py::handle obj, const char* name,
                                std::initializer_list<PyObject*> args, PyObject* kwnames) {
  return blocking_call(obj.attr(name), args, kwnames);
}

// The tuple's reference is released from py::tuple and passes to the caller, for use as kwnames.
PyObject* keyword_names(std::initializer_list<const char*> keys) {
  py::tuple t(keys.size());
  std::size_t i = 0;
  for (const char* key : keys) t[i++] = borrow(intern(key));
  return t.release().ptr();
}

// Here obj itself fills slot 0, as PyObject_VectorcallMethod expects, so the count is positional +
// 1.
py::object call_method(py::handle obj, PyObject* name, std::initializer_list<PyObject*> args,
                       PyObject* kwnames) {
  Stack stack(obj.ptr(), args, kwnames);
  return steal(PyObject_VectorcallMethod(name, stack.slots.data(), stack.positional + 1, kwnames));
}

// Example, n = 2 on a three-item list: two items are stored, the third is fetched and released,
// and "too many values to unpack (expected 2)" is raised.
void unpack(py::handle iterable, py::object* out, Py_ssize_t n) {
  PyObject* raw = PyObject_GetIter(iterable.ptr());
  if (raw == nullptr) {
    // The interpreter's own wording, for an object that offers no iteration at all.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(iterable.ptr())->tp_iter == nullptr &&
        !PySequence_Check(iterable.ptr())) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(iterable.ptr())->tp_name);
    }
    throw py::error_already_set();
  }
  py::object it = steal(raw);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* next = PyIter_Next(it.ptr());
    if (next == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
      throw py::error_already_set();
    }
    out[i] = steal(next);
  }
  // PyIter_Next returns null both at exhaustion and on error; the PyErr_Occurred check below tells
  // them apart.
  PyObject* extra = PyIter_Next(it.ptr());
  if (extra != nullptr) {
    Py_DECREF(extra);
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

// The result object of the comparison is judged by truth, whereas compare_items uses
// PyObject_RichCompareBool, which treats identical objects as equal for Py_EQ.
bool compare(py::handle a, py::handle b, int op) {
  return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

bool compare_items(py::handle a, py::handle b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A null format spec means an empty one, as format(value) does.
py::object text_of(py::handle value) { return steal(PyObject_Format(value.ptr(), nullptr)); }

}  // namespace qv
