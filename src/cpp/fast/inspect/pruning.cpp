// The function closure of a user's function and the pruning of the imports that the closure
// does not use. Both work on names as written: nothing is resolved or imported.
#include "tree.hpp"

namespace inspect_mod {

namespace {

// Every text that a needed function's names and attribute chains use: an `a.b.c` chain
// contributes "a.b.c", "a.b" and "a".
void collect_used_names(const AstTypes& t, py::handle function, py::set& used) {
  py::str dot(".");
  walk(t, function, [&](py::handle node) {
    if (t.is(node, Node::Name)) {
      used.add(get_attr(node, names.id));
    } else if (t.is(node, Node::Attribute)) {
      py::list parts;  // outermost attribute first
      py::object current = py::reinterpret_borrow<py::object>(node);
      while (t.is(current, Node::Attribute)) {
        parts.append(get_attr(current, names.attr));
        current = get_attr(current, names.value);
      }
      if (!t.is(current, Node::Name)) return;
      parts.append(get_attr(current, names.id));
      if (PyList_Reverse(parts.ptr()) != 0) throw py::error_already_set();  // a, b, c
      // "a", "a.b", "a.b.c": each prefix extends the last one.
      py::object prefix;
      for (py::handle part : parts) {
        if (!PyUnicode_CheckExact(part.ptr())) {
          prefix = py::object();
          break;
        }
        prefix =
            prefix ? py::object(prefix + dot + part) : py::reinterpret_borrow<py::object>(part);
        used.add(prefix);
      }
      if (prefix) return;
      // Not all texts: the host's join raises its own error for such a chain.
      for (size_t k = parts.size(); k > 0; --k) {
        py::list head = parts[py::slice(0, static_cast<Py_ssize_t>(k), 1)];
        PyObject* joined = PyUnicode_Join(dot.ptr(), head.ptr());
        if (joined == nullptr) throw py::error_already_set();
        used.add(py::reinterpret_steal<py::object>(joined));
      }
    }
  });
}

}  // namespace

py::object get_function_dependencies(py::object tree, py::object func_name) {
  qv::require_str(func_name, "func_name");
  AstTypes t;
  py::dict func_map;
  for (py::handle node : get_attr(tree, names.body)) {
    if (t.is(node, Node::FunctionDef)) func_map[get_attr(node, names.name)] = node;
  }
  std::vector<py::object> to_visit{func_name};
  py::set included;
  while (!to_visit.empty()) {
    py::object current = std::move(to_visit.back());
    to_visit.pop_back();
    if (qv::contains(included, current) || !qv::contains(func_map, current)) continue;
    included.add(current);
    py::object walker = walk_function(t);
    walk_with(t, walker, func_map[current], [&](py::handle node) {
      if (!t.is(node, Node::Call)) return;
      py::object func = get_attr(node, names.func);
      if (!t.is(func, Node::Name)) return;
      py::object called_func = get_attr(func, names.id);
      if (qv::contains(func_map, called_func) && !qv::contains(included, called_func)) {
        to_visit.push_back(std::move(called_func));
      }
    });
  }
  return included;
}
constexpr qv::Entry get_function_dependencies_entry =
    qv::entry_annotated<&get_function_dependencies>(
        "get_function_dependencies",
        [] {
          return qv::Params{qv::arg("tree").ann("ast.Module"), qv::arg("func_name").ann("str")};
        },
        "set",
        "Given an AST and a function name, returns a set of function names that need to be "
        "included.");

namespace {

// Whether an ImportFrom's aliases include `*`.
bool star_import(py::handle aliases) {
  for (py::handle alias : aliases) {
    if (get_attr(alias, names.name).equal(py::handle(names.star))) return true;
  }
  return false;
}

// {alias_name: (orig_name, alias, bound_name)} for one import statement's aliases.
py::dict alias_entries(py::handle aliases, bool plain_import) {
  py::dict entries;
  for (py::handle alias : aliases) {
    py::object orig_name = get_attr(alias, names.name);
    py::object asname = get_attr(alias, names.asname);
    py::object alias_name = qv::truth(asname) ? asname : orig_name;
    // `import a.b` binds `a`: code that uses only `a` still needs the statement, or the
    // kept source fails with a NameError.
    py::object bound_name = py::none();
    if (plain_import && !qv::truth(asname) && PyUnicode_Check(orig_name.ptr())) {
      bound_name = orig_name.attr("partition")(".")[py::int_(0)];
    }
    entries[alias_name] =
        py::make_tuple(orig_name, py::reinterpret_borrow<py::object>(alias), bound_name);
  }
  return entries;
}

// statement -> None (star import) or its alias entries, for every import of the body.
py::dict imports_of(const AstTypes& t, py::handle body) {
  py::dict imported_names;
  for (py::handle node : body) {
    bool plain_import = t.is(node, Node::Import);
    if (!plain_import && !t.is(node, Node::ImportFrom)) continue;
    py::object aliases = get_attr(node, names.names);
    if (!plain_import && star_import(aliases)) {
      imported_names[node] = py::none();
      continue;
    }
    imported_names[node] = alias_entries(aliases, plain_import);
  }
  return imported_names;
}

// Every top-level definition named in needed_functions, each walked once: one pass over
// the body instead of one per needed name (the collected set is the same).
py::set used_by_needed(const AstTypes& t, py::handle body, py::handle needed_functions) {
  py::set used_names;
  for (py::handle node : body) {
    if (t.is(node, Node::FunctionDef) &&
        qv::contains(needed_functions, get_attr(node, names.name))) {
      collect_used_names(t, node, used_names);
    }
  }
  return used_names;
}

// The import statement cut down to its used aliases, or a null object when none is used.
py::object pruned_import(const AstTypes& t, py::handle node, py::handle entries,
                         py::handle used_names) {
  py::list used_aliases;
  for (auto item : py::reinterpret_borrow<py::dict>(entries)) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item.second);
    if (qv::contains(used_names, item.first) || qv::contains(used_names, entry[0]) ||
        (!entry[2].is_none() && qv::contains(used_names, entry[2]))) {
      used_aliases.append(entry[1]);
    }
  }
  if (used_aliases.empty()) return py::object();
  // The class first, then the fields it is given, as the call is evaluated in Python.
  if (t.is(node, Node::Import)) {
    py::object import_class = get_attr(t.ast, names.Import);
    return import_class(py::arg("names") = used_aliases);
  }
  py::object import_from_class = get_attr(t.ast, names.ImportFrom);
  py::object module = get_attr(node, names.module);
  return import_from_class(py::arg("module") = module, py::arg("names") = used_aliases,
                           py::arg("level") = get_attr(node, names.level));
}

// The body with every import pruned; star imports and other statements stay as they are.
py::list pruned_body(const AstTypes& t, py::handle body, const py::dict& imported_names,
                     py::handle used_names) {
  py::list new_body;
  for (py::handle node : body) {
    PyObject* entries = PyDict_GetItemWithError(imported_names.ptr(), node.ptr());
    if (entries == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      new_body.append(node);
      continue;
    }
    if (entries == Py_None) {
      new_body.append(node);
      continue;
    }
    py::object pruned = pruned_import(t, node, entries, used_names);
    if (pruned) new_body.append(pruned);
  }
  return new_body;
}

}  // namespace

void remove_unused_imports(py::object tree, py::object needed_functions) {
  qv::require_set(needed_functions, "needed_functions");
  AstTypes t;
  py::object body = get_attr(tree, names.body);
  py::dict imported_names = imports_of(t, body);
  if (imported_names.empty()) return;
  py::set used_names = used_by_needed(t, body, needed_functions);
  py::list new_body = pruned_body(t, body, imported_names, used_names);
  if (PyObject_SetAttr(tree.ptr(), names.body, new_body.ptr()) != 0) {
    throw py::error_already_set();
  }
}
constexpr qv::Entry remove_unused_imports_entry = qv::entry_annotated<&remove_unused_imports>(
    "remove_unused_imports",
    [] {
      return qv::Params{qv::arg("tree").ann("ast.Module"), qv::arg("needed_functions").ann("set")};
    },
    nullptr, "Remove unused import statements and unused symbols from imports from the AST.");

}  // namespace inspect_mod
