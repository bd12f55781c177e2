#include "tree.hpp"

#include <iterator>

namespace inspect_mod {

namespace {

// The node class names, in the order of Node.
constexpr PyObject* Names::* kNodeNames[] = {
    &Names::Import, &Names::ImportFrom, &Names::FunctionDef, &Names::Call,
    &Names::Name,   &Names::Attribute,  &Names::Expr,        &Names::Constant,
};
static_assert(std::size(kNodeNames) == static_cast<std::size_t>(Node::Count));

// The __dict__ of each class of cls.__mro__, in order.
std::vector<py::object> mro_dicts(py::handle cls) {
  std::vector<py::object> dicts;
  for (py::handle klass : get_attr(cls, names.mro)) dicts.push_back(get_attr(klass, names.dict));
  return dicts;
}

// The first definition of `name` along the class's MRO, as attribute lookup finds it on
// the type; a null object when no class defines it. `dicts` are the classes' __dict__.
py::object type_lookup(const std::vector<py::object>& dicts, PyObject* name) {
  for (const py::object& ns : dicts) {
    if (qv::contains(ns, name)) {
      PyObject* found = PyObject_GetItem(ns.ptr(), name);
      if (found == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(found);
    }
  }
  return py::object();
}

}  // namespace

AstTypes::AstTypes() : ast(qv::global("ast")) {}

py::handle AstTypes::node_class(Node node) const {
  py::object& cls = classes_[static_cast<std::size_t>(node)];
  if (!cls) cls = get_attr(ast, names.*kNodeNames[static_cast<std::size_t>(node)]);
  return cls;
}

const AstTypes::ClassInfo& AstTypes::info(PyTypeObject* type) const {
  auto found = infos_.find(type);
  if (found != infos_.end()) return found->second;
  ClassInfo info;
  info.cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type));
  info.fields = qv::optional_attr(info.cls, names.fields);
  // Plain: attributes come from the instance dict unless a data descriptor on the type
  // takes precedence, as PyObject_GenericGetAttr does it; with another metaclass or
  // __getattribute__, getattr decides every field.
  info.plain = info.fields && PyTuple_CheckExact(info.fields.ptr()) &&
               type->tp_getattro == PyObject_GenericGetAttr &&
               Py_IS_TYPE(info.cls.ptr(), &PyType_Type);
  if (info.plain) {
    std::vector<py::object> dicts = mro_dicts(info.cls);
    PyObject* fields = info.fields.ptr();
    for (Py_ssize_t i = 0; info.plain && i < PyTuple_GET_SIZE(fields); ++i) {
      PyObject* name = PyTuple_GET_ITEM(fields, i);
      if (!PyUnicode_CheckExact(name)) {
        info.plain = false;
        break;
      }
      py::object descr = type_lookup(dicts, name);
      info.plain = !descr || Py_TYPE(descr.ptr())->tp_descr_set == nullptr;
    }
  }
  return infos_.emplace(type, std::move(info)).first->second;
}

bool AstTypes::own_class(PyTypeObject* type) const {
  if (type == last_type_) return last_own_class_;
  auto found = own_class_.find(type);
  bool own;
  if (found != own_class_.end()) {
    own = found->second.second;
  } else {
    own = false;
    // Held, so that the address cannot name another type later in the call.
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type));
    if (type->tp_getattro == PyObject_GenericGetAttr && Py_IS_TYPE(cls.ptr(), &PyType_Type)) {
      py::object descr = type_lookup(mro_dicts(cls), names.class_name);
      own = descr.ptr() == state.object_class;
    }
    own_class_.emplace(type, std::make_pair(std::move(cls), own));
  }
  last_type_ = type;
  last_own_class_ = own;
  return own;
}

py::object instance_dict(py::handle node) {
  PyObject* dict = PyObject_GenericGetDict(node.ptr(), nullptr);
  if (dict != nullptr) return py::reinterpret_steal<py::object>(dict);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

}  // namespace inspect_mod
