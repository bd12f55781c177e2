"""Which device a process of the group trains on, and what carries its exchanges.

The backend follows the device the trainer trains on: gloo for a training on the CPU, on any
machine, GPUs or not. For a training on CUDA GPUs, NCCL carries the GPUs' tensors and gloo
still the CPU's: the job's own exchanges (the agreements, the upload callback's step flag)
stay on gloo, where a failure is a Python error the job tells (NCCL's watchdog ends the
process without a word), and the callback needs no gloo group of its own.

The trainer places a process of a group on GPU `LOCAL_RANK % visible` of the GPUs that process
sees (accelerate's rule), and the group sets the same: a process that a scheduler bound to one
GPU (CUDA_VISIBLE_DEVICES set per process) sees it as GPU 0, and uses it. Whether processes
truly share a GPU is told by the GPUs' own identities, compared in the store before any
exchange (NCCL would refuse it only at the first exchange, in words of its own). Another
accelerator (XPU, HPU, MPS) trains tensors that neither backend carries: refused at start,
naming it.
"""

import contextlib

from group_place import GroupError

# Under "gpus/<machine>/<local rank>", the rank and the identity of the GPU that process
# trains on.
_GPUS = "gpus"


def choose(on_cpu, local_rank):
    """(backend, CUDA device index or None) for this process, from the facts torch gives here."""
    kind = None if on_cpu else accelerator()
    return device_for(on_cpu, kind, visible_gpus() if kind == "cuda" else 0, local_rank)


def device_for(on_cpu, accelerator, visible, local_rank):
    """(backend, index of the CUDA device this process sets, or None) for a trainer that trains
    on the CPU (`on_cpu`) or on this machine's `accelerator` (its type's name, None where it
    has none), of which this process sees `visible` devices."""
    if on_cpu or accelerator is None:
        return "gloo", None
    if accelerator != "cuda":
        raise GroupError(f"this machine's accelerator is {accelerator.upper()}, which the group's exchanges cannot "
                         f"carry (gloo carries the CPU's tensors, NCCL CUDA GPUs'): train on the CPU")
    if visible < 1:  # the trainer then trains on the CPU
        return "gloo", None
    return "cpu:gloo,cuda:nccl", local_rank % visible


def shared_gpus(gpus):
    """The ranks that would train on one GPU, from {rank: the GPU's identity}: [[rank, ...]]."""
    by_gpu = {}
    for rank, gpu in sorted(gpus.items()):
        by_gpu.setdefault(gpu, []).append(rank)
    return [ranks for ranks in by_gpu.values() if len(ranks) > 1]


def accelerator():
    """The type of accelerator the trainer would train on here, or None: torch's own account
    where this torch gives one, else CUDA's."""
    import torch

    with contextlib.suppress(AttributeError, TypeError, RuntimeError):
        device = torch.accelerator.current_accelerator(check_available=True)
        return None if device is None else device.type
    return "cuda" if torch.cuda.is_available() else None


def visible_gpus():
    """The GPUs this process sees (CUDA_VISIBLE_DEVICES leaves it those bound to it)."""
    import torch

    return torch.cuda.device_count()


def gpu_identity(device):
    """The identity of CUDA device `device` (its UUID, the same in every process that sees
    it), or None where this torch does not give it."""
    import torch

    return getattr(torch.cuda.get_device_properties(device), "uuid", None)


def check_apart(store, place, identity):
    """Raises GroupError when this process's GPU (`identity`) is another's too. GPUs are shared
    only within a machine: each process compares its own with its machine's others' (the
    processes of `place`'s machine). Every process of a machine does the same with the same
    facts, so all refuse alike. Without the GPU's identity or a store, NCCL is left to refuse."""
    if store is None or identity is None or not callable(getattr(store, "multi_get", None)):
        return
    machine = f"{_GPUS}/{place.node_rank}/"
    store.set(machine + str(place.local_rank), f"{place.rank} {identity}")
    # One request, which waits until every process of the machine has said which GPU it has.
    said = store.multi_get([machine + str(local) for local in range(place.local_world_size)])
    gpus = dict(entry.decode().split(" ", 1) for entry in said)
    shared = shared_gpus({int(rank): gpu for rank, gpu in gpus.items()})
    if shared:
        together = "; ".join(f"ranks {', '.join(map(str, ranks[:-1]))} and {ranks[-1]}" for ranks in shared)
        raise GroupError(f"processes of the group share a GPU ({together}): bind one GPU to each process "
                         f"(CUDA_VISIBLE_DEVICES), or start at most one process per GPU")
