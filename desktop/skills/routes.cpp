// The personal skill routes ("/api/local-skills"), the skill library routes
// ("/api/skills/library"), the copy of a built-in skill, and the table that
// registers them with the sync's routes (sync_routes.cpp).
#include <deque>
#include <optional>

#include "platform/json/fields.h"
#include "platform/log.h"
#include "platform/text/quote.h"
#include "platform/text/utf8.h"
#include "desktop/routes/checks.h"
#include "desktop/routes/reply.h"
#include "desktop/routes/table.h"
#include "desktop/skills/bundle.h"
#include "desktop/skills/catalogue.h"
#include "desktop/skills/folder.h"
#include "desktop/skills/service.h"
#include "desktop/skills/sync.h"

namespace brevon::skills {

namespace http = platform::http;
namespace json = platform::json;

namespace {

// Four MiB (4 * 1024 * 1024). DecodeLimitedObject compares with ">", so a body of exactly this
// size is still decoded, and one byte more makes the create and edit handlers answer 400.
constexpr size_t kLocalSkillBodyLimit = 4194304;

// Why a posted bundle can never be stored, in words about the request; nothing
// when it can.
std::optional<std::string> BundleRefusal(const std::string& slug, std::string_view document,
                                         const std::vector<SkillFile>& files) {
  // The paths are checked here, before ValidateBundle, so that the refusal can quote the first
  // path that breaks the rule.
  for (const SkillFile& f : files) {
    if (!ValidResourcePath(f.Path)) {
      return "the bundled resource path " + platform::Quote(f.Path) +
             " is not accepted: a resource lies in scripts/, references/, assets/ or agents/ (YAML files only), one "
             "to three folders deep, with no \"..\", \":\" or \"\\\"";
    }
  }
  // Everything else a bundle can get wrong, such as too many resources or a path listed twice, is
  // told in ValidateBundle's own words.
  if (auto ok = ValidateBundle(slug, document, files); !ok) return ok.error().message();
  return std::nullopt;
}

// The keys of a POST or PATCH of a personal skill.
struct LocalSkillRequest {
  // Read by EditLocalSkill alone, and only when the URL carries no slug. A create derives the slug
  // from the document's name instead.
  std::string slug;
  // In an edit an empty name or description means "keep the stored one", so neither can be cleared
  // through these two keys.
  std::string name;
  std::string description;
  // Optional because an edit tells two cases apart: a missing body keeps the stored text, while ""
  // empties it.
  std::optional<std::string> body;
  // The whole text of the skill document. When it is not empty it wins, and name, description and
  // body are ignored.
  std::string document;
  std::optional<bool> enabled;
  // The revision the client last saw; 0, also the value when the key is missing, skips the
  // comparison in EditLocalSkill.
  int64_t revision = 0;
  bool create_only = false;
  // Unset leaves the resources in the folder alone. A set list, even an empty one, makes
  // CreateLocalSkill replace the whole folder. Edits do not read it.
  std::optional<std::vector<SkillFile>> files;
};

// One JSON object (or null) within the limit, decoded with the usual rules.
platform::Result<json::Value> DecodeLimitedObject(const http::Request& r, size_t limit) {
  // The size is tested before parsing, so an oversized body costs no decoding.
  if (r.body.size() > limit) return platform::Fail("http: request body too large");
  auto v = routes::DecodeOne(r.body);
  if (!v) return v;
  // Null passes here and each caller decides what it means: DecodeLocalSkillRequest takes it as a
  // request with no keys, SetLibrarySkillEnabled refuses it.
  if (!v->is_object() && !v->is_null()) return platform::Fail("json: cannot unmarshal " + json::KindName(*v));
  return v;
}

// Any error from here reaches the client as the same 400 text, because both callers drop the
// message.
platform::Result<LocalSkillRequest> DecodeLocalSkillRequest(const http::Request& r) {
  auto v = DecodeLimitedObject(r, kLocalSkillBodyLimit);
  if (!v) return platform::Fail(v.error());
  LocalSkillRequest req;
  if (v->is_null()) return req;
  if (auto ok = json::ReadFields(*v, "LocalSkillRequest",
                                 {{"slug", &req.slug},
                                  {"name", &req.name},
                                  {"description", &req.description},
                                  {"document", &req.document},
                                  {"body", &req.body},
                                  {"enabled", &req.enabled},
                                  {"revision", &req.revision},
                                  {"create_only", &req.create_only}});
      !ok) {
    return platform::Fail(ok.error());
  }
  // Files are read apart from the plain fields. Without the key the optional must stay unset, or a
  // create that only changes the text would wipe the skill's resources.
  if (auto ok = ReadSkillFiles(*v, "LocalSkillRequest", req.files); !ok) return platform::Fail(ok.error());
  return req;
}

// Wraps a value as {"data": value}, the shape the skill replies share; callers may add further
// keys beside "data".
json::Ordered Data(json::Ordered value) {
  json::Ordered o = json::Ordered::object();
  o["data"] = std::move(value);
  return o;
}

// Keeps the order of the files, and an empty list becomes [] rather than null.
json::Ordered FilesJson(const std::vector<SkillFile>& files) {
  json::Ordered list = json::Ordered::array();
  for (const SkillFile& f : files) list.push_back(ToJson(f));
  return list;
}

// Fields a written document decides: its texts, metadata and hashes.
void TakeMetadata(LocalSkill& rec, std::string_view document) {
  // All four fields are assigned on each write, not merged, so the record follows the document
  // that was just saved.
  auto meta = SkillDocumentMetadata(document);
  rec.License = meta["license"];
  rec.Category = meta["category"];
  rec.SourceURL = meta["source_url"];
  rec.DocumentSource = meta["source"];
}

// The account's own record with the slug, deleted or not; null when there
// is none. The caller holds the store lock.
const LocalSkill* OwnLocalSkill(const LocalSkills::Locked& store, const std::string& account, const std::string& slug) {
  // A slug held by another account gives null just like an unknown one, so the handlers answer 404
  // without telling the two apart. The pointer leads into the store: copy the record before
  // changing it.
  const LocalSkill* rec = store.Find(slug);
  return rec && rec->AccountID == account ? rec : nullptr;
}

}  // namespace

// The gate of the personal skill handlers. On nullopt the reply is already written, so the caller
// must return at once. On success it hands back the account it compared, and handlers go on with
// that value rather than asking CurrentAccount again, which may have changed since.
std::optional<std::string> SkillService::LocalSkillsReady(ResponseWriter& w, const Request& r) const {
  if (!store_) {
    // A failed opening leaves its reason in unavailable_, which names the file at fault; the
    // general text serves when no reason is known.
    routes::WriteError(w, 503, unavailable_.empty() ? "local skills are unavailable" : unavailable_);
    return std::nullopt;
  }
  std::string account = CurrentAccount();
  // The client names the account its page was loaded for. After a switch the two differ, and the
  // 409 keeps a stale page from writing into the new account's skills.
  if (r.header.Get(routes::kAccountHeader) != account) {
    routes::WriteError(w, 409, "the active account changed; reload skills");
    return std::nullopt;
  }
  return account;
}

// The lock is held while the whole reply is built, so records and sync states come from the same
// moment. A tombstone is missing from "data" but its slug can still appear in "states".
void SkillService::ListLocalSkills(ResponseWriter& w, Request& r) {
  auto account = LocalSkillsReady(w, r);
  if (!account) return;
  auto store = store_->Lock();
  json::Ordered list = json::Ordered::array();
  for (const LocalSkill& s : store.Visible(*account)) list.push_back(ToJson(s));
  json::Ordered states = json::Ordered::object();
  for (const auto& [k, v] : store.SyncStatesFor(*account)) states[k] = v;
  json::Ordered body = json::Ordered::object();
  body["data"] = std::move(list);
  body["root"] = store.Root();
  body["states"] = std::move(states);
  routes::WriteJSON(w, 200, body);
}

void SkillService::ReadLocalSkill(ResponseWriter& w, Request& r) {
  auto account = LocalSkillsReady(w, r);
  if (!account) return;
  auto store = store_->Lock();
  const LocalSkill* rec = OwnLocalSkill(store, *account, r.PathValue("slug"));
  // OwnLocalSkill returns tombstones as well, so they are turned away here; the folder of a
  // deleted skill is already gone.
  if (!rec || rec->Deleted) return routes::WriteError(w, 404, "no such local skill");
  auto text = ReadDocument(store.Root(), rec->Slug);
  if (!text) return routes::WriteError(w, 500, "this skill could not be read");
  auto doc = ParseSkillDocument(*text);
  if (!doc) return routes::WriteError(w, 422, doc.error().message());
  // Still under the lock taken above, so that no other handler can replace the folder between
  // reading the document and reading its resources.
  auto files = ReadBundle(store.Root(), rec->Slug);
  if (!files) return routes::WriteError(w, 422, files.error().message());
  json::Ordered body = Data(ToJson(*rec));
  body["document"] = *text;
  body["body"] = doc->Body;
  body["files"] = FilesJson(*files);
  routes::WriteJSON(w, 200, body);
}

// Removes the folder first and then settles the record: a skill with a cloud copy becomes a
// tombstone, one that was never synced disappears from the index.
void SkillService::DeleteLocalSkill(ResponseWriter& w, Request& r) {
  auto account = LocalSkillsReady(w, r);
  if (!account) return;
  auto store = store_->Lock();
  const std::string slug = r.PathValue("slug");
  const LocalSkill* found = OwnLocalSkill(store, *account, slug);
  if (!found) return routes::WriteError(w, 404, "no such local skill");
  // A copy, because the pointer leads into the store, whose records the calls below change.
  LocalSkill rec = *found;
  if (!store.Remove(rec.Slug)) return routes::WriteError(w, 500, "this skill folder could not be removed");
  // The tombstone keeps the cloud id, which the sync needs to delete the cloud copy. Without a
  // cloud id there is nothing to tell the cloud, and the record can go.
  if (!rec.CloudID.empty()) {
    rec.Dirty = true;
    rec.Deleted = true;
    rec.Revision += 1;
    rec.UpdatedAt = NowText();
    store.Upsert(std::move(rec));
  } else {
    store.DropBySlug(slug);
  }
  if (!store.Save()) return routes::WriteError(w, 500, "local skills could not be saved");
  json::Ordered ok = json::Ordered::object();
  ok["ok"] = true;
  routes::WriteJSON(w, 200, ok);
}

// Builds a new record from the posted text, writes the folder and then the index, and undoes the
// folder if the index cannot be saved. The store lock is held from the lookup of the name to the
// end, so no other request can take the slug in between. CopyBuiltinSkill ends here too.
void SkillService::CreateLocalSkill(ResponseWriter& w, Request& r) {
  auto ready = LocalSkillsReady(w, r);
  if (!ready) return;
  const std::string& account = *ready;
  auto store = store_->Lock();
  auto req = DecodeLocalSkillRequest(r);
  if (!req) return routes::WriteError(w, 400, "local skill requests require JSON");
  // From here on a posted document and one rendered from name, description and body take the same
  // path, so the same bounds apply to both.
  const std::string document =
      !req->document.empty() ? req->document : RenderSkillDocument(req->name, req->description, req->body.value_or(""));
  if (auto ok = CheckSkillDocument(document); !ok) return routes::WriteError(w, 422, ok.error().message());
  auto doc = ParseSkillDocument(document);
  if (!doc) return routes::WriteError(w, 422, doc.error().message());
  LocalSkill rec;
  rec.ID = NewSkillID();
  // The slug comes from the name in the document, for example "Deploy Notes" gives "deploy-notes".
  // A slug in the URL or in the request is not consulted.
  rec.Slug = SkillSlug(doc->Name);
  rec.Name = doc->Name;
  rec.Description = doc->Description;
  rec.Dialect = doc->Dialect;
  rec.AccountID = account;
  rec.UpdatedAt = NowText();
  if (const LocalSkill* found = store.Find(rec.Slug)) {
    const LocalSkill& old = *found;
    // A tombstone only waits for the next sync; its name is free.
    if (req->create_only && !old.Deleted)
      return routes::WriteError(w, 409, "a personal skill with this name already exists; choose another name");
    // A folder is shared by slug across accounts, so a record of another account, or one bound to
    // a project, must not be overwritten. This holds for tombstones too.
    if (old.AccountID != account || !old.ProjectID.empty()) {
      return routes::WriteError(w, 409, "this skill folder belongs to a different account");
    }
    // Saving over a tombstone brings the skill back: the record stays
    // live, and the sync pushes it instead of deleting the cloud copy.
    rec.ID = old.ID;
    // These two keep the record tied to its cloud copy. Fields not copied start as in a new
    // record: replacing one with Revision 5 and BaseRevision 4 gives Revision 1 and BaseRevision
    // 4.
    rec.BaseRevision = old.BaseRevision;
    rec.CloudID = old.CloudID;
  }
  // Declared before the guard, so it is destroyed after it and the guard's destructor still finds
  // it. The store lock is older than both, hence a rollback also runs under the lock.
  std::optional<BundleReplacement> pending;
  // Until it is committed, leaving this request puts the previous folder
  // back (a no-op after Commit).
  struct RollbackGuard {
    std::optional<BundleReplacement>& pending;
    ~RollbackGuard() {
      if (pending) {
        // A destructor has no way to change the reply, so a failed rollback is only logged.
        if (auto ok = pending->Rollback(); !ok) platform::LogLine("skills: " + ok.error().message());
      }
    }
  } guard{pending};
  if (req->files) {
    // What the request itself gets wrong is said as such, before the disk
    // is touched; only what fails after that is the device's.
    if (auto refused = BundleRefusal(rec.Slug, document, *req->files)) return routes::WriteError(w, 422, *refused);
    auto replaced = ReplaceBundleAtomic(store.Root(), rec.Slug, document, *req->files);
    if (!replaced) return routes::WriteError(w, 422, "this skill bundle could not be saved on this device");
    pending = std::move(*replaced);
  } else if (!store.WriteDocument(rec.Slug, document)) {
    return routes::WriteError(w, 422, "this skill bundle could not be saved on this device");
  }
  // Computed after the write, because BundlePaths has to see the folder as it now stands,
  // including resources kept from an earlier version.
  rec.ContentHash = SkillContentHash(doc->Name, doc->Description, doc->Body, store.BundlePaths(rec.Slug));
  rec.LocalHash = rec.ContentHash;
  rec.DocumentHash = SkillDocumentHash(document);
  TakeMetadata(rec, document);
  // The hash is taken from the files as read back from disk, not from the request, which may have
  // carried none.
  if (auto files = ReadBundle(store.Root(), rec.Slug)) rec.BundleHash = BundleContentHash(*files);
  // Begun before the Upsert, so that a failed Commit also takes back the record in memory.
  auto tx = store.Begin();
  store.Upsert(rec);
  if (!tx.Commit()) return routes::WriteError(w, 500, "local skills could not be saved");
  // The folder is committed only once the index is saved. Committing earlier would leave the new
  // folder beside an old record when the save fails.
  if (pending) {
    if (auto ok = pending->Commit(); !ok) return routes::WriteError(w, 500, ok.error().message());
  }
  routes::WriteJSON(w, 201, Data(ToJson(rec)));
}

// Changes a skill in place. The slug and the folder stay even when the name changes, so links to
// the skill keep working. All changes go to a copy of the record that reaches the store at the
// Upsert near the end.
void SkillService::EditLocalSkill(ResponseWriter& w, Request& r) {
  auto ready = LocalSkillsReady(w, r);
  if (!ready) return;
  const std::string& account = *ready;
  auto store = store_->Lock();
  auto req = DecodeLocalSkillRequest(r);
  if (!req) return routes::WriteError(w, 400, "local skill requests require JSON");
  std::string slug = r.PathValue("slug");
  if (slug.empty()) slug = req->slug;
  const LocalSkill* found = OwnLocalSkill(store, account, slug);
  if (!found) return routes::WriteError(w, 404, "no such local skill");
  LocalSkill rec = *found;
  // With a stored revision of 1, a request naming 2 is refused, one naming 1 goes on, and one
  // naming 0 or nothing is not compared.
  if (req->revision != 0 && req->revision != rec.Revision) {
    return routes::WriteError(w, 409, "this skill changed on this device; reload it");
  }
  std::optional<std::string> document;
  // Three cases: a whole document replaces the text, single fields are merged into the stored
  // text, and a request with neither leaves the document unset and does not touch the folder.
  if (!req->document.empty()) {
    document = req->document;
  } else if (!req->name.empty() || !req->description.empty() || req->body) {
    auto text = ReadDocument(store.Root(), rec.Slug);
    if (!text) return routes::WriteError(w, 500, "this skill could not be read");
    auto stored = ParseSkillDocument(*text);
    if (!stored) return routes::WriteError(w, 422, stored.error().message());
    // The stored text is edited rather than rendered anew. The body is taken whenever the key was
    // sent, so "" clears it.
    auto edited = EditSkillDocument(*text, req->name.empty() ? stored->Name : req->name,
                                    req->description.empty() ? stored->Description : req->description,
                                    req->body ? *req->body : stored->Body);
    if (!edited) return routes::WriteError(w, 422, edited.error().message());
    document = std::move(*edited);
  }
  if (document) {
    // The merged text is checked as a whole, as in a create, since single fields can also push a
    // document over its bounds.
    if (auto ok = CheckSkillDocument(*document); !ok) return routes::WriteError(w, 422, ok.error().message());
    auto doc = ParseSkillDocument(*document);
    if (!doc) return routes::WriteError(w, 422, doc.error().message());
    if (!store.WriteDocument(rec.Slug, *document))
      return routes::WriteError(w, 500, "this skill could not be saved on this device");
    rec.Name = doc->Name;
    rec.Description = doc->Description;
    rec.Dialect = doc->Dialect;
    TakeMetadata(rec, *document);
    rec.ContentHash = SkillContentHash(doc->Name, doc->Description, doc->Body, store.BundlePaths(rec.Slug));
    rec.LocalHash = rec.ContentHash;
    rec.DocumentHash = SkillDocumentHash(*document);
    // Writing a document brings a tombstone back. A request that only sets "enabled" skips this
    // block and leaves it deleted.
    rec.Deleted = false;
  }
  if (req->enabled) rec.Enabled = *req->enabled;
  // Each accepted edit raises the revision, even one that changes nothing, so a client holding the
  // former number gets a 409 next time. Dirty marks the record for the sync, and a recorded
  // conflict counts as settled by the edit.
  rec.Revision += 1;
  rec.Dirty = true;
  rec.UpdatedAt = NowText();
  rec.Conflict.reset();
  store.Upsert(rec);
  if (!store.Save()) return routes::WriteError(w, 500, "local skills could not be saved");
  routes::WriteJSON(w, 200, Data(ToJson(rec)));
}

// Works without a store, too: the built-in skills are then listed alone.
void SkillService::ListLibrary(ResponseWriter& w, Request& r) {
  ScopedSkillLibrary lib = LibraryFor(r.Query("projectId"), r.Query("sessionId"));
  json::Ordered list = json::Ordered::array();
  for (const SkillMetadata& m : lib.SkillLibraryMetadata()) list.push_back(ToJson(m));
  json::Ordered body = Data(std::move(list));
  body["recommendations"] = json::Ordered::array();
  routes::WriteJSON(w, 200, body);
}

void SkillService::ReadLibrarySkill(ResponseWriter& w, Request& r) {
  ScopedSkillLibrary lib = LibraryFor(r.Query("projectId"), r.Query("sessionId"));
  // With false here a paused skill can still be read, so the interface can show it while ReadSkill
  // refuses to invoke it.
  auto skill = lib.Read(r.PathValue("id"), false);
  if (!skill) return routes::WriteError(w, 404, skill.error().message());
  json::Ordered body = Data(ToJson(skill->Metadata));
  body["document"] = skill->Document;
  body["body"] = skill->Body;
  body["files"] = FilesJson(skill->Files);
  routes::WriteJSON(w, 200, body);
}

// Pauses or resumes one skill. The checks run from the request outward: the body (400), the store
// (503), then the skill itself (404).
void SkillService::SetLibrarySkillEnabled(ResponseWriter& w, Request& r) {
  ScopedSkillLibrary lib = LibraryFor(r.Query("projectId"), r.Query("sessionId"));
  const std::string id = r.PathValue("id");
  auto v = DecodeLimitedObject(r, 1024);
  // Malformed JSON, null, a missing key and a value that is not a boolean all end in the same 400.
  const json::Value* enabled = v && v->is_object() ? json::Find(*v, "enabled") : nullptr;
  if (!enabled || !enabled->is_boolean()) return routes::WriteError(w, 400, "an enabled value is required");
  const bool value = enabled->get<bool>();
  if (!store_) return routes::WriteError(w, 503, "local skill preferences are unavailable");
  auto store = store_->Lock();
  std::optional<SkillMetadata> entry;
  // The held lock is passed on, so the entry is looked up and changed under one lock.
  for (SkillMetadata& m : lib.Metadata(&store)) {
    if (m.ID == id) {
      entry = std::move(m);
      break;
    }
  }
  if (!entry) return routes::WriteError(w, 404, "no such available skill");
  // A built-in skill has no record of its own, so the choice is kept as a preference of the
  // account. A personal skill carries it in its record, where Dirty and the new revision let the
  // sync see it.
  if (entry->Origin == "builtin") {
    SkillPreference p = store.Preference(lib.Account(), id);
    // The preference is read first and only Paused is changed, which keeps the sessions and the
    // time of last use stored with it.
    p.Paused = !value;
    store.SetPreference(lib.Account(), id, std::move(p));
  } else if (const LocalSkill* found = store.Find(entry->LocalSlug)) {
    LocalSkill rec = *found;
    rec.Enabled = value;
    rec.Dirty = true;
    rec.Revision += 1;
    rec.UpdatedAt = NowText();
    store.Upsert(std::move(rec));
  }
  if (!store.Save()) return routes::WriteError(w, 500, "skill preferences could not be saved");
  // The entry was built before the change. Only this field is brought up to date, so its version
  // is still the one from before.
  entry->Enabled = value;
  routes::WriteJSON(w, 200, Data(ToJson(*entry)));
}

// Every failure gives the same 404, whether the skill or the path is unknown.
void SkillService::ReadLibraryFile(ResponseWriter& w, Request& r) {
  ScopedSkillLibrary lib = LibraryFor(r.Query("projectId"), "");
  auto file = lib.ReadFile(r.ctx, r.PathValue("id"), r.Query("path"), false);
  if (!file) return routes::WriteError(w, 404, "this skill resource is unavailable");
  routes::WriteJSON(w, 200, Data(ToJson(*file)));
}

// Turns a built-in skill into a create request and hands it to CreateLocalSkill, which repeats the
// account check, validates the bundle and writes it.
void SkillService::CopyBuiltinSkill(ResponseWriter& w, Request& r) {
  const std::string id = r.PathValue("id");
  if (!id.starts_with("builtin:")) return routes::WriteError(w, 400, "only built-in skills need a personal copy");
  ScopedSkillLibrary lib = LibraryFor("", "");
  auto skill = lib.Read(id, false);
  if (!skill) return routes::WriteError(w, 404, skill.error().message());

  std::string name;
  // The size is tested before the blanks are trimmed, so 2,049 spaces are refused although a few
  // spaces count as an empty body.
  if (r.body.size() > 2048) return routes::WriteError(w, 400, "skill copy requires JSON");
  if (!platform::utf8::TrimSpace(r.body).empty()) {
    auto whole = json::Parse(r.body);
    if (!whole) {
      // A first value that decodes means something follows it.
      auto first = json::ParseFirst(r.body);
      if (first && (first->is_object() || first->is_null())) {
        return routes::WriteError(w, 400, "skill copy requires one JSON object");
      }
      return routes::WriteError(w, 400, "skill copy requires JSON");
    }
    if (!whole->is_object() && !whole->is_null()) return routes::WriteError(w, 400, "skill copy requires JSON");
    if (whole->is_object() && !json::ReadFields(*whole, "", {{"name", &name}})) {
      return routes::WriteError(w, 400, "skill copy requires JSON");
    }
  }
  // For example "Security Review" becomes "Security Review Personal", with the slug
  // security-review-personal.
  if (name.empty()) name = skill->Metadata.Name + " Personal";
  if (!store_) return routes::WriteError(w, 503, "local skills are unavailable");
  // The temporary lock ends with this condition. It must, since CreateLocalSkill takes the lock
  // itself further down.
  if (store_->Lock().Find(SkillSlug(name)) != nullptr) {
    return routes::WriteError(w, 409, "a personal skill with this name already exists; choose another name");
  }
  auto parsed = ParseSkillDocument(skill->Document);
  auto document = EditSkillDocument(skill->Document, name, parsed ? parsed->Description : "", skill->Body);
  if (!document) return routes::WriteError(w, 422, document.error().message());
  // The source address is added only when the edited document does not already name one.
  if (!skill->Metadata.SourceURL.empty() && SkillDocumentMetadata(*document)["source_url"].empty()) {
    const std::string value = JsonString(skill->Metadata.SourceURL);
    if (size_t at = document->find("\nmetadata:\n"); at == std::string::npos) {
      // The opening "---" stands at the very start with no line break before it, so the first
      // match is the line that closes the front matter. The 5 characters replaced are "\n---\n",
      // and a new metadata block goes before them.
      if (size_t close = document->find("\n---\n"); close != std::string::npos) {
        document->replace(close, 5, "\nmetadata:\n  source_url: " + value + "\n---\n");
      }
    } else {
      // A metadata block exists, so its 11 characters "\nmetadata:\n" are written again with the
      // address as the first key below them.
      document->replace(at, 11, "\nmetadata:\n  source_url: " + value + "\n");
    }
  }
  // The contents are fetched here because the files that come with lib.Read can have empty
  // content.
  auto files = Builtin().Files(id);
  if (!files) return routes::WriteError(w, 422, files.error().message());

  json::Ordered list = json::Ordered::array();
  for (const File& f : *files) list.push_back(ToJson(SkillFile{f.Path, f.Content}));
  json::Ordered body = json::Ordered::object();
  // The name was checked above under a lock since released. This makes CreateLocalSkill check
  // again under its own lock, in case another request took the name meanwhile.
  body["create_only"] = true;
  body["document"] = *document;
  body["files"] = std::move(list);
  // The copy keeps the request's headers, among them the account header that LocalSkillsReady
  // compares. The body is new, so Content-Length has to follow it.
  Request create = r;
  create.method = "POST";
  create.path_values["slug"] = "";
  create.body = json::Encode(body);
  create.header.Set("Content-Length", std::to_string(create.body.size()));
  CreateLocalSkill(w, create);
}

platform::Status RegisterSkillRoutes(http::ServeMux& mux, SkillService& skills) {
  using routes::Check;
  constexpr std::string_view kSkillsRefused = "local skills must be managed from Brevon AI Reridav";
  constexpr std::string_view kSyncRefused = "skill sync must be managed from Brevon AI Reridav";
  // Binds a member function to the service by reference, so the service must outlive the mux.
  auto to = [&skills](void (SkillService::*handle)(http::ResponseWriter&, http::Request&)) -> http::Handler {
    return [&skills, handle](http::ResponseWriter& w, http::Request& r) { (skills.*handle)(w, r); };
  };
  // The other methods of the personal skill paths: a missing store answers
  // first, then the method.
  http::Handler local_other = [&skills](http::ResponseWriter& w, http::Request& r) {
    if (!skills.Store()) return routes::WriteError(w, 503, "local skills are unavailable");
    routes::MethodNotAllowed(w, r);
  };
  // The other methods of the sync's state: both of its checks come first.
  http::Handler sync_other = [&skills](http::ResponseWriter& w, http::Request& r) {
    // Tests the optional, not the string, so an empty account still counts as ready. On failure
    // the reply has been written already.
    if (!skills.LocalSkillsReady(w, r)) return;
    routes::MethodNotAllowed(w, r);
  };
  // The library rows let the table check the account. The personal rows below check only the
  // origin there, because their handlers call LocalSkillsReady themselves.
  std::vector<routes::Route> rows = {
      {"GET /api/skills/library", Check::kOriginAndAccount, "", to(&SkillService::ListLibrary)},
      {"GET /api/skills/library/{id}", Check::kOriginAndAccount, "", to(&SkillService::ReadLibrarySkill)},
      {"GET /api/skills/library/{id}/file", Check::kOriginAndAccount, "", to(&SkillService::ReadLibraryFile)},
      {"PATCH /api/skills/library/{id}", Check::kOriginAndAccount, "", to(&SkillService::SetLibrarySkillEnabled)},
      {"POST /api/skills/library/{id}/copy", Check::kOriginAndAccount, "", to(&SkillService::CopyBuiltinSkill)},
  };
  // One personal path's rows, all behind the interface's origin: a HEAD row
  // first (GET also takes HEAD, the first of two equal rows wins, and these
  // paths never answered HEAD), its methods, then the row for every method
  // they do not name.
  std::deque<std::string> head_patterns;  // Register copies the patterns
  auto path_rows = [&rows, &head_patterns](std::string_view path, std::string_view refused, const http::Handler& other,
                                           std::initializer_list<std::pair<std::string_view, http::Handler>> methods) {
    // head_patterns owns the joined text until Register has copied it. A deque keeps references to
    // its elements valid while it grows at the end, which a vector would not.
    rows.push_back({head_patterns.emplace_back("HEAD " + std::string(path)), Check::kOrigin, refused, other});
    for (const auto& [pattern, handle] : methods) rows.push_back({pattern, Check::kOrigin, refused, handle});
    rows.push_back({path, Check::kOrigin, refused, other});
  };
  path_rows("/api/local-skills", kSkillsRefused, local_other,
            {{"GET /api/local-skills", to(&SkillService::ListLocalSkills)},
             {"POST /api/local-skills", to(&SkillService::CreateLocalSkill)},
             {"PATCH /api/local-skills", to(&SkillService::EditLocalSkill)},
             {"DELETE /api/local-skills", to(&SkillService::DeleteLocalSkill)}});
  path_rows("/api/local-skills/{slug}", kSkillsRefused, local_other,
            {{"GET /api/local-skills/{slug}", to(&SkillService::ReadLocalSkill)},
             {"POST /api/local-skills/{slug}", to(&SkillService::CreateLocalSkill)},
             {"PATCH /api/local-skills/{slug}", to(&SkillService::EditLocalSkill)},
             {"DELETE /api/local-skills/{slug}", to(&SkillService::DeleteLocalSkill)}});
  path_rows("/api/local-skills-sync", kSyncRefused, sync_other,
            {{"GET /api/local-skills-sync", to(&SkillService::SyncState)},
             {"POST /api/local-skills-sync", to(&SkillService::StartSync)}});
  // One row outside path_rows: the actions share StartSync with the plain path and have no row for
  // other methods.
  rows.push_back({"POST /api/local-skills-sync/{action}", Check::kOrigin, kSyncRefused, to(&SkillService::StartSync)});
  // The account is passed as a function, so the check sees the account of the moment and not the
  // one at registration.
  return routes::Register(mux, rows, [&skills] { return skills.CurrentAccount(); });
}

}  // namespace brevon::skills
