import ast
import json
import os
import pathlib
import re
import subprocess
import sys

from quorvel_sdk.testing.platform_server import PlatformServer
from terminal_support import CTRL_C, Terminal, cursor_shown_after_hidden

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "finetune.py"
# The two kinds of answer in the tiny dataset.
ANSWER_FORM = re.compile(r"the \w+ is \w+ \.|\w+ comes after \w+ \.")


def example_env():
    env = dict(os.environ)
    env.pop("QUORVEL_PARAM_KEY", None)  # as a new user runs it
    return env


def test_main_job_runs_end_to_end(tmp_path):
    run = subprocess.run([sys.executable, str(EXAMPLE), "--work", str(tmp_path)],
                         capture_output=True, text=True, env=example_env(), timeout=600)
    assert run.returncode == 0, run.stderr
    out = run.stdout
    lines = out.splitlines()

    # The run directory is shown as it lies on disk.
    shown = lines[lines.index("initialized run example:") + 1]
    assert shown == f"{tmp_path / 'run'}/" and os.path.isdir(shown)
    assert "adapter_model.safetensors" in out and "adapter: rank " in out

    # The adapter learned: the loss at least halves, and the answers take the dataset's form.
    first, last = map(float, re.search(r"^training: \d+ steps, loss (\S+) -> (\S+)$", out, re.M).groups())
    assert last <= first / 2
    revisions = [line for line in lines if line.startswith("revision ")]
    assert revisions and all(": ready," in line for line in revisions)
    assert revisions[-1].endswith("run state finished")
    table = lines[lines.index(" id  reference                        prediction") + 1:][:4]
    predictions = [ast.literal_eval(line.split(maxsplit=1)[1][32:].strip()) for line in table]
    assert len(predictions) == 4 and all(ANSWER_FORM.fullmatch(p) for p in predictions), table
    matches = sum(line.split(maxsplit=1)[1][:32].strip() == p for line, p in zip(table, predictions))
    assert f"evaluation: {matches} of 4 predictions equal their references; num_params " in out
    assert "num_samples 4" in out

    # Without a key of the user's, the cipher works with a throw-away one and says so once.
    cipher = [line for line in lines if line.startswith("parameter cipher")]
    assert cipher[0] == "parameter cipher: QUORVEL_PARAM_KEY is not set, so this run uses a throw-away key"
    assert len(cipher) == 2 and re.fullmatch(r"parameter cipher round trip: \S+\.\.\. -> 'learning_rate=2e-4'", cipher[1])
    assert "Encryption error" not in out
    # Known upstream noise stays quiet.
    assert "Support for Transformers" not in run.stderr and "gemm_4bit_forward" not in run.stderr


def test_ctrl_c_in_training_publishes_a_failed_revision_and_restores_the_terminal(tmp_path):
    terminal = Terminal([sys.executable, str(EXAMPLE), "--work", str(tmp_path)], env=example_env(), cwd=tmp_path)
    assert terminal.wait_for(b"{'loss'", timeout=300), terminal.output.decode(errors="replace")
    terminal.type(CTRL_C)
    assert terminal.finish(timeout=120) != 0
    out = bytes(terminal.output)
    assert b"KeyboardInterrupt" in out and b"Evaluating" not in out
    assert cursor_shown_after_hidden(out)

    server = PlatformServer(tmp_path / "platform", "unused")
    revisions = server.revisions(1)
    last = revisions[-1]
    assert last["state"] == "ready"
    assert json.loads(server.files(1, last["id"])["meta.json"])["state"] == "failed"
