import os
import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "finetune.py"


def test_main_job_runs_end_to_end(tmp_path):
    env = dict(os.environ, QUORVEL_PARAM_KEY="A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6")
    run = subprocess.run([sys.executable, str(EXAMPLE), "--work", str(tmp_path)],
                         capture_output=True, text=True, env=env, timeout=600)
    assert run.returncode == 0, run.stderr
    out = run.stdout
    assert "parameter cipher round trip: 'learning_rate=2e-4'" in out
    # Each step of the road shows what it made: the run directory, published revisions, answers.
    assert "adapter_model.safetensors" in out and "adapter: rank " in out
    revisions = [line for line in out.splitlines() if line.startswith("revision ")]
    assert revisions and all(": ready," in line for line in revisions)
    assert revisions[-1].endswith("run state finished")
    assert "evaluation: num_params " in out and "num_samples 4" in out
