// The generator's draws: the shuffles come from the process-wide generator's own MT19937
// stream (legacy_random.hpp draws it bit for bit as NumPy does), borrowed with its lock
// while native code draws and handed back whenever Python code may run.
#include <cstring>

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

BorrowedStream::BorrowedStream(py::object bitgen) : bitgen_(std::move(bitgen)) { take(); }

BorrowedStream::~BorrowedStream() {
  if (lock_) {
    try {
      give_back();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("writing back the random state");
    }
  }
}

void BorrowedStream::check_signals() {
  give_back();
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  take();
}

void BorrowedStream::give_back() {
  try {
    py::object empty = np().attr("empty");
    py::object key = empty(qv_random::MT19937::kN, py::arg("dtype") = "uint32");
    {
      qv::Buffer b(key, "I", qv::Access::Write);
      if (b.size() != qv_random::MT19937::kN) {
        qv::raise(PyExc_ValueError, "unexpected MT19937 state");
      }
      std::memcpy(b.data(), mt.key(), qv_random::MT19937::kN * sizeof(std::uint32_t));
    }
    py::dict inner;
    inner["key"] = key;
    inner["pos"] = py::int_(mt.pos());
    py::dict state;
    state["bit_generator"] = "MT19937";
    state["state"] = inner;
    bitgen_.attr("state") = state;
  } catch (...) {
    release_lock();
    throw;
  }
  release_lock();
}

// The lock taken (NumPy's own draws wait for it meanwhile) and the state read.
void BorrowedStream::take() {
  py::object lock = bitgen_.attr("lock");
  qv::blocking_call(lock.attr("acquire"));
  lock_ = lock;
  g_held_lock = lock_.ptr();
  try {
    py::dict state = bitgen_.attr("state");
    py::dict inner = state["state"];
    py::object key = contiguous(inner["key"]);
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
    mt.load(static_cast<const std::uint32_t*>(b.data()), static_cast<int>(p));
  } catch (...) {
    release_lock();
    throw;
  }
}

void BorrowedStream::release_lock() {
  if (lock_) {
    py::object l = std::move(lock_);
    lock_ = py::object();
    g_held_lock = nullptr;
    l.attr("release")();
  }
}

// After a fork, in the child: the generator's lock that a test was holding in another
// thread of the parent is let go, or the child's first draw would wait for ever. NumPy's
// lock is a re-entrant one, which only its owner may release, and its owner does not go on
// in the child: it is made anew as the threading module makes its own locks anew there.
void release_lock_in_child() {
  if (g_held_lock == nullptr) return;
  py::object lock = py::reinterpret_borrow<py::object>(g_held_lock);
  g_held_lock = nullptr;
  py::object reinit = qv::optional_attr(lock, "_at_fork_reinit");
  if (reinit) {
    reinit();
  } else {
    lock.attr("release")();
  }
}
constexpr qv::Entry release_lock_in_child_entry =
    qv::entry<&release_lock_in_child>("_release_lock_in_child");

}  // namespace zov
