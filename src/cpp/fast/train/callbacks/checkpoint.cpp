// The checkpoint save and its publishing, carried by both checkpoint callbacks: the model
// files, the metric buffers as Parquet files, meta.json, then one new adapter revision
// holding every file of the checkpoint directory. Runs a few times per training run, so it
// is written for clarity; every dependency is looked up in the module's namespace at call
// time so callers and tests can replace it.
//
// A checkpoint folder has one saver at a time, across threads and processes (ranks of a
// distributed run all default to ./checkpoint): an exclusive lock on a dot-named file in
// the folder is held from the model's save through the last upload, so every published
// file is one complete save. meta.json is replaced whole, never rewritten in place.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "common.hpp"

namespace callbacks {

namespace {

Variant g_variant{false, false};

// Set by this thread's last meta.json write that failed; the save that made it then
// publishes nothing (the folder would hold the previous save's state file).
thread_local bool t_meta_write_failed = false;

// The folders whose lock this thread holds, by the lock file's identity.
using FileId = std::pair<dev_t, ino_t>;
thread_local std::vector<FileId> t_held_locks;

py::object global(const char* name) { return qv::global(name); }

py::object path_join(std::initializer_list<py::handle> parts) {
  py::object os = global("os");
  py::object join = os.attr("path").attr("join");
  py::tuple args(parts.size());
  std::size_t i = 0;
  for (py::handle p : parts) args[i++] = p;
  return steal(PyObject_Call(join.ptr(), args.ptr(), nullptr));
}

[[noreturn]] void raise_os_error(int err, py::handle path) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// flock belongs to the open file, so two threads of one process exclude each other as two
// processes do, and closing the descriptor (also when a killed process's are closed)
// releases it. A save nested in a save of the same folder on the same thread (an override
// calling back in) finds the lock already held instead of waiting for itself.
class FolderLock {
 public:
  explicit FolderLock(py::handle folder) {
    py::object path = path_join({folder, py::str(".checkpoint.lock")});
    py::object encoded = global("os").attr("fsencode")(path);
    const char* raw = PyBytes_AsString(encoded.ptr());
    if (raw == nullptr) throw py::error_already_set();
    fd_.fd = ::open(raw, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_.fd < 0) raise_os_error(errno, path);
    struct stat st{};
    if (::fstat(fd_.fd, &st) != 0) raise_os_error(errno, path);
    id_ = {st.st_dev, st.st_ino};
    if (std::find(t_held_locks.begin(), t_held_locks.end(), id_) != t_held_locks.end()) return;
    for (;;) {
      int rc = ::flock(fd_.fd, LOCK_EX | LOCK_NB);
      int err = errno;
      if (rc != 0 && err == EWOULDBLOCK) {
        qv::ReleasedGil released;  // another saver publishes: wait without holding the GIL
        rc = ::flock(fd_.fd, LOCK_EX);
        err = errno;
      }
      if (rc == 0) break;
      if (err != EINTR) raise_os_error(err, path);
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();  // Ctrl-C while waiting
    }
    t_held_locks.push_back(id_);
    owner_ = true;
  }
  ~FolderLock() {
    if (owner_) t_held_locks.erase(std::find(t_held_locks.begin(), t_held_locks.end(), id_));
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  OwnedFd fd_;  // closed after the body of the destructor: that releases the lock
  FileId id_{};
  bool owner_ = false;
};

void write_parquet(py::handle records, py::handle path) {
  py::object frame_type = global("pd").attr("DataFrame");
  py::object frame = frame_type(records);
  py::object to_parquet = frame.attr("to_parquet");
  to_parquet(path, py::arg("index") = false);
}

// "train"/"eval": written only when the snapshot holds a non-empty list.
void write_list(py::handle metrics, const char* key, py::handle metrics_dir, const char* file) {
  py::object get = metrics.attr("get");
  py::object records = get(key, py::list());
  if (PyList_Check(records.ptr()) && PyList_GET_SIZE(records.ptr()) > 0) {
    write_parquet(records, path_join({metrics_dir, py::str(file)}));
  }
}

// "layers"/"gpu": every list of the map joined, each record tagged in place with its key.
void write_tagged(py::handle metrics, const char* key, const char* tag, py::handle metrics_dir,
                  const char* file) {
  py::list rows;
  py::object get = metrics.attr("get");
  py::object groups = get(key, py::dict());
  py::object items = groups.attr("items")();
  py::str tag_name(tag);
  for (py::handle pair : items) {
    py::object name = pair[py::int_(0)];
    py::object logs = pair[py::int_(1)];
    for (py::handle record : logs) {
      if (PyObject_SetItem(record.ptr(), tag_name.ptr(), name.ptr()) < 0)
        throw py::error_already_set();
      rows.append(record);
    }
  }
  if (PyList_GET_SIZE(rows.ptr()) > 0) write_parquet(rows, path_join({metrics_dir, py::str(file)}));
}

// os.remove(path), a file that is gone already or cannot be removed left as it is.
void remove_quietly(py::handle path) {
  try {
    py::object remove = global("os").attr("remove");
    remove(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
}

// One folder's entries in the order the file system lists them; a folder that cannot be
// read lists nothing, as a search of it would.
py::list folder_entries(py::handle folder) {
  try {
    py::object scandir = global("os").attr("scandir");
    return py::list(scandir(folder));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return py::list();
  }
}

struct Found {
  py::object path;
  bool link;
};

// Depth first, each entry before what lies below it; dot names are neither listed nor
// entered. Links to folders are never entered: one that points inside names files that
// are listed under their own names (or loops, `loop -> .`), one that points outside would
// publish what is not the checkpoint's.
void walk(py::handle folder, std::vector<Found>& found) {
  for (py::handle entry : folder_entries(folder)) {
    py::object name = entry.attr("name");
    if (qv::truth(name.attr("startswith")("."))) continue;
    py::object path = entry.attr("path");
    if (qv::truth(entry.attr("is_symlink")())) {
      found.push_back({path, true});
    } else if (qv::truth(entry.attr("is_dir")(py::arg("follow_symlinks") = false))) {
      walk(path, found);
    } else if (qv::truth(entry.attr("is_file")(py::arg("follow_symlinks") = false))) {
      found.push_back({path, false});
    }
  }
}

// (st_dev, st_ino) of the file at path, links followed; none when it cannot be read.
py::object file_identity(py::handle path) {
  try {
    py::object stat = global("os").attr("stat");
    py::object st = stat(path);
    return py::make_tuple(st.attr("st_dev"), st.attr("st_ino"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return py::none();
  }
}

// Every regular file below the checkpoint directory, each real file once. The directory is
// taken literally (a name holding *, ? or [ must not widen the listing to other folders);
// a listed path is the directory as given, a slash and the path below it. A link to a
// regular file inside the directory counts as that file unless the file is listed under
// its own name; a link leading out of the directory is not followed.
py::list list_checkpoint_files(py::handle output_dir) {
  py::object os_path = global("os").attr("path");
  py::object split = os_path.attr("split");
  py::object root =
      split(py::reinterpret_borrow<py::object>(output_dir) + py::str("/**"))[py::int_(0)];
  std::vector<Found> found;
  walk(root, found);

  py::list files;
  const bool any_link =
      std::any_of(found.begin(), found.end(), [](const Found& f) { return f.link; });
  if (!any_link) {
    for (const Found& f : found) files.append(f.path);
    return files;
  }
  py::set listed;
  for (const Found& f : found) {
    if (f.link) continue;
    py::object id = file_identity(f.path);
    if (!id.is_none()) listed.add(id);
  }
  py::object realpath = os_path.attr("realpath");
  py::object commonpath = os_path.attr("commonpath");
  py::object isfile = os_path.attr("isfile");
  py::object real_root = realpath(root);
  for (const Found& f : found) {
    if (!f.link) {
      files.append(f.path);
      continue;
    }
    py::object target = realpath(f.path);
    if (!qv::truth(isfile(target))) continue;
    if (!commonpath(py::make_tuple(real_root, target)).equal(real_root)) continue;
    py::object id = file_identity(target);
    if (id.is_none() || listed.contains(id)) continue;
    listed.add(id);
    files.append(f.path);
  }
  return files;
}

py::object resource_ref(py::handle id, py::handle revision, const char* type) {
  py::object ref = global("QuorvelResourceRef");
  return ref(py::arg("id") = id, py::arg("revision") = revision, py::arg("type") = type);
}

}  // namespace

py::object utc_now() {
  py::object datetime = global("datetime");
  py::object now = datetime.attr("now");
  return now(global("timezone").attr("utc"));
}

void log_root_error(const char* prefix, const py::error_already_set& e) {
  py::object get_logger = global("logging").attr("getLogger");
  py::object root = get_logger();
  py::object error = root.attr("error");
  error(py::str(prefix) + qv::error_text(e));
}

void load_checkpoint(const Variant& variant) { g_variant = variant; }

void checkpoint_init(py::handle cls, py::handle self, const CheckpointFields& f) {
  qv::require_str(f.output_dir, "output_dir");
  qv::require_int(f.upload_interval_minutes, "upload_interval_minutes");
  py::object base = global("super")(cls, self);
  py::object base_init = base.attr("__init__");
  base_init();
  self.attr("client") = f.client;
  self.attr("adapter") = f.adapter;
  self.attr("stats_callback") = f.stats_callback;
  self.attr("output_dir") = f.output_dir;
  self.attr("upload_interval_minutes") = f.upload_interval_minutes;
  self.attr("last_save") = utc_now();
  self.attr("recipe_id") = f.recipe_id;
  self.attr("recipe_revision") = f.recipe_revision;
}

qv::Params checkpoint_params(std::initializer_list<qv::Param> after_recipe) {
  qv::Params params{qv::arg("client"), qv::arg("adapter"), qv::arg("recipe_id"),
                    qv::arg("recipe_revision")};
  params.insert(params.end(), after_recipe);
  params.push_back(qv::arg("stats_callback"));
  params.push_back(qv::arg("output_dir", py::str("./checkpoint")));
  params.push_back(qv::arg("upload_interval_minutes", py::int_(5)));
  return params;
}

void checkpoint_update_meta(py::object self, py::object state_obj, py::object overall_state,
                            py::object error) {
  qv::require_str(overall_state, "overall_state");
  qv::require_str(error, "error", true);

  py::dict meta;
  meta["state"] = overall_state;
  meta["timestamp"] = utc_now().attr("isoformat")();
  meta["completed_steps"] = state_obj.attr("global_step");
  py::object total = py::str("unknown");
  qv::guard(
      [&] {
        py::object max_steps = state_obj.attr("max_steps");
        if (!max_steps.is_none()) total = max_steps;
      },
      [](const py::error_already_set&) {});
  meta["total_steps"] = total;
  if (!error.is_none() && PyUnicode_GET_LENGTH(error.ptr()) > 0) meta["error"] = error;
  py::object output_dir = self.attr("output_dir");
  py::object path = path_join({output_dir, py::str("meta.json")});
  // The new content goes to a file of its own in the same folder and then takes the old
  // one's place, so a write cut short (file-size limit, full disk, a kill) leaves the
  // previous meta.json whole. Its dot name keeps a file left by a killed process out of
  // every revision.
  py::object os = global("os");
  py::object token = os.attr("urandom")(8).attr("hex")();
  py::object temporary = path_join({output_dir, py::str(".meta.json.") + token + py::str(".tmp")});

  bool created = false;
  auto write_and_replace = [&] {
    // Serialised before any file is opened: a record that cannot be written touches none.
    py::object dumps = global("json").attr("dumps");
    py::object text = dumps(meta);
    py::object open = global("open");
    py::object file = open(temporary, "x");
    created = true;
    qv::with_block(file, [&](py::object stream) {
      py::object write = stream.attr("write");
      write(text);
      stream.attr("flush")();
      py::object fsync = os.attr("fsync");
      fsync(stream.attr("fileno")());
      return py::none();
    });
    py::object replace = os.attr("replace");
    replace(temporary, path);
  };
  // Any failure (an interrupt too) leaves no temporary file behind; an ordinary one is
  // logged and dropped.
  qv::guard(
      [&] {
        qv::on_failure(write_and_replace, [&] {
          t_meta_write_failed = true;
          if (created) remove_quietly(temporary);
        });
      },
      [&](const py::error_already_set& e) {
        if (g_variant.logs_meta_failure) log_root_error("Failed to write meta.json: ", e);
      });
}
constexpr qv::Entry update_meta_entry = qv::entry<&checkpoint_update_meta>("_update_meta", [] {
  return qv::Params{qv::arg("state_obj"), qv::arg("overall_state"), qv::arg("error", py::none())};
});

void checkpoint_upload(py::object self, py::object /*final_upload*/) {
  py::object client = self.attr("client");
  py::object post = client.attr("post");
  py::object adapter_id = text_of(self.attr("adapter").attr("id"));
  py::object revision = post(py::str("adapters/") + adapter_id + py::str("/revisions"), py::dict(),
                             py::arg("response_class") = global("AdapterRevision"));

  py::object output_dir = self.attr("output_dir");
  py::list files = list_checkpoint_files(output_dir);

  py::object progress = self.attr("stats_callback").attr("progress");
  py::object add_task = progress.attr("add_task");
  py::object task = add_task("[green]Uploading", py::arg("total") = py::len(files));

  py::object relpath = global("os").attr("path").attr("relpath");
  py::object sep = global("os").attr("sep");
  for (py::handle file : files) {
    py::object relative = relpath(file, output_dir);
    if (!sep.equal(py::str("/"))) relative = relative.attr("replace")(sep, "/");
    py::object upload_file = client.attr("upload_file");
    py::object remote = py::str("adapters/") + text_of(self.attr("adapter").attr("id")) +
                        py::str("/revisions/") + text_of(revision.attr("id")) + py::str("/files/") +
                        relative;
    upload_file(remote, file, py::arg("progress") = self.attr("stats_callback").attr("progress"));
    py::object update = self.attr("stats_callback").attr("progress").attr("update");
    update(task, py::arg("advance") = 1);
  }

  revision.attr("state") = global("QuorvelRevisionState").attr("READY");
  revision.attr("fingerprints") = py::dict();
  py::list dependencies;
  if (g_variant.with_model_dependency) {
    dependencies.append(resource_ref(self.attr("model_id"), self.attr("model_revision"), "model"));
  }
  dependencies.append(resource_ref(self.attr("recipe_id"), self.attr("recipe_revision"), "recipe"));
  revision.attr("dependencies") = dependencies;

  py::object put = client.attr("put");
  py::object revision_path = py::str("adapters/") + text_of(self.attr("adapter").attr("id")) +
                             py::str("/revisions/") + text_of(revision.attr("id"));
  py::object updated =
      put(revision_path, revision, py::arg("response_class") = global("AdapterRevision"));

  py::object adapter = self.attr("adapter");
  adapter.attr("state") = global("QuorvelMetaState").attr("READY");
  adapter.attr("last_revision") = updated.attr("id");
  put = client.attr("put");
  py::object adapter_path = py::str("adapters/") + text_of(self.attr("adapter").attr("id"));
  self.attr("adapter") =
      put(adapter_path, self.attr("adapter"), py::arg("response_class") = global("AdapterMeta"));

  py::object remove_task = self.attr("stats_callback").attr("progress").attr("remove_task");
  remove_task(task);
}
constexpr qv::Entry upload_entry = qv::entry<&checkpoint_upload>(
    "_upload_to_quorvel", [] { return qv::Params{qv::arg("final_upload", py::bool_(false))}; });

void checkpoint_save(py::object self, py::object state, py::object final_upload,
                     py::object failed_upload) {
  py::object output_dir = self.attr("output_dir");
  py::object makedirs = global("os").attr("makedirs");
  makedirs(output_dir, py::arg("exist_ok") = true);
  FolderLock lock(output_dir);

  py::object save_pretrained = self.attr("stats_callback").attr("model").attr("save_pretrained");
  save_pretrained(output_dir);

  py::object get_all_metrics = self.attr("stats_callback").attr("get_all_metrics");
  py::object metrics = get_all_metrics();
  py::object metrics_dir =
      path_join({self.attr("output_dir"), py::str("_quorvel"), py::str("metrics")});
  makedirs(metrics_dir, py::arg("exist_ok") = true);

  write_list(metrics, "train", metrics_dir, "train_metrics.parquet");
  write_list(metrics, "eval", metrics_dir, "eval_metrics.parquet");
  write_tagged(metrics, "layers", "layer_name", metrics_dir, "layer_metrics.parquet");
  write_tagged(metrics, "gpu", "gpu_index", metrics_dir, "gpu_metrics.parquet");

  const bool final_save = qv::truth(final_upload);
  const char* state_text = final_save ? "finished" : "training";
  if (qv::truth(failed_upload)) state_text = "failed";
  py::object update_meta = self.attr("_update_meta");
  t_meta_write_failed = false;
  update_meta(state, py::str(state_text));
  if (t_meta_write_failed) return;  // the folder's state file is not this save's

  py::object upload = self.attr("_upload_to_quorvel");
  upload(py::arg("final_upload") = final_upload);

  self.attr("last_save") = utc_now();

  if (final_save) {
    py::object progress = self.attr("stats_callback").attr("progress");
    if (qv::truth(progress.attr("live"))) {
      py::object stop = self.attr("stats_callback").attr("progress").attr("stop");
      stop();
    }
  }
}
constexpr qv::Entry save_entry = qv::entry<&checkpoint_save>("save_and_upload", [] {
  return qv::Params{qv::arg("state"), qv::arg("final_upload", py::bool_(false)),
                    qv::arg("failed_upload", py::bool_(false))};
});

}  // namespace callbacks
