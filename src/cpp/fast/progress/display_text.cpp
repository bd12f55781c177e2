#include "display_text.hpp"

namespace display_text {
namespace {

using qv::steal;

// ---------------------------------------------------------------- markup cleaner

struct CleanerNames {
  PyObject* loss_placeholder = nullptr;
  PyObject* placeholders[4] = {nullptr, nullptr, nullptr, nullptr};
  PyObject* strip = nullptr;
  PyObject* empty = nullptr;
};
CleanerNames g_cleaner;

}  // namespace

void load_cleaner() {
  g_cleaner.loss_placeholder = qv::intern("{task.fields[current_loss]}");
  const char* names[4] = {"{task.description}", "{task.percentage}", "{task.completed}",
                          "{task.total}"};
  for (int i = 0; i < 4; ++i) g_cleaner.placeholders[i] = qv::intern(names[i]);
  g_cleaner.strip = qv::intern("strip");
  g_cleaner.empty = qv::intern("");
}

namespace {

Py_ssize_t find_char(PyObject* text, Py_UCS4 ch, Py_ssize_t start, Py_ssize_t end) {
  Py_ssize_t at = PyUnicode_FindChar(text, ch, start, end, 1);
  if (at == -2) throw py::error_already_set();
  return at;
}

// Every "[" up to the nearest following "]" goes, left to right, segments never overlapping
// (the substitution of the pattern \[[^\]]*\]). With `line_bound`, a segment may not span a
// line feed (the pattern \[.*?\]): such a "[" stays and the scan goes on after the line feed.
py::object drop_bracketed(PyObject* text, bool line_bound) {
  const Py_ssize_t len = PyUnicode_GET_LENGTH(text);
  py::list pieces;
  Py_ssize_t kept_from = 0;
  Py_ssize_t pos = 0;
  while (pos < len) {
    const Py_ssize_t open = find_char(text, '[', pos, len);
    if (open < 0) break;
    const Py_ssize_t close = find_char(text, ']', open + 1, len);
    if (close < 0) break;
    if (line_bound) {
      const Py_ssize_t line_feed = find_char(text, '\n', open + 1, close);
      if (line_feed >= 0) {
        pos = line_feed + 1;
        continue;
      }
    }
    pieces.append(steal(PyUnicode_Substring(text, kept_from, open)));
    kept_from = close + 1;
    pos = close + 1;
  }
  if (kept_from == 0) return py::reinterpret_borrow<py::object>(text);
  pieces.append(steal(PyUnicode_Substring(text, kept_from, len)));
  return steal(PyUnicode_Join(g_cleaner.empty, pieces.ptr()));
}

py::object remove_all(py::object text, PyObject* what) {
  return steal(PyUnicode_Replace(text.ptr(), what, g_cleaner.empty, -1));
}

}  // namespace

// The text without rich markup and display placeholders, stripped. The loss placeholder
// goes whole before the brackets are cut, so no "{task.fields}" remnant is left behind.
py::object clean_markup(py::handle text, bool line_bound) {
  qv::require_str(text, "text");
  if (PyUnicode_GET_LENGTH(text.ptr()) == 0)
    return py::reinterpret_borrow<py::object>(g_cleaner.empty);
  py::object result =
      remove_all(py::reinterpret_borrow<py::object>(text), g_cleaner.loss_placeholder);
  result = drop_bracketed(result.ptr(), line_bound);
  for (PyObject* placeholder : g_cleaner.placeholders) result = remove_all(result, placeholder);
  return steal(PyObject_CallMethodNoArgs(result.ptr(), g_cleaner.strip));
}

// The `columns` keyword (taken out of kwargs) ahead of the positional columns, as the
// display is built with them.
py::object joined_columns(py::handle kwargs, py::object progress_args) {
  py::object columns = kwargs.attr("pop")("columns", py::list());
  if (!qv::truth(columns)) return progress_args;
  py::list joined =
      py::reinterpret_steal<py::list>(steal(PySequence_List(columns.ptr())).release());
  for (py::handle column : progress_args) joined.append(column);
  return joined;
}

// A static method made from one of the module's entry points.
py::object static_method(py::module_ m, const char* qualname, const char* name, qv::Impl impl,
                         std::vector<qv::Param> params, const char* doc) {
  qv::FunctionSpec spec;
  spec.name = name;
  spec.qualname = qualname;
  spec.doc = doc;
  spec.params = std::move(params);
  spec.impl = impl;
  py::object function = qv::make_function(m, std::move(spec));
  return steal(PyStaticMethod_New(function.ptr()));
}

// ---------------------------------------------------------------- loss column

namespace {

struct LossColumnState {
  PyObject* cls = nullptr;  // for super() in __init__; lives as long as the module
  PyObject* fields = nullptr;
  PyObject* current_loss = nullptr;
  PyObject* text_format = nullptr;
  PyObject* format = nullptr;
  PyObject* task_kw = nullptr;  // ("task",)
};
LossColumnState g_loss;

void loss_column_init(py::object self, py::object text_format) {
  qv::require_str(text_format, "text_format");
  py::object base = qv::global("super")(py::handle(g_loss.cls), self);
  py::object init = base.attr("__init__");
  init(text_format);
}

// The loss of the row's task, or nothing while it has none: every task carries every known
// field, None where it never set one, and such a row must stay blank.
py::object loss_column_render(const qv::Args& a) {
  PyObject* self = a.raw(0);
  py::object fields = steal(PyObject_GetAttr(a.raw(1), g_loss.fields));
  if (!qv::contains(fields, g_loss.current_loss))
    return py::reinterpret_borrow<py::object>(g_cleaner.empty);
  py::object loss = steal(PyObject_GetItem(fields.ptr(), g_loss.current_loss));
  if (loss.is_none()) return py::reinterpret_borrow<py::object>(g_cleaner.empty);
  py::object text_format = steal(PyObject_GetAttr(self, g_loss.text_format));
  return qv::call_method(text_format, g_loss.format, {a.raw(1)}, g_loss.task_kw);
}

}  // namespace

// CustomLossColumn(text_format=...), a TextColumn of the module `m`.
py::object define_loss_column(py::module_ m, py::object text_column) {
  g_loss.fields = qv::intern("fields");
  g_loss.current_loss = qv::intern("current_loss");
  g_loss.text_format = qv::intern("text_format");
  g_loss.format = qv::intern("format");
  g_loss.task_kw = qv::keyword_names({"task"});
  py::object cls =
      qv::ClassBuilder(m, "CustomLossColumn", py::make_tuple(text_column))
          .def<&loss_column_init>(
              "__init__",
              {qv::arg("text_format", py::str("[bold red]Loss: {task.fields[current_loss]}"))})
          .def("render", &loss_column_render, {qv::arg("task")})
          .finish();
  g_loss.cls = cls.inc_ref().ptr();
  return cls;
}

}  // namespace display_text
