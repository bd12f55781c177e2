"""Batch encoders: processor kinds, encoder choice, the one tokenizer/processor call per
batch, the squeeze rule and the assertion texts."""

import subprocess
import sys

import pytest
import torch

from dataset_support import TinyImageProcessor, TinyQwenProcessor, image
from quorvel_sdk.fast.train import dataset as ds
from quorvel_sdk.testing.fixtures import build_tokenizer


@pytest.fixture(scope="module")
def tokenizer():
    return build_tokenizer()


class Recorder:
    """A processor that returns a preset map and records its calls."""

    def __init__(self, result=None):
        self.result = result if result is not None else {"input_ids": torch.zeros((1, 1), dtype=torch.long)}
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


@pytest.mark.parametrize(
    "processor, kind, encoder",
    [
        (None, "default", "default_encoder"),
        ("qwen", "qwen2_5_vl", "qwen_vl_encoder"),
        ("plain", "default", "default_image_encoder"),
        ("", "default", "default_image_encoder"),  # false but not None: still a processor
    ],
)
def test_processor_kind_and_encoder_choice(tokenizer, processor, kind, encoder):
    processor = {"qwen": TinyQwenProcessor(tokenizer), "plain": TinyImageProcessor(tokenizer)}.get(processor, processor)
    assert ds.detect_processor_type(processor) == kind
    assert ds.get_encoder(processor, tokenizer) is getattr(ds, encoder)


def test_get_encoder_looks_encoders_up_when_called(monkeypatch, tokenizer):
    replacement = lambda tokenizer, processor, values: {}  # noqa: E731
    monkeypatch.setattr(ds, "default_encoder", replacement)
    assert ds.get_encoder(None, tokenizer) is replacement
    monkeypatch.setattr(ds, "Qwen2_5_VLProcessor", TinyImageProcessor)
    assert ds.get_encoder(TinyImageProcessor(tokenizer), None) is ds.qwen_vl_encoder
    assert ds.detect_processor_type(TinyImageProcessor(tokenizer)) == "qwen2_5_vl"


def test_default_encoder_pads_to_longest_and_ignores_images(tokenizer):
    values = {"prompt": ["what colour is the sky ?", "sky"], "images": [[object()], []]}
    batch = ds.default_encoder(tokenizer, None, values)
    assert batch["input_ids"].tolist() == [tokenizer(p)["input_ids"] for p in ["what colour is the sky ?"]] + [
        tokenizer("sky")["input_ids"] + [tokenizer.pad_token_id] * 5
    ]
    assert batch["attention_mask"].tolist()[1] == [1, 1, 0, 0, 0, 0, 0]
    long_prompt = " ".join(["sky"] * 500)
    assert ds.default_encoder(tokenizer, None, {"prompt": [long_prompt]})["input_ids"].shape == (1, tokenizer.model_max_length)


@pytest.mark.parametrize("encoder", [ds.default_image_encoder, ds.qwen_vl_encoder])
def test_image_encoders_call_processor_once_with_flat_images(tokenizer, encoder):
    a, b = image("red"), image("blue")
    processor = Recorder()
    values = {"prompt": ["p1", "p2", "p3"], "images": [[a, None], [], [b]], "extra": [1, 2, 3]}
    assert encoder(tokenizer, processor, values) is processor.result
    assert len(processor.calls) == 1
    args, kwargs = processor.calls[0]
    assert args == ()
    assert list(kwargs) == ["text", "images", "return_tensors", "max_length", "truncation", "padding"]
    assert kwargs["text"] is values["prompt"]
    assert kwargs["images"] == [a, b] and all(x is y for x, y in zip(kwargs["images"], [a, b]))
    assert (kwargs["return_tensors"], kwargs["max_length"], kwargs["truncation"], kwargs["padding"]) == ("pt", 128, True, True)
    encoder(tokenizer, processor, {"prompt": ["p", "q"], "images": [[], []]})
    assert processor.calls[1][1]["images"] == []


@pytest.mark.parametrize(
    "encoder, processor, expected",
    [
        (ds.default_encoder, None, ["values[prompt]", "model_max_length", "call"]),
        (ds.default_image_encoder, Recorder(), ["values[images]", "values[prompt]", "model_max_length"]),
        (ds.qwen_vl_encoder, Recorder(), ["values[images]", "values[prompt]", "model_max_length"]),
    ],
)
def test_arguments_are_evaluated_in_pythons_order(encoder, processor, expected):
    log = []

    class Values(dict):
        def __getitem__(self, key):
            log.append(f"values[{key}]")
            return super().__getitem__(key)

    class Tokenizer:
        @property
        def model_max_length(self):
            log.append("model_max_length")
            return 8

        def __call__(self, prompts, **kwargs):
            log.append("call")
            return {"input_ids": torch.zeros((1, 1))}

    encoder(Tokenizer(), processor, Values(prompt=["p"], images=[[]]))
    assert log == expected


@pytest.mark.parametrize(
    "pixels, sizes, pixels_after, sizes_after",
    [
        ((1, 2, 3, 8, 8, 3), (1, 2, 2), (2, 3, 8, 8, 3), (2, 2)),
        ((1, 3, 8, 8, 3), (1, 2, 2), (1, 3, 8, 8, 3), (1, 2, 2)),  # five dimensions: left alone
        ((2, 2, 3, 8, 8, 3), (2, 2, 2), (2, 2, 3, 8, 8, 3), (2, 2, 2)),  # dimension 0 is not 1
    ],
)
def test_default_image_encoder_squeeze_rule(tokenizer, pixels, sizes, pixels_after, sizes_after):
    def result():
        return {"input_ids": torch.zeros((1, 2)), "pixel_values": torch.zeros(pixels), "image_sizes": torch.zeros(sizes)}

    out = ds.default_image_encoder(tokenizer, Recorder(result()), {"prompt": ["p"], "images": [[]]})
    assert tuple(out["pixel_values"].shape) == pixels_after and tuple(out["image_sizes"].shape) == sizes_after
    untouched = result()
    assert ds.qwen_vl_encoder(tokenizer, Recorder(untouched), {"prompt": ["p"], "images": [[]]}) is untouched
    assert tuple(untouched["pixel_values"].shape) == pixels


def test_squeeze_without_image_sizes_fails_after_replacing_pixels(tokenizer):
    inputs = {"input_ids": torch.zeros((1, 2)), "pixel_values": torch.zeros((1, 1, 1, 1, 1, 1))}
    with pytest.raises(KeyError, match="image_sizes"):
        ds.default_image_encoder(tokenizer, Recorder(inputs), {"prompt": ["p"], "images": [[]]})
    assert inputs["pixel_values"].dim() == 5


class Named:
    def __str__(self):
        return "<named processor>"


@pytest.mark.parametrize(
    "encoder, processor, values, message",
    [
        (ds.default_encoder, Named(), {"prompt": ["p"]}, "Processor is not supported for default encoder: <named processor>"),
        (ds.default_encoder, None, {"images": []}, "Prompts are not found in the values: {'images': []}"),
        (ds.default_image_encoder, None, {"prompt": [], "images": []}, "Processor is required for default image encoder"),
        (ds.qwen_vl_encoder, None, {"prompt": [], "images": []}, "Processor is required for qwen vl encoder"),
        (ds.default_image_encoder, "proc", {}, "Images are not found in the values: {}"),
        (ds.qwen_vl_encoder, "proc", {"images": [[]]}, "Prompts are not found in the values: {'images': [[]]}"),
    ],
)
def test_assertion_texts(encoder, processor, values, message):
    class NeverCalled:
        model_max_length = 8

        def __call__(self, *args, **kwargs):
            raise AssertionError("the tokenizer must not be called")

    with pytest.raises(AssertionError) as caught:
        encoder(NeverCalled(), processor, values)
    assert str(caught.value) == message


def test_checks_are_skipped_when_assertions_are_off():
    code = """
import torch
from quorvel_sdk.fast.train import dataset as ds
class Tok:
    model_max_length = 4
    def __call__(self, prompts, **kw):
        return {"input_ids": torch.zeros((len(prompts), 1))}
print(ds.default_encoder(Tok(), "a processor", {"prompt": ["p"]})["input_ids"].shape[0])
try:
    ds.default_image_encoder(Tok(), "a processor", {})
except KeyError as e:
    print("KeyError", e)
"""
    out = subprocess.run([sys.executable, "-O", "-W", "ignore", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split("\n")[:2] == ["1", "KeyError 'images'"]
