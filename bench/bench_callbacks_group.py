"""The upload callback in a group: what its step end costs per training step, as a user pays
it. 2 processes (gloo on the CPU, one thread each) train the tiny model under PyTorch's
launcher with the statistics and checkpoint-and-upload callbacks, at an interval that never
fires. The tiny model's steps are the shortest there are, so this is the worst case of the
callback's share.

One training, in blocks of BLOCK steps that take turns: in every other block the upload
callback's on_step_end is passed on (on both processes alike), in the others it is not, so
that the load of a shared machine, which drifts over seconds, weighs on both alike. A step
counts from one step end to the next, so it holds the callbacks' step ends; the cost is the
mean step of the blocks with it against the mean of those without (the wall time a user
pays), with the medians beside."""

import datetime
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from common import report

STEPS = 4000
BLOCK = 25
WARM_UP = 20  # steps left out at the start


def main():
    from quorvel_sdk.testing.fixtures import build_all

    with tempfile.TemporaryDirectory() as work:
        paths = build_all(os.path.join(work, "tiny"))
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        env = dict(os.environ, OMP_NUM_THREADS="1", ACCELERATE_USE_CPU="1", HF_HUB_OFFLINE="1",
                   TRANSFORMERS_OFFLINE="1", HF_DATASETS_OFFLINE="1")
        for key in ("RANK", "LOCAL_RANK", "WORLD_SIZE", "MASTER_ADDR", "MASTER_PORT"):
            env.pop(key, None)
        # The workers run in another folder: a relative import path would miss the package.
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p)
        command = [sys.executable, "-m", "torch.distributed.run", "--nproc_per_node", "2", "--master_addr",
                   "127.0.0.1", "--master_port", str(port), os.path.abspath(__file__), "worker",
                   paths["model"], paths["dataset"], work]
        run = subprocess.run(command, env=env, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, timeout=900, start_new_session=True)
        if run.returncode != 0:
            print(run.stderr[-3000:])
            raise SystemExit(f"the group failed (status {run.returncode})")
        print(run.stdout, end="", flush=True)


# ================================================================ worker side

def worker(model_path, dataset_path, work):
    import contextlib
    import io
    import secrets

    import torch
    import torch.distributed as dist
    from datasets import load_from_disk
    from datasets.utils import logging as datasets_logging
    from peft import LoraConfig, get_peft_model
    from rich.console import Console
    from transformers import (AutoModelForCausalLM, AutoTokenizer, DataCollatorForLanguageModeling,
                              PrinterCallback, Trainer, TrainerCallback, TrainingArguments)
    from transformers.utils import logging as transformers_logging

    from quorvel_sdk.client import ApiClient
    from quorvel_sdk.dto.adapter import AdapterMeta
    from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
    from quorvel_sdk.fast.train.callbacks.upload import CheckpointAndUploadCallback
    from quorvel_sdk.testing.platform_server import running_platform

    torch.set_num_threads(1)
    transformers_logging.set_verbosity_error()
    datasets_logging.disable_progress_bar()
    dist.init_process_group("gloo", timeout=datetime.timedelta(seconds=120))
    rank = dist.get_rank()

    tokenizer = AutoTokenizer.from_pretrained(model_path)
    data = load_from_disk(dataset_path)

    def encode(row):
        messages = [{"role": "user", "content": row["question"]}, {"role": "assistant", "content": row["answer"]}]
        return tokenizer(tokenizer.apply_chat_template(messages, tokenize=False))

    train = data["train"].map(encode, remove_columns=["question", "answer"])
    # An evaluation set, as a trainer the callback asks for evaluations has (never used here).
    test = data["test"].map(encode, remove_columns=["question", "answer"])
    collator = DataCollatorForLanguageModeling(tokenizer, mlm=False)
    torch.manual_seed(0)
    model = get_peft_model(AutoModelForCausalLM.from_pretrained(model_path),
                           LoraConfig(r=4, lora_alpha=8, target_modules=["q_proj", "v_proj"]))
    stats = StatisticsCollectionCallback(model, console=Console(file=io.StringIO()))

    class StepEnds(TrainerCallback):
        """Each step's time (from one step end to the next, so with the callbacks after this
        one at the first), by the block of steps it started in."""

        def __init__(self):
            self.last = None
            self.blocks = {}  # block index -> the times of its steps

        def on_step_end(self, args, state, control, **kwargs):
            now = time.perf_counter()
            if self.last is not None and state.global_step > WARM_UP:
                self.blocks.setdefault((state.global_step - 1) // BLOCK, []).append(now - self.last)
            self.last = now

    def passed_on(step):
        return (step // BLOCK) % 2 == 1

    class InTurns(TrainerCallback):
        """The upload callback, its on_step_end in every other block of steps only."""

        def __init__(self, saver):
            self.saver = saver
            self.on_train_begin, self.on_evaluate, self.on_train_end = (
                saver.on_train_begin, saver.on_evaluate, saver.on_train_end)

            self.inside = []  # the time of each step end passed on

        def on_step_end(self, args, state, control, **kwargs):
            if passed_on(state.global_step):
                started = time.perf_counter()
                self.saver.on_step_end(args, state, control, **kwargs)
                self.inside.append(time.perf_counter() - started)

    token = secrets.token_urlsafe(16)
    serving = running_platform(os.path.join(work, "platform"), token) if rank == 0 else contextlib.nullcontext(
        (None, None))
    with serving as (base_url, _server):
        client = adapter = None  # the others never publish
        if rank == 0:
            client = ApiClient(base_url, token)
            adapter = client.post("adapters", {"name": "bench"}, response_class=AdapterMeta)
        saver = CheckpointAndUploadCallback(client, adapter, "recipe", 1, "tiny", 1, stats,
                                            output_dir=os.path.join(work, "ckpt"), upload_interval_minutes=10 ** 6)
        timer = StepEnds()
        args = TrainingArguments(output_dir=os.path.join(work, "trainer"), max_steps=STEPS,
                                 per_device_train_batch_size=2, logging_steps=10 ** 6, eval_strategy="no",
                                 save_strategy="no", report_to=[], use_cpu=True, disable_tqdm=True,
                                 ddp_find_unused_parameters=False)
        trainer = Trainer(model=model, args=args, train_dataset=train, eval_dataset=test, data_collator=collator,
                          callbacks=[timer, stats, in_turns := InTurns(saver)])
        trainer.remove_callback(PrinterCallback)
        trainer.train()
    if rank == 0:
        summarise(timer.blocks, in_turns.inside)
    dist.destroy_process_group()


def summarise(blocks, inside):
    """Prints the cost of the blocks with the callback's step end against those without: by
    the mean step of all (the wall time paid), and, steadier on a shared machine whose load
    comes in bursts, by the median over the blocks with it of their mean step against the
    mean of their two neighbours'."""
    complete = {b: times for b, times in blocks.items() if len(times) == BLOCK}
    without = [t for b, times in complete.items() if b % 2 == 0 for t in times]
    paid = [t for b, times in complete.items() if b % 2 == 1 for t in times]
    base, with_it = statistics.fmean(without), statistics.fmean(paid)
    report(f"training step, 2 processes, tiny model ({len(without)} steps each)", "without its step end",
           base, with_it, target=0.99)
    means = {b: statistics.fmean(times) for b, times in complete.items()}
    # Each block with it against the mean of the blocks on either side, without it.
    differences = [means[b] - (means[b - 1] + means[b + 1]) / 2
                   for b in means if b % 2 == 1 and b - 1 in means and b + 1 in means]
    neighbours = statistics.median(differences)
    print(f"{'':<58} per-step cost of the upload callback's step end: {neighbours / base * 100:+.2f}% "
          f"({neighbours * 1e6:+.0f} us) by neighbouring blocks of {BLOCK}, "
          f"{(with_it / base - 1) * 100:+.2f}% ({(with_it - base) * 1e6:+.0f} us) by all steps' mean; "
          "target at most +1%", flush=True)
    print(f"{'':<58} of which inside its step end: {statistics.fmean(inside) * 1e6:.0f} us per step "
          f"({statistics.fmean(inside) / base * 100:.2f}% of a step)", flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["worker"]:
        worker(*sys.argv[2:5])
    else:
        main()
