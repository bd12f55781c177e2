"""The checkpoint folder under attack: files swapped for links between listing and upload,
links already in the folder where the save writes, the folder itself swapped for a link
mid-save, meta.json taken from the listing, saves killed mid-write and mid-upload, a save in
a PID namespace under a foreign /proc, a child forked while a save holds the folder's lock;
and what the client is handed. Real links, real kills, real forks and the local platform
server; the save code is the same for both checkpoint callbacks."""

import io
import json
import mimetypes
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile
from types import SimpleNamespace

import pandas as pd
import pytest

import callbacks_support as support
from callbacks_support import RecordingProgress, state
from quorvel_sdk.client import ApiClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast.train.callbacks.statistic import CheckpointAndUploadCallback

TRAIN = "_quorvel/metrics/train_metrics.parquet"


class Model:
    def __init__(self):
        self.saves = 0

    def save_pretrained(self, directory):
        self.saves += 1
        with open(os.path.join(directory, "adapter_model.bin"), "wb") as stream:
            stream.write(b"weights" * 100)


def saver(platform, directory, records=()):
    metrics = {"train": [{"step": step, "loss": 1.0 / step} for step in records]}
    stats = SimpleNamespace(model=Model(), get_all_metrics=lambda: metrics, progress=RecordingProgress())
    aid = platform.server.create_adapter(name="tiny")["id"]
    adapter = platform.client.get(f"adapters/{aid}", response_class=AdapterMeta)
    return CheckpointAndUploadCallback(platform.client, adapter, "recipe", 1, stats, str(directory)), aid


def child_env(platform):
    return dict(os.environ, PLATFORM_URL=platform.base_url, PLATFORM_TOKEN=platform.token,
                PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ["PYTHONPATH"]]))


def test_a_file_swapped_for_a_link_after_listing_is_not_published(platform, tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_bytes(b"private, outside the checkpoint")
    ckpt = tmp_path / "ckpt"
    cb, aid = saver(platform, ckpt, records=[1, 2])

    def swap_the_others(adapter, revision, relative):
        # At the first upload every other listed file becomes a link to the outside file.
        for other in set(support.local_files(ckpt)) - {relative}:
            os.remove(ckpt / other)
            os.symlink(secret, ckpt / other)
        platform.server.refuse_upload = None
        return False

    platform.server.refuse_upload = swap_the_others
    with pytest.raises(OSError, match="changed after the checkpoint folder was listed: not published"):
        cb.save_and_upload(state(global_step=1))

    (revision,) = platform.server.revisions(aid)
    published = platform.server.files(aid, revision["id"])
    assert revision["state"] != "ready" and len(published) == 1
    assert not [name for name, content in published.items() if b"private" in content]


@pytest.mark.parametrize("linked", ["_quorvel", "_quorvel/metrics", ".checkpoint.lock"])
def test_a_link_where_the_save_keeps_its_own_files_is_refused_before_any_write(platform, tmp_path, linked):
    outside = tmp_path / "outside"
    outside.mkdir()
    ckpt = tmp_path / "ckpt"
    os.makedirs((ckpt / linked).parent)
    target = outside / "lock" if linked == ".checkpoint.lock" else outside
    os.symlink(target, ckpt / linked)
    cb, aid = saver(platform, ckpt, records=[1])

    what = "lock" if linked == ".checkpoint.lock" else "write"
    with pytest.raises(OSError, match=f"Refusing to {what} through a link: '.*/ckpt/{linked}'"):
        cb.save_and_upload(state(global_step=1))
    assert os.listdir(outside) == [] and cb.stats_callback.model.saves == 0
    assert platform.server.revisions(aid) == []


def test_a_metrics_file_that_is_a_link_is_replaced_and_its_target_kept(platform, tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"not the checkpoint's")
    ckpt = tmp_path / "ckpt"
    os.makedirs(ckpt / "_quorvel" / "metrics")
    os.symlink(victim, ckpt / TRAIN)
    cb, aid = saver(platform, ckpt, records=[1, 2])
    cb.save_and_upload(state(global_step=2))

    assert victim.read_bytes() == b"not the checkpoint's"
    assert not os.path.islink(ckpt / TRAIN)
    (revision,) = platform.server.revisions(aid)
    assert revision["state"] == "ready"
    table = pd.read_parquet(io.BytesIO(platform.server.files(aid, revision["id"])[TRAIN]))
    assert list(table["step"]) == [1, 2]


CUT_CHILD = r'''
import io, os, sys, time
from types import SimpleNamespace
import pandas
from quorvel_sdk.client import ApiClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast.train.callbacks import statistic
import callbacks_support as support


class CutShort:
    """A frame whose table is written half-way, then the process waits to be killed."""

    def __init__(self, records):
        self.frame = pandas.DataFrame(records)

    def to_parquet(self, target, index):
        buffer = io.BytesIO()
        self.frame.to_parquet(buffer, index=index)
        data = buffer.getvalue()
        stream = open(target, "wb") if isinstance(target, str) else target
        stream.write(data[: len(data) // 2])
        stream.flush()
        print("writing", flush=True)
        time.sleep(120)


directory, aid = sys.argv[1:3]
statistic.pd = SimpleNamespace(DataFrame=CutShort)
client = ApiClient(os.environ["PLATFORM_URL"], os.environ["PLATFORM_TOKEN"])
adapter = client.get(f"adapters/{aid}", response_class=AdapterMeta)
metrics = {"train": [{"step": step, "loss": 0.5} for step in range(1, 50)]}
stats = SimpleNamespace(model=SimpleNamespace(save_pretrained=lambda d: None),
                        get_all_metrics=lambda: metrics, progress=support.RecordingProgress())
saver = statistic.CheckpointAndUploadCallback(client, adapter, "recipe", 1, stats, directory)
saver.save_and_upload(support.state(global_step=2))
'''


def test_a_save_killed_mid_write_leaves_the_previous_table_and_a_restart_publishes_it(platform, tmp_path):
    ckpt = tmp_path / "ckpt"
    first, aid = saver(platform, ckpt, records=[1, 2, 3])
    first.save_and_upload(state(global_step=1))

    script = tmp_path / "child.py"
    script.write_text(CUT_CHILD)
    child = subprocess.Popen([sys.executable, str(script), str(ckpt), str(aid)], env=child_env(platform),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "writing\n", child.stderr.read()
    finally:
        child.kill()  # SIGKILL, as the OOM killer or a pre-empted job would
        child.communicate()

    # The restarted run's first save has no records of its own and publishes what is there.
    restarted, _ = saver(platform, ckpt)
    restarted.adapter = first.adapter
    restarted.save_and_upload(state(global_step=0))

    revisions = platform.server.revisions(aid)
    assert [r["state"] for r in revisions] == ["ready", "ready"]
    for revision in revisions:
        table = pd.read_parquet(io.BytesIO(platform.server.files(aid, revision["id"])[TRAIN]))
        assert list(table["step"]) == [1, 2, 3]


FORK_CHILD = r'''
import json, os, select, sys, threading
from types import SimpleNamespace
from quorvel_sdk.client import ApiClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast.train.callbacks import statistic
import callbacks_support as support

directory, aid = sys.argv[1:3]
inside, release = threading.Event(), threading.Event()


class Model:
    def save_pretrained(self, directory):
        if not release.is_set():
            inside.set()
            release.wait()


client = ApiClient(os.environ["PLATFORM_URL"], os.environ["PLATFORM_TOKEN"])
adapter = client.get(f"adapters/{aid}", response_class=AdapterMeta)
stats = SimpleNamespace(model=Model(), get_all_metrics=dict, progress=support.RecordingProgress())
saver = statistic.CheckpointAndUploadCallback(client, adapter, "recipe", 1, stats, directory)
first = threading.Thread(target=saver.save_and_upload, args=(support.state(global_step=1),))
first.start()
inside.wait()

# A long-lived child (a data-loader worker) forked while the save holds the folder's lock.
read_end, write_end = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(write_end)
    names = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            names.append(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            pass
    select.select([read_end], [], [], 30)  # until the parent is done, at most 30 s
    os._exit(1 if any(name.endswith(".checkpoint.lock") for name in names) else 0)
os.close(read_end)
release.set()
first.join()
saver.save_and_upload(support.state(global_step=2))
alive = os.waitpid(pid, os.WNOHANG)[0] == 0
os.close(write_end)
status = os.waitpid(pid, 0)[1] if alive else None
print(json.dumps({"child_alive_after_the_next_save": alive,
                  "child_kept_the_lock_file_open": status is not None and os.waitstatus_to_exitcode(status) == 1}))
'''


def test_a_child_forked_during_a_save_does_not_keep_the_folder_locked(platform, tmp_path):
    aid = platform.server.create_adapter(name="fork")["id"]
    script = tmp_path / "child.py"
    script.write_text(FORK_CHILD)
    done = subprocess.run([sys.executable, str(script), str(tmp_path / "ckpt"), str(aid)], env=child_env(platform),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # The next save went ahead while the child lived on, instead of waiting for it to end.
    assert json.loads(done.stdout) == {"child_alive_after_the_next_save": True, "child_kept_the_lock_file_open": False}
    assert [r["state"] for r in platform.server.revisions(aid)] == ["ready", "ready"]


# ---------------------------------------------------------------- the folder the save holds


@pytest.mark.parametrize("during", ["save_pretrained", "get_all_metrics"])
def test_a_folder_swapped_for_a_link_mid_save_is_neither_written_through_nor_published(platform, tmp_path, during):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_bytes(b"private, outside the checkpoint")
    ckpt, moved = tmp_path / "ckpt", tmp_path / "moved"
    cb, aid = saver(platform, ckpt, records=[1, 2])
    stats = cb.stats_callback

    def swap():
        os.rename(ckpt, moved)
        os.symlink(outside, ckpt)

    if during == "save_pretrained":
        save_pretrained = stats.model.save_pretrained
        stats.model.save_pretrained = lambda directory: (save_pretrained(directory), swap())
    else:
        snapshot = stats.get_all_metrics
        stats.get_all_metrics = lambda: (swap(), snapshot())[1]

    with pytest.raises(OSError, match="no longer leads to the checkpoint folder that the save holds: not published"):
        cb.save_and_upload(state(global_step=1))
    assert os.listdir(outside) == ["secret.txt"]
    assert platform.server.revisions(aid) == []
    if during == "get_all_metrics":  # what followed went into the folder the save held
        assert {"meta.json", TRAIN} <= set(support.local_files(moved))


class ReadingLater(ApiClient):
    """The real client, noting what each upload is handed; it reads every handed path again
    when the revision is marked READY, long after that upload returned."""

    def __init__(self, platform, ckpt):
        super().__init__(platform.base_url, platform.token)
        self.ckpt, self.handed, self.read_later = ckpt, [], {}

    def upload_file(self, remote_path, local_path, progress=None):
        below = pathlib.Path(local_path).relative_to(self.ckpt).parent.parts
        folders = [self.ckpt.joinpath(*below[:depth]) for depth in range(1, len(below) + 1)]
        self.handed.append(dict(relative=remote_path.split("/files/", 1)[1], path=local_path, below=below,
                                link=os.path.islink(local_path), size=os.lstat(local_path).st_size,
                                modes={stat.S_IMODE(os.stat(folder).st_mode) for folder in folders}))
        return super().upload_file(remote_path, local_path, progress)

    def put(self, path, record, response_class=None):
        if "/revisions/" in path:
            self.read_later = {h["relative"]: open(h["path"], "rb").read() for h in self.handed}
        return super().put(path, record, response_class)


def test_the_client_gets_real_files_with_their_own_names_that_outlive_each_upload(platform, tmp_path):
    ckpt = tmp_path / "ckpt"
    cb, aid = saver(platform, ckpt, records=[1, 2])
    cb.client = ReadingLater(platform, ckpt)
    cb.save_and_upload(state(global_step=2))

    local = support.local_files(ckpt)
    assert sorted(h["relative"] for h in cb.client.handed) == sorted(local)
    for handed in cb.client.handed:
        # A file of its own name, in a private dot-folder of the checkpoint folder.
        assert handed["path"].endswith("/" + handed["relative"]) and handed["below"][0].startswith(".")
        assert not handed["link"] and handed["size"] == len(local[handed["relative"]])
        assert handed["modes"] == {0o700}
    assert cb.client.read_later == local
    meta = next(h["path"] for h in cb.client.handed if h["relative"] == "meta.json")
    assert mimetypes.guess_type(meta)[0] == "application/json"
    # The private folder goes when publishing ends; only the folder's lock stays.
    assert [name for name in os.listdir(ckpt) if name.startswith(".")] == [".checkpoint.lock"]
    (revision,) = platform.server.revisions(aid)
    assert revision["state"] == "ready" and platform.server.files(aid, revision["id"]) == local


NAMESPACE_CHILD = r'''
import ctypes, os, sys, traceback
from types import SimpleNamespace
from quorvel_sdk.client import ApiClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast.train.callbacks import statistic
import callbacks_support as support

directory, aid = sys.argv[1:3]
if ctypes.CDLL(None, use_errno=True).unshare(0x20000000) != 0:  # CLONE_NEWPID
    print("no pid namespace here:", os.strerror(ctypes.get_errno()))
    sys.exit(0)
pid = os.fork()
if pid == 0:
    # Process 1 of a new PID namespace under the outer /proc: /proc/<getpid()> is another process.
    try:
        def save_pretrained(folder):
            with open(os.path.join(folder, "adapter_model.bin"), "wb") as stream:
                stream.write(b"own weights" * 64)
        client = ApiClient(os.environ["PLATFORM_URL"], os.environ["PLATFORM_TOKEN"])
        adapter = client.get(f"adapters/{aid}", response_class=AdapterMeta)
        metrics = {"train": [{"step": 1, "loss": 0.5}]}
        stats = SimpleNamespace(model=SimpleNamespace(save_pretrained=save_pretrained),
                                get_all_metrics=lambda: metrics, progress=support.RecordingProgress())
        saver = statistic.CheckpointAndUploadCallback(client, adapter, "recipe", 1, stats, directory)
        saver.save_and_upload(support.state(global_step=1))
    except BaseException:
        traceback.print_exc()
        os._exit(1)
    os._exit(0)
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
'''


def test_a_save_in_a_pid_namespace_under_a_foreign_proc_publishes_its_own_files(platform, tmp_path):
    aid = platform.server.create_adapter(name="namespace")["id"]
    ckpt = tmp_path / "ckpt"
    script = tmp_path / "child.py"
    script.write_text(NAMESPACE_CHILD)
    done = subprocess.run([sys.executable, str(script), str(ckpt), str(aid)], env=child_env(platform),
                          capture_output=True, text=True, timeout=120)
    if done.stdout.startswith("no pid namespace here"):
        pytest.skip(done.stdout.strip())
    assert done.returncode == 0, done.stderr
    (revision,) = platform.server.revisions(aid)
    assert revision["state"] == "ready"
    assert platform.server.files(aid, revision["id"]) == support.local_files(ckpt)


@pytest.mark.parametrize("plant", ["link outside", "link inside", "removed", "another file"])
def test_a_save_whose_own_meta_json_is_not_listed_publishes_nothing(platform, tmp_path, plant):
    outside = tmp_path / "outside.json"
    outside.write_text('{"state": "finished"}')
    ckpt = tmp_path / "ckpt"
    cb, aid = saver(platform, ckpt, records=[1])
    post = platform.client.post

    def plant_then_post(path, body, response_class=None):
        # Between the save's meta.json and the listing, the name is taken from it.
        meta = ckpt / "meta.json"
        meta.unlink()
        if plant == "link outside":
            meta.symlink_to(outside)
        elif plant == "link inside":
            meta.symlink_to(ckpt / "adapter_model.bin")
        elif plant == "another file":
            meta.write_text('{"state": "finished"}')
        return post(path, body, response_class=response_class)

    cb.client = SimpleNamespace(post=plant_then_post, upload_file=platform.client.upload_file, put=platform.client.put)
    with pytest.raises(OSError, match="meta.json of this save is not in the checkpoint folder '.*ckpt': not published"):
        cb.save_and_upload(state(global_step=1))
    (revision,) = platform.server.revisions(aid)
    assert revision["state"] != "ready" and platform.server.files(aid, revision["id"]) == {}
    assert platform.server.adapter(aid).get("last_revision") is None


KILLED_CHILD = r'''
import builtins, io, os, sys, time
from types import SimpleNamespace
import pandas
from quorvel_sdk.client import ApiClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast.train.callbacks import statistic
import callbacks_support as support

directory, aid, where = sys.argv[1:4]


def wait_to_be_killed():
    print("writing", flush=True)
    time.sleep(120)


class CutShort:
    def __init__(self, records):
        self.frame = pandas.DataFrame(records)

    def to_parquet(self, stream, index):
        stream.write(b"PAR1 half a table")
        stream.flush()
        wait_to_be_killed()


def open_then_wait(*args, **kwargs):
    stream = builtins.open(*args, **kwargs)
    wait_to_be_killed()
    return stream


client = ApiClient(os.environ["PLATFORM_URL"], os.environ["PLATFORM_TOKEN"])
adapter = client.get(f"adapters/{aid}", response_class=AdapterMeta)
metrics = {"train": [{"step": 1, "loss": 0.5}]}
if where == "metrics":
    statistic.pd = SimpleNamespace(DataFrame=CutShort)
elif where == "meta":
    metrics = {}
    statistic.open = open_then_wait
else:
    client.upload_file = lambda *args, **kwargs: wait_to_be_killed()
stats = SimpleNamespace(model=SimpleNamespace(save_pretrained=lambda d: None),
                        get_all_metrics=lambda: metrics, progress=support.RecordingProgress())
saver = statistic.CheckpointAndUploadCallback(client, adapter, "recipe", 1, stats, directory)
saver.save_and_upload(support.state(global_step=2))
'''


def dot_entries(ckpt):
    """Every dot-named entry at any depth below the folder, as paths relative to it."""
    found = []
    for root, dirs, files in os.walk(ckpt):
        for name in dirs + files:
            if name.startswith("."):
                found.append(os.path.relpath(os.path.join(root, name), ckpt))
        dirs[:] = [d for d in dirs if not d.startswith(".")]
    return sorted(found)


def test_leftovers_of_killed_saves_are_removed_by_the_next_save(platform, tmp_path):
    ckpt = tmp_path / "ckpt"
    os.makedirs(ckpt / "_quorvel" / "metrics")
    # Dot-named files of other kinds are not the writer's: they stay.
    kept = [".keep", ".meta.json.bak", "_quorvel/metrics/.train_metrics.parquet.0123.tmp"]
    for name in kept:
        (ckpt / name).write_text("mine")
    aid = platform.server.create_adapter(name="killed")["id"]
    script = tmp_path / "child.py"
    script.write_text(KILLED_CHILD)
    for where in ("metrics", "meta", "upload"):
        child = subprocess.Popen([sys.executable, str(script), str(ckpt), str(aid), where], env=child_env(platform),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "writing\n", child.stderr.read()
        finally:
            child.kill()
            child.communicate()
        # Only what this kill left: each save removed what the kill before it had left.
        left = set(dot_entries(ckpt)) - set(kept) - {".checkpoint.lock"}
        assert len(left) == 1, (where, left)

    restarted, restarted_aid = saver(platform, ckpt, records=[1, 2])
    restarted.save_and_upload(state(global_step=3))
    assert dot_entries(ckpt) == sorted(kept + [".checkpoint.lock"])
    assert [r["state"] for r in platform.server.revisions(restarted_aid)] == ["ready"]


UNLINKABLE_CHILD = r'''
import os, sys
from types import SimpleNamespace
from quorvel_sdk.client import ApiClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast.train.callbacks import statistic
import callbacks_support as support

directory, aid = sys.argv[1:3]
client = ApiClient(os.environ["PLATFORM_URL"], os.environ["PLATFORM_TOKEN"])
adapter = client.get(f"adapters/{aid}", response_class=AdapterMeta)
stats = SimpleNamespace(model=SimpleNamespace(save_pretrained=lambda d: None), get_all_metrics=dict,
                        progress=support.RecordingProgress())
saver = statistic.CheckpointAndUploadCallback(client, adapter, "recipe", 1, stats, directory)
# Everything is loaded; from here on the process is an ordinary user, who may not hard-link
# a file of another owner that it cannot write.
os.setgid(65534)
os.setuid(65534)
saver.save_and_upload(support.state(global_step=1))
'''


def test_a_file_that_cannot_be_linked_is_handed_as_a_copy_of_the_checked_file(platform, tmp_path):
    if os.geteuid() != 0 or open("/proc/sys/fs/protected_hardlinks").read().strip() != "1":
        pytest.skip("needs root to set up, and hard-link protection")
    shared = pathlib.Path(tempfile.mkdtemp())  # the test's own folder is not open to that user
    try:
        os.chmod(shared, 0o755)
        ckpt = shared / "ckpt"
        ckpt.mkdir()
        (ckpt / "base.bin").write_bytes(b"the base model's, read-only here" * 100)  # root's, 0644
        os.chown(ckpt, 65534, 65534)
        aid = platform.server.create_adapter(name="copy")["id"]
        script = shared / "child.py"
        script.write_text(UNLINKABLE_CHILD)
        done = subprocess.run([sys.executable, str(script), str(ckpt), str(aid)], env=child_env(platform),
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        (revision,) = platform.server.revisions(aid)
        assert revision["state"] == "ready"
        assert platform.server.files(aid, revision["id"]) == support.local_files(ckpt)
        assert [name for name in os.listdir(ckpt) if name.startswith(".")] == [".checkpoint.lock"]
    finally:
        shutil.rmtree(shared)


# ---------------------------------------------------------------- at scale, and nested

MANY_FOLDERS_CHILD = r'''
import os, resource, sys
from types import SimpleNamespace
from quorvel_sdk.client import ApiClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast.train.callbacks import statistic
import callbacks_support as support

directory, aid = sys.argv[1:3]
# The usual soft limit of a login session, far below the checkpoint's number of folders.
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
client = ApiClient(os.environ["PLATFORM_URL"], os.environ["PLATFORM_TOKEN"])
adapter = client.get(f"adapters/{aid}", response_class=AdapterMeta)
stats = SimpleNamespace(model=SimpleNamespace(save_pretrained=lambda d: None), get_all_metrics=dict,
                        progress=support.RecordingProgress())
saver = statistic.CheckpointAndUploadCallback(client, adapter, "recipe", 1, stats, directory)
saver.save_and_upload(support.state(global_step=1))
'''


def test_a_checkpoint_of_thousands_of_folders_publishes_under_the_usual_descriptor_limit(platform, tmp_path):
    ckpt = tmp_path / "ckpt"
    for k in range(3000):  # 30 groups of 100 folders, one file in each
        folder = ckpt / f"group-{k // 100:02d}" / f"shard-{k:04d}"
        folder.mkdir(parents=True)
        (folder / "w.bin").write_bytes(b"%d" % k)
    aid = platform.server.create_adapter(name="many")["id"]
    script = tmp_path / "child.py"
    script.write_text(MANY_FOLDERS_CHILD)
    done = subprocess.run([sys.executable, str(script), str(ckpt), str(aid)], env=child_env(platform),
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    (revision,) = platform.server.revisions(aid)
    assert revision["state"] == "ready"
    assert platform.server.files(aid, revision["id"]) == support.local_files(ckpt)
    assert [name for name in os.listdir(ckpt) if name.startswith(".")] == [".checkpoint.lock"]


class SavingAgain(ApiClient):
    """The real client, whose first upload saves the same folder again on this thread."""

    def __init__(self, platform, again):
        super().__init__(platform.base_url, platform.token)
        self.again, self.nested = again, 0

    def upload_file(self, remote_path, local_path, progress=None):
        if self.nested == 0:
            self.nested = 1
            self.again()
        return super().upload_file(remote_path, local_path, progress)


@pytest.mark.parametrize("who", ["the same callback", "another callback"])
def test_a_save_nested_in_a_save_of_the_same_folder_leaves_both_published(platform, tmp_path, who):
    ckpt = tmp_path / "ckpt"
    outer, aid = saver(platform, ckpt, records=[1, 2])
    inner = outer
    if who == "another callback":
        inner, _ = saver(platform, ckpt, records=[1, 2, 3])
        inner.adapter = outer.adapter
    outer.client = SavingAgain(platform, lambda: inner.save_and_upload(state(global_step=2)))
    outer.save_and_upload(state(global_step=1))

    first, second = platform.server.revisions(aid)
    assert first["state"] == second["state"] == "ready"
    # Each revision holds its own save's state file, and the latest save is the folder's.
    published = [platform.server.files(aid, r["id"]) for r in (first, second)]
    assert [json.loads(files["meta.json"])["completed_steps"] for files in published] == [1, 2]
    assert published[1] == support.local_files(ckpt)
    assert set(published[0]) == set(published[1])
    assert [name for name in os.listdir(ckpt) if name.startswith(".")] == [".checkpoint.lock"]


def test_a_file_whose_path_fits_only_outside_the_upload_folder_is_refused_for_its_length(platform, tmp_path):
    # The longest listed path, ending in the metrics table, some 4,070 characters: it opens
    # as listed, but not under the upload folder's added name.
    ckpt = str(tmp_path)
    while len(ckpt) < 4032:
        ckpt = os.path.join(ckpt, "d" * min(200, 4032 - len(ckpt) - 1))
    cb, aid = saver(platform, ckpt, records=[1, 2])
    assert len(os.path.join(ckpt, TRAIN)) == 4032 + 1 + len(TRAIN)
    with pytest.raises(OSError, match="too long for the client"):
        cb.save_and_upload(state(global_step=1))
    (revision,) = platform.server.revisions(aid)
    assert revision["state"] != "ready"
    assert [name for name in os.listdir(ckpt) if name.startswith(".")] == [".checkpoint.lock"]


class RewritingInPlace:
    """A model whose save rewrites its files in place (no rename), as torch.save or a
    hand-written save_pretrained does: the same file, new content."""

    def __init__(self):
        self.step = 0

    def save_pretrained(self, directory):
        self.step += 1
        with open(os.path.join(directory, "adapter_config.json"), "w") as stream:
            json.dump({"step": self.step}, stream)
        with open(os.path.join(directory, "adapter_model.bin"), "wb") as stream:
            stream.write(b"step %d " % self.step * 4096)


class SavingAgainAt(ApiClient):
    """The real client, whose upload number `at` first saves the same folder again."""

    def __init__(self, platform, again, at):
        super().__init__(platform.base_url, platform.token)
        self.again, self.at, self.uploads = again, at, 0

    def upload_file(self, remote_path, local_path, progress=None):
        self.uploads += 1
        if self.uploads == self.at:
            self.again()
        return super().upload_file(remote_path, local_path, progress)


class SavingMidRead(ApiClient):
    """The real client, reading each file in chunks from the descriptor it opened: 4 KB into
    the weights, it first saves the same folder again, then reads on from that descriptor."""

    def __init__(self, platform, again, spool):
        super().__init__(platform.base_url, platform.token)
        self.again, self.spool = again, spool

    def upload_file(self, remote_path, local_path, progress=None):
        with open(local_path, "rb") as stream:
            read = stream.read(4096)
            if remote_path.endswith("/adapter_model.bin") and self.again is not None:
                again, self.again = self.again, None
                again()
            read += stream.read()
        self.spool.write_bytes(read)
        return super().upload_file(remote_path, str(self.spool), progress)


# The nested save as each of the save's four uploads starts, or between two reads of the
# weights that the client holds open (what it read is then half of each save).
@pytest.mark.parametrize("at", [1, 2, 3, 4, "mid-read"])
def test_a_nested_save_that_rewrites_files_in_place_leaves_the_outer_revision_one_save(platform, tmp_path, at):
    ckpt = tmp_path / "ckpt"
    cb, aid = saver(platform, ckpt, records=[1, 2])
    cb.stats_callback.model = RewritingInPlace()
    again = lambda: cb.save_and_upload(state(global_step=2))
    cb.client = (SavingMidRead(platform, again, tmp_path / "spool") if at == "mid-read"
                 else SavingAgainAt(platform, again, at))
    cb.save_and_upload(state(global_step=1))

    first, second = platform.server.revisions(aid)
    assert first["state"] == second["state"] == "ready"
    for step, revision in enumerate((first, second), 1):
        files = platform.server.files(aid, revision["id"])
        assert json.loads(files["meta.json"])["completed_steps"] == step
        assert json.loads(files["adapter_config.json"]) == {"step": step}
        assert files["adapter_model.bin"] == b"step %d " % step * 4096
    assert [name for name in os.listdir(ckpt) if name.startswith(".")] == [".checkpoint.lock"]


NESTED_ACROSS_CHILD = r"""
import os, sys
from quorvel_sdk.client import ApiClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast.train.callbacks import statistic, upload
from types import SimpleNamespace
import callbacks_support as support

directory, aid = sys.argv[1:3]


class SavingAgain(ApiClient):
    def upload_file(self, remote_path, local_path, progress=None):
        if not inner.stats_callback.model.saves:
            inner.save_and_upload(support.state(global_step=2))
        return super().upload_file(remote_path, local_path, progress)


def saver(module, client, *model):
    stats = SimpleNamespace(model=SimpleNamespace(saves=0), get_all_metrics=dict, progress=support.RecordingProgress())
    stats.model.save_pretrained = lambda d: setattr(stats.model, "saves", stats.model.saves + 1)
    adapter = client.get(f"adapters/{aid}", response_class=AdapterMeta)
    return module.CheckpointAndUploadCallback(client, adapter, "recipe", 1, *model, stats, directory)


client = ApiClient(os.environ["PLATFORM_URL"], os.environ["PLATFORM_TOKEN"])
inner = saver(statistic, client)
outer = saver(upload, SavingAgain(os.environ["PLATFORM_URL"], os.environ["PLATFORM_TOKEN"]), "model", 2)
outer.save_and_upload(support.state(global_step=1))
"""


def test_a_save_nested_in_a_save_of_the_other_checkpoint_class_neither_waits_for_itself_nor_breaks_it(
        platform, tmp_path):
    aid = platform.server.create_adapter(name="across")["id"]
    script = tmp_path / "child.py"
    script.write_text(NESTED_ACROSS_CHILD)
    ckpt = tmp_path / "ckpt"
    try:
        done = subprocess.run([sys.executable, str(script), str(ckpt), str(aid)], env=child_env(platform),
                              capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the nested save waited for the lock its own thread holds")
    assert done.returncode == 0, done.stderr[-2000:]
    first, second = platform.server.revisions(aid)
    assert first["state"] == second["state"] == "ready"
    published = [platform.server.files(aid, r["id"]) for r in (first, second)]
    assert [json.loads(files["meta.json"])["completed_steps"] for files in published] == [1, 2]
    assert [name for name in os.listdir(ckpt) if name.startswith(".")] == [".checkpoint.lock"]


SHORT_OF_DESCRIPTORS_CHILD = r'''
import errno, os, resource, sys
from types import SimpleNamespace
from quorvel_sdk.client import ApiClient
from quorvel_sdk.dto.adapter import AdapterMeta
from quorvel_sdk.fast.train.callbacks import statistic
import callbacks_support as support

directory, aid = sys.argv[1:3]
resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
held = []


class Crowded(ApiClient):
    # The process is at its limit but for a few descriptors while the folder is listed.
    def post(self, *args, **kwargs):
        revision = super().post(*args, **kwargs)
        try:
            while True:
                held.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            pass
        for _ in range(8):
            os.close(held.pop())
        return revision


class Progress(support.RecordingProgress):
    def add_task(self, *args, **kwargs):
        while held:
            os.close(held.pop())
        return super().add_task(*args, **kwargs)


client = Crowded(os.environ["PLATFORM_URL"], os.environ["PLATFORM_TOKEN"])
adapter = client.get(f"adapters/{aid}", response_class=AdapterMeta)
stats = SimpleNamespace(model=SimpleNamespace(save_pretrained=lambda d: None), get_all_metrics=dict,
                        progress=Progress())
saver = statistic.CheckpointAndUploadCallback(client, adapter, "recipe", 1, stats, directory)
try:
    saver.save_and_upload(support.state(global_step=1))
except OSError as error:
    print(errno.errorcode.get(error.errno), error.filename)
    sys.exit(3)
'''


def test_a_listing_that_runs_out_of_descriptors_stops_publishing_instead_of_skipping_folders(platform, tmp_path):
    ckpt = tmp_path / "ckpt"
    folder = ckpt
    for level in range(30):
        folder = folder / "d"
        folder.mkdir(parents=True)
        (folder / f"w{level}.bin").write_bytes(b"%d" % level)
    aid = platform.server.create_adapter(name="deep")["id"]
    script = tmp_path / "child.py"
    script.write_text(SHORT_OF_DESCRIPTORS_CHILD)
    done = subprocess.run([sys.executable, str(script), str(ckpt), str(aid)], env=child_env(platform),
                          capture_output=True, text=True, timeout=120)
    revisions = platform.server.revisions(aid)
    if [r["state"] for r in revisions] == ["ready"]:
        published = platform.server.files(aid, revisions[0]["id"])
        pytest.fail(f"READY with {len(published)} of {len(support.local_files(ckpt))} files")
    assert done.returncode == 3, done.stderr[-2000:]
    code, below = done.stdout.split()
    assert code == "EMFILE" and below.startswith(str(ckpt / "d"))
    assert [r["state"] for r in revisions] == ["created"]
    assert platform.server.adapter(aid)["last_revision"] != revisions[0]["id"]
