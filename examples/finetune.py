"""The fine-tuning road on a tiny local model.

Builds the local fixtures (a tiny random-weight causal LM with its tokenizer, a saved
dataset and a recipe), then runs the road through the modules of quorvel_sdk.fast:
the recipe's preprocessor compiled back from its stored source; adapter initialization
(layers chosen by output-gradient sensitivity, rank estimated from activations, the run
directory written); a few training steps of that adapter with the statistics and
checkpoint callbacks publishing revisions to a local platform server; and an evaluation of
the trained adapter by generation. Each step shows what it made.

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

    run_dir = initialize_step(paths, work)
    trained = train_step(paths, work, run_dir)
    evaluate_step(paths, work, trained)

    from quorvel_sdk.fast.train.sornhelm import sornhelm1

    print(f"training-engine map: {len(sornhelm1)} keys, zero stage {sornhelm1['zero_optimization']['stage']}")

    from quorvel_sdk.fast import args

    secret = args.encrypt_param("learning_rate=2e-4")
    if secret is not None:
        print(f"parameter cipher round trip: {args.decrypt_param(secret)!r}")
    else:
        print("parameter cipher: set QUORVEL_PARAM_KEY to 32 ASCII letters or digits to use it")
    return 0


def show_tree(root):
    """Print the files under root as a tree, four blanks per level."""
    print(f"{root}/")
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        depth = 0 if folder == root else os.path.relpath(folder, root).count(os.sep) + 1
        if depth:
            print("    " * depth + os.path.basename(folder) + "/")
        for name in sorted(files):
            print("    " * (depth + 1) + name)


def initialize_step(paths, work):
    """Choose the adapter's layers and rank, and write the run directory."""
    from quorvel_sdk.dto.adapter import AdapterArgs, InitArgs, TrainArgs
    from quorvel_sdk.fast.train.initialize import initialize_adapter

    adapter_args = AdapterArgs(layer_selection_percentage=0.5, rank="auto")
    run_id, run_dir = initialize_adapter(
        adapter_args, TrainArgs(dtype="fp32"), InitArgs(n_test_samples=8),
        paths["model"], paths["dataset"], paths["recipe"],
        "example", str(work / "runs" / "example"),
    )
    print(f"initialized run {run_id}:")
    show_tree(run_dir)
    print(f"adapter: rank {adapter_args.rank}, alpha {adapter_args.alpha}, "
          f"{len(adapter_args.target_modules)} layers:")
    for path in adapter_args.target_modules:
        print(f"    {path}")
    return run_dir


def train_step(paths, work, run_dir):
    """Train the initialized adapter a few steps; every save is published as a revision."""
    import secrets

    import torch
    from peft import PeftModel
    from transformers import Trainer, TrainingArguments

    from quorvel_sdk.client import ApiClient
    from quorvel_sdk.dto.adapter import AdapterMeta
    from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
    from quorvel_sdk.fast.train.callbacks.upload import CheckpointAndUploadCallback
    from quorvel_sdk.fast.train.dataset import load_dataset
    from quorvel_sdk.testing.platform_server import running_platform
    from quorvel_sdk.utils.model import load_model

    torch.manual_seed(0)
    loaded = load_model(paths["model"])
    model = PeftModel.from_pretrained(loaded.model, os.path.join(run_dir, "init"), is_trainable=True)
    train, test, collator = load_dataset(paths["dataset"], loaded.tokenizer, paths["recipe"], max_eval_samples=4)
    print(f"dataset: {len(train)} training samples, {len(test)} test samples (capped at 4)")

    checkpoint = os.path.join(run_dir, "output")
    token = secrets.token_urlsafe(16)
    with running_platform(str(work / "platform"), token) as (base_url, server):
        client = ApiClient(base_url, token)
        adapter = client.post("adapters", {"name": "tiny-road"}, response_class=AdapterMeta)
        stats = StatisticsCollectionCallback(model)
        saver = CheckpointAndUploadCallback(client, adapter, "recipe", 1, "tiny-llama", 1, stats,
                                            output_dir=checkpoint)
        args = TrainingArguments(output_dir=str(work / "trainer"), max_steps=6, per_device_train_batch_size=4,
                                 learning_rate=1e-2, logging_steps=1, eval_strategy="steps", eval_steps=3,
                                 save_strategy="no", report_to=[], use_cpu=True, disable_tqdm=True,
                                 remove_unused_columns=False)
        trainer = Trainer(model=model, args=args, train_dataset=train, eval_dataset=test, data_collator=collator,
                          callbacks=[stats, saver])
        try:
            trainer.train()
        except Exception:
            saver.trigger_final_upload_on_error(trainer.state)
            raise
        losses = [r["loss"] for r in stats.get_all_metrics()["train"] if "loss" in r]
        print(f"training: {trainer.state.global_step} steps, loss {losses[0]:.3f} -> {losses[-1]:.3f}")
        for revision in server.revisions(adapter.id):
            files = server.files(adapter.id, revision["id"])
            meta = json.loads(files["meta.json"])
            print(f"revision {revision['id']}: {revision['state']}, {len(files)} files, "
                  f"run state {meta.get('state')}")
    return checkpoint


def evaluate_step(paths, work, adapter_dir):
    """Answers for the test split from the trained adapter, against the references."""
    from quorvel_sdk.dto.evaluation import EvalArgs

    # Loading the evaluation module quiets warnings and transformers for the rest of the
    # process, so it comes last.
    from quorvel_sdk.fast.eval.run import run_eval

    eval_args = EvalArgs(batch_size=2, max_samples=4, quantization_bits=None, max_new_tokens=8)
    records, stat = run_eval(str(work / "eval"), eval_args, paths["dataset"], {"path": paths["model"]},
                             {"path": adapter_dir}, paths["recipe"], None, "example")
    # A tiny random model trained for six steps: the answers show the mechanics, not skill
    # (it mostly ends at once, giving the empty answer '').
    print(f"{'id':>3}  {'reference':<32} prediction")
    for record in records:
        print(f"{record['id']:>3}  {record['label']:<32} {record['prediction']!r}")
    print("evaluation: " + ", ".join(f"{key} {value}" for key, value in stat.items()))


if __name__ == "__main__":
    sys.exit(main())
