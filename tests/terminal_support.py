"""Children on a real pseudo-terminal, read as a user's terminal receives them.

The child is the session leader of a new pseudo-terminal, which is its controlling
terminal: a Ctrl-C typed on it reaches the child's process group as the line discipline
sends it.
"""

import fcntl
import os
import pty
import re
import select
import struct
import termios
import time

CURSOR_HIDE = b"\x1b[?25l"
CURSOR_SHOW = b"\x1b[?25h"
CTRL_C = b"\x03"
# The terminal's size, as the child is told it (in its environment and by the terminal).
COLUMNS = 100
LINES = 30


class Terminal:
    def __init__(self, argv, env, cwd=None, columns=COLUMNS):
        env = dict(env, TERM="xterm-256color", COLUMNS=str(columns), LINES=str(LINES))
        pid, fd = pty.fork()
        if pid == 0:  # the child: nothing of the test's process may run here
            try:
                # A new pseudo-terminal is 0 by 0 until someone says otherwise, and a program
                # that asks the terminal (tqdm does) would draw nothing on it.
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", LINES, columns, 0, 0))
                if cwd is not None:
                    os.chdir(cwd)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        self.output = bytearray()
        self.returncode = None
        self.modes_at_end = None

    def _read(self, timeout):
        """Reads what is there within `timeout` seconds; False at the end of the output."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return True
        try:
            data = os.read(self.fd, 65536)
        except OSError:  # EIO: the child and every holder of the terminal are gone
            return False
        self.output += data
        return bool(data)

    def wait_for(self, marker, timeout):
        """Reads until `marker` has arrived; False when the output ends or time runs out first."""
        return self.wait_until(lambda: marker in self.output, timeout)

    def wait_until(self, condition, timeout):
        """Reads (so that the child never waits on a full terminal) until `condition()` holds;
        False when the output ends or time runs out first."""
        deadline = time.monotonic() + timeout
        while not condition():
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not self._read(min(remaining, 0.05)):
                return condition()
        return True

    def type(self, data):
        os.write(self.fd, data)

    def type_until_closed(self, data, every=0.01, limit=60):
        """Types `data` every `every` seconds until the child's side of the terminal closes."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                self.type(data)
            except OSError:
                return
            if not self._read(every):
                return

    def finish(self, timeout):
        """Reads to the end of the output and reaps the child; its exit status, or a
        negative signal number."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self._read(0.5):
            pass
        if time.monotonic() >= deadline:
            os.kill(self.pid, 9)
        _, status = os.waitpid(self.pid, 0)
        try:  # the terminal's modes as the child left them (the master reads the terminal's)
            self.modes_at_end = termios.tcgetattr(self.fd)
        except termios.error:
            pass
        os.close(self.fd)
        self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode


def cursor_shown_after_hidden(output, before=None):
    """The cursor was hidden and shown again after its last hiding (before the first
    `before`, when given)."""
    if before is not None:
        cut = output.find(before)
        assert cut >= 0, f"{before!r} not in the output"
        output = output[:cut]
    hidden = output.rfind(CURSOR_HIDE)
    return hidden >= 0 and output.find(CURSOR_SHOW, hidden) > hidden


_CONTROL = re.compile(r"\x1b\[([?0-9;]*)([A-Za-z])")


def screen(output, columns=COLUMNS):
    """The lines a terminal `columns` wide shows after receiving `output` (trailing blanks
    dropped): printing, carriage return, line feed, erasing a line and moving up, with the
    terminal's deferred wrap (a character written past a full line starts the next one).
    Other control sequences change nothing here."""
    text = output.decode(errors="replace")
    lines, row, col, wrap_pending = [[]], 0, 0, False
    i = 0
    while i < len(text):
        control = _CONTROL.match(text, i)
        if control:
            i = control.end()
            arg, op = control.groups()
            if op == "K" and arg == "2":
                lines[row] = []
            elif op == "A":
                row, wrap_pending = max(0, row - int(arg or 1)), False
            continue
        char = text[i]
        i += 1
        if char == "\r":
            col, wrap_pending = 0, False
        elif char == "\n" or (char >= " " and wrap_pending):
            row, wrap_pending = row + 1, False
            col = col if char == "\n" else 0
            lines.extend([] for _ in range(row + 1 - len(lines)))
        if char >= " " and char != "\x7f":
            line = lines[row]
            line.extend(" " * (col + 1 - len(line)))
            line[col] = char
            wrap_pending = col == columns - 1
            col = min(col + 1, columns - 1)
    return ["".join(line).rstrip() for line in lines]
