// Files the way the program stores its state: owner-only modes, atomic
// replacement, exclusive creation, synced appends and advisory locks.
// Errors read "<op> <path>: <reason>" ("open /x: no such file or directory") and carry the
// errno, so callers can ask IsNotExist.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/unique_fd.h"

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

// Opens `name` for reading, relative to the folder `dir_fd` (or AT_FDCWD and
// a whole path; `path` names it in errors), a link followed. Never blocks on
// a pipe or device: anything but a regular file is refused (IsNotRegular), a
// folder with "read <path>: is a directory". A failed open gives
// "open <path>: <reason>". `status`, when given, receives the file's.
Result<UniqueFd> OpenRegular(int dir_fd, const char* name, std::string_view path, struct stat* status = nullptr);
// OpenRegular's refusals, then the whole file.
Result<std::string> ReadFile(const std::string& path);
// Creates or truncates in place; `mode` applies on creation.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0600);
// How far a replacement goes to make its rename itself durable.
enum class FolderSync {
  kRequired,    // the folder is synced; a failure to sync it is the write's failure
  kBestEffort,  // the folder is synced; the file is in place either way, so a failure is ignored
  kNone,        // the rename may be lost in a crash (the old file then stays)
};

// The ways one file replacement differs from another. Every replacement is:
// create a temporary file exclusively in the destination's folder, write,
// fsync, close, rename over the destination, then (per `folder_sync`) sync
// the folder. A reader sees the old bytes or the new ones, never a mix.
struct AtomicWriteOptions {
  mode_t mode = 0600;
  // When false the file ends with exactly `mode`; when true the process's
  // umask narrows it as a plain create would.
  bool umask_applies = false;
  FolderSync folder_sync = FolderSync::kRequired;
  // The temporary file's name in the destination's folder; asked again (up
  // to 100 times) while the name is taken. Unset: "." + base name + ".tmp-"
  // and 16 random hex digits. Names that a later cleanup must recognise
  // (RemoveTemporaries) are chosen here.
  std::function<Result<std::string>()> temp_name = {};
  // Checked once just before the rename: a cancelled write leaves the old
  // file (and no temporary) and fails with the context's reason.
  const Context* ctx = nullptr;
};

// The step of a replacement that failed, carried by its error (the errno
// stays reachable through Errno): callers that name the step in their own
// texts ask FailedStep.
enum class AtomicStep { kCreate, kChmod, kWrite, kSync, kClose, kRename, kSyncFolder };
std::optional<AtomicStep> FailedStep(const Error& e);

// Replaces `path` with `data`. Errors read "<op> <temporary path>: <reason>"
// ("rename <temporary> <path>: <reason>" for the rename); on any failure
// before the rename the temporary file is removed.
Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options);
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);
// The same inside the folder open as `dir_fd`, for callers that hold a
// confined folder: `name` is a plain name in it (no "/"), and no link is
// followed when the temporary file is created. `display` names the folder in
// error texts.
Status WriteFileAtomicAt(int dir_fd, std::string_view name, std::string_view data, const AtomicWriteOptions& options,
                         std::string_view display);
// Temporary names for AtomicWriteOptions::temp_name: `prefix`, a random
// 32-bit number in decimal (which a cleanup recognises with kDigits) or 16
// random hex digits, then `suffix`.
std::function<Result<std::string>()> DecimalTempNames(std::string prefix);
std::function<Result<std::string>()> HexTempNames(std::string prefix, std::string suffix);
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

// What the program means by "a temporary folder", in this order: "/tmp",
// "/var/tmp" and TempDir(). The last is the environment's word: it may
// repeat "/tmp", be relative or be blank, and each caller skips what it
// cannot use. A caller that offers fewer folders narrows this list in the
// open, saying why.
std::vector<std::string> TempRoots();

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
