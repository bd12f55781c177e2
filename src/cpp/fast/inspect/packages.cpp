// find_dependencies: the installed packages that a file (or the IPython session) imports,
// as the package-dependency tool reports them.
#include "tree.hpp"

namespace inspect_mod {

namespace {

py::object first_part(py::handle dotted) { return dotted.attr("split")(".")[py::int_(0)]; }

// The shell stands in for a file: the packages of its namespace values, and the imports of
// its most recent input cell.
py::object shell_tree(py::handle shell, py::set& names) {
  py::object user_ns = shell.attr("user_ns");
  py::object getmodule = qv::global("inspect").attr("getmodule");
  for (py::handle value : user_ns.attr("values")()) {
    py::object module = getmodule(value);
    if (!py::bool_(module)) continue;
    py::object name = module.attr("__name__");
    if (py::bool_(name.attr("startswith")("_"))) continue;
    names.add(first_part(name));
  }
  py::object history = user_ns.attr("get")("In", py::list());
  // The entry as it is: a cell that is not text must fail in the parser, not be str()-ed.
  py::object text = py::len(history) > 0 ? py::object(history[py::int_(-1)]) : py::str("");
  return qv::global("ast").attr("parse")(text);
}

py::list run_tool(py::set& names) {
  py::object subprocess = qv::global("subprocess");
  py::object json = qv::global("json");
  try {
    py::list command;
    command.append("pipdeptree");
    command.append("--json");
    command.append("--packages");
    command.append(py::str(",").attr("join")(names));
    py::object result =
        subprocess.attr("run")(command, py::arg("capture_output") = true, py::arg("text") = true);
    py::object data = json.attr("loads")(result.attr("stdout"));
    py::object package = qv::global("Package");
    py::list packages;
    for (py::handle item : data) {
      // Read in keyword order, so a malformed item fails on the first missing key.
      py::object name = item["package"]["package_name"];
      py::object version = item["package"]["installed_version"];
      py::list dependencies;
      for (py::handle dependency : item["dependencies"]) {
        dependencies.append(dependency["package_name"]);
      }
      packages.append(package(py::arg("name") = name, py::arg("version") = version,
                              py::arg("dependencies") = dependencies));
    }
    return packages;
  } catch (py::error_already_set& e) {
    if (!e.matches(subprocess.attr("SubprocessError")) &&
        !e.matches(json.attr("JSONDecodeError"))) {
      throw;
    }
    Handling handling(e);
    qv::global("print")(py::str("Warning: Error running pipdeptree: ") + text_of(e));
    return py::list();
  }
}

}  // namespace

py::object find_dependencies(py::object code_file) {
  qv::require_str(code_file, "code_file");
  try {
    py::set names;
    py::object tree;
    if (py::bool_(code_file.attr("startswith")("<ipython-input"))) {
      py::object shell = py::module_::import("IPython").attr("get_ipython")();
      if (shell.is_none()) return py::list();
      tree = shell_tree(shell, names);
    } else {
      py::object file = qv::global("open")(code_file, "r");
      tree = qv::with_block(
          file, [](py::object f) { return qv::global("ast").attr("parse")(f.attr("read")()); });
    }
    AstTypes t;
    walk(t, tree, [&](py::handle node) {
      if (is_instance(node, t.Import)) {
        for (py::handle alias : node.attr("names")) names.add(first_part(alias.attr("name")));
      } else if (is_instance(node, t.ImportFrom)) {
        py::object module = node.attr("module");
        if (py::bool_(module)) names.add(first_part(module));
      }
    });
    if (names.empty()) return py::list();
    return run_tool(names);
  } catch (py::error_already_set& e) {
    if (!qv::is_ordinary(e)) throw;
    Handling handling(e);
    qv::global("print")(py::str("Warning: Error finding dependencies: ") + text_of(e));
    return py::list();
  }
}

}  // namespace inspect_mod
