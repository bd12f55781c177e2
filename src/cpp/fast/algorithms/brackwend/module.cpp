// Isolation forest: random axis-parallel trees grown on row subsamples, and anomaly scores
// from the depth at which the trees isolate each sample.
//
// The trees are ordinary node objects that callers read, replace and serialise. Fitting
// draws from NumPy's own RandomState, in the order a recursive build consumes it, and
// grows each tree natively over one contiguous copy of its subsample. Scoring flattens the
// public trees on every call (so it always sees what callers see) into a branch-free
// layout and descends several rows at once with the GIL released, reading the sample
// matrix in place through the buffer protocol: its sizes, strides and element type come
// from the buffer, never from attributes or from the replaceable `np`.
//
// The sources: fitting.cpp (the classes' constructors, growing trees), layout.cpp (the
// trees laid out for a native descent), scoring.cpp (path lengths, scores, labels),
// model_map.cpp (the nested-map form) and this one (load, classes, demonstration).
//
// Names interned at load (brackwend.hpp's name table) serve the hot paths: growing trees (the
// node fields and the generator's draws), laying trees out for scoring (the node fields)
// and the checks that the forest's own methods still stand where the fast paths replace
// them.
#include "brackwend.hpp"

namespace brackwend {

Names names;

// NumPy's own types and functions, to tell its arrays and generators from a caller's.
PyObject* g_ndarray = nullptr;
PyObject* g_ndarray_shape = nullptr;    // ndarray's own `shape` and item access, and the
PyObject* g_ndarray_getitem = nullptr;  // item access of NumPy's memmap, which only rewraps
PyObject* g_memmap_getitem = nullptr;   // slices: what scoring may read natively
PyObject* g_np_integer = nullptr;
PyObject* g_ascontiguous = nullptr;  // NumPy's own, for the arrays native code reads
PyObject* g_empty = nullptr;         // and writes
PyObject* g_random_state = nullptr;
PyObject* g_truediv = nullptr;  // the operator module's, to make whole-array operations calls
PyObject* g_iadd = nullptr;
PyObject* g_neg = nullptr;
PyObject* g_le = nullptr;
PyObject* g_empty_tuple = nullptr;

// Our own classes and method functions, to tell when a caller or subclass replaced one.
PyObject* g_node_cls = nullptr;
PyObject* g_fn_node_init = nullptr;
PyObject* g_fn_node_to_dict = nullptr;
PyObject* g_fn_node_from_dict = nullptr;  // the function its classmethod wraps
PyObject* g_fn_build_tree = nullptr;
PyObject* g_fn_sample_range = nullptr;
PyObject* g_fn_compute_path = nullptr;
PyObject* g_fn_average_path = nullptr;

namespace {

PyObject* keep(py::handle obj) { return py::reinterpret_borrow<py::object>(obj).release().ptr(); }

// What a class defines itself under `name`, as its namespace holds it.
PyObject* class_item(py::handle cls, const char* name) {
  py::dict ns = py::reinterpret_borrow<py::dict>(cls.attr("__dict__"));
  return keep(ns[name]);
}

// The module's imports, as a script's globals would hold them, the name table and NumPy's
// and the operator module's own objects.
void load_state(py::module_ m) {
  py::module_ numpy = py::module_::import("numpy");
  m.attr("np") = numpy;
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"Optional", "Dict", "List", "Union", "Tuple"}) {
    m.attr(name) = typing.attr(name);
  }
  m.attr("json") = py::module_::import("json");
  names.load();

  py::object ndarray = numpy.attr("ndarray");
  g_ndarray = keep(ndarray);
  g_ndarray_shape = class_item(ndarray, "shape");
  g_ndarray_getitem = class_item(ndarray, "__getitem__");
  py::object memmap = numpy.attr("memmap");
  if (qv::contains(memmap.attr("__dict__"), py::str("__getitem__"))) {
    g_memmap_getitem = class_item(memmap, "__getitem__");
  }
  g_np_integer = keep(numpy.attr("integer"));
  g_ascontiguous = keep(numpy.attr("ascontiguousarray"));
  g_empty = keep(numpy.attr("empty"));
  g_random_state = keep(numpy.attr("random").attr("RandomState"));
  py::module_ operators = py::module_::import("operator");
  g_truediv = keep(operators.attr("truediv"));
  g_iadd = keep(operators.attr("iadd"));
  g_neg = keep(operators.attr("neg"));
  g_le = keep(operators.attr("le"));
  g_empty_tuple = keep(py::tuple());
}

// The classes as made, and the functions they define that the fast paths stand in for.
void keep_node_class(py::handle node_cls) {
  g_node_cls = keep(node_cls);
  g_fn_node_init = class_item(node_cls, "__init__");
  g_fn_node_to_dict = class_item(node_cls, "to_dict");
  py::dict ns = py::reinterpret_borrow<py::dict>(node_cls.attr("__dict__"));
  g_fn_node_from_dict = keep(ns["from_dict"].attr("__func__"));
}

void keep_forest_class(py::handle forest_cls) {
  g_fn_build_tree = class_item(forest_cls, "_build_tree");
  g_fn_sample_range = class_item(forest_cls, "_sample_feature_range");
  g_fn_compute_path = class_item(forest_cls, "_compute_path_length");
  // A staticmethod hands out its function itself.
  g_fn_average_path = keep(forest_cls.attr("_average_path_length"));
}

// `python -m quorvel_sdk.fast algorithms.brackwend`: fit, predict, round-trip the model map
// through "isolation_forest.json" and check the restored forest labels alike. The names
// stay bound in the module, as a script's globals would.
void main_program() {
  py::module_ m = qv::this_module();
  py::object numpy = np();
  py::object random_state_cls = numpy.attr("random").attr("RandomState");
  m.attr("rng") = random_state_cls(42);
  py::object rng = m.attr("rng");
  py::object ordinary = rng.attr("randn")(100, 2);
  py::object spread = rng.attr("randn")(10, 2) * py::int_(2) + py::int_(3);
  py::object concatenate = numpy.attr("concatenate");
  m.attr("X") = concatenate(py::make_tuple(ordinary, spread));
  py::object forest_cls = qv::global("IsolationForest");
  m.attr("clf") = forest_cls(py::arg("random_state") = 42);
  m.attr("clf").attr("fit")(m.attr("X"));
  m.attr("predictions") = m.attr("clf").attr("predict")(m.attr("X"));
  m.attr("model_dict") = m.attr("clf").attr("to_dict")();
  py::object open = qv::global("open");
  qv::with_block(open("isolation_forest.json", "w"), [&](py::object f) {
    m.attr("f") = f;
    py::object dump = qv::global("json").attr("dump");
    dump(m.attr("model_dict"), f);
    return py::object(py::none());
  });
  qv::with_block(open("isolation_forest.json", "r"), [&](py::object f) {
    m.attr("f") = f;
    py::object load = qv::global("json").attr("load");
    m.attr("loaded_dict") = load(f);
    return py::object(py::none());
  });
  py::object from_dict = qv::global("IsolationForest").attr("from_dict");
  m.attr("loaded_clf") = from_dict(m.attr("loaded_dict"));
  m.attr("new_predictions") = m.attr("loaded_clf").attr("predict")(m.attr("X"));
  if (py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0) {
    py::object array_equal = numpy.attr("array_equal");
    if (!qv::truth(array_equal(m.attr("predictions"), m.attr("new_predictions")))) {
      PyErr_SetNone(PyExc_AssertionError);
      throw py::error_already_set();
    }
  }
}
constexpr qv::Entry main_entry = qv::entry<&main_program>("_main");

}  // namespace

}  // namespace brackwend

PYBIND11_MODULE(brackwend, m) {
  using namespace brackwend;
  qv::bind_module(m);
  load_state(m);
  keep_node_class(qv::ClassBuilder(m, "IsolationTreeNode", py::make_tuple())
                      .def(node_init_entry)
                      .def(node_to_dict_entry)
                      .class_method(node_from_dict_entry)
                      .finish());
  keep_forest_class(qv::ClassBuilder(m, "IsolationForest", py::make_tuple())
                        .def(forest_init_entry)
                        .def(sample_feature_range_entry)
                        .def(build_tree_entry)
                        .def(fit_entry)
                        .def(compute_path_length_entry)
                        .static_method(average_path_length_entry)
                        .def(decision_function_entry)
                        .def(predict_entry)
                        .def(forest_to_dict_entry)
                        .class_method(forest_from_dict_entry)
                        .finish());
  qv::def(m, {main_entry});
}
