// Internal declarations of the dataset-preparation module: each topic's source defines
// its entry points in the module, in the order the module namespace lists them.
#pragma once

#include <quorvel/core.hpp>

namespace dataset_mod {

// loading.cpp
void define_loading(py::module_& m);

// encoders.cpp: the three encoders and get_encoder; detect_processor_type separately,
// after the collator, where the module namespace lists it.
void define_encoders(py::module_& m);
void define_detect_processor_type(py::module_& m);

// collator.cpp
void define_collator(py::module_& m);

// samples.cpp
void define_samples(py::module_& m);

// images.cpp: QuorvelDataset.add_image_placeholder
py::object add_image_placeholder(py::object self, py::object messages, py::object images);

// f"{value}" for the collator; the other topics call qv::text_of directly.
inline py::object formatted(py::handle value) { return qv::text_of(value); }

}  // namespace dataset_mod
