/*
 * Answers workspace requests from state held in memory. Answer checks that the request names the
 * profile's own account, splits the rest of the path into segments and picks a branch by segment
 * count and method; paths below a project's files go on to the private Files overload. Tests seed
 * and read the same state through the other public methods. One mutex covers it all: each public
 * method takes it, and the private overload runs with it already held.
 */
#include "testing/fake_workspace.h"

#include <algorithm>

#include <fmt/format.h>

namespace brevon::testkit {

using Json = nlohmann::json;

namespace {

Reply Error(int status, std::string_view text) { return Reply::Json(Json{{"error", text}}, status); }

// Empty segments are kept, so "projects/" gives "projects" and "", and an empty path gives one
// empty string. The result therefore has at least one element, which Answer relies on when it
// reads segs[0].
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

}  // namespace

void FakeCloudWorkspace::AddProject(std::string id) {
  std::scoped_lock lock(mu_);
  // operator[] creates an empty file list for a new id and leaves an existing project's files
  // alone.
  projects_[std::move(id)];
}

void FakeCloudWorkspace::SetTools(Json entries) {
  std::scoped_lock lock(mu_);
  tools_ = std::move(entries);
}

std::vector<FakeCloudWorkspace::File> FakeCloudWorkspace::Files(const std::string& project) const {
  std::scoped_lock lock(mu_);
  auto it = projects_.find(project);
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
  // A profile without an account leaves this empty; the request must still carry exactly one
  // account_id, then with an empty value.
  std::string account_id = account != nullptr ? account->value("id", "") : "";
  if (req.get_param_value_count("account_id") != 1 || req.get_param_value("account_id") != account_id) {
    return Error(403, "account_id does not name the token's account");
  }
  // Precondition: the path starts with this prefix, which the account service checks before it
  // calls.
  std::string_view rest = std::string_view(req.path).substr(std::string_view("/app/v1/workspace/").size());
  std::vector<std::string> segs = Split(rest);
  if (segs.size() == 1 && segs[0] == "projects" && req.method == "GET") {
    Json data = Json::array();
    for (const auto& [id, files] : projects_) data.push_back({{"id", id}, {"files", files.size()}});
    return Reply::Json(Json{{"data", data}});
  }
  if (segs.size() >= 3 && segs[0] == "projects" && segs[2] == "files") return Files(req, segs);
  if (segs[0] == "tools") {
    if (segs.size() == 1 && req.method == "GET") return Reply::Json(Json{{"data", tools_}});
    if (segs.size() == 2 && req.method == "POST") {
      Json body = Json::parse(req.body, nullptr, false);
      if (body.is_discarded()) return Error(400, "not JSON");
      // Recorded before the reply is built, so the first call reports "call" as 1. A tool name
      // that isn't in tools_ is accepted too, and a repeated Idempotency-Key adds another entry.
      calls_.push_back({segs[1], body, req.get_header_value("Idempotency-Key")});
      return Reply::Json(Json{{"data", {{"tool", segs[1]}, {"arguments", body["arguments"]}, {"call", calls_.size()}}}});
    }
  }
  if (segs.size() == 1 && segs[0] == "skills" && req.method == "POST") {
    if (!req.get_header_value("Content-Type").starts_with("multipart/form-data")) return Error(415, "upload a file");
    // The server parses the form itself: what arrives is its "file" part.
    if (!req.has_file("file")) return Error(400, "the form has no file");
    uploads_.push_back(req.get_file_value("file").content);
    return Reply::Json(Json{{"data", {{"id", fmt::format("skill-{}", uploads_.size())}}}}, 201);
  }
  return Error(404, "no such workspace item");
}

// Caller holds mu_, which isn't recursive, so this must not lock it or call the public Files.
Reply FakeCloudWorkspace::Files(const httplib::Request& req, const std::vector<std::string>& segs) {
  auto project = projects_.find(segs[1]);
  if (project == projects_.end()) return Error(404, "no such project");
  std::vector<File>& files = project->second;
  // An empty body counts as {}, so a GET or DELETE without one passes the object check.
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
      // The counter is shared by all projects and only grows, so an id isn't reused after a
      // delete: after f1 and f2 comes f3, even if f2 is gone.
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
  // Checked before either change is made, and only when the client sends a revision: with the file
  // at 2, sending 1 gives 409, while leaving it out goes ahead.
  if (body.contains("revision") && body["revision"] != file->revision) return Error(409, "stale revision");
  if (req.method == "PATCH") {
    if (body.contains("name")) file->name = body["name"];
    if (body.contains("content")) file->content = body["content"];
    ++file->revision;
    return Reply::Json(Json{{"data", FileJson(*file, true)}});
  }
  if (req.method == "DELETE") {
    files.erase(file);
    return Reply{204, "application/json", {}, "", {}, {}};
  }
  return Error(405, "method");
}

}  // namespace brevon::testkit
