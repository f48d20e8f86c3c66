// The two-way skill sync with the cloud workspace: the cloud's records, the
// decision per skill, and the pull, push and cloud deletion of one skill.
#include "desktop/skills/sync.h"

#include <mutex>

#include "platform/json/fields.h"
#include "platform/log.h"
#include "platform/text/quote.h"
#include "platform/net/url.h"
#include "desktop/skills/bundle.h"
#include "desktop/skills/folder.h"
#include "desktop/skills/library.h"
#include "desktop/skills/service.h"

namespace brevon::skills {

namespace json = platform::json;
namespace url = platform::url;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// Listing and creating use this path as it stands; SkillPath adds the id for calls about one
// skill.
constexpr std::string_view kSkillsPath = "/app/v1/workspace/skills";

// The list, detail and save replies share this one field map, so a key added here is read from all
// three.
Status ReadCloudSkillJson(const json::Value& v, CloudSkill& c) {
  return json::ReadObject(v, "api.CloudSkill",
                          {{"id", &c.ID},
                           {"slug", &c.Slug},
                           {"name", &c.Name},
                           {"description", &c.Description},
                           {"dialect", &c.Dialect},
                           {"content_hash", &c.ContentHash},
                           {"source", &c.Source},
                           {"project_id", &c.ProjectID},
                           {"bundle_hash", &c.BundleHash},
                           {"category", &c.Category},
                           {"license", &c.License},
                           {"source_url", &c.SourceURL},
                           {"updated_at", &c.UpdatedAt},
                           {"deleted_at", &c.DeletedAt},
                           {"enabled", &c.Enabled},
                           {"revision", &c.Revision}});
}

// The value under "data" of a reply object; null when absent.
Result<json::Value> DataOf(std::string_view reply) {
  // A null reply and an object without "data" both end as a null value, and each decoder decides
  // what that means. For example {"data":[]} gives the empty array, {} gives null, and a bare []
  // fails because the reply itself must be an object.
  auto v = json::Parse(reply);
  if (!v) return Fail(v.error());
  if (v->is_null()) return json::Value();
  if (!v->is_object()) return Fail("json: cannot unmarshal " + json::KindName(*v));
  const json::Value* data = json::Find(*v, "data");
  return data ? *data : json::Value();
}

// A cloud id as one path segment below "skills/"; the cloud chooses it, so
// it must not be able to name another workspace path.
Result<std::string> SkillPath(const std::string& cloud_id) {
  // Dots are unreserved in URLs, so escaping leaves "." and ".." whole and they would be read as
  // path steps. An empty id would leave the collection path with a trailing slash instead of
  // naming a skill.
  if (cloud_id.empty() || cloud_id == "." || cloud_id == "..") return Fail("invalid cloud skill id");
  return std::string(kSkillsPath) + "/" + url::PathEscape(cloud_id);
}

// GET of one cloud skill in full; `unread` is the text for a status other
// than 200.
Result<CloudSkillDetail> ReadCloudSkill(const platform::Context& ctx, accounts::WorkspaceAccount& account,
                                        const std::string& account_key, const std::string& cloud_id,
                                        std::string_view unread) {
  auto path = SkillPath(cloud_id);
  // A refused id gets the caller's own text, the same as a bad status, while a transport error
  // below keeps its own message.
  if (!path) return Fail(std::string(unread));
  accounts::WorkspaceCall read;
  read.method = "GET";
  read.path = *path;
  read.account_key = account_key;
  auto reply = account.WorkspaceJSON(ctx, read);
  if (!reply) return Fail(reply.error());
  if (reply->status != 200) return Fail(std::string(unread));
  auto detail = DecodeCloudSkillDetail(reply->json);
  if (!detail) return Fail("Brevon AI returned an unreadable skill");
  return detail;
}

// Feeds SkillContentHash, which takes file paths without their contents; changes inside the files
// show up in BundleContentHash instead. The order of the files is kept.
std::vector<std::string> PathsOf(const std::vector<SkillFile>& files) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const SkillFile& f : files) paths.push_back(f.Path);
  return paths;
}

}  // namespace

json::Ordered ToJson(const SkillSyncResult& r) {
  json::Ordered o = json::Ordered::object();
  o["pulled"] = r.Pulled;
  o["pushed"] = r.Pushed;
  o["deleted"] = r.Deleted;
  o["conflicts"] = r.Conflicts;
  o["unchanged"] = r.Unchanged;
  // Built even when no skill has a state, so "states" is then an empty object.
  json::Ordered states = json::Ordered::object();
  for (const auto& [slug, state] : r.States) states[slug] = state;
  o["states"] = std::move(states);
  o["synced_at"] = r.SyncedAt;
  o["cloud_count"] = r.CloudCount;
  return o;
}

Result<std::vector<CloudSkill>> DecodeCloudSkillList(std::string_view reply) {
  auto data = DataOf(reply);
  if (!data) return Fail(data.error());
  std::vector<CloudSkill> out;
  // No data means an empty workspace, not a failure, so a first sync can go on to upload local
  // skills.
  if (data->is_null()) return out;
  if (!data->is_array()) return Fail(json::ValueTypeError(*data, "[]api.CloudSkill"));
  for (const json::Value& item : *data) {
    CloudSkill c;
    // One bad item fails the whole list. A shortened list would make the sync treat the missing
    // skill as absent from the cloud and perhaps upload a local one of the same slug.
    if (auto ok = ReadCloudSkillJson(item, c); !ok) return Fail(ok.error());
    out.push_back(std::move(c));
  }
  return out;
}

// The skill's fields, its text and its files lie side by side in one object, so the same value is
// read in three passes. Without a "files" key the detail keeps an empty file list.
Result<CloudSkillDetail> DecodeCloudSkillDetail(std::string_view reply) {
  auto data = DataOf(reply);
  if (!data) return Fail(data.error());
  CloudSkillDetail d;
  if (auto ok = ReadCloudSkillJson(*data, d.Skill); !ok) return Fail(ok.error());
  if (data->is_null()) return d;
  if (auto ok = json::ReadFields(*data, "CloudSkillDetail", {{"body", &d.Body}, {"document", &d.Document}}); !ok) {
    return Fail(ok.error());
  }
  std::optional<std::vector<SkillFile>> files;
  if (auto ok = ReadSkillFiles(*data, "CloudSkillDetail", files); !ok) return Fail(ok.error());
  if (files) d.Files = std::move(*files);
  return d;
}

// An absent or null "files" leaves out as it was, while [] sets it to an empty vector, so a caller
// can tell "not given" from "no files". Items are gathered in a local vector first, so a bad item
// also leaves out untouched.
Status ReadSkillFiles(const json::Value& obj, std::string_view record, std::optional<std::vector<SkillFile>>& out) {
  const json::Value* list = json::Find(obj, "files");
  if (!list || list->is_null()) return platform::Ok();
  if (!list->is_array()) return Fail(json::FieldTypeError(*list, record, "files", "[]skills.SkillFile"));
  std::vector<SkillFile> files;
  for (const json::Value& item : *list) {
    SkillFile f;
    if (auto ok = json::ReadObject(item, "skills.SkillFile", {{"path", &f.Path}, {"content", &f.Content}}); !ok) {
      return ok;
    }
    files.push_back(std::move(f));
  }
  out = std::move(files);
  return platform::Ok();
}

Result<CloudSkill> DecodeCloudSkill(std::string_view reply) {
  auto data = DataOf(reply);
  if (!data) return Fail(data.error());
  CloudSkill c;
  if (auto ok = ReadCloudSkillJson(*data, c); !ok) return Fail(ok.error());
  return c;
}

// Maps a sync result to an HTTP status by searching the message, so rewording an error can change
// its status. "sign in to Brevon AI to sync your skills" gives 401, "Brevon AI could not list your
// skills" gives 502, and "Brevon AI returned an unreadable skill list" matches neither and gives
// 400. The sign-in test comes first and wins when a text holds both phrases.
int SyncStatus(const Status& failure) {
  if (failure) return 200;
  const std::string& text = failure.error().message();
  if (text.find("sign in") != std::string::npos) return 401;
  if (text.find("could not") != std::string::npos || text.find("unavailable") != std::string::npos) return 502;
  return 400;
}

// Null stands for a missing workspace, a missing account or a signed-out one alike. The pointer is
// borrowed from cloud_, so the caller must not free it.
accounts::WorkspaceAccount* SkillService::SignedInCloud() const {
  if (cloud_.workspace == nullptr || cloud_.account == nullptr || !cloud_.account->SignedIn()) return nullptr;
  return cloud_.workspace.get();
}

// Fetches the cloud list, then walks the cloud's skills, then the local ones the cloud has not
// seen. A failure part-way returns with out holding the counts gathered so far.
Status SkillService::SyncSkills(const platform::Context& ctx, const std::string& account_key,
                                const std::string& project_id, SkillSyncResult& out) {
  out = SkillSyncResult{};
  if (!store_) return Fail("local skills are unavailable");
  accounts::WorkspaceAccount* account = SignedInCloud();
  if (account == nullptr) return Fail("sign in to Brevon AI to sync your skills");

  accounts::WorkspaceCall list;
  list.method = "GET";
  // Deleted skills are asked for as well, because a deletion made elsewhere is learnt from
  // DeletedAt. A skill that is just missing from the list is left alone on this device when it has
  // a cloud id.
  list.path = std::string(kSkillsPath) + "?include_deleted=1";
  if (!project_id.empty()) list.path += "&project_id=" + url::QueryEscape(project_id);
  list.account_key = account_key;
  auto reply = account->WorkspaceJSON(ctx, list);
  if (!reply) return Fail(reply.error());
  if (reply->status != 200) return Fail("Brevon AI could not list your skills");
  auto listed = DecodeCloudSkillList(reply->json);
  if (!listed) return Fail("Brevon AI returned an unreadable skill list");

  out.SyncedAt = NowText();
  // Counts the records as listed, deleted ones included, before the map below joins any that share
  // a slug.
  out.CloudCount = static_cast<int>(listed->size());
  std::map<std::string, CloudSkill> cloud;
  // The map is keyed by slug, so the last listed record wins a shared slug, and skills are handled
  // in slug order, not in the cloud's order.
  for (CloudSkill& c : *listed) cloud[c.Slug] = std::move(c);

  // Taken after the list has arrived, so waiting for that reply does not hold up other users of
  // the store.
  auto store = store_->Lock();
  // Must come before the copy below, so that the decisions see the records as refreshed.
  if (auto ok = store.RefreshForSync(account_key, project_id); !ok) return ok;
  // As the records stood before this sync changed any; in store order.
  std::vector<LocalSkill> local;
  for (const LocalSkill& rec : store.Records()) {
    if (rec.AccountID == account_key && rec.ProjectID == project_id) local.push_back(rec);
  }
  // Slug matches are tried over all records before cloud ids. If the cloud renames skill 7 from
  // "notes" to "memo", no local slug fits, and the second pass finds "notes" by its id. The
  // empty-id test keeps skills that were not uploaded from matching a cloud record without an id.
  // The returned pointers stay valid because local is not changed after it is filled.
  auto match = [&local](const CloudSkill& c) -> const LocalSkill* {
    for (const LocalSkill& l : local) {
      if (l.Slug == c.Slug) return &l;
    }
    for (const LocalSkill& l : local) {
      if (!l.CloudID.empty() && l.CloudID == c.ID) return &l;
    }
    return nullptr;
  };
  const bool personal = project_id.empty();
  // Any failed upload is counted as a conflict rather than returned, so the remaining skills still
  // get their turn. The state is filed under the slug passed in, which for a renamed skill is the
  // cloud's and not the local one.
  auto push = [&](const std::string& slug, const LocalSkill& rec) {
    if (PushSkill(ctx, store, *account, account_key, rec)) {
      out.Pushed++;
      out.States[slug] = "synced";
    } else {
      out.Conflicts++;
      out.States[slug] = "conflict";
    }
  };

  for (const auto& [slug, c] : cloud) {
    const LocalSkill* l = match(c);
    if (!c.DeletedAt.empty()) {
      if (l == nullptr || (l->Dirty && !l->Deleted)) continue;  // local changes outlive a cloud deletion
      // A record already marked deleted skips this step and is just dropped. Both calls use the
      // local slug, since the cloud may have renamed the skill.
      if (!l->Deleted) (void)store.Remove(l->Slug);
      store.DropBySlug(l->Slug);
      out.Deleted++;
      continue;
    }
    // A clean local skill is pulled when its content hash, revision or bundle hash differs from
    // the cloud's. With base revision 4 here and 5 in the cloud it is pulled even if the hashes
    // agree. A cloud record without a bundle hash is judged by the other two. Dirty and deleted
    // skills do not enter here, so a pull cannot overwrite local edits.
    if (l == nullptr || (!l->Deleted && !l->Dirty &&
                         !(l->ContentHash == c.ContentHash && l->BaseRevision == c.Revision &&
                           (c.BundleHash.empty() || c.BundleHash == l->BundleHash)))) {
      if (auto ok = PullSkill(ctx, store, *account, account_key, personal, c); !ok) {
        // One skill the device can never store must not hold back the rest.
        if (!platform::Is(ok.error(), ErrInvalidCloudSkill())) return ok;
        platform::LogLine("skills: skipped the cloud skill " + platform::Quote(slug) + ": " + ok.error().message());
        continue;
      }
      out.Pulled++;
      out.States[slug] = "synced";
    } else if (l->Deleted) {
      if (l->CloudID.empty()) {
        // Never uploaded: the cloud's skill arrives with the next sync.
        store.DropBySlug(l->Slug);
      } else if (DeleteCloudSkill(ctx, *account, account_key, l->CloudID, l->BaseRevision)) {
        store.DropBySlug(l->Slug);
        out.Deleted++;
      } else {
        // The record stays in the store marked as deleted, so the next sync tries the cloud
        // deletion again.
        out.Conflicts++;
        out.States[slug] = "conflict";
      }
    } else if (l->Dirty && l->BaseRevision == c.Revision) {
      // The cloud still has the revision the local edit started from, so nothing there is
      // overwritten. Base 3 against cloud 3 uploads; base 3 against cloud 4 goes to the conflict
      // branch below.
      push(slug, *l);
    } else if (l->Dirty) {
      // Both sides changed, so neither the folder nor the cloud is touched; both hashes and the
      // cloud's revision are noted for a later choice. The copy keeps Dirty and its base revision,
      // so later syncs land here again until one of them changes.
      LocalSkill rec = *l;
      rec.Conflict = Conflict{l->ContentHash, c.ContentHash, c.Revision, c.Name, NowText()};
      store.Upsert(std::move(rec));
      out.Conflicts++;
      out.States[slug] = "conflict";
    } else {
      out.Unchanged++;
      out.States[slug] = "synced";
    }
  }

  for (const LocalSkill& l : local) {
    // Leaves edited skills that have no cloud copy yet. A skill with a cloud id is passed over
    // even if its slug is not in the map: after a rename from "notes" to "memo" the first loop has
    // handled it already.
    if (cloud.contains(l.Slug) || !l.Dirty || l.Deleted || !l.CloudID.empty()) continue;
    push(l.Slug, l);
  }

  // Uploads, drops and conflict marks are written by this one save; each pull has committed its
  // own record before.
  if (!store.Save()) return Fail("local skills could not be saved");
  return platform::Ok();
}

// One static object gives the error a fixed identity, so SyncSkills can recognise it with Is
// through the wrapped messages that PullSkill builds.
const platform::Error& ErrInvalidCloudSkill() {
  static const platform::Error err("the cloud skill cannot be stored on this device");
  return err;
}

// Checks and downloads come first, then the folder is swapped, then the record is stored. Up to
// the swap, a failure leaves both the folder and the store as they were.
Status SkillService::PullSkill(const platform::Context& ctx, LocalSkills::Locked& store,
                               accounts::WorkspaceAccount& account, const std::string& account_key, bool personal,
                               const CloudSkill& cloud) {
  std::string slug = cloud.Slug;
  std::string id = NewSkillID();
  // A personal sync files the skill under no project even if the cloud names one, because
  // SyncSkills picks its local records by that same project value.
  const std::string project = personal ? "" : cloud.ProjectID;
  // A skill keeps its folder name and id on this device even when the
  // cloud renames it.
  for (const LocalSkill& rec : store.Records()) {
    if (!cloud.ID.empty() && rec.CloudID == cloud.ID && rec.AccountID == account_key && rec.ProjectID == project) {
      slug = rec.Slug;
      id = rec.ID;
      break;
    }
  }
  // The slug is also the folder name, and all accounts and projects on the device share one root.
  // Without this test the swap would replace a skill that another account owns.
  if (const LocalSkill* owner = store.Find(slug)) {
    if (owner->AccountID != account_key || owner->ProjectID != project) {
      return Fail(
          "a skill folder with this name belongs to another account or project; rename the imported skill first");
    }
  }

  auto detail = ReadCloudSkill(ctx, account, account_key, cloud.ID, "Brevon AI could not read one of your skills");
  if (!detail) return Fail(detail.error());

  // The cloud's full document is taken as it is; one is put together from name, description and
  // body when the cloud sends none.
  const std::string document = !detail->Document.empty()
                                   ? detail->Document
                                   : RenderSkillDocument(detail->Skill.Name, detail->Skill.Description, detail->Body);
  auto doc = ParseSkillDocument(document);
  if (!doc) {
    return Fail(platform::WrapErrorf(ErrInvalidCloudSkill(), "Brevon AI returned an invalid skill document: {}",
                                     doc.error().message()));
  }
  // Uses the final local slug, not the cloud's, since that is the folder to be written.
  if (auto ok = ValidateBundle(slug, document, detail->Files); !ok) {
    return Fail(platform::WrapErrorf(ErrInvalidCloudSkill(), "{}", ok.error().message()));
  }
  auto meta = SkillDocumentMetadata(document);

  LocalSkill rec;
  rec.ID = id;
  rec.Slug = slug;
  rec.Name = doc->Name;
  rec.Description = doc->Description;
  rec.Dialect = doc->Dialect;
  rec.Enabled = detail->Skill.Enabled;
  // Hash and revision come from the list entry, not from the detail read later. If the list said 5
  // and the skill was saved as 6 before the read, the record holds 5, and the next sync sees the
  // difference and pulls again.
  rec.ContentHash = cloud.ContentHash;
  rec.Revision = cloud.Revision;
  rec.BaseRevision = cloud.Revision;
  rec.Dirty = false;
  rec.CloudID = cloud.ID;
  rec.AccountID = account_key;
  rec.SyncedAt = NowText();
  rec.UpdatedAt = NowText();
  rec.CloudSource = cloud.Source;
  rec.ProjectID = project;
  rec.License = meta["license"];
  rec.Category = meta["category"];
  rec.SourceURL = meta["source_url"];
  rec.DocumentSource = meta["source"];
  // Computed from what was received and kept apart from ContentHash, which is the cloud's own
  // value and is compared with the cloud's later.
  rec.LocalHash = SkillContentHash(doc->Name, doc->Description, doc->Body, PathsOf(detail->Files));
  rec.DocumentHash = SkillDocumentHash(document);
  rec.BundleHash = BundleContentHash(detail->Files);

  // The swap stays reversible until its Commit, so the old folder can come back if the record
  // cannot be stored.
  auto swap = ReplaceBundleAtomic(store.Root(), slug, document, detail->Files);
  if (!swap) return Fail(swap.error());
  auto tx = store.Begin();
  store.Upsert(std::move(rec));
  if (!tx.Commit()) {
    // Folder and record must agree, so the folder goes back too. If that fails, its error is
    // returned, because the message below would be untrue.
    if (auto undone = swap->Rollback(); !undone) return undone;
    return Fail("local skills could not be saved; the previous folder was restored");
  }
  return swap->Commit();
}

// Works on its own copy of the record and stores it after the cloud has accepted the upload. On
// failure the stored record is still dirty, and a later sync can try again.
Status SkillService::PushSkill(const platform::Context& ctx, LocalSkills::Locked& store,
                               accounts::WorkspaceAccount& account, const std::string& account_key, LocalSkill rec) {
  auto text = ReadDocument(store.Root(), rec.Slug);
  if (!text) return Fail("this skill's folder could not be read");
  auto files = ReadBundle(store.Root(), rec.Slug);
  if (!files) return Fail(files.error());

  json::Ordered body = json::Ordered::object();
  body["document"] = *text;
  body["enabled"] = rec.Enabled;
  json::Ordered list = json::Ordered::array();
  for (const SkillFile& f : *files) list.push_back(ToJson(f));
  body["files"] = std::move(list);
  if (!rec.ProjectID.empty()) body["project_id"] = rec.ProjectID;
  accounts::WorkspaceCall call;
  if (rec.CloudID.empty()) {
    call.method = "POST";
    call.path = std::string(kSkillsPath);
  } else {
    auto path = SkillPath(rec.CloudID);
    if (!path) return Fail("Brevon AI could not save this skill");
    call.method = "PATCH";
    call.path = *path;
    // Tells the cloud which revision the edit was based on; a new skill has none to send.
    body["revision"] = rec.BaseRevision;
  }
  call.account_key = account_key;
  call.body = json::Encode(body);
  // One local revision always gives one key, so a retried upload whose
  // answer was lost cannot make a second cloud skill.
  call.idempotency_key = rec.ID + "-" + std::to_string(rec.Revision);
  auto reply = account.WorkspaceJSON(ctx, call);
  if (!reply) return Fail(reply.error());
  if (reply->status != 200 && reply->status != 201) return Fail("Brevon AI could not save this skill");

  // A reply that cannot be read does not undo an accepted upload. The record then keeps its old
  // revision but counts as clean: after an update from 3 to 4 it still says 3, so the next sync
  // pulls revision 4 and catches up.
  if (auto saved = DecodeCloudSkill(reply->json); saved && !saved->ID.empty()) {
    rec.CloudID = saved->ID;
    rec.ContentHash = saved->ContentHash;
    rec.Revision = saved->Revision;
    rec.BaseRevision = saved->Revision;
  }
  // Taken from the files and text that were sent, with the same functions PullSkill uses, so the
  // values can be compared later.
  rec.BundleHash = BundleContentHash(*files);
  rec.DocumentHash = SkillDocumentHash(*text);
  rec.Dirty = false;
  rec.Conflict.reset();
  rec.SyncedAt = NowText();
  rec.UpdatedAt = NowText();
  store.Upsert(std::move(rec));
  return platform::Ok();
}

// Acts on the cloud alone; dropping the local record is left to the caller once this succeeds.
Status SkillService::DeleteCloudSkill(const platform::Context& ctx, accounts::WorkspaceAccount& account,
                                      const std::string& account_key, const std::string& cloud_id,
                                      int64_t base_revision) {
  auto path = SkillPath(cloud_id);
  if (!path) return Fail("Brevon AI could not remove this skill");
  accounts::WorkspaceCall call;
  call.method = "DELETE";
  call.path = *path;
  call.account_key = account_key;
  json::Ordered body = json::Ordered::object();
  body["revision"] = base_revision;
  call.body = json::Encode(body);
  auto reply = account.WorkspaceJSON(ctx, call);
  if (!reply) return Fail(reply.error());
  if (reply->status != 200 && reply->status != 204) return Fail("Brevon AI could not remove this skill");
  return platform::Ok();
}

Result<CloudSkill> SkillService::FetchCloudSkill(const platform::Context& ctx, accounts::WorkspaceAccount& account,
                                                 const std::string& account_key, const LocalSkill& record) {
  // Tested here so that a skill not yet uploaded gets its own message rather than the text for a
  // failed read.
  if (record.CloudID.empty()) return Fail("this skill has no cloud copy");
  auto detail = ReadCloudSkill(ctx, account, account_key, record.CloudID,
                               "Brevon AI could not read the cloud copy of this skill");
  if (!detail) return Fail(detail.error());
  // The full skill is read, but its body, document and files are left behind; the caller gets just
  // the record fields, and the store is not changed.
  return std::move(detail->Skill);
}

}  // namespace brevon::skills
