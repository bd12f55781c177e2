// Discrepancy statistic and permutation test: the module's shared state and the
// declarations its sources share.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <quorvel/core.hpp>
#include <vector>

#include "legacy_random.hpp"

namespace zov {

// ---------------------------------------------------------------- module state: module.cpp

// NumPy's own types, to tell its arrays, scalars and generators from others.
extern PyObject* g_ndarray;
extern PyObject* g_float32;
extern PyObject* g_float64;
extern PyObject* g_floating;
extern PyObject* g_random_state;
extern PyObject* g_mt19937;
// Our own functions, to tell when a caller replaced one.
extern PyObject* g_fn_cosine_kernel;
extern PyObject* g_fn_zov_sq;

using qv::steal;
inline py::object np() { return qv::global("np"); }

// NumPy's float32: the default element type of the kernel and the membership vectors.
inline py::object float32() { return py::reinterpret_borrow<py::object>(g_float32); }

// ---------------------------------------------------------------- the statistic: statistic.cpp

enum class Elem { None, F32, F64 };

// The float element type of an exact ndarray of `ndim` dimensions, or None.
Elem float_kind(py::handle a, int ndim);
py::object contiguous(py::handle a);

// Error-free addition (of doubles, or of lanes of them): `sum` gets a + b rounded, and
// `dropped` what the rounding dropped, exactly. `sum` may be `a`. (By reference: lanes
// passed or returned by value would change the calling convention between builds.)
template <typename V>
[[gnu::always_inline]] inline void two_sum(const V& a, const V& b, V& sum, V& dropped) {
  const V t = a + b;
  const V back = t - a;
  dropped = (a - (t - back)) + (b - back);
  sum = t;
}

// A value as an unevaluated sum of two doubles: each operation below is exact but for a
// rounding of order u^2 of its operands (the quotient's remainder is exact by fma).
struct DoubleDouble {
  double hi = 0.0, lo = 0.0;
  static DoubleDouble of(double a, double b) {
    DoubleDouble r;
    two_sum(a, b, r.hi, r.lo);
    return r;
  }
  DoubleDouble operator+(const DoubleDouble& o) const {
    double s, e;
    two_sum(hi, o.hi, s, e);
    return of(s, e + (lo + o.lo));
  }
  DoubleDouble operator-(const DoubleDouble& o) const { return *this + DoubleDouble{-o.hi, -o.lo}; }
  DoubleDouble operator*(const DoubleDouble& o) const {
    const double p = hi * o.hi;
    return of(p, std::fma(hi, o.hi, -p) + (hi * o.lo + lo * o.hi));
  }
  DoubleDouble operator/(double d) const {
    const double q = hi / d;
    return of(q, (std::fma(-q, d, hi) + lo) / d);
  }
};

// What each sum of Sums leaves out, where an engine carries its sums as pairs (see
// Engine::paired): the sum is the value plus its rest.
struct Rests {
  double sum_x = 0.0, sum_y = 0.0, sum_xy = 0.0, diag_x = 0.0, diag_y = 0.0;
};

// The kernel sums of one labelling, in 64-bit, and where an engine follows the rounding
// of each labelling, how far the statistic combine() makes of them may lie from the exact
// one (beyond the engine's rounding_bound()).
struct Sums {
  double sum_x, sum_y, sum_xy, diag_x, diag_y;
  double off = 0.0;
  Rests rest = {};
};

// The unbiased squared discrepancy from the kernel sums, as the terms apply for the set
// sizes; `applied` false when none does.
inline double combine(const Sums& s, long long n_x, long long n_y, bool* applied) {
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

// How far combine() of these sums may lie from the exact statistic, given how far each sum
// may lie from its exact value (the same fields of `off`). It follows combine() step by
// step: each operation rounds by at most u of its result, and a division that underflows
// by the least double more.
inline double combine_bound(const Sums& s, const Sums& off, long long n_x, long long n_y) {
  constexpr double u = 0x1p-53;
  constexpr double least = std::numeric_limits<double>::denorm_min();
  double v = 0.0;
  double bound = 0.0;
  const auto term = [&](double sum, double sum_off, double diag, double diag_off, double denom) {
    const double r = sum - diag;
    const double q = r / denom;
    v += q;
    bound += (sum_off + diag_off + u * std::fabs(r)) / denom + u * std::fabs(q) + least +
             u * std::fabs(v);
  };
  const long long denom_x = n_x * (n_x - 1);
  const long long denom_y = n_y * (n_y - 1);
  if (denom_x > 0) term(s.sum_x, off.sum_x, s.diag_x, off.diag_x, static_cast<double>(denom_x));
  if (denom_y > 0) term(s.sum_y, off.sum_y, s.diag_y, off.diag_y, static_cast<double>(denom_y));
  if (n_x > 0 && n_y > 0) {
    const double q = (2.0 * s.sum_xy) / static_cast<double>(n_x * n_y);
    v -= q;
    bound += 2.0 * off.sum_xy / static_cast<double>(n_x * n_y) + u * std::fabs(q) + least +
             u * std::fabs(v);
  }
  return bound;
}

// The statistic as callers receive it: the host float 0.0 when no term applies or the
// value is negative, else a NumPy scalar of the element type the sums were taken in.
inline py::object statistic_object(double v, bool applied, bool wide) {
  if (!applied || v < 0) return py::float_(0.0);
  return py::reinterpret_borrow<py::object>(wide ? g_float64 : g_float32)(v);
}

// A statistic as v 2^e, v a normal double or 0: its square root then loses nothing to
// underflow, however small the statistic.
struct Scaled {
  double v = 0.0;
  int e = 0;
};

// The statistic of sums carried as pairs, rounded once: the numerator over the common
// denominator of its terms in pairs of doubles, then divided (see statistic.cpp).
Scaled precise_statistic(const Sums& s, long long n_x, long long n_y);
// The same of sums that are integers held exactly as pairs, with the numerator exact.
Scaled exact_statistic(const Sums& s, long long n_x, long long n_y);
// That exact numerator, of the same sign as the statistic: a shuffle's against the true
// split's compares the statistics exactly, the denominator depending on the set sizes alone.
// Exact for integer sums below 2^90 and sets of 2^16 rows at most.
__extension__ typedef __int128 Numerator;
Numerator exact_numerator(const Sums& s, long long n_x, long long n_y);

// The square root of v 2^e in the element type: the root of the square scaled by an even
// power of two, rounded once to a double, then to float32 where that is the type (a
// correctly rounded double root rounds to the correctly rounded float32 one).
inline double scaled_root(const Scaled& s, bool wide) {
  const double r = std::ldexp(std::sqrt(std::ldexp(s.v, s.e & 1)), s.e >> 1);
  return wide ? r : static_cast<double>(static_cast<float>(r));
}

// Its square root as the test compares it: rounded to the element type first.
inline double root_of(double v, bool applied, bool wide) {
  if (!applied || v < 0) return 0.0;
  if (wide) return std::sqrt(v);
  return static_cast<double>(std::sqrt(static_cast<float>(v)));
}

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

// Rows divided by their norms in the input's precision, then converted (see statistic.cpp).
py::object normalised_rows(py::object Z, py::object dtype, const RowNames& names);

extern const qv::Entry cosine_kernel_entry;
extern const qv::Entry zov_sq_from_labels_entry;

// ---------------------------------------------------------------- shuffle engines: engines.cpp

// Scores a block of labellings at a time, each given by the flags of its first set (one
// byte per row, 0 or 1). Labelling needs no GIL and neither does scoring.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::size_t block() const = 0;
  virtual void label(std::size_t p, const unsigned char* flags) = 0;
  virtual void score(std::size_t count, Sums* out) = 0;
  // A bound on how far the statistic that combine() makes of a labelling's sums may lie
  // from the exact statistic of the same data, for any labelling with these set sizes; an
  // engine that follows each labelling's rounding adds that labelling's own (Sums::off).
  virtual double rounding_bound(long long n_x, long long n_y) const = 0;
  // The first set's flags (n bytes, 0 or 1) of labelling p of the block last labelled.
  virtual void flags_of(std::size_t p, unsigned char* flags) const = 0;
  // Where the engine's sums are plain, a labelling that bound cannot settle is summed again
  // with every rounding carried, its own bound in Sums::off: the labelling whose first set
  // `flags` gives, or the true split (its first set the first n_x rows). False where the
  // engine has no such sums.
  virtual bool carried_sums(const unsigned char* /*flags*/, Sums* /*out*/) { return false; }
  virtual bool carried_true_split(long long /*n_x*/, Sums* /*out*/) { return false; }
  // The true split's statistic from plain sums taken directly, and a bound on how far it
  // lies from the exact one that follows their magnitudes: false where the engine has none.
  virtual bool direct_true_split(long long /*n_x*/, double* /*value*/, double* /*bound*/) {
    return false;
  }
  // The true split's sums carried as pairs, exact but for a rounding of order u^2 of their
  // terms: false without them.
  virtual bool precise_true_split(long long /*n_x*/, Sums* /*out*/) { return false; }
  // Whether score() gives every sum as a pair (Sums::rest), exact but for the rounding the
  // labelling's own bound covers; and whether those pairs are exact, the kernel's entries
  // being integers, so that labellings compare exactly (exact_numerator).
  virtual bool paired() const { return false; }
  virtual bool exact() const { return false; }
  // Where the engine's sums are plain: an engine over rows that give every labelling the
  // same statistic in exact arithmetic but whose plain sums round by less, with the same
  // block, and whether it should screen every labelling rather than those this one cannot
  // settle. Null, and false, where there is none.
  virtual Engine* centred() { return nullptr; }
  virtual bool prefers_centred(long long /*n_x*/, long long /*n_y*/) const { return false; }
};

// The grouped-rows engine over N x d normalised rows (float32 or float64), `block`
// labellings at a time, for first sets of n_x rows.
std::unique_ptr<Engine> rows_engine(const void* rows, bool f32, Py_ssize_t n, Py_ssize_t d,
                                    long long n_x, std::size_t block);
// The matrix engine over an N x N kernel matrix, for first sets of n_x rows; null, with
// `finite` false, when an entry is not finite. Its sums are those of K 2^-exponent. `exact`:
// the entries are integers of 2^53 at most and N is 2^16 at most, so its sums are exact.
std::unique_ptr<Engine> matrix_engine(const void* K, bool f32, Py_ssize_t n, long long n_x,
                                      std::size_t block, bool exact, bool* finite, int* exponent);

// ---------------------------------------------------------------- generator's draws: draws.cpp

// The MT19937 state that NumPy's bit generator draws from, in its own memory.
struct MtState {
  std::uint32_t key[qv_random::MT19937::kN];
  int pos;
};

// The process-wide generator's bit generator, when NumPy's module functions draw from its
// MT19937 stream as shipped (nothing replaced) and its state lies in memory as MtState;
// else nothing.
py::object native_generator(py::handle numpy);

// Permutations drawn natively from the bit generator's own stream, as NumPy's draws take it:
// each call takes the generator's lock, copies the state out of the bit generator's memory,
// draws, copies it back and lets go of the lock, all with the GIL held and no Python code
// run meanwhile. Nothing in between can let go of the GIL, so no other thread runs and no
// fork happens while the lock is held (a child forked from another thread would inherit it
// held, by a thread it does not have). The lock is never held where the interpreter could
// end the thread at exit either, another thread's draw waits one call at most, and a child
// forked meanwhile inherits the state after every shuffle drawn so far.
class StreamDraws {
 public:
  StreamDraws(py::object bitgen, std::int64_t n, std::int64_t n_x);
  StreamDraws(const StreamDraws&) = delete;
  StreamDraws& operator=(const StreamDraws&) = delete;

  // `count` permutations of n, each written to `flags` as the flags of its first set (n
  // bytes a shuffle, 1 for the rows of its first n_x entries), for the labelling to read
  // with the generator free again.
  void permutations(std::size_t count, unsigned char* flags);

 private:
  py::object bitgen_, acquire_, release_;
  MtState* state_;
  std::int64_t n_, n_x_;
  std::vector<std::int64_t> perm_;
  qv_random::MT19937 mt_;
};

// ---------------------------------------------------------------- the test: test.cpp

extern const qv::Entry permutation_test_zov_entry;
extern const qv::Entry zov_test_with_effect_size_entry;

}  // namespace zov
