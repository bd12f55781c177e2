// Support module of the tests and benchmarks of the shared binder: entry points of any
// signature, made at run time, so the binding rules and their wording can be compared
// against functions the interpreter itself compiles. Not part of the kit's interface.
#include <quorvel/core.hpp>
#include <string>
#include <utility>
#include <vector>

namespace {

// The bound arguments in declaration order, so a test sees exactly what was bound.
py::object echo(const qv::Args& a) {
  py::tuple bound(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) bound[i] = a[i];
  return bound;
}

py::object nothing(const qv::Args&) { return py::none(); }

// A parameter name that lives as long as the interpreter: interned and never released.
const char* lasting_name(py::handle name) {
  qv::require_str(name, "name");
  PyObject* text = Py_NewRef(name.ptr());
  PyUnicode_InternInPlace(&text);
  const char* utf8 = PyUnicode_AsUTF8(text);
  if (utf8 == nullptr) throw py::error_already_set();
  return utf8;
}

qv::Kind kind_of(py::handle text) {
  const std::string kind = py::str(text).cast<std::string>();
  if (kind == "POSITIONAL_ONLY") return qv::Kind::PositionalOnly;
  if (kind == "POSITIONAL_OR_KEYWORD") return qv::Kind::PositionalOrKeyword;
  if (kind == "VAR_POSITIONAL") return qv::Kind::VarPositional;
  if (kind == "KEYWORD_ONLY") return qv::Kind::KeywordOnly;
  if (kind == "VAR_KEYWORD") return qv::Kind::VarKeyword;
  qv::raise(PyExc_ValueError, py::str("unknown parameter kind: ") + py::str(text));
}

std::vector<qv::Param> params_of(py::handle params) {
  qv::require_list(params, "params");
  std::vector<qv::Param> out;
  for (py::handle item : params) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    qv::Param p = qv::make_param(lasting_name(entry[0]), kind_of(entry[1]));
    if (entry.size() > 2) p.default_value = entry[2];
    out.push_back(std::move(p));
  }
  return out;
}

// A function of run-time described parameters, named by its qualname: one that echoes
// its bound arguments or one that returns None.
py::object function_of(const std::string& qualname, std::vector<qv::Param> params, bool echoes) {
  qv::FunctionSpec spec;
  spec.name = qualname.substr(qualname.rfind('.') + 1);
  spec.qualname = qualname;
  spec.params = std::move(params);
  spec.impl = echoes ? &echo : &nothing;
  return qv::make_function(qv::this_module(), std::move(spec));
}

// make(qualname, params, echo=True): params is a list of (name, kind) or (name, kind,
// default), kinds named as inspect.Parameter names them.
py::object make(py::object qualname, py::object params, py::object echo_arguments) {
  qv::require_str(qualname, "qualname");
  std::vector<qv::Param> described = params_of(params);
  return function_of(qualname.cast<std::string>(), std::move(described), qv::truth(echo_arguments));
}
constexpr qv::Entry make_entry = qv::entry<&make>("make", [] {
  return qv::Params{qv::arg("qualname"), qv::arg("params"), qv::arg("echo", py::bool_(true))};
});

// make_class(name, bases, methods): a class whose methods (name -> params without self)
// echo their bound arguments, made as the modules make their classes.
py::object make_class(py::object name, py::object bases, py::object methods) {
  qv::require_str(name, "name");
  qv::require_tuple(bases, "bases");
  qv::require_dict(methods, "methods");
  const char* class_name = lasting_name(name);
  qv::ClassBuilder builder(qv::this_module(), class_name, py::reinterpret_borrow<py::tuple>(bases));
  for (auto item : py::reinterpret_borrow<py::dict>(methods)) {
    const char* method = lasting_name(item.first);
    // A constructor must return None; every other method echoes.
    const bool echoes = std::string(method) != "__init__";
    std::vector<qv::Param> params{qv::arg("self")};
    for (qv::Param& p : params_of(item.second)) params.push_back(std::move(p));
    builder.attr(method,
                 function_of(std::string(class_name) + "." + method, std::move(params), echoes));
  }
  return builder.finish();
}
constexpr qv::Entry make_class_entry = qv::entry<&make_class>(
    "make_class", [] { return qv::Params{qv::arg("name"), qv::arg("bases"), qv::arg("methods")}; });

// within(cm, fn, arg): `with cm: return fn(arg)`, through the core's with statement.
py::object within(py::object cm, py::object fn, py::object arg) {
  return qv::with_block(cm, [&](py::object) { return fn(arg); });
}
constexpr qv::Entry within_entry = qv::entry<&within>(
    "within", [] { return qv::Params{qv::arg("cm"), qv::arg("fn"), qv::arg("arg")}; });

}  // namespace

PYBIND11_MODULE(_binder, m) {
  qv::bind_module(m);
  qv::def(m, {make_entry, make_class_entry, within_entry});
}
