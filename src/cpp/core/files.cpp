#include "quorvel/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "quorvel/errors.hpp"
#include "quorvel/gil.hpp"
#include "quorvel/module.hpp"
#include "quorvel/with.hpp"

namespace qv {

namespace {

py::object join(py::handle folder, py::handle name) {
  py::object path_join = import_module("os").attr("path").attr("join");
  return path_join(folder, name);
}

constexpr char kTemporarySuffix[] = ".tmp";

// A fresh temporary name for `name`: dot-named, so listings that skip dot names (the
// checkpoint's publishing) never pick up one left behind by a killed writer.
py::str temporary_name(py::handle name) {
  std::string suffix(".");
  suffix += random_token();
  suffix += kTemporarySuffix;
  return py::str(py::str(".") + py::reinterpret_borrow<py::object>(name) + py::str(suffix));
}

}  // namespace

py::bytes fs_name(py::handle name) {
  PyObject* encoded = PyUnicode_EncodeFSDefault(name.ptr());
  if (encoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(encoded);
}

void raise_os_error(int err, py::handle path) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

namespace {

// OSError(err, message, path): the subclass that errno names, as os functions raise it.
[[noreturn]] void raise_os_error(int err, py::handle message, py::handle path) {
  PyObject* error = PyObject_CallFunction(PyExc_OSError, "iOO", err, message.ptr(), path.ptr());
  if (error == nullptr) throw py::error_already_set();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
  Py_DECREF(error);
  throw py::error_already_set();
}

}  // namespace

void refuse_link(const char* what, py::handle path) {
  raise_os_error(ELOOP, py::str("Refusing to {} through a link").format(what), path);
}

Folder::Folder(py::handle path) : path_(py::reinterpret_borrow<py::object>(path)) {
  py::bytes raw = fs_name(path);
  fd_ = ::open(PyBytes_AS_STRING(raw.ptr()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    const int err = errno;
    raise_os_error(err, path);
  }
}

Folder::Folder(const Folder& parent, py::handle name, bool create)
    : path_(parent.child_path(name)) {
  py::bytes raw = fs_name(name);
  const char* base = PyBytes_AS_STRING(raw.ptr());
  if (create && ::mkdirat(parent.fd(), base, 0777) != 0 && errno != EEXIST) {
    const int err = errno;
    raise_os_error(err, path_);
  }
  fd_ = ::openat(parent.fd(), base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ >= 0) return;
  const int err = errno;
  struct stat st{};
  // A link under O_NOFOLLOW | O_DIRECTORY fails as "not a directory" (or ELOOP): say which.
  if ((err == ENOTDIR || err == ELOOP) &&
      ::fstatat(parent.fd(), base, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    refuse_link("write", path_);
  }
  raise_os_error(err, path_);
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

py::object Folder::child_path(py::handle name) const { return join(path_, name); }

void replace_file(const Folder& folder, py::handle name, const char* mode,
                  const std::function<void(py::handle stream)>& write) {
  py::bytes target = fs_name(name);
  py::str temporary;
  py::bytes raw;
  int fd = -1;
  // O_EXCL never opens an existing file, nor follows a link; a name taken already (by a
  // writer killed long ago) is passed over for another.
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = temporary_name(name);
    raw = fs_name(temporary);
    fd = ::openat(folder.fd(), PyBytes_AS_STRING(raw.ptr()),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    const int err = errno;
    if (fd < 0 && (err != EEXIST || attempt == 100)) {
      raise_os_error(err, folder.child_path(temporary));
    }
  }
  on_failure(
      [&] {
        py::object open = global("open");
        py::object stream;
        on_failure([&] { stream = open(fd, mode); }, [&] { ::close(fd); });
        with_block(stream, [&](py::object opened) {
          write(opened);
          opened.attr("flush")();
          int err = 0;
          {
            ReleasedGil released;
            if (::fsync(fd) != 0) err = errno;
          }
          if (err != 0) raise_os_error(err, folder.child_path(temporary));
          return py::none();
        });
        if (::renameat(folder.fd(), PyBytes_AS_STRING(raw.ptr()), folder.fd(),
                       PyBytes_AS_STRING(target.ptr())) != 0) {
          const int err = errno;
          raise_os_error(err, folder.child_path(name));
        }
      },
      [&] { ::unlinkat(folder.fd(), PyBytes_AS_STRING(raw.ptr()), 0); });
}

void replace_file(py::handle path, const char* mode,
                  const std::function<void(py::handle stream)>& write) {
  py::object split = import_module("os").attr("path").attr("split");
  py::tuple parts = split(path);
  py::object head = parts[0];
  // A bare name lies in the working folder.
  if (PyUnicode_GET_LENGTH(head.ptr()) == 0) head = py::str(".");
  Folder folder(head);
  replace_file(folder, parts[1], mode, write);
}

// ---------------------------------------------------------------- folders a writer will make

void refuse_linked_folders(const Folder& root, std::initializer_list<const char*> names) {
  std::unique_ptr<Folder> held;
  const Folder* parent = &root;
  for (const char* name : names) {
    struct stat st{};
    if (::fstatat(parent->fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    py::str text(name);
    if (S_ISLNK(st.st_mode)) refuse_link("write", parent->child_path(text));
    if (!S_ISDIR(st.st_mode)) return;
    held = std::make_unique<Folder>(*parent, text, false);
    parent = held.get();
  }
}

// ---------------------------------------------------------------- folders others share

namespace {

// Whether the folder held by `fd` (O_PATH) carries an access ACL beyond its mode. Its group
// bits are then the ACL's mask: what they allow may be granted to named users, not the group.
bool has_access_acl(int fd) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return ::getxattr(path, "system.posix_acl_access", nullptr, 0) > 0;
}

// What lets another user rename entries in the folder held by `fd`, or nullptr when nothing
// does.
const char* shared_folder_fault(const struct stat& st, int fd) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "owned by another user";
  if ((st.st_mode & S_ISVTX) != 0) return nullptr;
  if ((st.st_mode & S_IWOTH) != 0) return "writable by other users without the sticky bit";
  if ((st.st_mode & S_IWGRP) != 0) {
    if (has_access_acl(fd)) return "writable by others (an ACL) without the sticky bit";
    return "writable by its group without the sticky bit";
  }
  return nullptr;
}

}  // namespace

py::object private_folder_path(py::handle folder,
                               const std::function<bool(py::handle real)>& usable) {
  py::bytes raw = fs_name(folder);
  std::string real;
  int err = 0;
  {
    ReleasedGil released;
    char* resolved = ::realpath(PyBytes_AS_STRING(raw.ptr()), nullptr);
    if (resolved == nullptr) {
      err = errno;
    } else {
      real = resolved;
      std::free(resolved);
    }
  }
  if (real.empty()) raise_os_error(err, folder);
  if (usable) {
    PyObject* decoded =
        PyUnicode_DecodeFSDefaultAndSize(real.data(), static_cast<Py_ssize_t>(real.size()));
    if (decoded == nullptr) throw py::error_already_set();
    if (!usable(py::reinterpret_steal<py::str>(decoded))) return py::none();
  }
  std::size_t checked = 0;  // the length of `real` that the walk reached
  const char* fault = nullptr;
  uid_t owner = 0;
  {
    ReleasedGil released;
    // From the root down, each folder reached by descriptor from the one above, which the
    // walk has found safe: nobody else can have swapped what it holds.
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) err = errno;
    checked = 1;
    while (err == 0) {
      struct stat st{};
      if (::fstat(fd, &st) != 0) {
        err = errno;
        break;
      }
      fault = shared_folder_fault(st, fd);
      owner = st.st_uid;
      if (fault != nullptr || checked >= real.size()) break;
      const std::size_t start = real[checked] == '/' ? checked + 1 : checked;
      std::size_t end = real.find('/', start);
      if (end == std::string::npos) end = real.size();
      const std::string name = real.substr(start, end - start);
      const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) err = errno;
      ::close(fd);
      fd = next;
      checked = end;
    }
    if (fd >= 0) ::close(fd);
  }
  PyObject* decoded =
      PyUnicode_DecodeFSDefaultAndSize(real.data(), static_cast<Py_ssize_t>(checked));
  if (decoded == nullptr) throw py::error_already_set();
  py::str at_fault = py::reinterpret_steal<py::str>(decoded);
  if (err != 0) raise_os_error(err, at_fault);
  if (fault != nullptr) {
    py::str message =
        py::str("Refusing a folder where other users could rename entries: {}").format(fault);
    if (owner != ::geteuid() && owner != 0) message = py::str("{} (uid {})").format(message, owner);
    raise_os_error(EPERM, message, at_fault);
  }
  return at_fault;
}

py::str private_folder_path(py::handle folder) {
  return py::reinterpret_steal<py::str>(private_folder_path(folder, nullptr).release());
}

// ---------------------------------------------------------------- leftovers of killed writers

std::string random_token() {
  std::uint64_t token = 0;
  if (::getrandom(&token, sizeof token, GRND_NONBLOCK) != sizeof token) {
    token = (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(::clock());
  }
  char digits[kTokenDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(token));
  return digits;
}

bool is_token(const char* text) {
  for (std::size_t i = 0; i < kTokenDigits; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_temporary_name(const char* name) {
  // "." + name + "." + 16 lowercase hex digits + ".tmp", the name itself not empty.
  const std::size_t length = std::strlen(name);
  const std::size_t tail = 1 + kTokenDigits + sizeof kTemporarySuffix - 1;
  if (name[0] != '.' || length < 2 + tail) return false;
  const char* token = name + length - tail;
  return token[0] == '.' && std::strcmp(token + 1 + kTokenDigits, kTemporarySuffix) == 0 &&
         is_token(token + 1);
}

}  // namespace qv
