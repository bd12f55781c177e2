// Entry-point functions: one object type per module whose instances bind their arguments
// exactly as a Python function of the declared signature would, on the vectorcall path.
#include "quorvel/functions.hpp"

#include "quorvel/errors.hpp"
#include "quorvel/idioms.hpp"
// After the Python headers, which it needs.
#include <cxxabi.h>
#include <structmember.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

namespace qv {

namespace {

// Marks a Binding that has no *args or no **kwargs slot.
constexpr Py_ssize_t kNoSlot = -1;

// The declared signature, laid out for binding.
struct Binding {
  std::vector<PyObject*> names;  // interned, declaration order of the named parameters
  Py_ssize_t posonly = 0;        // positional-only parameters
  Py_ssize_t argcount = 0;       // positional parameters (positional-only included)
  Py_ssize_t kwonly = 0;         // keyword-only parameters
  // Slots follow declaration order: (a, *rest, b, **kw) gives a=0, rest=1, b=2, kw=3.
  Py_ssize_t slots = 0;          // bound values handed to the implementation
  Py_ssize_t varargs_slot = kNoSlot;
  Py_ssize_t varkw_slot = kNoSlot;
  // For that same example, names holds a and b, and slot_of holds 0 and 2.
  std::vector<Py_ssize_t> slot_of;  // named parameter -> slot
  // The pointers are borrowed from the spec's Param defaults, which live as long as the
  // FunctionObject owns its spec.
  std::vector<PyObject*> defaults;  // named parameter -> default (borrowed) or null
  // Equals argcount when no positional parameter has a default.
  Py_ssize_t first_default = 0;     // first positional parameter with a default
  bool positional_only = false;     // no *args, keyword-only parameters or **kwargs
};

// The vectorcall pointer sits right after the header. Its offset, like those of dict and
// weakreflist, is published through the __vectorcalloffset__, __dictoffset__ and
// __weaklistoffset__ members, which PyType_FromSpec reads to set up the type.
struct FunctionObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* dict;
  PyObject* weakreflist;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* annotations;
  PyObject* signature;  // inspect.Signature, made on first request
  PyObject* code;       // an empty code object naming the function, for traceback frames
  PyObject* frame_globals;
  FunctionSpec* spec;
  Binding* binding;
};

// Made on the first call to function_type and reused afterwards.
PyTypeObject* g_function_type = nullptr;  // of the module linking this core

// ---------------------------------------------------------------- CPython's wording

void format_missing(PyObject* qualname, const char* kind, py::list names) {
  // Names arrive as reprs. One name prints as 'a', two as 'a' and 'b', three or more as 'a', 'b',
  // and 'c'.
  const Py_ssize_t len = static_cast<Py_ssize_t>(names.size());
  py::object text;
  if (len == 1) {
    text = names[0];
  } else if (len == 2) {
    text = py::reinterpret_steal<py::object>(
        PyUnicode_FromFormat("%U and %U", names[0].ptr(), names[1].ptr()));
  } else {
    py::object tail = py::reinterpret_steal<py::object>(
        PyUnicode_FromFormat(", %U, and %U", names[len - 2].ptr(), names[len - 1].ptr()));
    py::list head = names[py::slice(0, len - 2, 1)];
    text = py::str(", ").attr("join")(head) + tail;
  }
  PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", qualname, len, kind,
               len == 1 ? "" : "s", text.ptr());
}

// Lists the still unbound parameters in declaration order. For positional ones, only those before
// first_default are checked, because this runs before defaults are filled. For keyword-only ones,
// it runs after defaults are filled, so any null slot is missing. For example, f(a, b, c=1) called
// as f() reports 2 missing positional arguments, 'a' and 'b'.
void missing_arguments(const FunctionObject* f, PyObject* const* bound, bool positional) {
  const Binding& b = *f->binding;
  const Py_ssize_t defcount = b.argcount - b.first_default;
  Py_ssize_t start = positional ? 0 : b.argcount;
  Py_ssize_t end = positional ? b.argcount - defcount : b.argcount + b.kwonly;
  py::list names;
  for (Py_ssize_t i = start; i < end; ++i) {
    if (bound[b.slot_of[i]] == nullptr) {
      names.append(py::reinterpret_steal<py::object>(PyObject_Repr(b.names[i])));
    }
  }
  format_missing(f->qualname, positional ? "positional" : "keyword-only", names);
}

// For f(a, b=1) called with 3 positional arguments, the message reads "f() takes from 1 to 2
// positional arguments but 3 were given". Any keyword-only arguments already bound are counted in
// as "(and 1 keyword-only argument)".
void too_many_positional(const FunctionObject* f, Py_ssize_t given, PyObject* const* bound) {
  const Binding& b = *f->binding;
  Py_ssize_t kwonly_given = 0;
  for (Py_ssize_t i = b.argcount; i < b.argcount + b.kwonly; ++i) {
    if (bound[b.slot_of[i]] != nullptr) ++kwonly_given;
  }
  const Py_ssize_t defcount = b.argcount - b.first_default;
  bool plural;
  py::object sig;
  if (defcount) {
    plural = true;
    sig = py::reinterpret_steal<py::object>(
        PyUnicode_FromFormat("from %zd to %zd", b.argcount - defcount, b.argcount));
  } else {
    // Without defaults, the count alone is printed: "takes 1 positional argument" but "takes 0
    // positional arguments".
    plural = b.argcount != 1;
    sig = py::reinterpret_steal<py::object>(PyUnicode_FromFormat("%zd", b.argcount));
  }
  py::object kwonly_sig = py::str("");
  if (kwonly_given) {
    kwonly_sig = py::reinterpret_steal<py::object>(
        PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                             given != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : ""));
  }
  PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given",
               f->qualname, sig.ptr(), plural ? "s" : "", given, kwonly_sig.ptr(),
               given == 1 && !kwonly_given ? "was" : "were");
}

// True (error set) when a positional-only name was passed by keyword.
bool positional_only_by_keyword(const FunctionObject* f, PyObject* kwnames) {
  // Reached only when a keyword matched no parameter that accepts keywords and there is no
  // **kwargs. It collects every keyword that names a positional-only parameter.
  const Binding& b = *f->binding;
  py::list conflicts;
  const Py_ssize_t kwcount = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < b.posonly; ++k) {
    for (Py_ssize_t k2 = 0; k2 < kwcount; ++k2) {
      PyObject* kw = PyTuple_GET_ITEM(kwnames, k2);
      // Pointer equality first, since parameter names are interned and most keywords are too.
      int cmp = kw == b.names[k] ? 1 : PyObject_RichCompareBool(b.names[k], kw, Py_EQ);
      if (cmp < 0) return true;
      if (cmp > 0) conflicts.append(kw);
    }
  }
  if (conflicts.empty()) return false;
  py::object joined = py::str(", ").attr("join")(conflicts);
  PyErr_Format(PyExc_TypeError,
               "%U() got some positional-only arguments passed as keyword arguments: '%U'",
               f->qualname, joined.ptr());
  return true;
}

// ---------------------------------------------------------------- traceback frame

// The entry point running in this thread (the innermost one) and its frame, made when an
// error first needs it. An error gets the frame once, where it first passes it: inside a
// `with` block (so __exit__ sees a traceback, as in Python) or where it leaves the call.
struct ActiveCall {
  const FunctionObject* f;
  ActiveCall* outer;
  PyFrameObject* frame = nullptr;
};
// The innermost entry-point call of this thread. The outer links make nested calls a stack.
thread_local ActiveCall* t_active = nullptr;

class ActiveScope {
 public:
  // Pushes on construction and pops in the destructor. Stack allocation in call_bound keeps the
  // pushes and pops in LIFO order.
  explicit ActiveScope(const FunctionObject* f) : head_(&t_active), call_{f, *head_} {
    *head_ = &call_;
  }
  ~ActiveScope() {
    *head_ = call_.outer;
    // The frame belongs to this call; a traceback entry that uses it holds its own reference.
    Py_XDECREF(call_.frame);
  }
  ActiveScope(const ActiveScope&) = delete;
  ActiveScope& operator=(const ActiveScope&) = delete;
  ActiveCall& call() { return call_; }

 private:
  // This thread's list head, found once per call: in a loaded module each lookup of a
  // thread-local variable is a call into the dynamic linker.
  ActiveCall** head_;
  ActiveCall call_;
};

// The error is fetched so PyFrame_New runs with no pending error. The frame is made once per call
// and reused on later errors of the same call.
void add_frame(ActiveCall& call) {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  if (call.frame == nullptr) {
    call.frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(call.f->code),
                             call.f->frame_globals, nullptr);
    if (call.frame == nullptr) {
      // Keep the original error; the missing frame is only cosmetic.
      PyErr_Clear();
      PyErr_Restore(type, value, trace);
      return;
    }
  }
  // The head of the traceback is the entry added last. If it already names this frame, for example
  // after a with block added it, no second entry is added.
  const bool present =
      trace != nullptr && reinterpret_cast<PyTracebackObject*>(trace)->tb_frame == call.frame;
  PyErr_Restore(type, value, trace);
  if (!present) PyTraceBack_Here(call.frame);
}

// ---------------------------------------------------------------- binding and call

// Inline in each caller: it is most of a short call's own cost.
[[gnu::always_inline]] inline PyObject* call_bound(FunctionObject* f, PyObject* const* bound) {
  // Registers the call for add_traceback_frame and for add_frame below.
  ActiveScope scope(f);
  try {
    // Args views the bound slots as borrowed references, valid only for the duration of the
    // implementation call.
    py::object result = f->spec->impl(Args(bound, static_cast<std::size_t>(f->binding->slots)));
    return result.release().ptr();
  } catch (abi::__forced_unwind&) {
    throw;  // a thread ended by the interpreter at shutdown must unwind, not report
  } catch (...) {
    // Every other C++ exception, error_already_set included, becomes a pending Python error, and
    // the call returns null.
    set_error_from_current_exception();
  }
  // Reached only with an error set; this adds the call's own frame to the traceback.
  add_frame(scope.call());
  return nullptr;
}

// Owns the *args tuple and **kwargs dict made for one call.
struct Extras {
  PyObject* varargs = nullptr;
  PyObject* varkw = nullptr;
  ~Extras() {
    Py_XDECREF(varargs);
    Py_XDECREF(varkw);
  }
};

// The parameter a keyword names, among those that accept keywords: its index, `named` when
// none does, -1 with an error set when a comparison fails.
Py_ssize_t keyword_index(const Binding& b, PyObject* keyword) {
  // The search starts after the positional-only names. A keyword that spells one of those names
  // therefore counts as naming no parameter, and it goes to **kwargs or to an error.
  const Py_ssize_t named = b.argcount + b.kwonly;
  Py_ssize_t j = b.posonly;
  for (; j < named; ++j) {
    if (b.names[j] == keyword) return j;
  }
  // Parameter names are interned, so an interned keyword that matched no pointer matches no
  // name: only other texts need comparing by value.
  if (PyUnicode_CHECK_INTERNED(keyword)) return named;
  for (j = b.posonly; j < named; ++j) {
    int cmp = PyObject_RichCompareBool(keyword, b.names[j], Py_EQ);
    if (cmp < 0) return -1;
    if (cmp > 0) return j;
  }
  return named;
}

// The positional arguments into their slots, the surplus into *args, an empty **kwargs.
bool bind_positional(const Binding& b, PyObject* const* args, Py_ssize_t nargs, PyObject** bound,
                     Extras& extras) {
  // n is the smaller of nargs and argcount. With argcount 2, nargs 5 and *args declared, two slots
  // are filled and the *args tuple holds three values. Without *args, the surplus is ignored here
  // and reported by complete_binding.
  const Py_ssize_t n = nargs < b.argcount ? nargs : b.argcount;
  for (Py_ssize_t i = 0; i < n; ++i) bound[b.slot_of[i]] = args[i];
  if (b.varargs_slot != kNoSlot) {
    // With no surplus this is an empty tuple, so a declared *args always receives a tuple.
    extras.varargs = PyTuple_New(nargs - n);
    if (extras.varargs == nullptr) return false;
    for (Py_ssize_t i = n; i < nargs; ++i)
      PyTuple_SET_ITEM(extras.varargs, i - n, Py_NewRef(args[i]));
    bound[b.varargs_slot] = extras.varargs;
  }
  if (b.varkw_slot != kNoSlot) {
    // Made empty even when no keywords come; bind_keywords fills it.
    extras.varkw = PyDict_New();
    if (extras.varkw == nullptr) return false;
    bound[b.varkw_slot] = extras.varkw;
  }
  return true;
}

// Each keyword argument into its parameter's slot, or into **kwargs when it names none.
bool bind_keywords(const FunctionObject* f, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** bound, Extras& extras) {
  const Binding& b = *f->binding;
  const Py_ssize_t named = b.argcount + b.kwonly;
  const Py_ssize_t kwcount = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < kwcount; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    // In the vectorcall array, keyword values follow the nargs positional ones, in kwnames order.
    PyObject* value = args[nargs + k];
    if (!PyUnicode_Check(keyword)) {
      PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
      return false;
    }
    const Py_ssize_t j = keyword_index(b, keyword);
    if (j < 0) return false;
    if (j == named) {
      if (extras.varkw == nullptr) {
        // A positional-only name passed by keyword is reported as such rather than as an
        // unexpected keyword.
        if (b.posonly && positional_only_by_keyword(f, kwnames)) return false;
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname,
                     keyword);
        return false;
      }
      // With **kwargs declared, a keyword spelling a positional-only name lands here, because
      // keyword_index skips those names.
      if (PyDict_SetItem(extras.varkw, keyword, value) < 0) return false;
      continue;
    }
    PyObject*& slot = bound[b.slot_of[j]];
    // Already set, either by a positional argument or by an earlier keyword equal to this one.
    if (slot != nullptr) {
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname,
                   keyword);
      return false;
    }
    slot = value;
  }
  return true;
}

// After the arguments given: too many positional ones refused, the empty slots filled from
// the defaults, and the parameters still without a value named.
bool complete_binding(const FunctionObject* f, Py_ssize_t nargs, PyObject** bound) {
  const Binding& b = *f->binding;
  // Checked here rather than in bind_positional, so that the message can count the keyword-only
  // arguments already bound.
  if (nargs > b.argcount && b.varargs_slot == kNoSlot) {
    too_many_positional(f, nargs, bound);
    return false;
  }
  if (nargs < b.argcount) {
    // Required positional parameters not given by position must have come by keyword; a slot still
    // null means one is missing.
    for (Py_ssize_t i = nargs; i < b.first_default; ++i) {
      if (bound[b.slot_of[i]] == nullptr) {
        missing_arguments(f, bound, true);
        return false;
      }
    }
    for (Py_ssize_t i = b.first_default; i < b.argcount; ++i) {
      PyObject*& slot = bound[b.slot_of[i]];
      if (slot == nullptr) slot = b.defaults[i];
    }
  }
  if (b.kwonly) {
    bool missing = false;
    for (Py_ssize_t i = b.argcount; i < b.argcount + b.kwonly; ++i) {
      PyObject*& slot = bound[b.slot_of[i]];
      if (slot != nullptr) continue;
      slot = b.defaults[i];
      // Every default is filled before reporting, so missing_arguments lists only the parameters
      // that have none.
      missing = missing || slot == nullptr;
    }
    if (missing) {
      missing_arguments(f, bound, false);
      return false;
    }
  }
  return true;
}

// Every way of calling but the common one: keywords, *args, **kwargs, defaults. Out of line,
// so the common case does not set up its frame.
[[gnu::noinline]] PyObject* bind_and_call(FunctionObject* f, PyObject* const* args,
                                          Py_ssize_t nargs, PyObject* kwnames) {
  const Binding& b = *f->binding;
  const Py_ssize_t kwcount = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);

  // Left uninitialised until needed: zeroing it costs more than a short call itself.
  std::array<PyObject*, 16> small;
  // Used when more than 16 slots are needed; assign zeroes it.
  std::vector<PyObject*> large;
  PyObject** bound = small.data();
  if (b.slots > static_cast<Py_ssize_t>(small.size())) {
    large.assign(static_cast<std::size_t>(b.slots), nullptr);
    bound = large.data();
  }

  // Positional arguments only, some positional parameters left to their defaults.
  if (kwcount == 0 && b.positional_only && nargs < b.argcount && nargs >= b.first_default) {
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    for (Py_ssize_t i = nargs; i < b.argcount; ++i) bound[i] = b.defaults[i];
    return call_bound(f, bound);
  }

  // Every other path starts from null slots, so an unset slot can be told apart from a set one.
  std::fill(bound, bound + b.slots, nullptr);
  Extras extras;
  // Each helper leaves a Python error set when it fails; the Extras destructor releases whatever
  // was built.
  if (!bind_positional(b, args, nargs, bound, extras) ||
      !bind_keywords(f, args, nargs, kwnames, bound, extras) ||
      !complete_binding(f, nargs, bound)) {
    return nullptr;
  }
  return call_bound(f, bound);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  auto* f = reinterpret_cast<FunctionObject*>(callable);
  const Binding& b = *f->binding;
  // PyVectorcall_NARGS strips the PY_VECTORCALL_ARGUMENTS_OFFSET flag from the count.
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  // The common case, kept short because every call pays for it: exactly the positional
  // parameters given by position, which are then the bound values as they stand.
  if (nargs == b.argcount && b.positional_only &&
      (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) {
    // No copy is needed: the caller's argument array already is the slot array.
    return call_bound(f, args);
  }
  return bind_and_call(f, args, nargs, kwnames);
}

// ---------------------------------------------------------------- the type

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Instances of a heap type hold a reference to their type, so traverse must visit it.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->dict);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->annotations);
  Py_VISIT(f->signature);
  Py_VISIT(f->frame_globals);
  if (f->spec != nullptr) {
    // Default values are owned through the spec, so they are reported here as well.
    for (const Param& p : f->spec->params) Py_VISIT(p.default_value.ptr());
  }
  return 0;
}

// Drops the dict, the signature and the annotations; dealloc releases the remaining fields.
int function_clear(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->signature);
  Py_CLEAR(f->annotations);
  return 0;
}

void function_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  // Untracked before any field is released, so the collector never traverses a half-torn object.
  PyObject_GC_UnTrack(self);
  if (f->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->code);
  Py_CLEAR(f->frame_globals);
  delete f->binding;
  delete f->spec;
  type->tp_free(self);
  // Released after tp_free, since the instance held this reference to its heap type.
  Py_DECREF(type);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  // Accessed on the class, it returns the function itself; accessed on an instance, it returns a
  // bound method, as a Python function in a class body behaves.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Converts each declared Param into an inspect.Parameter, attaching annotations as strings only
// when the spec is annotated. Any failure becomes a pending Python error and a null result.
PyObject* make_signature(FunctionObject* f) {
  try {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object empty = parameter.attr("empty");
    py::list params;
    for (const Param& p : f->spec->params) {
      const char* kind = "POSITIONAL_OR_KEYWORD";
      if (p.kind == Kind::PositionalOnly) kind = "POSITIONAL_ONLY";
      if (p.kind == Kind::VarPositional) kind = "VAR_POSITIONAL";
      if (p.kind == Kind::KeywordOnly) kind = "KEYWORD_ONLY";
      if (p.kind == Kind::VarKeyword) kind = "VAR_KEYWORD";
      py::object ann = empty;
      if (f->spec->annotated && p.annotation != nullptr) ann = py::str(p.annotation);
      params.append(parameter(p.name, parameter.attr(kind),
                              py::arg("default") = p.default_value ? p.default_value : empty,
                              py::arg("annotation") = ann));
    }
    py::object ret = empty;
    if (f->spec->annotated && f->spec->returns != nullptr) ret = py::str(f->spec->returns);
    return inspect.attr("Signature")(params, py::arg("return_annotation") = ret).release().ptr();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

PyObject* get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Cached after the first success. A failure leaves the field null, so the next request tries
  // again, and Py_XNewRef then returns null with the error set.
  if (f->signature == nullptr) f->signature = make_signature(f);
  return Py_XNewRef(f->signature);
}

// Rebuilt on each request. For parameters a (positional-only), b=1 and keyword-only c, the result
// is "(a, /, b=1, *, c)".
PyObject* get_text_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  try {
    py::list parts;
    bool star = false;
    const auto& params = f->spec->params;
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      if (p.kind == Kind::KeywordOnly && !star) {
        parts.append("*");
        star = true;
      }
      if (p.kind == Kind::VarPositional) {
        parts.append(py::str("*") + py::str(p.name));
        // Once *args is written, the keyword-only parameters after it need no bare "*".
        star = true;
        continue;
      }
      if (p.kind == Kind::VarKeyword) {
        parts.append(py::str("**") + py::str(p.name));
        continue;
      }
      py::object text = py::str(p.name);
      if (p.default_value) text = text + py::str("=") + py::repr(p.default_value);
      parts.append(text);
      // The "/" goes after the last positional-only parameter in a run.
      if (p.kind == Kind::PositionalOnly &&
          (i + 1 == params.size() || params[i + 1].kind != Kind::PositionalOnly)) {
        parts.append("/");
      }
    }
    py::object text = py::str("(") + py::str(", ").attr("join")(parts) + py::str(")");
    return text.release().ptr();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

int set_text(PyObject** field, PyObject* value, const char* what) {
  // A null value, which means deletion, is refused the same way as a non-string.
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_SETREF(*field, Py_NewRef(value));
  return 0;
}

PyObject* get_name(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name);
}
int set_name(PyObject* self, PyObject* value, void*) {
  return set_text(&reinterpret_cast<FunctionObject*>(self)->name, value, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text(&reinterpret_cast<FunctionObject*>(self)->qualname, value, "__qualname__");
}
PyObject* get_annotations(PyObject* self, void*) {
  auto* f = reinterpret_cast<FunctionObject*>(self);
  // Recreated empty on demand after being cleared by setting None; if PyDict_New fails, null is
  // returned with the error set.
  if (f->annotations == nullptr) f->annotations = PyDict_New();
  return Py_XNewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
  // As for a Python function, None empties them: the next read makes a new dict.
  if (value == Py_None) value = nullptr;
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->annotations, Py_XNewRef(value));
  return 0;
}

// An instance's __module__ is its own field, as a Python function's is; the type's own
// __module__ stays a module name, so it cannot be a descriptor in the type's namespace.
bool is_module_name(PyObject* name) {
  return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0;
}

PyObject* function_getattro(PyObject* self, PyObject* name) {
  // Intercepted before the generic lookup, which would otherwise find the type's __module__
  // string. A cleared field reads as None.
  if (is_module_name(name)) {
    PyObject* module = reinterpret_cast<FunctionObject*>(self)->module;
    return Py_NewRef(module != nullptr ? module : Py_None);
  }
  return PyObject_GenericGetAttr(self, name);
}

int function_setattro(PyObject* self, PyObject* name, PyObject* value) {
  if (is_module_name(name)) {
    // A null value deletes the field, which then reads as None.
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->module, Py_XNewRef(value));
    return 0;
  }
  return PyObject_GenericSetAttr(self, name, value);
}

// When __reduce__ returns a string, pickle looks the object up as a global of that name in its
// __module__.
PyObject* function_reduce(PyObject* self, PyObject*) {
  // Pickled by reference, as a function: its module and qualified name.
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* function_type() {
  // Made once and then cached in g_function_type.
  if (g_function_type != nullptr) return g_function_type;
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
      {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
      {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
      {Py_tp_setattro, reinterpret_cast<void*>(function_setattro)},
      {Py_tp_getset, function_getset},
      {Py_tp_members, function_members},
      {Py_tp_methods, function_methods},
      {0, nullptr},
  };
  // Instances come only from make_function (DISALLOW_INSTANTIATION). METHOD_DESCRIPTOR lets Method
  // in fields.cpp call it with self directly, without a bound method. Being immutable and having
  // no descr_set, it also counts as hidden_by_instance there.
  static PyType_Spec spec = {
      "quorvel_sdk.fast.function",
      sizeof(FunctionObject),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
          Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
          Py_TPFLAGS_DISALLOW_INSTANTIATION,
      slots,
  };
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) throw py::error_already_set();
  // The module a Python function's type names.
  PyObject* builtins = PyUnicode_InternFromString("builtins");
  // __module__ is written straight into tp_dict.
  const int set = builtins == nullptr
                      ? -1
                      : PyDict_SetItemString(reinterpret_cast<PyTypeObject*>(type)->tp_dict,
                                             "__module__", builtins);
  Py_XDECREF(builtins);
  if (set != 0) {
    Py_DECREF(type);
    throw py::error_already_set();
  }
  // Needed after a direct tp_dict write, so that cached attribute lookups on the type see the
  // change.
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
  g_function_type = reinterpret_cast<PyTypeObject*>(type);
  return g_function_type;
}

// Throws std::invalid_argument for an invalid declaration before any Python object is made. It
// relies on the Kind enum order: positional-only, positional-or-keyword, *args, keyword-only,
// **kwargs.
Binding* make_binding(const FunctionSpec& spec) {
  auto b = std::make_unique<Binding>();
  // Named parameters in binding order: positional ones, then keyword-only ones.
  std::vector<const Param*> positional, keyword_only;
  Kind last = Kind::PositionalOnly;
  Py_ssize_t slot = 0;
  std::vector<Py_ssize_t> pos_slots, kw_slots;
  for (const Param& p : spec.params) {
    // Kinds may repeat but never go back; for example, a positional parameter after a keyword-only
    // one is refused.
    if (p.kind < last) throw std::invalid_argument("parameters out of order in " + spec.qualname);
    last = p.kind;
    switch (p.kind) {
      case Kind::PositionalOnly:
      case Kind::PositionalOrKeyword:
        if (p.kind == Kind::PositionalOnly) ++b->posonly;
        // A declaration such as (a=1, b) throws here.
        if (!p.default_value && !positional.empty() && positional.back()->default_value) {
          throw std::invalid_argument("non-default argument follows default argument in " +
                                      spec.qualname);
        }
        positional.push_back(&p);
        pos_slots.push_back(slot++);
        break;
      case Kind::VarPositional:
        b->varargs_slot = slot++;
        // After *args, last becomes KeywordOnly, so a later positional parameter or a second *args
        // is refused.
        last = Kind::KeywordOnly;
        break;
      case Kind::KeywordOnly:
        keyword_only.push_back(&p);
        kw_slots.push_back(slot++);
        break;
      case Kind::VarKeyword:
        b->varkw_slot = slot++;
        break;
    }
  }
  b->argcount = static_cast<Py_ssize_t>(positional.size());
  b->kwonly = static_cast<Py_ssize_t>(keyword_only.size());
  b->slots = slot;
  // Only such functions may take the fast paths that use the caller's arguments as slots.
  b->positional_only = b->varargs_slot == kNoSlot && b->kwonly == 0 && b->varkw_slot == kNoSlot;
  b->first_default = b->argcount;
  for (Py_ssize_t i = 0; i < b->argcount; ++i) {
    if (positional[i]->default_value) {
      b->first_default = i;
      break;
    }
  }
  for (std::size_t i = 0; i < positional.size(); ++i) {
    b->names.push_back(intern(positional[i]->name));
    b->slot_of.push_back(pos_slots[i]);
    b->defaults.push_back(positional[i]->default_value.ptr());
  }
  for (std::size_t i = 0; i < keyword_only.size(); ++i) {
    b->names.push_back(intern(keyword_only[i]->name));
    b->slot_of.push_back(kw_slots[i]);
    b->defaults.push_back(keyword_only[i]->default_value.ptr());
  }
  return b.release();
}

}  // namespace

void add_traceback_frame() {
  // Adds a frame only when an entry point is running in this thread and an error is pending.
  if (t_active != nullptr && PyErr_Occurred()) add_frame(*t_active);
}

py::object make_function(py::module_ module, FunctionSpec spec) {
  PyTypeObject* type = function_type();
  auto owned_spec = std::make_unique<FunctionSpec>(std::move(spec));
  // Built before any Python object, so an invalid declaration throws with nothing to release.
  std::unique_ptr<Binding> binding(make_binding(*owned_spec));

  py::object module_name = module.attr("__name__");
  // A module without __file__ uses its own name as the code object's file name.
  py::object file = py::getattr(module, "__file__", module_name);
  py::object annotations = py::dict();
  if (owned_spec->annotated) {
    for (const Param& p : owned_spec->params) {
      if (p.annotation != nullptr) annotations[py::str(p.name)] = py::str(p.annotation);
    }
    if (owned_spec->returns != nullptr) annotations["return"] = py::str(owned_spec->returns);
  }
  // The empty code object carries the function's name and file, so traceback frames show where the
  // error passed.
  PyCodeObject* code =
      PyCode_NewEmpty(py::str(file).cast<std::string>().c_str(), owned_spec->name.c_str(), 0);
  if (code == nullptr) throw py::error_already_set();
  py::object code_obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(code));

  // Every field is set before GC tracking, so the collector never sees uninitialised pointers.
  auto* f = PyObject_GC_New(FunctionObject, type);
  if (f == nullptr) throw py::error_already_set();
  f->vectorcall = function_vectorcall;
  f->dict = nullptr;
  f->weakreflist = nullptr;
  f->name = py::str(owned_spec->name).release().ptr();
  f->qualname = py::str(owned_spec->qualname).release().ptr();
  f->module = module_name.release().ptr();
  f->doc =
      owned_spec->doc != nullptr ? py::str(owned_spec->doc).release().ptr() : Py_NewRef(Py_None);
  f->annotations = annotations.release().ptr();
  f->signature = nullptr;
  f->code = code_obj.release().ptr();
  // Frames built from this code get the module's globals.
  f->frame_globals = Py_NewRef(PyModule_GetDict(module.ptr()));
  f->spec = owned_spec.release();
  f->binding = binding.release();
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

py::object make_function(py::module_ module, const Entry& entry, const std::string& qualname,
                         const char* implicit) {
  FunctionSpec spec;
  spec.name = entry.name;
  // An empty qualname falls back to the bare name.
  spec.qualname = qualname.empty() ? std::string(entry.name) : qualname;
  spec.doc = entry.doc;
  // ClassBuilder passes "self" or "cls" here, which becomes the first parameter.
  if (implicit != nullptr) spec.params.push_back(arg(implicit));
  if (entry.params != nullptr) {
    // entry.params builds fresh Params on each call, and they are moved into the spec.
    for (Param& p : entry.params()) spec.params.push_back(std::move(p));
  }
  spec.returns = entry.returns;
  spec.annotated = entry.annotated;
  spec.impl = entry.impl;
  return make_function(module, std::move(spec));
}

py::object def(py::module_ m, const Entry& entry) {
  py::object f = make_function(m, entry);
  // Binds the function in the module under entry.name, as a def statement would.
  m.attr(entry.name) = f;
  return f;
}

void def(py::module_ m, std::initializer_list<Entry> entries) {
  for (const Entry& e : entries) def(m, e);
}

}  // namespace qv
