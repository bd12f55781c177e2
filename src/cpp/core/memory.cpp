#include <cstring>

#include "quorvel/core.hpp"

namespace qv {

namespace {

// Attribute names of the tensor checks, interned when the module loads (bind_module):
// the checks run on every native access, and building the names per call costs more
// than the checks themselves.
struct TensorNames {
  PyObject *Tensor, *strided, *layout, *is_nested, *device, *type, *dtype, *is_conj, *is_neg,
      *requires_grad, *is_inference, *is_inference_mode_enabled, *shape, *stride, *is_contiguous,
      *element_size, *storage_offset, *untyped_storage, *nbytes, *data_ptr, *autograd, *graph,
      *increment_version;
};
TensorNames n;

// obj.name()
py::object call0(py::handle obj, PyObject* name) {
  return steal(PyObject_CallMethodNoArgs(obj.ptr(), name));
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

}  // namespace

void ReleasedGil::restore(PyThreadState* state) noexcept { qv_restore_gil(state); }

void init_memory_names() {
  n = TensorNames{
      intern("Tensor"),        intern("strided"),          intern("layout"),
      intern("is_nested"),     intern("device"),           intern("type"),
      intern("dtype"),         intern("is_conj"),          intern("is_neg"),
      intern("requires_grad"), intern("is_inference"),     intern("is_inference_mode_enabled"),
      intern("shape"),         intern("stride"),           intern("is_contiguous"),
      intern("element_size"),  intern("storage_offset"),   intern("untyped_storage"),
      intern("nbytes"),        intern("data_ptr"),         intern("autograd"),
      intern("graph"),         intern("increment_version")};
}

std::optional<TensorView> tensor_view(py::handle tensor, py::handle torch, py::handle dtype,
                                      Access access) {
  if (Py_TYPE(tensor.ptr()) != reinterpret_cast<PyTypeObject*>(get(torch, n.Tensor).ptr())) {
    return std::nullopt;
  }
  if (!get(tensor, n.layout).is(get(torch, n.strided)) || truth(get(tensor, n.is_nested)) ||
      !py::str(get(get(tensor, n.device), n.type)).equal(py::str("cpu")) ||
      !get(tensor, n.dtype).is(dtype) || truth(call0(tensor, n.is_conj)) ||
      truth(call0(tensor, n.is_neg))) {
    return std::nullopt;
  }
  if (access == Access::Write) {
    // Writes that torch itself refuses (or tracks) are left to torch.
    if (truth(get(tensor, n.requires_grad))) return std::nullopt;
    if (truth(call0(tensor, n.is_inference)) && !truth(call0(torch, n.is_inference_mode_enabled))) {
      return std::nullopt;
    }
  }
  TensorView view;
  view.shape = sizes(get(tensor, n.shape));
  view.strides = sizes(call0(tensor, n.stride));
  view.contiguous = truth(call0(tensor, n.is_contiguous));
  if (access == Access::Write && !view.contiguous) return std::nullopt;  // no overlapping writes
  // The view must lie inside its storage: a storage shrunk under a tensor is not memory.
  Py_ssize_t extent = 1;
  for (std::size_t i = 0; i < view.shape.size(); ++i) {
    if (view.shape[i] == 0) {
      extent = 0;
      break;
    }
    if (view.strides[i] < 0) return std::nullopt;
    extent += (view.shape[i] - 1) * view.strides[i];
  }
  const Py_ssize_t item = as_size(call0(tensor, n.element_size));
  const Py_ssize_t offset = as_size(call0(tensor, n.storage_offset));
  const Py_ssize_t nbytes = as_size(call0(call0(tensor, n.untyped_storage), n.nbytes));
  if (extent > 0 && (offset + extent) * item > nbytes) return std::nullopt;
  view.data = PyLong_AsVoidPtr(call0(tensor, n.data_ptr).ptr());
  if (view.data == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (extent > 0 && view.data == nullptr) return std::nullopt;
  return view;
}

void tensor_written(py::handle tensor, py::handle torch) {
  // Inference tensors carry no version counter.
  if (truth(call0(tensor, n.is_inference))) return;
  py::object bump = get(get(get(torch, n.autograd), n.graph), n.increment_version);
  PyObject* done = PyObject_CallOneArg(bump.ptr(), tensor.ptr());
  if (done == nullptr) throw py::error_already_set();
  Py_DECREF(done);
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
