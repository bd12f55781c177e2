// Script runner: a caller's script as a child process, either on a pseudo-terminal whose
// output a reader thread copies live to sys.stdout, or through an interactive IPython
// shell's process utilities; background runs hand back a QuorvelProcess handle.
//
// The runner, its reader and the handle wait on children, terminals and locks, and any of
// them may run on a daemon thread, which the interpreter ends at exit by unwinding its
// stack once it asks for the GIL again. Every call from this file into Python therefore
// goes through the core's parking call, and every native wait through its GIL guard: the
// thread is parked there, before the unwinding reaches a frame of this module, which
// would abort the process. The reader's per-chunk names are interned at load.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <quorvel/core.hpp>

namespace {

using namespace pybind11::literals;

constexpr Py_ssize_t kChunk = 1048576;
// How long a foreground child whose caller was interrupted gets to end on SIGTERM.
constexpr double kStopGrace = 1.0;
// Names tried for a default log before giving up, as many as mkstemp tries.
constexpr int kLogAttempts = 10000;

// Interned at load, immortal for the interpreter's lifetime.
// clang-format off
#define NAMES(name, named)                                                                  \
  name(sys) named(stdout_, "stdout") name(buffer) name(write) name(flush) name(wait)        \
  name(returncode) name(open) name(close) name(w) name(daemon)
// clang-format on
QV_NAME_TABLE(Names, NAMES);
#undef NAMES
Names names;

// Made at load, immortal likewise.
struct Constants {
  PyObject* setattr;  // builtins.setattr: `thread.daemon = value` through the parking call
  // Keyword names of the calls made with keywords.
  PyObject* kw_popen;
  PyObject* kw_popen_cwd;
  PyObject* kw_target;
  PyObject* kw_timeout;
  PyObject* kw_delete;
  PyObject* kw_run;
  PyObject* kw_run_cwd;
  PyObject* kw_handle;
} constants;

// ---------------------------------------------------------------- the output reader

struct ReaderObject {
  PyObject ob_base;
  int fd;  // master end of the terminal; -1 once closed
  int started;
  PyObject* process;
  PyObject* return_code_path;
  PyObject* daemon;
};

PyTypeObject* g_reader_type = nullptr;

void reader_close(ReaderObject* r) {
  if (r->fd >= 0) {
    close(r->fd);
    r->fd = -1;
  }
}

struct ClosedAtEnd {
  ReaderObject* reader;
  ~ClosedAtEnd() { reader_close(reader); }
};

// One chunk to the current sys.stdout: to its binary buffer when it has one, after the
// text layer has handed on what the host printed before (else those lines would follow
// the child's output whenever the stream is buffered), or else to the stream itself as
// bytes; then a flush.
void write_chunk(py::handle chunk) {
  py::object out = qv::get(qv::global(names.sys), names.stdout_);
  py::object buffer = qv::optional_attr(out, names.buffer);
  if (buffer) qv::blocking_call(qv::get(out, names.flush));
  qv::blocking_call(qv::get(buffer ? buffer : out, names.write), {chunk.ptr()});
  qv::blocking_call(qv::get(out, names.flush));
}

void copy_output(ReaderObject* r) {
  ClosedAtEnd closing{r};
  std::unique_ptr<char[]> buf(new char[kChunk]);
  const int fd = r->fd;
  while (fd >= 0) {
    ssize_t n;
    {
      qv::ReleasedGil released;
      do {
        n = read(fd, buf.get(), static_cast<size_t>(kChunk));
      } while (n < 0 && errno == EINTR);
    }
    // End of output, or the error Linux reports once every holder of the slave end has
    // closed it: both end the copying silently.
    if (n <= 0) return;
    py::object chunk = qv::steal(PyBytes_FromStringAndSize(buf.get(), n));
    try {
      write_chunk(chunk);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      return;
    }
  }
}

// Waits for the child, then writes its return code alone into the file; a failed write is
// the error reported, with the file closed all the same.
void record_return_code(ReaderObject* r) {
  qv::blocking_call(qv::get(r->process, names.wait));
  py::str text(qv::get(r->process, names.returncode));
  py::object file = qv::blocking_call(qv::global(names.open), {r->return_code_path, names.w});
  py::object close_file = qv::get(file, names.close);
  qv::finally([&] { qv::blocking_call(qv::get(file, names.write), {text.ptr()}); },
              [&] { qv::blocking_call(close_file); });
}

PyObject* reader_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* r = reinterpret_cast<ReaderObject*>(self);
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "output_reader() takes no arguments");
    return nullptr;
  }
  // One reader per terminal: a second one could read a descriptor number the first has
  // closed and the process has since reused.
  if (r->started) {
    PyErr_SetString(PyExc_RuntimeError, "output_reader can only run once");
    return nullptr;
  }
  r->started = 1;
  try {
    copy_output(r);
    if (qv::truth(r->daemon) && PyUnicode_Check(r->return_code_path) &&
        PyUnicode_GET_LENGTH(r->return_code_path) > 0) {
      record_return_code(r);
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    qv::set_error_from_current_exception();
    return nullptr;
  }
  Py_RETURN_NONE;
}

void reader_dealloc(PyObject* self) {
  auto* r = reinterpret_cast<ReaderObject*>(self);
  reader_close(r);
  Py_XDECREF(r->process);
  Py_XDECREF(r->return_code_path);
  Py_XDECREF(r->daemon);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* reader_name(PyObject*, void*) { return PyUnicode_FromString("output_reader"); }

PyGetSetDef reader_getset[] = {
    {"__name__", reader_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot reader_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(reader_call)},
    {Py_tp_getset, reinterpret_cast<void*>(reader_getset)},
    {0, nullptr},
};

PyType_Spec reader_spec = {"quorvel_sdk.fast.processes.tessaloom.output_reader",
                           sizeof(ReaderObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, reader_slots};

// Takes ownership of fd: the reader closes it when its copying ends, or when it is
// dropped without having run.
py::object make_reader(int fd, py::handle process, py::handle path, py::handle daemon) {
  PyObject* obj = PyType_GenericAlloc(g_reader_type, 0);
  if (obj == nullptr) {
    close(fd);
    throw py::error_already_set();
  }
  auto* r = reinterpret_cast<ReaderObject*>(obj);
  r->fd = fd;
  r->started = 0;
  r->process = Py_NewRef(process.ptr());
  r->return_code_path = Py_NewRef(path.ptr());
  r->daemon = Py_NewRef(daemon.ptr());
  return py::reinterpret_steal<py::object>(obj);
}

int fd_of(py::handle value) {
  int fd = py::cast<int>(value);
  return fd;
}

// ---------------------------------------------------------------- live-output runner

// SIGTERM, a moment to end, then SIGKILL; reaped either way.
void stop_child(py::handle process) {
  qv::blocking_call_method(process, "terminate");
  py::object grace = py::float_(kStopGrace);
  try {
    qv::blocking_call_method(process, "wait", {grace.ptr()}, constants.kw_timeout);
  } catch (py::error_already_set& e) {
    // Out of time, or interrupted once more while waiting: no more patience either way.
    const bool expired = e.matches(qv::global("subprocess").attr("TimeoutExpired"));
    {
      qv::Handling handling(e);
      qv::blocking_call_method(process, "kill");
      qv::blocking_call_method(process, "wait");
    }
    if (!expired) throw;
  }
}

py::object run_with_live_output(py::object command, py::object daemon, py::object env,
                                py::object cwd) {
  py::tuple ends = qv::blocking_call(qv::global("pty").attr("openpty"));
  const int master_fd = fd_of(ends[0]);
  const int slave_fd = fd_of(ends[1]);
  py::object process;
  py::object return_code_path = py::none();
  qv::on_failure(
      [&] {
        if (qv::truth(daemon)) {
          py::object named = qv::global("tempfile").attr("NamedTemporaryFile");
          py::object file = qv::blocking_call(named, {Py_False}, constants.kw_delete);
          return_code_path = file.attr("name");
          qv::blocking_call_method(file, "close");
        }
        if (PyUnicode_Check(command.ptr())) {
          command = qv::blocking_call(qv::global("shlex").attr("split"), {command.ptr()});
        }
        py::object popen = qv::global("subprocess").attr("Popen");
        py::object slave = py::int_(slave_fd);
        // The child starts in its working directory; the host's own never changes.
        if (cwd.is_none()) {
          process = qv::blocking_call(popen,
                                      {command.ptr(), slave.ptr(), slave.ptr(), Py_True, env.ptr()},
                                      constants.kw_popen);
        } else {
          process = qv::blocking_call(
              popen, {command.ptr(), slave.ptr(), slave.ptr(), Py_True, env.ptr(), cwd.ptr()},
              constants.kw_popen_cwd);
        }
      },
      [&] {
        // Nothing was started: neither end of the terminal is of use to anyone.
        close(master_fd);
        close(slave_fd);
      });
  close(slave_fd);

  py::object reader = make_reader(master_fd, process, return_code_path, daemon);
  // From here on the child runs: a caller that leaves by an error (Ctrl-C above all) takes
  // it down with it instead of leaving it orphaned, as subprocess.run does.
  py::object result;
  qv::on_failure(
      [&] {
        py::object reader_thread = qv::blocking_call(qv::global("threading").attr("Thread"),
                                                     {reader.ptr()}, constants.kw_target);
        qv::blocking_call(constants.setattr, {reader_thread.ptr(), names.daemon, daemon.ptr()});
        qv::blocking_call_method(reader_thread, "start");
        if (!qv::truth(daemon)) {
          qv::blocking_call_method(reader_thread, "join");
          qv::blocking_call(qv::get(process, names.wait));
          result = qv::get(process, names.returncode);
          return;
        }
        py::object pid = process.attr("pid");
        result = qv::blocking_call(
            qv::global("QuorvelProcess"),
            {process.ptr(), reader_thread.ptr(), return_code_path.ptr(), pid.ptr()},
            constants.kw_handle);
      },
      [&] { stop_child(process); });
  return result;
}
constexpr qv::Entry run_with_live_output_entry =
    qv::entry<&run_with_live_output>("run_with_live_output", [] {
      return qv::Params{qv::arg("command"), qv::arg("daemon", py::bool_(false)),
                        qv::arg("env", py::none()), qv::kwonly("cwd", py::none())};
    });

// ---------------------------------------------------------------- process handle

// A process-id probe's "exists" also holds for a zombie, which has ended and only waits
// for a parent to reap it; where nothing reaps orphans it would wait forever.
bool is_zombie(py::handle pid) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(pid.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  long long id = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (id == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow || id <= 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%lld/stat", id);
  char stat[512];
  ssize_t n;
  {
    qv::ReleasedGil released;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    n = fd < 0 ? -1 : read(fd, stat, sizeof stat - 1);
    if (fd >= 0) close(fd);
  }
  // No process file system: the probe's answer stands.
  if (n <= 0) return false;
  stat[n] = '\0';
  // "pid (name) S ...": the name may hold anything, so the state follows the last ')'.
  const char* close_paren = std::strrchr(stat, ')');
  if (close_paren == nullptr || close_paren[1] != ' ') return false;
  const char state = close_paren[2];
  return state == 'Z' || state == 'X';
}

// os.kill(pid, 0) says the process is there and not a zombie; an OSError means it is gone.
bool probe(py::handle pid) {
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
    if (probe(pid)) return py::bool_(true);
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

py::object process_terminate(py::object self, py::object timeout) {
  qv::require_int(timeout, "timeout");
  if (!qv::truth(qv::blocking_call_method(self, "is_running"))) return py::bool_(true);
  if (qv::truth(self.attr("ipython_mode"))) {
    py::object pid = self.attr("pid");
    py::object signal = qv::global("signal");
    // Only the process itself is signalled, never the processes it started.
    try {
      py::object sigterm = signal.attr("SIGTERM");
      qv::blocking_call(qv::global("os").attr("kill"), {pid.ptr(), sigterm.ptr()});
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      self.attr("_is_running") = py::bool_(false);
      return py::bool_(true);
    }
    int overflow = 0;
    long long rounds = PyLong_AsLongLongAndOverflow(timeout.ptr(), &overflow);
    if (overflow > 0) rounds = LLONG_MAX;
    for (long long i = 0; i < rounds; ++i) {
      sleep_seconds(py::int_(1));
      if (!probe(pid)) {
        self.attr("_is_running") = py::bool_(false);
        return py::bool_(true);
      }
    }
    try {
      py::object sigkill = signal.attr("SIGKILL");
      qv::blocking_call(qv::global("os").attr("kill"), {pid.ptr(), sigkill.ptr()});
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      return py::bool_(false);
    }
    self.attr("_is_running") = py::bool_(false);
    return py::bool_(true);
  }
  py::object process = self.attr("process");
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

// ---------------------------------------------------------------- script launch

py::object fs_path(py::handle path) {
  PyObject* raw = nullptr;
  if (PyUnicode_FSConverter(path.ptr(), &raw) == 0) throw py::error_already_set();
  return qv::steal(raw);
}

[[noreturn]] void raise_os_error(int err, py::handle path) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

// Fails as os.chdir(path) would, without changing the host's working directory: the child
// (or the shell) enters it, and a directory that cannot be entered is reported before
// anything starts.
void require_directory(py::handle path) {
  py::object raw = fs_path(path);
  const char* c_path = PyBytes_AS_STRING(raw.ptr());
  int err = 0;
  {
    qv::ReleasedGil released;
    struct stat st;
    if (stat(c_path, &st) != 0) {
      err = errno;
    } else if (!S_ISDIR(st.st_mode)) {
      err = ENOTDIR;
    } else if (faccessat(AT_FDCWD, c_path, X_OK, AT_EACCESS) != 0) {
      err = errno;
    }
  }
  if (err != 0) raise_os_error(err, path);
}

// "/tmp/<script>_<seconds>.log", or the same with "_1", "_2", ... before ".log" when that
// name is taken. Creating the file exclusively reserves its name, so two runs started in the
// same second, by this process or another, never write to one log.
py::object reserve_default_log(py::handle script_path) {
  py::object basename =
      qv::blocking_call(qv::global("os").attr("path").attr("basename"), {script_path.ptr()});
  py::object now = qv::blocking_call(qv::global("time").attr("time"));
  py::object seconds = qv::blocking_call(qv::global("int"), {now.ptr()});
  py::str stem(py::str("/tmp/") + py::str(basename) + py::str("_") + py::str(seconds));
  for (int attempt = 0;; ++attempt) {
    py::str name(attempt == 0 ? stem + py::str(".log")
                              : stem + py::str("_") + py::str(py::int_(attempt)) + py::str(".log"));
    py::object raw = fs_path(name);
    const char* c_name = PyBytes_AS_STRING(raw.ptr());
    int fd;
    int err;
    {
      qv::ReleasedGil released;
      fd = open(c_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      err = errno;
      if (fd >= 0) close(fd);
    }
    if (fd >= 0) return name;
    if (err != EEXIST || attempt + 1 == kLogAttempts) raise_os_error(err, name);
  }
}

// The shell enters the working directory itself: `cd -P` resolves the path as the kernel
// does for a child elsewhere, and a relative path is given as "./path" so that no CDPATH
// search applies to it.
py::object in_directory(py::handle command_text, py::handle working_dir) {
  if (working_dir.is_none()) return py::reinterpret_borrow<py::object>(command_text);
  py::object dir = py::reinterpret_borrow<py::object>(working_dir);
  if (PyUnicode_READ_CHAR(dir.ptr(), 0) != '/') dir = py::str("./") + dir;
  py::object quoted = qv::blocking_call(qv::global("shlex").attr("quote"), {dir.ptr()});
  return py::str("cd -P -- ") + quoted + py::str(" || exit; ") + command_text;
}

py::object launch(py::object script_path, py::object command_list, py::object command_str,
                  py::object environment, py::object daemon, py::object log_file,
                  py::object working_dir) {
  py::object shell = py::none();
  try {
    py::object get_ipython = qv::import_from("IPython", "get_ipython");
    shell = qv::blocking_call(get_ipython);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    shell = py::none();
  }

  if (shell.is_none()) {
    py::object runner = qv::global("run_with_live_output");
    if (working_dir.is_none()) {
      return qv::blocking_call(runner, {command_list.ptr(), daemon.ptr(), environment.ptr()},
                               constants.kw_run);
    }
    return qv::blocking_call(
        runner, {command_list.ptr(), daemon.ptr(), environment.ptr(), working_dir.ptr()},
        constants.kw_run_cwd);
  }

  // The shell's own `system` and `getoutput` would expand {expressions} and $names in the
  // command text, quoted or not, running outside text as code in the shell's namespace.
  // IPython's process utilities run the same text through the system shell unexpanded.
  if (!qv::truth(daemon)) {
    qv::print(py::str("Detected IPython/Colab environment. Running command: ") + command_str);
    py::object system = qv::import_from("IPython.utils.process", "system");
    py::object text = in_directory(command_str, working_dir);
    qv::blocking_call(system, {text.ptr()});
    return py::int_(0);
  }

  qv::print(
      py::str("Detected IPython/Colab environment with daemon=True. Using background execution."));
  py::object log_path = PyUnicode_Check(log_file.ptr()) && qv::truth(log_file)
                            ? log_file
                            : reserve_default_log(script_path);
  // The log path is quoted like every command item, so no file name can change what the
  // shell runs.
  py::object quoted_log = qv::blocking_call(qv::global("shlex").attr("quote"), {log_path.ptr()});
  py::object bg_command =
      py::str("nohup ") + command_str + py::str(" > ") + quoted_log + py::str(" 2>&1 & echo $!");
  py::object getoutput = qv::import_from("IPython.utils.process", "getoutput");
  py::object text = in_directory(bg_command, working_dir);
  py::object pid_output =
      qv::blocking_call_method(qv::blocking_call(getoutput, {text.ptr()}), "splitlines");
  py::object handle_type = qv::global("QuorvelProcess");
  py::object pid;
  try {
    py::object last = qv::item(pid_output, py::int_(-1));
    py::object stripped = qv::blocking_call_method(last, "strip");
    pid = qv::blocking_call(qv::global("int"), {stripped.ptr()});
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_IndexError) && !e.matches(PyExc_ValueError)) throw;
    qv::print(py::str("Warning: Could not determine PID of daemon process (log: ") + log_path +
              py::str(")"));
    return handle_type("process"_a = py::none(), "log_file"_a = log_path, "ipython_mode"_a = true);
  }
  qv::print(py::str("Started daemon process with PID: ") + py::str(pid) + py::str(" (log: ") +
            log_path + py::str(")"));
  return handle_type("process"_a = py::none(), "log_file"_a = log_path, "pid"_a = pid,
                     "ipython_mode"_a = true);
}

py::object run_script(py::object script_path, py::object args, py::object script_args,
                      py::object python_executable, py::object env_vars, py::object daemon,
                      py::object working_dir, py::object log_file) {
  qv::require_str(script_path, "script_path");
  qv::require_dict(args, "args", true);
  qv::require_list(script_args, "script_args", true);
  qv::require_str(python_executable, "python_executable");
  qv::require_dict(env_vars, "env_vars", true);
  qv::require_str(working_dir, "working_dir", true);
  qv::require_str(log_file, "log_file", true);

  py::object os = qv::global("os");
  if (!qv::truth(qv::blocking_call(os.attr("path").attr("exists"), {script_path.ptr()}))) {
    qv::raise(PyExc_FileNotFoundError, py::str("Script not found: ") + script_path);
  }

  py::list command_list;
  command_list.append(python_executable);
  command_list.append(script_path);
  if (!args.is_none()) {
    py::object text = qv::blocking_call(qv::global("json").attr("dumps"), {args.ptr()});
    command_list.append(py::str("--args"));
    command_list.append(text);
  }
  if (!script_args.is_none() && qv::truth(script_args)) {
    for (py::handle item : script_args) command_list.append(item);
  }

  py::object environment = qv::blocking_call_method(os.attr("environ"), "copy");
  if (!env_vars.is_none() && qv::truth(env_vars)) {
    qv::blocking_call_method(environment, "update", {env_vars.ptr()});
  }

  py::object quote = qv::global("shlex").attr("quote");
  py::list quoted;
  for (py::handle item : command_list) quoted.append(qv::blocking_call(quote, {item.ptr()}));
  py::object command_str = py::str(" ").attr("join")(quoted);

  // The child alone enters the working directory (the host's is shared by all its threads),
  // but one that cannot be entered fails here, before anything starts.
  py::object cwd = py::none();
  if (!working_dir.is_none() && qv::truth(working_dir)) {
    require_directory(working_dir);
    cwd = working_dir;
  }
  return launch(script_path, command_list, command_str, environment, daemon, log_file, cwd);
}
constexpr qv::Entry run_script_entry = qv::entry_annotated<&run_script>(
    "run_script",
    [] {
      return qv::Params{qv::arg("script_path").ann("str"),
                        qv::arg("args", py::none()).ann("Optional[Dict[str, Any]]"),
                        qv::arg("script_args", py::none()).ann("Optional[List[str]]"),
                        qv::arg("python_executable", py::str("python")).ann("str"),
                        qv::arg("env_vars", py::none()).ann("Optional[Dict[str, str]]"),
                        qv::arg("daemon", py::bool_(false)).ann("bool"),
                        qv::arg("working_dir", py::none()).ann("Optional[str]"),
                        qv::arg("log_file", py::none()).ann("Optional[str]")};
    },
    "Union[int, QuorvelProcess]");

// ---------------------------------------------------------------- demonstration

void main_program() {
  py::module_ m = qv::this_module();
  py::object run = qv::global("run_script");
  qv::print(py::str("Running simple script synchronously..."));
  py::dict demo_args;
  demo_args["param1"] = py::str("value1");
  demo_args["param2"] = py::int_(42);
  demo_args["verbose"] = py::bool_(true);
  py::list demo_script_args;
  for (const char* item : {"--verbose", "--output", "results.txt"}) {
    demo_script_args.append(py::str(item));
  }
  m.attr("exit_code") = run("script_path"_a = "path/to/your/script.py", "args"_a = demo_args,
                            "script_args"_a = demo_script_args, "daemon"_a = false);
  qv::print(py::str("Script exited with code: ") + py::str(m.attr("exit_code")));

  qv::print(py::str("\nRunning script as daemon..."));
  py::dict long_args;
  long_args["config_file"] = py::str("config.json");
  py::dict env_vars;
  env_vars["DEBUG"] = py::str("1");
  run = qv::global("run_script");
  m.attr("process") = run("script_path"_a = "path/to/long_running_script.py", "args"_a = long_args,
                          "env_vars"_a = env_vars, "daemon"_a = true,
                          "working_dir"_a = "/path/to/working/directory");
  py::object process = m.attr("process");
  qv::print(py::str("Daemon process info: ") + py::str(process));

  qv::print(py::str("\nWaiting for 3 seconds to check status..."));
  sleep_seconds(py::int_(3));
  qv::print(py::str("Is process still running? ") +
            py::str(qv::blocking_call_method(process, "is_running")));

  qv::print(py::str("\nTerminating process..."));
  qv::blocking_call_method(process, "terminate");
  qv::print(py::str("Process terminated. Final status: ") + py::str(process));
}
constexpr qv::Entry main_entry = qv::entry<&main_program>("_main");

// ---------------------------------------------------------------- module load

void load_state(py::module_ m) {
  for (const char* name : {"os", "pty", "subprocess", "sys", "json", "shlex", "threading", "time",
                           "tempfile", "signal"}) {
    m.attr(name) = py::module_::import(name);
  }
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"Dict", "List", "Union", "Optional", "Callable", "Any"}) {
    m.attr(name) = typing.attr(name);
  }
  names.load();
  Constants& c = constants;
  py::object setattr = py::module_::import("builtins").attr("setattr");
  c.setattr = setattr.release().ptr();
  c.kw_popen = qv::keyword_names({"stdout", "stderr", "text", "env"});
  c.kw_popen_cwd = qv::keyword_names({"stdout", "stderr", "text", "env", "cwd"});
  c.kw_target = qv::keyword_names({"target"});
  c.kw_timeout = qv::keyword_names({"timeout"});
  c.kw_delete = qv::keyword_names({"delete"});
  c.kw_run = qv::keyword_names({"daemon", "env"});
  c.kw_run_cwd = qv::keyword_names({"daemon", "env", "cwd"});
  c.kw_handle = qv::keyword_names({"process", "thread", "return_code_path", "pid"});
  PyObject* reader_type = PyType_FromSpec(&reader_spec);
  if (reader_type == nullptr) throw py::error_already_set();
  g_reader_type = reinterpret_cast<PyTypeObject*>(reader_type);
}

}  // namespace

PYBIND11_MODULE(tessaloom, m) {
  qv::bind_module(m);
  load_state(m);
  qv::ClassBuilder(m, "QuorvelProcess", py::make_tuple())
      .def(process_init_entry)
      .def(process_is_running_entry)
      .def(process_get_return_code_entry)
      .def(process_terminate_entry)
      .def(process_wait_entry)
      .def(process_str_entry)
      .def(process_repr_entry)
      .finish();
  qv::def(m, {run_with_live_output_entry, run_script_entry, main_entry});
}
