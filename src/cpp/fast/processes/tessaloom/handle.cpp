// The process handle, QuorvelProcess. In child mode it works through the host's
// child-process object. In shell mode the host is not the run's parent, so the handle holds
// the process itself from the moment the run is known: a pidfd where the system has one,
// else the start time that /proc gives the process. A run that has ended is never taken
// for the process that later gets its id, and is never signalled.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "tessaloom.hpp"

namespace tessaloom_mod {
namespace {

// ---------------------------------------------------------------- the held process

// What a shell-mode handle knows of its process: a pidfd, or the start time of the
// process that had the id when the handle took it, or, with neither, the id alone.
struct ProcessRefObject {
  PyObject ob_base;
  long long pid;
  int pidfd;  // -1 without one
  int has_start;
  unsigned long long start;
  int gone;  // the id named no process when the handle took it
};

PyTypeObject* g_ref_type = nullptr;

int sys_pidfd_send_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

// The state letter and start time of a process: 0 when there is none, -1 when /proc cannot
// tell.
int read_stat(long long pid, char* state, unsigned long long* start) {
  ProcStat st;
  const int found = read_proc_stat(pid, &st);
  if (found > 0) {
    *state = st.state;
    *start = st.start;
  }
  return found;
}

// Takes hold of the process that has the id now.
py::object hold(long long pid) {
  PyObject* obj = PyType_GenericAlloc(g_ref_type, 0);
  if (obj == nullptr) throw py::error_already_set();
  auto* ref = reinterpret_cast<ProcessRefObject*>(obj);
  ref->pid = pid;
  ref->pidfd = -1;
  if (pid <= 0) {
    ref->gone = 1;  // 0 and negative ids name groups, never one process
  } else {
    qv::ReleasedGil released;
    ref->pidfd = pidfd_open_of(pid);
    if (ref->pidfd < 0) {
      if (errno == ESRCH) {
        ref->gone = 1;
      } else {
        char state = 0;
        const int found = read_stat(pid, &state, &ref->start);
        ref->gone = found == 0 || (found > 0 && ended_state(state));
        ref->has_start = found > 0;
      }
    }
  }
  return qv::steal(obj);
}

// Whether the held process has ended; null without a way to tell (the id alone).
int ref_ended(ProcessRefObject* ref) {
  if (ref->gone) return 1;
  qv::ReleasedGil released;
  if (ref->pidfd >= 0) {
    // Readable once the process has ended, whether it was reaped or not.
    pollfd fds = {ref->pidfd, POLLIN, 0};
    int n;
    do {
      n = poll(&fds, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? 1 : 0;
  }
  if (!ref->has_start) return -1;
  char state = 0;
  unsigned long long start = 0;
  const int found = read_stat(ref->pid, &state, &start);
  if (found < 0) return -1;
  return found == 0 || start != ref->start || ended_state(state) ? 1 : 0;
}

void ref_dealloc(PyObject* self) {
  auto* ref = reinterpret_cast<ProcessRefObject*>(self);
  if (ref->pidfd >= 0) close(ref->pidfd);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot ref_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(ref_dealloc)},
    {0, nullptr},
};

PyType_Spec ref_spec = {"quorvel_sdk.fast.processes.tessaloom._HeldProcess",
                        sizeof(ProcessRefObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, ref_slots};

// The held process of a shell-mode handle for its current `pid`: the one taken when the
// handle was made, or, when a caller has since set another id, that id's process now. Null
// for a `pid` that is no integer: such a value goes to os.kill as it is, which reports it.
ProcessRefObject* held(py::handle self, py::handle pid) {
  if (!PyLong_Check(pid.ptr())) return nullptr;
  int overflow = 0;
  const long long id = PyLong_AsLongLongAndOverflow(pid.ptr(), &overflow);
  if (id == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) return nullptr;
  py::object ref = qv::optional_attr(self, "_held_process");
  if (!ref || Py_TYPE(ref.ptr()) != g_ref_type ||
      reinterpret_cast<ProcessRefObject*>(ref.ptr())->pid != id) {
    ref = hold(id);
    self.attr("_held_process") = ref;
  }
  return reinterpret_cast<ProcessRefObject*>(ref.ptr());  // the handle keeps it alive
}

// A process-id probe's "exists" also holds for a zombie, which has ended and only waits
// for a parent to reap it; where nothing reaps orphans it would wait forever.
bool is_zombie(py::handle pid) {
  py::object index = qv::steal(PyNumber_Index(pid.ptr()));
  int overflow = 0;
  long long id = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (id == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow || id <= 0) return false;
  char state = 0;
  unsigned long long start = 0;
  int found;
  {
    qv::ReleasedGil released;
    found = read_stat(id, &state, &start);
  }
  return found > 0 && ended_state(state);
}

// Whether the handle's process still runs: through the held process, or, for an id that
// cannot be held, os.kill(pid, 0) and /proc as far as they tell.
bool alive(py::handle self, py::handle pid) {
  ProcessRefObject* ref = held(self, pid);
  if (ref != nullptr) {
    const int ended = ref_ended(ref);
    if (ended >= 0) return ended == 0;
  }
  py::object kill = qv::global("os").attr("kill");
  py::object zero = py::int_(0);
  try {
    qv::blocking_call(kill, {pid.ptr(), zero.ptr()});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return false;
  }
  return !is_zombie(pid);
}

// Sends sig to the handle's process as os.kill would, raising its OSError when the process
// is gone; a held process that has ended is never signalled.
void send_signal(py::handle self, py::handle pid, const char* name) {
  py::object sig = qv::global("signal").attr(name);
  ProcessRefObject* ref = held(self, pid);
  if (ref != nullptr) {
    const int ended = ref_ended(ref);
    if (ended > 0) raise_os_error(ESRCH, py::none());
    if (ref->pidfd >= 0 || ended == 0) {
      const int number = py::cast<int>(sig);
      int err = 0;
      {
        qv::ReleasedGil released;
        const int rc = ref->pidfd >= 0 ? sys_pidfd_send_signal(ref->pidfd, number)
                                       : kill(static_cast<pid_t>(ref->pid), number);
        if (rc != 0) err = errno;
      }
      if (err != 0) raise_os_error(err, py::none());
      return;
    }
  }
  qv::blocking_call(qv::global("os").attr("kill"), {pid.ptr(), sig.ptr()});
}

}  // namespace

// ---------------------------------------------------------------- QuorvelProcess

void process_init(py::object self, py::object process, py::object thread,
                  py::object return_code_path, py::object log_file, py::object pid,
                  py::object ipython_mode) {
  self.attr("process") = process;
  self.attr("thread") = thread;
  self.attr("return_code_path") = return_code_path;
  self.attr("log_file") = log_file;
  self.attr("pid") = pid;
  self.attr("ipython_mode") = ipython_mode;
  self.attr("_is_running") = py::bool_(true);
  // Held at once: a process id alone would name whoever has it later.
  if (qv::truth(ipython_mode) && !pid.is_none()) held(self, pid);
}
constexpr qv::Entry process_init_entry = qv::entry<&process_init>("__init__", [] {
  return qv::Params{qv::arg("process", py::none()),
                    qv::arg("thread", py::none()),
                    qv::arg("return_code_path", py::none()),
                    qv::arg("log_file", py::none()),
                    qv::arg("pid", py::none()),
                    qv::arg("ipython_mode", py::bool_(false))};
});

py::object process_is_running(py::object self) {
  if (!qv::truth(self.attr("_is_running"))) return py::bool_(false);
  if (qv::truth(self.attr("ipython_mode"))) {
    py::object pid = self.attr("pid");
    if (pid.is_none()) return py::bool_(false);
    if (alive(self, pid)) return py::bool_(true);
    self.attr("_is_running") = py::bool_(false);
    return py::bool_(false);
  }
  py::object process = self.attr("process");
  if (process.is_none()) return py::bool_(false);
  if (qv::blocking_call_method(process, "poll").is_none()) return py::bool_(true);
  self.attr("_is_running") = py::bool_(false);
  return py::bool_(false);
}
constexpr qv::Entry process_is_running_entry = qv::entry<&process_is_running>("is_running");

namespace {
py::object read_return_code_file(py::object path) {
  try {
    return qv::with_open(path, [](py::object stream) {
      py::object text = qv::blocking_call_method(qv::blocking_call_method(stream, "read"), "strip");
      return qv::blocking_call(qv::global("int"), {text.ptr()});
    });
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_FileNotFoundError)) return py::none();
    throw;
  }
}
}  // namespace

py::object process_get_return_code(py::object self) {
  if (qv::truth(qv::blocking_call_method(self, "is_running"))) return py::none();
  if (qv::truth(self.attr("ipython_mode"))) return py::none();
  py::object process = self.attr("process");
  if (!process.is_none()) return process.attr("returncode");
  py::object path = self.attr("return_code_path");
  if (qv::truth(path)) {
    py::object exists = qv::global("os").attr("path").attr("exists");
    if (qv::truth(exists(path))) return read_return_code_file(path);
  }
  return py::none();
}
constexpr qv::Entry process_get_return_code_entry =
    qv::entry<&process_get_return_code>("get_return_code");

void sleep_seconds(py::object seconds) {
  qv::blocking_call(qv::global("time").attr("sleep"), {seconds.ptr()});
}

namespace {

// The session of the run that made this handle, while the handle still holds that run's
// script; none for a handle made for another child.
RunSession session_of(py::handle self, py::handle process) {
  py::object session = qv::optional_attr(self, "_session");
  if (!session || process.is_none()) return run_session_of(py::none());
  const RunSession run = run_session_of(session);
  if (run.object == nullptr) return run;
  py::object pid = process.attr("pid");
  if (!PyLong_Check(pid.ptr()) || PyLong_AsLongLong(pid.ptr()) != run.sid) {
    PyErr_Clear();
    return run_session_of(py::none());
  }
  return run;
}

long long seconds_of(py::handle timeout) {
  int overflow = 0;
  const long long seconds = PyLong_AsLongLongAndOverflow(timeout.ptr(), &overflow);
  if (overflow != 0) return overflow > 0 ? LLONG_MAX : 0;
  return seconds;
}

}  // namespace

py::object process_terminate(py::object self, py::object timeout) {
  qv::require_int(timeout, "timeout");
  if (!qv::truth(qv::blocking_call_method(self, "is_running"))) {
    // The script has ended; its helpers go now, those that still hold its terminal too
    // (the reader ends the rest only once the terminal has closed).
    if (!qv::truth(self.attr("ipython_mode"))) {
      py::object process = self.attr("process");
      const RunSession session = session_of(self, process);
      if (session.object != nullptr) finish_run_session_waiting(session, seconds_of(timeout));
    }
    return py::bool_(true);
  }
  if (qv::truth(self.attr("ipython_mode"))) {
    py::object pid = self.attr("pid");
    // Only the process itself is signalled, never the processes it started.
    try {
      send_signal(self, pid, "SIGTERM");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      self.attr("_is_running") = py::bool_(false);
      return py::bool_(true);
    }
    const long long rounds = seconds_of(timeout);
    for (long long i = 0; i < rounds; ++i) {
      sleep_seconds(py::int_(1));
      if (!alive(self, pid)) {
        self.attr("_is_running") = py::bool_(false);
        return py::bool_(true);
      }
    }
    try {
      send_signal(self, pid, "SIGKILL");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      return py::bool_(false);
    }
    self.attr("_is_running") = py::bool_(false);
    return py::bool_(true);
  }
  py::object process = self.attr("process");
  const RunSession session = session_of(self, process);
  if (session.object != nullptr) {
    // The run's whole session, as an interrupted run is ended; the script is reaped last.
    finish_run_session_waiting(session, seconds_of(timeout));
    qv::blocking_call_method(process, "wait");
    self.attr("_is_running") = py::bool_(false);
    return py::bool_(true);
  }
  qv::blocking_call_method(process, "terminate");
  try {
    qv::blocking_call_method(process, "wait", {timeout.ptr()}, constants.kw_timeout);
  } catch (py::error_already_set& e) {
    py::object expired = qv::global("subprocess").attr("TimeoutExpired");
    if (!e.matches(expired)) throw;
    qv::blocking_call_method(process, "kill");
    qv::blocking_call_method(process, "wait");
  }
  self.attr("_is_running") = py::bool_(false);
  return py::bool_(true);
}
constexpr qv::Entry process_terminate_entry = qv::entry<&process_terminate>(
    "terminate", [] { return qv::Params{qv::arg("timeout", py::int_(5))}; });

py::object process_wait(py::object self, py::object timeout) {
  qv::require_type(timeout, "timeout", &PyFloat_Type, "float", true);
  if (qv::truth(self.attr("ipython_mode"))) {
    py::object half = py::float_(0.5);
    if (timeout.is_none()) {
      while (qv::truth(qv::blocking_call_method(self, "is_running"))) sleep_seconds(half);
      return qv::blocking_call_method(self, "get_return_code");
    }
    py::object clock = qv::global("time").attr("time");
    py::object end_time = qv::blocking_call(clock) + timeout;
    while (true) {
      py::object now = qv::blocking_call(clock);
      if (!(now < end_time)) break;
      if (!qv::truth(qv::blocking_call_method(self, "is_running")))
        return qv::blocking_call_method(self, "get_return_code");
      sleep_seconds(half);
    }
    return py::none();
  }
  py::object process = self.attr("process");
  if (process.is_none()) return qv::blocking_call_method(self, "get_return_code");
  try {
    qv::blocking_call_method(process, "wait", {timeout.ptr()}, constants.kw_timeout);
  } catch (py::error_already_set& e) {
    py::object expired = qv::global("subprocess").attr("TimeoutExpired");
    if (!e.matches(expired)) throw;
    return py::none();
  }
  self.attr("_is_running") = py::bool_(false);
  return process.attr("returncode");
}
constexpr qv::Entry process_wait_entry =
    qv::entry<&process_wait>("wait", [] { return qv::Params{qv::arg("timeout", py::none())}; });

py::object process_str(py::object self) {
  py::str status(qv::truth(qv::blocking_call_method(self, "is_running")) ? "running" : "completed");
  if (!qv::truth(qv::blocking_call_method(self, "is_running"))) {
    status = py::str(status + py::str(" (return code: ") +
                     py::str(qv::blocking_call_method(self, "get_return_code")) + py::str(")"));
  }
  py::object pid = self.attr("pid");
  return py::str("QuorvelProcess(pid=") + py::str(pid) + py::str(", status=") + status +
         py::str(")");
}
constexpr qv::Entry process_str_entry = qv::entry<&process_str>("__str__");

py::object process_repr(py::object self) { return qv::blocking_call_method(self, "__str__"); }
constexpr qv::Entry process_repr_entry = qv::entry<&process_repr>("__repr__");

void load_handle(py::module_) {
  PyObject* ref_type = PyType_FromSpec(&ref_spec);
  if (ref_type == nullptr) throw py::error_already_set();
  g_ref_type = reinterpret_cast<PyTypeObject*>(ref_type);
}

}  // namespace tessaloom_mod
