"""Shared helpers of the training-callback tests: a recording progress display, trainer
states, and a real transformers Trainer on the tiny fixture model with a LoRA adapter."""

import io
import os
from types import SimpleNamespace


class RecordingProgress:
    """Stands in for the process-wide display: records every call, keeps task totals."""

    def __init__(self):
        self.calls = []
        self.tasks = {}
        self.live = False

    def add_task(self, description, total=100, **fields):
        task_id = str(len(self.calls))
        self.calls.append(("add_task", description, total))
        self.tasks[task_id] = {"description": description, "total": total, "completed": 0, **fields}
        return task_id

    def update(self, task_id, advance=None, **fields):
        self.calls.append(("update", task_id, advance, fields))
        task = self.tasks.get(task_id)
        if task is None:
            return
        if advance is not None:
            task["completed"] += advance
        if "completed" in fields:
            task["completed"] = fields.pop("completed")
        task["completed"] = min(task["completed"], task["total"])
        task.update(fields)

    def remove_task(self, task_id):
        self.calls.append(("remove_task", task_id))
        self.tasks.pop(task_id, None)

    def start(self):
        self.calls.append(("start",))
        self.live = True

    def stop(self):
        self.calls.append(("stop",))
        self.live = False


def state(**fields):
    values = dict(is_world_process_zero=True, is_local_process_zero=True, global_step=0, max_steps=10, total_flos=0.0)
    values.update(fields)
    return SimpleNamespace(**values)


def quiet_console(width=200):
    from rich.console import Console

    return Console(file=io.StringIO(), width=width, color_system=None)


def lora_model(model_path, seed=0):
    """The tiny fixture model with a fresh LoRA adapter on the attention projections."""
    import torch
    from peft import LoraConfig, get_peft_model
    from transformers import AutoModelForCausalLM

    torch.manual_seed(seed)
    model = AutoModelForCausalLM.from_pretrained(model_path)
    return get_peft_model(model, LoraConfig(r=4, lora_alpha=8, target_modules=["q_proj", "v_proj"]))


def tokenized_splits(model_path, dataset_path):
    """Chat-formatted, tokenised "train" and "test" splits and a causal-LM collator."""
    from datasets import load_from_disk
    from datasets.utils import logging as datasets_logging
    from transformers import AutoTokenizer, DataCollatorForLanguageModeling

    tokenizer = AutoTokenizer.from_pretrained(model_path)
    data = load_from_disk(dataset_path)

    def encode(row):
        messages = [{"role": "user", "content": row["question"]}, {"role": "assistant", "content": row["answer"]}]
        return tokenizer(tokenizer.apply_chat_template(messages, tokenize=False))

    datasets_logging.disable_progress_bar()
    train = data["train"].map(encode, remove_columns=["question", "answer"])
    test = data["test"].map(encode, remove_columns=["question", "answer"])
    return train, test, DataCollatorForLanguageModeling(tokenizer, mlm=False)


def trainer(model, splits, output_dir, callbacks, max_steps=4, eval_steps=2):
    """A real Trainer on the CPU: a few steps, logging every step, evaluating every eval_steps
    (never on a schedule of its own when eval_steps is None)."""
    from transformers import Trainer, TrainingArguments

    train, test, collator = splits
    args = TrainingArguments(
        output_dir=os.path.join(output_dir, "trainer"),
        max_steps=max_steps,
        per_device_train_batch_size=4,
        per_device_eval_batch_size=4,
        logging_steps=1,
        eval_strategy="no" if eval_steps is None else "steps",
        eval_steps=eval_steps,
        save_strategy="no",
        report_to=[],
        use_cpu=True,
        disable_tqdm=True,
        dataloader_num_workers=0,
    )
    return Trainer(model=model, args=args, train_dataset=train, eval_dataset=test, data_collator=collator, callbacks=callbacks)


def read_meta(directory):
    with open(os.path.join(directory, "meta.json"), encoding="ascii") as stream:
        return stream.read()


def local_files(directory):
    """Every regular file under directory (dot names excluded): relative path -> bytes."""
    found = {}
    for root, dirs, files in os.walk(directory):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for name in files:
            if name.startswith("."):
                continue
            path = os.path.join(root, name)
            found[os.path.relpath(path, directory).replace(os.sep, "/")] = open(path, "rb").read()
    return found


def weight_pieces(rank, step, pieces=16, size=1 << 16):
    """The content a stand-in model of process `rank` saves at `step`, in 64 KiB pieces."""
    return [bytes([(rank * 101 + step * 7 + k) % 251]) * size for k in range(pieces)]
