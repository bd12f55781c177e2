// quorvel_sdk.fast.marrowby: the earlier progress facade, independent of the one in
// quorvel_sdk.fast.progress. It keeps no task records: every task is a tqdm bar of its own
// (USE_TQDM) or a row of its own on one rich display, and `tasks` only maps the ids handed
// to callers to those bars or rows. Nothing here logs or catches: failures reach the caller.
#include "progress/display_text.hpp"

namespace {

using qv::borrow;
using qv::steal;

// Set once by load_state, which releases each imported object into these raw pointers, so their
// references are never dropped and they stay valid for as long as the process runs.
PyObject* g_getattr_static = nullptr;  // inspect.getattr_static
PyObject* g_unwrap = nullptr;          // inspect.unwrap
PyObject* g_partialmethod = nullptr;   // functools.partialmethod
// A list of facades, filled by wrapper_start through keep_until_exit and walked by
// show_cursor_at_exit.
PyObject* g_started = nullptr;         // facades whose rich display was started, for the exit hook

// Reads the attribute with normal lookup and applies Python truthiness, so a missing attribute
// raises AttributeError instead of counting as false.
bool truth_of(py::handle self, const char* name) { return qv::truth(self.attr(name)); }

// ---------------------------------------------------------------- construction

void wrapper_init(py::object self, py::object progress_args, py::object console,
                  py::object progress_kwargs) {
  // A facade already marked _initialized keeps its tasks and display on a second __init__ call;
  // the flag is read, not probed, so it must resolve on the first call too.
  if (truth_of(self, "_initialized")) return;
  py::dict kwargs = py::reinterpret_borrow<py::dict>(progress_kwargs);
  // The mode is fixed per instance here and stored in use_tqdm; every later method branches on
  // that attribute.
  const bool use_tqdm = display_text::tqdm_requested();
  self.attr("use_tqdm") = py::bool_(use_tqdm);
  self.attr("tasks") = py::dict();
  self.attr("live") = py::bool_(false);
  if (use_tqdm) {
    self.attr("progress") = py::none();
  } else {
    self.attr("progress") = display_text::make_display(kwargs, progress_args, console);
  }
  self.attr("_initialized") = py::bool_(true);
}
// Signature: any positional arguments, keyword-only console defaulting to None, and any further
// keywords, all handed to the display factory.
constexpr qv::Entry wrapper_init_entry = qv::entry<&wrapper_init>("__init__", [] {
  return qv::Params{qv::varargs("progress_args"), qv::kwonly("console", py::none()),
                    qv::varkw("progress_kwargs")};
});

// A rich display still running when the interpreter exits (an uncaught error) has hidden the
// terminal's cursor, and its refresh thread is dropped there: the cursor is shown again, and
// nothing else is drawn, so the screen keeps the display's last frame as it was.
py::object show_cursor_at_exit(const qv::Args&) {
  // Each step uses optional_attr, so a facade lacking progress, a display lacking live, or a live
  // lacking is_started is skipped; only displays still started get show_cursor(True).
  for (py::handle facade : py::reinterpret_borrow<py::list>(g_started)) {
    py::object display = qv::optional_attr(facade, "progress");
    py::object live = display ? qv::optional_attr(display, "live") : py::object();
    py::object started = live ? qv::optional_attr(live, "is_started") : py::object();
    if (!started || !qv::truth(started)) continue;
    py::object show = live.attr("console").attr("show_cursor");
    show(true);
  }
  return py::none();
}
constexpr qv::Entry show_cursor_at_exit_entry =
    qv::entry<&show_cursor_at_exit>("_show_cursor_at_exit");

void wrapper_start(py::object self) {
  // Only a rich facade not yet live registers for the exit hook and starts its display, so a
  // repeated start neither registers twice nor restarts; in both modes live ends up true.
  if (!truth_of(self, "use_tqdm") && !truth_of(self, "live")) {
    display_text::keep_until_exit(g_started, self, show_cursor_at_exit_entry);
    py::object start = self.attr("progress").attr("start");
    start();
  }
  self.attr("live") = py::bool_(true);
}
constexpr qv::Entry wrapper_start_entry =
    qv::entry<&wrapper_start>("start", nullptr, "Start the progress tracking.");

void wrapper_stop(py::object self) {
  // In rich mode the display is stopped and its rows kept; in tqdm mode every bar is closed where
  // it has a close, but the entries stay in tasks, so their ids remain held.
  if (!truth_of(self, "use_tqdm")) {
    py::object stop = self.attr("progress").attr("stop");
    stop();
  } else {
    py::object values = self.attr("tasks").attr("values");
    for (py::handle handle : values()) {
      py::object close = qv::optional_attr(handle, "close");
      if (close) close();
    }
  }
  self.attr("live") = py::bool_(false);
}
constexpr qv::Entry wrapper_stop_entry =
    qv::entry<&wrapper_stop>("stop", nullptr, "Stop the progress tracking.");

py::object clean_rich_markup(const qv::Args& a) { return display_text::clean_markup(a[0], true); }
constexpr qv::Entry clean_rich_markup_entry = qv::entry<&clean_rich_markup>(
    "_clean_rich_markup", [] { return qv::Params{qv::arg("text")}; },
    "Remove Rich formatting tags and color codes from text.");

// ---------------------------------------------------------------- task operations

void require_optional_float(py::handle value, const char* name) {
  qv::require_type(value, name, &PyFloat_Type, "float", true);
}

// The count of entries, or the next number up when a held task already has that id (after
// a removal): a new task must never take over the id of one still held.
py::object new_task_id(py::handle tasks) {
  // Example: tasks holds "0" and "2" after "1" was removed; the length 2 gives "2", which is held,
  // so the loop moves on to "3".
  Py_ssize_t number = PyObject_Length(tasks.ptr());
  if (number < 0) throw py::error_already_set();
  py::object task_id = steal(PyUnicode_FromFormat("%zd", number));
  while (qv::contains(tasks, task_id)) task_id = steal(PyUnicode_FromFormat("%zd", ++number));
  return task_id;
}

// The names tqdm's constructor declares and uses. tqdm wraps __init__ (a partialmethod that
// reads its settings from the environment), and the wrapper's own code names only its
// generic arguments, so the names come from the function it wraps.
py::object constructor_names(py::handle tqdm_type) {
  // getattr_static returns __init__ without binding it, so a partialmethod is still seen as one
  // and its func taken; any other __init__ is read normally. unwrap then follows the __wrapped__
  // chain.
  py::object init = borrow(g_getattr_static)(tqdm_type, "__init__");
  if (qv::is_instance(init, g_partialmethod)) {
    init = init.attr("func");
  } else {
    init = tqdm_type.attr("__init__");
  }
  init = borrow(g_unwrap)(init);
  // co_varnames lists the parameters first and then the other local names, so a keyword matching
  // either passes the filter.
  return init.attr("__code__").attr("co_varnames");
}

// "module.qualname()", the way the interpreter names a callable in its call errors.
py::object callable_text(py::handle callable) {
  py::object qualname = callable.attr("__qualname__");
  py::object module = qv::optional_attr(callable, "__module__");
  // A module that is missing, not a str, or "builtins" is left out; otherwise it is prefixed,
  // giving "<module>.<qualname>()".
  if (module && PyUnicode_Check(module.ptr()) && !module.equal(py::str("builtins"))) {
    return py::str("{}.{}()").format(module, qualname);
  }
  return py::str("{}()").format(qualname);
}

py::object add_task(py::object self, py::object description, py::object total, py::object kwargs) {
  qv::require_str(description, "description");
  require_optional_float(total, "total");
  if (truth_of(self, "use_tqdm")) {
    // Markup is stripped through the class attribute _clean_rich_markup; the rich path below
    // passes the description unchanged.
    py::object clean = self.attr("_clean_rich_markup")(description);
    py::dict chosen;
    // Keywords tqdm's constructor does not name are dropped without error; the name list is
    // rebuilt for each entry from the current global tqdm.
    for (auto entry : py::reinterpret_borrow<py::dict>(kwargs)) {
      py::object tqdm_type = qv::global("tqdm");
      if (qv::contains(constructor_names(tqdm_type), entry.first))
        chosen[entry.first] = entry.second;
    }
    py::object make = qv::global("tqdm");
    py::dict keywords;
    keywords["total"] = total;
    keywords["desc"] = clean;
    // total and desc are set first, so a desc passed in kwargs raises the interpreter-style
    // TypeError, "<module>.tqdm() got multiple values for keyword argument 'desc'", before any bar
    // is made.
    for (auto entry : chosen) {
      if (keywords.contains(entry.first)) {
        PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%U'",
                     callable_text(make).ptr(), entry.first.ptr());
        throw py::error_already_set();
      }
      keywords[entry.first] = entry.second;
    }
    // The bar is built before an id is chosen, so a failing constructor leaves tasks unchanged.
    py::object bar = steal(PyObject_Call(make.ptr(), py::tuple().ptr(), keywords.ptr()));
    py::object tasks = self.attr("tasks");
    py::object task_id = new_task_id(tasks);
    tasks[task_id] = bar;
    return task_id;
  }
  py::object add = self.attr("progress").attr("add_task");
  py::dict keywords;
  keywords["total"] = total;
  // All extra keywords pass through unfiltered; total cannot clash, since it is a named parameter
  // of this method.
  if (PyDict_Update(keywords.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
  py::object rich_task_id =
      steal(PyObject_Call(add.ptr(), py::make_tuple(description).ptr(), keywords.ptr()));
  // Callers get the str form of the display's task id, while the map keeps the original id object,
  // which update, remove_task and get_task_progress hand back to the display.
  py::object task_id = py::str(rich_task_id);
  py::object tasks = self.attr("tasks");
  tasks[task_id] = rich_task_id;
  return task_id;
}
constexpr qv::Entry add_task_entry = qv::entry<&add_task>("add_task", [] {
  // total defaults to 100.0, matching the demonstration's explicit value.
  return qv::Params{qv::arg("description"), qv::arg("total", py::float_(100.0)),
                    qv::varkw("kwargs")};
});

void update(py::object self, py::object task_id, py::object advance, py::object kwargs) {
  qv::require_str(task_id, "task_id");
  require_optional_float(advance, "advance");
  // Type checks run first, so a non-str id still raises, but an unknown str id is ignored
  // silently.
  if (!qv::contains(self.attr("tasks"), task_id)) return;
  py::dict given = py::reinterpret_borrow<py::dict>(kwargs);
  // Only advance, completed, description and current_loss affect a tqdm bar; any other keyword is
  // ignored. advance is applied before completed, so with n=10, advance=5 and completed=3 the bar
  // ends at n=3.
  if (truth_of(self, "use_tqdm")) {
    py::object bar = self.attr("tasks")[task_id];
    if (!advance.is_none()) {
      py::object step = bar.attr("update");
      step(advance);
    }
    if (given.contains("completed")) {
      bar.attr("n") = given["completed"];
      py::object refresh = bar.attr("refresh");
      refresh();
    }
    if (given.contains("description")) {
      py::object set_description = bar.attr("set_description");
      py::object clean = self.attr("_clean_rich_markup")(given["description"]);
      set_description(clean);
    }
    if (given.contains("current_loss")) {
      py::object set_postfix = bar.attr("set_postfix");
      py::dict postfix;
      // The loss value is shown as the bar's postfix under the key "loss".
      postfix["loss"] = given["current_loss"];
      steal(PyObject_Call(set_postfix.ptr(), py::tuple().ptr(), postfix.ptr()));
    }
    return;
  }
  // advance is added only when given, and every keyword goes to the display's update, current_loss
  // included; advance cannot also appear in kwargs, being a named parameter.
  py::dict update_kwargs;
  if (!advance.is_none()) update_kwargs["advance"] = advance;
  if (PyDict_Update(update_kwargs.ptr(), given.ptr()) < 0) throw py::error_already_set();
  py::object rich_update = self.attr("progress").attr("update");
  py::object rich_task_id = self.attr("tasks")[task_id];
  steal(PyObject_Call(rich_update.ptr(), py::make_tuple(rich_task_id).ptr(), update_kwargs.ptr()));
}
constexpr qv::Entry update_entry = qv::entry<&update>("update", [] {
  return qv::Params{qv::arg("task_id"), qv::arg("advance", py::none()), qv::varkw("kwargs")};
});

void remove_task(py::object self, py::object task_id) {
  qv::require_str(task_id, "task_id");
  py::object tasks = self.attr("tasks");
  if (!qv::contains(tasks, task_id)) return;
  // The entry is popped before close or remove_task runs, so if that call raises, the id is
  // already free for reuse.
  py::object handle = tasks.attr("pop")(task_id);
  if (truth_of(self, "use_tqdm")) {
    py::object close = handle.attr("close");
    close();
  } else {
    py::object remove = self.attr("progress").attr("remove_task");
    remove(handle);
  }
}
constexpr qv::Entry remove_task_entry =
    qv::entry<&remove_task>("remove_task", [] { return qv::Params{qv::arg("task_id")}; });

// Both modes answer with this same three-key dict.
py::object progress_record(py::object completed, py::object total, py::object percentage) {
  py::dict record;
  record["completed"] = completed;
  record["total"] = total;
  record["percentage"] = percentage;
  return record;
}

py::object get_task_progress(py::object self, py::object task_id) {
  qv::require_str(task_id, "task_id");
  py::object tasks = self.attr("tasks");
  if (!qv::contains(tasks, task_id)) return py::none();
  py::object handle = tasks[task_id];
  if (truth_of(self, "use_tqdm")) {
    py::object n = handle.attr("n");
    py::object total = handle.attr("total");
    py::object percentage = py::int_(0);
    // A zero or None total yields percentage 0 instead of dividing; with n=25 and total=200 the
    // share is 0.125 and the percentage 12.5.
    if (qv::truth(total)) {
      py::object share = steal(PyNumber_TrueDivide(n.ptr(), total.ptr()));
      percentage = steal(PyNumber_Multiply(share.ptr(), py::int_(100).ptr()));
    }
    return progress_record(n, total, percentage);
  }
  // Found by its id, not its place: the display's list closes up when a row is removed.
  for (py::handle task : self.attr("progress").attr("tasks")) {
    // The display's task id is compared with the stored id object by Python equality.
    if (qv::compare(task.attr("id"), handle, Py_EQ)) {
      return progress_record(task.attr("completed"), task.attr("total"), task.attr("percentage"));
    }
  }
  // A stored id the display no longer lists gives None, as an unknown id does.
  return py::none();
}
constexpr qv::Entry get_task_progress_entry = qv::entry<&get_task_progress>(
    "get_task_progress", [] { return qv::Params{qv::arg("task_id")}; });

// ---------------------------------------------------------------- demonstration

void demonstration() {
  // The columns come from module globals, CustomLossColumn among them, which define_loss_column
  // adds when the module loads.
  py::list columns;
  columns.append(qv::global("SpinnerColumn")());
  columns.append(qv::global("TextColumn")("[progress.description]{task.description}"));
  columns.append(qv::global("BarColumn")());
  columns.append(qv::global("TaskProgressColumn")());
  columns.append(qv::global("CustomLossColumn")());
  columns.append(qv::global("TimeElapsedColumn")());
  columns.append(qv::global("TimeRemainingColumn")());
  py::object wrapper_type = qv::global("ProgressWrapper");
  py::dict keywords;
  keywords["columns"] = columns;
  // Built through the module global ProgressWrapper, so the module must have finished loading;
  // under USE_TQDM the columns keyword reaches no display.
  py::object progress = steal(PyObject_Call(wrapper_type.ptr(), py::tuple().ptr(), keywords.ptr()));
  py::object start = progress.attr("start");
  start();
  py::object add = progress.attr("add_task");
  py::object task_id = add("[green]Processing", py::arg("total") = 100.0);
  for (int i = 0; i < 100; ++i) {
    // The loss falls from 1.0 by 0.01 per step and is passed as text with four decimals, for
    // example i=37 gives "0.6300".
    py::object loss = steal(PyFloat_FromDouble(1.0 - static_cast<double>(i) / 100.0));
    py::object text = steal(PyObject_Format(loss.ptr(), py::str(".4f").ptr()));
    py::object step = progress.attr("update");
    step(task_id, py::arg("advance") = 1.0, py::arg("current_loss") = text);
  }
  py::object stop = progress.attr("stop");
  stop();
}
constexpr qv::Entry demonstration_entry = qv::entry<&demonstration>("_main");

// ---------------------------------------------------------------- module load

void load_state(py::module_ m) {
  // These names become module attributes; the functions above look several of them up with
  // qv::global, such as tqdm, TextColumn and the column classes.
  m.attr("os") = py::module_::import("os");
  m.attr("re") = py::module_::import("re");
  for (const char* name : {"Optional", "Any", "Dict", "List"}) {
    m.attr(name) = qv::import_from("typing", name);
  }
  for (const char* name : {"Progress", "SpinnerColumn", "TextColumn", "TimeElapsedColumn",
                           "TimeRemainingColumn", "BarColumn", "TaskProgressColumn"}) {
    m.attr(name) = qv::import_from("rich.progress", name);
  }
  m.attr("Console") = qv::import_from("rich.console", "Console");
  m.attr("tqdm") = qv::import_from("tqdm", "tqdm");
  m.attr("logging") = py::module_::import("logging");
  // release() hands each new reference to the raw pointer, so the object stays alive after the
  // local wrapper is gone.
  g_getattr_static = qv::import_from("inspect", "getattr_static").release().ptr();
  g_unwrap = qv::import_from("inspect", "unwrap").release().ptr();
  g_partialmethod = qv::import_from("functools", "partialmethod").release().ptr();
  g_started = py::list().release().ptr();
  display_text::load();
}

}  // namespace

PYBIND11_MODULE(marrowby, m) {
  qv::bind_module(m);
  // Must run before the class and loss column are defined: define_loss_column below reads
  // TextColumn from the module, which load_state sets.
  load_state(m);
  py::object wrapper =
      display_text::facade_class(
          m,
          "A wrapper class that implements Rich Progress API but can fall back to "
          "tqdm.\nSwitch between Rich and tqdm using the USE_TQDM environment variable.")
          .def(wrapper_init_entry)
          .def(wrapper_start_entry)
          .def(wrapper_stop_entry)
          .static_method(clean_rich_markup_entry)
          .def(add_task_entry)
          .def(update_entry)
          .def(remove_task_entry)
          .def(get_task_progress_entry)
          .finish();
  display_text::keep_facade_class(wrapper);
  display_text::define_loss_column(m, m.attr("TextColumn"));
  // The demonstration is exposed as the module function _main.
  qv::def(m, {demonstration_entry});
}
