/*
 * Keeps a random key in a file and computes keyed signatures over lists of strings. InstallKey
 * reads the file first, creates it only when it does not exist, and finishes by reading it again,
 * so the key it returns is the one on disk. The signing functions hold no state: the caller passes
 * the key to SignParts and compares results with SameSignature.
 */
#include "team/install_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/unique_fd.h"

namespace brevon::team {

namespace fs = platform::fs;
namespace path = platform::path;
using platform::Fail;
using platform::Result;

namespace {

// One write may take only part of the data, so the loop goes on from the offset reached.
platform::Status WriteAllFd(int fd, std::string_view data, const std::string& name) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::OsError("write", name, errno));
    }
    off += static_cast<size_t>(n);
  }
  return platform::Ok();
}

// Reads the key file; ENOENT comes back as the file system's not-exist error.
Result<std::string> ReadKey(const std::string& file) {
  // A symlink in place of the key fails with an error other than not-exist, so InstallKey reports
  // it and makes no new key.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(fs::OsError("open", file, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(fs::OsError("stat", file, errno));
  // A wrong type or size must not look like a missing file: InstallKey would then try to make a
  // new key, and signatures made with the old one could not be verified with it.
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kInstallKeyBytes)) {
    return Fail(fmt::format("the team key {} is damaged; team approvals cannot be checked until it is restored", file));
  }
  std::string key(kInstallKeyBytes, '\0');
  for (size_t off = 0; off < key.size();) {
    ssize_t n = ::read(fd.get(), key.data() + off, key.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A read of zero means the file shrank after fstat. That sets no errno, so EIO stands in.
    if (n <= 0) return Fail(fs::OsError("read", file, n < 0 ? errno : EIO));
    off += static_cast<size_t>(n);
  }
  return key;
}

}  // namespace

Result<std::string> InstallKey(const std::string& folder) {
  const std::string file = path::Join(folder, kInstallKeyFile);
  auto existing = ReadKey(file);
  if (existing || !fs::IsNotExist(existing.error())) return existing;
  if (auto st = fs::MkdirAll(folder, 0700); !st) return Fail(st.error());
  auto fresh = platform::crypto::RandomBytes(kInstallKeyBytes);
  if (!fresh) return Fail(fresh.error());
  auto suffix = platform::crypto::RandomHex(8);
  if (!suffix) return Fail(suffix.error());
  // Written whole under a name of its own, then linked into place: a
  // reader never sees half a key, and of two processes making one at the
  // same time the second finds the first's key and uses it.
  const std::string tmp = file + ".new-" + *suffix;
  {
    platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return Fail(fs::OsError("create", tmp, errno));
    auto written = WriteAllFd(fd.get(), *fresh, tmp);
    // The data is synced before the link gives it the final name, so a crash should not leave that
    // name on an unwritten key.
    if (written && ::fsync(fd.get()) != 0) written = Fail(fs::OsError("sync", tmp, errno));
    if (!written) {
      ::unlink(tmp.c_str());
      return Fail(written.error());
    }
  }
  // The error is saved at once because unlink may overwrite errno. Unlike rename, link refuses an
  // existing target, so another process's key is not replaced.
  const int linked = ::link(tmp.c_str(), file.c_str()) == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && linked != EEXIST) return Fail(fs::OsError("link", file, linked));
  // After EEXIST the fresh bytes are not the key in use, so the file is read again and they are
  // not returned.
  return ReadKey(file);
}

std::string SignParts(std::string_view key, std::initializer_list<std::string_view> parts) {
  // A zero byte ends each part, so "ab", "c" and "a", "bc" give different texts. This holds only
  // for parts that contain no zero byte.
  std::string text;
  for (std::string_view part : parts) {
    text.append(part);
    text.push_back('\0');
  }
  return platform::crypto::HexEncode(platform::crypto::HmacSha256(key, text));
}

bool SameSignature(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered over the whole length without an early exit, so the time taken does
  // not depend on where the first one lies.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace brevon::team
