// LayerOutputSensitivity: scores layers by the mean squared gradient that reaches their
// outputs while the model's own loss runs backward. Only two running numbers per layer
// are kept. The backward hook runs once per layer and pass, so it reduces the gradient
// natively where the memory can be read directly, and with one torch reduction elsewhere.
// The hook and its per-layer record updates use the names interned at load.
//
// Squares are summed in double and the running sums are held in at least 32-bit floats,
// whatever accum_dtype asks for: half-precision sums of squared gradients overflow or
// flush to zero on real models, and the layer choice then no longer means anything.
#include <cstdint>
#include <cstring>

#include "common.hpp"
#include "demo.hpp"

namespace {

using scorer::get;
using scorer::steal;

// This module's own names; those of the shared scorer operations are scorer::names.
#define GRADIENT_NAMES(name, named)                                                         \
  name(gradient_stats) name(sum_sq_grad) name(count) name(dtype) name(float32) name(detach) \
      name(numel) name(add_) name(cpu) name(register_full_backward_hook)                    \
          named(register_hooks_method, "_register_hooks") name(loss) name(backward)
QV_NAME_TABLE(Names, GRADIENT_NAMES);
Names names;

// ---------------------------------------------------------------- native reduction

enum class Element { F32, F64, F16, BF16 };

inline double load(const void* p, Element kind) {
  switch (kind) {
    case Element::F32:
      return *static_cast<const float*>(p);
    case Element::F64:
      return *static_cast<const double*>(p);
    case Element::BF16: {
      std::uint16_t h;
      std::memcpy(&h, p, 2);
      const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
    case Element::F16: {
      std::uint16_t h;
      std::memcpy(&h, p, 2);
      const std::uint32_t exponent = (h >> 10) & 0x1f;
      const std::uint32_t mantissa = h & 0x3ff;
      double magnitude;
      if (exponent == 0) {
        magnitude = mantissa * 5.9604644775390625e-8;  // subnormal: mantissa * 2^-24
      } else if (exponent == 31) {
        magnitude = mantissa == 0 ? __builtin_inf() : __builtin_nan("");
      } else {
        const std::uint32_t bits = ((exponent + 112) << 23) | (mantissa << 13);
        float f;
        std::memcpy(&f, &bits, 4);
        magnitude = f;
      }
      return (h & 0x8000) ? -magnitude : magnitude;
    }
  }
  return 0.0;
}

// Eight independent double lanes, so the additions need not wait on each other; the
// reduction then runs at the speed memory delivers the gradient.
template <typename T>
double sum_sq_contiguous(const T* p, Py_ssize_t n) {
  double lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  Py_ssize_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) {
      const double x = p[i + j];
      lanes[j] += x * x;
    }
  }
  double tail = 0;
  for (; i < n; ++i) {
    const double x = p[i];
    tail += x * x;
  }
  return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
         ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7])) + tail;
}

double sum_sq_row(const char* base, Py_ssize_t n, Py_ssize_t stride_bytes, Element kind,
                  std::size_t item) {
  if (stride_bytes == static_cast<Py_ssize_t>(item)) {
    if (kind == Element::F32) return sum_sq_contiguous(reinterpret_cast<const float*>(base), n);
    if (kind == Element::F64) return sum_sq_contiguous(reinterpret_cast<const double*>(base), n);
  }
  double acc = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const double x = load(base + i * stride_bytes, kind);
    acc += x * x;
  }
  return acc;
}

// Sum of the squares of every element of a validated view, any strides (transposed,
// expanded and sliced gradients included), with the GIL released in chunks.
double sum_squares(const qv::TensorView& view, Element kind, std::size_t item) {
  // Dimensions of length 1 do not move the pointer; adjacent dimensions that are laid out
  // one after the other fold into one, so a contiguous tensor becomes a single row.
  std::vector<Py_ssize_t> shape, strides;
  for (std::size_t d = 0; d < view.shape.size(); ++d) {
    if (view.shape[d] == 0) return 0.0;
    if (view.shape[d] == 1) continue;
    if (!shape.empty() && strides.back() == view.strides[d] * view.shape[d]) {
      shape.back() *= view.shape[d];
      strides.back() = view.strides[d];
      continue;
    }
    shape.push_back(view.shape[d]);
    strides.push_back(view.strides[d]);
  }
  const char* base = static_cast<const char*>(view.data);
  if (shape.empty()) return sum_sq_row(base, 1, static_cast<Py_ssize_t>(item), kind, item);

  const Py_ssize_t inner = shape.back();
  const Py_ssize_t inner_stride = strides.back() * static_cast<Py_ssize_t>(item);
  std::size_t rows = 1;
  for (std::size_t d = 0; d + 1 < shape.size(); ++d) rows *= static_cast<std::size_t>(shape[d]);
  const std::size_t per_chunk = std::max<std::size_t>(1, (1u << 20) / inner);

  double total = 0;
  qv::native_chunks(rows, per_chunk,
                    [&](std::size_t begin, std::size_t end) {
                      double acc = 0;
                      for (std::size_t row = begin; row < end; ++row) {
                        // Offset of this row: its index unravelled over the outer dimensions.
                        std::size_t rest = row;
                        Py_ssize_t offset = 0;
                        for (std::size_t d = shape.size() - 1; d-- > 0;) {
                          const auto extent = static_cast<std::size_t>(shape[d]);
                          offset += static_cast<Py_ssize_t>(rest % extent) * strides[d];
                          rest /= extent;
                        }
                        acc += sum_sq_row(base + offset * static_cast<Py_ssize_t>(item), inner,
                                          inner_stride, kind, item);
                      }
                      total += acc;
                    },
                    {&view});
  return total;
}

// ---------------------------------------------------------------- the hook

// The torch loaded with the module and the dtypes it reduces natively (load_state).
PyObject* g_torch = nullptr;
PyObject* g_float32 = nullptr;
PyObject* g_float64 = nullptr;
PyObject* g_bfloat16 = nullptr;
PyObject* g_float16 = nullptr;

struct Known {
  PyObject* dtype;
  Element kind;
  std::size_t item;
};

// torch.promote_types(accum_dtype, torch.float32): the running sums' dtype.
py::object running_dtype(py::handle self, py::handle torch) {
  py::object accum = get(self, scorer::names.accum_dtype);
  py::object promote = torch.attr("promote_types");
  return promote(accum, py::reinterpret_borrow<py::object>(get(torch, names.float32)));
}

// (sum of squares, element count) of one output gradient.
std::pair<py::object, py::object> reduce_gradient(py::handle self, py::handle grad,
                                                  py::handle torch) {
  // Natively only while the module's `torch` is the torch loaded with it, whose dtypes
  // these are; the view's checks read the gradient itself, whatever its attributes say.
  if (torch.ptr() == g_torch) {
    const Known known[] = {{g_float32, Element::F32, 4},
                           {g_float64, Element::F64, 8},
                           {g_bfloat16, Element::BF16, 2},
                           {g_float16, Element::F16, 2}};
    py::object dtype = get(grad, names.dtype);
    for (const Known& k : known) {
      if (dtype.ptr() != k.dtype) continue;
      std::optional<qv::TensorView> view = qv::tensor_view(grad, dtype, qv::Access::Read);
      if (!view || view->item != static_cast<Py_ssize_t>(k.item)) break;
      Py_ssize_t count = 1;
      for (Py_ssize_t extent : view->shape) count *= extent;
      const double sq = sum_squares(*view, k.kind, k.item);
      return {steal(PyFloat_FromDouble(sq)), steal(PyLong_FromSsize_t(count))};
    }
  }
  // Other devices and layouts: one fused reduction on the gradient's own device, widened
  // to the running dtype, then a single number to the host.
  py::object detached = qv::call_method(grad, names.detach);
  py::object acc = running_dtype(self, torch);
  py::object norm_fn = torch.attr("linalg").attr("vector_norm");
  py::object norm = norm_fn(detached, 2, py::arg("dtype") = acc);
  py::object sq = norm * norm;
  sq = qv::call_method(sq, names.cpu);
  py::object count = qv::call_method(detached, names.numel);
  return {sq, count};
}

py::object output_hook(const qv::Args& a) {
  PyObject* bound = a.raw(0);
  // The state this hook was bound to; the unbound function can be reached from Python.
  if (!PyTuple_CheckExact(bound) || PyTuple_GET_SIZE(bound) != 2) {
    qv::raise(PyExc_TypeError, "output_hook must be bound to its scorer and layer");
  }
  qv::require_tuple(a[2], "grad_input");
  qv::require_tuple(a[3], "grad_output");
  py::handle self = PyTuple_GET_ITEM(bound, 0);
  py::handle layer_name = PyTuple_GET_ITEM(bound, 1);
  py::object torch = qv::global("torch");
  PyObject* grads = a.raw(3);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(grads); ++i) {
    py::handle grad = PyTuple_GET_ITEM(grads, i);
    if (grad.is_none()) continue;
    auto [sq, count] = reduce_gradient(self, grad, torch);

    py::object stats = get(self, names.gradient_stats);
    if (!qv::contains(stats, layer_name)) {
      py::object tensor_fn = torch.attr("tensor");
      py::object zero = tensor_fn(0.0, py::arg("dtype") = running_dtype(self, torch));
      py::dict entry;
      entry[names.sum_sq_grad] = zero;
      entry[names.count] = py::int_(0);
      if (PyObject_SetItem(stats.ptr(), layer_name.ptr(), entry.ptr()) < 0) {
        throw py::error_already_set();
      }
    }
    py::object entry = steal(PyObject_GetItem(stats.ptr(), layer_name.ptr()));
    py::object total = steal(PyObject_GetItem(entry.ptr(), names.sum_sq_grad));
    total = qv::call_method(total, names.add_, sq);
    if (PyObject_SetItem(entry.ptr(), names.sum_sq_grad, total.ptr()) < 0) {
      throw py::error_already_set();
    }
    py::object seen = steal(PyObject_GetItem(entry.ptr(), names.count));
    seen = steal(PyNumber_InPlaceAdd(seen.ptr(), count.ptr()));
    if (PyObject_SetItem(entry.ptr(), names.count, seen.ptr()) < 0) throw py::error_already_set();
  }
  return py::none();
}
constexpr qv::Entry output_hook_entry = qv::entry<&output_hook>("output_hook", [] {
  return qv::Params{qv::arg("bound"), qv::arg("module"), qv::arg("grad_input"),
                    qv::arg("grad_output")};
});

// The unbound hook, made at load; each layer gets it bound to its scorer and name.
PyObject* g_output_hook = nullptr;

void load_state(py::module_ m) {
  scorer::load_hooked_module(m);
  names.load();
  g_output_hook = qv::make_function(m, output_hook_entry,
                                    "LayerOutputSensitivity._register_hooks.<locals>.output_hook")
                      .release()
                      .ptr();
  py::object torch = m.attr("torch");
  qv::bind_torch();
  g_torch = torch.inc_ref().ptr();
  g_float32 = py::object(torch.attr("float32")).release().ptr();
  g_float64 = py::object(torch.attr("float64")).release().ptr();
  g_bfloat16 = py::object(torch.attr("bfloat16")).release().ptr();
  g_float16 = py::object(torch.attr("float16")).release().ptr();
}

// ---------------------------------------------------------------- the class

void sensitivity_init(py::object self, py::object model, py::object selected_layers,
                      py::object batch_size, py::object accum_dtype) {
  qv::require_list(selected_layers, "selected_layers");
  qv::require_int(batch_size, "batch_size");
  scorer::set(self, scorer::names.model, model);
  scorer::set(self, scorer::names.selected_layers, selected_layers);
  self.attr("batch_size") = batch_size;
  scorer::set(self, scorer::names.accum_dtype, accum_dtype);
  scorer::set(self, names.gradient_stats, py::dict());
  scorer::set(self, scorer::names.hooks, py::list());
}
constexpr qv::Entry init_entry = qv::entry<&sensitivity_init>("__init__", [] {
  return qv::Params{qv::arg("model"), qv::arg("selected_layers"),
                    qv::arg("batch_size", py::int_(1)),
                    qv::arg("accum_dtype", qv::global("torch").attr("float32"))};
});

void sensitivity_register_one(py::object self, py::object module, py::object layer_name) {
  qv::require_str(layer_name, "layer_name");
  py::object hook = steal(PyMethod_New(g_output_hook, py::make_tuple(self, layer_name).ptr()));
  py::object handle = qv::call_method(module, names.register_full_backward_hook, hook);
  scorer::keep_hook(self, handle);
}
constexpr qv::Entry register_one_entry = qv::entry<&sensitivity_register_one>(
    "_register_hooks", [] { return qv::Params{qv::arg("module"), qv::arg("layer_name")}; },
    "Register a full backward hook on one layer.");

void sensitivity_register_hooks(py::object self) {
  scorer::register_hooks(self, names.register_hooks_method);
}
constexpr qv::Entry register_hooks_entry = qv::entry<&sensitivity_register_hooks>(
    "register_hooks", nullptr, "Register backward hooks for each selected layer.");

// One batch: device move, the model with gradients, its loss backward.
void sensitivity_batch(py::handle self, py::handle batch, py::handle device) {
  scorer::move_to_device(batch, device);
  py::object model = get(self, scorer::names.model);
  py::object kwargs = scorer::keyword_copy(batch);
  py::object outputs = steal(PyObject_Call(model.ptr(), py::tuple().ptr(), kwargs.ptr()));
  // loss = outputs.loss, or outputs[0] when reading it fails with an ordinary error.
  py::object loss = qv::guard([&] { return get(outputs, names.loss); },
                              [&](const py::error_already_set&) {
                                return steal(PyObject_GetItem(outputs.ptr(), py::int_(0).ptr()));
                              });
  qv::call_method(loss, names.backward);
}

void sensitivity_process_data(py::object self, py::object loader, py::object num_samples) {
  scorer::hooked_data_pass(
      self, loader, num_samples, "[cyan]Computing output sensitivities...",
      [&](py::handle batch, py::handle device) { sensitivity_batch(self, batch, device); });
}
constexpr qv::Entry process_data_entry = qv::entry<&sensitivity_process_data>(
    "process_data", [] { return qv::Params{qv::arg("loader"), qv::arg("num_samples")}; },
    "Run the loader's batches through the model and backward.");

py::object sensitivity_compute_scores(py::object self) {
  py::dict result;
  py::object stats = get(self, names.gradient_stats);
  py::object items = qv::call_method(stats, scorer::names.items);
  for (py::handle item : items) {
    py::object layer = item[py::int_(0)];
    py::object entry = item[py::int_(1)];
    py::object count = steal(PyObject_GetItem(entry.ptr(), names.count));
    py::object mean;
    if (qv::compare_items(count, py::int_(0), Py_EQ)) {
      mean = py::float_(0.0);
    } else {
      py::object total = steal(PyObject_GetItem(entry.ptr(), names.sum_sq_grad));
      py::object quotient = steal(PyNumber_TrueDivide(total.ptr(), count.ptr()));
      mean = quotient.attr("item")();
    }
    py::dict scores;
    scores["sensitivity"] = mean;
    result[layer] = scores;
  }
  return result;
}
constexpr qv::Entry compute_scores_entry = qv::entry<&sensitivity_compute_scores>(
    "compute_scores", nullptr, "Mean squared output gradient per layer.");

void run_demo() { demo::run("estimator", std::nullopt, "float16"); }
constexpr qv::Entry main_entry = qv::entry<&run_demo>("_main", nullptr, demo::kDoc);

}  // namespace

PYBIND11_MODULE(gradient, m) {
  qv::bind_module(m);
  load_state(m);
  qv::ClassBuilder(m, "LayerOutputSensitivity", py::make_tuple(),
                   "Scores layers by the mean squared gradient that reaches their outputs.")
      .def(init_entry)
      .def(scorer::get_module_entry())
      .def(register_one_entry)
      .def(register_hooks_entry)
      .def(scorer::remove_hooks_entry)
      .def(process_data_entry)
      .def(compute_scores_entry)
      .finish();
  qv::def(m, {main_entry});
}
