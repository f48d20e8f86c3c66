/*
 * Keeps personal skills as one folder each under a root, with their records and per-account
 * preferences in a single index.json. Opening takes the file lock, loads the index, settles folder
 * swaps that a kill cut short, and gives records to folders the index does not know. Later work
 * goes through a Locked handle, which holds the mutex around the shared records, preferences and
 * journal. Changes made inside a Transaction are journalled first, so that leaving it without a
 * commit, or a failed save, puts the memory back. The journal does not cover skill folders;
 * RecoverInterrupted settles those at the next start.
 */
#include "desktop/skills/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <re2/re2.h>

#include "platform/crypto.h"
#include "platform/json/fields.h"
#include "platform/fs/path.h"
#include "platform/text/timefmt.h"
#include "desktop/routes/reply.h"
#include "desktop/skills/bundle.h"
#include "desktop/skills/document.h"
#include "desktop/skills/folder.h"

namespace brevon::skills {

namespace json = platform::json;
namespace path = platform::path;
namespace fs = platform::fs;

std::string NowText() { return platform::timefmt::FormatRFC3339Nano(std::chrono::system_clock::now()); }

namespace {

// The keys must match those ReadConflict looks up, including the capitals in "DetectedAt". A zero
// revision is left out, and a fresh Conflict is what the reader fills.
json::Ordered ConflictJson(const Conflict& c) {
  json::Ordered o = json::Ordered::object();
  o["local_hash"] = c.LocalHash;
  o["cloud_hash"] = c.CloudHash;
  if (c.CloudRevision != 0) o["cloud_revision"] = c.CloudRevision;
  o["cloud_name"] = c.CloudName;
  o["DetectedAt"] = c.DetectedAt;
  return o;
}

// A missing key succeeds and leaves `out` as the caller set it, which is how Open's zero time
// survives for a record without "updated_at". The pattern must match the whole text:
// "0001-01-01T00:00:00Z" passes, while a text with ten fractional digits or no zone fails.
platform::Status ReadTime(const json::Value& obj, std::string_view record, std::string_view key, std::string& out) {
  std::optional<std::string> text;
  if (auto ok = json::ReadFields(obj, record, {{key, &text}}); !ok || !text) return ok;
  // The shape alone: the zero time (year 1) is outside what the clock's
  // nanosecond count can hold, so the text is checked rather than converted.
  static const RE2 kRFC3339(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2}))");
  if (!RE2::FullMatch(*text, kRFC3339)) return platform::Fail("parsing time " + json::QuoteString(*text));
  out = std::move(*text);
  return platform::Ok();
}

platform::Status ReadConflict(const json::Value& v, Conflict& c) {
  if (!v.is_object()) return platform::Fail(json::ValueTypeError(v, "skills.Conflict"));
  if (auto ok = json::ReadFields(v, "Conflict",
                                 {{"local_hash", &c.LocalHash},
                                  {"cloud_hash", &c.CloudHash},
                                  {"cloud_name", &c.CloudName},
                                  {"cloud_revision", &c.CloudRevision}});
      !ok) {
    return ok;
  }
  return ReadTime(v, "Conflict", "DetectedAt", c.DetectedAt);
}

platform::Status ReadRecord(const json::Value& v, LocalSkill& s) {
  if (!v.is_object()) return platform::Fail(json::ValueTypeError(v, "skills.LocalSkill"));
  if (auto ok = json::ReadFields(v, "LocalSkill",
                                 {{"id", &s.ID},
                                  {"slug", &s.Slug},
                                  {"name", &s.Name},
                                  {"description", &s.Description},
                                  {"dialect", &s.Dialect},
                                  {"content_hash", &s.ContentHash},
                                  {"bundle_hash", &s.BundleHash},
                                  {"local_hash", &s.LocalHash},
                                  {"document_hash", &s.DocumentHash},
                                  {"category", &s.Category},
                                  {"source_url", &s.SourceURL},
                                  {"license", &s.License},
                                  {"cloud_id", &s.CloudID},
                                  {"account_id", &s.AccountID},
                                  {"project_id", &s.ProjectID},
                                  {"document_source", &s.DocumentSource},
                                  {"source", &s.CloudSource},
                                  {"enabled", &s.Enabled},
                                  {"dirty", &s.Dirty},
                                  {"deleted", &s.Deleted},
                                  {"revision", &s.Revision},
                                  {"base_revision", &s.BaseRevision}});
      !ok) {
    return ok;
  }
  if (auto ok = ReadTime(v, "LocalSkill", "updated_at", s.UpdatedAt); !ok) return ok;
  if (auto ok = ReadTime(v, "LocalSkill", "synced_at", s.SyncedAt); !ok) return ok;
  if (const json::Value* c = json::Find(v, "conflict"); c && !c->is_null()) {
    // Parsed into a local first, so a conflict that fails half-way never reaches the record. A
    // null conflict counts as none.
    Conflict conflict;
    if (auto ok = ReadConflict(*c, conflict); !ok) return ok;
    s.Conflict = std::move(conflict);
  }
  return platform::Ok();
}

platform::Status ReadPreference(const json::Value& v, SkillPreference& p) {
  if (!v.is_object()) return platform::Fail(json::ValueTypeError(v, "skills.SkillPreference"));
  if (auto ok = json::ReadFields(v, "SkillPreference", {{"paused", &p.Paused}, {"last_used_at", &p.LastUsedAt}}); !ok) {
    return ok;
  }
  // A missing or null list means no sessions; any other type than an array fails the whole
  // preference, and through it the opening of the store.
  if (const json::Value* s = json::Find(v, "sessions"); s && !s->is_null()) {
    if (!s->is_array()) return platform::Fail(json::FieldTypeError(*s, "SkillPreference", "sessions", "[]string"));
    for (const json::Value& id : *s) {
      // Unlike the reader's lists, a null id is refused: it names no session.
      if (!id.is_string()) return platform::Fail(json::FieldTypeError(id, "SkillPreference", "sessions", "string"));
      p.Sessions.push_back(id.get<std::string>());
    }
  }
  return platform::Ok();
}

// A template record: enabled, revision 1, dirty, everything else empty.
LocalSkill NewRecord() { return LocalSkill{}; }

// The temporary names (prefix and random digits) are what the startup
// cleanup recognises.
platform::Status WriteTempThenRename(std::string_view prefix, const std::string& dest, std::string_view data) {
  // Readers see either the old file or the complete new one, never a partial write.
  // RecoverInterrupted sweeps up the two prefixes in use, ".skills-" in the root and ".SKILL-" in
  // skill folders; a new prefix would need its own sweep there.
  return fs::WriteFileAtomic(dest, data,
                             fs::AtomicWriteOptions{.mode = 0600,
                                                    .folder_sync = fs::FolderSync::kBestEffort,
                                                    .temp_name = fs::DecimalTempNames(std::string(prefix))});
}

}  // namespace

// Keys passed through `opt` vanish when their string is empty, and ReadRecord then leaves the
// field empty again. The rest are written always, so a false "enabled" or a zero revision is
// explicit in the file. A new field has to be added both here and in ReadRecord, or the next save
// loses it.
json::Ordered ToJson(const LocalSkill& s) {
  json::Ordered o = json::Ordered::object();
  auto opt = [&o](const char* key, const std::string& value) {
    if (!value.empty()) o[key] = value;
  };
  o["id"] = s.ID;
  o["slug"] = s.Slug;
  o["name"] = s.Name;
  o["description"] = s.Description;
  o["dialect"] = s.Dialect;
  o["enabled"] = s.Enabled;
  o["content_hash"] = s.ContentHash;
  opt("bundle_hash", s.BundleHash);
  opt("local_hash", s.LocalHash);
  opt("document_hash", s.DocumentHash);
  opt("category", s.Category);
  opt("source_url", s.SourceURL);
  opt("license", s.License);
  o["revision"] = s.Revision;
  o["base_revision"] = s.BaseRevision;
  o["dirty"] = s.Dirty;
  o["deleted"] = s.Deleted;
  opt("cloud_id", s.CloudID);
  o["account_id"] = s.AccountID;
  opt("project_id", s.ProjectID);
  o["updated_at"] = s.UpdatedAt;
  o["synced_at"] = s.SyncedAt;
  if (s.Conflict) o["conflict"] = ConflictJson(*s.Conflict);
  opt("document_source", s.DocumentSource);
  opt("source", s.CloudSource);
  return o;
}

// One shared value, so that a caller can recognise this failure with platform::Is even after Open
// has wrapped it in a longer sentence. SkillService::Open decides by it whether to take the lock
// again.
const platform::Error& ErrSkillIndexUnreadable() {
  static const platform::Error e("the personal skill index could not be read");
  return e;
}

platform::Result<fs::FileLock> LockSkills(const std::string& root) {
  auto lock = fs::FileLock::TryLock(path::Join(root, "skills.lock"));
  if (!lock) {
    // A read-only or full store names itself; only a lock held elsewhere
    // means another instance.
    if (fs::FileLock::IsLockedElsewhere(lock.error())) return platform::Fail(std::string(kSkillsLockedText));
    return platform::Fail(lock.error());
  }
  return std::move(*lock);
}

LocalSkills::LocalSkills(std::string root, fs::FileLock lock)
    : root_(std::move(root)), path_(path::Join(root_, "index.json")), lock_(std::move(lock)) {}

// The order matters: the folder must exist before the lock file can be made in it, and the lock
// must be held before anything is read or repaired, since recovery deletes and renames folders
// that another instance could be using.
platform::Result<std::unique_ptr<LocalSkills>> LocalSkills::Open(const std::string& root, const std::string& account) {
  if (auto ok = fs::MkdirAll(root, 0700); !ok) return platform::Fail(ok.error());
  auto lock = LockSkills(root);
  if (!lock) return platform::Fail(lock.error());
  // From here the lock goes with the store; a failure drops both.
  std::unique_ptr<LocalSkills> s(new LocalSkills(root, std::move(*lock)));
  std::scoped_lock hold(s->mu_);
  auto data = fs::ReadFile(s->path_);
  // A missing index, like an empty one, is a fresh store and gets written at the end. Other read
  // errors stop here, before any folder is touched.
  if (!data && !fs::IsNotExist(data.error())) return platform::Fail(data.error());
  if (data && !data->empty()) {
    // Every use returns before recovery, adoption and saving, so a damaged index and the folders
    // beside it stay exactly as found.
    auto unreadable = [&](const std::string& problem) {
      return platform::Fail(routes::UnreadableStore(ErrSkillIndexUnreadable(), "Personal skills", s->path_, problem));
    };
    auto v = json::Parse(*data);
    if (!v) return unreadable("it is not valid JSON: " + v.error().message());
    if (!v->is_object()) return unreadable("it does not hold a JSON object");
    if (const json::Value* list = json::Find(*v, "skills"); list && !list->is_null()) {
      if (!list->is_array()) return unreadable("its \"skills\" is not a list");
      for (const json::Value& item : *list) {
        // A default LocalSkill is the template for new skills: enabled, dirty, revision 1. The
        // lines below clear that, so a key missing from the file reads as false or 0 instead of
        // taking the template's value.
        LocalSkill rec;
        // Each element starts from the empty record, never from the one before.
        rec.Enabled = false;
        rec.Revision = 0;
        rec.Dirty = false;
        rec.UpdatedAt = std::string(kZeroTime);
        if (!ReadRecord(item, rec)) return unreadable("a skill's record in it cannot be read");
        s->records_.push_back(std::move(rec));
      }
    }
    if (const json::Value* prefs = json::Find(*v, "preferences"); prefs && !prefs->is_null()) {
      if (!prefs->is_object()) return unreadable("its \"preferences\" is not an object");
      for (auto& [acct, table] : prefs->items()) {
        if (table.is_null()) continue;
        if (!table.is_object()) return unreadable("an account's preferences in it are not an object");
        auto& mine = s->prefs_[acct];
        for (auto& [id, pref] : table.items()) {
          SkillPreference p;
          // A null preference still gets a default entry. That differs from having none, because
          // Preference returns a stored entry before it considers inheriting one.
          if (!pref.is_null() && !ReadPreference(pref, p)) {
            return unreadable("a skill preference in it cannot be read");
          }
          mine[id] = std::move(p);
        }
      }
    }
    // Keys a later version may add survive this one's saves.
    if (auto ordered = json::ParseOrdered(*data); ordered && ordered->is_object()) {
      for (auto& [key, value] : ordered->items()) {
        if (key != "skills" && key != "preferences") s->extra_[key] = value;
      }
    }
  }
  // Recovery needs the loaded records to tell which version of a folder was saved, and must finish
  // before Adopt, which would otherwise give records to folders that recovery is about to replace.
  s->RecoverInterrupted();
  // Adopt only appends, so a changed count means it found something. With 3 records loaded and no
  // unknown folder, the count stays 3 and the index is not rewritten.
  const size_t known = s->records_.size();
  if (auto ok = s->Adopt(account); !ok) return platform::Fail(ok.error());
  // Start-up writes only what it changed, so that a full or read-only disk
  // does not keep the program from starting over an index that was fine.
  if (s->records_.size() != known || !data || data->empty()) {
    // A failed write does not fail the opening. It is kept in `unsaved_`, unless recovery has
    // already put an earlier error there.
    if (auto ok = s->Save(); !ok && !s->unsaved_) s->unsaved_ = ok.error();
  }
  return s;
}

// Works in passes over one list of names taken beforehand, so that removing and renaming folders
// cannot disturb the directory iteration. Stages are deleted, backups are put back or dropped,
// then leftover temporary files go. Failures of the folder operations are noted, the first one
// kept, and never stop the start-up.
void LocalSkills::RecoverInterrupted() {
  auto note = [this](const platform::Error& e) {
    if (!unsaved_) unsaved_ = e;
  };
  const BundleOperations ops = DefaultBundleOperations();
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Accepts the prefix followed by one or more digits and nothing else: for a prefix P, "P42"
  // passes, while "P" and "P4x" do not. lstat does not follow links, so a symbolic link with such
  // a name is left alone.
  auto hidden_dir = [&](const std::string& name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() == prefix.size() ||
        name.find_first_not_of(fs::kDigits, prefix.size()) != std::string::npos) {
      return false;
    }
    struct stat st {};
    return ::lstat(path::Join(root_, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  for (const std::string& name : names) {
    // A stage never became anything: the swap had not happened yet, or it
    // had and the name is gone.
    if (hidden_dir(name, kStagePrefix)) {
      if (auto ok = ops.removeAll(path::Join(root_, name)); !ok) note(ok.error());
    }
  }
  for (const std::string& name : names) {
    if (!hidden_dir(name, kBackupPrefix)) continue;
    const std::string backup_dir = path::Join(root_, name);
    const std::string previous = path::Join(backup_dir, "previous");
    struct stat st {};
    if (::lstat(previous.c_str(), &st) != 0) {
      // The previous folder never moved in: nothing of the skill is here.
      if (errno == ENOENT) {
        if (auto ok = ops.removeAll(backup_dir); !ok) note(ok.error());
      }
      continue;
    }
    // The slug comes from a file and becomes part of a path that may be removed, hence the
    // validity check. The directory test still looks at `previous`, so it must come before the
    // next lstat overwrites `st`.
    auto slug = fs::ReadFile(path::Join(backup_dir, std::string(kBackupSlugFile)));
    // Without its slug the copy cannot be placed; it stays where it is.
    if (!slug || !ValidSkillSlug(*slug) || !S_ISDIR(st.st_mode)) continue;
    const std::string target = path::Join(root_, *slug);
    bool restore = false;
    // Three cases follow. With no folder under the slug, the backup goes back. With a folder and a
    // record, the document hashes decide. With a folder but no record, the folder stays and the
    // backup is dropped; Adopt may then give the folder a record.
    if (::lstat(target.c_str(), &st) != 0) {
      // Killed between the two renames: the skill's only copy is the backup.
      restore = errno == ENOENT;
      // Any other error leaves it unknown whether the skill's folder exists, so the backup is kept
      // for a later start.
      if (!restore) continue;
    } else if (int i = Find(*slug); i >= 0) {
      // Killed after the swap: the index says which version it recorded.
      // A new folder the index never learnt of is undone, as a failed save
      // would have undone it.
      const std::string& recorded = records_[static_cast<size_t>(i)].DocumentHash;
      auto now_text = fs::ReadFile(path::Join(target, "SKILL.md"));
      auto old_text = fs::ReadFile(path::Join(previous, "SKILL.md"));
      // Restores only on clear evidence. If the index holds hash A, the backup hashes to A and the
      // current document to B, the swap was never recorded and is undone. If the current document
      // also hashes to A, the recorded hash is empty, or the backup does not match, the current
      // folder stays.
      if (!recorded.empty() && old_text && SkillDocumentHash(*old_text) == recorded &&
          !(now_text && SkillDocumentHash(*now_text) == recorded)) {
        // The new folder has to go first, because a rename cannot replace a directory that has
        // files in it.
        if (auto ok = ops.removeAll(target); !ok) {
          note(ok.error());
          continue;
        }
        restore = true;
      }
    }
    if (restore) {
      // On failure the loop must skip the removal below: the backup folder still holds the copy
      // that was to be restored.
      if (auto ok = ops.rename(previous, target); !ok) {
        note(ok.error());
        continue;
      }
    }
    if (auto ok = ops.removeAll(backup_dir); !ok) note(ok.error());
  }
  (void)fs::RemoveTemporaries(root_, ".skills-", fs::kDigits);
  // A kill while a document was being written leaves its temporary file inside the skill's own
  // folder, so each one is swept too. Links are skipped, which keeps the sweep inside the root.
  for (const std::string& name : names) {
    if (!ValidSkillSlug(name)) continue;
    struct stat st {};
    const std::string dir = path::Join(root_, name);
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)fs::RemoveTemporaries(dir, ".SKILL-", fs::kDigits);
  }
}

// The lock is moved out under the mutex and released after it, so other threads do not wait on the
// file operation. A second call finds nothing to release. The records stay in memory and readable.
void LocalSkills::Close() {
  std::optional<fs::FileLock> lock;
  {
    std::scoped_lock hold(mu_);
    lock.swap(lock_);
  }
  if (lock) lock->Unlock();
}

platform::Status LocalSkills::Save() {
  // Sorts a copy. The journal refers to records by position, and Commit undoes by those positions
  // when this save fails, so reordering `records_` itself would restore records into the wrong
  // places.
  std::vector<LocalSkill> sorted = records_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const LocalSkill& a, const LocalSkill& b) { return a.Slug < b.Slug; });
  json::Ordered list = json::Ordered::array();
  for (const LocalSkill& s : sorted) list.push_back(ToJson(s));
  json::Ordered body = json::Ordered::object();
  body["skills"] = std::move(list);
  if (!prefs_.empty()) {
    json::Ordered prefs = json::Ordered::object();  // std::map order: sorted keys
    for (const auto& [acct, table] : prefs_) {
      json::Ordered t = json::Ordered::object();
      for (const auto& [id, p] : table) {
        json::Ordered po = json::Ordered::object();
        // Defaults are omitted, so an entry with nothing set is written as an empty object. The
        // entry itself is still kept, since its presence stops Preference from inheriting.
        if (p.Paused) po["paused"] = true;
        if (!p.LastUsedAt.empty()) po["last_used_at"] = p.LastUsedAt;
        if (!p.Sessions.empty()) po["sessions"] = p.Sessions;
        t[id] = std::move(po);
      }
      prefs[acct] = std::move(t);
    }
    body["preferences"] = std::move(prefs);
  }
  // Open never puts "skills" or "preferences" into `extra_`, so this loop cannot overwrite the two
  // sections built above.
  for (const auto& [key, value] : extra_.items()) body[key] = value;
  return WriteTempThenRename(".skills-", path_, json::Encode(body));
}

// Gives a record to each valid skill folder that has none, under `account`. Folders whose document
// cannot be read or parsed are passed over, but a failed listing is an error. The new records are
// dirty at revision 1 and carry no local or bundle hash; RefreshForSync fills those in later
// without taking it for an edit.
platform::Status LocalSkills::Adopt(const std::string& account) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return platform::Fail(fs::OsError("open", root_, ec.value()));
  // Directory order is arbitrary; sorting makes the order of new records repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Find looks across all accounts and includes records marked deleted, so a folder left behind
    // by either is not adopted a second time.
    if (name.starts_with('.') || Find(name) >= 0 || !ValidSkillSlug(name)) continue;
    struct stat st {};
    if (::lstat(path::Join(root_, name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto text = ReadDocument(root_, name);
    if (!text) continue;
    auto doc = ParseSkillDocument(*text);
    if (!doc) continue;
    auto meta = SkillDocumentMetadata(*text);
    LocalSkill rec = NewRecord();
    rec.ID = NewSkillID();
    rec.Slug = name;
    rec.Name = doc->Name;
    rec.Description = doc->Description;
    rec.Dialect = doc->Dialect;
    rec.DocumentHash = SkillDocumentHash(*text);
    rec.DocumentSource = meta["source"];
    rec.Category = meta["category"];
    rec.License = meta["license"];
    rec.SourceURL = meta["source_url"];
    rec.AccountID = account;
    rec.ContentHash = SkillContentHash(doc->Name, doc->Description, doc->Body, BundlePaths(name));
    rec.UpdatedAt = NowText();
    // The size before the append is the position the new record is about to take, which is what
    // UndoTo erases.
    Journal(Undo{.kind = Undo::kAdded, .at = records_.size()});
    records_.push_back(std::move(rec));
  }
  return platform::Ok();
}

std::vector<std::string> LocalSkills::BundlePaths(const std::string& slug) const {
  return skills::BundlePaths(root_, slug);
}

// All checks run before the disk is touched. Only SKILL.md is replaced; the other files in the
// folder and the record stay as they are, so the caller must also upsert the record with its new
// hashes and save.
platform::Status LocalSkills::Locked::WriteDocument(const std::string& slug, std::string_view text) {
  if (!ValidSkillSlug(slug)) return platform::Fail("that skill name cannot be used as a folder name");
  if (auto ok = CheckSkillDocument(text); !ok) return ok;
  const std::string dir = path::Join(s_->root_, slug);
  if (!SafeSkillDestination(s_->root_, dir)) return platform::Fail("skill path leaves its store");
  if (auto ok = fs::MkdirAll(dir, 0700); !ok) return ok;
  return WriteTempThenRename(".SKILL-", path::Join(dir, "SKILL.md"), text);
}

platform::Status LocalSkills::Locked::Remove(const std::string& slug) {
  // The removal below is recursive, so a slug with path parts in it could reach outside the
  // skill's folder. The record is not touched here.
  if (!ValidSkillSlug(slug)) return platform::Fail("that skill name cannot be used as a folder name");
  return DefaultBundleOperations().removeAll(path::Join(s_->root_, slug));
}

// Re-reads the account's live skills in one project and brings their records up to date with the
// files. It stops at the first skill that cannot be read, with earlier records already changed; a
// caller that wants all or nothing runs it inside a Transaction. Nothing is saved here.
platform::Status LocalSkills::RefreshForSync(const std::string& account, const std::string& project) {
  for (size_t at = 0; at < records_.size(); ++at) {
    LocalSkill& rec = records_[at];
    if (rec.Deleted || rec.AccountID != account || rec.ProjectID != project) continue;
    auto text = ReadDocument(root_, rec.Slug);
    if (!text) return platform::Fail("a local skill could not be read; existing data was preserved");
    auto doc = ParseSkillDocument(*text);
    if (!doc) return platform::Fail(doc.error());
    auto files = ReadBundle(root_, rec.Slug);
    if (!files) return platform::Fail(files.error());
    const std::string bundle_hash = BundleContentHash(*files);
    const std::string content_hash = SkillContentHash(doc->Name, doc->Description, doc->Body, BundlePaths(rec.Slug));
    const std::string document_hash = SkillDocumentHash(*text);
    // The copy has to be taken before the first change to `rec`, or an undo would bring back the
    // edited values.
    Journal(Undo{.kind = Undo::kReplaced, .at = at, .record = rec});
    // An empty stored hash means it was never measured, not that the files changed. A record with
    // no local hash and a matching document hash stays clean. If the document hash differs,
    // revision 4 becomes 5, and only 5 even when all three hashes differ.
    bool changed = (!rec.LocalHash.empty() && rec.LocalHash != content_hash) ||
                   (!rec.BundleHash.empty() && rec.BundleHash != bundle_hash) ||
                   (!rec.DocumentHash.empty() && rec.DocumentHash != document_hash);
    if (changed) {
      rec.Dirty = true;
      rec.Revision += 1;
      rec.UpdatedAt = NowText();
    }
    auto meta = SkillDocumentMetadata(*text);
    rec.Name = doc->Name;
    rec.Description = doc->Description;
    rec.Dialect = doc->Dialect;
    rec.LocalHash = content_hash;
    rec.BundleHash = bundle_hash;
    rec.DocumentHash = document_hash;
    // A clean record keeps the content hash it already has, even when its local hash is filled in
    // here for the first time.
    if (rec.Dirty) rec.ContentHash = content_hash;
    rec.License = meta["license"];
    rec.Category = meta["category"];
    rec.SourceURL = meta["source_url"];
    rec.DocumentSource = meta["source"];
  }
  return platform::Ok();
}

// Slugs are compared without regard to account, and the first match wins. The position holds only
// until records are next inserted or erased.
int LocalSkills::Find(std::string_view slug) const {
  for (size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].Slug == slug) return static_cast<int>(i);
  }
  return -1;
}

// Matches by slug alone, not by id or account, and replaces the whole record in place. Fields the
// caller did not carry over from the old record are lost.
void LocalSkills::Upsert(LocalSkill record) {
  int i = Find(record.Slug);
  if (i >= 0) {
    const size_t at = static_cast<size_t>(i);
    Journal(Undo{.kind = Undo::kReplaced, .at = at, .record = records_[at]});
    records_[at] = std::move(record);
  } else {
    Journal(Undo{.kind = Undo::kAdded, .at = records_.size()});
    records_.push_back(std::move(record));
  }
}

// `slug` must not be a view into a stored record: the match is moved into the journal and erased
// while the loop goes on comparing against it.
void LocalSkills::DropBySlug(std::string_view slug) {
  // From the back, so that each journalled position is still right when
  // the erasures are undone front first.
  for (size_t i = records_.size(); i-- > 0;) {
    if (records_[i].Slug != slug) continue;
    // Dropping x from a, x, b, x journals position 3, then 1. Undoing takes the last entry first:
    // x goes back at 1, giving a, x, b, and then at 3.
    Journal(Undo{.kind = Undo::kErased, .at = i, .record = std::move(records_[i])});
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// Must be called before the change it describes. Outside a transaction the entry is discarded, so
// such changes cannot be undone.
void LocalSkills::Journal(Undo undo) {
  if (transactions_ > 0) journal_.push_back(std::move(undo));
}

// Goes from the newest entry back, because each position is right only in the state just after its
// own change. Entries below `mark` belong to an enclosing transaction and are left for it.
void LocalSkills::UndoTo(size_t mark) {
  while (journal_.size() > mark) {
    Undo u = std::move(journal_.back());
    journal_.pop_back();
    const auto at = static_cast<std::ptrdiff_t>(u.at);
    switch (u.kind) {
      case Undo::kReplaced: records_[u.at] = std::move(*u.record); break;
      case Undo::kAdded: records_.erase(records_.begin() + at); break;
      case Undo::kErased: records_.insert(records_.begin() + at, std::move(*u.record)); break;
      case Undo::kPreference:
        // Without an earlier value the entry did not exist, so it is erased rather than reset. An
        // account table emptied this way goes too, otherwise Save would write an empty object for
        // it.
        if (u.pref) {
          prefs_[u.account][u.id] = std::move(*u.pref);
        } else if (auto a = prefs_.find(u.account); a != prefs_.end()) {
          a->second.erase(u.id);
          if (a->second.empty()) prefs_.erase(a);
        }
        break;
    }
  }
}

// Returns copies, which stay valid after the lock is released.
std::vector<LocalSkill> LocalSkills::Locked::Visible(const std::string& account) const {
  AssertHeld();
  std::vector<LocalSkill> out;
  for (const LocalSkill& s : s_->records_) {
    if (s.AccountID == account && !s.Deleted) out.push_back(s);
  }
  return out;
}

std::map<std::string, std::string> LocalSkills::Locked::SyncStatesFor(const std::string& account) const {
  AssertHeld();
  std::map<std::string, std::string> out;
  for (const LocalSkill& s : s_->records_) {
    if (s.AccountID != account) continue;
    // The first match wins, so a dirty record in conflict is "conflict", and a deleted one is
    // "not_synced" even if it is dirty or has a cloud id. Unlike in Visible, deleted records are
    // included.
    std::string state = s.Conflict           ? "conflict"
                        : s.Deleted          ? "not_synced"
                        : s.Dirty            ? "local_changes"
                        : !s.CloudID.empty() ? "synced"
                                             : "not_synced";
    out[s.Slug] = state;
  }
  return out;
}

// A stored entry always wins. Without one, the three listed skills take over the paused flag of
// "builtin:flutter-development", but not its last use or sessions. If that skill is paused,
// "builtin:flutter-architecture" reads as paused until it gets an entry of its own. Nothing is
// stored by asking.
SkillPreference LocalSkills::Preference(const std::string& account, const std::string& id) const {
  if (auto a = prefs_.find(account); a != prefs_.end()) {
    if (auto p = a->second.find(id); p != a->second.end()) return p->second;
  }
  if (id == "builtin:flutter-architecture" || id == "builtin:flutter-widget-testing" ||
      id == "builtin:flutter-responsive-layout") {
    SkillPreference inherited;
    if (auto a = prefs_.find(account); a != prefs_.end()) {
      if (auto p = a->second.find("builtin:flutter-development"); p != a->second.end())
        inherited.Paused = p->second.Paused;
    }
    return inherited;
  }
  return {};
}

// The old value is looked up with `find` because `operator[]` would create the entry. Undo would
// then restore a default in place of nothing, and the default would block the inheritance in
// Preference.
void LocalSkills::SetPreference(const std::string& account, const std::string& id, SkillPreference pref) {
  std::optional<SkillPreference> before;
  if (auto a = prefs_.find(account); a != prefs_.end()) {
    if (auto p = a->second.find(id); p != a->second.end()) before = p->second;
  }
  Journal(Undo{.kind = Undo::kPreference, .account = account, .id = id, .pref = std::move(before)});
  prefs_[account][id] = std::move(pref);
}

LocalSkills::Locked LocalSkills::Lock() { return Locked(*this); }

// Other threads may change the records until Relock, so pointers and references taken earlier must
// be fetched anew. No transaction should be open across the gap: the journal is shared, and
// another handle's changes would be undone along with it.
void LocalSkills::Locked::Unlock() { lock_.unlock(); }

void LocalSkills::Locked::Relock() { lock_.lock(); }

// The pointer leads into the record vector, so an Upsert, DropBySlug, Adopt or undo can invalidate
// it even while the lock is held.
const LocalSkill* LocalSkills::Locked::Find(std::string_view slug) const {
  AssertHeld();
  int i = s_->Find(slug);
  return i < 0 ? nullptr : &s_->records_[static_cast<size_t>(i)];
}

// A reference out of the lock's reach is what the analysis refuses; the
// caller keeps it only while this handle holds the lock.
const std::vector<LocalSkill>& LocalSkills::Locked::Records() const NO_THREAD_SAFETY_ANALYSIS { return s_->records_; }

SkillPreference LocalSkills::Locked::Preference(const std::string& account, const std::string& id) const {
  AssertHeld();
  return s_->Preference(account, id);
}

// Needs no AssertHeld, as it looks only at the root path and the disk, not at the records.
std::vector<std::string> LocalSkills::Locked::BundlePaths(const std::string& slug) const {
  return s_->BundlePaths(slug);
}

void LocalSkills::Locked::Upsert(LocalSkill record) {
  AssertHeld();
  s_->Upsert(std::move(record));
}

void LocalSkills::Locked::DropBySlug(std::string_view slug) {
  AssertHeld();
  s_->DropBySlug(slug);
}

void LocalSkills::Locked::SetPreference(const std::string& account, const std::string& id, SkillPreference pref) {
  AssertHeld();
  s_->SetPreference(account, id, std::move(pref));
}

platform::Status LocalSkills::Locked::Adopt(const std::string& account) {
  AssertHeld();
  return s_->Adopt(account);
}

platform::Status LocalSkills::Locked::RefreshForSync(const std::string& account, const std::string& project) {
  AssertHeld();
  return s_->RefreshForSync(account, project);
}

platform::Status LocalSkills::Locked::Save() {
  AssertHeld();
  return s_->Save();
}

LocalSkills::Transaction LocalSkills::Locked::Begin() { return Transaction(*s_); }

// The journal's length at this point marks where the transaction's own entries begin. With 2
// entries from an outer transaction, an inner one starts at 2 and undoes only what comes after.
LocalSkills::Transaction::Transaction(LocalSkills& s) : s_(s), mark_(s.journal_.size()) { s_.transactions_++; }

// Leaving without Commit, by an early return for instance, takes the changes back in memory. An
// inner transaction keeps its entries in the journal, since the outer one may still have to undo
// them. The caller must still hold the lock here.
LocalSkills::Transaction::~Transaction() {
  if (!done_) s_.UndoTo(mark_);
  // The outermost transaction's end leaves nothing to undo.
  if (--s_.transactions_ == 0) s_.journal_.clear();
}

platform::Status LocalSkills::Transaction::Commit() {
  AssertHeld();
  // Set before saving so that the destructor does not undo a committed change. If the save fails,
  // the undo happens here instead, and memory goes back to its state at Begin.
  done_ = true;
  auto saved = s_.Save();
  if (!saved) s_.UndoTo(mark_);
  return saved;
}

}  // namespace brevon::skills
