// The source context of a user's function: the whole file for file-based code, and for
// code typed into an IPython shell the import lines that the shell's session implies.
#include "tree.hpp"

namespace inspect_mod {

namespace {

// "import x" for the top-level package of each module that a namespace value belongs to;
// private modules (and __main__) are skipped.
template <typename F>
void namespace_packages(py::handle user_ns, F&& add_package) {
  for (py::handle value : user_ns.attr("values")()) {
    py::object module = qv::global("inspect").attr("getmodule")(value);
    if (module.is_none()) continue;
    py::object name = module.attr("__name__");
    if (qv::truth(name.attr("startswith")("_"))) continue;
    add_package(name.attr("split")(".")[py::int_(0)]);
  }
}

// The alias's name, then " as " and its asname when that is set.
py::object with_alias(py::handle alias) {
  py::object text = get_attr(alias, names.name);
  py::object asname = get_attr(alias, names.asname);
  if (qv::truth(asname)) text = text + py::str(" as ") + asname;
  return text;
}

py::list shell_import_lines(py::handle shell) {
  py::list lines;
  py::object user_ns = shell.attr("user_ns");
  namespace_packages(user_ns,
                     [&](py::object package) { lines.append(py::str("import ") + package); });

  AstTypes t;
  py::str separator(", ");
  py::handle str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  for (py::handle cell : user_ns.attr("get")("In", py::list())) {
    if (!qv::is_instance(cell, str_type)) continue;
    py::object tree = parse_or(t, cell, [](const py::error_already_set&) { return py::object(); });
    if (!tree) continue;  // a cell that does not parse adds nothing; the others still count
    walk(t, tree, [&](py::handle node) {
      if (t.is(node, Node::Import)) {
        for (py::handle alias : get_attr(node, names.names)) {
          lines.append(py::str("import ") + with_alias(alias));
        }
      } else if (t.is(node, Node::ImportFrom)) {
        py::object module = get_attr(node, names.module);
        if (!qv::truth(module)) return;
        py::object dots = py::str(".") * get_attr(node, names.level);
        py::list rendered;
        for (py::handle alias : get_attr(node, names.names)) rendered.append(with_alias(alias));
        lines.append(py::str("from ") + dots + module + py::str(" import ") +
                     separator.attr("join")(rendered));
      }
    });
  }
  return lines;
}

}  // namespace

py::object get_ipython_imports() {
  return qv::guard(
      [&]() -> py::object {
        py::object shell = import_module("IPython").attr("get_ipython")();
        if (shell.is_none()) return py::list();
        return py::list(py::set(shell_import_lines(shell)));
      },
      [](const py::error_already_set& e) -> py::object {
        qv::print_error("Warning: Error getting IPython imports: ", e);
        return py::list();
      });
}
constexpr qv::Entry get_ipython_imports_entry = qv::entry_annotated<&get_ipython_imports>(
    "get_ipython_imports", nullptr, nullptr,
    "Collect import lines from the running IPython shell's namespace and input history.");

py::object get_full_source_with_imports(py::object obj) {
  return qv::guard(
      [&]() -> py::object {
        py::object source_code = qv::global("inspect").attr("getsource")(obj);
        py::object file_path = qv::global("inspect").attr("getfile")(obj);
        if (qv::truth(qv::global("re").attr("match")(R"(<ipython-input-\d+-\w+>)", file_path))) {
          py::object imports = qv::global("get_ipython_imports")();
          if (!qv::truth(imports)) return source_code;
          return py::str("\n").attr("join")(imports) + py::str("\n\n") + source_code;
        }
        if (!qv::truth(file_path.attr("startswith")("<"))) {
          py::object file = qv::global("open")(file_path, "r", py::arg("encoding") = "utf-8");
          return qv::with_block(file, [](py::object f) { return py::object(f.attr("read")()); });
        }
        return source_code;
      },
      [&](const py::error_already_set& e) -> py::object {
        // The last-resort lookup runs inside the handled state too: its error carries the
        // first one as its context.
        qv::print_error("Warning: Error getting source code: ", e);
        return qv::global("inspect").attr("getsource")(obj);
      });
}
constexpr qv::Entry get_full_source_with_imports_entry =
    qv::entry_annotated<&get_full_source_with_imports>(
        "get_full_source_with_imports", [] { return qv::Params{qv::arg("obj").ann("Any")}; }, "str",
        "Return the source text from which a function's minimal source is cut: the shell's "
        "import lines and the function for shell code, the whole file for file-based code.");

}  // namespace inspect_mod
