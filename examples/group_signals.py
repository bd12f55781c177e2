"""Hearing a stop at once, even while the main thread waits in an exchange.

Python runs a signal's handler in the main thread, between two of its bytecodes: a process
waiting in an exchange, or in the launcher's store, would hear the launcher's signal only
once that wait ends. A thread of its own, woken through Python's wakeup descriptor, hears it
at once.
"""

import contextlib
import os
import threading

# The signals that stop the job.
_STOPPING = ("SIGINT", "SIGTERM", "SIGHUP")


def watch_signals(on_stop):
    """From now on, calls `on_stop(signum)` in a thread of its own for each signal that stops
    the job (the job's own repeated signals, its looks for a stop, included)."""
    import signal

    wake, woken = os.pipe()
    os.set_blocking(woken, False)
    # Another owner of the wakeup descriptor (an event loop) still hears every signal.
    previous = signal.set_wakeup_fd(woken, warn_on_full_buffer=False)
    # Only the signals that stop the job: every signal with a handler of Python's wakes this
    # thread (a library's SIGWINCH would too).
    stopping = {getattr(signal, name) for name in _STOPPING}

    def hear():
        while True:
            data = os.read(wake, 64)
            if previous >= 0:
                with contextlib.suppress(OSError):
                    os.write(previous, data)
            received = [signum for signum in data if signum in stopping]
            if received:
                on_stop(received[0])

    threading.Thread(target=hear, name="stop-notes", daemon=True).start()
