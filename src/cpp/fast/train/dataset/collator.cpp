// QuorvelDataCollator: sample records become one completion-only batch. The labels copy the
// input ids with everything up to the end of the response template ignored, so the loss
// covers only the answer; in evaluation mode column 0 carries each row's sample index,
// where evaluation reads it back.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "dataset.hpp"
#include "masking.hpp"

namespace dataset_mod {
namespace {

using namespace pybind11::literals;

// Held from module load for the module's lifetime.
PyObject* g_collator_cls = nullptr;  // for super() in __init__
PyObject* g_torch = nullptr;         // torch itself, whatever the module's name `torch` holds
PyObject* g_int64 = nullptr;         // torch.int64

// Ids per stretch of native masking between two signal checks: under a millisecond even
// for rows dense with partial template matches (about 6 ns an id), far less for rows with
// few candidates.
constexpr std::size_t kIdsPerChunk = std::size_t{1} << 17;

}  // namespace

void load_collator() {
  qv::bind_torch();
  g_torch = qv::global("torch").release().ptr();
  g_int64 = py::object(py::handle(g_torch).attr("int64")).release().ptr();
}

void keep_collator_class(py::object cls) { g_collator_cls = cls.release().ptr(); }

void collator_init(py::object self, py::object tokenizer, py::object response_template,
                   py::object processor) {
  py::object super = qv::global("super");
  py::object init = super(py::handle(g_collator_cls), self).attr("__init__");
  init("tokenizer"_a = tokenizer, "response_template"_a = response_template);
  self.attr("tokenizer") = tokenizer;
  self.attr("processor") = processor;
  py::object processor_type = py::str("default");
  if (qv::truth(processor)) {
    py::object detect = qv::global("detect_processor_type");
    processor_type = detect(processor);
  }
  self.attr("processor_type") = processor_type;
  py::object encode = self.attr("tokenizer").attr("encode");
  py::object text = self.attr("response_template");
  self.attr("response_token_ids") = encode(text, "add_special_tokens"_a = false);
}
constexpr qv::Entry collator_init_entry = qv::entry<&collator_init>("__init__", [] {
  return qv::Params{qv::arg("tokenizer"), qv::arg("response_template"),
                    qv::arg("processor", py::none())};
});

namespace {

// One list per key of the first record, in its key order; every record's values appended
// in batch order.
py::dict gather_values(py::handle examples) {
  py::dict values;
  py::object first = examples[py::int_(0)];
  for (py::handle key : first) values[key] = py::list();
  for (py::handle example : examples) {
    for (py::handle key : example) {
      py::object list = values[key];  // a list of ours: its append is the list's own
      py::object value = example[key];
      if (PyList_Append(list.ptr(), value.ptr()) < 0) throw py::error_already_set();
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
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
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

void warn_unmatched(py::handle self, py::handle batch, std::size_t row) {
  py::object template_text = formatted(self.attr("response_template"));
  py::object decode = self.attr("tokenizer").attr("decode");
  py::object input_ids = batch["input_ids"];
  py::object ids = input_ids[py::int_(row)];
  py::object decoded = formatted(decode(ids));
  py::str text = py::str("Could not find response key `") + template_text +
                 py::str("` in the following instance: ") + decoded +
                 py::str(
                     ". This instance will be ignored in loss calculation. Note, if this "
                     "happens often, consider increasing the `max_seq_length`.");
  qv::warn(text, qv::global("UserWarning"));
}

py::object add(py::handle a, py::handle b) {
  auto sum = py::reinterpret_steal<py::object>(PyNumber_Add(a.ptr(), b.ptr()));
  if (!sum) throw py::error_already_set();
  return sum;
}

py::object slice_of(py::handle start, py::handle stop) {
  auto s = py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), stop.ptr(), nullptr));
  if (!s) throw py::error_already_set();
  return s;
}

// Row by row with tensor operations, as torch and the module's `torch` name do them, for
// labels whose memory is not written natively.
void mask_with_tensors(py::handle self, py::handle batch, py::handle labels, Py_ssize_t rows,
                       py::handle token_ids, py::handle ignore_index) {
  for (Py_ssize_t i = 0; i < rows; ++i) {
    py::object row = labels[py::int_(i)];
    py::object first = token_ids[py::int_(0)];
    py::object equal_first = qv::steal(PyObject_RichCompare(row.ptr(), first.ptr(), Py_EQ));
    py::object nonzero = equal_first.attr("nonzero");
    py::object matches = nonzero("as_tuple"_a = true)[py::int_(0)];
    py::object start = py::none();
    for (py::handle idx : matches) {
      py::object equal = qv::global("torch").attr("equal");
      py::object candidate = row[slice_of(idx, add(idx, py::int_(py::len(token_ids))))];
      py::object tensor = qv::global("torch").attr("tensor");
      py::object device = labels.attr("device");
      py::object tmpl = tensor(token_ids, "device"_a = device);
      if (qv::truth(equal(candidate, tmpl))) {
        start = py::reinterpret_borrow<py::object>(idx);
        break;
      }
    }
    if (start.is_none()) {
      warn_unmatched(self, batch, static_cast<std::size_t>(i));
      labels[py::make_tuple(py::int_(i), slice_of(py::none(), py::none()))] = ignore_index;
    } else {
      py::object end = add(start, py::int_(py::len(token_ids)));
      labels[py::make_tuple(py::int_(i), slice_of(py::none(), end))] = ignore_index;
    }
  }
}

// The search and mask run natively only where the result is what torch's own operations
// would give: torch itself under the module's name, a template and ignore index of machine
// integers, and labels that the core's helper lets us write. Everything else, including
// what torch would refuse, goes through the tensor operations, which fail as torch fails.
void mask_prompts(py::handle self, py::handle batch, py::handle labels) {
  const Py_ssize_t rows = PyObject_Length(labels.ptr());
  if (rows < 0) throw py::error_already_set();
  if (rows == 0) return;  // the fields are read for the first row
  py::object token_ids = self.attr("response_token_ids");
  py::object first = token_ids[py::int_(0)];  // an empty template fails at the first row
  py::object ignore_index = self.attr("ignore_index");

  auto torch = py::reinterpret_borrow<py::object>(g_torch);
  auto tmpl = native_template(token_ids);
  auto ignore = exact_int64(ignore_index);
  std::optional<qv::TensorView> view;
  if (tmpl && ignore && qv::global("torch").is(torch)) {
    // Taken last: no Python code runs between its checks and the write.
    view = qv::tensor_view(labels, g_int64, qv::Access::Write);
  }
  if (!view || view->shape.size() != 2 || view->shape[0] != rows) {
    mask_with_tensors(self, batch, labels, rows, token_ids, ignore_index);
    return;
  }
  const auto cols = static_cast<std::size_t>(view->shape[1]);
  auto* ids = static_cast<std::int64_t*>(view->data);
  std::vector<std::size_t> unmatched;
  const std::size_t chunk =
      cols == 0 ? kIdsPerChunk : std::max<std::size_t>(1, kIdsPerChunk / cols);
  // Interrupted between chunks: the rows masked so far were written all the same.
  qv::on_failure(
      [&] {
        qv::native_chunks(static_cast<std::size_t>(rows), chunk,
                          [&](std::size_t begin, std::size_t end) {
                            mask_through_template(ids, begin, end, cols, *tmpl, *ignore, unmatched);
                          },
                          {&*view});
      },
      [&] { qv::tensor_written(labels); });
  qv::tensor_written(labels);
  for (std::size_t row : unmatched) warn_unmatched(self, batch, row);
}

}  // namespace

py::object torch_call(py::object self, py::object examples) {
  py::dict values = gather_values(examples);
  // The first record decides the mode of the whole batch.
  py::object eval_mode = py::object(values["eval_mode"])[py::int_(0)];
  del_key(values, "eval_mode");
  del_key(values, "idx");

  py::object get_encoder = qv::global("get_encoder");
  py::object processor = self.attr("processor");
  py::object encoder = get_encoder(processor, self.attr("tokenizer"));
  py::object tokenizer = self.attr("tokenizer");
  py::object batch = encoder(tokenizer, self.attr("processor"), values);
  py::object clone = batch["input_ids"].attr("clone");
  batch["labels"] = clone();
  py::object labels = batch["labels"];
  mask_prompts(self, batch, labels);

  // Taking "idx" out of the records themselves lets a list of records be collated once.
  py::list idxs;
  py::str idx_key("idx");
  for (py::handle example : examples) {
    if (qv::contains(example, idx_key)) {
      idxs.append(example[idx_key]);
      del_key(example, "idx");
    }
  }
  if (!idxs.empty() && qv::truth(eval_mode)) {
    py::object tensor = qv::global("torch").attr("tensor");
    py::object column = tensor(idxs);
    labels = batch["labels"];
    labels[py::make_tuple(slice_of(py::none(), py::none()), py::int_(0))] = column;
  }
  return batch;
}
constexpr qv::Entry torch_call_entry =
    qv::entry<&torch_call>("torch_call", [] { return qv::Params{qv::arg("examples")}; });

}  // namespace dataset_mod
