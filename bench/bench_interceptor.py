"""The interceptor's request path: handle_chat_completion_request per message while the
worker is busy, against a plain Python transcription of the same intake.

"Busy": the handler's worker thread is alive inside an embedding call, so no thread waits
on the queue and the intake only stamps, puts and tests the worker. Requests carry four
messages; four requests fill the queue of 16, which is emptied between timed batches
outside the timing, so every put succeeds (a full queue costs a printed line instead).
Below the headline, the same work split into its parts shows where the time goes.
"""

import gc
import threading
import time
import traceback
from queue import Full, Queue
from types import SimpleNamespace

from common import report
from rich import print as rich_print

from quorvel_sdk.fast.deployment.ood import interceptor
from quorvel_sdk.fast.deployment.ood.interceptor import ShiftDetectionRequestHandler

MESSAGES_PER_REQUEST = 4
BATCH = 16 // MESSAGES_PER_REQUEST  # requests per queue fill
ROUNDS = 4000  # batches per timing


class PythonIntake:
    """The intake written as plain Python, as the kit would write it."""

    def __init__(self):
        self.live_messages_queue = Queue(maxsize=16)
        self.embedding_thread = None

    def live_embedding_worker(self):
        pass

    def start_live_embedding_worker(self):
        try:
            if self.embedding_thread is None or not self.embedding_thread.is_alive():
                self.embedding_thread = threading.Thread(target=self.live_embedding_worker, daemon=True)
                self.embedding_thread.start()
        except Exception as e:
            rich_print(f"[red]Error starting live embedding worker:[/red] {e}")
            traceback.print_exc()

    def add_live_message(self, message: dict):
        if type(message) is not dict:
            raise TypeError(f"Argument 'message' has incorrect type (expected dict, got {type(message).__name__})")
        try:
            self.live_messages_queue.put_nowait(message)
        except Full:
            rich_print("[red]Live messages queue is full. Dropping message.[/red]")
        except Exception as e:
            rich_print(f"[red]Error adding live message:[/red] {e}")
            traceback.print_exc()

    def handle_chat_completion_request(self, request):
        try:
            for message in request.messages:
                message["model"] = request.model
                self.add_live_message(message)
            self.start_live_embedding_worker()
        except Exception as e:
            rich_print(f"[red]Error handling chat completion request:[/red] {e}")
            traceback.print_exc()


class HeldModel:
    """An embedding model whose encode waits until released: keeps the worker busy."""

    def __init__(self):
        self.entered, self.release = threading.Event(), threading.Event()

    def encode(self, value):
        self.entered.set()
        self.release.wait()
        return [0.0]


def busy_native_handler(held):
    handler = ShiftDetectionRequestHandler()
    handler.vllm_to_embedding_model_map = {"m": {"text": "T", "image": None}}
    handler.text_prefixes = {}
    handler.embedding_models = {"T": held}
    handler.handle_chat_completion_request(SimpleNamespace(model="m", messages=[{"role": "user", "content": "x"}]))
    if not held.entered.wait(60):
        raise RuntimeError("the worker never started")
    return handler


def make_requests():
    roles = ["system", "user", "assistant", "user"][:MESSAGES_PER_REQUEST]
    return [
        [SimpleNamespace(model="m", messages=[{"role": r, "content": "hello"} for r in roles]) for _ in range(BATCH)]
        for _ in range(ROUNDS)
    ]


def drain(q):
    # Only what was queued here: the message the busy worker holds stays counted.
    n = len(q.queue)
    q.queue.clear()
    q.unfinished_tasks -= n


def least(fn, repeat):
    """Smallest of `repeat` results of fn (each a summed time), garbage collection off."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        gc.disable()
        try:
            best = min(best, fn())
        finally:
            gc.enable()
    return best


def time_requests(handler, batches):
    call = handler.handle_chat_completion_request
    q = handler.live_messages_queue
    clock = time.perf_counter
    total = 0.0
    for batch in batches:
        start = clock()
        for request in batch:
            call(request)
        total += clock() - start
        drain(q)
    return total


def time_parts(handler, n=16 * ROUNDS):
    """Seconds for n calls of add_live_message and of start_live_embedding_worker (worker alive)."""
    add = handler.add_live_message
    start_worker = handler.start_live_embedding_worker
    q = handler.live_messages_queue
    message = {"role": "user", "content": "hello", "model": "m"}
    clock = time.perf_counter
    adds = 0.0
    for _ in range(n // 16):
        t = clock()
        for _ in range(16):
            add(message)
        adds += clock() - t
        drain(q)
    t = clock()
    for _ in range(n):
        start_worker()
    return adds, clock() - t


def time_library_put(n=16 * ROUNDS):
    q = Queue(maxsize=16)
    put = q.put_nowait
    message = {}
    clock = time.perf_counter
    total = 0.0
    for _ in range(n // 16):
        t = clock()
        for _ in range(16):
            put(message)
        total += clock() - t
        drain(q)
    return total


def main():
    held = HeldModel()
    native = busy_native_handler(held)
    python = PythonIntake()
    gate = threading.Event()
    python.embedding_thread = threading.Thread(target=gate.wait, daemon=True)
    python.embedding_thread.start()
    try:
        messages = ROUNDS * BATCH * MESSAGES_PER_REQUEST
        requests = make_requests()  # reused: stamping an existing "model" key costs the same
        base = least(lambda: time_requests(python, requests), 5)
        fast = least(lambda: time_requests(native, requests), 5)
        assert native.embedding_thread.is_alive() and native.live_messages_queue.qsize() == 0
        report(
            f"handle_chat_completion_request, {MESSAGES_PER_REQUEST} msgs/request x{messages}",
            "python transcription",
            base,
            fast,
            target=1.2,
        )
        print(f"  per message: python {base / messages * 1e6:.3f} us, native {fast / messages * 1e6:.3f} us (target <= 2 us)")

        n = 16 * ROUNDS
        py_add = least(lambda: time_parts(python)[0], 3)
        nat_add = least(lambda: time_parts(native)[0], 3)
        py_start = least(lambda: time_parts(python)[1], 3)
        nat_start = least(lambda: time_parts(native)[1], 3)
        library = least(time_library_put, 3)
        report("  add_live_message (put succeeds)", "python transcription", py_add, nat_add)
        report("  start_live_embedding_worker (worker alive)", "python transcription", py_start, nat_start)
        print(f"  per call: queue.Queue.put_nowait alone {library / n * 1e6:.3f} us; "
              f"add_live_message python {py_add / n * 1e6:.3f} us, native {nat_add / n * 1e6:.3f} us; "
              f"is-alive test python {py_start / n * 1e6:.3f} us, native {nat_start / n * 1e6:.3f} us")
        # The worker test calls Thread.is_alive, Python code, from native code: that entry
        # into the interpreter costs more than the Python intake's Python-to-Python call,
        # once per request.
    finally:
        interceptor.print = lambda text: None  # the released worker's count line is noise here
        held.release.set()
        gate.set()


if __name__ == "__main__":
    main()
