// Module quorvel_sdk.fast.inspect: source inspection of user functions. Everything the
// functions import is bound here as a module attribute and looked up at call time, so
// callers and tests can replace any of them, as with a module written in Python.
#include "inspect.hpp"

namespace inspect_mod {

Names names;
State state;

py::object import_module(const char* name) {
  PyObject* import = PyDict_GetItemWithError(state.builtins, names.import_key);
  if (import == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
    throw py::error_already_set();
  }
  py::object import_function = py::reinterpret_borrow<py::object>(import);
  py::handle globals = PyModule_GetDict(qv::this_module().ptr());
  return import_function(name, globals, py::none(), py::none(), 0);
}

namespace {

// Load: the names, the standard objects that the walk and the loader compare against, then
// the imports, in this order, each one a module attribute.
void load_state(py::module_ m) {
  names.load();
  py::handle object_type = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
  state.object_class =
      py::object(get_attr(object_type, names.dict)[py::handle(names.class_name)]).release().ptr();
  // Owned for the interpreter's lifetime: the standard modules outlive every call.
  py::module_ std_ast = py::module_::import("ast");
  state.std_walk = get_attr(std_ast, names.walk).release().ptr();
  state.std_ast_class = get_attr(std_ast, names.AST).release().ptr();
  py::module_ builtins = py::module_::import("builtins");
  state.builtins = py::object(builtins.attr("__dict__")).release().ptr();
  state.builtin_exec = py::object(builtins.attr("exec")).release().ptr();

  qv::bind_imports(
      m, {
             // The standard-library module of the same name, not this one: an absolute import.
             {"inspect", "inspect", nullptr},
             {"ast", "ast", nullptr},
             {"hashlib", "hashlib", nullptr},
             {"black", "black", nullptr},
             {"builtins", "builtins", nullptr},
             {"Tuple", "typing", "Tuple"},
             {"List", "typing", "List"},
             {"Dict", "typing", "Dict"},
             {"Any", "typing", "Any"},
             {"Optional", "typing", "Optional"},
             {"json", "json", nullptr},
             {"subprocess", "subprocess", nullptr},
             {"re", "re", nullptr},
             // Maps an import name to the installed distributions that provide it (sklearn
             // to scikit-learn): the package tool knows distributions, not import names.
             {"packages_distributions", "importlib.metadata", "packages_distributions"},
             {"Package", "quorvel_sdk.dto.preprocessor", "Package"},
         });
}

}  // namespace

}  // namespace inspect_mod

PYBIND11_MODULE(inspect, m) {
  using namespace inspect_mod;
  qv::bind_module(m);
  load_state(m);
  qv::def(
      m, {get_ipython_imports_entry, get_full_source_with_imports_entry,
          load_code_from_string_entry, get_function_dependencies_entry, remove_unused_imports_entry,
          get_cleaned_module_source_entry, find_dependencies_entry, hash_code_by_ast_entry});
}
