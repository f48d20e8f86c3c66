// The local task scheduler: a loop that ticks, a tick that starts at most
// one due task, and the unattended run that records its outcome.
#include <algorithm>
#include <atomic>

#include "platform/crypto.h"
#include "platform/log.h"
#include "desktop/api/server.h"

namespace brevon::api {

namespace {

constexpr size_t kMaxRuns = 100;
constexpr size_t kMaxRunText = 1048576;
constexpr std::string_view kNeedsApprovalText =
    "This task needs approval. Review its coding history and continue interactively.";
constexpr std::string_view kRunFailedText =
    "Brevon AI could not complete this local task. Review its coding history before retrying.";

// Nobody watches a scheduled run: nothing is streamed, and a call that needs
// consent stops the run instead of waiting for a person.
class LocalTaskEvents : public turns::Events {
 public:
  explicit LocalTaskEvents(platform::CancelFunc cancel) : cancel_(std::move(cancel)) {}

  platform::Result<turns::ApprovalAnswer> Approval(const platform::Context&, const permission::Request&) override {
    attention_ = true;
    cancel_();
    return platform::Fail(platform::ErrCanceled());
  }

  bool attention() const { return attention_; }

 private:
  std::atomic<bool> attention_{false};
  platform::CancelFunc cancel_;
};

}  // namespace

Server& Server::WithScheduleTiming(ScheduleTiming timing) {
  timing_ = std::move(timing);
  return *this;
}

platform::Status Server::WithLocalSchedules(const std::string& folder) {
  auto opened = LocalSchedules::Open(folder);
  if (!opened) return platform::Fail(opened.error());
  schedules_ = std::move(*opened);
  return platform::Ok();
}

void Server::StartSchedules(const platform::Context& ctx) {
  if (!schedules_) return;
  LocalSchedules& s = *schedules_;
  std::scoped_lock lock(s.mu);
  if (s.closed || s.loop.joinable()) return;
  auto [loop_ctx, cancel] = platform::WithCancel(ctx);
  s.cancel = cancel;
  s.loop = std::jthread([this, loop_ctx = loop_ctx] {
    const auto tick = timing_.tick;
    auto next = platform::Clock::now() + tick;
    // A late wake-up does not make ticks pile up: the next one is due a whole
    // tick after this one.
    while (loop_ctx.WaitUntil(next)) {
      DispatchLocal(loop_ctx, timing_.now());
      next = std::max(next + tick, platform::Clock::now());
    }
  });
}

void Server::StopSchedules() {
  if (!schedules_) return;
  LocalSchedules& s = *schedules_;
  std::optional<platform::fs::FileLock> lock;
  {
    std::scoped_lock guard(s.mu);
    s.closed = true;
    if (s.cancel) s.cancel();
    if (s.run_cancel) s.run_cancel();
    lock = std::exchange(s.lock, std::nullopt);
  }
  // Neither thread is started once `closed` is set, and both need `mu` to
  // finish: join them outside it.
  if (s.loop.joinable()) s.loop.join();
  if (s.run.joinable()) s.run.join();
  if (lock) lock->Unlock();
}

void Server::DispatchLocal(const platform::Context& ctx, SysTime now) {
  const std::string key = CurrentAccount();
  LocalSchedules& s = *schedules_;
  std::scoped_lock lock(s.mu);
  if (s.closed) return;
  turns_.StartLocalIfIdle([&] {
    auto due = std::find_if(s.Tasks.begin(), s.Tasks.end(),
                            [&](const LocalTask& t) { return t.Enabled && t.NextRun <= now && t.AccountID == key; });
    if (due == s.Tasks.end()) return false;
    auto run_id = platform::crypto::NewUUID();
    if (!run_id) return false;
    const LocalTask task = *due;
    LocalTaskRun run;
    run.ID = *run_id;
    run.TaskID = task.ID;
    run.SessionID = "scheduled-" + std::to_string(platform::timefmt::UnixNano(now));
    run.Status = "running";
    run.StartedAt = now;

    auto before = s.Snapshot();
    if (due->Frequency == "once") due->Enabled = false;
    due->NextRun = NextLocal(now, task);
    due->Revision++;
    s.Runs.insert(s.Runs.begin(), run);
    if (s.Runs.size() > kMaxRuns) s.Runs.resize(kMaxRuns);
    if (!s.Save()) {
      // Nothing starts; the task is still due at the next tick.
      s.Restore(std::move(before));
      return false;
    }

    auto [run_ctx, cancel] = platform::WithTimeout(ctx, timing_.run_limit);
    s.run_cancel = cancel;
    // The previous run's thread has recorded its outcome already (the flag
    // was clear); only its last steps can be left to wait for.
    if (s.run.joinable()) s.run.join();
    s.run =
        std::jthread([this, run_ctx = run_ctx, cancel = cancel, task, run] { RunLocal(run_ctx, cancel, task, run); });
    return true;
  });
}

void Server::RunLocal(const platform::Context& ctx, const platform::CancelFunc& cancel, const LocalTask& task,
                      const LocalTaskRun& started) {
  LocalTaskEvents events(cancel);
  platform::Result<turns::TurnResult> result = platform::Fail("the task's tool selection did not pass");
  auto selection = LocalMCPSelection(task.MCPTools);
  if (selection) {
    turns::TurnRequest req;
    req.Scheduled = true;
    req.Auto = true;
    req.ScheduledFileWrites = task.AllowFileWrites;
    req.CloudProjectID = task.CloudProjectID;
    req.CloudAccountID = task.AccountID;
    req.MCPConnectionIDs = selection->ConnectionIDs;
    req.ScheduledMCP = !selection->ConnectionIDs.empty();
    req.ScheduledMCPTools = selection->ToolNames;
    req.Workspace = task.Workspace;
    req.Prompt = task.Prompt;
    req.Model = task.Model;
    req.SessionID = started.SessionID;
    result = run_->Run(ctx, req, events);
    if (!result) platform::Logf("local task {} failed: {}", task.ID, result.error().message());
  }

  LocalSchedules& s = *schedules_;
  {
    std::scoped_lock lock(s.mu);
    auto run = std::find_if(s.Runs.begin(), s.Runs.end(), [&](const LocalTaskRun& r) { return r.ID == started.ID; });
    // A run dropped from the list meanwhile (deleted with its task) has
    // nothing left to record.
    if (run != s.Runs.end()) {
      run->CompletedAt = timing_.now();
      run->Text = result ? result->Text.substr(0, kMaxRunText) : "";
      run->Status = "completed";
      if (events.attention()) {
        run->Status = "needs_attention";
        run->Error = std::string(kNeedsApprovalText);
        for (LocalTask& t : s.Tasks) {
          if (t.ID == run->TaskID) t.Enabled = false;
        }
      } else if (ctx.Done()) {
        run->Status = "cancelled";
      } else if (!result || !result->Error.empty() || result->Pause) {
        run->Status = "failed";
        run->Error = std::string(kRunFailedText);
      }
      // The outcome stays in memory when this fails, and reaches the file
      // with the next save.
      (void)s.Save();
    }
    s.run_cancel = nullptr;
    turns_.SetLocalRunning(false);
  }
  cancel();
}

}  // namespace brevon::api
