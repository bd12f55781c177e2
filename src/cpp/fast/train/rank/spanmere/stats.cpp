// Streaming per-feature statistics of the hooked layers' outputs: the forward hook, the
// merge into a layer's record, and the merge function itself.
//
// The merge runs once per hooked layer per batch, inside the model's forward pass, so for
// plain CPU blocks of 32- or 64-bit floats it is computed natively in one pass over the
// block's memory; everything else goes through torch's own operations.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "spanmere.hpp"

namespace spanmere {

namespace {

// ---------------------------------------------------------------- native column moments

// Per-column mean and sum of squared deviations of the rows seen so far, in double
// precision whatever the block's dtype.
struct Moments {
  std::vector<double> mean;
  std::vector<double> m2;
  double rows = 0;
};

// Rows per cache-sized tile of a block: each tile is summed, centred and squared while it
// is still in cache, then merged into the running moments, so the block's memory is read
// once however large it is.
constexpr std::size_t kTileElements = 32768;
// Elements between two checks for signals (with the interpreter's lock released): about a
// millisecond of work.
constexpr std::size_t kChunkElements = std::size_t{1} << 21;
// Below this a block is done without releasing the interpreter's lock at all.
constexpr std::size_t kSmallElements = std::size_t{1} << 16;

// Chan's pairwise combination of a tile's moments into the running ones.
void merge_tile(Moments& acc, const std::vector<double>& mean, const std::vector<double>& m2,
                double rows) {
  const std::size_t d = acc.mean.size();
  if (acc.rows == 0) {
    std::copy(mean.begin(), mean.end(), acc.mean.begin());
    std::copy(m2.begin(), m2.end(), acc.m2.begin());
    acc.rows = rows;
    return;
  }
  const double total = acc.rows + rows;
  const double share = rows / total;
  const double weight = acc.rows * rows / total;
  for (std::size_t j = 0; j < d; ++j) {
    const double delta = mean[j] - acc.mean[j];
    acc.mean[j] += delta * share;
    acc.m2[j] += m2[j] + delta * delta * weight;
  }
  acc.rows = total;
}

// Rows [begin, end) of a block whose features lie `col` elements apart (1 for a row-major
// block, which the compiler vectorises). Out of line, so its loops are compiled the same
// whatever the caller around it: inlined, they picked up register spills that cost large
// blocks about a tenth of their time.
template <typename T, bool kUnitColumn>
[[gnu::noinline]] void rows_into(const T* data, std::ptrdiff_t row, std::ptrdiff_t col,
                                 std::size_t begin, std::size_t end, Moments& acc,
                                 std::vector<double>& mean, std::vector<double>& m2) {
  const std::size_t d = acc.mean.size();
  const std::ptrdiff_t step = kUnitColumn ? 1 : col;
  const std::size_t tile = std::max<std::size_t>(1, kTileElements / std::max<std::size_t>(d, 1));
  for (std::size_t r0 = begin; r0 < end; r0 += tile) {
    const std::size_t r1 = std::min(end, r0 + tile);
    std::fill(mean.begin(), mean.end(), 0.0);
    for (std::size_t r = r0; r < r1; ++r) {
      const T* p = data + static_cast<std::ptrdiff_t>(r) * row;
      for (std::size_t j = 0; j < d; ++j) mean[j] += static_cast<double>(p[j * step]);
    }
    const double rows = static_cast<double>(r1 - r0);
    for (std::size_t j = 0; j < d; ++j) mean[j] /= rows;
    std::fill(m2.begin(), m2.end(), 0.0);
    for (std::size_t r = r0; r < r1; ++r) {
      const T* p = data + static_cast<std::ptrdiff_t>(r) * row;
      for (std::size_t j = 0; j < d; ++j) {
        const double dev = static_cast<double>(p[j * step]) - mean[j];
        m2[j] += dev * dev;
      }
    }
    merge_tile(acc, mean, m2, rows);
  }
}

// Columns [begin, end) of a column-major block: each column is contiguous, so it is
// summed and then centred on its own.
template <typename T>
void columns_into(const T* data, std::ptrdiff_t col, std::size_t n, std::size_t begin,
                  std::size_t end, Moments& acc) {
  for (std::size_t j = begin; j < end; ++j) {
    const T* p = data + static_cast<std::ptrdiff_t>(j) * col;
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(p[i]);
    const double mean = sum / static_cast<double>(n);
    double m2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double dev = static_cast<double>(p[i]) - mean;
      m2 += dev * dev;
    }
    acc.mean[j] = mean;
    acc.m2[j] = m2;
  }
  acc.rows = static_cast<double>(n);
}

// Mean and sum of squared deviations per column of an n x d block (n >= 1). `held` are the
// views of the whole merge, checked again whenever Python code (a signal handler between
// chunks) may have run, the last time on return, since the merge reads them after.
template <typename T>
void block_moments(const qv::TensorView& x, Moments& acc,
                   std::initializer_list<const qv::TensorView*> held) {
  const auto n = static_cast<std::size_t>(x.shape[0]);
  const auto d = static_cast<std::size_t>(x.shape[1]);
  const std::ptrdiff_t row = x.strides[0];
  const std::ptrdiff_t col = x.strides[1];
  const T* data = static_cast<const T*>(x.data);
  acc.mean.assign(d, 0.0);
  acc.m2.assign(d, 0.0);
  if (d == 0) return;
  const bool small = n * d < kSmallElements;
  if (row == 1 && col != 1 && n > 1) {
    auto work = [&](std::size_t b, std::size_t e) { columns_into<T>(data, col, n, b, e, acc); };
    if (small) {
      work(0, d);
    } else {
      qv::native_chunks(d, std::max<std::size_t>(1, kChunkElements / n), work, held);
      qv::require_unchanged(held);
    }
    return;
  }
  std::vector<double> mean(d), m2(d);
  auto work = [&](std::size_t b, std::size_t e) {
    if (col == 1) {
      rows_into<T, true>(data, row, col, b, e, acc, mean, m2);
    } else {
      rows_into<T, false>(data, row, col, b, e, acc, mean, m2);
    }
  };
  if (small) {
    work(0, n);
  } else {
    qv::native_chunks(n, std::max<std::size_t>(1, kChunkElements / d), work, held);
    qv::require_unchanged(held);
  }
}

// The merge of a block's moments with the running statistics, in the operation order of
// the tensor form below, and the results written out in the block's dtype.
template <typename T>
void combine(const Moments& block, std::int64_t count, std::int64_t n, double w,
             const qv::TensorView* mean, const qv::TensorView* m2, T* out_mean, T* out_m2) {
  const std::size_t d = block.mean.size();
  if (count == 0) {
    for (std::size_t j = 0; j < d; ++j) {
      out_mean[j] = static_cast<T>(block.mean[j]);
      out_m2[j] = static_cast<T>(block.m2[j]);
    }
    return;
  }
  const T* old_mean = static_cast<const T*>(mean->data);
  const T* old_m2 = static_cast<const T*>(m2->data);
  const std::ptrdiff_t sm = mean->strides[0];
  const std::ptrdiff_t sv = m2->strides[0];
  const auto c = static_cast<double>(count);
  const auto rows = static_cast<double>(n);
  const auto total = static_cast<double>(count + n);
  for (std::size_t j = 0; j < d; ++j) {
    const auto jj = static_cast<std::ptrdiff_t>(j);
    const double m = static_cast<double>(old_mean[jj * sm]);
    const double delta = block.mean[j] - m;
    out_mean[j] = static_cast<T>((m * c + block.mean[j] * rows) / total);
    out_m2[j] =
        static_cast<T>((static_cast<double>(old_m2[jj * sv]) + block.m2[j]) + delta * delta * w);
  }
}

// A tensor the native merge may read: a plain CPU tensor of the given dtype whose memory
// the core lets us read, and no gradient to record (torch's result would carry one).
std::optional<qv::TensorView> readable(py::handle t, PyObject* dtype) {
  auto view = qv::tensor_view(t, dtype, qv::Access::Read);
  if (!view || view->requires_grad) return std::nullopt;
  return view;
}

// Counts beyond this do not convert to a double exactly; they take the tensor path.
constexpr std::int64_t kExactCount = std::int64_t{1} << 53;

template <typename T>
std::optional<py::object> native_merge(PyObject* dtype, py::handle count, py::handle mean,
                                       py::handle m2, py::handle x) {
  int overflow = 0;
  const long long c = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
  if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || c < 0 || c > kExactCount) return std::nullopt;
  auto first = readable(x, dtype);
  if (!first || first->shape.size() != 2 || first->shape[0] < 1 || first->shape[0] > kExactCount) {
    return std::nullopt;
  }
  const std::vector<Py_ssize_t> x_shape = first->shape;
  const std::int64_t n = x_shape[0];
  const Py_ssize_t d = x_shape[1];
  py::object n_obj = steal(PyLong_FromLongLong(n));
  py::object new_count = steal(PyNumber_Add(count.ptr(), n_obj.ptr()));
  double w = 0;
  if (c != 0) {
    // The exact integer product, then one correctly rounded division, as on the host.
    py::object product = steal(PyNumber_Multiply(count.ptr(), n_obj.ptr()));
    py::object quotient = steal(PyNumber_TrueDivide(product.ptr(), new_count.ptr()));
    w = PyFloat_AsDouble(quotient.ptr());
    if (w == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  }
  // The outputs are made by torch, which may run Python code (a dispatch mode, a
  // finaliser) that frees or reshapes any of the inputs: every view is taken after it.
  py::object d_obj = steal(PyLong_FromSsize_t(d));
  py::object out_mean = call_method(x, names.new_empty, d_obj);
  py::object out_m2 = call_method(x, names.new_empty, d_obj);

  std::optional<qv::TensorView> xv, mv, vv, om, ov;
  {
    // No finaliser may run between one view and the next.
    qv::CollectorPaused paused;
    xv = readable(x, dtype);
    if (c != 0) {
      mv = readable(mean, dtype);
      vv = readable(m2, dtype);
    }
    om = qv::tensor_view(out_mean, dtype, qv::Access::Write);
    ov = qv::tensor_view(out_m2, dtype, qv::Access::Write);
  }
  const std::vector<Py_ssize_t> features{d};
  if (!xv || xv->shape != x_shape || !om || om->shape != features || !ov || ov->shape != features) {
    return std::nullopt;
  }
  if (c != 0 && (!mv || mv->shape != features || !vv || vv->shape != features)) {
    return std::nullopt;
  }

  Moments block;
  block_moments<T>(*xv, block, {&*xv, mv ? &*mv : nullptr, vv ? &*vv : nullptr, &*om, &*ov});
  combine<T>(block, c, n, w, mv ? &*mv : nullptr, vv ? &*vv : nullptr, static_cast<T*>(om->data),
             static_cast<T*>(ov->data));
  qv::tensor_written(out_mean);
  qv::tensor_written(out_m2);
  return py::object(py::make_tuple(new_count, out_mean, out_m2));
}

// The merge as tensor operations, in the order that fixes its rounding.
py::object tensor_merge(py::handle count, py::handle mean, py::handle m2, py::handle x,
                        py::handle n) {
  py::object batch_mean = call_method(x, names.mean, {consts.zero}, consts.kw_dim);
  py::object centred = steal(PyNumber_Subtract(x.ptr(), batch_mean.ptr()));
  py::object squared = steal(PyNumber_Power(centred.ptr(), consts.two, Py_None));
  py::object batch_m2 = call_method(squared, names.sum, {consts.zero}, consts.kw_dim);
  py::object new_count = steal(PyNumber_Add(count.ptr(), n.ptr()));
  if (qv::compare_items(count, consts.zero, Py_EQ)) {
    return py::make_tuple(new_count, batch_mean, batch_m2);
  }
  py::object delta = steal(PyNumber_Subtract(batch_mean.ptr(), mean.ptr()));
  py::object weighted_old = steal(PyNumber_Multiply(mean.ptr(), count.ptr()));
  py::object weighted_new = steal(PyNumber_Multiply(batch_mean.ptr(), n.ptr()));
  py::object weighted = steal(PyNumber_Add(weighted_old.ptr(), weighted_new.ptr()));
  py::object new_mean = steal(PyNumber_TrueDivide(weighted.ptr(), new_count.ptr()));
  py::object product = steal(PyNumber_Multiply(count.ptr(), n.ptr()));
  py::object w = steal(PyNumber_TrueDivide(product.ptr(), new_count.ptr()));
  py::object both = steal(PyNumber_Add(m2.ptr(), batch_m2.ptr()));
  py::object delta2 = steal(PyNumber_Power(delta.ptr(), consts.two, Py_None));
  py::object correction = steal(PyNumber_Multiply(delta2.ptr(), w.ptr()));
  py::object new_m2 = steal(PyNumber_Add(both.ptr(), correction.ptr()));
  return py::make_tuple(new_count, new_mean, new_m2);
}

py::object update_stats_diag(const qv::Args& a) {
  py::handle count = a[0], mean = a[1], m2 = a[2], x = a[3];
  qv::require_int(count, "count");
  py::object n = call_method(x, names.size, consts.zero);
  // A block without rows has no mean: the statistics stay as they are instead of
  // becoming not-a-number.
  if (qv::compare_items(n, consts.zero, Py_EQ)) return py::make_tuple(count, mean, m2);
  py::object torch = qv::global("torch");
  if (torch.ptr() == consts.torch) {
    PyObject* dtype = PyObject_GetAttr(x.ptr(), names.dtype);
    if (dtype == nullptr) throw py::error_already_set();
    py::object held = steal(dtype);
    std::optional<py::object> done;
    if (dtype == consts.float32) done = native_merge<float>(dtype, count, mean, m2, x);
    if (dtype == consts.float64) done = native_merge<double>(dtype, count, mean, m2, x);
    if (done) return *done;
  }
  return tensor_merge(count, mean, m2, x, n);
}

}  // namespace

constexpr qv::Entry update_stats_diag_entry = qv::entry<&update_stats_diag>(
    "update_stats_diag",
    [] { return qv::Params{qv::arg("count"), qv::arg("mean"), qv::arg("M2_diag"), qv::arg("x")}; },
    "Update online diagonal statistics (mean and M2_diag) for each feature.\n"
    "M2_diag approximates the sum of squared deviations per dimension.\n"
    "This is analogous to the full covariance update but only tracks diagonal entries.");

namespace {

// {"count": 0, "mean": zeros, "M2_diag": zeros}, the zeros made like `rows` and then
// converted to the estimator's accumulation dtype.
void create_record(py::handle self, py::handle stats, py::handle key, py::handle rows) {
  py::object d = call_method(rows, names.size, consts.one);
  py::object zeros = call_method(rows, names.new_zeros, d);
  py::object mean = call_method(zeros, scorer::names.to, get(self, scorer::names.accum_dtype));
  zeros = call_method(rows, names.new_zeros, d);
  py::object m2 = call_method(zeros, scorer::names.to, get(self, scorer::names.accum_dtype));
  py::dict record;
  record[names.count] = consts.zero;
  record[names.mean] = mean;
  record[names.m2_diag] = m2;
  if (PyObject_SetItem(stats.ptr(), key.ptr(), record.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

py::object update_online_stats(const qv::Args& a) {
  py::handle self = a[0], layer_name = a[1];
  py::object x = borrow(a.raw(2));
  qv::require_str(layer_name, "layer_name");
  py::object n = call_method(x, names.size, consts.zero);
  if (qv::compare_items(n, consts.zero, Py_EQ)) return py::none();
  x = call_method(x, scorer::names.to, get(self, scorer::names.accum_dtype));
  py::object stats = get(self, names.online_stats);
  if (!qv::contains(stats, layer_name)) create_record(self, stats, layer_name, x);
  py::object record = steal(PyObject_GetItem(stats.ptr(), layer_name.ptr()));
  py::object count = steal(PyObject_GetItem(record.ptr(), names.count));
  py::object mean = steal(PyObject_GetItem(record.ptr(), names.mean));
  py::object m2 = steal(PyObject_GetItem(record.ptr(), names.m2_diag));
  py::object merge = qv::global(names.update_stats_diag);
  PyObject* argv[] = {count.ptr(), mean.ptr(), m2.ptr(), x.ptr()};
  py::object merged = steal(PyObject_Vectorcall(merge.ptr(), argv, 4, nullptr));
  py::object out[3];
  unpack(merged, out, 3);
  // Stored only once the merge has returned, so a failed merge leaves the record whole.
  if (PyObject_SetItem(record.ptr(), names.count, out[0].ptr()) < 0 ||
      PyObject_SetItem(record.ptr(), names.mean, out[1].ptr()) < 0 ||
      PyObject_SetItem(record.ptr(), names.m2_diag, out[2].ptr()) < 0) {
    throw py::error_already_set();
  }
  return py::none();
}
constexpr qv::Entry update_online_stats_entry = qv::entry<&update_online_stats>(
    "_update_online_stats", [] { return qv::Params{qv::arg("layer_name"), qv::arg("x")}; },
    "Update the online statistics (mean and diagonal covariance accumulator)\n"
    "for the given layer based on a new batch x.");

namespace {

// hook_fn(estimator, layer_name, module, _input, output), bound to its first two
// arguments when a layer is hooked.
py::object hook_fn(const qv::Args& a) {
  py::handle self = a[0], layer_name = a[1];
  py::object out = borrow(a.raw(4));
  if (PyTuple_Check(out.ptr())) out = steal(PySequence_GetItem(out.ptr(), 0));
  py::object torch = qv::global("torch");
  py::object no_grad = call_method(torch, scorer::names.no_grad);
  return qv::with_block(no_grad, [&](py::object) -> py::object {
    py::object rows = out;
    if (qv::compare_items(get(rows, names.ndim), consts.two, Py_GT)) {
      // reshape, not view: a layer may return a non-contiguous tensor (a transpose), whose
      // rows reshape copies out in the same order.
      py::object features = steal(PyObject_GetItem(get(rows, names.shape).ptr(), consts.minus_one));
      rows = call_method(rows, names.reshape, consts.minus_one, features);
    }
    rows = call_method(call_method(rows, names.detach), names.float_);

    py::object stats = get(self, names.online_stats);
    if (!qv::contains(stats, layer_name)) create_record(self, stats, layer_name, rows);
    py::object record = steal(PyObject_GetItem(stats.ptr(), layer_name.ptr()));
    py::object count = steal(PyObject_GetItem(record.ptr(), names.count));
    py::object cap = get(self, names.max_activations);
    if (qv::compare_items(count, cap, Py_GE)) return py::none();
    py::object available = steal(PyNumber_Subtract(cap.ptr(), count.ptr()));

    py::object n = call_method(rows, names.size, consts.zero);
    if (qv::compare_items(n, available, Py_GT)) {
      // One draw on torch's default generator: the rows that fill the cap are a uniform
      // random subset, repeatable under the process's torch seed.
      py::object perm = call_method(torch, names.randperm, n);
      py::object head = steal(PySlice_New(nullptr, available.ptr(), nullptr));
      py::object indices = steal(PyObject_GetItem(perm.ptr(), head.ptr()));
      rows = steal(PyObject_GetItem(rows.ptr(), indices.ptr()));
    }
    call_method(self, names.update_online_stats, layer_name, rows);
    return py::none();
  });
}
constexpr qv::Entry hook_fn_entry = qv::entry<&hook_fn>("hook_fn", [] {
  return qv::Params{qv::arg("estimator"), qv::arg("layer_name"), qv::arg("module"),
                    qv::arg("_input"), qv::arg("output")};
});

// Made at load and kept for the interpreter's lifetime; bound to an estimator and a layer
// per hook.
PyObject* g_hook_fn = nullptr;

}  // namespace

py::object hook_fn_object() { return borrow(g_hook_fn); }

void load_statistics(py::module_ m) {
  g_hook_fn = qv::make_function(m, hook_fn_entry,
                                "EmpiricalRankEstimator4Bit._register_hooks.<locals>.hook_fn")
                  .release()
                  .ptr();
}

}  // namespace spanmere
