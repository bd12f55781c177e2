// The function closure of a user's function and the pruning of the imports that the closure
// does not use. Both work on names as written: nothing is resolved or imported.
#include "tree.hpp"

namespace inspect_mod {

namespace {

PyObject* intern(const char* text) { return PyUnicode_InternFromString(text); }

py::object attr(py::handle obj, PyObject* name) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name);
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

bool contains(py::handle container, py::handle key) {
  int r = PySequence_Contains(container.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool truthy(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

struct Names {
  PyObject* body = intern("body");
  PyObject* name = intern("name");
  PyObject* asname = intern("asname");
  PyObject* names = intern("names");
  PyObject* func = intern("func");
  PyObject* id = intern("id");
  PyObject* attr = intern("attr");
  PyObject* value = intern("value");
  PyObject* module = intern("module");
  PyObject* level = intern("level");
};

const Names& names() {
  static const Names* n = new Names();  // interned for the interpreter's lifetime
  return *n;
}

// Every text that a needed function's names and attribute chains use: an `a.b.c` chain
// contributes "a.b.c", "a.b" and "a".
void collect_used_names(const AstTypes& t, py::handle function, py::set& used) {
  const Names& n = names();
  py::str dot(".");
  walk(t, function, [&](py::handle node) {
    if (is_instance(node, t.Name)) {
      used.add(attr(node, n.id));
    } else if (is_instance(node, t.Attribute)) {
      py::list parts;  // outermost attribute first
      py::object current = py::reinterpret_borrow<py::object>(node);
      while (is_instance(current, t.Attribute)) {
        parts.append(attr(current, n.attr));
        current = attr(current, n.value);
      }
      if (!is_instance(current, t.Name)) return;
      parts.append(attr(current, n.id));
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
  const Names& n = names();
  AstTypes t;
  py::dict func_map;
  for (py::handle node : attr(tree, n.body)) {
    if (is_instance(node, t.FunctionDef)) func_map[attr(node, n.name)] = node;
  }
  std::vector<py::object> to_visit{func_name};
  py::set included;
  while (!to_visit.empty()) {
    py::object current = std::move(to_visit.back());
    to_visit.pop_back();
    if (contains(included, current) || !contains(func_map, current)) continue;
    included.add(current);
    walk(t, func_map[current], [&](py::handle node) {
      if (!is_instance(node, t.Call)) return;
      py::object func = attr(node, n.func);
      if (!is_instance(func, t.Name)) return;
      py::object called_func = attr(func, n.id);
      if (contains(func_map, called_func) && !contains(included, called_func)) {
        to_visit.push_back(std::move(called_func));
      }
    });
  }
  return included;
}

void remove_unused_imports(py::object tree, py::object needed_functions) {
  qv::require_set(needed_functions, "needed_functions");
  const Names& n = names();
  AstTypes t;
  static PyObject* s_star = intern("*");

  // statement -> None (star import) or {alias_name: (orig_name, alias, bound_name)}
  py::dict imported_names;
  py::object body = attr(tree, n.body);
  for (py::handle node : body) {
    bool plain_import = is_instance(node, t.Import);
    if (!plain_import && !is_instance(node, t.ImportFrom)) continue;
    py::object aliases = attr(node, n.names);
    if (!plain_import) {
      bool star = false;
      for (py::handle alias : aliases) {
        if (attr(alias, n.name).equal(py::handle(s_star))) {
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
      py::object orig_name = attr(alias, n.name);
      py::object asname = attr(alias, n.asname);
      py::object alias_name = truthy(asname) ? asname : orig_name;
      // `import a.b` binds `a`: code that uses only `a` still needs the statement, or the
      // kept source fails with a NameError.
      py::object bound_name = py::none();
      if (plain_import && !truthy(asname) && PyUnicode_Check(orig_name.ptr())) {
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
    if (is_instance(node, t.FunctionDef) && contains(needed_functions, attr(node, n.name))) {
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
      if (contains(used_names, item.first) || contains(used_names, entry[0]) ||
          (!entry[2].is_none() && contains(used_names, entry[2]))) {
        used_aliases.append(entry[1]);
      }
    }
    if (used_aliases.empty()) continue;
    if (is_instance(node, t.Import)) {
      new_body.append(t.ast.attr("Import")(py::arg("names") = used_aliases));
    } else {
      new_body.append(t.ast.attr("ImportFrom")(py::arg("module") = attr(node, n.module),
                                               py::arg("names") = used_aliases,
                                               py::arg("level") = attr(node, n.level)));
    }
  }
  if (PyObject_SetAttr(tree.ptr(), n.body, new_body.ptr()) != 0) throw py::error_already_set();
}

}  // namespace inspect_mod
