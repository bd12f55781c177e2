"""The README and the docs as a newcomer meets them: the README's first screen, every page's links
and contents, the job's commands as the pages show them, and what git leaves out."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
PAGES = [README] + sorted((ROOT / "docs").glob("*.md"))
# The pages that open with a table of their sections.
WITH_CONTENTS = [ROOT / "docs" / "finetune.md", ROOT / "docs" / "group.md"]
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
    broken = []
    for page in PAGES:
        for target in re.findall(r"\]\(([^)\s]+)\)", page.read_text()):
            if re.match(r"[a-z]+://", target):
                continue
            file, _, anchor = target.partition("#")
            linked = (page.parent / file).resolve() if file else page
            if not linked.exists() or (anchor and linked.suffix == ".md" and anchor not in anchors(linked)):
                broken.append(f"{page.relative_to(ROOT)}: {target}")
    assert not broken


@pytest.mark.parametrize("page", WITH_CONTENTS, ids=lambda page: page.name)
def test_a_pages_contents_at_its_top_list_its_sections_in_order(page):
    lines = page.read_text().splitlines()
    first_section = next(i for i, line in enumerate(lines) if line.startswith("## "))
    listed = re.findall(r"^- \[[^]]+\]\(#([^)]+)\)$", "\n".join(lines[:first_section]), re.M)
    sections = [re.sub(r"[^\w\- ]", "", line[3:].strip().lower()).replace(" ", "-")
                for line in lines if line.startswith("## ")]
    assert listed == sections


def job_commands():
    """Every command the pages show that runs the main job, indented or inline, as (page, text)."""
    shown = []
    for page in PAGES:
        text = page.read_text()
        for command in commands(text.splitlines()) + re.findall(r"`([^`\n]+)`", text):
            if "examples/finetune.py" in command and command.startswith("python3 "):
                shown.append((page.relative_to(ROOT), command))
    return shown


def options_in(words):
    return {word.split("=")[0] for word in words if word.startswith("--")}


def test_every_command_that_runs_the_job_gives_only_options_that_it_and_the_launcher_take():
    shown = job_commands()
    assert len(shown) > 5, shown
    helps = {}
    for name, command in (("job", [str(ROOT / "examples" / "finetune.py")]), ("launcher", ["-m", "torch.distributed.run"])):
        env = {key: value for key, value in os.environ.items() if key not in ("RANK", "WORLD_SIZE")}
        result = subprocess.run([sys.executable, *command, "--help"], capture_output=True, text=True, env=env,
                                timeout=120)
        assert result.returncode == 0, result.stderr
        helps[name] = set(re.findall(r"--[\w-]+", result.stdout))
    wrong = []
    for page, command in shown:
        # What the shell does after the job (a pipe, a redirection) is not the job's.
        words = re.split(r"\s*[|>]", command)[0].replace("[", " ").replace("]", " ").split()
        script = words.index("examples/finetune.py")
        launched = words[1:3] == ["-m", "torch.distributed.run"]
        if script != 1 and not launched or not options_in(words[script + 1:]) <= helps["job"] or not (
                options_in(words[3:script]) <= helps["launcher"]):
            wrong.append(f"{page}: {command}")
    assert not wrong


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
