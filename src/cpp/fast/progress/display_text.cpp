// The facades' shared pieces. The markup cleaner runs on every text-bar draw and the loss
// column on every draw of the rich display: the names they use are interned at load.
#include "display_text.hpp"

namespace display_text {
namespace {

using qv::borrow;
using qv::steal;

// The cleaner's texts; the single-instance slot; the loss column's fields and format call.
// clang-format off
#define NAMES(name, named)                                                                   \
  named(loss_placeholder, "{task.fields[current_loss]}")                                     \
  named(description_placeholder, "{task.description}")                                      \
  named(percentage_placeholder, "{task.percentage}")                                        \
  named(completed_placeholder, "{task.completed}") named(total_placeholder, "{task.total}")  \
  name(strip) named(empty, "")                                                               \
  named(instance, "_instance") named(initialized, "_initialized")                            \
  name(fields) name(current_loss) name(text_format) name(format)
// clang-format on
QV_NAME_TABLE(Names, NAMES);
#undef NAMES
Names n;

PyObject* g_true_words = nullptr;    // ("1", "true", "yes"), tried in that order
PyObject* g_kw_task = nullptr;       // ("task",)
PyObject* g_facade_class = nullptr;  // for super() in __new__; lives as long as the module
PyObject* g_loss_column = nullptr;   // for super() in the loss column's __init__, likewise

}  // namespace

void load() {
  n.load();
  g_true_words = py::make_tuple("1", "true", "yes").release().ptr();
  g_kw_task = qv::keyword_names({"task"});
}

// ---------------------------------------------------------------- the facade's class

bool tqdm_requested() {
  py::object getenv = qv::global("os").attr("getenv");
  py::object value = getenv("USE_TQDM", "0");
  py::object lowered = value.attr("lower")();
  return qv::contains(g_true_words, lowered);
}

py::object make_display(py::handle kwargs, py::object progress_args, py::object console) {
  py::object columns = kwargs.attr("pop")("columns", py::list());
  py::object all_columns = progress_args;
  if (qv::truth(columns)) {
    py::list joined =
        py::reinterpret_steal<py::list>(steal(PySequence_List(columns.ptr())).release());
    for (py::handle column : progress_args) joined.append(column);
    all_columns = joined;
  }
  py::object progress_type = qv::global("Progress");
  py::tuple positional(all_columns);
  py::dict keywords;
  keywords["console"] = qv::truth(console) ? console : qv::global("Console")();
  if (PyDict_Update(keywords.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
  return steal(PyObject_Call(progress_type.ptr(), positional.ptr(), keywords.ptr()));
}

namespace {

py::object facade_new(const qv::Args& a) {
  py::handle cls = a[0];
  if (!qv::truth(qv::get(cls, n.instance))) {
    py::object base = qv::global("super")(py::handle(g_facade_class), cls);
    py::object make = base.attr("__new__");
    qv::set(cls, n.instance, make(cls));
    qv::set(qv::get(cls, n.instance), n.initialized, py::bool_(false));
  }
  return qv::get(cls, n.instance);
}

constexpr qv::Entry facade_new_entry = qv::entry<&facade_new>(
    "__new__", [] { return qv::Params{qv::arg("cls"), qv::varargs("args"), qv::varkw("kwargs")}; });

}  // namespace

qv::ClassBuilder facade_class(py::module_ m, const char* doc) {
  qv::ClassBuilder builder(m, "ProgressWrapper", py::make_tuple(), doc);
  builder.attr("_instance", py::none()).static_method(facade_new_entry);
  return builder;
}

void keep_facade_class(py::handle cls) { g_facade_class = cls.inc_ref().ptr(); }

// ---------------------------------------------------------------- markup cleaner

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
  if (kept_from == 0) return borrow(text);
  pieces.append(steal(PyUnicode_Substring(text, kept_from, len)));
  return steal(PyUnicode_Join(n.empty, pieces.ptr()));
}

py::object remove_all(py::object text, PyObject* what) {
  return steal(PyUnicode_Replace(text.ptr(), what, n.empty, -1));
}

}  // namespace

// The text without rich markup and display placeholders, stripped. The loss placeholder
// goes whole before the brackets are cut, so no "{task.fields}" remnant is left behind.
py::object clean_markup(py::handle text, bool line_bound) {
  qv::require_str(text, "text");
  if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return borrow(n.empty);
  py::object result = remove_all(borrow(text.ptr()), n.loss_placeholder);
  result = drop_bracketed(result.ptr(), line_bound);
  for (PyObject* placeholder : {n.description_placeholder, n.percentage_placeholder,
                                n.completed_placeholder, n.total_placeholder}) {
    result = remove_all(result, placeholder);
  }
  return steal(PyObject_CallMethodNoArgs(result.ptr(), n.strip));
}

// ---------------------------------------------------------------- loss column

namespace {

void loss_column_init(py::object self, py::object text_format) {
  qv::require_str(text_format, "text_format");
  py::object base = qv::global("super")(py::handle(g_loss_column), self);
  py::object init = base.attr("__init__");
  init(text_format);
}
constexpr qv::Entry loss_column_init_entry = qv::entry<&loss_column_init>("__init__", [] {
  return qv::Params{qv::arg("text_format", py::str("[bold red]Loss: {task.fields[current_loss]}"))};
});

// The loss of the row's task, or nothing while it has none: every task carries every known
// field, None where it never set one, and such a row must stay blank.
py::object loss_column_render(const qv::Args& a) {
  PyObject* self = a.raw(0);
  py::object fields = steal(PyObject_GetAttr(a.raw(1), n.fields));
  if (!qv::contains(fields, n.current_loss)) return borrow(n.empty);
  py::object loss = steal(PyObject_GetItem(fields.ptr(), n.current_loss));
  if (loss.is_none()) return borrow(n.empty);
  py::object text_format = steal(PyObject_GetAttr(self, n.text_format));
  return qv::call_method(text_format, n.format, {a.raw(1)}, g_kw_task);
}
constexpr qv::Entry loss_column_render_entry =
    qv::entry<&loss_column_render>("render", [] { return qv::Params{qv::arg("task")}; });

}  // namespace

py::object define_loss_column(py::module_ m, py::object text_column) {
  py::object cls = qv::ClassBuilder(m, "CustomLossColumn", py::make_tuple(text_column))
                       .def(loss_column_init_entry)
                       .def(loss_column_render_entry)
                       .finish();
  g_loss_column = cls.inc_ref().ptr();
  return cls;
}

void keep_until_exit(py::handle held, py::handle facade, const qv::Entry& hook) {
  py::list kept = py::reinterpret_borrow<py::list>(held);
  for (py::handle each : kept) {
    if (each.ptr() == facade.ptr()) return;
  }
  if (kept.empty()) {
    py::object function = qv::make_function(qv::this_module(), hook);
    py::object register_hook = qv::import_module("atexit").attr("register");
    register_hook(function);
  }
  kept.append(facade);
}

}  // namespace display_text
