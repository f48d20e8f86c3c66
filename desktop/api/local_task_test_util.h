// Test helpers for local scheduled tasks: a server with an open task store,
// a clock the test sets, a scripted runner that offers the model "pro", and
// direct calls of the API handler.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/fs/path.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "desktop/routes/checks.h"
#include "desktop/turns/scripted_runner.h"
#include "desktop/api/server.h"
#include "desktop/api/view_test_util.h"
#include "testkit/temp_dir.h"

namespace brevon::api::testing {

// Writes beyond a byte limit fail as they would on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_signal_;
};

inline std::vector<turns::Model> ModelsNamed(std::initializer_list<const char*> ids) {
  std::vector<turns::Model> out;
  for (const char* id : ids) {
    turns::Model m;
    m.ID = id;
    out.push_back(std::move(m));
  }
  return out;
}

inline LocalTask TaskOf(std::string id, std::string account) {
  LocalTask t;
  t.ID = std::move(id);
  t.AccountID = std::move(account);
  return t;
}

inline LocalTaskRun RunOf(std::string id, std::string task_id, std::string status) {
  LocalTaskRun r;
  r.ID = std::move(id);
  r.TaskID = std::move(task_id);
  r.Status = std::move(status);
  return r;
}

// Polls `done` until it holds; fails the test after a generous time so a
// busy machine never makes it fail early.
inline bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class LocalTaskServerTest : public ::testing::Test {
 protected:
  using Script = turns::testing::ScriptedRunner::Script;

  void SetUp() override { Build(nullptr); }
  void TearDown() override { server_.reset(); }

  // A new server over the same folder; the old one is stopped first.
  void Build(Script script, Server::ScheduleTiming timing = {}) {
    if (server_) server_->StopSchedules();
    server_.reset();
    if (!script)
      script = [](const platform::Context&, const turns::TurnRequest&, turns::Events&) {
        return platform::Result<turns::TurnResult>(turns::TurnResult{});
      };
    runner_ = std::make_shared<turns::testing::ScriptedRunner>(
        [this, script](const platform::Context& ctx, const turns::TurnRequest& req, turns::Events& sink) {
          {
            std::scoped_lock lock(mu_);
            requests_.push_back(req);
          }
          return script(ctx, req, sink);
        },
        ModelsNamed({"pro", "worker"}));
    server_ = Server::New(nullptr, runner_);
    server_->WithAccount(account_);
    // The test's folder stands for a folder below the user's home.
    server_->WithHomeFolder(platform::path::Dir(tmp_.path()));
    timing.now = [this] {
      std::scoped_lock lock(mu_);
      return now_;
    };
    server_->WithScheduleTiming(std::move(timing));
    auto opened = server_->WithLocalSchedules(Folder());
    ASSERT_TRUE(opened) << opened.error().message();
    handler_ = server_->Handler();
  }

  std::string Folder() const { return tmp_ / "schedules"; }
  std::string File() const { return Folder() + "/schedules.json"; }
  std::string Key() const { return account_->account.empty() ? "" : account_->id + "|" + account_->account; }
  SysTime Now() {
    std::scoped_lock lock(mu_);
    return now_;
  }
  void SetNow(SysTime t) {
    std::scoped_lock lock(mu_);
    now_ = t;
  }
  std::vector<turns::TurnRequest> Requests() {
    std::scoped_lock lock(mu_);
    return requests_;
  }

  platform::http::RecordingWriter Call(std::string method, std::string target, std::string body = "",
                                       std::vector<std::pair<std::string, std::string>> headers = {},
                                       bool account_header = true) {
    platform::http::RecordingWriter w;
    platform::http::Request r;
    r.method = std::move(method);
    r.raw_path = std::move(target);
    r.host = "app";
    r.body = std::move(body);
    if (account_header && !Key().empty()) r.header.Set(std::string(routes::kAccountHeader), Key());
    for (auto& [k, v] : headers) r.header.Set(k, v);
    handler_(w, r);
    return w;
  }
  static platform::json::Value Body(const platform::http::RecordingWriter& w) {
    auto v = platform::json::Parse(w.body());
    return v ? *v : platform::json::Value();
  }
  static std::string Error(const platform::http::RecordingWriter& w) { return Body(w).value("error", "(none)"); }

  // A body the create route accepts: a daily task on the test's folder,
  // first due an hour from the test's now.
  platform::json::Value TaskBody(std::string name = "Nightly check") {
    return platform::json::Value{{"name", std::move(name)},
                                 {"prompt", "Run the checks"},
                                 {"workspace", tmp_.path()},
                                 {"model", "pro"},
                                 {"frequency", "daily"},
                                 {"timezone", "UTC"},
                                 {"enabled", true},
                                 {"allow_file_writes", false},
                                 {"mcp_tools", platform::json::Value::object()},
                                 {"cloud_project_id", ""},
                                 {"next_run_at", platform::timefmt::FormatRFC3339Nano(Now() + std::chrono::hours(1))}};
  }
  // Creates a task through the route and gives its stored record.
  platform::json::Value Create(platform::json::Value body) {
    auto w = Call("POST", "/api/local-tasks", platform::json::Encode(body));
    EXPECT_EQ(w.status(), 200) << w.body();
    return Body(w)["data"];
  }

  // A task put straight into the store, due at the test's now.
  LocalTask& Due(std::string id, std::string frequency = "daily") {
    LocalSchedules& s = *server_->Schedules();
    std::scoped_lock lock(s.mu);
    LocalTask t;
    t.ID = std::move(id);
    t.Name = "task";
    t.Prompt = "Run the checks";
    t.Workspace = tmp_.path();
    t.Model = "pro";
    t.AccountID = Key();
    t.Frequency = std::move(frequency);
    t.Timezone = "UTC";
    t.NextRun = Now();
    t.Enabled = true;
    t.Revision = 1;
    s.Tasks.push_back(std::move(t));
    return s.Tasks.back();
  }
  // Copies of the store's lists, taken under its lock.
  LocalSchedules::Lists Stored() {
    LocalSchedules& s = *server_->Schedules();
    std::scoped_lock lock(s.mu);
    return s.Snapshot();
  }
  platform::json::Value StoredFile() { return *platform::json::Parse(*platform::fs::ReadFile(File())); }

  testkit::TempDir tmp_{"brevon-local-tasks"};
  std::shared_ptr<SwitchableAccount> account_ = std::make_shared<SwitchableAccount>();
  std::shared_ptr<turns::testing::ScriptedRunner> runner_;
  std::shared_ptr<Server> server_;
  platform::http::Handler handler_;
  std::mutex mu_;  // guards now_ and requests_
  SysTime now_ = *platform::timefmt::ParseRFC3339("2026-06-13T12:00:00Z");
  std::vector<turns::TurnRequest> requests_;
};

}  // namespace brevon::api::testing
