"""The local stand-in of the kit: tiny fixtures, model loaders, client and platform server."""

import http.client
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import warnings

import pytest

from quorvel_sdk.client import ApiClient, ApiError
from quorvel_sdk.dto.adapter import AdapterMeta, AdapterRevision
from quorvel_sdk.dto.model import ModelChatInput, Role
from quorvel_sdk.dto.resource import QuorvelMetaState, QuorvelResourceRef, QuorvelRevisionState


def _compile_preprocessor(recipe_path):
    folder = os.path.join(recipe_path, "preprocessor")
    with open(os.path.join(folder, "code.py"), encoding="utf-8") as stream:
        code = stream.read()
    with open(os.path.join(folder, "meta.json"), encoding="utf-8") as stream:
        fn_name = json.load(stream)["fn_name"]
    namespace = {}
    exec(compile(code, "code.py", "exec"), namespace)
    return namespace[fn_name]


# -- fixtures and loaders ------------------------------------------------------------


def test_recipe_rows_render_with_a_findable_response_template(tiny_model_path, tiny_dataset_path, recipe_path):
    import torch
    from datasets import load_from_disk

    from quorvel_sdk.utils.model import detect_response_template, load_model

    loaded = load_model(tiny_model_path)
    tokenizer = loaded.tokenizer
    assert loaded.processor is None
    template = detect_response_template(tokenizer)
    assert template == "<|assistant|>"
    template_ids = tokenizer.encode(template, add_special_tokens=False)

    data = load_from_disk(tiny_dataset_path)
    assert {"train", "test"} <= set(data.keys())
    assert (len(data["train"]), len(data["test"])) == (24, 8)

    preprocess = _compile_preprocessor(recipe_path)
    for row in list(data["train"]) + list(data["test"]):
        sample = preprocess(row)
        assert isinstance(sample, ModelChatInput) and sample.images == []
        assert [m.role for m in sample.messages] == [Role.USER, Role.ASSISTANT]
        messages = [{"role": m.role.value, "content": m.content} for m in sample.messages]

        ids = tokenizer(tokenizer.apply_chat_template(messages, tokenize=False))["input_ids"]
        assert tokenizer.unk_token_id not in ids, row
        starts = [i for i in range(len(ids)) if ids[i:i + len(template_ids)] == template_ids]
        assert len(starts) == 1
        # Everything after the template is the answer turn.
        assert tokenizer.decode(ids[starts[0] + len(template_ids):], skip_special_tokens=True) == row["answer"]

        prompt = tokenizer.apply_chat_template(messages[:1], tokenize=False, add_generation_prompt=True)
        assert prompt.rstrip().endswith(template)

    batch = tokenizer([tokenizer.apply_chat_template(messages, tokenize=False)] * 2, return_tensors="pt", padding=True)
    out = loaded.model(**batch, labels=batch["input_ids"])
    assert out.logits.shape[:2] == batch["input_ids"].shape
    assert torch.isfinite(out.loss)


def test_fixture_builds_are_deterministic_and_cached(tmp_path, tiny_paths):
    from datasets import load_from_disk
    from safetensors.torch import load_file

    from quorvel_sdk.testing.fixtures import build_all

    again = build_all(str(tmp_path))
    first = load_file(os.path.join(tiny_paths["model"], "model.safetensors"))
    second = load_file(os.path.join(again["model"], "model.safetensors"))
    assert first.keys() == second.keys()
    assert all((first[k] == second[k]).all() for k in first)
    assert load_from_disk(again["dataset"])["test"].to_list() == load_from_disk(tiny_paths["dataset"])["test"].to_list()

    weights = os.path.join(again["model"], "model.safetensors")
    mtime = os.stat(weights).st_mtime_ns
    assert build_all(str(tmp_path)) == again
    assert os.stat(weights).st_mtime_ns == mtime


def test_empty_model_has_the_loaded_module_paths_and_no_weights(tiny_model_path):
    from quorvel_sdk.utils.model import load_empty_model, load_model

    empty = load_empty_model(tiny_model_path)
    loaded = load_model(tiny_model_path).model
    assert [n for n, _ in empty.named_modules()] == [n for n, _ in loaded.named_modules()]
    assert all(p.device.type == "meta" for p in empty.parameters())


def test_lora_adapter_round_trips_and_4bit_falls_back_with_one_warning(tmp_path, tiny_model_path, monkeypatch):
    import torch
    from peft import LoraConfig
    from transformers import BitsAndBytesConfig

    import quorvel_sdk.utils.model as kit_model

    if torch.cuda.is_available():
        pytest.skip("the unquantised fallback only exists without CUDA")
    monkeypatch.setattr(kit_model, "_quantization_notice_given", False)
    bnb = BitsAndBytesConfig(load_in_4bit=True, bnb_4bit_compute_dtype=torch.float32)
    targets = ["model.layers.0.self_attn.q_proj", "model.layers.1.mlp.down_proj"]
    lora = LoraConfig(r=4, lora_alpha=8, target_modules=targets, init_lora_weights=True)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        trained = kit_model.load_model(tiny_model_path, lora, bnb, torch.float32).model
        with torch.no_grad():
            for name, param in trained.named_parameters():
                if "lora_B" in name:
                    param.fill_(0.5)
        adapter_dir = str(tmp_path / "adapter")
        trained.save_pretrained(adapter_dir)
        evaluated = kit_model.load_model_for_evaluation(tiny_model_path, adapter_dir, bnb, dtype=torch.float32)
    notices = [w for w in caught if "no CUDA device" in str(w.message)]
    assert len(notices) == 1

    with open(os.path.join(adapter_dir, "adapter_config.json"), encoding="utf-8") as stream:
        assert sorted(json.load(stream)["target_modules"]) == sorted(targets)
    lora_b = {n: p for n, p in evaluated.model.named_parameters() if "lora_B" in n}
    assert len(lora_b) == len(targets)
    assert all(torch.all(p == 0.5) for p in lora_b.values())
    assert evaluated.tokenizer.padding_side == "left"
    assert not evaluated.model.training


def test_response_template_detection_falls_back_and_fails_clearly():
    from quorvel_sdk.utils.model import detect_response_template

    class Templated:
        def __init__(self, render):
            self.render = render

        def apply_chat_template(self, messages, tokenize=False, add_generation_prompt=False):
            return self.render(messages, add_generation_prompt)

    # Ignores add_generation_prompt: the header is taken from an assistant turn instead.
    header_only_in_turns = Templated(
        lambda ms, gen: "".join(f"[{m['role'].upper()}] {m['content']}\n" for m in ms)
    )
    assert detect_response_template(header_only_in_turns) == "[ASSISTANT]"

    no_header = Templated(lambda ms, gen: " ".join(m["content"] for m in ms))
    with pytest.raises(ValueError):
        detect_response_template(no_header)


# -- client and local platform ---------------------------------------------------


def test_client_publishes_a_revision_through_the_local_platform(platform, tmp_path):
    seeded = platform.server.create_adapter(name="tiny")
    aid = seeded["id"]
    client = platform.client
    adapter = client.get(f"adapters/{aid}", response_class=AdapterMeta)
    assert adapter.state is QuorvelMetaState.DRAFT

    revision = client.post(f"adapters/{aid}/revisions", {}, response_class=AdapterRevision)
    assert isinstance(revision, AdapterRevision) and revision.id is not None
    rid = revision.id

    files = {"meta.json": b'{"state": "finished"}', "_quorvel/metrics/train metrics.parquet": bytes(range(256)) * 40}
    for relative, content in files.items():
        local = tmp_path / "checkpoint" / relative
        local.parent.mkdir(parents=True, exist_ok=True)
        local.write_bytes(content)
        client.upload_file(f"adapters/{aid}/revisions/{rid}/files/{relative}", str(local), progress=object())

    revision.state = QuorvelRevisionState.READY
    revision.fingerprints = {}
    revision.dependencies = [
        QuorvelResourceRef(id="base-model", revision=3, type="model"),
        QuorvelResourceRef(id=17, revision="r2", type="recipe"),
    ]
    updated = client.put(f"adapters/{aid}/revisions/{rid}", revision, response_class=AdapterRevision)
    assert updated.state is QuorvelRevisionState.READY and updated.id == rid

    adapter.state = QuorvelMetaState.READY
    adapter.last_revision = updated.id
    adapter = client.put(f"adapters/{aid}", adapter, response_class=AdapterMeta)
    assert (adapter.state, adapter.last_revision, adapter.name) == (QuorvelMetaState.READY, rid, "tiny")

    stored = platform.server.revision(aid, rid)
    assert stored["state"] == "ready"
    assert stored["dependencies"] == [
        {"id": "base-model", "revision": 3, "type": "model"},
        {"id": 17, "revision": "r2", "type": "recipe"},
    ]
    assert platform.server.files(aid, rid) == files
    assert platform.server.adapter(aid)["last_revision"] == rid
    # A second revision gets its own id and starts empty.
    second = client.post(f"adapters/{aid}/revisions", {}, response_class=AdapterRevision)
    assert second.id != rid and platform.server.files(aid, second.id) == {}


def test_platform_refuses_paths_that_leave_the_revision_folder(platform, tmp_path):
    aid = platform.server.create_adapter()["id"]
    rid = platform.server.create_revision(aid)["id"]
    prefix = f"/adapters/{aid}/revisions/{rid}/files/"
    host, port = urllib.parse.urlsplit(platform.base_url).netloc.split(":")
    raw_paths = [
        "../../../../escaped",
        "a/../../escaped",
        "%2e%2e/%2e%2e/%2e%2e/escaped",
        "a%2f..%2f..%2f..%2fescaped",
        "/" + str(tmp_path / "escaped").lstrip("/"),
        "..%5c..%5cescaped",
        "./escaped",
    ]
    for raw in raw_paths:
        connection = http.client.HTTPConnection(host, int(port), timeout=10)
        connection.request("PUT", prefix + raw, body=b"x", headers={"Authorization": f"Bearer {platform.token}"})
        response = connection.getresponse()
        response.read()
        connection.close()
        assert response.status == 400, raw

    local = tmp_path / "payload.bin"
    local.write_bytes(b"x")
    with pytest.raises(ApiError) as failure:
        platform.client.upload_file(f"adapters/{aid}/revisions/{rid}/files/../escaped", str(local))
    assert failure.value.status == 400

    written = [name for _, _, names in os.walk(tmp_path) for name in names if name == "escaped"]
    assert written == []
    assert platform.server.files(aid, rid) == {}


@pytest.mark.parametrize("token", [None, "wrong-token"])
def test_platform_refuses_a_missing_or_wrong_token(platform, tmp_path, token):
    aid = platform.server.create_adapter()["id"]
    rid = platform.server.create_revision(aid)["id"]
    intruder = ApiClient(platform.base_url, token)
    local = tmp_path / "payload.bin"
    local.write_bytes(b"x" * 100_000)

    attempts = [
        lambda: intruder.post(f"adapters/{aid}/revisions", {}, response_class=AdapterRevision),
        lambda: intruder.put(f"adapters/{aid}", {"state": "ready"}, response_class=AdapterMeta),
        lambda: intruder.upload_file(f"adapters/{aid}/revisions/{rid}/files/meta.json", str(local)),
    ]
    for attempt in attempts:
        with pytest.raises(ApiError) as failure:
            attempt()
        assert failure.value.status == 401
        assert platform.token not in str(failure.value)

    assert [r["id"] for r in platform.server.revisions(aid)] == [rid]
    assert platform.server.adapter(aid)["state"] == "draft"
    assert platform.server.files(aid, rid) == {}


def test_client_reports_unknown_resources_as_errors(platform):
    with pytest.raises(ApiError) as failure:
        platform.client.post("adapters/99/revisions", {}, response_class=AdapterRevision)
    assert failure.value.status == 404
    assert platform.token not in repr(platform.client)


def wait_for_requests_to_end(earlier, timeout=120):
    """Waits until the server has finished every request it accepted since `earlier` (the
    threads then alive) was taken."""
    deadline = time.monotonic() + timeout
    while any("process_request_thread" in t.name for t in set(threading.enumerate()) - earlier):
        assert time.monotonic() < deadline, "a request of the local platform never ended"
        time.sleep(0.02)


def reset(sock):
    # SO_LINGER 0: the close sends a reset, as a killed client's kernel does.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


@pytest.mark.parametrize("side", ["upload", "download"])
def test_platform_stays_quiet_when_a_client_goes_away_mid_request(platform, capfd, side):
    earlier = set(threading.enumerate())
    aid = platform.server.create_adapter()["id"]
    rid = platform.server.create_revision(aid)["id"]
    files = platform.server.file_path(aid, rid, "big.bin").parent
    size = 16 << 20  # beyond what the socket buffers hold, so the transfer is cut in the middle
    host, port = urllib.parse.urlsplit(platform.base_url).netloc.split(":")
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect((host, int(port)))
    method = "PUT" if side == "upload" else "GET"
    if side == "download":
        files.mkdir(parents=True)
        (files / "big.bin").write_bytes(b"x" * size)
    sock.sendall(f"{method} /adapters/{aid}/revisions/{rid}/files/big.bin HTTP/1.1\r\nHost: {host}\r\n"
                 f"Authorization: Bearer {platform.token}\r\nContent-Length: {size if side == 'upload' else 0}\r\n\r\n"
                 .encode())
    if side == "upload":
        sock.sendall(b"x" * 65536)
        deadline = time.monotonic() + 120
        while not (files.is_dir() and any(p.name.startswith(".upload-") for p in files.iterdir())):
            assert time.monotonic() < deadline, "the upload never started"
            time.sleep(0.02)
    else:
        assert sock.recv(12) == b"HTTP/1.0 200"
    reset(sock)
    wait_for_requests_to_end(earlier)
    # The server goes on serving, and keeps nothing of the cut upload.
    assert platform.server.adapter(aid)["id"] == aid
    platform.client.post(f"adapters/{aid}/revisions", {}, response_class=AdapterRevision)
    if side == "upload":
        assert sorted(p.name for p in files.iterdir()) == []
    err = capfd.readouterr().err
    assert "Traceback" not in err and "Exception occurred" not in err and "local platform" not in err


def test_platform_reports_its_own_faults_in_one_line(platform, capfd):
    earlier = set(threading.enumerate())
    aid = platform.server.create_adapter()["id"]
    rid = platform.server.create_revision(aid)["id"]

    def broken(*_):
        raise RuntimeError("refusal check\x1b[2J broke")

    platform.server.refuse_upload = broken
    host, port = urllib.parse.urlsplit(platform.base_url).netloc.split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=60)
    path = f"/adapters/{aid}/revisions/{rid}/files/a.bin"
    connection.request("PUT", path, body=b"x", headers={"Authorization": f"Bearer {platform.token}"})
    response = connection.getresponse()
    assert (response.status, json.loads(response.read())) == (500, {"error": "RuntimeError"})
    connection.close()
    wait_for_requests_to_end(earlier)
    assert capfd.readouterr().err == f"local platform: PUT {path}: RuntimeError: refusal check\\x1b[2J broke\n"


# -- the stand-in as a distribution of its own ------------------------------------------


def test_an_earlier_core_on_the_path_comes_before_the_installed_one(tmp_path):
    # The developer loop: an in-place build on PYTHONPATH is the core that loads, and the
    # kit's stand-in still comes from where set-up installed it. Only a namespace package
    # quorvel_sdk lets both be found.
    core = tmp_path / "quorvel_sdk" / "fast"
    core.mkdir(parents=True)
    (core / "__init__.py").write_text("IN_PLACE = True\n")
    code = "import quorvel_sdk.fast, quorvel_sdk.dto.adapter as a; print(quorvel_sdk.fast.IN_PLACE, a.__name__)"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert (run.returncode, run.stdout) == (0, "True quorvel_sdk.dto.adapter\n"), run.stderr
