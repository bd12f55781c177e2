// Dataset preparation: a saved split mapping and a recipe's preprocessing function become
// chat-formatted samples and completion-only batches for text and image-text models.
#include "dataset.hpp"

PYBIND11_MODULE(dataset, m) {
  qv::bind_module(m);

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

  dataset_mod::define_loading(m);
  dataset_mod::define_encoders(m);
  dataset_mod::define_collator(m);
  dataset_mod::define_detect_processor_type(m);
  dataset_mod::define_samples(m);
}
