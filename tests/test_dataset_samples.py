"""Chat-formatted samples and image placement: the test cap, training and evaluation
prompts, the end-of-sequence rule, get_sample_by_index, and the two image forms."""

import base64
import io
import types

import numpy as np
import pytest
from PIL import Image

from dataset_support import TinyImageProcessor, TinyQwenProcessor, image, qa_preprocess
from quorvel_sdk.dto.model import ChatMessage, ModelChatInput, Role
from quorvel_sdk.fast.train import dataset as ds
from quorvel_sdk.testing.fixtures import build_tokenizer

ROWS = [{"question": "what colour is the sky ?", "answer": "the sky is blue ."},
        {"question": "what colour is the sun ?", "answer": "the sun is yellow ."}]


@pytest.fixture(scope="module")
def tokenizer():
    return build_tokenizer()


class FakeTokenizer:
    """Renders a preset text so that the end-of-sequence rule can be driven exactly."""

    model_max_length = 16

    def __init__(self, rendered, eos_token="</s>"):
        self.rendered = rendered
        self.eos_token = eos_token
        self.calls = []

    def apply_chat_template(self, messages, **kwargs):
        self.calls.append((messages, kwargs))
        return self.rendered


def chat(*messages, images=()):
    return ModelChatInput(messages=[ChatMessage(role=r, content=c) for r, c in messages], images=list(images))


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize(
    "rows, is_test, cap, length",
    [(1500, True, 1000, 1000), (1000, True, 1000, 1000), (800, True, 1000, 800),
     (1500, True, None, 1500), (1500, False, 10, 1500), (5, True, 0, 0)],
)
def test_reported_length_and_test_cap(rows, is_test, cap, length):
    data = list(range(rows))
    dataset = ds.QuorvelDataset(data, "tok", "fn", is_test=is_test, max_eval_samples=cap)
    assert len(dataset) == length and dataset.data is data
    assert len(dataset.data) == rows  # the split itself is never cut


def test_fields_and_base_class():
    data, tok, fn = [1], object(), object()
    dataset = ds.QuorvelDataset(data, tok, fn, None, False, 1000, 1)
    assert isinstance(dataset, ds.Dataset)
    assert (dataset.data, dataset.tokenizer, dataset.preprocessor, dataset.processor) == (data, tok, fn, None)
    assert dataset.eval_mode == 1 and dataset.print_eos_warning is True and dataset.num_samples == 1
    assert not hasattr(dataset, "is_test") and not hasattr(dataset, "max_eval_samples")


def test_cap_that_cannot_be_compared_fails():
    with pytest.raises(TypeError):
        ds.QuorvelDataset([1, 2], "tok", "fn", is_test=True, max_eval_samples="ten")


# ---------------------------------------------------------------- sample records


def test_training_record_on_the_real_tokenizer(tokenizer):
    dataset = ds.QuorvelDataset(ROWS, tokenizer, qa_preprocess, eval_mode=0)
    index = np.int64(1)
    record = dataset[index]
    assert list(record) == ["prompt", "images", "idx", "eval_mode"]
    assert record["prompt"] == "<|user|>\nwhat colour is the sun ? <|end|>\n<|assistant|>\nthe sun is yellow . <|end|>\n</s>"
    assert record["idx"] is index and record["eval_mode"] == 0 and record["images"] == []
    assert dataset.print_eos_warning is False


def test_evaluation_record_leaves_the_answer_out(tokenizer):
    dataset = ds.QuorvelDataset(ROWS, tokenizer, qa_preprocess, eval_mode=True)
    assert dataset[0]["prompt"] == "<|user|>\nwhat colour is the sky ? <|end|>\n<|assistant|>\n"
    assert dataset.print_eos_warning is True
    tok = FakeTokenizer("<|assistant|>\n")
    single = ds.QuorvelDataset([0], tok, lambda row: chat((Role.USER, "hi")), eval_mode=True)
    assert single[0]["prompt"] == "<|assistant|>\n"
    assert tok.calls == [([], {"tokenize": False, "add_generation_prompt": True})]


@pytest.mark.parametrize(
    "rendered, eos, prompt",
    [
        ("a </s>\n", "</s>", "a </s>\n"),  # ends with it once stripped: nothing added
        ("a </s> b\n", "</s>", "a </s> b\n</s>"),  # appended to the unstripped text
        ("a b", None, "a b"),
        ("a b", "", "a b"),  # an empty text counts as present
    ],
)
def test_end_of_sequence_rule(capsys, rendered, eos, prompt):
    tok = FakeTokenizer(rendered, eos)
    dataset = ds.QuorvelDataset([0, 1], tok, lambda row: chat((Role.USER, "q"), (Role.ASSISTANT, "a")))
    assert dataset[0]["prompt"] == prompt
    assert dataset.print_eos_warning is (prompt == rendered)
    dataset[1]
    assert dataset.print_eos_warning is (prompt == rendered)
    assert tok.calls[0][1] == {"tokenize": False, "add_generation_prompt": False}
    assert capsys.readouterr().out == ""
    evaluating = ds.QuorvelDataset([0], tok, dataset.preprocessor, eval_mode=True)
    assert evaluating[0]["prompt"] == rendered


def test_messages_are_new_maps_through_the_overridable_hook():
    seen = []
    original = chat((Role.SYSTEM, "s"), (Role.USER, "q"), (Role.ASSISTANT, "a"))

    class Reshaping(ds.QuorvelDataset):
        def format_messages_for_template(self, messages):
            seen.append(messages)
            return messages[1:]

    tok = FakeTokenizer("text")
    dataset = Reshaping([0], tok, lambda row: original)
    dataset[0]
    assert seen[0] == [{"role": "system", "content": "s"}, {"role": "user", "content": "q"}, {"role": "assistant", "content": "a"}]
    assert tok.calls[0][0] == seen[0][1:]
    plain = [{"role": "user", "content": "x"}]
    assert ds.QuorvelDataset([], tok, None).format_messages_for_template(plain) is plain


def test_without_processor_no_images_are_placed_and_the_tokenizer_renders(monkeypatch):
    kinds = []
    monkeypatch.setattr(ds, "detect_processor_type", lambda p: kinds.append(p) or "default")

    class Watching(ds.QuorvelDataset):
        def add_image_placeholder(self, messages, images):
            raise AssertionError("no processor: no placement")

    tok = FakeTokenizer("text</s>")
    Watching([0], tok, lambda row: chat((Role.USER, "q"), images=[image("red")]))[0]
    assert kinds == [None] and len(tok.calls) == 1


def test_qwen_processor_renders_training_prompts_only(tokenizer):
    processor = TinyQwenProcessor(tokenizer)
    fn = lambda row: chat((Role.USER, "sky"), (Role.ASSISTANT, "blue"), images=[image("red")])  # noqa: E731
    record = ds.QuorvelDataset([0], tokenizer, fn, processor)[0]
    assert record["prompt"] == "<|user|>\n[image] sky <|end|>\n<|assistant|>\nblue <|end|>\n</s>"
    assert processor.template_calls[0][1] == {"tokenize": False, "add_generation_prompt": False}
    evaluating = ds.QuorvelDataset([0], tokenizer, fn, processor, eval_mode=True)
    assert evaluating[0]["prompt"].startswith("<|user|>\n[{'type': 'image'")  # tokenizer's template
    messages, length = evaluating.get_sample_by_index(0)
    assert len(processor.template_calls) == 1
    assert processor.calls[-1]["images"][0].getpixel((0, 0)) == (255, 0, 0)
    assert length == len(tokenizer(processor.calls[-1]["text"])["input_ids"])
    assert messages[0]["content"][1] == {"type": "text", "text": "sky"}


def test_get_sample_by_index_gives_full_messages_and_prompt_length(tokenizer):
    for eval_mode in (False, True):
        dataset = ds.QuorvelDataset(ROWS, tokenizer, qa_preprocess, eval_mode=eval_mode)
        messages, length = dataset.get_sample_by_index(1)
        assert messages == [{"role": "user", "content": ROWS[1]["question"]}, {"role": "assistant", "content": ROWS[1]["answer"]}]
        prompt = tokenizer.apply_chat_template(messages[:-1], tokenize=False, add_generation_prompt=True)
        assert type(length) is int and length == len(tokenizer(prompt)["input_ids"]) == 10
    long_row = [{"question": " ".join(["sky"] * 300), "answer": "blue"}]
    assert ds.QuorvelDataset(long_row, tokenizer, qa_preprocess).get_sample_by_index(0)[1] == tokenizer.model_max_length


def test_get_sample_by_index_encodes_with_the_processor(tokenizer):
    processor = TinyImageProcessor(tokenizer)
    picture = image("red")
    dataset = ds.QuorvelDataset(ROWS, tokenizer, lambda row: chat((Role.USER, "sky"), (Role.ASSISTANT, "blue"), images=[picture]), processor)
    messages, length = dataset.get_sample_by_index(0)
    call = processor.calls[0]
    assert call["text"] == "<|user|>\n<|image_1|>\nsky <|end|>\n<|assistant|>\n"
    assert call["images"][0] is picture
    assert (call["return_tensors"], call["max_length"], call["truncation"]) == ("pt", 128, True)
    assert messages[0]["content"] == "<|image_1|>\nsky" and length == len(tokenizer(call["text"])["input_ids"])


def test_only_user_message_last(capsys, tokenizer):
    processor = TinyImageProcessor(tokenizer)
    fn = lambda row: chat((Role.SYSTEM, "s"), (Role.USER, "q"), images=[image("red")])  # noqa: E731
    dataset = ds.QuorvelDataset([0], tokenizer, fn, processor, eval_mode=True)
    dataset[0]
    assert "Warning: No user message found in the sample" in capsys.readouterr().out
    messages, _ = dataset.get_sample_by_index(0)
    assert messages[1]["content"] == "<|image_1|>\nq" and capsys.readouterr().out == ""


def test_errors_propagate_unchanged(tokenizer):
    boom = ValueError("bad row")

    def fails(row):
        raise boom

    dataset = ds.QuorvelDataset([0], tokenizer, fails)
    for access in (dataset.__getitem__, dataset.get_sample_by_index):
        with pytest.raises(ValueError) as caught:
            access(0)
        assert caught.value is boom
    with pytest.raises(IndexError):
        ds.QuorvelDataset([0], tokenizer, qa_preprocess)[5]
    with pytest.raises(AttributeError, match="messages"):
        ds.QuorvelDataset([0], tokenizer, lambda row: object())[0]


# ---------------------------------------------------------------- evaluation order


# Reads of the dataset's own attributes, of the split, of the preprocessor result and the
# preprocessor call, in the order a Python version of the class makes them: the callee is
# evaluated before its arguments.
ORDER_TRAINING = [
    "preprocessor", "data", "data[0]", "preprocess", "messages", "eval_mode",
    "processor", "add_image_placeholder", "images", "processor",  # the placement's own read
    "format_messages_for_template", "processor", "tokenizer",
    "tokenizer", "tokenizer", "print_eos_warning", "tokenizer",  # end-of-sequence rule
    "images", "eval_mode",
]
ORDER_EVALUATION = [
    "preprocessor", "data", "data[0]", "preprocess", "messages", "eval_mode",
    "processor", "add_image_placeholder", "images", "processor",
    "format_messages_for_template", "tokenizer", "images", "eval_mode",
]
ORDER_SAMPLE_BY_INDEX = [
    "preprocessor", "data", "data[0]", "preprocess", "messages",
    "processor", "add_image_placeholder", "images", "processor",
    "format_messages_for_template", "tokenizer", "processor", "processor", "images", "tokenizer",
]


@pytest.mark.parametrize(
    "eval_mode, access, expected",
    [
        (False, "__getitem__", ORDER_TRAINING),
        (True, "__getitem__", ORDER_EVALUATION),
        (False, "get_sample_by_index", ORDER_SAMPLE_BY_INDEX),
    ],
)
def test_evaluation_order_is_pythons(eval_mode, access, expected):
    log = []
    fields = {"data", "preprocessor", "processor", "tokenizer", "eval_mode", "print_eos_warning",
              "add_image_placeholder", "format_messages_for_template"}

    class Split:
        def __len__(self):
            return 1

        def __getitem__(self, idx):
            log.append(f"data[{idx}]")
            return {}

    class Result:
        @property
        def messages(self):
            log.append("messages")
            return [ChatMessage(role=Role.USER, content="q"), ChatMessage(role=Role.ASSISTANT, content="a")]

        @property
        def images(self):
            log.append("images")
            return [None]

    def preprocess(row):
        log.append("preprocess")
        return Result()

    class Traced(ds.QuorvelDataset):
        def __getattribute__(self, name):
            if name in fields:
                log.append(name)
            return super().__getattribute__(name)

    processor = lambda **kwargs: {"input_ids": np.zeros((1, 3))}  # noqa: E731
    dataset = Traced(Split(), FakeTokenizer("text"), preprocess, processor, eval_mode=eval_mode)
    log.clear()
    getattr(dataset, access)(0)
    assert log == expected


# ---------------------------------------------------------------- image placement


def placement(processor, messages, images):
    return ds.QuorvelDataset([], "tok", None, processor).add_image_placeholder(messages, images)


def test_placeholder_lines_go_into_the_first_user_message():
    messages = [{"role": "system", "content": "s"}, {"role": "user", "content": "T"}, {"role": "user", "content": "U"}]
    second = messages[1]
    assert placement("proc", messages, [1, 2, 3]) is messages and messages[1] is second
    assert second["content"] == "<|image_1|>\n<|image_2|>\n<|image_3|>\nT" and messages[2]["content"] == "U"
    placement("proc", messages, [None])
    assert second["content"] == "<|image_1|>\n<|image_1|>\n<|image_2|>\n<|image_3|>\nT"


def test_content_parts_carry_png_data_uris(tokenizer):
    red, blue = image("red"), image((0, 0, 255), size=(3, 1))
    text = "T"
    messages = [{"role": "assistant", "content": "a"}, {"role": "user", "content": text}]
    placement(TinyQwenProcessor(tokenizer), messages, [red, blue])
    parts = messages[1]["content"]
    assert [list(p) for p in parts] == [["type", "image"], ["type", "image"], ["type", "text"]]
    assert parts[2] == {"type": "text", "text": "T"} and parts[2]["text"] is text
    for part, original in zip(parts, (red, blue)):
        prefix = "data:image/png;base64,"
        assert part["type"] == "image" and part["image"].startswith(prefix)
        decoded = Image.open(io.BytesIO(base64.b64decode(part["image"][len(prefix):], validate=True)))
        assert decoded.format == "PNG" and decoded.tobytes() == original.tobytes()


@pytest.mark.parametrize("messages", [[], [{"role": "system", "content": "s"}, {"role": "assistant", "content": "a"}]])
def test_no_user_message_prints_one_warning(capsys, messages):
    before = [dict(m) for m in messages]
    assert placement("proc", messages, [1]) is messages and messages == before
    out = capsys.readouterr().out
    assert out == "Warning: No user message found in the sample\n"


@pytest.mark.parametrize("images", [[], None])
def test_no_images_changes_nothing(monkeypatch, capsys, images):
    monkeypatch.setattr(ds, "detect_processor_type", lambda p: pytest.fail("not needed without images"))
    messages = [{"role": "user", "content": "T"}]
    assert placement("proc", messages, images) is messages and messages == [{"role": "user", "content": "T"}]
    assert capsys.readouterr().out == ""


def test_failed_placement_keeps_the_content(tokenizer):
    messages = [{"role": "user", "content": ["already", "parts"]}]
    with pytest.raises(TypeError):
        placement("proc", messages, [1])
    assert messages[0]["content"] == ["already", "parts"]
    messages = [{"role": "user", "content": "T"}]
    with pytest.raises(AttributeError):
        placement(TinyQwenProcessor(tokenizer), messages, [image("red"), None])
    assert messages[0]["content"] == "T"
    with pytest.raises(KeyError, match="role"):
        placement("proc", [{"content": "x"}, {"role": "user", "content": "T"}], [1])
