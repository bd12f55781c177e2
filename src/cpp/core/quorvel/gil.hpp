// The GIL: ReleasedGil (the one way native code lets go of it), native_chunks (long native
// loops with the GIL released, Ctrl-C checked between chunks), and the C frames of gil.c
// that park a thread the interpreter ends at exit. (Any other call that meets that end
// unwinds through the module's frames without running their clean-ups: see gil.c.)
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>

#include "quorvel/memory.hpp"

namespace py = pybind11;

// gil.c
extern "C" void qv_restore_gil(PyThreadState* state);
extern "C" PyObject* qv_vectorcall_parking(PyObject* callable, PyObject* const* args, size_t nargsf,
                                           PyObject* kwnames);

namespace qv {

// The one way native code lets go of the GIL: for work that touches no Python object.
// Taking it back is safe at interpreter finalisation: a daemon thread that wants the GIL
// after finalisation began is parked for good (as newer CPython parks it), holding nothing
// and touching nothing, while the interpreter finishes.
class ReleasedGil {
 public:
  ReleasedGil() : state_(PyEval_SaveThread()) {}
  ~ReleasedGil() { restore(state_); }
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;
  static void restore(PyThreadState* state) noexcept { qv_restore_gil(state); }

 private:
  PyThreadState* state_;
};

// Runs f(begin, end) over [0, n) in chunks with the GIL released, taking it back between
// chunks to check for signals, so Ctrl-C stops a long native loop. f must touch no Python
// object. A signal handler is Python code: the tensor views the work reads (null entries
// are skipped) are checked again before the next chunk; a caller that reads them after the
// last chunk checks them itself.
template <typename F>
void native_chunks(std::size_t n, std::size_t chunk, F&& f,
                   std::initializer_list<const TensorView*> views = {}) {
  if (chunk == 0) chunk = 1;
  for (std::size_t begin = 0; begin < n; begin += chunk) {
    const std::size_t end = n - begin < chunk ? n : begin + chunk;
    {
      ReleasedGil released;
      f(begin, end);
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (end < n && views.size() != 0) require_unchanged(views);
  }
}

}  // namespace qv
