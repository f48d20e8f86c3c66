#include "platform/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace brevon::platform::landlock {

namespace {

// Debian's kernel headers stop at an older ABI than the kernels it runs on;
// the rights below are fixed numbers of the kernel's interface.
constexpr uint64_t kLandlockRefer = 1ULL << 13;           // ABI 2
constexpr uint64_t kLandlockTruncate = 1ULL << 14;        // ABI 3
constexpr uint64_t kLandlockIoctlDev = 1ULL << 15;        // ABI 5
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

#ifndef SYS_landlock_create_ruleset
constexpr long SYS_landlock_create_ruleset = 444;
constexpr long SYS_landlock_add_rule = 445;
constexpr long SYS_landlock_restrict_self = 446;
#endif

// The ruleset attribute as the newest kernels read it; older ones are given
// only the prefix they know.
struct RulesetAttr {
  uint64_t handled_access_fs = 0;
  uint64_t handled_access_net = 0;  // ABI 4
  uint64_t scoped = 0;              // ABI 6
};

// The rights a rule on a single file (not a folder) may carry.
uint64_t landlockFileRights(int abi) {
  uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE;
  if (abi >= 3) rights |= kLandlockTruncate;
  if (abi >= 5) rights |= kLandlockIoctlDev;
  return rights;
}

// Devices a command writes to (and terminals it sets up) in the ordinary
// course of things.
constexpr const char* kLandlockDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty", "/dev/ptmx", "/dev/pts"};

bool landlockAddRule(int ruleset, int fd, uint64_t rights) {
  landlock_path_beneath_attr attr{};
  attr.allowed_access = rights;
  attr.parent_fd = fd;
  return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &attr, 0) == 0;
}

}  // namespace

int Abi() {
  static const int abi = [] {
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v > 0 ? static_cast<int>(v) : 0;
  }();
  return abi;
}

uint64_t WriteRights(int abi) {
  uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                    LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) rights |= kLandlockRefer;
  if (abi >= 3) rights |= kLandlockTruncate;
  if (abi >= 5) rights |= kLandlockIoctlDev;
  return rights;
}

int MakeWriteFence(const std::vector<std::string>& folders, bool scoped, std::vector<std::string>* kept) {
  const int abi = Abi();
  if (abi <= 0) return -ENOSYS;
  RulesetAttr attr;
  attr.handled_access_fs = WriteRights(abi);
  size_t size = sizeof attr.handled_access_fs;
  if (abi >= 4) size = offsetof(RulesetAttr, scoped);
  if (scoped && abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof attr;
  }
  const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) return -errno;
  for (const std::string& folder : folders) {
    const int fd = ::open(folder.c_str(), O_PATH | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) continue;
    const bool added = landlockAddRule(ruleset, fd, WriteRights(abi));
    const int err = errno;
    ::close(fd);
    if (!added) {
      ::close(ruleset);
      return -err;
    }
    if (kept != nullptr) kept->push_back(folder);
  }
  for (const char* device : kLandlockDevices) {
    const int fd = ::open(device, O_PATH | O_CLOEXEC);
    if (fd < 0) continue;
    const bool folder = std::strcmp(device, "/dev/pts") == 0;
    landlockAddRule(ruleset, fd, folder ? WriteRights(abi) : landlockFileRights(abi));
    ::close(fd);
  }
  return ruleset;
}

int RestrictSelf(int ruleset) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) return errno;
  return 0;
}

}  // namespace brevon::platform::landlock
