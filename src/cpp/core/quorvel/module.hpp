// Module state: each module binds its namespace once at init (bind_module); the names it
// imports are looked up at call time in that namespace, then in the builtins module's
// (global), so callers can replace them. Imports at load (bind_imports) and at call time
// (import_module).
//
// Each extension links its own copy of this library, so this state is the state of the
// one module that links it.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace py = pybind11;

namespace qv {

void bind_module(py::module_ module);
py::module_ this_module();
py::object global(const char* name);
py::object global(py::handle name);
// `from module import name`, where name may be a submodule.
py::object import_from(const char* module, const char* name);
// `import module` (dotted: the submodule itself) as the module's own code would run it at
// call time: through the builtins module's __import__, with the module's namespace.
py::object import_module(const char* name);
// The imports of a module's load, bound in order as module attributes: `attr` is `module`
// itself when `name` is null, else `from module import name`.
struct Import {
  const char* attr;
  const char* module;
  const char* name;
};
void bind_imports(py::module_ module, std::initializer_list<Import> imports);

// ---------------------------------------------------------------- internal to the core
namespace detail {
// What bind_module keeps, for the core's own sources. Owned references, deliberately never
// released: module namespaces live as long as the interpreter, and dropping them at static
// destruction would run after finalisation.
struct ModuleState {
  PyObject* module = nullptr;
  PyObject* dict = nullptr;      // the module's namespace
  PyObject* builtins = nullptr;  // the builtins module's namespace
  PyObject* warnings = nullptr;  // the warnings module, for modules that bind none
};
const ModuleState& module_state();
}  // namespace detail

}  // namespace qv
