// Shared helpers of every quorvel_sdk.fast module: Python behaviour from C++.
//
// Each extension links its own copy of this library, so the module state below is the
// state of the one module that links it.
#pragma once

#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

// gil.c: the C frames that stop a finalisation unwind before it reaches C++ frames.
extern "C" void qv_restore_gil(PyThreadState* state);
extern "C" PyObject* qv_vectorcall_parking(PyObject* callable, PyObject* const* args, size_t nargsf,
                                           PyObject* kwnames);

namespace qv {

// ================================================================ small Python idioms
// All of them check results and throw error_already_set on failure.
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
// interpreter when finalisation begins parks the thread instead of aborting the process.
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

// ================================================================ instance fields
// Hot paths read and write ordinary instance attributes through the instance dict. That
// is exactly what generic attribute access does as long as the type keeps the default
// attribute machinery and no class in its MRO holds, under those names, something that
// could intercept them: a data descriptor, or an object of a mutable type (which could
// become one without the class changing). The verdict is reached once per type and version
// tag, since any change to a class in the MRO gives the type a new tag. A type without a
// valid tag gets no verdict: it takes the generic lookup, which gives it a tag again.

// The attribute that the MRO of `type` gives for `name` (borrowed), or null.
PyObject* type_lookup(PyTypeObject* type, PyObject* name);

// A class attribute that must be exactly `expected` (borrowed, kept alive by the caller).
struct ClassAttr {
  PyObject* name;
  PyObject* expected;
};

class FieldLookup {
 public:
  struct Verdict {
    bool plain = false;  // the fields may be read and written through the instance dict
    bool own = false;    // plain, and every attribute of `own` is the expected one
  };

  FieldLookup() = default;
  // At module load, once the names are interned.
  FieldLookup(std::initializer_list<PyObject*> fields, std::initializer_list<ClassAttr> own = {})
      : fields_(fields), own_(own) {}

  // Remembers one type, the one met last.
  Verdict check(PyTypeObject* type) { return remembers(type) ? verdict_ : decide(type); }
  // Whether the verdict remembered for `type` is plain. It never decides, so no code runs:
  // for reads that borrowed objects must survive.
  bool known_plain(PyTypeObject* type) const { return remembers(type) && verdict_.plain; }

  // obj's instance dict when its type is plain for these fields, else a null object.
  py::object dict(PyObject* obj);

 private:
  bool remembers(PyTypeObject* type) const {
    return type == type_ && tag_ != 0 && type->tp_version_tag == tag_ &&
           (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG);
  }
  Verdict decide(PyTypeObject* type);

  std::vector<PyObject*> fields_;
  std::vector<ClassAttr> own_;
  PyTypeObject* type_ = nullptr;  // not owned: the tag tells a new type at the same address
  unsigned int tag_ = 0;
  Verdict verdict_;
};

// obj's instance dict when `verdict` is plain, else a null object.
inline py::object plain_dict(PyObject* obj, const FieldLookup::Verdict& verdict) {
  if (!verdict.plain) return py::object();
  PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
  if (dict == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(dict);
}
inline py::object FieldLookup::dict(PyObject* obj) {
  py::object dict = plain_dict(obj, check(Py_TYPE(obj)));
  // Making the dict may have set off a collection, and so any code: ask again.
  return dict && check(Py_TYPE(obj)).plain ? dict : py::object();
}

// dict[key] (borrowed), or null: an error is set only when the lookup failed. It first
// tries the position where it found `key` last, as the interpreter's attribute caches do:
// a loop meets dicts of one layout again and again, and reading an entry is far cheaper
// than hashing and probing. The key at that position must be `key` itself, so another
// layout, an equal key of another identity or a changed dict just takes the ordinary
// lookup (and moves the hint).
class DictHint {
 public:
  PyObject* get(PyObject* dict, PyObject* key) {
    PyObject* value = at_hint(dict, key);
    return value != nullptr ? value : lookup(dict, key);
  }
  // dict[key] when it stands where the hint says, else null. It reads that one entry and
  // nothing more, so no code runs: no error, and borrowed objects stay valid.
  PyObject* at_hint(PyObject* dict, PyObject* key) const {
    Py_ssize_t pos = pos_;
    PyObject* found_key;
    PyObject* value;
    return PyDict_Next(dict, &pos, &found_key, &value) && found_key == key ? value : nullptr;
  }

 private:
  PyObject* lookup(PyObject* dict, PyObject* key);
  Py_ssize_t pos_ = 0;
};

// obj.name, through `dict` (from plain_dict) when there is one, with `hint` when given; a
// name missing from it takes the generic lookup, which finds class attributes or raises as
// Python does.
inline py::object field(PyObject* obj, const py::object& dict, PyObject* name,
                        DictHint* hint = nullptr) {
  if (dict) {
    PyObject* value =
        hint != nullptr ? hint->get(dict.ptr(), name) : PyDict_GetItemWithError(dict.ptr(), name);
    if (value != nullptr) return borrow(value);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return get(obj, name);
}

// obj.name = value, through `dict` when there is one.
void set_field(PyObject* obj, const py::object& dict, PyObject* name, py::handle value);

// ================================================================ typed arguments
// Arguments are tested by exact type before any work: a subclass fails and a bool is
// not an int, with the message Python users of the kit already know.
[[noreturn]] void raise_arg_type(const char* arg, const char* expected, py::handle got);
inline void require_type(py::handle value, const char* arg, PyTypeObject* type,
                         const char* expected, bool allow_none = false) {
  if (Py_TYPE(value.ptr()) == type || (allow_none && value.is_none())) return;
  raise_arg_type(arg, expected, value);
}
inline void require_str(py::handle v, const char* arg, bool allow_none = false) {
  require_type(v, arg, &PyUnicode_Type, "str", allow_none);
}
inline void require_int(py::handle v, const char* arg, bool allow_none = false) {
  require_type(v, arg, &PyLong_Type, "int", allow_none);
}
inline void require_dict(py::handle v, const char* arg, bool allow_none = false) {
  require_type(v, arg, &PyDict_Type, "dict", allow_none);
}
inline void require_list(py::handle v, const char* arg, bool allow_none = false) {
  require_type(v, arg, &PyList_Type, "list", allow_none);
}
inline void require_tuple(py::handle v, const char* arg, bool allow_none = false) {
  require_type(v, arg, &PyTuple_Type, "tuple", allow_none);
}
inline void require_set(py::handle v, const char* arg, bool allow_none = false) {
  require_type(v, arg, &PySet_Type, "set", allow_none);
}
// A float parameter accepts any real number (bool and int included) and converts it.
double require_float(py::handle v, const char* arg);

// ================================================================ exceptions
// Guards catch only the Exception family; KeyboardInterrupt and SystemExit pass.
inline bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }
// str() of the caught exception, as Python text (lone surrogates survive).
py::str error_text(const py::error_already_set& e);

// While alive, the caught error is the exception being handled, as inside an except block:
// sys.exc_info() sees it, and errors raised meanwhile take it as their context. Its
// traceback stays attached to it, so "During handling..." shows its frames.
class Handling {
 public:
  explicit Handling(const py::error_already_set& caught);
  ~Handling();
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  PyObject* saved_ = nullptr;  // the exception handled around us, restored at the end
};

// The caught exception object with its traceback attached, as `except E as e` binds it.
py::object caught_value(const py::error_already_set& e);

// raise exc_type(message) inside an except block for `context`: the caught error becomes
// the implicit context (no cause), whatever the caller of this module is handling.
[[noreturn]] void raise_from_context(PyObject* exc_type, py::handle message,
                                     const py::error_already_set& context);
// raise exc_type(message): the message is the one argument, even when it is a tuple.
[[noreturn]] void raise(PyObject* exc_type, py::handle message);
[[noreturn]] inline void raise(PyObject* exc_type, const char* message) {
  raise(exc_type, py::str(message));
}

// Inside a catch block: turns the exception in flight (Python or C++) into the set Python
// error, as the interpreter would report it. Callers catch abi::__forced_unwind first and
// rethrow it: it is how the interpreter ends a thread at shutdown.
void set_error_from_current_exception() noexcept;
// With an error set, inside an entry point: gives the error that entry point's traceback
// frame, as the interpreter gives an exception the frame of each function it passes (once).
void add_traceback_frame();

// ================================================================ guards and idioms
// The except and finally clauses of Python, and the idioms modules would otherwise write
// again: one copy of each rule, so a fix reaches every caller.

// Inside a catch block: the exception in flight (Python or C++) as a Python error.
py::error_already_set current_error();
// Inside a catch block: the same, rethrown unless it is of the Exception family.
py::error_already_set ordinary_error();

// try: return body() / except Exception as e: return on_error(e). A thread ended at
// interpreter shutdown unwinds through untouched, and so do errors outside the Exception
// family (KeyboardInterrupt, SystemExit); on_error runs in the handled state, as an except
// block does, so an error it raises carries the caught one as its context, and `throw e`
// re-raises the same object.
template <typename Body, typename OnError>
auto guard(Body&& body, OnError&& on_error) -> decltype(body()) {
  std::optional<py::error_already_set> caught;
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;  // a thread ended by the interpreter at shutdown must unwind, not report
  } catch (...) {
    caught.emplace(ordinary_error());
  }
  Handling handling(*caught);
  return on_error(*caught);
}

// try: body() / except BaseException: on_failure(); raise. Every error (an interrupt too)
// runs on_failure in the handled state and then leaves as the same object.
template <typename Body, typename Cleanup>
void on_failure(Body&& body, Cleanup&& cleanup) {
  std::optional<py::error_already_set> caught;
  try {
    body();
    return;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    caught.emplace(current_error());
  }
  {
    Handling handling(*caught);
    cleanup();
  }
  throw *caught;
}

// try: body() / finally: cleanup(). After a failure the clean-up runs in the handled state,
// so an error of the clean-up itself carries the failure as its context.
template <typename Body, typename Cleanup>
void finally(Body&& body, Cleanup&& cleanup) {
  on_failure(std::forward<Body>(body), cleanup);
  cleanup();
}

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

// ================================================================ module state
// Each module binds its namespace once at init; names it imports are looked up at call
// time in that namespace, then in the builtins module's, so callers can replace them.
void bind_module(py::module_ module);
py::module_ this_module();
py::object global(const char* name);
py::object global(py::handle name);
// `from module import name`, where name may be a submodule.
py::object import_from(const char* module, const char* name);
// `import module` (dotted: the submodule itself) as the module's own code would run it at
// call time: through the builtins module's __import__, with the module's namespace.
py::object import_module(const char* name);
// The imports of a module's load, bound in order as module attributes: `attr` is `module`
// itself when `name` is null, else `from module import name`.
struct Import {
  const char* attr;
  const char* module;
  const char* name;
};
void bind_imports(py::module_ module, std::initializer_list<Import> imports);

// ================================================================ output
// print(text) through the module's own `print` (builtins by default).
void print(py::handle text);
// print(prefix + str(e)) in Python's order: `print` is looked up before the text is made.
void print_error(const char* prefix, const py::error_already_set& e);
// warnings.warn(message, category) as Python code of this module would issue it: the
// module's name and warning registry, so module filters match it.
void warn(py::handle message, py::handle category);
py::object logger(const char* name = nullptr);

// ================================================================ with statement
// `with cm as value: return body(value)`, with the statement's semantics: __enter__ and
// __exit__ looked up on the type and bound, __exit__ run whatever leaves the body (C++
// errors included, as the Python errors they become), inside the handled state.
class WithBlock {
 public:
  explicit WithBlock(py::handle cm);
  py::object value() const { return value_; }
  // From the catch block of the body's failure (any C++ or Python error): runs __exit__
  // with it and returns when __exit__ suppressed it; otherwise throws it as a Python error.
  void exit_with_current_exception();
  void exit_ok();

 private:
  py::object exit_;
  py::object value_;
};

template <typename F>
py::object with_block(py::handle cm, F&& body) {
  WithBlock block(cm);
  py::object result;
  try {
    result = body(block.value());
  } catch (abi::__forced_unwind&) {
    throw;  // a thread ended at interpreter shutdown: nothing may stop the unwinding
  } catch (...) {
    block.exit_with_current_exception();
    return py::none();
  }
  block.exit_ok();
  return result;
}

// `with open(path, "r") as stream: return body(stream)`, through the module's own `open`.
template <typename F>
py::object with_open(py::handle path, F&& body) {
  return with_block(global("open")(path, "r"), std::forward<F>(body));
}

// ================================================================ entry points
// A signature declared once gives the argument binding of a Python function of that
// signature (CPython's rules and error wording, no argument values in messages),
// __text_signature__, __signature__ and __annotations__, plain qualified names and a
// traceback frame naming the entry point when an error leaves it.
enum class Kind { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

struct Param {
  const char* name;
  Kind kind = Kind::PositionalOrKeyword;
  py::object default_value;          // null: required
  const char* annotation = nullptr;  // a text annotation, or none
  Param ann(const char* text) const {
    Param p = *this;
    p.annotation = text;
    return p;
  }
};
inline Param make_param(const char* name, Kind kind, py::object d = py::object()) {
  Param p{name, kind, std::move(d), nullptr};
  return p;
}
inline Param arg(const char* name) { return make_param(name, Kind::PositionalOrKeyword); }
inline Param arg(const char* name, py::object d) {
  return make_param(name, Kind::PositionalOrKeyword, std::move(d));
}
inline Param posonly(const char* name) { return make_param(name, Kind::PositionalOnly); }
inline Param posonly(const char* name, py::object d) {
  return make_param(name, Kind::PositionalOnly, std::move(d));
}
inline Param kwonly(const char* name) { return make_param(name, Kind::KeywordOnly); }
inline Param kwonly(const char* name, py::object d) {
  return make_param(name, Kind::KeywordOnly, std::move(d));
}
inline Param varargs(const char* name) { return make_param(name, Kind::VarPositional); }
inline Param varkw(const char* name) { return make_param(name, Kind::VarKeyword); }

// The bound arguments, in declaration order (*args as a tuple, **kwargs as a dict);
// borrowed for the duration of the call.
class Args {
 public:
  Args(PyObject* const* items, std::size_t size) : items_(items), size_(size) {}
  py::handle operator[](std::size_t i) const { return items_[i]; }
  PyObject* raw(std::size_t i) const { return items_[i]; }
  std::size_t size() const { return size_; }

 private:
  PyObject* const* items_;
  std::size_t size_;
};

using Impl = py::object (*)(const Args&);

struct FunctionSpec {
  std::string name;
  std::string qualname;
  const char* doc = nullptr;
  std::vector<Param> params;
  const char* returns = nullptr;  // return annotation text, or none
  bool annotated = false;         // __annotations__ as declared (else empty)
  Impl impl = nullptr;
};

// A new function object; `module` gives __module__ and the traceback frame's file.
py::object make_function(py::module_ module, FunctionSpec spec);

namespace detail {
template <typename T>
struct fn_traits;
template <typename R, typename... A>
struct fn_traits<R (*)(A...)> {
  using ret = R;
  static constexpr std::size_t arity = sizeof...(A);
};
template <auto F, std::size_t... I>
py::object call_unpacked(const Args& a, std::index_sequence<I...>) {
  using R = typename fn_traits<decltype(F)>::ret;
  if constexpr (std::is_void_v<R>) {
    F(py::reinterpret_borrow<py::object>(a[I])...);
    return py::none();
  } else {
    return py::object(F(py::reinterpret_borrow<py::object>(a[I])...));
  }
}
}  // namespace detail

// Adapts a C++ function taking one py::object per declared parameter.
template <auto F>
py::object unpacked(const Args& a) {
  return detail::call_unpacked<F>(
      a, std::make_index_sequence<detail::fn_traits<decltype(F)>::arity>{});
}

// A module-level function bound in `m` under `name`.
py::object def(py::module_ m, const char* name, Impl impl, std::vector<Param> params,
               const char* doc = nullptr);
template <auto F>
py::object def(py::module_ m, const char* name, std::vector<Param> params,
               const char* doc = nullptr) {
  return def(m, name, &unpacked<F>, std::move(params), doc);
}
// The same with text annotations (parameters annotated with .ann(), `returns` or none).
py::object def_annotated(py::module_ m, const char* name, Impl impl, std::vector<Param> params,
                         const char* returns, const char* doc);
template <auto F>
py::object def_annotated(py::module_ m, const char* name, std::vector<Param> params,
                         const char* returns, const char* doc) {
  return def_annotated(m, name, &unpacked<F>, std::move(params), returns, doc);
}

// ================================================================ entry points
// Every entry point is declared once, beside its implementation; the module init only
// lists the declarations (qv::def(m, {...}), ClassBuilder::def(entry)):
//
//   py::object fit(py::object self, py::object X) { ... }
//   constexpr qv::Entry fit_entry = qv::entry<&fit>(
//       "fit", [] { return qv::Params{qv::arg("X")}; }, "Fit the forest.");
//
// The parameters are made when the entry is bound, since defaults are Python objects.
// F takes one py::object (or handle) per parameter, or the bound qv::Args as they are.
using Params = std::vector<Param>;
using ParamsMaker = Params (*)();

struct Entry {
  const char* name;
  Impl impl;
  ParamsMaker params = nullptr;  // none: no parameters besides an implicit self or cls
  const char* doc = nullptr;
  const char* returns = nullptr;  // return annotation text
  bool annotated = false;         // __annotations__ from the .ann() texts and `returns`
};

template <auto F>
constexpr Impl impl_of() {
  if constexpr (std::is_convertible_v<decltype(F), Impl>) {
    return F;
  } else {
    return &unpacked<F>;
  }
}
template <auto F>
constexpr Entry entry(const char* name, ParamsMaker params = nullptr, const char* doc = nullptr) {
  return Entry{name, impl_of<F>(), params, doc, nullptr, false};
}
// The same with text annotations (parameters annotated with .ann(), `returns` or none).
template <auto F>
constexpr Entry entry_annotated(const char* name, ParamsMaker params, const char* returns,
                                const char* doc = nullptr) {
  return Entry{name, impl_of<F>(), params, doc, returns, true};
}

// The function object of an entry, named `qualname` (its name when empty), with
// `implicit` ("self", "cls") declared before its own parameters when given.
py::object make_function(py::module_ module, const Entry& entry, const std::string& qualname = {},
                         const char* implicit = nullptr);
// Module-level functions, bound in `m` under their names.
py::object def(py::module_ m, const Entry& entry);
void def(py::module_ m, std::initializer_list<Entry> entries);

// ================================================================ classes
// A class made the way a class statement makes it (types.new_class: bases resolved, the
// metaclass chosen from all bases, the namespace filled before creation), so abstract
// bases, metaclasses and __init_subclass__ see its methods. Methods are entry-point
// functions whose first parameter, `self`, is declared implicitly.
class ClassBuilder {
 public:
  ClassBuilder(py::module_ module, const char* name, py::tuple bases, const char* doc = nullptr);

  ClassBuilder& def(const char* name, Impl impl, std::vector<Param> params,
                    const char* doc = nullptr);
  template <auto F>
  ClassBuilder& def(const char* name, std::vector<Param> params = {}, const char* doc = nullptr) {
    return def(name, &unpacked<F>, std::move(params), doc);
  }
  // The same with text annotations (parameters annotated with .ann(), `returns` or none).
  ClassBuilder& def_annotated(const char* name, Impl impl, std::vector<Param> params,
                              const char* returns, const char* doc = nullptr);
  template <auto F>
  ClassBuilder& def_annotated(const char* name, std::vector<Param> params, const char* returns,
                              const char* doc = nullptr) {
    return def_annotated(name, &unpacked<F>, std::move(params), returns, doc);
  }
  // A method (self declared implicitly), a staticmethod, a classmethod (cls implicit).
  ClassBuilder& def(const Entry& entry);
  ClassBuilder& static_method(const Entry& entry);
  ClassBuilder& class_method(const Entry& entry);
  ClassBuilder& attr(const char* name, py::object value);
  // Creates the class, binds it in its module and returns it.
  py::object finish();

 private:
  ClassBuilder& add_method(const char* name, Impl impl, std::vector<Param> params,
                           const char* returns, bool annotated, const char* doc);
  py::module_ module_;
  std::string name_;
  py::tuple bases_;
  py::list items_;  // (name, value) in definition order
};

// ================================================================ native memory
// Validated native access to tensor and array memory, to be taken with the GIL held,
// before it is released. Anything that cannot be read or written natively exactly as
// torch or NumPy would (other devices, dtypes or layouts, conjugate or negative views,
// storage smaller than the view, inference tensors written outside inference mode,
// tensors that require gradients, subclasses, any tensor while a torch function mode is
// active) gives no view: the caller then goes through the library's own operations, which
// raise or handle it as they do.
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
  // What tensor_unchanged checks again: the tensor (borrowed: the caller holds it), where
  // the view starts in its storage and the storage bytes the view reaches.
  PyObject* tensor = nullptr;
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
// unless every view's tensor still has the memory the view was taken of.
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

// The one way native code lets go of the GIL: for work that touches no Python object.
// Taking it back is safe at interpreter finalisation: a daemon thread that wants the GIL
// after finalisation began is parked for good (as newer CPython parks it) instead of being
// ended by a forced unwind through the module's frames, which would abort the process.
class ReleasedGil {
 public:
  ReleasedGil() : state_(PyEval_SaveThread()) {}
  ~ReleasedGil() { restore(state_); }
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;
  static void restore(PyThreadState* state) noexcept;

 private:
  PyThreadState* state_;
};

// Runs f(begin, end) over [0, n) in chunks with the GIL released, taking it back between
// chunks to check for signals, so Ctrl-C stops a long native loop. f must touch no Python
// object. A signal handler is Python code: the tensor views the work reads (null entries
// are skipped) are checked again before the next chunk; a caller that reads them after the
// last chunk checks them itself.
template <typename F>
void native_chunks(std::size_t n, std::size_t chunk, F&& f,
                   std::initializer_list<const TensorView*> views = {}) {
  if (chunk == 0) chunk = 1;
  for (std::size_t begin = 0; begin < n; begin += chunk) {
    const std::size_t end = n - begin < chunk ? n : begin + chunk;
    {
      ReleasedGil released;
      f(begin, end);
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (end < n && views.size() != 0) require_unchanged(views);
  }
}

}  // namespace qv
