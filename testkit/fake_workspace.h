// A fake cloud workspace for tests: the "/app/v1/workspace/" part of the
// account service, mounted on a FakeAccountService (the program reaches both
// at one base URL), so its requests arrive over real HTTP on 127.0.0.1 with
// the service's real bearer tokens.
//
//   testkit::FakeAccountService svc;
//   auto ws = std::make_shared<testkit::FakeCloudWorkspace>();
//   svc.Mount(ws);
//   ws->AddProject("p1");
//   ws->SetTools({{{"name", "lookup"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}});
//
// It keeps real state: projects, shared files with revisions (a stale
// revision gets 409), the tool catalogue and the tool calls it ran, and the
// account's skills (list, read, create and update with an idempotency key,
// delete with the base revision; a stale revision gets 409). Every
// request must name the token's own account in "account_id" (403 otherwise).
// Faults (a 204, a redirect, a hang) are scripted on the account service
// with Push and Hold, which also see these paths; a fault of one workspace
// request alone ("POST skills", "DELETE skills/cs-1") with Fault. Thread-safe.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testkit/fake_gateway.h"

namespace brevon::testkit {

class FakeCloudWorkspace {
 public:
  struct ToolCall {
    std::string name;
    nlohmann::json body;
    std::string idempotency_key;
  };
  struct File {
    std::string id;
    std::string name;
    std::string content;
    int64_t revision = 1;
  };

  // One cloud skill. The list shows every field but body, document and
  // files; a read shows them all.
  struct Skill {
    std::string id;
    std::string slug;
    std::string name;
    std::string description;
    std::string body;
    std::string document;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    bool enabled = true;
    int64_t revision = 1;
    std::string content_hash;
    std::string bundle_hash;
    std::string source;
    std::string project_id;
    std::string deleted_at;
  };
  // A create, update or delete of a skill as it arrived (faulted ones too).
  struct SkillWrite {
    std::string method;
    std::string id;  // empty for a create
    std::string idempotency_key;
    nlohmann::json body;
  };

  void AddProject(std::string id);
  // Puts a skill as given; an empty id becomes "cs-<n>", an empty content
  // hash one made from the document and files. Gives the id.
  std::string PutSkill(Skill s);
  std::optional<Skill> SkillByID(const std::string& id) const;
  std::vector<Skill> Skills() const;
  std::vector<SkillWrite> SkillWrites() const;
  // The next request "<method> <path below the workspace, no query>" gets
  // `reply` instead of its answer; with `carry_out` it is first carried out
  // as usual, as when only the answer is lost.
  void Fault(std::string request, Reply reply, bool carry_out = false);
  // The catalogue's "data" entries ("name", "description", "parameters").
  void SetTools(nlohmann::json entries);
  // The shared files of a project, in creation order.
  std::vector<File> Files(const std::string& project) const;
  std::vector<ToolCall> ToolCalls() const;
  // The "file" part of every form posted to "skills", as it arrived.
  std::vector<std::string> Uploads() const;
  // Connected services and scheduled tasks: records of a project ("" for
  // the account's own connections) kept as posted, with an "id" and
  // "enabled" added; a PATCH merges its keys. Bearer tokens are not kept.
  nlohmann::json Records(const std::string& kind, const std::string& project) const;

  // The answer to one request below "/app/v1/workspace/" made with a token
  // of `profile` (a "/app/v1/me" profile). Called by the account service.
  Reply Answer(const httplib::Request& req, const nlohmann::json& profile);

 private:
  Reply Files(const httplib::Request& req, const std::vector<std::string>& segs);
  Reply SkillsAnswer(const httplib::Request& req, const std::vector<std::string>& segs);
  struct PendingFault {
    std::string request;
    Reply reply;
    bool carry_out;
  };
  Reply RecordsAnswer(const httplib::Request& req, const std::string& kind, const std::string& project,
                      const std::string& id);

  mutable std::mutex mu_;  // guards every field below
  std::map<std::string, std::vector<File>> projects_;
  nlohmann::json tools_ = nlohmann::json::array();
  std::vector<ToolCall> calls_;
  std::vector<std::string> uploads_;
  int next_file_ = 0;
  std::vector<Skill> skills_;
  std::vector<SkillWrite> skill_writes_;
  std::map<std::string, std::string> skill_keys_;  // idempotency key to skill id
  std::deque<PendingFault> faults_;
  int next_skill_ = 0;
  // kind ("connections", "tasks") -> project -> records in creation order
  std::map<std::string, std::map<std::string, std::vector<nlohmann::json>>> records_;
  int next_record_ = 0;
};

}  // namespace brevon::testkit
