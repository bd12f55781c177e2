// Classes with Python bases, made as a class statement makes them (ClassBuilder), their
// methods being entry points.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "quorvel/functions.hpp"

namespace py = pybind11;

namespace qv {

// A class made the way a class statement makes it (types.new_class: bases resolved, the
// metaclass chosen from all bases, the namespace filled before creation), so abstract
// bases, metaclasses and __init_subclass__ see its methods. Methods are entry-point
// functions whose first parameter, `self`, is declared implicitly.
class ClassBuilder {
 public:
  ClassBuilder(py::module_ module, const char* name, py::tuple bases, const char* doc = nullptr);

  // A method (self declared implicitly), a staticmethod, a classmethod (cls implicit).
  ClassBuilder& def(const Entry& entry);
  ClassBuilder& static_method(const Entry& entry);
  ClassBuilder& class_method(const Entry& entry);
  ClassBuilder& attr(const char* name, py::object value);
  // Creates the class, binds it in its module and returns it.
  py::object finish();

 private:
  py::module_ module_;
  std::string name_;
  py::tuple bases_;
  py::list items_;  // (name, value) in definition order
};

}  // namespace qv
