// Syntax-tree walking from C++ over the host's own `ast` node objects. The walk visits
// nodes in exactly the order of the host's ast.walk (breadth first, fields in `_fields`
// order), reading fields by attribute access instead of running a generator per node.
#pragma once

#include <unordered_map>
#include <utility>
#include <vector>

#include "inspect.hpp"

namespace inspect_mod {

// The node classes of the `ast` bound in this module, looked up once per call so that a
// replaced `ast` is honoured as Python code would honour it.
struct AstTypes {
  py::object ast;
  py::object AST, Import, ImportFrom, FunctionDef, Call, Name, Attribute, Expr, Constant;
  // False when the bound ast.walk is not the standard library's: the walk then goes through
  // the bound function so that a replacement is honoured.
  bool native_walk = true;

  AstTypes();

  // Per node class: its `_fields`, and whether every field can be read from the instance
  // dict (no data descriptor on the class shadows one). Lives for one call.
  struct ClassInfo {
    py::object cls;  // keeps the key alive
    py::object fields;
    bool plain = false;
  };
  const ClassInfo& info(PyTypeObject* type) const;

 private:
  mutable std::unordered_map<PyTypeObject*, ClassInfo> classes_;
};

// isinstance(obj, cls) without re-entering Python for plain classes.
inline bool is_instance(PyObject* obj, PyObject* cls) {
  if (PyType_CheckExact(cls)) return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(cls));
  int r = PyObject_IsInstance(obj, cls);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
inline bool is_instance(py::handle obj, const py::object& cls) {
  return is_instance(obj.ptr(), cls.ptr());
}

// getattr(obj, name) as a new reference, or a null object when the attribute is missing
// (AttributeError only; any other error propagates).
py::object get_optional_attr(py::handle obj, PyObject* name);

// Calls visit(node) for every node of ast.walk(root), in its order.
template <typename F>
void walk(const AstTypes& t, py::handle root, F&& visit) {
  if (!t.native_walk) {
    for (py::handle node : t.ast.attr("walk")(root)) visit(node);
    return;
  }
  static PyObject* s_fields = PyUnicode_InternFromString("_fields");
  std::vector<py::object> queue;
  queue.push_back(py::reinterpret_borrow<py::object>(root));
  PyObject* ast_type = t.AST.ptr();
  auto enqueue = [&](PyObject* value) {
    if (is_instance(value, ast_type)) {
      queue.push_back(py::reinterpret_borrow<py::object>(value));
    } else if (PyList_Check(value)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value, i));
        if (is_instance(item.ptr(), ast_type)) queue.push_back(std::move(item));
      }
    }
  };
  for (size_t head = 0; head < queue.size(); ++head) {
    py::object node = std::move(queue[head]);  // visited nodes need not stay alive here
    // iter_child_nodes: fields in `_fields` order; AST values, and AST items of lists.
    const AstTypes::ClassInfo& cls = t.info(Py_TYPE(node.ptr()));
    PyObject** dict_slot = cls.plain ? _PyObject_GetDictPtr(node.ptr()) : nullptr;
    PyObject* dict = dict_slot != nullptr ? *dict_slot : nullptr;
    int shadowed = dict != nullptr && PyDict_CheckExact(dict) ? PyDict_Contains(dict, s_fields) : 1;
    if (shadowed < 0) throw py::error_already_set();
    if (shadowed == 0) {
      // Fast path: fields straight from the instance dict, class defaults otherwise.
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls.fields.ptr()); ++i) {
        PyObject* name = PyTuple_GET_ITEM(cls.fields.ptr(), i);
        // A getter reached for an earlier field may have replaced the instance dict (and
        // freed the old one): read the current dict, as getattr would, and hold it.
        if (i > 0) dict_slot = _PyObject_GetDictPtr(node.ptr());
        py::object current = dict_slot != nullptr && *dict_slot != nullptr
                                 ? py::reinterpret_borrow<py::object>(*dict_slot)
                                 : py::object();
        PyObject* value = current ? PyDict_GetItemWithError(current.ptr(), name) : nullptr;
        if (value != nullptr) {
          py::object keep = py::reinterpret_borrow<py::object>(value);
          enqueue(value);
          continue;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object fallback = get_optional_attr(node, name);
        if (fallback) enqueue(fallback.ptr());
      }
    } else {
      py::object fields = py::reinterpret_steal<py::object>(PyObject_GetAttr(node.ptr(), s_fields));
      if (!fields) throw py::error_already_set();
      for (py::handle name : fields) {
        py::object value = get_optional_attr(node, name.ptr());
        if (value) enqueue(value.ptr());
      }
    }
    visit(py::handle(node));
  }
}

}  // namespace inspect_mod
