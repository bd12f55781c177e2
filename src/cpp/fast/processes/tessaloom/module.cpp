// Script runner: a caller's script as a child process, either on a pseudo-terminal whose
// output a reader thread copies live to sys.stdout (runner.cpp), or through an interactive
// IPython shell's process utilities and a launcher of the module's own (launch.cpp);
// background runs hand back a QuorvelProcess handle (handle.cpp). Here: the shared helpers,
// the demonstration and the module's load.
#include <cerrno>

#include "tessaloom.hpp"

namespace tessaloom_mod {

using namespace pybind11::literals;

Names names;
Constants constants;

// Converts a str or path-like object to its bytes form in the filesystem encoding; a return of 0
// means the converter has already set the Python error, which the throw hands on.
py::object fs_path(py::handle path) {
  PyObject* raw = nullptr;
  if (PyUnicode_FSConverter(path.ptr(), &raw) == 0) throw py::error_already_set();
  return qv::steal(raw);
}

void raise_os_error(int err, py::handle path) {
  // The error is built by reading errno, so errno must hold err at the moment of the call.
  errno = err;
  // A None path gives an error with no filename. For example, ENOENT with path "a.txt" raises
  // FileNotFoundError naming "a.txt".
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.is_none() ? nullptr : path.ptr());
  throw py::error_already_set();
}

namespace {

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
  // The synchronous call blocks until the script ends. Its return code is kept as the module
  // attribute exit_code.
  m.attr("exit_code") = run("script_path"_a = "path/to/your/script.py", "args"_a = demo_args,
                            "script_args"_a = demo_script_args, "daemon"_a = false);
  qv::print(py::str("Script exited with code: ") + py::str(m.attr("exit_code")));

  qv::print(py::str("\nRunning script as daemon..."));
  py::dict long_args;
  long_args["config_file"] = py::str("config.json");
  py::dict env_vars;
  env_vars["DEBUG"] = py::str("1");
  run = qv::global("run_script");
  // With daemon true, the call returns at once with a handle. The handle is kept as the module
  // attribute process so the steps below can poll and end it.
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
  // Each module is stored as an attribute of this module, so later lookups by name, such as pty,
  // shlex, subprocess, tempfile and threading in the runner, find them.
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
  // The reference is released into a raw pointer so it is never dropped; it stays held for as long
  // as the module is loaded.
  c.setattr = setattr.release().ptr();
  // These names pair by position with the last values of a call. For Popen the runner passes
  // slave, slave, True, env, cwd, True, which become stdout, stderr, text, env, cwd and
  // start_new_session.
  c.kw_popen = qv::keyword_names({"stdout", "stderr", "text", "env", "cwd", "start_new_session"});
  c.kw_target = qv::keyword_names({"target"});
  c.kw_timeout = qv::keyword_names({"timeout"});
  c.kw_delete_dir = qv::keyword_names({"delete", "dir"});
  c.kw_run = qv::keyword_names({"daemon", "env"});
  c.kw_run_cwd = qv::keyword_names({"daemon", "env", "cwd"});
  // These must match, in order, the process, thread, path and pid the runner passes to
  // QuorvelProcess.
  c.kw_handle = qv::keyword_names({"process", "thread", "return_code_path", "pid"});
  c.kw_shell_handle = qv::keyword_names({"process", "log_file", "ipython_mode"});
  c.kw_shell_handle_pid = qv::keyword_names({"process", "log_file", "pid", "ipython_mode"});
  // This runs after names.load() and the keyword tuples, since the reader code uses both once it
  // runs.
  load_runner(m);
  load_handle(m);
  load_session();
}

}  // namespace
}  // namespace tessaloom_mod

PYBIND11_MODULE(tessaloom, m) {
  using namespace tessaloom_mod;
  qv::bind_module(m);
  // The module's state is loaded before the class and functions are bound.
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
