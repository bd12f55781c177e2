#include "quorvel/output.hpp"

#include "quorvel/errors.hpp"
#include "quorvel/module.hpp"

namespace qv {

void print(py::handle text) { global("print")(text); }

void print_error(const char* prefix, const py::error_already_set& e) {
  py::object print = global("print");
  print(py::str(prefix) + error_text(e));
}

void warn(py::handle message, py::handle category) {
  py::module_ module = this_module();
  const detail::ModuleState& state = detail::module_state();
  py::dict ns = py::reinterpret_borrow<py::dict>(state.dict);
  // setdefault keeps one registry in the module dict across calls, where warn_explicit records
  // which warnings it has already shown for this module.
  py::object registry = ns.attr("setdefault")("__warningregistry__", py::dict());
  py::object warnings = py::reinterpret_borrow<py::object>(state.warnings);
  // A `warnings` name bound in the module's globals takes precedence over the module imported at
  // load.
  PyObject* bound = PyDict_GetItemString(state.dict, "warnings");
  if (bound != nullptr) warnings = py::reinterpret_borrow<py::object>(bound);
  py::object filename = py::getattr(module, "__file__", py::none());
  if (filename.is_none()) filename = module.attr("__name__");
  warnings.attr("warn_explicit")(message, category, filename, 1,
                                 py::arg("module") = module.attr("__name__"),
                                 py::arg("registry") = registry);
}

py::object logger(const char* name) {
  py::object logging = import_module("logging");
  // A null name asks getLogger for the root logger.
  if (name == nullptr) return logging.attr("getLogger")();
  return logging.attr("getLogger")(name);
}

}  // namespace qv
