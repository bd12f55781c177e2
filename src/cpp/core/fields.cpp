#include "quorvel/fields.hpp"

#include <algorithm>

namespace qv {

PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
  PyObject* mro = type->tp_mro;
  if (mro == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
    if (dict == nullptr) continue;
    PyObject* found = PyDict_GetItemWithError(dict, name);
    if (found != nullptr) return found;
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return nullptr;
}

Method::Method(py::handle obj, PyObject* name) {
  PyTypeObject* type = Py_TYPE(obj.ptr());
  if (type->tp_getattro == PyObject_GenericGetAttr) {
    PyObject* found = type_lookup(type, name);
    if (found != nullptr && PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
      py::object function = borrow(found);
      bool hidden = false;
      if (type->tp_dictoffset != 0) {
        py::object dict = steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
        const int r = PyDict_Contains(dict.ptr(), name);
        if (r < 0) throw py::error_already_set();
        hidden = r == 1;
      }
      if (!hidden) {
        callable_ = std::move(function);
        self_ = borrow(obj.ptr());
        return;
      }
    }
  }
  callable_ = get(obj, name);
}

py::object Method::operator()(std::initializer_list<PyObject*> args, PyObject* kwnames) const {
  if (!self_) return call(callable_, args, kwnames);
  // The slot before the arguments stays free for the callee, as a bound method's call leaves
  // it. A hot call has a few arguments: they fit on the C stack.
  constexpr std::size_t kFew = 8;
  PyObject* few[kFew];
  std::vector<PyObject*> many;
  PyObject** stack = few;
  if (args.size() + 2 > kFew) {
    many.resize(args.size() + 2);
    stack = many.data();
  }
  stack[0] = nullptr;
  stack[1] = self_.ptr();
  std::copy(args.begin(), args.end(), stack + 2);
  const std::size_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  const std::size_t positional = args.size() + 1 - keywords;
  return steal(PyObject_Vectorcall(callable_.ptr(), stack + 1,
                                   positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

namespace {

// A class attribute that an instance attribute of the same name hides, now and for as long
// as the class keeps it: no data descriptor, and of a type that cannot become one.
bool hidden_by_instance(PyObject* attr) {
  PyTypeObject* type = Py_TYPE(attr);
  return type->tp_descr_set == nullptr && PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE);
}

}  // namespace

FieldLookup::Verdict FieldLookup::decide(PyTypeObject* type) {
  Verdict verdict;
  const bool tagged =
      type->tp_version_tag != 0 && (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0;
  if (tagged) {
    verdict.plain = type->tp_getattro == PyObject_GenericGetAttr &&
                    type->tp_setattro == PyObject_GenericSetAttr && type->tp_dictoffset != 0;
    for (PyObject* name : fields_) {
      if (!verdict.plain) break;
      PyObject* attr = type_lookup(type, name);
      if (attr != nullptr && !hidden_by_instance(attr)) verdict.plain = false;
    }
    verdict.own = verdict.plain;
    for (const ClassAttr& attr : own_) {
      if (verdict.own && type_lookup(type, attr.name) != attr.expected) verdict.own = false;
    }
  }
  type_ = tagged ? type : nullptr;
  tag_ = tagged ? type->tp_version_tag : 0;
  verdict_ = verdict;
  return verdict;
}

Fields::Fields(PyObject* obj, FieldLookup& lookup)
    : obj_(obj), type_(Py_TYPE(obj)), type_ref_(borrow(reinterpret_cast<PyObject*>(type_))) {
  verdict_ = lookup.check(type_);
  // The tag the verdict was reached for: making the dict below may run code (a collection's
  // finalisers) that changes the class already.
  tag_ = verdict_.plain ? type_->tp_version_tag : 0;
  dict_ = plain_dict(obj, verdict_);
}

PyObject* DictHint::lookup(PyObject* dict, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr) return nullptr;
  // Where the key stands now; only the first few entries are searched, so a key that
  // stands far back costs no more than the lookup it saves.
  Py_ssize_t pos = 0;
  PyObject* found_key;
  PyObject* found;
  for (int tries = 0; tries < 8 && PyDict_Next(dict, &pos, &found_key, &found); ++tries) {
    if (found_key == key) {
      pos_ = pos - 1;  // the position of the entry just read
      break;
    }
  }
  return value;
}

void set_field(PyObject* obj, const py::object& dict, PyObject* name, py::handle value) {
  if (dict) {
    if (PyDict_SetItem(dict.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
    return;
  }
  set(obj, name, value);
}

}  // namespace qv
