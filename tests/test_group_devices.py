"""Which device each process of a group trains on, as schedulers bind GPUs. No GPU is here:
the choice is tested as a function of the device facts, and the GPUs' comparison through a
real store, with the identities a GPU would give."""

import sys
import threading

import pytest
from group_support import EXAMPLES

sys.path.insert(0, str(EXAMPLES))
import group_devices  # noqa: E402
import group_place  # noqa: E402


# The GPUs' tensors over NCCL; the CPU's (the job's own exchanges) still over gloo.
GPUS = "cpu:gloo,cuda:nccl"


@pytest.mark.parametrize("on_cpu, accelerator, visible, local_rank, expected", [
    # A CPU training talks over gloo whatever the machine has, and sets no device.
    (True, "cuda", 8, 3, ("gloo", None)),
    (True, "xpu", 1, 3, ("gloo", None)),
    (False, None, 0, 3, ("gloo", None)),
    # Every GPU of the machine visible to every process: the GPU of its local rank.
    (False, "cuda", 8, 3, (GPUS, 3)),
    # A scheduler bound one GPU to each process: the process sees it as its only one.
    (False, "cuda", 1, 5, (GPUS, 0)),
    # Two bound to each: the one the trainer places the process on (local rank modulo them).
    (False, "cuda", 2, 5, (GPUS, 1)),
])
def test_each_process_trains_on_the_gpu_the_trainer_places_it_on(on_cpu, accelerator, visible, local_rank,
                                                                 expected):
    assert group_devices.device_for(on_cpu, accelerator, visible, local_rank) == expected


@pytest.mark.parametrize("accelerator", ["xpu", "hpu", "mps"])
def test_an_accelerator_the_group_cannot_carry_is_refused_naming_it(accelerator):
    with pytest.raises(group_place.GroupError) as error:
        group_devices.device_for(False, accelerator, 1, 0)
    assert str(error.value) == (f"this machine's accelerator is {accelerator.upper()}, which the group's exchanges "
                                f"cannot carry (gloo carries the CPU's tensors, NCCL CUDA GPUs'): train on the CPU")


def compare(identities, machines):
    """Each of the processes whose GPUs are `identities`, on `machines` machines alike in
    size, compares its own with the others' through a real store, each over a connection of
    its own; what each one raised."""
    import torch.distributed as dist

    server = dist.TCPStore("127.0.0.1", 0, 1, True, wait_for_workers=False)
    raised = [None] * len(identities)

    def process(rank):
        store = dist.PrefixStore("attempt-0", dist.TCPStore("127.0.0.1", server.port, is_master=False))
        try:
            size = len(identities) // machines
            place = group_place.Place(rank, rank % size, len(identities), size, rank // size)
            group_devices.check_apart(store, place, identities[rank])
        except group_place.GroupError as error:
            raised[rank] = str(error)

    threads = [threading.Thread(target=process, args=(rank,)) for rank in range(len(identities))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads)
    return raised


BOTH = "ranks 0 and 2; ranks 1 and 3"


@pytest.mark.parametrize("identities, machines, refused", [
    # One GPU bound to each process, each seen as GPU 0: all different, nothing refused.
    (["GPU-a", "GPU-b", "GPU-c", "GPU-d"], 1, [None] * 4),
    # Four processes shown the same two GPUs: two of them on each.
    (["GPU-a", "GPU-b", "GPU-a", "GPU-b"], 1, [BOTH] * 4),
    (["GPU-a", "GPU-a", "GPU-a"], 1, ["ranks 0, 1 and 2"] * 3),
    # Each machine compares its own GPUs only: another machine's are never one of them.
    (["GPU-a", "GPU-b", "GPU-a", "GPU-b"], 2, [None] * 4),
    (["GPU-a", "GPU-a", "GPU-c", "GPU-d"], 2, ["ranks 0 and 1"] * 2 + [None] * 2),
])
def test_only_processes_that_truly_share_a_gpu_are_refused_and_all_of_them_alike(identities, machines, refused):
    said = [None if ranks is None else (f"processes of the group share a GPU ({ranks}): bind one GPU to each "
                                        f"process (CUDA_VISIBLE_DEVICES), or start at most one process per GPU")
            for ranks in refused]
    assert compare(identities, machines) == said
