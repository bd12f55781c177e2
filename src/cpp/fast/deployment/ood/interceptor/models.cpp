// init_models: each served model's recipe gives the names of its embedding models and its
// reference embeddings. Everything is built apart and published at the end of the run, so
// the worker never sees a half-built map.
#include "interceptor.hpp"

namespace interceptor {

namespace {

py::object join(py::handle recipe, std::initializer_list<const char*> segments) {
  py::object os = qv::global("os");
  py::object join_fn = os.attr("path").attr("join");
  py::list args;
  args.append(recipe);
  for (const char* s : segments) args.append(py::str(s));
  return steal(PyObject_CallObject(join_fn.ptr(), py::tuple(args).ptr()));
}

// "[red]<what> <name>:[/red] <error text>" and the stack trace.
void report_for(const char* what, py::handle name, const py::error_already_set& e) {
  say(str(what) + escaped(name) + str(":[/red] ") + escaped(qv::error_text(e)));
  py::object traceback = qv::global("traceback");
  py::object print_exc = traceback.attr("print_exc");
  print_exc();
}

py::object construct_model(py::handle model_name) {
  py::object constructor = qv::global("SentenceTransformer");
  return constructor(model_name, py::arg("backend") = "onnx");
}

// One reference set: the training embeddings with their roles, and the test embeddings.
py::object reference_entry(py::handle train, py::handle roles, py::handle test) {
  return py::dict(py::arg("train") = train, py::arg("train_roles") = roles, py::arg("test") = test);
}

struct Run {
  py::dict models, references, name_map, prefixes;
};

// The recipe's distribution data: its test configuration and the two embedding archives.
struct RecipeFiles {
  py::object config, train, test;
};

RecipeFiles recipe_files(py::handle recipe) {
  return {join(recipe, {"data", "distribution", "test_config.json"}),
          join(recipe, {"data", "distribution", "train", "embeddings.npz"}),
          join(recipe, {"data", "distribution", "test", "embeddings.npz"})};
}

// The embedding model names are kept for the reference sets; the name map and the text
// prefix go into the run. False (after reporting) when the configuration fails.
bool load_config(Run& run, py::handle name, py::handle config_path, py::object& text_model_name,
                 py::object& image_model_name) {
  bool ok = false;
  guard(
      [&] {
        py::object open = qv::global("open");
        qv::with_block(open(config_path), [&](py::object stream) {
          py::object json = qv::global("json");
          py::object load = json.attr("load");
          py::object config = load(stream);
          text_model_name = item(item(config, str("embeddings")), str("text_model_name"));
          image_model_name = item(item(config, str("embeddings")), str("image_model_name"));
          py::object prefix = call_method(item(config, str("embeddings")), names.get,
                                          str("text_prefix"), py::handle(names.query_prefix));
          py::dict entry;
          entry[names.text] = text_model_name;
          entry[names.image] = image_model_name;
          run.name_map[name] = entry;
          run.prefixes[name] = prefix;
          return py::none();
        });
        ok = true;
      },
      [&](const py::error_already_set& e) {
        report_for("[red]Error loading config for ", name, e);
      });
  return ok;
}

// Both archives, or false (after reporting) when either fails to load.
bool load_embeddings(py::handle name, const RecipeFiles& files, py::object& train,
                     py::object& test) {
  bool ok = false;
  guard(
      [&] {
        py::object np = qv::global("np");
        py::object load = np.attr("load");
        train = load(files.train);
        load = np.attr("load");
        test = load(files.test);
        ok = true;
      },
      [&](const py::error_already_set& e) {
        report_for("[red]Error loading embeddings for ", name, e);
      });
  return ok;
}

// The text reference set, and its embedding model unless the run has it already.
void add_text_references(Run& run, py::handle name, py::dict& references, py::handle train,
                         py::handle test, py::handle text_model_name) {
  guard(
      [&] {
        py::object embeddings = item(train, str("text_embeddings"));
        py::object roles = item(train, str("text_roles"));
        if (!qv::contains(run.models, text_model_name)) {
          run.models[text_model_name] = construct_model(text_model_name);
        }
        py::object test_embeddings = item(test, str("text_embeddings"));
        references[names.text] = reference_entry(embeddings, roles, test_embeddings);
      },
      [&](const py::error_already_set& e) {
        report_for("[red]Error processing text embeddings for ", name, e);
      });
}

// The same for images, where the model is made before the roles are read.
void add_image_references(Run& run, py::handle name, py::dict& references, py::handle train,
                          py::handle test, py::handle image_model_name) {
  guard(
      [&] {
        py::object embeddings = item(train, str("image_embeddings"));
        if (!qv::contains(run.models, image_model_name)) {
          run.models[image_model_name] = construct_model(image_model_name);
        }
        py::object roles = item(train, str("image_roles"));
        py::object test_embeddings = item(test, str("image_embeddings"));
        references[names.image] = reference_entry(embeddings, roles, test_embeddings);
      },
      [&](const py::error_already_set& e) {
        report_for("[red]Error processing image embeddings for ", name, e);
      });
}

// One recipe; false when it stopped before the progress advance.
bool load_recipe(Run& run, py::handle name, py::handle recipe) {
  const RecipeFiles files = recipe_files(recipe);
  py::object text_model_name, image_model_name;
  if (!load_config(run, name, files.config, text_model_name, image_model_name)) return false;
  py::object train, test;
  if (!load_embeddings(name, files, train, test)) return false;

  py::dict references;
  run.references[name] = references;
  if (qv::contains(train, str("text_embeddings"))) {
    add_text_references(run, name, references, train, test, text_model_name);
  }
  if (qv::contains(train, str("image_embeddings"))) {
    add_image_references(run, name, references, train, test, image_model_name);
  }
  return true;
}

void init_models(py::object self, py::object recipe_paths) {
  guard(
      [&] {
        Run run;
        py::object progress_type = qv::global("Progress");
        qv::with_block(progress_type(), [&](py::object progress) {
          py::object add_task = progress.attr("add_task");
          py::object keys = recipe_paths.attr("keys");
          py::object total = steal(PyLong_FromSsize_t(py::len(keys())));
          py::object task =
              add_task(str("[green]Configuring shift detection..."), py::arg("total") = total);
          py::object it = steal(PyObject_GetIter(recipe_paths.ptr()));
          while (PyObject* item = PyIter_Next(it.ptr())) {
            py::object name = steal(item);
            py::object recipe = qv::item(recipe_paths, name);
            if (load_recipe(run, name, recipe)) {
              py::object update = progress.attr("update");
              update(task, py::arg("advance") = 1);
            }
          }
          if (PyErr_Occurred()) throw py::error_already_set();
          return py::none();
        });
        set(self, names.embedding_models, run.models);
        set(self, names.train_test_embeddings, run.references);
        set(self, names.name_map, run.name_map);
        set(self, names.text_prefixes, run.prefixes);
        // Under the store's lock, so an add in progress ends wholly against the old
        // positions or wholly against the new ones.
        py::object lock = get(self, names.embedding_lock);
        qv::with_block(lock, [&](py::object) {
          set(self, names.embedding_indices, py::dict());
          return py::none();
        });
      },
      [&](const py::error_already_set& e) { report("[red]Error initializing models:[/red] ", e); });
}

}  // namespace

constexpr qv::Entry init_models_entry = qv::entry<&init_models>(
    "init_models", [] { return qv::Params{qv::arg("recipe_paths")}; },
    "Load each served model's recipe configuration, reference embeddings and embedding "
    "models; report failures, never raise.");

}  // namespace interceptor
