// Native memory: validated views of torch tensors (bind_torch, tensor_view, tensor_written,
// require_unchanged), buffers of NumPy arrays and other exporters (Buffer), and the pause
// of the garbage collector that keeps views valid (CollectorPaused).
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <vector>

namespace py = pybind11;

namespace qv {

// Validated native access to tensor and array memory, to be taken with the GIL held,
// before it is released. Anything that cannot be read or written natively exactly as
// torch or NumPy would (other devices, dtypes or layouts, conjugate or negative views,
// storage smaller than the view, inference tensors written outside inference mode,
// tensors that require gradients, subclasses, functorch's wrappers (vmap, grad,
// functionalize) and tensors without storage, any tensor while a torch function mode or a
// dispatch mode is active) gives no view: the caller then goes through the library's own
// operations, which raise or handle it as they do, and which a mode sees.
//
// A view is valid only until Python code runs: between taking a view and its last native
// access, call nothing that can run Python code (a Python callable, a torch operation,
// anything that allocates objects while the garbage collector may run finalisers; hold a
// CollectorPaused across several views). Make outputs first, then take the views.
enum class Access { Read, Write };

struct TensorView {
  void* data = nullptr;
  std::vector<Py_ssize_t> shape;
  std::vector<Py_ssize_t> strides;  // in elements
  Py_ssize_t item = 0;              // bytes per element
  bool contiguous = false;
  bool requires_grad = false;
  // What require_unchanged checks again, beside the shape and strides: the tensor
  // (borrowed: the caller holds it), its dtype (torch's own, borrowed), where the view
  // starts in its storage and the storage bytes the view reaches.
  PyObject* tensor = nullptr;
  PyObject* dtype = nullptr;
  Py_ssize_t offset = 0;
  Py_ssize_t end = 0;
};

// At load, by each module that reads tensor memory: takes the tensor type and its own
// accessors from torch itself, so no replaced name can stand in for them.
void bind_torch();
// `dtype` is one of torch's dtypes, as taken from torch at load; the tensor must be a plain
// CPU torch.Tensor of exactly that dtype.
std::optional<TensorView> tensor_view(py::handle tensor, py::handle dtype, Access access);
// After a native write: bumps the tensor's version counter, as an in-place op does.
void tensor_written(py::handle tensor);
// After Python code may have run (signal handlers between chunks): raises RuntimeError
// unless every view's tensor still has the memory, dtype, shape and strides the view was
// taken of.
void require_unchanged(std::initializer_list<const TensorView*> views);

// While alive, the cyclic garbage collector does not run (its finalisers are Python code
// that could free or resize a tensor under a view).
class CollectorPaused {
 public:
  CollectorPaused();
  ~CollectorPaused();
  CollectorPaused(const CollectorPaused&) = delete;
  CollectorPaused& operator=(const CollectorPaused&) = delete;

 private:
  bool was_enabled_;
};

// A C-contiguous buffer (NumPy arrays among others) of the given struct format ("d", "q"),
// held exported while alive so it can be neither resized nor freed.
class Buffer {
 public:
  Buffer(py::handle obj, const char* format, Access access);
  // Read-only, in whatever layout and element format the exporter has: the reader takes
  // format(), itemsize(), the shape and the byte strides from here, never from attributes.
  explicit Buffer(py::handle obj);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  void* data() const { return view_.buf; }
  int ndim() const { return view_.ndim; }
  Py_ssize_t shape(int i) const { return view_.shape[i]; }
  Py_ssize_t stride(int i) const { return view_.strides[i]; }  // in bytes
  Py_ssize_t itemsize() const { return view_.itemsize; }
  const char* format() const;  // the struct format, without a native byte order marker
  Py_ssize_t size() const;

 private:
  Py_buffer view_{};
};

}  // namespace qv
