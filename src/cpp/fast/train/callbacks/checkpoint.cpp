// The checkpoint save and its publishing, carried by both checkpoint callbacks: the model
// files, the metric buffers as Parquet files, meta.json, then one new adapter revision
// holding every file of the checkpoint directory. Runs a few times per training run, so it
// is written for clarity; every dependency is looked up in the module's namespace at call
// time so callers and tests can replace it.
//
// A checkpoint folder has one saver at a time, across threads and processes (ranks of a
// distributed run all default to ./checkpoint): an exclusive lock on a dot-named file in
// the folder is held from the model's save through the last upload, so every published
// file is one complete save. Holding the lock, the save also knows that any temporary of
// the file writer, or private upload folder, that it finds there was left by a save killed
// mid-way, and removes it; only a save it is nested in (the client or an override saving
// the same folder again on this thread) may still be using an upload folder.
//
// Once the save has opened the folder, it reaches it through that descriptor alone: the
// metrics, meta.json and the listing never go by the path again, so a folder renamed away
// and replaced by a link cannot redirect a write or a listing. Only the model's own
// save_pretrained takes the path; the save stops when, after it, the path no longer leads
// to the folder it holds. Every file the save writes is replaced whole, its own subfolders
// are opened without following links, and a link where one of them belongs is refused
// before anything is written.
//
// Publishing opens each listed file when it is uploaded, checks it is the very file that
// the listing saw, and hard-links that descriptor into a fresh private dot-folder (0700) of
// the checkpoint folder: the client gets a real file with its real name, which nobody else
// can swap and which lasts until publishing ends. A save whose own meta.json is not in the
// listing publishes nothing. A save nested in publishing has every file that publishing
// listed and has not yet uploaded copied first: what the nested save replaces, or rewrites
// in place, does not take the place of those; the file under way, which the client may have
// opened and read part of already, is uploaded again from its copy.
// The upload folder holds descriptors for one path at a time, never one per folder. A
// listing leaves out only a folder that cannot be read, as a search does; one it cannot
// finish (no descriptor or memory left) stops publishing before the revision is READY.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"

namespace callbacks {

namespace {

Variant g_variant{false, false};

using FileId = std::pair<dev_t, ino_t>;
FileId file_id(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// A save in progress on this thread: the callback saving, the folder it holds, and the
// meta.json it wrote. Its _update_meta and _upload_to_quorvel reach the folder through it.
// A meta.json write that fails means the folder would publish another save's state file,
// so that save publishes nothing.
struct Save {
  PyObject* self;
  const qv::Folder* root;
  std::optional<FileId> meta;
  int meta_fd = -1;  // kept open so that no other file can take the identity of `meta`
  bool meta_failed = false;
  Save* outer = nullptr;

  void forget_meta() {
    if (meta_fd >= 0) ::close(meta_fd);
    meta_fd = -1;
    meta.reset();
  }
};
thread_local Save* t_save = nullptr;

class SaveScope {
 public:
  SaveScope(py::handle self, const qv::Folder& root)
      : save_{self.ptr(), &root, std::nullopt, -1, false, nullptr} {
    save_.outer = std::exchange(t_save, &save_);
  }
  ~SaveScope() {
    save_.forget_meta();
    t_save = save_.outer;
  }
  SaveScope(const SaveScope&) = delete;
  SaveScope& operator=(const SaveScope&) = delete;
  Save& save() { return save_; }

 private:
  Save save_;
};

// The save of `self` running on this thread, if any.
Save* current_save(py::handle self) {
  for (Save* save = t_save; save != nullptr; save = save->outer) {
    if (save->self == self.ptr()) return save;
  }
  return nullptr;
}

// Every lock descriptor open in this process, whichever thread opened it, so that a forked
// child can close the copies it inherited. Changed only with the GIL held.
std::vector<int*> g_lock_fds;

py::object global(const char* name) { return qv::global(name); }

// What this thread's saves hold. A save nested in a save of the same folder on this thread
// (the client or an override saving again) may be of either checkpoint module, so it is
// kept where both modules see it: in the thread's own state dict, which lives and dies
// with the thread.
//   "locks": the folder locks the thread holds, by the lock file's identity;
//   "uploading": the upload folders its publishing still uses, by identity;
//   "publishing": (folder identity, hand-over function, token) of each publishing in
//   progress, whose listed files a save nested in it has handed over first.
py::object thread_saves(const char* part) {
  PyObject* state = PyThreadState_GetDict();
  if (state == nullptr) qv::raise(PyExc_RuntimeError, "no thread state to keep the saves in");
  py::str key("quorvel_sdk.fast.train.callbacks checkpoint saves");
  PyObject* saves = PyDict_GetItemWithError(state, key.ptr());
  if (saves == nullptr) {
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
    py::dict fresh;
    fresh["locks"] = py::set();
    fresh["uploading"] = py::set();
    fresh["publishing"] = py::list();
    if (PyDict_SetItem(state, key.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
    return fresh[part];
  }
  return py::reinterpret_borrow<py::dict>(saves)[part];
}

py::object identity(const FileId& id) {
  return py::make_tuple(py::int_(id.first), py::int_(id.second));
}

bool holds(py::handle set, py::handle item) {
  const int found = PySet_Contains(set.ptr(), item.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

void hold(py::handle set, py::handle item) {
  if (PySet_Add(set.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

// For destructors: an identity, hashed before, leaves the set without an error.
void let_go(py::handle set, py::handle item) noexcept {
  if (PySet_Discard(set.ptr(), item.ptr()) < 0) PyErr_Clear();
}

py::object path_join(std::initializer_list<py::handle> parts) {
  py::object os = global("os");
  py::object join = os.attr("path").attr("join");
  py::tuple args(parts.size());
  std::size_t i = 0;
  for (py::handle p : parts) args[i++] = p;
  return steal(PyObject_Call(join.ptr(), args.ptr(), nullptr));
}

void erase_one(auto& items, const auto& item) {
  auto found = std::find(items.begin(), items.end(), item);
  if (found != items.end()) items.erase(found);
}

// A lock file's descriptor, known to the fork handler for as long as it is open.
class LockFd {
 public:
  explicit LockFd(int fd) : fd_(fd) { g_lock_fds.push_back(&fd_); }
  ~LockFd() {
    if (fd_ < 0) return;  // closed in a forked child
    ::close(fd_);
    erase_one(g_lock_fds, &fd_);
  }
  LockFd(const LockFd&) = delete;
  LockFd& operator=(const LockFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The folder's lock file, opened without following a link: a link there would make the
// save create a file wherever it points.
int open_lock_file(const qv::Folder& folder, py::handle name) {
  py::bytes raw = qv::fs_name(name);
  const int fd = ::openat(folder.fd(), PyBytes_AS_STRING(raw.ptr()),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) qv::refuse_link("lock", folder.child_path(name));
    qv::raise_os_error(err, folder.child_path(name));
  }
  return fd;
}

// flock belongs to the open file, so two threads of one process exclude each other as two
// processes do. A save nested in a save of the same folder on the same thread (an override
// calling back in, of either checkpoint class) finds the lock already held instead of
// waiting for itself. The lock is released explicitly, not by closing: a child forked
// meanwhile (a data-loader worker) shares the open file, and a close would leave it locked
// for as long as the child lives.
class FolderLock {
 public:
  explicit FolderLock(const qv::Folder& folder) : fd_(open_lock_file(folder, name_)) {
    struct stat st{};
    if (::fstat(fd_.get(), &st) != 0) {
      const int err = errno;
      qv::raise_os_error(err, folder.child_path(name_));
    }
    id_ = identity(file_id(st));
    if (holds(held_, id_)) return;
    for (;;) {
      int rc = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
      int err = errno;
      if (rc != 0 && err == EWOULDBLOCK) {
        qv::ReleasedGil released;  // another saver publishes: wait without holding the GIL
        rc = ::flock(fd_.get(), LOCK_EX);
        err = errno;
      }
      if (rc == 0) break;
      if (err != EINTR) qv::raise_os_error(err, folder.child_path(name_));
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();  // Ctrl-C while waiting
    }
    hold(held_, id_);
    owner_ = true;
  }
  ~FolderLock() {
    if (!owner_) return;
    let_go(held_, id_);
    if (fd_.get() >= 0) ::flock(fd_.get(), LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  py::str name_{".checkpoint.lock"};
  LockFd fd_;  // closed after the explicit release above
  py::object id_;
  py::object held_ = thread_saves("locks");
  bool owner_ = false;
};

// In a forked child: the lock files inherited from the parent are closed, so the child
// neither keeps them open nor, from a save it inherited mid-way, releases the parent's lock.
py::object close_inherited_locks(const qv::Args&) {
  for (int* fd : g_lock_fds) {
    ::close(*fd);
    *fd = -1;
  }
  g_lock_fds.clear();
  for (const char* part : {"locks", "uploading"}) thread_saves(part).attr("clear")();
  return py::none();
}
constexpr qv::Entry close_inherited_locks_entry =
    qv::entry<&close_inherited_locks>("_close_inherited_checkpoint_locks");

void write_parquet(const qv::Folder& folder, const char* file, py::handle records) {
  py::object frame_type = global("pd").attr("DataFrame");
  py::object frame = frame_type(records);
  qv::replace_file(folder, py::str(file), "wb", [&](py::handle stream) {
    py::object to_parquet = frame.attr("to_parquet");
    to_parquet(stream, py::arg("index") = false);
  });
}

// "train"/"eval": written only when the snapshot holds a non-empty list.
void write_list(py::handle metrics, const char* key, const qv::Folder& folder, const char* file) {
  py::object get = metrics.attr("get");
  py::object records = get(key, py::list());
  if (PyList_Check(records.ptr()) && PyList_GET_SIZE(records.ptr()) > 0) {
    write_parquet(folder, file, records);
  }
}

// "layers"/"gpu": every list of the map joined, each record tagged in place with its key.
void write_tagged(py::handle metrics, const char* key, const char* tag, const qv::Folder& folder,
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
  if (PyList_GET_SIZE(rows.ptr()) > 0) write_parquet(folder, file, rows);
}

// ---------------------------------------------------------------- listing

// A file to publish: its path as listed, its path below the checkpoint folder as the file
// system names it, whether that is a link to it, and the identity of the file itself.
struct Listed {
  py::object path;
  std::string raw;
  bool link;
  FileId id;
};

// A name as the file system gives it, as text (os.fsdecode).
py::object fs_text(const std::string& raw) {
  return steal(PyUnicode_DecodeFSDefaultAndSize(raw.data(), raw.size()));
}

struct Entry {
  std::string raw;  // the name as the file system gives it
  struct stat st;   // the entry itself, a link not followed
};

// A descriptor closed when its owner goes, whatever ends the work that opened it.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Whether an error met while listing leaves a folder out, as a search leaves out what it
// cannot read (no permission, or gone or replaced since its parent was read). Any other
// error (out of descriptors or memory, a failing disk) would leave files out of a revision
// published as complete, so the listing stops there instead.
bool unreadable(int err) {
  return err == EACCES || err == EPERM || err == ENOENT || err == ENOTDIR || err == ELOOP;
}

// A folder's entries in the order the file system lists them ("." and ".." left out), as
// far as they could be read, and the error that stopped the reading (0 for none).
struct Listing {
  std::vector<Entry> entries;
  int error = 0;
};

Listing read_folder(int fd) {
  Listing out;
  const int own = ::dup(fd);
  if (own < 0) {
    out.error = errno;
    return out;
  }
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    out.error = errno;
    ::close(own);
    return out;
  }
  ::rewinddir(dir);  // the copy shares its position with `fd`, which may have been read before
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      out.error = errno;
      break;
    }
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    Entry entry{d->d_name, {}};
    if (::fstatat(fd, d->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) == 0) {
      out.entries.push_back(entry);
    } else if (!unreadable(errno)) {
      out.error = errno;
      break;
    }
  }
  ::closedir(dir);
  return out;
}

int open_subfolder(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

struct Walk {
  std::vector<Listed> found;  // regular files and links, in listing order
  std::set<FileId> inside;    // every regular file met, dot-named ones too when walked
};

// The entries of a folder the listing walks: what an unreadable folder gave, or the error
// that keeps the listing from being complete.
std::vector<Entry> listed_entries(int fd, py::handle path) {
  Listing listing = read_folder(fd);
  if (listing.error != 0 && !unreadable(listing.error)) qv::raise_os_error(listing.error, path);
  return std::move(listing.entries);
}

// Depth first, each entry before what lies below it, with an explicit stack. Folders are
// opened from their parent's descriptor and never through a link, so every identity found
// lay inside the folder at listing time, whatever is renamed meanwhile. Dot names are
// neither listed nor entered unless `with_dot_names`, which walks them for `inside` alone.
Walk walk(const qv::Folder& root, py::handle root_path, bool with_dot_names) {
  struct Frame {
    py::object path;
    std::string raw;  // below the root, ending in a slash (empty for the root)
    int fd;
    OwnedFd owned;  // fd, except the root's
    bool hidden;
    std::vector<Entry> entries;
    std::size_t next = 0;
  };
  Walk out;
  std::vector<Frame> stack;
  py::object root_text = py::reinterpret_borrow<py::object>(root_path);
  stack.push_back({root_text, std::string(), root.fd(), OwnedFd(), false,
                   listed_entries(root.fd(), root_text)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Entry& entry = top.entries[top.next++];
    const bool hidden = top.hidden || entry.raw[0] == '.';
    if (hidden && !with_dot_names) continue;
    py::object name = fs_text(entry.raw);
    py::object path = path_join({top.path, name});
    std::string raw = top.raw + entry.raw;
    if (S_ISREG(entry.st.st_mode)) {
      out.inside.insert(file_id(entry.st));
      if (!hidden) out.found.push_back({path, std::move(raw), false, file_id(entry.st)});
    } else if (S_ISLNK(entry.st.st_mode)) {
      if (!hidden) out.found.push_back({path, std::move(raw), true, {}});
    } else if (S_ISDIR(entry.st.st_mode)) {
      const int fd = open_subfolder(top.fd, entry.raw.c_str());
      if (fd < 0) {
        const int err = errno;
        if (unreadable(err)) continue;  // nothing below it is listed, as a search would
        qv::raise_os_error(err, path);
      }
      OwnedFd owned(fd);
      std::vector<Entry> entries = listed_entries(fd, path);
      stack.push_back({path, raw + "/", fd, std::move(owned), hidden, std::move(entries)});
    }
  }
  return out;
}

// The listing's root: the checkpoint directory as given, taken literally (a name holding
// *, ? or [ must not widen the listing to other folders).
py::object listing_root(py::handle output_dir) {
  py::object split = global("os").attr("path").attr("split");
  return split(py::reinterpret_borrow<py::object>(output_dir) + py::str("/**"))[py::int_(0)];
}

// Every regular file below the checkpoint folder held by `root`, each real file once; a
// listed path is the directory as given, a slash and the path below it. A link to a
// regular file inside the folder counts as that file unless the file is listed under its
// own name; a link leading out of the folder, or to a folder, is not followed.
std::vector<Listed> list_checkpoint_files(const qv::Folder& root, py::handle root_path) {
  std::vector<Listed> files;
  Walk listing = walk(root, root_path, false);
  const bool any_link = std::any_of(listing.found.begin(), listing.found.end(),
                                    [](const Listed& f) { return f.link; });
  if (!any_link) return std::move(listing.found);

  // A link counts when it leads to a file met inside, dot-named places included.
  const std::set<FileId> inside = walk(root, root_path, true).inside;
  std::set<FileId> listed;
  for (const Listed& f : listing.found) {
    if (!f.link) listed.insert(f.id);
  }
  for (Listed& f : listing.found) {
    if (f.link) {
      struct stat st{};
      if (::fstatat(root.fd(), f.raw.c_str(), &st, 0) != 0) {
        const int err = errno;
        if (unreadable(err)) continue;  // a dangling link, or one that loops
        qv::raise_os_error(err, f.path);
      }
      if (!S_ISREG(st.st_mode)) continue;
      f.id = file_id(st);
      if (!inside.contains(f.id) || !listed.insert(f.id).second) continue;
    }
    files.push_back(std::move(f));
  }
  return files;
}

[[noreturn]] void raise_not_published(py::str message) { qv::raise(PyExc_OSError, message); }

[[noreturn]] void raise_changed(py::handle path) {
  raise_not_published(
      py::str("{!r} changed after the checkpoint folder was listed: not published").format(path));
}

bool same_file(const struct stat& st, const FileId& id) {
  return S_ISREG(st.st_mode) && file_id(st) == id;
}

// The folder the save holds is the one `path` leads to, or the save goes no further: the
// model's files went wherever the path led, and the client reads by path.
void require_leads_to(const qv::Folder& root, py::handle path) {
  struct stat held{}, named{};
  py::bytes raw = qv::fs_name(path);
  if (::fstat(root.fd(), &held) == 0 && ::stat(PyBytes_AS_STRING(raw.ptr()), &named) == 0 &&
      file_id(held) == file_id(named)) {
    return;
  }
  raise_not_published(
      py::str("{!r} no longer leads to the checkpoint folder that the save holds: not published")
          .format(path));
}

// A save that wrote meta.json publishes it: a listing without that very file (the name
// removed, replaced, or made a link meanwhile) would publish a revision without its state.
void require_own_meta(const std::vector<Listed>& files, const FileId& meta, py::handle output_dir) {
  for (const Listed& f : files) {
    if (!f.link && f.id == meta && f.raw == "meta.json") return;
  }
  raise_not_published(
      py::str("meta.json of this save is not in the checkpoint folder {!r}: not published")
          .format(output_dir));
}

// The listed file, opened from the held folder at its upload without following a link
// where a regular file was listed (and without waiting on a pipe put in its place), and
// checked to be the very file the listing saw. Anything else is not published, and the
// upload fails saying so.
int open_listed(const qv::Folder& root, const Listed& f) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (f.link ? 0 : O_NOFOLLOW);
  const int fd = ::openat(root.fd(), f.raw.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP && !f.link) raise_changed(f.path);
    qv::raise_os_error(err, f.path);
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !same_file(st, f.id)) {
    ::close(fd);
    raise_changed(f.path);
  }
  return fd;
}

// ---------------------------------------------------------------- private upload folder

constexpr char kUploadFolderPrefix[] = ".checkpoint.upload.";

bool is_upload_folder_name(const std::string& name) {
  const std::size_t prefix = sizeof kUploadFolderPrefix - 1;
  return name.size() == prefix + qv::kTokenDigits &&
         name.compare(0, prefix, kUploadFolderPrefix) == 0 && qv::is_token(name.c_str() + prefix);
}

// Removes the folder `name` in `parent` with everything below it, never following a link
// (an explicit stack, however deep it goes). Best effort: what cannot be removed stays.
void remove_tree(int parent, const std::string& name) {
  struct Level {
    int parent;
    std::string name;
    OwnedFd fd;
    std::vector<Entry> entries;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  auto enter = [&stack](int in, std::string folder) {
    const int fd = open_subfolder(in, folder.c_str());
    if (fd < 0) return;
    OwnedFd owned(fd);
    std::vector<Entry> entries = read_folder(fd).entries;
    stack.push_back({in, std::move(folder), std::move(owned), std::move(entries)});
  };
  enter(parent, name);
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.entries.size()) {
      ::unlinkat(top.parent, top.name.c_str(), AT_REMOVEDIR);
      stack.pop_back();
      continue;
    }
    const Entry& entry = top.entries[top.next++];
    if (S_ISDIR(entry.st.st_mode)) {
      enter(top.fd.get(), entry.raw);  // may move `top`: not used again in this round
    } else {
      ::unlinkat(top.fd.get(), entry.raw.c_str(), 0);
    }
  }
}

// Run by a save that holds the folder's lock: a temporary of the file writer, or a private
// upload folder, found there was left by a save killed mid-way, unless a save it is nested
// in still publishes from that folder.
void remove_leftovers(const qv::Folder& folder) {
  py::object uploading = thread_saves("uploading");
  for (const Entry& entry : read_folder(folder.fd()).entries) {
    if (S_ISREG(entry.st.st_mode) && qv::is_temporary_name(entry.raw.c_str())) {
      ::unlinkat(folder.fd(), entry.raw.c_str(), 0);
    } else if (S_ISDIR(entry.st.st_mode) && is_upload_folder_name(entry.raw) &&
               !holds(uploading, identity(file_id(entry.st)))) {
      remove_tree(folder.fd(), entry.raw);
    }
  }
}

bool linked_as(int folder, const char* name, const FileId& id) {
  struct stat st{};
  return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, id);
}

// The files handed to the client: each checked descriptor linked, under the path it has in
// the checkpoint folder, into a fresh dot-named folder of this publishing (0700, inside the
// held folder, so never listed), removed with everything in it when publishing ends.
class UploadFolder {
 public:
  explicit UploadFolder(const qv::Folder& root)
      : parent_(root.fd()), name_(make(root)), fd_(open_subfolder(parent_, name_.c_str())) {
    if (fd_.get() < 0) {
      const int err = errno;
      ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
      qv::raise_os_error(err, root.child_path(text()));
    }
    struct stat st{};
    if (::fstat(fd_.get(), &st) != 0) {
      const int err = errno;
      remove_tree(parent_, name_);
      qv::raise_os_error(err, root.child_path(text()));
    }
    id_ = identity(file_id(st));
    qv::on_failure([&] { hold(uploading_, id_); }, [&] { remove_tree(parent_, name_); });
  }
  ~UploadFolder() {
    open_.clear();
    remove_tree(parent_, name_);
    let_go(uploading_, id_);
  }
  UploadFolder(const UploadFolder&) = delete;
  UploadFolder& operator=(const UploadFolder&) = delete;

  py::object text() const { return fs_text(name_); }

  // Gives the checked file `fd` the name `raw` in this folder: a hard link of the
  // descriptor itself, through the descriptor's own /proc link where the kernel refuses
  // that, checked either way to be the very file; a copy of its content where neither
  // links it (another file system, hard-link protection, a /proc that is not this
  // process's). Never anything but that file's content under that name. Returns the
  // identity of the file handed: the checked file itself, or its copy.
  FileId add(int fd, const FileId& id, const std::string& raw, py::handle path) {
    const auto [folder, name] = place(raw, path);
    if (::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) {
      if (linked_as(folder, name, id)) return id;
      ::unlinkat(folder, name, 0);
    }
    char own[64];
    std::snprintf(own, sizeof own, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, own, folder, name, AT_SYMLINK_FOLLOW) == 0) {
      if (linked_as(folder, name, id)) return id;
      ::unlinkat(folder, name, 0);
    }
    return copy(fd, folder, name, path);
  }

  // Gives the name `raw` in this folder a copy of the checked file `fd`, in place of the
  // link it may hold: a save nested in publishing may rewrite the listed file in place,
  // which a link shares. The copy takes the name at once (dot-named meanwhile, so never a
  // listed name). Returns the copy's identity.
  FileId add_copy(int fd, const std::string& raw, py::handle path) {
    const auto [folder, name] = place(raw, path);
    const std::string temporary = ".copy." + qv::random_token();
    const FileId id = copy(fd, folder, temporary.c_str(), path);
    if (::renameat(folder, temporary.c_str(), folder, name) != 0) {
      const int err = errno;
      ::unlinkat(folder, temporary.c_str(), 0);
      qv::raise_os_error(err, path);
    }
    return id;
  }

 private:
  // The folder in this one that holds `raw` (a path below the checkpoint folder), and the
  // name it has there.
  std::pair<int, const char*> place(const std::string& raw, py::handle path) {
    const std::size_t slash = raw.rfind('/');
    if (slash == std::string::npos) return {fd_.get(), raw.c_str()};
    return {subfolder(raw.substr(0, slash), path), raw.c_str() + slash + 1};
  }

  // The folder `dir` (a path below the checkpoint folder) inside this one, made on demand.
  // Only the folders on the way to the latest one stay open: files come depth first, so a
  // folder once left is seldom needed again, and the descriptors held are as many as the
  // checkpoint is deep, however many folders it has.
  int subfolder(const std::string& dir, py::handle path) {
    while (!open_.empty() && !lies_in(dir, open_.back().first)) open_.pop_back();
    while (open_.empty() || open_.back().first.size() < dir.size()) {
      const std::size_t start = open_.empty() ? 0 : open_.back().first.size() + 1;
      const std::size_t end = std::min(dir.find('/', start), dir.size());
      const int in = open_.empty() ? fd_.get() : open_.back().second.get();
      const std::string name = dir.substr(start, end - start);
      if (::mkdirat(in, name.c_str(), 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        qv::raise_os_error(err, path);
      }
      OwnedFd opened(open_subfolder(in, name.c_str()));
      if (opened.get() < 0) {
        const int err = errno;
        qv::raise_os_error(err, path);
      }
      open_.emplace_back(dir.substr(0, end), std::move(opened));
    }
    return open_.back().second.get();
  }

  // Whether the folder `dir` is `folder` or lies below it (both paths below this one).
  static bool lies_in(const std::string& dir, const std::string& folder) {
    return dir.compare(0, folder.size(), folder) == 0 &&
           (dir.size() == folder.size() || dir[folder.size()] == '/');
  }

  // mkdirat never reuses what is there: a name taken already is passed over for another.
  static std::string make(const qv::Folder& root) {
    for (int attempt = 0;; ++attempt) {
      std::string name = kUploadFolderPrefix + qv::random_token();
      if (::mkdirat(root.fd(), name.c_str(), 0700) == 0) return name;
      const int err = errno;
      if (err != EEXIST || attempt == 100) {
        qv::raise_os_error(err, root.child_path(fs_text(name)));
      }
    }
  }

  static FileId copy(int from, int folder, const char* name, py::handle path) {
    OwnedFd to(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    int err = to.get() < 0 ? errno : 0;
    // A clone shares nothing that a later write changes, and costs no copying where the
    // file system has it; elsewhere the bytes are copied.
    if (err == 0 && ::ioctl(to.get(), FICLONE, from) != 0) {
      qv::ReleasedGil released;
      std::vector<char> buffer(1 << 20);
      for (off_t offset = 0; err == 0;) {
        const ssize_t got = ::pread(from, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          if (got < 0) err = errno;
          break;
        }
        for (ssize_t done = 0; done < got && err == 0;) {
          const ssize_t put = ::write(to.get(), buffer.data() + done, got - done);
          if (put < 0 && errno != EINTR) err = errno;
          if (put > 0) done += put;
        }
        offset += got;
      }
    }
    struct stat st{};
    if (err == 0 && ::fstat(to.get(), &st) != 0) err = errno;
    if (err != 0) {
      if (to.get() >= 0) ::unlinkat(folder, name, 0);
      qv::raise_os_error(err, path);
    }
    return file_id(st);
  }

  int parent_;
  std::string name_;
  OwnedFd fd_;
  py::object id_;
  py::object uploading_ = thread_saves("uploading");
  std::vector<std::pair<std::string, OwnedFd>> open_;  // the folders on the latest one's way
};

// The path handed to the client must lead to the very file, before the client opens it
// and still after it is done: a checkpoint folder moved or replaced meanwhile is not
// published.
void require_path_is(py::handle local, const FileId& id) {
  py::bytes raw = qv::fs_name(local);
  struct stat st{};
  if (::stat(PyBytes_AS_STRING(raw.ptr()), &st) == 0 && same_file(st, id)) return;
  raise_not_published(
      py::str("{!r} no longer leads to the file listed in the checkpoint folder: not published")
          .format(local));
}

// QuorvelResourceRef(id=self.<id>, revision=self.<revision>, type=type): the class is
// looked up before the fields are read, as Python evaluates the call.
py::object resource_ref(py::handle self, const char* id, const char* revision, const char* type) {
  py::object ref = global("QuorvelResourceRef");
  return ref(py::arg("id") = self.attr(id), py::arg("revision") = self.attr(revision),
             py::arg("type") = type);
}

// ---------------------------------------------------------------- publishing, step by step

// The checkpoint folder that publishing lists: the one the save holds or, called alone, the
// folder opened here and locked as a save locks it, then likewise reached through its
// descriptor alone. None when nothing is there to list.
class PublishedFolder {
 public:
  PublishedFolder(const Save* save, py::handle root_path) {
    if (save != nullptr) {
      root_ = save->root;
      return;
    }
    // A folder that is not there, or cannot be read, lists nothing; a folder that cannot be
    // opened for another reason (no descriptor left) must not pass for an empty one.
    qv::guard([&] { own_root_.emplace(root_path); },
              [](const py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw e;
                py::object err = e.value().attr("errno");
                if (!PyLong_Check(err.ptr()) || !unreadable(err.cast<int>())) throw e;
              });
    if (own_root_) {
      own_lock_.emplace(*own_root_);
      root_ = &*own_root_;
    }
  }
  const qv::Folder* get() const { return root_; }

 private:
  std::optional<qv::Folder> own_root_;
  std::optional<FolderLock> own_lock_;
  const qv::Folder* root_ = nullptr;
};

std::optional<FileId> folder_id(const qv::Folder& folder) {
  struct stat st{};
  if (::fstat(folder.fd(), &st) != 0) return std::nullopt;
  return file_id(st);
}

constexpr char kHandingName[] = "quorvel_sdk checkpoint publishing";
PyObject* g_hand_over = nullptr;  // this module's _hand_over_checkpoint_files, made at load

// The listed files of one publishing, each opened, checked and linked into the upload
// folder when its upload comes. A save nested in this publishing (the client or an
// override saving the same folder again on this thread) has every file not yet handed
// handed at once, before it replaces any: this publishing then still gives the client the
// files it listed, and the nested save has a folder of its own to publish from.
class Handing {
 public:
  Handing(const qv::Folder* root, std::vector<Listed> files)
      : root_(root), files_(std::move(files)), given_(files_.size()) {
    const std::optional<FileId> id = root_ == nullptr ? std::nullopt : folder_id(*root_);
    if (!id) return;
    entry_ =
        py::make_tuple(identity(*id), py::handle(g_hand_over), py::capsule(this, kHandingName));
    if (PyList_Append(publishing_.ptr(), entry_.ptr()) < 0) throw py::error_already_set();
  }
  ~Handing() {
    const Py_ssize_t size = PyList_GET_SIZE(publishing_.ptr());
    for (Py_ssize_t i = size - 1; i >= 0; --i) {
      if (PyList_GET_ITEM(publishing_.ptr(), i) != entry_.ptr()) continue;
      if (PyList_SetSlice(publishing_.ptr(), i, i + 1, nullptr) < 0) PyErr_Clear();
      break;
    }
  }
  Handing(const Handing&) = delete;
  Handing& operator=(const Handing&) = delete;

  const std::vector<Listed>& files() const { return files_; }

  // The local path the client gets for file `i`.
  py::object hand(std::size_t i, py::handle root_path) {
    link(i);
    return path_join({root_path, folder_->text(), fs_text(files_[i].raw)});
  }
  // The identity of what the path of file `i` leads to: a nested save may have put a copy
  // in the place of the link while file `i` was uploaded.
  const FileId& given(std::size_t i) const { return *given_[i]; }
  // The upload of file `i` has returned: a nested save from now on cannot change it.
  void uploaded(std::size_t i) { uploaded_ = i + 1; }

  // Before a nested save: every file whose upload has not returned (the one under way
  // too: the client may open it after the nested save; one it opened before is uploaded
  // again from the copy) is copied as listed, unless it was handed as a copy already. A
  // link would share a file that the nested save rewrites in place. Copying here alone
  // keeps every other publishing as fast as linking.
  void hand_all() {
    for (std::size_t i = uploaded_; i < files_.size(); ++i) {
      if (given_[i] && *given_[i] != files_[i].id) continue;
      const Listed& file = files_[i];
      OwnedFd opened(open_listed(*root_, file));
      given_[i] = upload_folder().add_copy(opened.get(), file.raw, file.path);
    }
  }

 private:
  void link(std::size_t i) {
    if (given_[i]) return;
    const Listed& file = files_[i];
    OwnedFd opened(open_listed(*root_, file));
    given_[i] = upload_folder().add(opened.get(), file.id, file.raw, file.path);
  }

  UploadFolder& upload_folder() {
    if (!folder_) folder_.emplace(*root_);
    return *folder_;
  }

  const qv::Folder* root_;
  py::object publishing_ = thread_saves("publishing");
  py::object entry_;  // this publishing's entry there
  std::vector<Listed> files_;
  std::vector<std::optional<FileId>> given_;
  std::size_t uploaded_ = 0;  // the files whose upload has returned
  std::optional<UploadFolder> folder_;
};

// Every listed file's path in the upload folder fits the system's limit on a path: the
// folder's name adds to each path, so a path that the client could open where it was
// listed may be too long there. Said before any upload, rather than meeting the limit as a
// path that no longer leads to its file.
void require_short_enough(const std::vector<Listed>& files, py::handle root_path) {
  const auto longest = std::max_element(
      files.begin(), files.end(), [](auto& a, auto& b) { return a.raw.size() < b.raw.size(); });
  if (longest == files.end()) return;
  const py::str any_folder(std::string(sizeof kUploadFolderPrefix - 1 + qv::kTokenDigits, 'x'));
  py::object local = path_join({root_path, any_folder, fs_text(longest->raw)});
  const Py_ssize_t length = PyBytes_GET_SIZE(qv::fs_name(local).ptr());
  if (length < PATH_MAX) return;
  raise_not_published(py::str("{!r} is too long for the client: its path in the upload folder "
                              "is {} bytes, over the system's limit of {}: not published")
                          .format(longest->path, length, PATH_MAX - 1));
}

// Run by a save before it writes into `root`: publishing of that folder in progress on this
// thread hands what it listed first.
void hand_over_to_nested_save(const qv::Folder& root) {
  const std::optional<FileId> id = folder_id(root);
  if (!id) return;
  py::object folder = identity(*id);
  py::list publishing(thread_saves("publishing"));  // a copy: a hand-over changes no entry
  for (py::handle entry : publishing) {
    py::object listed_from = entry[py::int_(0)];
    if (!listed_from.equal(folder)) continue;
    py::object hand_over = entry[py::int_(1)];  // the function of the module that publishes
    hand_over(entry[py::int_(2)]);
  }
}

// Called through the publishing module's own function, whichever module's save asks.
py::object hand_over_listed_files(py::object token) {
  void* publishing = PyCapsule_GetPointer(token.ptr(), kHandingName);
  if (publishing == nullptr) throw py::error_already_set();
  static_cast<Handing*>(publishing)->hand_all();
  return py::none();
}
constexpr qv::Entry hand_over_entry = qv::entry<&hand_over_listed_files>(
    "_hand_over_checkpoint_files", [] { return qv::Params{qv::arg("publishing")}; });

// Every step reads the callback's fields (client, adapter, output_dir, stats_callback) when
// it uses them, never once for all of publishing: the client's calls and the display's run
// caller code, which may bind others (a client that reconnects, a folder moved on).

// Step 1: a new revision of the adapter.
py::object create_revision(py::handle self) {
  py::object post = self.attr("client").attr("post");
  py::object adapter_id = text_of(self.attr("adapter").attr("id"));
  return post(py::str("adapters/") + adapter_id + py::str("/revisions"), py::dict(),
              py::arg("response_class") = global("AdapterRevision"));
}

// Step 4: every listed file uploaded into the revision, one after another, each through the
// path of its checked copy in the upload folder, which must lead to it before the client
// opens it and still after the client is done.
//
// A save nested in an upload (the client saving the same folder again) puts a copy of the
// file under way in the place of its link, but a client that opened the link first and
// reads on after the nested save reads the listed file as the nested save rewrites it in
// place: part of each save. Such a file is uploaded again, from its copy, which holds the
// listed content and which no save writes, before the revision can be marked READY; the
// platform's upload of a path replaces what the path held.
void upload_files(py::handle self, py::handle revision, Handing& handing, py::handle root_path,
                  py::handle task) {
  py::object relpath = global("os").attr("path").attr("relpath");
  py::object sep = global("os").attr("sep");
  for (std::size_t i = 0; i < handing.files().size(); ++i) {
    py::object relative = relpath(handing.files()[i].path, self.attr("output_dir"));
    if (!sep.equal(py::str("/"))) relative = relative.attr("replace")(sep, "/");
    for (;;) {
      py::object upload_file = self.attr("client").attr("upload_file");
      py::object remote = py::str("adapters/") + text_of(self.attr("adapter").attr("id")) +
                          py::str("/revisions/") + text_of(revision.attr("id")) +
                          py::str("/files/") + relative;
      py::object local = handing.hand(i, root_path);
      const FileId handed = handing.given(i);
      require_path_is(local, handed);
      upload_file(remote, local,
                  py::arg("progress") = self.attr("stats_callback").attr("progress"));
      require_path_is(local, handing.given(i));
      if (handing.given(i) == handed) break;  // else a copy now: a second round at most
    }
    handing.uploaded(i);
    py::object update = self.attr("stats_callback").attr("progress").attr("update");
    update(task, py::arg("advance") = 1);
  }
}

// Steps 5 to 8: the revision marked READY with its dependencies; returns the platform's
// record of it.
py::object mark_revision_ready(py::handle self, py::handle revision) {
  revision.attr("state") = global("QuorvelRevisionState").attr("READY");
  revision.attr("fingerprints") = py::dict();
  py::list dependencies;
  if (g_variant.with_model_dependency) {
    dependencies.append(resource_ref(self, "model_id", "model_revision", "model"));
  }
  dependencies.append(resource_ref(self, "recipe_id", "recipe_revision", "recipe"));
  revision.attr("dependencies") = dependencies;

  py::object put = self.attr("client").attr("put");
  py::object revision_path = py::str("adapters/") + text_of(self.attr("adapter").attr("id")) +
                             py::str("/revisions/") + text_of(revision.attr("id"));
  return put(revision_path, revision, py::arg("response_class") = global("AdapterRevision"));
}

// Steps 9 and 10: the adapter marked READY at the updated revision, and replaced by the
// platform's record of it.
// Each assignment reads the adapter field anew after its value, as Python's does: a
// record's setter may replace it.
void mark_adapter_ready(py::handle self, py::handle updated) {
  py::object ready = global("QuorvelMetaState").attr("READY");
  self.attr("adapter").attr("state") = ready;
  py::object last_revision = updated.attr("id");
  self.attr("adapter").attr("last_revision") = last_revision;
  py::object put = self.attr("client").attr("put");
  py::object adapter_path = py::str("adapters/") + text_of(self.attr("adapter").attr("id"));
  self.attr("adapter") =
      put(adapter_path, self.attr("adapter"), py::arg("response_class") = global("AdapterMeta"));
}

}  // namespace

py::object utc_now() {
  py::object datetime = global("datetime");
  py::object now = datetime.attr("now");
  return now(global("timezone").attr("utc"));
}

void log_root_error(const char* prefix, const py::error_already_set& e) {
  py::object error = qv::logger().attr("error");
  error(py::str(prefix) + qv::error_text(e));
}

void load_checkpoint(const Variant& variant) {
  g_variant = variant;
  g_hand_over = qv::make_function(qv::this_module(), hand_over_entry).release().ptr();
  py::object hook = qv::make_function(qv::this_module(), close_inherited_locks_entry);
  py::object register_at_fork = qv::import_module("os").attr("register_at_fork");
  register_at_fork(py::arg("after_in_child") = hook);
}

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
  py::object path = path_join({self.attr("output_dir"), py::str("meta.json")});
  // Inside a save, into the folder the save holds, whatever its path leads to by now.
  Save* save = current_save(self);
  // Replaced whole: a write cut short (file-size limit, full disk, a kill) leaves the
  // previous meta.json as it was.
  qv::guard(
      [&] {
        // Serialised before any file is opened: a record that cannot be written touches none.
        py::object dumps = global("json").attr("dumps");
        py::object text = dumps(meta);
        auto write_meta = [&](py::handle stream) {
          py::object write = stream.attr("write");
          write(text);
          if (save == nullptr) return;
          // The new file keeps its identity when it takes the name: publishing looks for it.
          py::object fileno = stream.attr("fileno");
          save->forget_meta();
          save->meta_fd = ::fcntl(fileno().cast<int>(), F_DUPFD_CLOEXEC, 0);
          struct stat st{};
          if (save->meta_fd < 0 || ::fstat(save->meta_fd, &st) != 0) {
            const int err = errno;
            qv::raise_os_error(err, path);
          }
          save->meta = file_id(st);
        };
        if (save == nullptr) {
          qv::replace_file(path, "w", write_meta);
        } else {
          qv::replace_file(*save->root, py::str("meta.json"), "w", write_meta);
        }
      },
      [&](const py::error_already_set& e) {
        if (save != nullptr) {
          // A save that publishes nothing says so, in both classes.
          save->meta_failed = true;
          save->forget_meta();
          log_root_error("Failed to write meta.json, the checkpoint was not published: ", e);
        } else if (g_variant.logs_meta_failure) {
          log_root_error("Failed to write meta.json: ", e);
        }
      });
}
constexpr qv::Entry update_meta_entry = qv::entry<&checkpoint_update_meta>("_update_meta", [] {
  return qv::Params{qv::arg("state_obj"), qv::arg("overall_state"), qv::arg("error", py::none())};
});

void checkpoint_upload(py::object self, py::object /*final_upload*/) {
  Save* save = current_save(self);
  if (save != nullptr) require_leads_to(*save->root, self.attr("output_dir"));

  py::object revision = create_revision(self);

  py::object output_dir = self.attr("output_dir");
  py::object root_path = listing_root(output_dir);
  PublishedFolder root(save, root_path);
  std::vector<Listed> files;
  if (root.get() != nullptr) files = list_checkpoint_files(*root.get(), root_path);
  if (save != nullptr && save->meta) require_own_meta(files, *save->meta, output_dir);
  require_short_enough(files, root_path);
  Handing handing(root.get(), std::move(files));  // gone before the folder's lock

  py::object progress = self.attr("stats_callback").attr("progress");
  py::object add_task = progress.attr("add_task");
  py::object task = add_task("[green]Uploading", py::arg("total") = handing.files().size());
  upload_files(self, revision, handing, root_path, task);

  py::object updated = mark_revision_ready(self, revision);
  mark_adapter_ready(self, updated);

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
  qv::Folder root(output_dir);
  FolderLock lock(root);
  hand_over_to_nested_save(root);
  // The save keeps its metrics in _quorvel/metrics: a link in either place would send them
  // outside the folder, so it is refused before the save writes anything at all.
  qv::refuse_linked_folders(root, {"_quorvel", "metrics"});
  remove_leftovers(root);
  SaveScope scope(self, root);

  py::object save_pretrained = self.attr("stats_callback").attr("model").attr("save_pretrained");
  save_pretrained(output_dir);
  require_leads_to(root, output_dir);

  py::object get_all_metrics = self.attr("stats_callback").attr("get_all_metrics");
  py::object metrics = get_all_metrics();
  qv::Folder quorvel(root, py::str("_quorvel"), true);
  qv::Folder metrics_dir(quorvel, py::str("metrics"), true);
  remove_leftovers(metrics_dir);

  write_list(metrics, "train", metrics_dir, "train_metrics.parquet");
  write_list(metrics, "eval", metrics_dir, "eval_metrics.parquet");
  write_tagged(metrics, "layers", "layer_name", metrics_dir, "layer_metrics.parquet");
  write_tagged(metrics, "gpu", "gpu_index", metrics_dir, "gpu_metrics.parquet");

  const bool final_save = qv::truth(final_upload);
  const char* state_text = final_save ? "finished" : "training";
  if (qv::truth(failed_upload)) state_text = "failed";
  py::object update_meta = self.attr("_update_meta");
  update_meta(state, py::str(state_text));
  if (scope.save().meta_failed) return;  // the folder's state file is not this save's: said so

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
