// Module load: the imported names (looked up when used, so callers can replace them), then
// the process-wide quieting of the energy meter's loggers, of warnings and of transformers.
#include "run.hpp"

namespace run_mod {

py::object call(py::handle f, py::tuple args, py::dict kwargs) {
  return steal(PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr()));
}

py::object formatted(py::handle value, const char* spec) {
  py::str format_spec(spec);
  return steal(PyObject_Format(value.ptr(), format_spec.ptr()));
}

void print_failure(const char* prefix, const py::error_already_set& e) {
  py::object print = qv::global("print");
  py::object escape = qv::global("escape");
  py::object text = escape(qv::error_text(e));
  print(py::str(prefix) + text);
}

}  // namespace run_mod

namespace {

// A logger that reports nothing and passes nothing on: level CRITICAL, `handler` alone.
void quiet_logger(py::handle logging, const char* name, py::handle handler) {
  py::object get_logger = logging.attr("getLogger");
  py::object logger = get_logger(name);
  py::object set_level = logger.attr("setLevel");
  set_level(logging.attr("CRITICAL"));
  logger.attr("handlers") = py::list(py::make_tuple(handler));
  logger.attr("propagate") = py::bool_(false);
}

// The energy meter reports every device it cannot open (all of them on a machine without
// GPUs); those messages are noise around an evaluation, so its loggers are silenced, and
// so are warnings and transformers' own logging and progress bars, process-wide.
void quiet_libraries(py::module_ m) {
  py::object logging = m.attr("logging");
  py::object null_handler_type = logging.attr("NullHandler");
  py::object null_handler = null_handler_type();
  m.attr("null_handler") = null_handler;
  for (const char* name : {"zeus", "zeus.device.gpu.nvidia", "zeus.device.cpu.rapl",
                           "zeus.monitor.energy", "zeus.utils.framework"}) {
    quiet_logger(logging, name, null_handler);
  }

  py::object warnings = m.attr("warnings");
  py::object filterwarnings = warnings.attr("filterwarnings");
  filterwarnings("ignore");
  py::object transformers_logging = m.attr("transformers").attr("logging");
  py::object set_verbosity_error = transformers_logging.attr("set_verbosity_error");
  set_verbosity_error();
  py::object disable_progress_bar = m.attr("disable_progress_bar");
  disable_progress_bar();
}

// Load: the imported names, in this order, each a module attribute; then the process-wide
// quieting and the records' state.
void load_state(py::module_ m) {
  qv::bind_imports(
      m, {
             {"Progress", "rich.progress", "Progress"},
             {"TextColumn", "rich.progress", "TextColumn"},
             {"BarColumn", "rich.progress", "BarColumn"},
             {"TimeElapsedColumn", "rich.progress", "TimeElapsedColumn"},
             {"TimeRemainingColumn", "rich.progress", "TimeRemainingColumn"},
             {"Live", "rich.live", "Live"},
             {"print", "rich", "print"},  // markup-aware, in place of the builtin
             {"escape", "rich.markup", "escape"},
             {"TrainerCallback", "transformers", "TrainerCallback"},
             {"TrainerControl", "transformers", "TrainerControl"},
             {"TrainerState", "transformers", "TrainerState"},
             {"Seq2SeqTrainer", "transformers", "Seq2SeqTrainer"},
             {"Seq2SeqTrainingArguments", "transformers", "Seq2SeqTrainingArguments"},
             {"GenerationConfig", "transformers", "GenerationConfig"},
             {"PrinterCallback", "transformers", "PrinterCallback"},
             {"BitsAndBytesConfig", "transformers", "BitsAndBytesConfig"},
             {"EvalPrediction", "transformers", "EvalPrediction"},
             {"transformers", "transformers", nullptr},
             {"disable_progress_bar", "transformers.utils.logging", "disable_progress_bar"},
             {"torch", "torch", nullptr},
             {"dist", "torch.distributed", nullptr},
             {"ZeusMonitor", "zeus.monitor", "ZeusMonitor"},
             {"load_dataset", "quorvel_sdk.fast.train.dataset", "load_dataset"},
             {"load_model_for_training", "quorvel_sdk.utils.model", "load_model_for_training"},
             {"load_model_for_evaluation", "quorvel_sdk.utils.model", "load_model_for_evaluation"},
             {"EvalArgs", "quorvel_sdk.dto.evaluation", "EvalArgs"},
             {"datetime", "datetime", "datetime"},
             {"timedelta", "datetime", "timedelta"},
             {"Optional", "typing", "Optional"},
             {"Dict", "typing", "Dict"},
             {"os", "os", nullptr},
             {"atexit", "atexit", nullptr},
             {"threading", "threading", nullptr},
             {"time", "time", nullptr},
             {"logging", "logging", nullptr},
             {"warnings", "warnings", nullptr},
         });
  py::module_::import("torch.utils.data");
  quiet_libraries(m);
  run_mod::load_records(m);
}

}  // namespace

PYBIND11_MODULE(run, m) {
  using namespace run_mod;
  qv::bind_module(m);
  load_state(m);
  qv::ClassBuilder(m, "DistributedEvaluationProgressCallback",
                   py::make_tuple(m.attr("TrainerCallback")))
      .def(callback_init_entry)
      .def(callback_cleanup_entry)
      .def(callback_format_timedelta_entry)
      .def(callback_processing_rate_entry)
      .def(callback_initialize_progress_bar_entry)
      .def(callback_on_prediction_step_entry)
      .def(callback_on_evaluate_entry)
      .finish();
  qv::def(m, {run_eval_entry});
}
