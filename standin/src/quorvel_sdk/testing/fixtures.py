"""Tiny local model, dataset and recipe for tests, benchmarks and the demo.

Everything is built on this machine, deterministically, with nothing
downloaded: a small random-weight Llama model with a word-level tokenizer
and a chat template, a question/answer ``DatasetDict`` saved to disk, and a
recipe whose preprocessor turns a row into a user/assistant dialogue.

Chat format of the tokenizer (markers are special tokens, newlines are
dropped by the whitespace pre-tokenizer)::

    <|user|>
    what colour is the sky ? <|end|>
    <|assistant|>
    the sky is blue . <|end|>

The response template (what ``detect_response_template`` finds and the
completion-only collator searches for) is ``<|assistant|>``: one special
token, so its id is the same alone and inside a conversation.
"""

import json
import os
import re
import shutil
from typing import Dict, List

# Bumped whenever what gets built changes, so cached builds are not reused by mistake.
FIXTURE_VERSION = "2"
_MARKER = ".quorvel-fixtures.json"

PAD, UNK, BOS, EOS = "<pad>", "<unk>", "<s>", "</s>"
CHAT_MARKERS = ["<|system|>", "<|user|>", "<|assistant|>", "<|end|>"]
SPECIAL_TOKENS = [PAD, UNK, BOS, EOS] + CHAT_MARKERS
RESPONSE_TEMPLATE = "<|assistant|>"
MODEL_MAX_LENGTH = 128

CHAT_TEMPLATE = (
    "{% for message in messages %}"
    "<|{{ message['role'] }}|>\n{{ message['content'] }} <|end|>\n"
    "{% endfor %}"
    "{% if add_generation_prompt %}<|assistant|>\n{% endif %}"
)

PREPROCESSOR_FN = "preprocess"
PREPROCESSOR_CODE = '''from quorvel_sdk.dto.model import ChatMessage, ModelChatInput, Role


def preprocess(row):
    return ModelChatInput(
        messages=[
            ChatMessage(role=Role.USER, content=row["question"]),
            ChatMessage(role=Role.ASSISTANT, content=row["answer"]),
        ],
        images=[],
    )
'''

_COLOURS = [
    ("sky", "blue"), ("grass", "green"), ("sun", "yellow"), ("snow", "white"),
    ("coal", "black"), ("blood", "red"), ("orange", "orange"), ("plum", "purple"),
    ("cloud", "grey"), ("lemon", "yellow"), ("leaf", "green"), ("cherry", "red"),
    ("sea", "blue"), ("milk", "white"), ("night", "black"), ("violet", "purple"),
]
_NUMBERS = [
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight",
    "nine", "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen",
]

# The same split rule as the tokenizer's Whitespace pre-tokenizer.
_WORD_RE = re.compile(r"\w+|[^\w\s]+")


def qa_rows() -> List[Dict[str, str]]:
    """32 deterministic question/answer rows: colour facts, then successors of numbers."""
    rows = [
        {"question": f"what colour is the {thing} ?", "answer": f"the {thing} is {colour} ."}
        for thing, colour in _COLOURS
    ]
    rows += [
        {"question": f"what number comes after {_NUMBERS[n]} ?", "answer": f"{_NUMBERS[n + 1]} comes after {_NUMBERS[n]} ."}
        for n in range(16)
    ]
    return rows


def vocabulary() -> List[str]:
    """Special tokens first (fixed ids 0..7), then every word of the dataset, sorted."""
    words = set()
    for row in qa_rows():
        for text in row.values():
            words.update(_WORD_RE.findall(text))
    return SPECIAL_TOKENS + sorted(words)


def build_tokenizer():
    """The word-level ``PreTrainedTokenizerFast`` with pad/eos/bos and the chat template."""
    from tokenizers import Tokenizer, models, pre_tokenizers, processors
    from transformers import PreTrainedTokenizerFast

    vocab = {token: index for index, token in enumerate(vocabulary())}
    backend = Tokenizer(models.WordLevel(vocab=vocab, unk_token=UNK))
    backend.pre_tokenizer = pre_tokenizers.Whitespace()
    backend.post_processor = processors.TemplateProcessing(
        single=f"{BOS} $A", pair=f"{BOS} $A $B", special_tokens=[(BOS, vocab[BOS])]
    )
    tokenizer = PreTrainedTokenizerFast(
        tokenizer_object=backend,
        bos_token=BOS,
        eos_token=EOS,
        unk_token=UNK,
        pad_token=PAD,
        additional_special_tokens=list(CHAT_MARKERS),
        model_max_length=MODEL_MAX_LENGTH,
        padding_side="right",
        chat_template=CHAT_TEMPLATE,
        # What the Llama model takes: a token_type_ids column would reach generate(),
        # which refuses keywords the model does not use.
        model_input_names=["input_ids", "attention_mask"],
    )
    _check_response_template(tokenizer)
    return tokenizer


def _check_response_template(tokenizer) -> None:
    # The completion-only collator matches the template's ids inside each
    # encoded prompt; a template that tokenises differently in context would
    # silently mask every row.
    alone = tokenizer.encode(RESPONSE_TEMPLATE, add_special_tokens=False)
    dialogue = [{"role": "user", "content": "what colour is the sky ?"}, {"role": "assistant", "content": "the sky is blue ."}]
    ids = tokenizer.encode(tokenizer.apply_chat_template(dialogue, tokenize=False), add_special_tokens=False)
    if not alone or not any(ids[i:i + len(alone)] == alone for i in range(len(ids))):
        raise RuntimeError(f"response template ids {alone} do not occur in an encoded conversation {ids}")


def build_tiny_model(path: str, init_std: float = 0.02, hidden_size: int = 32, intermediate_size: int = 64) -> str:
    """Save a tiny random-weight Llama causal LM and its tokenizer under ``path``.

    ``init_std`` is the standard deviation of the random weights. With the default, as in
    any freshly made Llama, every answer is close to uniform. An adapter trained on this
    model cannot move that far: the output layer stays frozen behind a normalisation, so
    its weights bound how far the logits can spread. A wider one (0.3) lets a short
    adapter training learn the dataset's answers.

    ``hidden_size`` and ``intermediate_size`` are the widths of its linear layers.
    """
    import torch
    from transformers import GenerationConfig, LlamaConfig, LlamaForCausalLM

    tokenizer = build_tokenizer()
    config = LlamaConfig(
        vocab_size=len(tokenizer),
        hidden_size=hidden_size,
        intermediate_size=intermediate_size,
        num_hidden_layers=2,
        num_attention_heads=2,
        num_key_value_heads=2,
        max_position_embeddings=MODEL_MAX_LENGTH,
        pad_token_id=tokenizer.pad_token_id,
        bos_token_id=tokenizer.bos_token_id,
        eos_token_id=tokenizer.eos_token_id,
        tie_word_embeddings=False,
        initializer_range=init_std,
    )
    torch.manual_seed(0)
    model = LlamaForCausalLM(config)
    model.generation_config = GenerationConfig(
        bos_token_id=tokenizer.bos_token_id,
        eos_token_id=tokenizer.eos_token_id,
        pad_token_id=tokenizer.pad_token_id,
        max_new_tokens=8,
    )
    os.makedirs(path, exist_ok=True)
    model.save_pretrained(path, safe_serialization=True)
    tokenizer.save_pretrained(path)
    return path


def build_tiny_dataset(path: str, n_train: int = 24, n_test: int = 8) -> str:
    """Save a ``DatasetDict`` with "train" and "test" question/answer splits under ``path``."""
    from datasets import Dataset, DatasetDict

    rows = qa_rows()
    if n_train + n_test > len(rows):
        raise ValueError(f"at most {len(rows)} rows are available")
    # Interleave the two kinds of question so both splits hold both kinds.
    order = [i for pair in zip(range(16), range(16, 32)) for i in pair]
    picked = [rows[i] for i in order]

    def columns(part):
        return {"question": [r["question"] for r in part], "answer": [r["answer"] for r in part]}

    data = DatasetDict(
        {
            "train": Dataset.from_dict(columns(picked[:n_train])),
            "test": Dataset.from_dict(columns(picked[n_train:n_train + n_test])),
        }
    )
    from datasets.utils import logging as datasets_logging

    # The save's progress bars are noise in test output; restore whatever the caller had.
    bars_were_on = datasets_logging.is_progress_bar_enabled()
    datasets_logging.disable_progress_bar()
    try:
        data.save_to_disk(path)
    finally:
        if bars_were_on:
            datasets_logging.enable_progress_bar()
    return path


def build_recipe(path: str) -> str:
    """Write a recipe directory with ``preprocessor/code.py`` and ``preprocessor/meta.json``."""
    folder = os.path.join(path, "preprocessor")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "code.py"), "w", encoding="utf-8") as stream:
        stream.write(PREPROCESSOR_CODE)
    with open(os.path.join(folder, "meta.json"), "w", encoding="utf-8") as stream:
        json.dump({"fn_name": PREPROCESSOR_FN}, stream)
    return path


def cached_build(root: str, names, marker_name: str, version: str, build) -> Dict[str, str]:
    """``build(paths)`` into root/<name> for each name, unless a build of this version is there.

    Returns the map from each name to its path. The marker is written last, so a build
    interrupted half-way is rebuilt next time.
    """
    paths = {name: os.path.join(root, name) for name in names}
    marker = os.path.join(root, marker_name)
    try:
        with open(marker, "r", encoding="utf-8") as stream:
            if json.load(stream).get("version") == version:
                return paths
    except (OSError, ValueError):
        pass
    for path in paths.values():
        shutil.rmtree(path, ignore_errors=True)
    build(paths)
    with open(marker, "w", encoding="utf-8") as stream:
        json.dump({"version": version}, stream)
    return paths


def build_all(root: str, init_std: float = 0.02, hidden_size: int = 32, intermediate_size: int = 64) -> Dict[str, str]:
    """Build model/, dataset/ and recipe/ under ``root`` (reused when already built).

    ``init_std``, ``hidden_size``, ``intermediate_size``: the model's random weights and
    widths (see ``build_tiny_model``).
    Returns a map with the keys "model", "dataset" and "recipe" to their paths.
    """

    def build(paths):
        build_tiny_model(paths["model"], init_std, hidden_size, intermediate_size)
        build_tiny_dataset(paths["dataset"])
        build_recipe(paths["recipe"])

    # A build with other weights or widths is another build; the defaults keep earlier
    # builds valid.
    version = FIXTURE_VERSION
    if init_std != 0.02:
        version += f", init_std {init_std!r}"
    if (hidden_size, intermediate_size) != (32, 64):
        version += f", widths {hidden_size}/{intermediate_size}"
    return cached_build(root, ("model", "dataset", "recipe"), _MARKER, version, build)
