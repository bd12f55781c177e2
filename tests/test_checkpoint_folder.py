"""The checkpoint folder under attack: files swapped for links between listing and upload,
links already in the folder where the save writes, a save killed mid-write, a child forked
while a save holds the folder's lock. Real links, real kills, real forks and the local
platform server; the save code is the same for both checkpoint callbacks."""

import io
import json
import os
import subprocess
import sys
from types import SimpleNamespace

import pandas as pd
import pytest

import callbacks_support as support
from callbacks_support import RecordingProgress, state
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
