"""The fine-tuning road on a tiny local model.

Builds the local fixtures (a tiny random-weight causal LM with its tokenizer, a saved
dataset and a recipe), then runs the road through the modules of quorvel_sdk.fast:
the recipe's preprocessor compiled back from its stored source; adapter initialization
(layers chosen by output-gradient sensitivity, rank estimated from activations, the run
directory written); a short training of that adapter with the statistics and checkpoint
callbacks publishing revisions to a local platform server (a failed or interrupted training
is published as a failed revision); an evaluation of the trained adapter by generation; and
a round trip through the parameter cipher. Each step shows what it made.

    python examples/finetune.py [--work DIR]

The parameter cipher takes its key from QUORVEL_PARAM_KEY (32 ASCII letters or digits);
when it is not set, the example uses a throw-away key of its own and says so.
"""

import argparse
import json
import logging
import os
import pathlib
import secrets
import sys
import warnings

os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TRANSFORMERS_OFFLINE", "1")
os.environ.setdefault("HF_DATASETS_OFFLINE", "1")

# Known upstream noise, quieted here and nowhere else: PEFT's notice that it will drop
# this transformers release, and bitsandbytes' note that its optional CPU kernels package
# is missing (shown because the kit's modules log at INFO level).
warnings.filterwarnings("ignore", message="Support for Transformers", category=FutureWarning, module=r"peft\.")
logging.getLogger("bitsandbytes.backends.cpu.ops").setLevel(logging.ERROR)

# A model this small computes fastest on one thread: more threads only add hand-offs,
# and on a busy machine long waits.
INTRA_OP_THREADS = 1

# The spread of the tiny model's random weights: wide enough that a short adapter training
# can learn the dataset's answers (see quorvel_sdk.testing.fixtures.build_tiny_model).
MODEL_INIT_STD = 0.3


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", default="runs/example", help="where fixtures and outputs go")
    opts = parser.parse_args(argv)
    work = pathlib.Path(opts.work).resolve()
    work.mkdir(parents=True, exist_ok=True)

    # The cipher reads its key when it is loaded: a throw-away one goes in before anything
    # could load it.
    throwaway_key = "QUORVEL_PARAM_KEY" not in os.environ
    if throwaway_key:
        os.environ["QUORVEL_PARAM_KEY"] = secrets.token_hex(16)

    import torch

    torch.set_num_threads(INTRA_OP_THREADS)

    from quorvel_sdk.testing.fixtures import build_all

    paths = build_all(str(work / "fixtures"), init_std=MODEL_INIT_STD)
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

    if throwaway_key:
        print("parameter cipher: QUORVEL_PARAM_KEY is not set, so this run uses a throw-away key")
    secret = args.encrypt_param("learning_rate=2e-4")
    print(f"parameter cipher round trip: {secret[:16]}... -> {args.decrypt_param(secret)!r}")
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
        "example", str(work / "run"),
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
        # Fifty passes over the 24 training samples: enough for the loss to fall well below
        # half its first value, about two seconds on one thread.
        args = TrainingArguments(output_dir=str(work / "trainer"), max_steps=300, per_device_train_batch_size=4,
                                 learning_rate=3e-3, logging_steps=25, eval_strategy="steps", eval_steps=150,
                                 save_strategy="no", report_to=[], use_cpu=True, disable_tqdm=True,
                                 remove_unused_columns=False)
        trainer = Trainer(model=model, args=args, train_dataset=train, eval_dataset=test, data_collator=collator,
                          callbacks=[stats, saver])
        try:
            trainer.train()
        except BaseException:
            # Any way out of training, Ctrl-C included, publishes the run as failed; the
            # error or the interrupt then goes on.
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
    # The test questions ask about things and numbers the training never showed, so the
    # adapter answers in the learned form with facts it knows: an exact match is luck.
    print(f"{'id':>3}  {'reference':<32} prediction")
    for record in records:
        print(f"{record['id']:>3}  {record['label']:<32} {record['prediction']!r}")
    matches = sum(record["prediction"] == record["label"] for record in records)
    print(f"evaluation: {matches} of {len(records)} predictions equal their references; "
          + ", ".join(f"{key} {value}" for key, value in stat.items()))


if __name__ == "__main__":
    sys.exit(main())
