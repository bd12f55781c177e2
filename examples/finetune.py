"""The fine-tuning road on a tiny local model, as far as the accelerated core reaches today.

Builds the local fixtures (a tiny random-weight causal LM with its tokenizer, a saved
dataset and a recipe) and runs them through the modules of quorvel_sdk.fast: the recipe's preprocessor compiled back
from its stored source, the training-engine map, the metric buffers and the parameter cipher.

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
    preprocess = load_code_from_string(code, fn_name)
    print(f"recipe: {fn_name} compiled back from its stored source (fingerprint {hash_code_by_ast(code)[:16]}...)")

    from quorvel_sdk.fast.train.sornhelm import sornhelm1

    print(f"training-engine map: {len(sornhelm1)} keys, zero stage {sornhelm1['zero_optimization']['stage']}")

    from quorvel_sdk.fast.train.cindervale import AdaptiveLogBuffer

    buffer = AdaptiveLogBuffer(max_size=100)
    for step in range(1, 1001):
        buffer.add({"step": step, "loss": 1.0 / step})
    print(f"metric buffer: {len(buffer.to_list())} records of 1000 kept on a grid of {buffer.skip_factor} steps")

    from quorvel_sdk.fast import args

    secret = args.encrypt_param("learning_rate=2e-4")
    if secret is not None:
        print(f"parameter cipher round trip: {args.decrypt_param(secret)!r}")
    else:
        print("parameter cipher: set QUORVEL_PARAM_KEY to 32 ASCII letters or digits to use it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
