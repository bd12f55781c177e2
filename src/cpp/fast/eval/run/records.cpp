// Prediction records: every generated row becomes {"id", "prediction", "label"}, in the
// order in which the trainer hands the rows over.
#include "run.hpp"

namespace run_mod {

namespace {

PyObject* g_compute_metrics = nullptr;  // the function that each run binds to its state
PyObject* g_minus_100 = nullptr;
PyObject* g_zero = nullptr;
PyObject* g_minus_one = nullptr;

// The row's ids without the "no token" marker and without padding, in order.
py::list kept_ids(py::handle row, py::handle pad_token_id) {
  py::list kept;
  py::object it = steal(PyObject_GetIter(row.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object id = steal(raw);
    if (qv::compare_items(id, g_minus_100, Py_EQ) || qv::compare_items(id, pad_token_id, Py_EQ))
      continue;
    if (PyList_Append(kept.ptr(), id.ptr()) < 0) throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return kept;
}

void record_row(py::handle test_dataset, py::handle tokenizer, py::handle eval_results,
                py::handle ids, py::handle label_row) {
  py::object first = steal(PyObject_GetItem(label_row.ptr(), g_zero));
  py::object idx = steal(PyNumber_Long(first.ptr()));
  py::object get_sample = test_dataset.attr("get_sample_by_index");
  auto [messages, input_length] = qv::unpack<2>(get_sample(idx));
  py::object last_message = steal(PyObject_GetItem(messages.ptr(), g_minus_one));
  py::object pad_token_id = tokenizer.attr("pad_token_id");
  py::list kept = kept_ids(ids, pad_token_id);
  py::object cut = steal(PySlice_New(input_length.ptr(), Py_None, Py_None));
  py::object answer_ids = steal(PyObject_GetItem(kept.ptr(), cut.ptr()));
  py::object decode = tokenizer.attr("decode");
  py::object decoded = decode(answer_ids, py::arg("skip_special_tokens") = true);
  py::object strip = decoded.attr("strip");
  py::object text = strip();
  py::object label = steal(PyObject_GetItem(last_message.ptr(), py::str("content").ptr()));
  py::dict record;
  record["id"] = idx;
  record["prediction"] = text;
  record["label"] = label;
  py::object append = eval_results.attr("append");
  append(record);
}

py::object compute_metrics(py::object state, py::object eval_pred) {
  // The state is reachable (and replaceable) from Python through the method's __func__.
  if (!PyTuple_CheckExact(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 3) {
    qv::raise(PyExc_TypeError,
              "compute_metrics is bound to (test dataset, tokenizer, result list)");
  }
  py::handle test_dataset = PyTuple_GET_ITEM(state.ptr(), 0);
  py::handle tokenizer = PyTuple_GET_ITEM(state.ptr(), 1);
  py::handle eval_results = PyTuple_GET_ITEM(state.ptr(), 2);
  py::object predictions = eval_pred.attr("predictions");
  py::object label_ids = eval_pred.attr("label_ids");
  // Pairwise, ending with the shorter of the two, as zip() walks them.
  py::object rows = steal(PyObject_GetIter(predictions.ptr()));
  py::object labels = steal(PyObject_GetIter(label_ids.ptr()));
  while (true) {
    PyObject* ids = PyIter_Next(rows.ptr());
    if (ids == nullptr) break;
    py::object ids_obj = steal(ids);
    PyObject* label_row = PyIter_Next(labels.ptr());
    if (label_row == nullptr) break;
    py::object label_obj = steal(label_row);
    record_row(test_dataset, tokenizer, eval_results, ids_obj, label_obj);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::dict();
}
// A closure of run_eval as the trainer sees it: bound to the run's state, named as a local
// function of run_eval.
constexpr qv::Entry compute_metrics_entry =
    qv::entry<&compute_metrics>("compute_metrics", [] { return qv::Params{qv::arg("eval_pred")}; });

}  // namespace

py::object make_compute_metrics(py::handle test_dataset, py::handle tokenizer,
                                py::handle eval_results) {
  py::tuple state = py::make_tuple(test_dataset, tokenizer, eval_results);
  // A method bound to the run's state: one argument, `eval_pred`, for the trainer.
  return steal(PyMethod_New(g_compute_metrics, state.ptr()));
}

void load_records(py::module_ m) {
  g_minus_100 = py::int_(-100).release().ptr();
  g_zero = py::int_(0).release().ptr();
  g_minus_one = py::int_(-1).release().ptr();
  g_compute_metrics =
      qv::make_function(m, compute_metrics_entry, "run_eval.<locals>.compute_metrics", "self")
          .release()
          .ptr();
}

}  // namespace run_mod
