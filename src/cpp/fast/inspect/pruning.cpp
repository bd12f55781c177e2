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
      used.add(get_attr(node, state.id));
    } else if (t.is(node, Node::Attribute)) {
      py::list parts;  // outermost attribute first
      py::object current = py::reinterpret_borrow<py::object>(node);
      while (t.is(current, Node::Attribute)) {
        parts.append(get_attr(current, state.attr));
        current = get_attr(current, state.value);
      }
      if (!t.is(current, Node::Name)) return;
      parts.append(get_attr(current, state.id));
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
  for (py::handle node : get_attr(tree, state.body)) {
    if (t.is(node, Node::FunctionDef)) func_map[get_attr(node, state.name)] = node;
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
      py::object func = get_attr(node, state.func);
      if (!t.is(func, Node::Name)) return;
      py::object called_func = get_attr(func, state.id);
      if (qv::contains(func_map, called_func) && !qv::contains(included, called_func)) {
        to_visit.push_back(std::move(called_func));
      }
    });
  }
  return included;
}

void remove_unused_imports(py::object tree, py::object needed_functions) {
  qv::require_set(needed_functions, "needed_functions");
  AstTypes t;

  // statement -> None (star import) or {alias_name: (orig_name, alias, bound_name)}
  py::dict imported_names;
  py::object body = get_attr(tree, state.body);
  for (py::handle node : body) {
    bool plain_import = t.is(node, Node::Import);
    if (!plain_import && !t.is(node, Node::ImportFrom)) continue;
    py::object aliases = get_attr(node, state.names);
    if (!plain_import) {
      bool star = false;
      for (py::handle alias : aliases) {
        if (get_attr(alias, state.name).equal(py::handle(state.star))) {
          star = true;
          break;
        }
      }
      if (star) {
        imported_names[node] = py::none();
        continue;
      }
    }
    py::dict entries;
    for (py::handle alias : aliases) {
      py::object orig_name = get_attr(alias, state.name);
      py::object asname = get_attr(alias, state.asname);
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
    imported_names[node] = entries;
  }
  if (imported_names.empty()) return;

  // Every top-level definition named in needed_functions, each walked once: one pass over
  // the body instead of one per needed name (the collected set is the same).
  py::set used_names;
  for (py::handle node : body) {
    if (t.is(node, Node::FunctionDef) &&
        qv::contains(needed_functions, get_attr(node, state.name))) {
      collect_used_names(t, node, used_names);
    }
  }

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
    py::list used_aliases;
    for (auto item : py::reinterpret_borrow<py::dict>(entries)) {
      py::tuple entry = py::reinterpret_borrow<py::tuple>(item.second);
      if (qv::contains(used_names, item.first) || qv::contains(used_names, entry[0]) ||
          (!entry[2].is_none() && qv::contains(used_names, entry[2]))) {
        used_aliases.append(entry[1]);
      }
    }
    if (used_aliases.empty()) continue;
    // The class first, then the fields it is given, as the call is evaluated in Python.
    if (t.is(node, Node::Import)) {
      py::object import_class = get_attr(t.ast, state.Import);
      new_body.append(import_class(py::arg("names") = used_aliases));
    } else {
      py::object import_from_class = get_attr(t.ast, state.ImportFrom);
      py::object module = get_attr(node, state.module);
      new_body.append(import_from_class(py::arg("module") = module, py::arg("names") = used_aliases,
                                        py::arg("level") = get_attr(node, state.level)));
    }
  }
  if (PyObject_SetAttr(tree.ptr(), state.body, new_body.ptr()) != 0) {
    throw py::error_already_set();
  }
}

}  // namespace inspect_mod
