// Internal declarations of the source-inspection module: one entry point per public
// function, each defined in the source file of its topic.
#pragma once

#include <quorvel/core.hpp>

namespace inspect_mod {

// What the module needs on every call, filled once when it loads: a lazy fill on first
// call would run Python code (an import hook among it) inside a C++ static initialiser,
// and two threads making their first calls would deadlock on the initialiser's lock.
struct State {
  // Interned attribute names.
  PyObject* fields = nullptr;  // "_fields"
  PyObject* mro = nullptr;     // "__mro__"
  PyObject* dict = nullptr;    // "__dict__"
  PyObject* walk = nullptr;
  PyObject* body = nullptr;
  PyObject* name = nullptr;
  PyObject* asname = nullptr;
  PyObject* names = nullptr;
  PyObject* func = nullptr;
  PyObject* id = nullptr;
  PyObject* attr = nullptr;
  PyObject* value = nullptr;
  PyObject* module = nullptr;
  PyObject* level = nullptr;
  PyObject* star = nullptr;          // "*"
  PyObject* class_name = nullptr;    // "__class__"
  PyObject* object_class = nullptr;  // object.__dict__["__class__"]
  // Node class names, read from the bound `ast` at each call.
  PyObject* AST = nullptr;
  PyObject* Import = nullptr;
  PyObject* ImportFrom = nullptr;
  PyObject* FunctionDef = nullptr;
  PyObject* Call = nullptr;
  PyObject* Name = nullptr;
  PyObject* Attribute = nullptr;
  PyObject* Expr = nullptr;
  PyObject* Constant = nullptr;
  // The standard library's ast.walk and the AST class that it tests against: a walk
  // done natively must agree with that function, whatever `ast` the module has bound.
  PyObject* std_walk = nullptr;
  PyObject* std_ast_class = nullptr;
  // The builtins module's namespace: the builtins that code run by this module sees, as
  // for a Python module, rather than the ones of whoever called it.
  PyObject* builtins = nullptr;
  PyObject* builtins_key = nullptr;  // "__builtins__"
  PyObject* builtin_exec = nullptr;
  PyObject* import_key = nullptr;  // "__import__"
};

// Owned for the interpreter's lifetime; filled by load_state() in the module's init.
extern State state;
void load_state();

// getattr(obj, name) for a name that must exist.
inline py::object get_attr(py::handle obj, PyObject* name) {
  return py::getattr(obj, py::handle(name));
}

// `import name` as an import statement of this module runs it: the builtins module's
// __import__ with this module's globals, whatever the caller's builtins are.
py::object import_module(const char* name);

// print(prefix + str(caught)), with `print` looked up before its argument is made, as the
// call is evaluated in Python. Call it while a qv::Handling of `caught` is alive.
void print_warning(const char* prefix, const py::error_already_set& caught);

// loader.cpp
py::object load_code_from_string(py::object source_code, py::object function_name);

// fingerprint.cpp
py::object hash_code_by_ast(py::object source_code);

// pruning.cpp
py::object get_function_dependencies(py::object tree, py::object func_name);
void remove_unused_imports(py::object tree, py::object needed_functions);

// extraction.cpp
py::object get_cleaned_module_source(py::object obj);

// shell.cpp
py::object get_ipython_imports();
py::object get_full_source_with_imports(py::object obj);

// packages.cpp
py::object find_dependencies(py::object code_file);

}  // namespace inspect_mod
