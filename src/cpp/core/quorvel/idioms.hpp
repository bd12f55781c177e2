// Python idioms from C++, the ones every module would otherwise write again: truth, `in`,
// isinstance, attribute and item access, calls (the parking call for loops a daemon thread
// may run), `a, b = ...` unpacking, comparisons, f-string text, the recursion guard, and
// the names hot paths intern at load (intern, keyword_names, QV_NAME_TABLE).
// All of them check results and throw error_already_set on failure.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <initializer_list>

namespace py = pybind11;

namespace qv {

bool truth(py::handle value);                         // bool(value)
bool contains(py::handle container, py::handle key);  // key in container
bool is_instance(py::handle obj, py::handle cls);     // isinstance(), honouring __class__
// getattr(obj, name) or a null object when the attribute is missing (AttributeError only).
py::object optional_attr(py::handle obj, py::handle name);
py::object optional_attr(py::handle obj, const char* name);
// An interned text for the interpreter's lifetime; call at module load only.
PyObject* intern(const char* text);

// A module's name table, each name written once, interned when the module loads:
//
//   #define NAMES(name, named) name(size) name(left) named(init, "__init__")
//   QV_NAME_TABLE(Names, NAMES);
//   Names n;        // n.load() in the module init; then n.size, n.init, ...
#define QV_NAME_FIELD(field, ...) PyObject* field = nullptr;
#define QV_NAME_LOAD(field) field = ::qv::intern(#field);
#define QV_NAME_LOAD_TEXT(field, text) field = ::qv::intern(text);
#define QV_NAME_TABLE(Type, LIST)                         \
  struct Type {                                           \
    LIST(QV_NAME_FIELD, QV_NAME_FIELD)                    \
    void load() { LIST(QV_NAME_LOAD, QV_NAME_LOAD_TEXT) } \
  }

// The C API on hot paths, with names interned at load. A null result raises the set error.
py::object steal(PyObject* p);
inline py::object borrow(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }
py::object get(py::handle obj, PyObject* name);              // obj.name
void set(py::handle obj, PyObject* name, py::handle value);  // obj.name = value
py::object item(py::handle mapping, py::handle key);         // mapping[key]
void set_item(py::handle mapping, py::handle key, py::handle value);
// callable(*args), the last len(kwnames) arguments passed by those keyword names.
py::object call(py::handle callable, std::initializer_list<PyObject*> args,
                PyObject* kwnames = nullptr);
// callable(*args) from a loop that a daemon thread may run: a call that waits inside the
// interpreter when finalisation begins parks the thread, as newer CPython parks it.
py::object blocking_call(py::handle callable, std::initializer_list<PyObject*> args = {},
                         PyObject* kwnames = nullptr);
// obj.name(*args) through the same parking call.
py::object blocking_call_method(py::handle obj, PyObject* name,
                                std::initializer_list<PyObject*> args = {},
                                PyObject* kwnames = nullptr);
py::object blocking_call_method(py::handle obj, const char* name,
                                std::initializer_list<PyObject*> args = {},
                                PyObject* kwnames = nullptr);
// The keyword-name tuple of such calls, made at load and kept for the interpreter's lifetime.
PyObject* keyword_names(std::initializer_list<const char*> keys);
// obj.name(*args), looked up as Python code looks it up (instance, then its type).
py::object call_method(py::handle obj, PyObject* name, std::initializer_list<PyObject*> args,
                       PyObject* kwnames = nullptr);

// `a, b, ... = iterable` for exactly n targets, with the interpreter's wording:
// "not enough values to unpack (expected 2, got 1)", "too many values to unpack (expected 2)",
// "cannot unpack non-iterable int object".
void unpack(py::handle iterable, py::object* out, Py_ssize_t n);
template <std::size_t N>
std::array<py::object, N> unpack(py::handle iterable) {
  std::array<py::object, N> out;
  unpack(iterable, out.data(), static_cast<Py_ssize_t>(N));
  return out;
}

// bool(a op b) as an if statement tests it (op: Py_LT, Py_EQ, ...): no identity shortcut.
bool compare(py::handle a, py::handle b, int op);
// The same with identity first (for Py_EQ and Py_NE, an object equals itself), as `in`,
// list.index and container equality compare their items.
bool compare_items(py::handle a, py::handle b, int op);

// f"{value}": format(value, "") as Python text.
py::object text_of(py::handle value);

// obj.name(*args) with any number of arguments (handles, objects or raw pointers), laid
// out on a stack of exactly that size, with the slot before them free for the callee.
inline PyObject* arg_ptr(PyObject* p) { return p; }
inline PyObject* arg_ptr(py::handle h) { return h.ptr(); }
template <typename... A>
py::object call_method(py::handle obj, PyObject* name, const A&... args) {
  PyObject* stack[] = {nullptr, obj.ptr(), arg_ptr(args)...};
  return steal(PyObject_VectorcallMethod(
      name, stack + 1, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Py_EnterRecursiveCall for the lifetime of the guard: a deep recursion through native code
// raises RecursionError `where` says, instead of overflowing the C stack.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace qv
