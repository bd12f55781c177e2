"""The README as a newcomer meets it: its first screen, its links, and what git leaves out."""

import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
FIRST_SCREEN = 50
SETUP_COMMANDS = [
    "bash scripts/setup.sh && python3 examples/finetune.py",
    "bash scripts/setup.sh && python3 -m pytest -q",
]

pytestmark = pytest.mark.skipif(not README.exists(), reason="run from an installed copy, not a clone")


def commands(lines):
    """The indented code lines of a Markdown text."""
    return [line.strip() for line in lines if line.startswith("    ") and line.strip()]


def test_the_first_screen_holds_both_set_up_commands_and_the_later_run():
    lines = README.read_text().splitlines()
    shown = commands(lines[:FIRST_SCREEN])
    for command in SETUP_COMMANDS + ["python3 examples/finetune.py"]:
        assert command in shown, (command, shown)
    # Exactly two set-up commands in the whole README.
    assert sum("scripts/setup.sh" in line for line in commands(lines)) == 2


def anchors(path):
    """The anchors GitHub makes of a Markdown file's headings."""
    found = set()
    for line in path.read_text().splitlines():
        heading = re.match(r"#+\s+(.*)", line)
        if heading:
            text = re.sub(r"[^\w\- ]", "", heading.group(1).strip().lower())
            found.add(text.replace(" ", "-"))
    return found


def test_every_relative_link_of_the_readme_and_docs_leads_somewhere():
    pages = [README] + sorted((ROOT / "docs").glob("*.md"))
    broken = []
    for page in pages:
        for target in re.findall(r"\]\(([^)\s]+)\)", page.read_text()):
            if re.match(r"[a-z]+://", target):
                continue
            file, _, anchor = target.partition("#")
            linked = (page.parent / file).resolve() if file else page
            if not linked.exists() or (anchor and linked.suffix == ".md" and anchor not in anchors(linked)):
                broken.append(f"{page.relative_to(ROOT)}: {target}")
    assert not broken


@pytest.mark.skipif(not (ROOT / ".git").exists() or shutil.which("git", path="/usr/bin:/bin") is None,
                    reason="needs a git clone")
def test_what_set_up_and_the_main_job_make_is_left_out_of_git():
    made = [".venv/bin/python3", "dist/quorvel_sdk_fast-0-cp311.whl", "runs/example/run-1/x",
            "examples/runs/example/fixtures/x"]
    result = subprocess.run([shutil.which("git", path="/usr/bin:/bin"), "check-ignore", "--no-index", *made],
                            cwd=ROOT, capture_output=True, text=True)
    assert result.stdout.split() == made


def test_the_module_snippet_prints_what_the_readme_says():
    """The snippet of a module used on its own runs as shown, and its two lines read as the
    README reads them: alike, then shifted (the digits of the statistic vary with the CPU)."""
    lines = README.read_text().split("## A module on its own", 1)[1].split("\n## ", 1)[0].splitlines()
    blocks, block = [], []
    for line in lines + ["end"]:
        if line.startswith("    ") or (block and not line.strip()):
            block.append(line[4:])
        elif block:
            blocks.append("\n".join(block).strip())
            block = []
    code, shown = blocks[0], blocks[1].splitlines()
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    printed = result.stdout.splitlines()
    assert len(printed) == len(shown) == 2
    for line, expected in zip(printed, shown):
        statistic, p = (float(v) for v in re.findall(r"[-+]?\d*\.\d+(?:e[-+]?\d+)?", line))
        expected_statistic, expected_p = (float(v) for v in re.findall(r"[-+]?\d*\.\d+(?:e[-+]?\d+)?", expected))
        assert p == pytest.approx(expected_p) and statistic == pytest.approx(expected_statistic, rel=1e-4)
