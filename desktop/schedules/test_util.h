// Test helpers for local scheduled tasks: a service over an open task store,
// a clock the test sets, a scripted runner that offers the model "pro", chat
// turns the test starts and ends, and direct calls of the routes.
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

#include "desktop/routes/checks.h"
#include "desktop/schedules/routes.h"
#include "desktop/schedules/service.h"
#include "desktop/turns/scripted_runner.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "platform/thread_annotations.h"
#include "testkit/temp_dir.h"

namespace brevon::schedules::testing {

// The chat turns as the scheduler sees them: a count of live ones and the
// flag of a running task, under one lock, with the refusal a chat turn
// meets while a task runs.
class ChatTurns : public TurnGate {
 public:
  bool StartLocalIfIdle(const std::function<bool()>& start) override {
    std::scoped_lock lock(mu_);
    if (live_ > 0 || running_) return false;
    if (!start()) return false;
    running_ = true;
    return true;
  }
  void SetLocalRunning(bool running) override {
    std::scoped_lock lock(mu_);
    running_ = running;
  }
  bool LocalRunning() {
    std::scoped_lock lock(mu_);
    return running_;
  }
  // A chat turn starts unless a task runs.
  bool StartChat() {
    std::scoped_lock lock(mu_);
    if (running_) return false;
    live_++;
    return true;
  }
  void EndChat() {
    std::scoped_lock lock(mu_);
    live_--;
  }

 private:
  std::mutex mu_;
  int live_ GUARDED_BY(mu_) = 0;
  bool running_ GUARDED_BY(mu_) = false;
};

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

class LocalTaskServiceTest : public ::testing::Test {
 protected:
  using Script = turns::testing::ScriptedRunner::Script;

  void SetUp() override { Build(nullptr); }
  void TearDown() override { service_.reset(); }

  // A new service over the same folder; the old one is stopped first.
  void Build(Script script, ScheduleTiming timing = {}) {
    if (service_) service_->StopSchedules();
    service_.reset();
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
    Needs needs;
    needs.runner = runner_;
    needs.turns = &chats_;
    needs.current_account = [this] { return Key(); };
    // The test's folder stands for a folder below the user's home.
    needs.home = platform::path::Dir(tmp_.path());
    timing.now = [this] {
      std::scoped_lock lock(mu_);
      return now_;
    };
    needs.timing = std::move(timing);
    auto opened = Service::Open(Folder(), std::move(needs));
    ASSERT_TRUE(opened) << opened.error().message();
    service_ = *opened;
    platform::http::ServeMux mux;
    ASSERT_TRUE(RegisterScheduleRoutes(mux, service_.get(), [this] { return Key(); }));
    handler_ = mux.AsHandler();
  }

  std::string Folder() const { return tmp_ / "schedules"; }
  std::string File() const { return Folder() + "/schedules.json"; }
  // Signed in as "user-1|<account>" when `account` is not empty.
  void SignIn(std::string account) {
    std::scoped_lock lock(mu_);
    account_ = std::move(account);
  }
  std::string Key() {
    std::scoped_lock lock(mu_);
    return account_.empty() ? "" : "user-1|" + account_;
  }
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
  void Due(std::string id, std::string frequency = "daily", const std::function<void(LocalTask&)>& change = {}) {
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
    if (change) change(t);
    auto tx = service_->store().Begin();
    tx.Add(std::move(t));
    ASSERT_TRUE(tx.Commit());
  }
  // Puts runs straight into the store, the first of them newest.
  void AddRuns(std::vector<LocalTaskRun> runs) {
    auto tx = service_->store().Begin();
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) tx.AddRun(std::move(*it));
    ASSERT_TRUE(tx.Commit());
  }
  // Copies of the store's lists, taken under its lock.
  Lists Stored() { return service_->store().Snapshot(); }
  platform::json::Value StoredFile() { return *platform::json::Parse(*platform::fs::ReadFile(File())); }

  testkit::TempDir tmp_{"brevon-local-tasks"};
  ChatTurns chats_;
  std::shared_ptr<turns::testing::ScriptedRunner> runner_;
  std::shared_ptr<Service> service_;
  platform::http::Handler handler_;
  std::mutex mu_;  // guards now_, requests_ and account_
  std::string account_;
  SysTime now_ = *platform::timefmt::ParseRFC3339("2026-06-13T12:00:00Z");
  std::vector<turns::TurnRequest> requests_;
};

}  // namespace brevon::schedules::testing
