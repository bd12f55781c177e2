// The trees laid out for a native descent: every call flattens the public trees (so it
// always sees what callers see) into a branch-free layout and descends several rows at
// once with the GIL released, reading the sample matrix in place.
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

#include "brackwend.hpp"

namespace brackwend {

namespace {

// The trees laid out for a branch-free descent. Values are compared as order keys (below);
// every inner node holds a bound, its left child's index (the right child follows it) and
// where its feature sits in a block of keys, and a row steps to child + (bound < key): one
// compare and one add-with-carry per step. A leaf has bound 0, below every key, and names
// the node before it as its child, so it steps onto itself: a fixed number of steps per
// tree ends every row at its leaf, where the path length plus the correction for its size
// is stored. Node 0 is a placeholder, so that a leaf's child index exists. Rows are walked
// in blocks of `stride` rows stored feature-major, so a node keeps its feature as the byte
// offset of that feature's column in the block.
struct Flat {
  struct Link {
    std::uint32_t feature;  // byte offset in a key block
    std::uint32_t child;
  };
  explicit Flat(Py_ssize_t d) : stride(block_rows(d)), bound{0}, link{{0, 0}}, value{0.0} {}
  // Rows per key block. Wide rows take short blocks (64 KiB of keys stay near the core
  // while every tree walks them), but at least one group of 16 where the keys stay under
  // 256 KiB; narrow rows take up to 128.
  static Py_ssize_t block_rows(Py_ssize_t d) {
    const Py_ssize_t rows = std::clamp<Py_ssize_t>((Py_ssize_t{1} << 13) / d, 16, 128);
    return rows * d <= (Py_ssize_t{1} << 15) ? rows
                                             : std::max<Py_ssize_t>(1, (Py_ssize_t{1} << 15) / d);
  }
  // Index of the first of `count` new nodes.
  std::uint32_t add_slots(std::size_t count) {
    const auto first = static_cast<std::uint32_t>(bound.size());
    bound.resize(bound.size() + count);
    link.resize(link.size() + count);
    value.resize(value.size() + count);
    return first;
  }
  Py_ssize_t stride;
  std::vector<std::uint64_t> bound;
  std::vector<Link> link;
  std::vector<double> value;  // per node: height + c(size) at leaves
  std::vector<std::uint32_t> root;
  std::vector<std::int32_t> steps;
};

// Doubles as unsigned integers that order alike (-0.0 equals 0.0). x < t is false for a
// NaN on either side: a NaN row gets the highest key (it goes right), and so it does from
// a NaN threshold, whose bound is 0 as a leaf's. Every other key is above 0 (-inf's too),
// so bound = key(t) - 1 sends a row right exactly when its key is at least key(t).
inline std::uint64_t order_key(double x) {
  const double y = x + 0.0;  // -0.0 becomes 0.0
  std::uint64_t bits;
  std::memcpy(&bits, &y, sizeof bits);
  const std::uint64_t key = (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
  return std::isnan(x) ? std::numeric_limits<std::uint64_t>::max() : key;
}
inline std::uint64_t bound_of(double t) { return std::isnan(t) ? 0 : order_key(t) - 1; }

constexpr std::size_t kMaxFlatNodes = std::size_t{1} << 27;  // indices and offsets fit 32 bits
constexpr long long kMaxFlatDepth = 4096;

// A set of object addresses, open addressing: no allocation per node read.
class Addresses {
 public:
  // False when the address is already there.
  bool insert(PyObject* p) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_of(p);; i = (i + 1) & mask) {
      if (slots_[i] == p) return false;
      if (slots_[i] == nullptr) {
        slots_[i] = p;
        ++count_;
        return true;
      }
    }
  }
  std::size_t size() const { return count_; }

 private:
  std::size_t slot_of(PyObject* p) const {
    const auto x = reinterpret_cast<std::uintptr_t>(p) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(x >> (64 - bits_));
  }
  void grow() {
    std::vector<PyObject*> old(std::size_t{1} << ++bits_, nullptr);
    old.swap(slots_);
    count_ = 0;
    for (PyObject* p : old) {
      if (p != nullptr) insert(p);
    }
  }
  int bits_ = 10;
  std::vector<PyObject*> slots_ = std::vector<PyObject*>(std::size_t{1} << 10, nullptr);
  std::size_t count_ = 0;
};

// Lays the trees of one call out in `flat` as the descent reads them, each leaf size's
// correction computed once.
class TreeLayout {
 public:
  TreeLayout(Flat& flat, Py_ssize_t d, bool f32) : flat_(flat), d_(d), f32_(f32) {}

  // One tree; false when anything in it is not what fitting makes, so the caller takes the
  // general road, which reports it in turn. An error that reading a node raises (its own
  // code: a property, a __getattr__) goes to the caller as it is. A node met twice (a
  // subtree shared, or a cycle) is not what fitting makes either: laid out path by path it
  // could take exponentially more room than the objects themselves.
  bool add(py::handle tree) {
    const std::uint32_t root = flat_.add_slots(1);
    flat_.root.push_back(root);
    deepest_ = 0;
    stack_.clear();
    stack_.push_back({py::reinterpret_borrow<py::object>(tree), root, 0});
    // An address freed and taken again meanwhile (a caller's node type that makes its
    // children as they are read) only sends the tree down the general road.
    Addresses seen;
    while (!stack_.empty()) {
      const Pending p = std::move(stack_.back());
      stack_.pop_back();
      if (!seen.insert(p.node.ptr())) return false;
      // Reading the nodes runs Python code only if a caller made it so; check for Ctrl-C.
      if (seen.size() % 4096 == 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (!add_node(p)) return false;
    }
    flat_.steps.push_back(static_cast<std::int32_t>(deepest_));
    return true;
  }

 private:
  struct Pending {
    py::object node;
    std::uint32_t slot;
    long long depth;
  };

  // The fields a descent reads, in the order it reads them: the height on arriving, then
  // the children, then the split or the size.
  bool add_node(const Pending& p) {
    py::object height = get(p.node, names.height);
    py::object left = get(p.node, names.left);
    py::object right;
    if (!left.is_none()) right = get(p.node, names.right);
    if (left.is_none() || right.is_none()) return add_leaf(p, height);
    return add_split(p, std::move(left), std::move(right));
  }

  bool add_leaf(const Pending& p, py::handle height) {
    py::object size = get(p.node, names.size);
    long long h = 0;
    long long n = 0;
    if (!small_int(height.ptr(), -kExactDouble, kExactDouble, &h)) return false;
    if (!small_int(size.ptr(), -kExactDouble, kExactDouble, &n)) return false;
    double c = 0.0;
    if (!correction(size, n, &c)) return false;
    flat_.bound[p.slot] = 0;
    flat_.link[p.slot] = {0, p.slot - 1};
    flat_.value[p.slot] = static_cast<double>(h) + c;
    deepest_ = std::max(deepest_, p.depth);
    return true;
  }

  bool add_split(const Pending& p, py::object left, py::object right) {
    py::object feature = get(p.node, names.split_feature);
    py::object value = get(p.node, names.split_value);
    long long f = 0;
    if (!small_int(feature.ptr(), -d_, d_ - 1, &f) || !PyFloat_CheckExact(value.ptr())) {
      return false;
    }
    if (f < 0) f += d_;
    double t = PyFloat_AS_DOUBLE(value.ptr());
    if (f32_) {
      if (std::isfinite(t) && std::fabs(t) > std::numeric_limits<float>::max()) return false;
      t = static_cast<double>(static_cast<float>(t));
    }
    if (p.depth >= kMaxFlatDepth || flat_.bound.size() + 2 > kMaxFlatNodes) return false;
    flat_.bound[p.slot] = bound_of(t);
    const std::uint32_t child = flat_.add_slots(2);
    flat_.link[p.slot] = {static_cast<std::uint32_t>(f * flat_.stride * 8), child};
    stack_.push_back({std::move(right), child + 1, p.depth + 1});
    stack_.push_back({std::move(left), child, p.depth + 1});
    return true;
  }

  // c(size) of a leaf of n rows, through the module's own function; false when it gives
  // no float.
  bool correction(const py::object& size, long long n, double* out) {
    auto found = corrections_.find(n);
    if (found == corrections_.end()) {
      py::object c = qv::guard([&] { return average_path_length(size); },
                               [](const py::error_already_set&) { return py::object(); });
      if (!c || !PyFloat_Check(c.ptr())) return false;
      found = corrections_.emplace(n, PyFloat_AS_DOUBLE(c.ptr())).first;
    }
    *out = found->second;
    return true;
  }

  Flat& flat_;
  Py_ssize_t d_;
  bool f32_;
  std::unordered_map<long long, double> corrections_;
  std::vector<Pending> stack_;
  long long deepest_ = 0;
};

// Order keys of rows [b0, b0 + rows) of X, feature-major: column j at keys + j * stride.
template <typename T>
void load_keys(const Matrix& X, Py_ssize_t b0, Py_ssize_t rows, Py_ssize_t stride,
               std::uint64_t* keys) {
  // Locals: the keys are stored as integers of the width of the strides.
  const char* const first = X.data + b0 * X.s0;
  const Py_ssize_t s0 = X.s0;
  const Py_ssize_t s1 = X.s1;
  const Py_ssize_t d = X.d;
  for (Py_ssize_t j = 0; j < d; ++j) {
    std::uint64_t* column = keys + j * stride;
    const char* at = first + j * s1;
    for (Py_ssize_t r = 0; r < rows; ++r, at += s0) {
      T v;
      std::memcpy(&v, at, sizeof v);
      column[r] = order_key(static_cast<double>(v));
    }
  }
}

// Walks rows [r, rows) of a key block through one tree, G rows at a time so that their
// dependent loads overlap, adding each row's path length to its sum; returns the first
// row left for a narrower group.
template <Py_ssize_t G>
Py_ssize_t walk(const Flat& flat, std::size_t tree, const std::uint64_t* keys, Py_ssize_t r,
                Py_ssize_t rows, double* sums) {
  const std::uint64_t* bound = flat.bound.data();
  const Flat::Link* link = flat.link.data();
  const double* value = flat.value.data();
  const std::size_t root = flat.root[tree];
  const std::int32_t steps = flat.steps[tree];
  for (; r + G <= rows; r += G) {
    std::size_t at[G];
    const char* column = reinterpret_cast<const char*>(keys + r);
    for (Py_ssize_t g = 0; g < G; ++g) at[g] = root;
    for (std::int32_t s = 0; s < steps; ++s) {
      // Opaque to the optimiser, so that it keeps one column register and folds each row's
      // offset into the load, instead of one register per row that no longer fit.
      asm("" : "+r"(column));
      for (Py_ssize_t g = 0; g < G; ++g) {
        const Flat::Link l = link[at[g]];
        std::uint64_t key;
        std::memcpy(&key, column + l.feature + g * 8, sizeof key);
        at[g] = std::size_t{l.child} + (bound[at[g]] < key);
      }
    }
    for (Py_ssize_t g = 0; g < G; ++g) sums[r + g] += value[at[g]];
  }
  return r;
}

// sums[r] += path length of row r in each tree, trees in order, for rows [r0, r1). A block
// of rows is turned into order keys once and then walked by every tree while it sits in
// cache.
template <typename T>
void descend(const Matrix& X, Py_ssize_t r0, Py_ssize_t r1, const Flat& flat, double* sums) {
  const Py_ssize_t stride = flat.stride;
  std::vector<std::uint64_t> keys(static_cast<std::size_t>(stride * X.d));
  for (Py_ssize_t b0 = r0; b0 < r1; b0 += stride) {
    const Py_ssize_t rows = std::min(r1, b0 + stride) - b0;
    load_keys<T>(X, b0, rows, stride, keys.data());
    double* block = sums + b0;
    for (std::size_t t = 0; t < flat.root.size(); ++t) {
      Py_ssize_t r = walk<16>(flat, t, keys.data(), 0, rows, block);
      r = walk<8>(flat, t, keys.data(), r, rows, block);
      walk<1>(flat, t, keys.data(), r, rows, block);
    }
  }
}

// Path-length sums of every row of X over the flattened trees, with the GIL released.
// NumPy's empty array, zeroed here: NumPy lets go of the GIL to zero a large array
// itself, and a daemon thread taking it back inside our frames at exit would abort.
py::object native_sums(const Matrix& X, const Flat& flat) {
  py::object sums = py::handle(g_empty)(X.n);
  qv::Buffer out(sums, "d", qv::Access::Write);
  auto* s = static_cast<double*>(out.data());
  with_type(X.elem, [&](auto type) {
    using T = typename decltype(type)::type;
    qv::native_chunks(static_cast<std::size_t>(X.n), 2048, [&](std::size_t a, std::size_t b) {
      std::fill(s + a, s + b, 0.0);
      descend<T>(X, static_cast<Py_ssize_t>(a), static_cast<Py_ssize_t>(b), flat, s);
    });
  });
  return sums;
}

}  // namespace

py::object laid_out_sums(const Matrix& X, PyObject* const* trees, Py_ssize_t count) {
  Flat flat(X.d);
  TreeLayout layout(flat, X.d, X.elem == Elem::F32);
  // No row reads any node: neither may the layout.
  for (Py_ssize_t t = 0; X.n > 0 && t < count; ++t) {
    if (!layout.add(trees[t])) return py::object();
  }
  return native_sums(X, flat);
}

}  // namespace brackwend
