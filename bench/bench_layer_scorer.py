"""Layer scorer hooks: what the output-gradient hooks add to a forward and backward pass.

A stack of 200 Linear(1024) layers, 256 rows per batch, one intra-op thread. The pass is
timed bare, with the scorer's full backward hooks, with a straightforward Python hook
(detach, cast, flatten, square, sum, copy to the host) and with hooks that do nothing
(torch's own machinery) on the same layers; the rounds are interleaved, their order
turning, timed in process CPU time (see cpu_best_of) and compared by their medians. The
hook itself is also timed alone on one layer's gradient.
"""

import gc
import statistics
import time
import warnings

import torch
from torch import nn

from common import best_of, report
from quorvel_sdk.fast.train.layer_scorer.gradient import LayerOutputSensitivity

LAYERS, WIDTH, ROWS = 200, 1024, 256
ROUNDS = 6


def cpu_best_of(fn, repeat=1):
    """Shortest process CPU time of `repeat` calls. With one intra-op thread the whole pass
    (the CPU backward included) runs on this thread, and CPU time does not count the waits
    that other processes on a shared machine cause, which swamp a few percent of wall time."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        gc.disable()
        try:
            start = time.process_time()
            fn()
            best = min(best, time.process_time() - start)
        finally:
            gc.enable()
    return best


def python_hooks(model, names):
    stats = {}

    def make(name):
        def hook(module, grad_input, grad_output):
            with torch.no_grad():
                for grad in grad_output:
                    if grad is None:
                        continue
                    flat = grad.detach().to(torch.float32).reshape(-1)
                    total, count = stats.get(name, (torch.tensor(0.0), 0))
                    stats[name] = (total.add_(flat.pow(2).sum().cpu()), count + flat.numel())
        return hook

    return [model.get_submodule(n).register_full_backward_hook(make(n)) for n in names]


def main():
    warnings.filterwarnings("ignore", message="Full backward hook")
    torch.set_num_threads(1)
    torch.manual_seed(0)
    model = nn.Sequential(*[nn.Linear(WIDTH, WIDTH) for _ in range(LAYERS)])
    for p in model.parameters():
        p.data.mul_(0.5)
    x = torch.randn(ROWS, WIDTH)
    names = [str(i) for i in range(LAYERS)]

    def one_pass():
        model.zero_grad(set_to_none=True)
        model(x).pow(2).mean().backward()

    scorer = LayerOutputSensitivity(model=model, selected_layers=names, accum_dtype=torch.float16)

    def hooked():
        scorer.register_hooks()
        try:
            one_pass()
        finally:
            scorer.remove_hooks()

    def python_hooked():
        handles = python_hooks(model, names)
        try:
            one_pass()
        finally:
            for h in handles:
                h.remove()

    def noop_hooked():
        # torch's own full-backward-hook machinery with a hook that does nothing
        handles = [model.get_submodule(n).register_full_backward_hook(lambda m, gi, go: None) for n in names]
        try:
            one_pass()
        finally:
            for h in handles:
                h.remove()

    one_pass()
    variants = [("bare", one_pass), ("scorer", hooked), ("python", python_hooked), ("noop", noop_hooked)]
    times = {name: [] for name, _ in variants}
    for round_ in range(ROUNDS):
        # The order turns every round, so no variant always follows the same one.
        for name, fn in variants[round_ % 4:] + variants[:round_ % 4]:
            times[name].append(cpu_best_of(fn))
    # Medians: on a shared machine the single quietest run of one variant says more about
    # the machine than about the hooks.
    bare, fast, slow, noop = (statistics.median(times[k]) for k in ("bare", "scorer", "python", "noop"))
    label = f"fwd+bwd {LAYERS} x Linear({WIDTH}), {ROWS} rows, 1 thread, CPU time"
    report(label + " (target: >= x0.91)", "no hooks", bare, fast)
    report(label, "python hooks", slow, fast)
    print(f"    hook overhead: scorer {100 * (fast - bare) / bare:+.2f}%, "
          f"python hooks {100 * (slow - bare) / bare:+.2f}%, hooks doing nothing "
          f"{100 * (noop - bare) / bare:+.2f}% of the bare pass", flush=True)
    for name, values in times.items():
        print(f"    {name:>6}: " + " ".join(f"{v * 1e3:8.0f}" for v in values) + " ms", flush=True)

    # The hook alone on one layer's output gradient (as torch hands it over), per call.
    lin = nn.Linear(WIDTH, WIDTH)
    grad = torch.randn(ROWS, WIDTH)
    alone = LayerOutputSensitivity(lin, [], accum_dtype=torch.float16)
    alone._register_hooks(lin, "layer")
    hook = list(lin._backward_hooks.values())[0]
    handles = python_hooks(nn.Sequential(lin), ["0"])
    py_hook = list(lin._backward_hooks.values())[-1]
    calls = 200

    def run(h):
        def go():
            for _ in range(calls):
                h(lin, (None,), (grad,))
        return go

    t_fast = best_of(run(hook), repeat=5) / calls
    t_slow = best_of(run(py_hook), repeat=5) / calls
    report(f"hook alone, ({ROWS}, {WIDTH}) gradient, per call", "python hook", t_slow, t_fast)
    print(f"    per call: scorer {t_fast * 1e6:.1f} us, python hook {t_slow * 1e6:.1f} us", flush=True)
    for h in handles:
        h.remove()
    alone.remove_hooks()


if __name__ == "__main__":
    main()
