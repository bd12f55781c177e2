// AdaptiveLogBuffer: a bounded list of step-keyed records on one step grid that coarsens
// itself when the list overflows. add() is called for every metric record of a training
// run, so it works on the raw objects with names interned at load. The three fields are
// ordinary instance attributes that callers and subclasses can read and replace: add()
// reads them from the instance dict whenever the core's per-type-version lookup says that
// gives what attribute access gives, and through attribute access otherwise. Most offers
// are refused once the grid has coarsened, so that case is decided first, on borrowed
// objects, from the record's "step" and the grid alone.
#include <quorvel/core.hpp>

namespace {

// Interned at load, immortal for the interpreter's lifetime.
#define NAMES(name, named)                                                      \
  name(step) name(logs) name(skip_factor) name(max_size) name(get) name(append) \
      named(downsample, "_downsample")
QV_NAME_TABLE(Names, NAMES);
Names n;
PyObject* g_zero = nullptr;

qv::FieldLookup g_fields;  // skip_factor, logs, max_size
// Where "step" stands in the records offered, and the fields in the instance dict.
qv::DictHint g_step_hint;
qv::DictHint g_skip_hint;
qv::DictHint g_logs_hint;
qv::DictHint g_max_hint;

// The grid met last, held so that its identity stands for its value. A grid that starts
// at 1 and doubles is a power of two, tested by its mask instead of a division.
struct Grid {
  PyObject* object = nullptr;
  long long value = 0;
  bool power_of_two = false;
};
Grid g_grid;

using qv::steal;

// "step" of a record, missing counts as 0.
py::object record_step(PyObject* record) {
  if (PyDict_CheckExact(record)) {
    PyObject* v = g_step_hint.get(record, n.step);
    if (v != nullptr) return qv::borrow(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return qv::borrow(g_zero);
  }
  return steal(PyObject_CallMethodObjArgs(record, n.get, n.step, g_zero, nullptr));
}

// Remembers `grid` when it is an integer that the native test takes. A grid of 0 raises
// and one of -1 may overflow: those take Python's own remainder.
[[gnu::noinline]] bool remember_grid(PyObject* grid) {
  if (!PyLong_CheckExact(grid)) return false;
  int overflow = 0;
  const long long g = PyLong_AsLongLongAndOverflow(grid, &overflow);
  if (overflow || g == 0 || g == -1) return false;
  Py_INCREF(grid);
  Py_XSETREF(g_grid.object, grid);
  g_grid.value = g;
  g_grid.power_of_two = g > 0 && (g & (g - 1)) == 0;
  return true;
}

// step % grid != 0 as 1 or 0 for an integer step and a grid that the native test takes,
// else -1: Python's own remainder decides. Inline: it is most of a refused offer.
[[gnu::always_inline]] inline int native_off_grid(PyObject* step, PyObject* grid) {
  if (!PyLong_CheckExact(step) || (grid != g_grid.object && !remember_grid(grid))) return -1;
  int overflow = 0;
  const long long s = PyLong_AsLongLongAndOverflow(step, &overflow);
  if (overflow) return -1;
  // For either sign, the remainder is zero exactly when the step is a multiple.
  return g_grid.power_of_two ? (s & (g_grid.value - 1)) != 0 : s % g_grid.value != 0;
}

// step % grid != 0, with Python semantics throughout.
bool off_grid(PyObject* step, PyObject* grid) {
  const int native = native_off_grid(step, grid);
  if (native >= 0) return native == 1;
  py::object rem = steal(PyNumber_Remainder(step, grid));
  return qv::compare_items(rem, g_zero, Py_NE);
}

// A field of the buffer. Each read takes a fresh look at the instance: code run since the
// last one (a step's own remainder, a list subclass's append) may have changed its class
// or its dict.
py::object read_field(PyObject* self, PyObject* name, qv::DictHint& hint) {
  return qv::field(self, g_fields.dict(self), name, &hint);
}

// The instance dict (borrowed) when the field lookup already knows the type as plain,
// else null; an error is set only when taking the dict failed. From here on until its
// last read no code may run: the instance keeps the dict alive, and its entries stay.
[[gnu::always_inline]] inline PyObject* known_plain_dict(PyObject* self) {
  if (Py_TYPE(self)->tp_dictoffset == 0) return nullptr;
  PyObject* dict = PyObject_GenericGetDict(self, nullptr);
  if (dict == nullptr) return nullptr;
  Py_DECREF(dict);
  // Asked only now: making the dict may have set off a collection, and so any code.
  return g_fields.known_plain(Py_TYPE(self)) ? dict : nullptr;
}

// step % grid != 0 from an integer step and grid that stand where the hints say, as 1 or
// 0; -1 when the general path must decide. It runs no code.
[[gnu::always_inline]] inline int off_grid_at_once(PyObject* dict, PyObject* entry) {
  PyObject* grid = g_skip_hint.at_hint(dict, n.skip_factor);
  PyObject* step = g_step_hint.at_hint(entry, n.step);
  if (grid == nullptr || step == nullptr) return -1;
  return native_off_grid(step, grid);
}

enum class Offer { Kept, Overflowed, Undecided };

// An offer on the grid appended to an exact list, against an integer capacity, both where
// the hints say (appending to an exact list runs no code). Undecided, with nothing
// changed, when the general path must decide; an error is set only when appending failed.
Offer keep_at_once(PyObject* dict, PyObject* entry) {
  PyObject* logs = g_logs_hint.at_hint(dict, n.logs);
  PyObject* cap = g_max_hint.at_hint(dict, n.max_size);
  if (logs == nullptr || !PyList_CheckExact(logs) || cap == nullptr || !PyLong_CheckExact(cap))
    return Offer::Undecided;
  int overflow = 0;
  const long long c = PyLong_AsLongLongAndOverflow(cap, &overflow);
  if (overflow || PyList_Append(logs, entry) < 0) return Offer::Undecided;
  return PyList_GET_SIZE(logs) > c ? Offer::Overflowed : Offer::Kept;
}

// Through attribute lookup, so a subclass's own thinning step is the one that runs.
void thin(PyObject* self) { steal(PyObject_CallMethodNoArgs(self, n.downsample)); }

// Every offer that was not refused at once. `dict` is the instance dict as known_plain_dict
// gave it, and `off` what off_grid_at_once said of it.
[[gnu::noinline]] py::object offer(PyObject* self, PyObject* entry, PyObject* dict, int off) {
  if (off == 0) {
    switch (keep_at_once(dict, entry)) {
      case Offer::Overflowed:
        thin(self);
        [[fallthrough]];
      case Offer::Kept:
        return py::none();
      case Offer::Undecided:
        break;
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object step = record_step(entry);
  py::object grid = read_field(self, n.skip_factor, g_skip_hint);
  if (off_grid(step.ptr(), grid.ptr())) return py::none();

  py::object logs = read_field(self, n.logs, g_logs_hint);
  if (PyList_CheckExact(logs.ptr())) {
    if (PyList_Append(logs.ptr(), entry) < 0) throw py::error_already_set();
  } else {
    steal(PyObject_CallMethodObjArgs(logs.ptr(), n.append, entry, nullptr));
  }
  // The list is read again, as len(self.logs) reads it: the append or the read itself may
  // have put another one in its place.
  logs = read_field(self, n.logs, g_logs_hint);
  const Py_ssize_t size = PyObject_Length(logs.ptr());
  if (size < 0) throw py::error_already_set();

  py::object cap = read_field(self, n.max_size, g_max_hint);
  bool over;
  int overflow = 0;
  long long c =
      PyLong_CheckExact(cap.ptr()) ? PyLong_AsLongLongAndOverflow(cap.ptr(), &overflow) : 0;
  if (PyLong_CheckExact(cap.ptr()) && !overflow) {
    over = size > c;
  } else {
    py::object length = steal(PyLong_FromSsize_t(size));
    over = qv::compare_items(length, cap, Py_GT);
  }
  if (over) thin(self);
  return py::none();
}

py::object buffer_add(const qv::Args& a) {
  PyObject* self = a.raw(0);
  PyObject* entry = a.raw(1);
  qv::require_dict(entry, "log_entry");
  // Most offers are refused once the grid has coarsened: that case takes the fewest steps.
  PyObject* dict = known_plain_dict(self);
  const int off = dict != nullptr ? off_grid_at_once(dict, entry) : -1;
  if (off == 1) return py::none();
  return offer(self, entry, dict, off);
}
constexpr qv::Entry add_entry =
    qv::entry<&buffer_add>("add", [] { return qv::Params{qv::arg("log_entry")}; });

void buffer_init(py::object self, py::object max_size) {
  qv::require_int(max_size, "max_size");
  self.attr("max_size") = max_size;
  self.attr("logs") = py::list();
  self.attr("skip_factor") = py::int_(1);
}
constexpr qv::Entry init_entry = qv::entry<&buffer_init>(
    "__init__", [] { return qv::Params{qv::arg("max_size", py::int_(2000))}; });

// Each field is read where the steps read it: the grid is stored and then read back for
// every record, and the list is read again for the filter, so that a subclass's property
// (a capped grid, a list kept elsewhere) gives what it gives in Python.
void buffer_downsample(py::object self) {
  py::int_ old_size(py::len(self.attr("logs")));
  py::object quotient = steal(PyNumber_TrueDivide(old_size.ptr(), self.attr("max_size").ptr()));
  py::object ceil = qv::global("ceil");
  py::object ratio = ceil(quotient);
  self.attr("skip_factor") = py::object(self.attr("skip_factor")) * ratio;
  py::list kept;
  for (py::handle record : py::object(self.attr("logs"))) {
    py::object step = record_step(record.ptr());
    if (!off_grid(step.ptr(), read_field(self.ptr(), n.skip_factor, g_skip_hint).ptr())) {
      kept.append(record);
    }
  }
  self.attr("logs") = kept;
}
constexpr qv::Entry downsample_entry = qv::entry<&buffer_downsample>("_downsample");

py::object buffer_to_list(const qv::Args& a) { return read_field(a.raw(0), n.logs, g_logs_hint); }
constexpr qv::Entry to_list_entry = qv::entry<&buffer_to_list>("to_list");

void load_state(py::module_ m) {
  m.attr("ceil") = qv::import_from("math", "ceil");
  n.load();
  g_zero = py::int_(0).release().ptr();
  g_fields = qv::FieldLookup({n.skip_factor, n.logs, n.max_size});
}

}  // namespace

PYBIND11_MODULE(cindervale, m) {
  qv::bind_module(m);
  load_state(m);
  qv::ClassBuilder(m, "AdaptiveLogBuffer", py::make_tuple())
      .def(init_entry)
      .def(add_entry)
      .def(to_list_entry)
      .def(downsample_entry)
      .finish();
}
