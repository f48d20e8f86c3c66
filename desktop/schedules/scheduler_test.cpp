/*
 * Drives the scheduler with scripted runners and checks each outcome both in memory and in the
 * stored file. Most tests call DispatchLocal themselves at a time they set, while the run it
 * starts goes on in a thread of its own; they therefore wait for the running flag to clear before
 * they read how it ended. The last test leaves the ticking to the real loop.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "engine/safety/permission/request.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "desktop/schedules/test_util.h"

namespace brevon::schedules {
namespace {

using namespace std::chrono_literals;
namespace json = platform::json;

// Holds a scripted run until the test lets it go.
class Gate {
 public:
  void Open() {
    std::scoped_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until opened or `ctx` ends.
  void Wait(const platform::Context& ctx) {
    // The condition variable knows nothing of the context, so its end has to be turned into a
    // wake-up. The callback takes `mu_` so that the wake-up cannot fall between the check of
    // `ctx.Done()` and the sleep. The registration is made before `mu_` is held, and goes after it
    // is released, because the callback locks it too.
    auto reg = ctx.OnCancel([this] {
      std::scoped_lock lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // The condition also covers a gate opened before the wait began: it stays open, so later waits
    // return at once.
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class LocalSchedulerTest : public testing::LocalTaskServiceTest {
 protected:
  // Returns as soon as the run's thread is launched, not when the run ends. The background context
  // never ends by itself, so a run is cancelled by its limit, an approval, a cancel request or a
  // stop.
  void Tick() { service_->DispatchLocal(platform::Context::Background(), Now()); }
  // RunLocal clears the flag after it has set the outcome, even when saving it failed. Once this
  // is true, the outcome can be read from memory, but the file may still lag behind.
  bool Idle() {
    return testing::Eventually([this] { return !chats_.LocalRunning(); });
  }
  // The run of a task once it has ended.
  LocalTaskRun EndedRun(const std::string& task_id) {
    EXPECT_TRUE(Idle());
    // Runs are kept newest first, so the first match is the task's latest run.
    for (const LocalTaskRun& r : Stored().runs) {
      if (r.TaskID == task_id) return r;
    }
    ADD_FAILURE() << "no run of " << task_id;
    return {};
  }
  // A run of a new task `id` that goes on until its context ends; returns
  // once the runner has it.
  void StartRunUntilCancelled(const std::string& id) {
    // The result is a success without an error: a "cancelled" status can then come from nothing
    // but the ended context, which RunLocal checks before the result.
    Build([](const platform::Context& ctx, const turns::TurnRequest&, turns::Events&) {
      ctx.Wait();
      return platform::Result<turns::TurnResult>(turns::TurnResult{});
    });
    Due(id);
    Tick();
    // Counts on this being the test's first request. A failed ASSERT leaves this helper alone; the
    // calling test goes on.
    ASSERT_TRUE(testing::Eventually([&] { return Requests().size() == 1; }));
  }
  LocalTask Task(const std::string& id) {
    for (const LocalTask& t : Stored().tasks) {
      if (t.ID == id) return t;
    }
    ADD_FAILURE() << "no task " << id;
    return {};
  }
};

TEST_F(LocalSchedulerTest, RunsDueTasksOneAtATimeInStoredOrder) {
  // The runner refers to this local while the service belongs to the fixture and outlives it, so
  // the run must have ended before the test returns.
  Gate gate;
  Build([&](const platform::Context& ctx, const turns::TurnRequest&, turns::Events&) {
    gate.Wait(ctx);
    turns::TurnResult r;
    r.Text = "all checks pass";
    return platform::Result<turns::TurnResult>(r);
  });
  Due("first", "once");
  Due("second", "daily", [](LocalTask& t) {
    t.MCPTools = MCPToolTable{{std::string(26, 'c'), {"lookup"}}};
    t.CloudProjectID = "p1";
  });
  // The test's clock stands still until SetNow, so this is exactly the time the tick passes on,
  // and the one the session id and NextRun are checked against.
  const SysTime started = Now();
  Tick();
  ASSERT_TRUE(testing::Eventually([&] { return Requests().size() == 1; }));
  EXPECT_TRUE(chats_.LocalRunning());
  // The once task is switched off as it starts and keeps its time.
  LocalTask first = Task("first");
  EXPECT_FALSE(first.Enabled);
  EXPECT_EQ(first.NextRun, started);
  EXPECT_EQ(first.Revision, 2);
  auto stored = StoredFile();
  // The run is committed before its thread starts, so the file shows it even while the runner is
  // held at the gate.
  EXPECT_EQ(stored["runs"][0]["status"], "running");
  EXPECT_FALSE(stored["runs"][0].contains("completed_at"));

  // One at a time: a tick during the run starts nothing, and a chat turn
  // is refused.
  Tick();
  EXPECT_FALSE(chats_.StartChat());
  gate.Open();
  LocalTaskRun done = EndedRun("first");
  EXPECT_EQ(done.Status, "completed");
  EXPECT_EQ(done.Text, "all checks pass");
  EXPECT_EQ(done.Error, "");
  EXPECT_EQ(done.SessionID, "scheduled-" + std::to_string(platform::timefmt::UnixNano(started)));
  EXPECT_EQ(done.CompletedAt, Now());
  EXPECT_EQ(Requests().size(), 1u);

  // The second task was due already; the minute gives its run another session id, since that is
  // made from the tick's time alone.
  SetNow(Now() + 1min);
  Tick();
  EXPECT_EQ(EndedRun("second").Status, "completed");
  ASSERT_EQ(Requests().size(), 2u);
  const turns::TurnRequest req = Requests()[1];
  EXPECT_TRUE(req.Scheduled);
  EXPECT_TRUE(req.Auto);
  EXPECT_FALSE(req.ScheduledFileWrites || req.PlanMode || req.FullAuto || req.ApproveForMe || req.TeamMode);
  EXPECT_EQ(req.Workspace, tmp_.path());
  EXPECT_EQ(req.Prompt, "Run the checks");
  EXPECT_EQ(req.Model, "pro");
  EXPECT_EQ(req.SessionID, "scheduled-" + std::to_string(platform::timefmt::UnixNano(Now())));
  EXPECT_EQ(req.CloudProjectID, "p1");
  EXPECT_TRUE(req.ScheduledMCP);
  EXPECT_EQ(req.MCPConnectionIDs, std::vector<std::string>{std::string(26, 'c')});
  EXPECT_EQ(req.ScheduledMCPTools, std::vector<std::string>{"mcp_" + std::string(26, 'c') + "_29a1af58c1382740"});
  EXPECT_TRUE(req.TurnID.empty() && req.Thinking.empty() && !req.Steering);
  // The next time follows from the planned time, not the actual start: due at T and run at T +
  // 1min, the daily task is next due at T + 24h, which is Now() + 24h - 1min.
  EXPECT_EQ(Task("second").NextRun, Now() + 24h - 1min);
  EXPECT_TRUE(Task("second").Enabled);

  // Nothing is due any more.
  Tick();
  // True at once when nothing started; a run started by mistake would be waited out here, before
  // the counts are read.
  EXPECT_TRUE(Idle());
  EXPECT_EQ(Requests().size(), 2u);
  EXPECT_EQ(Stored().runs.size(), 2u);
  EXPECT_EQ(Stored().runs[0].TaskID, "second") << "newest first";
}

TEST_F(LocalSchedulerTest, WaitsForALiveChatTurn) {
  Due("t1");
  ASSERT_TRUE(chats_.StartChat());
  // The gate refuses before the start callback is called, so no run is added and the task stays
  // due for the tick after the chat ends.
  Tick();
  EXPECT_FALSE(chats_.LocalRunning());
  EXPECT_TRUE(Stored().runs.empty());
  chats_.EndChat();
  Tick();
  EXPECT_EQ(EndedRun("t1").Status, "completed");
}

TEST_F(LocalSchedulerTest, OnlyTheCurrentAccountsTasksRun) {
  // A task belongs to the account signed in when it is made, here the empty key. It comes first in
  // stored order, yet the tick for "acct-1" passes over it.
  Due("signed-out");
  SignIn("acct-1");
  Due("mine");
  Tick();
  EXPECT_EQ(EndedRun("mine").Status, "completed");
  EXPECT_TRUE(Task("signed-out").Enabled);
  SetNow(Now() + 1min);
  Tick();
  EXPECT_TRUE(Idle());
  EXPECT_EQ(Stored().runs.size(), 1u) << "another account's task waits";
  SignIn("");
  Tick();
  EXPECT_EQ(EndedRun("signed-out").Status, "completed");
}

TEST_F(LocalSchedulerTest, AnApprovalStopsTheRunAndSwitchesTheTaskOff) {
  bool refused = false, cancelled = false;
  Build([&](const platform::Context& ctx, const turns::TurnRequest&, turns::Events& sink) {
    permission::Request ask;
    auto answer = sink.Approval(ctx, ask);
    refused = !answer;
    // Approval cancels the run before it returns its failure, so the context has already ended
    // here.
    cancelled = ctx.Done();
    turns::TurnResult r;
    r.Stopped = true;
    // With an error and an ended context, this run would also fit "failed" and "cancelled". It
    // becomes "needs_attention" because RunLocal checks for that first.
    r.Error = "agent: approval required";
    return platform::Result<turns::TurnResult>(r);
  });
  Due("t1");
  Tick();
  LocalTaskRun run = EndedRun("t1");
  EXPECT_TRUE(refused);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(run.Status, "needs_attention");
  EXPECT_EQ(run.Error, "This task needs approval. Review its coding history and continue interactively.");
  // Switched off along with the recorded outcome, so that later ticks do not run into the same
  // approval again.
  EXPECT_FALSE(Task("t1").Enabled);
  EXPECT_EQ(StoredFile()["runs"][0]["status"], "needs_attention");
}

TEST_F(LocalSchedulerTest, EndingsAndTheirTexts) {
  const std::string failed = "Brevon AI could not complete this local task. Review its coding history before retrying.";
  struct Case {
    const char* name;
    std::function<platform::Result<turns::TurnResult>()> result;
    std::string status, error;
  };
  const Case cases[] = {
      {"runner error",
       [] { return platform::Result<turns::TurnResult>(platform::Fail("opening the workspace: gone")); }, "failed",
       failed},
      {"result error",
       [] {
         turns::TurnResult r;
         r.Error = "llm: 500";
         return platform::Result<turns::TurnResult>(r);
       },
       "failed", failed},
      {"quota pause",
       [] {
         turns::TurnResult r;
         // A pause leaves Error empty, so it has to count as a failure by itself.
         r.Pause = history::QuotaPause{};
         return platform::Result<turns::TurnResult>(r);
       },
       "failed", failed},
      {"long answer",
       [] {
         turns::TurnResult r;
         // Longer than the limit on a run's text: of 2000000 characters the first 1048576 are
         // kept, and the run still counts as completed.
         r.Text = std::string(2000000, 'x');
         return platform::Result<turns::TurnResult>(r);
       },
       "completed", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build([&](const platform::Context&, const turns::TurnRequest&, turns::Events&) { return c.result(); });
    // Tasks and runs of earlier cases stay stored across Build, so each case takes an id of its
    // own.
    const std::string id = "t" + std::to_string(++n);
    Due(id);
    Tick();
    LocalTaskRun run = EndedRun(id);
    EXPECT_EQ(run.Status, c.status);
    EXPECT_EQ(run.Error, c.error);
    if (c.status == "completed") {
      EXPECT_EQ(run.Text, std::string(1048576, 'x'));
    }
  }
}

TEST_F(LocalSchedulerTest, TheTimeLimitCancelsTheRun) {
  ScheduleTiming timing;
  // The limit runs on real time, not on the test's clock, so the run ends without SetNow.
  timing.run_limit = 1ms;
  Build(
      [](const platform::Context& ctx, const turns::TurnRequest&, turns::Events&) {
        ctx.Wait();
        turns::TurnResult r;
        r.Stopped = true;
        // The error alone would make the run "failed"; the ended context is checked earlier and
        // makes it "cancelled", with no error text. Unlike an approval, this leaves the task
        // enabled.
        r.Error = "context deadline exceeded";
        return platform::Result<turns::TurnResult>(r);
      },
      timing);
  Due("t1");
  Tick();
  LocalTaskRun run = EndedRun("t1");
  EXPECT_EQ(run.Status, "cancelled");
  EXPECT_EQ(run.Error, "");
  EXPECT_TRUE(Task("t1").Enabled);
}

TEST_F(LocalSchedulerTest, CancelFromTheInterfaceEndsTheRun) {
  StartRunUntilCancelled("t1");
  auto w = Call("POST", "/api/local-tasks/t1/cancel");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"ok\":true}\n");
  // Cancelling merely signals the run's context, so the outcome has to be waited for after the
  // reply.
  EXPECT_EQ(EndedRun("t1").Status, "cancelled");
}

TEST_F(LocalSchedulerTest, TheHundredAndFirstRunDropsTheOldest) {
  Due("t1");
  std::vector<LocalTaskRun> old;
  // Listed newest first, "old-99" is the oldest. The new run makes 101, so that one is dropped and
  // the others move down a place: "old-0" to index 1, "old-98" to index 99.
  for (int i = 0; i < 100; ++i) old.push_back(testing::RunOf("old-" + std::to_string(i), "gone", "completed"));
  AddRuns(std::move(old));
  Tick();
  EXPECT_EQ(EndedRun("t1").Status, "completed");
  auto runs = Stored().runs;
  ASSERT_EQ(runs.size(), 100u);
  EXPECT_EQ(runs[0].TaskID, "t1");
  EXPECT_EQ(runs[1].ID, "old-0");
  EXPECT_EQ(runs[99].ID, "old-98");
  EXPECT_EQ(StoredFile()["runs"].size(), 100u);
}

TEST_F(LocalSchedulerTest, AFailedSaveStartsNothing) {
  Due("t1");
  const std::string before = *platform::fs::ReadFile(File());
  {
    // Ten bytes cannot hold the file, so the commit fails inside the tick. The start callback then
    // returns false, and the transaction puts back the task's revision and time and takes out the
    // run.
    testing::FileSizeLimit limit(10);
    Tick();
  }
  EXPECT_FALSE(chats_.LocalRunning());
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(Stored().runs.empty());
  EXPECT_EQ(Task("t1").Revision, 1);
  EXPECT_EQ(*platform::fs::ReadFile(File()), before);
  Tick();
  EXPECT_EQ(EndedRun("t1").Status, "completed") << "still due at the next tick";
}

// A disk too full to save a run's outcome: the outcome stays in memory and
// the first tick with room again writes it whole; a program closed before
// that records, at its next start, the outcome and why it was late, and
// leaves the task enabled, since the program never closed during it.
TEST_F(LocalSchedulerTest, AnOutcomeAFullDiskKeptFromTheFileIsRecordedLater) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "the program starts again first" : "room comes back while it runs");
    const std::string id = restart ? "t2" : "t1";
    // More than the 65536 bytes allowed below, while the file with the run still "running" fits.
    // The limit is set after the tick, so that first save goes through.
    const std::string text(200000, 'r');
    Gate gate;
    Build([&](const platform::Context& ctx, const turns::TurnRequest&, turns::Events&) {
      gate.Wait(ctx);
      turns::TurnResult r;
      r.Text = text;
      return platform::Result<turns::TurnResult>(r);
    });
    Due(id);
    Tick();
    ASSERT_TRUE(testing::Eventually([&] { return Stored().runs.size() == (restart ? 2u : 1u); }));
    {
      // The outcome's text no longer fits; the note's room was taken at the
      // start.
      testing::FileSizeLimit full(64u << 10);
      gate.Open();
      // The running flag is cleared although the save failed; otherwise a full disk would block
      // every later task and chat turn.
      ASSERT_TRUE(Idle());
      EXPECT_EQ(StoredFile()["runs"][0]["status"], "running");
      Tick();  // still full: nothing lost, nothing written
      EXPECT_EQ(StoredFile()["runs"][0]["status"], "running");
      if (restart) {
        // Stopping tries once more to write the outcome, and fails under the same limit. With the
        // service gone, the note is what the next start has to go by.
        service_->StopSchedules();
        service_.reset();
      }
    }
    if (restart) Build(nullptr);
    // Without a restart, this tick writes the outcome still held in memory, text included. After
    // one, the text is lost, because the note does not carry it.
    Tick();
    const json::Value run = StoredFile()["runs"][0];
    EXPECT_EQ(run["task_id"], id);
    EXPECT_EQ(run["status"], "completed");
    EXPECT_TRUE(run.contains("completed_at"));
    EXPECT_TRUE(Task(id).Enabled) << "the program never closed during the task";
    if (restart) {
      const std::string error = run.value("error", "");
      EXPECT_TRUE(error.starts_with("The result of this task could not be saved when it ended (")) << error;
      EXPECT_TRUE(error.ends_with("); it was recorded at the next start, without its text. Review its coding history."))
          << error;
      EXPECT_EQ(error.find("The app closed"), std::string::npos);
    } else {
      EXPECT_EQ(run.value("text", ""), text);
      EXPECT_EQ(run.value("error", ""), "");
    }
    const std::string note = *platform::fs::ReadFile(Folder() + "/schedules.note");
    // Holds for an empty note as well as for one blanked with spaces.
    EXPECT_EQ(note.find_first_not_of(' '), std::string::npos) << "the note is cleared once the file holds the outcome";
  }
}

TEST_F(LocalSchedulerTest, StoppingDuringARunRecordsItCancelledThenReleasesTheLock) {
  StartRunUntilCancelled("t1");
  EXPECT_FALSE(LockSchedules(Folder())) << "held while the server runs";
  service_->StopSchedules();
  // Read without waiting: StopSchedules has joined the run's thread, so the outcome is already
  // written.
  auto file = StoredFile();
  EXPECT_EQ(file["runs"][0]["status"], "cancelled");
  EXPECT_TRUE(file["runs"][0].contains("completed_at"));
  EXPECT_TRUE(LockSchedules(Folder()));
  // Stopped for good: nothing starts any more.
  Due("t2");
  // DispatchLocal returns at the closed flag before it asks the gate, so no thread can add a
  // request after the check below.
  Tick();
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(LocalSchedulerTest, TheLoopTicksOnItsOwn) {
  ScheduleTiming timing;
  timing.tick = 1ms;
  Build(nullptr, timing);
  Due("t1");
  service_->StartSchedules(platform::Context::Background());
  // Waits for the status too, since the run is already listed as "running" when it starts.
  ASSERT_TRUE(testing::Eventually([&] { return !Stored().runs.empty() && Stored().runs[0].Status == "completed"; }));
  service_->StopSchedules();
}

}  // namespace
}  // namespace brevon::schedules
