/*
 * Wraps POSIX file calls for reading, writing, atomic replacement, folder creation, cleanup and
 * locking, and turns their failures into errors that carry the errno. Reads pass through
 * OpenRegular, which refuses pipes and devices; writes share WriteAll. A replacement runs in a
 * fixed order: temporary file, data, sync, close, rename, folder sync. StepError marks which of
 * these steps failed while keeping the system error as its cause. Descriptors are held by
 * UniqueFd, except in FileLock, which owns its own.
 */
#include "platform/fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/crypto.h"
#include "platform/fs/path.h"
#include "platform/unique_fd.h"

namespace brevon::platform::fs {

std::string ErrnoText(int err) {
  char buf[256];
  // This form of strerror_r may return a fixed string and leave buf untouched, so the returned
  // pointer is what gets read.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text(s);
  // "No such file or directory" becomes "no such file or directory", but a text that starts with
  // two capitals, such as an acronym, is kept.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error::WithPayload(std::move(msg), OsErrno{err});
}

std::optional<int> Errno(const Error& e) {
  if (const OsErrno* p = As<OsErrno>(e)) return p->code;
  return std::nullopt;
}

bool IsNotExist(const Error& e) {
  auto n = Errno(e);
  return n && (*n == ENOENT);
}

Error NotRegular(std::string_view op, std::string_view path) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": not a regular file");
  return Error::WithPayload(std::move(msg), NotRegularFile{});
}

bool IsNotRegular(const Error& e) { return As<NotRegularFile>(e) != nullptr; }

// ENOTEMPTY counts too: it means that a folder with content is already in the way.
bool IsExist(const Error& e) {
  auto n = Errno(e);
  return n && (*n == EEXIST || *n == ENOTEMPTY);
}

namespace {

using Fd = UniqueFd;

// One write may take only part of the data, so the loop advances by what was accepted; a call
// interrupted by a signal is repeated. Empty data makes no call at all.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", path, errno));
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return Ok();
}

// "/x/y" gives "/x", "/y" gives "/" and "y" gives ".", so the result can be opened as a folder in
// each case.
std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<UniqueFd> OpenRegular(int dir_fd, const char* name, std::string_view path, struct stat* status) {
  // A named pipe would block the open (and then the read) until a writer
  // shows up, with whatever lock the caller holds still held; opening
  // without blocking and refusing everything but regular files keeps a
  // hostile file in a watched folder from hanging the program.
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return Fail(OsError("open", path, errno));
  struct stat st {};
  // The check looks at the open descriptor, not the path, so it describes the very file that will
  // be read even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Fail(OsError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(OsError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular("open", path));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // O_NONBLOCK was only needed for the open; the caller gets a descriptor with ordinary blocking
  // reads.
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (status != nullptr) *status = st;
  return fd;
}

Result<std::string> ReadFile(const std::string& path) {
  struct stat st {};
  auto opened = OpenRegular(AT_FDCWD, path.c_str(), path, &st);
  if (!opened) return Fail(opened.error());
  const Fd fd = std::move(*opened);
  std::string out;
  // The size is only a hint for the allocation. Reading goes on until end of file, so a file that
  // grows, or one that reports size 0 yet has content, is still read to its end.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_TRUNC discards the old content before the first write, so a failure later on leaves a
  // shortened file. WriteFileAtomic keeps the old one instead.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(OsError("open", path, errno));
  if (auto st = WriteAll(fd.get(), data, path); !st) return st;
  // release() comes first so that the destructor does not close the same number again. The result
  // is checked because close can report a delayed write error.
  if (::close(fd.release()) != 0) return Fail(OsError("close", path, errno));
  return Ok();
}

Status SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(OsError("open", dir, errno));
  // EINVAL means that the file system cannot sync a folder, which is accepted.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return Fail(OsError("sync", dir, errno));
  return Ok();
}

namespace {

struct AtomicStepPayload {
  AtomicStep step;
};

// The same message as the system error it wraps, so callers' texts stay
// "<op> <path>: <reason>" while the step rides along.
Error StepError(AtomicStep step, const Error& os) {
  return Error::WithPayload(os.message(), AtomicStepPayload{step}, &os);
}

}  // namespace

// Empty when no step was recorded, as when temp_name itself fails or the context is cancelled.
std::optional<AtomicStep> FailedStep(const Error& e) {
  if (const auto* p = e.PayloadAs<AtomicStepPayload>()) return p->step;
  return std::nullopt;
}

std::function<Result<std::string>()> DecimalTempNames(std::string prefix) {
  return [prefix = std::move(prefix)]() -> Result<std::string> {
    auto bytes = crypto::RandomBytes(4);
    if (!bytes) return Fail(bytes.error());
    uint32_t n = 0;
    // The first byte is the most significant: bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258.
    for (unsigned char c : *bytes) n = (n << 8) | c;
    return prefix + std::to_string(n);
  };
}

std::function<Result<std::string>()> HexTempNames(std::string prefix, std::string suffix) {
  return [prefix = std::move(prefix), suffix = std::move(suffix)]() -> Result<std::string> {
    auto hex = crypto::RandomHex(8);
    if (!hex) return Fail(hex.error());
    return prefix + *hex + suffix;
  };
}

Status WriteFileAtomicAt(int dir_fd, std::string_view name, std::string_view data, const AtomicWriteOptions& options,
                         std::string_view display) {
  const std::string dir(display);
  // Builds the path for error texts only: entry "f" shows as "/x/f" in "/x", as "/f" in "/" and as
  // "f" when display is empty.
  auto shown = [&](const std::string& entry) {
    return dir.empty() ? entry : dir == "/" ? "/" + entry : dir + "/" + entry;
  };
  const std::string dest(name);
  // A NUL byte would end the name early and replace another file.
  if (path::HasNul(dest)) {
    return Fail(StepError(AtomicStep::kCreate, OsError("open", shown(dest), EINVAL)));
  }

  std::string tmp;
  Fd fd;
  // Only a taken name leads to another try. O_EXCL refuses a name that exists in any form, a link
  // included, so the temporary file never reuses someone else's.
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    auto chosen = options.temp_name ? options.temp_name() : HexTempNames("." + dest + ".tmp-", "")();
    if (!chosen) return Fail(chosen.error());
    tmp = std::move(*chosen);
    fd = Fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
    if (!fd.valid() && errno != EEXIST) return Fail(StepError(AtomicStep::kCreate, OsError("open", shown(tmp), errno)));
  }
  if (!fd.valid()) return Fail(StepError(AtomicStep::kCreate, OsError("open", shown(tmp), EEXIST)));

  // The errno arrives as an argument, so it is read before the cleanup calls can overwrite it.
  auto fail = [&](AtomicStep step, std::string_view op, int err) {
    fd.reset();
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return Fail(StepError(step, OsError(op, shown(tmp), err)));
  };
  // openat applied the umask: mode 0666 under umask 022 created the file as 0644. fchmod sets the
  // full mode again.
  if (!options.umask_applies && ::fchmod(fd.get(), options.mode) != 0) return fail(AtomicStep::kChmod, "chmod", errno);
  if (auto st = WriteAll(fd.get(), data, shown(tmp)); !st) {
    fd.reset();
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return Fail(StepError(AtomicStep::kWrite, st.error()));
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // an empty or partial file.
  if (::fsync(fd.get()) != 0) return fail(AtomicStep::kSync, "sync", errno);
  if (::close(fd.release()) != 0) return fail(AtomicStep::kClose, "close", errno);
  // The last point where stopping keeps the old file. The descriptor is closed by now, so only the
  // temporary name is left to remove.
  if (options.ctx != nullptr) {
    if (auto err = options.ctx->Err()) {
      ::unlinkat(dir_fd, tmp.c_str(), 0);
      return Fail(*err);
    }
  }
  // Both names are relative to dir_fd, so the rename stays in the opened folder even if that
  // folder has been moved since.
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, dest.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return Fail(StepError(AtomicStep::kRename, OsError("rename", shown(tmp) + " " + shown(dest), err)));
  }
  if (options.folder_sync == FolderSync::kNone) return Ok();
  // The new file is already in place here, so a kRequired failure reports doubtful durability and
  // not an unchanged file. kBestEffort makes the same call and drops the result.
  if (::fsync(dir_fd) != 0 && errno != EINVAL && options.folder_sync == FolderSync::kRequired) {
    return Fail(StepError(AtomicStep::kSyncFolder, OsError("sync", dir.empty() ? "." : dir, errno)));
  }
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = DirOf(path);
  const std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) {
    // Reported as the temporary file's creation, which is what a missing
    // folder stops.
    return Fail(
        StepError(AtomicStep::kCreate, OsError("open", (dir == "/" ? "" : dir) + "/." + base + ".tmp-", errno)));
  }
  // A bare name such as "state.json" is written in ".", but the empty display keeps "./" out of
  // error texts.
  return WriteFileAtomicAt(dir_fd.get(), base, data, options, slash == std::string::npos ? "" : dir);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, data, AtomicWriteOptions{.mode = mode});
}

namespace {

// Opens with `flags` (write-only, created, close-on-exec added), writes all
// of `data` and syncs; a failed close is reported, since it can be the first
// sign that the data did not reach the disk.
Status WriteSynced(const std::string& path, std::string_view data, int flags, mode_t mode) {
  // No O_TRUNC here: appending must keep what the file already holds, and an exclusive create
  // starts empty.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode));
  if (fd.get() < 0) return Fail(OsError("open", path, errno));
  if (auto st = WriteAll(fd.get(), data, path); !st) return st;
  if (::fsync(fd.get()) != 0) return Fail(OsError("sync", path, errno));
  if (::close(fd.release()) != 0) return Fail(OsError("close", path, errno));
  return Ok();
}

}  // namespace

Status CreateExclusive(const std::string& path, std::string_view data, mode_t mode) {
  return WriteSynced(path, data, O_EXCL, mode);
}

Status AppendSynced(const std::string& path, std::string_view data, mode_t mode) {
  return WriteSynced(path, data, O_APPEND, mode);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(OsError("mkdir", path, ENOENT));
  struct stat st {};
  // stat follows links, so a link to a folder counts as an existing folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(OsError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirOf(path);
  // Parents are made first: for "/a/b/c" with only "/a" present, the recursion stops at "/a", then
  // "/a/b" and "/a/b/c" are created on the way back.
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  // EEXIST is accepted because another process may create the folder after the stat. It also
  // covers "a/b/", whose parent step has just made "a/b".
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(OsError("mkdir", path, errno));
  return Ok();
}

int RemoveTemporaries(const std::string& dir, std::string_view prefix, std::string_view tail) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (const struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    // With prefix "s.tmp-" and digits as tail, "s.tmp-42" qualifies and "s.tmp-4a" does not.
    if (name.substr(prefix.size()).find_first_not_of(tail) != std::string_view::npos) continue;
    struct stat st {};
    // The entry itself is examined, so a link to a regular file is seen as a link and left alone.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

std::vector<std::string> TempRoots() { return {"/tmp", "/var/tmp", TempDir()}; }

Result<FileLock> FileLock::TryLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EROFS || errno == EACCES)) {
    // A store on a read-only mount still has to be kept from a second
    // instance; flock needs no write access, only an existing file.
    const int first = errno;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Reports the first errno, which tells why the writable open was refused; the second may only
    // say that the file is missing.
    if (fd < 0) return Fail(OsError("open", path, first));
  }
  if (fd < 0) return Fail(OsError("open", path, errno));
  // flock belongs to the open file, not the process, so a second TryLock on the same path fails
  // even within one process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(OsError("lock", path, e));
  }
  return FileLock(fd);
}

bool FileLock::IsLockedElsewhere(const Error& e) {
  auto n = Errno(e);
  return n && (*n == EWOULDBLOCK || *n == EAGAIN);
}

// The lock already held is released before the other is taken over. Clearing the source stops its
// destructor from closing the descriptor, and the self-check keeps a self-move from dropping the
// lock.
FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Unlock();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { Unlock(); }

void FileLock::Unlock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    // Marks the object as empty, so a later Unlock or the destructor does nothing and cannot close
    // a reused descriptor number.
    fd_ = -1;
  }
}

}  // namespace brevon::platform::fs
