"""Native reads and writes of tensor memory (the collator's labels, the rank merge, the
gradient hook) trust nothing Python code can answer.

A torch function mode, an attribute set on the tensor or a replaced `torch` name can claim
any shape, size or address, and a mode or a signal handler can run Python code that frees
a tensor in the middle of a call. Each case runs in a child Python: it must end normally with the result
torch's own operations give, never read or write memory that is not the tensor's.
"""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import warnings
import torch
from torch.overrides import TorchFunctionMode
from torch.utils._python_dispatch import TorchDispatchMode
warnings.simplefilter("ignore")

class Answering(TorchFunctionMode):
    # Answers data_ptr() with `address(tensor)`; every other call runs as it would.
    def __init__(self, address):
        super().__init__()
        self.address = address

    def __torch_function__(self, func, types, args=(), kwargs=None):
        if getattr(func, "__name__", "") == "data_ptr":
            return self.address(args[0])
        return func(*args, **(kwargs or {}))

def freeing(base, victim, op="new_empty"):
    # A mode that frees `victim`'s memory (by giving it new storage) when `op` runs.
    class Freeing(base):
        def run(self, func, args, kwargs):
            if op in str(func):
                with torch._C.DisableTorchFunction(), torch._C._DisableTorchDispatch():
                    victim.set_(torch.zeros(victim.shape))
            return func(*args, **(kwargs or {}))

        def __torch_function__(self, func, types, args=(), kwargs=None):
            return self.run(func, args, kwargs)

        def __torch_dispatch__(self, func, types, args=(), kwargs=None):
            return self.run(func, args, kwargs)
    return Freeing()

def replaced_by_signal(tensor, make):
    # Every half millisecond a SIGALRM handler gives `tensor` other memory of its shape (its
    # own is freed the first time): the call runs long enough to see some of them mid-loop.
    import atexit, signal
    spares = [make(), make()]
    fired = []
    def handler(*_):
        fired.append(1)
        tensor.set_(spares[len(fired) % 2])
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
    atexit.register(signal.setitimer, signal.ITIMER_REAL, 0)

def resized_by_signal(make, read, small=(1, 1024), attempts=20):
    # `read(tensor, start)` reads a fresh `make()` tensor, calling `start()` right before the
    # native read; from then on a SIGALRM handler reshapes the tensor in place every half
    # millisecond, between its own shape and `small`: the same storage, address and strides,
    # another shape. A call that meets a reshape before it starts reads the tensor as it then
    # is, so it tries again; prints the first error, or "no error". Signals that landed in
    # the Python code before the read would otherwise decide, by the machine's speed, which
    # shape the read starts from.
    import signal
    current = []
    def handler(*_):
        tensor, shape, strides = current
        tensor.as_strided_(small if tuple(tensor.shape) != small else shape, strides)
    signal.signal(signal.SIGALRM, handler)
    for _ in range(attempts):
        tensor = make()
        current[:] = [tensor, tuple(tensor.shape), tensor.stride()]
        try:
            read(tensor, lambda: signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005))
        except RuntimeError as e:
            return str(e)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    return "no error"

def merge_reference(count, mean, m2, x):
    batch_mean = x.mean(dim=0)
    batch_m2 = ((x - batch_mean) ** 2).sum(dim=0)
    n = x.size(0)
    if count == 0:
        return count + n, batch_mean, batch_m2
    delta = batch_mean - mean
    return count + n, (mean * count + batch_mean * n) / (count + n), m2 + batch_m2 + delta**2 * (count * n / (count + n))

def collate(labels, on_clone=lambda: None):
    from quorvel_sdk.fast.train import dataset as ds
    from quorvel_sdk.testing.fixtures import RESPONSE_TEMPLATE, build_tokenizer

    class HandsBack:
        def clone(self):
            on_clone()
            return labels

    ds.get_encoder = lambda p, t: lambda tokenizer, processor, values: {"input_ids": HandsBack()}
    collator = ds.QuorvelDataCollator(build_tokenizer(), RESPONSE_TEMPLATE)
    collator.response_token_ids = [1, 2]
    return collator([{"prompt": "p", "images": [], "idx": 0, "eval_mode": False}])

def gradient_score(grad, before_hook=lambda: None):
    from torch import nn
    from quorvel_sdk.fast.train.layer_scorer.gradient import LayerOutputSensitivity
    model = nn.Sequential(nn.Linear(4, 3))
    scorer = LayerOutputSensitivity(model, ["0"])
    scorer.register_hooks()
    hook = list(model[0]._backward_hooks.values())[0]
    try:
        before_hook()
        hook(model[0], (None,), (grad,))
    except Exception as e:
        return f"{type(e).__name__}: {e}"
    return scorer.compute_scores()["0"]["sensitivity"]

def merge_matches(mode, x):
    from quorvel_sdk.fast.train.rank.spanmere import update_stats_diag
    expected = merge_reference(5, torch.ones(x.size(1)), torch.ones(x.size(1)), x.clone())
    with mode:
        got = update_stats_diag(5, torch.ones(x.size(1)), torch.ones(x.size(1)), x)
    return got[0] == expected[0] and all(torch.allclose(a, b) for a, b in zip(got[1:], expected[1:]))
"""

CASES = {
    # A mode naming address 8 for every tensor.
    "merge, lying mode": ("print(merge_matches(Answering(lambda t: 8), torch.randn(64, 8)))", "True"),
    # Python code run by the merge's own torch calls frees the block it is merging.
    "merge, function mode frees the block": (
        "x = torch.randn(4096, 64)\nprint(merge_matches(freeing(TorchFunctionMode, x), x))", "True"),
    # Under a dispatch mode the merge is torch's own operations, which the mode sees: one
    # that frees the block as the first of them runs still gets torch's answer.
    "merge, dispatch mode frees the block": (
        """
        from quorvel_sdk.fast.train.rank.spanmere import update_stats_diag
        x = torch.randn(4096, 64)
        with freeing(TorchDispatchMode, x, op="mean"):
            count, mean, m2 = update_stats_diag(5, torch.ones(64), torch.ones(64), x)
        print(count, torch.allclose(mean, torch.full((64,), 5 / 4101)))  # the zeros that replaced it
        """,
        "4101 True",
    ),
    # A signal handler (Python code, run between native chunks) frees the memory in use.
    "merge, signal handler frees the block": (
        """
        from quorvel_sdk.fast.train.rank.spanmere import update_stats_diag
        x = torch.randn(8192, 1024)
        replaced_by_signal(x, lambda: torch.randn(8192, 1024))
        try:
            update_stats_diag(5, torch.ones(1024), torch.ones(1024), x)
        except RuntimeError as e:
            print(e)
        """,
        "a tensor's memory was replaced while it was in use",
    ),
    "collator, signal handler frees the labels": (
        """
        def make():
            labels = torch.full((8192, 1024), 5)
            labels[:, -2:] = torch.tensor([1, 2])
            return labels
        labels = make()
        try:
            collate(labels, on_clone=lambda: replaced_by_signal(labels, make))
        except RuntimeError as e:
            print(e)
        """,
        "a tensor's memory was replaced while it was in use",
    ),
    "gradient hook, signal handler frees the gradient": (
        """
        def make():  # a column-major gradient, read row by row in chunks
            return torch.empty_strided((8192, 1024), (1, 8192)).normal_()
        grad = make()
        print(gradient_score(grad, lambda: replaced_by_signal(grad, make)))
        """,
        "RuntimeError: a tensor's memory was replaced while it was in use",
    ),
    # A signal handler resizes the tensor within its own memory: same address, other layout.
    "merge, signal handler resizes the block": (
        """
        from quorvel_sdk.fast.train.rank.spanmere import update_stats_diag
        def read(x, start):
            start()
            update_stats_diag(0, None, None, x)
        print(resized_by_signal(lambda: torch.randn(8192, 1024), read))
        """,
        "a tensor's shape, strides or dtype changed while it was in use",
    ),
    "collator, signal handler resizes the labels": (
        """
        def make():
            labels = torch.full((8192, 1024), 5)
            labels[:, -2:] = torch.tensor([1, 2])
            return labels
        def read(labels, start):
            start()
            collate(labels)
        print(resized_by_signal(make, read))
        """,
        "a tensor's shape, strides or dtype changed while it was in use",
    ),
    "gradient hook, signal handler resizes the gradient": (
        """
        def read(grad, start):
            score = gradient_score(grad, start)  # an error comes back as its text
            if isinstance(score, str):
                raise RuntimeError(score)
        make = lambda: torch.empty_strided((8192, 1024), (1, 8192)).normal_()
        print(resized_by_signal(make, read))
        """,
        "RuntimeError: a tensor's shape, strides or dtype changed while it was in use",
    ),
    # A mode (or an attribute on the tensor) naming another tensor's memory as the labels'.
    "collator, mode names another tensor": (
        """
        victim, labels = torch.tensor([[5, 1, 2, 7]] * 4), torch.tensor([[5, 1, 2, 7]] * 4)
        with Answering(lambda t: victim.data_ptr() if t is labels else t.data_ptr()):
            collate(labels)
        print(labels.tolist()[0], victim.tolist()[0])
        """,
        "[-100, -100, -100, 7] [5, 1, 2, 7]",
    ),
    "collator, attribute names another tensor": (
        """
        victim, labels = torch.tensor([[5, 1, 2, 7]] * 4), torch.tensor([[5, 1, 2, 7]] * 4)
        labels.data_ptr = victim.data_ptr
        collate(labels)
        print(labels.tolist()[0], victim.tolist()[0])
        """,
        "[-100, -100, -100, 7] [5, 1, 2, 7]",
    ),
    "gradient hook, lying mode": (
        "with Answering(lambda t: 8):\n    print(gradient_score(torch.ones(64, 3)))", "1.0"),
    "gradient hook, attribute on the gradient": (
        "g = torch.ones(64, 3)\ng.data_ptr = lambda: 8\nprint(gradient_score(g))", "1.0"),
    # The module's `torch` replaced by one whose Tensor is a class claiming a huge block at 8:
    # torch's path then runs on it and fails as Python code would.
    "gradient hook, replaced torch name": (
        """
        import types
        from quorvel_sdk.fast.train.layer_scorer import gradient
        class Claimed:
            layout, is_nested, is_cpu, dtype, requires_grad = torch.strided, False, True, torch.float32, False
            shape = (1 << 20, 1 << 10)
            is_conj = is_neg = lambda self: False
            is_contiguous = lambda self: True
            stride = lambda self: (1 << 10, 1)
            element_size, storage_offset, data_ptr = (lambda self: 4), (lambda self: 0), (lambda self: 8)
            untyped_storage = lambda self: types.SimpleNamespace(nbytes=lambda: 1 << 40)
        names = ("float32", "float64", "float16", "bfloat16", "strided", "tensor", "promote_types", "linalg")
        gradient.torch = types.SimpleNamespace(Tensor=Claimed, **{n: getattr(torch, n) for n in names})
        print(gradient_score(Claimed()))
        """,
        "AttributeError: 'Claimed' object has no attribute 'detach'",
    ),
}


@pytest.mark.parametrize("name", list(CASES))
def test_memory_is_only_what_the_tensor_holds(name):
    body, expected = CASES[name]
    code = PRELUDE + textwrap.dedent(body)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, (name, run.returncode, run.stderr[-2000:])
    assert run.stdout.strip() == expected
