// The facade's task table (one record per text id, the active task) and the mirroring of
// the active task onto the single output. update() runs on every training step, so the
// records are worked on as the raw objects they are, with names interned at load; every
// field and every method is still reached through the instance, so callers and subclasses
// see and change what the facade uses.
#include <vector>

#include "facade.hpp"

namespace facade {

namespace {

PyObject* g_bar = nullptr;              // the bar this module made last
PyObject* g_bar_description = nullptr;  // the description it was made for

// key == name for a text key and one of the interned names; keywords arrive interned, and
// two interned texts are equal only when they are the same object.
bool is_name(PyObject* key, PyObject* interned) {
  if (key == interned) return true;
  if (!PyUnicode_Check(key) || (PyUnicode_CheckExact(key) && PyUnicode_CHECK_INTERNED(key))) {
    return false;
  }
  return PyUnicode_Compare(key, interned) == 0;
}

// table[task_id] when the table holds it, else a null object: one lookup for the plain map.
py::object held(py::handle table, py::handle task_id) {
  if (PyDict_CheckExact(table.ptr())) {
    PyObject* record = PyDict_GetItemWithError(table.ptr(), task_id.ptr());
    if (record == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return record == nullptr ? py::object() : borrow(record);
  }
  if (!qv::contains(table, task_id)) return py::object();
  return item(table, task_id);
}

// min(value, limit): the limit only when it is smaller, so a tie keeps the value.
py::object capped(py::handle value, py::handle limit) {
  return borrow(qv::compare(limit, value, Py_LT) ? limit.ptr() : value.ptr());
}

// completed / total * 100, the true division first. Two plain integers below 2**53 convert
// to doubles exactly, and the interpreter then divides and multiplies exactly as here.
py::object percentage_of(py::handle completed, py::handle total) {
  constexpr long long kExact = 1LL << 53;
  if (PyLong_CheckExact(completed.ptr()) && PyLong_CheckExact(total.ptr())) {
    int overflow_c = 0, overflow_t = 0;
    const long long c = PyLong_AsLongLongAndOverflow(completed.ptr(), &overflow_c);
    const long long t = PyLong_AsLongLongAndOverflow(total.ptr(), &overflow_t);
    if (!overflow_c && !overflow_t && t != 0 && c > -kExact && c < kExact && t > -kExact &&
        t < kExact) {
      return steal(PyFloat_FromDouble(static_cast<double>(c) / static_cast<double>(t) * 100.0));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  py::object share = steal(PyNumber_TrueDivide(completed.ptr(), total.ptr()));
  return steal(PyNumber_Multiply(share.ptr(), constants.one_hundred));
}

using qv::compare;  // bool(a op b)

void add_known(py::handle known, PyObject* name) {
  if (PySet_CheckExact(known.ptr())) {
    if (PySet_Add(known.ptr(), name) < 0) throw py::error_already_set();
  } else {
    call_method(known, names.add, {name});
  }
}

// A display field set by update(): a name met for the first time becomes known to every
// task held, with no value where a task never set it.
void set_field(py::handle self, py::handle record, PyObject* key, PyObject* value) {
  py::object known = get(self, names.known_fields);
  if (!qv::contains(known, key)) {
    add_known(known, key);
    py::object records = call_method(get(self, names.tasks_state), names.values, {});
    for (py::handle other : records) {
      py::object fields = item(other, names.fields);
      if (!qv::contains(fields, key)) set_item(fields, key, Py_None);
    }
  }
  set_item(item(record, names.fields), key, value);
}

// The (name, value) pairs of a display-field map, in its order; ** unpacking needs text names.
std::vector<std::pair<py::object, py::object>> field_items(py::handle fields) {
  std::vector<std::pair<py::object, py::object>> out;
  py::object mapping = borrow(fields.ptr());
  if (!PyDict_Check(mapping.ptr())) {
    mapping = py::dict();
    if (PyDict_Merge(mapping.ptr(), fields.ptr(), 1) < 0) throw py::error_already_set();
  }
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) qv::raise(PyExc_TypeError, "keywords must be strings");
    out.emplace_back(borrow(key), borrow(value));
  }
  return out;
}

// The text bar: one draw per update. The description and the postfix are set without
// drawing and the one refresh at the end draws them all; tqdm orders keyword postfixes by
// name, and so does the map handed to it here.
void draw_bar(py::handle self, py::handle record) {
  call_method(self, names.recreate_tqdm, {record.ptr()});
  set(get(self, names.tqdm_instance), names.n, item(record, names.completed));
  set(get(self, names.tqdm_instance), names.total, item(record, names.total));
  py::object set_description = get(get(self, names.tqdm_instance), names.set_description);
  py::object description = call_method(self, names.format_description, {record.ptr()});
  call(set_description, {description.ptr(), Py_False}, constants.kw_refresh);

  py::list shown;
  py::dict values;
  for (auto& [key, value] : field_items(item(record, names.fields))) {
    if (value.is_none()) continue;
    shown.append(key);
    set_item(values, key, value);
  }
  if (!shown.empty()) {
    if (PyList_Sort(shown.ptr()) < 0) throw py::error_already_set();
    py::dict postfix;
    for (py::handle key : shown) set_item(postfix, key, item(values, key));
    py::object set_postfix = get(get(self, names.tqdm_instance), names.set_postfix);
    call(set_postfix, {postfix.ptr(), Py_False}, constants.kw_postfix);
  }
  call_method(get(self, names.tqdm_instance), names.refresh, {});
}

// Arguments of one vectorcall, owned: the values stay alive whatever the callee does to the
// maps they came from. Small calls stay on the stack.
class CallArgs {
 public:
  CallArgs() = default;
  CallArgs(const CallArgs&) = delete;
  CallArgs& operator=(const CallArgs&) = delete;
  ~CallArgs() {
    for (std::size_t i = 0; i < size_; ++i) Py_DECREF(data()[i]);
  }
  void push(PyObject* value) {
    if (size_ == kInline && spill_.empty()) spill_.assign(inline_, inline_ + kInline);
    if (size_ >= kInline) {
      spill_.push_back(Py_NewRef(value));
    } else {
      inline_[size_] = Py_NewRef(value);
    }
    ++size_;
  }
  PyObject** data() { return size_ > kInline ? spill_.data() : inline_; }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kInline = 16;
  PyObject* inline_[kInline];
  std::vector<PyObject*> spill_;
  std::size_t size_ = 0;
};

// The keyword names of the last row drawing: the same fields come back on every step.
PyObject* g_row_kwnames = nullptr;

PyObject* row_kwnames(CallArgs& keys) {
  const auto n = static_cast<Py_ssize_t>(keys.size());
  PyObject* cached = g_row_kwnames;
  bool same = cached != nullptr && PyTuple_GET_SIZE(cached) == n;
  for (Py_ssize_t i = 0; same && i < n; ++i) same = PyTuple_GET_ITEM(cached, i) == keys.data()[i];
  if (same) return cached;
  PyObject* fresh = PyTuple_New(n);
  if (fresh == nullptr) throw py::error_already_set();
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(fresh, i, Py_NewRef(keys.data()[i]));
  Py_XSETREF(g_row_kwnames, fresh);
  return fresh;
}

// The rich display row: the record's count, total and description, then its display
// fields. A field named like one of the row's own arguments (a `completed` given to
// add_task, say) stays out: passed on, it would collide with the argument and every later
// draw would fail.
void draw_row(py::handle self, py::handle record) {
  py::object update = get(get(self, names.progress), names.update);
  py::object row = get(self, names.display_task_id);
  py::object completed = item(record, names.completed);
  py::object total = item(record, names.total);
  py::object description = call_method(self, names.format_description, {record.ptr()});
  py::object fields = item(record, names.fields);
  if (!PyDict_Check(fields.ptr())) {
    py::object copy = py::dict();
    if (PyDict_Merge(copy.ptr(), fields.ptr(), 1) < 0) throw py::error_already_set();
    fields = copy;
  }

  // The first slot is scratch space for the bound method's `self` (no copy of the arguments).
  CallArgs values, keys;
  values.push(Py_None);
  values.push(row.ptr());
  values.push(completed.ptr());
  keys.push(names.completed);
  values.push(total.ptr());
  keys.push(names.total);
  values.push(description.ptr());
  keys.push(names.description);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(fields.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) qv::raise(PyExc_TypeError, "keywords must be strings");
    if (is_name(key, names.completed) || is_name(key, names.total) ||
        is_name(key, names.description) || is_name(key, names.task_id)) {
      continue;
    }
    values.push(value);
    keys.push(key);
  }
  py::object kwnames = borrow(row_kwnames(keys));
  steal(PyObject_Vectorcall(update.ptr(), values.data() + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                            kwnames.ptr()));
}

}  // namespace

void remember_bar(py::handle bar, py::handle description) {
  Py_XSETREF(g_bar, Py_NewRef(bar.ptr()));
  Py_XSETREF(g_bar_description, Py_NewRef(description.ptr()));
}

void forget_bar(py::handle bar) {
  if (bar.ptr() != g_bar) return;
  Py_CLEAR(g_bar);
  Py_CLEAR(g_bar_description);
}

py::object description_of_bar(py::handle bar) {
  if (g_bar == nullptr || bar.ptr() != g_bar) return py::object();
  return borrow(g_bar_description);
}

// ---------------------------------------------------------------- task table

py::object add_task(const qv::Args& a) {
  py::handle self = a[0];
  py::handle description = a[1];
  py::handle total = a[2];
  py::handle kwargs = a[3];
  qv::require_str(description, "description");
  qv::require_int(total, "total", true);

  // The count of tasks held, as long as no held task has that id: after a removal the
  // count can name a task still held, which must not be overwritten.
  py::object table = get(self, names.tasks_state);
  Py_ssize_t number = PyObject_Length(table.ptr());
  if (number < 0) throw py::error_already_set();
  py::object task_id = steal(PyUnicode_FromFormat("%zd", number));
  while (qv::contains(table, task_id)) {
    task_id = steal(PyUnicode_FromFormat("%zd", ++number));
  }

  py::object known = get(self, names.known_fields);
  if (PySet_CheckExact(known.ptr())) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
      if (PySet_Add(known.ptr(), key) < 0) throw py::error_already_set();
    }
  } else {
    call_method(known, names.update, {steal(PyDict_Keys(kwargs.ptr())).ptr()});
  }
  py::dict fields;
  for (py::handle name : get(self, names.known_fields)) set_item(fields, name, Py_None);
  if (PyDict_Update(fields.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();

  py::dict record;
  set_item(record, names.description, description);
  set_item(record, names.total, total);
  set_item(record, names.completed, constants.zero);
  set_item(record, names.fields, fields);
  set_item(record, names.percentage, constants.zero);
  set_item(get(self, names.tasks_state), task_id, record);

  if (get(self, names.active_task_id).is_none()) {
    set(self, names.active_task_id, task_id);
    if (!get(self, names.display_task_id).is_none()) {
      call_method(self, names.update_display, {task_id.ptr()});
    }
  }
  return task_id;
}
const qv::Entry add_task_entry = qv::entry<&add_task>("add_task", [] {
  return qv::Params{qv::arg("description"), qv::arg("total", py::int_(100)), qv::varkw("kwargs")};
});

py::object update(const qv::Args& a) {
  py::handle self = a[0];
  py::handle task_id = a[1];
  py::handle advance = a[2];
  PyObject* kwargs = a.raw(3);
  qv::require_str(task_id, "task_id");
  qv::require_int(advance, "advance", true);
  py::object record = held(get(self, names.tasks_state), task_id);
  if (!record) return py::none();

  if (!advance.is_none()) {
    py::object sum = steal(PyNumber_Add(item(record, names.completed).ptr(), advance.ptr()));
    set_item(record, names.completed, capped(sum, item(record, names.total)));
  }
  Py_ssize_t pos = 0;
  PyObject *raw_key, *raw_value;
  while (PyDict_Next(kwargs, &pos, &raw_key, &raw_value)) {
    py::object key = borrow(raw_key);
    py::object value = borrow(raw_value);
    if (is_name(raw_key, names.completed)) {
      set_item(record, names.completed, capped(value, item(record, names.total)));
    } else if (is_name(raw_key, names.description) || is_name(raw_key, names.total) ||
               is_name(raw_key, names.unit)) {
      set_item(record, key, value);
    } else {
      set_field(self, record, raw_key, raw_value);
    }
  }

  if (qv::truth(item(record, names.total))) {
    set_item(record, names.percentage,
             percentage_of(item(record, names.completed), item(record, names.total)));
  } else {
    set_item(record, names.percentage, constants.zero);
  }
  set(self, names.active_task_id, task_id);
  call_method(self, names.update_display, {task_id.ptr()});
  return py::none();
}
const qv::Entry update_entry = qv::entry<&update>("update", [] {
  return qv::Params{qv::arg("task_id"), qv::arg("advance", py::none()), qv::varkw("kwargs")};
});

py::object remove_task(const qv::Args& a) {
  py::handle self = a[0];
  py::handle task_id = a[1];
  qv::require_str(task_id, "task_id");
  if (!qv::contains(get(self, names.tasks_state), task_id)) return py::none();

  if (compare(task_id, get(self, names.active_task_id), Py_EQ)) {
    set(self, names.active_task_id, py::none());
    if (!qv::truth(get(self, names.use_tqdm)) && !get(self, names.display_task_id).is_none()) {
      py::object update = get(get(self, names.progress), names.update);
      py::object row = get(self, names.display_task_id);
      call(update, {row.ptr(), constants.zero, constants.one_hundred, names.empty},
           constants.kw_blank_row);
    }
  }
  if (PyObject_DelItem(get(self, names.tasks_state).ptr(), task_id.ptr()) < 0) {
    throw py::error_already_set();
  }
  py::object table = get(self, names.tasks_state);
  if (qv::truth(table) && get(self, names.active_task_id).is_none()) {
    py::object ids = steal(PySequence_List(table.ptr()));
    const Py_ssize_t count = PyList_GET_SIZE(ids.ptr());
    if (count == 0) qv::raise(PyExc_IndexError, "list index out of range");
    py::object last = borrow(PyList_GET_ITEM(ids.ptr(), count - 1));
    set(self, names.active_task_id, last);
    call_method(self, names.update_display, {last.ptr()});
  }
  return py::none();
}
const qv::Entry remove_task_entry =
    qv::entry<&remove_task>("remove_task", [] { return qv::Params{qv::arg("task_id")}; });

py::object get_task_progress(const qv::Args& a) {
  qv::require_str(a[1], "task_id");
  return call_method(get(a[0], names.tasks_state), names.get, {a.raw(1)});
}
const qv::Entry get_task_progress_entry = qv::entry<&get_task_progress>(
    "get_task_progress", [] { return qv::Params{qv::arg("task_id")}; });

py::object ensure_all_fields_present(const qv::Args& a) {
  py::handle self = a[0];
  py::handle task_state = a[1];
  qv::require_dict(task_state, "task_state");
  for (py::handle name : get(self, names.known_fields)) {
    py::object fields = item(task_state, names.fields);
    if (!qv::contains(fields, name)) set_item(fields, name, Py_None);
  }
  return py::none();
}
const qv::Entry ensure_all_fields_present_entry = qv::entry<&ensure_all_fields_present>(
    "_ensure_all_fields_present", [] { return qv::Params{qv::arg("task_state")}; });

// ---------------------------------------------------------------- display mirroring

py::object update_display(const qv::Args& a) {
  py::handle self = a[0];
  py::handle task_id = a[1];
  qv::require_str(task_id, "task_id");
  if (!qv::truth(get(self, names.live))) return py::none();
  py::object record = held(get(self, names.tasks_state), task_id);
  if (!record) return py::none();
  qv::guard(
      [&] {
        if (qv::truth(get(self, names.use_tqdm))) {
          draw_bar(self, record);
        } else {
          draw_row(self, record);
        }
      },
      [](const py::error_already_set& e) { log_failure("Error updating progress: ", e); });
  return py::none();
}
const qv::Entry update_display_entry =
    qv::entry<&update_display>("_update_display", [] { return qv::Params{qv::arg("task_id")}; });

py::object recreate_tqdm_if_needed(const qv::Args& a) {
  py::handle self = a[0];
  py::handle task_state = a[1];
  qv::require_dict(task_state, "task_state");
  py::object clean =
      call_method(self, names.clean_rich_markup, {item(task_state, names.description).ptr()});
  py::object bar = get(self, names.tqdm_instance);
  bool needed =
      bar.is_none() || compare(get(bar, names.total), item(task_state, names.total), Py_NE);
  if (!needed) {
    // Compared with the description the bar was made for: the bar's own `desc` reads back
    // with ": " appended once a description has been set, and never equals it.
    py::object shown = description_of_bar(bar);
    if (!shown) {
      shown = qv::optional_attr(bar, names.desc);
      if (!shown) shown = borrow(names.empty);
    }
    needed = compare(shown, clean, Py_NE);
  }
  if (!needed) return py::none();

  if (!bar.is_none()) {
    py::object old = get(self, names.tqdm_instance);
    call_method(old, names.close, {});
    forget_bar(old);
  }
  py::object make = qv::global("tqdm");
  py::object total = item(task_state, names.total);
  py::object unit = call_method(task_state, names.get, {names.unit, names.empty});
  py::object fresh = call(make, {total.ptr(), clean.ptr(), unit.ptr(), constants.zero, Py_True},
                          constants.kw_new_bar);
  set(self, names.tqdm_instance, fresh);
  remember_bar(fresh, clean);
  return py::none();
}
const qv::Entry recreate_tqdm_entry = qv::entry<&recreate_tqdm_if_needed>(
    "_recreate_tqdm_if_needed", [] { return qv::Params{qv::arg("task_state")}; });

}  // namespace facade
