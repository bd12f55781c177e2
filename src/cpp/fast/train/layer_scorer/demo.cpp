/*
 * Builds and runs a small demonstration on the current module: a DummyModel subclass of nn.Module
 * with two linear layers, 10 to 20 to 5, and a lazy batch factory, dummy_pallwick. It constructs
 * the module's LayerOutputSensitivity on layer1 and layer2 and runs process_data over 50 batches
 * of 4 rows. It then prints each entry of compute_scores' result. The model, the scorer under
 * scorer_name, the scores and the last layer and score printed stay as module attributes
 * afterwards.
 */
#include "demo.hpp"

namespace demo {

namespace {

void dummy_init(py::object self) {
  py::object module_type = qv::global("nn").attr("Module");
  py::object base_init = module_type.attr("__init__");
  // nn.Module's own __init__ must run before submodules are assigned, since its attribute handling
  // relies on state that __init__ sets up.
  base_init(self);
  py::object linear = qv::global("nn").attr("Linear");
  py::setattr(self, "layer1", linear(10, 20));
  linear = qv::global("nn").attr("Linear");
  py::setattr(self, "layer2", linear(20, 5));
}
constexpr qv::Entry dummy_init_entry =
    qv::entry<&dummy_init>("__init__", nullptr, "DummyModel.__init__(self)");

py::object dummy_forward(py::object self, py::object x) {
  py::object layer1 = self.attr("layer1");
  py::object out1 = layer1(x);
  py::object layer2 = self.attr("layer2");
  py::object out2 = layer2(out1);
  // The loss is mean((out2 - 1)^2); PyNumber_Power with None as the modulus is the two-argument
  // power.
  py::object shifted = out2 - py::float_(1.0);
  py::object squared =
      py::reinterpret_steal<py::object>(PyNumber_Power(shifted.ptr(), py::int_(2).ptr(), Py_None));
  // A failed power leaves an empty object, so the pending Python error is raised here.
  if (!squared) throw py::error_already_set();
  py::object loss = squared.attr("mean")();
  py::object type = qv::global("type");
  py::dict ns;
  ns["loss"] = loss;
  py::object object_type = qv::global("object");
  // Returns a freshly made class, not an instance; loss is a class attribute, read as output.loss.
  return type("Out", py::make_tuple(object_type), ns);
}
constexpr qv::Entry dummy_forward_entry = qv::entry<&dummy_forward>(
    "forward", [] { return qv::Params{qv::arg("x")}; }, "DummyModel.forward(self, x)");

// One batch of the demonstration's loader; the index that map() passes is not used.
// The input asks for gradients, as a layer's input does in a model whose earlier parts
// train: torch warns when a full backward hook fires on a layer none of whose inputs needs
// a gradient, and the model's first layer would be such a layer otherwise.
py::object make_batch(const qv::Args& a) {
  py::object torch = qv::global("torch");
  py::object randn = torch.attr("randn");
  py::dict batch;
  // Shape (batch_size, 10), matching layer1's 10 input features.
  batch["x"] = randn(a[0], 10, py::arg("requires_grad") = true);
  return batch;
}
constexpr qv::Entry make_batch_entry = qv::entry<&make_batch>(
    "make_batch", [] { return qv::Params{qv::arg("batch_size"), qv::arg("index")}; });

py::object dummy_pallwick(py::object num_batches, py::object batch_size) {
  qv::require_int(num_batches, "num_batches");
  qv::require_int(batch_size, "batch_size");
  // Batches are made one at a time while the result is iterated.
  py::object maker =
      qv::make_function(qv::this_module(), make_batch_entry, "dummy_pallwick.<locals>.make_batch");
  py::object partial = py::module_::import("functools").attr("partial");
  py::object range = qv::global("range");
  py::object map = qv::global("map");
  // Calls make_batch(batch_size, i) for i from 0 to num_batches - 1, one call per item drawn.
  return map(partial(maker, batch_size), range(num_batches));
}
constexpr qv::Entry dummy_pallwick_entry = qv::entry<&dummy_pallwick>(
    "dummy_pallwick", [] { return qv::Params{qv::arg("num_batches"), qv::arg("batch_size")}; });

}  // namespace

void run(const char* scorer_name, std::optional<int> batch_size, const char* accum_dtype) {
  py::dict options;
  // Passed only when given, so the scorer's own default applies otherwise.
  if (batch_size) options["batch_size"] = py::int_(*batch_size);
  // accum_dtype names a torch attribute, e.g. "float32" gives torch.float32.
  options["accum_dtype"] = qv::global("torch").attr(accum_dtype);
  py::module_ m = qv::this_module();
  // The class is built on each run call and rebinds DummyModel on the module.
  qv::ClassBuilder(m, "DummyModel", py::make_tuple(qv::global("nn").attr("Module")))
      .def(dummy_init_entry)
      .def(dummy_forward_entry)
      .finish();
  qv::def(m, dummy_pallwick_entry);

  py::object model_type = m.attr("DummyModel");
  py::object model = model_type();
  m.attr("model") = model;

  py::object scorer_type = qv::global("LayerOutputSensitivity");
  py::dict kwargs;
  kwargs["model"] = model;
  py::list layers;
  layers.append("layer1");
  layers.append("layer2");
  kwargs["selected_layers"] = layers;
  for (auto item : options) kwargs[item.first] = item.second;
  py::object scorer = scorer_type(**kwargs);
  m.attr(scorer_name) = scorer;

  py::object process_data = scorer.attr("process_data");
  py::object pallwick = qv::global("dummy_pallwick");
  // Fifty batches of four rows each, made as the loader is iterated.
  py::object loader = pallwick(50, py::arg("batch_size") = 4);
  // progress_loop counts loader items, so num_samples 50 covers all 50 batches.
  process_data(py::arg("loader") = loader, py::arg("num_samples") = 50);

  py::object compute_scores = scorer.attr("compute_scores");
  py::object scores = compute_scores();
  m.attr("scores") = scores;

  qv::print(py::str("Layer Sensitivity Scores:"));
  for (py::handle item : scores.attr("items")()) {
    py::object layer = item[py::int_(0)];
    py::object score = item[py::int_(1)];
    // These globals are rebound on each pass, so after the loop they hold the last pair.
    m.attr("layer") = layer;
    m.attr("score") = score;
    py::str line = py::str("  {}: {}").format(layer, score);
    qv::print(line);
  }
}

}  // namespace demo
