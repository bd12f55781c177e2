// find_dependencies: the installed packages that a file (or the IPython session) imports,
// as the package-dependency tool reports them.
#include "tree.hpp"

namespace inspect_mod {

namespace {

py::object first_part(py::handle dotted) { return dotted.attr("split")(".")[py::int_(0)]; }

// The shell stands in for a file: the packages of its namespace values, and the imports of
// its most recent input cell.
py::object shell_tree(py::handle shell, py::set& imported) {
  py::object user_ns = shell.attr("user_ns");
  for (py::handle value : user_ns.attr("values")()) {
    py::object module = qv::global("inspect").attr("getmodule")(value);
    if (!qv::truth(module)) continue;
    py::object name = module.attr("__name__");
    if (qv::truth(name.attr("startswith")("_"))) continue;
    imported.add(first_part(name));
  }
  py::object history = user_ns.attr("get")("In", py::list());
  py::object parse = qv::global("ast").attr("parse");
  // The entry as it is: a cell that is not text must fail in the parser, not be str()-ed.
  py::object text = py::len(history) > 0 ? py::object(history[py::int_(-1)]) : py::str("");
  return parse(text);
}

// The installed distributions that provide the collected import names, each once. The
// tool answers only for distribution names, and with nothing at all as soon as one asked
// name is not installed, so names without a distribution (the standard library, the
// user's own modules) are left out.
py::list installed_distributions(const py::set& imported) {
  py::object provided_by = qv::global("packages_distributions")();
  py::list distributions;
  for (py::handle name : imported) {
    py::object get = provided_by.attr("get");
    for (py::handle distribution : get(name, py::tuple())) {
      if (!qv::contains(distributions, distribution)) distributions.append(distribution);
    }
  }
  return distributions;
}

// The tool installed beside the running interpreter: an interpreter started without its
// environment activated (by its path, from an IDE, a service or cron) has no PATH entry
// for its scripts folder, and a tool found first on PATH may belong to another
// environment. The plain name, looked up on PATH by the child's start, comes second.
py::object tool_executable() {
  py::object get_path = import_module("sysconfig").attr("get_path");
  py::object scripts = get_path("scripts");
  py::object which = import_module("shutil").attr("which");
  py::object found = which("pipdeptree", py::arg("path") = scripts);
  return found.is_none() ? py::str("pipdeptree") : found;
}

py::list run_tool(const py::list& distributions) {
  try {
    py::object run = qv::global("subprocess").attr("run");
    py::list command;
    command.append(tool_executable());
    command.append("--json");
    command.append("--packages");
    command.append(py::str(",").attr("join")(distributions));
    // Whichever tool was found, it reports the environment of this interpreter. An
    // embedding host may have no executable to name: the tool then reads its own.
    py::object executable = import_module("sys").attr("executable");
    if (qv::truth(executable)) {
      command.append("--python");
      command.append(executable);
    }
    py::object result = run(command, py::arg("capture_output") = true, py::arg("text") = true);
    py::object loads = qv::global("json").attr("loads");
    py::object data = loads(result.attr("stdout"));
    py::list packages;
    for (py::handle item : data) {
      // The class first, then its keywords in order, so a malformed item fails on the
      // first missing key.
      py::object package = qv::global("Package");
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
    bool handled;
    {
      // The except clause's classes are read while the error is being handled.
      qv::Handling handling(e);
      handled = e.matches(qv::global("subprocess").attr("SubprocessError")) ||
                e.matches(qv::global("json").attr("JSONDecodeError"));
      if (handled) qv::print_error("Warning: Error running pipdeptree: ", e);
    }
    if (!handled) throw;
    return py::list();
  }
}

}  // namespace

py::object find_dependencies(py::object code_file) {
  qv::require_str(code_file, "code_file");
  return qv::guard(
      [&]() -> py::object {
        py::set imported;
        py::object tree;
        if (qv::truth(code_file.attr("startswith")("<ipython-input"))) {
          py::object shell = import_module("IPython").attr("get_ipython")();
          if (shell.is_none()) return py::list();
          tree = shell_tree(shell, imported);
        } else {
          py::object file = qv::global("open")(code_file, "r");
          tree = qv::with_block(file, [](py::object f) {
            py::object parse = qv::global("ast").attr("parse");
            return parse(f.attr("read")());
          });
        }
        AstTypes t;
        walk(t, tree, [&](py::handle node) {
          if (t.is(node, Node::Import)) {
            for (py::handle alias : get_attr(node, names.names)) {
              imported.add(first_part(get_attr(alias, names.name)));
            }
          } else if (t.is(node, Node::ImportFrom)) {
            py::object module = get_attr(node, names.module);
            if (qv::truth(module)) imported.add(first_part(module));
          }
        });
        if (imported.empty()) return py::list();
        py::list distributions = installed_distributions(imported);
        if (distributions.empty()) return py::list();
        return run_tool(distributions);
      },
      [](const py::error_already_set& e) -> py::object {
        qv::print_error("Warning: Error finding dependencies: ", e);
        return py::list();
      });
}
constexpr qv::Entry find_dependencies_entry = qv::entry_annotated<&find_dependencies>(
    "find_dependencies", [] { return qv::Params{qv::arg("code_file").ann("str")}; },
    "List[Package]",
    "List the installed packages that a source file (or the IPython shell) imports, with "
    "their versions and direct dependencies.");

}  // namespace inspect_mod
