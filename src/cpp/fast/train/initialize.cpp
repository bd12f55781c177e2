// Adapter initialization: finds the candidate linear layers of a base model, keeps the share
// whose outputs matter most to the loss, estimates the adapter rank from the activations of
// the kept layers, and writes the run directory with the initial adapter, the argument
// records and the scores.
//
// Everything heavy (models, scoring, rank estimation, PEFT) happens in the libraries and
// sibling modules this one calls; the code here is the order of the stages and the
// clean-ups that must run between them and after them, whatever happens.
#include <algorithm>
#include <cmath>
#include <quorvel/core.hpp>

namespace {

using namespace pybind11::literals;

using qv::RecursionGuard;  // a cycle in caller-made structures ends in RecursionError
using qv::steal;
using qv::text_of;
using qv::unpack;  // `a, b, ... = iterable`, with the interpreter's wording

py::object concat(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }

// ================================================================ candidate layers

void walk_linear_modules(py::handle model, py::handle base_path, py::handle patterns,
                         py::list& found) {
  RecursionGuard guard(" while listing linear submodules");
  qv::require_str(base_path, "base_path");
  const bool has_base = PyUnicode_GET_LENGTH(base_path.ptr()) > 0;
  py::object nn = qv::global("nn");
  py::object linear = nn.attr("Linear");
  py::object conv1d = nn.attr("Conv1d");
  py::object named_children = model.attr("named_children");
  py::object children = named_children();
  py::object it = steal(PyObject_GetIter(children.ptr()));
  py::str dot(".");
  while (PyObject* item = PyIter_Next(it.ptr())) {
    py::object pair = steal(item);
    py::object entry[2];
    unpack(pair, entry, 2);
    py::object path = has_base ? concat(concat(base_path, dot), text_of(entry[0])) : entry[0];

    bool excluded = false;
    py::object patterns_it = steal(PyObject_GetIter(patterns.ptr()));
    while (PyObject* p = PyIter_Next(patterns_it.ptr())) {
      py::object pattern = steal(p);
      const int hit = PySequence_Contains(path.ptr(), pattern.ptr());
      if (hit < 0) throw py::error_already_set();
      if (hit == 1) {
        excluded = true;
        break;
      }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (excluded) continue;

    if (qv::is_instance(entry[1], linear) || qv::is_instance(entry[1], conv1d)) {
      found.append(path);
    } else {
      walk_linear_modules(entry[1], path, patterns, found);
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

py::object get_linear_module_paths(py::object model, py::object base_path,
                                   py::object exclude_patterns) {
  qv::require_str(base_path, "base_path");
  // A copy, so the caller's collection is never touched and lists and sets behave alike.
  py::object patterns = qv::truth(exclude_patterns) ? steal(PySet_New(exclude_patterns.ptr()))
                                                    : steal(PySet_New(nullptr));
  py::list found;
  walk_linear_modules(model, base_path, patterns, found);
  return found;
}
constexpr qv::Entry get_linear_module_paths_entry = qv::entry_annotated<&get_linear_module_paths>(
    "get_linear_module_paths",
    [] {
      return qv::Params{qv::arg("model"), qv::arg("base_path", py::str("")).ann("str"),
                        qv::arg("exclude_patterns", py::none()).ann("Union[List[str], Set[str]]")};
    },
    "List[str]", "Retrieves linear/conv1d submodules from the given model.");

void cleanup_gpu_memory() {
  py::object collect = qv::global("gc").attr("collect");
  collect();
  py::object is_available = qv::global("torch").attr("cuda").attr("is_available");
  if (!qv::truth(is_available())) return;
  py::object empty_cache = qv::global("torch").attr("cuda").attr("empty_cache");
  empty_cache();
  // After the cache is emptied: the wait covers the frees it queued.
  py::object synchronize = qv::global("torch").attr("cuda").attr("synchronize");
  synchronize();
}
constexpr qv::Entry cleanup_gpu_memory_entry = qv::entry<&cleanup_gpu_memory>(
    "cleanup_gpu_memory", nullptr, "Utility function to clean up GPU memory.");

// ================================================================ pipeline helpers

void run_cleanup() {
  py::object cleanup = qv::global("cleanup_gpu_memory");
  cleanup();
}

void say(py::handle console, py::handle text) {
  py::object print = console.attr("print");
  print(text);
}

py::object path_join(std::initializer_list<py::handle> parts) {
  py::object join = qv::global("os").attr("path").attr("join");
  py::tuple args(parts.size());
  std::size_t i = 0;
  for (py::handle part : parts) args[i++] = py::reinterpret_borrow<py::object>(part);
  return steal(PyObject_Call(join.ptr(), args.ptr(), nullptr));
}

void make_dirs(py::handle path) {
  py::object makedirs = qv::global("os").attr("makedirs");
  makedirs(path, "exist_ok"_a = true);
}

bool is_non_finite(py::handle value) {
  return PyFloat_Check(value.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(value.ptr()));
}

// The value with every NaN and infinity replaced by None, maps and lists copied: the JSON
// writer would otherwise emit NaN and Infinity, which strict JSON readers refuse.
py::object json_ready(py::handle value) {
  if (is_non_finite(value)) return py::none();
  if (PyDict_Check(value.ptr())) {
    RecursionGuard guard(" while preparing JSON");
    py::dict copy;
    // items(), as the JSON writer itself reads a dict subclass.
    py::object items = steal(PyMapping_Items(value.ptr()));
    for (py::handle item : items) {
      py::object entry[2];
      unpack(item, entry, 2);
      copy[entry[0]] = json_ready(entry[1]);
    }
    return copy;
  }
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    RecursionGuard guard(" while preparing JSON");
    py::list copy;
    py::object items = steal(PySequence_List(value.ptr()));
    for (py::handle item : items) copy.append(json_ready(item));
    return copy;
  }
  return py::reinterpret_borrow<py::object>(value);
}

// The run directory's files are replaced whole: an initialization that fails while writing
// (a full disk, a file-size limit) leaves the previous run's file as it was, never a cut one.
void write_json(const qv::Folder& folder, const char* name, py::handle data) {
  qv::replace_file(folder, py::str(name), "w", [&](py::handle stream) {
    py::object dump = qv::global("json").attr("dump");
    dump(json_ready(data), stream, "indent"_a = 4);
  });
}

void write_record(const qv::Folder& folder, const char* name, py::handle record) {
  qv::replace_file(folder, py::str(name), "w", [&](py::handle stream) {
    py::object write = stream.attr("write");
    py::object dump_json = record.attr("model_dump_json");
    write(dump_json("indent"_a = 4));
  });
}

// (path, sensitivity) pairs, most sensitive first; equal values keep the score map's
// order, and the infinities order as numbers do (+inf first, -inf below every finite
// score). NaN scores rank last, in score-map order: NaN does not order under less-than,
// so a single NaN would otherwise scramble the ranking of the scores around it.
py::list rank_layers(py::handle scores) {
  py::list ordered, unordered;
  py::object items = steal(PyMapping_Items(scores.ptr()));
  py::str key("sensitivity");
  for (py::handle item : items) {
    py::object entry[2];
    unpack(item, entry, 2);
    py::object sensitivity = steal(PyObject_GetItem(entry[1].ptr(), key.ptr()));
    py::object pair = py::make_tuple(entry[0], sensitivity);
    const bool nan =
        PyFloat_Check(sensitivity.ptr()) && std::isnan(PyFloat_AS_DOUBLE(sensitivity.ptr()));
    (nan ? unordered : ordered).append(pair);
  }
  py::object by_sensitivity = qv::import_from("operator", "itemgetter")(1);
  py::object sort = ordered.attr("sort");
  sort("key"_a = by_sensitivity, "reverse"_a = true);  // list.sort is stable in reverse too
  for (py::handle pair : unordered) ordered.append(pair);
  return ordered;
}

// Every intermediate object of one call. They stay referenced until the call returns or
// fails, except the three model loads, which are dropped before the clean-ups that follow
// them.
struct Run {
  py::object args, train_args, init_args, model_path, dataset_path, recipe_path, run_id, run_dir;
  py::object console, dtype, empty_model, candidates, bnb_config, analysis, tokenizer;
  py::object train_dataset, test_dataset, collator, loader, num_samples;
  py::object scorer, scores, share, ranking, kept, selected, estimator, report;
  py::object lora_config, final_bnb_config, final_load;
};

// One pass of the scorer or the estimator over the data and its result, with its hooks
// removed and memory cleaned up afterwards whatever happens.
py::object analysis_pass(Run& r, py::handle analyzer, const char* result_method) {
  py::object result;
  qv::finally(
      [&] {
        py::object process_data = analyzer.attr("process_data");
        process_data(r.loader, "num_samples"_a = r.num_samples);
        py::object compute = analyzer.attr(result_method);
        result = compute();
      },
      [&] {
        py::object remove_hooks = analyzer.attr("remove_hooks");
        remove_hooks();
        run_cleanup();
      });
  return result;
}

// Compute dtype.
void choose_dtype(Run& r) {
  py::object torch = qv::global("torch");
  r.dtype = torch.attr("float32");
  if (qv::compare(r.train_args.attr("dtype"), py::str("fp16"), Py_EQ)) {
    r.dtype = qv::global("torch").attr("float16");
  } else if (qv::compare(r.train_args.attr("dtype"), py::str("bf16"), Py_EQ)) {
    r.dtype = qv::global("torch").attr("bfloat16");
  }
}

// Candidate layers, on a weightless copy of the model.
void find_candidates(Run& r) {
  say(r.console, py::str("[bold cyan]Detecting possible LoRA modules...[/bold cyan]"));
  {
    py::object load_empty_model = qv::global("load_empty_model");
    r.empty_model = load_empty_model(r.model_path);
  }
  {
    py::object list_paths = qv::global("get_linear_module_paths");
    py::list patterns;
    patterns.append("embed_tokens");
    patterns.append("lm_head");
    r.candidates = list_paths(r.empty_model, "exclude_patterns"_a = patterns);
  }
  r.args.attr("target_modules") = r.candidates;
  r.empty_model = py::object();
  run_cleanup();
}

// Analysis load, with 4-bit weights only when the training arguments quantize.
void load_for_analysis(Run& r) {
  {
    py::object bnb = qv::global("BitsAndBytesConfig");
    r.bnb_config = bnb("load_in_4bit"_a = true, "bnb_4bit_compute_dtype"_a = r.dtype);
  }
  if (r.train_args.attr("quantization_bits").is_none()) r.bnb_config = py::none();
  {
    py::object load_model = qv::global("load_model");
    r.analysis = load_model(r.model_path, "peft_config"_a = py::none(),
                            "bnb_config"_a = r.bnb_config, "dtype"_a = r.dtype);
  }
  say(r.console,
      py::str("[bold green]Analyzing layer sensitivity based on training data...[/bold green]"));
  if (qv::truth(r.analysis.attr("processor"))) {
    r.tokenizer = r.analysis.attr("processor").attr("tokenizer");
  } else {
    r.tokenizer = r.analysis.attr("tokenizer");
  }
}

// Data: the training split, one example per batch, and how many examples the passes read.
void load_analysis_data(Run& r) {
  {
    py::object load_dataset = qv::global("load_dataset");
    py::object loaded = load_dataset(r.dataset_path, r.tokenizer, r.recipe_path,
                                     "processor"_a = r.analysis.attr("processor"));
    py::object parts[3];
    unpack(loaded, parts, 3);
    r.train_dataset = parts[0];
    r.test_dataset = parts[1];
    r.collator = parts[2];
  }
  {
    py::object data_loader = qv::global("DataLoader");
    r.loader = data_loader(r.train_dataset, "batch_size"_a = 1, "collate_fn"_a = r.collator);
  }
  py::object length = steal(PyLong_FromSsize_t(py::len(r.loader)));
  py::object requested = r.init_args.attr("n_test_samples");
  r.num_samples = qv::compare(length, requested, Py_LT) ? length : requested;
  py::int_ one(1);
  if (qv::compare(one, r.num_samples, Py_GT)) r.num_samples = one;
}

// Layer scoring and selection.
void select_layers(Run& r) {
  {
    py::object scorer_cls = qv::global("LayerOutputSensitivity");
    py::object model = r.analysis.attr("model");
    r.scorer = scorer_cls("model"_a = model, "selected_layers"_a = r.candidates,
                          "accum_dtype"_a = qv::global("torch").attr("float16"));
  }
  r.scores = analysis_pass(r, r.scorer, "compute_scores");
  r.share = r.args.attr("layer_selection_percentage");
  r.ranking = rank_layers(r.scores);
  {
    py::object count = steal(PyLong_FromSsize_t(py::len(r.ranking)));
    r.kept = steal(PyNumber_Long(steal(PyNumber_Multiply(count.ptr(), r.share.ptr())).ptr()));
    py::int_ one(1);
    if (qv::compare(one, r.kept, Py_GT)) r.kept = one;
  }
  {
    const Py_ssize_t kept = PyNumber_AsSsize_t(r.kept.ptr(), nullptr);  // saturates
    if (kept == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::list selected;
    py::list ranking = r.ranking.cast<py::list>();
    const Py_ssize_t n = std::min<Py_ssize_t>(kept, py::len(ranking));
    for (Py_ssize_t i = 0; i < n; ++i) selected.append(ranking[i].cast<py::tuple>()[0]);
    r.selected = std::move(selected);
  }
  r.args.attr("target_modules") = r.selected;
}

// Rank estimation; the analysis model is dropped after it.
void estimate_rank(Run& r) {
  {
    py::object estimator_cls = qv::global("EmpiricalRankEstimator4Bit");
    py::object model = r.analysis.attr("model");
    r.estimator = estimator_cls("model"_a = model, "selected_layers"_a = r.selected);
  }
  r.report = analysis_pass(r, r.estimator, "estimate_rank");
  py::str recommended("recommended_rank");
  if (qv::compare(r.args.attr("rank"), py::str("auto"), Py_EQ)) {
    r.args.attr("rank") = r.report[recommended];
    py::object rank = r.report[recommended];
    r.args.attr("alpha") = steal(PyNumber_Multiply(rank.ptr(), py::int_(2).ptr()));
  }
  r.analysis = py::object();
  run_cleanup();
}

// The rank the adapter gets: the estimate for "auto", else the fixed rank, which needs no
// estimate (an empty report still gives a run).
void announce_selection(Run& r) {
  py::object print = r.console.attr("print");
  py::object shown = r.args.attr("rank");
  py::object count = text_of(py::int_(py::len(r.selected)));
  py::object message = concat(py::str("[bold cyan]Selected "), count);
  message = concat(message, py::str(" layers for LoRA adaptation with rank "));
  // Escaped: a rank given as text is shown as written, never taken as markup.
  py::object escape = qv::import_from("rich.markup", "escape");
  message = concat(concat(message, escape(text_of(shown))), py::str(".[/bold cyan]"));
  print(message);
}

// Final load, always 4-bit.
void load_final(Run& r) {
  {
    py::object lora = qv::global("LoraConfig");
    // Read one after the other: C++ leaves the order of call arguments open.
    py::object rank = r.args.attr("rank");
    py::object alpha = r.args.attr("alpha");
    py::object dropout = r.args.attr("dropout");
    r.lora_config = lora("r"_a = rank, "lora_alpha"_a = alpha, "lora_dropout"_a = dropout,
                         "target_modules"_a = r.selected, "init_lora_weights"_a = true);
  }
  {
    py::object bnb = qv::global("BitsAndBytesConfig");
    r.final_bnb_config = bnb("load_in_4bit"_a = true, "bnb_4bit_compute_dtype"_a = r.dtype);
  }
  py::object load_model = qv::global("load_model");
  r.final_load = load_model(r.model_path, r.lora_config, r.final_bnb_config, r.dtype);
}

// Each scored layer's metrics, with whether it was kept.
py::dict layer_relevance(const Run& r) {
  py::dict layers;
  py::object items = steal(PyMapping_Items(r.scores.ptr()));
  for (py::handle item : items) {
    py::object entry[2];
    unpack(item, entry, 2);
    py::object metrics =
        steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), entry[1].ptr()));
    metrics["is_selected"] = py::bool_(qv::contains(r.selected, entry[0]));
    layers[entry[0]] = metrics;
  }
  return layers;
}

// Run directory: the argument records, the scores and the initial adapter. The run directory
// itself is the caller's choice (a link there is followed); the folders below it are made and
// reached through descriptors, and a link at any of them, which would carry the records or
// the adapter outside, is refused before anything is made or written.
void write_run_directory(Run& r) {
  say(r.console, py::str("[bold cyan]Creating a fresh run environment...[/bold cyan]"));
  py::object init_dir = path_join({r.run_dir, py::str("init")});
  // An empty run directory is the working folder, as in the joined paths.
  py::object root_path = PyUnicode_GET_LENGTH(r.run_dir.ptr()) > 0 ? r.run_dir : py::str(".");
  make_dirs(root_path);
  qv::Folder root(root_path);
  qv::refuse_linked_folders(root, {"init"});
  qv::refuse_linked_folders(root, {"output", "_quorvel", "config"});
  qv::refuse_linked_folders(root, {"output", "_quorvel", "scores"});

  qv::Folder(root, py::str("init"), true);  // filled last, by save_pretrained through its path
  qv::Folder output(root, py::str("output"), true);
  // Held from here on: made again, it could be another folder than the one checked.
  qv::Folder quorvel(output, py::str("_quorvel"), true);
  qv::Folder config(quorvel, py::str("config"), true);
  write_record(config, "adapter.json", r.args);
  write_record(config, "train.json", r.train_args);

  py::dict layers = layer_relevance(r);
  qv::Folder scores(quorvel, py::str("scores"), true);
  py::dict relevance;
  relevance["layers"] = layers;
  write_json(scores, "layer_relevance.json", relevance);
  write_json(scores, "spanmeres.json", r.report);

  {
    py::object save_pretrained = r.final_load.attr("model").attr("save_pretrained");
    save_pretrained(init_dir);
  }
  r.final_load = py::object();
}

void run_pipeline(Run& r) {
  choose_dtype(r);
  find_candidates(r);
  load_for_analysis(r);
  load_analysis_data(r);
  select_layers(r);
  estimate_rank(r);
  announce_selection(r);
  load_final(r);
  write_run_directory(r);
}

py::object initialize_adapter(py::object args, py::object train_args, py::object init_args,
                              py::object model_path, py::object dataset_path,
                              py::object recipe_path, py::object run_id, py::object run_dir) {
  qv::require_str(model_path, "model_path");
  qv::require_str(dataset_path, "dataset_path");
  qv::require_str(recipe_path, "recipe_path");
  qv::require_str(run_id, "run_id", true);
  qv::require_str(run_dir, "run_dir", true);

  Run r;
  r.args = args;
  r.train_args = train_args;
  r.init_args = init_args;
  r.model_path = model_path;
  r.dataset_path = dataset_path;
  r.recipe_path = recipe_path;
  r.run_id = run_id;
  r.run_dir = run_dir;
  {
    py::object console = qv::global("Console");
    r.console = console();
  }

  py::object result;
  qv::finally(
      [&] {
        run_pipeline(r);
        result = py::make_tuple(r.run_id, r.run_dir);
      },
      [] { run_cleanup(); });
  return result;
}
constexpr qv::Entry initialize_adapter_entry = qv::entry_annotated<&initialize_adapter>(
    "initialize_adapter",
    [] {
      return qv::Params{
          qv::arg("args").ann("AdapterArgs"),       qv::arg("train_args").ann("TrainArgs"),
          qv::arg("init_args").ann("InitArgs"),     qv::arg("model_path").ann("str"),
          qv::arg("dataset_path").ann("str"),       qv::arg("recipe_path").ann("str"),
          qv::arg("run_id", py::none()).ann("str"), qv::arg("run_dir", py::none()).ann("str")};
    },
    nullptr, "High-level API to set up an adapter for your model with minimal fuss.");

// The module's namespace. Bound in this order, each one a module attribute that the
// functions look up when they run; some are bound only because the kit's callers expect
// them here.
void load_state(py::module_ m) {
  qv::bind_imports(
      m, {
             {"os", "os", nullptr},
             {"json", "json", nullptr},
             {"torch", "torch", nullptr},
             {"uuid4", "uuid", "uuid4"},
             {"List", "typing", "List"},
             {"Set", "typing", "Set"},
             {"Union", "typing", "Union"},
             {"nn", "torch", "nn"},
             {"DataLoader", "torch.utils.data", "DataLoader"},
             {"BitsAndBytesConfig", "transformers", "BitsAndBytesConfig"},
             {"LoraConfig", "peft", "LoraConfig"},
             {"Console", "rich.console", "Console"},
             {"TrainArgs", "quorvel_sdk.dto.adapter", "TrainArgs"},
             {"AdapterArgs", "quorvel_sdk.dto.adapter", "AdapterArgs"},
             {"InitArgs", "quorvel_sdk.dto.adapter", "InitArgs"},
             {"create_run_dir", "quorvel_sdk.utils.files", "create_run_dir"},
             {"load_empty_model", "quorvel_sdk.utils.model", "load_empty_model"},
             {"load_model", "quorvel_sdk.utils.model", "load_model"},
             {"load_dataset", "quorvel_sdk.fast.train.dataset", "load_dataset"},
             {"ForwardOnlyLayerSelector", "quorvel_sdk.fast.train.layer_scorer.lumquist",
              "ForwardOnlyLayerSelector"},
             {"LayerScorerParamMagnitude", "quorvel_sdk.fast.train.layer_scorer.magnitude",
              "LayerScorerParamMagnitude"},
             {"EmpiricalRankEstimator4Bit", "quorvel_sdk.fast.train.rank.spanmere",
              "EmpiricalRankEstimator4Bit"},
             // The output-gradient scorer, not the forward-only class lumquist binds to this name.
             {"LayerOutputSensitivity", "quorvel_sdk.fast.train.layer_scorer.gradient",
              "LayerOutputSensitivity"},
             {"Process", "multiprocessing", "Process"},
             {"gc", "gc", nullptr},
         });
}

}  // namespace

PYBIND11_MODULE(initialize, m) {
  qv::bind_module(m);
  load_state(m);
  qv::def(m, {cleanup_gpu_memory_entry, get_linear_module_paths_entry, initialize_adapter_entry});
}
