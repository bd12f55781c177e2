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
// process-wide generator's own state, exactly as NumPy draws them; the state is handed back
// whenever Python code may run (signal handlers between blocks) and at the end, and the
// generator's lock that the test holds meanwhile is released in a child forked meanwhile.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <quorvel/core.hpp>
#include <type_traits>
#include <vector>

#include "legacy_random.hpp"

namespace {

// ---------------------------------------------------------------- module state (load)

// NumPy's own types, to tell its arrays, scalars and generators from others.
PyObject* g_ndarray = nullptr;
PyObject* g_float32 = nullptr;
PyObject* g_float64 = nullptr;
PyObject* g_floating = nullptr;
PyObject* g_random_state = nullptr;
PyObject* g_mt19937 = nullptr;
// The process-wide generator's lock while this module holds it (borrowed from the holder):
// a child forked meanwhile releases it, since the thread that holds it does not go on there.
PyObject* g_held_lock = nullptr;
// Our own functions, to tell when a caller replaced one.
PyObject* g_fn_cosine_kernel = nullptr;
PyObject* g_fn_zov_sq = nullptr;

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

// NumPy's float32: the default element type of the kernel and the membership vectors.
py::object float32() { return py::reinterpret_borrow<py::object>(g_float32); }

using qv::steal;
py::object np() { return qv::global("np"); }

// ---------------------------------------------------------------- native arrays

enum class Elem { None, F32, F64 };

// The float element type of an exact ndarray of `ndim` dimensions, or None.
Elem float_kind(py::handle a, int ndim) {
  if (Py_TYPE(a.ptr()) != reinterpret_cast<PyTypeObject*>(g_ndarray)) return Elem::None;
  if (a.attr("ndim").cast<int>() != ndim) return Elem::None;
  py::object dtype = a.attr("dtype");
  if (dtype.equal(py::handle(g_float64))) return Elem::F64;
  if (dtype.equal(py::handle(g_float32))) return Elem::F32;
  return Elem::None;
}

py::object contiguous(py::handle a) {
  py::object ascontiguous = np().attr("ascontiguousarray");
  return ascontiguous(a);
}

// A float vector as doubles.
std::vector<double> as_doubles(py::handle a, Elem e) {
  py::object c = contiguous(a);
  qv::Buffer b(c, e == Elem::F32 ? "f" : "d", qv::Access::Read);
  std::vector<double> out(static_cast<std::size_t>(b.size()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = e == Elem::F32 ? static_cast<const float*>(b.data())[i]
                            : static_cast<const double*>(b.data())[i];
  }
  return out;
}

// ---------------------------------------------------------------- the statistic

// The kernel sums of one labelling, in 64-bit.
struct Sums {
  double sum_x, sum_y, sum_xy, diag_x, diag_y;
};

// The unbiased squared discrepancy from the kernel sums, as the terms apply for the set
// sizes; `applied` false when none does.
double combine(const Sums& s, long long n_x, long long n_y, bool* applied) {
  double v = 0.0;
  *applied = false;
  const long long denom_x = n_x * (n_x - 1);
  const long long denom_y = n_y * (n_y - 1);
  if (denom_x > 0) {
    v += (s.sum_x - s.diag_x) / static_cast<double>(denom_x);
    *applied = true;
  }
  if (denom_y > 0) {
    v += (s.sum_y - s.diag_y) / static_cast<double>(denom_y);
    *applied = true;
  }
  if (n_x > 0 && n_y > 0) {
    v -= (2.0 * s.sum_xy) / static_cast<double>(n_x * n_y);
    *applied = true;
  }
  return v;
}

// The statistic as callers receive it: the host float 0.0 when no term applies or the
// value is negative, else a NumPy scalar of the element type the sums were taken in.
py::object statistic_object(double v, bool applied, bool wide) {
  if (!applied || v < 0) return py::float_(0.0);
  return py::reinterpret_borrow<py::object>(wide ? g_float64 : g_float32)(v);
}

// Its square root as the test compares it: rounded to the element type first.
double root_of(double v, bool applied, bool wide) {
  if (!applied || v < 0) return 0.0;
  if (wide) return std::sqrt(v);
  return static_cast<double>(std::sqrt(static_cast<float>(v)));
}

// Scores a block of labellings at a time, each given by the flags of its first set (one
// byte per row, 0 or 1). Labelling needs no GIL and neither does scoring.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::size_t block() const = 0;
  virtual void label(std::size_t p, const unsigned char* flags) = 0;
  virtual void score(std::size_t count, Sums* out) = 0;
};

// The two loops that carry the permutation test, built for wider vectors too and chosen by
// the processor at load. They only add, elementwise, so every build rounds alike.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZOV_WIDER_VECTORS __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define ZOV_WIDER_VECTORS
#endif

constexpr Py_ssize_t kBand = 8;  // doubles in a band of columns
// A band as one vector value (a register or two where the processor has them), kept in
// arrays of doubles.
typedef double Band
    __attribute__((vector_size(kBand * sizeof(double)), aligned(sizeof(double)), may_alias));

// table[s] = the sum of rows[b] over the bits b set in s, for every s below 2^bits; each
// row and each entry a band wide.
ZOV_WIDER_VECTORS void build_table(Band* __restrict table, const Band* __restrict rows, int bits) {
  table[0] = Band{};
  for (int b = 0; b < bits; ++b) {
    const Py_ssize_t half = Py_ssize_t{1} << b;
    const Band row = rows[b];
    for (Py_ssize_t s = 0; s < half; ++s) table[half + s] = table[s] + row;
  }
}

// acc[p] += tables[t][masks[p][t]] for t below Tile, in that order, for every p below
// `count`: Tile tables of 2^Bits bands each, and Tile mask bytes per labelling.
template <int Bits, int Tile>
[[gnu::always_inline]] inline void add_tiles(Band* __restrict acc, const Band* __restrict tables,
                                             const unsigned char* __restrict masks,
                                             std::size_t count) {
  static_assert(Tile % 8 == 0);
  for (std::size_t p = 0; p < count; ++p) {
    const unsigned char* m = masks + p * Tile;
    Band v = acc[p];
#pragma GCC unroll 16
    for (int t = 0; t < Tile; t += 8) {
      if constexpr (std::endian::native == std::endian::little) {
        // Eight masks in one load: the load ports are the loop's bottleneck.
        std::uint64_t word;
        std::memcpy(&word, m + t, 8);
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) v += tables[((t + k) << Bits) + ((word >> (8 * k)) & 0xff)];
      } else {
        for (int k = 0; k < 8; ++k) v += tables[((t + k) << Bits) + m[t + k]];
      }
    }
    acc[p] = v;
  }
}

// The two shapes GroupedRows uses.
ZOV_WIDER_VECTORS void add_lookups(Band* __restrict acc, const Band* __restrict tables,
                                   const unsigned char* __restrict masks, int bits, int tiles,
                                   std::size_t count) {
  if (bits == 6 && tiles == 8) {
    add_tiles<6, 8>(acc, tables, masks, count);
  } else {
    add_tiles<4, 16>(acc, tables, masks, count);
  }
}

// Kernel sums from the normalised rows: for a set A, the sum over A x A of K is |sum of A's
// rows|^2, and its diagonal the sum of the rows' squared norms. The set that holds row 0 is
// summed directly and the other one is the total minus it, whichever of the two is the
// first set: a labelling and its mirror (the same sets, named the other way round) then
// take the same arithmetic and score alike to the last bit.
//
// The rows are summed in groups of `bits` rows: a table of the sums of every subset of a
// group, a band of columns wide, turns a labelling's share of the group into one lookup,
// and each table serves every labelling of the block while it sits in cache. A given set
// is summed in the same order whatever labelling names it, so a shuffle that reproduces
// the true split ties with it exactly.
template <typename T>
class GroupedRows final : public Engine {
 public:
  GroupedRows(const T* rows, Py_ssize_t n, Py_ssize_t d, std::size_t block)
      : rows_(rows),
        n_(n),
        d_(d),
        block_(block),
        // Tables of 64 sums pay for themselves over a few dozen labellings; a tile of
        // tables (32 KiB, or 16 KiB of 16-entry ones) stays in the first-level cache while
        // each labelling's sum stays in registers across it.
        bits_(block >= 64 ? 6 : 4),
        tile_(bits_ == 6 ? 8 : 16),
        total_(static_cast<std::size_t>(d), 0.0),
        sq_(static_cast<std::size_t>(n), 0.0),
        diag_(block),
        flip_(block),
        acc_(block * kBand),
        table_(static_cast<std::size_t>(tile_ << bits_) * kBand),
        self_(block),
        other_(block),
        cross_(block) {
    groups_ = (n + bits_ - 1) / bits_;
    groups_ = (groups_ + tile_ - 1) / tile_ * tile_;  // padded groups keep mask 0
    masks_.assign(static_cast<std::size_t>(groups_) * block, 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
      const T* r = rows + i * d;
      double q = 0.0;
      for (Py_ssize_t j = 0; j < d; ++j) {
        const double x = static_cast<double>(r[j]);
        total_[j] += x;
        q += x * x;
      }
      sq_[i] = q;
      sq_total_ += q;
    }
  }

  std::size_t block() const override { return block_; }

  void label(std::size_t p, const unsigned char* flags) override {
    // The set that holds row 0, whether it is the first set or the second.
    const unsigned char flip = n_ > 0 && flags[0] == 0 ? 1 : 0;
    flip_[p] = flip;
    // In row order, so the same set always gives the same sum.
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    Py_ssize_t i = 0;
    for (; i + 4 <= n_; i += 4) {
      for (int k = 0; k < 4; ++k) {
        part[k] += sq_[i + k] * static_cast<double>(flags[i + k] ^ flip);
      }
    }
    for (; i < n_; ++i) part[0] += sq_[i] * static_cast<double>(flags[i] ^ flip);
    diag_[p] = (part[0] + part[1]) + (part[2] + part[3]);
    // Layout [tile of groups][labelling][group in the tile].
    unsigned char* base = masks_.data() + p * static_cast<std::size_t>(tile_);
    const auto step = static_cast<Py_ssize_t>(block_) * tile_;
    auto at = [&](Py_ssize_t g) -> unsigned char& { return base[g / tile_ * step + g % tile_]; };
    Py_ssize_t g = 0;
    if constexpr (std::endian::native == std::endian::little) {
      // A group's 0/1 bytes into the bits of one byte, its first row in the lowest bit.
      const std::uint64_t keep = (std::uint64_t{1} << (8 * bits_)) - 1;
      const std::uint64_t flips = flip * 0x0101010101010101ULL;
      for (; g * bits_ + 8 <= n_; ++g) {
        std::uint64_t v;
        std::memcpy(&v, flags + g * bits_, 8);
        at(g) = static_cast<unsigned char>((((v ^ flips) & keep) * 0x0102040810204080ULL) >> 56);
      }
    }
    for (; g * bits_ < n_; ++g) {
      unsigned mask = 0;
      for (int b = 0; b < bits_ && g * bits_ + b < n_; ++b) {
        mask |= static_cast<unsigned>(flags[g * bits_ + b] ^ flip) << b;
      }
      at(g) = static_cast<unsigned char>(mask);
    }
  }

  void score(std::size_t count, Sums* out) override {
    std::fill_n(self_.begin(), count, 0.0);
    std::fill_n(other_.begin(), count, 0.0);
    std::fill_n(cross_.begin(), count, 0.0);
    const Py_ssize_t stride = Py_ssize_t{1} << bits_;
    Band* acc = reinterpret_cast<Band*>(acc_.data());
    Band* tables = reinterpret_cast<Band*>(table_.data());
    Band rows[kMaxBits];
    for (Py_ssize_t c0 = 0; c0 < d_; c0 += kBand) {
      const Py_ssize_t w = std::min(kBand, d_ - c0);
      std::fill_n(acc, count, Band{});
      for (Py_ssize_t g0 = 0; g0 < groups_; g0 += tile_) {
        for (int t = 0; t < tile_; ++t) {
          // The group's rows over the band; rows and columns past the ends count as zeros.
          const Py_ssize_t g = g0 + t;
          for (int b = 0; b < bits_; ++b) {
            const Py_ssize_t i = g * bits_ + b;
            for (Py_ssize_t j = 0; j < kBand; ++j) {
              rows[b][j] = i < n_ && j < w ? static_cast<double>(rows_[i * d_ + c0 + j]) : 0.0;
            }
          }
          build_table(tables + t * stride, rows, bits_);
        }
        add_lookups(acc, tables, masks_.data() + g0 * static_cast<Py_ssize_t>(block_), bits_, tile_,
                    count);
      }
      for (std::size_t p = 0; p < count; ++p) {
        const Band& a = acc[p];
        double self = self_[p];
        double other = other_[p];
        double cross = cross_[p];
        for (Py_ssize_t j = 0; j < w; ++j) {
          const double o = total_[c0 + j] - a[j];
          self += a[j] * a[j];
          other += o * o;
          cross += a[j] * o;
        }
        self_[p] = self;
        other_[p] = other;
        cross_[p] = cross;
      }
    }
    for (std::size_t p = 0; p < count; ++p) {
      const double other_diag = sq_total_ - diag_[p];
      out[p] = flip_[p] != 0 ? Sums{other_[p], self_[p], cross_[p], other_diag, diag_[p]}
                             : Sums{self_[p], other_[p], cross_[p], diag_[p], other_diag};
    }
  }

 private:
  static constexpr int kMaxBits = 6;

  const T* rows_;
  Py_ssize_t n_, d_;
  std::size_t block_;
  int bits_, tile_;
  Py_ssize_t groups_ = 0;
  std::vector<double> total_;  // sum of every row
  std::vector<double> sq_;     // squared norm of each row
  double sq_total_ = 0.0;
  // [tile of groups][labelling][group in the tile]: the group's rows in the set that holds
  // row 0.
  std::vector<unsigned char> masks_;
  std::vector<double> diag_;         // of the set that holds row 0
  std::vector<unsigned char> flip_;  // 1 where that set is the second set
  std::vector<double> acc_;          // [labelling][band]: that set's sum over the band
  std::vector<double> table_;
  std::vector<double> self_, other_, cross_;
};

// A row's sums against two weight vectors, each in column order.
template <typename T>
inline void weighted_row(const T* row, Py_ssize_t n, const double* wa, const double* wb, double* a,
                         double* b) {
  double sa = 0.0;
  double sb = 0.0;
  for (Py_ssize_t j = 0; j < n; ++j) {
    const double k = static_cast<double>(row[j]);
    sa += k * wa[j];
    sb += k * wb[j];
  }
  *a = sa;
  *b = sb;
}

// Kernel sums from a precomputed square matrix: one pass over its rows gives every row's
// sums over the columns of either set, each summed directly. Sets are named by the one
// that holds row 0, as for the grouped rows; and when the matrix is symmetric (as a
// kernel is) the cross sum is always taken over that set's rows, so a labelling and its
// mirror score alike to the last bit. A matrix that is not symmetric keeps the sum over
// the first set's rows that the statistic names.
template <typename T>
class MatrixEngine final : public Engine {
 public:
  MatrixEngine(const T* data, Py_ssize_t size, std::size_t block)
      : K(data),
        n(size),
        block_(block),
        diag(static_cast<std::size_t>(size)),
        in_a(static_cast<std::size_t>(size)),
        in_b(static_cast<std::size_t>(size)),
        flags_(block * static_cast<std::size_t>(size)) {
    for (Py_ssize_t i = 0; i < n; ++i) diag[i] = static_cast<double>(K[i * n + i]);
  }

  // False when an entry is not finite; the caller refuses such a matrix.
  bool finite() const {
    for (Py_ssize_t i = 0; i < n * n; ++i) {
      if (!std::isfinite(static_cast<double>(K[i]))) return false;
    }
    return true;
  }

  void find_symmetry() {
    symmetric = true;
    for (Py_ssize_t i = 0; i < n && symmetric; ++i) {
      for (Py_ssize_t j = 0; j < i; ++j) {
        if (K[i * n + j] != K[j * n + i]) {
          symmetric = false;
          break;
        }
      }
    }
  }

  std::size_t block() const override { return block_; }

  void label(std::size_t p, const unsigned char* flags) override {
    std::memcpy(flags_.data() + p * static_cast<std::size_t>(n), flags,
                static_cast<std::size_t>(n));
  }

  void score(std::size_t count, Sums* out) override {
    for (std::size_t p = 0; p < count; ++p) {
      out[p] = sums(flags_.data() + p * static_cast<std::size_t>(n));
    }
  }

 private:
  Sums sums(const unsigned char* first) {
    // A: the set that holds row 0; B: the other one.
    const unsigned char flip = n > 0 && first[0] == 0 ? 1 : 0;
    for (Py_ssize_t j = 0; j < n; ++j) {
      const bool a = (first[j] ^ flip) != 0;
      in_a[j] = a ? 1.0 : 0.0;
      in_b[j] = a ? 0.0 : 1.0;
    }
    double aa = 0.0, ab = 0.0, ba = 0.0, bb = 0.0, diag_a = 0.0, diag_b = 0.0;
    const double* ma = in_a.data();
    const double* mb = in_b.data();
    for (Py_ssize_t i = 0; i < n; ++i) {
      double to_a = 0.0;
      double to_b = 0.0;
      weighted_row(K + i * n, n, ma, mb, &to_a, &to_b);
      if (ma[i] != 0.0) {
        aa += to_a;
        ab += to_b;
        diag_a += diag[i];
      } else {
        ba += to_a;
        bb += to_b;
        diag_b += diag[i];
      }
    }
    if (flip == 0) return Sums{aa, bb, ab, diag_a, diag_b};
    return Sums{bb, aa, symmetric ? ab : ba, diag_b, diag_a};
  }

  const T* K;
  Py_ssize_t n;
  std::size_t block_;
  bool symmetric = false;
  std::vector<double> diag;
  std::vector<double> in_a, in_b;     // 1.0 for the rows of the set, else 0.0
  std::vector<unsigned char> flags_;  // [labelling][row]
};

// ---------------------------------------------------------------- public building blocks

// How a refusal names a row of the matrix being normalised: the pooled matrix of the test
// names the set and the row's index in it (as the caller passed it, before subsampling).
struct RowNames {
  long long n_x = -1;  // -1: the rows are named by their own index
  py::object x_index, y_index;

  py::str operator()(Py_ssize_t i) const {
    if (n_x < 0) return py::str("row {}").format(i);
    const bool in_x = i < n_x;
    const py::object& index = in_x ? x_index : y_index;
    py::object j = py::int_(in_x ? i : i - n_x);
    if (index) j = index[j];
    return py::str(in_x ? "X[{}]" : "Y[{}]").format(j);
  }
};

// Row norms in the input's precision, and the rows whose norm is not a finite positive
// number. An overflow is no news to the caller: such a row is measured again below.
py::object norms_of(py::handle numpy, py::handle Z, std::vector<Py_ssize_t>* bad) {
  py::object norm = numpy.attr("linalg").attr("norm");
  py::object errstate = numpy.attr("errstate");
  py::object norms = qv::with_block(errstate(py::arg("over") = "ignore"), [&](py::handle) {
    return norm(Z, py::arg("axis") = 1, py::arg("keepdims") = true);
  });
  py::object ascontiguous = numpy.attr("ascontiguousarray");
  py::object flat = ascontiguous(norms, py::arg("dtype") = py::handle(g_float64));
  qv::Buffer b(flat, "d", qv::Access::Read);
  const auto* v = static_cast<const double*>(b.data());
  bad->clear();
  for (Py_ssize_t i = 0; i < b.size(); ++i) {
    if (!std::isfinite(v[i]) || v[i] == 0.0) bad->push_back(i);
  }
  return norms;
}

// Rows divided by their norms in the input's precision, then converted: the cosine kernel
// is undefined for a row of norm 0 or one holding NaN or infinity, and NumPy would fill
// its row and column with NaN, which the test would report as maximally significant.
//
// A finite row whose sum of squares leaves the element type's range (values near 2e19 in
// float32, or so small that their squares vanish) has a direction all the same: such a row
// is first scaled by a power of two, which changes only its exponents, so it is measured
// without overflow while every other row is divided exactly as NumPy divides it.
py::object normalised_rows(py::object Z, py::object dtype, const RowNames& names) {
  py::object numpy = np();
  std::vector<Py_ssize_t> bad;
  py::object norms = norms_of(numpy, Z, &bad);
  if (!bad.empty()) {
    py::object array = numpy.attr("array");
    py::object abs = numpy.attr("abs");
    py::object max = numpy.attr("max");
    py::object zeros = numpy.attr("zeros");
    py::object ldexp = numpy.attr("ldexp");
    py::object ascontiguous = numpy.attr("ascontiguousarray");
    Z = array(Z);  // a copy: the caller's rows stay as they are
    py::object peaks = ascontiguous(max(abs(Z), py::arg("axis") = 1, py::arg("initial") = 0.0),
                                    py::arg("dtype") = py::handle(g_float64));
    qv::Buffer pb(peaks, "d", qv::Access::Read);
    const auto* peak = static_cast<const double*>(pb.data());
    py::object shifts = zeros(py::make_tuple(pb.size(), 1), py::arg("dtype") = "intc");
    {
      qv::Buffer sb(shifts, "i", qv::Access::Write);
      auto* shift = static_cast<int*>(sb.data());
      for (const Py_ssize_t i : bad) {
        const double m = i < pb.size() && i < sb.size() ? peak[i] : 0.0;
        if (!std::isfinite(m)) {
          qv::raise(PyExc_ValueError,
                    py::str("{} holds NaN or infinity; its cosine similarities are undefined")
                        .format(names(i)));
        }
        if (m == 0.0) {
          qv::raise(PyExc_ValueError,
                    py::str("{} has a zero norm; its cosine similarities are undefined")
                        .format(names(i)));
        }
        shift[i] = -std::ilogb(m);
      }
    }
    Z = ldexp(Z, shifts);
    norms = norms_of(numpy, Z, &bad);
    if (!bad.empty()) {
      qv::raise(PyExc_ValueError,
                py::str("{} has no norm that its element type can hold; its cosine similarities "
                        "are undefined")
                    .format(names(bad.front())));
    }
  }
  py::object divided = steal(PyNumber_TrueDivide(Z.ptr(), norms.ptr()));
  py::object astype = divided.attr("astype");
  return astype(dtype);
}

py::object cosine_kernel(py::object Z, py::object dtype) {
  py::object rows = normalised_rows(Z, dtype, RowNames{});
  return steal(PyNumber_MatrixMultiply(rows.ptr(), rows.attr("T").ptr()));
}
constexpr qv::Entry cosine_kernel_entry = qv::entry<&cosine_kernel>(
    "cosine_kernel", [] { return qv::Params{qv::arg("Z"), qv::arg("dtype", float32())}; },
    "cosine_kernel(Z, dtype=np.float32)\n\n"
    "Cosine-similarity kernel matrix of the rows of Z.\n\n"
    "Z: two-dimensional array of N samples (rows). Each row is divided by its Euclidean\n"
    "norm in Z's own precision, converted to dtype, and multiplied by the transpose.\n"
    "Returns the N x N matrix K of element type dtype, K[i, j] the cosine similarity of\n"
    "rows i and j. A row of norm zero, or one holding NaN or infinity, raises ValueError.");

// The squared discrepancy as written, through NumPy in the arrays' own types.
py::object zov_sq_generic(py::object K, py::object lab_x, py::object n_x, py::object lab_y,
                          py::object n_y) {
  py::object numpy = np();
  py::object diag_fn = numpy.attr("diag");
  py::object sum_fn = numpy.attr("sum");
  py::object K_labx = steal(PyNumber_MatrixMultiply(K.ptr(), lab_x.ptr()));
  py::object sum_x = steal(PyNumber_MatrixMultiply(lab_x.ptr(), K_labx.ptr()));
  py::object diag_x = sum_fn(steal(PyNumber_Multiply(diag_fn(K).ptr(), lab_x.ptr())));
  py::object K_laby = steal(PyNumber_MatrixMultiply(K.ptr(), lab_y.ptr()));
  py::object sum_y = steal(PyNumber_MatrixMultiply(lab_y.ptr(), K_laby.ptr()));
  py::object diag_y = sum_fn(steal(PyNumber_Multiply(diag_fn(K).ptr(), lab_y.ptr())));
  py::object sum_xy = steal(PyNumber_MatrixMultiply(lab_x.ptr(), K_laby.ptr()));
  py::object sum_x_ij = steal(PyNumber_Subtract(sum_x.ptr(), diag_x.ptr()));
  py::object sum_y_ij = steal(PyNumber_Subtract(sum_y.ptr(), diag_y.ptr()));
  py::int_ one(1);
  py::int_ zero(0);
  py::object denom_x =
      steal(PyNumber_Multiply(n_x.ptr(), steal(PyNumber_Subtract(n_x.ptr(), one.ptr())).ptr()));
  py::object denom_y =
      steal(PyNumber_Multiply(n_y.ptr(), steal(PyNumber_Subtract(n_y.ptr(), one.ptr())).ptr()));
  py::object zov_sq = py::float_(0.0);
  if (qv::compare_items(denom_x, zero, Py_GT)) {
    zov_sq = steal(PyNumber_InPlaceAdd(
        zov_sq.ptr(), steal(PyNumber_TrueDivide(sum_x_ij.ptr(), denom_x.ptr())).ptr()));
  }
  if (qv::compare_items(denom_y, zero, Py_GT)) {
    zov_sq = steal(PyNumber_InPlaceAdd(
        zov_sq.ptr(), steal(PyNumber_TrueDivide(sum_y_ij.ptr(), denom_y.ptr())).ptr()));
  }
  if (qv::compare_items(n_x, zero, Py_GT) && qv::compare_items(n_y, zero, Py_GT)) {
    py::object twice = steal(PyNumber_Multiply(py::int_(2).ptr(), sum_xy.ptr()));
    py::object sizes = steal(PyNumber_Multiply(n_x.ptr(), n_y.ptr()));
    zov_sq = steal(PyNumber_InPlaceSubtract(
        zov_sq.ptr(), steal(PyNumber_TrueDivide(twice.ptr(), sizes.ptr())).ptr()));
  }
  if (qv::compare_items(zov_sq, zero, Py_LT)) zov_sq = py::float_(0.0);
  return zov_sq;
}

bool small_size(py::handle v, long long* out) {
  if (!PyLong_CheckExact(v.ptr())) return false;
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || x < -(1LL << 31) || x > (1LL << 31)) return false;
  *out = x;
  return true;
}

// K (N x N) and two length-N vectors, all float32 or float64: the native road.
bool native_shapes(py::handle K, py::handle a, py::handle b, Elem* ek, Elem* ea, Elem* eb) {
  *ek = float_kind(K, 2);
  *ea = float_kind(a, 1);
  *eb = float_kind(b, 1);
  if (*ek == Elem::None || *ea == Elem::None || *eb == Elem::None) return false;
  py::tuple ks = K.attr("shape");
  const auto n = ks[0].cast<Py_ssize_t>();
  return ks[1].cast<Py_ssize_t>() == n && py::len(a) == static_cast<std::size_t>(n) &&
         py::len(b) == static_cast<std::size_t>(n);
}

template <typename T>
Sums weighted_sums(const T* K, Py_ssize_t n, const std::vector<double>& wx,
                   const std::vector<double>& wy) {
  Sums s{0, 0, 0, 0, 0};
  for (Py_ssize_t i = 0; i < n; ++i) {
    const T* row = K + i * n;
    double rx = 0.0;
    double ry = 0.0;
    weighted_row(row, n, wx.data(), wy.data(), &rx, &ry);
    s.sum_x += wx[i] * rx;
    s.sum_y += wy[i] * ry;
    s.sum_xy += wx[i] * ry;
    s.diag_x += static_cast<double>(row[i]) * wx[i];
    s.diag_y += static_cast<double>(row[i]) * wy[i];
  }
  return s;
}

py::object zov_sq_from_labels(py::object K, py::object lab_x, py::object n_x, py::object lab_y,
                              py::object n_y) {
  Elem ek, ea, eb;
  long long nx = 0;
  long long ny = 0;
  if (!native_shapes(K, lab_x, lab_y, &ek, &ea, &eb) || !small_size(n_x, &nx) ||
      !small_size(n_y, &ny)) {
    return zov_sq_generic(K, lab_x, n_x, lab_y, n_y);
  }
  const std::vector<double> wx = as_doubles(lab_x, ea);
  const std::vector<double> wy = as_doubles(lab_y, eb);
  py::object kc = contiguous(K);
  std::optional<Sums> s;
  {
    qv::Buffer kb(kc, ek == Elem::F32 ? "f" : "d", qv::Access::Read);
    // Sizes come from the buffers read: a replaced `np` may have handed back other arrays.
    const Py_ssize_t n = kb.ndim() == 2 ? kb.shape(0) : -1;
    const auto len = static_cast<std::size_t>(n);
    if (n >= 0 && kb.shape(1) == n && wx.size() == len && wy.size() == len) {
      const void* data = kb.data();
      qv::ReleasedGil released;
      s = ek == Elem::F32 ? weighted_sums(static_cast<const float*>(data), n, wx, wy)
                          : weighted_sums(static_cast<const double*>(data), n, wx, wy);
    }
  }
  if (!s) return zov_sq_generic(K, lab_x, n_x, lab_y, n_y);
  bool applied = false;
  const double v = combine(*s, nx, ny, &applied);
  // The element type each applied term would have been computed in.
  const bool kx = ek == Elem::F64 || ea == Elem::F64;
  const bool ky = ek == Elem::F64 || eb == Elem::F64;
  bool wide = false;
  if (nx * (nx - 1) > 0) wide = wide || kx;
  if (ny * (ny - 1) > 0) wide = wide || ky;
  if (nx > 0 && ny > 0) wide = wide || kx || ky;
  return statistic_object(v, applied, wide);
}
constexpr qv::Entry zov_sq_from_labels_entry = qv::entry<&zov_sq_from_labels>(
    "zov_sq_from_labels",
    [] {
      return qv::Params{qv::arg("K"), qv::arg("lab_x"), qv::arg("n_x"), qv::arg("lab_y"),
                        qv::arg("n_y")};
    },
    "zov_sq_from_labels(K, lab_x, n_x, lab_y, n_y)\n\n"
    "Unbiased squared maximum mean discrepancy between two disjoint sets of rows of a\n"
    "precomputed N x N kernel matrix K.\n\n"
    "lab_x, lab_y: membership vectors of length N (1 for the rows of the set, else 0);\n"
    "n_x, n_y: the sizes of the two sets. The within-set terms use the off-diagonal kernel\n"
    "sums and apply when a set has at least two rows; the cross term applies when both sets\n"
    "are non-empty. Sums are accumulated in 64-bit floats. Returns the statistic as a NumPy\n"
    "scalar of the element type of K and the vectors, or 0.0 when no term applies or the\n"
    "value is negative.");

// ---------------------------------------------------------------- the permutation test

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

// Holds the bit generator's lock and its state while native code draws; writes the state
// back and lets go of the lock whenever Python code may run and however the drawing ends,
// as if NumPy had made the same draws.
class BorrowedStream {
 public:
  explicit BorrowedStream(py::object bitgen) : bitgen_(std::move(bitgen)) { take(); }
  ~BorrowedStream() {
    if (lock_) {
      try {
        give_back();
      } catch (py::error_already_set& e) {
        e.discard_as_unraisable("writing back the random state");
      }
    }
  }
  BorrowedStream(const BorrowedStream&) = delete;
  BorrowedStream& operator=(const BorrowedStream&) = delete;

  // Runs the pending signal handlers with the stream handed back: a handler sees the state
  // drawn so far and may draw from it or hold the lock itself; drawing goes on from
  // wherever it leaves the state.
  void check_signals() {
    give_back();
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    take();
  }

  // The state as drawn so far written back, and the lock let go.
  void give_back() {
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

  qv_random::MT19937 mt;

 private:
  // The lock taken (NumPy's own draws wait for it meanwhile) and the state read.
  void take() {
    py::object lock = bitgen_.attr("lock");
    qv::blocking_call(lock.attr("acquire"));
    lock_ = lock;
    g_held_lock = lock_.ptr();
    try {
      py::dict state = bitgen_.attr("state");
      py::dict inner = state["state"];
      py::object key = contiguous(inner["key"]);
      qv::Buffer b(key, "I", qv::Access::Read);
      if (b.size() != qv_random::MT19937::kN)
        qv::raise(PyExc_ValueError, "unexpected MT19937 state");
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

  void release_lock() {
    if (lock_) {
      py::object l = std::move(lock_);
      lock_ = py::object();
      g_held_lock = nullptr;
      l.attr("release")();
    }
  }

  py::object bitgen_;
  py::object lock_;  // while held
};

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

// NaN never counts as a shuffle at least as large, so a test whose statistic is not a
// finite number would report maximal significance: it is refused on every road.
[[noreturn]] void refuse_non_finite() {
  qv::raise(PyExc_ValueError,
            "the statistic is NaN or infinity: the kernel matrix holds NaN or infinity, or its "
            "sums overflow its element type");
}

// A statistic that Python code computed, of whatever float type.
void require_finite(py::handle v) {
  if (!PyFloat_Check(v.ptr())) {
    const int r = PyObject_IsInstance(v.ptr(), g_floating);
    if (r < 0) throw py::error_already_set();
    if (r == 0) return;
  }
  const double x = PyFloat_AsDouble(v.ptr());
  if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if (!std::isfinite(x)) refuse_non_finite();
}

// Labellings per block: enough to pay for the subset tables many times over, few enough
// that a block's masks stay small and Ctrl-C is honoured within a fraction of a second.
std::size_t rows_block(long long entries, Py_ssize_t n, Py_ssize_t d) {
  long long b = 1024;
  b = std::min(b, std::max(64LL, (1LL << 27) / std::max<long long>(1, n)));
  b = std::min(b, std::max(64LL, (1LL << 33) / std::max<long long>(1, n * d)));
  return static_cast<std::size_t>(std::max(1LL, std::min(b, entries)));
}

// The true split and the shuffles, scored in blocks by a native engine: entry 0 is the true
// split, entries 1 to n_permutations the shuffles in the order drawn.
class Tally {
 public:
  Tally(Engine& engine, long long n_x, long long n_y, bool wide)
      : engine_(engine), n_x_(n_x), n_y_(n_y), wide_(wide), sums_(engine.block()) {}

  // Entries start.. start + count - 1, labelled; no GIL needed.
  void score(long long start, std::size_t count) {
    engine_.score(count, sums_.data());
    for (std::size_t p = 0; p < count; ++p) {
      bool applied = false;
      const double v = combine(sums_[p], n_x_, n_y_, &applied);
      if (!std::isfinite(v)) finite = false;
      const double root = root_of(v, applied, wide_);
      if (start + static_cast<long long>(p) == 0) {
        observed_v = v;
        observed_applied = applied;
        observed = root;
      } else if (root >= observed) {
        ++count_;
      }
    }
  }

  long long count() const { return count_; }

  double observed_v = 0.0;
  bool observed_applied = false;
  double observed = 0.0;
  bool finite = true;

 private:
  Engine& engine_;
  long long n_x_, n_y_;
  bool wide_;
  std::vector<Sums> sums_;
  long long count_ = 0;
};

// The test as prepared: the pooled sets, their kernel matrix or normalised rows, and the
// true split's membership vectors.
struct Trial {
  py::object numpy, random, zeros, dtype;
  py::object count_obj;   // the shuffle count as an integer
  long long entries = 0;  // the true split and the shuffles
  long long n_x = 0, n_y = 0, N = 0;
  py::object K, rows;  // rows: normalised rows of the cosine kernel, when K is not built
  py::object master_lab, master_lab_y;
  Elem el = Elem::None;
};

// A negative count would make no shuffle and divide by zero or below it; one past the
// native range could never finish. Anything else that is no integer fails where the
// shuffle loop starts, as Python's range() would fail there (`count_obj` stays empty).
long long shuffle_count(py::handle n_permutations, py::object* count_obj) {
  if (!PyIndex_Check(n_permutations.ptr())) return 0;
  *count_obj = steal(PyNumber_Index(n_permutations.ptr()));
  int overflow = 0;
  const long long n_perm = PyLong_AsLongLongAndOverflow(count_obj->ptr(), &overflow);
  if (n_perm == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0 || n_perm == std::numeric_limits<long long>::max()) {
    qv::raise(PyExc_OverflowError, "n_permutations is too large to run");
  }
  if (overflow < 0 || n_perm < 0) qv::raise(PyExc_ValueError, "n_permutations must be at least 0");
  return n_perm;
}

// Seeds the generator when asked, then draws the subsample of each set larger than it.
void draw_subsamples(const Trial& t, py::handle random_state, py::handle subsample, py::object& X,
                     py::object& Y, RowNames& names) {
  if (!random_state.is_none()) {
    py::object seed = t.random.attr("seed");
    seed(random_state);
  }
  if (subsample.is_none()) return;
  for (auto [set, index] : {std::pair{&X, &names.x_index}, std::pair{&Y, &names.y_index}}) {
    py::int_ length(py::len(*set));
    if (qv::compare_items(length, subsample, Py_GT)) {
      py::object choice = t.random.attr("choice");
      *index = choice(length, subsample, py::arg("replace") = false);
      *set = (*set)[*index];
    }
  }
}

// The kernel of the pooled rows: the caller's function's matrix, or for our own cosine
// kernel the normalised rows alone when they are float arrays (the matrix is never built).
void pooled_kernel(Trial& t, py::handle kernel, py::object Z, const RowNames& names) {
  if (PyCallable_Check(kernel.ptr())) {
    t.K = py::reinterpret_borrow<py::object>(kernel)(Z);
  } else if (qv::compare_items(kernel, py::str("cosine"), Py_EQ)) {
    py::object cosine = qv::global("cosine_kernel");
    if (cosine.ptr() == g_fn_cosine_kernel) {
      t.rows = normalised_rows(Z, t.dtype, names);
      if (float_kind(t.rows, 2) == Elem::None) {
        t.K = steal(PyNumber_MatrixMultiply(t.rows.ptr(), t.rows.attr("T").ptr()));
        t.rows = py::object();
      }
    } else {
      t.K = cosine(Z, py::arg("dtype") = t.dtype);
    }
  } else {
    qv::raise(PyExc_ValueError, "Unknown kernel specified.");
  }
}

// Preparation: the shuffle count checked, the sets subsampled and pooled, their kernel
// and the true split's membership vectors.
void prepare(Trial& t, py::object X, py::object Y, py::handle kernel, py::handle n_permutations,
             py::handle random_state, py::handle subsample) {
  const long long n_perm = shuffle_count(n_permutations, &t.count_obj);
  t.numpy = np();
  t.random = t.numpy.attr("random");
  RowNames names;
  draw_subsamples(t, random_state, subsample, X, Y, names);
  t.n_x = static_cast<long long>(py::len(X));
  t.n_y = static_cast<long long>(py::len(Y));
  names.n_x = t.n_x;
  py::object vstack = t.numpy.attr("vstack");
  py::list sets;
  sets.append(X);
  sets.append(Y);
  py::object Z = vstack(sets);
  t.N = t.n_x + t.n_y;
  pooled_kernel(t, kernel, Z, names);

  t.zeros = t.numpy.attr("zeros");
  t.master_lab = t.zeros(t.N, py::arg("dtype") = t.dtype);
  t.master_lab[py::slice(py::none(), py::int_(t.n_x), py::none())] = py::float_(1.0);
  t.master_lab_y = steal(PyNumber_Subtract(py::float_(1.0).ptr(), t.master_lab.ptr()));
  t.el = float_kind(t.master_lab, 1);
  if (!t.count_obj) t.count_obj = steal(PyNumber_Index(n_permutations.ptr()));
  t.entries = n_perm + 1;
}

// The native engine that scores the labellings, and the buffer it reads.
struct KernelPath {
  std::unique_ptr<Engine> engine;
  std::optional<qv::Buffer> held;
  py::object held_array;
  bool wide = false;  // sums rounded as float64, not float32
};

// The grouped-rows engine over the normalised rows, when their buffer has N rows.
void rows_path(const Trial& t, KernelPath& path) {
  const bool f32 = float_kind(t.rows, 2) == Elem::F32;
  path.held_array = contiguous(t.rows);
  path.held.emplace(path.held_array, f32 ? "f" : "d", qv::Access::Read);
  if (path.held->ndim() != 2 || path.held->shape(0) != t.N) return;
  const Py_ssize_t d = path.held->shape(1);
  const std::size_t block = rows_block(t.entries, static_cast<Py_ssize_t>(t.N), d);
  const void* data = path.held->data();
  if (f32) {
    path.engine =
        std::make_unique<GroupedRows<float>>(static_cast<const float*>(data), t.N, d, block);
  } else {
    path.engine =
        std::make_unique<GroupedRows<double>>(static_cast<const double*>(data), t.N, d, block);
  }
  path.wide = !f32 || t.el == Elem::F64;
}

// The matrix engine over a float N x N kernel matrix, refused when it is not finite.
void matrix_path(const Trial& t, KernelPath& path) {
  const Elem ek = float_kind(t.K, 2);
  if (ek == Elem::None) return;
  path.held_array = contiguous(t.K);
  path.held.emplace(path.held_array, ek == Elem::F32 ? "f" : "d", qv::Access::Read);
  if (path.held->ndim() != 2 || path.held->shape(0) != t.N || path.held->shape(1) != t.N) return;
  // Blocks of about a million kernel entries between checks for Ctrl-C, at least 64.
  const long long area = std::max<long long>(1, t.N * t.N);
  const long long per_block = std::clamp<long long>((1LL << 20) / area, 64, 4096);
  const auto block = static_cast<std::size_t>(std::min(t.entries, per_block));
  bool finite = true;
  const auto engine = [&](auto* data) {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(data)>>;
    auto m = std::make_unique<MatrixEngine<T>>(data, t.N, block);
    finite = m->finite();
    if (finite) m->find_symmetry();
    path.engine = std::move(m);
  };
  if (ek == Elem::F32) {
    engine(static_cast<const float*>(path.held->data()));
  } else {
    engine(static_cast<const double*>(path.held->data()));
  }
  if (!finite) refuse_non_finite();
  path.wide = ek == Elem::F64 || t.el == Elem::F64;
}

// Native when the statistic is ours and every operand is a float32/float64 array whose
// buffer has the sizes the test works with (a replaced `np` may hand back others).
void kernel_path(const Trial& t, KernelPath& path) {
  const bool ours = qv::global("zov_sq_from_labels").ptr() == g_fn_zov_sq;
  if (!ours || t.el == Elem::None) return;
  if (t.rows) {
    rows_path(t, path);
  } else if (t.K) {
    matrix_path(t, path);
  }
}

// One shuffle's membership vector of the first set, drawn and labelled as NumPy does it.
py::object shuffled_labels(const Trial& t) {
  py::object permutation = t.random.attr("permutation");
  py::object perm = permutation(t.N);
  py::object lab_x = t.zeros(t.N, py::arg("dtype") = t.dtype);
  lab_x[perm[py::slice(py::none(), py::int_(t.n_x), py::none())]] = py::float_(1.0);
  return lab_x;
}

// The discrepancy of one labelling through the module's statistic as it now stands.
py::object labelled_zov(const Trial& t, py::handle sqrt, py::handle lab_x, py::handle lab_y) {
  py::object stat = qv::global("zov_sq_from_labels");
  py::object sq = stat(t.K, lab_x, py::int_(t.n_x), lab_y, py::int_(t.n_y));
  require_finite(sq);
  return py::reinterpret_borrow<py::object>(sqrt)(sq);
}

py::object test_result(py::object observed_zov, long long count, const Trial& t) {
  py::object p_value = steal(PyNumber_TrueDivide(
      py::int_(count + 1).ptr(), steal(PyNumber_Add(t.count_obj.ptr(), py::int_(1).ptr())).ptr()));
  return py::make_tuple(observed_zov, p_value);
}

// Any road without an engine scores the kernel matrix itself, as a kernel function's result.
py::object python_road(Trial& t, py::handle sqrt) {
  if (t.rows) t.K = steal(PyNumber_MatrixMultiply(t.rows.ptr(), t.rows.attr("T").ptr()));
  py::object observed_zov = labelled_zov(t, sqrt, t.master_lab, t.master_lab_y);
  long long count = 0;
  for (long long k = 0; k + 1 < t.entries; ++k) {
    py::object lab_x = shuffled_labels(t);
    py::object lab_y = steal(PyNumber_Subtract(py::float_(1.0).ptr(), lab_x.ptr()));
    py::object perm_zov = labelled_zov(t, sqrt, lab_x, lab_y);
    if (qv::compare_items(perm_zov, observed_zov, Py_GE)) ++count;
  }
  return test_result(observed_zov, count, t);
}

// Entry 0 of a block is the true split: its first n_x rows.
void true_split(long long N, long long n_x, std::vector<unsigned char>& flags) {
  for (long long i = 0; i < N; ++i) flags[static_cast<std::size_t>(i)] = i < n_x ? 1 : 0;
}

// True on the thread that runs Python's signal handlers.
bool handles_signals() {
  py::object main = qv::import_module("threading").attr("main_thread")();
  py::object ident = main.attr("ident");
  return ident.equal(py::int_(PyThread_get_thread_ident()));
}

// The counting loop with the shuffles drawn natively from the process-wide stream, a block
// at a time with the GIL released. Between blocks the signal handlers run with the stream
// handed back, as they would between the draws of a loop written in Python.
void count_native_draws(const Trial& t, py::object bitgen, Engine& engine, Tally& tally) {
  // Copies: the flag writes below could alias the trial's fields, which would then be read
  // again on every row.
  const long long N = t.N, n_x = t.n_x, entries = t.entries;
  const auto block = static_cast<long long>(engine.block());
  std::vector<unsigned char> flags(static_cast<std::size_t>(N));
  const bool signals = handles_signals();
  BorrowedStream stream(std::move(bitgen));
  std::vector<std::int64_t> perm(static_cast<std::size_t>(N));
  const long long blocks = (entries + block - 1) / block;
  for (long long k = 0; k < blocks; ++k) {
    {
      qv::ReleasedGil released;
      const long long start = k * block;
      const auto count = static_cast<std::size_t>(std::min(block, entries - start));
      for (std::size_t p = 0; p < count; ++p) {
        if (start + static_cast<long long>(p) == 0) {
          true_split(N, n_x, flags);
        } else {
          stream.mt.permutation(perm.data(), N);
          std::fill(flags.begin(), flags.end(), 0);
          for (long long i = 0; i < n_x; ++i) flags[static_cast<std::size_t>(perm[i])] = 1;
        }
        engine.label(p, flags.data());
      }
      tally.score(start, count);
    }
    if (signals && k + 1 < blocks) stream.check_signals();
  }
  stream.give_back();
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// The flags of a membership vector NumPy labelled.
void read_flags(const Trial& t, py::handle lab_x, std::vector<unsigned char>& flags) {
  py::object flat = contiguous(lab_x);
  qv::Buffer b(flat, t.el == Elem::F32 ? "f" : "d", qv::Access::Read);
  if (b.size() != t.N) {
    qv::raise(PyExc_ValueError,
              py::str("a membership vector has {} entries, not {}").format(b.size(), t.N));
  }
  for (long long i = 0; i < t.N; ++i) {
    const double w = t.el == Elem::F32 ? static_cast<const float*>(b.data())[i]
                                       : static_cast<const double*>(b.data())[i];
    flags[static_cast<std::size_t>(i)] = w != 0.0 ? 1 : 0;
  }
}

// The counting loop for a replaced generator: it draws through NumPy, each shuffle
// labelled as NumPy labels it.
void count_numpy_draws(const Trial& t, Engine& engine, Tally& tally) {
  const auto block = static_cast<long long>(engine.block());
  std::vector<unsigned char> flags(static_cast<std::size_t>(t.N));
  for (long long start = 0; start < t.entries; start += block) {
    const auto count = static_cast<std::size_t>(std::min(block, t.entries - start));
    for (std::size_t p = 0; p < count; ++p) {
      if (start + static_cast<long long>(p) == 0) {
        true_split(t.N, t.n_x, flags);
      } else {
        read_flags(t, shuffled_labels(t), flags);
      }
      engine.label(p, flags.data());
    }
    qv::native_chunks(1, 1, [&](std::size_t, std::size_t) { tally.score(start, count); });
  }
}

py::object permutation_test_zov(py::object X, py::object Y, py::object kernel,
                                py::object n_permutations, py::object random_state,
                                py::object subsample, py::object dtype) {
  Trial t;
  t.dtype = dtype;
  prepare(t, X, Y, kernel, n_permutations, random_state, subsample);
  KernelPath path;
  kernel_path(t, path);
  py::object sqrt = t.numpy.attr("sqrt");
  if (!path.engine) {
    path.held.reset();
    return python_road(t, sqrt);
  }

  Tally tally(*path.engine, t.n_x, t.n_y, path.wide);
  py::object bitgen = native_generator(t.numpy);
  if (bitgen) {
    count_native_draws(t, std::move(bitgen), *path.engine, tally);
  } else {
    count_numpy_draws(t, *path.engine, tally);
  }
  if (!tally.finite) refuse_non_finite();
  py::object observed_zov =
      sqrt(statistic_object(tally.observed_v, tally.observed_applied, path.wide));
  return test_result(observed_zov, tally.count(), t);
}
constexpr qv::Entry permutation_test_zov_entry = qv::entry<&permutation_test_zov>(
    "permutation_test_zov",
    [] {
      return qv::Params{qv::arg("X"),
                        qv::arg("Y"),
                        qv::arg("kernel", py::str("cosine")),
                        qv::arg("n_permutations", py::int_(1000)),
                        qv::arg("random_state", py::none()),
                        qv::arg("subsample", py::none()),
                        qv::arg("dtype", float32())};
    },
    "permutation_test_zov(X, Y, kernel='cosine', n_permutations=1000, random_state=None, "
    "subsample=None, dtype=np.float32)\n\n"
    "Permutation test of whether the rows of X and Y come from one distribution.\n\n"
    "X, Y: sample sets with the same number of columns. kernel: 'cosine', or a callable\n"
    "that maps the pooled matrix (the rows of X, then of Y) to its N x N kernel matrix.\n"
    "n_permutations: number of label shuffles (at least 0). random_state: seed for\n"
    "numpy.random.seed, or None to use the process-wide generator as it stands.\n"
    "subsample: at most this many rows of each set, chosen at random, or None. dtype:\n"
    "element type of the cosine kernel and the membership vectors.\n\n"
    "Returns (observed_zov, p_value): the square root of the squared discrepancy of the\n"
    "true split, and (count + 1) / (n_permutations + 1), where count is the number of\n"
    "shuffles whose discrepancy is at least the observed one.");

py::object zov_test_with_effect_size(py::object X, py::object Y, py::object kwargs) {
  py::object test = qv::global("permutation_test_zov");
  py::tuple pair = test(X, Y, **py::reinterpret_borrow<py::dict>(kwargs));
  py::object zov_val = pair[0];
  py::object p_val = pair[1];
  return py::make_tuple(zov_val, p_val);
}
constexpr qv::Entry zov_test_with_effect_size_entry = qv::entry<&zov_test_with_effect_size>(
    "zov_test_with_effect_size",
    [] { return qv::Params{qv::arg("X"), qv::arg("Y"), qv::varkw("kwargs")}; },
    "zov_test_with_effect_size(X, Y, **kwargs)\n\n"
    "The discrepancy between X and Y as an effect size, with its p-value: returns\n"
    "(zov_val, p_val) from permutation_test_zov(X, Y, **kwargs).");

}  // namespace

PYBIND11_MODULE(zov, m) {
  qv::bind_module(m);
  load_state(m);
  py::object register_at_fork = py::module_::import("os").attr("register_at_fork");
  register_at_fork(py::arg("after_in_child") = qv::make_function(m, release_lock_in_child_entry));
  qv::def(m, {cosine_kernel_entry, zov_sq_from_labels_entry, permutation_test_zov_entry,
              zov_test_with_effect_size_entry});
  keep_own_functions(m);
}
