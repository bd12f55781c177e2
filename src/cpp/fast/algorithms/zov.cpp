// Maximum mean discrepancy of two sample sets under the cosine kernel, and its permutation
// test.
//
// The statistic is accumulated in 64-bit floats whatever the element type of the kernel:
// in 32 bits its rounding is larger than the gaps between permuted values, and the p-value
// then depends on the order of summation. Results keep the element types callers expect.
//
// The permutation loop runs natively with the GIL released. For the cosine kernel it never
// builds the N x N matrix: every kernel sum over a set of rows is a dot product of sums of
// normalised rows, so a relabelling costs one pass over the smaller set's rows. The shuffles
// are drawn natively from the process-wide generator's own state, exactly as NumPy draws
// them, and the state is handed back afterwards.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <quorvel/core.hpp>
#include <vector>

#include "legacy_random.hpp"

namespace {

PyObject* g_ndarray = nullptr;
PyObject* g_float32 = nullptr;
PyObject* g_float64 = nullptr;
PyObject* g_random_state = nullptr;
PyObject* g_mt19937 = nullptr;
PyObject* g_fn_cosine_kernel = nullptr;
PyObject* g_fn_zov_sq = nullptr;

using qv::steal;
py::object np() { return qv::global("np"); }
bool compare(py::handle a, py::handle b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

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

// Kernel sums from the normalised rows: for a set A, sum over A x A of K is |sum of A's
// rows|^2, and the diagonal is the sum of the rows' squared norms.
template <typename T>
struct RowsEngine {
  const T* rows;
  Py_ssize_t n, d;
  std::vector<double> total;  // sum of every row
  std::vector<double> sq;     // squared norm of each row
  double sq_total = 0.0;
  std::vector<double> acc;

  RowsEngine(const T* data, Py_ssize_t n_rows, Py_ssize_t dims)
      : rows(data),
        n(n_rows),
        d(dims),
        total(static_cast<std::size_t>(dims), 0.0),
        sq(static_cast<std::size_t>(n_rows), 0.0),
        acc(static_cast<std::size_t>(dims)) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      const T* r = rows + i * d;
      double q = 0.0;
      for (Py_ssize_t j = 0; j < d; ++j) {
        const double x = static_cast<double>(r[j]);
        total[j] += x;
        q += x * x;
      }
      sq[i] = q;
      sq_total += q;
    }
  }

  // `members` are the rows of one set, `of_x` whether that set is the first.
  template <typename I>
  Sums sums(const I* members, Py_ssize_t count, bool of_x) {
    double diag = 0.0;
    for (Py_ssize_t k = 0; k < count; ++k) diag += sq[static_cast<Py_ssize_t>(members[k])];
    // A band of columns at a time, its sums held in registers across all member rows.
    constexpr Py_ssize_t kBand = 16;
    constexpr Py_ssize_t kAhead = 16;
    double* a = acc.data();
    Py_ssize_t j0 = 0;
    for (; j0 + kBand <= d; j0 += kBand) {
      double band[kBand] = {};
      for (Py_ssize_t k = 0; k < count; ++k) {
        // The rows come in shuffled order: ask for the band of a later one in advance.
        if (k + kAhead < count) {
          __builtin_prefetch(rows + static_cast<Py_ssize_t>(members[k + kAhead]) * d + j0);
        }
        const T* r = rows + static_cast<Py_ssize_t>(members[k]) * d + j0;
        for (Py_ssize_t j = 0; j < kBand; ++j) band[j] += static_cast<double>(r[j]);
      }
      for (Py_ssize_t j = 0; j < kBand; ++j) a[j0 + j] = band[j];
    }
    for (Py_ssize_t j = j0; j < d; ++j) {
      double s = 0.0;
      for (Py_ssize_t k = 0; k < count; ++k) {
        s += static_cast<double>(rows[static_cast<Py_ssize_t>(members[k]) * d + j]);
      }
      a[j] = s;
    }
    double self = 0.0;
    double other = 0.0;
    double cross = 0.0;
    for (Py_ssize_t j = 0; j < d; ++j) {
      const double o = total[j] - a[j];
      self += a[j] * a[j];
      other += o * o;
      cross += a[j] * o;
    }
    const double other_diag = sq_total - diag;
    if (of_x) return {self, other, cross, diag, other_diag};
    return {other, self, cross, other_diag, diag};
  }
};

// Kernel sums from a precomputed square matrix: one pass gives every row's sum over the
// first set's columns; the rest follows from the row totals.
template <typename T>
struct MatrixEngine {
  const T* K;
  Py_ssize_t n;
  std::vector<double> row_total;
  std::vector<double> diag;
  std::vector<double> mask;

  MatrixEngine(const T* data, Py_ssize_t size)
      : K(data),
        n(size),
        row_total(static_cast<std::size_t>(size), 0.0),
        diag(static_cast<std::size_t>(size)),
        mask(static_cast<std::size_t>(size)) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      double t = 0.0;
      for (Py_ssize_t j = 0; j < n; ++j) t += static_cast<double>(K[i * n + j]);
      row_total[i] = t;
      diag[i] = static_cast<double>(K[i * n + i]);
    }
  }

  bool finite() const {
    for (Py_ssize_t i = 0; i < n * n; ++i) {
      if (!std::isfinite(static_cast<double>(K[i]))) return false;
    }
    return true;
  }

  // `first` flags the rows of the first set.
  Sums sums(const std::vector<unsigned char>& first) {
    for (Py_ssize_t j = 0; j < n; ++j) mask[j] = first[j] ? 1.0 : 0.0;
    Sums s{0, 0, 0, 0, 0};
    const double* m = mask.data();
    for (Py_ssize_t i = 0; i < n; ++i) {
      const T* row = K + i * n;
      double r = 0.0;
      for (Py_ssize_t j = 0; j < n; ++j) r += static_cast<double>(row[j]) * m[j];
      if (first[i]) {
        s.sum_x += r;
        s.sum_xy += row_total[i] - r;
        s.diag_x += diag[i];
      } else {
        s.sum_y += row_total[i] - r;
        s.diag_y += diag[i];
      }
    }
    return s;
  }
};

// ---------------------------------------------------------------- public building blocks

// Rows divided by their norms in the input's precision, then converted: the cosine kernel
// is undefined for a row of norm 0 or one holding NaN or infinity, and NumPy would fill
// its row and column with NaN, which the test would report as maximally significant.
py::object normalised_rows(py::object Z, py::object dtype) {
  py::object numpy = np();
  py::object norm = numpy.attr("linalg").attr("norm");
  py::object norms = norm(Z, py::arg("axis") = 1, py::arg("keepdims") = true);
  py::object ascontiguous = numpy.attr("ascontiguousarray");
  py::object flat = ascontiguous(norms, py::arg("dtype") = py::handle(g_float64));
  {
    qv::Buffer b(flat, "d", qv::Access::Read);
    const auto* v = static_cast<const double*>(b.data());
    for (Py_ssize_t i = 0; i < b.size(); ++i) {
      if (!std::isfinite(v[i])) {
        qv::raise(PyExc_ValueError,
                  py::str("row {} holds NaN or infinity (or values too large for its norm); "
                          "its cosine similarities are undefined")
                      .format(i));
      }
      if (v[i] == 0.0) {
        qv::raise(
            PyExc_ValueError,
            py::str("row {} has a zero norm; its cosine similarities are undefined").format(i));
      }
    }
  }
  py::object divided = steal(PyNumber_TrueDivide(Z.ptr(), norms.ptr()));
  py::object astype = divided.attr("astype");
  return astype(dtype);
}

py::object cosine_kernel(py::object Z, py::object dtype) {
  py::object rows = normalised_rows(Z, dtype);
  return steal(PyNumber_MatrixMultiply(rows.ptr(), rows.attr("T").ptr()));
}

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
  if (compare(denom_x, zero, Py_GT)) {
    zov_sq = steal(PyNumber_InPlaceAdd(
        zov_sq.ptr(), steal(PyNumber_TrueDivide(sum_x_ij.ptr(), denom_x.ptr())).ptr()));
  }
  if (compare(denom_y, zero, Py_GT)) {
    zov_sq = steal(PyNumber_InPlaceAdd(
        zov_sq.ptr(), steal(PyNumber_TrueDivide(sum_y_ij.ptr(), denom_y.ptr())).ptr()));
  }
  if (compare(n_x, zero, Py_GT) && compare(n_y, zero, Py_GT)) {
    py::object twice = steal(PyNumber_Multiply(py::int_(2).ptr(), sum_xy.ptr()));
    py::object sizes = steal(PyNumber_Multiply(n_x.ptr(), n_y.ptr()));
    zov_sq = steal(PyNumber_InPlaceSubtract(
        zov_sq.ptr(), steal(PyNumber_TrueDivide(twice.ptr(), sizes.ptr())).ptr()));
  }
  if (compare(zov_sq, zero, Py_LT)) zov_sq = py::float_(0.0);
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
    for (Py_ssize_t j = 0; j < n; ++j) {
      const double k = static_cast<double>(row[j]);
      rx += k * wx[j];
      ry += k * wy[j];
    }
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
  Sums s;
  {
    qv::Buffer kb(kc, ek == Elem::F32 ? "f" : "d", qv::Access::Read);
    const Py_ssize_t n = kb.shape(0);
    const void* data = kb.data();
    qv::ReleasedGil released;
    s = ek == Elem::F32 ? weighted_sums(static_cast<const float*>(data), n, wx, wy)
                        : weighted_sums(static_cast<const double*>(data), n, wx, wy);
  }
  bool applied = false;
  const double v = combine(s, nx, ny, &applied);
  // The element type each applied term would have been computed in.
  const bool kx = ek == Elem::F64 || ea == Elem::F64;
  const bool ky = ek == Elem::F64 || eb == Elem::F64;
  bool wide = false;
  if (nx * (nx - 1) > 0) wide = wide || kx;
  if (ny * (ny - 1) > 0) wide = wide || ky;
  if (nx > 0 && ny > 0) wide = wide || kx || ky;
  return statistic_object(v, applied, wide);
}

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
  if (!compare(random.attr("permutation"), rs.attr("permutation"), Py_EQ)) return py::object();
  return bitgen;
}

// Holds the bit generator's lock and its state while native code draws; writes the state
// back however the drawing ends, as if NumPy had made the same draws.
class BorrowedStream {
 public:
  explicit BorrowedStream(py::object bitgen) : bitgen_(std::move(bitgen)) {
    lock_ = bitgen_.attr("lock");
    lock_.attr("acquire")();
    try {
      py::dict state = bitgen_.attr("state");
      py::dict inner = state["state"];
      py::object key = contiguous(inner["key"]);
      qv::Buffer b(key, "I", qv::Access::Read);
      if (b.size() != qv_random::MT19937::kN)
        qv::raise(PyExc_ValueError, "unexpected MT19937 state");
      std::memcpy(mt.key, b.data(), sizeof(mt.key));
      mt.pos = py::int_(inner["pos"]).cast<int>();
    } catch (...) {
      release_lock();
      throw;
    }
  }
  ~BorrowedStream() {
    if (!done_) {
      try {
        give_back();
      } catch (py::error_already_set& e) {
        e.discard_as_unraisable("writing back the random state");
      }
    }
  }
  void give_back() {
    done_ = true;
    try {
      py::object empty = np().attr("empty");
      py::object key = empty(qv_random::MT19937::kN, py::arg("dtype") = "uint32");
      {
        qv::Buffer b(key, "I", qv::Access::Write);
        std::memcpy(b.data(), mt.key, sizeof(mt.key));
      }
      py::dict inner;
      inner["key"] = key;
      inner["pos"] = py::int_(mt.pos);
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
  void release_lock() {
    if (lock_) {
      py::object l = lock_;
      lock_ = py::object();
      l.attr("release")();
    }
  }
  py::object bitgen_;
  py::object lock_;
  bool done_ = false;
};

// What the native loop needs: the observed sums and a way to score a permutation.
struct Test {
  long long n_x, n_y;
  bool wide;
  std::optional<RowsEngine<float>> rows32;
  std::optional<RowsEngine<double>> rows64;
  std::optional<MatrixEngine<float>> mat32;
  std::optional<MatrixEngine<double>> mat64;
  std::vector<unsigned char> first;

  // The square root of the statistic of the split that puts perm[:n_x] first.
  double root(const std::int64_t* perm) {
    const Py_ssize_t N = static_cast<Py_ssize_t>(n_x + n_y);
    Sums s;
    if (rows32 || rows64) {
      // Sum whichever set has fewer rows.
      const bool x_smaller = n_x <= n_y;
      const std::int64_t* members = x_smaller ? perm : perm + n_x;
      const Py_ssize_t count = static_cast<Py_ssize_t>(x_smaller ? n_x : n_y);
      s = rows32 ? rows32->sums(members, count, x_smaller)
                 : rows64->sums(members, count, x_smaller);
    } else {
      first.assign(static_cast<std::size_t>(N), 0);
      for (long long k = 0; k < n_x; ++k) first[static_cast<std::size_t>(perm[k])] = 1;
      s = mat32 ? mat32->sums(first) : mat64->sums(first);
    }
    bool applied = false;
    const double v = combine(s, n_x, n_y, &applied);
    return root_of(v, applied, wide);
  }
};

py::object permutation_test_zov(py::object X, py::object Y, py::object kernel,
                                py::object n_permutations, py::object random_state,
                                py::object subsample, py::object dtype) {
  // A negative count would make no shuffle and divide by zero or below it.
  if (PyIndex_Check(n_permutations.ptr())) {
    py::object index = steal(PyNumber_Index(n_permutations.ptr()));
    if (compare(index, py::int_(0), Py_LT)) {
      qv::raise(PyExc_ValueError, "n_permutations must be at least 0");
    }
  }
  py::object numpy = np();
  py::object random = numpy.attr("random");
  if (!random_state.is_none()) {
    py::object seed = random.attr("seed");
    seed(random_state);
  }
  if (!subsample.is_none()) {
    for (py::object* set : {&X, &Y}) {
      py::int_ length(py::len(*set));
      if (compare(length, subsample, Py_GT)) {
        py::object choice = random.attr("choice");
        py::object indices = choice(length, subsample, py::arg("replace") = false);
        *set = (*set)[indices];
      }
    }
  }
  const long long n_x = static_cast<long long>(py::len(X));
  const long long n_y = static_cast<long long>(py::len(Y));
  py::object vstack = numpy.attr("vstack");
  py::list sets;
  sets.append(X);
  sets.append(Y);
  py::object Z = vstack(sets);
  const long long N = n_x + n_y;

  py::object K;
  py::object rows;
  if (PyCallable_Check(kernel.ptr())) {
    K = kernel(Z);
  } else if (compare(kernel, py::str("cosine"), Py_EQ)) {
    py::object cosine = qv::global("cosine_kernel");
    if (cosine.ptr() == g_fn_cosine_kernel) {
      rows = normalised_rows(Z, dtype);
      if (float_kind(rows, 2) == Elem::None) {
        K = steal(PyNumber_MatrixMultiply(rows.ptr(), rows.attr("T").ptr()));
        rows = py::object();
      }
    } else {
      K = cosine(Z, py::arg("dtype") = dtype);
    }
  } else {
    qv::raise(PyExc_ValueError, "Unknown kernel specified.");
  }

  py::object zeros = numpy.attr("zeros");
  py::object master_lab = zeros(N, py::arg("dtype") = dtype);
  master_lab[py::slice(py::none(), py::int_(n_x), py::none())] = py::float_(1.0);
  py::object master_lab_y = steal(PyNumber_Subtract(py::float_(1.0).ptr(), master_lab.ptr()));
  const Elem el = float_kind(master_lab, 1);

  // Native when the statistic is ours and every operand is a float32/float64 array.
  Test test{n_x, n_y, false, {}, {}, {}, {}, {}};
  std::optional<qv::Buffer> held;
  py::object held_array;
  const bool ours = qv::global("zov_sq_from_labels").ptr() == g_fn_zov_sq;
  bool native = false;
  if (ours && el != Elem::None && rows) {
    const Elem er = float_kind(rows, 2);
    held_array = contiguous(rows);
    held.emplace(held_array, er == Elem::F32 ? "f" : "d", qv::Access::Read);
    const Py_ssize_t d = held->ndim() == 2 ? held->shape(1) : 0;
    if (er == Elem::F32) {
      test.rows32.emplace(static_cast<const float*>(held->data()), static_cast<Py_ssize_t>(N), d);
    } else {
      test.rows64.emplace(static_cast<const double*>(held->data()), static_cast<Py_ssize_t>(N), d);
    }
    test.wide = er == Elem::F64 || el == Elem::F64;
    native = true;
  } else if (ours && el != Elem::None && K) {
    Elem ek, ea, eb;
    if (native_shapes(K, master_lab, master_lab_y, &ek, &ea, &eb)) {
      held_array = contiguous(K);
      held.emplace(held_array, ek == Elem::F32 ? "f" : "d", qv::Access::Read);
      bool finite = true;
      if (ek == Elem::F32) {
        test.mat32.emplace(static_cast<const float*>(held->data()), static_cast<Py_ssize_t>(N));
        finite = test.mat32->finite();
      } else {
        test.mat64.emplace(static_cast<const double*>(held->data()), static_cast<Py_ssize_t>(N));
        finite = test.mat64->finite();
      }
      // NaN statistics never count, so such a test would report maximal significance.
      if (!finite) qv::raise(PyExc_ValueError, "the kernel matrix holds NaN or infinity");
      test.wide = ek == Elem::F64 || el == Elem::F64;
      native = true;
    }
  }

  // Any other road scores the kernel matrix itself, as a kernel function's result.
  if (!native && rows) {
    K = steal(PyNumber_MatrixMultiply(rows.ptr(), rows.attr("T").ptr()));
    rows = py::object();
  }

  py::object sqrt = numpy.attr("sqrt");
  py::object observed_zov;
  double observed = 0.0;
  if (native) {
    std::vector<std::int64_t> identity(static_cast<std::size_t>(N));
    for (long long i = 0; i < N; ++i) identity[static_cast<std::size_t>(i)] = i;
    const bool x_smaller = n_x <= n_y;
    Sums s;
    if (test.rows32 || test.rows64) {
      const std::int64_t* members = identity.data() + (x_smaller ? 0 : n_x);
      const Py_ssize_t count = static_cast<Py_ssize_t>(x_smaller ? n_x : n_y);
      s = test.rows32 ? test.rows32->sums(members, count, x_smaller)
                      : test.rows64->sums(members, count, x_smaller);
    } else {
      test.first.assign(static_cast<std::size_t>(N), 0);
      for (long long k = 0; k < n_x; ++k) test.first[static_cast<std::size_t>(k)] = 1;
      s = test.mat32 ? test.mat32->sums(test.first) : test.mat64->sums(test.first);
    }
    bool applied = false;
    const double v = combine(s, n_x, n_y, &applied);
    observed_zov = sqrt(statistic_object(v, applied, test.wide));
    observed = root_of(v, applied, test.wide);
  } else {
    py::object stat = qv::global("zov_sq_from_labels");
    py::object observed_sq = stat(K, master_lab, py::int_(n_x), master_lab_y, py::int_(n_y));
    observed_zov = sqrt(observed_sq);
  }

  py::object count_obj = steal(PyNumber_Index(n_permutations.ptr()));
  const long long n_perm = std::max(0LL, count_obj.cast<long long>());
  long long count = 0;
  py::object bitgen = native ? native_generator(numpy) : py::object();
  if (native && bitgen) {
    BorrowedStream stream(bitgen);
    std::vector<std::int64_t> perm(static_cast<std::size_t>(N));
    qv::native_chunks(static_cast<std::size_t>(n_perm), 8, [&](std::size_t a, std::size_t b) {
      for (std::size_t k = a; k < b; ++k) {
        stream.mt.permutation(perm.data(), N);
        if (test.root(perm.data()) >= observed) ++count;
      }
    });
    stream.give_back();
  } else if (native) {
    for (long long k = 0; k < n_perm; ++k) {
      py::object permutation = random.attr("permutation");
      py::object perm = contiguous(permutation(N));
      qv::Buffer b(perm, sizeof(long) == 8 ? "l" : "q", qv::Access::Read);
      if (b.size() != N) qv::raise(PyExc_ValueError, "permutation of the wrong length");
      if (test.root(static_cast<const std::int64_t*>(b.data())) >= observed) ++count;
    }
  } else {
    for (long long k = 0; k < n_perm; ++k) {
      py::object permutation = random.attr("permutation");
      py::object perm = permutation(N);
      py::object lab_x = zeros(N, py::arg("dtype") = dtype);
      lab_x[perm[py::slice(py::none(), py::int_(n_x), py::none())]] = py::float_(1.0);
      py::object lab_y = steal(PyNumber_Subtract(py::float_(1.0).ptr(), lab_x.ptr()));
      py::object stat = qv::global("zov_sq_from_labels");
      py::object perm_sq = stat(K, lab_x, py::int_(n_x), lab_y, py::int_(n_y));
      py::object perm_zov = sqrt(perm_sq);
      if (compare(perm_zov, observed_zov, Py_GE)) ++count;
    }
  }
  py::object p_value = steal(PyNumber_TrueDivide(
      py::int_(count + 1).ptr(), steal(PyNumber_Add(count_obj.ptr(), py::int_(1).ptr())).ptr()));
  return py::make_tuple(observed_zov, p_value);
}

py::object zov_test_with_effect_size(py::object X, py::object Y, py::object kwargs) {
  py::object test = qv::global("permutation_test_zov");
  py::tuple pair = test(X, Y, **py::reinterpret_borrow<py::dict>(kwargs));
  py::object zov_val = pair[0];
  py::object p_val = pair[1];
  return py::make_tuple(zov_val, p_val);
}

PyObject* keep(py::handle obj) { return py::reinterpret_borrow<py::object>(obj).release().ptr(); }

const char* const kCosineDoc =
    "cosine_kernel(Z, dtype=np.float32)\n\n"
    "Cosine-similarity kernel matrix of the rows of Z.\n\n"
    "Z: two-dimensional array of N samples (rows). Each row is divided by its Euclidean\n"
    "norm in Z's own precision, converted to dtype, and multiplied by the transpose.\n"
    "Returns the N x N matrix K of element type dtype, K[i, j] the cosine similarity of\n"
    "rows i and j. A row of norm zero, or one holding NaN or infinity, raises ValueError.";

const char* const kZovSqDoc =
    "zov_sq_from_labels(K, lab_x, n_x, lab_y, n_y)\n\n"
    "Unbiased squared maximum mean discrepancy between two disjoint sets of rows of a\n"
    "precomputed N x N kernel matrix K.\n\n"
    "lab_x, lab_y: membership vectors of length N (1 for the rows of the set, else 0);\n"
    "n_x, n_y: the sizes of the two sets. The within-set terms use the off-diagonal kernel\n"
    "sums and apply when a set has at least two rows; the cross term applies when both sets\n"
    "are non-empty. Sums are accumulated in 64-bit floats. Returns the statistic as a NumPy\n"
    "scalar of the element type of K and the vectors, or 0.0 when no term applies or the\n"
    "value is negative.";

const char* const kTestDoc =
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
    "shuffles whose discrepancy is at least the observed one.";

const char* const kEffectDoc =
    "zov_test_with_effect_size(X, Y, **kwargs)\n\n"
    "The discrepancy between X and Y as an effect size, with its p-value: returns\n"
    "(zov_val, p_val) from permutation_test_zov(X, Y, **kwargs).";

}  // namespace

PYBIND11_MODULE(zov, m) {
  qv::bind_module(m);
  py::module_ numpy = py::module_::import("numpy");
  m.attr("np") = numpy;
  g_ndarray = keep(numpy.attr("ndarray"));
  g_float32 = keep(numpy.attr("float32"));
  g_float64 = keep(numpy.attr("float64"));
  g_random_state = keep(numpy.attr("random").attr("RandomState"));
  g_mt19937 = keep(numpy.attr("random").attr("MT19937"));
  py::object float32 = numpy.attr("float32");

  g_fn_cosine_kernel = keep(qv::def<&cosine_kernel>(
      m, "cosine_kernel", {qv::arg("Z"), qv::arg("dtype", float32)}, kCosineDoc));
  g_fn_zov_sq = keep(qv::def<&zov_sq_from_labels>(
      m, "zov_sq_from_labels",
      {qv::arg("K"), qv::arg("lab_x"), qv::arg("n_x"), qv::arg("lab_y"), qv::arg("n_y")},
      kZovSqDoc));
  qv::def<&permutation_test_zov>(
      m, "permutation_test_zov",
      {qv::arg("X"), qv::arg("Y"), qv::arg("kernel", py::str("cosine")),
       qv::arg("n_permutations", py::int_(1000)), qv::arg("random_state", py::none()),
       qv::arg("subsample", py::none()), qv::arg("dtype", float32)},
      kTestDoc);
  qv::def<&zov_test_with_effect_size>(m, "zov_test_with_effect_size",
                                      {qv::arg("X"), qv::arg("Y"), qv::varkw("kwargs")},
                                      kEffectDoc);
}
