// Internal declarations of the script runner: each topic's source declares its entry points
// beside their implementations, and the module init lists them in the module's order.
//
// The runner, its reader and the handle wait on children, terminals and locks, and any of
// them may run on a daemon thread, which the interpreter ends at exit by unwinding its
// stack once it asks for the GIL again. Every call from these files into Python therefore
// goes through the core's parking call, and every native wait through its GIL guard: the
// thread is parked there, before the unwinding reaches a frame of this module.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <quorvel/core.hpp>

namespace tessaloom_mod {

// The reader's per-chunk names, interned at load (the one hot path of the module).
// clang-format off
#define TESSALOOM_NAMES(name, named)                                                        \
  name(sys) named(stdout_, "stdout") name(buffer) name(write) name(flush) name(wait)        \
  name(returncode) name(open) name(close) name(w) name(daemon)
// clang-format on
QV_NAME_TABLE(Names, TESSALOOM_NAMES);
extern Names names;

// Made at load, immortal for the interpreter's lifetime.
struct Constants {
  PyObject* setattr;  // builtins.setattr: `thread.daemon = value` through the parking call
  // Keyword names of the calls made with keywords.
  PyObject* kw_popen;
  PyObject* kw_target;
  PyObject* kw_timeout;
  PyObject* kw_delete_dir;
  PyObject* kw_run;
  PyObject* kw_run_cwd;
  PyObject* kw_handle;
  PyObject* kw_shell_handle;
  PyObject* kw_shell_handle_pid;
};
extern Constants constants;

// os.chdir's error for `path` when `err` is set: [Errno n] text: 'path'.
[[noreturn]] void raise_os_error(int err, py::handle path);
// The file-system bytes of a path text, as os functions take it.
py::object fs_path(py::handle path);
void sleep_seconds(py::object seconds);

// session.cpp: /proc's view of a process, and the end of a whole session.
struct ProcStat {
  char state;
  long long pgrp;
  long long session;
  unsigned long long start;  // clock ticks since boot
};
// 1 with *out filled, 0 when there is no such process, -1 when /proc cannot tell.
int read_proc_stat(long long pid, ProcStat* out);
// A zombie or a dead process: ended, whether or not it was reaped.
bool ended_state(char state);
// How long the processes of a run's session get to end on SIGTERM before SIGKILL, once its
// terminal has closed and its script has ended, or once its caller has failed.
constexpr std::chrono::milliseconds kStopGrace{1000};
// A pidfd of the process, or -1 with errno set.
int pidfd_open_of(long long pid);
// Ends every process of session `sid` (never the caller's own session), stopping should the
// id name a leader started at another time than `leader_start`; called without the GIL.
void end_session(pid_t sid, std::chrono::milliseconds grace,
                 const unsigned long long* leader_start = nullptr);

// The session of one run on a pseudo-terminal, led by its script: the script's start time,
// which tells its id from a later process's, and one owner at a time for the session's end.
py::object open_run_session(pid_t pid);
struct RunSession {
  PyObject* object;  // null for a value that is no run's session
  pid_t sid;
  bool has_start;  // else only a pidfd tells the script's end
};
RunSession run_session_of(py::handle value);
// Without the GIL: 1 once the script has ended, reaped or not; 0 while it runs or when
// that cannot be told. `pidfd` is the script's, or -1 to ask /proc.
int script_ended(const RunSession& session, int pidfd);
// Without the GIL: ends the session, or waits until its owner has.
void finish_run_session(const RunSession& session, std::chrono::milliseconds grace);
// With the GIL, for a caller that may be interrupted: SIGTERM, `seconds` of grace in steps,
// then SIGKILL, or the wait for another owner's end; an interrupt sends SIGKILL at once and
// passes on.
void finish_run_session_waiting(const RunSession& session, long long seconds);
void load_session();

// runner.cpp: run_with_live_output and its output reader.
extern const qv::Entry run_with_live_output_entry;
extern const qv::Entry output_reader_entry;
void load_runner(py::module_ m);

// handle.cpp: QuorvelProcess's methods and the process it holds in shell mode.
extern const qv::Entry process_init_entry;
extern const qv::Entry process_is_running_entry;
extern const qv::Entry process_get_return_code_entry;
extern const qv::Entry process_terminate_entry;
extern const qv::Entry process_wait_entry;
extern const qv::Entry process_str_entry;
extern const qv::Entry process_repr_entry;
void load_handle(py::module_ m);

// launch.cpp: run_script, on a pseudo-terminal or through an interactive shell's launcher.
extern const qv::Entry run_script_entry;

}  // namespace tessaloom_mod
