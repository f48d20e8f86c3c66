// The personal skill store: the skills folder with its index.json, its
// skills.lock and one folder per skill. One LocalSkills lives for the
// process; the API server owns it.
//
// Threads: `mu` guards the records, the preferences and every file under the
// skills folder. Every operation below except Open expects the caller to
// hold it; the routes, the library and the sync take it. No other lock is
// taken while it is held. The file lock only keeps a second program
// instance out.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"

namespace brevon::skills {

// A sync conflict awaiting resolution.
struct Conflict {
  std::string LocalHash;
  std::string CloudHash;
  int64_t CloudRevision = 0;
  std::string CloudName;
  std::string DetectedAt;  // RFC 3339
};

inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
inline constexpr std::string_view kSkillsLockedText = "local skills are already open in another Brevon AI instance";
inline constexpr std::string_view kUnreadableIndexText =
    "local skill index could not be read; existing files were preserved";

// One personal skill. Times are RFC 3339 texts with nanoseconds.
struct LocalSkill {
  std::string ID;
  std::string Slug;
  std::string Name;
  std::string Description;
  std::string Dialect;
  bool Enabled = true;
  std::string ContentHash;
  std::string BundleHash;
  std::string LocalHash;
  std::string DocumentHash;
  std::string Category;
  std::string SourceURL;
  std::string License;
  int64_t Revision = 1;
  int64_t BaseRevision = 0;
  bool Dirty = true;
  bool Deleted = false;
  std::string CloudID;
  std::string AccountID;
  std::string ProjectID;
  std::string UpdatedAt = std::string(kZeroTime);
  std::string SyncedAt = std::string(kZeroTime);
  std::optional<skills::Conflict> Conflict;
  std::string DocumentSource;
  std::string CloudSource;
};

platform::json::Ordered ToJson(const LocalSkill& s);

// What one account chose for one library skill.
struct SkillPreference {
  bool Paused = false;
  std::string LastUsedAt;
  std::vector<std::string> Sessions;
};

// Account key, then library skill id.
using Preferences = std::map<std::string, std::map<std::string, SkillPreference>>;

// The current time in UTC as the store writes it.
std::string NowText();

class LocalSkills {
 public:
  // Opens (creating) the skills folder, takes its file lock, reads the
  // index, finishes or undoes a bundle replacement a crash interrupted,
  // removes leftover temporary files, adopts hand-copied folders for
  // `account` and saves when that added any. Failures: "local skills are
  // already open in another Brevon AI instance" (the lock is held
  // elsewhere), "local skill index could not be read; existing files were
  // preserved", or the file system's error; the lock is released on every
  // failure. A failed start-up save is no failure (Unsaved).
  static platform::Result<std::unique_ptr<LocalSkills>> Open(const std::string& root, const std::string& account);

  LocalSkills(const LocalSkills&) = delete;
  LocalSkills& operator=(const LocalSkills&) = delete;

  // Releases the file lock; a second call does nothing. Takes mu itself.
  void Close();

  const std::string& Root() const { return root_; }
  // Why start-up could not write what it changed (a read-only or full
  // store): the store works from memory and the next save tries again.
  const std::optional<platform::Error>& Unsaved() const { return unsaved_; }

  // Everything below: the caller holds mu.
  platform::Status Save();
  platform::Status Adopt(const std::string& account);
  std::vector<std::string> BundlePaths(const std::string& slug) const;
  // Writes SKILL.md alone, atomically; resources stay as they are.
  platform::Status WriteDocument(const std::string& slug, std::string_view text);
  // Removes the skill's folder; a missing one is no error.
  platform::Status Remove(const std::string& slug);
  // Re-reads every live record of the account and project before a sync,
  // marking those changed outside the store dirty. Does not save.
  platform::Status RefreshForSync(const std::string& account, const std::string& project);

  // Position of the record with this slug, or -1.
  int Find(std::string_view slug) const;
  void Upsert(LocalSkill record);
  void DropBySlug(std::string_view slug);
  // The account's records that are not deleted, in list order.
  std::vector<LocalSkill> Visible(const std::string& account) const;
  // Slug to sync state ("synced", "conflict", "local_changes", "not_synced")
  // of the account's records, tombstones included.
  std::map<std::string, std::string> SyncStatesFor(const std::string& account) const;

  // The preference of an account for a library skill: its own, the legacy
  // Flutter entry's pause for the Flutter sub-skills, else the empty one.
  SkillPreference Preference(const std::string& account, const std::string& id) const;
  void SetPreference(const std::string& account, const std::string& id, SkillPreference pref);

  std::mutex mu;
  // In file order, later creations appended; the file is written sorted.
  std::vector<LocalSkill> Skills;
  skills::Preferences Preferences;

 private:
  LocalSkills(std::string root, platform::fs::FileLock lock);
  // Finishes or undoes a bundle replacement a crash interrupted and
  // removes the temporary files of interrupted saves.
  void RecoverInterrupted();
  std::string root_;
  std::string path_;
  std::optional<platform::fs::FileLock> lock_;
  platform::json::Ordered extra_ = platform::json::Ordered::object();  // index keys this version does not use
  std::optional<platform::Error> unsaved_;
};

}  // namespace brevon::skills
