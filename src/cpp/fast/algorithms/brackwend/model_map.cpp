// The isolation forest's model map: the forest and its trees as nested maps, lists and
// numbers, and the objects rebuilt from them. Trees are walked with an explicit stack, so
// a tree or a map of any depth (a caller's model file) is converted without the C stack
// growing per level.
#include <vector>

#include "brackwend.hpp"

namespace brackwend {

namespace {

// Levels of a tree walked with an explicit stack, each counted as the Python call it
// stands for: a depth beyond the recursion limit (a cycle, too) raises RecursionError as
// the recursion would, while the C stack stays flat however deep the tree.
class Levels {
 public:
  explicit Levels(const char* where) : where_(where) {}
  ~Levels() {
    for (; entered_ > 0; --entered_) Py_LeaveRecursiveCall();
  }
  Levels(const Levels&) = delete;
  Levels& operator=(const Levels&) = delete;
  void enter() {
    if (Py_EnterRecursiveCall(where_) != 0) throw py::error_already_set();
    ++entered_;
  }
  void leave() {
    Py_LeaveRecursiveCall();
    --entered_;
  }

 private:
  const char* where_;
  long long entered_ = 0;
};

// True when `method` is `fn` bound to `self`: the call it stands for is this module's own.
bool own_method(py::handle method, py::handle self, PyObject* fn) {
  return PyMethod_Check(method.ptr()) && PyMethod_GET_FUNCTION(method.ptr()) == fn &&
         PyMethod_GET_SELF(method.ptr()) == self.ptr();
}

PyObject* child_field(int side) { return side == 0 ? names.left : names.right; }

// One result per level of a tree, depth first, the left child's whole sub-tree before the
// right child, with an explicit stack. `open(source)` makes a level's result without its
// children; `visit(source, result, name)` deals with one child itself and gives nothing,
// or gives the child's source when this walk is to descend into it (the call it stands
// for is this module's own); `attach(result, name, child_result)` puts a finished child
// in place.
template <typename Open, typename Visit, typename Attach>
py::object walk_levels(const char* where, py::handle root, Open open, Visit visit, Attach attach) {
  struct Level {
    py::object source;
    py::object result;
    int side;  // 0: left next, 1: right next, 2: done
  };
  Levels levels(where);
  std::vector<Level> stack;
  stack.push_back({qv::borrow(root.ptr()), open(root), 0});
  for (;;) {
    if (stack.back().side == 2) {
      py::object result = std::move(stack.back().result);
      stack.pop_back();
      if (stack.empty()) return result;
      levels.leave();
      Level& parent = stack.back();
      attach(parent.result, child_field(parent.side++), result);
      continue;
    }
    const Level& top = stack.back();
    py::object child = visit(top.source, top.result, child_field(top.side));
    if (!child) {
      ++stack.back().side;
      continue;
    }
    levels.enter();
    py::object result = open(child);
    stack.push_back({std::move(child), std::move(result), 0});
  }
}

// The node's own values, in the map's order; its children follow once converted.
py::object node_values(py::handle node) {
  py::dict out;
  out["split_feature"] = get(node, names.split_feature);
  out["split_value"] = get(node, names.split_value);
  out["size"] = get(node, names.size);
  out["height"] = get(node, names.height);
  return out;
}

// One node of the map, built without its children.
py::object node_alone(py::handle cls, py::handle node_dict) {
  qv::require_dict(node_dict, "node_dict");
  py::object feature = item(node_dict, "split_feature");
  py::object value = item(node_dict, "split_value");
  py::object size = item(node_dict, "size");
  py::object height = item(node_dict, "height");
  return cls(py::arg("split_feature") = feature, py::arg("split_value") = value,
             py::arg("size") = size, py::arg("height") = height);
}

}  // namespace

// A child whose to_dict is this one, bound to it, is converted in the same walk; any other
// to_dict (a subclass's, a replaced one) is called as the recursion would call it.
py::object node_to_dict(py::object self) {
  return walk_levels(
      " while converting an isolation tree", self, node_values,
      [](py::handle node, py::handle out, PyObject* name) -> py::object {
        py::object child = get(node, name);
        if (!qv::truth(child)) {
          qv::set_item(out, name, py::none());
          return py::object();
        }
        py::object to_dict = get(child, names.to_dict);
        if (own_method(to_dict, child, g_fn_node_to_dict)) return child;
        qv::set_item(out, name, to_dict());
        return py::object();
      },
      [](py::handle out, PyObject* name, py::handle child) { qv::set_item(out, name, child); });
}
constexpr qv::Entry node_to_dict_entry =
    qv::entry<&node_to_dict>("to_dict", nullptr, "Convert node to dictionary for serialization.");

// The map is a caller's (a model file): however deep or cyclic, it is walked with the
// explicit stack; a child rebuilt by another from_dict than this one is called as such.
py::object node_from_dict(py::object cls, py::object node_dict) {
  return walk_levels(
      " while rebuilding an isolation tree", node_dict,
      [&](py::handle map) { return node_alone(cls, map); },
      [&](py::handle map, py::handle node, PyObject* name) -> py::object {
        py::object child = qv::item(map, name);
        if (!qv::truth(child)) return py::object();
        py::object from_dict = get(cls, names.from_dict);
        if (own_method(from_dict, cls, g_fn_node_from_dict)) return child;
        set(node, name, from_dict(child));
        return py::object();
      },
      [](py::handle node, PyObject* name, py::handle child) { set(node, name, child); });
}
constexpr qv::Entry node_from_dict_entry = qv::entry<&node_from_dict>(
    "from_dict", [] { return qv::Params{qv::arg("node_dict")}; },
    "Create node from dictionary representation.");

py::object forest_to_dict(py::object self) {
  py::dict out;
  out["n_estimators"] = get(self, names.n_estimators);
  out["max_samples"] = get(self, names.max_samples);
  out["contamination"] = get(self, names.contamination);
  out["random_state"] = get(self, names.random_state);
  out["threshold_"] = get(self, names.threshold);
  py::list trees;
  for (py::handle tree : get(self, names.trees)) {
    py::object to_dict = get(tree, names.to_dict);
    trees.append(to_dict());
  }
  out["trees"] = trees;
  return out;
}
constexpr qv::Entry forest_to_dict_entry = qv::entry<&forest_to_dict>(
    "to_dict", nullptr, "Convert model to dictionary for serialization.");

py::object forest_from_dict(py::object cls, py::object model_dict) {
  qv::require_dict(model_dict, "model_dict");
  py::object n_estimators = item(model_dict, "n_estimators");
  py::object max_samples = item(model_dict, "max_samples");
  py::object contamination = item(model_dict, "contamination");
  py::object random_state = item(model_dict, "random_state");
  py::object forest =
      cls(py::arg("n_estimators") = n_estimators, py::arg("max_samples") = max_samples,
          py::arg("contamination") = contamination, py::arg("random_state") = random_state);
  set(forest, names.threshold, item(model_dict, "threshold_"));
  py::object source = item(model_dict, "trees");
  py::list trees;
  for (py::handle tree_dict : source) {
    py::object node_cls = qv::global("IsolationTreeNode");
    py::object from_dict = get(node_cls, names.from_dict);
    trees.append(from_dict(tree_dict));
  }
  set(forest, names.trees, trees);
  return forest;
}
constexpr qv::Entry forest_from_dict_entry = qv::entry<&forest_from_dict>(
    "from_dict", [] { return qv::Params{qv::arg("model_dict")}; },
    "Create model from dictionary representation.");

}  // namespace brackwend
