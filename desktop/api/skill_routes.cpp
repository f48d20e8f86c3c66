// The personal skill routes ("/api/local-skills"), the skill library routes
// ("/api/skills/library") and the copy of a built-in skill.
#include <optional>

#include "platform/json/fields.h"
#include "platform/log.h"
#include "platform/text/utf8.h"
#include "desktop/routes/checks.h"
#include "desktop/routes/reply.h"
#include "desktop/api/server.h"
#include "desktop/api/skill_sync.h"
#include "desktop/skills/bundle.h"
#include "desktop/skills/catalogue.h"
#include "desktop/skills/folder.h"

namespace brevon::api {

namespace http = platform::http;
namespace json = platform::json;
using skills::LocalSkill;

namespace {

// The limit is inclusive: a body of exactly this many bytes is still decoded.
constexpr size_t kLocalSkillBodyLimit = 4194304;

// The keys of a POST or PATCH of a personal skill.
struct LocalSkillRequest {
  // The optional members tell "not sent" from "sent empty", which PATCH depends on: a body of ""
  // clears the skill's text, while a missing body keeps it. For the plain strings, empty means not
  // sent, so a PATCH cannot blank a name or description through them. A revision of 0 means the
  // client asks for no revision check.
  std::string slug;
  std::string name;
  std::string description;
  std::optional<std::string> body;
  std::string document;
  std::optional<bool> enabled;
  int64_t revision = 0;
  bool create_only = false;
  std::optional<std::vector<SkillFile>> files;
};

// One JSON object (or null) within the limit, decoded with the usual rules.
platform::Result<json::Value> DecodeLimitedObject(const http::Request& r, size_t limit) {
  // The size is checked before parsing, so an oversized body costs no decoding.
  if (r.body.size() > limit) return platform::Fail("http: request body too large");
  auto v = routes::DecodeOne(r.body);
  if (!v) return v;
  if (!v->is_object() && !v->is_null()) return platform::Fail("json: cannot unmarshal " + json::KindName(*v));
  return v;
}

// A JSON null gives a request with every field at its default, the same as an empty object. The
// files are read separately from the plain fields because they need their own conversion.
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
  if (auto ok = ReadSkillFiles(*v, "LocalSkillRequest", req.files); !ok) return platform::Fail(ok.error());
  return req;
}

// Wraps a value as {"data": value}. Callers add further keys, such as "document" or "files",
// beside "data" and not inside it.
json::Ordered Data(json::Ordered value) {
  json::Ordered o = json::Ordered::object();
  o["data"] = std::move(value);
  return o;
}

json::Ordered FilesJson(const std::vector<SkillFile>& files) {
  json::Ordered list = json::Ordered::array();
  for (const SkillFile& f : files) list.push_back(ToJson(f));
  return list;
}

// Fields a written document decides: its texts, metadata and hashes.
void TakeMetadata(LocalSkill& rec, std::string_view document) {
  // Sets only these four fields; callers set the name, description, dialect and hashes themselves.
  // A key that the document no longer has gives an empty text, so an old value does not outlive
  // its removal from the document.
  auto meta = skills::SkillDocumentMetadata(document);
  rec.License = meta["license"];
  rec.Category = meta["category"];
  rec.SourceURL = meta["source_url"];
  rec.DocumentSource = meta["source"];
}

}  // namespace

platform::Status Server::WithLocalSkills(const std::string& dir) {
  // The store is opened for the account that is current at this moment. If opening fails, skills_
  // keeps its earlier value; while it is null, the personal skill routes answer 503.
  auto opened = skills::LocalSkills::Open(dir, CurrentAccount());
  if (!opened) return platform::Fail(opened.error());
  skills_ = std::move(*opened);
  return platform::Ok();
}

void Server::CloseSkills() {
  if (skills_) skills_->Close();
}

// Builds a view of the skills for one account, project and session. The account is read once here
// for the view, while the sources also get a callback that asks for the current one. That callback
// holds a shared pointer to the server, so the server must itself be owned by a shared_ptr, and it
// lives at least as long as the view. The store is passed as a plain pointer and is null when none
// was opened.
ScopedSkillLibrary Server::LibraryFor(std::string project, std::string session) const {
  SkillSources src{[self = shared_from_this()] { return self->CurrentAccount(); }, skills_.get()};
  return ScopedSkillLibrary(std::move(src), CurrentAccount(), std::move(project), std::move(session));
}

// Returned on the heap because a turn keeps its library after this call; the callback inside it
// keeps the server alive for that time.
std::shared_ptr<SkillLibrary> Server::ForSkillTurn(const std::string& project_id) {
  return std::make_shared<ScopedSkillLibrary>(LibraryFor(project_id, ""));
}

// This and the following calls use a view with no project and no session, so they work on what the
// account has outside any project.
platform::Result<SkillInstructions> Server::ReadSkill(const platform::Context& ctx, const std::string& id) {
  return LibraryFor("", "").ReadSkill(ctx, id);
}

platform::Status Server::RecordSkillInvocation(const std::string& id, const std::string& session_id) {
  return LibraryFor("", "").RecordSkillInvocation(id, session_id);
}

std::vector<SkillMetadata> Server::SkillLibraryMetadata() { return LibraryFor("", "").SkillLibraryMetadata(); }

platform::Result<SkillFile> Server::ReadSkillFile(const platform::Context& ctx, const std::string& id,
                                                  const std::string& path) {
  return LibraryFor("", "").ReadSkillFile(ctx, id, path);
}

// Serves the list, detail, create, edit and delete of personal skills. The checks run from cheap
// to costly: store present, method known, account unchanged, and only then the lock and the body.
// Writes change the folder on disk first and the saved index afterwards. CopyBuiltinSkill also
// enters here with a request it has built itself.
void Server::LocalSkillsAPI(ResponseWriter& w, Request& r) {
  if (!skills_) return routes::WriteError(w, 503, "local skills are unavailable");
  if (r.method != "GET" && r.method != "POST" && r.method != "PATCH" && r.method != "DELETE") {
    return routes::WriteError(w, 405, "method not allowed");
  }
  // Read once and used for the whole request, so a switch of account halfway cannot mix two
  // accounts. The client names the account it believes is active, and a mismatch gives 409 before
  // anything is read or changed.
  const std::string account = CurrentAccount();
  if (r.header.Get(routes::kAccountHeader) != account)
    return routes::WriteError(w, 409, "the active account changed; reload skills");
  skills::LocalSkills& store = *skills_;
  // Held until the reply is written, disk work included. The pointers that own() returns point
  // into store.Skills and stay valid only while that list is not changed.
  std::scoped_lock hold(store.mu);
  std::string slug = r.PathValue("slug");

  // The account's own record with the slug, deleted or not.
  auto own = [&](const std::string& s) -> LocalSkill* {
    // Another account's record gives null just as a missing one does, so the caller answers 404 in
    // both cases.
    int i = store.Find(s);
    if (i < 0 || store.Skills[static_cast<size_t>(i)].AccountID != account) return nullptr;
    return &store.Skills[static_cast<size_t>(i)];
  };

  if (r.method == "GET") {
    // Without a slug this is the list. The sync states travel beside it, keyed as the store
    // returns them.
    if (slug.empty()) {
      json::Ordered list = json::Ordered::array();
      for (const LocalSkill& s : store.Visible(account)) list.push_back(skills::ToJson(s));
      json::Ordered states = json::Ordered::object();
      for (const auto& [k, v] : store.SyncStatesFor(account)) states[k] = v;
      json::Ordered body = json::Ordered::object();
      body["data"] = std::move(list);
      body["root"] = store.Root();
      body["states"] = std::move(states);
      return routes::WriteJSON(w, 200, body);
    }
    LocalSkill* rec = own(slug);
    // Unlike the list, own() also finds deleted records, so a tombstone has to be turned away
    // here.
    if (!rec || rec->Deleted) return routes::WriteError(w, 404, "no such local skill");
    auto text = skills::ReadDocument(store.Root(), rec->Slug);
    if (!text) return routes::WriteError(w, 500, "this skill could not be read");
    // An unreadable file is a 500, but one that was read and does not parse is a 422: its content
    // is at fault, and the message says why.
    auto doc = skills::ParseSkillDocument(*text);
    if (!doc) return routes::WriteError(w, 422, doc.error().message());
    auto files = skills::ReadBundle(store.Root(), rec->Slug);
    if (!files) return routes::WriteError(w, 422, files.error().message());
    json::Ordered body = Data(skills::ToJson(*rec));
    body["document"] = *text;
    body["body"] = doc->Body;
    body["files"] = FilesJson(*files);
    return routes::WriteJSON(w, 200, body);
  }

  if (r.method == "DELETE") {
    LocalSkill* rec = own(slug);
    if (!rec) return routes::WriteError(w, 404, "no such local skill");
    // The folder goes first. If it cannot be removed, the record is left untouched and the client
    // can try again.
    if (!store.Remove(rec->Slug)) return routes::WriteError(w, 500, "this skill folder could not be removed");
    // A skill with a cloud copy stays as a deleted, dirty record so that the next sync can delete
    // that copy too. One that never reached the cloud has nothing to sync, so its record is
    // dropped at once.
    if (!rec->CloudID.empty()) {
      rec->Dirty = true;
      rec->Deleted = true;
      rec->Revision += 1;
      rec->UpdatedAt = skills::NowText();
    } else {
      store.DropBySlug(slug);
    }
    if (!store.Save()) return routes::WriteError(w, 500, "local skills could not be saved");
    json::Ordered ok = json::Ordered::object();
    ok["ok"] = true;
    return routes::WriteJSON(w, 200, ok);
  }

  auto req = DecodeLocalSkillRequest(r);
  // Every decoding failure, an oversized body included, gets this one answer.
  if (!req) return routes::WriteError(w, 400, "local skill requests require JSON");

  if (r.method == "POST") {
    // A full document wins over the separate fields; name, description and body are used only when
    // no document was sent.
    const std::string document = !req->document.empty()
                                     ? req->document
                                     : skills::RenderSkillDocument(req->name, req->description, req->body.value_or(""));
    // The document is checked and parsed before anything is written, so a refused one leaves no
    // trace on disk.
    if (auto ok = skills::CheckSkillDocument(document); !ok) return routes::WriteError(w, 422, ok.error().message());
    auto doc = skills::ParseSkillDocument(document);
    if (!doc) return routes::WriteError(w, 422, doc.error().message());
    LocalSkill rec;
    rec.ID = skills::NewSkillID();
    // The folder name comes from the name inside the document; a slug sent with the request is not
    // used when creating.
    rec.Slug = skills::SkillSlug(doc->Name);
    rec.Name = doc->Name;
    rec.Description = doc->Description;
    rec.Dialect = doc->Dialect;
    rec.AccountID = account;
    rec.UpdatedAt = skills::NowText();
    // An existing record with this slug decides what happens. A live one is overwritten unless
    // create_only is set. A record of another account, or one tied to a project, is refused in
    // either mode, and that holds for tombstones too.
    if (int i = store.Find(rec.Slug); i >= 0) {
      const LocalSkill& old = store.Skills[static_cast<size_t>(i)];
      // A tombstone only waits for the next sync; its name is free.
      if (req->create_only && !old.Deleted)
        return routes::WriteError(w, 409, "a personal skill with this name already exists; choose another name");
      if (old.AccountID != account || !old.ProjectID.empty()) {
        return routes::WriteError(w, 409, "this skill folder belongs to a different account");
      }
      // Saving over a tombstone brings the skill back: the record stays
      // live, and the sync pushes it instead of deleting the cloud copy.
      rec.ID = old.ID;
      // Carried over when overwriting a live record as well, so the new content stays linked to
      // the same cloud copy and does not become a second skill.
      rec.BaseRevision = old.BaseRevision;
      rec.CloudID = old.CloudID;
    }
    std::optional<skills::BundleReplacement> pending;
    // Until it is committed, leaving this request puts the previous folder
    // back (a no-op after Commit).
    struct RollbackGuard {
      // A reference, because pending is filled only after the guard exists. The guard is declared
      // after both pending and the lock, so it is destroyed before them: the rollback still finds
      // the replacement and still runs under the store's lock.
      std::optional<skills::BundleReplacement>& pending;
      ~RollbackGuard() {
        if (pending) {
          if (auto ok = pending->Rollback(); !ok) platform::LogLine("skills: " + ok.error().message());
        }
      }
    } guard{pending};
    // When files are sent, the whole folder is replaced and can be put back. Otherwise only the
    // document is written through the store, and pending stays empty, which turns the guard and
    // the later commit into no-ops.
    if (req->files) {
      auto replaced = skills::ReplaceBundleAtomic(store.Root(), rec.Slug, document, *req->files);
      if (!replaced) return routes::WriteError(w, 422, "this skill bundle could not be saved on this device");
      pending = std::move(*replaced);
    } else if (!store.WriteDocument(rec.Slug, document)) {
      return routes::WriteError(w, 422, "this skill bundle could not be saved on this device");
    }
    // Taken after the folder is written, so the paths are those of the new bundle. LocalHash
    // starts equal to ContentHash, because the record and the text on disk agree at this point.
    rec.ContentHash = skills::SkillContentHash(doc->Name, doc->Description, doc->Body, store.BundlePaths(rec.Slug));
    rec.LocalHash = rec.ContentHash;
    rec.DocumentHash = skills::SkillDocumentHash(document);
    TakeMetadata(rec, document);
    // A bundle that cannot be read back does not fail the request; its hash is simply not set.
    if (auto files = skills::ReadBundle(store.Root(), rec.Slug)) rec.BundleHash = skills::BundleContentHash(*files);
    // Copied before the change so that a failed save can restore the list in memory. Where files
    // were replaced, the guard then puts the folder back as well, and both match the index again.
    std::vector<LocalSkill> before = store.Skills;
    store.Upsert(rec);
    if (!store.Save()) {
      store.Skills = std::move(before);
      return routes::WriteError(w, 500, "local skills could not be saved");
    }
    // Commit comes last because it gives up the way back: until the index is saved, the old folder
    // may still be needed.
    if (pending) {
      if (auto ok = pending->Commit(); !ok) return routes::WriteError(w, 500, ok.error().message());
    }
    return routes::WriteJSON(w, 201, Data(skills::ToJson(rec)));
  }

  // PATCH
  if (slug.empty()) slug = req->slug;
  LocalSkill* found = own(slug);
  if (!found) return routes::WriteError(w, 404, "no such local skill");
  // Works on a copy, so the early returns below leave the stored record as it was.
  LocalSkill rec = *found;
  // Guards against overwriting a newer edit. With the record at revision 3, a request carrying 2
  // gets 409, while one carrying 3 is applied and leaves the record at 4.
  if (req->revision != 0 && req->revision != rec.Revision) {
    return routes::WriteError(w, 409, "this skill changed on this device; reload it");
  }
  // Stays unset when the request only switches the skill on or off; the file and its hashes are
  // then not touched.
  std::optional<std::string> document;
  if (!req->document.empty()) {
    document = req->document;
  } else if (!req->name.empty() || !req->description.empty() || req->body) {
    // Separate fields are applied to the stored document instead of rendering a new one. Whatever
    // was not sent is filled in from that document: for a name of "New" alone, the stored
    // description and body are passed back in.
    auto text = skills::ReadDocument(store.Root(), rec.Slug);
    if (!text) return routes::WriteError(w, 500, "this skill could not be read");
    auto stored = skills::ParseSkillDocument(*text);
    if (!stored) return routes::WriteError(w, 422, stored.error().message());
    auto edited = skills::EditSkillDocument(*text, req->name.empty() ? stored->Name : req->name,
                                            req->description.empty() ? stored->Description : req->description,
                                            req->body ? *req->body : stored->Body);
    if (!edited) return routes::WriteError(w, 422, edited.error().message());
    document = std::move(*edited);
  }
  if (document) {
    // An edited document goes through the same check as one sent whole, before it replaces the
    // file.
    if (auto ok = skills::CheckSkillDocument(*document); !ok) return routes::WriteError(w, 422, ok.error().message());
    auto doc = skills::ParseSkillDocument(*document);
    if (!doc) return routes::WriteError(w, 422, doc.error().message());
    if (!store.WriteDocument(rec.Slug, *document))
      return routes::WriteError(w, 500, "this skill could not be saved on this device");
    // The slug is deliberately not derived again: a renamed skill keeps its folder, and the links
    // and records that use the slug still find it.
    rec.Name = doc->Name;
    rec.Description = doc->Description;
    rec.Dialect = doc->Dialect;
    TakeMetadata(rec, *document);
    rec.ContentHash = skills::SkillContentHash(doc->Name, doc->Description, doc->Body, store.BundlePaths(rec.Slug));
    rec.LocalHash = rec.ContentHash;
    rec.DocumentHash = skills::SkillDocumentHash(*document);
    // Writing content to a deleted record makes it live again.
    rec.Deleted = false;
  }
  if (req->enabled) rec.Enabled = *req->enabled;
  // Raised on each accepted PATCH, even one that changes no value, so clients holding the earlier
  // number are noticed. Dirty marks the record for the next sync, and a recorded conflict is taken
  // as settled by this edit.
  rec.Revision += 1;
  rec.Dirty = true;
  rec.UpdatedAt = skills::NowText();
  rec.Conflict.reset();
  store.Upsert(rec);
  if (!store.Save()) return routes::WriteError(w, 500, "local skills could not be saved");
  return routes::WriteJSON(w, 200, Data(skills::ToJson(rec)));
}

// Lists or shows skills on GET and HEAD, and switches one on or off for the remaining methods.
// Reading works without a local store; switching needs one, because the choice has to be saved.
void Server::SkillLibraryAPI(ResponseWriter& w, Request& r) {
  ScopedSkillLibrary lib = LibraryFor(r.Query("projectId"), r.Query("sessionId"));
  const std::string id = r.PathValue("id");
  if (r.method == "GET" || r.method == "HEAD") {
    if (id.empty()) {
      json::Ordered list = json::Ordered::array();
      for (const SkillMetadata& m : lib.SkillLibraryMetadata()) list.push_back(ToJson(m));
      json::Ordered body = Data(std::move(list));
      // Always an empty array, so clients find the key present.
      body["recommendations"] = json::Ordered::array();
      return routes::WriteJSON(w, 200, body);
    }
    auto skill = lib.Read(id, false);
    if (!skill) return routes::WriteError(w, 404, skill.error().message());
    json::Ordered body = Data(ToJson(skill->Metadata));
    body["document"] = skill->Document;
    body["body"] = skill->Body;
    body["files"] = FilesJson(skill->Files);
    return routes::WriteJSON(w, 200, body);
  }

  auto v = DecodeLimitedObject(r, 1024);
  // A body that is too large, malformed, null or lacks the key ends up as a null pointer here and
  // gets the same 400. The value must be a real boolean: 1 or "true" is refused.
  const json::Value* enabled = v && v->is_object() ? json::Find(*v, "enabled") : nullptr;
  if (!enabled || !enabled->is_boolean()) return routes::WriteError(w, 400, "an enabled value is required");
  const bool value = enabled->get<bool>();
  if (!skills_) return routes::WriteError(w, 503, "local skill preferences are unavailable");
  // Taken before the lookup and held through the save, so the skill cannot change between being
  // found and being updated. The listing below is the variant for callers that already hold this
  // lock.
  std::scoped_lock hold(skills_->mu);
  std::optional<SkillMetadata> entry;
  for (SkillMetadata& m : lib.MetadataLocked()) {
    if (m.ID == id) {
      entry = std::move(m);
      break;
    }
  }
  if (!entry) return routes::WriteError(w, 404, "no such available skill");
  // A built-in skill has no record of its own, so the choice is kept as a preference per account,
  // stored the other way round: enabled false becomes Paused true. The existing preference is read
  // first so that its other fields are kept.
  if (entry->Origin == "builtin") {
    skills::SkillPreference p = skills_->Preference(lib.Account(), id);
    p.Paused = !value;
    skills_->SetPreference(lib.Account(), id, std::move(p));
  } else if (int i = skills_->Find(entry->LocalSlug); i >= 0) {
    // A personal skill carries the switch in its own record, which therefore counts as an edit: a
    // new revision, to be synced.
    LocalSkill& rec = skills_->Skills[static_cast<size_t>(i)];
    rec.Enabled = value;
    rec.Dirty = true;
    rec.Revision += 1;
    rec.UpdatedAt = skills::NowText();
  }
  if (!skills_->Save()) return routes::WriteError(w, 500, "skill preferences could not be saved");
  // The entry was taken before the change, so the reply would otherwise show the old state.
  entry->Enabled = value;
  return routes::WriteJSON(w, 200, Data(ToJson(*entry)));
}

void Server::SkillLibraryFileAPI(ResponseWriter& w, Request& r) {
  ScopedSkillLibrary lib = LibraryFor(r.Query("projectId"), "");
  auto file = lib.ReadFile(r.ctx, r.PathValue("id"), r.Query("path"), false);
  // Every reason for failure gives the same 404, so the reply does not tell a missing skill from a
  // missing file.
  if (!file) return routes::WriteError(w, 404, "this skill resource is unavailable");
  return routes::WriteJSON(w, 200, Data(ToJson(*file)));
}

// Makes an editable personal copy of a built-in skill. It reads the skill, picks a name, rewrites
// the document with it, and hands document and files to LocalSkillsAPI as a POST, so validation,
// writing and rollback exist in one place.
void Server::CopyBuiltinSkill(ResponseWriter& w, Request& r) {
  const std::string id = r.PathValue("id");
  if (!id.starts_with("builtin:")) return routes::WriteError(w, 400, "only built-in skills need a personal copy");
  ScopedSkillLibrary lib = LibraryFor("", "");
  auto skill = lib.Read(id, false);
  if (!skill) return routes::WriteError(w, 404, skill.error().message());

  std::string name;
  if (r.body.size() > 2048) return routes::WriteError(w, 400, "skill copy requires JSON");
  // The body is optional: blank text, null or an object without a name leads to the default name
  // below.
  if (!platform::utf8::TrimSpace(r.body).empty()) {
    auto whole = json::Parse(r.body);
    if (!whole) {
      // A first value that decodes means something follows it.
      auto first = json::ParseFirst(r.body);
      // Separates two mistakes. {"name":"a"} {} fails as a whole, but its first value is an
      // object, so the message asks for one object; text that is broken from the start gets the
      // general message.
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
  if (name.empty()) name = skill->Metadata.Name + " Personal";
  if (!skills_) return routes::WriteError(w, 503, "local skills are unavailable");
  {
    // The lock is released at the end of this block because LocalSkillsAPI takes the same one. The
    // name could be taken in between, so create_only makes that call check again. This early check
    // spares the rest of the work; unlike the later one, it also counts a deleted record as taken.
    std::scoped_lock hold(skills_->mu);
    if (skills_->Find(skills::SkillSlug(name)) >= 0) {
      return routes::WriteError(w, 409, "a personal skill with this name already exists; choose another name");
    }
  }
  // If the built-in document does not parse, the copy gets an empty description instead of failing
  // here.
  auto parsed = skills::ParseSkillDocument(skill->Document);
  auto document = skills::EditSkillDocument(skill->Document, name, parsed ? parsed->Description : "", skill->Body);
  if (!document) return routes::WriteError(w, 422, document.error().message());
  // Keeps the origin of the skill in the copy, but only when the edited document does not already
  // name one.
  if (!skill->Metadata.SourceURL.empty() && skills::SkillDocumentMetadata(*document)["source_url"].empty()) {
    const std::string value = skills::JsonString(skill->Metadata.SourceURL);
    // With no metadata block, one is inserted before the closing fence. An opening "---" on the
    // first line has no newline before it, so the search passes over it. With a block present, the
    // URL becomes its first entry. The lengths 5 and 11 are those of the matched texts, whose
    // newlines are written back.
    if (size_t at = document->find("\nmetadata:\n"); at == std::string::npos) {
      if (size_t close = document->find("\n---\n"); close != std::string::npos) {
        document->replace(close, 5, "\nmetadata:\n  source_url: " + value + "\n---\n");
      }
    } else {
      document->replace(at, 11, "\nmetadata:\n  source_url: " + value + "\n");
    }
  }
  auto files = skills::Builtin().Files(id);
  if (!files) return routes::WriteError(w, 422, files.error().message());

  json::Ordered list = json::Ordered::array();
  for (const skills::File& f : *files) list.push_back(ToJson(SkillFile{f.Path, f.Content}));
  json::Ordered body = json::Ordered::object();
  // Makes the POST refuse an existing live skill instead of overwriting it.
  body["create_only"] = true;
  body["document"] = *document;
  body["files"] = std::move(list);
  // Copied from the incoming request so that the account header comes along; LocalSkillsAPI
  // compares it with the active account again. The slug is emptied because a create takes it from
  // the document.
  Request create = r;
  create.method = "POST";
  create.path_values["slug"] = "";
  create.body = json::Encode(body);
  // The copied header still gives the length of the original body, so it is set to that of the new
  // one.
  create.header.Set("Content-Length", std::to_string(create.body.size()));
  LocalSkillsAPI(w, create);
}

}  // namespace brevon::api
