// hash_code_by_ast: a fingerprint of the structure of source text. The host's own parser and
// dump define the structure, so the fingerprint agrees with whatever the host considers the
// same tree (and follows it when its dump format changes).
#include "inspect.hpp"

namespace inspect_mod {

py::object hash_code_by_ast(py::object source_code) {
  qv::require_str(source_code, "source_code");
  py::object tree = qv::global("ast").attr("parse")(source_code);
  py::object ast_repr = qv::global("ast").attr("dump")(tree, py::arg("include_attributes") = false);
  py::object hash_obj = qv::global("hashlib").attr("sha256")();
  // hash_obj.update is read before its argument is made, as Python evaluates the call.
  py::object update = hash_obj.attr("update");
  update(ast_repr.attr("encode")("utf-8"));
  return hash_obj.attr("hexdigest")();
}
constexpr qv::Entry hash_code_by_ast_entry = qv::entry_annotated<&hash_code_by_ast>(
    "hash_code_by_ast", [] { return qv::Params{qv::arg("source_code").ann("str")}; }, "str",
    "Returns a SHA256 hash of the AST (structure only) of the given source_code.");

}  // namespace inspect_mod
