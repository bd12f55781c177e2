// What /proc tells of a process, and the end of a script's whole session. A script may put
// helpers in process groups of their own, so ending its first group is not enough: every
// process whose session is the script's is found in /proc and its group signalled. A helper
// that made a session of its own (setsid) has left on purpose and is not pursued.
//
// A run's session is ended once its terminal has closed and its script has ended, however it
// ended, and at once when its caller fails, is interrupted or terminates it: one owner at a
// time, so that a helper that handles SIGTERM gets it once.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "tessaloom.hpp"

namespace tessaloom_mod {

int read_proc_stat(long long pid, ProcStat* out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%lld/stat", pid);
  char stat[1024];
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH ? 0 : -1;
  const ssize_t n = read(fd, stat, sizeof stat - 1);
  const int err = errno;
  close(fd);
  if (n < 0) return err == ESRCH ? 0 : -1;
  stat[n] = '\0';
  // "pid (name) S ppid pgrp session ...": the name may hold anything, so the fields follow
  // the last ')'. Field 3 is the state, 5 the group, 6 the session, 22 the start time.
  const char* p = std::strrchr(stat, ')');
  if (p == nullptr || p[1] != ' ') return -1;
  out->state = p[2];
  p += 2;
  long long fields[3] = {0, 0, 0};  // ppid, pgrp, session
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return -1;
    ++p;
    if (field < 6) fields[field - 3] = std::strtoll(p, nullptr, 10);
  }
  out->pgrp = fields[1];
  out->session = fields[2];
  char* end = nullptr;
  out->start = std::strtoull(p, &end, 10);
  return end == p ? -1 : 1;
}

bool ended_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

int pidfd_open_of(long long pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

namespace {

// Only these many rounds of SIGKILL once the grace has passed: a process stuck in the
// kernel cannot hold the caller for ever.
constexpr int kKillRounds = 300;
constexpr auto kRound = std::chrono::milliseconds(10);

// Process ids in /proc are this process's own only when /proc was mounted for its PID
// namespace; another namespace's numbers would name strangers here.
bool own_proc() {
  char link[32];
  const ssize_t n = readlink("/proc/self", link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  return std::strtoll(link, nullptr, 10) == static_cast<long long>(getpid());
}

// One end of a session, round by round, without Python. Each round starts again from what
// /proc shows now. A group's id cannot go to another group while a member of it lives, so a
// group that ended since is at worst signalled in vain; the session's own id is checked
// against its leader's start time where that is known, since once every member has ended
// the id is free for a stranger's new session.
class SessionEnd {
 public:
  SessionEnd(pid_t sid, const unsigned long long* leader_start)
      : sid_(sid), own_proc_(own_proc()), guarded_(leader_start != nullptr) {
    if (guarded_) leader_start_ = *leader_start;
  }

  // SIGTERM (and SIGCONT, so that a stopped process can act on it) to every group not yet
  // warned; false once none is left.
  bool warn() {
    if (!own_proc_) {
      // Without a /proc of its own: the session's first group alone, as far as it can be told.
      if (warned_.empty()) {
        killpg(sid_, SIGTERM);
        killpg(sid_, SIGCONT);
        warned_.push_back(sid_);
      }
      return killpg(sid_, 0) == 0;
    }
    const std::vector<pid_t> now = groups();
    for (const pid_t group : now) {
      if (std::find(warned_.begin(), warned_.end(), group) != warned_.end()) continue;
      killpg(group, SIGTERM);
      killpg(group, SIGCONT);
      warned_.push_back(group);
    }
    return !now.empty();
  }

  // SIGKILL until none is left.
  void kill() {
    if (!own_proc_) {
      killpg(sid_, SIGKILL);
      return;
    }
    for (int round = 0; round < kKillRounds; ++round) {
      const std::vector<pid_t> now = groups();
      if (now.empty()) return;
      for (const pid_t group : now) killpg(group, SIGKILL);
      std::this_thread::sleep_for(kRound);
    }
  }

 private:
  // The groups of the session's live processes, none once the session's id names another.
  std::vector<pid_t> groups() {
    std::vector<pid_t> found;
    if (guarded_) {
      ProcStat leader;
      if (read_proc_stat(sid_, &leader) > 0 && leader.start != leader_start_) return found;
    }
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return found;
    const pid_t own_group = getpgrp();
    while (dirent* entry = readdir(dir)) {
      char* end = nullptr;
      const long long pid = std::strtoll(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
      ProcStat st;
      if (read_proc_stat(pid, &st) <= 0 || st.session != sid_ || ended_state(st.state)) continue;
      const auto group = static_cast<pid_t>(st.pgrp);
      if (group <= 1 || group == own_group) continue;
      if (std::find(found.begin(), found.end(), group) == found.end()) found.push_back(group);
    }
    closedir(dir);
    return found;
  }

  pid_t sid_;
  bool own_proc_;
  bool guarded_;
  unsigned long long leader_start_ = 0;
  std::vector<pid_t> warned_;
};

bool ours(pid_t sid) { return sid > 1 && sid != getsid(0); }  // never the host's own

}  // namespace

void end_session(pid_t sid, std::chrono::milliseconds grace,
                 const unsigned long long* leader_start) {
  if (!ours(sid)) return;
  SessionEnd end(sid, leader_start);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  if (!end.warn()) return;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kRound);
    if (!end.warn()) return;
  }
  end.kill();
}

// ---------------------------------------------------------------- a run's session

namespace {

enum : int { kIdle = 0, kEnding = 1, kEnded = 2 };

struct RunSessionObject {
  PyObject ob_base;
  pid_t sid;  // the script's process id, which leads the session
  int has_start;
  unsigned long long start;
  std::atomic<int> state;
};

PyTypeObject* g_session_type = nullptr;

RunSessionObject* as_run_session(py::handle value) {
  return Py_TYPE(value.ptr()) == g_session_type ? reinterpret_cast<RunSessionObject*>(value.ptr())
                                                : nullptr;
}

const unsigned long long* leader_start(RunSessionObject* s) {
  return s->has_start ? &s->start : nullptr;
}

void session_dealloc(PyObject* self) {
  auto* s = reinterpret_cast<RunSessionObject*>(self);
  s->state.~atomic();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot session_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(session_dealloc)},
    {0, nullptr},
};

PyType_Spec session_spec = {"quorvel_sdk.fast.processes.tessaloom._RunSession",
                            sizeof(RunSessionObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, session_slots};

// Waits, without the GIL, until another owner has ended the session.
void wait_ended(RunSessionObject* s) {
  while (s->state.load(std::memory_order_acquire) != kEnded) std::this_thread::sleep_for(kRound);
}

}  // namespace

py::object open_run_session(pid_t pid) {
  PyObject* obj = PyType_GenericAlloc(g_session_type, 0);
  if (obj == nullptr) throw py::error_already_set();
  auto* s = reinterpret_cast<RunSessionObject*>(obj);
  s->sid = pid;
  new (&s->state) std::atomic<int>(kIdle);
  py::object session = qv::steal(obj);
  // Taken before anyone has waited for the script: it has not been reaped, so its id still
  // names it.
  qv::ReleasedGil released;
  ProcStat st;
  if (read_proc_stat(pid, &st) > 0) {
    s->has_start = 1;
    s->start = st.start;
  }
  return session;
}

RunSession run_session_of(py::handle value) {
  RunSessionObject* s = as_run_session(value);
  if (s == nullptr) return {nullptr, 0, false};
  return {value.ptr(), s->sid, s->has_start != 0};
}

int script_ended(const RunSession& session, int pidfd) {
  auto* s = reinterpret_cast<RunSessionObject*>(session.object);
  if (pidfd >= 0) {
    pollfd fds = {pidfd, POLLIN, 0};
    int n;
    do {
      n = poll(&fds, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? 1 : 0;
  }
  if (!s->has_start) return 0;
  ProcStat st;
  const int found = read_proc_stat(s->sid, &st);
  if (found < 0) return 0;
  return found == 0 || st.start != s->start || ended_state(st.state) ? 1 : 0;
}

void finish_run_session(const RunSession& session, std::chrono::milliseconds grace) {
  auto* s = reinterpret_cast<RunSessionObject*>(session.object);
  int idle = kIdle;
  if (!s->state.compare_exchange_strong(idle, kEnding, std::memory_order_acq_rel)) {
    wait_ended(s);
    return;
  }
  end_session(s->sid, grace, leader_start(s));
  s->state.store(kEnded, std::memory_order_release);
}

namespace {

// Between native rounds: a signal's handler runs here, since no Python code runs in the
// loop to run it.
void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace

void finish_run_session_waiting(const RunSession& session, long long seconds) {
  auto* s = reinterpret_cast<RunSessionObject*>(session.object);
  int idle = kIdle;
  if (!s->state.compare_exchange_strong(idle, kEnding, std::memory_order_acq_rel)) {
    // Another owner is at it (the reader once the script has ended, or another thread's
    // terminate()): its bound holds, unless this caller is interrupted, which ends the rest
    // at once as an interrupted owner would. The owner then finds nothing left to wait for.
    qv::on_failure(
        [&] {
          while (s->state.load(std::memory_order_acquire) != kEnded) {
            {
              qv::ReleasedGil released;
              std::this_thread::sleep_for(kRound);
            }
            check_signals();
          }
        },
        [&] {
          if (!ours(s->sid)) return;
          qv::ReleasedGil released;
          SessionEnd(s->sid, leader_start(s)).kill();
        });
    return;
  }
  if (!ours(s->sid)) {
    s->state.store(kEnded, std::memory_order_release);
    return;
  }
  // The grace in steps the caller can interrupt; an interrupted caller ends the rest at once.
  SessionEnd end(s->sid, leader_start(s));
  const auto grace = std::chrono::seconds(std::clamp(seconds, 0LL, 1000000000LL));
  const auto deadline = std::chrono::steady_clock::now() + grace;
  qv::finally(
      [&] {
        bool left;
        {
          qv::ReleasedGil released;
          left = end.warn();
        }
        while (left && std::chrono::steady_clock::now() < deadline) {
          check_signals();
          qv::ReleasedGil released;
          std::this_thread::sleep_for(kRound);
          left = end.warn();
        }
      },
      [&] {
        qv::ReleasedGil released;
        end.kill();
        s->state.store(kEnded, std::memory_order_release);
      });
}

void load_session() {
  PyObject* type = PyType_FromSpec(&session_spec);
  if (type == nullptr) throw py::error_already_set();
  g_session_type = reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace tessaloom_mod
