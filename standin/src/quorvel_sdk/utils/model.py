"""Stand-in for the kit's model loaders (not the real kit).

Models are loaded from local directories only: nothing is downloaded
(``local_files_only``), which is also what ``HF_HUB_OFFLINE=1`` enforces.

4-bit loading needs CUDA (bitsandbytes has no CPU kernels for it here). When
a ``BitsAndBytesConfig`` is passed on a machine without CUDA, the model is
loaded unquantised in the requested dtype and a single warning says so for
the whole process.
"""

import os
import threading
import warnings
from dataclasses import dataclass
from typing import Any, Optional

_PROCESSOR_FILES = ("preprocessor_config.json", "processor_config.json")
_PROBE_TEXT = "QUORVELPROBEUSER"
_PROBE_ANSWER = "QUORVELPROBEANSWER"

_quantization_notice_lock = threading.Lock()
_quantization_notice_given = False


@dataclass
class LoadedModel:
    """A loaded model with its tokenizer and, for image-text models, its processor.

    ``processor`` is None for text-only models; when present it carries its
    own ``tokenizer``.
    """

    model: Any
    tokenizer: Any
    processor: Any = None


def _auto_model_class(config: Any) -> Any:
    import transformers

    if getattr(config, "vision_config", None) is not None:
        return transformers.AutoModelForImageTextToText
    return transformers.AutoModelForCausalLM


def _has_processor(model_path: str) -> bool:
    return any(os.path.isfile(os.path.join(model_path, name)) for name in _PROCESSOR_FILES)


def _load_tokenizer_and_processor(model_path: str) -> tuple:
    from transformers import AutoProcessor, AutoTokenizer

    processor = None
    if _has_processor(model_path):
        processor = AutoProcessor.from_pretrained(model_path, local_files_only=True)
        tokenizer = processor.tokenizer
    else:
        tokenizer = AutoTokenizer.from_pretrained(model_path, local_files_only=True)
    if tokenizer.pad_token is None and tokenizer.eos_token is not None:
        tokenizer.pad_token = tokenizer.eos_token
    return tokenizer, processor


def _quantization_usable(bnb_config: Any) -> bool:
    """True when the 4-bit request can be honoured; warns once per process otherwise."""
    global _quantization_notice_given
    if bnb_config is None:
        return False
    import torch

    if torch.cuda.is_available():
        return True
    with _quantization_notice_lock:
        if not _quantization_notice_given:
            _quantization_notice_given = True
            warnings.warn(
                "4-bit loading requested but no CUDA device is available; "
                "loading the model unquantised instead.",
                UserWarning,
                stacklevel=4,
            )
    return False


def _load_base(model_path: str, bnb_config: Any, dtype: Any) -> Any:
    import torch
    from transformers import AutoConfig

    config = AutoConfig.from_pretrained(model_path, local_files_only=True)
    kwargs = {"local_files_only": True, "dtype": dtype if dtype is not None else torch.float32}
    if _quantization_usable(bnb_config):
        kwargs["quantization_config"] = bnb_config
        kwargs["device_map"] = "auto"
    return _auto_model_class(config).from_pretrained(model_path, **kwargs), "quantization_config" in kwargs


def load_empty_model(model_path: str) -> Any:
    """The model's module tree with weights on the meta device (no memory, no file reads).

    Its dotted module paths are those of the model that ``load_model``
    returns for the same path without a LoRA configuration.
    """
    import torch
    from transformers import AutoConfig

    config = AutoConfig.from_pretrained(model_path, local_files_only=True)
    with torch.device("meta"):
        return _auto_model_class(config).from_config(config)


def load_model(
    model_path: str,
    peft_config: Any = None,
    bnb_config: Any = None,
    dtype: Any = None,
) -> LoadedModel:
    """Load a model, its tokenizer and processor; wrap it with PEFT when ``peft_config`` is given.

    With a LoRA configuration the returned ``model`` is a PEFT model whose
    ``save_pretrained`` writes the adapter only.
    """
    tokenizer, processor = _load_tokenizer_and_processor(model_path)
    model, quantized = _load_base(model_path, bnb_config, dtype)
    if peft_config is not None:
        from peft import get_peft_model, prepare_model_for_kbit_training

        if quantized:
            model = prepare_model_for_kbit_training(model)
        model = get_peft_model(model, peft_config)
    return LoadedModel(model=model, tokenizer=tokenizer, processor=processor)


def load_model_for_training(
    model_path: str,
    peft_config: Any = None,
    bnb_config: Any = None,
    dtype: Any = None,
) -> LoadedModel:
    """``load_model`` with the model in training mode and the generation cache off."""
    loaded = load_model(model_path, peft_config, bnb_config, dtype=dtype)
    loaded.model.train()
    config = getattr(loaded.model, "config", None)
    if config is not None and hasattr(config, "use_cache"):
        config.use_cache = False
    return loaded


def load_model_for_evaluation(
    model_path: str,
    adapter_path: Optional[str] = None,
    bnb_config: Any = None,
    dtype: Any = None,
) -> LoadedModel:
    """Load the base model with a saved adapter applied, in evaluation mode.

    The tokenizer pads on the left, as batched generation with a decoder-only
    model requires (the prompt must end right where generation starts).
    """
    tokenizer, processor = _load_tokenizer_and_processor(model_path)
    model, _ = _load_base(model_path, bnb_config, dtype)
    if adapter_path:
        from peft import PeftModel

        model = PeftModel.from_pretrained(model, adapter_path, local_files_only=True)
    model.eval()
    tokenizer.padding_side = "left"
    return LoadedModel(model=model, tokenizer=tokenizer, processor=processor)


def detect_response_template(tokenizer: Any) -> str:
    """The text that opens the assistant's turn in a prompt rendered by ``tokenizer``.

    It is taken from the chat template itself: first as the generation
    prompt (what ``add_generation_prompt=True`` appends to a user turn),
    else as the text between a user turn and an assistant answer. Surrounding
    whitespace is stripped because tokenizers often merge it with the
    neighbouring text, and the completion-only collator needs ids that occur
    unchanged inside a conversation. Raises ``ValueError`` when the template
    shows no assistant header.
    """
    user = [{"role": "user", "content": _PROBE_TEXT}]
    prompt = tokenizer.apply_chat_template(user, tokenize=False, add_generation_prompt=False)
    with_generation = tokenizer.apply_chat_template(user, tokenize=False, add_generation_prompt=True)
    if with_generation.startswith(prompt) and with_generation[len(prompt):].strip():
        return with_generation[len(prompt):].strip()

    dialogue = user + [{"role": "assistant", "content": _PROBE_ANSWER}]
    full = tokenizer.apply_chat_template(dialogue, tokenize=False, add_generation_prompt=False)
    if full.startswith(prompt) and _PROBE_ANSWER in full[len(prompt):]:
        header = full[len(prompt):full.index(_PROBE_ANSWER, len(prompt))].strip()
        if header:
            return header
    raise ValueError("could not detect the response template from the tokenizer's chat template")
