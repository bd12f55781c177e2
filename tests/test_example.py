import ast
import http.client
import json
import math
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import termios
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from quorvel_sdk.testing.platform_server import PlatformServer
import pytest
from terminal_support import COLUMNS, CTRL_C, CURSOR_HIDE, CURSOR_SHOW, Terminal, cursor_shown_after_hidden, screen

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "finetune.py"
# A terminal too narrow for the evaluation table's rows.
NARROW = 40
ERASE_LINE = b"\x1b[2K"


def example_env(**extra):
    env = dict(os.environ)
    env.pop("QUORVEL_PARAM_KEY", None)  # as a new user runs it
    env.update(extra)
    return env


def run_folder(out):
    """The run folder that the example names, checked to exist."""
    folder = pathlib.Path(re.search(r"^run folder: (.+?)\r?$", out, re.M).group(1))
    assert folder.is_dir()
    return folder


def check_first_run(out, work):
    lines = out.splitlines()
    folder = run_folder(out)
    assert folder.parent == work

    # The run directory is shown as it lies on disk, inside the run folder.
    shown = lines[lines.index("initialized run example:") + 1]
    assert shown == f"{folder / 'run'}/" and os.path.isdir(shown)
    assert "adapter_model.safetensors" in out

    # The adapter stays smaller than the layers it adapts.
    rank = int(re.search(r"^adapter: rank (\d+),", out, re.M).group(1))
    adapter = json.loads((folder / "run" / "init" / "adapter_config.json").read_text())
    model = json.loads((work / "fixtures" / "model" / "config.json").read_text())
    assert adapter["r"] == rank < min(model["hidden_size"], model["intermediate_size"])

    # The training recorded in train.json is the one that ran.
    steps, epochs, batch, rate, first, last = re.search(
        r"^training: (\d+) steps \((\S+) epochs, batch (\d+), learning rate (\S+)\), loss (\S+) -> (\S+)$",
        out, re.M).groups()
    recorded = json.loads((folder / "run" / "output" / "_quorvel" / "config" / "train.json").read_text())
    assert (recorded["num_train_epochs"], recorded["per_device_train_batch_size"], recorded["learning_rate"]) == (
        float(epochs), int(batch), float(rate))
    assert recorded["quantization_bits"] is None and recorded["gradient_accumulation_steps"] == 1
    assert int(steps) == float(epochs) * math.ceil(24 / int(batch))

    # The adapter learned: the loss at least halves. What it answers depends on the CPU's float
    # kernels (training amplifies their rounding), so of the answers only their being text
    # holds on every machine, and the count of exact matches must agree with the table.
    assert float(last) <= float(first) / 2
    revisions = [line for line in lines if line.startswith("revision ")]
    assert revisions and all(": ready," in line for line in revisions)
    assert revisions[-1].endswith("run state finished")
    table = lines[lines.index(" id  reference                        prediction") + 1:][:4]
    predictions = [ast.literal_eval(line.split(maxsplit=1)[1][32:].strip()) for line in table]
    assert len(predictions) == 4 and all(isinstance(p, str) and p.strip() for p in predictions), table
    matches = sum(line.split(maxsplit=1)[1][:32].strip() == p for line, p in zip(table, predictions))
    summary = re.search(rf"^evaluation: {matches} of 4 predictions equal their references; (.*)$", out, re.M)
    stat = dict(item.split(" ") for item in summary.group(1).split(", "))
    assert stat["num_samples"] == "4" and re.fullmatch(r"\d+", stat["num_params"])
    assert re.fullmatch(r"\d\.\d+(e-\d+)?|0", stat["evaluation_time_seconds"])
    assert len(stat["evaluation_time_seconds"]) <= 6
    assert "training never showed" in lines[lines.index(summary.group(0)) + 1]

    # Without a key of the user's, the cipher works with a throw-away one and says so once.
    cipher = [line for line in lines if line.startswith("parameter cipher")]
    assert cipher[0] == "parameter cipher: QUORVEL_PARAM_KEY is not set, so this run uses a throw-away key"
    assert len(cipher) == 2 and re.fullmatch(r"parameter cipher round trip: \S+\.\.\. -> 'learning_rate=2e-4'", cipher[1])
    assert "Encryption error" not in out

    # The job's own display shows the logs: the trainer prints none of its raw log dicts.
    assert not re.search(r"^\{'(loss|eval_loss|train_runtime)'", out, re.M)

    # The closing lines say where the adapter and the revisions are.
    assert f"\ntrained adapter: {folder / 'run' / 'output'}\n" in out
    assert f"\npublished revisions: {folder / 'platform'} (the local platform's store)\n" in out
    return folder


def test_main_job_runs_twice_in_one_folder_each_run_fresh(tmp_path):
    first = subprocess.run([sys.executable, "-X", "importtime", str(EXAMPLE), "--work", str(tmp_path)],
                           capture_output=True, text=True, env=example_env(), timeout=600)
    assert first.returncode == 0, first.stderr
    first_folder = check_first_run(first.stdout, tmp_path)
    # One process imports the stop's machinery and none of the group's.
    imported = set(re.findall(r"^import time:[^|]*\|[^|]*\| +(\S+)$", first.stderr, re.M))
    assert "job_ending" in imported and not {name for name in imported if name.startswith(("job_group", "group_"))}
    # Known upstream noise stays quiet, and the kit's 4-bit notice is one plain line at the start.
    assert "Support for Transformers" not in first.stderr and "gemm_4bit_forward" not in first.stderr
    assert "Warning" not in first.stderr, first.stderr
    import torch

    notes = [line for line in first.stdout.splitlines() if "4-bit" in line]
    assert notes == ([] if torch.cuda.is_available() else
                     ["no CUDA device here: models load unquantised (4-bit loading needs CUDA)"])
    # Piped, the training display draws nothing: no empty lines after the evaluation panels.
    lines = first.stdout.splitlines()
    last_border = max(i for i, line in enumerate(lines) if line.startswith("╰"))
    assert lines[last_border + 1].startswith("training: "), lines[last_border:last_border + 3]
    # Nor after the last line, once the evaluation's display is stopped again at exit.
    assert first.stdout.endswith(" (the local platform's store)\n"), first.stdout[-200:]

    # The second run, on a terminal, in the same folder: a run folder of its own, whose first
    # revision holds only what this run made. An empty key counts as no key, as it does for
    # the cipher: the throw-away key is used.
    terminal = Terminal([sys.executable, str(EXAMPLE), "--work", str(tmp_path)],
                        env=example_env(QUORVEL_PARAM_KEY=""), cwd=tmp_path)
    assert terminal.finish(timeout=600) == 0, terminal.output.decode(errors="replace")
    raw = bytes(terminal.output)
    second = raw.decode(errors="replace")
    assert "parameter cipher: QUORVEL_PARAM_KEY is not set, so this run uses a throw-away key\r\n" in second
    assert "Encryption error" not in second and "Traceback" not in second
    second_folder = run_folder(second)
    assert second_folder != first_folder and second_folder.parent == tmp_path
    first_revisions = PlatformServer(first_folder / "platform", "unused")
    second_revisions = PlatformServer(second_folder / "platform", "unused")
    assert len(second_revisions.files(1, 1)) == len(first_revisions.files(1, 1))
    assert [r["id"] for r in second_revisions.revisions(1)] == [r["id"] for r in first_revisions.revisions(1)]

    # The console is left clean: the training display takes its last frame (the blanked
    # statistics row) away before the summary.
    summary = raw.index(b"training: ")
    blanked = raw.rfind(b"Step: 0/100", 0, summary)
    assert blanked >= 0 and ERASE_LINE in raw[blanked:summary]
    assert cursor_shown_after_hidden(raw, before=b"training: ")


def test_an_invalid_key_stops_the_example_at_once_without_showing_it(tmp_path):
    secret = "not-a-key-" + "x" * 12
    run = subprocess.run([sys.executable, str(EXAMPLE), "--work", str(tmp_path / "work")],
                         capture_output=True, text=True, env=example_env(QUORVEL_PARAM_KEY=secret), timeout=120)
    assert run.returncode == 1
    assert run.stderr.strip() == (
        "finetune.py: the parameter cipher cannot load: QUORVEL_PARAM_KEY must be 32 ASCII letters or digits")
    assert secret not in run.stdout + run.stderr and run.stdout == ""
    assert not (tmp_path / "work").exists()


def test_an_empty_work_folder_is_refused_in_one_line(tmp_path):
    run = subprocess.run([sys.executable, str(EXAMPLE), "--work", ""], capture_output=True, text=True,
                         env=example_env(), cwd=tmp_path, timeout=120)
    assert (run.returncode, run.stdout) == (2, "")
    assert run.stderr == "finetune.py: --work needs a folder (it is empty); leave it out for runs/example\n"
    assert list(tmp_path.iterdir()) == []


def test_without_the_package_the_example_says_what_to_run(tmp_path):
    # No site folder and no PYTHONPATH: this interpreter has neither the core nor the stand-in.
    run = subprocess.run([sys.executable, "-I", "-S", str(EXAMPLE), "--work", str(tmp_path)],
                         capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == (
        f"finetune.py: quorvel_sdk.fast and quorvel_sdk.testing are not installed for this interpreter "
        f"({sys.executable}); run `bash scripts/setup.sh`, or activate the environment that set-up "
        f"installed into\n")
    assert list(tmp_path.iterdir()) == []


def unwritable(tmp_path, case):
    if case == "below a file":
        (tmp_path / "file").write_text("")
        return tmp_path / "file" / "work"
    if case == "a file":
        (tmp_path / "work").write_text("")
        return tmp_path / "work"
    (tmp_path / "work").mkdir(mode=0o555)
    try:  # a user who may write anywhere (root) cannot meet this case
        (tmp_path / "work" / "probe").mkdir()
    except PermissionError:
        return tmp_path / "work"
    pytest.skip("this user may write into a read-only folder")


@pytest.mark.parametrize("case", ["below a file", "a file", "read-only"])
def test_a_work_folder_that_cannot_be_made_stops_the_example_with_one_line(tmp_path, case):
    work = unwritable(tmp_path, case)
    run = subprocess.run([sys.executable, str(EXAMPLE), "--work", str(work)],
                         capture_output=True, text=True, env=example_env(), timeout=120)
    assert (run.returncode, run.stdout) == (1, ""), run.stderr
    assert re.fullmatch(rf"finetune\.py: cannot make a run folder in {re.escape(str(work))}: [^\n]+; "
                        r"choose another folder with --work\n", run.stderr), run.stderr


@pytest.mark.parametrize("kept, missing", [((), "job_group"), (("job_group.py",), "group_devices")],
                         ids=["without-every-group-file", "without-the-group_-files"])
def test_a_copy_without_the_groups_files_started_with_rank_says_which_to_bring_back(tmp_path, kept, missing):
    # A copy made for one process: the job and its ending, the group's files left out.
    for name in ("finetune.py", "job_ending.py") + kept:
        shutil.copy(EXAMPLE.parent / name, tmp_path / name)
    run = subprocess.run([sys.executable, str(tmp_path / "finetune.py"), "--work", str(tmp_path / "work")],
                         capture_output=True, text=True, env=example_env(RANK="0"), timeout=120)
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == (
        f"finetune.py: RANK is set, so this process runs as one of a group, but the group's files are not beside "
        f"this script ({missing}.py is missing): bring back job_group.py and every group_*.py file from examples/, "
        f"or unset RANK and WORLD_SIZE to run on one process\n")
    assert not (tmp_path / "work").exists()


def test_ctrl_c_in_training_publishes_a_failed_revision_and_says_so(tmp_path):
    terminal = Terminal([sys.executable, str(EXAMPLE), "--work", str(tmp_path)], env=example_env(), cwd=tmp_path)
    # Well into training: the live row shows a loss.
    assert terminal.wait_for(b"Loss: ", timeout=300), terminal.output.decode(errors="replace")
    terminal.type(CTRL_C)
    assert terminal.finish(timeout=120) == 130
    out = bytes(terminal.output)
    assert b"Traceback" not in out and b"KeyboardInterrupt" not in out and b"Evaluating" not in out
    assert cursor_shown_after_hidden(out)
    text = out.decode(errors="replace")
    said = re.search(TRAINING + PUBLISHED + MAYBE_UNFINISHED + "\r\n", text)
    step, revision = said.group("step", "revision")
    # The display stopped before the line was written, and nothing came after it.
    assert text.rfind(CURSOR_SHOW.decode()) < said.start() and said.end() == len(text)
    assert 0 < int(step) < 300
    # On the screen the live row is gone: the terminal's echo of the key ("^C") after a row
    # as wide as the terminal must not push the display's erasing onto the wrong line.
    assert last_line_on_screen(out) == said.group(0).strip()

    server = PlatformServer(run_folder(text) / "platform", "unused")
    last = server.revisions(1)[-1]
    assert last["id"] == int(revision) and last["state"] == "ready"
    assert json.loads(server.files(1, last["id"])["meta.json"])["state"] == "failed"


def meta_json_unwritable(terminal, proxy):
    # The first revision is published; from now on the checkpoint's meta.json cannot be written.
    checkpoint = run_folder(terminal.output.decode(errors="replace")) / "run" / "output"
    (checkpoint / "meta.json").unlink()
    (checkpoint / "meta.json").mkdir()
    return "Failed to write meta.json, the checkpoint was not published: [Errno 21] Is a directory"


def platform_gone(terminal, proxy):
    proxy.close()
    return "Could not save failed training state: POST "


@pytest.mark.parametrize("unpublishable, why", [
    (meta_json_unwritable, "meta.json: Is a directory"),
    (platform_gone, "the platform could not be reached"),
], ids=["meta.json unwritable", "the platform gone"])
def test_ctrl_c_whose_failed_save_cannot_be_published_says_why(tmp_path, unpublishable, why):
    proxy = PlatformProxy()
    try:
        terminal = Terminal([sys.executable, str(EXAMPLE), "--work", str(tmp_path)], env=through(proxy), cwd=tmp_path)
        assert terminal.wait_for(b"Loss: ", timeout=300), terminal.output.decode(errors="replace")
        logged = unpublishable(terminal, proxy)
        terminal.type(CTRL_C)
        assert terminal.finish(timeout=120) == 130
    finally:
        proxy.close()
    text = bytes(terminal.output).decode(errors="replace")
    assert logged in text
    assert re.search(TRAINING + f"; the failed run could not be published \\({why}\\)" + MAYBE_UNFINISHED + "\r\n$",
                     text), text[-1000:]
    assert "published as failed" not in text
    server = PlatformServer(run_folder(text) / "platform", "unused")
    assert not [r for r in server.revisions(1) if r["state"] == "ready" and
                json.loads(server.files(1, r["id"])["meta.json"])["state"] == "failed"]


def through(proxy, **extra):
    """The job's environment with its platform client going through `proxy`."""
    env = example_env(http_proxy=proxy.url, no_proxy="", **extra)
    for name in ("HTTP_PROXY", "NO_PROXY"):
        env.pop(name, None)
    return env


class PlatformProxy:
    """A real HTTP proxy between the job's platform client and its local platform (the
    client honours `http_proxy`). It forwards every request, except those that `stall`
    picks: it takes those and never answers, as a platform that stopped responding."""

    def __init__(self):
        self.stall = lambda method, path: False
        self.stalled = []  # (method, path) of every request held
        self._changed = threading.Condition()
        self._released = threading.Event()
        proxy = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def relay(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                url = urllib.parse.urlsplit(self.path)
                if proxy.stall(self.command, url.path):
                    with proxy._changed:
                        proxy.stalled.append((self.command, url.path))
                        proxy._changed.notify_all()
                    proxy._released.wait()
                    return
                upstream = http.client.HTTPConnection(url.hostname, url.port, timeout=120)
                headers = {k: v for k, v in self.headers.items() if k.lower() not in ("proxy-connection", "connection")}
                upstream.request(self.command, url.path, body=body, headers=headers)
                answer = upstream.getresponse()
                data = answer.read()
                upstream.close()
                self.send_response(answer.status)
                for key, value in answer.getheaders():
                    if key.lower() not in ("server", "date", "connection", "content-length", "transfer-encoding"):
                        self.send_header(key, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = relay

        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._httpd.daemon_threads = True
        threading.Thread(target=self._httpd.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self._httpd.server_address[1]}"

    def wait_stalled(self, count, timeout):
        with self._changed:
            return self._changed.wait_for(lambda: len(self.stalled) >= count, timeout)

    def close(self):
        self._httpd.shutdown()
        self._released.set()
        self._httpd.server_close()


def failed_revisions(folder):
    """The ids of the READY revisions whose meta.json says failed, from the platform's store."""
    platform = folder / "platform"
    if not (platform / "adapters").is_dir():
        return []
    server = PlatformServer(platform, "unused")
    return [r["id"] for r in server.revisions(1) if r["state"] == "ready"
            and json.loads(server.file_path(1, r["id"], "meta.json").read_text())["state"] == "failed"]


def press_once(terminal, proxy):
    terminal.type(CTRL_C)


def press_twice_quickly(terminal, proxy):
    terminal.type(CTRL_C)
    time.sleep(0.05)
    terminal.type(CTRL_C)


def press_during_an_upload(terminal, proxy):
    # The next file upload is held; Ctrl-C lands while the client waits for it.
    proxy.stall = lambda method, path: "/files/" in path and not proxy.stalled
    assert proxy.wait_stalled(1, timeout=120)
    terminal.type(CTRL_C)


def press_during_the_finished_runs_upload(terminal, proxy):
    # The finished run's revision is held as its first file uploads: the fourth, after those
    # of the train's begin and of its two evaluations.
    proxy.stall = lambda method, path: "/revisions/4/files/" in path and not proxy.stalled
    assert terminal.wait_until(lambda: proxy.stalled, timeout=300)
    terminal.type(CTRL_C)


def press_again_while_the_platform_hangs(terminal, proxy):
    # From now on the platform answers nothing: the failed run's publishing hangs, and a
    # second Ctrl-C must still end the job.
    proxy.stall = lambda method, path: True
    terminal.type(CTRL_C)
    held = len(proxy.stalled)
    assert proxy.wait_stalled(held + 1, timeout=120)
    terminal.type(CTRL_C)


TRAINING = r"training interrupted at step (?P<step>\d+) of 300"
PUBLISHED = r"; revision (?P<revision>\d+) published as failed"
NOT_PUBLISHED = r", and again while publishing the failed run; it was not published"
# A revision whose upload a stop cut stays unpublished, and the last line names it. A press
# at a moment the test does not choose may land in an upload too.
UNFINISHED = r"; revision (?P<unfinished>\d+) was left unfinished and is not ready"
MAYBE_UNFINISHED = f"(?:{UNFINISHED})?"


@pytest.mark.parametrize("marker, press, text_bars, last_line", [
    # Adapter initialization draws full-width rows: the echo of the key must not break them.
    (b"Analyzing layer sensitivity", press_once, False, "interrupted during initialization; nothing was published"),
    # Right after the recipe line, initialization's modules are loading.
    (b"...)\r\n", press_once, False, "interrupted during initialization; nothing was published"),
    # The second press lands in the failed run's publishing, which may finish or be given up.
    (b"Evaluation Results (Step 150)", press_twice_quickly, True,
     TRAINING + f"(?:{PUBLISHED}|{NOT_PUBLISHED})" + MAYBE_UNFINISHED),
    (b"Loss: ", press_during_an_upload, False, TRAINING + PUBLISHED + UNFINISHED),
    (b"run folder: ", press_during_the_finished_runs_upload, False, TRAINING + PUBLISHED + UNFINISHED),
    (b"Loss: ", press_again_while_the_platform_hangs, False, TRAINING + NOT_PUBLISHED + MAYBE_UNFINISHED),
], ids=["initialization", "loading initialization", "twice in training, text bars", "during an upload",
        "during the finished run's upload", "again while the platform hangs"])
def test_ctrl_c_at_any_moment_ends_with_one_line_that_says_what_became_of_the_run(
        tmp_path, marker, press, text_bars, last_line):
    proxy = PlatformProxy()
    env = through(proxy, USE_TQDM="1" if text_bars else "0")
    try:
        terminal = Terminal([sys.executable, str(EXAMPLE), "--work", str(tmp_path)], env=env, cwd=tmp_path)
        assert terminal.wait_for(marker, timeout=300), terminal.output.decode(errors="replace")
        press(terminal, proxy)
        # Well within the client's own time-out (60 s): a hanging platform is given up on.
        assert terminal.finish(timeout=45) == 130, terminal.output.decode(errors="replace")[-2000:]
    finally:
        proxy.close()
    out = bytes(terminal.output)
    text = out.decode(errors="replace")
    assert "Traceback" not in text and "KeyboardInterrupt" not in text and "Exception" not in text, text[-3000:]
    # The echo of control keys was off for the whole run, and is back on.
    assert b"^C" not in out
    assert terminal.modes_at_end[3] & termios.ECHOCTL

    # The last line, on a line of its own (a bar taken away leaves its line to it), with
    # nothing after it on the screen (the key's own echo, a bare ETX character, shows nothing).
    written = text[:-2].rsplit("\r\n", 1)[-1].rsplit("\r", 1)[-1]
    said = re.fullmatch(last_line, re.sub(r"\x1b\[[?0-9;]*[A-Za-z]|\x03", "", written))
    assert said and text.endswith("\r\n"), text[-500:]
    shown = screen(out)
    rows = -(-len(said.group(0)) // COLUMNS)
    assert "".join(shown[-1 - rows:-1]) == said.group(0) and shown[-1] == "", shown[-6:]
    # No row is left live or drawn twice, no text bar is left frozen; a panel starts on a line
    # of its own.
    assert not any("Step: " in line or "%|" in line for line in shown), shown[-8:]
    rows = [line for line in shown if "━" in line]
    assert len(rows) == len(set(rows)), rows
    assert all(line.startswith("╭") for line in shown if "Evaluation Results" in line), shown

    failed = failed_revisions(run_folder(text))
    if "published as failed" in said.group(0):
        assert failed == [int(said.group("revision"))]
    else:
        assert failed == []
    # Every revision the store holds unfinished is named, and only those.
    platform = run_folder(text) / "platform"
    revisions = PlatformServer(platform, "unused").revisions(1) if (platform / "adapters").is_dir() else []
    unfinished = said.groupdict().get("unfinished")
    assert [r["id"] for r in revisions if r["state"] != "ready"] == ([int(unfinished)] if unfinished else [])
    if press is press_during_an_upload:
        assert [r["state"] for r in revisions][-2:] == ["created", "ready"]
    if press is press_during_the_finished_runs_upload:
        assert (said.group("step"), unfinished, len(revisions)) == ("300", "4", 5)


@pytest.mark.parametrize("marker, last_line", [
    (b"Loss: ", TRAINING + f"(?:{PUBLISHED}|{NOT_PUBLISHED})" + MAYBE_UNFINISHED),
    (b"Evaluating (", r"interrupted during evaluation; the trained adapter was published as revision \d+"),
], ids=["training", "evaluation"])
def test_a_storm_of_ctrl_c_ends_the_job_once_with_one_true_line(tmp_path, marker, last_line):
    # A key held down without its repeat delay: presses as fast as the terminal takes them,
    # through the stop's clean-up, until the job has gone.
    terminal = Terminal([sys.executable, str(EXAMPLE), "--work", str(tmp_path)], env=example_env(), cwd=tmp_path)
    assert terminal.wait_for(marker, timeout=300), terminal.output.decode(errors="replace")
    terminal.type_until_closed(CTRL_C, every=0.001)
    assert terminal.finish(timeout=60) == 130, terminal.output.decode(errors="replace")[-3000:]
    # The terminal echoes the presses that come after the job has put its modes back, as its
    # last act: on the screen they follow the last line, and are the terminal's, not the job's.
    # Each of those presses also discards what the terminal has not shown yet (the job's
    # modes are back), so an echo can lose its "C", and the job's end can hang the terminal
    # up between the two characters of the last one.
    out = re.sub(rb"[\^C]+\Z", b"", bytes(terminal.output))
    assert b"^C" not in out
    text = out.decode(errors="replace")
    assert "Traceback" not in text and "KeyboardInterrupt" not in text and "lost sys.stderr" not in text, text[-3000:]
    said = re.fullmatch(last_line, last_line_on_screen(out))
    assert said and cursor_shown_after_hidden(out), text[-2000:]
    # One last line, and no live row of the evaluation left drawn.
    assert len(re.findall(r"interrupted (?:during|at|before)", text)) == 1, text[-2000:]
    assert not any("Evaluating (" in line for line in screen(out)), screen(out)[-6:]
    failed = failed_revisions(run_folder(text))
    assert failed == ([int(said.group("revision"))] if "published as failed" in said.group(0) else []), failed


@pytest.mark.parametrize("stop", ["Ctrl-C", "SIGTERM"])
def test_one_stop_gives_up_a_platform_that_does_not_answer_within_the_bound(tmp_path, stop):
    # A supervisor sends one signal and kills 10 to 30 s later: one stop must be enough.
    proxy = PlatformProxy()
    try:
        terminal = Terminal([sys.executable, str(EXAMPLE), "--work", str(tmp_path)], env=through(proxy), cwd=tmp_path)
        assert terminal.wait_for(b"Loss: ", timeout=300), terminal.output.decode(errors="replace")
        # From now on the platform takes every request and answers none.
        proxy.stall = lambda method, path: True
        stopped = time.monotonic()
        if stop == "Ctrl-C":
            terminal.type(CTRL_C)
        else:
            os.killpg(terminal.pid, signal.SIGTERM)
        status = terminal.finish(timeout=30)
        print(f"the job ended {time.monotonic() - stopped:.1f} s after the stop")
    finally:
        proxy.close()
    out = bytes(terminal.output)
    assert status == (130 if stop == "Ctrl-C" else -signal.SIGTERM), out.decode(errors="replace")[-3000:]
    said = re.fullmatch(TRAINING + r"; the failed run could not be published \(the platform did not answer within "
                        r"20 s of the stop\)" + MAYBE_UNFINISHED, last_line_on_screen(out))
    assert said and b"Traceback" not in out, out.decode(errors="replace")[-3000:]
    folder = run_folder(out.decode(errors="replace"))
    assert failed_revisions(folder) == []
    unfinished = said.group("unfinished")
    revisions = PlatformServer(folder / "platform", "unused").revisions(1)
    assert [r["id"] for r in revisions if r["state"] != "ready"] == ([int(unfinished)] if unfinished else [])


def test_ctrl_c_pressed_on_while_the_job_ends_leaves_its_status(tmp_path):
    # The first press stops start-up; the next ones land in the libraries' exit handlers and
    # the interpreter's own end, where a handler of Python's is the default again.
    terminal = Terminal([sys.executable, str(EXAMPLE), "--work", str(tmp_path)], env=example_env(), cwd=tmp_path)
    assert terminal.wait_for(b"run folder", timeout=300), terminal.output.decode(errors="replace")
    terminal.type(CTRL_C)
    assert terminal.wait_for(b"nothing was published", timeout=120), terminal.output.decode(errors="replace")
    terminal.type_until_closed(CTRL_C)
    assert terminal.finish(timeout=60) == 130, terminal.output.decode(errors="replace")[-2000:]


def last_line_on_screen(out):
    """The job's last line as the screen shows it (on as many rows as it takes), checked to
    stand alone at the bottom."""
    shown = screen(out)
    assert shown[-1] == "" and not any("Step: " in line for line in shown), shown[-6:]
    # The bottom row ends the last line as written, which may have wrapped onto rows above.
    plain = re.sub(r"\x1b\[[?0-9;]*[A-Za-z]|\x03", "", out.decode(errors="replace"))
    line = next(line for line in (written.rsplit("\r", 1)[-1] for written in reversed(plain.split("\r\n")))
                if line and line.endswith(shown[-2]))
    rows = -(-len(line) // COLUMNS)
    # A row the line fills to a blank shows no trailing blank.
    assert "".join(row.ljust(COLUMNS) for row in shown[-1 - rows:-2]) + shown[-2] == line, shown[-6:]
    return line


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGALRM], ids=lambda s: s.name)
def test_a_signal_in_training_ends_the_job_by_that_signal(tmp_path, signum):
    terminal = Terminal([sys.executable, str(EXAMPLE), "--work", str(tmp_path)], env=example_env(), cwd=tmp_path)
    before = termios.tcgetattr(terminal.fd)[3]
    assert terminal.wait_for(b"Loss: ", timeout=300), terminal.output.decode(errors="replace")
    during = termios.tcgetattr(terminal.fd)[3]
    os.killpg(terminal.pid, signum)
    assert terminal.finish(timeout=120) == -signum, terminal.output.decode(errors="replace")[-2000:]
    if signum != signal.SIGALRM:  # a signal the job does not handle keeps its default
        out = bytes(terminal.output)
        assert b"Traceback" not in out and cursor_shown_after_hidden(out)
        # Every way out that the job handles puts the terminal's modes back.
        assert terminal.modes_at_end[3] == before
        assert re.fullmatch(TRAINING + PUBLISHED + MAYBE_UNFINISHED, last_line_on_screen(out))
        assert len(failed_revisions(run_folder(out.decode(errors="replace")))) == 1
    # For the run, control keys do not echo and a key's signal does not drop output not yet shown.
    assert (during & termios.ECHOCTL, during & termios.NOFLSH) == (0, termios.NOFLSH)


HOOKED = """
import os, runpy, select, signal, sys
# Every signal the process takes is written here as it arrives, whatever handles it.
wake, woken = os.pipe()
os.set_blocking(woken, False)
signal.set_wakeup_fd(woken)


def wait_for_a_press():
    while select.select([wake], [], [], 0)[0]:
        os.read(wake, 512)
    open(os.environ["PRESS_NOW"], "w").close()
    select.select([wake], [], [], 120)


def called_from(name, file):
    frame = sys._getframe(1)
    while frame is not None and not (frame.f_code.co_name == name and frame.f_code.co_filename.endswith(file)):
        frame = frame.f_back
    return frame is not None


def after_the_job():
    pass


%s
sys.argv = sys.argv[1:]
try:
    runpy.run_path(sys.argv[0], run_name="__main__")
finally:
    after_the_job()
"""

# Ctrl-C where Python discards an exception: in a weakref callback that the collection at
# the start of training runs.
IN_A_COLLECTION = """
import gc, weakref
collect, baits = gc.collect, []


class Bait:
    pass


def collect_with_a_press(*args):
    if not baits and called_from("train", "trainer.py"):
        bait = Bait()
        bait.cycle = bait
        baits.append(weakref.ref(bait, lambda ref: wait_for_a_press()))
        del bait
    return collect(*args)


gc.collect = collect_with_a_press
"""

# Ctrl-C as the first live display starts, just as it has hidden the cursor.
AS_A_DISPLAY_STARTS = """
import rich.console
show, hidden = rich.console.Console.show_cursor, []


def show_with_a_press(self, show_it=True):
    result = show(self, show_it)
    if not show_it and not hidden:
        hidden.append(self)
        wait_for_a_press()
    return result


rich.console.Console.show_cursor = show_with_a_press
"""

# Ctrl-C in the job's own imports.
IN_THE_IMPORTS = """
def press_in_an_import(event, args):
    if event == "import" and args[0] == "argparse":
        wait_for_a_press()


sys.addaudithook(press_in_an_import)
"""


# Ctrl-C once the finished run is published, before the job has read which revision holds it.
AFTER_PUBLISHING_THE_RUN = """
from quorvel_sdk.testing import platform_server
adapter, waited = platform_server.PlatformServer.adapter, []


def adapter_with_a_press(self, adapter_id):
    if not waited and called_from("adapter_last_revision", "finetune.py"):
        waited.append(self)
        wait_for_a_press()
    return adapter(self, adapter_id)


platform_server.PlatformServer.adapter = adapter_with_a_press
"""


# Ctrl-C in the trainer's last moments: train end has run the kit's callbacks (the finished
# run is published) and train() has not returned. A callback of the test's, after the kit's,
# holds that moment.
AFTER_TRAIN_END = """
import transformers
train = transformers.Trainer.train


class HoldTrainEnd(transformers.TrainerCallback):
    def on_train_end(self, args, state, control, **kwargs):
        wait_for_a_press()


def train_held_at_its_end(self, *args, **kwargs):
    self.add_callback(HoldTrainEnd())
    return train(self, *args, **kwargs)


transformers.Trainer.train = train_held_at_its_end
"""


# Ctrl-C once the job has written its last line, before it ends (its exit handlers not yet run).
AFTER_THE_LAST_LINE = """
def after_the_job():
    # The job ignores Ctrl-C by now; a handler of the hook's own only lets the press be seen.
    signal.signal(signal.SIGINT, lambda signum, frame: None)
    wait_for_a_press()
"""


def test_a_press_as_the_last_lines_are_written_loses_none_of_them(tmp_path):
    here = tmp_path / "press now"
    terminal = Terminal([sys.executable, "-c", HOOKED % AFTER_THE_LAST_LINE, str(EXAMPLE), "--work", str(tmp_path)],
                        env=example_env(PRESS_NOW=str(here)), cwd=tmp_path)
    assert terminal.wait_for(b"run folder: ", timeout=300), terminal.output.decode(errors="replace")
    # Unread by the terminal from here on: lines typed ahead fill what the terminal holds of
    # the output with their echo, so what the job writes next waits in the line discipline,
    # as on a terminal that is slow to draw.
    terminal.type(b"x\n" * 1400)
    terminal.type(CTRL_C)
    deadline = time.monotonic() + 300
    while not here.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert here.exists()
    terminal.type(CTRL_C)
    assert terminal.finish(timeout=120) == 130
    assert last_line_on_screen(bytes(terminal.output)) == "interrupted during start-up; nothing was published"


# A pause right after the last line, before the job's exit handlers, and another if the
# interpreter's own end runs after them (a finaliser of the wrapper's, met as the modules are
# cleared): the test presses Ctrl-C in each. It holds what it calls, as the modules' names may
# be cleared by the time it runs.
PAUSED_AFTER_THE_LAST_LINE_AND_IN_THE_END = """
import time


class Pause:
    def __init__(self):
        self.calls = (os.open, os.close, os.path.exists, time.sleep)
        self.flags, self.path = os.O_CREAT | os.O_WRONLY, os.environ["PRESS_NOW"]

    def __call__(self):
        # Until the test has pressed and taken the file away.
        open_, close, exists, sleep = self.calls
        close(open_(self.path, self.flags))
        for _ in range(12000):
            if not exists(self.path):
                break
            sleep(0.01)

    __del__ = __call__


after_the_job = pause = Pause()
"""


def test_the_end_of_a_run_on_a_narrow_terminal(tmp_path):
    here = tmp_path / "press now"
    terminal = Terminal([sys.executable, "-c", HOOKED % PAUSED_AFTER_THE_LAST_LINE_AND_IN_THE_END, str(EXAMPLE),
                         "--work", str(tmp_path)], env=example_env(PRESS_NOW=str(here)), cwd=tmp_path,
                        columns=NARROW)
    before = termios.tcgetattr(terminal.fd)
    assert terminal.wait_until(here.exists, timeout=300), terminal.output.decode(errors="replace")[-3000:]
    # Right after the last line; then again if the process lives on past its exit handlers.
    for _ in range(2):
        echoed = len(terminal.output)
        terminal.type(CTRL_C)
        assert terminal.wait_until(lambda: len(terminal.output) > echoed, timeout=60)
        here.unlink()
        if not terminal.wait_until(here.exists, timeout=120):
            break
    assert terminal.finish(timeout=120) == 0, terminal.output.decode(errors="replace")[-3000:]
    out = bytes(terminal.output)
    # The evaluation table fits: none of its lines wraps.
    written = re.sub(r"\x1b\[[?0-9;]*[A-Za-z]", "", out.decode(errors="replace")).split("\r\n")
    start = next(i for i, line in enumerate(written) if line.startswith(" id  reference"))
    table = written[start:next(i for i, line in enumerate(written) if line.startswith("evaluation: "))]
    assert len(table) == 10 and all(len(line) <= NARROW for line in table), table
    shown = screen(out, NARROW)
    assert table == shown[shown.index(table[0]):][:len(table)], shown
    # Ctrl-C right after the last line echoes nothing under it, and the modes are put back.
    assert b"^C" not in out, out.decode(errors="replace")[-500:]
    assert screen(out, NARROW)[-1] == ""
    assert terminal.modes_at_end == before


@pytest.mark.parametrize("hook, last_line", [
    (IN_A_COLLECTION, r"training interrupted (before its first step|at step \d+ of 300); .*"),
    (AS_A_DISPLAY_STARTS, r"interrupted during initialization; nothing was published"),
    (IN_THE_IMPORTS, r"interrupted during start-up; nothing was published"),
    (AFTER_PUBLISHING_THE_RUN, r"interrupted during the end of training; the trained adapter was published as "
                               r"revision \d+"),
    (AFTER_TRAIN_END, r"interrupted during the end of training; the trained adapter was published as revision \d+"),
], ids=["in a collection", "as a display starts", "in the imports", "after publishing the run", "after train end"])
def test_ctrl_c_where_it_is_hard_to_honour_ends_the_job_at_once(tmp_path, hook, last_line):
    here = tmp_path / "press now"
    terminal = Terminal([sys.executable, "-c", HOOKED % hook, str(EXAMPLE), "--work", str(tmp_path)],
                        env=example_env(PRESS_NOW=str(here)), cwd=tmp_path)
    assert terminal.wait_until(here.exists, timeout=300), terminal.output.decode(errors="replace")
    terminal.type(CTRL_C)
    assert terminal.finish(timeout=120) == 130, terminal.output.decode(errors="replace")[-3000:]
    out = bytes(terminal.output)
    # Nothing of the press is shown: a discarded one is sent again, not reported.
    assert b"Traceback" not in out and b"Exception ignored" not in out, out.decode(errors="replace")[-3000:]
    line = last_line_on_screen(out)
    assert re.fullmatch(last_line, line)
    assert CURSOR_HIDE not in out or cursor_shown_after_hidden(out)
    trained = re.search(r"published as revision (\d+)$", line)
    if trained:
        # The revision named is the trained adapter's, and no failed run stands over it.
        folder = run_folder(out.decode(errors="replace"))
        server = PlatformServer(folder / "platform", "unused")
        last = server.revisions(1)[-1]
        assert last["id"] == int(trained.group(1)) and last["state"] == "ready", server.revisions(1)
        assert json.loads(server.files(1, last["id"])["meta.json"])["state"] == "finished"
        assert failed_revisions(folder) == []


# As a script starts a job in the background: with Ctrl-C ignored from the start.
CTRL_C_IGNORED = ["/bin/sh", "-c", "trap '' INT; exec \"$@\"", "sh"]


def test_a_signal_lost_in_a_collection_stops_a_job_started_with_ctrl_c_ignored(tmp_path):
    here = tmp_path / "press now"
    terminal = Terminal([*CTRL_C_IGNORED, sys.executable, "-c", HOOKED % IN_A_COLLECTION, str(EXAMPLE),
                         "--work", str(tmp_path)], env=example_env(PRESS_NOW=str(here)), cwd=tmp_path)
    assert terminal.wait_until(here.exists, timeout=300), terminal.output.decode(errors="replace")
    os.kill(terminal.pid, signal.SIGTERM)
    # Not after training, the evaluation and the success line.
    assert terminal.finish(timeout=120) == -signal.SIGTERM, terminal.output.decode(errors="replace")[-3000:]
    out = bytes(terminal.output)
    assert b"Exception ignored" not in out and b"Evaluating" not in out, out.decode(errors="replace")[-3000:]
    # Training starts with the first revision's upload, which the stop may cut.
    said = re.fullmatch(r"training interrupted (before its first step|at step \d+ of 300)" + PUBLISHED
                        + MAYBE_UNFINISHED, last_line_on_screen(out))
    assert said and failed_revisions(run_folder(out.decode(errors="replace"))) == [int(said.group("revision"))]


# A stop once the evaluation's display has run: its trainer's last event has stopped it.
AFTER_THE_EVALUATIONS_DISPLAY = """
import rich.progress
stop, stopped = rich.progress.Progress.stop, []


def stop_then_a_press(self):
    stop(self)
    if not stopped and called_from("evaluate_step", "finetune.py"):
        stopped.append(self)
        wait_for_a_press()


rich.progress.Progress.stop = stop_then_a_press
"""


def test_a_stop_after_the_evaluations_display_leaves_the_last_line_last_in_a_pipe(tmp_path):
    here = tmp_path / "press now"
    job = subprocess.Popen([sys.executable, "-c", HOOKED % AFTER_THE_EVALUATIONS_DISPLAY, str(EXAMPLE),
                            "--work", str(tmp_path)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, env=example_env(PRESS_NOW=str(here)), cwd=tmp_path)
    try:
        deadline = time.monotonic() + 300
        while not here.exists() and job.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        job.send_signal(signal.SIGTERM)
        out, err = job.communicate(timeout=120)
    finally:
        job.kill()
    assert job.returncode == -signal.SIGTERM, (out[-3000:], err[-3000:])
    assert re.search(r"\ninterrupted during evaluation; the trained adapter was published as revision \d+\n\Z",
                     out), out[-1000:]


@pytest.mark.parametrize("lines", [1, 3, 20, 40])
@pytest.mark.parametrize("unbuffered", [True, False], ids=["unbuffered", "buffered"])
def test_piped_to_head_the_job_ends_as_a_filter_ends(tmp_path, lines, unbuffered):
    head = shutil.which("head")
    if head is None:
        pytest.skip("needs head")
    env = example_env(HEAD=head, LINES_WANTED=str(lines), STATUS=str(tmp_path / "status"))
    env.pop("PYTHONUNBUFFERED", None)
    if unbuffered:
        env["PYTHONUNBUFFERED"] = "1"
    # The job's own status, as the shell sees it, from inside the pipeline.
    pipeline = '{ "$@"; echo $? > "$STATUS"; } | "$HEAD" -n "$LINES_WANTED"'
    run = subprocess.run(["/bin/sh", "-c", pipeline, "sh", sys.executable, str(EXAMPLE), "--work", str(tmp_path)],
                         capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600)
    assert (run.returncode, run.stderr) == (0, ""), run.stderr[-3000:]
    assert len(run.stdout.splitlines()) == lines
    # Ended by SIGPIPE, as a filter whose reader has gone.
    assert (tmp_path / "status").read_text() == f"{128 + signal.SIGPIPE}\n"
    # Training cut by the closed output is published as failed, as on Ctrl-C.
    platform = run_folder(run.stdout) / "platform"
    server = PlatformServer(platform, "unused") if (platform / "adapters").is_dir() else None
    states = [json.loads(server.files(1, r["id"])["meta.json"])["state"]
              for r in server.revisions(1) if r["state"] == "ready"] if server else []
    assert "failed" not in states[:-1] and states.count("finished") <= 1, states
    if unbuffered and lines == 40:
        assert states[-1] == "failed", states


def test_ctrl_c_before_the_trainer_has_counted_its_steps_says_so():
    # The moment is too short to hit by a key; the job's last line is read from its own
    # record of the run, with a trainer whose state is fresh, as it is before counting.
    code = (
        "import importlib.util, sys\n"
        "from transformers import TrainerState\n"
        f"spec = importlib.util.spec_from_file_location('finetune', {str(EXAMPLE)!r})\n"
        "job = importlib.util.module_from_spec(spec); spec.loader.exec_module(job)\n"
        "progress = job.Progress()\n"
        "progress.training = type('Trainer', (), {'state': TrainerState()})()\n"
        "print(progress.last_line())\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.stdout == ("training interrupted before its first step; the failed run was not published "
                          "(its publishing never began)\n"), run.stderr


def replacing_the_stop(target, owner, name, condition):
    """A hook that makes `owner.name` catch the stop raised in it, once `condition` holds,
    and raise an error of its own in its place, with nothing of the KeyboardInterrupt left
    in its chain, as torch's C code can."""
    return f"""
{target}
original = {owner}.{name}
replaced = []


def replacing(*args, **kwargs):
    if not replaced and ({condition}):
        replaced.append(True)
        try:
            wait_for_a_press()
        except KeyboardInterrupt:
            pass
        raise ValueError("could not determine the shape of object type 'torch.storage.UntypedStorage'")
    return original(*args, **kwargs)


{owner}.{name} = replacing
"""


@pytest.mark.parametrize("hook, stop, status, last_line", [
    (replacing_the_stop("from quorvel_sdk.utils import model", "model", "load_model",
                        'called_from("train_step", "finetune.py")'),
     lambda terminal: os.killpg(terminal.pid, signal.SIGTERM), -signal.SIGTERM,
     r"interrupted during the preparation of training; nothing was published"),
    (replacing_the_stop("import transformers", "transformers.Trainer", "training_step", "args[0].state.global_step >= 5"),
     lambda terminal: terminal.type(CTRL_C), 130, TRAINING + PUBLISHED),
], ids=["SIGTERM as the model loads", "Ctrl-C in training"])
def test_a_stop_that_a_library_replaced_with_its_own_error_ends_as_that_stop(tmp_path, hook, stop, status, last_line):
    here = tmp_path / "press now"
    terminal = Terminal([sys.executable, "-c", HOOKED % hook, str(EXAMPLE), "--work", str(tmp_path)],
                        env=example_env(PRESS_NOW=str(here)), cwd=tmp_path)
    before = termios.tcgetattr(terminal.fd)[3]
    assert terminal.wait_until(here.exists, timeout=300), terminal.output.decode(errors="replace")
    stop(terminal)
    assert terminal.finish(timeout=120) == status, terminal.output.decode(errors="replace")[-3000:]
    out = bytes(terminal.output)
    assert b"Traceback" not in out and b"could not determine" not in out, out.decode(errors="replace")[-3000:]
    shown = last_line_on_screen(out)
    said = re.fullmatch(last_line, shown)
    assert said and terminal.modes_at_end[3] == before, shown
    assert failed_revisions(run_folder(out.decode(errors="replace"))) == (
        [int(said.group("revision"))] if "revision" in said.groupdict() else [])
