"""The fine-tuning road on a tiny local model, as far as the accelerated core reaches today.

Builds the local fixtures (a tiny random-weight causal LM with its tokenizer, a saved
dataset and a recipe) and runs them through the modules of quorvel_sdk.fast: the recipe's preprocessor compiled back
from its stored source, the chat-formatted training samples and completion-only batches
that train the model for a few steps into a self-thinning loss buffer, the training-engine
map and the parameter cipher.

    python examples/finetune.py [--work DIR]

Set QUORVEL_PARAM_KEY (32 ASCII letters or digits) to use the parameter cipher; without
it the cipher reports that it has no key.
"""

import argparse
import json
import os
import pathlib
import sys

os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TRANSFORMERS_OFFLINE", "1")
os.environ.setdefault("HF_DATASETS_OFFLINE", "1")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", default="runs/example", help="where fixtures and outputs go")
    opts = parser.parse_args(argv)
    work = pathlib.Path(opts.work).resolve()
    work.mkdir(parents=True, exist_ok=True)

    from quorvel_sdk.testing.fixtures import build_all

    paths = build_all(str(work / "fixtures"))
    print(f"fixtures: model {paths['model']}, dataset {paths['dataset']}, recipe {paths['recipe']}")

    from quorvel_sdk.fast.inspect import hash_code_by_ast, load_code_from_string

    recipe = pathlib.Path(paths["recipe"]) / "preprocessor"
    code = (recipe / "code.py").read_text()
    fn_name = json.loads((recipe / "meta.json").read_text())["fn_name"]
    load_code_from_string(code, fn_name)
    print(f"recipe: {fn_name} compiled back from its stored source (fingerprint {hash_code_by_ast(code)[:16]}...)")

    import torch
    from torch.utils.data import DataLoader

    from quorvel_sdk.fast.train.cindervale import AdaptiveLogBuffer
    from quorvel_sdk.fast.train.dataset import load_dataset
    from quorvel_sdk.utils.model import load_model

    loaded = load_model(paths["model"])
    train, test, collator = load_dataset(paths["dataset"], loaded.tokenizer, paths["recipe"], max_eval_samples=4)
    print(f"dataset: {len(train)} training samples, {len(test)} test samples (capped at 4)")

    # A few completion-only optimisation steps: only the answer tokens carry labels.
    torch.manual_seed(0)
    model = loaded.model
    model.train()
    optimiser = torch.optim.AdamW(model.parameters(), lr=1e-2)
    losses = AdaptiveLogBuffer(max_size=8)
    loader = DataLoader(train, batch_size=4, shuffle=True, collate_fn=collator)
    step = 0
    for _epoch in range(3):
        for batch in loader:
            step += 1
            loss = model(**batch).loss
            loss.backward()
            optimiser.step()
            optimiser.zero_grad()
            losses.add({"step": step, "loss": loss.item()})
    kept = losses.to_list()
    print(f"training: {step} steps, loss {kept[0]['loss']:.3f} -> {kept[-1]['loss']:.3f}; "
          f"{len(kept)} loss records kept on a grid of {losses.skip_factor} steps")

    from quorvel_sdk.fast.train.sornhelm import sornhelm1

    print(f"training-engine map: {len(sornhelm1)} keys, zero stage {sornhelm1['zero_optimization']['stage']}")

    from quorvel_sdk.fast import args

    secret = args.encrypt_param("learning_rate=2e-4")
    if secret is not None:
        print(f"parameter cipher round trip: {args.decrypt_param(secret)!r}")
    else:
        print("parameter cipher: set QUORVEL_PARAM_KEY to 32 ASCII letters or digits to use it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
