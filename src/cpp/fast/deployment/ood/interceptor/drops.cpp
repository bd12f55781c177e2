// Notices of dropped messages. A full queue drops the message and the request path only
// counts the drop: a printer thread of the module's own writes the notices, so a standard
// output that stalls (a pipe that nobody drains) can cost notices but never a request. The
// printer writes the notice once per drop while it finds few waiting, and one line with
// their number when more piled up while it was writing.
//
// One printer at a time, for the life of the process: an output that fails (closed,
// raising) costs the notices that it refused, never the printer, and each kind of failure
// is reported once, not once per drop. Rich keeps the text of a write that failed and
// writes it with its next one, so a refused notice is not counted again. Drops that no
// notice announced when the process exits are counted in one last line.
//
// The count and the printer's state are read and written only with the GIL held; the
// printer and the exit line take the count while holding the print lock, so the two never
// announce the same drops. The printer waits on a lock that stays taken while there is
// nothing to print: a drop releases it (at most once until the printer takes it again),
// which never waits.
#include "interceptor.hpp"

namespace interceptor {

namespace {

const char* const kQueueFull = "[red]Live messages queue is full. Dropping message.[/red]";
// A whole queue's worth: more than this waiting at once means the output fell behind.
constexpr unsigned long long kFewDrops = 16;
// How long the exit line waits for a printer that is still writing: longer means the output
// stalled, and the line could not be written either.
constexpr double kExitWaitSeconds = 5.0;

struct DropNotices {
  PyObject* thread_type = nullptr;    // threading.Thread as loaded: the module's `threading`
                                      // is the caller's to replace for the worker alone
  PyObject* printer = nullptr;        // the printer thread's target
  PyObject* allocate_lock = nullptr;  // _thread.allocate_lock
  PyObject* wake = nullptr;           // taken while there is nothing to print
  PyObject* failures = nullptr;       // set: the error types of output failures reported
  unsigned long long pending = 0;     // drops not yet announced
  bool woken = false;                 // `wake` released, the printer has not taken it yet
  bool running = false;               // a printer thread started and has not ended
};
DropNotices d;

void new_wake_lock() {
  py::object lock = steal(PyObject_CallNoArgs(d.allocate_lock));
  call_method(lock, names.acquire);
  Py_XSETREF(d.wake, lock.release().ptr());
  d.woken = false;
}

void new_failure_kinds() { Py_XSETREF(d.failures, steal(PySet_New(nullptr)).release().ptr()); }

py::object one_line(unsigned long long drops) {
  if (drops == 1) return str(kQueueFull);
  py::object count = steal(PyLong_FromUnsignedLongLong(drops));
  return str("[red]Live messages queue is full. Dropped ") + text_of(count) +
         str(" messages.[/red]");
}

void announce(unsigned long long drops) {
  if (drops <= kFewDrops) {
    for (unsigned long long i = 0; i < drops; ++i) say(str(kQueueFull));
  } else {
    say(one_line(drops));
  }
}

// The red line and the stack trace of an output failure, the first time one of its type
// occurs. Either may meet the same broken output: that failure is the one being reported.
void report_output_failure(const py::error_already_set& e) {
  py::handle kind = py::type::handle_of(e.value());
  const int seen = PySet_Contains(d.failures, kind.ptr());
  if (seen != 0) {
    if (seen < 0) throw py::error_already_set();
    return;
  }
  if (PySet_Add(d.failures, kind.ptr()) < 0) throw py::error_already_set();
  py::object line =
      str("[red]Error printing dropped-message notices:[/red] ") + escaped(qv::error_text(e));
  Printing printing;
  guard([&] { say(line); }, [](const py::error_already_set&) {});
  guard([&] { qv::blocking_call(qv::global("traceback").attr("print_exc"), {}); },
        [](const py::error_already_set&) {});
}

py::object print_drops(const qv::Args&) {
  qv::finally(
      [&] {
        for (;;) {
          py::object wake = qv::borrow(d.wake);
          qv::blocking_call(get(wake, names.acquire), {});
          Printing printing;
          d.woken = false;
          const unsigned long long drops = d.pending;
          d.pending = 0;
          guard([&] { announce(drops); }, report_output_failure);
        }
      },
      [&] { d.running = false; });
  return py::none();
}
constexpr qv::Entry print_drops_entry = qv::entry<&print_drops>(
    "print_drops", nullptr, "Body of the printer thread: announce dropped messages, forever.");

// At exit the daemon printer may not get to the drops of the last moments.
py::object count_drops_at_exit(const qv::Args&) {
  if (d.pending == 0) return py::none();
  py::object lock = qv::borrow(print_lock());
  py::object timeout = steal(PyFloat_FromDouble(kExitWaitSeconds));
  if (!qv::truth(qv::blocking_call(get(lock, names.acquire), {Py_True, timeout.ptr()}))) {
    return py::none();
  }
  qv::finally(
      [&] {
        const unsigned long long drops = d.pending;
        d.pending = 0;
        if (drops != 0) guard([&] { say(one_line(drops)); }, report_output_failure);
      },
      [&] { call_method(lock, names.release); });
  return py::none();
}
constexpr qv::Entry count_drops_at_exit_entry = qv::entry<&count_drops_at_exit>(
    "count_drops_at_exit", nullptr, "Count the drops that no notice announced in one line.");

void start_printer() {
  d.running = true;  // before anything lets go of the GIL: one printer at a time
  qv::on_failure(
      [&] {
        py::object thread = py::handle(d.thread_type)(py::arg("target") = py::handle(d.printer),
                                                      py::arg("name") = "interceptor-drop-notices",
                                                      py::arg("daemon") = true);
        qv::blocking_call(get(thread, names.start), {});
      },
      [&] { d.running = false; });
}

}  // namespace

void count_drop() {
  ++d.pending;
  if (!d.woken) {
    call_method(qv::borrow(d.wake), names.release);
    d.woken = true;
  }
  if (!d.running) start_printer();
}

void load_drop_notices() {
  d.thread_type = py::object(py::module_::import("threading").attr("Thread")).release().ptr();
  d.printer = qv::make_function(qv::this_module(), print_drops_entry).release().ptr();
  d.allocate_lock =
      py::object(py::module_::import("_thread").attr("allocate_lock")).release().ptr();
  new_wake_lock();
  new_failure_kinds();
}

void register_drop_count_at_exit() {
  py::module_::import("atexit").attr("register")(
      qv::make_function(qv::this_module(), count_drops_at_exit_entry));
}

void renew_drop_notices_in_child() {
  // The parent's printer announces the parent's drops; the child has no printer yet.
  d.pending = 0;
  d.running = false;
  new_wake_lock();
  new_failure_kinds();
}

}  // namespace interceptor
