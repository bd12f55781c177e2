"""Stand-ins shared by the dataset-preparation tests.

No real image-text processor can be built on this machine (its image processors need
torchvision, which cannot be installed beside this torch), so the image-text paths run on
two small processors of our own that follow the interface the module relies on: a call
with ``text=``/``images=`` returning a map of tensors, and ``apply_chat_template``. One is
a plain object (the "default" family), the other a subclass of transformers'
``Qwen2_5_VLProcessor`` (the class the module tests for).
"""

import numpy as np
import torch
from PIL import Image
from transformers import Qwen2_5_VLProcessor

from quorvel_sdk.testing.fixtures import PREPROCESSOR_CODE


def image(colour, size=(2, 3)):
    return Image.new("RGB", size, colour)


def pixel_values(images):
    """One (3, H, W) float tensor per image, stacked: what the stand-in processors return."""
    if not images:
        return torch.zeros((0, 3, 1, 1))
    return torch.stack([torch.from_numpy(np.asarray(im, dtype=np.float32)).permute(2, 0, 1) for im in images])


class _ProcessorCalls:
    """Encodes text with a real tokenizer and images into pixel tensors; records calls."""

    def __init__(self, tokenizer):
        self.tokenizer = tokenizer
        self.calls = []

    def __call__(self, text=None, images=None, **kwargs):
        self.calls.append({"text": text, "images": images, **kwargs})
        keep = {k: kwargs[k] for k in ("return_tensors", "max_length", "truncation", "padding") if k in kwargs}
        batch = self.tokenizer(text, **keep)
        batch["pixel_values"] = pixel_values(images or [])
        batch["image_sizes"] = torch.tensor([[im.height, im.width] for im in images or []], dtype=torch.long).reshape(-1, 2)
        return batch


class TinyImageProcessor(_ProcessorCalls):
    """An image-text processor of the default family (placeholder lines for images)."""


class TinyQwenProcessor(_ProcessorCalls, Qwen2_5_VLProcessor):
    """A processor of the class that takes images as content parts of the chat messages.

    It renders its own chat template: "[image]" per image part, then the text.
    """

    def __init__(self, tokenizer):  # no image processor needed (nor available here)
        _ProcessorCalls.__init__(self, tokenizer)
        self.template_calls = []

    def apply_chat_template(self, messages, **kwargs):
        self.template_calls.append((messages, kwargs))
        out = []
        for message in messages:
            content = message["content"]
            if isinstance(content, list):
                content = " ".join("[image]" if part["type"] == "image" else part["text"] for part in content)
            out.append(f"<|{message['role']}|>\n{content} <|end|>\n")
        return "".join(out)

    def __repr__(self):
        return "TinyQwenProcessor()"


# The fixture recipe's own preprocessing function, defined in this module so that it
# pickles by name (one compiled from a recipe lives in no importable module).
exec(compile(PREPROCESSOR_CODE, "<fixture recipe>", "exec"), globals())
qa_preprocess = preprocess  # noqa: F821


IMAGE_RECIPE_CODE = '''from PIL import Image

from quorvel_sdk.dto.model import ChatMessage, ModelChatInput, Role


def preprocess_with_images(row):
    colour = (len(row["question"]) % 256, 10, 20)
    return ModelChatInput(
        messages=[
            ChatMessage(role=Role.USER, content=row["question"]),
            ChatMessage(role=Role.ASSISTANT, content=row["answer"]),
        ],
        images=[Image.new("RGB", (2, 2), colour), Image.new("RGB", (2, 2), (0, 0, 0))],
    )
'''


def write_recipe(root, code, meta):
    """A recipe directory with preprocessor/code.py and a meta.json holding `meta` (raw text or JSON value)."""
    import json
    import os

    folder = os.path.join(str(root), "preprocessor")
    os.makedirs(folder, exist_ok=True)
    if code is not None:
        with open(os.path.join(folder, "code.py"), "w") as stream:
            stream.write(code)
    if meta is not None:
        with open(os.path.join(folder, "meta.json"), "w") as stream:
            stream.write(meta if isinstance(meta, str) else json.dumps(meta))
    return str(root)
