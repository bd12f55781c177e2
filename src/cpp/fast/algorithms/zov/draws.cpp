// The generator's draws: the shuffles come from the process-wide generator's own MT19937
// stream (legacy_random.hpp draws it bit for bit as NumPy does), taken with its lock for a
// slice of draws at a time and handed back before the lock is let go.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "zov.hpp"

namespace zov {

// The process-wide generator, when NumPy's module functions draw from its MT19937 stream
// as shipped (nothing replaced), so its permutations can be drawn natively.
py::object native_generator(py::handle numpy) {
  py::object random = numpy.attr("random");
  py::object mtrand = qv::optional_attr(random, "mtrand");
  if (!mtrand) return py::object();
  py::object rs = qv::optional_attr(mtrand, "_rand");
  if (!rs || Py_TYPE(rs.ptr()) != reinterpret_cast<PyTypeObject*>(g_random_state)) {
    return py::object();
  }
  py::object bitgen = qv::optional_attr(rs, "_bit_generator");
  if (!bitgen || Py_TYPE(bitgen.ptr()) != reinterpret_cast<PyTypeObject*>(g_mt19937)) {
    return py::object();
  }
  if (!qv::compare_items(random.attr("permutation"), rs.attr("permutation"), Py_EQ))
    return py::object();
  return bitgen;
}

StreamDraws::StreamDraws(py::object bitgen, std::int64_t n, std::int64_t n_x)
    : bitgen_(std::move(bitgen)),
      n_(n),
      n_x_(n_x),
      perm_(static_cast<std::size_t>(std::max<std::int64_t>(n, 1))) {
  lock_ = bitgen_.attr("lock");
  // Made before the lock is taken, so nothing but NumPy's own code runs while it is held.
  py::object empty = np().attr("empty");
  key_ = empty(qv_random::MT19937::kN, py::arg("dtype") = "uint32");
  inner_["key"] = key_;
  state_["bit_generator"] = "MT19937";
  state_["state"] = inner_;
}

// A blocking acquire would take the lock first and the GIL after it, and that GIL
// re-acquire is where the interpreter ends a thread at exit, lock and all (as it ends a
// Python thread waiting in NumPy's own draw). So the lock is only ever tried with the GIL
// held; while another thread holds it, this one waits with the GIL released and holding
// nothing, for a few microseconds at first and at most a millisecond between tries.
void StreamDraws::take_lock() {
  py::object acquire = lock_.attr("acquire");
  auto pause = std::chrono::microseconds(16);
  while (!qv::truth(acquire(false))) {
    {
      qv::ReleasedGil released;
      std::this_thread::sleep_for(pause);
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    pause = std::min(pause * 2, std::chrono::microseconds(1024));
  }
}

void StreamDraws::permutations(std::size_t count, unsigned char* flags) {
  if (count == 0) return;
  take_lock();
  try {
    // The lock is re-entrant: a finaliser on this thread that drew meanwhile would draw
    // from the state taken here, and its draw would be overwritten.
    qv::CollectorPaused paused;
    read_state();
    const auto n = static_cast<std::size_t>(n_);
    std::fill_n(flags, count * n, 0);
    for (std::size_t c = 0; c < count; ++c) {
      mt_.permutation(perm_.data(), n_);
      unsigned char* first = flags + c * n;
      for (std::int64_t i = 0; i < n_x_; ++i) first[perm_[static_cast<std::size_t>(i)]] = 1;
    }
    write_state();
  } catch (...) {
    lock_.attr("release")();
    throw;
  }
  lock_.attr("release")();
}

void StreamDraws::read_state() {
  py::dict state = bitgen_.attr("state");
  py::dict inner = state["state"];
  // NumPy's own fresh array: read as it stands, since the module's `np` may be the
  // caller's and no caller code may run while the lock is held.
  py::object key = inner["key"];
  qv::Buffer b(key, "I", qv::Access::Read);
  if (b.size() != qv_random::MT19937::kN) qv::raise(PyExc_ValueError, "unexpected MT19937 state");
  // NumPy accepts any position in a state it is given; drawing from one outside the key
  // would read past it.
  py::int_ pos(inner["pos"]);
  int overflow = 0;
  const long p = PyLong_AsLongAndOverflow(pos.ptr(), &overflow);
  if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || p < 0 || p > qv_random::MT19937::kN) {
    qv::raise(PyExc_ValueError, "unexpected MT19937 state");
  }
  mt_.load(static_cast<const std::uint32_t*>(b.data()), static_cast<int>(p));
}

void StreamDraws::write_state() {
  {
    qv::Buffer b(key_, "I", qv::Access::Write);
    if (b.size() != qv_random::MT19937::kN) qv::raise(PyExc_ValueError, "unexpected MT19937 state");
    std::memcpy(b.data(), mt_.key(), qv_random::MT19937::kN * sizeof(std::uint32_t));
  }
  inner_["pos"] = py::int_(mt_.pos());
  bitgen_.attr("state") = state_;
}

}  // namespace zov
