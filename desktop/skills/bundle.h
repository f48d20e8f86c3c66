// Replacing a whole skill folder (SKILL.md and every resource) completely or
// not at all: the new bundle is validated, written to a hidden stage folder,
// the old folder moves into a private backup, the stage takes its place, and
// the caller then commits (the backup goes) or rolls back (the old folder
// returns). All calls run under the store lock; nothing here locks.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "desktop/skills/document.h"

namespace brevon::skills {

// The file operations of a replacement, replaceable so that tests can make
// any step fail.
struct BundleOperations {
  // Creates a new file (failing when it exists), writes, flushes, closes.
  std::function<platform::Status(const std::string& path, std::string_view data, mode_t mode)> writeFile;
  std::function<platform::Status(const std::string& from, const std::string& to)> rename;
  // Recursive; a missing path is no error.
  std::function<platform::Status(const std::string& path)> removeAll;
};

BundleOperations DefaultBundleOperations();

// Creates `path` exclusively with `mode`, writes, flushes to disk, closes.
platform::Status DurableSkillFile(const std::string& path, std::string_view data, mode_t mode);

// A swap awaiting its outcome: the new folder is in place, the previous one
// in the backup. After Commit or Rollback has succeeded, both do nothing.
class BundleReplacement {
 public:
  BundleReplacement() = default;
  platform::Status Commit();
  platform::Status Rollback();
  bool Finalized() const { return finalized_; }
  const std::string& Target() const { return target_; }
  const std::string& BackupDirectory() const { return backup_directory_; }

 private:
  friend platform::Result<BundleReplacement> ReplaceBundleAtomicUsing(const std::string&, const std::string&,
                                                                      std::string_view, const std::vector<SkillFile>&,
                                                                      const BundleOperations&);
  std::string target_;
  std::string stage_;
  std::string backup_;
  std::string backup_directory_;
  BundleOperations ops_;
  bool finalized_ = false;
};

// The checks ReplaceBundleAtomic makes before it touches the disk: what
// fails here can never be stored.
platform::Status ValidateBundle(const std::string& slug, std::string_view document,
                                const std::vector<SkillFile>& files);

// Replaces the folder of `slug` under the skills folder `root`. Validation
// failures leave the disk untouched; every other failure leaves the previous
// folder in place (or, when both the swap and its undo fail, in its backup,
// as the message says).
platform::Result<BundleReplacement> ReplaceBundleAtomic(const std::string& root, const std::string& slug,
                                                        std::string_view document, const std::vector<SkillFile>& files);
platform::Result<BundleReplacement> ReplaceBundleAtomicUsing(const std::string& root, const std::string& slug,
                                                             std::string_view document,
                                                             const std::vector<SkillFile>& files,
                                                             const BundleOperations& ops);

// Names on disk of a replacement in progress, inside the skills folder.
inline constexpr std::string_view kStagePrefix = ".brevon-skill-stage-";
inline constexpr std::string_view kBackupPrefix = ".brevon-skill-backup-";
// Inside a backup folder: the slug it belongs to, beside `previous`.
inline constexpr std::string_view kBackupSlugFile = "slug";

// A new folder "<prefix><random digits>" inside `dir`, mode 0700.
platform::Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix);

}  // namespace brevon::skills
