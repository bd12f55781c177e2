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

// Interned at load, immortal for the interpreter's lifetime: fields of the facade; keys of
// a task record; methods called through the instance, so subclasses can replace them;
// methods and attributes of rich and tqdm objects.
// clang-format off
#define FACADE_NAMES(name, named)                                                           \
  named(initialized, "_initialized") name(use_tqdm) name(tasks_state) name(active_task_id)  \
  name(display_task_id) name(live) name(tqdm_instance) name(known_fields) name(rich_formats) \
  name(progress)                                                                            \
  name(description) name(total) name(completed) name(fields) name(percentage) name(unit)    \
  name(task_id)                                                                             \
  named(update_display, "_update_display") named(format_description, "_format_description") \
  named(recreate_tqdm, "_recreate_tqdm_if_needed")                                          \
  named(clean_rich_markup, "_clean_rich_markup")                                            \
  name(update) name(add_task) name(start) name(stop) name(close) name(refresh) name(n)      \
  name(desc) name(set_description) name(set_postfix) name(format) name(get) name(add)      \
  name(values) name(error) named(get_logger, "getLogger") named(empty, "")
// clang-format on
QV_NAME_TABLE(Names, FACADE_NAMES);
extern Names names;

// Made at load, immortal likewise: keyword-name tuples of fixed calls, and numbers.
struct Constants {
  PyObject* kw_task;         // ("task",)
  PyObject* kw_refresh;      // ("refresh",)
  PyObject* kw_postfix;      // ("ordered_dict", "refresh")
  PyObject* kw_blank_row;    // ("completed", "total", "description")
  PyObject* kw_new_bar;      // ("total", "desc", "unit", "position", "leave")
  PyObject* kw_display_row;  // ("total", "visible")
  PyObject* zero;
  PyObject* one_hundred;
};
extern Constants constants;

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
extern const qv::Entry add_task_entry;
extern const qv::Entry update_entry;
extern const qv::Entry update_display_entry;
extern const qv::Entry recreate_tqdm_entry;
extern const qv::Entry get_task_progress_entry;
extern const qv::Entry remove_task_entry;
extern const qv::Entry ensure_all_fields_present_entry;

}  // namespace facade
