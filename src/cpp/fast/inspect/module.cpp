// Module quorvel_sdk.fast.inspect: source inspection of user functions. Everything the
// functions import is bound here as a module attribute and looked up at call time, so
// callers and tests can replace any of them, as with a module written in Python.
#include "inspect.hpp"

namespace inspect_mod {

State state;

void load_state() {
  state.fields = qv::intern("_fields");
  state.mro = qv::intern("__mro__");
  state.dict = qv::intern("__dict__");
  state.walk = qv::intern("walk");
  state.body = qv::intern("body");
  state.name = qv::intern("name");
  state.asname = qv::intern("asname");
  state.names = qv::intern("names");
  state.func = qv::intern("func");
  state.id = qv::intern("id");
  state.attr = qv::intern("attr");
  state.value = qv::intern("value");
  state.module = qv::intern("module");
  state.level = qv::intern("level");
  state.star = qv::intern("*");
  state.class_name = qv::intern("__class__");
  py::handle object_type = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
  state.object_class =
      py::object(get_attr(object_type, state.dict)[py::handle(state.class_name)]).release().ptr();
  state.AST = qv::intern("AST");
  state.Import = qv::intern("Import");
  state.ImportFrom = qv::intern("ImportFrom");
  state.FunctionDef = qv::intern("FunctionDef");
  state.Call = qv::intern("Call");
  state.Name = qv::intern("Name");
  state.Attribute = qv::intern("Attribute");
  state.Expr = qv::intern("Expr");
  state.Constant = qv::intern("Constant");
  // Owned for the interpreter's lifetime: the standard modules outlive every call.
  py::module_ std_ast = py::module_::import("ast");
  state.std_walk = get_attr(std_ast, state.walk).release().ptr();
  state.std_ast_class = get_attr(std_ast, state.AST).release().ptr();
  py::module_ builtins = py::module_::import("builtins");
  state.builtins = py::object(builtins.attr("__dict__")).release().ptr();
  state.builtins_key = qv::intern("__builtins__");
  state.builtin_exec = py::object(builtins.attr("exec")).release().ptr();
  state.import_key = qv::intern("__import__");
}

py::object import_module(const char* name) {
  PyObject* import = PyDict_GetItemWithError(state.builtins, state.import_key);
  if (import == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
    throw py::error_already_set();
  }
  py::object import_function = py::reinterpret_borrow<py::object>(import);
  py::handle globals = PyModule_GetDict(qv::this_module().ptr());
  return import_function(name, globals, py::none(), py::none(), 0);
}

void print_warning(const char* prefix, const py::error_already_set& caught) {
  py::object print = qv::global("print");
  print(py::str(prefix) + qv::error_text(caught));
}

}  // namespace inspect_mod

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
  qv::bind_module(m);
  using namespace inspect_mod;
  load_state();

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
  // Maps an import name to the installed distributions that provide it (sklearn to
  // scikit-learn): the package tool knows distributions, not import names.
  m.attr("packages_distributions") =
      qv::import_from("importlib.metadata", "packages_distributions");
  m.attr("Package") = qv::import_from("quorvel_sdk.dto.preprocessor", "Package");

  qv::def_annotated<&get_ipython_imports>(
      m, "get_ipython_imports", {}, nullptr,
      "Collect import lines from the running IPython shell's namespace and input history.");
  qv::def_annotated<&get_full_source_with_imports>(
      m, "get_full_source_with_imports", {qv::arg("obj").ann("Any")}, "str",
      "Return the source text from which a function's minimal source is cut: the shell's "
      "import lines and the function for shell code, the whole file for file-based code.");
  qv::def_annotated<&load_code_from_string>(
      m, "load_code_from_string",
      {qv::arg("source_code").ann("str"), qv::arg("function_name").ann("str")}, "Any",
      "Load a function from a string of source code.");
  qv::def_annotated<&get_function_dependencies>(
      m, "get_function_dependencies",
      {qv::arg("tree").ann("ast.Module"), qv::arg("func_name").ann("str")}, "set",
      "Given an AST and a function name, returns a set of function names that need to be "
      "included.");
  qv::def_annotated<&remove_unused_imports>(
      m, "remove_unused_imports",
      {qv::arg("tree").ann("ast.Module"), qv::arg("needed_functions").ann("set")}, nullptr,
      "Remove unused import statements and unused symbols from imports from the AST.");
  qv::def_annotated<&get_cleaned_module_source>(m, "get_cleaned_module_source",
                                                {qv::arg("obj").ann("Any")}, "Tuple[str, str, str]",
                                                kCleanedSourceDoc);
  qv::def_annotated<&find_dependencies>(
      m, "find_dependencies", {qv::arg("code_file").ann("str")}, "List[Package]",
      "List the installed packages that a source file (or the IPython shell) imports, with "
      "their versions and direct dependencies.");
  qv::def_annotated<&hash_code_by_ast>(
      m, "hash_code_by_ast", {qv::arg("source_code").ann("str")}, "str",
      "Returns a SHA256 hash of the AST (structure only) of the given source_code.");
}
