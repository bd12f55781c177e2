// load_code_from_string: a stored recipe function back to life. Only the text's top-level
// imports and the one named definition are compiled, so helpers and module-level code of
// the stored text never run; the function gets a private copy of the builtins as globals.
#include "tree.hpp"

namespace inspect_mod {

py::object load_code_from_string(py::object source_code, py::object function_name) {
  qv::require_str(source_code, "source_code");
  qv::require_str(function_name, "function_name");
  const py::str quoted = py::str("'") + function_name + py::str("'");

  AstTypes t;
  py::object tree = parse_or(t, source_code, [](const py::error_already_set& e) -> py::object {
    qv::raise_from_context(PyExc_SyntaxError,
                           py::str("Failed to parse source code: ") + qv::error_text(e), e);
  });

  py::list body;
  py::object function_node;
  py::object statements = get_attr(tree, names.body);
  for (py::handle node : statements) {
    if (t.is(node, Node::Import) || t.is(node, Node::ImportFrom)) body.append(node);
  }
  for (py::handle node : statements) {
    if (t.is(node, Node::FunctionDef) && get_attr(node, names.name).equal(function_name)) {
      function_node = py::reinterpret_borrow<py::object>(node);
      break;
    }
  }
  if (!function_node) {
    qv::raise(PyExc_ValueError,
              py::str("Function ") + quoted + py::str(" not found in source code."));
  }
  body.append(function_node);
  py::object module_class = t.ast.attr("Module");
  py::object module_ast =
      module_class(py::arg("body") = body, py::arg("type_ignores") = py::list());

  py::object compiled_code;
  try {
    compiled_code =
        qv::global("compile")(module_ast, py::arg("filename") = "<ast>", py::arg("mode") = "exec");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_SyntaxError)) throw;
    qv::raise_from_context(
        PyExc_SyntaxError,
        py::str("Failed to compile function ") + quoted + py::str(": ") + qv::error_text(e), e);
  }

  py::object dict = qv::global("dict");
  py::object globals_dict = dict(qv::global("builtins").attr("__dict__"));
  qv::guard(
      [&] {
        py::object exec = qv::global("exec");
        // The built-in exec adds the builtins of the running frame when the key is missing;
        // called from C++ that frame is our caller's, whose builtins may be anything. A
        // Python module's exec would add the builtins module's, so those go in first.
        if (exec.ptr() == state.builtin_exec && PyDict_Check(globals_dict.ptr()) &&
            PyDict_SetDefault(globals_dict.ptr(), names.builtins_key, state.builtins) == nullptr) {
          throw py::error_already_set();
        }
        exec(compiled_code, globals_dict);
      },
      [&](const py::error_already_set& e) {
        qv::raise_from_context(
            PyExc_RuntimeError,
            py::str("Error executing function ") + quoted + py::str(": ") + qv::error_text(e), e);
      });

  py::object get = globals_dict.attr("get");
  py::object loaded_function = get(function_name);
  if (!qv::truth(loaded_function)) {
    qv::raise(PyExc_ValueError,
              py::str("Function ") + quoted + py::str(" was not successfully loaded."));
  }
  return loaded_function;
}
constexpr qv::Entry load_code_from_string_entry = qv::entry_annotated<&load_code_from_string>(
    "load_code_from_string",
    [] {
      return qv::Params{qv::arg("source_code").ann("str"), qv::arg("function_name").ann("str")};
    },
    "Any", "Load a function from a string of source code.");

}  // namespace inspect_mod
