// The permutation test's orchestration: the sets subsampled and pooled, their kernel, the
// road (a native engine, or the statistic called per shuffle as written), the shuffles
// drawn and counted, and the p-value.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "zov.hpp"

namespace zov {

namespace {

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
//
// A shuffle counts when its statistic is at least the observed one, or within the engine's
// rounding bound of it: two labellings whose statistics are equal in exact arithmetic (all
// of them, when every row is the same vector) are summed in different orders and round
// apart, and the observed value, rounding noise then, would otherwise beat most shuffles.
// With E_0 and E_p the bounds of the observed and of a shuffle's computed value (their
// distances from the exact statistic of the same rows or kernel entries), and the
// statistic clamped at 0 (which moves no two values further apart), a shuffle whose exact
// statistic is at least the observed one has a computed value at least the observed one's
// minus E_0 + E_p: such a shuffle always counts. Besides, only shuffles less than that
// below it count. Each E (see the engines) is the engine's bound for any labelling plus,
// where the engine follows each labelling's rounding, that labelling's own. For a kernel
// matrix it is the rounding its centred sums met, which follows the spread of the entries
// once what cancels is taken out. For the rows of the cosine kernel, whose plain sums run
// at the speed of the tables, it is a worst case: the unit roundoff of doubles times the
// number of rows and columns and the size of the terms (about 2e-11 for unit rows at
// N = 2,000 and d = 384), which nearly parallel rows can differ by less than. So it only
// screens. The shuffles within it of the observed value, on either side, are scored again
// from the rows less their mean row, whose plain sums round by u times the rows' spread
// and whose bound says so (a second screen, at the speed of the tables); where that engine
// screens best from the start (rows whose spread the first bound swamps), it screens
// every labelling in the first place. A shuffle left within the bounds of both is settled
// by its sums taken again with their rounding carried (carried_count), and the observed
// value's too.
//
// When every pooled row is the same, every labelling has the same statistic in exact
// arithmetic whatever the kernel makes of two rows, and every shuffle counts: a kernel
// matrix computed from such rows still differs from entry to entry by its own rounding
// (a product's order of summation varies across the matrix), which no bound on our sums
// covers. That holds only for a kernel of the rows: a matrix whose entries differ by more
// than a kernel's rounding (a precomputed one, behind placeholder rows) is tested as it is.
class Tally {
 public:
  Tally(Engine& engine, long long n_x, long long n_y, bool wide, bool all_tie)
      : engine_(engine),
        screen_(&engine),
        n_x_(n_x),
        n_y_(n_y),
        wide_(wide),
        all_tie_(all_tie),
        sums_(engine.block()),
        flags_(static_cast<std::size_t>(n_x + n_y)) {
    if (!all_tie && engine.prefers_centred(n_x, n_y)) {
      if (Engine* c = engine.centred()) screen_ = c;
    }
    bound_ = screen_->rounding_bound(n_x, n_y);
    slack_ = all_tie ? std::numeric_limits<double>::infinity() : 2.0 * bound_;
    exact_ = !all_tie && screen_->exact();
  }

  // The engine that screens every labelling reads them.
  void label(std::size_t p, const unsigned char* flags) { screen_->label(p, flags); }

  // Entries start.. start + count - 1, labelled; no GIL needed.
  void score(long long start, std::size_t count) {
    screen_->score(count, sums_.data());
    if (exact_) {
      score_exact(start, count);
      return;
    }
    undecided_.clear();
    for (std::size_t p = 0; p < count; ++p) {
      bool applied = false;
      const double v = combine(sums_[p], n_x_, n_y_, &applied);
      if (!std::isfinite(v)) finite = false;
      const double root = root_of(v, applied, wide_);
      const double value = std::max(v, 0.0);
      const double off = sums_[p].off;
      if (start + static_cast<long long>(p) == 0) {
        observe(sums_[p]);
        floor_ = value - slack_ - off;
        ceiling_ = value + slack_ + off;
      } else if (value < floor_ - off || value > ceiling_ + off) {
        if (root >= observed) ++count_;
      } else if (all_tie_) {
        ++count_;
      } else {
        undecided_.push_back(p);
      }
    }
    settle();
  }

  long long count() const { return count_; }

  // The observed statistic as reported. Where the engine carries its sums as pairs, the
  // value of the true split's pairs, rounded once (exact but for that rounding where they
  // are exact). Otherwise the plain value where it is known to lie within a unit or two of
  // rounding of the element type from the exact one; else the value of the true split's
  // sums taken directly, where their own bound (which follows the magnitudes they met) says
  // so of it, or the value of its carried sums, exact but for a rounding or so. The plain
  // bits are kept wherever they turn out that close to the value found. So a statistic
  // whose plain sums cannot resolve it (nearly parallel rows) is reported as precisely as
  // p is found, and one they resolve keeps its bits.
  Scaled reported() {
    if (!observed_applied) return Scaled{observed_v, 0};
    if (screen_->exact()) return exact_statistic(observed_sums_, n_x_, n_y_);
    if (screen_->paired()) return precise_statistic(observed_sums_, n_x_, n_y_);
    const double unit = wide_ ? 0x1p-53 : 0x1p-24;
    const double plain = observed_v;
    if (bound_ <= 2 * unit * std::fabs(plain)) return Scaled{plain, 0};
    double v = 0.0, bound = 0.0;
    // Plain sums never resolve a unit of double rounding: only float32 tries them.
    if (!wide_ && engine_.direct_true_split(n_x_, &v, &bound) && bound <= unit * std::fabs(v)) {
      return Scaled{std::fabs(plain - v) <= unit * std::fabs(v) ? plain : v, 0};
    }
    Sums carried;
    if (!engine_.precise_true_split(n_x_, &carried)) return Scaled{plain, 0};
    const Scaled precise = precise_statistic(carried, n_x_, n_y_);
    v = std::ldexp(precise.v, precise.e);
    return std::fabs(plain - v) <= 2 * unit * std::fabs(v) ? Scaled{plain, 0} : precise;
  }

  double observed_v = 0.0;
  bool observed_applied = false;
  double observed = 0.0;
  bool finite = true;

 private:
  void observe(const Sums& s) {
    observed_sums_ = s;
    observed_v = combine(s, n_x_, n_y_, &observed_applied);
    observed = root_of(observed_v, observed_applied, wide_);
  }

  // A block of an engine whose sums are exact: a shuffle counts when its statistic is at
  // least the observed one in exact arithmetic, both clamped at 0, with no allowance.
  void score_exact(long long start, std::size_t count) {
    for (std::size_t p = 0; p < count; ++p) {
      const Numerator key = std::max<Numerator>(exact_numerator(sums_[p], n_x_, n_y_), 0);
      if (start + static_cast<long long>(p) == 0) {
        observe(sums_[p]);
        observed_key_ = key;
      } else if (key >= observed_key_) {
        ++count_;
      }
    }
  }

  // The shuffles of the block that the screen left undecided: first the centred rows' plain
  // sums, where the screen was not theirs, then the carried sums.
  void settle() {
    if (undecided_.empty()) return;
    // An observed statistic within its bound of 0 is matched by every shuffle, the
    // statistic being clamped at 0: none needs its carried sums.
    if (carried_floor() <= 0.0) {
      count_ += static_cast<long long>(undecided_.size());
      return;
    }
    Engine* second = screen_ == &engine_ ? second_screen() : nullptr;
    if (second == nullptr) {
      for (const std::size_t p : undecided_) {
        screen_->flags_of(p, flags_.data());
        if (carried_count(flags_.data())) ++count_;
      }
      return;
    }
    for (std::size_t k = 0; k < undecided_.size(); ++k) {
      engine_.flags_of(undecided_[k], flags_.data());
      second->label(k, flags_.data());
    }
    second->score(undecided_.size(), sums_.data());
    for (std::size_t k = 0; k < undecided_.size(); ++k) {
      bool applied = false;
      const double v = combine(sums_[k], n_x_, n_y_, &applied);
      if (!std::isfinite(v)) finite = false;
      // Where the exact statistics of the shuffle and of the true split lie, clamped.
      const double low = std::max(v - second_bound_, 0.0);
      const double high = std::max(v + second_bound_, 0.0);
      if (low >= second_high_) {
        ++count_;
      } else if (high < second_low_ &&
                 root_of(high, true, wide_) < root_of(second_low_, true, wide_)) {
        // Below the observed one in exact arithmetic, and as the element type rounds it.
      } else {
        second->flags_of(k, flags_.data());
        if (carried_count(flags_.data())) ++count_;
      }
    }
  }

  // The centred rows' engine and where the true split's exact statistic lies by its sums.
  Engine* second_screen() {
    if (!second_tried_) {
      second_tried_ = true;
      second_ = engine_.centred();
      if (second_ != nullptr) {
        const auto n = static_cast<long long>(flags_.size());
        for (long long i = 0; i < n; ++i) flags_[static_cast<std::size_t>(i)] = i < n_x_ ? 1 : 0;
        second_->label(0, flags_.data());
        Sums s;
        second_->score(1, &s);
        bool applied = false;
        const double v = combine(s, n_x_, n_y_, &applied);
        second_bound_ = second_->rounding_bound(n_x_, n_y_);
        second_low_ = std::max(v - second_bound_, 0.0);
        second_high_ = std::max(v + second_bound_, 0.0);
      }
    }
    return second_;
  }

  // The least carried value that counts, before a shuffle's own bound, found once.
  double carried_floor() {
    if (!carried_observed_) {
      Sums s;
      if (!engine_.carried_true_split(n_x_, &s)) {
        carried_observed_ = {-std::numeric_limits<double>::infinity(), 0.0};
      } else {
        bool applied = false;
        const double v = combine(s, n_x_, n_y_, &applied);
        carried_observed_ = {std::max(v, 0.0) - s.off, root_of(v, applied, wide_)};
      }
    }
    return carried_observed_->first;
  }

  // Whether a shuffle within the bounds of the observed statistic counts. Where the engine
  // has sums carried with their rounding, they settle it: their bound follows the real
  // rounding of this labelling and of the true split rather than the worst case of plain
  // sums, so it stays within a small factor of the real error. It counts when its carried
  // statistic, rounded to the element type, is at least the observed one's, or lies within
  // both carried bounds of it; so every shuffle at least the observed one in exact
  // arithmetic still counts, and only such shuffles fall within the first bounds. Without
  // carried sums, every shuffle within the bounds counts.
  bool carried_count(const unsigned char* flags) {
    Sums s;
    if (!engine_.carried_sums(flags, &s)) return true;
    bool applied = false;
    const double v = combine(s, n_x_, n_y_, &applied);
    return root_of(v, applied, wide_) >= carried_observed_->second ||
           std::max(v, 0.0) >= carried_observed_->first - s.off;
  }

  Engine& engine_;  // the engine whose carried sums settle what the screens leave
  Engine* screen_;  // the engine that screens every labelling: engine_ or its centred rows'
  long long n_x_, n_y_;
  bool wide_;
  bool all_tie_;
  bool exact_ = false;  // the engine's sums are exact, and so are the comparisons
  Sums observed_sums_{};
  Numerator observed_key_ = 0;
  double bound_ = 0.0, slack_ = 0.0;
  // The computed values of shuffles as close to the observed one as rounding may bring them,
  // before each shuffle's own bound.
  double floor_ = 0.0, ceiling_ = 0.0;
  // The least carried value that counts, before a shuffle's own bound, and the carried
  // observed statistic as compared: found once needed.
  std::optional<std::pair<double, double>> carried_observed_;
  // The second screen: the centred rows' engine, its bound, and the interval that holds the
  // true split's exact statistic (clamped at 0).
  Engine* second_ = nullptr;
  bool second_tried_ = false;
  double second_bound_ = 0.0, second_low_ = 0.0, second_high_ = 0.0;
  std::vector<Sums> sums_;
  std::vector<std::size_t> undecided_;
  std::vector<unsigned char> flags_;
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
  bool same_rows = false;  // every pooled row the same, bit for bit
  Py_ssize_t width = 0;    // that row's nonzero entries, when they are all the same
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

// Whether every row of the pooled matrix (an exact ndarray of plain elements) is the same,
// bit for bit.
bool rows_all_equal(py::handle Z) {
  if (Py_TYPE(Z.ptr()) != reinterpret_cast<PyTypeObject*>(g_ndarray)) return false;
  if (qv::truth(Z.attr("dtype").attr("hasobject"))) return false;
  qv::Buffer b(Z);
  if (b.ndim() != 2) return false;
  const auto* base = static_cast<const char*>(b.data());
  const Py_ssize_t width = b.itemsize();
  for (Py_ssize_t i = 1; i < b.shape(0); ++i) {
    for (Py_ssize_t j = 0; j < b.shape(1); ++j) {
      const char* first = base + j * b.stride(1);
      if (std::memcmp(first, first + i * b.stride(0), static_cast<std::size_t>(width)) != 0) {
        return false;
      }
    }
  }
  return true;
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
  t.same_rows = rows_all_equal(Z);
  if (t.same_rows && t.N > 0) {
    py::object count_nonzero = t.numpy.attr("count_nonzero");
    t.width = count_nonzero(Z[py::int_(0)]).cast<Py_ssize_t>();
  }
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
  bool wide = false;     // sums rounded as float64, not float32
  int exponent = 0;      // the engine's sums are those of the kernel times 2^-exponent
  bool all_tie = false;  // every shuffle ties (see Tally)
};

// The grouped-rows engine over the normalised rows, when their buffer has N rows.
void rows_path(const Trial& t, KernelPath& path) {
  const bool f32 = float_kind(t.rows, 2) == Elem::F32;
  path.held_array = contiguous(t.rows);
  path.held.emplace(path.held_array, f32 ? "f" : "d", qv::Access::Read);
  if (path.held->ndim() != 2 || path.held->shape(0) != t.N) return;
  const Py_ssize_t d = path.held->shape(1);
  const std::size_t block = rows_block(t.entries, static_cast<Py_ssize_t>(t.N), d);
  path.engine = rows_engine(path.held->data(), f32, t.N, d, t.n_x, block);
  path.wide = !f32 || t.el == Elem::F64;
}

// An integer (or boolean) kernel matrix as float64, where float64 holds every entry
// exactly: its sums are then those of a float64 kernel, and keep their ties as those do,
// where the arithmetic as written would round them apart in its last divisions. `wide`:
// whether NumPy computes the statistic of it in float64 (otherwise in float32, as for
// small integers against float32 membership vectors). Empty for any other matrix.
py::object integer_kernel_as_doubles(const Trial& t, bool* wide) {
  if (Py_TYPE(t.K.ptr()) != reinterpret_cast<PyTypeObject*>(g_ndarray)) return py::object();
  if (t.K.attr("ndim").cast<int>() != 2) return py::object();
  py::object dtype = t.K.attr("dtype");
  py::object kind = dtype.attr("kind");
  if (!kind.equal(py::str("i")) && !kind.equal(py::str("u")) && !kind.equal(py::str("b"))) {
    return py::object();
  }
  if (dtype.attr("itemsize").cast<int>() >= 8 && t.K.attr("size").cast<Py_ssize_t>() > 0) {
    py::int_ limit(1LL << 53);
    py::object low = steal(PyNumber_Negative(limit.ptr()));
    py::object min = t.K.attr("min")();
    py::object max = t.K.attr("max")();
    if (!qv::compare_items(py::int_(min), low, Py_GE) ||
        !qv::compare_items(py::int_(max), limit, Py_LE)) {
      return py::object();
    }
  }
  py::object result_type = t.numpy.attr("result_type");
  *wide = result_type(dtype, t.master_lab.attr("dtype")).equal(py::handle(g_float64));
  py::object astype = t.K.attr("astype");
  return astype(py::handle(g_float64), py::arg("order") = "C");
}

// Whether the kernel's entries are all equal within what computing one of them from a row
// with `width` nonzero entries rounds (a product of that many terms, and a few operations
// after it, in the entries' own precision): so for every pooled row the same, the spread
// that a kernel of the rows makes. Only a sum of two terms or more can round differently
// from entry to entry (its order varies across the matrix); whatever follows it maps
// equal values to equal values. So a row with fewer (placeholder rows of zeros, a single
// column) gives a kernel of it no spread at all, and one whose entries differ is a
// kernel of something else, tested as it is.
template <typename T>
bool entries_alike(const T* K, long long n, Py_ssize_t width) {
  if (n == 0) return true;
  if (width < 2) return false;
  double low = static_cast<double>(K[0]), high = low, top = 0.0;
  for (long long i = 0; i < n * n; ++i) {
    const auto k = static_cast<double>(K[i]);
    low = std::min(low, k);
    high = std::max(high, k);
    top = std::max(top, std::fabs(k));
  }
  const double u = std::numeric_limits<T>::epsilon() / 2;
  return high - low <= 2.0 * (static_cast<double>(width) + 8.0) * u * top;
}

// The matrix engine over a float N x N kernel matrix, or an integer one that float64 holds
// exactly, refused when it is not finite.
void matrix_path(const Trial& t, KernelPath& path) {
  Elem ek = float_kind(t.K, 2);
  py::object K = t.K;
  bool wide = ek == Elem::F64 || t.el == Elem::F64;
  if (ek == Elem::None) {
    K = integer_kernel_as_doubles(t, &wide);
    if (!K) return;
  }
  // An integer or boolean matrix is exact: no rounding of its own to allow for.
  const bool exact = ek == Elem::None;
  if (exact) ek = Elem::F64;
  const bool f32 = ek == Elem::F32;
  path.held_array = contiguous(K);
  path.held.emplace(path.held_array, f32 ? "f" : "d", qv::Access::Read);
  if (path.held->ndim() != 2 || path.held->shape(0) != t.N || path.held->shape(1) != t.N) return;
  // Blocks of about a million kernel entries between checks for Ctrl-C, at least 64.
  const long long area = std::max<long long>(1, t.N * t.N);
  const long long per_block = std::clamp<long long>((1LL << 20) / area, 64, 4096);
  const auto block = static_cast<std::size_t>(std::min(t.entries, per_block));
  bool finite = true;
  const void* data = path.held->data();
  path.engine = matrix_engine(data, f32, t.N, t.n_x, block, exact && t.N <= (1 << 16), &finite,
                              &path.exponent);
  if (!finite) refuse_non_finite();
  path.wide = wide;
  if (t.same_rows && !exact) {
    path.all_tie = f32 ? entries_alike(static_cast<const float*>(data), t.N, t.width)
                       : entries_alike(static_cast<const double*>(data), t.N, t.width);
  }
}

// Native when the statistic is ours and every operand is a float32/float64 array whose
// buffer has the sizes the test works with (a replaced `np` may hand back others).
void kernel_path(const Trial& t, KernelPath& path) {
  const bool ours = qv::global("zov_sq_from_labels").ptr() == g_fn_zov_sq;
  if (!ours || t.el == Elem::None) return;
  if (t.rows) {
    rows_path(t, path);
    path.all_tie = t.same_rows;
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

// The observed discrepancy as callers receive it: NumPy's root of the host float 0.0 where
// no term applies or the statistic is negative, else the root of the square scaled exactly
// (see scaled_root), a NumPy scalar of the element type the statistic is computed in.
py::object observed_root(const Scaled& square, bool applied, bool wide, py::handle sqrt) {
  if (!applied || square.v < 0) return py::reinterpret_borrow<py::object>(sqrt)(py::float_(0.0));
  return py::reinterpret_borrow<py::object>(wide ? g_float64
                                                 : g_float32)(scaled_root(square, wide));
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

// The counting loop with the shuffles drawn natively from the process-wide stream. Each
// slice of draws holds the generator (with the GIL) for about a millisecond; the labelling
// and the scoring run with the GIL released and the generator free. Signal handlers run
// between slices, when the state as drawn so far is NumPy's again, as they would between
// the draws of a loop written in Python.
void count_native_draws(const Trial& t, py::object bitgen, Engine& engine, Tally& tally) {
  // Copies: the flag writes below could alias the trial's fields, which would then be read
  // again on every row.
  const long long N = t.N, n_x = t.n_x, entries = t.entries;
  const auto block = static_cast<long long>(engine.block());
  const long long slice = std::max(1LL, (1LL << 19) / std::max(1LL, N));
  StreamDraws draws(std::move(bitgen), N, n_x);
  // The slice's labellings, a row of flags each (the first slice's row 0 is the true
  // split): half a megabyte, or a single row of more, read back from the cache.
  std::vector<unsigned char> flags(static_cast<std::size_t>(std::min(slice, block) * N));
  for (long long start = 0; start < entries; start += block) {
    const long long count = std::min(block, entries - start);
    for (long long p0 = 0; p0 < count; p0 += slice) {
      const long long end = std::min(count, p0 + slice);
      const long long skip = start + p0 == 0 ? 1 : 0;  // entry 0, the true split, is not drawn
      draws.permutations(static_cast<std::size_t>(end - p0 - skip), flags.data() + skip * N);
      {
        qv::ReleasedGil released;
        if (skip != 0) true_split(N, n_x, flags);
        for (long long p = p0; p < end; ++p) {
          tally.label(static_cast<std::size_t>(p), flags.data() + (p - p0) * N);
        }
      }
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    {
      qv::ReleasedGil released;
      tally.score(start, static_cast<std::size_t>(count));
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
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
      tally.label(p, flags.data());
    }
    qv::native_chunks(1, 1, [&](std::size_t, std::size_t) { tally.score(start, count); });
  }
}

}  // namespace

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

  Tally tally(*path.engine, t.n_x, t.n_y, path.wide, path.all_tie);
  py::object bitgen = native_generator(t.numpy);
  if (bitgen) {
    count_native_draws(t, std::move(bitgen), *path.engine, tally);
  } else {
    count_numpy_draws(t, *path.engine, tally);
  }
  // The observed statistic at the kernel's own scale: refused only where that overflows.
  Scaled square = tally.reported();
  square.e += path.exponent;
  if (!tally.finite || !std::isfinite(std::ldexp(square.v, square.e))) refuse_non_finite();
  return test_result(observed_root(square, tally.observed_applied, path.wide, sqrt), tally.count(),
                     t);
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

}  // namespace zov
