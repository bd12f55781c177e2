// Module quorvel_sdk.fast.inspect: source inspection of user functions. Everything the
// functions import is bound here as a module attribute and looked up at call time, so
// callers and tests can replace any of them, as with a module written in Python.
#include "inspect.hpp"

namespace {

const char* kCleanedSourceDoc = R"(
Returns a cleaned version of the module source containing:
- The function itself
- All local functions it depends on (recursively)
- Module docstring (if present)
- Necessary imports only (unused imports and symbols removed)

Returns:
    file_path: str, path to the original file or '<ipython-input>'
    func_name: str, name of the function
    cleaned_code: str, the cleaned source code
)";

}  // namespace

PYBIND11_MODULE(inspect, m) {
  py::options options;
  options.disable_function_signatures();
  qv::bind_module(m);
  using namespace inspect_mod;

  // The standard-library module of the same name, not this one: an absolute import.
  m.attr("inspect") = py::module_::import("inspect");
  m.attr("ast") = py::module_::import("ast");
  m.attr("hashlib") = py::module_::import("hashlib");
  m.attr("black") = py::module_::import("black");
  m.attr("builtins") = py::module_::import("builtins");
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"Tuple", "List", "Dict", "Any", "Optional"}) {
    m.attr(name) = typing.attr(name);
  }
  m.attr("json") = py::module_::import("json");
  m.attr("subprocess") = py::module_::import("subprocess");
  m.attr("re") = py::module_::import("re");
  m.attr("Package") = qv::import_from("quorvel_sdk.dto.preprocessor", "Package");

  m.def("get_ipython_imports", &get_ipython_imports,
        py::doc("Collect import lines from the running IPython shell's namespace and input "
                "history."));
  m.def("get_full_source_with_imports", &get_full_source_with_imports, py::arg("obj"),
        py::doc("Return the source text from which a function's minimal source is cut: the "
                "shell's import lines and the function for shell code, the whole file for "
                "file-based code."));
  m.def("load_code_from_string", &load_code_from_string, py::arg("source_code"),
        py::arg("function_name"), py::doc("Load a function from a string of source code."));
  m.def("get_function_dependencies", &get_function_dependencies, py::arg("tree"),
        py::arg("func_name"),
        py::doc("Given an AST and a function name, returns a set of function names that need to "
                "be included."));
  m.def("remove_unused_imports", &remove_unused_imports, py::arg("tree"),
        py::arg("needed_functions"),
        py::doc("Remove unused import statements and unused symbols from imports from the AST."));
  m.def("get_cleaned_module_source", &get_cleaned_module_source, py::arg("obj"),
        py::doc(kCleanedSourceDoc));
  m.def("find_dependencies", &find_dependencies, py::arg("code_file"),
        py::doc("List the installed packages that a source file (or the IPython shell) imports, "
                "with their versions and direct dependencies."));
  m.def("hash_code_by_ast", &hash_code_by_ast, py::arg("source_code"),
        py::doc("Returns a SHA256 hash of the AST (structure only) of the given source_code."));
}
