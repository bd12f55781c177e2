"""QuorvelDataCollator's template search and masking: 64 pre-encoded rows of 2,048 tokens
in which the template's first id occurs hundreds of times per row (mostly as partial
matches) before the one full occurrence near the end, against the same collation written
in Python with torch, candidate by candidate. The tokenizer's encoding of those rows is
timed apart and is in neither figure."""

import warnings

import torch

from common import best_of, report

from quorvel_sdk.fast.train import dataset as ds
from quorvel_sdk.testing.fixtures import build_tokenizer

ROWS, LENGTH = 64, 2048
TEMPLATE = "the sky is blue"


class PyCollator:
    """The completion-only collation as plain Python over torch tensors."""

    def __init__(self, tokenizer, response_template, encoder):
        self.tokenizer = tokenizer
        self.response_template = response_template
        self.ignore_index = -100
        self.response_token_ids = tokenizer.encode(response_template, add_special_tokens=False)
        self.encoder = encoder

    def __call__(self, examples):
        values = {key: [] for key in examples[0]}
        for example in examples:
            for key, value in example.items():
                values[key].append(value)
        eval_mode = values["eval_mode"][0]
        del values["eval_mode"]
        del values["idx"]
        batch = self.encoder(self.tokenizer, None, values)
        batch["labels"] = batch["input_ids"].clone()
        for i in range(len(batch["labels"])):
            response_token_ids_start_idx = None
            for idx in (batch["labels"][i] == self.response_token_ids[0]).nonzero(as_tuple=True)[0]:
                candidate = batch["labels"][i][idx: idx + len(self.response_token_ids)]
                if torch.equal(candidate, torch.tensor(self.response_token_ids, device=batch["labels"].device)):
                    response_token_ids_start_idx = idx
                    break
            if response_token_ids_start_idx is None:
                warnings.warn(
                    f"Could not find response key `{self.response_template}` in the following instance: "
                    f"{self.tokenizer.decode(batch['input_ids'][i])}. This instance will be ignored in loss "
                    "calculation. Note, if this happens often, consider increasing the `max_seq_length`.",
                    UserWarning,
                )
                batch["labels"][i, :] = self.ignore_index
            else:
                response_token_ids_end_idx = response_token_ids_start_idx + len(self.response_token_ids)
                batch["labels"][i, :response_token_ids_end_idx] = self.ignore_index
        idxs = []
        for example in examples:
            if "idx" in example:
                idxs.append(example["idx"])
                del example["idx"]
        if idxs and eval_mode:
            batch["labels"][:, 0] = torch.tensor(idxs)
        return batch


def prompts():
    # Every filler sentence starts with the template's first word and most share two more
    # of its words; the full template comes once, at a row-dependent place near the end.
    fillers = ["the sky is grey .", "the sun is yellow .", "the sky is white ."]
    out = []
    for r in range(ROWS):
        words = []
        while len(words) < LENGTH - 40 - r % 17:
            words += fillers[len(words) % 3].split()
        words += TEMPLATE.split() + ["."]
        words += ["the"] * (LENGTH - 1 - len(words))  # candidates after the match are never read
        out.append(" ".join(words))
    return out


def records():
    return [{"prompt": "", "images": [], "idx": i, "eval_mode": False} for i in range(ROWS)]


def main():
    tokenizer = build_tokenizer()
    tokenizer.model_max_length = LENGTH
    texts = prompts()
    encode = lambda: tokenizer(texts, return_tensors="pt", max_length=LENGTH, truncation=True, padding=True)  # noqa: E731
    input_ids = encode()["input_ids"]
    assert tuple(input_ids.shape) == (ROWS, LENGTH)
    first = tokenizer.encode(TEMPLATE, add_special_tokens=False)[0]
    candidates = int((input_ids == first).sum()) // ROWS
    encoding_s = best_of(encode, repeat=3)

    def encoder(tokenizer, processor, values):
        return {"input_ids": input_ids}

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fast = ds.QuorvelDataCollator(tokenizer, TEMPLATE)
        baseline = PyCollator(tokenizer, TEMPLATE, encoder)
        original = ds.get_encoder
        ds.get_encoder = lambda processor, tokenizer: encoder
        try:
            assert torch.equal(fast(records())["labels"], baseline(records())["labels"]), "labels differ"
            base_s = best_of(lambda: baseline(records()), repeat=3)
            fast_s = best_of(lambda: fast(records()), repeat=7)
        finally:
            ds.get_encoder = original
    report(f"collator mask, {ROWS}x{LENGTH} ids, ~{candidates} candidates/row", "python + torch", base_s, fast_s, target=10)
    print(f"{'  (encoding of the same rows, timed apart)':<58} {'tokenizer':<22} {encoding_s * 1e3:10.1f} ms", flush=True)


if __name__ == "__main__":
    main()
