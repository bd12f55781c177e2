// Entry points: functions bound with a declared signature (Param, arg, kwonly, ...) that
// bind their arguments as a Python function of that signature would, declared once beside
// their implementation (Entry, entry) and listed by the module init (def); make_function
// for the function object itself, unpacked for implementations taking one object per
// parameter.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace qv {

// A signature declared once gives the argument binding of a Python function of that
// signature (CPython's rules and error wording, no argument values in messages),
// __text_signature__, __signature__ and __annotations__, plain qualified names and a
// traceback frame naming the entry point when an error leaves it.
enum class Kind { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

struct Param {
  const char* name;
  Kind kind = Kind::PositionalOrKeyword;
  py::object default_value;          // null: required
  const char* annotation = nullptr;  // a text annotation, or none
  Param ann(const char* text) const {
    Param p = *this;
    p.annotation = text;
    return p;
  }
};
inline Param make_param(const char* name, Kind kind, py::object d = py::object()) {
  Param p{name, kind, std::move(d), nullptr};
  return p;
}
inline Param arg(const char* name) { return make_param(name, Kind::PositionalOrKeyword); }
inline Param arg(const char* name, py::object d) {
  return make_param(name, Kind::PositionalOrKeyword, std::move(d));
}
inline Param posonly(const char* name) { return make_param(name, Kind::PositionalOnly); }
inline Param posonly(const char* name, py::object d) {
  return make_param(name, Kind::PositionalOnly, std::move(d));
}
inline Param kwonly(const char* name) { return make_param(name, Kind::KeywordOnly); }
inline Param kwonly(const char* name, py::object d) {
  return make_param(name, Kind::KeywordOnly, std::move(d));
}
inline Param varargs(const char* name) { return make_param(name, Kind::VarPositional); }
inline Param varkw(const char* name) { return make_param(name, Kind::VarKeyword); }

// The bound arguments, in declaration order (*args as a tuple, **kwargs as a dict);
// borrowed for the duration of the call.
class Args {
 public:
  Args(PyObject* const* items, std::size_t size) : items_(items), size_(size) {}
  py::handle operator[](std::size_t i) const { return items_[i]; }
  PyObject* raw(std::size_t i) const { return items_[i]; }
  std::size_t size() const { return size_; }

 private:
  PyObject* const* items_;
  std::size_t size_;
};

using Impl = py::object (*)(const Args&);

struct FunctionSpec {
  std::string name;
  std::string qualname;
  const char* doc = nullptr;
  std::vector<Param> params;
  const char* returns = nullptr;  // return annotation text, or none
  bool annotated = false;         // __annotations__ as declared (else empty)
  Impl impl = nullptr;
};

// A new function object; `module` gives __module__ and the traceback frame's file. Entry
// points are declared as entries (below); a spec by hand is for a signature known only at
// run time.
py::object make_function(py::module_ module, FunctionSpec spec);

namespace detail {
template <typename T>
struct fn_traits;
template <typename R, typename... A>
struct fn_traits<R (*)(A...)> {
  using ret = R;
  static constexpr std::size_t arity = sizeof...(A);
};
template <auto F, std::size_t... I>
py::object call_unpacked(const Args& a, std::index_sequence<I...>) {
  using R = typename fn_traits<decltype(F)>::ret;
  if constexpr (std::is_void_v<R>) {
    F(py::reinterpret_borrow<py::object>(a[I])...);
    return py::none();
  } else {
    return py::object(F(py::reinterpret_borrow<py::object>(a[I])...));
  }
}
}  // namespace detail

// Adapts a C++ function taking one py::object per declared parameter.
template <auto F>
py::object unpacked(const Args& a) {
  return detail::call_unpacked<F>(
      a, std::make_index_sequence<detail::fn_traits<decltype(F)>::arity>{});
}

// ---------------------------------------------------------------- declared beside the code
// Every entry point is declared once, beside its implementation; the module init only
// lists the declarations (qv::def(m, {...}), ClassBuilder::def(entry)):
//
//   py::object fit(py::object self, py::object X) { ... }
//   constexpr qv::Entry fit_entry = qv::entry<&fit>(
//       "fit", [] { return qv::Params{qv::arg("X")}; }, "Fit the forest.");
//
// The parameters are made when the entry is bound, since defaults are Python objects.
// F takes one py::object (or handle) per parameter, or the bound qv::Args as they are.
using Params = std::vector<Param>;
using ParamsMaker = Params (*)();

struct Entry {
  const char* name;
  Impl impl;
  ParamsMaker params = nullptr;  // none: no parameters besides an implicit self or cls
  const char* doc = nullptr;
  const char* returns = nullptr;  // return annotation text
  bool annotated = false;         // __annotations__ from the .ann() texts and `returns`
};

template <auto F>
constexpr Impl impl_of() {
  if constexpr (std::is_convertible_v<decltype(F), Impl>) {
    return F;
  } else {
    return &unpacked<F>;
  }
}
template <auto F>
constexpr Entry entry(const char* name, ParamsMaker params = nullptr, const char* doc = nullptr) {
  return Entry{name, impl_of<F>(), params, doc, nullptr, false};
}
// The same with text annotations (parameters annotated with .ann(), `returns` or none).
template <auto F>
constexpr Entry entry_annotated(const char* name, ParamsMaker params, const char* returns,
                                const char* doc = nullptr) {
  return Entry{name, impl_of<F>(), params, doc, returns, true};
}

// The function object of an entry, named `qualname` (its name when empty), with
// `implicit` ("self", "cls") declared before its own parameters when given.
py::object make_function(py::module_ module, const Entry& entry, const std::string& qualname = {},
                         const char* implicit = nullptr);
// Module-level functions, bound in `m` under their names.
py::object def(py::module_ m, const Entry& entry);
void def(py::module_ m, std::initializer_list<Entry> entries);

}  // namespace qv
