"""CheckpointAndUploadCallback.save_and_upload: one checkpoint of 26 files (21 model files,
four metrics tables, meta.json) saved and published to the local platform server, against
the same save written as plain Python (os.makedirs, pandas, json, glob, the client's
upload_file on each path). Rounds interleave the two on one folder each; medians."""

import glob
import json
import os
import statistics
import tempfile
import time
from datetime import datetime, timezone
from types import SimpleNamespace

import pandas as pd
from bench_callbacks import NoOpProgress

from quorvel_sdk.client import ApiClient
from quorvel_sdk.dto.adapter import AdapterMeta, AdapterRevision
from quorvel_sdk.dto.resource import QuorvelMetaState, QuorvelResourceRef, QuorvelRevisionState
from quorvel_sdk.fast.train.callbacks.upload import CheckpointAndUploadCallback
from quorvel_sdk.testing.platform_server import running_platform

ROUNDS = 15
SHARD = os.urandom(64 * 1024)


class Model:
    """21 files per save: twenty 64 KiB shards and a config."""

    def save_pretrained(self, directory):
        for k in range(20):
            with open(os.path.join(directory, f"shard-{k:02d}.bin"), "wb") as stream:
                stream.write(SHARD)
        with open(os.path.join(directory, "config.json"), "w") as stream:
            json.dump({"shards": 20}, stream)


def metrics():
    train = [{"step": s, "loss": 1.0 / s, "learning_rate": 1e-4} for s in range(1, 501)]
    evals = [{"step": s, "eval_loss": 2.0 / s} for s in range(10, 501, 10)]
    layers = {f"layer.{k}": [{"step": s, "norm": 0.1 * k} for s in range(1, 51)] for k in range(8)}
    gpu = {0: [{"step": s, "util": 50.0} for s in range(1, 101)]}
    return {"train": train, "eval": evals, "layers": layers, "gpu": gpu}


class PySaver:
    """The save and its publishing as a straightforward Python callback would write them."""

    def __init__(self, client, adapter, stats, output_dir):
        self.client, self.adapter, self.stats_callback, self.output_dir = client, adapter, stats, output_dir

    def save_and_upload(self, state):
        self.stats_callback.model.save_pretrained(self.output_dir)
        snapshot = self.stats_callback.get_all_metrics()
        folder = os.path.join(self.output_dir, "_quorvel", "metrics")
        os.makedirs(folder, exist_ok=True)
        for key in ("train", "eval"):
            if snapshot.get(key):
                pd.DataFrame(snapshot[key]).to_parquet(os.path.join(folder, f"{key}_metrics.parquet"), index=False)
        for key, tag in (("layers", "layer_name"), ("gpu", "gpu_index")):
            rows = []
            for name, records in snapshot.get(key, {}).items():
                for record in records:
                    record[tag] = name
                    rows.append(record)
            if rows:
                file = "layer_metrics.parquet" if key == "layers" else "gpu_metrics.parquet"
                pd.DataFrame(rows).to_parquet(os.path.join(folder, file), index=False)
        meta = {"state": "training", "timestamp": datetime.now(timezone.utc).isoformat(),
                "completed_steps": state.global_step, "total_steps": state.max_steps}
        with open(os.path.join(self.output_dir, "meta.json"), "w") as stream:
            stream.write(json.dumps(meta))
        self._upload_to_quorvel()

    def _upload_to_quorvel(self):
        aid = self.adapter.id
        revision = self.client.post(f"adapters/{aid}/revisions", {}, response_class=AdapterRevision)
        files = [p for p in glob.glob(self.output_dir + "/**", recursive=True) if os.path.isfile(p)]
        progress = self.stats_callback.progress
        task = progress.add_task("[green]Uploading", total=len(files))
        for path in files:
            relative = os.path.relpath(path, self.output_dir)
            self.client.upload_file(f"adapters/{aid}/revisions/{revision.id}/files/{relative}", path, progress=progress)
            progress.update(task, advance=1)
        revision.state = QuorvelRevisionState.READY
        revision.fingerprints = {}
        revision.dependencies = [QuorvelResourceRef(id="model", revision=2, type="model"),
                                 QuorvelResourceRef(id="recipe", revision=1, type="recipe")]
        updated = self.client.put(f"adapters/{aid}/revisions/{revision.id}", revision, response_class=AdapterRevision)
        self.adapter.state = QuorvelMetaState.READY
        self.adapter.last_revision = updated.id
        self.adapter = self.client.put(f"adapters/{aid}", self.adapter, response_class=AdapterMeta)
        progress.remove_task(task)


def timed(saver, state):
    start = time.perf_counter()
    saver.save_and_upload(state)
    return time.perf_counter() - start


def main():
    state = SimpleNamespace(global_step=1, max_steps=10)
    with tempfile.TemporaryDirectory() as root, running_platform(os.path.join(root, "platform"), "t") as (url, server):
        client = ApiClient(url, "t")

        def make(kind):
            aid = server.create_adapter(name=kind)["id"]
            adapter = client.get(f"adapters/{aid}", response_class=AdapterMeta)
            snapshot = metrics()
            stats = SimpleNamespace(model=Model(), get_all_metrics=lambda: snapshot, progress=NoOpProgress())
            folder = os.path.join(root, kind)
            os.makedirs(folder)
            if kind == "python":
                return PySaver(client, adapter, stats, folder), aid
            return CheckpointAndUploadCallback(client, adapter, "recipe", 1, "model", 2, stats, folder), aid

        (py_saver, py_aid), (fast_saver, fast_aid) = make("python"), make("fast")
        base, fast = [], []
        for _ in range(ROUNDS):
            base.append(timed(py_saver, state))
            fast.append(timed(fast_saver, state))
        last = server.revisions(fast_aid)[-1]
        count = len(server.files(fast_aid, last["id"]))
        assert last["state"] == "ready" and count == len(server.files(py_aid, server.revisions(py_aid)[-1]["id"])) == 26
        base_s, fast_s = statistics.median(base), statistics.median(fast)
        ratio = base_s / fast_s
        print(f"{'save_and_upload, 26 files (median of %d rounds)' % ROUNDS:<58} {'python save':<22} "
              f"{base_s * 1e3:10.1f} ms  fast {fast_s * 1e3:10.1f} ms  x{ratio:6.2f}", flush=True)


if __name__ == "__main__":
    main()
