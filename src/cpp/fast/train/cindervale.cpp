// AdaptiveLogBuffer: a bounded list of step-keyed records on one step grid that coarsens
// itself when the list overflows. add() is called for every metric record of a training
// run, so it works on the raw objects: the three fields are ordinary instance attributes,
// read through the interpreter's cached attribute lookup, so callers and subclasses can
// read and replace them and add() always sees what they see.
#include <quorvel/core.hpp>

namespace {

// Interned at load, immortal for the interpreter's lifetime.
PyObject* s_step = nullptr;
PyObject* s_logs = nullptr;
PyObject* s_skip = nullptr;
PyObject* s_max = nullptr;
PyObject* s_get = nullptr;
PyObject* s_append = nullptr;
PyObject* s_downsample = nullptr;
PyObject* g_zero = nullptr;

using qv::steal;

// "step" of a record, missing counts as 0.
py::object record_step(PyObject* record) {
  if (PyDict_CheckExact(record)) {
    PyObject* v = PyDict_GetItemWithError(record, s_step);
    if (v != nullptr) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(g_zero);
  }
  return steal(PyObject_CallMethodObjArgs(record, s_get, s_step, g_zero, nullptr));
}

// step % grid != 0, with Python semantics throughout.
bool off_grid(PyObject* step, PyObject* grid) {
  if (PyLong_CheckExact(step) && PyLong_CheckExact(grid)) {
    int o1 = 0, o2 = 0;
    long long s = PyLong_AsLongLongAndOverflow(step, &o1);
    long long g = PyLong_AsLongLongAndOverflow(grid, &o2);
    if (!o1 && !o2 && g != 0 && g != -1) return (s % g) != 0;
    if (!o1 && !o2 && g == -1) return false;
  }
  py::object rem = steal(PyNumber_Remainder(step, grid));
  int r = PyObject_RichCompareBool(rem.ptr(), g_zero, Py_NE);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object buffer_add(const qv::Args& a) {
  PyObject* self = a.raw(0);
  PyObject* entry = a.raw(1);
  qv::require_dict(entry, "log_entry");
  py::object step = record_step(entry);
  py::object grid = steal(PyObject_GetAttr(self, s_skip));
  if (off_grid(step.ptr(), grid.ptr())) return py::none();

  py::object logs = steal(PyObject_GetAttr(self, s_logs));
  Py_ssize_t size;
  if (PyList_CheckExact(logs.ptr())) {
    if (PyList_Append(logs.ptr(), entry) < 0) throw py::error_already_set();
    size = PyList_GET_SIZE(logs.ptr());
  } else {
    steal(PyObject_CallMethodObjArgs(logs.ptr(), s_append, entry, nullptr));
    size = PyObject_Length(logs.ptr());
    if (size < 0) throw py::error_already_set();
  }

  py::object cap = steal(PyObject_GetAttr(self, s_max));
  bool over;
  int overflow = 0;
  long long c =
      PyLong_CheckExact(cap.ptr()) ? PyLong_AsLongLongAndOverflow(cap.ptr(), &overflow) : 0;
  if (PyLong_CheckExact(cap.ptr()) && !overflow) {
    over = size > c;
  } else {
    py::object n = steal(PyLong_FromSsize_t(size));
    int r = PyObject_RichCompareBool(n.ptr(), cap.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    over = r == 1;
  }
  // Through attribute lookup, so a subclass's own thinning step is the one that runs.
  if (over) steal(PyObject_CallMethodNoArgs(self, s_downsample));
  return py::none();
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
  py::object quotient = steal(PyNumber_TrueDivide(old_size.ptr(), self.attr("max_size").ptr()));
  py::object ceil = qv::global("ceil");
  py::object ratio = ceil(quotient);
  py::object grid = py::object(self.attr("skip_factor")) * ratio;
  self.attr("skip_factor") = grid;
  py::list kept;
  for (py::handle record : logs) {
    if (!off_grid(record_step(record.ptr()).ptr(), grid.ptr())) kept.append(record);
  }
  self.attr("logs") = kept;
}

py::object buffer_to_list(const qv::Args& a) { return steal(PyObject_GetAttr(a.raw(0), s_logs)); }

}  // namespace

PYBIND11_MODULE(cindervale, m) {
  qv::bind_module(m);
  m.attr("ceil") = qv::import_from("math", "ceil");

  s_step = qv::intern("step");
  s_logs = qv::intern("logs");
  s_skip = qv::intern("skip_factor");
  s_max = qv::intern("max_size");
  s_get = qv::intern("get");
  s_append = qv::intern("append");
  s_downsample = qv::intern("_downsample");
  g_zero = py::int_(0).release().ptr();

  qv::ClassBuilder(m, "AdaptiveLogBuffer", py::make_tuple())
      .def<&buffer_init>("__init__", {qv::arg("max_size", py::int_(2000))})
      .def("add", &buffer_add, {qv::arg("log_entry")})
      .def("to_list", &buffer_to_list, {})
      .def<&buffer_downsample>("_downsample")
      .finish();
}
