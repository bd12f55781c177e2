// quorvel_sdk.fast.progress: the process-wide progress facade and the loss column.
//
// One ProgressWrapper object per process keeps any number of logical tasks and shows the
// active one on a single output: one row of a rich live display, or one tqdm text bar when
// USE_TQDM asks for it. This file holds the module load, the single-instance construction,
// start/stop and the description text; the task table and the drawing are in table.cpp.
#include "display_text.hpp"
#include "facade.hpp"

namespace facade {

Names names;
PyObject* wrapper_class = nullptr;

namespace {

PyObject* g_true_words = nullptr;  // ("1", "true", "yes"), tried in that order
PyObject* g_namespace = nullptr;   // types.SimpleNamespace, the `task` of the description format
PyObject* g_kw_description = nullptr;
PyObject* g_instance = nullptr;      // "_instance"
PyObject* g_live_at_exit = nullptr;  // facades whose rich display was started, for the exit hook

// The last rich description: the training callback redraws one task with the same format
// and description on every step, and formatting is a good part of a draw's cost. Only exact
// texts are cached, so the result depends on nothing but the two (immutable) inputs.
struct DescriptionCache {
  PyObject* format = nullptr;
  PyObject* description = nullptr;
  PyObject* result = nullptr;
};
DescriptionCache g_description_cache;

void log_error(py::object message) {
  py::object logging = qv::global("logging");
  py::object get_logger = get(logging, names.get_logger);
  py::object root = call(get_logger, {});
  call_method(root, names.error, {message.ptr()});
}

// ---------------------------------------------------------------- construction

py::object wrapper_new(const qv::Args& a) {
  py::handle cls = a[0];
  if (!qv::truth(get(cls, g_instance))) {
    py::object base = qv::global("super")(py::handle(wrapper_class), cls);
    py::object make = base.attr("__new__");
    set(cls, g_instance, make(cls));
    set(get(cls, g_instance), names.initialized, py::bool_(false));
  }
  return get(cls, g_instance);
}

py::object keyword_or(py::dict kwargs, const char* key, const char* fallback) {
  PyObject* value = PyDict_GetItemString(kwargs.ptr(), key);
  return value != nullptr ? borrow(value) : py::str(fallback);
}

void wrapper_init(py::object self, py::object progress_args, py::object console,
                  py::object progress_kwargs) {
  if (qv::truth(get(self, names.initialized))) return;
  py::dict kwargs = py::reinterpret_borrow<py::dict>(progress_kwargs);

  py::object getenv = qv::global("os").attr("getenv");
  py::object value = getenv("USE_TQDM", "0");
  py::object lowered = value.attr("lower")();
  const bool use_tqdm = qv::contains(g_true_words, lowered);
  set(self, names.use_tqdm, py::bool_(use_tqdm));
  set(self, names.tasks_state, py::dict());
  set(self, names.active_task_id, py::none());
  set(self, names.display_task_id, py::none());
  set(self, names.live, py::bool_(false));
  set(self, names.tqdm_instance, py::none());
  set(self, names.known_fields, steal(PySet_New(nullptr)));

  py::dict formats;
  formats["description"] = keyword_or(kwargs, "description_format", "[bold]{task.description}");
  formats["percentage"] =
      keyword_or(kwargs, "percentage_format", "[progress.percentage]{task.percentage:>3.0f}%");
  formats["loss"] =
      keyword_or(kwargs, "loss_format", "[bold red]Loss: {task.fields[current_loss]}");
  set(self, names.rich_formats, formats);

  if (!use_tqdm) {
    py::object all_columns = display_text::joined_columns(kwargs, progress_args);
    // The format texts are the facade's own settings: the rich display does not take them.
    for (const char* key : {"description_format", "percentage_format", "loss_format"}) {
      if (PyDict_DelItemString(kwargs.ptr(), key) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
      }
    }
    py::object progress_type = qv::global("Progress");
    py::tuple positional(all_columns);
    py::dict keywords;
    keywords["console"] = qv::truth(console) ? console : qv::global("Console")();
    if (PyDict_Update(keywords.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
    set(self, names.progress,
        steal(PyObject_Call(progress_type.ptr(), positional.ptr(), keywords.ptr())));
  }
  set(self, names.initialized, py::bool_(true));
}

// ---------------------------------------------------------------- lifecycle

// A rich display still live when the interpreter exits (a final save that failed, an
// interrupt that ended the run) is stopped then: otherwise its refresh thread is dropped
// mid-animation, the last row is never drawn and the terminal's cursor stays hidden after
// the process ends. The hook is registered with the first display started.
py::object stop_live_displays(const qv::Args&) {
  py::list facades = py::reinterpret_borrow<py::list>(g_live_at_exit);
  for (py::handle facade : facades) {
    if (qv::truth(get(facade, names.live))) call_method(facade, names.stop, {});
  }
  return py::none();
}

void stop_at_exit(py::handle self) {
  py::list facades = py::reinterpret_borrow<py::list>(g_live_at_exit);
  for (py::handle facade : facades) {
    if (facade.ptr() == self.ptr()) return;
  }
  if (facades.empty()) {
    qv::FunctionSpec spec;
    spec.name = "_stop_live_displays";
    spec.qualname = spec.name;
    spec.impl = &stop_live_displays;
    py::object hook = qv::make_function(qv::this_module(), std::move(spec));
    py::object register_hook = qv::import_module("atexit").attr("register");
    register_hook(hook);
  }
  facades.append(self);
}

void wrapper_start(py::object self) {
  if (!qv::truth(get(self, names.use_tqdm)) && !qv::truth(get(self, names.live))) {
    stop_at_exit(self);
    call_method(get(self, names.progress), names.start, {});
    py::object progress = get(self, names.progress);
    py::object add = get(progress, names.add_task);
    set(self, names.display_task_id,
        call(add, {names.empty, names.one_hundred, Py_True}, names.kw_display_row));
  }
  set(self, names.live, py::bool_(true));
}

void wrapper_stop(py::object self) {
  qv::guard(
      [&] {
        if (!qv::truth(get(self, names.use_tqdm))) {
          call_method(get(self, names.progress), names.stop, {});
        } else {
          py::object bar = qv::optional_attr(self, names.tqdm_instance);
          if (bar && !bar.is_none()) {
            bar = get(self, names.tqdm_instance);
            call_method(bar, names.close, {});
            set(self, names.tqdm_instance, py::none());
            forget_bar(bar);
          }
        }
        set(self, names.live, py::bool_(false));
      },
      [&](const py::error_already_set& e) {
        log_failure("Error stopping progress: ", e);
        set(self, names.live, py::bool_(false));
      });
}

// ---------------------------------------------------------------- description text

py::object clean_rich_markup(const qv::Args& a) { return display_text::clean_markup(a[0], false); }

py::object format_description(const qv::Args& a) {
  py::handle self = a[0];
  py::handle task_state = a[1];
  qv::require_dict(task_state, "task_state");
  py::object description = item(task_state, names.description);
  if (qv::truth(get(self, names.use_tqdm))) {
    return call_method(self, names.clean_rich_markup, {description.ptr()});
  }
  py::object format = item(get(self, names.rich_formats), names.description);
  DescriptionCache& cache = g_description_cache;
  const bool cacheable =
      PyUnicode_CheckExact(format.ptr()) && PyUnicode_CheckExact(description.ptr());
  if (cacheable && format.ptr() == cache.format && description.ptr() == cache.description) {
    return borrow(cache.result);
  }
  py::object task = call(g_namespace, {description.ptr()}, g_kw_description);
  py::object result = call_method(format, names.format, {task.ptr()}, names.kw_task);
  if (cacheable && PyUnicode_CheckExact(result.ptr())) {
    Py_XSETREF(cache.format, Py_NewRef(format.ptr()));
    Py_XSETREF(cache.description, Py_NewRef(description.ptr()));
    Py_XSETREF(cache.result, Py_NewRef(result.ptr()));
  }
  return result;
}

void load_names() {
  Names& s = names;
  s.initialized = qv::intern("_initialized");
  s.use_tqdm = qv::intern("use_tqdm");
  s.tasks_state = qv::intern("tasks_state");
  s.active_task_id = qv::intern("active_task_id");
  s.display_task_id = qv::intern("display_task_id");
  s.live = qv::intern("live");
  s.tqdm_instance = qv::intern("tqdm_instance");
  s.known_fields = qv::intern("known_fields");
  s.rich_formats = qv::intern("rich_formats");
  s.progress = qv::intern("progress");
  s.description = qv::intern("description");
  s.total = qv::intern("total");
  s.completed = qv::intern("completed");
  s.fields = qv::intern("fields");
  s.percentage = qv::intern("percentage");
  s.unit = qv::intern("unit");
  s.task_id = qv::intern("task_id");
  s.update_display = qv::intern("_update_display");
  s.format_description = qv::intern("_format_description");
  s.recreate_tqdm = qv::intern("_recreate_tqdm_if_needed");
  s.clean_rich_markup = qv::intern("_clean_rich_markup");
  s.update = qv::intern("update");
  s.add_task = qv::intern("add_task");
  s.start = qv::intern("start");
  s.stop = qv::intern("stop");
  s.close = qv::intern("close");
  s.refresh = qv::intern("refresh");
  s.n = qv::intern("n");
  s.desc = qv::intern("desc");
  s.set_description = qv::intern("set_description");
  s.set_postfix = qv::intern("set_postfix");
  s.format = qv::intern("format");
  s.get = qv::intern("get");
  s.add = qv::intern("add");
  s.values = qv::intern("values");
  s.error = qv::intern("error");
  s.get_logger = qv::intern("getLogger");
  s.kw_task = qv::keyword_names({"task"});
  s.kw_refresh = qv::keyword_names({"refresh"});
  s.kw_postfix = qv::keyword_names({"ordered_dict", "refresh"});
  s.kw_blank_row = qv::keyword_names({"completed", "total", "description"});
  s.kw_new_bar = qv::keyword_names({"total", "desc", "unit", "position", "leave"});
  s.kw_display_row = qv::keyword_names({"total", "visible"});
  s.zero = py::int_(0).release().ptr();
  s.one_hundred = py::int_(100).release().ptr();
  s.empty = qv::intern("");
  g_true_words = py::make_tuple("1", "true", "yes").release().ptr();
  g_namespace = qv::import_from("types", "SimpleNamespace").release().ptr();
  g_kw_description = qv::keyword_names({"description"});
  g_instance = qv::intern("_instance");
}

}  // namespace

void log_failure(const char* prefix, const py::error_already_set& e) {
  log_error(py::str(prefix) + qv::error_text(e));
}

}  // namespace facade

PYBIND11_MODULE(progress, m) {
  using namespace facade;
  qv::bind_module(m);
  m.attr("os") = py::module_::import("os");
  m.attr("re") = py::module_::import("re");
  m.attr("logging") = py::module_::import("logging");
  for (const char* name : {"Optional", "Any", "Dict", "List"}) {
    m.attr(name) = qv::import_from("typing", name);
  }
  for (const char* name : {"Progress", "SpinnerColumn", "TextColumn", "TimeElapsedColumn",
                           "TimeRemainingColumn", "BarColumn", "TaskProgressColumn", "Column"}) {
    m.attr(name) = qv::import_from("rich.progress", name);
  }
  m.attr("Console") = qv::import_from("rich.console", "Console");
  m.attr("tqdm") = qv::import_from("tqdm", "tqdm");
  load_names();
  display_text::load_cleaner();
  g_live_at_exit = py::list().release().ptr();

  py::object wrapper =
      qv::ClassBuilder(m, "ProgressWrapper", py::make_tuple())
          .attr("_instance", py::none())
          .attr("__new__", display_text::static_method(
                               m, "ProgressWrapper.__new__", "__new__", &wrapper_new,
                               {qv::arg("cls"), qv::varargs("args"), qv::varkw("kwargs")}))
          .def<&wrapper_init>("__init__",
                              {qv::varargs("progress_args"), qv::kwonly("console", py::none()),
                               qv::varkw("progress_kwargs")})
          .def<&wrapper_start>("start")
          .def<&wrapper_stop>("stop")
          .attr("_clean_rich_markup",
                display_text::static_method(m, "ProgressWrapper._clean_rich_markup",
                                            "_clean_rich_markup", &clean_rich_markup,
                                            {qv::arg("text")}))
          .def("_ensure_all_fields_present", &ensure_all_fields_present, {qv::arg("task_state")})
          .def("add_task", &add_task,
               {qv::arg("description"), qv::arg("total", py::int_(100)), qv::varkw("kwargs")})
          .def("_recreate_tqdm_if_needed", &recreate_tqdm_if_needed, {qv::arg("task_state")})
          .def("_format_description", &format_description, {qv::arg("task_state")})
          .def("update", &update,
               {qv::arg("task_id"), qv::arg("advance", py::none()), qv::varkw("kwargs")})
          .def("_update_display", &update_display, {qv::arg("task_id")})
          .def("get_task_progress", &get_task_progress, {qv::arg("task_id")})
          .def("remove_task", &remove_task, {qv::arg("task_id")})
          .finish();
  wrapper_class = wrapper.inc_ref().ptr();
  display_text::define_loss_column(m, m.attr("TextColumn"));
}
