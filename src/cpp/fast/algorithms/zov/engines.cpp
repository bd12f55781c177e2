// The shuffle engines: the kernel sums of a block of labellings at a time, from the
// normalised rows of the cosine kernel (grouped rows with tables of subset sums) or from a
// kernel matrix. The loops that carry the test are built for wider vectors too.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "zov.hpp"

namespace zov {

namespace {

// The two loops that carry the permutation test, built for wider vectors too and chosen by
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
      sq_max_ = std::max(sq_max_, q);
    }
  }

  std::size_t block() const override { return block_; }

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
    return 2 * gamma(n + static_cast<double>(d_) + 4) * sq_max_ * worst;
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

  const T* rows_;
  Py_ssize_t n_, d_;
  std::size_t block_;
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
};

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
        flags_(block * static_cast<std::size_t>(size)) {
    cols_a.reserve(static_cast<std::size_t>(size));
    cols_b.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < n; ++i) diag[i] = static_cast<double>(K[i * n + i]);
  }

  // False when an entry is not finite; the caller refuses such a matrix. Notes the largest
  // magnitude of an entry.
  bool finite() {
    for (Py_ssize_t i = 0; i < n * n; ++i) {
      const double k = static_cast<double>(K[i]);
      if (!std::isfinite(k)) return false;
      max_abs = std::max(max_abs, std::fabs(k));
    }
    return true;
  }

  // The entries are exact, so only the arithmetic rounds. With M the largest |K_ij| and
  // g = gamma(2N + 4): a set's sum over A x A adds each entry along a path of at most
  // 2N + 3 additions (four running sums along a row, then the rows), so it is off by at most
  // g a^2 M; B x B by g b^2 M, the cross sum by g a b M and the diagonals by g a M and g b M;
  // combine() rounds each term a few more times (g of its size). To first order the
  // statistic is off by at most g M (2(a+1)/(a-1) + 2(b+1)/(b-1) + 4), each part counted
  // where its term applies; twice that bounds the terms left out too (g < 2^-20).
  double rounding_bound(long long n_x, long long n_y) const override {
    const auto a = static_cast<double>(n_x);
    const auto b = static_cast<double>(n_y);
    double s = 0.0;
    if (a >= 2) s += 2 * (a + 1) / (a - 1);
    if (b >= 2) s += 2 * (b + 1) / (b - 1);
    if (a > 0 && b > 0) s += 4;
    return 2 * gamma(2 * static_cast<double>(n) + 4) * max_abs * s;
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
  // A row's sum over some of its columns, in four running sums by position in the list:
  // the same columns always give the same sum.
  static double columns_sum(const T* row, const std::vector<std::int32_t>& cols) {
    double p[4] = {0.0, 0.0, 0.0, 0.0};
    const std::size_t m = cols.size();
    std::size_t k = 0;
    for (; k + 4 <= m; k += 4) {
      for (int q = 0; q < 4; ++q) p[q] += static_cast<double>(row[cols[k + q]]);
    }
    for (; k < m; ++k) p[0] += static_cast<double>(row[cols[k]]);
    return (p[0] + p[1]) + (p[2] + p[3]);
  }

  Sums sums(const unsigned char* first) {
    // A: the set that holds row 0; B: the other one.
    const unsigned char flip = n > 0 && first[0] == 0 ? 1 : 0;
    cols_a.clear();
    cols_b.clear();
    for (Py_ssize_t j = 0; j < n; ++j) {
      in_a[j] = first[j] ^ flip;
      (in_a[j] != 0 ? cols_a : cols_b).push_back(static_cast<std::int32_t>(j));
    }
    double aa = 0.0, ab = 0.0, ba = 0.0, bb = 0.0, diag_a = 0.0, diag_b = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      const T* row = K + i * n;
      const double to_a = columns_sum(row, cols_a);
      const double to_b = columns_sum(row, cols_b);
      if (in_a[i] != 0) {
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
  double max_abs = 0.0;
  std::vector<double> diag;
  std::vector<unsigned char> in_a;           // 1 for the rows of A
  std::vector<std::int32_t> cols_a, cols_b;  // the columns of A and of B, in order
  std::vector<unsigned char> flags_;         // [labelling][row]
};

}  // namespace

std::unique_ptr<Engine> rows_engine(const void* rows, bool f32, Py_ssize_t n, Py_ssize_t d,
                                    std::size_t block) {
  if (f32)
    return std::make_unique<GroupedRows<float>>(static_cast<const float*>(rows), n, d, block);
  return std::make_unique<GroupedRows<double>>(static_cast<const double*>(rows), n, d, block);
}

std::unique_ptr<Engine> matrix_engine(const void* K, bool f32, Py_ssize_t n, std::size_t block,
                                      bool* finite) {
  const auto make = [&](auto* data) -> std::unique_ptr<Engine> {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(data)>>;
    auto m = std::make_unique<MatrixEngine<T>>(data, n, block);
    *finite = m->finite();
    if (!*finite) return nullptr;
    m->find_symmetry();
    return m;
  };
  if (f32) return make(static_cast<const float*>(K));
  return make(static_cast<const double*>(K));
}

}  // namespace zov
