// Maximum mean discrepancy of two sample sets under the cosine kernel, and its permutation
// test.
//
// The statistic is accumulated in 64-bit floats whatever the element type of the kernel:
// in 32 bits its rounding is larger than the gaps between permuted values, and the p-value
// then depends on the order of summation. Results keep the element types callers expect.
//
// The permutation loop runs natively with the GIL released. For the cosine kernel it never
// builds the N x N matrix: every kernel sum over a set of rows is a dot product of sums of
// normalised rows, and the sum of the set without row 0 is the total minus the sum of the
// set with it (so a split and its mirror score alike). The latter's sums for a block of
// shuffles come from tables of the subset sums of small groups of rows, each table read
// from cache by every shuffle of the block. The shuffles are drawn natively from the
// process-wide generator's own state, exactly as NumPy draws them, a slice of about a
// millisecond at a time: each slice takes the generator's lock and state with the GIL held
// and hands both back before the GIL is released for the scoring, as NumPy's own draws hold
// them for a draw and no longer. No other thread runs and no fork happens while the lock
// is held, and a thread the interpreter ends at exit holds nothing of NumPy's.
//
// A shuffle counts when its statistic is at least the observed one up to the rounding
// bound of the sums (see test.cpp), so labellings that tie in exact arithmetic tie.
//
// The sources: statistic.cpp (the cosine kernel and the statistic), engines.cpp (the
// shuffle engines and their vector clones), draws.cpp (the generator's draws), test.cpp
// (the test's orchestration) and this one (load).
#include "zov.hpp"

namespace zov {

// NumPy's own types, to tell its arrays, scalars and generators from others.
PyObject* g_ndarray = nullptr;
PyObject* g_float32 = nullptr;
PyObject* g_float64 = nullptr;
PyObject* g_floating = nullptr;
PyObject* g_random_state = nullptr;
PyObject* g_mt19937 = nullptr;
// Our own functions, to tell when a caller replaced one.
PyObject* g_fn_cosine_kernel = nullptr;
PyObject* g_fn_zov_sq = nullptr;

namespace {

PyObject* keep(py::handle obj) { return py::reinterpret_borrow<py::object>(obj).release().ptr(); }

void load_state(py::module_ m) {
  py::module_ numpy = py::module_::import("numpy");
  m.attr("np") = numpy;
  g_ndarray = keep(numpy.attr("ndarray"));
  g_float32 = keep(numpy.attr("float32"));
  g_float64 = keep(numpy.attr("float64"));
  g_floating = keep(numpy.attr("floating"));
  g_random_state = keep(numpy.attr("random").attr("RandomState"));
  g_mt19937 = keep(numpy.attr("random").attr("MT19937"));
}

// The functions as bound, which the test calls natively while the module still holds them.
void keep_own_functions(py::module_ m) {
  g_fn_cosine_kernel = keep(m.attr("cosine_kernel"));
  g_fn_zov_sq = keep(m.attr("zov_sq_from_labels"));
}

}  // namespace

}  // namespace zov

PYBIND11_MODULE(zov, m) {
  using namespace zov;
  qv::bind_module(m);
  load_state(m);
  qv::def(m, {cosine_kernel_entry, zov_sq_from_labels_entry, permutation_test_zov_entry,
              zov_test_with_effect_size_entry});
  keep_own_functions(m);
}
