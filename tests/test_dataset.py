"""Dataset loading from a recipe and a saved dataset, the module's load-time names, and
the results used the way their callers use them: data loaders (with worker processes),
pickling, and image-text batches."""

import inspect
import json
import os
import pickle
import subprocess
import sys
import warnings

import pytest
import torch
from datasets import Dataset, DatasetDict
from torch.utils.data import DataLoader
from transformers import AutoTokenizer

from dataset_support import IMAGE_RECIPE_CODE, TinyImageProcessor, TinyQwenProcessor, qa_preprocess, write_recipe
from quorvel_sdk.fast.train import dataset as ds
from quorvel_sdk.testing.fixtures import PREPROCESSOR_CODE

M = -100


@pytest.fixture(scope="module")
def tokenizer(tiny_model_path):
    return AutoTokenizer.from_pretrained(tiny_model_path)


@pytest.fixture(autouse=True)
def quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        yield


def saved(tmp_path, n_test, extra=False):
    rows = {"question": ["what colour is the sky ?"] * n_test, "answer": ["the sky is blue ."] * n_test}
    splits = {"train": Dataset.from_dict({k: v[:2] for k, v in rows.items()}), "test": Dataset.from_dict(rows)}
    if extra:
        splits["validation"] = Dataset.from_dict(rows)
    path = str(tmp_path / "saved")
    DatasetDict(splits).save_to_disk(path)
    return path


# ---------------------------------------------------------------- load_dataset


def test_load_dataset_on_the_fixtures(tiny_dataset_path, tokenizer, recipe_path):
    result = ds.load_dataset(tiny_dataset_path, tokenizer, recipe_path)
    assert type(result) is tuple and len(result) == 3
    train, test, collator = result
    assert (type(train), type(test), type(collator)) == (ds.QuorvelDataset, ds.QuorvelDataset, ds.QuorvelDataCollator)
    assert (len(train), len(test)) == (24, 8) and train.preprocessor is test.preprocessor
    assert train.tokenizer is test.tokenizer is collator.tokenizer is tokenizer
    assert collator.response_template == "<|assistant|>" and collator.processor is None
    assert train[0]["prompt"] == "<|user|>\nwhat colour is the sky ? <|end|>\n<|assistant|>\nthe sky is blue . <|end|>\n</s>"
    batch = collator([train[0], train[1]])
    assert set(batch) >= {"input_ids", "attention_mask", "labels"}
    answer = tokenizer("the sky is blue . <|end|>", add_special_tokens=False)["input_ids"]
    assert batch["labels"][0].tolist() == [M] * 10 + answer + [tokenizer.eos_token_id]


def test_evaluation_call_with_six_positional_arguments(tiny_dataset_path, tokenizer, recipe_path):
    train, test, collator = ds.load_dataset(tiny_dataset_path, tokenizer, recipe_path, None, 3, True)
    assert (len(train), len(test)) == (24, 3) and train.eval_mode is True and test.eval_mode is True
    batch = collator([test[i] for i in range(3)])
    assert batch["labels"][:, 0].tolist() == [0, 1, 2]
    messages, length = test.get_sample_by_index(2)
    assert messages[-1]["role"] == "assistant" and length == batch["attention_mask"][2].sum().item()


@pytest.mark.parametrize("cap, n_test, expected", [(1000, 1500, 1000), (None, 1500, 1500), (2, 5, 2)])
def test_test_cap_and_third_split(tmp_path, tokenizer, recipe_path, cap, n_test, expected):
    train, test, _ = ds.load_dataset(saved(tmp_path, n_test, extra=True), tokenizer, recipe_path, max_eval_samples=cap)
    assert (len(train), len(test)) == (2, expected)


def test_names_are_looked_up_when_called(monkeypatch, tmp_path, tokenizer):
    calls = []
    record = lambda name, result=None: lambda *a, **k: calls.append((name, a, k)) or result  # noqa: E731
    recipe = write_recipe(tmp_path / "recipe", "code text", {"fn_name": "f", "version": 2})
    monkeypatch.setattr(ds, "load_code_from_string", record("compile", "fn"))
    monkeypatch.setattr(ds, "load_from_disk", record("load", {"train": "TR", "test": "TE"}))
    monkeypatch.setattr(ds, "QuorvelDataset", record("dataset", "DS"))
    monkeypatch.setattr(ds, "detect_response_template", record("template", "T"))
    monkeypatch.setattr(ds, "QuorvelDataCollator", record("collator", "C"))
    assert ds.load_dataset("data", tokenizer, recipe, processor="P", max_eval_samples=7, eval_mode="E") == ("DS", "DS", "C")
    assert calls == [
        ("compile", ("code text", "f"), {}),
        ("load", ("data",), {}),
        ("dataset", ("TR", tokenizer, "fn"), {"processor": "P", "eval_mode": "E"}),
        ("dataset", ("TE", tokenizer, "fn"), {"processor": "P", "is_test": True, "max_eval_samples": 7, "eval_mode": "E"}),
        ("template", (tokenizer,), {}),
        ("collator", (), {"tokenizer": tokenizer, "response_template": "T", "processor": "P"}),
    ]


@pytest.mark.parametrize(
    "code, meta, error, match",
    [
        (None, {"fn_name": "preprocess"}, FileNotFoundError, "code.py"),
        (PREPROCESSOR_CODE, None, FileNotFoundError, "meta.json"),
        (PREPROCESSOR_CODE, "{not json", json.JSONDecodeError, None),
        (PREPROCESSOR_CODE, ["preprocess"], TypeError, None),
        (PREPROCESSOR_CODE, {"name": "preprocess"}, KeyError, "fn_name"),
        (PREPROCESSOR_CODE, {"fn_name": 3}, TypeError, "Argument 'function_name' has incorrect type \\(expected str, got int\\)"),
        ("def preprocess(row:\n", {"fn_name": "preprocess"}, SyntaxError, "Failed to parse source code"),
        (PREPROCESSOR_CODE, {"fn_name": "other"}, ValueError, "Function 'other' not found in source code."),
    ],
)
def test_recipe_errors_come_before_the_dataset(tmp_path, tokenizer, code, meta, error, match):
    recipe = write_recipe(tmp_path / "recipe", code, meta)
    with pytest.raises(error, match=match):
        ds.load_dataset(str(tmp_path / "no-such-dataset"), tokenizer, recipe)


def test_dataset_errors(monkeypatch, tmp_path, tokenizer, recipe_path):
    with pytest.raises(FileNotFoundError):
        ds.load_dataset(str(tmp_path / "missing"), tokenizer, recipe_path)
    built = []
    original = ds.QuorvelDataset
    monkeypatch.setattr(ds, "QuorvelDataset", lambda *a, **k: built.append(a[0]) or original(*a, **k))
    path = str(tmp_path / "train-only")
    DatasetDict({"train": Dataset.from_dict({"question": ["q"], "answer": ["a"]})}).save_to_disk(path)
    with pytest.raises(KeyError, match="test"):
        ds.load_dataset(path, tokenizer, recipe_path)
    assert len(built) == 1  # the training dataset was built before "test" was looked for


# ---------------------------------------------------------------- the module


def test_module_names_in_load_order():
    names = [n for n in vars(ds) if not n.startswith("__")]
    assert names == [
        "Dataset", "ModelChatInput", "DataCollatorForCompletionOnlyLM", "Any", "Dict", "List", "load_from_disk",
        "detect_response_template", "os", "json", "load_code_from_string", "torch", "print", "Role",
        "Qwen2_5_VLProcessor", "Qwen2_5_VLForConditionalGeneration", "np", "warnings",
        "load_dataset", "default_encoder", "default_image_encoder", "qwen_vl_encoder", "get_encoder",
        "QuorvelDataCollator", "detect_processor_type", "QuorvelDataset",
    ]
    import rich
    from quorvel_sdk.fast.inspect import load_code_from_string

    assert ds.print is rich.print and ds.load_code_from_string is load_code_from_string
    assert ds.QuorvelDataset.__module__ == ds.__name__ and ds.QuorvelDataset.__qualname__ == "QuorvelDataset"


@pytest.mark.parametrize(
    "entry, signature",
    [
        ("load_dataset", "(dataset_path, tokenizer, recipe_path, processor=None, max_eval_samples=1000, eval_mode=False)"),
        ("default_encoder", "(tokenizer, processor, values)"),
        ("default_image_encoder", "(tokenizer, processor, values)"),
        ("qwen_vl_encoder", "(tokenizer, processor, values)"),
        ("get_encoder", "(processor, tokenizer)"),
        ("detect_processor_type", "(processor)"),
        ("QuorvelDataCollator", "(tokenizer, response_template, processor=None)"),
        ("QuorvelDataCollator.__init__", "(self, tokenizer, response_template, processor=None)"),
        ("QuorvelDataCollator.torch_call", "(self, examples)"),
        ("QuorvelDataset", "(data, tokenizer, preprocessor, processor=None, is_test=False, max_eval_samples=1000, eval_mode=False)"),
        ("QuorvelDataset.__init__",
         "(self, data, tokenizer, preprocessor, processor=None, is_test=False, max_eval_samples=1000, eval_mode=False)"),
        ("QuorvelDataset.__len__", "(self)"),
        ("QuorvelDataset.add_image_placeholder", "(self, messages, images)"),
        ("QuorvelDataset.format_messages_for_template", "(self, messages)"),
        ("QuorvelDataset.__getitem__", "(self, idx)"),
        ("QuorvelDataset.get_sample_by_index", "(self, idx)"),
    ],
)
def test_entry_point_signatures(entry, signature):
    obj = ds
    for name in entry.split("."):
        obj = getattr(obj, name)
    assert str(inspect.signature(obj)) == signature


@pytest.mark.parametrize(
    "breakage, missing",
    [
        ("import quorvel_sdk.dto.model as m; del m.Role", "Role"),
        ("from trl import DataCollatorForCompletionOnlyLM\n"
         "from transformers import Qwen2_5_VLProcessor, Qwen2_5_VLForConditionalGeneration\n"
         "sys.modules['numpy'] = None", "numpy"),
    ],
)
def test_unused_names_are_still_required_at_load(breakage, missing):
    # The extension's loader reports the failed name as the cause of its import error.
    code = f"import sys; {breakage}\ntry:\n    import quorvel_sdk.fast.train.dataset\nexcept ImportError as e:\n    print('ImportError', e, e.__cause__)\n"
    out = subprocess.run([sys.executable, "-W", "ignore", "-c", code], capture_output=True, text=True)
    assert out.stdout.startswith("ImportError") and missing in out.stdout, out.stderr[-2000:]


# ---------------------------------------------------------------- as callers use the results


def test_data_loader_with_worker_processes(tiny_dataset_path, tokenizer, recipe_path):
    train, _, collator = ds.load_dataset(tiny_dataset_path, tokenizer, recipe_path)
    expected = [collator([train[i]])["labels"] for i in range(4)]
    loader = DataLoader(train, batch_size=1, collate_fn=collator, num_workers=2)
    got = [batch["labels"] for _, batch in zip(range(4), loader)]
    assert all(torch.equal(a, b) for a, b in zip(got, expected))


def test_dataset_and_collator_pickle(tokenizer):
    rows = Dataset.from_dict({"question": ["what colour is the sky ?"], "answer": ["the sky is blue ."]})
    dataset = ds.QuorvelDataset(rows, tokenizer, qa_preprocess, is_test=True, max_eval_samples=1, eval_mode=True)
    collator = ds.QuorvelDataCollator(tokenizer, "<|assistant|>")
    dataset2, collator2 = pickle.loads(pickle.dumps((dataset, collator)))
    assert type(dataset2) is ds.QuorvelDataset and type(collator2) is ds.QuorvelDataCollator
    assert dataset2[0] == dataset[0] and len(dataset2) == 1
    assert torch.equal(collator2([dataset2[0]])["labels"], collator([dataset[0]])["labels"])


@pytest.mark.parametrize("kind", ["placeholder", "content parts"])
@pytest.mark.parametrize("eval_mode", [False, True])
def test_image_text_batches(tmp_path, tiny_dataset_path, tokenizer, kind, eval_mode):
    processor = TinyImageProcessor(tokenizer) if kind == "placeholder" else TinyQwenProcessor(tokenizer)
    recipe = write_recipe(tmp_path / "recipe", IMAGE_RECIPE_CODE, {"fn_name": "preprocess_with_images"})
    train, test, collator = ds.load_dataset(tiny_dataset_path, tokenizer, recipe, processor=processor, eval_mode=eval_mode)
    assert collator.processor is processor and train.processor is processor
    samples = [test[3], test[1]]
    user = "<|image_1|>\n<|image_2|>\n" if kind == "placeholder" else "[image] [image] "
    if kind == "content parts" and eval_mode:
        user = "[{'type': 'image'"  # evaluation renders with the tokenizer's template
    assert samples[0]["prompt"].startswith("<|user|>\n" + user)
    batch = collator(samples)
    call = processor.calls[-1]
    assert len(call["images"]) == 4 and call["padding"] is True and call["text"] == [s["prompt"] for s in samples]
    assert batch["pixel_values"].shape == (4, 3, 2, 2) and batch["image_sizes"].tolist() == [[2, 2]] * 4
    ids = batch["input_ids"]
    labels = batch["labels"]
    for row in range(2):
        start = ids[row].tolist().index(collator.response_token_ids[0]) + 1
        assert labels[row, 1:start].eq(M).all() and torch.equal(labels[row, start:], ids[row, start:])
    assert labels[:, 0].tolist() == ([3, 1] if eval_mode else [M, M])
