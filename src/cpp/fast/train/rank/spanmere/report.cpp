// From per-feature variances to ranks: the participation ratio of each layer, mapped onto
// the estimator's rank range, and the report over all layers. Not a hot path: one small
// reduction per layer, so it is written with the host's own operations and numbers.
#include "spanmere.hpp"

namespace spanmere {

namespace {

py::object number(double v) { return steal(PyFloat_FromDouble(v)); }

// These helpers use Python's number protocol, so the same code serves tensors (the variances) and
// plain numbers (the ratio after item()).
py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object div(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
// This is pow with exponent 2 and no modulus.
py::object square(py::handle a) { return steal(PyNumber_Power(a.ptr(), consts.two, Py_None)); }

// logger is looked up on every call and the level method is called by name, for example "warning"
// or "error".
void log(const char* level, const char* message) {
  py::object logger = qv::global("logger");
  py::object method = logger.attr(level);
  method(py::str(message));
}

}  // namespace

// a[0] is self, a[1] a layer record and a[2] eps. Worked example with min_rank 4 and max_rank 128:
// variances [4,0,0,0] give trace 4 and a sum of squares of 16. That makes ratio 16/16 = 1,
// dim_ratio 0.25 and a rank of 4 + 0.25 * 124 = 35. Variances [1,1,1,1] give 16/4 = 4, a dim_ratio
// of 1 and a rank of 128.
py::object analyze_online_stats(const qv::Args& a) {
  py::handle self = a[0], stats = a[1];
  qv::require_dict(stats, "stats");
  const double eps = qv::require_float(a[2], "eps");

  // A record without "count" raises here.
  py::object count = steal(PyObject_GetItem(stats.ptr(), names.count));
  // With fewer than two samples the divisor count - 1 below would be zero or negative.
  // estimate_rank drops the None returned here.
  if (qv::compare_items(count, consts.two, Py_LT)) {
    log("warning", "Not enough samples for analysis.");
    return py::none();
  }
  py::object m2 = steal(PyObject_GetItem(stats.ptr(), names.m2_diag));
  // Dividing by count - 1 gives the unbiased sample variance per feature.
  py::object variance = div(m2, sub(count, consts.one));
  // d is the number of features, the length of the 1-D variance tensor.
  py::object d = steal(PyObject_GetItem(get(variance, names.shape).ptr(), consts.zero));
  py::object trace_var = call_method(variance, names.sum);
  py::object trace_var2 = call_method(square(variance), names.sum);
  // eps joins the tensor as a scalar of the record's dtype.
  py::object ratio_tensor = div(square(trace_var), add(trace_var2, number(eps)));
  // item() turns the 0-d tensor into a plain Python float.
  py::object spanmere = call_method(ratio_tensor, names.item);
  py::object dim_ratio = div(spanmere, d);

  py::object clip = qv::global("np").attr("clip");
  // np.clip keeps the scale in [0,1], so raw always lies between min_rank and max_rank.
  py::object scale = clip(dim_ratio, 0, 1);
  py::str min_name("min_rank"), max_name("max_rank");
  py::object low = get(self, min_name.ptr());
  py::object high = get(self, max_name.ptr());
  py::object span = sub(high, get(self, min_name.ptr()));
  py::object raw = add(low, mul(scale, span));
  // round() with one argument: ties go to the even rank.
  py::object rounded = qv::global("round")(raw);
  // PyNumber_Long makes a Python int of the rounded value.
  py::object rank = steal(PyNumber_Long(rounded.ptr()));

  py::dict result;
  result["recommended_rank"] = rank;
  result["spanmere"] = spanmere;
  result["effective_dim_ratio"] = dim_ratio;
  result["rank_90"] = rank;
  result["rank_95"] = rank;
  result["rank_99"] = rank;
  result["eigenvalue_decay"] = number(1.0);
  return result;
}
constexpr qv::Entry analyze_online_stats_entry = qv::entry<&analyze_online_stats>(
    "_analyze_online_stats",
    [] { return qv::Params{qv::arg("stats"), qv::arg("eps", py::float_(1e-8))}; });

// The method analyses every record inside a progress display, keeps the non-None results, and then
// reduces them to medians and ranges over the layers.
py::object estimate_rank(const qv::Args& a) {
  py::handle self = a[0];
  py::object display = scorer::make_progress();
  py::object results = qv::with_block(display, [&](py::object progress) -> py::object {
    py::object stats = get(self, names.online_stats);
    py::object total = steal(PyLong_FromSsize_t(py::len(stats)));
    py::object add_task = get(progress, scorer::names.add_task);
    py::str description("[cyan]Compute effective adapter size...");
    PyObject* task_args[] = {description.ptr(), total.ptr()};
    // The call passes one positional argument and total= as a keyword.
    py::object task = steal(PyObject_Vectorcall(add_task.ptr(), task_args, 1, consts.kw_total));

    py::dict layer_results;
    py::object items = call_method(stats, scorer::names.items);
    py::object it = steal(PyObject_GetIter(items.ptr()));
    // PyIter_Next returns null both at the end and on error. The PyErr_Occurred check after the
    // loop tells the two apart.
    while (PyObject* item = PyIter_Next(it.ptr())) {
      py::object pair = steal(item);
      py::object entry[2];
      unpack(pair, entry, 2);
      // The analysis is dispatched through the method name, so an override on the instance or a
      // subclass is used, with eps left at its default of 1e-8.
      py::object result = call_method(self, names.analyze_online_stats, entry[1]);
      if (!result.is_none()) layer_results[entry[0]] = result;
      // This is update(task, advance=1).
      call_method(progress, scorer::names.update, {task.ptr(), consts.one}, consts.kw_advance);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    // The bar ends full even when the records changed under the loop.
    py::object done = steal(PyLong_FromSsize_t(py::len(get(self, names.online_stats))));
    call_method(progress, scorer::names.update, {task.ptr(), done.ptr()}, consts.kw_completed);
    return py::object(layer_results);
  });

  // With no usable layer the method logs an error and returns an empty dict instead of a report.
  if (py::len(results) == 0) {
    log("error", "No valid layer results found for rank estimation.");
    return py::dict();
  }
  py::list ratios, ranks;
  for (py::handle result : py::reinterpret_borrow<py::dict>(results).attr("values")()) {
    ratios.append(result["effective_dim_ratio"]);
    ranks.append(result["recommended_rank"]);
  }
  py::object num_layers = steal(PyLong_FromSsize_t(py::len(results) - 1));

  py::object np = qv::global("np");
  py::dict report;
  py::object median = np.attr("median")(ranks);
  // For an even number of layers np.median averages the middle pair. For example, ranks [32, 35]
  // give 33.5, which PyNumber_Long truncates to 33.
  report["recommended_rank"] = steal(PyNumber_Long(median.ptr()));
  py::object avg = np.attr("mean")(ratios);
  // PyNumber_Float turns numpy scalars into plain Python floats.
  report["avg_dim_ratio"] = steal(PyNumber_Float(avg.ptr()));
  py::object high = np.attr("max")(ratios);
  report["max_dim_ratio"] = steal(PyNumber_Float(high.ptr()));
  py::object low = np.attr("min")(ratios);
  report["min_dim_ratio"] = steal(PyNumber_Float(low.ptr()));
  report["num_layers"] = num_layers;
  report["layers"] = results;
  return report;
}
constexpr qv::Entry estimate_rank_entry = qv::entry<&estimate_rank>(
    "estimate_rank", nullptr,
    "Estimate the required rank based on the online collected activation patterns.\n"
    "Returns both per-layer statistics and global metrics.");

}  // namespace spanmere
