"""The run folder of a group, on machines that share a disk or not.

Rank 0 names the run and makes its folder, with a mark of this run in it. A machine that finds
that mark under its own `--work` shares rank 0's disk (a cluster's home or project disk) and
uses the folder as it is; the first process of any other machine makes a folder of the same
name on its own disk. What rank 0 writes that every disk needs (the initial adapter) is
copied to the other disks through the process group, a file at a time in bounded chunks.
"""

import contextlib
import pathlib
import secrets
import sys

from group_place import GroupError

# The mark rank 0 leaves in its new run folder: the run's own token, unknown to any other.
MARK = ".group-run"

# The most of a file that one exchange carries, and so that a process holds at once.
CHUNK = 4 << 20


def run_folder(group, work, make):
    """The run folder under `work` as this process sees it. Rank 0 makes a new one
    (`make(work)`) and marks it; the first process of a machine that does not see it makes
    one of the same name on its own disk (`make(work, name)`), and from then on is the first
    process of its disk (`group.disk_first`); the processes of a machine share their
    machine's. `make` returns None, having said why, when it cannot. Returns the folder, or
    None where this process could not make it; raises GroupError where another could not."""
    folder = make(work) if group.speaks else None
    mark = None
    if folder is not None:
        mark = secrets.token_hex(16)
        try:
            (folder / MARK).write_text(mark)
        except OSError as error:
            print(f"cannot write in the run folder {folder}: {error.strerror or error}", file=sys.stderr)
            folder = None
    name, mark = group.agree(None if folder is None else (folder.name, mark))
    if name is None:
        if group.speaks:
            return None
        raise GroupError("rank 0 could not make the run folder")
    folder = work / name
    if not group.speaks and group.machine_first:
        if _reads(folder / MARK) == mark:
            group.disk_first = False
        else:
            folder = make(work, name)
    failed = [rank for rank, made in enumerate(group.everyone(folder is not None)) if not made]
    if failed and folder is not None:
        raise GroupError(f"rank {failed[0]} could not make its machine's run folder")
    return folder


def _reads(path):
    with contextlib.suppress(OSError, UnicodeDecodeError):
        return path.read_text()
    return None


def share_folder(group, folder):
    """Copies `folder` as rank 0 wrote it to the same place on every other disk; the
    processes that share rank 0's disk already see it."""
    if not group.many:
        return
    folder = pathlib.Path(folder)
    receives = group.disk_first and not group.speaks
    if not any(group.everyone(receives)):
        return
    names = group.agree([str(path.relative_to(folder)) for path in sorted(folder.rglob("*")) if path.is_file()]
                        if group.speaks else None)
    error = None
    for name in names:
        with contextlib.ExitStack() as files:
            source = files.enter_context(open(folder / name, "rb")) if group.speaks else None
            target = None
            if receives and error is None:
                try:
                    (folder / name).parent.mkdir(parents=True, exist_ok=True)
                    target = files.enter_context(open(folder / name, "wb"))
                except OSError as failure:
                    error = f"cannot write {folder}: {failure.strerror or failure}"
            while True:
                chunk = group.agree(source.read(CHUNK) if source is not None else None)
                if target is not None:
                    try:
                        target.write(chunk)
                    except OSError as failure:
                        error, target = f"cannot write {folder}: {failure.strerror or failure}", None
                if len(chunk) < CHUNK:
                    break
    group.settle(error)
