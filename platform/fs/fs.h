// Files the way the program stores its state: owner-only modes, atomic
// replacement, exclusive creation, synced appends and advisory locks.
// Errors read like Go's ("open /x: no such file or directory") and carry the
// errno, so callers can ask IsNotExist.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace brevon::platform::fs {

struct OsErrno {
  int code;
};

// "<op> <path>: <lower-case strerror>", carrying OsErrno{err}.
Error OsError(std::string_view op, std::string_view path, int err);
std::optional<int> Errno(const Error& e);
bool IsNotExist(const Error& e);
bool IsExist(const Error& e);
// Go's syscall error text for an errno ("no such file or directory").
std::string ErrnoText(int err);

Result<std::string> ReadFile(const std::string& path);
// Go's os.WriteFile: create or truncate in place; `mode` applies on creation.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0600);
// Temporary file in the same folder, write, fsync, rename over `path`, fsync
// of the folder. The file ends with `mode`.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);
// Fails with an IsExist error when `path` exists. The data is synced.
Status CreateExclusive(const std::string& path, std::string_view data, mode_t mode = 0600);
// O_APPEND write of all of `data`, then fsync; creates with `mode`.
Status AppendSynced(const std::string& path, std::string_view data, mode_t mode = 0600);
// mkdir -p; new folders get `mode`.
Status MkdirAll(const std::string& path, mode_t mode = 0700);
Status SyncDir(const std::string& dir);

// $TMPDIR when set and not empty, else "/tmp".
std::string TempDir();

// An exclusive, non-blocking advisory lock (flock) held while the object
// lives. Movable, not copyable.
class FileLock {
 public:
  // Creates the file (0600) if needed. Fails at once when another holder has
  // it, with an error whose errno is EWOULDBLOCK.
  static Result<FileLock> TryLock(const std::string& path);
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  void Unlock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace brevon::platform::fs
