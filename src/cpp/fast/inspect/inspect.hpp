// Internal declarations of the source-inspection module: one entry point per public
// function, each defined in the source file of its topic.
#pragma once

#include <quorvel/core.hpp>

namespace inspect_mod {

// Error texts stay Python text, so lone surrogates reach the caller unchanged.
inline py::str text_of(const py::error_already_set& e) { return py::str(e.value()); }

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

// While alive, Python code called from C++ sees `caught` as the exception being handled,
// as inside an except block: errors it raises take `caught` as their context.
class Handling {
 public:
  explicit Handling(const py::error_already_set& caught) {
    PyErr_GetExcInfo(&type_, &value_, &trace_);
    py::object trace = caught.trace();
    PyErr_SetExcInfo(caught.type().inc_ref().ptr(), caught.value().inc_ref().ptr(),
                     trace ? trace.inc_ref().ptr() : nullptr);
  }
  ~Handling() { PyErr_SetExcInfo(type_, value_, trace_); }
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* trace_ = nullptr;
};

}  // namespace inspect_mod
