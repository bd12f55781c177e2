// Files that replace others (records, state files, metrics tables): written whole under a
// temporary name in the same folder and moved into place, so a failure or a kill leaves the
// previous file whole and no reader ever sees a file cut short. Folders are held open by
// descriptor, so a folder swapped for a link after it was opened cannot redirect a write.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>

namespace py = pybind11;

namespace qv {

class Folder {
 public:
  // The folder at `path`; a link at `path` itself is followed (the caller named it).
  explicit Folder(py::handle path);
  // The folder `name` inside `parent`, made first when `create` and missing. A link there
  // is refused with an OSError naming it, wherever it points: nothing is written through it.
  Folder(const Folder& parent, py::handle name, bool create);
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  int fd() const { return fd_; }
  // The folder's path as given, joined with `name`: for messages and listings.
  py::object child_path(py::handle name) const;

 private:
  int fd_ = -1;
  py::object path_;
};

// [Errno ELOOP] "Refusing to <what> through a link: '<path>'", the error for a link found
// where the writer expects a file or folder of its own.
[[noreturn]] void refuse_link(const char* what, py::handle path);
// OSError for errno `err` on `path`, as os functions raise it.
[[noreturn]] void raise_os_error(int err, py::handle path);
// A name as the operating system takes it (os.fsencode), kept alive by the returned bytes.
py::bytes fs_name(py::handle name);

// Writes `name` in `folder` whole or not at all. `write(stream)` fills a new dot-named file
// beside it, created exclusively (never through a link) and opened with `mode` ("w" or "wb")
// by the module's own `open`; the file is then flushed to disk and takes the place of `name`
// as os.replace does (a link at `name` is itself replaced, its target untouched). Any
// failure, an interrupt too, removes the new file and leaves `name` as it was.
void replace_file(const Folder& folder, py::handle name, const char* mode,
                  const std::function<void(py::handle stream)>& write);
// The same for a path, in its folder as the path names it.
void replace_file(py::handle path, const char* mode,
                  const std::function<void(py::handle stream)>& write);

// ---------------------------------------------------------------- folders a writer will make

// Refuses, with refuse_link's error, a link at any step of the folder chain
// root/names[0]/names[1]/... before a writer makes or writes anything there. The walk ends
// quietly at the first step that is missing (nothing lies below it) or is no folder (making
// it reports that); the writer still makes each folder through Folder, which refuses a link
// planted after this check.
void refuse_linked_folders(const Folder& root, std::initializer_list<const char*> names);

// ---------------------------------------------------------------- folders others share

// The real path of `folder`, once no other user can rename entries on it: the folder and
// every folder above it are owned by this user or root, and writable by nobody else unless
// sticky (as tmux and ssh-agent check their socket folders). Otherwise PermissionError,
// naming the first folder at fault and what is wrong with it. A folder made under TMPDIR,
// or any folder others may share, is made in the path this returns and reached by it alone.
py::str private_folder_path(py::handle folder);

// The same, with the real path judged by `usable` first (its name, say), once it is
// resolved and before anything else: a real path that `usable` refuses is neither checked nor
// used, and the result is None. Judging the name given instead would pass a link whose
// target has the name refused.
py::object private_folder_path(py::handle folder,
                               const std::function<bool(py::handle real)>& usable);

// ---------------------------------------------------------------- leftovers of killed writers

// The random part of the dot-named files and folders that a writer makes for a while
// (replace_file's temporaries, the checkpoint's upload folders): kTokenDigits lowercase hex
// digits, fresh at each call; is_token tells whether `text` starts with such a token.
constexpr std::size_t kTokenDigits = 16;
std::string random_token();
bool is_token(const char* text);

// Whether `name` has the form of replace_file's temporaries. A writer that holds its
// folder's lock knows that one it finds there was left by a writer killed mid-way.
bool is_temporary_name(const char* name);

}  // namespace qv
