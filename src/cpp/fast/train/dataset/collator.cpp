// QuorvelDataCollator: sample records become one completion-only batch. The labels copy the
// input ids with everything up to the end of the response template ignored, so the loss
// covers only the answer; in evaluation mode column 0 carries each row's sample index,
// where evaluation reads it back.
#include <cstdint>
#include <optional>
#include <vector>

#include "dataset.hpp"
#include "masking.hpp"

namespace dataset_mod {
namespace {

using namespace pybind11::literals;

PyObject* g_collator_cls = nullptr;  // for super() in __init__; lives as long as the module
PyObject* g_torch = nullptr;         // torch itself, whatever the module's name `torch` holds

bool truth(py::handle value) { return py::bool_(py::reinterpret_borrow<py::object>(value)); }

void collator_init(py::object self, py::object tokenizer, py::object response_template,
                   py::object processor) {
  py::object super = qv::global("super")(py::handle(g_collator_cls), self);
  super.attr("__init__")("tokenizer"_a = tokenizer, "response_template"_a = response_template);
  self.attr("tokenizer") = tokenizer;
  self.attr("processor") = processor;
  self.attr("processor_type") =
      truth(processor) ? processor_type_of(processor) : py::object(py::str("default"));
  self.attr("response_token_ids") =
      py::object(self.attr("tokenizer"))
          .attr("encode")(self.attr("response_template"), "add_special_tokens"_a = false);
}

// One list per key of the first record, in its key order; every record's values appended
// in batch order.
py::dict gather_values(py::handle examples) {
  py::dict values;
  for (py::handle key : py::object(examples[py::int_(0)])) values[key] = py::list();
  for (py::handle example : examples) {
    for (py::handle key : example) {
      py::object list = values[key];
      list.attr("append")(example[key]);
    }
  }
  return values;
}

void del_key(py::handle mapping, const char* key) {
  if (PyObject_DelItem(mapping.ptr(), py::str(key).ptr()) < 0) throw py::error_already_set();
}

std::optional<std::int64_t> exact_int64(py::handle value) {
  if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// Template ids as machine integers when every one is a plain int within int64.
std::optional<std::vector<std::int64_t>> native_template(py::handle token_ids) {
  if (!PyList_CheckExact(token_ids.ptr()) && !PyTuple_CheckExact(token_ids.ptr())) {
    return std::nullopt;
  }
  std::vector<std::int64_t> ids;
  for (py::handle id : token_ids) {
    auto v = exact_int64(id);
    if (!v) return std::nullopt;
    ids.push_back(*v);
  }
  return ids;
}

// The labels' memory may be written natively only when it is a plain dense CPU int64
// matrix; everything else (other devices, dtypes, layouts, tensor subclasses) takes the
// tensor-operation path. `torch` is torch itself: a replaceable name must not decide
// whether raw memory is written.
bool native_labels(py::handle labels, const py::object& torch) {
  if (Py_TYPE(labels.ptr()) != reinterpret_cast<PyTypeObject*>(torch.attr("Tensor").ptr())) {
    return false;
  }
  return labels.attr("layout").is(torch.attr("strided")) && !truth(labels.attr("is_nested")) &&
         py::str(labels.attr("device").attr("type")).equal(py::str("cpu")) &&
         labels.attr("dtype").is(torch.attr("int64")) && labels.attr("dim")().equal(py::int_(2)) &&
         truth(labels.attr("is_contiguous")());
}

void warn_unmatched(py::handle self, py::handle input_ids, std::size_t row) {
  py::object decoded = py::object(self.attr("tokenizer")).attr("decode")(input_ids[py::int_(row)]);
  py::str text = py::str("Could not find response key `") +
                 py::str(self.attr("response_template")) +
                 py::str("` in the following instance: ") + py::str(decoded) +
                 py::str(
                     ". This instance will be ignored in loss calculation. Note, if this "
                     "happens often, consider increasing the `max_seq_length`.");
  qv::global("warnings").attr("warn")(text, qv::global("UserWarning"));
}

// Row by row with tensor operations, for labels that cannot be read natively.
void mask_with_tensors(py::handle self, py::handle labels, py::handle input_ids,
                       py::handle token_ids, py::handle ignore_index) {
  py::object torch = qv::global("torch");
  const std::size_t rows = py::len(labels);
  for (std::size_t i = 0; i < rows; ++i) {
    py::object row = labels[py::int_(i)];
    py::object first = token_ids[py::int_(0)];
    auto equal_first =
        py::reinterpret_steal<py::object>(PyObject_RichCompare(row.ptr(), first.ptr(), Py_EQ));
    if (!equal_first) throw py::error_already_set();
    py::object matches = equal_first.attr("nonzero")("as_tuple"_a = true)[py::int_(0)];
    const Py_ssize_t n = py::len(token_ids);
    std::optional<Py_ssize_t> start;
    for (py::handle idx : matches) {
      Py_ssize_t at = py::int_(py::reinterpret_borrow<py::object>(idx)).cast<Py_ssize_t>();
      py::object candidate = row[py::slice(at, at + n, 1)];
      py::object tmpl = torch.attr("tensor")(token_ids, "device"_a = labels.attr("device"));
      if (truth(torch.attr("equal")(candidate, tmpl))) {
        start = at;
        break;
      }
    }
    if (!start) {
      warn_unmatched(self, input_ids, i);
      labels[py::make_tuple(py::int_(i), py::slice(py::none(), py::none(), py::none()))] =
          ignore_index;
    } else {
      labels[py::make_tuple(py::int_(i), py::slice(0, *start + n, 1))] = ignore_index;
    }
  }
}

void mask_prompts(py::handle self, py::handle labels, py::handle input_ids) {
  py::object token_ids = self.attr("response_token_ids");
  py::object ignore_index = self.attr("ignore_index");
  auto tmpl = native_template(token_ids);
  auto ignore = exact_int64(ignore_index);
  // The native search stands in for torch.tensor and torch.equal, so it runs only while the
  // module's `torch` is torch itself; a replacement gets its own functions called.
  auto torch = py::reinterpret_borrow<py::object>(g_torch);
  if (!tmpl || !ignore || !qv::global("torch").is(torch) || !native_labels(labels, torch)) {
    mask_with_tensors(self, labels, input_ids, token_ids, ignore_index);
    return;
  }
  py::tuple shape = labels.attr("shape");
  const auto rows = shape[0].cast<std::size_t>();
  const auto cols = shape[1].cast<std::size_t>();
  // The first template id is read for every row: an empty template fails at the first row.
  if (rows > 0) py::object first = token_ids[py::int_(0)];
  auto* ids = reinterpret_cast<std::int64_t*>(labels.attr("data_ptr")().cast<std::uintptr_t>());
  std::vector<std::size_t> unmatched;
  {
    py::gil_scoped_release release;
    unmatched = mask_through_template(ids, rows, cols, *tmpl, *ignore);
  }
  for (std::size_t row : unmatched) warn_unmatched(self, input_ids, row);
}

py::object torch_call(py::object self, py::object examples) {
  py::dict values = gather_values(examples);
  // The first record decides the mode of the whole batch.
  py::object eval_mode = py::object(values["eval_mode"])[py::int_(0)];
  del_key(values, "eval_mode");
  del_key(values, "idx");

  py::object tokenizer = self.attr("tokenizer");
  py::object processor = self.attr("processor");
  py::object encoder = qv::global("get_encoder")(processor, tokenizer);
  py::object batch = encoder(self.attr("tokenizer"), self.attr("processor"), values);
  batch["labels"] = py::object(batch["input_ids"]).attr("clone")();
  mask_prompts(self, batch["labels"], batch["input_ids"]);

  // Taking "idx" out of the records themselves lets a list of records be collated once.
  py::list idxs;
  for (py::handle example : examples) {
    if (PySequence_Contains(example.ptr(), py::str("idx").ptr()) == 1) {
      idxs.append(example["idx"]);
      del_key(example, "idx");
    } else if (PyErr_Occurred()) {
      throw py::error_already_set();
    }
  }
  if (!idxs.empty() && truth(eval_mode)) {
    py::object labels = batch["labels"];
    labels[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(0))] =
        qv::global("torch").attr("tensor")(idxs);
  }
  return batch;
}

}  // namespace

void define_collator(py::module_& m) {
  qv::ClassBuilder b(m, "QuorvelDataCollator",
                     py::make_tuple(qv::global("DataCollatorForCompletionOnlyLM")));
  b.def("__init__", &collator_init, py::arg("tokenizer"), py::arg("response_template"),
        py::arg("processor") = py::none())
      .def("torch_call", &torch_call, py::arg("examples"));
  g_collator_cls = b.finish().inc_ref().ptr();
  g_torch = qv::global("torch").inc_ref().ptr();
}

}  // namespace dataset_mod
