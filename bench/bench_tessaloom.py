"""run_with_live_output: a child writing 256 MiB through the pseudo-terminal, standard
output sent to a null stream, against a plain Python os.read loop on the same kind of
terminal. A second baseline run against the first shows this machine's noise."""

import os
import pty
import subprocess
import sys

from common import best_of, report

from quorvel_sdk.fast.processes.tessaloom import run_with_live_output

SIZE = 256 * 1024 * 1024
COMMAND = ["head", "-c", str(SIZE), "/dev/zero"]


def python_loop(command):
    master_fd, slave_fd = pty.openpty()
    process = subprocess.Popen(command, stdout=slave_fd, stderr=slave_fd, text=True)
    os.close(slave_fd)
    try:
        while True:
            try:
                chunk = os.read(master_fd, 1048576)
            except OSError:
                break
            if not chunk:
                break
            sys.stdout.flush()  # what the host printed before goes first
            sys.stdout.buffer.write(chunk)
            sys.stdout.flush()
    finally:
        os.close(master_fd)
    process.wait()
    return process.returncode


class Counting:
    """A null stream that counts what reaches it, to check both copy everything."""

    def __init__(self):
        self.buffer = self
        self.count = 0

    def write(self, data):
        self.count += len(data)

    def flush(self):
        pass


def main():
    saved = sys.stdout
    try:
        for fn in (python_loop, run_with_live_output):
            sys.stdout = Counting()
            assert fn(COMMAND) == 0 and sys.stdout.count == SIZE, fn.__name__
        with open(os.devnull, "w") as null:
            sys.stdout = null
            runs = []
            for _ in range(2):
                runs.append((best_of(lambda: python_loop(COMMAND), repeat=3),
                             best_of(lambda: python_loop(COMMAND), repeat=3),
                             best_of(lambda: run_with_live_output(COMMAND), repeat=3)))
    finally:
        sys.stdout = saved
    for base, again, fast in runs:
        report("pty copy 256 MiB to a null stream", "python os.read loop", base, fast, target=1.0)
        report("  noise: the same python loop twice", "python os.read loop", base, again)


if __name__ == "__main__":
    main()
