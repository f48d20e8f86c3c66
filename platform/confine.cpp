#include "platform/confine.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/fs/fs.h"

namespace brevon::platform::confine {

namespace {

// Debian's kernel headers stop at an older ABI than the kernels it runs on;
// the rights below are fixed numbers of the kernel's interface.
constexpr uint64_t kRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kTruncate = 1ULL << 14;  // ABI 3

#ifndef SYS_landlock_create_ruleset
constexpr long SYS_landlock_create_ruleset = 444;
constexpr long SYS_landlock_add_rule = 445;
constexpr long SYS_landlock_restrict_self = 446;
#endif

// Every right that changes the file system. Reading and running stay free:
// the confinement is about what a command can leave behind.
uint64_t writeRights(int abi) {
  uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                    LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  return rights;
}

// The rights a rule on a single file (not a folder) may carry.
uint64_t fileRights(int abi) {
  uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE;
  if (abi >= 3) rights |= kTruncate;
  return rights;
}

// Devices a command writes to in the ordinary course of things.
constexpr const char* kDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty", "/dev/ptmx", "/dev/pts"};

bool addRule(int ruleset, int fd, uint64_t rights) {
  landlock_path_beneath_attr attr{};
  attr.allowed_access = rights;
  attr.parent_fd = fd;
  return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &attr, 0) == 0;
}

}  // namespace

int LandlockAbi() {
  static const int abi = [] {
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v > 0 ? static_cast<int>(v) : 0;
  }();
  return abi;
}

std::vector<std::string> StandardWritableFolders(const std::string& home) {
  // A rule needs an absolute folder, and one rule per folder is enough.
  std::vector<std::string> candidates;
  for (std::string& root : fs::TempRoots()) {
    if (root.starts_with('/') && std::find(candidates.begin(), candidates.end(), root) == candidates.end()) {
      candidates.push_back(std::move(root));
    }
  }
  if (!home.empty()) {
    // One list for every package manager: their download caches and stores,
    // never their configuration.
    for (const char* rel : {"/.cache", "/.npm/_cacache", "/.npm/_logs", "/.npm/_npx", "/.local/share/pnpm",
                            "/.pnpm-store", "/.yarn/berry/cache", "/.bun/install/cache", "/.cargo/registry",
                            "/.cargo/git", "/go/pkg/mod", "/.m2/repository", "/.gradle/caches", "/.composer/cache"}) {
      candidates.push_back(home + rel);
    }
  }
  std::vector<std::string> out;
  for (std::string& c : candidates) {
    if (::access(c.c_str(), F_OK) == 0) out.push_back(std::move(c));
  }
  return out;
}

std::shared_ptr<const WriteRules> ForWorkspace(const std::string& workspace) {
  if (!Available()) return nullptr;
  std::vector<std::string> folders = {workspace};
  const char* home = std::getenv("HOME");
  for (std::string& f : StandardWritableFolders(home != nullptr ? home : "")) folders.push_back(std::move(f));
  auto rules = WriteRules::Make(folders);
  return rules ? *rules : nullptr;
}

Result<std::shared_ptr<const WriteRules>> WriteRules::Make(const std::vector<std::string>& folders) {
  const int abi = LandlockAbi();
  if (abi <= 0) return Fail("the kernel offers no Landlock confinement");
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = writeRights(abi);
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset.valid()) return Fail(fs::OsError("landlock_create_ruleset", "", errno));
  std::shared_ptr<WriteRules> rules(new WriteRules());
  for (const std::string& folder : folders) {
    UniqueFd fd(::open(folder.c_str(), O_PATH | O_CLOEXEC | O_DIRECTORY));
    if (!fd.valid()) continue;
    if (!addRule(ruleset.get(), fd.get(), writeRights(abi)))
      return Fail(fs::OsError("landlock_add_rule", folder, errno));
    rules->folders_.push_back(folder);
  }
  for (const char* device : kDevices) {
    UniqueFd fd(::open(device, O_PATH | O_CLOEXEC));
    if (!fd.valid()) continue;
    const bool folder = std::strcmp(device, "/dev/pts") == 0;
    addRule(ruleset.get(), fd.get(), folder ? writeRights(abi) : fileRights(abi));
  }
  rules->ruleset_ = std::move(ruleset);
  return std::shared_ptr<const WriteRules>(std::move(rules));
}

Status WriteRules::ApplyToThisThread() const {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Fail(fs::OsError("prctl", "no_new_privs", errno));
  if (::syscall(SYS_landlock_restrict_self, ruleset_.get(), 0) != 0) {
    return Fail(fs::OsError("landlock_restrict_self", "", errno));
  }
  return Ok();
}

}  // namespace brevon::platform::confine
