// The cosine kernel and the discrepancy statistic: the public building blocks, computed
// natively in 64-bit sums for float32/float64 arrays, else through NumPy as written.
#include <algorithm>
#include <optional>

#include "zov.hpp"

namespace zov {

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

namespace {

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

}  // namespace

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

// The statistic's terms over one denominator, L = a b with a = n_x (n_x - 1) where the
// first set's term applies (else 1), and b the same of the second set: the cross term's
// denominator n_x n_y divides it too. So the statistic is (S_x b + S_y a - 2 S_xy c) / L,
// S_x and S_y the off-diagonal sums, c = L / (n_x n_y), each factor an exact double.
namespace {

struct Terms {
  bool x, y, cross;  // which terms apply
  double a, b, c;    // as above
};

Terms terms(long long n_x, long long n_y) {
  Terms t{n_x >= 2, n_y >= 2, n_x > 0 && n_y > 0, 1.0, 1.0, 1.0};
  if (t.x) t.a = static_cast<double>(n_x * (n_x - 1));
  if (t.y) t.b = static_cast<double>(n_y * (n_y - 1));
  if (t.cross) t.c = static_cast<double>((t.x ? n_x - 1 : 1) * (t.y ? n_y - 1 : 1));
  return t;
}

// The numerator divided by L, scaled first by a power of two to lie about 1: each step
// exact but for a rounding of order u^2, and the result rounded once.
Scaled quotient(const DoubleDouble& numerator, const Terms& t) {
  if (numerator.hi == 0.0) return Scaled{};
  const int e = std::ilogb(numerator.hi);
  const DoubleDouble scaled{std::ldexp(numerator.hi, -e), std::ldexp(numerator.lo, -e)};
  const DoubleDouble q = scaled / t.a / t.b;
  return Scaled{q.hi + q.lo, e};
}

}  // namespace

// The sums are scaled by a power of two to lie about 1 first (which changes nothing but
// their exponents), so that the numerator, up to N^4 / 4 times the largest, never leaves
// the doubles' range where the statistic does not.
Scaled precise_statistic(const Sums& s, long long n_x, long long n_y) {
  const Terms t = terms(n_x, n_y);
  const double top = std::max({std::fabs(s.sum_x), std::fabs(s.sum_y), std::fabs(s.sum_xy),
                               std::fabs(s.diag_x), std::fabs(s.diag_y)});
  const int k = top > 0.0 && std::isfinite(top) ? std::ilogb(top) : 0;
  const auto pair = [k](double v, double rest) {
    return DoubleDouble::of(std::ldexp(v, -k), std::ldexp(rest, -k));
  };
  DoubleDouble p;
  if (t.x)
    p = p + (pair(s.sum_x, s.rest.sum_x) - pair(s.diag_x, s.rest.diag_x)) * DoubleDouble{t.b};
  if (t.y)
    p = p + (pair(s.sum_y, s.rest.sum_y) - pair(s.diag_y, s.rest.diag_y)) * DoubleDouble{t.a};
  if (t.cross) p = p - pair(s.sum_xy, s.rest.sum_xy) * DoubleDouble{2.0 * t.c};
  Scaled q = quotient(p, t);
  q.e += k;
  return q;
}

Numerator exact_numerator(const Sums& s, long long n_x, long long n_y) {
  const Terms t = terms(n_x, n_y);
  const auto whole = [](double v, double rest) {
    return static_cast<Numerator>(v) + static_cast<Numerator>(rest);
  };
  Numerator p = 0;
  if (t.x) {
    p += (whole(s.sum_x, s.rest.sum_x) - whole(s.diag_x, s.rest.diag_x)) *
         static_cast<Numerator>(t.b);
  }
  if (t.y) {
    p += (whole(s.sum_y, s.rest.sum_y) - whole(s.diag_y, s.rest.diag_y)) *
         static_cast<Numerator>(t.a);
  }
  if (t.cross) p -= 2 * whole(s.sum_xy, s.rest.sum_xy) * static_cast<Numerator>(t.c);
  return p;
}

Scaled exact_statistic(const Sums& s, long long n_x, long long n_y) {
  const Numerator p = exact_numerator(s, n_x, n_y);
  // The numerator as a pair: its rounding to a double, and the rest of it, rounded by u^2.
  const auto hi = static_cast<double>(p);
  const auto lo = static_cast<double>(p - static_cast<Numerator>(hi));
  return quotient(DoubleDouble{hi, lo}, terms(n_x, n_y));
}

namespace {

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

// A row's sums against two weight vectors, each in column order.
template <typename T>
void weighted_row(const T* row, Py_ssize_t n, const double* wa, const double* wb, double* a,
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

}  // namespace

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

}  // namespace zov
