// The skill sync routes ("/api/local-skills-sync"): the sync states, a sync
// on the user's request, and settling a sync conflict.
#include <algorithm>
#include <mutex>

#include "platform/fs/fs.h"
#include "platform/json/fields.h"
#include "platform/fs/path.h"
#include "platform/net/url.h"
#include "desktop/routes/checks.h"
#include "desktop/routes/reply.h"
#include "desktop/skills/bundle.h"
#include "desktop/skills/folder.h"
#include "desktop/skills/service.h"

namespace brevon::skills {

namespace json = platform::json;

namespace {

// The limit itself is still accepted: 1048576 bytes go on to the JSON reader, 1048577 are refused.
constexpr size_t kResolutionBodyLimit = 1048576;
// Leaves room for the suffix that CopyFolderName adds: a slug of 60 letters is cut to 48 and
// becomes 54 characters with "-local".
constexpr size_t kCopyFolderPrefix = 48;

// The account's live records and the states of all its records.
json::Ordered StateReply(const LocalSkills::Locked& store, const std::string& account_key) {
  // The caller holds the store lock for the whole call, so the records and the states describe the
  // same moment.
  json::Ordered list = json::Ordered::array();
  for (const LocalSkill& s : store.Visible(account_key)) list.push_back(ToJson(s));
  json::Ordered states = json::Ordered::object();
  for (const auto& [slug, state] : store.SyncStatesFor(account_key)) states[slug] = state;
  json::Ordered o = json::Ordered::object();
  o["data"] = std::move(list);
  o["states"] = std::move(states);
  return o;
}

// The folder name of the device's copy made beside a conflicted skill.
std::string CopyFolderName(const LocalSkills::Locked& store, const std::string& slug) {
  // A slug shorter than the prefix is taken whole.
  const std::string base = slug.substr(0, kCopyFolderPrefix);
  std::string folder = SkillSlug(base + "-local");
  // Numbering starts at 2: with "clash-local" taken the next try is "clash-local-2". Find is not
  // bound to an account, so a record of another account also makes a name taken. The answer holds
  // only while the caller keeps the lock.
  for (int n = 2; store.Find(folder) != nullptr; ++n) folder = SkillSlug(base + "-local-" + std::to_string(n));
  return folder;
}

// Writes the copy's document and resources into its new folder; what was
// written before a failure stays.
bool WriteCopy(LocalSkills::Locked& store, const std::string& folder, std::string_view document,
               const std::vector<SkillFile>& files) {
  if (!store.WriteDocument(folder, document)) return false;
  for (const SkillFile& f : files) {
    // A resource path that gives no target fails the whole copy, so a twin is not recorded with a
    // file missing.
    auto target = SkillFilePath(store.Root(), folder, f.Path);
    if (!target) return false;
    // Resources may sit in subfolders, as "references/notes.md" does, and the new folder has none
    // yet.
    if (!platform::fs::MkdirAll(platform::path::Dir(*target), 0700)) return false;
    if (!platform::fs::WriteFile(*target, f.Content, 0600)) return false;
  }
  return true;
}

}  // namespace

void SkillService::SyncState(ResponseWriter& w, Request& r) {
  auto account_key = LocalSkillsReady(w, r);
  if (!account_key) return;
  // The lock is a temporary that lives to the end of the statement, so it is still held while the
  // reply is written.
  routes::WriteJSON(w, 200, StateReply(store_->Lock(), *account_key));
}

void SkillService::StartSync(ResponseWriter& w, Request& r) {
  auto ready = LocalSkillsReady(w, r);
  if (!ready) return;
  const std::string& account_key = *ready;
  const std::string action = r.PathValue("action");
  // Resolving shares the account check above with a plain sync; `ready` outlives the call, which
  // keeps the reference to its key valid.
  if (action == "resolve") return ResolveConflict(w, r, account_key);
  if (!action.empty()) return routes::WriteError(w, 404, "unknown action");

  std::string project;
  auto query = platform::url::ParseQuery(r.raw_query);
  // Only the first value counts when the key is repeated. Without one the project stays empty,
  // which asks for a sync of the personal skills.
  if (auto it = query.find("project_id"); it != query.end() && !it->second.empty()) project = it->second.front();
  SkillSyncResult result;
  if (auto ok = SyncSkills(r.ctx, account_key, project, result); !ok) {
    return routes::WriteError(w, SyncStatus(ok), ok.error().message());
  }
  // What the interface shows is what is stored now, for every project.
  result.States = store_->Lock().SyncStatesFor(account_key);
  json::Ordered body = json::Ordered::object();
  body["data"] = ToJson(result);
  routes::WriteJSON(w, 200, body);
}

// Works on a snapshot: the record is copied under the lock, the cloud's skill is read without it,
// and the lock is taken again to compare both sides with the snapshot before the choice is carried
// out. Early returns after that release the lock first, so that an error reply is not written
// under it.
void SkillService::ResolveConflict(ResponseWriter& w, Request& r, const std::string& account_key) {
  std::string slug, choice;
  {
    // The size is checked before decoding, so an oversized body is not parsed; it gets the same
    // 400 as malformed JSON.
    auto v = r.body.size() > kResolutionBodyLimit ? platform::Result<json::Value>(platform::Fail("too large"))
                                                  : routes::DecodeOne(r.body);
    if (!v || !v->is_object() || !json::ReadFields(*v, "", {{"slug", &slug}, {"choice", &choice}})) {
      return routes::WriteError(w, 400, "resolution requests require JSON");
    }
  }
  // The words are matched exactly, so "Mine" is refused. This comes before the lookup: a bad
  // choice for an unknown slug gives 422, not 404.
  if (choice != "mine" && choice != "cloud" && choice != "both") {
    return routes::WriteError(w, 422, "choose mine, cloud, or both");
  }
  LocalSkill copy;
  {
    auto store = store_->Lock();
    const LocalSkill* found = store.Find(slug);
    // A record of another account is answered like a missing one, which does not reveal that it
    // exists.
    if (!found || found->AccountID != account_key) return routes::WriteError(w, 404, "no such local skill");
    // Copied by value because `found` points into the store and the lock ends with this block.
    copy = *found;
  }
  if (!copy.Conflict) return routes::WriteError(w, 409, "this skill has no sync conflict to resolve");
  accounts::WorkspaceAccount* account = SignedInCloud();
  if (account == nullptr) return routes::WriteError(w, 401, "sign in to Brevon AI to resolve a cloud conflict");
  // Read without the store lock; the checks below catch what changed
  // meanwhile on either side.
  auto cloud = FetchCloudSkill(r.ctx, *account, account_key, copy);
  if (!cloud) {
    platform::Status failed = platform::Fail(cloud.error());
    return routes::WriteError(w, SyncStatus(failed), failed.error().message());
  }
  // A recorded revision of 0 skips the comparison. Otherwise a conflict noted at revision 2 is
  // refused once the cloud is at 3, since the user chose without having seen that version.
  if (copy.Conflict->CloudRevision != 0 && copy.Conflict->CloudRevision != cloud->Revision) {
    return routes::WriteError(w, 409, "the cloud skill changed again; sync and review its latest revision");
  }

  auto store = store_->Lock();
  if (const LocalSkill* now = store.Find(slug); !now || now->Revision != copy.Revision) {
    store.Unlock();
    return routes::WriteError(w, 409, "this skill changed locally; reload it before resolving the conflict");
  }
  const bool personal = copy.ProjectID.empty();

  // The files already hold the device's version, so only the record changes. Taking the cloud's
  // revision as the base turns the edits into an ordinary update: with the cloud at 2, the next
  // sync uploads against 2 instead of finding the same conflict. The raised local revision marks
  // this as a new change.
  if (choice == "mine") {
    copy.Conflict.reset();
    copy.Dirty = true;
    copy.BaseRevision = cloud->Revision;
    copy.Revision += 1;
    copy.UpdatedAt = NowText();
    store.Upsert(copy);
    if (!store.Save()) {
      store.Unlock();
      return routes::WriteError(w, 500, "local skills could not be saved");
    }
  } else if (choice == "cloud") {
    // The cloud is read a second time here, again without the lock, so the account is looked up
    // anew in case the sign-in ended meanwhile.
    store.Unlock();
    account = SignedInCloud();
    if (account == nullptr) return routes::WriteError(w, 401, "sign in to Brevon AI to use the cloud copy");
    auto latest = FetchCloudSkill(r.ctx, *account, account_key, copy);
    if (!latest) {
      platform::Status failed = platform::Fail(latest.error());
      return routes::WriteError(w, SyncStatus(failed), failed.error().message());
    }
    store.Relock();
    platform::Status pulled = PullSkill(r.ctx, store, *account, account_key, personal, *latest);
    // Saved before the pull's result is looked at, so the stored records follow what the pull did
    // even when it failed; the pull's error is then the one reported.
    platform::Status saved = store.Save();
    store.Unlock();
    if (!pulled) return routes::WriteError(w, 502, pulled.error().message());
    if (!saved) return routes::WriteError(w, 500, "local skills could not be saved");
  } else {
    // The order matters: the copy is written from the original folder first, and the pull replaces
    // that folder's content afterwards. A failure before the pull leaves the original files as
    // they were.
    const std::string folder = CopyFolderName(store, copy.Slug);
    std::string name = folder;
    std::replace(name.begin(), name.end(), '-', ' ');
    auto text = ReadDocument(store.Root(), copy.Slug);
    auto files = ReadBundle(store.Root(), copy.Slug);
    // Both start as failures, so a step that is skipped counts as failed and the one check below
    // covers reading, parsing and editing. `files` is dereferenced there only after `edited` has
    // succeeded, which implies that it was read.
    platform::Result<SkillDocument> doc = platform::Fail("unread");
    platform::Result<std::string> edited = platform::Fail("unread");
    if (text && files) doc = ParseSkillDocument(*text);
    if (doc) edited = EditSkillDocument(*text, name, copy.Description, doc->Body);
    if (!edited || !WriteCopy(store, folder, *edited, *files)) {
      store.Unlock();
      return routes::WriteError(w, 500, "the personal copy could not be saved; originals were preserved");
    }
    // Starts from the conflicted record to keep its account and project; what ties it to the old
    // folder or to the cloud is replaced below.
    LocalSkill twin = copy;
    twin.ID = NewSkillID();
    twin.Slug = folder;
    twin.Name = name;
    // Uses the new name and the paths found in the new folder, so it has to follow WriteCopy.
    twin.ContentHash = SkillContentHash(name, copy.Description, doc->Body, store.BundlePaths(folder));
    twin.LocalHash = twin.ContentHash;
    twin.DocumentHash = SkillDocumentHash(*edited);
    twin.BundleHash = BundleContentHash(*files);
    // With no cloud id, base revision 0 and the dirty mark, the next sync creates the copy as a
    // new cloud skill.
    twin.CloudID.clear();
    twin.BaseRevision = 0;
    twin.Revision = 1;
    twin.Dirty = true;
    twin.Conflict.reset();
    twin.UpdatedAt = NowText();
    store.Upsert(std::move(twin));
    // The pull meets the conflicted record by its cloud id; the copy has
    // none and stays as it is.
    if (auto pulled = PullSkill(r.ctx, store, *account, account_key, personal, *cloud); !pulled) {
      store.Unlock();
      return routes::WriteError(w, 502, pulled.error().message());
    }
    if (!store.Save()) {
      store.Unlock();
      return routes::WriteError(w, 500, "local skills could not be saved");
    }
  }
  // Only the "cloud" choice arrives here without the lock; the other two still hold it, and
  // StateReply needs it.
  if (!store.Held()) store.Relock();
  routes::WriteJSON(w, 200, StateReply(store, account_key));
}

}  // namespace brevon::skills
