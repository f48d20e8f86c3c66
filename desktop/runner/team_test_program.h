// A desktop program in team mode for API-level tests: the API server with
// the desktop runner, a lane-scripted gateway on loopback, a switchable
// account and a git project in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/accounts/account_test_util.h"
#include "desktop/routes/checks.h"
#include "desktop/api/server.h"
#include "desktop/api/live_services.h"
#include "desktop/runner/runner.h"
#include "engine/history/store.h"
#include "engine/model/llm/http_provider.h"
#include "engine/tools/process_tools_testing.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/process.h"
#include "platform/net/url.h"
#include "team/store.h"
#include "team/test_fixture.h"
#include "testkit/fake_gateway.h"
#include "testkit/loopback_server.h"
#include "testkit/streamed_reply.h"

namespace brevon::runner::teamtest {

namespace fsys = std::filesystem;
namespace json = platform::json;
using testkit::Lane;
using testkit::Reply;
using testkit::ToolCallSpec;

// Who is signed in, switched by the test as the person would.
class SwitchableAccount : public accounts::testing::ProfileOnlyAccount {
 public:
  void SignIn(std::string subject, std::string account) {
    std::scoped_lock lock(mu_);
    subject_ = std::move(subject);
    account_ = std::move(account);
  }
  bool SignedIn() override {
    std::scoped_lock lock(mu_);
    return !account_.empty();
  }
  platform::Result<json::Value> Profile() override {
    std::scoped_lock lock(mu_);
    if (account_.empty()) return platform::Fail("not signed in");
    return json::Value{{"id", subject_}, {"accountId", account_}};
  }
  std::string Key() {
    std::scoped_lock lock(mu_);
    return account_.empty() ? "" : subject_ + "|" + account_;
  }

 private:
  std::mutex mu_;
  std::string subject_, account_;
};

inline Reply TeamCall(std::string id, std::string tool, std::string args, std::string text = "") {
  return Reply::Completion(text, {ToolCallSpec{std::move(id), std::move(tool), std::move(args)}}, nullptr,
                           "tool_calls");
}

// An activity record of a turn's stream: its type and agent.
struct StreamActivity {
  std::string type, agent;
  json::Value data;
};

// The activity events a turn's stream carried, in order.
inline std::vector<StreamActivity> StreamActivities(const std::string& stream) {
  std::vector<StreamActivity> out;
  const std::string marker = "event: activity\ndata: ";
  for (size_t at = stream.find(marker); at != std::string::npos; at = stream.find(marker, at + 1)) {
    const size_t start = at + marker.size();
    auto record = json::Parse(stream.substr(start, stream.find('\n', start) - start));
    if (!record || !record->contains("type")) continue;
    out.push_back({(*record)["type"], record->value("agentId", ""), record->value("data", json::Value())});
  }
  return out;
}

// Their types alone.
inline std::vector<std::string> ActivityTypes(const std::string& stream) {
  std::vector<std::string> out;
  for (StreamActivity& a : StreamActivities(stream)) out.push_back(std::move(a.type));
  return out;
}

inline long CountOf(const std::vector<std::string>& types, std::string_view type) {
  return std::ranges::count(types, type);
}

class TeamModeProgram {
 public:
  TeamModeProgram() {
    fsys::create_directory(workspace_);
    fsys::create_directories(design_);
    fsys::create_directories(mentioned_);
    platform::process::Options init;
    init.argv = {"git", "init", "-q"};
    init.dir = workspace_;
    init.env = platform::process::Environ();
    auto git = platform::process::RunCaptured(platform::Context::Background(), init);
    EXPECT_TRUE(git && git->status.Success());
    gw_.SetModels({{{"id", "house"}, {"context_window", 200000}, {"max_output_tokens", 4096}}});
    auto provider = std::make_shared<llm::HTTPProvider>();
    provider->BaseURL = gw_.base_url();
    provider->Model = "house";
    auto runner = std::make_shared<Runner>();
    runner->Store = std::make_shared<history::Store>(*history::Open(dir_ + "/store"));
    runner->Provider = provider;
    runner->Model = "house";
    runner->MaxSteps = 12;
    runner->VerifyLock = dir_ + "/verify.lock";
    runner_ = runner;
    auto live = api::LiveServices::New(runner->Store.get(),
                                       [account = account_] { return accounts::ActiveAccountKey(account.get()); });
    server_ = api::Server::New(std::const_pointer_cast<history::Store>(runner->Store), runner, live);
    server_->WithAccount(account_);
    runner->TeamScope = api::LiveServices::TeamScope(live);
    http_ = std::make_unique<testkit::LoopbackServer>(server_->Handler());
  }
  // The project's team store, under the installation key the program uses.
  platform::Result<std::shared_ptr<team::Store>> TeamStore() const {
    return team::Store::New(workspace_, team::Store::Options::Keyed(runner_->Store->Root()));
  }
  ~TeamModeProgram() {
    http_.reset();
    runner_->StopTerminals();
  }

  // One team-mode turn of `session`; the whole event stream.
  std::string Turn(const std::string& session, const std::string& prompt) {
    httplib::Client cli("127.0.0.1", http_->port());
    cli.set_read_timeout(120, 0);
    auto res = cli.Post("/api/turns", Headers(),
                        json::Encode(json::Value{
                            {"prompt", prompt}, {"workspace", workspace_}, {"sessionId", session}, {"teamMode", true}}),
                        "application/json");
    EXPECT_TRUE(res) << "no reply";
    return res ? res->body : "";
  }

  // A turn of `session` read as it streams; `execute` runs the approved
  // tasks.
  std::unique_ptr<testkit::StreamedReply> Start(const std::string& session, const std::string& prompt, bool execute) {
    return std::make_unique<testkit::StreamedReply>(http_->port(), "/api/turns",
                                                    json::Encode(json::Value{{"prompt", prompt},
                                                                             {"workspace", workspace_},
                                                                             {"sessionId", session},
                                                                             {"teamMode", true},
                                                                             {"teamExecute", execute}}),
                                                    Headers());
  }

  httplib::Result Get(const std::string& path) {
    httplib::Client cli("127.0.0.1", http_->port());
    return cli.Get(path, Headers());
  }
  httplib::Result Post(const std::string& path, const json::Value& body) {
    httplib::Client cli("127.0.0.1", http_->port());
    return cli.Post(path, Headers(), json::Encode(body), "application/json");
  }

  httplib::Headers Headers() { return {{std::string(routes::kAccountHeader), account_->Key()}}; }

  // The data of a stream's "done" event; null without one.
  static json::Value Done(const std::string& stream) {
    const std::string marker = "event: done\ndata: ";
    const size_t at = stream.find(marker);
    if (at == std::string::npos) return json::Value();
    const size_t from = at + marker.size();
    return json::Parse(stream.substr(from, stream.find('\n', from) - from)).value_or(json::Value());
  }

  // The role and text of each message of a conversation as the window
  // loads it when it is reopened.
  std::vector<std::string> Reopened(const std::string& session) {
    auto res = Get("/api/sessions/" + session + "?workspace=" + platform::url::QueryEscape(workspace_));
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
    std::vector<std::string> out;
    const json::Value body = res ? json::Parse(res->body).value_or(json::Value()) : json::Value();
    if (!body.contains("messages")) return out;
    for (const json::Value& m : body["messages"]) out.push_back(m.value("role", "") + ": " + m.value("text", ""));
    return out;
  }

  tools::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  const std::string workspace_ = dir_ + "/shop";
  const std::string design_ = dir_ + "/designs/look";
  const std::string mentioned_ = dir_ + "/designs/other";
  testkit::FakeGateway gw_;
  std::shared_ptr<SwitchableAccount> account_ = std::make_shared<SwitchableAccount>();
  std::shared_ptr<Runner> runner_;
  std::shared_ptr<api::Server> server_;
  std::unique_ptr<testkit::LoopbackServer> http_;
};

// A signed-in team on the program whose first turn, "Plan the shop.", binds
// it to conversation "run-1"; the test then saves and approves the plan as
// the coordinator would have.
class PlannedTeam {
 public:
  // `app` is the project's app.txt.
  explicit PlannedTeam(std::string_view app) {
    EXPECT_TRUE(platform::fs::WriteFile(p.workspace_ + "/app.txt", app, 0644));
    p.account_->SignIn("user-1", "acct-1");
  }

  // The planning turn: the coordinator answers it with "Planned.", and its
  // later turns with `later`. Opens the team's store.
  void PlanTurn(const std::vector<Reply>& later) {
    std::vector<Reply> steps = {Reply::Completion("Planned.")};
    steps.insert(steps.end(), later.begin(), later.end());
    p.gw_.AddLane(Lane{.name = "coordinator", .offers_tool = "team", .first_user = "Plan the shop", .steps = steps});
    const std::string planned = p.Turn("run-1", "Plan the shop.");
    ASSERT_NE(planned.find("event: done\n"), std::string::npos) << planned;
    auto opened = p.TeamStore();
    ASSERT_TRUE(opened);
    store = *opened;
  }

  // A worker's lane: offered the verify tool, and told apart from the other
  // agents by a text only its prompt holds.
  void WorkerLane(std::string name, std::string first_user, std::vector<Reply> steps) {
    p.gw_.AddLane(Lane{.name = std::move(name),
                       .offers_tool = "verify",
                       .first_user = std::move(first_user),
                       .steps = std::move(steps)});
  }

  // One team-execute turn of conversation "run-1"; the whole event stream.
  std::string ExecuteTurn() {
    httplib::Client cli("127.0.0.1", p.http_->port());
    cli.set_read_timeout(180, 0);
    auto res = cli.Post("/api/turns", p.Headers(),
                        json::Encode(json::Value{{"prompt", "Run the approved tasks."},
                                                 {"workspace", p.workspace_},
                                                 {"sessionId", "run-1"},
                                                 {"teamMode", true},
                                                 {"teamExecute", true}}),
                        "application/json");
    EXPECT_TRUE(res) << "no reply";
    return res ? res->body : "";
  }

  void Save(std::string_view kind, std::string_view id, const char* content) {
    team::testing::MustSave(*store, kind, id, content);
  }
  void Approve(const std::string& gate) { team::testing::MustApprove(*store, gate); }

  TeamModeProgram p;
  std::shared_ptr<team::Store> store;
};

}  // namespace brevon::runner::teamtest
