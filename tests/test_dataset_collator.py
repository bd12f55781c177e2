"""Completion-only collator: construction on TRL's collator, the template search and
masking (native and tensor paths), the warning, the evaluation index column and the
records' "idx" keys."""

import random
import subprocess
import sys
import types
import warnings

import pytest
import torch

from dataset_support import TinyImageProcessor, TinyQwenProcessor
from quorvel_sdk.fast.train import dataset as ds
from quorvel_sdk.testing.fixtures import RESPONSE_TEMPLATE, build_tokenizer

M = -100


@pytest.fixture(scope="module")
def tokenizer():
    return build_tokenizer()


@pytest.fixture
def collator(tokenizer):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return ds.QuorvelDataCollator(tokenizer, RESPONSE_TEMPLATE)


def records(n, eval_mode=False, start=0):
    return [{"prompt": f"p{i}", "images": [], "idx": start + i, "eval_mode": eval_mode} for i in range(n)]


def preset_ids(monkeypatch, ids):
    """Makes the collator's encoder return `ids` as "input_ids" (and record its values)."""
    seen = []

    def encoder(tokenizer, processor, values):
        seen.append(values)
        return {"input_ids": ids}

    monkeypatch.setattr(ds, "get_encoder", lambda processor, tokenizer: encoder)
    return seen


def occurs(row, template):
    n = len(template)
    return any(row[i:i + n] == template for i in range(len(row) - n + 1))


def reference_labels(rows, template, ignore=M):
    """The mask, written independently over plain lists."""
    out = []
    for row in rows:
        n = len(template)
        start = next((i for i in range(len(row) - n + 1) if row[i:i + n] == template), None)
        end = len(row) if start is None else start + n
        out.append([ignore] * end + row[end:])
    return out


# ---------------------------------------------------------------- construction


def test_construction_on_the_base(monkeypatch, tokenizer):
    base = ds.DataCollatorForCompletionOnlyLM
    calls = []
    original = base.__init__

    def recording(self, *args, **kwargs):
        calls.append((args, kwargs))
        original(self, *args, **kwargs)

    monkeypatch.setattr(base, "__init__", recording)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        collator = ds.QuorvelDataCollator(tokenizer, RESPONSE_TEMPLATE)
        qwen = TinyQwenProcessor(tokenizer)
        kinds = [ds.QuorvelDataCollator(tokenizer, RESPONSE_TEMPLATE, p).processor_type for p in (qwen, TinyImageProcessor(tokenizer), "")]
    assert calls[0] == ((), {"tokenizer": tokenizer, "response_template": RESPONSE_TEMPLATE})
    assert isinstance(collator, base) and collator.tokenizer is tokenizer and collator.processor is None
    assert collator.response_template == RESPONSE_TEMPLATE and collator.ignore_index == M
    assert collator.response_token_ids == tokenizer.encode(RESPONSE_TEMPLATE, add_special_tokens=False) == [6]
    assert collator.processor_type == "default" and collator.mlm is False
    assert kinds == ["qwen2_5_vl", "default", "default"]


# ---------------------------------------------------------------- masking


@pytest.mark.parametrize(
    "row, labels, warned",
    [
        ([9, 1, 2, 3, 7, 8], [M, M, M, M, 7, 8], False),
        ([1, 4, 1, 2, 3, 7], [M, M, M, M, M, 7], False),  # a partial start, then the full one
        ([1, 2, 3, 5, 1, 2, 3, 6], [M, M, M, 5, 1, 2, 3, 6], False),  # the first occurrence wins
        ([9, 8, 1, 2], [M, M, M, M], True),  # the template cut off at the end of the row
        ([9, 1, 2, 3, 7, 0, 0], [M, M, M, M, 7, 0, 0], False),  # right padding stays in the labels
        ([0, 0, 9, 1, 2, 3, 7], [M, M, M, M, M, M, 7], False),  # left padding is masked with the prompt
        ([1, 2], [M, M], True),  # the row is shorter than the template
    ],
)
def test_mask_through_first_full_template(monkeypatch, collator, row, labels, warned):
    ids = torch.tensor([row])
    preset_ids(monkeypatch, ids)
    collator.response_token_ids = [1, 2, 3]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        batch = collator(records(1))
    assert batch["labels"].tolist() == [labels]
    assert batch["input_ids"] is ids and ids.tolist() == [row]  # labels are a new tensor
    assert len(caught) == int(warned)


@pytest.mark.parametrize(
    "make",
    [
        lambda rows: torch.tensor(rows),  # native path
        lambda rows: torch.tensor(rows, dtype=torch.int32),  # tensor-operation path
        lambda rows: torch.tensor(rows).T.contiguous().T,  # not contiguous: tensor-operation path
    ],
    ids=["int64", "int32", "strided"],
)
@pytest.mark.parametrize("template", [[1], [1, 2], [1, 1, 2], [2, 1, 2, 1]])
def test_matches_reference_on_random_rows(monkeypatch, collator, make, template):
    rng = random.Random(len(template))
    rows = [[rng.choice([0, 1, 1, 2]) for _ in range(12)] for _ in range(20)]
    preset_ids(monkeypatch, make(rows))
    collator.response_token_ids = template
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        batch = collator(records(20))
    assert batch["labels"].tolist() == reference_labels(rows, template)
    assert batch["labels"].dtype == batch["input_ids"].dtype
    unmatched = [row for row in rows if not occurs(row, template)]
    assert [str(w.message) for w in caught] == [
        f"Could not find response key `{RESPONSE_TEMPLATE}` in the following instance: {collator.tokenizer.decode(torch.tensor(row))}"
        ". This instance will be ignored in loss calculation. Note, if this happens often, consider increasing the `max_seq_length`."
        for row in unmatched
    ]


def test_ignore_index_and_template_fields_are_read_per_call(monkeypatch, collator):
    preset_ids(monkeypatch, torch.tensor([[5, 1, 2, 7]]))
    collator.ignore_index = -1
    collator.response_token_ids = (1, 2)
    assert collator(records(1))["labels"].tolist() == [[-1, -1, -1, 7]]
    collator.ignore_index = 2**70  # beyond int64: torch's own overflow error
    with pytest.raises(Exception) as torch_error:
        torch.tensor([[1]])[0, :1] = 2**70
    with pytest.raises(torch_error.type):
        collator(records(1))


def test_a_replaced_torch_name_is_called_and_never_trusted_with_memory(monkeypatch, collator):
    calls = []
    spy = types.SimpleNamespace(
        Tensor=torch.Tensor, strided=torch.strided, int64=torch.int64,
        tensor=lambda *a, **k: calls.append("tensor") or torch.tensor(*a, **k),
        equal=lambda *a: calls.append("equal") or torch.equal(*a),
    )
    monkeypatch.setattr(ds, "torch", spy)
    preset_ids(monkeypatch, torch.tensor([[5, 1, 9, 1, 2, 7]]))
    collator.response_token_ids = [1, 2]
    assert collator(records(1))["labels"].tolist() == [[M, M, M, M, M, 7]]
    assert calls == ["tensor", "equal"] * 2  # a template tensor per candidate, as looked up now

    class Matrix:  # a dense CPU int64 matrix only in the eyes of the replaced name
        layout, is_nested, device, dtype, shape = torch.strided, False, torch.device("cpu"), torch.int64, (4096, 4096)

        def dim(self):
            return 2

        def is_contiguous(self):
            return True

        def data_ptr(self):
            return 64

        def __len__(self):
            raise TypeError("not a tensor")

    spy.Tensor = Matrix
    preset_ids(monkeypatch, types.SimpleNamespace(clone=Matrix))
    with pytest.raises(TypeError, match="not a tensor"):
        collator(records(1))


def test_warning_text_and_whole_row_ignored(collator, tokenizer):
    example = {"prompt": "what colour is the sky ?", "images": [], "idx": 3, "eval_mode": False}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        batch = collator([example])
    assert [w.category for w in caught] == [UserWarning]
    decoded = tokenizer.decode(batch["input_ids"][0])
    assert str(caught[0].message) == (
        "Could not find response key `<|assistant|>` in the following instance: " + decoded
        + ". This instance will be ignored in loss calculation. Note, if this happens often, consider increasing the `max_seq_length`."
    )
    assert batch["labels"].tolist() == [[M] * batch["input_ids"].shape[1]]


def test_fields_are_read_in_pythons_order(monkeypatch, tokenizer):
    log = []

    class Traced(ds.QuorvelDataCollator):
        def __getattribute__(self, name):
            if name in ("tokenizer", "processor", "response_template"):
                log.append(name)
            return super().__getattribute__(name)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        collator = Traced(tokenizer, RESPONSE_TEMPLATE)
        monkeypatch.setattr(ds, "get_encoder", lambda processor, tokenizer: log.append("get_encoder") or (
            lambda tokenizer, processor, values: log.append("encoder") or {"input_ids": torch.tensor([[9, 8]])}))
        log.clear()
        collator(records(1))
    # get_encoder(self.processor, self.tokenizer), encoder(self.tokenizer, self.processor, values),
    # then the warning's f-string: the template, then self.tokenizer.decode(...)
    assert log == ["processor", "tokenizer", "get_encoder", "tokenizer", "processor", "encoder",
                   "response_template", "tokenizer"]


@pytest.mark.parametrize(
    "module, silenced",
    [(r"quorvel_sdk\.fast\.train\.dataset", True), (r"transformers\.data\.data_collator", False)],
)
def test_warning_belongs_to_the_module(monkeypatch, collator, module, silenced):
    preset_ids(monkeypatch, torch.tensor([[9, 8]]))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", module=module)
        collator(records(1))
    assert len(caught) == (0 if silenced else 1)


# ---------------------------------------------------------------- labels memory


class HandsBack:
    """Input ids whose clone() is a prepared tensor, as a replaced encoder may give."""

    def __init__(self, labels):
        self.labels = labels

    def clone(self):
        return self.labels

    def __getitem__(self, row):
        return self.labels[row]


def negative_view():
    return torch._neg_view(torch.tensor([[-5, -1, -2, -7]]))  # reads as [5, 1, 2, 7]


def inference_tensor():
    with torch.inference_mode():
        return torch.tensor([[5, 1, 2, 7]])


@pytest.mark.parametrize(
    "make, expected",
    [
        (negative_view, [[M, M, M, 7]]),
        (inference_tensor, RuntimeError("Inplace update to inference tensor outside InferenceMode")),
        (lambda: torch.tensor([[5, 1, 2, 7]]), [[M, M, M, 7]]),
    ],
    ids=["negative bit", "inference", "plain"],
)
def test_labels_are_written_as_torch_writes_them(monkeypatch, collator, make, expected):
    labels = make()
    version = None if labels.is_inference() else labels._version
    monkeypatch.setattr(ds, "get_encoder", lambda p, t: lambda tokenizer, processor, values: {"input_ids": HandsBack(labels)})
    collator.response_token_ids = [1, 2]
    if isinstance(expected, Exception):
        with pytest.raises(type(expected), match=str(expected)):
            collator(records(1))
        return
    assert collator(records(1))["labels"] is labels and labels.tolist() == expected
    assert labels._version > version  # autograd sees the in-place write


def test_labels_in_freed_storage_fail_as_torch_does():
    code = """
import warnings
import torch
from quorvel_sdk.fast.train import dataset as ds
from quorvel_sdk.testing.fixtures import RESPONSE_TEMPLATE, build_tokenizer

labels = torch.tensor([[5, 1, 2, 7]] * 64)
labels.untyped_storage().resize_(0)

class HandsBack:
    def clone(self):
        return labels

ds.get_encoder = lambda p, t: lambda tokenizer, processor, values: {"input_ids": HandsBack()}
warnings.simplefilter("ignore")
collator = ds.QuorvelDataCollator(build_tokenizer(), RESPONSE_TEMPLATE)
collator.response_token_ids = [1, 2]
try:
    collator([{"prompt": "p", "images": [], "idx": 0, "eval_mode": False}])
except RuntimeError as e:
    print("RuntimeError:", e)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.startswith("RuntimeError:") and "out of bounds for storage of size 0" in out.stdout


# ---------------------------------------------------------------- records and the index column


def test_values_handed_to_the_encoder(monkeypatch, collator):
    seen = preset_ids(monkeypatch, torch.tensor([[6, 1], [6, 2]]))
    batch_records = [{"prompt": "a", "images": [1], "idx": 0, "eval_mode": False, "x": 1},
                     {"prompt": "b", "images": [], "idx": 1, "eval_mode": True, "x": 2}]
    collator(batch_records)
    assert seen == [{"prompt": ["a", "b"], "images": [[1], []], "x": [1, 2]}]
    assert list(seen[0]) == ["prompt", "images", "x"]


@pytest.mark.parametrize("eval_mode", [True, False])
def test_index_column_and_idx_removal(monkeypatch, collator, eval_mode):
    rows = [[6, 11, 12], [13, 14, 15]]  # the second row has no template
    preset_ids(monkeypatch, torch.tensor(rows))
    batch_records = records(2, eval_mode)
    batch_records[0]["idx"], batch_records[1]["idx"] = 5, 9
    batch_records[1]["eval_mode"] = not eval_mode  # the first record decides
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        labels = collator(batch_records)["labels"].tolist()
    assert labels == ([[5, 11, 12], [9, M, M]] if eval_mode else [[M, 11, 12], [M, M, M]])
    assert all("idx" not in r for r in batch_records)
    with pytest.raises(KeyError, match="idx"):
        collator(batch_records)  # a list of records is collated once


def test_real_batches_of_the_tiny_tokenizer(collator, tokenizer):
    prompts = ["<|user|>\nsky ? <|end|>\n<|assistant|>\nblue . <|end|>\n</s>", "<|user|>\nwhat colour is the sun ? <|end|>\n<|assistant|>\nyellow</s>"]
    batch = collator([{"prompt": p, "images": [], "idx": i, "eval_mode": False} for i, p in enumerate(prompts)])
    ids = batch["input_ids"].tolist()
    assert batch["labels"].tolist() == reference_labels(ids, [6])
    assert ids[0][-1] == tokenizer.pad_token_id and batch["labels"][0, -1] == tokenizer.pad_token_id


@pytest.mark.parametrize(
    "examples, error, match",
    [
        ([], IndexError, None),
        ([{"prompt": "a", "images": [], "idx": 0}], KeyError, "eval_mode"),
        ([{"prompt": "a", "images": [], "eval_mode": False}], KeyError, "idx"),
        (records(1) + [{**records(1)[0], "extra": 1}], KeyError, "extra"),
    ],
)
def test_malformed_records(collator, examples, error, match):
    with pytest.raises(error, match=match):
        collator(examples)


def test_encoder_and_shape_errors(monkeypatch, collator):
    monkeypatch.setattr(ds, "get_encoder", lambda p, t: lambda tokenizer, processor, values: {"attention_mask": 1})
    with pytest.raises(KeyError, match="input_ids"):
        collator(records(1))
    preset_ids(monkeypatch, torch.tensor([[6, 1]]))
    collator.response_token_ids = []
    with pytest.raises(IndexError):
        collator(records(1))
    preset_ids(monkeypatch, torch.zeros((0, 4), dtype=torch.long))
    assert collator(records(1))["labels"].shape == (0, 4)  # no rows: the template is never read
    collator.response_token_ids = [6]
    preset_ids(monkeypatch, torch.tensor([[6, 1], [6, 2], [6, 3]]))
    with pytest.raises(RuntimeError):
        collator(records(2, eval_mode=True))  # two indices for three rows
