// run_eval: loads the base model with the adapter and the test split, generates with the
// sequence-to-sequence trainer inside one energy window and returns the prediction
// records with the run's statistics.
#include "run.hpp"

namespace run_mod {

namespace {

// New tokens per answer when the evaluation arguments name no `max_new_tokens`. Without a
// length of its own, generation would stop at transformers' default total length.
constexpr long kDefaultMaxNewTokens = 256;

py::object item(py::handle mapping, const char* key) {
  py::str k(key);
  return steal(PyObject_GetItem(mapping.ptr(), k.ptr()));
}

py::object max_new_tokens(py::handle eval_args) {
  py::object value = qv::optional_attr(eval_args, "max_new_tokens");
  if (!value || value.is_none()) return py::int_(kDefaultMaxNewTokens);
  return value;
}

// The dtype rule: exact text comparisons, float32 for anything else.
py::object compute_dtype(py::handle torch, py::handle dtype) {
  if (qv::compare(dtype, py::str("fp16"), Py_EQ)) return torch.attr("float16");
  if (qv::compare(dtype, py::str("bf16"), Py_EQ)) return torch.attr("bfloat16");
  return torch.attr("float32");
}

// Arguments: the trainer's, with the generation settings, from the evaluation arguments.
py::object trainer_arguments(py::handle run_dir, py::handle eval_args) {
  py::object arguments_type = qv::global("Seq2SeqTrainingArguments");
  py::dict kw;
  kw["output_dir"] = run_dir;
  kw["per_gpu_eval_batch_size"] = eval_args.attr("batch_size");
  kw["eval_accumulation_steps"] = eval_args.attr("accumulation_steps");
  kw["fp16"] = py::bool_(qv::compare(eval_args.attr("dtype"), py::str("fp16"), Py_EQ));
  kw["fp16_full_eval"] = py::bool_(qv::compare(eval_args.attr("dtype"), py::str("fp16"), Py_EQ));
  kw["bf16"] = py::bool_(qv::compare(eval_args.attr("dtype"), py::str("bf16"), Py_EQ));
  kw["bf16_full_eval"] = py::bool_(qv::compare(eval_args.attr("dtype"), py::str("bf16"), Py_EQ));
  kw["predict_with_generate"] = py::bool_(true);
  py::object generation_type = qv::global("GenerationConfig");
  py::dict generation;
  generation["num_beams"] = eval_args.attr("num_beams");
  generation["do_sample"] = py::bool_(false);
  generation["max_new_tokens"] = max_new_tokens(eval_args);
  kw["generation_config"] = call(generation_type, py::tuple(), generation);
  kw["report_to"] = py::str("none");
  kw["remove_unused_columns"] = py::bool_(false);
  return call(arguments_type, py::tuple(), kw);
}

struct Loaded {
  py::object loaded;
  py::object tokenizer;
  py::object train_dataset;
  py::object test_dataset;
  py::object collator;
  py::object num_test_samples;
};

// Only beam search stops early: with one beam the trainer refuses the setting. Generation
// ends at the tokenizer's end token when it has one.
void finish_generation_config(py::handle trainer_args, const Loaded& l) {
  py::object config = trainer_args.attr("generation_config");
  py::int_ one(1);
  py::object beams = config.attr("num_beams");
  if (qv::compare(beams, one, Py_GT)) config.attr("early_stopping") = py::bool_(true);
  py::object eos = l.tokenizer.attr("eos_token_id");
  if (!eos.is_none()) {
    config = trainer_args.attr("generation_config");
    config.attr("eos_token_id") = eos;
  }
}

// Load: the model with its adapter and the splits. The main process loads first; in a
// distributed run the others then find what it prepared.
Loaded load(py::handle trainer_args, py::handle eval_args, py::handle dataset_path,
            py::handle model, py::handle adapter, py::handle recipe_path, py::handle dtype,
            py::handle bnb_config) {
  Loaded l;
  py::object main_first = trainer_args.attr("main_process_first");
  qv::with_block(main_first(), [&](py::object) {
    py::object loader = qv::global("load_model_for_evaluation");
    py::object model_path = item(model, "path");
    py::object adapter_path = item(adapter, "path");
    l.loaded = loader(model_path, adapter_path, bnb_config, py::arg("dtype") = dtype);
    py::object processor = l.loaded.attr("processor");
    l.tokenizer = qv::truth(processor) ? py::object(processor.attr("tokenizer"))
                                       : py::object(l.loaded.attr("tokenizer"));
    py::object load_dataset = qv::global("load_dataset");
    py::object datasets =
        load_dataset(dataset_path, l.tokenizer, recipe_path, l.loaded.attr("processor"),
                     eval_args.attr("max_samples"), true);
    auto [train_dataset, test_dataset, collator] = qv::unpack<3>(datasets);
    l.train_dataset = train_dataset;
    l.test_dataset = test_dataset;
    l.collator = collator;
    Py_ssize_t n = PyObject_Length(l.test_dataset.ptr());
    if (n < 0) throw py::error_already_set();
    l.num_test_samples = py::int_(n);
    finish_generation_config(trainer_args, l);
    return py::none();
  });
  return l;
}

// Trainer: generation over the test split with the progress callback and the records'
// metrics function, without transformers' own printer.
py::object make_trainer(py::handle trainer_args, const Loaded& l, py::handle progress_callback,
                        py::handle compute_metrics) {
  py::object trainer_type = qv::global("Seq2SeqTrainer");
  py::dict trainer_kw;
  trainer_kw["model"] = l.loaded.attr("model");
  trainer_kw["args"] = trainer_args;
  trainer_kw["train_dataset"] = l.train_dataset;
  trainer_kw["eval_dataset"] = l.test_dataset;
  trainer_kw["data_collator"] = l.collator;
  trainer_kw["callbacks"] = py::list(py::make_tuple(progress_callback));
  trainer_kw["compute_metrics"] = compute_metrics;
  py::object trainer = call(trainer_type, py::tuple(), trainer_kw);
  py::object remove_callback = trainer.attr("remove_callback");
  remove_callback(qv::global("PrinterCallback"));
  return trainer;
}

// Measurement: the evaluation inside one energy window, and the run's statistics.
py::dict measure(py::handle monitor, py::handle trainer, const Loaded& l,
                 py::handle available_gpus) {
  py::object begin_window = monitor.attr("begin_window");
  begin_window("evaluation");
  py::object evaluate_fn = trainer.attr("evaluate");
  evaluate_fn();
  py::object end_window = monitor.attr("end_window");
  py::object measurement = end_window("evaluation");

  py::object state_dict = l.loaded.attr("model").attr("state_dict");
  py::object values = state_dict().attr("values");
  py::object num_params = py::int_(0);
  for (py::handle tensor : values()) {
    py::object numel = tensor.attr("numel");
    num_params = num_params + numel();
  }

  py::dict stat;
  stat["num_params"] = num_params;
  stat["num_samples"] = l.num_test_samples;
  stat["evaluation_time_seconds"] = measurement.attr("time");
  stat["total_energy_joules"] = measurement.attr("total_energy");
  stat["gpu_count"] = py::int_(py::len(available_gpus));
  return stat;
}

// `progress_callback` receives the progress callback as soon as it exists, so that a
// failure after it can stop its display.
py::tuple evaluate(py::handle run_dir, py::handle eval_args, py::handle dataset_path,
                   py::handle model, py::handle adapter, py::handle recipe_path,
                   py::object& progress_callback) {
  py::object torch = qv::global("torch");
  py::object device_count = torch.attr("cuda").attr("device_count");
  py::object range = qv::global("range");
  py::object available_gpus = steal(PySequence_List(range(device_count()).ptr()));
  py::object monitor_type = qv::global("ZeusMonitor");
  py::object monitor = monitor_type(py::arg("gpu_indices") = available_gpus);

  py::object trainer_args = trainer_arguments(run_dir, eval_args);
  py::object dtype = compute_dtype(torch, eval_args.attr("dtype"));
  py::object bnb_type = qv::global("BitsAndBytesConfig");
  py::object bnb_config =
      bnb_type(py::arg("load_in_4bit") = true, py::arg("bnb_4bit_compute_dtype") = dtype);
  if (py::object(eval_args.attr("quantization_bits")).is_none()) bnb_config = py::none();

  Loaded l =
      load(trainer_args, eval_args, dataset_path, model, adapter, recipe_path, dtype, bnb_config);

  py::object callback_type = qv::global("DistributedEvaluationProgressCallback");
  progress_callback = callback_type(py::arg("total_eval_samples") = l.num_test_samples,
                                    py::arg("eval_batch_size") = eval_args.attr("batch_size"));
  py::list eval_results;
  py::object compute_metrics = make_compute_metrics(l.test_dataset, l.tokenizer, eval_results);
  py::object trainer = make_trainer(trainer_args, l, progress_callback, compute_metrics);
  py::dict stat = measure(monitor, trainer, l, available_gpus);
  return py::make_tuple(eval_results, stat);
}

py::object run_eval(py::object run_dir, py::object eval_args, py::object dataset_path,
                    py::object model, py::object adapter, py::object recipe_path,
                    py::object /*client_params*/, py::object /*eval_name*/) {
  py::object progress_callback;
  py::object result;
  qv::guard(
      [&] {
        // The display is taken away however the evaluation fails (an interrupt too): left
        // running, it would keep drawing over the traceback and the lines that follow.
        qv::on_failure(
            [&] {
              result = evaluate(run_dir, eval_args, dataset_path, model, adapter, recipe_path,
                                progress_callback);
            },
            [&] {
              if (progress_callback) take_display_away(progress_callback);
            });
      },
      [&](const py::error_already_set& e) {
        print_failure("Error in evaluation: ", e);
        py::object dist = qv::global("dist");
        py::object is_initialized = dist.attr("is_initialized");
        if (qv::truth(is_initialized())) {
          py::object destroy = dist.attr("destroy_process_group");
          destroy();
        }
        throw e;
      });
  return result;
}

}  // namespace

constexpr qv::Entry run_eval_entry = qv::entry<&run_eval>(
    "run_eval",
    [] {
      return qv::Params{qv::arg("run_dir"),       qv::arg("eval_args"), qv::arg("dataset_path"),
                        qv::arg("model"),         qv::arg("adapter"),   qv::arg("recipe_path"),
                        qv::arg("client_params"), qv::arg("eval_name")};
    },
    "Evaluate a base model with a LoRA adapter by generation on the test split.\n\n"
    "Returns (eval_results, stat): one record per generated sequence and the\n"
    "run's statistics. Answers are at most `eval_args.max_new_tokens` tokens long\n"
    "when the arguments carry that field, else 256 tokens.");

}  // namespace run_mod
