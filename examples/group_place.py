"""A process's place in a group, as PyTorch's launcher describes it, and what it writes.

The launcher (`python -m torch.distributed.run`, or `torchrun`) starts the same script in
every process and tells each, in its environment, its rank in the group, its rank on its
machine and the group's size. From those:

- global rank 0 speaks and publishes; every other process writes nothing to standard output,
  and what it writes to standard error starts with its rank, so that a line of its own error
  says whose it is;
- the first process of another machine also says where its run folder is and how its part
  ended, as that machine's terminal shows nothing else.

Without the launcher's environment the job is a group of one.
"""

import os
import re
import sys

from job_ending import first_line

_ENVIRONMENT = ("RANK", "LOCAL_RANK", "WORLD_SIZE", "LOCAL_WORLD_SIZE", "GROUP_RANK")


class GroupError(Exception):
    """The group cannot run the job together; the message says why."""


class GroupLost(GroupError):
    """A process of the group was lost, or stopped answering within the group's timeout."""


class GroupStopped(GroupError):
    """Another process of the group stopped on purpose (a press, a signal, a closed output):
    this one stops as at a press of its own, without a word of its own."""

    stops_the_run = True


class Place:
    """This process's place in the group."""

    def __init__(self, rank=0, local_rank=0, world_size=1, local_world_size=1, node_rank=0):
        if not 0 <= rank < world_size or not 0 <= local_rank < local_world_size <= world_size:
            raise GroupError(f"rank {rank} of {world_size}, local rank {local_rank} of {local_world_size} "
                             f"do not make a group")
        self.rank, self.local_rank, self.world_size = rank, local_rank, world_size
        self.local_world_size, self.node_rank = local_world_size, node_rank
        # The first process of its machine, as the launcher numbers them, until the group
        # knows better (job_group); and of its disk: it makes the run folder and the fixtures
        # there, until the run folder shows that the machine shares rank 0's disk.
        self.machine_first = self.disk_first = local_rank == 0

    @classmethod
    def from_environment(cls, environ=None):
        """The place the launcher describes; a group of one without the launcher."""
        environ = os.environ if environ is None else environ
        if "WORLD_SIZE" not in environ and "RANK" not in environ:
            return cls()
        values = {}
        for name in _ENVIRONMENT:
            text = environ.get(name)
            if text is None and name in ("LOCAL_WORLD_SIZE", "GROUP_RANK"):
                continue
            try:
                values[name] = int(text)
            except (TypeError, ValueError):
                raise GroupError(f"the launcher's {name} is {text!r}, not a whole number") from None
        rank, local_rank = values["RANK"], values["LOCAL_RANK"]
        # Without the launcher's own account of the machine, a machine is the ranks that share
        # this process's offset (as torch.distributed.run numbers them).
        local_world_size = values.get("LOCAL_WORLD_SIZE", values["WORLD_SIZE"])
        node_rank = values.get("GROUP_RANK", 0 if rank == local_rank else 1)
        return cls(rank, local_rank, values["WORLD_SIZE"], local_world_size, node_rank)

    @property
    def many(self):
        return self.world_size > 1

    @property
    def speaks(self):
        """Global rank 0: it says what the run does, and publishes."""
        return self.rank == 0

    @property
    def reports_machine(self):
        """The first process of a machine other than rank 0's: it says where that machine's
        run folder is and how its part ended, as nothing else reaches its terminal."""
        return self.many and self.machine_first and self.node_rank != 0

    def label(self):
        return f"rank {self.rank}"

    def quiet_others(self):
        """Rank 0 keeps the output; every other process writes nothing to standard output,
        and every line it writes to standard error names its rank. What any of them writes
        carries the group's errors in words (a library's warning about a failed exchange
        quotes gloo's whole text)."""
        if self.speaks:
            sys.stdout, sys.stderr = Worded(sys.stdout), Worded(sys.stderr)
            return
        sys.stdout = open(os.devnull, "w")
        sys.stderr = RankLines(sys.stderr, f"{self.label()}: ")

    def machine_line(self, text):
        """A line for this machine's terminal, from its first process (other than rank 0)."""
        if self.reports_machine:
            sys.stderr.write(text + "\n")
            sys.stderr.flush()

    def plain_line(self, text):
        """The one line rank 0 writes where the job falls back to plain behaviour (a launcher
        or a torch that lacks what it uses): the group still runs, with less."""
        if self.speaks:
            sys.stderr.write(f"note: {text}\n")
            sys.stderr.flush()


class RankLines:
    """A text stream that starts every line written to it with `prefix`, and passes on whole
    lines only, each in one write: the processes of a group share one standard error, and a
    line written in pieces (print() writes its end apart) would interleave with another's."""

    def __init__(self, stream, prefix):
        self._stream, self._prefix, self._pending = stream, prefix, ""

    def write(self, text):
        lines = (self._pending + words_only(text)).split("\n")
        self._pending = lines.pop()
        if lines:
            self._stream.write("".join(f"{self._prefix}{line}\n" for line in lines))
            self._stream.flush()
        return len(text)

    def flush(self):
        # A line cut short stays cut: what follows it starts a line of its own.
        if self._pending:
            self._stream.write(f"{self._prefix}{self._pending}\n")
            self._pending = ""
        self._stream.flush()

    def __getattr__(self, name):
        return getattr(self._stream, name)


class Worded:
    """A text stream that passes on what is written to it at once, with the group's errors in
    words (see words_only)."""

    def __init__(self, stream):
        self._stream = stream

    def write(self, text):
        return self._stream.write(words_only(text))

    def __getattr__(self, name):
        return getattr(self._stream, name)


# The source line that gloo starts its errors with ("[/__w/.../gloo/transport/tcp/pair.cc:537]").
# A console folds a long path over lines of its width: the path may hold line ends.
_SOURCE = re.compile(r"\[[^\]\s]*(?:\n[^\]\s]*)*\.(?:cc|cpp|c|h|hpp):\d+\]\s*")
# What gloo adds after what went wrong: advice, over lines where a console wraps it, and a picture.
_ADVICE = re.compile(r"\.\s+This is typically caused by(?:.*?GLHF!|[^\n]*)", re.S)
_PICTURES = re.compile("[\U0001F000-\U0001FAFF\u2600-\u27BF\uFE0F]")


def words_only(text):
    """`text` without the library source paths, advice and pictures that gloo's errors carry."""
    if "[" not in text and "This is" not in text and text.isascii():
        return text
    return _PICTURES.sub("", _ADVICE.sub("", _SOURCE.sub("", text)))


def in_words(error):
    """Why an exchange failed, as a person reads it: the first clause of the error's first
    line, without the library's source paths, and the system's reason where it ends with one
    ("Read error [127.0.0.1]:38611: Connection reset by peer" -> "Connection reset by peer")."""
    text = words_only(first_line(error)).strip()
    text = re.split(r"\.\s", text, maxsplit=1)[0].strip()
    reason = text.rsplit(": ", 1)[-1].strip().rstrip(".")
    return reason or text or type(error).__name__
