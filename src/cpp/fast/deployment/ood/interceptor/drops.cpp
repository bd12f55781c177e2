// Notices of dropped messages. A full queue drops the message and the request path only
// counts the drop: a printer thread of the module's own writes the notices, so a standard
// output that stalls (a pipe that nobody drains) can cost notices but never a request. The
// printer writes the notice once per drop while it finds few waiting, and one line with
// their number when more piled up while it was writing.
//
// The count and the printer's state are read and written only with the GIL held. The
// printer waits on a lock that stays taken while there is nothing to print: a drop releases
// it (at most once until the printer takes it again), which never waits.
#include "interceptor.hpp"

namespace interceptor {

namespace {

const char* const kQueueFull = "[red]Live messages queue is full. Dropping message.[/red]";
// A whole queue's worth: more than this waiting at once means the output fell behind.
constexpr unsigned long long kFewDrops = 16;

struct DropNotices {
  PyObject* thread_type = nullptr;    // threading.Thread as loaded: the module's `threading`
                                      // is the caller's to replace for the worker alone
  PyObject* printer = nullptr;        // the printer thread's target
  PyObject* allocate_lock = nullptr;  // _thread.allocate_lock
  PyObject* wake = nullptr;           // taken while there is nothing to print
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

void announce(unsigned long long drops) {
  if (drops <= kFewDrops) {
    for (unsigned long long i = 0; i < drops; ++i) say(str(kQueueFull));
    return;
  }
  py::object count = steal(PyLong_FromUnsignedLongLong(drops));
  say(str("[red]Live messages queue is full. Dropped ") + text_of(count) + str(" messages.[/red]"));
}

py::object print_drops(const qv::Args&) {
  qv::finally(
      [&] {
        for (;;) {
          py::object wake = qv::borrow(d.wake);
          qv::blocking_call(get(wake, names.acquire), {});
          d.woken = false;
          const unsigned long long drops = d.pending;
          d.pending = 0;
          guard([&] { announce(drops); },
                [&](const py::error_already_set& e) {
                  report("[red]Error printing dropped-message notices:[/red] ", e);
                });
        }
      },
      [&] { d.running = false; });
  return py::none();
}
constexpr qv::Entry print_drops_entry = qv::entry<&print_drops>(
    "print_drops", nullptr, "Body of the printer thread: announce dropped messages, forever.");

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
}

void renew_drop_notices_in_child() {
  // The parent's printer announces the parent's drops; the child has no printer yet.
  d.pending = 0;
  d.running = false;
  new_wake_lock();
}

}  // namespace interceptor
