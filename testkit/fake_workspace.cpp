/*
 * Answers workspace requests out of in-memory collections, so a test can set up state, send
 * traffic and then inspect the outcome. A request enters at Answer, which checks the account and
 * splits the path into segments; a matching scripted fault goes first, and otherwise the segments
 * decide which handler for skills, files or records runs. One non-recursive mutex covers the
 * state: public methods take it, while the private handlers run with it already held and must not
 * call a public method. Accessors hand out copies, which later requests do not change.
 */
#include "testkit/fake_workspace.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace brevon::testkit {

using Json = nlohmann::json;

namespace {

Reply Error(int status, std::string_view text) { return Reply::Json(Json{{"error", text}}, status); }

// Keeps empty segments, so the result has at least one element and callers may read segs[0]
// unchecked: "" gives one empty segment, and "connections/" gives "connections" and "", which
// RecordsAnswer then treats as the whole collection.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

Json FileJson(const FakeCloudWorkspace::File& f, bool with_content) {
  Json j = {{"id", f.id}, {"name", f.name}, {"revision", f.revision}};
  if (with_content) j["content"] = f.content;
  return j;
}

// A front-matter line of a document ("name", "description"), unquoted no
// further than the fake needs.
std::string FrontMatter(const std::string& document, std::string_view key) {
  // The newline in the needle ties the key to the start of a line; the one put before the document
  // lets its first line match too.
  std::string needle = "\n" + std::string(key) + ":";
  size_t at = ("\n" + document).find(needle);
  if (at == std::string::npos) return "";
  // `at` counts in the text with the extra leading newline, hence the -1. For "---\nname: Demo",
  // at is 4 and the needle 6 long, so start is 9, just past the colon.
  size_t start = at + needle.size() - 1;
  size_t end = document.find('\n', start);
  std::string value = document.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t a = value.find_first_not_of(' ');
  return a == std::string::npos ? "" : value.substr(a);
}

// Lower-cases letters and digits and turns each run of other characters into one dash, with none
// at either end: "My  Skill!" becomes "my-skill". A name without letters or digits gives an empty
// slug.
std::string Slug(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string ContentHash(const FakeCloudWorkspace::Skill& s) {
  // The NUL separators keep field boundaries in the hash, so "ab" + "c" differs from "a" + "bc".
  // File order counts as well. std::hash need only agree within one run of the program, so tests
  // should compare these values, not hard-code them.
  std::string all = s.name + '\0' + s.description + '\0' + s.body + '\0' + s.document;
  for (const auto& [path, content] : s.files) all += '\0' + path + '\0' + content;
  return fmt::format("cloud-{:016x}", std::hash<std::string>{}(all));
}

// `updated_at` is the same constant for each skill, so a client can tell a change only by the
// revision, the content hash or the fields themselves.
Json SkillJson(const FakeCloudWorkspace::Skill& s, bool detail) {
  Json j = {{"id", s.id},
            {"slug", s.slug},
            {"name", s.name},
            {"description", s.description},
            {"dialect", "standard"},
            {"enabled", s.enabled},
            {"revision", s.revision},
            {"content_hash", s.content_hash},
            {"source", s.source},
            {"project_id", s.project_id},
            {"bundle_hash", s.bundle_hash},
            {"updated_at", "2026-12-01T10:00:00Z"},
            {"deleted_at", s.deleted_at}};
  if (detail) {
    j["body"] = s.body;
    j["document"] = s.document;
    Json files = Json::array();
    for (const auto& [path, content] : s.files) files.push_back({{"path", path}, {"content", content}});
    j["files"] = files;
  }
  return j;
}

// Takes document, enabled, files and project_id of an upload into `s`.
std::optional<Reply> TakeUpload(const Json& body, FakeCloudWorkspace::Skill& s) {
  // The required fields are checked before `s` is touched, so a 422 from here leaves it as it was.
  // An empty result means the upload was taken.
  if (!body.contains("document") || !body["document"].is_string() || !body.contains("files") ||
      !body["files"].is_array() || !body.contains("enabled") || !body["enabled"].is_boolean()) {
    return Error(422, "document, enabled and files are required");
  }
  s.document = body["document"];
  s.name = FrontMatter(s.document, "name");
  s.description = FrontMatter(s.document, "description");
  s.enabled = body["enabled"];
  s.files.clear();
  for (const Json& f : body["files"]) s.files.emplace_back(f.value("path", ""), f.value("content", ""));
  // An upload without a project keeps the one `s` already has: none for a new skill, the stored
  // one for an update.
  if (body.contains("project_id")) s.project_id = body["project_id"];
  s.content_hash = ContentHash(s);
  return std::nullopt;
}

}  // namespace

std::string FakeCloudWorkspace::PutSkill(Skill s) {
  std::scoped_lock lock(mu_);
  // The counter is shared with skills created over HTTP, so both kinds draw from one "cs-1",
  // "cs-2" sequence.
  if (s.id.empty()) s.id = fmt::format("cs-{}", ++next_skill_);
  if (s.content_hash.empty()) s.content_hash = ContentHash(s);
  auto it = std::find_if(skills_.begin(), skills_.end(), [&](const Skill& k) { return k.id == s.id; });
  // A known id is replaced in place and keeps its position in the list. Revision and slug are
  // stored as given, not advanced or derived.
  if (it != skills_.end()) {
    *it = s;
  } else {
    skills_.push_back(s);
  }
  return s.id;
}

// Finds deleted skills too, since a delete only marks them; look at `deleted_at` to tell.
std::optional<FakeCloudWorkspace::Skill> FakeCloudWorkspace::SkillByID(const std::string& id) const {
  std::scoped_lock lock(mu_);
  for (const Skill& s : skills_) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

std::vector<FakeCloudWorkspace::Skill> FakeCloudWorkspace::Skills() const {
  std::scoped_lock lock(mu_);
  return skills_;
}

std::vector<FakeCloudWorkspace::SkillWrite> FakeCloudWorkspace::SkillWrites() const {
  std::scoped_lock lock(mu_);
  return skill_writes_;
}

void FakeCloudWorkspace::Fault(std::string request, Reply reply, bool carry_out) {
  std::scoped_lock lock(mu_);
  // Faults for the same request queue up: each one answers a single request, oldest first.
  faults_.push_back({std::move(request), std::move(reply), carry_out});
}

void FakeCloudWorkspace::AddProject(std::string id) {
  std::scoped_lock lock(mu_);
  // operator[] creates an empty file list for a new project and leaves the files of an existing
  // one alone.
  projects_[std::move(id)];
}

void FakeCloudWorkspace::SetTools(Json entries) {
  std::scoped_lock lock(mu_);
  tools_ = std::move(entries);
}

std::vector<FakeCloudWorkspace::File> FakeCloudWorkspace::Files(const std::string& project) const {
  std::scoped_lock lock(mu_);
  auto it = projects_.find(project);
  // An unknown project and one without files look the same here; over HTTP the unknown one gets
  // 404.
  return it == projects_.end() ? std::vector<File>{} : it->second;
}

std::vector<FakeCloudWorkspace::ToolCall> FakeCloudWorkspace::ToolCalls() const {
  std::scoped_lock lock(mu_);
  return calls_;
}

std::vector<std::string> FakeCloudWorkspace::Uploads() const {
  std::scoped_lock lock(mu_);
  return uploads_;
}

Reply FakeCloudWorkspace::Answer(const httplib::Request& req, const Json& profile) {
  std::scoped_lock lock(mu_);
  const Json* account = profile.contains("account") ? &profile["account"] : nullptr;
  std::string account_id = account != nullptr ? account->value("id", "") : "";
  // Runs before the fault lookup, so a request refused here does not use up a scripted fault.
  if (req.get_param_value_count("account_id") != 1 || req.get_param_value("account_id") != account_id) {
    return Error(403, "account_id does not name the token's account");
  }
  // The path must start with this prefix; substr throws on a shorter one.
  std::string_view rest = std::string_view(req.path).substr(std::string_view("/app/v1/workspace/").size());
  std::vector<std::string> segs = Split(rest);
  const std::string request = req.method + " " + std::string(rest);
  auto fault =
      std::find_if(faults_.begin(), faults_.end(), [&](const PendingFault& f) { return f.request == request; });
  if (fault != faults_.end()) {
    // Moved out first, because erase invalidates the iterator and the reply is still needed.
    PendingFault f = std::move(*fault);
    faults_.erase(fault);
    if (f.carry_out && segs[0] == "skills") {
      (void)SkillsAnswer(req, segs);
    } else if (segs[0] == "skills" && req.method != "GET") {
      // SkillsAnswer logs writes itself but is not run here, so the write is logged by hand. A
      // body that is not JSON is kept as null.
      Json body = Json::parse(req.body, nullptr, false);
      skill_writes_.push_back({req.method, segs.size() > 1 ? segs[1] : "", req.get_header_value("Idempotency-Key"),
                               body.is_discarded() ? Json() : body});
    }
    return f.reply;
  }
  // A multipart POST to "skills" is a file upload and falls through to the upload branch below;
  // other skill requests are JSON and end here.
  if (segs[0] == "skills" && !(segs.size() == 1 && req.method == "POST" &&
                               req.get_header_value("Content-Type").starts_with("multipart/form-data"))) {
    return SkillsAnswer(req, segs);
  }
  if (segs.size() == 1 && segs[0] == "projects" && req.method == "GET") {
    Json data = Json::array();
    for (const auto& [id, files] : projects_) data.push_back({{"id", id}, {"files", files.size()}});
    return Reply::Json(Json{{"data", data}});
  }
  if (segs.size() >= 3 && segs[0] == "projects" && segs[2] == "files") return Files(req, segs);
  if (segs.size() >= 3 && segs.size() <= 4 && segs[0] == "projects" &&
      (segs[2] == "connections" || segs[2] == "tasks")) {
    // Must come before RecordsAnswer, which would otherwise create a record list for a project
    // that does not exist.
    if (!projects_.contains(segs[1])) return Error(404, "no such project");
    return RecordsAnswer(req, segs[2], segs[1], segs.size() == 4 ? segs[3] : "");
  }
  // Connections outside a project are stored under the empty project name; tasks exist only within
  // a project.
  if (segs.size() <= 2 && segs[0] == "connections")
    return RecordsAnswer(req, "connections", "", segs.size() == 2 ? segs[1] : "");
  if (segs[0] == "tools") {
    if (segs.size() == 1 && req.method == "GET") return Reply::Json(Json{{"data", tools_}});
    if (segs.size() == 2 && req.method == "POST") {
      Json body = Json::parse(req.body, nullptr, false);
      if (body.is_discarded()) return Error(400, "not JSON");
      // The key is recorded but not used to spot repeats: a second POST with the same key counts
      // as a new call. "call" in the reply is the running number, 1 for the first.
      calls_.push_back({segs[1], body, req.get_header_value("Idempotency-Key")});
      return Reply::Json(
          Json{{"data", {{"tool", segs[1]}, {"arguments", body["arguments"]}, {"call", calls_.size()}}}});
    }
  }
  if (segs.size() == 1 && segs[0] == "skills" && req.method == "POST") {
    if (!req.get_header_value("Content-Type").starts_with("multipart/form-data")) return Error(415, "upload a file");
    // The server parses the form itself: what arrives is its "file" part.
    if (!req.has_file("file")) return Error(400, "the form has no file");
    // Only the raw content is kept. No Skill is created, so the returned "skill-<n>" does not show
    // up in the skill list.
    uploads_.push_back(req.get_file_value("file").content);
    return Reply::Json(Json{{"data", {{"id", fmt::format("skill-{}", uploads_.size())}}}}, 201);
  }
  return Error(404, "no such workspace item");
}

Reply FakeCloudWorkspace::SkillsAnswer(const httplib::Request& req, const std::vector<std::string>& segs) {
  // An absent body counts as an empty object, so a plain GET passes the check that follows.
  Json body = req.body.empty() ? Json::object() : Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return Error(400, "not a JSON object");
  const std::string key = req.get_header_value("Idempotency-Key");
  // Logged before the checks below, so writes refused with 404, 409 or 422 appear in SkillWrites
  // too.
  if (req.method != "GET") skill_writes_.push_back({req.method, segs.size() > 1 ? segs[1] : "", key, body});
  if (segs.size() == 1) {
    if (req.method == "GET") {
      const bool deleted = req.get_param_value("include_deleted") == "1";
      const std::string project = req.get_param_value("project_id");
      Json data = Json::array();
      for (const Skill& s : skills_) {
        // The project must match exactly: without a `project_id` parameter the list holds only
        // skills that belong to no project.
        if (s.project_id != project || (!deleted && !s.deleted_at.empty())) continue;
        data.push_back(SkillJson(s, false));
      }
      return Reply::Json(Json{{"data", data}});
    }
    if (req.method != "POST") return Error(405, "method");
    // A repeated key is the same upload: the skill it made comes back.
    if (auto seen = skill_keys_.find(key); !key.empty() && seen != skill_keys_.end()) {
      for (const Skill& s : skills_) {
        // A replay gets the skill's current state with status 200, where the first upload got 201.
        if (s.id == seen->second) return Reply::Json(Json{{"data", SkillJson(s, false)}});
      }
    }
    Skill s;
    if (auto refused = TakeUpload(body, s)) return *refused;
    s.id = fmt::format("cs-{}", ++next_skill_);
    // The slug is set only on creation; an update that renames the skill keeps the old one.
    s.slug = Slug(s.name);
    skills_.push_back(s);
    if (!key.empty()) skill_keys_[key] = s.id;
    return Reply::Json(Json{{"data", SkillJson(s, false)}}, 201);
  }
  if (segs.size() != 2) return Error(404, "no such workspace item");
  auto skill = std::find_if(skills_.begin(), skills_.end(), [&](const Skill& s) { return s.id == segs[1]; });
  if (skill == skills_.end()) return Error(404, "no such skill");
  if (req.method == "GET") return Reply::Json(Json{{"data", SkillJson(*skill, true)}});
  // Comes after the GET, so a deleted skill can still be read but no longer changed; a repeated
  // DELETE gets 404.
  if (!skill->deleted_at.empty()) return Error(404, "no such skill");
  // Must precede the revision check. A PATCH from revision 1 moves the skill to 2; its retry with
  // the same key still names 1 and would get 409 instead of the result.
  if (auto seen = skill_keys_.find(key); !key.empty() && seen != skill_keys_.end() && seen->second == skill->id) {
    return Reply::Json(Json{{"data", SkillJson(*skill, false)}});
  }
  if (!body.contains("revision") || body["revision"] != skill->revision) return Error(409, "stale revision");
  if (req.method == "PATCH") {
    // Works on a copy so that a refused upload leaves the stored skill unchanged.
    Skill next = *skill;
    if (auto refused = TakeUpload(body, next)) return *refused;
    next.revision++;
    *skill = next;
    if (!key.empty()) skill_keys_[key] = skill->id;
    return Reply::Json(Json{{"data", SkillJson(*skill, false)}});
  }
  if (req.method == "DELETE") {
    // The skill stays in the list as a marked entry, which `include_deleted` needs, and its
    // revision goes up as for an update.
    skill->deleted_at = "2026-12-17T00:00:00Z";
    skill->revision++;
    return Reply{204, "application/json", {}, "", {}, {}};
  }
  return Error(405, "method");
}

Json FakeCloudWorkspace::Records(const std::string& kind, const std::string& project) const {
  std::scoped_lock lock(mu_);
  Json out = Json::array();
  // Uses find, not operator[], so that looking never adds an entry; an unknown kind or project
  // gives an empty array.
  auto k = records_.find(kind);
  if (k == records_.end()) return out;
  auto p = k->second.find(project);
  if (p == k->second.end()) return out;
  for (const Json& r : p->second) out.push_back(r);
  return out;
}

Reply FakeCloudWorkspace::RecordsAnswer(const httplib::Request& req, const std::string& kind,
                                        const std::string& project, const std::string& id) {
  // Creates the list on first use. The reference stays valid because the caller holds the lock and
  // map nodes do not move.
  std::vector<Json>& list = records_[kind][project];
  Json body = req.body.empty() ? Json::object() : Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return Error(400, "not a JSON object");
  if (id.empty()) {
    if (req.method == "GET") return Reply::Json(Json{{"data", list}});
    if (req.method != "POST") return Error(405, "method");
    if (!body.contains("name") || !body["name"].is_string() || body["name"].get<std::string>().empty()) {
      return Error(422, "a name is required");
    }
    // Dropped before storing and replying, so neither the record nor the answer carries it.
    body.erase("token");
    // One counter serves all kinds and projects: a connection followed by a task gives "c1" and
    // "t2". An id sent by the client is overwritten.
    body["id"] = fmt::format("{}{}", kind == "tasks" ? "t" : "c", ++next_record_);
    if (!body.contains("enabled")) body["enabled"] = true;
    list.push_back(body);
    return Reply::Json(Json{{"data", body}}, 201);
  }
  auto it = std::find_if(list.begin(), list.end(), [&](const Json& r) { return r.value("id", "") == id; });
  if (it == list.end()) return Error(404, "no such workspace item");
  if (req.method == "GET") return Reply::Json(Json{{"data", *it}});
  if (req.method == "PATCH") {
    for (const auto& [k, v] : body.items()) {
      // The merge is shallow: a nested object is replaced whole, and a null is stored as null
      // instead of removing the key.
      if (k != "id" && k != "token") (*it)[k] = v;
    }
    return Reply::Json(Json{{"data", *it}});
  }
  if (req.method == "DELETE") {
    list.erase(it);
    return Reply{204, "application/json", {}, "", {}, {}};
  }
  return Error(405, "method");
}

Reply FakeCloudWorkspace::Files(const httplib::Request& req, const std::vector<std::string>& segs) {
  auto project = projects_.find(segs[1]);
  if (project == projects_.end()) return Error(404, "no such project");
  std::vector<File>& files = project->second;
  Json body = req.body.empty() ? Json::object() : Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return Error(400, "not a JSON object");
  if (segs.size() == 3) {
    if (req.method == "GET") {
      Json data = Json::array();
      for (const File& f : files) data.push_back(FileJson(f, false));
      return Reply::Json(Json{{"data", data}});
    }
    if (req.method == "POST") {
      if (!body.contains("name") || !body["name"].is_string() || !body.contains("content")) {
        return Error(422, "name and content are required");
      }
      // Ids count across all projects, but a file is found only under the project it was created
      // in.
      File f{fmt::format("f{}", ++next_file_), body["name"], body["content"], 1};
      files.push_back(f);
      return Reply::Json(Json{{"data", FileJson(f, true)}}, 201);
    }
    return Error(405, "method");
  }
  if (segs.size() != 4) return Error(404, "no such workspace item");
  auto file = std::find_if(files.begin(), files.end(), [&](const File& f) { return f.id == segs[3]; });
  if (file == files.end()) return Error(404, "no such file");
  if (req.method == "GET") return Reply::Json(Json{{"data", FileJson(*file, true)}});
  // Unlike for skills, the base revision is optional: without one, the PATCH or DELETE goes
  // through whatever the stored revision is.
  if (body.contains("revision") && body["revision"] != file->revision) return Error(409, "stale revision");
  if (req.method == "PATCH") {
    if (body.contains("name")) file->name = body["name"];
    if (body.contains("content")) file->content = body["content"];
    // Goes up on each accepted PATCH, even one that names neither field.
    ++file->revision;
    return Reply::Json(Json{{"data", FileJson(*file, true)}});
  }
  if (req.method == "DELETE") {
    // The file is gone for good, with no marked entry left as for skills.
    files.erase(file);
    return Reply{204, "application/json", {}, "", {}, {}};
  }
  return Error(405, "method");
}

}  // namespace brevon::testkit
