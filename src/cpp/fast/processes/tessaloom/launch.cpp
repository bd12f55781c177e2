// Script launch: run_script builds the command line of a caller's script and runs it on a
// pseudo-terminal, or, inside an interactive IPython shell, through IPython's process
// utilities, which hand a command text to the user's login shell, whatever shell that is.
// No text of the caller's ever reaches that command text: the shell is given only
// `/bin/sh <folder>/run`, a folder of this module's own whose name holds nothing a shell
// could read as code, and the launcher there takes the command line, the working directory
// and the log from a file beside it, so no shell parses them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "tessaloom.hpp"

namespace tessaloom_mod {
namespace {

using namespace pybind11::literals;

// Names tried for a default log before giving up, as many as mkstemp tries.
constexpr int kLogAttempts = 10000;

// Run by /bin/sh from its own folder: starts the host's interpreter, isolated, on the
// launcher beside it, and tells it whether LC_CTYPE was set, since the interpreter's
// start-up may coerce a C locale into the environment that the script inherits.
constexpr std::string_view kRun =
    "#!/bin/sh\n"
    "# Written by quorvel_sdk.fast.processes.tessaloom: starts one script run.\n"
    "d=${0%/*}\n"
    "IFS= read -r python < \"$d/python\" || exit 127\n"
    "exec \"$python\" -I \"$d/launch.py\" \"${LC_CTYPE+set}\" \"${LC_CTYPE-}\"\n";

constexpr std::string_view kLaunch =
    R"(# Written by quorvel_sdk.fast.processes.tessaloom: starts one script run as the file "spec"
# beside it says, in the foreground, or in the background with its output in a log file.
import json
import os
import select
import signal
import sys

here = os.path.dirname(sys.argv[0])
if sys.argv[1]:
    os.environ["LC_CTYPE"] = sys.argv[2]
else:
    os.environ.pop("LC_CTYPE", None)


def path(name):
    return os.path.join(here, name)


def remove_folder():
    for name in ("run", "launch.py", "python", "spec", "go"):
        try:
            os.unlink(path(name))
        except OSError:
            pass
    try:
        os.rmdir(here)
    except OSError:
        pass


def started(pid):
    """The start time /proc gives the process, empty when it cannot tell."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b") ", 1)[1].split()[19]
    except (OSError, IndexError):
        return b""


# The host holds the channel "go" open for as long as it waits for this run: with nobody
# there (ENXIO) the host has gone, nothing starts, and its folder goes. The session goes
# first, before the spec is read: a host that removed the spec and found no session here
# has no run to end. Its leader's start time tells the host that the session's id still
# names it.
try:
    channel = os.open(path("go"), os.O_WRONLY | os.O_NONBLOCK)
except OSError:
    remove_folder()
    sys.exit(125)
sid = os.getsid(0)
os.write(channel, b"s%d %s\n" % (sid, started(sid)))
with open(path("spec"), encoding="ascii") as f:
    spec = json.load(f)
argv, log = spec["argv"], spec["log"]
if log is not None:
    hold = os.open(path("go"), os.O_RDONLY | os.O_NONBLOCK)
    # A writer that comes and goes after the reader opened: from then on the end of the
    # host's end reads as a hang-up, however the host ends.
    os.close(os.open(path("go"), os.O_WRONLY | os.O_NONBLOCK))
    os.close(channel)
# Nothing more is read from the folder, which holds the whole command line.
remove_folder()
os.chdir(spec["cwd"])
STOPS = (signal.SIGINT, signal.SIGHUP, signal.SIGTERM, signal.SIGQUIT)
given = {sig: signal.getsignal(sig) for sig in STOPS}


def run():
    # Ignored by the interpreter's start-up, or caught by this launcher: the script starts
    # with what the launcher was given.
    for name in ("SIGPIPE", "SIGXFSZ"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), signal.SIG_DFL)
    for sig, handler in given.items():
        signal.signal(sig, signal.SIG_IGN if handler is signal.SIG_IGN else signal.SIG_DFL)
    try:
        os.execvp(argv[0], argv)
    except OSError as error:
        os.write(2, f"{argv[0]}: {error.strerror}\n".encode(errors="surrogateescape"))
    os._exit(127)


if log is None:
    # In the foreground the host ends the session once the shell returns, however the
    # script ended.
    os.close(channel)
    run()
out = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
ready, ready_w = os.pipe()
pid = os.fork()
if pid == 0:
    try:
        os.close(ready)
        # As nohup in the background of a non-interactive shell: no terminal input, the
        # output to the log (the shell's output ends with the launcher), hang-ups and the
        # terminal's interrupts ignored.
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.dup2(out, 1)
        os.dup2(out, 2)
        for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
            given[sig] = signal.SIG_IGN
            signal.signal(sig, signal.SIG_IGN)
        os.close(ready_w)
        # Held until the host has taken hold of this process, so that the id printed below
        # names this run and no other process when it does. A host that goes, or gives up
        # the run, closes the channel without a go-ahead: the run never starts.
        while True:
            select.select([hold], [], [])
            try:
                word = os.read(hold, 64)
            except BlockingIOError:
                continue
            if not word:
                os._exit(0)
            if b"g" in word:
                break
        os.close(hold)
        run()
    finally:
        os._exit(127)
os.close(ready_w)
os.read(ready, 1)  # end of file once the run is ready to be held
print(pid, flush=True)
)";

py::object os_attr(const char* name) { return qv::global("os").attr(name); }

// Only these characters in the launcher's path, which every shell reads as one plain word.
bool plain_path(py::handle path) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(path.ptr(), &size);
  if (text == nullptr) throw py::error_already_set();
  if (size == 0 || text[0] != '/') return false;
  for (Py_ssize_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '.' || c == '/' || c == '-')) {
      return false;
    }
  }
  return true;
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

// Creates or empties the log as the shell's redirection would, so that a log that cannot
// be made fails the call, with open()'s error for the name given, before anything starts.
void create_log(py::handle path, py::handle given) {
  py::object raw = fs_path(path);
  const char* c_path = PyBytes_AS_STRING(raw.ptr());
  int err = 0;
  {
    qv::ReleasedGil released;
    const int fd = open(c_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      err = errno;
    } else {
      close(fd);
    }
  }
  if (err != 0) raise_os_error(err, given);
}

// `path` as the child resolves it in `cwd`.
py::object in_cwd(py::handle cwd, py::handle path) {
  return qv::blocking_call(os_attr("path").attr("join"), {cwd.ptr(), path.ptr()});
}

// The launcher's private folder: made by mkdtemp (mode 0700, a fresh name of letters,
// digits and underscores) in the temporary directory, or in /tmp when the temporary
// directory's real path holds other characters (a plain-named link may lead elsewhere). The
// launcher removes it as soon as it has read it (it holds the whole command line), and the call
// that made it removes whatever is left when the run has started, ended or been given up.
//
// The shell finds the launcher by path, so the folder is made only where no other user can
// rename it and put a run of their own in its place (a random name hides nothing from a
// user who may list the folder), and named by its real path, with no link on the way.
class Launcher {
 public:
  // `log` none: a foreground run.
  Launcher(py::handle command_list, py::handle cwd, py::handle log) {
    py::object tempfile = qv::global("tempfile");
    py::object base =
        qv::private_folder_path(qv::blocking_call(tempfile.attr("gettempdir")), plain_path);
    if (base.is_none()) base = qv::private_folder_path(py::str("/tmp"));
    dir_ = tempfile.attr("mkdtemp")("prefix"_a = "qv-", "dir"_a = base);
    qv::on_failure([&] { fill(command_list, cwd, log); }, [&] { remove(); });
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // The whole command text that the shell is given.
  py::object command() const { return py::str("/bin/sh ") + dir_ + py::str("/run"); }

  // Lets a held background run go on: the host has taken hold of it.
  void let_go() {
    qv::ReleasedGil released;
    const char word = 'g';
    while (write(chan_fd_, &word, 1) < 0 && errno == EINTR) {
    }
  }

  // After a foreground run: the run's session and its leader's start time (where the
  // launcher could tell it), 0 for none. A launcher that tells no session has not read the
  // spec, and once it is removed here never will.
  pid_t run_session(unsigned long long* leader_start, bool* has_start) {
    qv::ReleasedGil released;
    if (dir_fd_ < 0) return 0;
    unlinkat(dir_fd_, "spec", 0);
    std::string told;
    char buf[256];
    ssize_t n;
    while ((n = read(chan_fd_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) told.append(buf, static_cast<std::size_t>(n));
    }
    if (told.size() < 3 || told[0] != 's') return 0;
    const std::size_t line_end = told.find('\n');
    const std::size_t gap = told.find(' ');
    if (line_end == std::string::npos || gap == std::string::npos || gap > line_end) return 0;
    long long sid = 0;
    for (std::size_t i = 1; i < gap; ++i) {
      if (told[i] < '0' || told[i] > '9' || sid > INT_MAX / 10) return 0;
      sid = sid * 10 + (told[i] - '0');
    }
    unsigned long long start = 0;
    for (std::size_t i = gap + 1; i < line_end; ++i) {
      if (told[i] < '0' || told[i] > '9' || start > ULLONG_MAX / 10 - 9) return 0;
      start = start * 10 + static_cast<unsigned long long>(told[i] - '0');
    }
    *has_start = line_end > gap + 1;
    *leader_start = start;
    return static_cast<pid_t>(sid);
  }

  // Removes the folder. Closing the channel without a go-ahead gives a held run up: it
  // never starts.
  void remove() {
    if (chan_fd_ >= 0) {
      close(chan_fd_);
      chan_fd_ = -1;
    }
    if (dir_fd_ >= 0) {
      qv::ReleasedGil released;
      for (const char* name : {"run", "launch.py", "python", "spec", "go"}) {
        unlinkat(dir_fd_, name, 0);
      }
      close(dir_fd_);
      dir_fd_ = -1;
    }
    py::object raw = fs_path(dir_);
    rmdir(PyBytes_AS_STRING(raw.ptr()));
  }

 private:
  void fill(py::handle command_list, py::handle cwd, py::handle log) {
    if (!plain_path(dir_))
      qv::raise(PyExc_RuntimeError, "no plain temporary folder for a launcher");
    py::object executable = qv::global("sys").attr("executable");
    if (!qv::truth(executable) || qv::contains(executable, py::str("\n"))) {
      qv::raise(PyExc_RuntimeError, "the interpreter's own path (sys.executable) is unknown");
    }
    py::dict spec;
    spec["argv"] = command_list;
    spec["cwd"] = cwd;
    spec["log"] = log;
    py::object text = qv::blocking_call(qv::global("json").attr("dumps"), {spec.ptr()});
    py::object spec_bytes = qv::blocking_call_method(text, "encode", {py::str("ascii").ptr()});
    py::object python = fs_path(executable);
    py::object dir_raw = fs_path(dir_);
    int err = 0;
    {
      qv::ReleasedGil released;
      dir_fd_ =
          open(PyBytes_AS_STRING(dir_raw.ptr()), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dir_fd_ < 0) {
        err = errno;
      } else {
        err = write_file("run", kRun, 0600);
        if (err == 0) err = write_file("launch.py", kLaunch, 0600);
        if (err == 0) {
          std::string line(PyBytes_AS_STRING(python.ptr()),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(python.ptr())));
          line += '\n';
          err = write_file("python", line, 0600);
        }
        if (err == 0) {
          err = write_file(
              "spec",
              std::string_view(PyBytes_AS_STRING(spec_bytes.ptr()),
                               static_cast<std::size_t>(PyBytes_GET_SIZE(spec_bytes.ptr()))),
              0600);
        }
        if (err == 0 && mkfifoat(dir_fd_, "go", 0600) != 0) err = errno;
        // Held for as long as the run waits for this host (Linux opens a FIFO for reading
        // and writing at once): a launcher that finds nobody at the channel starts nothing.
        if (err == 0) {
          chan_fd_ = openat(dir_fd_, "go", O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
          if (chan_fd_ < 0) err = errno;
        }
      }
    }
    if (err != 0) raise_os_error(err, dir_);
  }

  // 0 or the errno of the failure; without the GIL.
  int write_file(const char* name, std::string_view content, mode_t mode) {
    const int fd =
        openat(dir_fd_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    std::size_t done = 0;
    int err = 0;
    while (done < content.size()) {
      const ssize_t n = write(fd, content.data() + done, content.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0 && err == 0) err = errno;
    return err;
  }

  py::object dir_;
  int dir_fd_ = -1;
  int chan_fd_ = -1;  // the channel "go", read and written
};

// Inside a shell, in the foreground: the run shown by IPython's own means.
py::object run_in_shell_foreground(py::handle command_list, py::handle command_str,
                                   py::handle cwd) {
  qv::print(py::str("Detected IPython/Colab environment. Running command: ") + command_str);
  py::object system = qv::import_from("IPython.utils.process", "system");
  Launcher launcher(command_list, cwd, py::none());
  // However the run ended, by itself or by IPython's own handling of Ctrl-C (which stops
  // the shell alone and returns as if the run had ended), whatever the script left in its
  // session is found through that session and ended.
  qv::finally(
      [&] {
        py::object text = launcher.command();
        qv::blocking_call(system, {text.ptr()});
      },
      [&] {
        unsigned long long start = 0;
        bool has_start = false;
        const pid_t sid = launcher.run_session(&start, &has_start);
        if (sid > 0) {
          qv::ReleasedGil released;
          end_session(sid, kStopGrace, has_start ? &start : nullptr);
        }
        launcher.remove();
      });
  return py::int_(0);
}

// Inside a shell: a foreground run, or a background run whose process id the launcher
// prints.
py::object run_in_shell(py::handle script_path, py::handle command_list, py::handle command_str,
                        py::handle daemon, py::handle log_file, py::handle working_dir) {
  // The child's working directory, exactly: the shell's start-up files may change the
  // shell's own.
  py::object cwd = py::reinterpret_borrow<py::object>(working_dir);
  if (working_dir.is_none() || PyUnicode_READ_CHAR(working_dir.ptr(), 0) != '/') {
    py::object here = qv::blocking_call(os_attr("getcwd"));
    cwd = working_dir.is_none() ? here : in_cwd(here, working_dir);
  }
  if (!qv::truth(daemon)) return run_in_shell_foreground(command_list, command_str, cwd);

  qv::print(
      py::str("Detected IPython/Colab environment with daemon=True. Using background execution."));
  py::object log_path = PyUnicode_Check(log_file.ptr()) && qv::truth(log_file)
                            ? py::reinterpret_borrow<py::object>(log_file)
                            : reserve_default_log(script_path);
  py::object log_in_cwd = in_cwd(cwd, log_path);
  create_log(log_in_cwd, log_path);
  py::object getoutput = qv::import_from("IPython.utils.process", "getoutput");
  py::object handle_type = qv::global("QuorvelProcess");
  Launcher launcher(command_list, cwd, log_in_cwd);
  py::object handle;
  py::object pid;
  // The handle takes hold of the run while the launcher still holds it, and only then lets
  // it go on; a run without a handle is given up.
  qv::finally(
      [&] {
        py::object text = launcher.command();
        py::object output = qv::blocking_call(getoutput, {text.ptr()});
        // None when IPython caught a Ctrl-C there: no output, and the run is given up.
        py::object pid_output =
            output.is_none() ? py::list() : qv::blocking_call_method(output, "splitlines");
        try {
          py::object last = qv::item(pid_output, py::int_(-1));
          py::object stripped = qv::blocking_call_method(last, "strip");
          pid = qv::blocking_call(qv::global("int"), {stripped.ptr()});
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_IndexError) && !e.matches(PyExc_ValueError)) throw;
          pid = py::object();
        }
        if (pid) {
          handle = qv::blocking_call(handle_type, {Py_None, log_path.ptr(), pid.ptr(), Py_True},
                                     constants.kw_shell_handle_pid);
          launcher.let_go();
        }
      },
      [&] { launcher.remove(); });
  if (!pid) {
    qv::print(py::str("Warning: Could not determine PID of daemon process (log: ") + log_path +
              py::str(")"));
    return qv::blocking_call(handle_type, {Py_None, log_path.ptr(), Py_True},
                             constants.kw_shell_handle);
  }
  qv::print(py::str("Started daemon process with PID: ") + py::str(pid) + py::str(" (log: ") +
            log_path + py::str(")"));
  return handle;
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
  if (!shell.is_none()) {
    return run_in_shell(script_path, command_list, command_str, daemon, log_file, working_dir);
  }
  py::object runner = qv::global("run_with_live_output");
  if (working_dir.is_none()) {
    return qv::blocking_call(runner, {command_list.ptr(), daemon.ptr(), environment.ptr()},
                             constants.kw_run);
  }
  return qv::blocking_call(runner,
                           {command_list.ptr(), daemon.ptr(), environment.ptr(), working_dir.ptr()},
                           constants.kw_run_cwd);
}

}  // namespace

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

  // Shown to the user; no shell ever runs it.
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

}  // namespace tessaloom_mod
