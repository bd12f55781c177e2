// Dataset preparation: a saved split mapping and a recipe's preprocessing function become
// chat-formatted samples and completion-only batches for text and image-text models.
#include "dataset.hpp"

namespace dataset_mod {
namespace {

void load_state(py::module_ m) {
  // Bound in this order, each one a module attribute that the functions look up when they
  // run; some are bound only because callers of this module import them from here.
  qv::bind_imports(
      m, {
             {"Dataset", "torch.utils.data", "Dataset"},
             {"ModelChatInput", "quorvel_sdk.dto.model", "ModelChatInput"},
             {"DataCollatorForCompletionOnlyLM", "trl", "DataCollatorForCompletionOnlyLM"},
             {"Any", "typing", "Any"},
             {"Dict", "typing", "Dict"},
             {"List", "typing", "List"},
             {"load_from_disk", "datasets", "load_from_disk"},
             {"detect_response_template", "quorvel_sdk.utils.model", "detect_response_template"},
             {"os", "os", nullptr},
             {"json", "json", nullptr},
             {"load_code_from_string", "quorvel_sdk.fast.inspect", "load_code_from_string"},
             {"torch", "torch", nullptr},
             {"print", "rich", "print"},  // markup-aware, in place of the builtin
             {"Role", "quorvel_sdk.dto.model", "Role"},
             {"Qwen2_5_VLProcessor", "transformers", "Qwen2_5_VLProcessor"},
             {"Qwen2_5_VLForConditionalGeneration", "transformers",
              "Qwen2_5_VLForConditionalGeneration"},
             {"np", "numpy", nullptr},
             {"warnings", "warnings", nullptr},
         });
  load_encoders();
  load_collator();
}

}  // namespace
}  // namespace dataset_mod

PYBIND11_MODULE(dataset, m) {
  using namespace dataset_mod;
  qv::bind_module(m);
  load_state(m);
  qv::def(m, {load_dataset_entry, default_encoder_entry, default_image_encoder_entry,
              qwen_vl_encoder_entry, get_encoder_entry});
  keep_collator_class(
      qv::ClassBuilder(m, "QuorvelDataCollator",
                       py::make_tuple(qv::global("DataCollatorForCompletionOnlyLM")))
          .def(collator_init_entry)
          .def(torch_call_entry)
          .finish());
  qv::def(m, {detect_processor_type_entry});
  qv::ClassBuilder(m, "QuorvelDataset", py::make_tuple(qv::global("Dataset")))
      .def(dataset_init_entry)
      .def(dataset_len_entry)
      .def(add_image_placeholder_entry)
      .def(format_messages_entry)
      .def(dataset_getitem_entry)
      .def(get_sample_by_index_entry)
      .finish();
}
