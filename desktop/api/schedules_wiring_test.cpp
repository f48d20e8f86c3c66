// The schedules service over the server's live turns: a live chat turn holds
// a due task back, and no chat turn starts while it runs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/api/server.h"
#include "desktop/api/live_services.h"
#include "desktop/turn_routes/live_turns.h"
#include "testkit/api_request.h"
#include "desktop/schedules/service.h"
#include "desktop/turns/scripted_runner.h"
#include "testkit/temp_dir.h"

namespace brevon::api {
namespace {

using namespace std::chrono_literals;

std::vector<turns::Model> ProModel() {
  turns::Model m;
  m.ID = "pro";
  return {m};
}

// A live chat turn holds a due task back; while the task runs, no chat turn
// starts.
TEST(ScheduleWiring, LiveTurnsAndScheduledRunsExcludeEachOther) {
  // The one directory serves twice: as the workspace of both the task and the chats, and as the
  // parent of the schedules folder.
  testkit::TempDir dir{"brevon-schedule-wiring"};
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu. The runner raises running once it is inside the task; the test
  // raises release to let it return.
  bool running = false, release = false;
  auto runner = std::make_shared<turns::testing::ScriptedRunner>(
      [&](const platform::Context&, const turns::TurnRequest&, turns::Events&) {
        std::unique_lock lock(mu);
        running = true;
        cv.notify_all();
        // The wait gives mu up while it blocks, so the test can take the lock to read running and
        // later to set release.
        cv.wait(lock, [&] { return release; });
        return platform::Result<turns::TurnResult>(turns::TurnResult{});
      },
      ProModel());
  // Made here and not by the server, because the scheduler's gate and the server's turn table must
  // be the same object for either side to hold the other back.
  auto live = LiveServices::New(nullptr, {});
  auto server = Server::New(nullptr, runner, live);
  schedules::Needs needs;
  needs.runner = runner;
  needs.turns = &live->ScheduleGate();
  auto service = schedules::Service::Open(dir / "schedules", std::move(needs));
  ASSERT_TRUE(service) << service.error().message();
  server->WithSchedules(*service);
  // Taken once and used for both NextRun and the dispatches, so the task is due each time and only
  // the live chat can explain the first dispatch starting nothing.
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
    // The run goes on in another thread, so the checks below must wait until the runner has really
    // been entered.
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
  // Raising release only lets the script return; the flag falls a little later, when the run has
  // been wound up. The loop polls for that and gives up after 60 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (server->Turns().LocalRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ((*service)->store().Snapshot().runs[0].Status, "completed");
  // The server stops the scheduler when it goes: schedules.lock is free.
  EXPECT_FALSE(schedules::LockSchedules(dir / "schedules"));
  // This drops the last reference, so the destructor stops the scheduler. The test still holds the
  // service itself, which shows that the stop frees the lock and not the service's own end.
  server.reset();
  EXPECT_TRUE(schedules::LockSchedules(dir / "schedules"));
}

}  // namespace
}  // namespace brevon::api
