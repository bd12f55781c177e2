// Internal declarations of the dataset-preparation module: each topic's source declares its
// entry points beside their implementations, and the module init lists them in the order
// the module namespace shows them.
#pragma once

#include <quorvel/core.hpp>

namespace dataset_mod {

// loading.cpp
extern const qv::Entry load_dataset_entry;

// encoders.cpp: the three encoders, get_encoder and detect_processor_type.
extern const qv::Entry default_encoder_entry;
extern const qv::Entry default_image_encoder_entry;
extern const qv::Entry qwen_vl_encoder_entry;
extern const qv::Entry get_encoder_entry;
extern const qv::Entry detect_processor_type_entry;
// Settles, as the module loads, whether the encoders' checks run (not under python -O).
void load_encoders();

// collator.cpp: QuorvelDataCollator's methods.
extern const qv::Entry collator_init_entry;
extern const qv::Entry torch_call_entry;
// Takes torch and its int64 for the native masking; part of the module's load.
void load_collator();
// Keeps the class made from the entries above, for super() in its __init__.
void keep_collator_class(py::object cls);

// samples.cpp: QuorvelDataset's methods, but for add_image_placeholder (images.cpp).
extern const qv::Entry dataset_init_entry;
extern const qv::Entry dataset_len_entry;
extern const qv::Entry add_image_placeholder_entry;
extern const qv::Entry format_messages_entry;
extern const qv::Entry dataset_getitem_entry;
extern const qv::Entry get_sample_by_index_entry;

// f"{value}" for the collator; the other topics call qv::text_of directly.
inline py::object formatted(py::handle value) { return qv::text_of(value); }

}  // namespace dataset_mod
