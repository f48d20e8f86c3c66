// The schedules service as the server wires it: the live turns hold a due
// task back and are refused while it runs, and a task's connected-service
// tools are checked with the account's cloud workspace.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/accounts/session.h"
#include "desktop/accounts/test_util.h"
#include "desktop/api/server.h"
#include "desktop/api/view_test_util.h"
#include "desktop/routes/checks.h"
#include "desktop/schedules/service.h"
#include "desktop/turns/scripted_runner.h"
#include "platform/fs/path.h"
#include "platform/json/json.h"
#include "testkit/fake_account.h"
#include "testkit/fake_workspace.h"
#include "testkit/temp_dir.h"

namespace brevon::api {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;
namespace http = platform::http;

std::vector<turns::Model> ProModel() {
  turns::Model m;
  m.ID = "pro";
  return {m};
}

// A live chat turn holds a due task back; while the task runs, no chat turn
// starts.
TEST(ScheduleWiring, LiveTurnsAndScheduledRunsExcludeEachOther) {
  testkit::TempDir dir{"brevon-schedule-wiring"};
  std::mutex mu;
  std::condition_variable cv;
  bool running = false, release = false;
  auto runner = std::make_shared<turns::testing::ScriptedRunner>(
      [&](const platform::Context&, const turns::TurnRequest&, turns::Events&) {
        std::unique_lock lock(mu);
        running = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return platform::Result<turns::TurnResult>(turns::TurnResult{});
      },
      ProModel());
  auto server = Server::New(nullptr, runner);
  auto service = schedules::Service::Open(dir / "schedules", server->ScheduleNeeds());
  ASSERT_TRUE(service) << service.error().message();
  server->WithSchedules(*service);
  const schedules::SysTime now = std::chrono::system_clock::now();
  {
    schedules::LocalTask t;
    t.ID = "t1";
    t.Workspace = dir.path();
    t.Model = "pro";
    t.Frequency = "daily";
    t.NextRun = now;
    t.Enabled = true;
    auto tx = (*service)->store().Begin();
    tx.Add(std::move(t));
    ASSERT_TRUE(tx.Commit());
  }

  auto chat = server->Turns().NewTurn(dir.path(), "s1", [] {});
  ASSERT_TRUE(chat);
  (*service)->DispatchLocal(platform::Context::Background(), now);
  EXPECT_FALSE(server->Turns().LocalRunning());
  EXPECT_TRUE((*service)->store().Snapshot().runs.empty());
  server->Turns().FinishTurn(*chat);

  (*service)->DispatchLocal(platform::Context::Background(), now);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running; });
  }
  EXPECT_TRUE(server->Turns().LocalRunning());
  auto refused = server->Turns().NewTurn(dir.path(), "s2", [] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), turn_routes::kLocalTaskRunningText);
  {
    std::scoped_lock lock(mu);
    release = true;
    cv.notify_all();
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (server->Turns().LocalRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ((*service)->store().Snapshot().runs[0].Status, "completed");
  // The server stops the scheduler when it goes: schedules.lock is free.
  EXPECT_FALSE(schedules::LockSchedules(dir / "schedules"));
  server.reset();
  EXPECT_TRUE(schedules::LockSchedules(dir / "schedules"));
}

// A task's connected-service tools are checked with the signed-in account's
// cloud workspace, as the scheduler will run them.
TEST(LocalTaskTools, OnlyToolsTheWorkspaceOffersForScheduledUse) {
  testkit::FakeAccountService svc;
  auto ws = std::make_shared<testkit::FakeCloudWorkspace>();
  svc.Mount(ws);
  ws->AddProject("p1");
  testkit::TempDir dir{"brevon-local-task-tools"};
  auto session = accounts::NewSession(std::make_shared<accounts::FileStore>(dir / "session.json"), svc.base_url());
  ASSERT_TRUE(session->Save(accounts::testing::IssuedTokens(svc, "7", "acct_a")).has_value());
  auto runner = std::make_shared<turns::testing::ScriptedRunner>(
      [](const platform::Context&, const turns::TurnRequest&, turns::Events&) {
        return platform::Result<turns::TurnResult>(turns::TurnResult{});
      },
      ProModel());
  auto server = Server::New(nullptr, runner);
  auto both = accounts::AccountOf(session);
  server->WithAccount(both.account).WithCloud(std::make_shared<cloud::Service>(both));
  schedules::Needs needs = server->ScheduleNeeds();
  needs.home = platform::path::Dir(dir.path());
  auto service = schedules::Service::Open(dir / "schedules", std::move(needs));
  ASSERT_TRUE(service) << service.error().message();
  server->WithSchedules(*service);
  auto handler = server->Handler();

  const std::string conn(26, 'c');
  const std::string lookup = "mcp_" + conn + "_29a1af58c1382740";
  ws->SetTools(nlohmann::json::array({{{"name", lookup}, {"description", "d"}}}));
  auto post = [&](const json::Value& tools) {
    json::Value body{{"name", "Sync"},
                     {"prompt", "Sync the tracker"},
                     {"workspace", dir.path()},
                     {"model", "pro"},
                     {"frequency", "hourly"},
                     {"timezone", "UTC"},
                     {"enabled", true},
                     {"mcp_tools", tools},
                     {"cloud_project_id", "p1"},
                     {"next_run_at", platform::timefmt::FormatRFC3339Nano(std::chrono::system_clock::now() + 1h)}};
    http::RecordingWriter w;
    http::Request r;
    r.method = "POST";
    r.raw_path = "/api/local-tasks";
    r.host = "app";
    r.body = json::Encode(body);
    r.header.Set(std::string(routes::kAccountHeader), "7|acct_a");
    handler(w, r);
    return w;
  };
  auto error = [](const http::RecordingWriter& w) { return json::Parse(w.body())->value("error", ""); };

  auto ok = post(json::Value{{conn, {"lookup"}}});
  ASSERT_EQ(ok.status(), 200) << ok.body();
  EXPECT_EQ((*json::Parse(ok.body()))["data"]["cloud_project_id"], "p1");
  auto asked = svc.Requests("");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().path, "/app/v1/workspace/tools");
  EXPECT_NE(asked.back().query.find("scheduled=1"), std::string::npos) << asked.back().query;
  EXPECT_NE(asked.back().query.find(lookup), std::string::npos) << asked.back().query;

  auto missing = post(json::Value{{conn, {"lookup", "search"}}});
  EXPECT_EQ(missing.status(), 422);
  EXPECT_EQ(error(missing), "choose only available MCP tools enabled for scheduled use");

  svc.Push("/app/v1/workspace/tools", testkit::Reply::Json(nlohmann::json{{"data", "not a list"}}));
  auto odd = post(json::Value{{conn, {"lookup"}}});
  EXPECT_EQ(odd.status(), 422);
  EXPECT_EQ(error(odd), "review the selected MCP connections and scheduled access before saving");
}

}  // namespace
}  // namespace brevon::api
