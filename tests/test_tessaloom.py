"""Script runner: children on a real pseudo-terminal with live output, the process handle
in both modes, script launch with and without an interactive shell, and the demonstration."""

import gc
import json
import os
import re
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import traceback
from concurrent.futures import ThreadPoolExecutor
from types import SimpleNamespace

import pytest
from terminal_support import CTRL_C, Terminal

from quorvel_sdk.fast.processes import tessaloom as tl
from quorvel_sdk.fast.processes.tessaloom import QuorvelProcess, run_script, run_with_live_output

PY = sys.executable


@pytest.fixture
def out(capsysbinary):
    """The raw bytes written to sys.stdout since the last call."""
    return lambda: capsysbinary.readouterr().out


@pytest.fixture
def no_shell(monkeypatch):
    monkeypatch.setitem(sys.modules, "IPython", None)  # the import fails: no shell


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def py(code):
    return [PY, "-c", textwrap.dedent(code)]


def gone(pid):
    """Whether the process has ended (a zombie has), as /proc shows it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in "ZX"
    except OSError:
        return True


def kill_left(*pids):
    for pid in pids:
        if pid is not None:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


# ---------------------------------------------------------------- live-output runner


@pytest.mark.parametrize(
    "command, code, expected",
    [
        (py("import sys; sys.stdout.write('a\\n'); sys.stdout.flush(); sys.stderr.write('b\\n');"
            "sys.stderr.flush(); print('c'); sys.exit(3)"), 3, b"a\r\nb\r\nc\r\n"),
        (py("import os, sys; os.write(1, b'\\xe2\\x82'); os.write(1, b'\\xff\\x00 raw'); os.kill(os.getpid(), 9)"),
         -9, b"\xe2\x82\xff\x00 raw"),
        ("printf '%s|' 'a b' c", 0, b"a b|c|"),  # a text is split by shell rules
    ],
)
def test_foreground_copies_output_byte_for_byte(out, command, code, expected):
    assert run_with_live_output(command) == code
    assert out() == expected


def test_host_text_written_before_the_call_comes_first():
    # A pipe and no PYTHONUNBUFFERED: the host's print lines wait in the text layer.
    code = ("import sys; from quorvel_sdk.fast.processes.tessaloom import run_with_live_output as run\n"
            "print('before'); run([sys.executable, '-c', 'print(1)']); print('after')")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    run = subprocess.run([PY, "-c", code], capture_output=True, env=env, timeout=60)
    assert (run.returncode, run.stdout) == (0, b"before\n1\r\nafter\n"), run.stderr


INTERRUPTED_HOST = """
import os, sys, threading, time
from quorvel_sdk.fast.processes.tessaloom import run_with_live_output
try:
    run_with_live_output(sys.argv[1:])
except KeyboardInterrupt:
    try:
        os.waitpid(-1, os.WNOHANG)
        left = "a child is left"
    except ChildProcessError:
        left = "no child is left"
    print("INTERRUPTED", left, "threads", threading.active_count(), flush=True)
time.sleep(2)  # a helper left running would have printed by now
print("END", flush=True)
"""
IGNORES_SIGTERM = "import signal; signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
SLEEPER = "import os, time; print('pid', os.getpid(), flush=True); time.sleep(60)"
WITH_HELPER = ["/bin/sh", "-c", "(sleep 1; echo late) & echo pid $!; sleep 30"]


@pytest.mark.parametrize("command, whole_group", [
    ([PY, "-c", SLEEPER], False),
    ([PY, "-c", IGNORES_SIGTERM + SLEEPER], False),
    (WITH_HELPER, False),  # the host alone, as a signal from another tool would be
    (WITH_HELPER, True),  # the host's whole group, as a Ctrl-C on its terminal
])
def test_interrupt_ends_the_scripts_whole_group(command, whole_group):
    # The host leads a process group of its own. Whatever the signal reaches, the call ends
    # the script's whole group (the printed pid: the child itself, or a helper it started in
    # the background), reaps the child, and lets nothing more of the run reach its stdout.
    host = subprocess.Popen([PY, "-c", INTERRUPTED_HOST] + command, stdout=subprocess.PIPE, text=True,
                            process_group=0)
    pid = None
    try:
        line = host.stdout.readline()
        assert line.startswith("pid "), line
        pid = int(line.split()[1])
        time.sleep(0.2)
        (os.killpg if whole_group else os.kill)(host.pid, signal.SIGINT)
        rest = host.communicate(timeout=30)[0].replace("\r", "")
        assert rest == "INTERRUPTED no child is left threads 1\nEND\n"
        assert gone(pid), "a process of the script outlived the interrupted call"
    finally:
        host.kill()
        kill_left(pid)


STDIN_HOST = """
import sys
from quorvel_sdk.fast.processes.tessaloom import run_with_live_output
print("code", run_with_live_output([sys.executable, "-c", "print('got', input('name? '))"]), flush=True)
"""


def test_foreground_child_reads_the_hosts_terminal(tmp_path):
    # The script runs in a process group of its own, yet reading the host's terminal must not
    # stop it as a background job would be stopped.
    terminal = Terminal([PY, "-c", STDIN_HOST], env=os.environ, cwd=tmp_path)
    try:
        assert terminal.wait_for(b"name? ", 30), terminal.output
        terminal.type(b"quorvel\n")
        assert terminal.wait_for(b"code 0", 30), terminal.output
    finally:
        assert terminal.finish(30) == 0
    assert b"got quorvel" in terminal.output


def test_output_goes_through_the_current_stdout(monkeypatch):
    # A stream without a binary buffer gets the chunks as bytes.
    chunks = []
    flushed = []
    monkeypatch.setattr(sys, "stdout", SimpleNamespace(write=chunks.append, flush=lambda: flushed.append(1)))
    assert run_with_live_output(["printf", "xyz"], daemon=0) == 0
    assert b"".join(chunks) == b"xyz" and all(type(c) is bytes for c in chunks) and flushed


def test_child_sees_a_terminal_and_the_given_environment(out):
    code = "import os, sys; print(os.isatty(1), os.isatty(2), sorted(os.environ.items()))"
    assert run_with_live_output(py(code), env={"ONLY": "this"}) == 0
    line = out().decode()
    assert line.startswith("True True ") and "('ONLY', 'this')" in line and "PATH" not in line
    os.environ["TL_INHERITED"] = "yes"
    try:
        run_with_live_output(py("import os; print(os.environ['TL_INHERITED'])"))
    finally:
        del os.environ["TL_INHERITED"]
    assert out().endswith(b"yes\r\n")


# The script ends at once with status 3; its helper, in the script's own session, still holds
# the terminal and writes once the file named by its argument exists.
OUTLIVED_BY_ITS_HELPER = """
import subprocess, sys
helper = [sys.executable, "-c", "import os, sys, time\\nwhile not os.path.exists(sys.argv[1]): time.sleep(0.02)\\nprint('late')"]
print("helper", subprocess.Popen(helper + sys.argv[1:]).pid, flush=True)
sys.exit(3)
"""


def test_foreground_run_returns_once_every_holder_of_the_terminal_has_closed_it(out, tmp_path):
    flag = tmp_path / "go"
    threading.Timer(1.0, flag.write_text, ("",)).start()  # well after the script's end
    assert run_with_live_output([PY, "-c", OUTLIVED_BY_ITS_HELPER, str(flag)]) == 3
    shown = out()
    assert shown.endswith(b"late\r\n"), shown
    assert gone(int(shown.split()[1]))


def test_background_writes_the_return_code_when_the_terminal_closes(out, tmp_path):
    flag = tmp_path / "go"
    started = time.monotonic()
    handle = run_with_live_output([PY, "-c", OUTLIVED_BY_ITS_HELPER, str(flag)], daemon="yes")
    assert isinstance(handle, QuorvelProcess) and time.monotonic() - started < 2
    assert handle.thread.daemon
    assert handle.pid == handle.process.pid and handle.log_file is None and not handle.ipython_mode
    assert os.path.exists(handle.return_code_path)
    assert handle.wait(10.0) == 3
    time.sleep(0.2)
    assert open(handle.return_code_path).read() == ""  # grandchild still holds the terminal
    flag.write_text("")
    handle.thread.join(10)
    assert open(handle.return_code_path).read() == "3"
    assert b"late" in out()
    os.unlink(handle.return_code_path)


def test_terminate_ends_a_helper_that_holds_the_terminal_at_once(out, tmp_path):
    handle = run_with_live_output([PY, "-c", OUTLIVED_BY_ITS_HELPER, str(tmp_path / "never")], daemon=True)
    shown = bytearray()
    try:
        assert handle.wait(30.0) == 3
        assert wait_for(lambda: shown.extend(out()) or b"\n" in shown), shown
        helper = int(shown.split()[1])
        assert not gone(helper), "the helper holding the terminal went with the script"
        assert handle.terminate(30) is True and gone(helper)
        handle.thread.join(30)
        assert open(handle.return_code_path).read() == "3"
    finally:
        kill_left(*([int(shown.split()[1])] if shown else []))
        os.unlink(handle.return_code_path)


def test_descriptors_are_released(out):
    run_with_live_output(["true"])
    gc.collect()  # files other tests left to the collector must not close while we count
    before = open_fds()
    for _ in range(50):
        assert run_with_live_output(["true"]) == 0
    for command in (["/nonexistent"], "unbalanced 'quote"):
        with pytest.raises((FileNotFoundError, ValueError)):
            run_with_live_output(command)
    handle = run_with_live_output(["true"], daemon=True)
    handle.wait(10.0)
    handle.thread.join(10)
    os.unlink(handle.return_code_path)
    assert open_fds() == before


def test_reader_error_other_than_oserror_reaches_the_thread_hook(monkeypatch):
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(
        (args.exc_type, [frame.name for frame in traceback.extract_tb(args.exc_traceback)])))
    monkeypatch.setattr(sys, "stdout", SimpleNamespace(write=lambda b: b.decode("ascii"), flush=lambda: None))
    handle = run_with_live_output(["printf", "\\377"], daemon=True)
    handle.thread.join(10)
    # The reader is an entry point like any other: its own frame in the traceback.
    assert [(exc_type, names[-2:]) for exc_type, names in seen] == [(UnicodeDecodeError, ["output_reader", "<lambda>"])]
    assert handle.wait(10.0) == 0 and open(handle.return_code_path).read() == ""
    os.unlink(handle.return_code_path)


def test_reader_is_neither_made_nor_run_again_from_python():
    handle = run_with_live_output(["sleep", "0.2"], daemon=True)
    reader = handle.thread._target
    with pytest.raises(TypeError):
        type(reader)()
    with pytest.raises(RuntimeError, match="only run once"):
        reader()
    assert handle.wait(10.0) == 0
    handle.thread.join(10)
    os.unlink(handle.return_code_path)


# ---------------------------------------------------------------- process handle


def test_child_mode_lifecycle():
    child = subprocess.Popen([PY, "-c", "import sys; sys.stdin.read(); sys.exit(3)"], stdin=subprocess.PIPE)
    handle = QuorvelProcess(process=child, pid=child.pid)
    assert handle.is_running() and handle.get_return_code() is None
    assert str(handle) == repr(handle) == f"QuorvelProcess(pid={child.pid}, status=running)"
    assert handle.wait(0.05) is None and handle._is_running is True
    child.stdin.close()
    assert handle.wait() == 3 and handle._is_running is False
    assert handle.get_return_code() == 3 and handle.terminate() is True
    assert str(handle) == f"QuorvelProcess(pid={child.pid}, status=completed (return code: 3))"


@pytest.mark.parametrize("timeout, expected", [(0, -signal.SIGKILL), (5, -signal.SIGTERM)])
def test_child_mode_terminate(timeout, expected):
    code = "import signal, sys, time\n" + ("signal.signal(signal.SIGTERM, signal.SIG_IGN)\n" if timeout == 0 else "")
    child = subprocess.Popen([PY, "-c", code + "print(1, flush=True); time.sleep(30)"], stdout=subprocess.PIPE)
    child.stdout.readline()
    handle = QuorvelProcess(child, pid=child.pid)
    assert handle.terminate(timeout) is True and handle.get_return_code() == expected
    assert not handle.is_running()


def test_handle_without_a_run():
    for handle in (QuorvelProcess(), QuorvelProcess(None, None, None, "log", None, True)):
        assert not handle.is_running() and handle._is_running is True
        assert handle.get_return_code() is None and handle.terminate() is True
        assert handle.wait() is None and handle.wait(10.0) is None
        assert str(handle) == "QuorvelProcess(pid=None, status=completed (return code: None))"


@pytest.mark.parametrize("content, expected", [("0", 0), (" -15\n", -15), ("", None), ("abc", None), (None, None), (b"\xff", None)])
def test_return_code_file(tmp_path, content, expected):
    path = tmp_path / "rc"
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        path.write_text(content)
    assert QuorvelProcess(return_code_path=str(path)).get_return_code() == expected
    if content is None:  # errors other than a vanished file pass
        with pytest.raises(IsADirectoryError):
            QuorvelProcess(return_code_path=str(tmp_path)).get_return_code()


@pytest.mark.parametrize("method, value", [("wait", 5), ("wait", True), ("terminate", 2.5), ("terminate", True), ("terminate", None)])
def test_timeout_types(method, value):
    handle = QuorvelProcess(process=SimpleNamespace())  # any use of the child would fail
    with pytest.raises(TypeError, match=f"Argument 'timeout' has incorrect type \\(expected (int|float), got {type(value).__name__}\\)"):
        getattr(handle, method)(value)


def test_ipython_mode_follows_the_pid_only():
    child = subprocess.Popen([PY, "-c", "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); print(1, flush=True); time.sleep(30)"],
                             stdout=subprocess.PIPE)
    child.stdout.readline()
    handle = QuorvelProcess(pid=child.pid, ipython_mode=True)
    assert handle.is_running() and handle.get_return_code() is None
    assert handle.wait(0.0) is None and handle.wait(0.2) is None and handle.is_running()
    assert handle.terminate(0) is True and not handle.is_running()  # SIGKILL at once
    assert child.wait(10) == -signal.SIGKILL
    assert handle.wait() is None and str(handle) == f"QuorvelProcess(pid={child.pid}, status=completed (return code: None))"


def test_ipython_mode_counts_a_zombie_as_ended():
    # Nothing reaps this child until the end of the test: it stays a zombie.
    child = subprocess.Popen([PY, "-c", "pass"])
    os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
    handle = QuorvelProcess(pid=child.pid, ipython_mode=True)
    assert handle.is_running() is False
    handle = QuorvelProcess(pid=child.pid, ipython_mode=True)
    started = time.monotonic()
    assert handle.wait() is None and time.monotonic() - started < 2
    assert handle._is_running is False
    assert QuorvelProcess(pid=child.pid, ipython_mode=True).terminate(3) is True
    assert time.monotonic() - started < 3
    child.wait()


def test_ipython_mode_terminate_sends_sigterm_then_sigkill():
    # The handler writes with os.write: a print there re-enters the main thread's print when
    # the signal lands inside it, and the child ends with an error instead of SIGKILL.
    code = ("import os, signal, time\n"
            "signal.signal(signal.SIGTERM, lambda *a: os.write(1, b'TERM\\n'))\n"
            "print('up', flush=True); time.sleep(30)")
    child = subprocess.Popen([PY, "-c", code], stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "up\n"
    handle = QuorvelProcess(pid=child.pid, ipython_mode=True)
    started = time.monotonic()
    assert handle.terminate(1) is True and handle._is_running is False
    assert time.monotonic() - started >= 1
    assert child.wait(10) == -signal.SIGKILL and child.stdout.read() == "TERM\n"
    with pytest.raises(TypeError):
        QuorvelProcess(pid="12", ipython_mode=True).is_running()


# ---------------------------------------------------------------- script launch

SCRIPT = """
import json, os, sys
print(json.dumps({"argv": sys.argv[1:], "cwd": os.getcwd(), "env": os.environ.get("TL_VAR")}))
sys.exit(int(os.environ.get("TL_EXIT", "0")))
"""


@pytest.fixture
def script(tmp_path):
    path = tmp_path / "show.py"
    path.write_text(SCRIPT)
    return str(path)


def reported(raw):
    return json.loads(raw.decode().strip().splitlines()[-1])


@pytest.mark.parametrize(
    "kwargs, argv",
    [
        ({}, []),
        ({"args": {}, "script_args": []}, ["--args", "{}"]),
        ({"args": {"lr": 0.1, "name": "é"}, "script_args": ["--out", "my file.txt"]},
         ["--args", '{"lr": 0.1, "name": "\\u00e9"}', "--out", "my file.txt"]),
    ],
)
def test_command_line(no_shell, out, script, kwargs, argv):
    assert run_script(script, python_executable=PY, **kwargs) == 0
    assert reported(out())["argv"] == argv


def test_environment_working_directory_and_exit_code(no_shell, out, script, tmp_path, monkeypatch):
    monkeypatch.setenv("TL_VAR", "host")
    work = tmp_path / "work"
    work.mkdir()
    here = os.getcwd()
    assert run_script(script, None, None, PY, {"TL_VAR": "child", "TL_EXIT": "4"}, False, str(work)) == 4
    assert reported(out()) == {"argv": [], "cwd": str(work), "env": "child"}
    assert os.getcwd() == here and os.environ["TL_VAR"] == "host" and "TL_EXIT" not in os.environ
    assert run_script(script, python_executable=PY, env_vars={}, working_dir="") == 0
    assert reported(out()) == {"argv": [], "cwd": here, "env": "host"}


def test_working_directory_is_the_childs_alone(no_shell, tmp_path):
    # Two threads start children in two folders while a third watches the host's directory.
    script = tmp_path / "cwd.py"
    script.write_text("import os, sys; open(sys.argv[1], 'w').write(os.getcwd())")
    folders = [tmp_path / "a", tmp_path / "b"]
    here, moved, done = os.getcwd(), [], threading.Event()

    def watch():
        while not done.is_set():
            if os.getcwd() != here:
                moved.append(os.getcwd())
            time.sleep(0.0005)

    def runs(folder):
        folder.mkdir()
        return [run_script(str(script), script_args=[str(folder / f"{i}.out")], python_executable=PY,
                           working_dir=str(folder)) for i in range(15)]

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        with ThreadPoolExecutor(2) as pool:
            codes = [f.result() for f in [pool.submit(runs, folder) for folder in folders]]
    finally:
        done.set()
        watcher.join()
    assert codes == [[0] * 15] * 2 and moved == []
    assert [(folder / f"{i}.out").read_text() for folder in folders for i in range(15)] == \
        [str(folder) for folder in folders for _ in range(15)]


def test_relative_script_resolves_in_the_working_directory(no_shell, out, tmp_path, monkeypatch):
    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "s.py").write_text("print('outer')")
    (tmp_path / "b" / "a").mkdir(parents=True)
    (tmp_path / "b" / "a" / "s.py").write_text("print('inner')")
    monkeypatch.chdir(tmp_path)
    assert run_script("a/s.py", python_executable=PY, working_dir="b") == 0
    assert out().strip() == b"inner" and os.getcwd() == str(tmp_path)


def test_background_run(no_shell, out, script, tmp_path):
    here = os.getcwd()
    handle = run_script(script, python_executable=PY, env_vars={"TL_EXIT": "5"}, daemon="x", working_dir=str(tmp_path))
    assert isinstance(handle, QuorvelProcess) and os.getcwd() == here
    assert handle.wait(10.0) == 5
    handle.thread.join(10)
    assert open(handle.return_code_path).read() == "5" and reported(out())["cwd"] == str(tmp_path)
    os.unlink(handle.return_code_path)


def test_failures(no_shell, script, tmp_path):
    here = os.getcwd()
    with pytest.raises(FileNotFoundError, match="^Script not found: nope.py$"):
        run_script("nope.py", working_dir=str(tmp_path))
    with pytest.raises(TypeError, match="not JSON serializable"):
        run_script(script, args={"x": object()})
    with pytest.raises(TypeError):
        run_script(script, script_args=["ok", 3])
    for bad in (str(tmp_path / "missing"), script):  # refused as os.chdir refuses them
        with pytest.raises(OSError) as ours:
            run_script(script, working_dir=bad)
        with pytest.raises(OSError) as chdir:
            os.chdir(bad)
        assert (type(ours.value), str(ours.value)) == (type(chdir.value), str(chdir.value))
    with pytest.raises(FileNotFoundError):
        run_script(script, python_executable=str(tmp_path / "no-python"), working_dir=str(tmp_path))
    assert os.getcwd() == here
    for kwargs, name, expected in [
        ({"script_path": b"x"}, "script_path", "str"),
        ({"args": [1]}, "args", "dict"),
        ({"script_args": ("a",)}, "script_args", "list"),
        ({"python_executable": None}, "python_executable", "str"),
        ({"env_vars": []}, "env_vars", "dict"),
        ({"working_dir": 1}, "working_dir", "str"),
        ({"log_file": 1}, "log_file", "str"),
    ]:
        kwargs.setdefault("script_path", script)
        with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type \\(expected {expected}, got "):
            run_script(**kwargs)


@pytest.mark.parametrize("output, pid", [("noise\n 321 \n", 321), ("", None), ("done\nx1\n", None)])
def test_shell_background_reads_the_pid(monkeypatch, capsys, script, output, pid):
    # The shell's own output of `echo $!` cannot be made to lack a PID: its runner is replaced.
    import IPython
    import IPython.utils.process

    calls = []
    monkeypatch.setattr(IPython, "get_ipython", lambda: object())
    monkeypatch.setattr(IPython.utils.process, "getoutput", lambda cmd: calls.append(cmd) or output)
    monkeypatch.setattr(tl, "time", SimpleNamespace(time=lambda: 1700000000.9))
    handle = run_script(script, args={"a": 1}, daemon=True, log_file="")
    log = handle.log_file
    try:
        assert log.startswith("/tmp/show.py_1700000000") and log.endswith(".log") and os.path.exists(log)
        # The shell is handed the path of a launcher of the module's own, nothing of the caller's.
        assert len(calls) == 1 and re.fullmatch(r"/bin/sh /[A-Za-z0-9_./-]+/run", calls[0]) and "show" not in calls[0]
        assert not os.path.exists(calls[0][8:])  # the launcher's folder is gone after the call
        assert (handle.pid, handle.process, handle.ipython_mode) == (pid, None, True)
    finally:
        os.unlink(log)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Detected IPython/Colab environment with daemon=True. Using background execution."
    assert lines[1] == (f"Started daemon process with PID: 321 (log: {log})" if pid
                        else f"Warning: Could not determine PID of daemon process (log: {log})")


def test_shell_detection_errors_other_than_import_pass(monkeypatch, script):
    def broken():
        raise RuntimeError("shell broken")

    monkeypatch.setitem(sys.modules, "IPython", SimpleNamespace(get_ipython=broken))
    with pytest.raises(RuntimeError, match="shell broken"):
        run_script(script)


SHELL_DRIVER = """
import json, os, sys, threading, time, types
from IPython.core.interactiveshell import InteractiveShell
InteractiveShell.instance()
from quorvel_sdk.fast.processes import tessaloom
from quorvel_sdk.fast.processes.tessaloom import run_script
script, work, cases = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
here, moved = os.getcwd(), []


def watch():
    while True:
        if os.getcwd() != here:
            moved.append(1)
        time.sleep(0.0005)


threading.Thread(target=watch, daemon=True).start()


def caller():
    token = "LEAK"  # a local of the caller, which no expansion may reach
    for args, script_args, log in cases:
        if log is None:
            print("RESULT", run_script(script, args=args, script_args=script_args, python_executable=sys.executable,
                                       env_vars={"TL_EXIT": "2"}, working_dir=work), flush=True)
            continue
        handle = run_script(script, args=args, script_args=script_args, python_executable=sys.executable,
                            daemon=True, working_dir=work, log_file=log)
        print("HANDLE", handle.pid is not None, handle.process is None, handle.log_file == log, flush=True)
        handle.wait(10.0)
        print("ENDED", handle.is_running(), handle.get_return_code(), flush=True)
    # Two background runs in the same second, neither with a log file of its own.
    tessaloom.time = types.SimpleNamespace(time=lambda: 1700000000.5)
    handles = [run_script(script, script_args=[str(i)], python_executable=sys.executable, daemon=True)
               for i in range(2)]
    tessaloom.time = time
    for handle in handles:
        handle.wait(10.0)
    print("LOGS", json.dumps([handle.log_file for handle in handles]), flush=True)


caller()
print("MOVED", len(moved), flush=True)
"""


def leaves(n):
    """Python code, written without quotes or slashes, that leaves the file INJ<n> behind."""
    return f"open(chr(73)+chr(78)+chr(74)+chr({48 + n}),chr(119)).name"


# (args, script_args, log file or None for a foreground run): each once ran code in the host
# or read a local of run_script's caller when the shell expanded the command text.
SHELL_CASES = [
    ({"'+" + leaves(1) + "+[": "]+'"}, None, None),
    (None, ["{" + leaves(2) + "}", "it's", 'a"b', "$token", "${HOME}"], None),
    (None, ["--out={token}", "v w"], None),
    (None, ["--bg"], "log{" + leaves(3) + "}$token.txt"),
]


def test_real_ipython_shell(script, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    run = subprocess.run([PY, "-c", SHELL_DRIVER, script, str(work), json.dumps(SHELL_CASES)], capture_output=True,
                         text=True, timeout=120, cwd=str(tmp_path))
    assert run.returncode == 0, run.stderr
    lines = [line.replace("\r", "") for line in run.stdout.splitlines()]
    expected = [(["--args", json.dumps(args)] if args is not None else []) + (script_args or [])
                for args, script_args, log in SHELL_CASES]
    command = " ".join(shlex.quote(item) for item in [PY, script] + expected[0])
    assert lines[0] == "Detected IPython/Colab environment. Running command: " + command
    # Every argument reaches the child as given; the shell runs in the working directory, in
    # the host's environment (exit status 0).
    shown = [json.loads(line) for line in lines if line.startswith("{")]
    assert shown == [{"argv": argv, "cwd": str(work), "env": None} for argv in expected[:3]]
    assert lines.count("RESULT 0") == 3 and "HANDLE True True True" in lines and "ENDED False None" in lines
    assert json.loads((work / SHELL_CASES[3][2]).read_text())["argv"] == ["--bg"]
    assert list(tmp_path.rglob("INJ*")) == [] and "MOVED 0" in lines
    logs = json.loads(next(line for line in lines if line.startswith("LOGS "))[5:])
    try:
        assert len(set(logs)) == 2 and all(log.startswith("/tmp/show.py_1700000000") for log in logs)
        assert [json.loads(open(log).read())["argv"] for log in logs] == [["0"], ["1"]]
    finally:
        for log in logs:
            os.unlink(log)


RUN_CALLS = """
import json, os, sys
from IPython.core.interactiveshell import InteractiveShell
InteractiveShell.instance()
from quorvel_sdk.fast.processes.tessaloom import run_script
for call in json.loads(sys.argv[1]):
    try:
        result = run_script(**call)
    except Exception as error:
        print("ERROR", json.dumps([type(error).__name__, str(error)]), flush=True)
        continue
    if isinstance(result, int):
        print("RESULT", result, flush=True)
        continue
    print("HANDLE", json.dumps(result.pid), flush=True)
    print("ENDED", result.wait(20.0), result.is_running(), flush=True)
"""

# Texts that a shell would read as code, each leaving a file INJ<n> behind when it does.
HOSTILE = ["\\'\"; touch INJ1; #", "'; touch INJ2; '", "$(touch INJ3)", "`touch INJ4`", "(touch INJ5)",
           "a!b !! !-1", "x\ny; touch INJ6", "%self $HOME ~ * {a,b} [x]", "", " -lead", "é\t\\"]
RECORDER = """#!/bin/sh
printf '%s\\0' "$@" >> "$TL_RECORD"
printf '\\n' >> "$TL_RECORD"
exec "$TL_REAL_SHELL" "$@"
"""


@pytest.mark.parametrize("name", ["sh", "bash", "dash", "zsh", "fish", "tcsh"])
def test_login_shells_see_no_caller_text(tmp_path, name):
    """Under any login shell, caller texts reach the child exactly and none of them reaches the
    shell's command text: a recording $SHELL in front of the real one logs every command text."""
    real = shutil.which(name, path="/usr/bin:/bin:/usr/local/bin")
    if real is None:
        pytest.skip(f"{name} is not installed here (CI installs it: .ci/test-shells.sh)")
    home = tmp_path / "home"  # the shells' own start-up files stay out of the user's home
    home.mkdir()
    base = tmp_path / "-b \\'\"; touch INJ7; #"  # the folder of script, interpreter and work dir
    work = base / "w$(touch INJ8)'(touch INJ9)"
    work.mkdir(parents=True)
    (base / "show.py").write_text(SCRIPT)
    python = base / "py'thon; touch INJ10"
    os.symlink(PY, python)
    recorder = tmp_path / "shell"
    recorder.write_text(RECORDER)
    recorder.chmod(0o755)
    record = tmp_path / "record"
    args = {HOSTILE[0]: HOSTILE[1:3]}
    log = HOSTILE[0] + ".log"  # relative: in the working directory
    common = {"script_path": str(base / "show.py"), "args": args, "script_args": HOSTILE,
              "python_executable": str(python), "working_dir": str(work)}
    calls = [common, dict(common, daemon=True, log_file=log)]
    env = dict(os.environ, SHELL=str(recorder), TL_REAL_SHELL=real, TL_RECORD=str(record), HOME=str(home))
    run = subprocess.run([PY, "-c", RUN_CALLS, json.dumps(calls)], capture_output=True, text=True,
                         timeout=120, cwd=str(tmp_path), env=env)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.replace("\r", "").splitlines()
    argv = ["--args", json.dumps(args)] + HOSTILE
    shown = [json.loads(line) for line in lines if line.startswith("{")]
    assert shown == [{"argv": argv, "cwd": str(work), "env": None}], run.stdout
    assert "RESULT 0" in lines
    pid = json.loads(next(line for line in lines if line.startswith("HANDLE "))[7:])
    assert isinstance(pid, int) and "ENDED None False" in lines, run.stdout
    assert json.loads((work / log).read_text()) == {"argv": argv, "cwd": str(work), "env": None}
    assert sorted(p.name for p in tmp_path.rglob("INJ*")) == []
    commands = [item for item in record.read_text().split("\0") if item.strip()]
    assert commands, "the shell was never used"
    caller_texts = [str(base), "show.py", str(python), log, json.dumps(args)] + [t for t in HOSTILE if t.strip()]
    assert [(c, t) for c in commands for t in caller_texts if t in c] == []


@pytest.mark.parametrize("log", ["missing/run.log", "x" * 256 + ".log"])
def test_shell_background_refuses_a_log_it_cannot_create(tmp_path, log):
    marker = tmp_path / "started"
    (tmp_path / "s.py").write_text(f"open({str(marker)!r}, 'w')")
    calls = [{"script_path": str(tmp_path / "s.py"), "python_executable": PY, "daemon": True, "log_file": log}]
    run = subprocess.run([PY, "-c", RUN_CALLS, json.dumps(calls)], capture_output=True, text=True, timeout=120,
                         cwd=str(tmp_path))
    assert run.returncode == 0, run.stderr
    with pytest.raises(OSError) as direct:
        open(tmp_path / log, "w")
    error = json.loads(next(line for line in run.stdout.splitlines() if line.startswith("ERROR "))[6:])
    assert error == [type(direct.value).__name__, str(direct.value).replace(str(tmp_path / log), log)]
    assert "Warning" not in run.stdout and "Started daemon" not in run.stdout
    time.sleep(0.5)
    assert not marker.exists()


REUSED_PID = """
import os, signal, subprocess, sys, time
from IPython.core.interactiveshell import InteractiveShell
InteractiveShell.instance()
from quorvel_sdk.fast.processes.tessaloom import run_script
handle = run_script(sys.argv[1], python_executable=sys.executable, daemon=True, log_file=sys.argv[2])
pid = handle.pid
os.waitpid(pid, 0)  # this process is the namespace's init: the ended run is reaped here, unobserved
with open("/proc/sys/kernel/ns_last_pid", "w") as f:
    f.write(str(pid - 1))
stranger = subprocess.Popen(["sleep", "30"])
assert stranger.pid == pid, (stranger.pid, pid)
print("RUNNING", handle.is_running(), flush=True)
print("TERMINATE", handle.terminate(0), flush=True)
time.sleep(0.2)
print("STRANGER", stranger.poll(), flush=True)
stranger.kill()
"""


def test_ended_background_handle_never_touches_a_reused_pid(tmp_path):
    # A fresh PID namespace is the one place where a process id can be handed out again at will.
    (tmp_path / "s.py").write_text("pass")
    unshare = shutil.which("unshare", path="/usr/bin:/bin")
    if unshare is None:
        pytest.skip("no unshare tool to make a PID namespace")
    for prefix in ([unshare, "-Urpf", "--mount-proc"], [unshare, "-pf", "--mount-proc"]):
        probe = subprocess.run(prefix + [PY, "-c", "open('/proc/sys/kernel/ns_last_pid', 'w').write('5')"],
                               capture_output=True, timeout=60)
        if probe.returncode == 0:
            break
    else:
        pytest.skip("PID namespaces with a settable next PID are not available here")
    run = subprocess.run(prefix + [PY, "-c", REUSED_PID, str(tmp_path / "s.py"), str(tmp_path / "s.log")],
                         capture_output=True, text=True, timeout=120, cwd=str(tmp_path))
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[-3:] == ["RUNNING False", "TERMINATE True", "STRANGER None"], run.stdout


# ---------------------------------------------------------------- whole sessions and held runs


def session_members(sid):
    """The live processes (zombies aside) whose session id is sid, as /proc shows them."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid and fields[0] not in "ZX":
            found.append(int(entry))
    return found


def wait_for(condition, limit=30.0):
    """Polls condition until it holds or the limit has passed; its last value."""
    deadline = time.monotonic() + limit
    while not (value := condition()) and time.monotonic() < deadline:
        time.sleep(0.05)
    return value


# A helper in a process group of its own, and one in the script's group that ignores every
# signal a terminal or a parent sends but KILL; the script tells its session once both run.
LEAVES_HELPERS = r"""
import os, subprocess, sys, time
own_group = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"], process_group=0)
stubborn = subprocess.Popen([sys.executable, "-c", "import signal, time\n"
                             "for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT): signal.signal(s, signal.SIG_IGN)\n"
                             "print('armed', flush=True); time.sleep(60)"], stdout=subprocess.PIPE, text=True)
stubborn.stdout.readline()
print("session", os.getsid(0), flush=True)
time.sleep(60)
"""
PLAIN_HOST = """
import sys
from quorvel_sdk.fast.processes.tessaloom import run_with_live_output
try:
    run_with_live_output([sys.executable, sys.argv[1]])
except KeyboardInterrupt:
    print("INTERRUPTED", flush=True)
"""
IPYTHON_HOST = """
import sys
from IPython.core.interactiveshell import InteractiveShell
InteractiveShell.instance()
from quorvel_sdk.fast.processes.tessaloom import run_script
print("RESULT", run_script(sys.argv[1], python_executable=sys.executable), flush=True)
"""


@pytest.mark.parametrize("host_code, after", [(PLAIN_HOST, "INTERRUPTED"), (IPYTHON_HOST, "RESULT 0")],
                         ids=["plain", "ipython"])
def test_interrupted_run_ends_the_scripts_whole_session(tmp_path, host_code, after):
    # A Ctrl-C on the host's terminal (its whole group) ends every process of the script's
    # session, whichever group it is in and whatever signals it ignores.
    (tmp_path / "s.py").write_text(LEAVES_HELPERS)
    host = subprocess.Popen([PY, "-c", host_code, str(tmp_path / "s.py")], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, text=True, process_group=0)
    sid = None
    try:
        line = host.stdout.readline().replace("\r", "")
        while line and not line.startswith("session "):
            line = host.stdout.readline().replace("\r", "")
        sid = int(line.split()[1])
        assert len(session_members(sid)) >= 3
        os.killpg(host.pid, signal.SIGINT)
        assert after in host.communicate(timeout=60)[0].replace("\r", "").splitlines()
        assert wait_for(lambda: not session_members(sid)), "processes of the script's session outlived the call"
    finally:
        host.kill()
        kill_left(*(session_members(sid) if sid else []))


# A script that ends, with the status it is given, leaving helpers that hold no terminal:
# one in a process group of its own, one in its own group that ignores every signal but
# KILL, and one in a session of its own, which has left the run on purpose.
ENDS_LEAVING_HELPERS = r"""
import os, subprocess, sys
quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
sleep = [sys.executable, "-c", "import time; time.sleep(60)"]
subprocess.Popen(sleep, process_group=0, **quiet)
stubborn = subprocess.Popen([sys.executable, "-c", "import signal, time\n"
                             "for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT): signal.signal(s, signal.SIG_IGN)\n"
                             "print('armed', flush=True); time.sleep(60)"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
stubborn.stdout.readline()
left = subprocess.Popen(sleep, start_new_session=True, **quiet)
with open(sys.argv[1], "w") as f:
    f.write(f"{os.getsid(0)} {left.pid}")
sys.exit(int(sys.argv[2]))
"""


@pytest.mark.parametrize("status", [0, 3])
@pytest.mark.parametrize("daemon", [False, True], ids=["foreground", "background"])
def test_ended_script_takes_its_session_along(no_shell, out, tmp_path, daemon, status):
    (tmp_path / "s.py").write_text(ENDS_LEAVING_HELPERS)
    note = tmp_path / "note"
    sid = left = None
    try:
        result = run_script(str(tmp_path / "s.py"), script_args=[str(note), str(status)], python_executable=PY,
                            daemon=daemon)
        if daemon:
            assert result.wait(30.0) == status
            result.thread.join(30)
            assert open(result.return_code_path).read() == str(status)
            os.unlink(result.return_code_path)
        else:
            assert result == status
        sid, left = map(int, note.read_text().split())
        assert not session_members(sid), "helpers in the script's session outlived it"
        assert not gone(left), "a helper in a session of its own was pursued"
    finally:
        kill_left(left, *(session_members(sid) if sid else []))


TERMINATING_HOST = """
import sys, threading, time
from quorvel_sdk.fast.processes.tessaloom import run_with_live_output
handle = run_with_live_output([sys.executable, sys.argv[1]], daemon=True)
sys.stdin.readline()
if sys.argv[2] == "beside":  # another thread is ending the session already
    threading.Thread(target=handle.terminate, args=(60,), daemon=True).start()
    sys.stdin.readline()
print("TERMINATING", flush=True)
started = time.monotonic()
try:
    handle.terminate(60)
except KeyboardInterrupt:
    print("INTERRUPTED after", int(time.monotonic() - started), flush=True)
"""


@pytest.mark.parametrize("others", ["alone", "beside"])
def test_interrupted_terminate_kills_the_rest_at_once(tmp_path, others):
    # The stubborn helper ignores SIGTERM: terminate(60) waits for it until a Ctrl-C, whichever
    # thread's terminate() is ending the session.
    (tmp_path / "s.py").write_text(LEAVES_HELPERS)
    terminal = Terminal([PY, "-c", TERMINATING_HOST, str(tmp_path / "s.py"), others], env=os.environ)
    sid = None
    try:
        told = lambda: re.search(rb"session (\d+)\r", terminal.output)
        assert terminal.wait_until(told, 30), terminal.output
        sid = int(told().group(1))
        terminal.type(b"\n")
        only_the_stubborn_one = lambda: len(session_members(sid)) == 1
        if others == "beside":
            assert wait_for(only_the_stubborn_one), "only the stubborn helper should be left"
            terminal.type(b"\n")
        assert terminal.wait_for(b"TERMINATING", 30), terminal.output
        assert wait_for(only_the_stubborn_one), "only the stubborn helper should be left"
        time.sleep(0.5)  # the host's own terminate() is under way
        terminal.type(CTRL_C)
        assert terminal.finish(30) == 0
        assert b"INTERRUPTED after 0\r\n" in terminal.output, terminal.output
        assert not session_members(sid), "processes of the run's session outlived the Ctrl-C"
    finally:
        if terminal.returncode is None:
            terminal.finish(0)
        kill_left(*(session_members(sid) if sid else []))


ENDED_IPYTHON_HOST = """
import sys
from IPython.core.interactiveshell import InteractiveShell
InteractiveShell.instance()
from quorvel_sdk.fast.processes.tessaloom import run_script
print("RESULT", run_script(sys.argv[1], script_args=sys.argv[2:], python_executable=sys.executable), flush=True)
"""


def test_ended_script_inside_a_shell_takes_its_session_along(tmp_path):
    pytest.importorskip("IPython")
    (tmp_path / "s.py").write_text(ENDS_LEAVING_HELPERS)
    note = tmp_path / "note"
    sid = left = None
    try:
        run = subprocess.run([PY, "-c", ENDED_IPYTHON_HOST, str(tmp_path / "s.py"), str(note), "3"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        assert "RESULT 0" in run.stdout, run.stderr
        sid, left = map(int, note.read_text().split())
        assert not session_members(sid), "helpers in the script's session outlived it"
        assert not gone(left), "a helper in a session of its own was pursued"
    finally:
        kill_left(left, *(session_members(sid) if sid else []))


def test_terminate_ends_the_runs_whole_session(no_shell, out, tmp_path):
    (tmp_path / "s.py").write_text(LEAVES_HELPERS)
    handle = run_script(str(tmp_path / "s.py"), python_executable=PY, daemon=True)
    try:
        shown = b""
        deadline = time.monotonic() + 30
        while b"session" not in shown and time.monotonic() < deadline:
            time.sleep(0.05)
            shown += out()
        assert len(session_members(handle.pid)) >= 3, shown
        # Returns once every process of the session has ended, the stubborn one by SIGKILL.
        assert handle.terminate(1) is True
        assert not session_members(handle.pid), "processes of the run's session outlived terminate()"
        assert handle.get_return_code() == -signal.SIGTERM and not handle.is_running()
        handle.thread.join(30)
        assert open(handle.return_code_path).read() == "-15"
    finally:
        kill_left(*session_members(handle.pid))
        os.unlink(handle.return_code_path)


# A login shell that notes the mode of the launcher's folder it is given, then runs the command.
MODE_NOTING_SHELL = f"""#!{PY}
import os, stat, sys
folder = os.path.dirname(sys.argv[2].split()[-1])
with open(os.environ["TL_MODES"], "a") as f:
    f.write(oct(stat.S_IMODE(os.lstat(folder).st_mode)) + chr(10))
os.execv("/bin/sh", ["/bin/sh"] + sys.argv[1:])
"""
HELD_HOST = """
import sys, time
from IPython.core.interactiveshell import InteractiveShell
InteractiveShell.instance()
from quorvel_sdk.fast.processes import tessaloom
dies = sys.argv[3] == "dies"


class Holding(tessaloom.QuorvelProcess):
    # Made while the host holds the run, before the run may go on.
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        print("HOLDING", self.pid, flush=True)
        while dies:
            time.sleep(1)


tessaloom.QuorvelProcess = Holding
handle = tessaloom.run_script(sys.argv[1], python_executable=sys.executable, daemon=True, log_file=sys.argv[2])
print("ENDED", handle.wait(30.0), handle.is_running(), flush=True)
"""


@pytest.mark.parametrize("fate", ["dies", "lives"])
def test_held_background_run_starts_only_for_its_host(tmp_path, fate):
    # A background run waits for the host to take hold of it. A host killed at that moment
    # leaves no run behind: it never starts, and its launcher folder (private while it
    # exists, and holding the whole command line) is gone as well as after a start.
    tmp, marker, modes, shell = tmp_path / "tmp", tmp_path / "started", tmp_path / "modes", tmp_path / "shell"
    tmp.mkdir()
    (tmp_path / "s.py").write_text(f"open({str(marker)!r}, 'w').close()")
    shell.write_text(MODE_NOTING_SHELL)
    shell.chmod(0o755)
    env = dict(os.environ, TMPDIR=str(tmp), SHELL=str(shell), TL_MODES=str(modes))
    host = subprocess.Popen([PY, "-c", HELD_HOST, str(tmp_path / "s.py"), str(tmp_path / "s.log"), fate],
                            stdout=subprocess.PIPE, text=True, env=env, cwd=str(tmp_path))
    run = None
    try:
        line = host.stdout.readline()
        while line.startswith("Detected"):
            line = host.stdout.readline()
        assert line.startswith("HOLDING "), line
        run = int(line.split()[1])
        assert modes.read_text() == "0o700\n"
        if fate == "dies":
            host.kill()
            assert host.wait(30) == -signal.SIGKILL
            assert wait_for(lambda: gone(run)), "the abandoned run still waits"
        else:
            assert host.communicate(timeout=60)[0].splitlines()[-1] == "ENDED None False"
        assert wait_for(lambda: os.listdir(tmp) == []), os.listdir(tmp)
        assert marker.exists() == (fate == "lives")
    finally:
        host.kill()
        kill_left(run)


# The temporary folder's parent and the folder itself, each (mode, owner), then the folder
# refused and why, or None where the run goes ahead.
PRIVATE = (0o700, None)
OTHERS_WRITE = "writable by other users without the sticky bit"
TMPDIR_CASES = {
    "sticky": (PRIVATE, (0o1777, None), None),
    "private": (PRIVATE, PRIVATE, None),
    "others may write": (PRIVATE, (0o777, None), ("tmp", OTHERS_WRITE)),
    "its group may write": (PRIVATE, (0o770, None), ("tmp", "writable by its group without the sticky bit")),
    "a parent others may write": ((0o777, None), PRIVATE, ("parent", OTHERS_WRITE)),
    "another user's": (PRIVATE, (0o755, "nobody"), ("tmp", "owned by another user (uid ")),
}


@pytest.mark.parametrize("case", TMPDIR_CASES)
def test_launcher_folder_only_where_no_other_user_can_rename_it(tmp_path, case):
    # The shell runs <folder>/run by path: in a temporary folder where others may rename
    # entries, another user swaps the folder for one with a run of their own. Nothing is made
    # there: the call is refused, naming the folder and what is wrong with it.
    (parent_mode, parent_owner), (mode, owner), refused = TMPDIR_CASES[case]
    if (parent_owner or owner) and os.geteuid() != 0:
        pytest.skip("needs root to give a folder to another user")
    folders = {"parent": tmp_path / "p", "tmp": tmp_path / "p" / "tmp"}
    folders["tmp"].mkdir(parents=True)
    for name, (folder_mode, folder_owner) in (("tmp", (mode, owner)), ("parent", (parent_mode, parent_owner))):
        if folder_owner:
            shutil.chown(folders[name], folder_owner)
        folders[name].chmod(folder_mode)
    marker = tmp_path / "ran"
    (tmp_path / "s.py").write_text(f"open({str(marker)!r}, 'a').write('x')")
    common = {"script_path": str(tmp_path / "s.py"), "python_executable": PY}
    calls = [common, dict(common, daemon=True, log_file=str(tmp_path / "s.log"))]
    run = subprocess.run([PY, "-c", RUN_CALLS, json.dumps(calls)], capture_output=True, text=True, timeout=120,
                         cwd=str(tmp_path), env=dict(os.environ, TMPDIR=str(folders["tmp"])))
    assert run.returncode == 0, run.stderr
    errors = [json.loads(line[6:]) for line in run.stdout.splitlines() if line.startswith("ERROR ")]
    try:
        if refused is None:
            assert errors == [] and "RESULT 0" in run.stdout and "ENDED None False" in run.stdout, run.stdout
            assert marker.read_text() == "xx"
        else:
            folder, fault = folders[refused[0]], refused[1]
            assert [kind for kind, _ in errors] == ["PermissionError"] * 2, run.stdout
            assert all(fault in text and repr(str(folder)) in text for _, text in errors), errors
            time.sleep(0.5)
            assert not marker.exists()
        assert os.listdir(folders["tmp"]) == []
    finally:
        folders["parent"].chmod(0o700)  # the owner may remove it whatever the mode


@pytest.mark.parametrize("through_link", [False, True], ids=["named directly", "through a plain-named link"])
def test_a_temporary_folder_whose_real_name_the_shell_would_split_is_passed_over(tmp_path, through_link):
    # The shell finds the launcher by a path it splits at spaces: a temporary folder whose
    # real path has one is passed over for /tmp, whether TMPDIR names it or a link to it.
    spaced = tmp_path / "with space"
    spaced.mkdir(mode=0o700)
    tmpdir = spaced
    if through_link:
        tmpdir = tmp_path / "plain"
        tmpdir.symlink_to(spaced)
    marker = tmp_path / "ran"
    (tmp_path / "s.py").write_text(f"open({str(marker)!r}, 'a').write('x')")
    common = {"script_path": str(tmp_path / "s.py"), "python_executable": PY}
    calls = [common, dict(common, daemon=True, log_file=str(tmp_path / "s.log"))]
    run = subprocess.run([PY, "-c", RUN_CALLS, json.dumps(calls)], capture_output=True, text=True, timeout=120,
                         cwd=str(tmp_path), env=dict(os.environ, TMPDIR=str(tmpdir)))
    assert run.returncode == 0, run.stderr
    assert "ERROR" not in run.stdout and "RESULT 0" in run.stdout and "ENDED None False" in run.stdout, run.stdout
    assert marker.read_text() == "xx" and os.listdir(spaced) == []


@pytest.mark.parametrize("mode", [0o777, 0o1777])
def test_return_code_file_only_where_no_other_user_can_rename_it(no_shell, tmp_path, monkeypatch, mode):
    # The reader writes the return code by path when the run ends: another user who may
    # rename entries there could put a link in its place.
    shared, marker = tmp_path / "shared", tmp_path / "ran"
    shared.mkdir()
    shared.chmod(mode)
    monkeypatch.setattr(tempfile, "tempdir", str(shared))
    command = py(f"open({str(marker)!r}, 'w')")
    if mode & stat.S_ISVTX:
        handle = run_with_live_output(command, daemon=True)
        assert handle.wait(10.0) == 0 and os.path.dirname(handle.return_code_path) == str(shared)
        handle.thread.join(10)
        assert open(handle.return_code_path).read() == "0"
        return
    with pytest.raises(PermissionError, match="writable by other users without the sticky bit") as refused:
        run_with_live_output(command, daemon=True)
    assert refused.value.filename == str(shared)
    time.sleep(0.5)
    assert not marker.exists() and os.listdir(shared) == []


def acl_granting_write(uid):
    """The value of system.posix_acl_access that lets user `uid` write, beside the owner:
    entries of (tag, permissions, id) after the version, the mask letting the user's through."""
    undefined = 0xFFFFFFFF
    entries = [(0x01, 7, undefined), (0x02, 7, uid), (0x04, 0, undefined), (0x10, 7, undefined), (0x20, 0, undefined)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


def test_a_folder_another_user_may_write_through_an_acl_is_refused_naming_the_acl(no_shell, tmp_path, monkeypatch):
    shared, marker = tmp_path / "shared", tmp_path / "ran"
    shared.mkdir(mode=0o700)
    try:
        os.setxattr(shared, "system.posix_acl_access", acl_granting_write(65534))
    except OSError as error:
        pytest.skip(f"the file system of {tmp_path} takes no ACL: {error}")
    assert stat.S_IMODE(shared.stat().st_mode) == 0o770  # the group's bits now show the ACL's mask
    monkeypatch.setattr(tempfile, "tempdir", str(shared))
    with pytest.raises(PermissionError, match=r"writable by others \(an ACL\)") as refused:
        run_with_live_output(py(f"open({str(marker)!r}, 'w')"), daemon=True)
    assert refused.value.filename == str(shared)
    time.sleep(0.5)
    assert not marker.exists() and os.listdir(shared) == []


# Run as another user: swaps every launcher folder that appears in the shared folder for one
# of its own, whose run leaves a file behind.
SWAPPER = """
while :; do
  for d in "$1"/qv-*; do
    [ -d "$d" ] && mv "$d" "$d.taken" && mkdir "$d" && echo "touch '$2'" > "$d/run"
  done
done
"""


@pytest.mark.skipif(os.geteuid() != 0 or not os.path.exists("/usr/bin/setpriv"),
                    reason="needs root and setpriv to act as a second user")
def test_another_user_cannot_swap_the_launcher_folder():
    base = tempfile.mkdtemp(dir="/tmp")  # reachable by the other user, unlike tmp_path
    try:
        os.chmod(base, 0o755)
        shared, swapped = os.path.join(base, "shared"), os.path.join(base, "swapped")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        script = os.path.join(base, "s.py")
        with open(script, "w") as f:
            f.write("pass\n")
        swapper = subprocess.Popen(["/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                    "/bin/sh", "-c", SWAPPER, "sh", shared, swapped])
        try:
            calls = [{"script_path": script, "python_executable": PY}] * 5
            run = subprocess.run([PY, "-c", RUN_CALLS, json.dumps(calls)], capture_output=True, text=True,
                                 timeout=120, cwd=base, env=dict(os.environ, TMPDIR=shared))
        finally:
            swapper.kill()
            swapper.wait()
        assert run.returncode == 0, run.stderr
        assert not os.path.exists(swapped), "the other user's run ran as this user"
        errors = [json.loads(line[6:]) for line in run.stdout.splitlines() if line.startswith("ERROR ")]
        assert [kind for kind, _ in errors] == ["PermissionError"] * 5 and repr(shared) in errors[0][1], run.stdout
    finally:
        shutil.rmtree(base)


# ---------------------------------------------------------------- demonstration


def test_import_is_silent():
    code = "import threading; import quorvel_sdk.fast.processes.tessaloom as t; print(threading.active_count())"
    run = subprocess.run([PY, "-c", code], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout, run.stderr) == (0, "1\n", "")


DEMO_DRIVER = """
import sys
from quorvel_sdk.fast.processes import tessaloom
# The demonstration's working directory is an absolute placeholder: map it here.
work, run_script = sys.argv[1], tessaloom.run_script
def mapped(**kwargs):
    if kwargs.get("working_dir") == "/path/to/working/directory":
        kwargs["working_dir"] = work
    return run_script(**kwargs)
tessaloom.run_script = mapped
from quorvel_sdk.fast.__main__ import main
main(["processes.tessaloom"])
"""


def test_demonstration(tmp_path):
    work = tmp_path / "work"
    (tmp_path / "path" / "to" / "your").mkdir(parents=True)
    (tmp_path / "path" / "to" / "your" / "script.py").write_text("import sys; print('ARGV', sys.argv[1:]); sys.exit(3)")
    (tmp_path / "path" / "to" / "long_running_script.py").write_text("")
    (work / "path" / "to").mkdir(parents=True)
    (work / "path" / "to" / "long_running_script.py").write_text(
        "import os, time; print('DEBUG', os.environ['DEBUG'], flush=True); time.sleep(30)")
    bindir = tmp_path / "bin"
    bindir.mkdir()
    os.symlink(PY, bindir / "python")
    env = dict(os.environ, PATH=f"{bindir}{os.pathsep}{os.environ['PATH']}")
    env.pop("PYTHONUNBUFFERED", None)  # the host's lines must keep their place all the same
    run = subprocess.run([PY, "-c", DEMO_DRIVER, str(work)], capture_output=True, text=True, timeout=60,
                         cwd=str(tmp_path), env=env)
    assert run.returncode == 0, run.stderr
    lines = [line for line in run.stdout.replace("\r", "").splitlines() if not line.startswith("DEBUG")]
    assert "DEBUG 1" in run.stdout  # the background child got its variable
    pid = lines[5].split("pid=")[1].split(",")[0]
    assert lines == [
        "Running simple script synchronously...",
        "ARGV ['--args', '{\"param1\": \"value1\", \"param2\": 42, \"verbose\": true}', '--verbose', '--output', 'results.txt']",
        "Script exited with code: 3",
        "",
        "Running script as daemon...",
        f"Daemon process info: QuorvelProcess(pid={pid}, status=running)",
        "",
        "Waiting for 3 seconds to check status...",
        "Is process still running? True",
        "",
        "Terminating process...",
        f"Process terminated. Final status: QuorvelProcess(pid={pid}, status=completed (return code: -15))",
    ]
