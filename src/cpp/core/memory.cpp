#include <pybind11/stl.h>

#include <cstring>

#include "quorvel/core.hpp"

namespace qv {

std::optional<TensorView> tensor_view(py::handle tensor, py::handle torch, py::handle dtype,
                                      Access access) {
  if (Py_TYPE(tensor.ptr()) != reinterpret_cast<PyTypeObject*>(torch.attr("Tensor").ptr())) {
    return std::nullopt;
  }
  if (!py::object(tensor.attr("layout")).is(torch.attr("strided")) ||
      truth(tensor.attr("is_nested")) ||
      !py::str(tensor.attr("device").attr("type")).equal(py::str("cpu")) ||
      !py::object(tensor.attr("dtype")).is(dtype) || truth(tensor.attr("is_conj")()) ||
      truth(tensor.attr("is_neg")())) {
    return std::nullopt;
  }
  if (access == Access::Write) {
    // Writes that torch itself refuses (or tracks) are left to torch.
    if (truth(tensor.attr("requires_grad"))) return std::nullopt;
    if (truth(tensor.attr("is_inference")()) && !truth(torch.attr("is_inference_mode_enabled")())) {
      return std::nullopt;
    }
  }
  TensorView view;
  view.shape = tensor.attr("shape").cast<std::vector<Py_ssize_t>>();
  view.strides = tensor.attr("stride")().cast<std::vector<Py_ssize_t>>();
  view.contiguous = truth(tensor.attr("is_contiguous")());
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
  const auto item = tensor.attr("element_size")().cast<Py_ssize_t>();
  const auto offset = tensor.attr("storage_offset")().cast<Py_ssize_t>();
  const auto nbytes = tensor.attr("untyped_storage")().attr("nbytes")().cast<Py_ssize_t>();
  if (extent > 0 && (offset + extent) * item > nbytes) return std::nullopt;
  view.data = reinterpret_cast<void*>(tensor.attr("data_ptr")().cast<std::uintptr_t>());
  if (extent > 0 && view.data == nullptr) return std::nullopt;
  return view;
}

void tensor_written(py::handle tensor, py::handle torch) {
  // Inference tensors carry no version counter.
  if (truth(tensor.attr("is_inference")())) return;
  torch.attr("autograd").attr("graph").attr("increment_version")(tensor);
}

Buffer::Buffer(py::handle obj, const char* format, Access access) {
  int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;
  if (access == Access::Write) flags |= PyBUF_WRITABLE;
  if (PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0) throw py::error_already_set();
  const char* got = view_.format != nullptr ? view_.format : "B";
  // Native byte order markers are the same layout.
  if (*got == '@' || *got == '=') ++got;
  if (std::strcmp(got, format) != 0) {
    PyErr_Format(PyExc_TypeError, "expected a buffer of format '%s', got '%s'", format, got);
    PyBuffer_Release(&view_);
    throw py::error_already_set();
  }
}

Buffer::~Buffer() { PyBuffer_Release(&view_); }

Py_ssize_t Buffer::size() const { return view_.itemsize > 0 ? view_.len / view_.itemsize : 0; }

}  // namespace qv
