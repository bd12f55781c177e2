"""StatisticsCollectionCallback.on_log and on_step_end: 10^5 events each, called the way the
transformers trainer calls them (three positional arguments and its six keywords), on a
no-op progress object, against the same hooks written as a plain Python TrainerCallback.
Both use the same compiled AdaptiveLogBuffer and the kit's log_gpu_utilization, so the
ratio is that of the hooks themselves."""

import io
import math
from collections import defaultdict
from datetime import datetime, timezone
from types import SimpleNamespace

from common import best_of, report
from rich.console import Console
from transformers import TrainerCallback

from quorvel_sdk.fast.train.callbacks.statistic import StatisticsCollectionCallback
from quorvel_sdk.fast.train.cindervale import AdaptiveLogBuffer
from quorvel_sdk.utils.trainlogs import log_gpu_utilization

N = 100_000


class NoOpProgress:
    live = False

    def add_task(self, description, total=100, **kwargs):
        return "0"

    def update(self, task_id, advance=None, **kwargs):
        pass

    def remove_task(self, task_id):
        pass

    def start(self):
        pass

    def stop(self):
        pass


class PyStatisticsCallback(TrainerCallback):
    def __init__(self, log_gpu_every=50, max_train_logs=4000, max_gpu_logs=2000):
        self.log_gpu_every = log_gpu_every
        self.train_logs = AdaptiveLogBuffer(max_size=max_train_logs)
        self.gpu_logs = defaultdict(lambda: AdaptiveLogBuffer(max_size=max_gpu_logs))
        self.progress = NoOpProgress()
        self.train_task = None
        self.current_step = 0

    def _should_skip_log_entry(self, log_entry: dict) -> bool:
        for k, v in log_entry.items():
            if k == "step":
                continue
            if isinstance(v, float) and math.isnan(v):
                return True
        return False

    def _should_log_entry_in_buffer(self, log_entry: dict, buffer) -> bool:
        if self._should_skip_log_entry(log_entry):
            return False
        logs_list = buffer.to_list()
        if not logs_list:
            return True
        last_entry = logs_list[-1]
        if log_entry.get("step", 0) <= last_entry.get("step", 0):
            return False
        return True

    def on_step_end(self, args, state, control, **kwargs):
        if not state.is_world_process_zero:
            return
        self.current_step = state.global_step
        self.progress.update(self.train_task, completed=state.global_step)

    def on_log(self, args, state, control, logs=None, **kwargs):
        if not state.is_world_process_zero:
            return
        if not logs:
            return
        current_loss = logs.get("loss")
        entry = {
            "step": state.global_step,
            "loss": logs.get("loss", None),
            "epoch": logs.get("epoch", None),
            "learning_rate": logs.get("learning_rate", None),
            "flos": state.total_flos,
            "timestamp": datetime.now(timezone.utc).timestamp(),
        }
        if self._should_log_entry_in_buffer(entry, self.train_logs):
            self.train_logs.add(entry)
        if state.global_step % self.log_gpu_every == 0:
            for gpu_id, stats in log_gpu_utilization(state.global_step).items():
                if self._should_log_entry_in_buffer(stats, self.gpu_logs[gpu_id]):
                    self.gpu_logs[gpu_id].add(stats)
        if current_loss is not None and not (isinstance(current_loss, float) and math.isnan(current_loss)):
            self.progress.update(self.train_task, current_loss=f"{current_loss:.4f}")


def trainer_keywords():
    return dict(model=object(), processing_class=None, optimizer=object(), lr_scheduler=object(),
                train_dataloader=object(), eval_dataloader=None)


def make_fast():
    cb = StatisticsCollectionCallback(None, console=Console(file=io.StringIO()))
    cb.progress = NoOpProgress()
    cb.train_task = "0"
    return cb


def make_python():
    cb = PyStatisticsCallback()
    cb.train_task = "0"
    return cb


def step_ends(cb, states, kwargs):
    hook = cb.on_step_end
    for s in states:
        hook(None, s, None, **kwargs)


def log_events(cb, states, logs, kwargs):
    # A fresh callback per run: its buffers start empty, so every record is admitted.
    hook = cb.on_log
    for s, log in zip(states, logs):
        hook(None, s, None, logs=log, **kwargs)


def main():
    kwargs = trainer_keywords()
    states = [SimpleNamespace(is_world_process_zero=True, global_step=i + 1, total_flos=1e9 * i) for i in range(N)]
    logs = [{"loss": 2.0 / (i + 1), "grad_norm": 0.5, "learning_rate": 1e-4, "epoch": i / N} for i in range(N)]

    py_cb, fast_cb = make_python(), make_fast()
    log_events(py_cb, states, logs, kwargs)
    log_events(fast_cb, states, logs, kwargs)
    strip = lambda records: [{k: v for k, v in r.items() if k != "timestamp"} for r in records]
    assert strip(py_cb.train_logs.to_list()) == strip(fast_cb.train_logs.to_list()), "the two disagree"

    # As the trainer calls them (its six keywords), then with the three event arguments only.
    for label, keywords in (("trainer keywords", kwargs), ("event arguments only", {})):
        base = best_of(lambda: step_ends(make_python(), states, keywords), repeat=7)
        fast = best_of(lambda: step_ends(make_fast(), states, keywords), repeat=7)
        report(f"on_step_end x1e5 ({label}, no-op display)", "python callback", base, fast, target=2)
        base = best_of(lambda: log_events(make_python(), states, logs, keywords), repeat=7)
        fast = best_of(lambda: log_events(make_fast(), states, logs, keywords), repeat=7)
        report(f"on_log x1e5 ({label}, no-op display)", "python callback", base, fast, target=2)


if __name__ == "__main__":
    main()
