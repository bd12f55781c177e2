// The live-output runner: a command as a child process on a new pseudo-terminal, whose
// output a reader thread copies to sys.stdout as it arrives; the reader's per-chunk names
// are interned at load. The child leads a session of its own. The reader copies until the
// last holder of the terminal has closed it, the script's helpers included, so a helper's
// last words are never cut off; only then, once the script has ended too, does it end what
// is left of the session: helpers that let go of the terminal, in any process group. A call
// that fails or is interrupted, and the handle's terminate(), end the session at once; a
// failed or interrupted call also stops the reader before the error goes on, so nothing of
// the run reaches the host after the call has failed.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>

#include "tessaloom.hpp"

namespace tessaloom_mod {
namespace {

constexpr Py_ssize_t kChunk = 1048576;

// ---------------------------------------------------------------- the output reader

struct ReaderObject {
  PyObject ob_base;
  int fd;       // master end of the terminal; -1 once closed
  int wake[2];  // a byte written to wake[1] ends a reader waiting for output
  std::atomic<bool> stop;
  int started;
  PyObject* process;
  PyObject* return_code_path;
  PyObject* daemon;
  PyObject* session;  // the run's session
  int pidfd;          // the script, while its end is watched; -1 without one
  int watching;       // the script's end can be seen, and its session ended after it
};

PyTypeObject* g_reader_type = nullptr;
// The reader's body as an entry point of its own, made at load: the thread's target calls
// it, so it binds, guards and shows in tracebacks as every entry point does.
PyObject* g_output_reader = nullptr;

void close_fd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

struct ClosedAtEnd {
  ReaderObject* reader;
  ~ClosedAtEnd() { close_fd(reader->fd); }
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

// The next chunk into buf: its size; 0 at the end of the output, or once the reader was
// told to stop. The master end does not block, so a stop request is seen between chunks
// and while waiting for the next one; a stream that keeps flowing costs one read a chunk.
ssize_t next_chunk(ReaderObject* r, char* buf) {
  qv::ReleasedGil released;
  while (!r->stop.load(std::memory_order_acquire)) {
    const ssize_t n = read(r->fd, buf, static_cast<size_t>(kChunk));
    if (n > 0) return n;
    // End of output, or the error Linux reports once every holder of the slave end has
    // closed it: both end the copying silently.
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return 0;
    if (errno == EINTR) continue;
    pollfd fds[2] = {{r->fd, POLLIN, 0}, {r->wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return 0;
  }
  return 0;
}

// After the output: the script, should it have closed its terminal early and still run, is
// waited for (through its pidfd, else by asking /proc every 100 ms), and then what is left of
// its session goes.
void end_session_at_script_end(ReaderObject* r) {
  if (!r->watching) return;
  qv::ReleasedGil released;
  const RunSession session = run_session_of(r->session);
  while (!r->stop.load(std::memory_order_acquire)) {
    if (script_ended(session, r->pidfd) > 0) {
      finish_run_session(session, kStopGrace);
      return;
    }
    pollfd fds[2] = {{r->wake[0], POLLIN, 0}, {r->pidfd, POLLIN, 0}};
    if (poll(fds, 2, r->pidfd < 0 ? 100 : -1) < 0 && errno != EINTR) return;
  }
}

void copy_output(ReaderObject* r) {
  ClosedAtEnd closing{r};
  std::unique_ptr<char[]> buf(new char[kChunk]);
  while (true) {
    const ssize_t n = next_chunk(r, buf.get());
    if (n == 0) return;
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

void output_reader(py::handle self) {
  if (Py_TYPE(self.ptr()) != g_reader_type) {
    qv::raise(PyExc_TypeError, "output_reader() takes no arguments");
  }
  auto* r = reinterpret_cast<ReaderObject*>(self.ptr());
  // One reader per terminal: a second one could read a descriptor number the first has
  // closed and the process has since reused.
  if (r->started) qv::raise(PyExc_RuntimeError, "output_reader can only run once");
  r->started = 1;
  copy_output(r);
  end_session_at_script_end(r);
  close_fd(r->pidfd);
  // A stopped run failed: its caller has the error, and nobody the return code.
  if (r->stop.load(std::memory_order_acquire)) return;
  if (qv::truth(r->daemon) && PyUnicode_Check(r->return_code_path) &&
      PyUnicode_GET_LENGTH(r->return_code_path) > 0) {
    record_return_code(r);
  }
}

PyObject* reader_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "output_reader() takes no arguments");
    return nullptr;
  }
  return PyObject_CallOneArg(g_output_reader, self);
}

void reader_dealloc(PyObject* self) {
  auto* r = reinterpret_cast<ReaderObject*>(self);
  close_fd(r->fd);
  close_fd(r->wake[0]);
  close_fd(r->wake[1]);
  close_fd(r->pidfd);
  r->stop.~atomic();
  Py_XDECREF(r->process);
  Py_XDECREF(r->return_code_path);
  Py_XDECREF(r->daemon);
  Py_XDECREF(r->session);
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
py::object make_reader(int fd, py::handle process, py::handle path, py::handle daemon,
                       py::handle session) {
  PyObject* obj = PyType_GenericAlloc(g_reader_type, 0);
  if (obj == nullptr) {
    close(fd);
    throw py::error_already_set();
  }
  auto* r = reinterpret_cast<ReaderObject*>(obj);
  r->fd = fd;
  r->wake[0] = r->wake[1] = -1;
  new (&r->stop) std::atomic<bool>(false);
  r->started = 0;
  r->process = Py_NewRef(process.ptr());
  r->return_code_path = Py_NewRef(path.ptr());
  r->daemon = Py_NewRef(daemon.ptr());
  r->session = Py_NewRef(session.ptr());
  r->pidfd = -1;
  r->watching = 0;
  py::object reader = qv::steal(obj);
  const RunSession run = run_session_of(session);
  if (run.object != nullptr) {
    // Taken before the reader starts: nobody has waited for the script yet, so its id
    // still names it. Without a pidfd, /proc tells its end by its start time.
    r->pidfd = pidfd_open_of(run.sid);
    r->watching = r->pidfd >= 0 || run.has_start;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (pipe2(r->wake, O_CLOEXEC | O_NONBLOCK) != 0 || flags < 0 ||
      fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
  return reader;
}

// Tells the reader to stop and waits until it has, so that nothing more of the run reaches
// sys.stdout. A thread that is only starting sees the request before its first read.
void stop_reader(py::handle reader, py::handle thread) {
  auto* r = reinterpret_cast<ReaderObject*>(reader.ptr());
  r->stop.store(true, std::memory_order_release);
  const char byte = 0;
  [[maybe_unused]] ssize_t written = write(r->wake[1], &byte, 1);
  if (thread && qv::truth(qv::blocking_call_method(thread, "is_alive"))) {
    qv::blocking_call_method(thread, "join");
  }
}

// ---------------------------------------------------------------- the child's session

// Ends the child's whole session, then reaps the child. Without the run's session object
// only a child not yet reaped is known to lead it: until it is reaped its process id, the
// session's id, cannot name anyone else.
void stop_session(py::handle process, py::handle session) {
  const RunSession run = run_session_of(session);
  if (run.object == nullptr && !qv::get(process, names.returncode).is_none()) return;
  const pid_t pid = py::cast<pid_t>(process.attr("pid"));
  {
    qv::ReleasedGil released;
    if (run.object != nullptr) {
      finish_run_session(run, kStopGrace);
    } else {
      end_session(pid, kStopGrace);
    }
  }
  qv::blocking_call(qv::get(process, names.wait));
}

int fd_of(py::handle value) { return py::cast<int>(value); }

}  // namespace

// ---------------------------------------------------------------- live-output runner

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
          // The reader writes the file again by path when the run ends: it lies where no
          // other user can put a link of their own in its place.
          py::object tempfile = qv::global("tempfile");
          py::object named = tempfile.attr("NamedTemporaryFile");
          py::object base = qv::private_folder_path(qv::blocking_call(tempfile.attr("gettempdir")));
          py::object file =
              qv::blocking_call(named, {Py_False, base.ptr()}, constants.kw_delete_dir);
          return_code_path = file.attr("name");
          qv::blocking_call_method(file, "close");
        }
        if (PyUnicode_Check(command.ptr())) {
          command = qv::blocking_call(qv::global("shlex").attr("split"), {command.ptr()});
        }
        py::object popen = qv::global("subprocess").attr("Popen");
        py::object slave = py::int_(slave_fd);
        // A session of its own: the child leads its own process group, which a failed call
        // ends whole, and still reads the host's terminal (no longer its controlling one)
        // without being stopped as a background job would be. The child starts in its
        // working directory; the host's own never changes.
        process = qv::blocking_call(
            popen,
            {command.ptr(), slave.ptr(), slave.ptr(), Py_True, env.ptr(), cwd.ptr(), Py_True},
            constants.kw_popen);
      },
      [&] {
        // Nothing was started: neither end of the terminal is of use to anyone.
        close(master_fd);
        close(slave_fd);
      });
  close(slave_fd);

  // From here on the child runs: a caller that leaves by an error (Ctrl-C above all) takes
  // it down with it, its group included, instead of leaving it orphaned.
  py::object session = py::none();
  py::object reader;
  py::object reader_thread;
  py::object result;
  qv::on_failure(
      [&] {
        session = open_run_session(py::cast<pid_t>(process.attr("pid")));
        reader = make_reader(master_fd, process, return_code_path, daemon, session);
        reader_thread = qv::blocking_call(qv::global("threading").attr("Thread"), {reader.ptr()},
                                          constants.kw_target);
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
        // The handle's terminate() ends the session through it, as the reader does.
        result.attr("_session") = session;
      },
      [&] {
        if (reader) {
          stop_reader(reader, reader_thread);
        } else {
          close(master_fd);  // not yet the reader's
        }
        stop_session(process, session);
      });
  return result;
}
constexpr qv::Entry run_with_live_output_entry =
    qv::entry<&run_with_live_output>("run_with_live_output", [] {
      return qv::Params{qv::arg("command"), qv::arg("daemon", py::bool_(false)),
                        qv::arg("env", py::none()), qv::kwonly("cwd", py::none())};
    });

constexpr qv::Entry output_reader_entry =
    qv::entry<&output_reader>("output_reader", [] { return qv::Params{qv::posonly("reader")}; });

void load_runner(py::module_ m) {
  PyObject* reader_type = PyType_FromSpec(&reader_spec);
  if (reader_type == nullptr) throw py::error_already_set();
  g_reader_type = reinterpret_cast<PyTypeObject*>(reader_type);
  g_output_reader = qv::make_function(m, output_reader_entry).release().ptr();
}

}  // namespace tessaloom_mod
