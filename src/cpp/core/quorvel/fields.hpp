// Instance fields on hot paths: FieldLookup (whether a type's fields may be read and
// written through the instance dict), Fields (one object's fields through that verdict,
// for as long as it holds), DictHint (a dict read that remembers where the key stood),
// field and set_field, and type_lookup (an attribute of the MRO).
//
// Hot paths read and write ordinary instance attributes through the instance dict. That
// is exactly what generic attribute access does as long as the type keeps the default
// attribute machinery and no class in its MRO holds, under those names, something that
// could intercept them: a data descriptor, or an object of a mutable type (which could
// become one without the class changing). The verdict is reached once per type and version
// tag, since any change to a class in the MRO gives the type a new tag. A type without a
// valid tag gets no verdict: it takes the generic lookup, which gives it a tag again.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <vector>

#include "quorvel/idioms.hpp"

namespace py = pybind11;

namespace qv {

// The attribute that the MRO of `type` gives for `name` (borrowed), or null.
PyObject* type_lookup(PyTypeObject* type, PyObject* name);

// obj.name as the interpreter finds a method that it is about to call, before it evaluates
// the call's arguments: a function of the class that no instance attribute hides is kept
// unbound, with `obj` to pass first, so no bound method is made per call; anything else is
// the attribute that obj.name gives. For hot call sites whose arguments may run code: the
// call goes to the method that was there before they ran, as in Python.
class Method {
 public:
  Method(py::handle obj, PyObject* name);
  // The method called with `args`, the last len(kwnames) of them by those keyword names.
  py::object operator()(std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr) const;

 private:
  py::object callable_;
  py::object self_;  // set when callable_ is the class's function
};

// A class attribute that must be exactly `expected` (borrowed, kept alive by the caller).
struct ClassAttr {
  PyObject* name;
  PyObject* expected;
};

class FieldLookup {
 public:
  struct Verdict {
    bool plain = false;  // the fields may be read and written through the instance dict
    bool own = false;    // plain, and every attribute of `own` is the expected one
  };

  FieldLookup() = default;
  // At module load, once the names are interned.
  FieldLookup(std::initializer_list<PyObject*> fields, std::initializer_list<ClassAttr> own = {})
      : fields_(fields), own_(own) {}

  // Remembers one type, the one met last.
  Verdict check(PyTypeObject* type) { return remembers(type) ? verdict_ : decide(type); }
  // Whether the verdict remembered for `type` is plain. It never decides, so no code runs:
  // for reads that borrowed objects must survive.
  bool known_plain(PyTypeObject* type) const { return remembers(type) && verdict_.plain; }

  // obj's instance dict when its type is plain for these fields, else a null object.
  py::object dict(PyObject* obj);

 private:
  bool remembers(PyTypeObject* type) const {
    return type == type_ && tag_ != 0 && type->tp_version_tag == tag_ &&
           (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG);
  }
  Verdict decide(PyTypeObject* type);

  std::vector<PyObject*> fields_;
  std::vector<ClassAttr> own_;
  PyTypeObject* type_ = nullptr;  // not owned: the tag tells a new type at the same address
  unsigned int tag_ = 0;
  Verdict verdict_;
};

// obj's instance dict when `verdict` is plain, else a null object.
inline py::object plain_dict(PyObject* obj, const FieldLookup::Verdict& verdict) {
  if (!verdict.plain) return py::object();
  PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
  if (dict == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(dict);
}
inline py::object FieldLookup::dict(PyObject* obj) {
  py::object dict = plain_dict(obj, check(Py_TYPE(obj)));
  // Making the dict may have set off a collection, and so any code: ask again.
  return dict && check(Py_TYPE(obj)).plain ? dict : py::object();
}

// dict[key] (borrowed), or null: an error is set only when the lookup failed. It first
// tries the position where it found `key` last, as the interpreter's attribute caches do:
// a loop meets dicts of one layout again and again, and reading an entry is far cheaper
// than hashing and probing. The key at that position must be `key` itself, so another
// layout, an equal key of another identity or a changed dict just takes the ordinary
// lookup (and moves the hint).
class DictHint {
 public:
  PyObject* get(PyObject* dict, PyObject* key) {
    PyObject* value = at_hint(dict, key);
    return value != nullptr ? value : lookup(dict, key);
  }
  // dict[key] when it stands where the hint says, else null. It reads that one entry and
  // nothing more, so no code runs: no error, and borrowed objects stay valid.
  PyObject* at_hint(PyObject* dict, PyObject* key) const {
    Py_ssize_t pos = pos_;
    PyObject* found_key;
    PyObject* value;
    return PyDict_Next(dict, &pos, &found_key, &value) && found_key == key ? value : nullptr;
  }

 private:
  PyObject* lookup(PyObject* dict, PyObject* key);
  Py_ssize_t pos_ = 0;
};

// obj.name, through `dict` (from plain_dict) when there is one, with `hint` when given; a
// name missing from it takes the generic lookup, which finds class attributes or raises as
// Python does.
inline py::object field(PyObject* obj, const py::object& dict, PyObject* name,
                        DictHint* hint = nullptr) {
  if (dict) {
    PyObject* value =
        hint != nullptr ? hint->get(dict.ptr(), name) : PyDict_GetItemWithError(dict.ptr(), name);
    if (value != nullptr) return borrow(value);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return get(obj, name);
}

// obj.name = value, through `dict` when there is one.
void set_field(PyObject* obj, const py::object& dict, PyObject* name, py::handle value);

// One object's fields, read and written through its instance dict while the verdict that
// its FieldLookup gave holds: while the object's type is the one judged and keeps the
// version tag it had then, and the object still has the dict taken then. Code that a read
// or a call out runs (a __bool__, a map's get, a display update) may change the class (add
// a property, replace a method, assign __class__) or give the object a new dict
// (`obj.__dict__ = {...}`, which leaves the tag as it is). Every read checks both again, so
// from that moment on the fields go through the generic attribute access, as Python code
// would read them. Whoever makes one holds `obj` for its lifetime.
class Fields {
 public:
  Fields(PyObject* obj, FieldLookup& lookup);
  py::object get(PyObject* name, DictHint* hint = nullptr) const {
    return field(obj_, holds() ? dict_ : py::object(), name, hint);
  }
  void set(PyObject* name, py::handle value) const {
    set_field(obj_, holds() ? dict_ : py::object(), name, value);
  }
  // The instance dict while the verdict holds (plain), else a null object.
  py::object dict() const { return holds() ? dict_ : py::object(); }
  // Whether the verdict's `own` still holds: every expected class attribute is in place.
  bool own() const { return verdict_.own && holds(); }

 private:
  bool holds() const {
    return dict_ && Py_TYPE(obj_) == type_ && type_->tp_version_tag == tag_ &&
           (type_->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && current_dict() == dict_.ptr();
  }
  // The object's dict now. The type is still the one judged, so it has a dict slot, and the
  // dict was made when this was: taking it allocates nothing and runs no code. The public
  // API hands it out as a new reference; the object keeps it alive.
  PyObject* current_dict() const {
    PyObject* dict = PyObject_GenericGetDict(obj_, nullptr);
    if (dict == nullptr) throw py::error_already_set();
    Py_DECREF(dict);
    return dict;
  }
  PyObject* obj_;
  PyTypeObject* type_;
  py::object type_ref_;  // so no other type can take its address while this one is compared
  unsigned int tag_;
  FieldLookup::Verdict verdict_;
  py::object dict_;  // held, so no new dict can take its address while it is compared
};

}  // namespace qv
