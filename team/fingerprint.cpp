// Fingerprints of the workspace paths a scoped task reads and writes, so a
// spec approval can record their state and a later run can compare it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/unique_fd.h"
#include "platform/fs/walk.h"
#include "team/store.h"

namespace brevon::team {

namespace fs = platform::fs;
using platform::Fail;
using platform::Result;

namespace {

// The error texts below spell out 2000 and 32 MiB, so they must change together with these limits.
constexpr size_t kMaxEntries = 2000;
constexpr int64_t kMaxBytes = 32LL * 1024 * 1024;

// Reads from the current offset to the end of the file and retries interrupted reads. The
// descriptor stays the caller's to close, and on an error the bytes read so far are dropped.
Result<std::string> ReadAllFd(int fd, std::string_view display) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::OsError("read", display, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// Returns the hash of a file's bytes, a digest over the sorted entries of a folder, or the word
// "missing". The path test runs first, so a refused path is an error even when nothing exists
// there.
Result<std::string> Store::FileHash(std::string_view given) const {
  auto target = SafeWorkerPath(root_, given);
  if (!target) return target;
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0) {
    // Absence is a state to compare like any other, so it is a value and not an error.
    if (errno == ENOENT) return std::string("missing");
    return Fail(fs::OsError("stat", *target, errno));
  }
  if (S_ISREG(st.st_mode)) {
    auto data = fs::ReadFile(*target);
    if (!data) return Fail(data.error());
    return hash(*data);
  }
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("input {} is not a regular file", given));

  auto folderRel = platform::path::Rel(root_, *target);
  if (!folderRel) return Fail(folderRel.error());
  std::vector<std::pair<std::string, std::string>> entries;
  int64_t total = 0;
  std::optional<platform::Error> failure;
  // The callback can only return an action, so the error is parked in failure and read once the
  // walk has ended.
  auto fail = [&](platform::Error e) {
    failure = std::move(e);
    return platform::walk::Action::kStop;
  };
  auto walked = platform::walk::Walk(*target, [&](const platform::walk::Entry& e) {
    using platform::walk::Action;
    using platform::walk::Type;
    // Tested before the entry is added: 2000 entries pass and the next one of whatever type stops
    // the walk.
    if (entries.size() >= kMaxEntries) {
      return fail(platform::Errorf("directory read {} exceeds 2000 entries; declare narrower read paths", given));
    }
    if (e.type == Type::kSymlink) {
      return fail(
          platform::Errorf("directory read {} contains symlink {}; declare its safe target explicitly", given, e.rel));
    }
    // The walk follows no link and starts on a resolved folder, so an entry
    // resolves to itself: SafeWorkerPath reduces to its name test (which
    // also refuses everything below the team folder).
    if (!SafeTaskPath(platform::path::Join(*folderRel, e.rel))) {
      return fail(platform::Errorf("directory read {} contains protected path {}", given, e.rel));
    }
    if (e.type == Type::kDir) {
      // The slash keeps a folder apart from a file of the same name.
      entries.emplace_back(std::string(e.rel) + "/", "directory");
      return Action::kContinue;
    }
    if (e.type != Type::kFile) return fail(platform::Errorf("directory read {} contains a non-regular file", given));
    // Opening relative to the walk's own folder descriptor, without following links, makes the
    // open fail if the entry has become a symlink since the walk saw it.
    platform::UniqueFd fd(::openat(e.dir_fd, std::string(e.name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const std::string display = platform::path::Join(*target, e.rel);
    if (fd.get() < 0) return fail(fs::OsError("open", display, errno));
    struct stat fst {};
    if (::fstat(fd.get(), &fst) != 0) return fail(fs::OsError("stat", display, errno));
    // The size is added before reading, so a file that breaks the limit is not loaded into memory
    // first.
    total += fst.st_size;
    if (total > kMaxBytes) {
      return fail(platform::Errorf("directory read {} exceeds 32 MiB; declare narrower read paths", given));
    }
    auto data = ReadAllFd(fd.get(), display);
    if (!data) return fail(data.error());
    entries.emplace_back(std::string(e.rel), hash(*data));
    return Action::kContinue;
  });
  if (!walked) return Fail(walked.error());
  if (failure) return Fail(*failure);
  // Sorting makes the digest independent of the order in which the walk delivers entries.
  std::sort(entries.begin(), entries.end());
  // The tag and each name and value end in a zero byte. File names cannot contain one, so where a
  // name ends is never ambiguous. Changing this layout changes every folder digest, and recorded
  // ones would no longer match.
  std::string text("directory-v1", 12);
  text.push_back('\0');
  for (const auto& [name, value] : entries) {
    text += name;
    text.push_back('\0');
    text += value;
    text.push_back('\0');
  }
  return hash(text);
}

}  // namespace brevon::team
