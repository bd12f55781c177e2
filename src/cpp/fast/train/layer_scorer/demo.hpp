// The demonstration that the gradient and forward-only scorer modules run through the
// launcher: a two-layer model scored over 50 random batches, scores printed.
#pragma once

#include <quorvel/core.hpp>

namespace demo {

// Binds DummyModel, dummy_pallwick, model, the scorer (under scorer_name), scores, layer
// and score in module m, as running the module as a program does. The scorer is the
// module's LayerOutputSensitivity, built with model, selected_layers and then options.
void run(py::module_ m, const char* scorer_name, py::dict options);

}  // namespace demo
