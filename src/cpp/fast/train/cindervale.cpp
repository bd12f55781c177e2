// AdaptiveLogBuffer: a bounded list of step-keyed records on one step grid that coarsens
// itself when the list overflows. add() is called for every metric record of a training
// run, so it is a vectorcall method descriptor that reads the three public fields from
// their slots directly; the fields stay ordinary attributes for callers.
#include <quorvel/core.hpp>
// After Python.h (pulled in by the core header), which it needs.
#include <structmember.h>

namespace {

PyObject* g_cls = nullptr;  // the class object, for the exact-type fast path
PyObject* s_step = nullptr;
PyObject* s_logs = nullptr;
PyObject* s_skip = nullptr;
PyObject* s_max = nullptr;
PyObject* s_get = nullptr;
PyObject* s_append = nullptr;
PyObject* s_downsample = nullptr;
PyObject* s_log_entry = nullptr;
PyObject* g_zero = nullptr;

Py_ssize_t g_off_logs = -1, g_off_skip = -1, g_off_max = -1;  // slot offsets

// New reference to field `name` of self: straight from its slot for the class itself,
// full attribute lookup for subclasses (which may redefine the field).
PyObject* get_field(PyObject* self, bool exact, Py_ssize_t offset, PyObject* name) {
  if (exact) {
    PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
    if (v != nullptr) return Py_NewRef(v);
  }
  return PyObject_GetAttr(self, name);
}

Py_ssize_t slot_offset(py::handle cls, const char* name) {
  py::object descr = cls.attr("__dict__")[name];
  return reinterpret_cast<PyMemberDescrObject*>(descr.ptr())->d_member->offset;
}

// "step" of a record, missing counts as 0; new reference.
PyObject* record_step(PyObject* record) {
  if (PyDict_CheckExact(record)) {
    PyObject* v = PyDict_GetItemWithError(record, s_step);
    if (v != nullptr) return Py_NewRef(v);
    if (PyErr_Occurred()) return nullptr;
    return Py_NewRef(g_zero);
  }
  return PyObject_CallMethodObjArgs(record, s_get, s_step, g_zero, nullptr);
}

// 1 when step % grid != 0, 0 when on the grid, -1 on error (Python semantics throughout).
int off_grid(PyObject* step, PyObject* grid) {
  if (PyLong_CheckExact(step) && PyLong_CheckExact(grid)) {
    int o1 = 0, o2 = 0;
    long long s = PyLong_AsLongLongAndOverflow(step, &o1);
    long long g = PyLong_AsLongLongAndOverflow(grid, &o2);
    if (!o1 && !o2 && g != 0 && g != -1) return (s % g) != 0;
    if (!o1 && !o2 && g == -1) return 0;
  }
  PyObject* rem = PyNumber_Remainder(step, grid);
  if (rem == nullptr) return -1;
  int r = PyObject_RichCompareBool(rem, g_zero, Py_NE);
  Py_DECREF(rem);
  return r;
}

PyObject* buffer_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* entry = nullptr;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nargs + nkw != 1 || nargs > 1) {
    PyErr_Format(PyExc_TypeError, "add() takes exactly one argument (%zd given)", nargs + nkw);
    return nullptr;
  }
  if (nargs == 1) {
    entry = args[0];
  } else {
    if (PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, 0), s_log_entry) != 0) {
      if (PyErr_Occurred()) return nullptr;
      PyErr_Format(PyExc_TypeError, "add() got an unexpected keyword argument '%U'",
                   PyTuple_GET_ITEM(kwnames, 0));
      return nullptr;
    }
    entry = args[0];
  }
  if (!PyDict_CheckExact(entry)) {
    // A raw C method: the core's error comes back as a set Python error, never a throw.
    try {
      qv::require_dict(entry, "log_entry");
    } catch (py::error_already_set& e) {
      e.restore();
    }
    return nullptr;
  }
  const bool exact = Py_TYPE(self) == reinterpret_cast<PyTypeObject*>(g_cls);

  PyObject* step = record_step(entry);
  if (step == nullptr) return nullptr;
  PyObject* grid = get_field(self, exact, g_off_skip, s_skip);
  if (grid == nullptr) {
    Py_DECREF(step);
    return nullptr;
  }
  int off = off_grid(step, grid);
  Py_DECREF(step);
  Py_DECREF(grid);
  if (off < 0) return nullptr;
  if (off) Py_RETURN_NONE;

  PyObject* logs = get_field(self, exact, g_off_logs, s_logs);
  if (logs == nullptr) return nullptr;
  Py_ssize_t size;
  if (PyList_CheckExact(logs)) {
    if (PyList_Append(logs, entry) < 0) {
      Py_DECREF(logs);
      return nullptr;
    }
    size = PyList_GET_SIZE(logs);
  } else {
    PyObject* r = PyObject_CallMethodObjArgs(logs, s_append, entry, nullptr);
    if (r == nullptr) {
      Py_DECREF(logs);
      return nullptr;
    }
    Py_DECREF(r);
    size = PyObject_Length(logs);
  }
  Py_DECREF(logs);
  if (size < 0) return nullptr;

  PyObject* cap = get_field(self, exact, g_off_max, s_max);
  if (cap == nullptr) return nullptr;
  int over;
  int overflow = 0;
  long long c = PyLong_CheckExact(cap) ? PyLong_AsLongLongAndOverflow(cap, &overflow) : 0;
  if (PyLong_CheckExact(cap) && !overflow) {
    over = size > c;
  } else {
    PyObject* n = PyLong_FromSsize_t(size);
    over = n ? PyObject_RichCompareBool(n, cap, Py_GT) : -1;
    Py_XDECREF(n);
  }
  Py_DECREF(cap);
  if (over < 0) return nullptr;
  if (over) {
    // Through attribute lookup, so a subclass's own thinning step is the one that runs.
    PyObject* r = PyObject_CallMethodNoArgs(self, s_downsample);
    if (r == nullptr) return nullptr;
    Py_DECREF(r);
  }
  Py_RETURN_NONE;
}

void buffer_init(py::object self, py::object max_size) {
  qv::require_int(max_size, "max_size");
  self.attr("max_size") = max_size;
  self.attr("logs") = py::list();
  self.attr("skip_factor") = py::int_(1);
}

void buffer_downsample(py::object self) {
  py::object logs = self.attr("logs");
  py::int_ old_size(py::len(logs));
  py::object quotient = py::reinterpret_steal<py::object>(
      PyNumber_TrueDivide(old_size.ptr(), self.attr("max_size").ptr()));
  if (!quotient) throw py::error_already_set();
  py::object ratio = qv::global("ceil")(quotient);
  py::object grid = py::object(self.attr("skip_factor")) * ratio;
  self.attr("skip_factor") = grid;
  py::list kept;
  for (py::handle record : logs) {
    py::object step = py::reinterpret_steal<py::object>(record_step(record.ptr()));
    if (!step) throw py::error_already_set();
    int off = off_grid(step.ptr(), grid.ptr());
    if (off < 0) throw py::error_already_set();
    if (!off) kept.append(record);
  }
  self.attr("logs") = kept;
}

py::object buffer_to_list(py::object self) { return self.attr("logs"); }

PyObject* intern(const char* s) {
  PyObject* o = PyUnicode_InternFromString(s);
  if (o == nullptr) throw py::error_already_set();
  return o;
}

}  // namespace

PYBIND11_MODULE(cindervale, m) {
  py::options options;
  options.disable_function_signatures();
  qv::bind_module(m);
  m.attr("ceil") = py::module_::import("math").attr("ceil");

  s_step = intern("step");
  s_logs = intern("logs");
  s_skip = intern("skip_factor");
  s_max = intern("max_size");
  s_get = intern("get");
  s_append = intern("append");
  s_downsample = intern("_downsample");
  s_log_entry = intern("log_entry");
  g_zero = PyLong_FromLong(0);

  // The fields live in slots for the hot path; __dict__ keeps instances open to any other
  // attribute, as a plain class's are.
  py::dict ns;
  ns["__slots__"] = py::make_tuple("max_size", "logs", "skip_factor", "__dict__", "__weakref__");
  qv::ClassBuilder b(m, "AdaptiveLogBuffer",
                     py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
                     nullptr, ns);
  b.def("__init__", &buffer_init, py::arg("max_size") = 2000)
      .def_fast("add", &buffer_add, nullptr)
      .def("to_list", &buffer_to_list)
      .def("_downsample", &buffer_downsample);
  g_cls = b.finish().inc_ref().ptr();
  g_off_logs = slot_offset(g_cls, "logs");
  g_off_skip = slot_offset(g_cls, "skip_factor");
  g_off_max = slot_offset(g_cls, "max_size");
}
