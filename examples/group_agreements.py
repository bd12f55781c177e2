"""What the processes of a group agree on, through the process group.

What every process must hold alike (the run's name, the adapter it trains) is agreed and
checked, never assumed; a step that some processes must finish before the others start
(the fixtures, built once per disk; the adapter's initialization) makes the others wait, as
long as that work takes while the first ones live, and a failure or a stop of the first ones
ends the others too. Every exchange is bounded by the process group's timeout: an error that
says the group broke (a peer gone, or a timeout) becomes GroupLost.
"""

import contextlib
import hashlib
import os
import re

from group_place import GroupError, GroupLost, GroupStopped, in_words
from job_ending import first_line

# What a first process that stopped (rather than failed) tells the others waiting for it.
_STOPPED = "\0stopped"

# How gloo's errors begin: the source line that raised them.
_GLOO_SOURCE = re.compile(r"\[[^\]\n]*/gloo/[^\]\n]*\]")


class Agreements:
    """The agreements of the group of a Place's process (`rank`, `world_size`, `many`,
    `speaks`), once it has joined its process group; `meet()` waits until every process has
    come to it, as long as every one lives."""

    def _collective(self, call, *args):
        try:
            return call(*args)
        except RuntimeError as error:
            if not is_group_error(error):
                raise
            raise GroupLost(f"an exchange of the group failed ({in_words(error)})") from error

    def everyone(self, value):
        """Every process's `value`, in rank order (a group of one: just this one)."""
        if not self.many:
            return [value]
        import torch.distributed as dist

        gathered = [None] * self.world_size
        self._collective(dist.all_gather_object, gathered, value)
        return gathered

    def agree(self, value):
        """Rank 0's `value`, on every process."""
        if not self.many:
            return value
        import torch.distributed as dist

        box = [value if self.speaks else None]
        self._collective(dist.broadcast_object_list, box, 0)
        return box[0]

    def settle(self, error):
        """Every process says whether its part of a step worked (`error` is None, or its own
        error's text); when any failed, every process raises GroupError naming the ranks."""
        failed = [(rank, text) for rank, text in enumerate(self.everyone(error)) if text is not None]
        stopped = [rank for rank, text in failed if text == _STOPPED]
        if stopped:
            raise GroupStopped(f"rank {stopped[0]} stopped")
        if failed:
            raise GroupError("; ".join(f"rank {rank}: {text}" for rank, text in failed))

    def check_same(self, what, value):
        """Raises GroupError unless every process holds the same `value` (a short text)."""
        values = self.everyone(value)
        differ = [rank for rank, other in enumerate(values) if other != values[0]]
        if differ:
            raise GroupError(f"the processes of the group do not hold the same {what}: rank 0 has "
                             f"{values[0]}, " + ", ".join(f"rank {rank} {values[rank]}" for rank in differ))

    @contextlib.contextmanager
    def first_then_others(self, first):
        """The block runs on the processes for which `first` is true (the first process of each
        disk, or rank 0), then on the others once every first one is through: the others wait
        at a meeting point, however long the block takes, and the exchange that follows it is
        short. A failure of
        a first one ends the others too, with a GroupError, rather than letting them run the
        block against half-made work. A first one that stopped on purpose (a press, a closed
        output) stops the others as at a press (GroupStopped)."""
        if not self.many:
            yield
            return
        if first:
            try:
                yield
            except BaseException as error:
                stopped = not isinstance(error, Exception) or isinstance(error, BrokenPipeError)
                with contextlib.suppress(GroupError):
                    self.meet()
                    self.settle(_STOPPED if stopped else first_line(error))
                raise
            self.meet()
            self.settle(None)
        else:
            self.meet()
            self.settle(None)
            yield


def parameters_fingerprint(model):
    """A short fingerprint of the trainable parameters' names, shapes and values."""
    import torch

    digest = hashlib.sha256()
    for name, parameter in model.named_parameters():
        if parameter.requires_grad:
            data = parameter.detach().cpu().contiguous().view(-1)
            digest.update(f"{name}:{tuple(parameter.shape)}:{data.dtype};".encode())
            digest.update(data.view(torch.uint8).numpy().tobytes())
    return digest.hexdigest()[:16]


def is_group_error(error):
    """Whether `error`, or one it came from, says the process group broke: a peer gone, or a
    collective timed out. NCCL says so by its own error type; gloo raises a plain RuntimeError
    whose text starts with the gloo source line that failed ("[.../gloo/transport/tcp/pair.cc:537]
    Read error ...: Connection reset by peer"). Should gloo word its errors otherwise, an error
    raised inside torch.distributed itself still counts."""
    try:
        import torch.distributed as dist
    except ImportError:
        return False
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, (GroupLost, dist.DistError)):
            return True
        if isinstance(error, RuntimeError) and (_GLOO_SOURCE.match(str(error)) or _raised_in_exchange(error)):
            return True
        error = error.__cause__ or error.__context__
    return False


def _raised_in_exchange(error):
    trace = error.__traceback__
    while trace is not None and trace.tb_next is not None:
        trace = trace.tb_next
    return trace is not None and f"{os.sep}torch{os.sep}distributed{os.sep}" in trace.tb_frame.f_code.co_filename
