// The process-wide progress facade of quorvel_sdk.fast.progress: names and helpers shared
// by its lifecycle (module.cpp) and its task table and display mirroring (table.cpp).
#pragma once

#include <quorvel/core.hpp>

namespace facade {

using qv::borrow;
using qv::call;
using qv::call_method;
using qv::get;
using qv::item;
using qv::set;
using qv::set_item;
using qv::steal;

// Interned at load, immortal for the interpreter's lifetime.
struct Names {
  // fields of the facade
  PyObject* initialized;
  PyObject* use_tqdm;
  PyObject* tasks_state;
  PyObject* active_task_id;
  PyObject* display_task_id;
  PyObject* live;
  PyObject* tqdm_instance;
  PyObject* known_fields;
  PyObject* rich_formats;
  PyObject* progress;
  // keys of a task record
  PyObject* description;
  PyObject* total;
  PyObject* completed;
  PyObject* fields;
  PyObject* percentage;
  PyObject* unit;
  PyObject* task_id;
  // methods called through the instance, so subclasses can replace them
  PyObject* update_display;
  PyObject* format_description;
  PyObject* recreate_tqdm;
  PyObject* clean_rich_markup;
  // methods and attributes of rich and tqdm objects
  PyObject* update;
  PyObject* add_task;
  PyObject* start;
  PyObject* stop;
  PyObject* close;
  PyObject* refresh;
  PyObject* n;
  PyObject* desc;
  PyObject* set_description;
  PyObject* set_postfix;
  PyObject* format;
  PyObject* get;
  PyObject* add;
  PyObject* values;
  PyObject* error;
  PyObject* get_logger;
  // keyword-name tuples of fixed calls
  PyObject* kw_task;         // ("task",)
  PyObject* kw_refresh;      // ("refresh",)
  PyObject* kw_postfix;      // ("ordered_dict", "refresh")
  PyObject* kw_blank_row;    // ("completed", "total", "description")
  PyObject* kw_new_bar;      // ("total", "desc", "unit", "position", "leave")
  PyObject* kw_display_row;  // ("total", "visible")
  // constants
  PyObject* zero;
  PyObject* one_hundred;
  PyObject* empty;
};
extern Names names;

// The facade's class, kept for super() in __new__.
extern PyObject* wrapper_class;

// Logs "<prefix><error text>" at error level on the root logger; called while `e` is handled.
void log_failure(const char* prefix, const py::error_already_set& e);

// Text-bar memory: the bar this module made last and the description it was made for.
// tqdm's set_description stores the text with ": " appended, so the bar's own `desc` never
// reads back as what was set; comparing with that would rebuild the bar on every update.
void remember_bar(py::handle bar, py::handle description);
void forget_bar(py::handle bar);
// The description the facade made `bar` for, or a null object for a bar it did not make.
py::object description_of_bar(py::handle bar);

// Entry points of the task table and the display (table.cpp).
py::object add_task(const qv::Args& a);
py::object update(const qv::Args& a);
py::object update_display(const qv::Args& a);
py::object recreate_tqdm_if_needed(const qv::Args& a);
py::object get_task_progress(const qv::Args& a);
py::object remove_task(const qv::Args& a);
py::object ensure_all_fields_present(const qv::Args& a);

}  // namespace facade
