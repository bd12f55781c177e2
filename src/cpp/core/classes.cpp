#include "quorvel/core.hpp"

namespace qv {

ClassBuilder::ClassBuilder(py::module_ module, const char* name, py::tuple bases, const char* doc,
                           py::dict ns)
    : module_(module) {
  ns["__module__"] = module.attr("__name__");
  ns["__qualname__"] = py::str(name);
  ns["__doc__"] = doc != nullptr ? py::object(py::str(doc)) : py::object(py::none());
  // The metaclass of the bases builds the class, as a class statement would.
  py::object meta = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type);
  if (!bases.empty()) meta = py::type::of(bases[0]);
  cls_ = meta(py::str(name), bases, ns);
}

void ClassBuilder::as_plain_method(py::handle function) {
  py::handle f = py::detail::get_function(function);
  PyObject* self = PyCFunction_GET_SELF(f.ptr());
  if (self == nullptr) throw py::error_already_set();
  py::detail::function_record_ptr_from_PyObject(self)->is_constructor = false;
}

void ClassBuilder::set(const char* name, py::object value) {
  if (PyObject_SetAttrString(cls_.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

ClassBuilder& ClassBuilder::def_fast(const char* name, FastMethod f, const char* doc) {
  // Method definitions must outlive the class; classes live as long as the interpreter.
  auto* def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f)),
                              METH_FASTCALL | METH_KEYWORDS, doc};
  PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls_.ptr()), def);
  if (descr == nullptr) throw py::error_already_set();
  set(name, py::reinterpret_steal<py::object>(descr));
  return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
  set(name, std::move(value));
  return *this;
}

py::object ClassBuilder::finish() {
  module_.attr(py::getattr(cls_, "__name__")) = cls_;
  return cls_;
}

}  // namespace qv
