// The generator's draws: the shuffles come from the process-wide generator's own MT19937
// stream (legacy_random.hpp draws it bit for bit as NumPy does), taken from the bit
// generator's memory under its lock for a slice of draws at a time and written back before
// the lock is let go.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "zov.hpp"

namespace zov {

namespace {

constexpr int kN = qv_random::MT19937::kN;

// NumPy's bitgen_t (numpy/random/bitgen.h), which its bit generators hand out in a capsule:
// the state their draws take, then the draws' functions.
struct BitGen {
  void* state;
  std::uint64_t (*next_uint64)(void*);
  std::uint32_t (*next_uint32)(void*);
  double (*next_double)(void*);
  std::uint64_t (*next_raw)(void*);
};

// Where the bit generator keeps its state, as its capsule says: null without one.
MtState* state_memory(py::handle bitgen) {
  py::object capsule = qv::optional_attr(bitgen, "capsule");
  if (!capsule || !PyCapsule_IsValid(capsule.ptr(), "BitGenerator")) return nullptr;
  auto* bg = static_cast<BitGen*>(PyCapsule_GetPointer(capsule.ptr(), "BitGenerator"));
  return bg != nullptr ? static_cast<MtState*>(bg->state) : nullptr;
}

// A blocking acquire would take the lock first and the GIL after it, and that GIL
// re-acquire is where the interpreter ends a thread at exit, lock and all (as it ends a
// Python thread waiting in NumPy's own draw). So the lock is only ever tried with the GIL
// held; while another thread holds it, this one waits with the GIL released and holding
// nothing, for a few microseconds at first and at most a millisecond between tries.
void take_lock(py::handle acquire) {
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

// Whether the bit generator's memory holds its state as MtState: two copies of it taken
// under the generator's lock match what NumPy's own `state` reports between them. That is
// asked with the lock free, as NumPy takes it itself and may let go of the GIL meanwhile
// (its new key array is allocated so). Copies that differ are another thread's draw in
// between: a few tries, then the stream is left to NumPy's own draws.
bool state_in_memory(py::handle bitgen, const MtState* memory) {
  py::object lock = bitgen.attr("lock");
  py::object acquire = lock.attr("acquire"), release = lock.attr("release");
  const auto copy = [&] {
    MtState c;
    take_lock(acquire);
    std::memcpy(&c, memory, sizeof c);
    release();
    return c;
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    const MtState before = copy();
    py::dict state = bitgen.attr("state");
    const MtState after = copy();
    if (std::memcmp(&before, &after, sizeof before) != 0) continue;
    py::dict inner = state["state"];
    py::object key = inner["key"];
    qv::Buffer b(key, "I", qv::Access::Read);
    const long pos = PyLong_AsLong(py::int_(inner["pos"]).ptr());
    if (pos == -1 && PyErr_Occurred()) throw py::error_already_set();
    return b.size() == kN && std::memcmp(b.data(), before.key, sizeof before.key) == 0 &&
           pos == before.pos;
  }
  return false;
}

}  // namespace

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
  const MtState* memory = state_memory(bitgen);
  if (memory == nullptr || !state_in_memory(bitgen, memory)) return py::object();
  return bitgen;
}

StreamDraws::StreamDraws(py::object bitgen, std::int64_t n, std::int64_t n_x)
    : bitgen_(std::move(bitgen)),
      state_(state_memory(bitgen_)),
      n_(n),
      n_x_(n_x),
      perm_(static_cast<std::size_t>(std::max<std::int64_t>(n, 1))) {
  if (state_ == nullptr) qv::raise(PyExc_ValueError, "unexpected MT19937 state");
  py::object lock = bitgen_.attr("lock");
  acquire_ = lock.attr("acquire");
  release_ = lock.attr("release");
}

void StreamDraws::permutations(std::size_t count, unsigned char* flags) {
  if (count == 0) return;
  take_lock(acquire_);
  // Until the release: the state copied out, the draws and the state copied back, in this
  // thread's own memory and the generator's, with no Python call. So no finaliser on this
  // thread (the lock is re-entrant) draws from the state taken here either.
  const int pos = state_->pos;
  // NumPy accepts any position in a state it is given; drawing from one outside the key
  // would read past it.
  if (pos < 0 || pos > kN) {
    release_();
    qv::raise(PyExc_ValueError, "unexpected MT19937 state");
  }
  mt_.load(state_->key, pos);
  const auto n = static_cast<std::size_t>(n_);
  std::fill_n(flags, count * n, 0);
  for (std::size_t c = 0; c < count; ++c) {
    mt_.permutation(perm_.data(), n_);
    unsigned char* first = flags + c * n;
    for (std::int64_t i = 0; i < n_x_; ++i) first[perm_[static_cast<std::size_t>(i)]] = 1;
  }
  std::memcpy(state_->key, mt_.key(), sizeof state_->key);
  state_->pos = mt_.pos();
  release_();
}

}  // namespace zov
