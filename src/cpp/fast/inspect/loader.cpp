// load_code_from_string: a stored recipe function back to life. Only the text's top-level
// imports and the one named definition are compiled, so helpers and module-level code of
// the stored text never run; the function gets a private copy of the builtins as globals.
#include "inspect.hpp"

namespace inspect_mod {

py::object load_code_from_string(py::object source_code, py::object function_name) {
  qv::require_str(source_code, "source_code");
  qv::require_str(function_name, "function_name");
  const py::str quoted = py::str("'") + function_name + py::str("'");

  py::object ast = qv::global("ast");
  py::object tree;
  try {
    tree = ast.attr("parse")(source_code);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_SyntaxError)) throw;
    qv::raise_from_context(PyExc_SyntaxError, py::str("Failed to parse source code: ") + text_of(e),
                           e);
  }

  py::object import_type = ast.attr("Import");
  py::object import_from_type = ast.attr("ImportFrom");
  py::object function_type = ast.attr("FunctionDef");
  py::list body;
  py::object function_node;
  py::object statements = tree.attr("body");
  for (py::handle node : statements) {
    if (py::isinstance(node, import_type) || py::isinstance(node, import_from_type)) {
      body.append(node);
    }
  }
  for (py::handle node : statements) {
    if (py::isinstance(node, function_type) && py::object(node.attr("name")).equal(function_name)) {
      function_node = py::reinterpret_borrow<py::object>(node);
      break;
    }
  }
  if (!function_node) {
    qv::raise(PyExc_ValueError,
              py::str("Function ") + quoted + py::str(" not found in source code."));
  }
  body.append(function_node);
  py::object module_ast =
      ast.attr("Module")(py::arg("body") = body, py::arg("type_ignores") = py::list());

  py::object compiled_code;
  try {
    compiled_code =
        qv::global("compile")(module_ast, py::arg("filename") = "<ast>", py::arg("mode") = "exec");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_SyntaxError)) throw;
    qv::raise_from_context(
        PyExc_SyntaxError,
        py::str("Failed to compile function ") + quoted + py::str(": ") + text_of(e), e);
  }

  py::object globals_dict = qv::global("dict")(qv::global("builtins").attr("__dict__"));
  try {
    qv::global("exec")(compiled_code, globals_dict);
  } catch (py::error_already_set& e) {
    if (!qv::is_ordinary(e)) throw;
    qv::raise_from_context(
        PyExc_RuntimeError,
        py::str("Error executing function ") + quoted + py::str(": ") + text_of(e), e);
  }

  py::object loaded_function = globals_dict.attr("get")(function_name);
  int present = PyObject_IsTrue(loaded_function.ptr());
  if (present < 0) throw py::error_already_set();
  if (present == 0) {
    qv::raise(PyExc_ValueError,
              py::str("Function ") + quoted + py::str(" was not successfully loaded."));
  }
  return loaded_function;
}

}  // namespace inspect_mod
