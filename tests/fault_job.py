"""The main job as users start it, with a fault put into one phase of some of its processes:
what the fault matrix (fault_matrix.py) starts in place of the job. Each process reads its
part of the plan by its RANK; the job itself is changed in nothing but the library calls
named below, patched as each library is loaded, so the job's own start is left as it is.

    fault_job.py PLAN MACHINE_FOLDER JOB [JOB'S ARGUMENTS...]

MACHINE_FOLDER (one per launcher) receives this process's standard output and error,
`rank<R>.<attempt>.out` and `.err`: a process's lines are told apart from its launcher's and
from the other processes'. The attempt is the count of the processes that ran as rank R
before this one (the launcher's restart count is its own machine's, and a restart under the
c10d rendezvous can move a rank to another machine). PLAN is a JSON file:

- "marks": the folder where a process writes `<phase>` as it enters a phase it marks;
- "pids": the folder where it writes its pid, `rank<R>.<attempt>`;
- "ranks": {rank: what that process does}, with any of
    "mark": a phase to mark, then stay in for "hold" seconds (the fault the harness sends
      then lands in that phase);
    "raise": a phase that fails with a Python error as it starts;
    "sleep": [phase, seconds]: the phase's start takes that long (one living process
      keeps the others waiting in an exchange);
    "slow_initialization": seconds that rank 0's adapter initialization takes longer;
    "store_via": [port, relay port]: the launcher's store, at that port, is reached through
      the harness's relay (which can hold every request for a while);
- "timeout": seconds to which every exchange's timeout is cut, or null;
- "no_pidfd": os.pidfd_open refused, as on kernels before 5.3 or under seccomp;
- "first_attempt_only": the faults apply to the first process of each rank alone (a restarted
  attempt runs without them).

The phases and where each starts:
- start-up: torch.distributed.init_process_group;
- initialization: quorvel_sdk.fast.train.initialize.initialize_adapter (rank 0's own);
- training: the TRAINING_STEP-th call of transformers' Trainer.training_step;
- evaluation: transformers' Seq2SeqTrainer.evaluate, the evaluation proper (the model loaded,
  the trainer made);
- evaluation-end: as that evaluation hands its metrics to the trainer's callbacks, every
  process's answers generated (the kit's callbacks exchange the metrics there);
- closing: the first look at the training engine's map (rank 0's closing steps).
"""

import datetime
import errno
import importlib.abc
import importlib.machinery
import json
import os
import pathlib
import runpy
import sys
import time

TRAINING_STEP = 30


class InjectedError(Exception):
    """The Python error a plan puts into a phase."""


def main():
    plan_path, machine = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    plan = json.loads(plan_path.read_text())
    rank = os.environ["RANK"]
    attempt = count_in(pathlib.Path(plan["pids"]), f"rank{rank}")
    for fd, suffix in ((1, "out"), (2, "err")):
        opened = os.open(machine / f"rank{rank}.{attempt}.{suffix}", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.dup2(opened, fd)
        os.close(opened)

    faulty = attempt == 0 or not plan.get("first_attempt_only")
    mine = plan["ranks"].get(rank, {}) if faulty else {}
    if plan.get("no_pidfd"):
        def refused(*args, **kwargs):
            raise OSError(errno.ENOSYS, os.strerror(errno.ENOSYS))

        os.pidfd_open = refused
    if "store_via" in mine:
        port, relay = mine["store_via"]
        if os.environ.get("MASTER_PORT") != str(port):
            sys.exit(f"fault_job.py: the launcher's store is at {os.environ.get('MASTER_PORT')}, not at {port}")
        os.environ["MASTER_PORT"] = str(relay)

    phases = Phases(mine, pathlib.Path(plan["marks"]))
    hooks = AfterImport()
    hooks.add("torch.distributed", lambda dist: patch_torch(dist, phases, plan.get("timeout")))
    hooks.add("quorvel_sdk.fast.train.initialize", lambda module: wrap(module, "initialize_adapter",
                                                                      phases.enter, "initialization"))
    hooks.add("transformers.trainer", lambda module: patch_training(module.Trainer, phases))
    hooks.add("transformers.trainer_seq2seq", lambda module: patch_evaluation(module.Seq2SeqTrainer, phases))
    hooks.add("quorvel_sdk.fast.train.sornhelm", lambda module: patch_closing(module, phases))
    sys.meta_path.insert(0, hooks)

    sys.argv = sys.argv[3:]
    runpy.run_path(sys.argv[0], run_name="__main__")


def count_in(folder, name):
    """Writes this process's pid to `name.<n>` in `folder`, n the first number free; n."""
    attempt = 0
    while True:
        try:
            opened = os.open(folder / f"{name}.{attempt}", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            attempt += 1
            continue
        os.write(opened, str(os.getpid()).encode())
        os.close(opened)
        return attempt


class Phases:
    """What this process does as it enters each phase (once per phase)."""

    def __init__(self, mine, marks):
        self.mine, self.marks, self.entered = mine, marks, set()

    def enter(self, phase):
        if phase in self.entered:
            return
        self.entered.add(phase)
        mine = self.mine
        acts = mine.get("mark") == phase or mine.get("raise") == phase or mine.get("sleep", [None])[0] == phase
        if acts:
            (self.marks / phase).write_text(str(time.time()))
        if mine.get("raise") == phase:
            raise InjectedError(f"a fault put into {phase}")
        if phase == "initialization" and "slow_initialization" in mine:
            time.sleep(mine["slow_initialization"])
        if mine.get("mark") == phase:
            time.sleep(mine.get("hold", 0))
        if mine.get("sleep", [None])[0] == phase:
            time.sleep(mine["sleep"][1])


def wrap(owner, name, enter, phase):
    original = getattr(owner, name)

    def entered(*args, **kwargs):
        enter(phase)
        return original(*args, **kwargs)

    setattr(owner, name, entered)


def patch_torch(dist, phases, timeout):
    wrap(dist, "init_process_group", phases.enter, "start-up")
    if timeout is None:
        return
    # Every exchange waits at most `timeout`, whatever the job asks for.
    cut = datetime.timedelta(seconds=timeout)
    init_process_group, set_timeout = dist.init_process_group, dist.ProcessGroup.set_timeout

    def init_cut(*args, **kwargs):
        kwargs["timeout"] = cut
        return init_process_group(*args, **kwargs)

    dist.init_process_group = init_cut
    dist.ProcessGroup.set_timeout = lambda group, _timeout: set_timeout(group, cut)


def patch_training(trainer, phases):
    training_step, calls = trainer.training_step, [0]

    def step(*args, **kwargs):
        calls[0] += 1
        if calls[0] == TRAINING_STEP:
            phases.enter("training")
        return training_step(*args, **kwargs)

    trainer.training_step = step


def patch_evaluation(trainer, phases):
    evaluate = trainer.evaluate

    def evaluating(self, *args, **kwargs):
        phases.enter("evaluation")
        # The training's own evaluations (a plain Trainer's) call the same callbacks: only
        # this trainer's handler enters the phase.
        wrap(self.callback_handler, "on_evaluate", phases.enter, "evaluation-end")
        return evaluate(self, *args, **kwargs)

    trainer.evaluate = evaluating


def patch_closing(module, phases):
    class Entered(dict):
        def __len__(self):
            phases.enter("closing")
            return super().__len__()

    module.sornhelm1 = Entered(module.sornhelm1)


class AfterImport(importlib.abc.MetaPathFinder):
    """Runs a patch on a module once it has been loaded, when the job first imports it."""

    def __init__(self):
        self.patches = {}

    def add(self, name, patch):
        if name in sys.modules:
            patch(sys.modules[name])
        else:
            self.patches[name] = patch

    def find_spec(self, name, path, target=None):
        patch = self.patches.pop(name, None)
        if patch is None:
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        if spec is None or spec.loader is None:
            return spec
        exec_module = spec.loader.exec_module

        def exec_and_patch(module):
            exec_module(module)
            patch(module)

        spec.loader.exec_module = exec_and_patch
        return spec


if __name__ == "__main__":
    main()
