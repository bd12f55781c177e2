// Script runner: a caller's script as a child process, either on a pseudo-terminal whose
// output a reader thread copies live to sys.stdout, or through an interactive IPython
// shell's own command execution; background runs hand back a QuorvelProcess handle.
//
// The reader is a small native callable rather than an entry point of the shared binder:
// when the host finalises while a background child still writes, CPython ends a daemon
// thread that wakes up by unwinding its stack (pthread_exit). That unwinding must meet no
// catch-all handler and no C++ destructor touching Python objects without the GIL, so the
// reader is written in plain C API style with no RAII state alive across its blocking
// calls.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <quorvel/core.hpp>

namespace {

using namespace pybind11::literals;

constexpr Py_ssize_t kChunk = 1048576;

// Interned at load, immortal for the interpreter's lifetime.
PyObject* s_sys = nullptr;
PyObject* s_stdout = nullptr;
PyObject* s_buffer = nullptr;
PyObject* s_write = nullptr;
PyObject* s_flush = nullptr;
PyObject* s_wait = nullptr;
PyObject* s_returncode = nullptr;
PyObject* s_open = nullptr;
PyObject* s_close = nullptr;
PyObject* s_w = nullptr;
PyObject* g_module_dict = nullptr;  // owned, as long as the interpreter
PyObject* g_builtins_dict = nullptr;

// ---------------------------------------------------------------- the output reader

// A module-level name as the module's Python code would see it: its namespace, then the
// builtins module. Borrowed result; null with NameError set when missing.
PyObject* lookup_name(PyObject* name) {
  PyObject* value = PyDict_GetItemWithError(g_module_dict, name);
  if (value == nullptr && !PyErr_Occurred()) {
    value = PyDict_GetItemWithError(g_builtins_dict, name);
  }
  if (value == nullptr && !PyErr_Occurred()) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  }
  return value;
}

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

// One chunk to the current sys.stdout: its binary buffer when it has one, else the stream
// itself, then a flush. 0, or -1 with the error set.
int write_chunk(PyObject* chunk) {
  PyObject* sys = lookup_name(s_sys);
  if (sys == nullptr) return -1;
  PyObject* out = PyObject_GetAttr(sys, s_stdout);
  if (out == nullptr) return -1;
  PyObject* target = PyObject_GetAttr(out, s_buffer);
  if (target == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      Py_DECREF(out);
      return -1;
    }
    PyErr_Clear();
    target = Py_NewRef(out);
  }
  PyObject* written = PyObject_CallMethodOneArg(target, s_write, chunk);
  Py_DECREF(target);
  if (written == nullptr) {
    Py_DECREF(out);
    return -1;
  }
  Py_DECREF(written);
  PyObject* flushed = PyObject_CallMethodNoArgs(out, s_flush);
  Py_DECREF(out);
  if (flushed == nullptr) return -1;
  Py_DECREF(flushed);
  return 0;
}

// Waits for the child, then writes its return code alone into the file, closing the file
// whatever the write does. 0, or -1 with the error set.
int record_return_code(ReaderObject* r) {
  PyObject* waited = PyObject_CallMethodNoArgs(r->process, s_wait);
  if (waited == nullptr) return -1;
  Py_DECREF(waited);
  PyObject* code = PyObject_GetAttr(r->process, s_returncode);
  if (code == nullptr) return -1;
  PyObject* text = PyObject_Str(code);
  Py_DECREF(code);
  if (text == nullptr) return -1;
  PyObject* open = lookup_name(s_open);
  PyObject* file = open == nullptr
                       ? nullptr
                       : PyObject_CallFunctionObjArgs(open, r->return_code_path, s_w, nullptr);
  if (file == nullptr) {
    Py_DECREF(text);
    return -1;
  }
  PyObject* written = PyObject_CallMethodOneArg(file, s_write, text);
  Py_DECREF(text);
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  if (written == nullptr) PyErr_Fetch(&type, &value, &trace);
  Py_XDECREF(written);
  PyObject* closed = PyObject_CallMethodNoArgs(file, s_close);
  Py_DECREF(file);
  if (type != nullptr) {
    // The write's error is the one to report, as a with block would.
    Py_XDECREF(closed);
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
    return -1;
  }
  if (closed == nullptr) return -1;
  Py_DECREF(closed);
  return 0;
}

// The reader thread's body. Keep it free of C++ objects with destructors: see the top of
// this file.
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
  char* buf = static_cast<char*>(PyMem_RawMalloc(kChunk));
  if (buf == nullptr) return PyErr_NoMemory();
  const int fd = r->fd;
  int failed = 0;
  while (fd >= 0) {
    ssize_t n;
    Py_BEGIN_ALLOW_THREADS;
    do {
      n = read(fd, buf, static_cast<size_t>(kChunk));
    } while (n < 0 && errno == EINTR);
    Py_END_ALLOW_THREADS;
    // End of output, or the error Linux reports once every holder of the slave end has
    // closed it: both end the copying silently.
    if (n <= 0) break;
    PyObject* chunk = PyBytes_FromStringAndSize(buf, n);
    if (chunk == nullptr || write_chunk(chunk) < 0) {
      Py_XDECREF(chunk);
      if (PyErr_ExceptionMatches(PyExc_OSError)) {
        PyErr_Clear();
        break;
      }
      failed = 1;
      break;
    }
    Py_DECREF(chunk);
  }
  PyMem_RawFree(buf);
  reader_close(r);
  if (failed) return nullptr;
  int background = PyObject_IsTrue(r->daemon);
  if (background < 0) return nullptr;
  if (background && PyUnicode_Check(r->return_code_path) &&
      PyUnicode_GET_LENGTH(r->return_code_path) > 0) {
    if (record_return_code(r) < 0) return nullptr;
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

// Takes ownership of fd.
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

py::object run_with_live_output(py::object command, py::object daemon, py::object env) {
  py::object openpty = qv::global("pty").attr("openpty");
  py::tuple ends = openpty();
  const int master_fd = fd_of(ends[0]);
  const int slave_fd = fd_of(ends[1]);
  py::object process;
  py::object return_code_path = py::none();
  try {
    if (qv::truth(daemon)) {
      py::object named = qv::global("tempfile").attr("NamedTemporaryFile");
      py::object file = named("delete"_a = false);
      return_code_path = file.attr("name");
      py::object close_file = file.attr("close");
      close_file();
    }
    if (PyUnicode_Check(command.ptr())) {
      py::object split = qv::global("shlex").attr("split");
      command = split(command);
    }
    py::object popen = qv::global("subprocess").attr("Popen");
    process = popen(command, "stdout"_a = slave_fd, "stderr"_a = slave_fd, "text"_a = true,
                    "env"_a = env);
  } catch (...) {
    // Nothing was started: neither end of the terminal is of use to anyone.
    close(master_fd);
    close(slave_fd);
    throw;
  }
  close(slave_fd);

  py::object reader = make_reader(master_fd, process, return_code_path, daemon);
  py::object thread_type = qv::global("threading").attr("Thread");
  py::object reader_thread;
  try {
    reader_thread = thread_type("target"_a = reader);
    reader_thread.attr("daemon") = daemon;
    py::object start = reader_thread.attr("start");
    start();
  } catch (...) {
    // The thread never ran, so the master end is still ours to close.
    reader_close(reinterpret_cast<ReaderObject*>(reader.ptr()));
    throw;
  }
  reader = py::object();

  if (!qv::truth(daemon)) {
    py::object join = reader_thread.attr("join");
    join();
    py::object wait = process.attr("wait");
    wait();
    return process.attr("returncode");
  }
  py::object handle = qv::global("QuorvelProcess");
  return handle("process"_a = process, "thread"_a = reader_thread,
                "return_code_path"_a = return_code_path, "pid"_a = process.attr("pid"));
}

// ---------------------------------------------------------------- process handle

py::object call0(py::handle obj, const char* name) {
  py::object method = obj.attr(name);
  return method();
}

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
  try {
    kill(pid, 0);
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
  if (call0(process, "poll").is_none()) return py::bool_(true);
  self.attr("_is_running") = py::bool_(false);
  return py::bool_(false);
}

py::object read_return_code_file(py::object path) {
  try {
    return qv::with_open(path, [](py::object stream) {
      py::object text = call0(call0(stream, "read"), "strip");
      py::object as_int = qv::global("int");
      return as_int(text);
    });
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_FileNotFoundError)) return py::none();
    throw;
  }
}

py::object process_get_return_code(py::object self) {
  if (qv::truth(call0(self, "is_running"))) return py::none();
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

void sleep_seconds(py::object seconds) {
  py::object sleep = qv::global("time").attr("sleep");
  sleep(seconds);
}

py::object process_terminate(py::object self, py::object timeout) {
  qv::require_int(timeout, "timeout");
  if (!qv::truth(call0(self, "is_running"))) return py::bool_(true);
  if (qv::truth(self.attr("ipython_mode"))) {
    py::object pid = self.attr("pid");
    py::object signal = qv::global("signal");
    // Only the process itself is signalled, never the processes it started.
    try {
      py::object kill = qv::global("os").attr("kill");
      kill(pid, signal.attr("SIGTERM"));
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
      py::object kill = qv::global("os").attr("kill");
      kill(pid, signal.attr("SIGKILL"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      return py::bool_(false);
    }
    self.attr("_is_running") = py::bool_(false);
    return py::bool_(true);
  }
  py::object process = self.attr("process");
  call0(process, "terminate");
  try {
    py::object wait = process.attr("wait");
    wait("timeout"_a = timeout);
  } catch (py::error_already_set& e) {
    py::object expired = qv::global("subprocess").attr("TimeoutExpired");
    if (!e.matches(expired)) throw;
    call0(process, "kill");
    call0(process, "wait");
  }
  self.attr("_is_running") = py::bool_(false);
  return py::bool_(true);
}

py::object process_wait(py::object self, py::object timeout) {
  qv::require_type(timeout, "timeout", &PyFloat_Type, "float", true);
  if (qv::truth(self.attr("ipython_mode"))) {
    py::object half = py::float_(0.5);
    if (timeout.is_none()) {
      while (qv::truth(call0(self, "is_running"))) sleep_seconds(half);
      return call0(self, "get_return_code");
    }
    py::object clock = qv::global("time").attr("time");
    py::object end_time = clock() + timeout;
    while (true) {
      py::object now = clock();
      if (!(now < end_time)) break;
      if (!qv::truth(call0(self, "is_running"))) return call0(self, "get_return_code");
      sleep_seconds(half);
    }
    return py::none();
  }
  py::object process = self.attr("process");
  if (process.is_none()) return call0(self, "get_return_code");
  try {
    py::object wait = process.attr("wait");
    wait("timeout"_a = timeout);
  } catch (py::error_already_set& e) {
    py::object expired = qv::global("subprocess").attr("TimeoutExpired");
    if (!e.matches(expired)) throw;
    return py::none();
  }
  self.attr("_is_running") = py::bool_(false);
  return process.attr("returncode");
}

py::object process_str(py::object self) {
  py::str status(qv::truth(call0(self, "is_running")) ? "running" : "completed");
  if (!qv::truth(call0(self, "is_running"))) {
    status = py::str(status + py::str(" (return code: ") + py::str(call0(self, "get_return_code")) +
                     py::str(")"));
  }
  py::object pid = self.attr("pid");
  return py::str("QuorvelProcess(pid=") + py::str(pid) + py::str(", status=") + status +
         py::str(")");
}

py::object process_repr(py::object self) { return call0(self, "__str__"); }

// ---------------------------------------------------------------- script launch

py::object launch(py::object script_path, py::object command_list, py::object command_str,
                  py::object environment, py::object daemon, py::object log_file) {
  py::object shell = py::none();
  try {
    py::object get_ipython = qv::import_from("IPython", "get_ipython");
    shell = get_ipython();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    shell = py::none();
  }

  if (shell.is_none()) {
    py::object runner = qv::global("run_with_live_output");
    return runner(command_list, "daemon"_a = daemon, "env"_a = environment);
  }

  if (!qv::truth(daemon)) {
    qv::print(py::str("Detected IPython/Colab environment. Running command: ") + command_str);
    py::object system = shell.attr("system");
    system(command_str);
    return py::int_(0);
  }

  qv::print(
      py::str("Detected IPython/Colab environment with daemon=True. Using background execution."));
  py::object log_path;
  if (PyUnicode_Check(log_file.ptr()) && qv::truth(log_file)) {
    log_path = log_file;
  } else {
    py::object basename = qv::global("os").attr("path").attr("basename");
    py::object clock = qv::global("time").attr("time");
    py::object seconds = qv::global("int")(clock());
    log_path = py::str("/tmp/") + py::str(basename(script_path)) + py::str("_") + py::str(seconds) +
               py::str(".log");
  }
  // The log path is quoted like every command item, so no file name can change what the
  // shell runs.
  py::object quote = qv::global("shlex").attr("quote");
  py::object bg_command = py::str("nohup ") + command_str + py::str(" > ") + quote(log_path) +
                          py::str(" 2>&1 & echo $!");
  py::object getoutput = shell.attr("getoutput");
  py::object pid_output = getoutput(bg_command);
  py::object handle_type = qv::global("QuorvelProcess");
  py::object pid;
  try {
    py::object last = pid_output[py::int_(-1)];
    pid = qv::global("int")(call0(last, "strip"));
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
  py::object exists = os.attr("path").attr("exists");
  if (!qv::truth(exists(script_path))) {
    qv::raise(PyExc_FileNotFoundError, py::str("Script not found: ") + script_path);
  }

  py::list command_list;
  command_list.append(python_executable);
  command_list.append(script_path);
  if (!args.is_none()) {
    py::object dumps = qv::global("json").attr("dumps");
    py::object text = dumps(args);
    command_list.append(py::str("--args"));
    command_list.append(text);
  }
  if (!script_args.is_none() && qv::truth(script_args)) {
    for (py::handle item : script_args) command_list.append(item);
  }

  py::object environment = call0(os.attr("environ"), "copy");
  if (!env_vars.is_none() && qv::truth(env_vars)) {
    py::object update = environment.attr("update");
    update(env_vars);
  }

  py::object quote = qv::global("shlex").attr("quote");
  py::list quoted;
  for (py::handle item : command_list) quoted.append(quote(item));
  py::object command_str = py::str(" ").attr("join")(quoted);

  py::object original_dir = py::none();
  if (!working_dir.is_none() && qv::truth(working_dir)) {
    original_dir = call0(os, "getcwd");
    py::object chdir = os.attr("chdir");
    chdir(working_dir);
  }

  py::object result;
  try {
    result = launch(script_path, command_list, command_str, environment, daemon, log_file);
  } catch (py::error_already_set& e) {
    if (!original_dir.is_none()) {
      // A failure to change back replaces the error under way, with it as its context.
      qv::Handling handling(e);
      py::object chdir = qv::global("os").attr("chdir");
      chdir(original_dir);
    }
    throw;
  }
  if (!original_dir.is_none()) {
    py::object chdir = qv::global("os").attr("chdir");
    chdir(original_dir);
  }
  return result;
}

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
  qv::print(py::str("Is process still running? ") + py::str(call0(process, "is_running")));

  qv::print(py::str("\nTerminating process..."));
  call0(process, "terminate");
  qv::print(py::str("Process terminated. Final status: ") + py::str(process));
}

}  // namespace

PYBIND11_MODULE(tessaloom, m) {
  qv::bind_module(m);
  for (const char* name : {"os", "pty", "subprocess", "sys", "json", "shlex", "threading", "time",
                           "tempfile", "signal"}) {
    m.attr(name) = py::module_::import(name);
  }
  py::module_ typing = py::module_::import("typing");
  for (const char* name : {"Dict", "List", "Union", "Optional", "Callable", "Any"}) {
    m.attr(name) = typing.attr(name);
  }

  s_sys = qv::intern("sys");
  s_stdout = qv::intern("stdout");
  s_buffer = qv::intern("buffer");
  s_write = qv::intern("write");
  s_flush = qv::intern("flush");
  s_wait = qv::intern("wait");
  s_returncode = qv::intern("returncode");
  s_open = qv::intern("open");
  s_close = qv::intern("close");
  s_w = qv::intern("w");
  g_module_dict = Py_NewRef(PyModule_GetDict(m.ptr()));
  g_builtins_dict = Py_NewRef(PyModule_GetDict(py::module_::import("builtins").ptr()));
  PyObject* reader_type = PyType_FromSpec(&reader_spec);
  if (reader_type == nullptr) throw py::error_already_set();
  g_reader_type = reinterpret_cast<PyTypeObject*>(reader_type);

  qv::ClassBuilder(m, "QuorvelProcess", py::make_tuple())
      .def<&process_init>("__init__",
                          {qv::arg("process", py::none()), qv::arg("thread", py::none()),
                           qv::arg("return_code_path", py::none()), qv::arg("log_file", py::none()),
                           qv::arg("pid", py::none()), qv::arg("ipython_mode", py::bool_(false))})
      .def<&process_is_running>("is_running")
      .def<&process_get_return_code>("get_return_code")
      .def<&process_terminate>("terminate", {qv::arg("timeout", py::int_(5))})
      .def<&process_wait>("wait", {qv::arg("timeout", py::none())})
      .def<&process_str>("__str__")
      .def<&process_repr>("__repr__")
      .finish();

  qv::def<&run_with_live_output>(
      m, "run_with_live_output",
      {qv::arg("command"), qv::arg("daemon", py::bool_(false)), qv::arg("env", py::none())});
  qv::def_annotated<&run_script>(m, "run_script",
                                 {qv::arg("script_path").ann("str"),
                                  qv::arg("args", py::none()).ann("Optional[Dict[str, Any]]"),
                                  qv::arg("script_args", py::none()).ann("Optional[List[str]]"),
                                  qv::arg("python_executable", py::str("python")).ann("str"),
                                  qv::arg("env_vars", py::none()).ann("Optional[Dict[str, str]]"),
                                  qv::arg("daemon", py::bool_(false)).ann("bool"),
                                  qv::arg("working_dir", py::none()).ann("Optional[str]"),
                                  qv::arg("log_file", py::none()).ann("Optional[str]")},
                                 "Union[int, QuorvelProcess]", nullptr);
  qv::def<&main_program>(m, "_main", {});
}
