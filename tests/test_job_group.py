"""How the processes of a group agree, on the real launcher (gloo on 127.0.0.1)."""

import contextlib
import io
import json
import signal
import socketserver
import subprocess
import sys
import threading
import time

import pytest
from group_support import EXAMPLES, HERE, Launcher, end_launchers, free_port, wait_until  # noqa: F401 - a fixture

sys.path.insert(0, str(EXAMPLES))
import group_agreements  # noqa: E402
import group_place  # noqa: E402
import job_group  # noqa: E402

SUPPORT = HERE / "group_support.py"


@pytest.mark.parametrize("environ, expected", [
    ({}, (0, 0, 1, False, True)),
    ({"RANK": "0", "LOCAL_RANK": "0", "WORLD_SIZE": "1"}, (0, 0, 1, False, True)),
    # The first process of the second machine: not rank 0, yet first on its machine.
    ({"RANK": "1", "LOCAL_RANK": "0", "WORLD_SIZE": "2", "LOCAL_WORLD_SIZE": "1", "GROUP_RANK": "1"},
     (1, 0, 2, True, False)),
    ({"RANK": "2", "LOCAL_RANK": "2", "WORLD_SIZE": "3", "LOCAL_WORLD_SIZE": "3", "GROUP_RANK": "0"},
     (2, 2, 3, False, False)),
])
def test_the_launchers_environment_places_the_process(environ, expected):
    group = job_group.Group.from_environment(environ)
    assert (group.rank, group.local_rank, group.world_size, group.reports_machine, group.speaks) == expected


@pytest.mark.parametrize("environ, message", [
    ({"RANK": "one", "LOCAL_RANK": "0", "WORLD_SIZE": "2"}, "the launcher's RANK is 'one', not a whole number"),
    ({"RANK": "0", "WORLD_SIZE": "2"}, "the launcher's LOCAL_RANK is None, not a whole number"),
    ({"RANK": "2", "LOCAL_RANK": "0", "WORLD_SIZE": "2"}, "rank 2 of 2, local rank 0 of 2 do not make a group"),
])
def test_a_launchers_environment_that_makes_no_group_is_refused(environ, message):
    with pytest.raises(group_place.GroupError) as error:
        job_group.Group.from_environment(environ)
    assert str(error.value) == message


def test_a_non_zero_rank_names_itself_on_every_line_it_writes():
    stream = io.StringIO()
    lines = group_place.RankLines(stream, "rank 1: ")
    lines.write("Traceback (most recent call last):\n  File")
    # Only whole lines go out: a piece would interleave with another process's line.
    assert stream.getvalue() == "rank 1: Traceback (most recent call last):\n"
    lines.write(" x\n\nend")
    lines.write("ing\n")
    lines.write("cut")
    lines.flush()
    assert stream.getvalue() == ("rank 1: Traceback (most recent call last):\nrank 1:   File x\nrank 1: \n"
                                 "rank 1: ending\nrank 1: cut\n")


def read_results(*works):
    return {result["rank"]: result for work in works for result in
            (json.loads(path.read_text()) for path in sorted(work.glob("rank*.json")))}


def test_one_machine_agrees_builds_first_and_shares(tmp_path):
    launcher = Launcher([SUPPORT, "agree", json.dumps({"work": str(tmp_path / "work")})], tmp_path / "launch", nproc=3)
    assert launcher.wait(timeout=120) == 0, launcher.stderr[-5000:]
    results = read_results(tmp_path / "work")
    assert sorted(results) == [0, 1, 2]
    # One run folder, named by rank 0, built once by the machine's first process.
    assert len({r["folder"] for r in results.values()}) == 1
    assert [p.name for p in (tmp_path / "work").iterdir() if p.is_dir()] == [pathlib_name(results[0]["folder"])]
    assert {r["built_by"] for r in results.values()} == {"0"}
    assert all(r["shared"] for r in results.values())
    assert {r["differ"] for r in results.values()} == {
        "the processes of the group do not hold the same rank: rank 0 has 0, rank 1 1, rank 2 2"}
    # The first process's own error is its own; the others end with the group's account of it.
    assert results[0]["build_failed"] == "own: the disk is full"
    assert {results[r]["build_failed"] for r in (1, 2)} == {"group: rank 0: the disk is full"}
    assert results[0]["lost"] == []
    # Rank 0 speaks; the others write only to standard error, each line naming its rank.
    assert launcher.stdout == "line on standard output\n"
    # Whole lines, however the processes' writes interleave.
    lines = launcher.stderr.splitlines()
    for prefix in ("", "rank 1: ", "rank 2: "):
        assert f"{prefix}line on standard error" in lines and f"{prefix}and its second line" in lines, lines


def pathlib_name(path):
    return path.rsplit("/", 1)[1]


@pytest.mark.parametrize("disk", ["own", "shared"])
def test_two_machines_make_the_run_folder_once_per_disk_and_get_what_rank_0_shares(tmp_path, disk):
    port = free_port()
    works = [tmp_path / ("work" if disk == "shared" else f"work{node}") for node in (0, 1)]
    launchers = [Launcher([SUPPORT, "agree", json.dumps({"work": str(works[node])})],
                          tmp_path / f"launch{node}", nproc=1, nnodes=2, node_rank=node, port=port)
                 for node in (0, 1)]
    assert [launcher.wait(timeout=120) for launcher in launchers] == [0, 0], launchers[1].stderr[-5000:]
    results = read_results(*set(works))
    assert results[0]["folder"].startswith(str(works[0]))
    assert results[1]["folder"] == results[0]["folder"].replace(str(works[0]), str(works[1]))
    assert results[1]["node_rank"] == 1 and results[1]["shared"]
    assert results[0]["lost"] == []
    if disk == "own":
        # Each machine built its own; rank 1 received rank 0's files on its own disk.
        assert (results[0]["built_by"], results[1]["built_by"]) == ("0", "1")
        assert results[1]["build_failed"] == "own: the disk is full"
    else:
        # One folder, built once, by rank 0, which rank 1 waited for.
        assert [p.name for p in works[0].iterdir() if p.is_dir()] == [pathlib_name(results[0]["folder"])]
        assert (results[0]["built_by"], results[1]["built_by"]) == ("0", "0")
        assert results[1]["build_failed"] == "group: rank 0: the disk is full"


@pytest.mark.parametrize("lacking, said", [
    ("plain_port", ["note: the launcher keeps no store for its workers: a stop during start-up is seen once "
                    "the group has joined"]),
    ("old_torch", []),
])
def test_a_launcher_or_torch_without_what_the_job_uses_gives_the_plain_start(tmp_path, lacking, said):
    work = tmp_path / "work"
    launcher = Launcher([SUPPORT, "agree", json.dumps({"work": str(work), lacking: free_port()})],
                        tmp_path / "launch", nproc=2)
    assert launcher.wait(timeout=120) == 0, launcher.stderr[-5000:]
    results = read_results(work)
    assert results[1]["folder"] == results[0]["folder"] and results[1]["shared"]
    # The notes still reach rank 0 (without the launcher's store, through the process group's own).
    assert results[0]["lost"] == []
    lines = [line for line in launcher.stderr.splitlines() if line.startswith("note: ") or "Traceback" in line]
    assert lines == said, launcher.stderr[-3000:]


def test_a_process_that_ends_without_a_note_counts_as_lost_at_once_on_its_machine(tmp_path):
    launcher = Launcher([SUPPORT, "lost", json.dumps({"work": str(tmp_path)})], tmp_path / "launch", nproc=3)
    assert launcher.wait(timeout=120) != 0
    result = json.loads((tmp_path / "rank0.json").read_text())
    assert (result["lost"], result["verdict"]) == ([1], ["lost", [1]]), launcher.stderr[-3000:]


@pytest.mark.parametrize("error, broke", [
    (RuntimeError("[/src/third_party/gloo/gloo/transport/tcp/pair.cc:537] Read error [127.0.0.1]:404: "
                  "Connection reset by peer."), True),
    (group_place.GroupLost("a process of the group was lost"), True),
    # A model's own error that only mentions the word stays the model's.
    (RuntimeError("shapes differ [see /gloo/ notes]"), False),
    (ValueError("[/x/gloo/y.cc:1] not a runtime error"), False),
])
def test_only_a_broken_group_counts_as_one(error, broke):
    assert group_agreements.is_group_error(error) is broke
    wrapped = KeyboardInterrupt()
    wrapped.__context__ = error
    assert group_agreements.is_group_error(wrapped) is broke


GLOO_RESET = ("[/__w/pytorch/pytorch/third_party/gloo/gloo/transport/tcp/pair.cc:537] Read error "
              "[127.0.0.1]:38611: Connection reset by peer")

# Facts as a process of a group of 4 (rank 0) learns them, one at a time.
LOSS = {"lost": [3]}
PRESS = {"signal": 2}  # this process's own
UNSURE = {"signal": 15, "sure": False}  # SIGTERM with a process of its machine it could not watch
PRESS_ELSEWHERE = {"notes": [(1, "signal 2")]}
FAILED = {"failed": "an exchange of the group failed (Connection reset by peer)"}
FAILED_ELSEWHERE = {"notes": [(2, "failed: an exchange of the group failed (Timed out)")]}
ERROR = {"notes": [(1, "broke: ValueError: the batch is empty")]}
FINISHED_1 = {"notes": [(1, "finished")]}
STOPPED_2 = {"notes": [(2, "stopped")]}
SILENT = {"store_silent": True}
LOST_3 = "a process of the group was lost (rank 3)"
OWN_FAILURE = "an exchange of the group failed (Connection reset by peer)"
CRASH = "rank 1 failed (ValueError: the batch is empty)"


@pytest.mark.parametrize("facts, why, failed", [
    ([], None, False),
    ([PRESS], None, False),
    ([PRESS_ELSEWHERE], None, False),
    # The first cause wins: a signal after the group broke is its consequence ...
    ([LOSS, PRESS], LOST_3, True),
    ([LOSS, PRESS_ELSEWHERE], LOST_3, True),
    ([ERROR, PRESS], CRASH, True),
    ([SILENT, PRESS], "the group's store stopped answering (its launcher, or that launcher's machine, was lost)", True),
    ([STOPPED_2, PRESS], "another process of the group stopped", True),
    # ... and a signal first stays the cause, whatever breaks after it.
    ([PRESS, LOSS], None, False),
    ([PRESS, ERROR], None, False),
    ([PRESS, FAILED], None, False),
    ([PRESS_ELSEWHERE, FAILED], None, False),
    # A failed exchange breaks the group (a signal after it is no press), yet a loss or an
    # error, which it is how they first show, is told before it, in either order.
    ([FAILED, PRESS], OWN_FAILURE, True),
    ([FAILED, LOSS], LOST_3, True),
    ([LOSS, FAILED], LOST_3, True),
    ([FAILED, ERROR], CRASH, True),
    ([ERROR, LOSS], CRASH, True),
    ([LOSS, ERROR], LOST_3, True),
    ([FAILED, SILENT], "the group's store stopped answering (its launcher, or that launcher's machine, was lost)", True),
    # Only failed exchanges: this process's own first, else the first another noted.
    ([FAILED_ELSEWHERE], "on rank 2, an exchange of the group failed (Timed out)", True),
    ([FAILED_ELSEWHERE, FAILED], OWN_FAILURE, True),
    # A whole machine lost is named whole; a process that finished is never lost.
    ([{"lost": [3]}, {"lost": [2]}], "processes of the group were lost (ranks 2 and 3)", True),
    ([FINISHED_1, {"lost": [1]}], None, False),
    ([FINISHED_1, {"lost": [1, 3]}], LOST_3, True),
    # A signal this process cannot tell from the launcher's answer to an end it did not see.
    ([UNSURE], "SIGTERM came from the launcher or a user (a process of this machine that could not be watched "
               "may have ended)", False),
    ([LOSS, UNSURE], LOST_3, True),
    # Another's such signal breaks the group, and waits for a cause like a failed exchange.
    ([{"notes": [(3, "unsure 15")]}, LOSS], LOST_3, True),
    ([{"notes": [(3, "unsure 15")]}], "another process of the group stopped", True),
    # Learned in one breath, the failed exchange still comes first.
    ([{"failed": OWN_FAILURE, "signal": 15}], OWN_FAILURE, True),
])
def test_who_stopped_the_group_is_told_from_the_first_cause(facts, why, failed):
    import group_account
    import job_ending

    account = group_account.Account(0, 4)
    breaks = []
    account.when_broken(lambda: breaks.append(account.own_note()))
    for fact in facts:
        account.learn(**fact)
    assert account.words() == (why, failed)
    # The group breaks once, at its first fact, and this process's note says how it left.
    assert len(breaks) == (0 if facts in ([], [FINISHED_1, {"lost": [1]}]) else 1)
    if facts and facts[0] is PRESS:
        assert breaks == ["signal 2"]
    elif facts and facts[0] is UNSURE:
        assert breaks == ["unsure 15"]
    elif facts and "failed" in facts[0]:
        assert breaks == ["failed: " + OWN_FAILURE]
    elif breaks:
        assert breaks == ["stopped"]
    progress = job_ending.Progress()
    progress.phase, progress.why = "initialization", why
    assert progress.last_line() == (f"stopped during initialization: {why}; nothing was published" if why
                                    else "interrupted during initialization; nothing was published")


def test_a_failed_exchange_reads_in_words():
    assert job_group.Group.failure_words(RuntimeError(GLOO_RESET)) == (
        "an exchange of the group failed (Connection reset by peer)")
    assert job_group.Group.failure_words(RuntimeError(
        "[../third_party/gloo/gloo/transport/tcp/unbound_buffer.cc:81] Timed out waiting 1800000ms for recv "
        "operation to complete")) == "an exchange of the group failed (Timed out waiting 1800000ms for recv " \
        "operation to complete)"
    # gloo's advice and picture after what went wrong are not for the job's lines.
    assert job_group.Group.failure_words(RuntimeError(
        "[/__w/pytorch/pytorch/third_party/gloo/gloo/transport/tcp/pair.cc:553] Connection closed by peer "
        "[127.0.0.1]:10627. This is typically caused by a remote worker crashing, check its logs. GLHF! \U0001F3D6\ufe0f"
    )) == "an exchange of the group failed (Connection closed by peer [127.0.0.1]:10627)"


# A stop that the group itself starts (a process lost), then the signals that may follow it.
UNPRESSED = """
import os, signal, sys, time
sys.path.insert(0, sys.argv[1])
from job_ending import Stops

stops = Stops()
stops.GRACE = 0.3
stops.install([])
stops.release()
stops.stop_unpressed()
for signum in map(int, sys.argv[2:]):
    try:
        with stops.cuttable():  # the failed run's publishing
            os.kill(os.getpid(), signum)
            time.sleep(0.6)  # longer than the grace
        print("kept", signum)
    except KeyboardInterrupt:
        stops.caught()
        print("cut", signum)
"""


@pytest.mark.parametrize("signals, said", [
    # The launcher's SIGTERM after a lost process is the stop's own first press: it cuts nothing.
    ([signal.SIGTERM], ["kept 15"]),
    # A press after it gives the stop the grace, and the grace's end cuts it, as on one process.
    ([signal.SIGTERM, signal.SIGINT], ["kept 15", "cut 2"]),
])
def test_a_stop_the_group_starts_leaves_the_launchers_signal_one_press(signals, said):
    run = subprocess.run([sys.executable, "-c", UNPRESSED, str(EXAMPLES), *map(str, map(int, signals))],
                         capture_output=True, text=True, timeout=60)
    assert run.stdout.splitlines() == said, run.stderr


class CountedStore:
    """A real store that counts the requests made to it, and to its clones."""

    def __init__(self, store, counts=None):
        self.store, self.counts = store, counts if counts is not None else [0]

    @property
    def requests(self):
        return self.counts[0]

    @requests.setter
    def requests(self, value):
        self.counts[0] = value

    def clone(self):
        return CountedStore(self.store.clone(), self.counts)

    def set_timeout(self, timeout):
        self.store.set_timeout(timeout)

    def __getattr__(self, name):
        method = getattr(self.store, name)

        def counted(*args):
            self.counts[0] += 1
            return method(*args)
        return counted


def requests_in_a_wait(world_size, seconds, broken_after=None):
    """The requests rank 0 makes while it waits `seconds` at a meeting point for `world_size` - 1
    others that never come (or until its account learns a loss, `broken_after` seconds in), and
    how long it waited."""
    import group_meeting
    import torch.distributed as dist

    real = dist.TCPStore("127.0.0.1", 0, 1, True, wait_for_workers=False)
    meeting = group_meeting.Meeting(group_place.Place(0, 0, world_size, world_size), timeout=seconds)
    store = CountedStore(real)
    meeting.adopt(store, None)
    if broken_after is not None:
        threading.Timer(broken_after, meeting.account.learn, kwargs={"lost": [1]}).start()
    started = time.monotonic()
    with pytest.raises(group_place.GroupLost):
        meeting.meet(deadline=started + seconds)
    return store.requests, time.monotonic() - started


def test_a_wait_at_a_meeting_point_backs_off_and_ends_at_once_when_the_group_breaks():
    counts = {(size, seconds): requests_in_a_wait(size, seconds)[0] for size, seconds in
              [(2, 1), (2, 4), (2, 16), (512, 4)]}
    print("store requests of one wait:", counts)
    # After its first seconds, about one look a second, whatever the group's size.
    assert counts[2, 16] - counts[2, 4] <= 12 * 1.2 + 2, counts
    assert counts[2, 4] <= 30 and counts[512, 4] <= counts[2, 4] + 2, counts
    # The account's facts, not the looks, say how soon a loss is heard.
    requests, waited = requests_in_a_wait(2, 60, broken_after=6)
    assert waited < 6.5, waited


def test_a_cut_reads_every_peers_listener_in_one_request():
    import group_cut
    import torch.distributed as dist

    real = dist.TCPStore("127.0.0.1", 0, 1, True, wait_for_workers=False)
    store = CountedStore(real)
    cuts = [group_cut.Cut(rank, 512) for rank in range(512)]
    for rank, cut in enumerate(cuts):
        cut.listeners = [("127.0.0.1", 20000 + rank)]
        cut.publish(store if rank == 0 else real)
    store.requests = 0
    cuts[0].learn_peers(store)
    assert store.requests == 1
    assert cuts[0].peers == {("127.0.0.1", 20000 + rank) for rank in range(1, 512)}


# The main thread waits inside a frame that is not torch's, which it entered (through the
# native pickler) from an exchange, or from no exchange; another thread looks.
WAITING = """
import sys, threading
sys.path.insert(0, sys.argv[1])
import group_cut
import torch.distributed as dist

where = sys.argv[2]
inside, done = threading.Event(), threading.Event()

class Held:
    def __reduce__(self):
        inside.set()
        done.wait(60)
        return (int, ())

def look():
    inside.wait(60)
    if where == "unreadable stack":
        del sys._current_frames
    print(group_cut._main_thread_in_exchange(), flush=True)
    done.set()

threading.Thread(target=look).start()
if where == "outside any exchange":
    Held().__reduce__()
else:
    dist.init_process_group("gloo", store=dist.HashStore(), rank=0, world_size=1)
    dist.all_gather_object([None], Held())
    dist.destroy_process_group()
"""


@pytest.mark.parametrize("where, waits", [
    ("below an exchange", "True"),
    ("outside any exchange", "False"),
    # Without a way to look, nothing is cut on a guess.
    ("unreadable stack", "False"),
])
def test_the_main_thread_waits_in_an_exchange_when_one_is_anywhere_on_its_stack(where, waits):
    run = subprocess.run([sys.executable, "-c", WAITING, str(EXAMPLES), where], capture_output=True, text=True,
                         timeout=60)
    assert run.stdout.split() == [waits], run.stderr[-3000:]

@contextlib.contextmanager
def echo_server():
    """A TCP server on 127.0.0.1 that sends back what it receives; yields its port."""
    class Echo(socketserver.BaseRequestHandler):
        def handle(self):
            while data := self.request.recv(4096):
                self.request.sendall(data)

    with socketserver.ThreadingTCPServer(("127.0.0.1", 0), Echo) as server:
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        yield server.server_address[1]
        server.shutdown()


@pytest.mark.parametrize("store", ["launcher's", "group's own"])
def test_a_stops_cut_leaves_alone_what_another_thread_opened_as_the_group_started(tmp_path, store):
    args = {"work": str(tmp_path)} if store == "launcher's" else {"work": str(tmp_path), "plain_port": free_port()}
    with echo_server() as port:
        launcher = Launcher([SUPPORT, "cut", json.dumps({**args, "echo": port})], tmp_path / "launch", nproc=2)
        assert wait_until(lambda: (tmp_path / "waiting").exists(), timeout=120), launcher.stderr[-3000:]
        time.sleep(0.5)  # rank 0 now waits in the exchange, rank 1 outside any
        launcher.signal(signal.SIGINT)
        launcher.wait(timeout=60)
        results = read_results(tmp_path)
    assert sorted(results) == [0, 1], launcher.stderr[-3000:]
    print(f"rank 0's exchange cut after {results[0]['cut_after']:.1f} s")
    # The exchange was cut, long before the group's timeout (60 s); the other connections, and
    # those of the process outside any exchange, still carry data.
    assert results[0]["exchange"] == "GroupLost" and results[0]["cut_after"] < 30, results
    assert [results[rank]["echo"] for rank in (0, 1)] == ["ping", "ping"], results
    # A listener opened then is not gloo's, whatever the time it took the group to start.
    assert [results[rank]["through_listener"] for rank in (0, 1)] == ["ping", "ping"], results
    assert results[0]["noted"] == [1], results
