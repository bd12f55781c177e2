#include "quorvel/classes.hpp"

#include "quorvel/idioms.hpp"

namespace qv {

ClassBuilder::ClassBuilder(py::module_ module, const char* name, py::tuple bases, const char* doc)
    : module_(module), name_(name), bases_(std::move(bases)) {
  // A class statement's namespace starts with these, the docstring only when there is one.
  items_.append(py::make_tuple("__module__", module.attr("__name__")));
  items_.append(py::make_tuple("__qualname__", py::str(name)));
  if (doc != nullptr) items_.append(py::make_tuple("__doc__", py::str(doc)));
}

ClassBuilder& ClassBuilder::def(const Entry& entry) {
  items_.append(
      py::make_tuple(entry.name, make_function(module_, entry, name_ + "." + entry.name, "self")));
  return *this;
}

ClassBuilder& ClassBuilder::static_method(const Entry& entry) {
  py::object f = make_function(module_, entry, name_ + "." + entry.name);
  items_.append(py::make_tuple(entry.name, steal(PyStaticMethod_New(f.ptr()))));
  return *this;
}

ClassBuilder& ClassBuilder::class_method(const Entry& entry) {
  py::object f = make_function(module_, entry, name_ + "." + entry.name, "cls");
  items_.append(py::make_tuple(entry.name, steal(PyClassMethod_New(f.ptr()))));
  return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  items_.append(py::make_tuple(name, std::move(value)));
  return *this;
}

py::object ClassBuilder::finish() {
  // What types.new_class does: bases resolved (__mro_entries__), the metaclass and its
  // namespace prepared from all bases, the body run into it, then the class created.
  py::module_ types = py::module_::import("types");
  py::object resolved = types.attr("resolve_bases")(bases_);
  py::tuple prepared = types.attr("prepare_class")(py::str(name_), resolved, py::dict());
  py::object meta = prepared[0];
  py::object ns = prepared[1];
  py::dict kwds = prepared[2];
  for (py::handle item : items_) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    ns[pair[0]] = pair[1];
  }
  if (!resolved.is(bases_)) ns["__orig_bases__"] = bases_;
  py::object cls = meta(py::str(name_), resolved, ns, **kwds);
  module_.attr(py::str(name_)) = cls;
  return cls;
}

}  // namespace qv
