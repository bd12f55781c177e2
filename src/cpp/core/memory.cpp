#include "quorvel/memory.hpp"

#include <cstring>

#include "quorvel/errors.hpp"
#include "quorvel/idioms.hpp"

namespace qv {

namespace {

// What the tensor checks rely on, taken from torch itself when a module that reads tensors
// binds it (bind_torch), never from a name a caller can replace. The accessors are torch's
// own C descriptors, called directly: looking them up on the tensor would find an instance
// attribute or a method replaced on torch.Tensor first, and either could answer anything.
struct TorchAccess {
  PyTypeObject* tensor = nullptr;         // torch.Tensor
  PyObject* strided = nullptr;            // torch.strided
  PyObject* mode_enabled = nullptr;       // torch._C._is_torch_function_mode_enabled
  PyObject* dispatch_depth = nullptr;     // torch._C._len_torch_dispatch_stack
  PyObject* functorch_wrapped = nullptr;  // torch._C._functorch.is_functorch_wrapped_tensor
  PyObject* has_storage = nullptr;        // torch._C._has_storage
  PyObject* inference_mode_enabled = nullptr;
  PyObject* increment_version = nullptr;  // torch.autograd.graph.increment_version
  // Descriptors of torch._C.TensorBase (an immutable type) and torch._C.StorageBase.
  PyObject *layout, *is_nested, *is_cpu, *dtype, *requires_grad, *shape;  // attributes
  PyObject *is_conj, *is_neg, *is_inference, *stride, *is_contiguous, *element_size,
      *storage_offset, *untyped_storage, *data_ptr, *storage_nbytes;  // methods
};
TorchAccess g_torch;

// descriptor.__get__(obj): a C attribute of the tensor, as its getter answers it.
py::object attribute(PyObject* descriptor, py::handle obj) {
  descrgetfunc get = Py_TYPE(descriptor)->tp_descr_get;
  return steal(get(descriptor, obj.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))));
}

// descriptor(obj): a C method of the tensor (or storage) without arguments.
py::object method(PyObject* descriptor, py::handle obj) {
  PyObject* args[] = {obj.ptr()};
  return steal(PyObject_Vectorcall(descriptor, args, 1, nullptr));
}

Py_ssize_t as_size(py::handle value) {
  Py_ssize_t v = PyLong_AsSsize_t(value.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

std::vector<Py_ssize_t> sizes(py::handle sequence) {
  std::vector<Py_ssize_t> out;
  for (py::handle item : sequence) out.push_back(as_size(item));
  return out;
}

// type.name, which `attribute` or `method` above will call.
PyObject* descriptor(py::handle type, const char* name) {
  py::object found = type.attr(name);
  if (Py_TYPE(found.ptr())->tp_descr_get == nullptr && !PyCallable_Check(found.ptr())) {
    PyErr_Format(PyExc_TypeError, "torch's %s is neither a descriptor nor callable", name);
    throw py::error_already_set();
  }
  return found.release().ptr();
}

}  // namespace

void bind_torch() {
  py::module_ torch = py::module_::import("torch");
  py::module_ c = py::module_::import("torch._C");
  py::object base = c.attr("TensorBase");
  py::object storage = c.attr("StorageBase");
  g_torch.tensor =
      reinterpret_cast<PyTypeObject*>(py::object(torch.attr("Tensor")).release().ptr());
  g_torch.strided = py::object(torch.attr("strided")).release().ptr();
  g_torch.mode_enabled = descriptor(c, "_is_torch_function_mode_enabled");
  g_torch.dispatch_depth = descriptor(c, "_len_torch_dispatch_stack");
  g_torch.functorch_wrapped =
      descriptor(py::module_::import("torch._C._functorch"), "is_functorch_wrapped_tensor");
  g_torch.has_storage = descriptor(c, "_has_storage");
  g_torch.inference_mode_enabled = descriptor(torch, "is_inference_mode_enabled");
  g_torch.increment_version =
      py::object(py::module_::import("torch.autograd.graph").attr("increment_version"))
          .release()
          .ptr();
  g_torch.layout = descriptor(base, "layout");
  g_torch.is_nested = descriptor(base, "is_nested");
  g_torch.is_cpu = descriptor(base, "is_cpu");
  g_torch.dtype = descriptor(base, "dtype");
  g_torch.requires_grad = descriptor(base, "requires_grad");
  g_torch.shape = descriptor(base, "shape");
  g_torch.is_conj = descriptor(base, "is_conj");
  g_torch.is_neg = descriptor(base, "is_neg");
  g_torch.is_inference = descriptor(base, "is_inference");
  g_torch.stride = descriptor(base, "stride");
  g_torch.is_contiguous = descriptor(base, "is_contiguous");
  g_torch.element_size = descriptor(base, "element_size");
  g_torch.storage_offset = descriptor(base, "storage_offset");
  g_torch.untyped_storage = descriptor(base, "untyped_storage");
  g_torch.data_ptr = descriptor(base, "data_ptr");
  g_torch.storage_nbytes = descriptor(storage, "nbytes");
}

namespace {

// Whether code working on tensors would meet nothing but torch's kernels now: no torch
// function mode and no dispatch mode (a FLOP counter, a tracer, fake tensors) that torch's
// own operations would go through. The caller then takes those operations, so the mode
// sees the work as it would see Python code doing it.
bool no_mode_active() {
  if (truth(steal(PyObject_CallNoArgs(g_torch.mode_enabled)))) return false;
  return as_size(steal(PyObject_CallNoArgs(g_torch.dispatch_depth))) == 0;
}

// Whether the tensor is memory of its own: functorch's wrappers (vmap's batched tensors,
// grad's tracked tensors) stand for values that only their transform can give, and have
// no storage to show.
bool holds_memory(py::handle tensor) {
  if (truth(steal(PyObject_CallOneArg(g_torch.functorch_wrapped, tensor.ptr())))) return false;
  return truth(steal(PyObject_CallOneArg(g_torch.has_storage, tensor.ptr())));
}

// tensor.untyped_storage(), or a null object for a tensor without memory of its own. Only
// once asking for the storage has failed is the tensor asked what it is: those two
// questions would cost a plain tensor more than the rest of its view. (functionalize's
// wrappers do give a storage, of no address, which the view then refuses.)
py::object own_storage(py::handle tensor) {
  PyObject* storage = PyObject_CallOneArg(g_torch.untyped_storage, tensor.ptr());
  if (storage != nullptr) return steal(storage);
  py::error_already_set failed;
  if (holds_memory(tensor)) throw failed;
  return py::object();
}

}  // namespace

std::optional<TensorView> tensor_view(py::handle tensor, py::handle dtype, Access access) {
  // Exactly torch.Tensor (no subclass, so no __torch_function__ of its own) and no mode
  // active: then the accessors below answer from the tensor itself, without running
  // Python code, and reading its memory is what torch's kernels would do, unless it is a
  // transform's wrapper (own_storage).
  if (g_torch.tensor == nullptr || Py_TYPE(tensor.ptr()) != g_torch.tensor) return std::nullopt;
  // Nothing here runs Python code then, not even a finaliser that could enter a mode.
  CollectorPaused paused;
  if (!no_mode_active()) return std::nullopt;
  if (!attribute(g_torch.layout, tensor).is(py::handle(g_torch.strided)) ||
      truth(attribute(g_torch.is_nested, tensor)) || !truth(attribute(g_torch.is_cpu, tensor)) ||
      !attribute(g_torch.dtype, tensor).is(dtype) || truth(method(g_torch.is_conj, tensor)) ||
      truth(method(g_torch.is_neg, tensor))) {
    return std::nullopt;
  }
  TensorView view;
  view.requires_grad = truth(attribute(g_torch.requires_grad, tensor));
  if (access == Access::Write) {
    // Writes that torch itself refuses (or tracks) are left to torch.
    if (view.requires_grad) return std::nullopt;
    if (truth(method(g_torch.is_inference, tensor)) &&
        !truth(steal(PyObject_CallNoArgs(g_torch.inference_mode_enabled)))) {
      return std::nullopt;
    }
  }
  view.shape = sizes(attribute(g_torch.shape, tensor));
  view.strides = sizes(method(g_torch.stride, tensor));
  view.contiguous = truth(method(g_torch.is_contiguous, tensor));
  if (access == Access::Write && !view.contiguous) return std::nullopt;  // no overlapping writes
  // The view must lie inside its storage: a storage shrunk under a tensor is not memory.
  Py_ssize_t extent = 1;
  for (std::size_t i = 0; i < view.shape.size(); ++i) {
    if (view.shape[i] == 0) {
      extent = 0;
      break;
    }
    Py_ssize_t span;
    if (view.shape[i] < 0 || view.strides[i] < 0 ||
        __builtin_mul_overflow(view.shape[i] - 1, view.strides[i], &span) ||
        __builtin_add_overflow(extent, span, &extent)) {
      return std::nullopt;
    }
  }
  view.item = as_size(method(g_torch.element_size, tensor));
  py::object storage = own_storage(tensor);
  if (!storage) return std::nullopt;
  const Py_ssize_t offset = as_size(method(g_torch.storage_offset, tensor));
  const Py_ssize_t nbytes = as_size(method(g_torch.storage_nbytes, storage));
  Py_ssize_t end = 0;
  if (extent > 0 && (offset < 0 || __builtin_add_overflow(offset, extent, &end) ||
                     __builtin_mul_overflow(end, view.item, &end) || end > nbytes)) {
    return std::nullopt;
  }
  view.data = PyLong_AsVoidPtr(method(g_torch.data_ptr, tensor).ptr());
  if (view.data == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (extent > 0 && view.data == nullptr) return std::nullopt;
  view.tensor = tensor.ptr();
  view.dtype = dtype.ptr();
  view.offset = offset;
  view.end = end;
  return view;
}

void require_unchanged(std::initializer_list<const TensorView*> views) {
  CollectorPaused paused;
  // Under a mode the accessors would ask the mode: nothing could be trusted.
  bool same = !truth(steal(PyObject_CallNoArgs(g_torch.mode_enabled)));
  bool same_layout = true;
  for (const TensorView* view : views) {
    if (!same || !same_layout) break;
    if (view == nullptr || view->end == 0) continue;  // no memory is read
    py::handle tensor = view->tensor;
    py::object storage = method(g_torch.untyped_storage, tensor);
    same = as_size(method(g_torch.storage_offset, tensor)) == view->offset &&
           as_size(method(g_torch.storage_nbytes, storage)) >= view->end &&
           PyLong_AsVoidPtr(method(g_torch.data_ptr, tensor).ptr()) == view->data;
    if (PyErr_Occurred()) throw py::error_already_set();
    // The same memory seen through another shape, strides or dtype (a handler's resize_,
    // or .data set to a view of it) is not what the work was laid out for.
    same_layout = attribute(g_torch.dtype, tensor).is(py::handle(view->dtype)) &&
                  sizes(attribute(g_torch.shape, tensor)) == view->shape &&
                  sizes(method(g_torch.stride, tensor)) == view->strides;
  }
  if (!same) raise(PyExc_RuntimeError, "a tensor's memory was replaced while it was in use");
  if (!same_layout) {
    raise(PyExc_RuntimeError, "a tensor's shape, strides or dtype changed while it was in use");
  }
}

void tensor_written(py::handle tensor) {
  // Inference tensors carry no version counter.
  if (truth(method(g_torch.is_inference, tensor))) return;
  PyObject* done = PyObject_CallOneArg(g_torch.increment_version, tensor.ptr());
  if (done == nullptr) throw py::error_already_set();
  Py_DECREF(done);
}

CollectorPaused::CollectorPaused() : was_enabled_(PyGC_Disable() != 0) {}

CollectorPaused::~CollectorPaused() {
  if (was_enabled_) PyGC_Enable();
}

Buffer::Buffer(py::handle obj, const char* format, Access access) {
  int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;
  if (access == Access::Write) flags |= PyBUF_WRITABLE;
  if (PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0) throw py::error_already_set();
  const char* got = this->format();
  if (std::strcmp(got, format) != 0) {
    PyErr_Format(PyExc_TypeError, "expected a buffer of format '%s', got '%s'", format, got);
    PyBuffer_Release(&view_);
    throw py::error_already_set();
  }
}

Buffer::Buffer(py::handle obj) {
  if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_RECORDS_RO) != 0) throw py::error_already_set();
}

Buffer::~Buffer() { PyBuffer_Release(&view_); }

const char* Buffer::format() const {
  // Native byte order markers are the same layout.
  const char* got = view_.format != nullptr ? view_.format : "B";
  return *got == '@' || *got == '=' ? got + 1 : got;
}

Py_ssize_t Buffer::size() const { return view_.itemsize > 0 ? view_.len / view_.itemsize : 0; }

}  // namespace qv
