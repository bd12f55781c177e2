// get_cleaned_module_source: a user's function reduced to the self-contained text that a
// recipe stores: its imports, the top-level functions it calls, the module's first string.
#include "tree.hpp"

namespace inspect_mod {

namespace {

// Only a plain top-level `def` can be cut out of its source; anything else would give a
// text without the function, which the stored recipe could never load back.
void require_top_level_function(py::handle obj, py::handle func_name, py::handle needed) {
  py::object qualname = py::getattr(obj, "__qualname__", func_name);
  if (qv::contains(needed, func_name) && qualname.equal(func_name)) return;
  qv::raise(PyExc_ValueError,
            py::str("Cannot extract the source of '{}': only a plain top-level function (def) of "
                    "its module or shell cell can be extracted.")
                .format(qualname));
}

}  // namespace

py::object get_cleaned_module_source(py::object obj) {
  py::object source_code = qv::global("get_full_source_with_imports")(obj);
  py::object file_path;
  try {
    file_path = qv::global("inspect").attr("getfile")(obj);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    file_path = py::str("<ipython-input>");
  }
  AstTypes t;
  py::object tree = t.ast.attr("parse")(source_code);
  py::object func_name = obj.attr("__name__");
  py::object needed_functions = qv::global("get_function_dependencies")(tree, func_name);
  require_top_level_function(obj, func_name, needed_functions);
  needed_functions.attr("add")(func_name);

  py::list filtered_body;
  bool docstring_included = false;
  py::handle str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  for (py::handle node : get_attr(tree, names.body)) {
    if (t.is(node, Node::Import) || t.is(node, Node::ImportFrom)) {
      filtered_body.append(node);
    } else if (t.is(node, Node::FunctionDef)) {
      if (qv::contains(needed_functions, get_attr(node, names.name))) filtered_body.append(node);
    } else if (t.is(node, Node::Expr)) {
      py::object value = get_attr(node, names.value);
      if (!docstring_included && t.is(value, Node::Constant) &&
          qv::is_instance(get_attr(value, names.value), str_type)) {
        filtered_body.append(node);
        docstring_included = true;
      }
    }
  }
  if (PyObject_SetAttr(tree.ptr(), names.body, filtered_body.ptr()) != 0) {
    throw py::error_already_set();
  }
  qv::global("remove_unused_imports")(tree, needed_functions);

  py::object cleaned_code = t.ast.attr("unparse")(tree);
  // format_str is read before FileMode() runs, as Python evaluates the call.
  py::object format_str = qv::global("black").attr("format_str");
  cleaned_code = format_str(cleaned_code, py::arg("mode") = qv::global("black").attr("FileMode")());
  return py::make_tuple(file_path, func_name, cleaned_code);
}
constexpr qv::Entry get_cleaned_module_source_entry =
    qv::entry_annotated<&get_cleaned_module_source>(
        "get_cleaned_module_source", [] { return qv::Params{qv::arg("obj").ann("Any")}; },
        "Tuple[str, str, str]", R"(
Returns a cleaned version of the module source containing:
- The function itself
- All local functions it depends on (recursively)
- Module docstring (if present)
- Necessary imports only (unused imports and symbols removed)

Returns:
    file_path: str, path to the original file or '<ipython-input>'
    func_name: str, name of the function
    cleaned_code: str, the cleaned source code
)");

}  // namespace inspect_mod
