// quorvel_sdk.fast.progress: the process-wide progress facade and the loss column.
//
// One ProgressWrapper object per process keeps any number of logical tasks and shows the
// active one on a single output: one row of a rich live display, or one tqdm text bar when
// USE_TQDM asks for it. This file holds the module load, the construction, start/stop and
// the description text (formatted on every draw, with its names interned at load); the task
// table and the drawing are in table.cpp.
#include "display_text.hpp"
#include "facade.hpp"

namespace facade {

Names names;
Constants constants;

namespace {

PyObject* g_namespace = nullptr;  // types.SimpleNamespace, the `task` of the description format
PyObject* g_kw_description = nullptr;  // ("description",)
PyObject* g_live_at_exit = nullptr;    // facades whose rich display was started, for the exit hook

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

py::object keyword_or(py::dict kwargs, const char* key, const char* fallback) {
  PyObject* value = PyDict_GetItemString(kwargs.ptr(), key);
  return value != nullptr ? borrow(value) : py::str(fallback);
}

void wrapper_init(py::object self, py::object progress_args, py::object console,
                  py::object progress_kwargs) {
  if (qv::truth(get(self, names.initialized))) return;
  py::dict kwargs = py::reinterpret_borrow<py::dict>(progress_kwargs);

  const bool use_tqdm = display_text::tqdm_requested();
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
    // The format texts are the facade's own settings: the rich display does not take them.
    for (const char* key : {"description_format", "percentage_format", "loss_format"}) {
      if (PyDict_DelItemString(kwargs.ptr(), key) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
      }
    }
    set(self, names.progress, display_text::make_display(kwargs, progress_args, console));
  }
  set(self, names.initialized, py::bool_(true));
}
constexpr qv::Entry wrapper_init_entry = qv::entry<&wrapper_init>("__init__", [] {
  return qv::Params{qv::varargs("progress_args"), qv::kwonly("console", py::none()),
                    qv::varkw("progress_kwargs")};
});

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
constexpr qv::Entry stop_live_displays_entry =
    qv::entry<&stop_live_displays>("_stop_live_displays");

void wrapper_start(py::object self) {
  if (!qv::truth(get(self, names.use_tqdm)) && !qv::truth(get(self, names.live))) {
    display_text::keep_until_exit(g_live_at_exit, self, stop_live_displays_entry);
    call_method(get(self, names.progress), names.start, {});
    py::object progress = get(self, names.progress);
    py::object add = get(progress, names.add_task);
    set(self, names.display_task_id,
        call(add, {names.empty, constants.one_hundred, Py_True}, constants.kw_display_row));
  }
  set(self, names.live, py::bool_(true));
}
constexpr qv::Entry wrapper_start_entry = qv::entry<&wrapper_start>("start");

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
constexpr qv::Entry wrapper_stop_entry = qv::entry<&wrapper_stop>("stop");

// ---------------------------------------------------------------- description text

py::object clean_rich_markup(const qv::Args& a) { return display_text::clean_markup(a[0], false); }
constexpr qv::Entry clean_rich_markup_entry =
    qv::entry<&clean_rich_markup>("_clean_rich_markup", [] { return qv::Params{qv::arg("text")}; });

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
  py::object result = call_method(format, names.format, {task.ptr()}, constants.kw_task);
  if (cacheable && PyUnicode_CheckExact(result.ptr())) {
    Py_XSETREF(cache.format, Py_NewRef(format.ptr()));
    Py_XSETREF(cache.description, Py_NewRef(description.ptr()));
    Py_XSETREF(cache.result, Py_NewRef(result.ptr()));
  }
  return result;
}
constexpr qv::Entry format_description_entry = qv::entry<&format_description>(
    "_format_description", [] { return qv::Params{qv::arg("task_state")}; });

// ---------------------------------------------------------------- module load

void load_state(py::module_ m) {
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
  names.load();
  Constants& c = constants;
  c.kw_task = qv::keyword_names({"task"});
  c.kw_refresh = qv::keyword_names({"refresh"});
  c.kw_postfix = qv::keyword_names({"ordered_dict", "refresh"});
  c.kw_blank_row = qv::keyword_names({"completed", "total", "description"});
  c.kw_new_bar = qv::keyword_names({"total", "desc", "unit", "position", "leave"});
  c.kw_display_row = qv::keyword_names({"total", "visible"});
  c.zero = py::int_(0).release().ptr();
  c.one_hundred = py::int_(100).release().ptr();
  g_namespace = qv::import_from("types", "SimpleNamespace").release().ptr();
  g_kw_description = qv::keyword_names({"description"});
  g_live_at_exit = py::list().release().ptr();
  display_text::load();
}

}  // namespace

void log_failure(const char* prefix, const py::error_already_set& e) {
  log_error(py::str(prefix) + qv::error_text(e));
}

}  // namespace facade

PYBIND11_MODULE(progress, m) {
  using namespace facade;
  qv::bind_module(m);
  load_state(m);
  py::object wrapper = display_text::facade_class(m)
                           .def(wrapper_init_entry)
                           .def(wrapper_start_entry)
                           .def(wrapper_stop_entry)
                           .static_method(clean_rich_markup_entry)
                           .def(ensure_all_fields_present_entry)
                           .def(add_task_entry)
                           .def(recreate_tqdm_entry)
                           .def(format_description_entry)
                           .def(update_entry)
                           .def(update_display_entry)
                           .def(get_task_progress_entry)
                           .def(remove_task_entry)
                           .finish();
  display_text::keep_facade_class(wrapper);
  display_text::define_loss_column(m, m.attr("TextColumn"));
}
