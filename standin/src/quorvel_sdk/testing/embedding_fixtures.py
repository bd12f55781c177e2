"""Tiny local embedding models and a shift-detection recipe for tests and benchmarks.

Everything is built on this machine with random weights and nothing downloaded:

- a text model: a one-layer BERT with a word-level tokenizer from the ``tokenizers``
  library and mean pooling, saved as a sentence-transformers model and exported to ONNX
  (``onnx/model.onnx``), so ``SentenceTransformer(path, backend="onnx")`` loads it
  without exporting again;
- an image model: a one-layer ViT over 16x16 pixels with its image processor and mean
  pooling, saved and exported the same way. It stands in for a CLIP-like image encoder:
  sentence-transformers embeds a PIL image with it exactly as it would with one;
- a recipe directory holding the shift-detection distribution files that a served model's
  recipe carries: ``data/distribution/test_config.json`` naming the two models by their
  local paths, and ``train/embeddings.npz`` and ``test/embeddings.npz`` with text and
  image reference embeddings (and the training roles).

Both models give 16-dimensional float32 vectors.
"""

import base64
import io
import json
import os
import shutil
from typing import Dict

from quorvel_sdk.testing.fixtures import cached_build

FIXTURE_VERSION = "1"
_MARKER = ".quorvel-embedding-fixtures.json"

EMBEDDING_DIM = 16
SPECIAL = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
WORDS = (
    "query : passage hello world what colour is the sky sea grass blue green ? . "
    "describe this picture please a red square image of"
).split()
TEXT_PREFIX = "query: "


def build_text_model(path: str) -> str:
    """Save the tiny text model under ``path``, with its ONNX export."""
    import torch
    from sentence_transformers import SentenceTransformer
    from sentence_transformers.sentence_transformer.modules import Pooling, Transformer
    from tokenizers import Tokenizer, models, normalizers, pre_tokenizers
    from transformers import BertConfig, BertModel, PreTrainedTokenizerFast

    vocab = {token: index for index, token in enumerate(SPECIAL + WORDS)}
    backend = Tokenizer(models.WordLevel(vocab=vocab, unk_token="[UNK]"))
    backend.normalizer = normalizers.Lowercase()
    backend.pre_tokenizer = pre_tokenizers.Whitespace()
    tokenizer = PreTrainedTokenizerFast(
        tokenizer_object=backend,
        unk_token="[UNK]",
        pad_token="[PAD]",
        cls_token="[CLS]",
        sep_token="[SEP]",
        mask_token="[MASK]",
        model_max_length=64,
    )
    torch.manual_seed(0)
    config = BertConfig(
        vocab_size=len(vocab),
        hidden_size=EMBEDDING_DIM,
        num_hidden_layers=1,
        num_attention_heads=2,
        intermediate_size=32,
        max_position_embeddings=64,
    )
    raw = path + ".hf"
    BertModel(config).save_pretrained(raw)
    tokenizer.save_pretrained(raw)
    transformer = Transformer(raw, max_seq_length=64)
    _save_with_onnx([transformer, Pooling(EMBEDDING_DIM, "mean")], path)
    shutil.rmtree(raw, ignore_errors=True)
    return path


def build_image_model(path: str) -> str:
    """Save the tiny image model under ``path``, with its ONNX export."""
    import torch
    from sentence_transformers.sentence_transformer.modules import Pooling, Transformer
    from transformers import ViTConfig, ViTImageProcessor, ViTModel

    torch.manual_seed(1)
    config = ViTConfig(
        image_size=16,
        patch_size=8,
        num_channels=3,
        hidden_size=EMBEDDING_DIM,
        num_hidden_layers=1,
        num_attention_heads=2,
        intermediate_size=32,
    )
    raw = path + ".hf"
    ViTModel(config).save_pretrained(raw)
    ViTImageProcessor(size={"height": 16, "width": 16}).save_pretrained(raw)
    transformer = Transformer(raw)
    _save_with_onnx([transformer, Pooling(EMBEDDING_DIM, "mean")], path)
    shutil.rmtree(raw, ignore_errors=True)
    return path


def _save_with_onnx(modules, path: str) -> None:
    from sentence_transformers import SentenceTransformer

    SentenceTransformer(modules=modules).save(path, create_model_card=False)
    # Loading with the ONNX backend exports the graph when the folder has none; saving
    # the loaded model keeps the export, so later loads find it.
    SentenceTransformer(path, backend="onnx").save(path, create_model_card=False)
    if not os.path.isfile(os.path.join(path, "onnx", "model.onnx")):
        raise RuntimeError(f"no ONNX export was written under {path}")


def write_recipe(
    path: str,
    config: Dict[str, object],
    train: Dict[str, object] = None,
    test: Dict[str, object] = None,
) -> str:
    """Write the distribution files of a recipe: a configuration map and the arrays of the
    two archives (an archive given as None is not written)."""
    import numpy as np

    base = os.path.join(path, "data", "distribution")
    os.makedirs(base, exist_ok=True)
    if config is not None:
        with open(os.path.join(base, "test_config.json"), "w", encoding="utf-8") as stream:
            json.dump(config, stream)
    for split, arrays in (("train", train), ("test", test)):
        if arrays is None:
            continue
        os.makedirs(os.path.join(base, split), exist_ok=True)
        np.savez(os.path.join(base, split, "embeddings.npz"), **arrays)
    return path


def reference_arrays(n_train: int = 6, n_test: int = 4, seed: int = 0):
    """Training and test archive contents with both modalities."""
    import numpy as np

    rng = np.random.default_rng(seed)
    train = {
        "text_embeddings": rng.standard_normal((n_train, EMBEDDING_DIM)).astype(np.float32),
        "text_roles": np.array(["user", "assistant"] * (n_train // 2)),
        "image_embeddings": rng.standard_normal((2, EMBEDDING_DIM)).astype(np.float32),
        "image_roles": np.array(["user", "user"]),
    }
    test = {
        "text_embeddings": rng.standard_normal((n_test, EMBEDDING_DIM)).astype(np.float32),
        "image_embeddings": rng.standard_normal((1, EMBEDDING_DIM)).astype(np.float32),
    }
    return train, test


def build_all(root: str) -> Dict[str, str]:
    """Build text_model/, image_model/ and recipe/ under ``root`` (reused when built).

    Returns a map with the keys "text_model", "image_model" and "recipe" to their paths.
    """

    def build(paths):
        build_text_model(paths["text_model"])
        build_image_model(paths["image_model"])
        train, test = reference_arrays()
        config = {
            "embeddings": {
                "text_model_name": paths["text_model"],
                "image_model_name": paths["image_model"],
                "text_prefix": TEXT_PREFIX,
            }
        }
        write_recipe(paths["recipe"], config, train, test)

    return cached_build(root, ("text_model", "image_model", "recipe"), _MARKER, FIXTURE_VERSION, build)


def png_bytes(size=(20, 12), colour=(200, 30, 40)) -> bytes:
    """A small solid-colour PNG file."""
    from PIL import Image

    buffer = io.BytesIO()
    Image.new("RGB", size, colour).save(buffer, format="PNG")
    return buffer.getvalue()


def png_data_url(size=(20, 12), colour=(200, 30, 40)) -> str:
    """The PNG as an inline "data:image/png;base64," URL, as chat clients send images."""
    return "data:image/png;base64," + base64.b64encode(png_bytes(size, colour)).decode("ascii")
