// The source context of a user's function: the whole file for file-based code, and for
// code typed into an IPython shell the import lines that the shell's session implies.
#include "tree.hpp"

namespace inspect_mod {

namespace {

// "import x" for the top-level package of each module that a namespace value belongs to;
// private modules (and __main__) are skipped.
template <typename F>
void namespace_packages(py::handle user_ns, F&& add_package) {
  py::object getmodule = qv::global("inspect").attr("getmodule");
  for (py::handle value : user_ns.attr("values")()) {
    py::object module = getmodule(value);
    if (module.is_none()) continue;
    py::object name = module.attr("__name__");
    if (py::bool_(name.attr("startswith")("_"))) continue;
    add_package(name.attr("split")(".")[py::int_(0)]);
  }
}

py::str with_alias(py::handle alias) {
  py::object asname = alias.attr("asname");
  py::object text = alias.attr("name");
  if (py::bool_(asname)) text = text + py::str(" as ") + asname;
  return text;
}

py::list shell_import_lines(py::handle shell) {
  py::list lines;
  py::object user_ns = shell.attr("user_ns");
  namespace_packages(user_ns,
                     [&](py::object package) { lines.append(py::str("import ") + package); });

  AstTypes t;
  py::object parse = t.ast.attr("parse");
  py::str separator(", ");
  for (py::handle cell : user_ns.attr("get")("In", py::list())) {
    if (!PyUnicode_Check(cell.ptr())) continue;
    py::object tree;
    try {
      tree = parse(cell);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_SyntaxError)) throw;
      continue;  // a cell that does not parse adds nothing; the others still count
    }
    walk(t, tree, [&](py::handle node) {
      if (is_instance(node, t.Import)) {
        for (py::handle alias : node.attr("names")) {
          lines.append(py::str("import ") + with_alias(alias));
        }
      } else if (is_instance(node, t.ImportFrom)) {
        py::object module = node.attr("module");
        if (!py::bool_(module)) return;
        py::list rendered;
        for (py::handle alias : node.attr("names")) rendered.append(with_alias(alias));
        py::object dots = py::str(".") * node.attr("level");
        lines.append(py::str("from ") + dots + module + py::str(" import ") +
                     separator.attr("join")(rendered));
      }
    });
  }
  return lines;
}

}  // namespace

py::object get_ipython_imports() {
  try {
    py::object shell = py::module_::import("IPython").attr("get_ipython")();
    if (shell.is_none()) return py::list();
    return py::list(py::set(shell_import_lines(shell)));
  } catch (py::error_already_set& e) {
    if (!qv::is_ordinary(e)) throw;
    Handling handling(e);
    qv::global("print")(py::str("Warning: Error getting IPython imports: ") + text_of(e));
    return py::list();
  }
}

py::object get_full_source_with_imports(py::object obj) {
  try {
    py::object inspect = qv::global("inspect");
    py::object source_code = inspect.attr("getsource")(obj);
    py::object file_path = inspect.attr("getfile")(obj);
    if (py::bool_(qv::global("re").attr("match")(R"(<ipython-input-\d+-\w+>)", file_path))) {
      py::object imports = qv::global("get_ipython_imports")();
      if (!py::bool_(imports)) return source_code;
      return py::str("\n").attr("join")(imports) + py::str("\n\n") + source_code;
    }
    if (!py::bool_(file_path.attr("startswith")("<"))) {
      py::object file = qv::global("open")(file_path, "r", py::arg("encoding") = "utf-8");
      return qv::with_block(file, [](py::object f) { return f.attr("read")(); });
    }
    return source_code;
  } catch (py::error_already_set& e) {
    if (!qv::is_ordinary(e)) throw;
    Handling handling(e);
    qv::global("print")(py::str("Warning: Error getting source code: ") + text_of(e));
    return qv::global("inspect").attr("getsource")(obj);
  }
}

}  // namespace inspect_mod
