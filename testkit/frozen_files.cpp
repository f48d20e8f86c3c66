/*
 * Switches the immutable attribute one inode at a time through ioctl calls on an open descriptor.
 */
#include "testkit/frozen_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/fs/fs.h"

namespace brevon::testkit {

namespace {

platform::Status SetFlag(const std::string& path, bool frozen) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return platform::Fail(platform::fs::OsError("open", path, errno));
  int flags = 0;
  int rc = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  if (rc == 0) {
    // Changes only this bit of the flags just read, because the set call replaces the whole set.
    flags = frozen ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    rc = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  // Saved because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return platform::Fail(platform::fs::OsError("set the immutable attribute of", path, err));
  return platform::Ok();
}

}  // namespace

platform::Status SetFrozen(const std::string& folder, bool frozen) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    // SetFlag opens with O_NOFOLLOW and would fail on a symlink.
    if (!entry.is_symlink()) paths.push_back(entry.path().string());
  }
  if (ec) return platform::Fail(platform::Errorf("listing {}: {}", folder, ec.message()));
  paths.push_back(folder);
  for (const auto& p : paths) {
    // Stops at the first failure; entries already changed stay changed.
    if (auto st = SetFlag(p, frozen); !st) return st;
  }
  return platform::Ok();
}

}  // namespace brevon::testkit
