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
// revision gets 409), the tool catalogue and the tool calls it ran. Every
// request must name the token's own account in "account_id" (403 otherwise).
// Faults (a 204, a redirect, a hang) are scripted on the account service
// with Push and Hold, which also see these paths. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/fake_gateway.h"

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

  void AddProject(std::string id);
  // The catalogue's "data" entries ("name", "description", "parameters").
  void SetTools(nlohmann::json entries);
  // The shared files of a project, in creation order.
  std::vector<File> Files(const std::string& project) const;
  std::vector<ToolCall> ToolCalls() const;
  // The "file" part of every form posted to "skills", as it arrived.
  std::vector<std::string> Uploads() const;

  // The answer to one request below "/app/v1/workspace/" made with a token
  // of `profile` (a "/app/v1/me" profile). Called by the account service.
  Reply Answer(const httplib::Request& req, const nlohmann::json& profile);

 private:
  Reply Files(const httplib::Request& req, const std::vector<std::string>& segs);

  mutable std::mutex mu_;  // guards every field below
  std::map<std::string, std::vector<File>> projects_;
  nlohmann::json tools_ = nlohmann::json::array();
  std::vector<ToolCall> calls_;
  std::vector<std::string> uploads_;
  int next_file_ = 0;
};

}  // namespace brevon::testkit
