// DistributedEvaluationProgressCallback: a live bar on the main process of an evaluation,
// metric averaging over the processes at its end, and a clean-up at process exit. Every
// failure inside the trainer's events becomes one warning line: the display must never
// stop an evaluation.
#include "run.hpp"

namespace run_mod {

namespace {

void say(py::handle line) { qv::print(line); }

// A guard of the events: the body's ordinary errors become one warning line.
template <typename F>
void warn_on_failure(const char* prefix, F&& body) {
  // Runs the body and, if it raises a Python error, prints the prefix followed by the error's
  // escaped text through print_failure instead of letting the error reach the trainer.
  qv::guard(body, [&](const py::error_already_set& e) { print_failure(prefix, e); });
}

// Runs the body and drops its ordinary errors without a word.
template <typename F>
void ignore_failure(F&& body) {
  // Only py::error_already_set is caught and dropped. The caller sees nothing and the body's
  // remaining steps are skipped.
  qv::guard(body, [](const py::error_already_set&) {});
}

// Compares by identity with None, so an object that overrides equality cannot pass for None.
bool is_none(py::handle value) { return value.ptr() == Py_None; }

// Calls datetime.now() with no time zone. Differences between two results are timedeltas, which
// seconds_of turns into float seconds.
py::object now() {
  py::object datetime = qv::global("datetime");
  py::object now_fn = datetime.attr("now");
  return now_fn();
}

py::object seconds_of(py::handle duration) {
  py::object total_seconds = duration.attr("total_seconds");
  return total_seconds();
}

// `if self.<field> is not None: self.<field>.stop()`: the field is read again for the stop.
void stop_if_set(py::handle self, const char* field) {
  if (is_none(self.attr(field))) return;
  py::object stop = self.attr(field).attr("stop");
  stop();
}

// Builds rich markup. For example, a world size of 4 gives "[cyan]Evaluating (4 processes)".
py::object description(py::handle world_size) {
  return py::str("[cyan]Evaluating (") + formatted(world_size, "") + py::str(" processes)");
}

}  // namespace

// The fields must be stored before initialize_progress_bar runs, because it reads
// total_eval_samples, eval_batch_size and world_size. The None defaults are what the event
// handlers test when no bar was built.
void callback_init(py::object self, py::object total_eval_samples, py::object eval_batch_size) {
  qv::require_int(total_eval_samples, "total_eval_samples");
  qv::require_int(eval_batch_size, "eval_batch_size");
  self.attr("total_eval_samples") = total_eval_samples;
  self.attr("eval_batch_size") = eval_batch_size;
  self.attr("current_step") = py::int_(0);
  for (const char* field : {"start_time", "last_update_time", "task_id", "progress", "live"}) {
    self.attr(field) = py::none();
  }
  py::object os = qv::global("os");
  py::object environ = os.attr("environ");
  py::object get = environ.attr("get");
  // Only the exact text "0", or a missing variable, makes a process main. With one LOCAL_RANK 0 on
  // each node, every node draws its own bar.
  py::object local_rank = get("LOCAL_RANK", "0");
  self.attr("is_main_process") = py::bool_(qv::compare(local_rank, py::str("0"), Py_EQ));
  py::object world_size_text = get("WORLD_SIZE", "1");
  // int() of the text. Non-numeric WORLD_SIZE text raises here, outside any guard, so construction
  // fails.
  self.attr("world_size") = steal(PyNumber_Long(world_size_text.ptr()));
  if (qv::truth(self.attr("is_main_process"))) {
    py::object initialize = self.attr("initialize_progress_bar");
    initialize();
  }
  py::object atexit = qv::global("atexit");
  py::object register_fn = atexit.attr("register");
  // atexit keeps a reference to the bound cleanup, so each constructed callback lives until exit
  // and is cleaned up then.
  register_fn(self.attr("cleanup"));
}
// Registers callback_init as the class's __init__, taking two required arguments after self.
constexpr qv::Entry callback_init_entry = qv::entry<&callback_init>("__init__", [] {
  return qv::Params{qv::arg("total_eval_samples"), qv::arg("eval_batch_size")};
});

// Stops the display before tearing down the process group. Errors from either step are dropped
// silently, because this also runs during interpreter exit.
void callback_cleanup(py::object self) {
  stop_display(self);
  ignore_failure([&] {
    py::object dist = qv::global("dist");
    py::object is_initialized = dist.attr("is_initialized");
    if (qv::truth(is_initialized())) {
      py::object destroy = dist.attr("destroy_process_group");
      destroy();
    }
  });
}
constexpr qv::Entry callback_cleanup_entry = qv::entry<&callback_cleanup>("cleanup");

// Example: 3725.5 seconds gives hours 1, remainder 125.5 and minutes 2. Seconds are 3725.5 % 60 =
// 5.5, so the text is "1h 2m 5.5s". For 65 seconds the result is "1m 5.0s", and for 42.3 it is
// "42.3s".
py::object callback_format_timedelta(py::object /*self*/, py::object td) {
  py::object t = seconds_of(td);
  py::int_ hour(3600), minute(60);
  py::object hours = steal(PyNumber_Long(steal(PyNumber_FloorDivide(t.ptr(), hour.ptr())).ptr()));
  py::object rest = steal(PyNumber_Remainder(t.ptr(), hour.ptr()));
  py::object minutes =
      steal(PyNumber_Long(steal(PyNumber_FloorDivide(rest.ptr(), minute.ptr())).ptr()));
  py::object seconds = steal(PyNumber_Remainder(t.ptr(), minute.ptr()));
  py::object secs = formatted(seconds, ".1f") + py::str("s");
  py::int_ zero(0);
  auto above_zero = [&](py::handle v) { return qv::compare(v, zero, Py_GT); };
  if (above_zero(hours)) {
    return formatted(hours, "") + py::str("h ") + formatted(minutes, "") + py::str("m ") + secs;
  }
  if (above_zero(minutes)) return formatted(minutes, "") + py::str("m ") + secs;
  return secs;
}
constexpr qv::Entry callback_format_timedelta_entry = qv::entry<&callback_format_timedelta>(
    "format_timedelta", [] { return qv::Params{qv::arg("td")}; });

// The divisor is at least 0.001 s, so zero elapsed time cannot divide by zero. For example, 800
// samples over 10 s give 80.0; over 0 s they give 800000.0.
py::object callback_processing_rate(py::object /*self*/, py::object samples_processed,
                                    py::object elapsed_time) {
  qv::require_int(samples_processed, "samples_processed");
  py::object seconds = seconds_of(elapsed_time);
  py::object max_fn = qv::global("max");
  py::object divisor = max_fn(seconds, py::float_(0.001));
  return steal(PyNumber_TrueDivide(samples_processed.ptr(), divisor.ptr()));
}
constexpr qv::Entry callback_processing_rate_entry = qv::entry<&callback_processing_rate>(
    "calculate_processing_rate",
    [] { return qv::Params{qv::arg("samples_processed"), qv::arg("elapsed_time")}; });

void callback_initialize_progress_bar(py::object self) {
  // Non-main processes build nothing, and progress and task_id stay None.
  if (!qv::truth(self.attr("is_main_process"))) return;
  bool started = false;
  warn_on_failure("Warning: Failed to initialize progress bar: ", [&] {
    py::object samples = self.attr("total_eval_samples");
    py::object batch = self.attr("eval_batch_size");
    py::int_ one(1);
    // Ceiling division of samples by the per-process batch. For example, 1000 samples with a batch
    // of 32 give (1000 + 32 - 1) // 32 = 32 steps.
    py::object padded =
        steal(PyNumber_Subtract(steal(PyNumber_Add(samples.ptr(), batch.ptr())).ptr(), one.ptr()));
    py::object total_steps = steal(PyNumber_FloorDivide(padded.ptr(), batch.ptr()));

    py::object progress_type = qv::global("Progress");
    py::object text_column = qv::global("TextColumn");
    py::object first = text_column("[bold blue]{task.description}");
    py::object bar_column = qv::global("BarColumn");
    py::object bar = bar_column();
    text_column = qv::global("TextColumn");
    py::object percentage = text_column("[progress.percentage]{task.percentage:>3.0f}%");
    py::object elapsed_column = qv::global("TimeElapsedColumn");
    py::object elapsed = elapsed_column();
    py::object remaining_column = qv::global("TimeRemainingColumn");
    py::object remaining = remaining_column();
    py::dict options;
    options["refresh_per_second"] = py::int_(1);
    options["transient"] = py::bool_(true);
    // transient asks rich to clear the bar when it stops, instead of leaving the last frame on
    // screen.
    self.attr("progress") =
        call(progress_type, py::make_tuple(first, bar, percentage, elapsed, remaining), options);

    py::object progress = self.attr("progress");
    py::object add_task = progress.attr("add_task");
    py::object text = description(self.attr("world_size"));
    self.attr("task_id") = add_task(text, py::arg("total") = total_steps);

    py::object live_type = qv::global("Live");
    // Live wraps the Progress and redraws it four times a second once started. Because both
    // objects are kept, both are stopped later.
    self.attr("live") = live_type(self.attr("progress"), py::arg("refresh_per_second") = 4);
    py::object live = self.attr("live");
    py::object start = live.attr("start");
    start();

    // last_update_time starts equal to start_time, so the first rate text appears on the first
    // step at least 5 s after the start.
    self.attr("start_time") = now();
    self.attr("last_update_time") = self.attr("start_time");

    py::object start_time = self.attr("start_time");
    py::object strftime = start_time.attr("strftime");
    say(py::str("\nStarting distributed evaluation at ") + strftime("%Y-%m-%d %H:%M:%S"));
    say(py::str("Total samples: ") + formatted(self.attr("total_eval_samples"), ","));
    say(py::str("Processes: ") + formatted(self.attr("world_size"), ""));
    say(py::str("Batch size per process: ") + formatted(self.attr("eval_batch_size"), ""));
    say(py::str("Total steps: ") + formatted(total_steps, ""));
    started = true;
  });
  if (!started) {
    // Without a task the steps are still counted, but nothing is drawn.
    self.attr("progress") = py::none();
    self.attr("task_id") = py::none();
  }
}
constexpr qv::Entry callback_initialize_progress_bar_entry =
    qv::entry<&callback_initialize_progress_bar>("initialize_progress_bar");

void callback_on_prediction_step(py::object self, py::object /*args*/, py::object /*state*/,
                                 py::object /*control*/, py::object /*kwargs*/) {
  // Non-main processes return before counting, so current_step grows only on the main process.
  if (!qv::truth(self.attr("is_main_process"))) return;
  warn_on_failure("Warning: Error in prediction step handling: ", [&] {
    py::int_ one(1);
    // The step is counted before the display checks, so the count stays right even when no bar
    // could be built.
    self.attr("current_step") = py::object(self.attr("current_step")) + one;
    // One time reading serves both the 5-second check and the elapsed time for the rate.
    py::object current_time = now();
    if (is_none(self.attr("progress")) || is_none(self.attr("task_id"))) return;
    // Read again for the call, the method first: finding it may run code that moves the task.
    py::object update = self.attr("progress").attr("update");
    update(self.attr("task_id"), py::arg("advance") = 1);

    py::object since_update = current_time - py::object(self.attr("last_update_time"));
    py::object waited = seconds_of(since_update);
    py::int_ five(5);
    // The description is rewritten at most once per 5 seconds. Earlier steps only advance the bar.
    if (!qv::compare(waited, five, Py_GE)) return;
    // Every step counts as a full batch. For example, step 50 with a batch of 8 gives 400 samples.
    py::object samples_processed =
        py::object(self.attr("current_step")) * py::object(self.attr("eval_batch_size"));
    py::object rate_fn = self.attr("calculate_processing_rate");
    py::object elapsed = current_time - py::object(self.attr("start_time"));
    py::object rate = rate_fn(samples_processed, elapsed);
    py::object text = description(self.attr("world_size")) + py::str(" - ") +
                      formatted(rate, ".1f") + py::str(" samples/s");
    py::object tasks = py::object(self.attr("progress")).attr("tasks");
    // Indexes the Progress's tasks with the stored task_id to reach the task whose description is
    // replaced.
    py::object task = steal(PyObject_GetItem(tasks.ptr(), self.attr("task_id").ptr()));
    task.attr("description") = text;
    // Moved only when the description was rewritten, so the 5-second interval is measured from the
    // last rewrite.
    self.attr("last_update_time") = current_time;
  });
}
constexpr qv::Entry callback_on_prediction_step_entry =
    qv::entry<&callback_on_prediction_step>("on_prediction_step", [] {
      return qv::Params{qv::arg("args"), qv::arg("state"), qv::arg("control"), qv::varkw("kwargs")};
    });

namespace {

// The device that the default process group reduces on: CPU for a CPU backend such as
// gloo, the current accelerator for an accelerator-only one such as nccl.
py::object reduction_device(py::handle torch, py::handle dist) {
  // Finds the first device type whose default backend equals the group's backend. If none matches,
  // the result stays "cpu".
  py::object get_backend = dist.attr("get_backend");
  py::object backend = get_backend();
  py::object backend_type = dist.attr("Backend");
  py::object device_map = backend_type.attr("default_device_backend_map");
  py::object items = device_map.attr("items");
  // A group of several backends ("cpu:gloo,cuda:nccl") reduces CPU tensors too.
  py::object device_type = py::str("cpu");
  for (py::handle pair : items()) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
    if (qv::compare(kv[1], backend, Py_EQ)) {
      device_type = kv[0];
      break;
    }
  }
  py::object device = torch.attr("device");
  return device(device_type);
}

}  // namespace

void callback_on_evaluate(py::object self, py::object /*args*/, py::object /*state*/,
                          py::object /*control*/, py::object metrics, py::object /*kwargs*/) {
  warn_on_failure("Warning: Error in evaluation end: ", [&] {
    py::object dist = qv::global("dist");
    // With empty or None metrics nothing is reduced, but the main process still stops its display
    // below.
    if (qv::truth(metrics)) {
      py::object is_initialized = dist.attr("is_initialized");
      if (qv::truth(is_initialized())) {
        py::object torch = qv::global("torch");
        py::object device = reduction_device(torch, dist);
        // The loop goes over a list copy of the keys while values are replaced in the mapping
        // itself.
        py::object keys = steal(PySequence_List(metrics.ptr()));
        py::object int_type = py::reinterpret_borrow<py::object>((PyObject*)&PyLong_Type);
        py::object float_type = py::reinterpret_borrow<py::object>((PyObject*)&PyFloat_Type);
        for (py::handle key : keys) {
          py::object value = steal(PyObject_GetItem(metrics.ptr(), key.ptr()));
          // Values of any other type, such as strings, are left unchanged and take no part in the
          // reduction.
          if (!qv::is_instance(value, int_type) && !qv::is_instance(value, float_type)) continue;
          // Summed as a 64-bit float: a boolean tensor would sum as a logical or.
          py::object as_float = steal(PyNumber_Float(value.ptr()));
          py::object tensor_fn = torch.attr("tensor");
          py::dict options;
          options["dtype"] = torch.attr("float64");
          options["device"] = device;
          py::object tensor = call(tensor_fn, py::make_tuple(as_float), options);
          py::object all_reduce = dist.attr("all_reduce");
          py::object sum = dist.attr("ReduceOp").attr("SUM");
          // A collective call. Every process must reach it once per numeric key in the same order,
          // or the processes wait on one another.
          all_reduce(tensor, py::arg("op") = sum);
          py::object item = tensor.attr("item");
          py::object total = item();
          // For example, losses of 0.5 and 0.7 on two processes sum to 1.2, which divided by
          // world_size 2 gives 0.6. The divisor is the WORLD_SIZE read at construction.
          py::object average =
              steal(PyNumber_TrueDivide(total.ptr(), self.attr("world_size").ptr()));
          if (PyObject_SetItem(metrics.ptr(), key.ptr(), average.ptr()) < 0) {
            throw py::error_already_set();
          }
        }
      }
    }
    // Live is stopped before the Progress it draws.
    if (qv::truth(self.attr("is_main_process"))) {
      stop_if_set(self, "live");
      stop_if_set(self, "progress");
    }
  });
}
constexpr qv::Entry callback_on_evaluate_entry =
    qv::entry<&callback_on_evaluate>("on_evaluate", [] {
      // metrics defaults to None, which the handler treats like empty metrics. Any further trainer
      // keywords go to kwargs.
      return qv::Params{qv::arg("args"), qv::arg("state"), qv::arg("control"),
                        qv::arg("metrics", py::none()), qv::varkw("kwargs")};
    });

// Two separate guards, so a failing Live stop still lets the Progress stop run.
void stop_display(py::handle callback) {
  ignore_failure([&] { stop_if_set(callback, "live"); });
  ignore_failure([&] { stop_if_set(callback, "progress"); });
}

// Setting transient on Live before stopping makes it erase the drawn bar rather than leave it
// above the error output that follows. A failure there is dropped, and the stop still runs.
void take_display_away(py::handle callback) {
  ignore_failure([&] {
    if (!is_none(callback.attr("live"))) callback.attr("live").attr("transient") = py::bool_(true);
  });
  stop_display(callback);
}

}  // namespace run_mod
