// The shuffle engines: the kernel sums of a block of labellings at a time, from the
// normalised rows of the cosine kernel (grouped rows with tables of subset sums) or from a
// kernel matrix. The loops that carry the test are built for wider vectors too.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>

#include "zov.hpp"

namespace zov {

namespace {

// The loops that carry the permutation test, built for wider vectors too and chosen by
// the processor at load. They only add, elementwise, so every build rounds alike.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZOV_WIDER_VECTORS __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define ZOV_WIDER_VECTORS
#endif

// The usual bound on the relative effect of k roundings in double arithmetic:
// |(1 + d_1)...(1 + d_k) - 1| <= k u / (1 - k u) for |d_i| <= u = 2^-53, whatever the order
// of the operations. A sum of terms computed along paths of at most k roundings each is off
// by at most gamma(k) times the sum of the terms' magnitudes.
double gamma(double k) {
  const double ku = k * 0x1p-53;
  return ku / (1.0 - ku);
}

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

// Four doubles as one vector value: the four running sums of a row.
typedef double Lanes __attribute__((vector_size(4 * sizeof(double))));

// s + e gains x, with the rounding of the new s carried in e. The rounding is exact; only
// its addition to e rounds, by at most u |e| after it.
template <typename V>
[[gnu::always_inline]] inline void add_carried(V& s, V& e, const V& x) {
  V dropped;
  two_sum(s, x, s, dropped);
  e += dropped;
}

constexpr double kUnit = 0x1p-53;  // the unit roundoff of doubles
constexpr double kLeast = std::numeric_limits<double>::denorm_min();

// hi + lo less y_hi + y_lo, carried; returns how far the carry may be off for it.
inline double less_carried(double& hi, double& lo, double y_hi, double y_lo) {
  double dropped;
  two_sum(hi, -y_hi, hi, dropped);
  const double lo_diff = lo - y_lo;
  lo = lo_diff + dropped;
  return kUnit * (std::fabs(lo_diff) + std::fabs(lo));
}

// A sum of values given as pairs hi + lo, carried like a row's sum, and how far it may be
// off: each addition to the carry rounds by u of its result at most.
struct Running {
  double hi = 0.0, lo = 0.0, off = 0.0;
  void add(double x_hi, double x_lo, double x_off) {
    double dropped;
    two_sum(hi, x_hi, hi, dropped);
    const double part = x_lo + dropped;
    lo += part;
    // An addition rounds by u of its result at most, even where it underflows; the
    // products that bound it may lose less than the least double each, four at most here
    // and in x_off.
    off += x_off + kUnit * (std::fabs(part) + std::fabs(lo)) + 4 * kLeast;
  }
  // The sum rounded to a double, once, and its bound with that rounding.
  double value() const { return hi + lo; }
  // The sum as value() and what that rounding left out, exactly.
  double rest() const {
    double v, dropped;
    two_sum(hi, lo, v, dropped);
    return dropped;
  }
  double bound() const { return off + kUnit * std::fabs(hi + lo) + kLeast; }
};

// hi[j] + lo[j] gains row[j] - shift[j] for each of the d columns, carried: the difference
// exact as a pair, and what its addition to hi[j] drops kept in lo[j]. Only elementwise
// operations, so every build rounds alike.
template <typename T>
[[gnu::always_inline]] inline void add_shifted_row(const T* __restrict row,
                                                   const double* __restrict shift,
                                                   double* __restrict hi, double* __restrict lo,
                                                   Py_ssize_t d) {
  for (Py_ssize_t j = 0; j < d; ++j) {
    double y, y_lo, dropped;
    two_sum(static_cast<double>(row[j]), -shift[j], y, y_lo);
    two_sum(hi[j], y, hi[j], dropped);
    lo[j] += dropped + y_lo;
  }
}

ZOV_WIDER_VECTORS void add_shifted(const float* row, const double* shift, double* hi, double* lo,
                                   Py_ssize_t d) {
  add_shifted_row(row, shift, hi, lo, d);
}

ZOV_WIDER_VECTORS void add_shifted(const double* row, const double* shift, double* hi, double* lo,
                                   Py_ssize_t d) {
  add_shifted_row(row, shift, hi, lo, d);
}

// As add_shifted, and sq_hi[j] + sq_lo[j] gains the square of row[j] - shift[j], carried the
// same way: the square of the pair exact as a pair but for its small part (second order),
// which fma rounds once, alike in every build. Built with fused multiply-add where the
// processor has it.
template <typename T>
[[gnu::always_inline]] inline void add_shifted_square_row(
    const T* __restrict row, const double* __restrict shift, double* __restrict hi,
    double* __restrict lo, double* __restrict sq_hi, double* __restrict sq_lo, Py_ssize_t d) {
  for (Py_ssize_t j = 0; j < d; ++j) {
    double y, y_lo, dropped;
    two_sum(static_cast<double>(row[j]), -shift[j], y, y_lo);
    two_sum(hi[j], y, hi[j], dropped);
    lo[j] += dropped + y_lo;
    const double p = y * y;
    const double p_lo = std::fma(y, y, -p);
    two_sum(sq_hi[j], p, sq_hi[j], dropped);
    sq_lo[j] += std::fma(y_lo, 2 * y + y_lo, dropped + p_lo);
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZOV_FUSED_VECTORS \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define ZOV_FUSED_VECTORS
#endif

ZOV_FUSED_VECTORS void add_shifted_square(const float* row, const double* shift, double* hi,
                                          double* lo, double* sq_hi, double* sq_lo, Py_ssize_t d) {
  add_shifted_square_row(row, shift, hi, lo, sq_hi, sq_lo, d);
}

ZOV_FUSED_VECTORS void add_shifted_square(const double* row, const double* shift, double* hi,
                                          double* lo, double* sq_hi, double* sq_lo, Py_ssize_t d) {
  add_shifted_square_row(row, shift, hi, lo, sq_hi, sq_lo, d);
}

// sum[j] gains row[j] and size[j] gains |row[j]|, plainly, for each of the d columns.
template <typename T>
[[gnu::always_inline]] inline void add_plain_row(const T* __restrict row, double* __restrict sum,
                                                 double* __restrict size, Py_ssize_t d) {
  for (Py_ssize_t j = 0; j < d; ++j) {
    const auto x = static_cast<double>(row[j]);
    sum[j] += x;
    size[j] += std::fabs(x);
  }
}

ZOV_WIDER_VECTORS void add_plain(const float* row, double* sum, double* size, Py_ssize_t d) {
  add_plain_row(row, sum, size, d);
}

ZOV_WIDER_VECTORS void add_plain(const double* row, double* sum, double* size, Py_ssize_t d) {
  add_plain_row(row, sum, size, d);
}

// A value given as a pair hi + lo, with a bound on how far it lies from the one it stands for.
struct Pair {
  double hi, lo, off;
};

// r gains x times y, the product of the pairs exact but for the rounding of its small parts
// (second order), and the bound the factors' own bounds give it.
inline void add_product(Running& r, const Pair& x, const Pair& y) {
  const double p = x.hi * y.hi;
  const double p_lo = std::fma(x.hi, y.hi, -p);  // exact
  const double small = x.hi * y.lo + x.lo * y.hi + x.lo * y.lo;
  const double small_size =
      std::fabs(x.hi * y.lo) + std::fabs(x.lo * y.hi) + std::fabs(x.lo * y.lo);
  const double factors = x.off * (std::fabs(y.hi) + std::fabs(y.lo)) +
                         y.off * (std::fabs(x.hi) + std::fabs(x.lo)) + x.off * y.off;
  r.add(p, p_lo + small, factors + gamma(4) * (small_size + std::fabs(p_lo)) + 4 * kLeast);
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
  // `extra`: roundings added to every path of the bound where the rows are not those whose
  // statistic the bound is about but were rounded once from them, entry by entry: 2, as a
  // product meets that rounding in both its factors (0: they are those rows).
  GroupedRows(const T* rows, Py_ssize_t n, Py_ssize_t d, long long n_x, std::size_t block,
              int extra = 0)
      : rows_(rows),
        n_(n),
        d_(d),
        n_x_(n_x),
        block_(block),
        extra_(extra),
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
      sq_max_ = std::max(sq_max_, q);
    }
  }

  std::size_t block() const override { return block_; }

  // The first set's flags, from the masks of the set that holds row 0.
  void flags_of(std::size_t p, unsigned char* flags) const override {
    const unsigned char* base = masks_.data() + p * static_cast<std::size_t>(tile_);
    const auto step = static_cast<Py_ssize_t>(block_) * tile_;
    for (Py_ssize_t i = 0; i < n_; ++i) {
      const Py_ssize_t g = i / bits_;
      flags[i] = ((base[g / tile_ * step + g % tile_] >> (i % bits_)) & 1) ^ flip_[p];
    }
  }

  bool carried_sums(const unsigned char* flags, Sums* out) override {
    prepare_carried();
    const unsigned char flip = n_ > 0 && flags[0] == 0 ? 1 : 0;
    for (Py_ssize_t i = 0; i < n_; ++i) in_a_[i] = flags[i] ^ flip;
    *out = carried(flip);
    return true;
  }

  bool carried_true_split(long long n_x, Sums* out) override {
    prepare_carried();
    const unsigned char flip = true_split_a(n_x);
    *out = carried(flip);
    return true;
  }

  // The true split's sums taken plainly and directly (each set's column sums in row order,
  // one pass), and a bound on how far the statistic combine() makes of them lies from the
  // exact one, from the magnitudes these sums met rather than the worst case of any
  // labelling: a column sum of m terms is off by at most gamma(m) times their magnitudes,
  // a sum of d products of such sums by what their errors give it and gamma(d + 1) of its
  // terms, and a diagonal sum of the rows' squared norms by gamma(N + d) of itself.
  bool direct_true_split(long long n_x, double* value, double* bound) override {
    const auto d = static_cast<std::size_t>(d_);
    std::vector<double> a(d, 0.0), b(d, 0.0), size_a(d, 0.0), size_b(d, 0.0);
    Sums s{0, 0, 0, 0, 0};
    for (Py_ssize_t i = 0; i < n_; ++i) {
      const bool in_x = i < n_x;
      add_plain(rows_ + i * d_, in_x ? a.data() : b.data(), in_x ? size_a.data() : size_b.data(),
                d_);
      (in_x ? s.diag_x : s.diag_y) += sq_[static_cast<std::size_t>(i)];
    }
    const double g = gamma(static_cast<double>(n_) + 2);
    Sums off{0, 0, 0, 0, 0};
    double size_xx = 0, size_yy = 0, size_xy = 0;
    for (std::size_t j = 0; j < d; ++j) {
      s.sum_x += a[j] * a[j];
      s.sum_y += b[j] * b[j];
      s.sum_xy += a[j] * b[j];
      const double ea = g * size_a[j] * (1 + g);
      const double eb = g * size_b[j] * (1 + g);
      const double fa = std::fabs(a[j]), fb = std::fabs(b[j]);
      off.sum_x += 2 * fa * ea + 3 * ea * ea;
      off.sum_y += 2 * fb * eb + 3 * eb * eb;
      off.sum_xy += fa * eb + fb * ea + 3 * ea * eb;
      size_xx += fa * fa;
      size_yy += fb * fb;
      size_xy += fa * fb;
    }
    const double gd = gamma(static_cast<double>(d_) + 1);
    off.sum_x += gd * size_xx;
    off.sum_y += gd * size_yy;
    off.sum_xy += gd * size_xy;
    const double gn = gamma(static_cast<double>(n_ + d_) + 2);
    off.diag_x = gn * s.diag_x;
    off.diag_y = gn * s.diag_y;
    bool applied = false;
    *value = combine(s, n_x, n_ - n_x, &applied);
    // The bound's own sums round too: 4 (d + N) additions at most.
    *bound = combine_bound(s, off, n_x, n_ - n_x) *
             (1 + gamma(4 * static_cast<double>(n_ + d_) + 32)) * (1 + 4 * gd);
    return true;
  }

  // The true split's sums from the rows less their mean row (see prepare_carried), each
  // set's column sums and squared norms carried with their rounding in one pass and
  // combined in pairs of doubles (each operation exact but for a rounding of order u^2 of
  // its operands): with precise_statistic, the exact statistic to within about a unit of
  // rounding, where the terms it is the difference of do not cancel to within u^2 of
  // themselves.
  bool precise_true_split(long long n_x, Sums* out) override {
    prepare_shift();
    const auto d = static_cast<std::size_t>(d_);
    std::vector<double> parts(8 * d, 0.0);  // per set: column sum and squares, as pairs
    for (Py_ssize_t i = 0; i < n_; ++i) {
      double* set = parts.data() + (i < n_x ? 0 : 4 * d);
      add_shifted_square(rows_ + i * d_, shift_.data(), set, set + d, set + 2 * d, set + 3 * d, d_);
    }
    DoubleDouble sum[2], diag[2], cross;
    for (std::size_t j = 0; j < d; ++j) {
      const DoubleDouble a{parts[j], parts[d + j]};
      const DoubleDouble b{parts[4 * d + j], parts[5 * d + j]};
      sum[0] = sum[0] + a * a;
      sum[1] = sum[1] + b * b;
      cross = cross + a * b;
      diag[0] = diag[0] + DoubleDouble{parts[2 * d + j], parts[3 * d + j]};
      diag[1] = diag[1] + DoubleDouble{parts[6 * d + j], parts[7 * d + j]};
    }
    *out = Sums{sum[0].hi, sum[1].hi, cross.hi, diag[0].hi, diag[1].hi};
    out->rest = Rests{sum[0].lo, sum[1].lo, cross.lo, diag[0].lo, diag[1].lo};
    return true;
  }

  // The rows less their mean row, as doubles, scored by an engine of their own. They give
  // every labelling the statistic the rows give it in exact arithmetic when both sets have
  // at least two rows (see prepare_carried), and their sums round by u times the rows'
  // spread rather than their size: for nearly parallel rows, far less. Each entry is
  // rounded once on its way, which that engine's bound counts. Made on the first call.
  Engine* centred() override {
    if (centred_tried_) return centred_.get();
    centred_tried_ = true;
    if (n_x_ < 2 || n_ - n_x_ < 2) return nullptr;
    prepare_shift();
    centred_rows_.resize(static_cast<std::size_t>(n_ * d_));
    for (Py_ssize_t i = 0; i < n_; ++i) {
      const T* row = rows_ + i * d_;
      double* out = centred_rows_.data() + i * d_;
      for (Py_ssize_t j = 0; j < d_; ++j) out[j] = static_cast<double>(row[j]) - shift_[j];
    }
    centred_ = std::make_unique<GroupedRows<double>>(centred_rows_.data(), n_, d_, n_x_, block_, 2);
    return centred_.get();
  }

  // Whether the centred rows should screen every labelling in the first place: where this
  // engine's bound is not small beside the statistic's scale under shuffling (about the
  // rows' mean squared distance from their mean row, over N), most shuffles would fall
  // within it and be scored twice. That scale is taken from the plain sums at hand; where
  // it is lost in their rounding, so much the more.
  bool prefers_centred(long long n_x, long long n_y) const override {
    if (n_ == 0) return false;
    double centre = 0.0;
    for (const double t : total_) centre += t * t;
    const double n = static_cast<double>(n_);
    const double spread = std::max(sq_total_ - centre / n, 0.0) / n;
    return rounding_bound(n_x, n_y) > 1e-3 * spread / n;
  }

  // The rows are exact (converted exactly to doubles), so only the arithmetic rounds. With
  // A the set that holds row 0 (a rows), B the other (b rows), rho^2 the largest squared row
  // norm and g = gamma(N + d + 4):
  // - a column of A's row sum adds its a entries along paths of at most N additions (the
  //   subset tables, then the groups), so it is off by at most g times that column's sum of
  //   |x_ij| over A; B's sum (the total less A's) by 3g times the column's |x_ij| over all
  //   rows;
  // - a squared norm or dot product of two such sums over the d columns adds g relative to
  //   its terms, and by Cauchy-Schwarz a set's column sums of |x_ij|, squared and summed over
  //   the columns, are at most (its size * rho)^2;
  // - the diagonal sums add non-negative terms (off by g relative; B's, the total less A's,
  //   by 3g of the total), and combine() rounds each term a few more times (g of its size).
  // To first order the statistic is then off by at most g rho^2 times
  //   (4a^2 + 2a) / (a(a-1)) + (6Nb + 2b^2 + 3a + 4b) / (b(b-1)) + 6 + 6N/b,
  // each part counted where its term applies. The terms left out are below g times these
  // (g < 2^-20 for any size that fits in memory), so twice the sum bounds them too. Which
  // set holds row 0 varies with the labelling: the larger of the two namings is taken.
  double rounding_bound(long long n_x, long long n_y) const override {
    const double n = static_cast<double>(n_);
    const auto terms = [n](double a, double b) {
      double s = 0.0;
      if (a >= 2) s += (4 * a * a + 2 * a) / (a * (a - 1));
      if (b >= 2) s += (6 * n * b + 2 * b * b + 3 * a + 4 * b) / (b * (b - 1));
      if (a > 0 && b > 0) s += 6 + 6 * n / b;
      return s;
    };
    const auto a = static_cast<double>(n_x);
    const auto b = static_cast<double>(n_y);
    const double worst = std::max(terms(a, b), terms(b, a));
    return 2 * gamma(n + static_cast<double>(d_) + 4 + extra_) * sq_max_ * worst;
  }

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

  // The carried sums are taken of the rows less their mean row c. The kernel of the shifted
  // rows is K_ij + g_i + g_j, with g_i = |c|^2 / 2 - <x_i, c>, which leaves the statistic
  // unchanged when both sets have at least two rows (its three terms gain 2 mean_A(g),
  // 2 mean_B(g) and -2 (mean_A(g) + mean_B(g))). Rows with a large common offset are
  // nearly parallel: their sums would round by u times that offset, and the statistic,
  // small beside the terms it is the difference of, would lose its last digits to them.
  // Shifted, the sums round by u times the rows' spread. Each shifted entry is exact as a
  // pair, and each sum carries its rounding (an error-free addition keeps what each
  // addition drops), as the matrix engine's do, so the bound each labelling gets follows
  // the few roundings left: second order in u, and one rounding to a double per sum.
  //
  // Made on the first call only: most tests never need them.
  void prepare_shift() {
    if (shifted_) return;
    shifted_ = true;
    const auto d = static_cast<std::size_t>(d_);
    shift_.assign(d, 0.0);
    if (n_x_ >= 2 && n_ - n_x_ >= 2) {
      std::vector<double> hi(d, 0.0), lo(d, 0.0);
      for (Py_ssize_t i = 0; i < n_; ++i)
        add_shifted(rows_ + i * d_, shift_.data(), hi.data(), lo.data(), d_);
      for (std::size_t j = 0; j < d; ++j) shift_[j] = (hi[j] + lo[j]) / static_cast<double>(n_);
    }
  }

  void prepare_carried() {
    if (prepared_) return;
    prepared_ = true;
    prepare_shift();
    const auto d = static_cast<std::size_t>(d_);
    tot_hi_.assign(d, 0.0);
    tot_lo_.assign(d, 0.0);
    size_.assign(d, 0.0);
    sq_hi_.resize(static_cast<std::size_t>(n_));
    sq_lo_.resize(static_cast<std::size_t>(n_));
    sq_off_.resize(static_cast<std::size_t>(n_));
    for (Py_ssize_t i = 0; i < n_; ++i) {
      const T* row = rows_ + i * d_;
      add_shifted(row, shift_.data(), tot_hi_.data(), tot_lo_.data(), d_);
      // The row's squared norm: (h + l)^2 = h^2 (a pair, exactly) + l (2h + l).
      Running q;
      for (std::size_t j = 0; j < d; ++j) {
        double h, l;
        two_sum(static_cast<double>(row[j]), -shift_[j], h, l);
        size_[j] += std::fabs(h) + std::fabs(l);
        const double p = h * h;
        const double p_lo = std::fma(h, h, -p);
        const double small = l * (2 * h + l);
        q.add(p, p_lo + small,
              gamma(4) * (std::fabs(p_lo) + std::fabs(l) * (2 * std::fabs(h) + std::fabs(l))) +
                  4 * kLeast);
      }
      const auto r = static_cast<std::size_t>(i);
      sq_hi_[r] = q.hi;
      sq_lo_[r] = q.lo;
      sq_off_[r] = q.off;
    }
    // Bounds on the sums of magnitudes, whose own additions round.
    for (double& v : size_) v *= 1 + gamma(static_cast<double>(n_) + 2);
    tot_off_.resize(d);
    for (std::size_t j = 0; j < d; ++j)
      tot_off_[j] = carry_share(static_cast<double>(n_)) * size_[j];
    in_a_.assign(static_cast<std::size_t>(n_), 0);
    col_hi_.resize(d);
    col_lo_.resize(d);
  }

  // A column's carried sum over m rows is off by at most 2m(m + 1) u^2 times the sum of its
  // entries' magnitudes, to within factors (1 + u)^(2m + 2): each of the m rows adds two
  // carries (its subtraction's and its addition's), each at most u of an entry or of a
  // partial sum, and each of the 2m additions to the carry rounds by u of its running total.
  static double carry_share(double m) { return 4 * (m + 8) * (m + 8) * kUnit * kUnit; }

  // The sums of the labelling whose set A is given by in_a_: the smaller set's columns
  // summed directly (A's when the two are as large), the other's as the total less them, so
  // a labelling and its mirror take the same arithmetic.
  // in_a_ as the true split names A; returns whether A is the second set.
  unsigned char true_split_a(long long n_x) {
    const unsigned char flip = n_ > 0 && n_x == 0 ? 1 : 0;
    for (Py_ssize_t i = 0; i < n_; ++i) in_a_[i] = (i < n_x ? 1 : 0) ^ flip;
    return flip;
  }

  struct Carried {
    Running aa, bb, ab, diag_a, diag_b;
    long long size_a;
  };

  Sums carried(unsigned char flip) {
    const Carried c = carried_runs();
    const Running& x = flip == 0 ? c.aa : c.bb;
    const Running& y = flip == 0 ? c.bb : c.aa;
    const Running& dx = flip == 0 ? c.diag_a : c.diag_b;
    const Running& dy = flip == 0 ? c.diag_b : c.diag_a;
    Sums s{x.value(), y.value(), c.ab.value(), dx.value(), dy.value()};
    const Sums off{x.bound(), y.bound(), c.ab.bound(), dx.bound(), dy.bound()};
    const long long n_x = flip == 0 ? c.size_a : n_ - c.size_a;
    // The bound's own additions round too, down by gamma(2N + 2d + 32) relative at most.
    s.off =
        combine_bound(s, off, n_x, n_ - n_x) * (1 + gamma(2 * static_cast<double>(n_ + d_) + 32));
    return s;
  }

  Carried carried_runs() {
    Py_ssize_t size_a = 0;
    for (Py_ssize_t i = 0; i < n_; ++i) size_a += in_a_[i];
    const unsigned char direct = size_a <= n_ - size_a ? 1 : 0;
    std::fill(col_hi_.begin(), col_hi_.end(), 0.0);
    std::fill(col_lo_.begin(), col_lo_.end(), 0.0);
    double m = 0;
    for (Py_ssize_t i = 0; i < n_; ++i) {
      if (in_a_[i] != direct) continue;
      add_shifted(rows_ + i * d_, shift_.data(), col_hi_.data(), col_lo_.data(), d_);
      m += 1;
    }
    const double share = carry_share(m);
    Running aa, bb, ab;
    for (std::size_t j = 0; j < col_hi_.size(); ++j) {
      const Pair summed{col_hi_[j], col_lo_[j], share * size_[j]};
      Pair rest{tot_hi_[j], tot_lo_[j], 0.0};
      rest.off = tot_off_[j] + summed.off + less_carried(rest.hi, rest.lo, summed.hi, summed.lo);
      const Pair& a = direct != 0 ? summed : rest;
      const Pair& b = direct != 0 ? rest : summed;
      add_product(aa, a, a);
      add_product(bb, b, b);
      add_product(ab, a, b);
    }
    Running diag_a, diag_b;
    for (Py_ssize_t i = 0; i < n_; ++i) {
      const auto r = static_cast<std::size_t>(i);
      (in_a_[i] != 0 ? diag_a : diag_b).add(sq_hi_[r], sq_lo_[r], sq_off_[r]);
    }
    return Carried{aa, bb, ab, diag_a, diag_b, size_a};
  }

  const T* rows_;
  Py_ssize_t n_, d_;
  long long n_x_;  // the first set's size, for which the shift leaves the statistic alone
  std::size_t block_;
  int extra_;
  int bits_, tile_;
  Py_ssize_t groups_ = 0;
  std::vector<double> total_;  // sum of every row
  std::vector<double> sq_;     // squared norm of each row
  double sq_total_ = 0.0;
  double sq_max_ = 0.0;  // the largest squared row norm
  // [tile of groups][labelling][group in the tile]: the group's rows in the set that holds
  // row 0.
  std::vector<unsigned char> masks_;
  std::vector<double> diag_;         // of the set that holds row 0
  std::vector<unsigned char> flip_;  // 1 where that set is the second set
  std::vector<double> acc_;          // [labelling][band]: that set's sum over the band
  std::vector<double> table_;
  std::vector<double> self_, other_, cross_;
  // The carried sums': the shift, each shifted column's total (a pair, and its bound) and
  // sum of magnitudes, each shifted row's squared norm (a pair, and its bound), and a
  // labelling's set A and its direct column sums.
  std::vector<double> shift_, tot_hi_, tot_lo_, tot_off_, size_;
  std::vector<double> sq_hi_, sq_lo_, sq_off_;
  std::vector<unsigned char> in_a_;
  std::vector<double> col_hi_, col_lo_;
  bool shifted_ = false, prepared_ = false;
  // The rows less the shift, and their engine.
  std::vector<double> centred_rows_;
  std::unique_ptr<Engine> centred_;
  bool centred_tried_ = false;
};

// A row's entries row[cols[k]] summed over the columns `cols`, less gi + g[k] where the row
// is `Centred` (g holds the columns' shares of the centring, in the same order), in four
// running sums by position in the list (the same columns always give the same sum), each
// with the exact rounding of its additions carried beside it, so the pair hi + lo is the
// exact sum but for the rounding of those carries, which is second order. A row is centred
// only where no subtraction rounds. The sums only add, elementwise, so every build rounds
// alike.
template <bool Centred, typename T>
[[gnu::always_inline]] inline void carried_sum(const T* __restrict row, const double* __restrict g,
                                               double gi, const std::int32_t* __restrict cols,
                                               std::size_t m, double* hi, double* lo) {
  Lanes p = {};
  Lanes carry = {};
  const Lanes shift = {gi, gi, gi, gi};
  std::size_t k = 0;
  for (; k + 4 <= m; k += 4) {
    Lanes c = {static_cast<double>(row[cols[k]]), static_cast<double>(row[cols[k + 1]]),
               static_cast<double>(row[cols[k + 2]]), static_cast<double>(row[cols[k + 3]])};
    if constexpr (Centred) {
      Lanes shares;
      std::memcpy(&shares, g + k, sizeof shares);
      c -= shift + shares;  // exact, both the sum (g is on a grid) and the difference
    }
    add_carried(p, carry, c);
  }
  double h = p[0];
  double l = carry[0];
  for (; k < m; ++k) {
    double c = static_cast<double>(row[cols[k]]);
    if constexpr (Centred) c -= gi + g[k];
    add_carried(h, l, c);
  }
  for (int lane = 1; lane < 4; ++lane) {
    add_carried(h, l, static_cast<double>(p[lane]));
    l += carry[lane];
  }
  *hi = h;
  *lo = l;
}

template <typename T>
[[gnu::always_inline]] inline void carried_sum_either(bool centred, const T* row, const double* g,
                                                      double gi, const std::int32_t* cols,
                                                      std::size_t m, double* hi, double* lo) {
  if (centred) {
    carried_sum<true>(row, g, gi, cols, m, hi, lo);
  } else {
    carried_sum<false>(row, g, gi, cols, m, hi, lo);
  }
}

ZOV_WIDER_VECTORS void carried_sum_of(bool centred, const float* row, const double* g, double gi,
                                      const std::int32_t* cols, std::size_t m, double* hi,
                                      double* lo) {
  carried_sum_either(centred, row, g, gi, cols, m, hi, lo);
}

ZOV_WIDER_VECTORS void carried_sum_of(bool centred, const double* row, const double* g, double gi,
                                      const std::int32_t* cols, std::size_t m, double* hi,
                                      double* lo) {
  carried_sum_either(centred, row, g, gi, cols, m, hi, lo);
}

// Kernel sums from a precomputed square matrix: one pass over its rows gives every row's
// sums over the columns of either set. Sets are named by the one that holds row 0, as for
// the grouped rows; and when the matrix is symmetric (as a kernel is) the cross sum is
// always taken over that set's rows, so a labelling and its mirror score alike to the
// last bit. A matrix that is not symmetric keeps the sum over the first set's rows that
// the statistic names. A row's sum over the smaller set's columns (over A's, when the sets
// are as large) is taken directly, and over the other set's as the row's total less it:
// the same set always gives the same sum.
//
// The entries are summed centred, as c_ij = K_ij - (g_i + g_j). When both sets have at
// least two rows, adding g_i + g_j to every entry leaves the statistic unchanged in exact
// arithmetic (its three terms gain 2 mean_A(g), 2 mean_B(g) and -2 (mean_A(g) +
// mean_B(g))). So a part that the entries of a row and its column share (a constant, or
// the offset that a linear kernel of offset rows carries) is taken out before the sums
// rather than cancelling after them, where it would set both their rounding and the bound
// on it. g is the row and column means less half the grand mean (double centring, for a
// symmetric matrix), put on a grid on which every g_i + g_j is exact, so that a centred
// entry mostly does not round at all (a row where one does is summed as it is).
//
// Each labelling's sums are carried with their rounding (an error-free addition keeps what
// each addition drops, in a second double), so they come out exact but for the rounding of
// those carries, which is second order in u = 2^-53, and for one rounding to a double at
// the end. The bound each labelling carries follows those few roundings: it stays within
// a small factor of what the sums are really off by, whatever the spread of the entries,
// where a bound on the rounding of plain sums would exceed it by about the square root of
// the number of additions, their errors mostly cancelling.
//
// Integer entries (2^53 at most, in a matrix of 2^16 rows at most) are summed as they are,
// neither centred nor scaled: every carry is then an integer, and stays exact (a row's
// sums stay below 2^69, each addition dropping less than 2^15, a labelling's below 2^85,
// each dropping less than 2^31, and no carry reaches 2^53), so each pair is its sum
// exactly and the statistics of two labellings compare exactly (exact_numerator).
template <typename T>
class MatrixEngine final : public Engine {
 public:
  MatrixEngine(const T* data, Py_ssize_t size, long long n_x, std::size_t block, bool exact)
      : K(data),
        n(size),
        n_x_(n_x),
        block_(block),
        exact_(exact),
        g(static_cast<std::size_t>(size), 0.0),
        diag(static_cast<std::size_t>(size)),
        diag_lo(static_cast<std::size_t>(size)),
        totals(static_cast<std::size_t>(size)),
        totals_lo(static_cast<std::size_t>(size)),
        total_off(static_cast<std::size_t>(size)),
        magnitude(static_cast<std::size_t>(size)),
        centred_row(static_cast<std::size_t>(size)),
        in_a(static_cast<std::size_t>(size)),
        flags_(block * static_cast<std::size_t>(size)) {
    cols_.reserve(static_cast<std::size_t>(size));
    g_cols_.reserve(static_cast<std::size_t>(size));
  }

  // False when an entry is not finite; the caller refuses such a matrix. Otherwise finds
  // the scale, the centring and each row's total.
  bool prepare() {
    double max_k = 0.0;
    for (Py_ssize_t i = 0; i < n * n; ++i) {
      const double k = static_cast<double>(K[i]);
      if (!std::isfinite(k)) return false;
      max_k = std::max(max_k, std::fabs(k));
    }
    // Integer entries are neither scaled nor centred: their sums stay exact.
    if constexpr (std::is_same_v<T, double>) {
      if (!exact_) max_k = rescale(max_k);
    }
    find_symmetry();
    // Only where the statistic is invariant, and where g_i + g_j (about 3 max|K| at most)
    // cannot overflow.
    if (!exact_ && n_x_ >= 2 && n - n_x_ >= 2 && max_k <= 0x1p1000) centre();
    measure();
    return true;
  }

  // Each labelling's bound comes with its sums, carried as pairs.
  double rounding_bound(long long, long long) const override { return 0.0; }
  bool paired() const override { return true; }
  bool exact() const override { return exact_; }

  // The entries were summed as K 2^-exponent: so are the sums and the statistic.
  int exponent() const { return exponent_; }

  std::size_t block() const override { return block_; }

  void label(std::size_t p, const unsigned char* flags) override {
    std::memcpy(flags_.data() + p * static_cast<std::size_t>(n), flags,
                static_cast<std::size_t>(n));
  }

  void flags_of(std::size_t p, unsigned char* flags) const override {
    std::memcpy(flags, flags_.data() + p * static_cast<std::size_t>(n),
                static_cast<std::size_t>(n));
  }

  void score(std::size_t count, Sums* out) override {
    for (std::size_t p = 0; p < count; ++p) {
      out[p] = sums(flags_.data() + p * static_cast<std::size_t>(n));
    }
  }

 private:
  static constexpr double u = 0x1p-53;
  static constexpr double least = std::numeric_limits<double>::denorm_min();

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

  // A sum reaches N^2 max|K| at most, and the centring adds about 3 max|K| to an entry.
  // Where that could leave the doubles' range, the entries are summed scaled down by a
  // power of two, which changes nothing but their exponents, so every sum and the
  // statistic are the same scaled by that power, and every comparison between them is as
  // it was. Only where no entry loses a bit to underflow on the way; the largest entry
  // kept about 2^960 / N^2 leaves room for what the sums, their carries and the centring
  // add. Tiny entries are scaled up the same way, so that the largest is about 1: near the
  // least double, what the error-free sums carry (u and u^2 of an entry) would underflow,
  // and the least double that each bound then allows per operation would swamp the
  // entries themselves, tying every shuffle. Scaling up loses nothing. Returns the
  // largest entry as summed.
  double rescale(double max_k) {
    const int room = 960 - 2 * static_cast<int>(std::bit_width(static_cast<std::size_t>(n)));
    if (!(max_k > 0.0)) return max_k;
    int e = 0;
    if (std::ilogb(max_k) > room) {
      e = std::ilogb(max_k) - room;
    } else if (std::ilogb(max_k) < -room) {
      e = std::ilogb(max_k);
    } else {
      return max_k;
    }
    std::vector<T> scaled(static_cast<std::size_t>(n * n));
    for (std::size_t i = 0; i < scaled.size(); ++i) {
      scaled[i] = std::ldexp(K[i], -e);
      if (std::ldexp(scaled[i], e) != K[i]) return max_k;
    }
    scaled_ = std::move(scaled);
    K = scaled_.data();
    exponent_ = e;
    return std::ldexp(max_k, -e);
  }

  // The means come from sums that carry their rounding, so g is off by about the unit
  // roundoff of the entries rather than N times it, and the centred entries keep that
  // little of the offset.
  void centre() {
    const auto size = static_cast<std::size_t>(n);
    const auto count = static_cast<double>(n);
    std::vector<double> col_s(size, 0.0), col_e(size, 0.0), row_mean(size);
    for (Py_ssize_t i = 0; i < n; ++i) {
      const T* row = K + i * n;
      for (Py_ssize_t j = 0; j < n; ++j) {
        add_carried(col_s[j], col_e[j], static_cast<double>(row[j]));
      }
      if (!symmetric) {
        double s = 0.0, e = 0.0;
        for (Py_ssize_t j = 0; j < n; ++j) add_carried(s, e, static_cast<double>(row[j]));
        row_mean[i] = (s + e) / count;
      }
    }
    double all_s = 0.0, all_e = 0.0;
    for (std::size_t j = 0; j < size; ++j) {
      const double col_mean = (col_s[j] + col_e[j]) / count;
      g[j] = symmetric ? col_mean : 0.5 * (col_mean + row_mean[j]);
      add_carried(all_s, all_e, g[j]);
    }
    const double half_mean = 0.5 * (all_s + all_e) / count;
    double top_g = 0.0;
    for (double& v : g) {
      v -= half_mean;
      top_g = std::max(top_g, std::fabs(v));
    }
    if (!(top_g > 0.0)) return;
    // Multiples of 2^q below 2^(q + 52) in magnitude: any two add exactly.
    const int q = std::max(std::ilogb(top_g) - 51, -1074);
    for (double& v : g) v = std::ldexp(std::nearbyint(std::ldexp(v, -q)), q);
  }

  // Each centred row's total and diagonal entry, carried with their rounding (the total's
  // carry rounds, by how much is bounded), how its parts are summed, and the sum of the
  // magnitudes of the entries as they are summed, which bounds any part of the row.
  void measure() {
    for (Py_ssize_t i = 0; i < n; ++i) {
      const T* row = K + i * n;
      const double gi = g[static_cast<std::size_t>(i)];
      double s = 0.0, e = 0.0, carried = 0.0, sum_abs = 0.0, raw_abs = 0.0;
      bool exact = true;
      for (Py_ssize_t j = 0; j < n; ++j) {
        const double k = static_cast<double>(row[j]);
        const double shared = gi + g[j];
        // What the subtraction dropped: k - shared - c, exactly.
        double c, dropped;
        two_sum(k, -shared, c, dropped);
        if (dropped != 0.0) {
          exact = false;
          e += dropped;
          carried += std::fabs(e);
        }
        add_carried(s, e, c);
        carried += std::fabs(e);
        sum_abs += std::fabs(c);
        raw_abs += std::fabs(k);
        if (j == i) {
          diag[static_cast<std::size_t>(i)] = c;
          diag_lo[static_cast<std::size_t>(i)] = dropped;
        }
      }
      const auto r = static_cast<std::size_t>(i);
      totals[r] = s;
      totals_lo[r] = e;
      total_off[r] = u * carried;
      // A row whose centring rounds is summed as it is, its shares of the centring taken
      // out after; its carries then grow with its own magnitudes, which is second order.
      centred_row[r] = exact ? 1 : 0;
      magnitude[r] = exact ? sum_abs : raw_abs;
    }
  }

  Sums sums(const unsigned char* first) {
    // A: the set that holds row 0; B: the other one.
    const unsigned char flip = n > 0 && first[0] == 0 ? 1 : 0;
    Py_ssize_t size_a = 0;
    for (Py_ssize_t j = 0; j < n; ++j) {
      in_a[j] = first[j] ^ flip;
      size_a += in_a[j];
    }
    // The columns summed directly: the smaller set's, A's when the two are as large.
    const unsigned char direct = size_a <= n - size_a ? 1 : 0;
    cols_.clear();
    g_cols_.clear();
    for (Py_ssize_t j = 0; j < n; ++j) {
      if (in_a[j] == direct) {
        cols_.push_back(static_cast<std::int32_t>(j));
        g_cols_.push_back(g[static_cast<std::size_t>(j)]);
      }
    }
    // A row's carried sum over m columns is off by at most (m + 1)^2 u^2 times its entries'
    // magnitudes, to within factors (1 + u)^(2m + 3): each carry is at most u of an entry or
    // of a partial sum (itself at most the magnitudes), and each of the m additions of the
    // carries rounds by u of their running total. Twice (m + 8)^2 covers those factors, the
    // joining of the four lanes and the magnitudes' own rounding.
    const double m = static_cast<double>(cols_.size());
    const double carry_share = 2 * (m + 8) * (m + 8) * u * u;
    // G: the shares of the columns summed directly, carried, for the rows summed as they are.
    double g_sum_hi = 0.0, g_sum_lo = 0.0, g_sum_off = 0.0;
    for (const double v : g_cols_) {
      add_carried(g_sum_hi, g_sum_lo, v);
      g_sum_off += u * std::fabs(g_sum_lo);
    }
    Running aa, ab, ba, bb, diag_a, diag_b;
    for (Py_ssize_t i = 0; i < n; ++i) {
      const auto r = static_cast<std::size_t>(i);
      double d_hi = 0.0, d_lo = 0.0;
      carried_sum_of(centred_row[r] != 0, K + i * n, g_cols_.data(), g[r], cols_.data(),
                     cols_.size(), &d_hi, &d_lo);
      double direct_off = carry_share * magnitude[r];
      if (centred_row[r] == 0) {
        // Less the row's shares of the centring, m g_i + G: the product exact as a pair
        // (but where it underflows, by less than the least double).
        double s_hi = m * g[r];
        double s_lo = std::fma(m, g[r], -s_hi);
        const double s_off = less_carried(s_hi, s_lo, -g_sum_hi, -g_sum_lo) + g_sum_off + least;
        direct_off += less_carried(d_hi, d_lo, s_hi, s_lo) + s_off;
      }
      // The total less it, carried the same way.
      double o_hi = totals[r];
      double o_lo = totals_lo[r];
      const double other_off = total_off[r] + direct_off + less_carried(o_hi, o_lo, d_hi, d_lo);
      const bool a_direct = direct != 0;
      Running& to_a = in_a[i] != 0 ? aa : ba;
      Running& to_b = in_a[i] != 0 ? ab : bb;
      to_a.add(a_direct ? d_hi : o_hi, a_direct ? d_lo : o_lo, a_direct ? direct_off : other_off);
      to_b.add(a_direct ? o_hi : d_hi, a_direct ? o_lo : d_lo, a_direct ? other_off : direct_off);
      (in_a[i] != 0 ? diag_a : diag_b).add(diag[r], diag_lo[r], 0.0);
    }
    const Running& cross = flip == 0 || symmetric ? ab : ba;
    const Running& x = flip == 0 ? aa : bb;
    const Running& y = flip == 0 ? bb : aa;
    const Running& dx = flip == 0 ? diag_a : diag_b;
    const Running& dy = flip == 0 ? diag_b : diag_a;
    Sums s{x.value(), y.value(), cross.value(), dx.value(), dy.value()};
    s.rest = Rests{x.rest(), y.rest(), cross.rest(), dx.rest(), dy.rest()};
    const Sums off{x.bound(), y.bound(), cross.bound(), dx.bound(), dy.bound()};
    // The bound's own additions round too, down by gamma(2N + 32) relative at most.
    s.off = combine_bound(s, off, n_x_, n - n_x_) * (1 + gamma(2 * static_cast<double>(n) + 32));
    return s;
  }

  const T* K;  // the caller's entries, or scaled_
  std::vector<T> scaled_;
  int exponent_ = 0;
  Py_ssize_t n;
  long long n_x_;  // the first set's size, for which the centring holds
  std::size_t block_;
  bool exact_;  // integer entries, whose sums are exact (see matrix_engine)
  bool symmetric = false;
  std::vector<double> g;                   // 0 where nothing is centred
  std::vector<double> diag, diag_lo;       // each centred diagonal entry, exactly as a pair
  std::vector<double> totals, totals_lo;   // each centred row's sum, carried
  std::vector<double> total_off;           // how far each total may be off
  std::vector<double> magnitude;           // each row's sum of centred magnitudes
  std::vector<unsigned char> centred_row;  // 1 where the row is summed centred
  std::vector<unsigned char> in_a;         // 1 for the rows of A
  std::vector<std::int32_t> cols_;         // the columns summed directly, in order
  std::vector<double> g_cols_;             // their shares of the centring, in the same order
  std::vector<unsigned char> flags_;       // [labelling][row]
};

}  // namespace

std::unique_ptr<Engine> rows_engine(const void* rows, bool f32, Py_ssize_t n, Py_ssize_t d,
                                    long long n_x, std::size_t block) {
  if (f32) {
    return std::make_unique<GroupedRows<float>>(static_cast<const float*>(rows), n, d, n_x, block);
  }
  return std::make_unique<GroupedRows<double>>(static_cast<const double*>(rows), n, d, n_x, block);
}

std::unique_ptr<Engine> matrix_engine(const void* K, bool f32, Py_ssize_t n, long long n_x,
                                      std::size_t block, bool exact, bool* finite, int* exponent) {
  const auto make = [&](auto* data) -> std::unique_ptr<Engine> {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(data)>>;
    auto m = std::make_unique<MatrixEngine<T>>(data, n, n_x, block, exact && !f32);
    *finite = m->prepare();
    if (!*finite) return nullptr;
    *exponent = m->exponent();
    return m;
  };
  if (f32) return make(static_cast<const float*>(K));
  return make(static_cast<const double*>(K));
}

}  // namespace zov
