/*
 * Prepares the Landlock rules that limit where a command may write, and applies them to a thread.
 * ForWorkspace gathers the folders and hands them to WriteRules::Make, which keeps the kernel's
 * rule set as a descriptor; ApplyToThisThread later enforces that descriptor on its caller.
 */
#include "platform/confine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/fs/fs.h"
#include "platform/landlock.h"

namespace brevon::platform::confine {

int LandlockAbi() { return landlock::Abi(); }

std::vector<std::string> StandardWritableFolders(const std::string& home) {
  // A rule needs an absolute folder, and one rule per folder is enough.
  std::vector<std::string> candidates;
  for (std::string& root : fs::TempRoots()) {
    if (root.starts_with('/') && std::find(candidates.begin(), candidates.end(), root) == candidates.end()) {
      candidates.push_back(std::move(root));
    }
  }
  // With an empty home, "/.cache" would name a folder at the filesystem root, so the whole list is
  // skipped.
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
  // The reason for a failure is dropped here; a caller that needs it must use Make directly.
  return rules ? *rules : nullptr;
}

Result<std::shared_ptr<const WriteRules>> WriteRules::Make(const std::vector<std::string>& folders) {
  if (LandlockAbi() <= 0) return Fail("the kernel offers no Landlock confinement");
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<WriteRules> rules(new WriteRules());
  // The result is a descriptor or a negated error number, hence the sign change below.
  // RestrictSelf, in contrast, gives its error number as a positive value.
  const int ruleset = landlock::MakeWriteFence(folders, /*scoped=*/true, &rules->folders_);
  if (ruleset < 0) return Fail(fs::OsError("landlock", "", -ruleset));
  rules->ruleset_.reset(ruleset);
  return std::shared_ptr<const WriteRules>(std::move(rules));
}

Status WriteRules::ApplyToThisThread() const {
  if (int err = landlock::RestrictSelf(ruleset_.get()); err != 0)
    return Fail(fs::OsError("landlock_restrict_self", "", err));
  return Ok();
}

}  // namespace brevon::platform::confine
