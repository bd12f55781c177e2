// The demonstration that the gradient and forward-only scorer modules run through the
// launcher: a two-layer model scored over 50 random batches, scores printed.
#pragma once

#include <optional>
#include <quorvel/core.hpp>

namespace demo {

// The docstring of each module's `_main`, which runs the demonstration.
inline constexpr const char* kDoc = "Score a small two-layer model and print the scores.";

// Binds DummyModel, dummy_pallwick, model, the scorer (under scorer_name), scores, layer
// and score in the running module, as running the module as a program does. The scorer is
// the module's LayerOutputSensitivity, built with model, selected_layers, batch_size when
// one is given and accum_dtype=torch.<accum_dtype>.
void run(const char* scorer_name, std::optional<int> batch_size, const char* accum_dtype);

}  // namespace demo
