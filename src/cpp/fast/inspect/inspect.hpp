// Internal declarations of the source-inspection module: one entry point per public
// function, each defined in the source file of its topic.
#pragma once

#include <quorvel/core.hpp>

namespace inspect_mod {

// Interned at load: the names that the tree walks and the import pruning read on every
// node, and the builtins keys of the loader and the importer. In order: node fields and
// the walk's own attributes, the node class names (read from the bound `ast` at each call),
// the builtins keys.
// clang-format off
#define INSPECT_NAMES(plain, named)                                                           \
  named(fields, "_fields") named(mro, "__mro__") named(dict, "__dict__")                      \
  named(class_name, "__class__") named(star, "*") plain(walk) plain(body) plain(name)         \
  plain(asname) plain(names) plain(func) plain(id) plain(attr) plain(value) plain(module)     \
  plain(level)                                                                                \
  plain(AST) plain(Import) plain(ImportFrom) plain(FunctionDef) plain(Call) plain(Name)       \
  plain(Attribute) plain(Expr) plain(Constant)                                                \
  named(builtins_key, "__builtins__") named(import_key, "__import__")
// clang-format on
QV_NAME_TABLE(Names, INSPECT_NAMES);
extern Names names;

// What the module needs on every call besides the names, filled once when it loads: a
// lazy fill on first call would run Python code (an import hook among it) inside a C++
// static initialiser, and two threads making their first calls would deadlock on the
// initialiser's lock. Owned for the interpreter's lifetime.
struct State {
  PyObject* object_class = nullptr;  // object.__dict__["__class__"]
  // The standard library's ast.walk and the AST class that it tests against: a walk
  // done natively must agree with that function, whatever `ast` the module has bound.
  PyObject* std_walk = nullptr;
  PyObject* std_ast_class = nullptr;
  // The builtins module's namespace: the builtins that code run by this module sees, as
  // for a Python module, rather than the ones of whoever called it.
  PyObject* builtins = nullptr;
  PyObject* builtin_exec = nullptr;
};
extern State state;

// getattr(obj, name) for a name that must exist.
inline py::object get_attr(py::handle obj, PyObject* name) {
  return py::getattr(obj, py::handle(name));
}

// `import name` as an import statement of this module runs it: the builtins module's
// __import__ with this module's globals, whatever the caller's builtins are.
py::object import_module(const char* name);

// The entry points, each declared beside its implementation; the module init lists them.
extern const qv::Entry load_code_from_string_entry;         // loader.cpp
extern const qv::Entry hash_code_by_ast_entry;              // fingerprint.cpp
extern const qv::Entry get_function_dependencies_entry;     // pruning.cpp
extern const qv::Entry remove_unused_imports_entry;         // pruning.cpp
extern const qv::Entry get_cleaned_module_source_entry;     // extraction.cpp
extern const qv::Entry get_ipython_imports_entry;           // shell.cpp
extern const qv::Entry get_full_source_with_imports_entry;  // shell.cpp
extern const qv::Entry find_dependencies_entry;             // packages.cpp

}  // namespace inspect_mod
