/*
 * Builds one list from the built-in skills and the account's stored skills, and serves reads and
 * use records from it. Metadata does the merging and expects its caller to hold the store's lock.
 * Read looks the id up in that list, so the filters on account, project and deletion hold for
 * reading too, and both the file readers and RecordSkillInvocation go through Read. A library made
 * for an account that is no longer the current one stops answering.
 */
#include "desktop/skills/library.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "desktop/skills/catalogue.h"
#include "desktop/skills/folder.h"

namespace brevon::skills {

namespace json = platform::json;

json::Ordered ToJson(const SkillMetadata& m) {
  json::Ordered o = json::Ordered::object();
  o["id"] = m.ID;
  o["slug"] = m.Slug;
  o["name"] = m.Name;
  o["description"] = m.Description;
  o["origin"] = m.Origin;
  o["scope"] = m.Scope;
  o["category"] = m.Category;
  o["enabled"] = m.Enabled;
  o["readOnly"] = m.ReadOnly;
  o["version"] = m.Version;
  o["source"] = m.Source;
  // Optional fields are left out when empty, so a consumer must treat a missing key as no value.
  if (!m.SourceURL.empty()) o["sourceUrl"] = m.SourceURL;
  o["license"] = m.License;
  if (!m.ProjectID.empty()) o["projectId"] = m.ProjectID;
  if (!m.LocalSlug.empty()) o["localSlug"] = m.LocalSlug;
  if (!m.LastUsedAt.empty()) o["lastUsedAt"] = m.LastUsedAt;
  o["sessionCount"] = m.SessionCount;
  o["usedInSession"] = m.UsedInSession;
  return o;
}

json::Ordered ToJson(const SkillFile& f) {
  json::Ordered o = json::Ordered::object();
  o["path"] = f.Path;
  o["content"] = f.Content;
  return o;
}

namespace {

constexpr std::string_view kLibraryAccountChanged = "the active account changed; reload skills";

// Paused is not applied here: built-ins derive Enabled from it, while stored skills keep Enabled
// in their record. The count is of remembered sessions, which RecordSkillInvocation trims to 256.
void ApplyLibraryPreference(SkillMetadata& m, const SkillPreference& p) {
  m.LastUsedAt = p.LastUsedAt;
  m.SessionCount = static_cast<int64_t>(p.Sessions.size());
}

}  // namespace

std::vector<SkillMetadata> ScopedSkillLibrary::Metadata(const LocalSkills::Locked* store) const {
  std::vector<SkillMetadata> out;
  // Runs parallel to out: prefs[i] belongs to out[i], so a push to one needs a push to the other.
  std::vector<SkillPreference> prefs;
  for (const Resource& r : Builtin().List()) {
    SkillPreference p = store ? store->Preference(account_, r.ID) : SkillPreference{};
    SkillMetadata m;
    m.ID = r.ID;
    m.Slug = r.Slug;
    m.Name = r.Name;
    m.Description = r.Description;
    m.Origin = "builtin";
    m.Scope = "device";
    m.Category = r.Category;
    m.Enabled = !p.Paused;
    m.ReadOnly = true;
    m.Version = r.Version;
    m.Source = r.Source;
    m.SourceURL = r.SourceURL;
    m.License = r.License;
    ApplyLibraryPreference(m, p);
    out.push_back(std::move(m));
    prefs.push_back(std::move(p));
  }
  if (store) {
    for (const LocalSkill& s : store->Records()) {
      // A skill without a project shows up in every project of its account; one with a project
      // shows up only there.
      if (s.Deleted || s.AccountID != account_ || (!s.ProjectID.empty() && s.ProjectID != project_)) continue;
      SkillMetadata m;
      // Preferences of stored skills are keyed by this prefixed id, the same one callers pass to
      // RecordSkillInvocation.
      m.ID = "user:" + s.ID;
      m.Slug = s.Slug;
      m.Name = s.Name;
      m.Description = s.Description;
      m.Origin = s.ProjectID.empty() ? "personal" : "project";
      m.Scope = m.Origin;
      m.Category = s.Category.empty() ? "general" : s.Category;
      m.Enabled = s.Enabled;
      m.ReadOnly = false;
      m.Version = std::to_string(s.Revision);
      m.Source = !s.DocumentSource.empty() ? s.DocumentSource
                 : !s.CloudSource.empty()  ? s.CloudSource
                                           : "Personal skill";
      m.SourceURL = s.SourceURL;
      m.License = s.License.empty() ? "Not provided" : s.License;
      m.ProjectID = s.ProjectID;
      m.LocalSlug = s.Slug;
      SkillPreference p = store->Preference(account_, m.ID);
      ApplyLibraryPreference(m, p);
      out.push_back(std::move(m));
      prefs.push_back(std::move(p));
    }
  }
  // Has to come before the sort, which reorders out but not prefs and would break the pairing by
  // index.
  if (store && !session_.empty()) {
    for (size_t i = 0; i < out.size(); ++i) {
      const auto& sessions = prefs[i].Sessions;
      out[i].UsedInSession = std::find(sessions.begin(), sessions.end(), session_) != sessions.end();
    }
  }
  // Stability keeps equal names in merge order, built-in first. The comparison is by bytes, so Zoo
  // precedes apple.
  std::stable_sort(out.begin(), out.end(),
                   [](const SkillMetadata& a, const SkillMetadata& b) { return a.Name < b.Name; });
  return out;
}

std::vector<SkillMetadata> ScopedSkillLibrary::SkillLibraryMetadata() {
  // The return type carries no error, so a changed account yields an empty list here, while Read
  // fails with a message.
  if (src_.current_account() != account_) return {};
  if (!src_.store) return Metadata(nullptr);
  auto held = src_.store->Lock();
  return Metadata(&held);
}

platform::Result<SkillInstructions> ScopedSkillLibrary::Read(const std::string& id, bool need_enabled) const {
  if (src_.current_account() != account_) return platform::Fail(std::string(kLibraryAccountChanged));
  std::optional<LocalSkills::Locked> held;
  // Held until return, so the lookup and the file reads below happen under one lock.
  if (src_.store) held.emplace(src_.store->Lock());
  std::optional<SkillMetadata> entry;
  for (SkillMetadata& m : Metadata(held ? &*held : nullptr)) {
    if (m.ID == id) {
      entry = std::move(m);
      break;
    }
  }
  if (!entry) return platform::Fail("no such available skill");
  if (need_enabled && !entry->Enabled) return platform::Fail("this skill is paused; enable it before invoking it");
  // One message stands for the read failures below, so the underlying cause, which may name a path
  // on disk, does not reach the caller.
  const platform::Error unreadable("Brevon AI could not read this skill");
  SkillInstructions out;
  if (entry->Origin == "builtin") {
    auto doc = Builtin().Read(id);
    if (!doc) return platform::Fail(unreadable);
    auto paths = Builtin().Paths(id);
    if (!paths) return platform::Fail(unreadable);
    out.Document = std::move(*doc);
    for (std::string& p : *paths) out.Files.push_back(SkillFile{std::move(p), ""});
  } else {
    // The store cannot be null here: entries of another origin exist only when Metadata was given
    // one.
    auto doc = ReadDocument(src_.store->Root(), entry->LocalSlug);
    if (!doc) return platform::Fail(unreadable);
    auto files = ReadBundle(src_.store->Root(), entry->LocalSlug);
    if (!files) return platform::Fail(unreadable);
    out.Document = std::move(*doc);
    out.Files = std::move(*files);
  }
  auto parsed = ParseSkillDocument(out.Document);
  if (!parsed) return platform::Fail("this skill document is invalid");
  out.Body = std::move(parsed->Body);
  out.Metadata = std::move(*entry);
  return out;
}

platform::Result<SkillInstructions> ScopedSkillLibrary::ReadSkill(const platform::Context& ctx, const std::string& id) {
  if (auto err = ctx.Err()) return platform::Fail(*err);
  return Read(id, true);
}

platform::Result<SkillFile> ScopedSkillLibrary::ReadFile(const platform::Context& ctx, const std::string& id,
                                                         const std::string& path, bool need_enabled) const {
  if (auto err = ctx.Err()) return platform::Fail(*err);
  auto skill = Read(id, need_enabled);
  if (!skill) return platform::Fail(skill.error());
  // Only a path in the skill's own list is served. Stored skills already carry the text, since
  // Read loaded the whole bundle, so one unreadable resource makes its siblings unavailable too.
  // For built-ins the content is still empty and is fetched now.
  for (SkillFile& f : skill->Files) {
    if (f.Path != path) continue;
    if (skill->Metadata.Origin != "builtin") return std::move(f);
    auto res = Builtin().ReadResource(id, path);
    if (!res) return platform::Fail(res.error());
    return SkillFile{res->Path, res->Content};
  }
  return platform::Fail("no such installed skill resource");
}

platform::Result<SkillFile> ScopedSkillLibrary::ReadSkillFile(const platform::Context& ctx, const std::string& id,
                                                              const std::string& path) {
  return ReadFile(ctx, id, path, true);
}

platform::Status ScopedSkillLibrary::RecordSkillInvocation(const std::string& id, const std::string& session_id) {
  // Read takes and releases the lock itself, so it runs before the lock is taken here. The
  // preference is then fetched under the second lock, so the update builds on the value as it is
  // now.
  if (auto skill = Read(id, true); !skill) return platform::Fail(skill.error());
  if (!src_.store) return platform::Fail("local skill preferences are unavailable");
  auto held = src_.store->Lock();
  SkillPreference p = held.Preference(account_, id);
  p.LastUsedAt = NowText();
  // A session is stored once and keeps its first position, so at 257 entries the erase drops the
  // one added earliest, even if it was used again since.
  if (!session_id.empty() && std::find(p.Sessions.begin(), p.Sessions.end(), session_id) == p.Sessions.end()) {
    p.Sessions.push_back(session_id);
    if (p.Sessions.size() > 256) p.Sessions.erase(p.Sessions.begin(), p.Sessions.end() - 256);
  }
  held.SetPreference(account_, id, std::move(p));
  return held.Save();
}

}  // namespace brevon::skills
