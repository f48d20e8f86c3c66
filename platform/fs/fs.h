// Files the way the program stores its state: owner-only modes, atomic
// replacement, exclusive creation, synced appends and advisory locks.
// Errors read "<op> <path>: <reason>" ("open /x: no such file or directory") and carry the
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
// "<op> <path>: not a regular file": a pipe, socket or device met where a
// file was expected; IsNotRegular recognises it.
struct NotRegularFile {};
Error NotRegular(std::string_view op, std::string_view path);
bool IsNotRegular(const Error& e);
// The lower-case error text for an errno ("no such file or directory"), the wording stored files and replies use.
std::string ErrnoText(int err);

// Never blocks on a pipe or device: anything but a regular file is refused
// (IsNotRegular), a folder with EISDIR.
Result<std::string> ReadFile(const std::string& path);
// Creates or truncates in place; `mode` applies on creation.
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

// Removes the regular files directly in `dir` named `prefix` followed by one
// or more characters of `tail` (e.g. digits): the temporary files a save
// that was killed midway leaves. Links and folders are never touched;
// failures are skipped. Call it only while holding the lock that guards
// those saves. Returns how many were removed.
int RemoveTemporaries(const std::string& dir, std::string_view prefix, std::string_view tail);
inline constexpr std::string_view kDigits = "0123456789";
inline constexpr std::string_view kHexDigits = "0123456789abcdef";

// $TMPDIR when set and not empty, else "/tmp".
std::string TempDir();

// An exclusive, non-blocking advisory lock (flock) held while the object
// lives. Movable, not copyable.
class FileLock {
 public:
  // Creates the file (0600) if needed; an existing file on a read-only
  // mount is locked all the same. Fails at once when another holder has it,
  // with an error whose errno is EWOULDBLOCK (IsLockedElsewhere); any other
  // failure names itself.
  static Result<FileLock> TryLock(const std::string& path);
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  void Unlock();

  static bool IsLockedElsewhere(const Error& e);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace brevon::platform::fs
