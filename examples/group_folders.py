"""The run folder of a group, on machines that share no disk.

Rank 0 names the run, and the first process of each machine makes that run folder on its own
disk; what rank 0 writes that every machine needs (the initial adapter) is copied to the
others through the process group.
"""

import pathlib

from group_place import GroupError


def run_folder(group, work, make):
    """The run folder under `work` on this machine. Rank 0 makes a new one (`make(work)`),
    and the first process of every other machine makes one of the same name on its own
    disk (`make(work, name)`); the processes of a machine share their machine's. `make`
    returns None, having said why, when it cannot. Returns the folder, or None where this
    process could not make it; raises GroupError where another could not."""
    folder = make(work) if group.speaks else None
    name = group.agree(None if folder is None else folder.name)
    if name is None:
        if group.speaks:
            return None
        raise GroupError("rank 0 could not make the run folder")
    folder = work / name
    if not group.speaks and group.machine_first:
        folder = make(work, name)
    failed = [rank for rank, made in enumerate(group.everyone(folder is not None)) if not made]
    if failed and folder is not None:
        raise GroupError(f"rank {failed[0]} could not make its machine's run folder")
    return folder


def share_folder(group, folder):
    """Copies `folder` as rank 0 wrote it to the same place on every other machine; the
    processes of rank 0's machine already see it."""
    if not group.many:
        return
    folder = pathlib.Path(folder)
    files = None
    if group.speaks:
        files = {str(path.relative_to(folder)): path.read_bytes()
                 for path in sorted(folder.rglob("*")) if path.is_file()}
    files = group.agree(files)
    error = None
    if group.node_rank != 0 and group.machine_first:
        try:
            for name, data in files.items():
                target = folder / name
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(data)
        except OSError as failure:
            error = f"cannot write {folder}: {failure.strerror or failure}"
    group.settle(error)
