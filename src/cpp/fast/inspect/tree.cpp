#include "tree.hpp"

namespace inspect_mod {

AstTypes::AstTypes() : ast(qv::global("ast")) {
  AST = ast.attr("AST");
  Import = ast.attr("Import");
  ImportFrom = ast.attr("ImportFrom");
  FunctionDef = ast.attr("FunctionDef");
  Call = ast.attr("Call");
  Name = ast.attr("Name");
  Attribute = ast.attr("Attribute");
  Expr = ast.attr("Expr");
  Constant = ast.attr("Constant");
  // Leaked on purpose: the standard ast module outlives every call.
  static PyObject* std_walk = py::object(py::module_::import("ast").attr("walk")).release().ptr();
  static PyObject* s_walk = PyUnicode_InternFromString("walk");
  py::object bound_walk = get_optional_attr(ast, s_walk);
  native_walk = bound_walk && bound_walk.ptr() == std_walk;
}

const AstTypes::ClassInfo& AstTypes::info(PyTypeObject* type) const {
  auto found = classes_.find(type);
  if (found != classes_.end()) return found->second;
  static PyObject* s_fields = PyUnicode_InternFromString("_fields");
  ClassInfo info;
  info.cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type));
  info.fields = get_optional_attr(info.cls, s_fields);
  info.plain = info.fields && PyTuple_CheckExact(info.fields.ptr());
  for (Py_ssize_t i = 0; info.plain && i < PyTuple_GET_SIZE(info.fields.ptr()); ++i) {
    PyObject* name = PyTuple_GET_ITEM(info.fields.ptr(), i);
    PyObject* descr = PyUnicode_Check(name) ? _PyType_Lookup(type, name) : nullptr;
    info.plain =
        PyUnicode_CheckExact(name) && (descr == nullptr || Py_TYPE(descr)->tp_descr_set == nullptr);
  }
  return classes_.emplace(type, std::move(info)).first->second;
}

py::object get_optional_attr(py::handle obj, PyObject* name) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name);
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(value);
}

}  // namespace inspect_mod
