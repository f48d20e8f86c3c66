// The personal skill store: the skills folder with its index.json, its
// skills.lock and one folder per skill. One LocalSkills lives for the
// process; the skills service owns it.
//
// Threads: the store's one lock guards the records, the preferences and
// every file under the skills folder. The records are reached only through
// LocalSkills::Lock, which holds it; no other lock is taken while it is
// held (lock order: the store's lock is the last taken). The file lock only
// keeps a second program instance out.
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
#include "platform/thread_annotations.h"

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
// What an index.json that cannot be read fails with: its text names the
// file and what is wrong with it; the error wraps this one.
const platform::Error& ErrSkillIndexUnreadable();

// skills.lock in `root`, locked exclusively without waiting; a lock held
// elsewhere is kSkillsLockedText, any other failure names itself.
platform::Result<platform::fs::FileLock> LockSkills(const std::string& root);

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
  class Locked;
  class Transaction;

  // Opens (creating) the skills folder, takes its file lock, reads the
  // index, finishes or undoes a bundle replacement a crash interrupted,
  // removes leftover temporary files, adopts hand-copied folders for
  // `account` and saves when that added any. Failures: "local skills are
  // already open in another Brevon AI instance" (the lock is held
  // elsewhere), an index that cannot be read (ErrSkillIndexUnreadable,
  // the file left as it is), or the file system's error; the lock is
  // released on every failure. A failed start-up save is no failure (Unsaved).
  static platform::Result<std::unique_ptr<LocalSkills>> Open(const std::string& root, const std::string& account);

  LocalSkills(const LocalSkills&) = delete;
  LocalSkills& operator=(const LocalSkills&) = delete;

  // Releases the file lock; a second call does nothing. Takes the store's
  // lock itself.
  void Close() EXCLUDES(mu_);

  const std::string& Root() const { return root_; }
  // Why start-up could not write what it changed (a read-only or full
  // store): the store works from memory and the next save tries again.
  const std::optional<platform::Error>& Unsaved() const { return unsaved_; }

  // Takes the store's lock: every read and edit of the records goes through
  // the handle, which holds the lock until it goes.
  Locked Lock() EXCLUDES(mu_);

 private:
  friend class Locked;
  friend class Transaction;
  LocalSkills(std::string root, platform::fs::FileLock lock);
  // Finishes or undoes a bundle replacement a crash interrupted and
  // removes the temporary files of interrupted saves.
  void RecoverInterrupted() REQUIRES(mu_);

  platform::Status Save() REQUIRES(mu_);
  std::vector<std::string> BundlePaths(const std::string& slug) const;
  platform::Status Adopt(const std::string& account) REQUIRES(mu_);
  platform::Status RefreshForSync(const std::string& account, const std::string& project) REQUIRES(mu_);
  int Find(std::string_view slug) const REQUIRES(mu_);
  void Upsert(LocalSkill record) REQUIRES(mu_);
  void DropBySlug(std::string_view slug) REQUIRES(mu_);
  SkillPreference Preference(const std::string& account, const std::string& id) const REQUIRES(mu_);
  void SetPreference(const std::string& account, const std::string& id, SkillPreference pref) REQUIRES(mu_);
  // Puts back every edit recorded after the first `mark` entries, newest
  // first.
  void UndoTo(size_t mark) REQUIRES(mu_);

  // One edit as a transaction puts it back: a record replaced at `at`, added
  // at `at` or erased from `at` (`record` is what was there), or an
  // account's preference for one skill (`pref` is what it was, none when it
  // had none).
  struct Undo {
    enum Kind { kReplaced, kAdded, kErased, kPreference } kind;
    size_t at = 0;
    std::optional<LocalSkill> record;
    std::string account, id;
    std::optional<SkillPreference> pref;
  };
  // Records the edit when a transaction is open.
  void Journal(Undo undo) REQUIRES(mu_);

  const std::string root_;
  const std::string path_;
  // Guards everything below it, and every file under the skills folder.
  // No other lock is taken while it is held.
  std::mutex mu_;
  std::optional<platform::fs::FileLock> lock_ GUARDED_BY(mu_);
  // In file order, later creations appended; the file is written sorted.
  std::vector<LocalSkill> records_ GUARDED_BY(mu_);
  skills::Preferences prefs_ GUARDED_BY(mu_);
  platform::json::Ordered extra_ GUARDED_BY(mu_) =
      platform::json::Ordered::object();  // index keys this version does not use
  // The edits made while a transaction is open, oldest first; empty when
  // none is.
  std::vector<Undo> journal_ GUARDED_BY(mu_);
  int transactions_ GUARDED_BY(mu_) = 0;
  std::optional<platform::Error> unsaved_;  // set once by Open
};

// The store's lock, held from LocalSkills::Lock until the handle goes (or
// Unlock). Edits change the records in memory at once and stay, whether or
// not a later Save succeeds (the next save tries again); a Transaction
// undoes the edits made under it unless it commits.
class LocalSkills::Locked {
 public:
  Locked(Locked&&) = default;
  Locked& operator=(Locked&&) = delete;

  // Lets the lock go while the caller waits on something slow (a cloud
  // request), and takes it again: whatever was read before may have
  // changed. Not while a transaction is open.
  void Unlock();
  void Relock();
  bool Held() const { return lock_.owns_lock(); }

  const std::string& Root() const { return s_->root_; }

  // The record with this slug, or null; valid until the next edit.
  const LocalSkill* Find(std::string_view slug) const;
  // Every record in list order; valid until the next edit.
  const std::vector<LocalSkill>& Records() const;
  // The account's records that are not deleted, in list order.
  std::vector<LocalSkill> Visible(const std::string& account) const;
  // Slug to sync state ("synced", "conflict", "local_changes", "not_synced")
  // of the account's records, tombstones included.
  std::map<std::string, std::string> SyncStatesFor(const std::string& account) const;
  // The preference of an account for a library skill: its own, the legacy
  // Flutter entry's pause for the Flutter sub-skills, else the empty one.
  SkillPreference Preference(const std::string& account, const std::string& id) const;
  std::vector<std::string> BundlePaths(const std::string& slug) const;

  // Puts the record in the place of the one with its slug, else last.
  void Upsert(LocalSkill record);
  void DropBySlug(std::string_view slug);
  void SetPreference(const std::string& account, const std::string& id, SkillPreference pref);
  // Adopts hand-copied folders for `account` (as Open does).
  platform::Status Adopt(const std::string& account);
  // Re-reads every live record of the account and project before a sync,
  // marking those changed outside the store dirty. Does not save.
  platform::Status RefreshForSync(const std::string& account, const std::string& project);

  // Writes SKILL.md alone, atomically; resources stay as they are.
  platform::Status WriteDocument(const std::string& slug, std::string_view text);
  // Removes the skill's folder; a missing one is no error.
  platform::Status Remove(const std::string& slug);

  // Writes the index as the records stand (sorted by slug), atomically.
  platform::Status Save();
  // Opens a transaction over this lock; it must end before the lock does.
  Transaction Begin();

 private:
  friend class LocalSkills;
  explicit Locked(LocalSkills& s) : s_(&s), lock_(s.mu_) {}
  // The handle holds the store's lock through `lock_`, which the lock
  // analysis cannot follow; each use of what the lock guards says so.
  void AssertHeld() const ASSERT_CAPABILITY(s_->mu_) {}
  LocalSkills* s_;
  std::unique_lock<std::mutex> lock_;
};

// Edits through one Locked, undone when the transaction ends without a
// successful Commit: the records and preferences are then as they were at
// Begin, and edits made before it stay. Transactions may nest; one that is
// undone undoes what the ones inside it kept.
class LocalSkills::Transaction {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Writes the index. On success the edits stay; on failure they are undone
  // and the error is given.
  platform::Status Commit();

 private:
  friend class Locked;
  explicit Transaction(LocalSkills& s);
  // Begun under a Locked, which holds the store's lock past its end.
  void AssertHeld() const ASSERT_CAPABILITY(s_.mu_) {}
  LocalSkills& s_;
  size_t mark_;
  bool done_ = false;
};

}  // namespace brevon::skills
