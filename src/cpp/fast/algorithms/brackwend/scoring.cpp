// Isolation-forest scoring and prediction: path lengths, anomaly scores and labels. The
// trees are laid out natively (layout.cpp) while the forest's own methods stand and the
// sample matrix is a NumPy array of plain numbers; anything else takes the descent as
// written, one sample and one node at a time through the objects.
#include "brackwend.hpp"

namespace brackwend {

namespace {

// Scoring reads a NumPy array natively while its row count and its item access are
// NumPy's own: a plain ndarray, or a subclass that keeps them (np.memmap rewraps slices
// only; a single item comes back as it does from ndarray).
bool plain_items(py::handle X) {
  auto* type = Py_TYPE(X.ptr());
  auto* ndarray = reinterpret_cast<PyTypeObject*>(g_ndarray);
  if (type == ndarray) return true;
  if (!PyType_IsSubtype(type, ndarray) || Py_TYPE(type) != &PyType_Type ||
      type->tp_getattro != ndarray->tp_getattro) {
    return false;
  }
  py::object shape = get(py::handle(reinterpret_cast<PyObject*>(type)), names.shape);
  py::object getitem = get(py::handle(reinterpret_cast<PyObject*>(type)), names.getitem);
  return shape.ptr() == g_ndarray_shape &&
         (getitem.ptr() == g_ndarray_getitem ||
          (g_memmap_getitem != nullptr && getitem.ptr() == g_memmap_getitem));
}

// X opened for native scoring; false sends it down the general road, item by item.
bool open_for_scoring(py::handle X, Matrix& m) {
  return plain_items(X) && m.open(X) && m.d > 0 && m.d <= kMaxNativeColumns;
}

// The descent as written, one sample and one node at a time through the objects.
py::object path_lengths_generic(py::object self, py::object X, py::object tree) {
  py::object n_samples = shape_item(X, 0);
  py::object paths = qv::blocking_call(np().attr("zeros"), {n_samples.ptr()});
  // for i in range(n_samples)
  const Py_ssize_t n =
      PyNumber_AsSsize_t(steal(PyNumber_Index(n_samples.ptr())).ptr(), PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object node = tree;
    py::object path = get(node, names.height);
    py::int_ row(i);
    for (;;) {
      if (get(node, names.left).is_none() || get(node, names.right).is_none()) break;
      py::object value = X[py::make_tuple(row, get(node, names.split_feature))];
      const bool goes_left = qv::compare_items(value, get(node, names.split_value), Py_LT);
      node = get(node, goes_left ? names.left : names.right);
      path = get(node, names.height);
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    py::object average = get(self, names.average_path);
    py::object correction = average(get(node, names.size));
    paths[row] = steal(PyNumber_Add(path.ptr(), correction.ptr()));
  }
  return paths;
}

}  // namespace

py::object average_path_length(py::object n_samples) {
  qv::require_int(n_samples, "n_samples");
  py::int_ one(1);
  if (qv::compare_items(n_samples, one, Py_LE)) return py::float_(0.0);
  py::object numpy = np();
  py::object m = steal(PyNumber_Subtract(n_samples.ptr(), one.ptr()));
  py::object log = numpy.attr("log");
  py::object a = log(m);
  py::object b = steal(PyNumber_Add(a.ptr(), numpy.attr("euler_gamma").ptr()));
  py::float_ two(2.0);
  py::object d = steal(PyNumber_Multiply(two.ptr(), b.ptr()));
  py::object e = steal(PyNumber_Multiply(two.ptr(), m.ptr()));
  py::object f = steal(PyNumber_TrueDivide(e.ptr(), n_samples.ptr()));
  return steal(PyNumber_Subtract(d.ptr(), f.ptr()));
}
constexpr qv::Entry average_path_length_entry = qv::entry<&average_path_length>(
    "_average_path_length", [] { return qv::Params{qv::arg("n_samples")}; },
    "Compute average path length in a tree.");

py::object compute_path_length(py::object self, py::object X, py::object tree) {
  Matrix m;
  if (resolves_to(self, names.average_path, g_fn_average_path) && open_for_scoring(X, m)) {
    PyObject* one = tree.ptr();
    py::object sums = laid_out_sums(m, &one, 1);
    if (sums) return sums;
  }
  return path_lengths_generic(self, X, tree);
}
constexpr qv::Entry compute_path_length_entry = qv::entry<&compute_path_length>(
    "_compute_path_length", [] { return qv::Params{qv::arg("X"), qv::arg("tree")}; },
    "Compute the path length for samples in X.");

py::object decision_function(py::object self, py::object X) {
  py::object trees = get(self, names.trees);
  const Py_ssize_t n_trees = py::len(trees);
  if (n_trees == 0) qv::raise(PyExc_ValueError, "Call fit() before decision_function()");
  py::object scores;
  Matrix m;
  if (resolves_to(self, names.compute_path, g_fn_compute_path) &&
      resolves_to(self, names.average_path, g_fn_average_path) && open_for_scoring(X, m)) {
    // A snapshot: reading the nodes may run code that changes the list.
    py::object seq = steal(PySequence_Tuple(trees.ptr()));
    if (PyTuple_GET_SIZE(seq.ptr()) == n_trees) {
      scores = laid_out_sums(m, PySequence_Fast_ITEMS(seq.ptr()), n_trees);
    }
  }
  // Whole-array operations go through calls that may let go of the GIL (NumPy does, for
  // large arrays) and that park a daemon thread which takes it back at exit.
  if (!scores) {
    py::object n_samples = shape_item(X, 0);
    scores = qv::blocking_call(np().attr("zeros"), {n_samples.ptr()});
    for (py::handle tree : trees) {
      py::object compute = get(self, names.compute_path);
      py::object paths = qv::blocking_call(compute, {X.ptr(), tree.ptr()});
      scores = qv::blocking_call(py::handle(g_iadd), {scores.ptr(), paths.ptr()});
    }
  }
  scores = qv::blocking_call(py::handle(g_truediv), {scores.ptr(), py::int_(n_trees).ptr()});

  // A fractional max_samples is normalised by the subsample size it drew, which every
  // root holds as its size; an integer one (NumPy's included) by itself.
  py::object max_samples = get(self, names.max_samples);
  py::object size = as_size(max_samples);
  if (PyFloat_Check(max_samples.ptr()))
    size = get(py::reinterpret_borrow<py::object>(trees)[py::int_(0)], names.size);
  if (PyLong_Check(size.ptr()) && qv::compare_items(size, py::int_(1), Py_LE)) {
    qv::raise(PyExc_ValueError,
              py::str("max_samples must give at least 2 rows per tree to normalise the scores "
                      "(got {})")
                  .format(size));
  }
  py::object average = get(self, names.average_path);
  py::object normaliser = average(size);
  py::object ratio = qv::blocking_call(py::handle(g_truediv), {scores.ptr(), normaliser.ptr()});
  return qv::blocking_call(py::handle(g_neg), {ratio.ptr()});
}
constexpr qv::Entry decision_function_entry = qv::entry<&decision_function>(
    "decision_function", [] { return qv::Params{qv::arg("X")}; },
    "Calculate anomaly score for each sample in X.");

// Every call here may let go of the GIL: each parks a daemon thread that takes it back at
// exit (see decision_function).
py::object predict(py::object self, py::object X) {
  py::object decision = get(self, names.decision_function);
  py::object scores = qv::blocking_call(decision, {X.ptr()});
  py::object numpy = np();
  if (get(self, names.threshold).is_none()) {
    py::object share =
        steal(PyNumber_Subtract(py::int_(1).ptr(), get(self, names.contamination).ptr()));
    py::object q = steal(PyNumber_Multiply(share.ptr(), py::int_(100).ptr()));
    py::object percentile = numpy.attr("percentile");
    set(self, names.threshold, qv::blocking_call(percentile, {scores.ptr(), q.ptr()}));
  }
  py::object threshold = get(self, names.threshold);
  py::object normal = qv::blocking_call(py::handle(g_le), {scores.ptr(), threshold.ptr()});
  py::object where = numpy.attr("where");
  py::int_ inlier(-1);
  py::int_ outlier(1);
  return qv::blocking_call(where, {normal.ptr(), inlier.ptr(), outlier.ptr()});
}
constexpr qv::Entry predict_entry = qv::entry<&predict>(
    "predict", [] { return qv::Params{qv::arg("X")}; },
    "Predict if a particular sample is an outlier or not.");

}  // namespace brackwend
