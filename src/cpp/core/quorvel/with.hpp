// The with statement from C++: with_block (any context manager) and with_open, with the
// statement's lookup of __enter__ and __exit__ and __exit__ run whatever leaves the body.
#pragma once

#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <utility>

#include "quorvel/module.hpp"

namespace py = pybind11;

namespace qv {

// `with cm as value: return body(value)`, with the statement's semantics: __enter__ and
// __exit__ looked up on the type and bound, __exit__ run whatever leaves the body (C++
// errors included, as the Python errors they become), inside the handled state.
class WithBlock {
 public:
  explicit WithBlock(py::handle cm);
  py::object value() const { return value_; }
  // From the catch block of the body's failure (any C++ or Python error): runs __exit__
  // with it and returns when __exit__ suppressed it; otherwise throws it as a Python error.
  void exit_with_current_exception();
  void exit_ok();

 private:
  py::object exit_;
  py::object value_;
};

template <typename F>
py::object with_block(py::handle cm, F&& body) {
  WithBlock block(cm);
  py::object result;
  try {
    result = body(block.value());
  } catch (abi::__forced_unwind&) {
    throw;  // a thread ended at interpreter shutdown: nothing may stop the unwinding
  } catch (...) {
    block.exit_with_current_exception();
    return py::none();
  }
  block.exit_ok();
  return result;
}

// `with open(path, "r") as stream: return body(stream)`, through the module's own `open`.
template <typename F>
py::object with_open(py::handle path, F&& body) {
  return with_block(global("open")(path, "r"), std::forward<F>(body));
}

}  // namespace qv
