// Syntax-tree walking from C++ over the host's own `ast` node objects. The walk visits
// nodes in exactly the order of the host's ast.walk (breadth first, fields in `_fields`
// order), reading fields by attribute access instead of running a generator per node.
#pragma once

#include <array>
#include <unordered_map>
#include <utility>
#include <vector>

#include "inspect.hpp"

namespace inspect_mod {

enum class Node { Import, ImportFrom, FunctionDef, Call, Name, Attribute, Expr, Constant, Count };

// The `ast` bound in this module, read once per call so that a replaced `ast` is honoured
// as Python code would honour it; its node classes are read on first use.
class AstTypes {
 public:
  AstTypes();

  py::object ast;

  // isinstance(obj, ast.<node>), honouring __class__ as isinstance does.
  bool is(py::handle obj, Node node) const { return is_instance(obj, node_class(node).ptr()); }
  py::handle node_class(Node node) const;

  // isinstance(obj, cls) as PyObject_IsInstance answers it. When cls is a plain class and
  // obj's type is known to leave __class__ alone, the answer is the subtype test that
  // PyObject_IsInstance would end with, without reading obj.__class__ once more.
  bool is_instance(py::handle obj, PyObject* cls) const {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (reinterpret_cast<PyObject*>(type) == cls) return true;
    if (Py_IS_TYPE(cls, &PyType_Type) && own_class(type)) {
      return PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(cls)) != 0;
    }
    return qv::is_instance(obj, cls);
  }
  // True when obj.__class__ is type(obj) for every instance of `type`: generic attribute
  // access, and the __class__ found on the type is object's own data descriptor, which
  // the instance dict cannot shadow. Known once per type per call.
  bool own_class(PyTypeObject* type) const;

  // Per node class: its `_fields`, and whether every field can be read straight from the
  // instance dict (generic attribute access, no data descriptor on the class shadowing a
  // field). Lives for one call.
  struct ClassInfo {
    py::object cls;  // keeps the key alive
    py::object fields;
    bool plain = false;
  };
  const ClassInfo& info(PyTypeObject* type) const;

 private:
  mutable std::array<py::object, static_cast<std::size_t>(Node::Count)> classes_;
  mutable std::unordered_map<PyTypeObject*, ClassInfo> infos_;
  mutable std::unordered_map<PyTypeObject*, std::pair<py::object, bool>> own_class_;
  mutable PyTypeObject* last_type_ = nullptr;  // the last answer of own_class, memoised
  mutable bool last_own_class_ = false;
};

// ast.parse(source) through the bound `ast`; a SyntaxError is the caller's to handle:
// on_syntax_error(e) runs in its catch block and its result stands for the tree.
template <typename F>
py::object parse_or(const AstTypes& t, py::handle source, F&& on_syntax_error) {
  try {
    py::object parse = t.ast.attr("parse");
    return parse(source);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_SyntaxError)) throw;
    return on_syntax_error(e);
  }
}

// The instance dict of a node, or a null object when it has none.
py::object instance_dict(py::handle node);

// ast.walk as bound at call time.
inline py::object walk_function(const AstTypes& t) { return get_attr(t.ast, names.walk); }

// Calls visit(node) for every node of walker(root), in its order. `walker` comes first, as
// in the call ast.walk(root), where the function is read before its argument.
template <typename F>
void walk_with(const AstTypes& t, const py::object& walker, py::handle root, F&& visit) {
  if (walker.ptr() != state.std_walk) {
    // Not the standard library's walk: the replacement decides what is visited.
    for (py::handle node : walker(root)) visit(node);
    return;
  }
  PyObject* ast_type = state.std_ast_class;
  auto is_node = [&t, ast_type](py::handle value) { return t.is_instance(value, ast_type); };
  auto is_list = [&t](py::handle value) {
    return t.is_instance(value, reinterpret_cast<PyObject*>(&PyList_Type));
  };
  std::vector<py::object> queue;
  queue.push_back(py::reinterpret_borrow<py::object>(root));
  // iter_child_nodes: AST values, and AST items of lists.
  auto enqueue = [&](py::handle value) {
    if (is_node(value)) {
      queue.push_back(py::reinterpret_borrow<py::object>(value));
    } else if (PyList_CheckExact(value.ptr())) {
      // By index with the size read each time, as the list's own iterator does: a
      // __class__ reached by isinstance may change the list.
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), i));
        if (is_node(item)) queue.push_back(std::move(item));
      }
    } else if (is_list(value)) {
      for (py::handle item : value) {
        if (is_node(item)) queue.push_back(py::reinterpret_borrow<py::object>(item));
      }
    }
  };
  for (std::size_t head = 0; head < queue.size(); ++head) {
    py::object node = std::move(queue[head]);  // visited nodes need not stay alive here
    const AstTypes::ClassInfo& cls = t.info(Py_TYPE(node.ptr()));
    py::object dict = cls.plain ? instance_dict(node) : py::object();
    // An instance attribute `_fields` would shadow the class's: then getattr decides.
    int shadowed =
        dict && PyDict_CheckExact(dict.ptr()) ? PyDict_Contains(dict.ptr(), names.fields) : 1;
    if (shadowed < 0) throw py::error_already_set();
    if (shadowed == 0) {
      // Fast path: fields straight from the instance dict, getattr for the rest.
      PyObject* fields = cls.fields.ptr();
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
        PyObject* name = PyTuple_GET_ITEM(fields, i);
        // Python code reached for an earlier field (a getter, a __class__) may have
        // replaced the instance dict and freed the old one: read the current one, as
        // getattr would.
        if (i > 0) dict = instance_dict(node);
        PyObject* value =
            dict && PyDict_Check(dict.ptr()) ? PyDict_GetItemWithError(dict.ptr(), name) : nullptr;
        if (value != nullptr) {
          py::object keep = py::reinterpret_borrow<py::object>(value);
          enqueue(keep);
          continue;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object fallback = qv::optional_attr(node, name);
        if (fallback) enqueue(fallback);
      }
    } else {
      py::object fields = get_attr(node, names.fields);
      for (py::handle name : fields) {
        py::object value = qv::optional_attr(node, name);
        if (value) enqueue(value);
      }
    }
    visit(py::handle(node));
  }
}

// Calls visit(node) for every node of ast.walk(root), in its order.
template <typename F>
void walk(const AstTypes& t, py::handle root, F&& visit) {
  walk_with(t, walk_function(t), root, std::forward<F>(visit));
}

}  // namespace inspect_mod
