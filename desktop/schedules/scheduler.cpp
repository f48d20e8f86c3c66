// The local task scheduler: a loop that ticks, a tick that starts at most
// one due task, and the unattended run that records its outcome.
#include <algorithm>
#include <atomic>

#include "platform/crypto.h"
#include "platform/log.h"
#include "desktop/schedules/service.h"

namespace brevon::schedules {

namespace {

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

platform::Result<std::shared_ptr<Service>> Service::Open(const std::string& folder, Needs needs) {
  auto opened = Store::Open(folder);
  if (!opened) return platform::Fail(opened.error());
  return std::shared_ptr<Service>(new Service(std::move(*opened), std::move(needs)));
}

Service::~Service() { StopSchedules(); }

void Service::StartSchedules(const platform::Context& ctx) {
  std::scoped_lock lock(mu_);
  if (closed_ || loop_.joinable()) return;
  auto [loop_ctx, cancel] = platform::WithCancel(ctx);
  cancel_ = cancel;
  loop_ = std::jthread([this, loop_ctx = loop_ctx] {
    const auto tick = needs_.timing.tick;
    auto next = platform::Clock::now() + tick;
    // A late wake-up does not make ticks pile up: the next one is due a whole
    // tick after this one.
    while (loop_ctx.WaitUntil(next)) {
      DispatchLocal(loop_ctx, Now());
      next = std::max(next + tick, platform::Clock::now());
    }
  });
}

void Service::StopSchedules() {
  {
    std::scoped_lock lock(mu_);
    closed_ = true;
    if (cancel_) cancel_();
    if (run_cancel_) run_cancel_();
  }
  // Neither thread is started once `closed_` is set, and both need the
  // locks to finish: join them outside.
  if (loop_.joinable()) loop_.join();
  if (run_.joinable()) run_.join();
  {
    auto tx = store_->Begin();
    (void)tx.CatchUp();
  }
  store_->ReleaseLock();
}

bool Service::CancelRun() {
  std::scoped_lock lock(mu_);
  if (!run_cancel_) return false;
  run_cancel_();
  return true;
}

void Service::DispatchLocal(const platform::Context& ctx, SysTime now) {
  const std::string key = needs_.current_account ? needs_.current_account() : "";
  auto tx = store_->Begin();
  // An outcome a full disk kept from the file is written once there is room.
  (void)tx.CatchUp();
  std::scoped_lock lock(mu_);
  if (closed_ || needs_.turns == nullptr) return;
  needs_.turns->StartLocalIfIdle([&]() REQUIRES(mu_) {
    LocalTask* due = tx.EditFirstDue(now, key);
    if (due == nullptr) return false;
    auto run_id = platform::crypto::NewUUID();
    if (!run_id) return false;
    const LocalTask task = *due;
    LocalTaskRun run;
    run.ID = *run_id;
    run.TaskID = task.ID;
    run.SessionID = "scheduled-" + std::to_string(platform::timefmt::UnixNano(now));
    run.Status = "running";
    run.StartedAt = now;

    if (due->Frequency == "once") due->Enabled = false;
    due->NextRun = NextLocal(now, task);
    due->Revision++;
    tx.AddRun(run);
    // Nothing starts on a failed save; the task is still due at the next
    // tick once the transaction puts it back.
    if (!tx.Commit()) return false;

    auto [run_ctx, cancel] = platform::WithTimeout(ctx, needs_.timing.run_limit);
    run_cancel_ = cancel;
    // The previous run's thread has recorded its outcome already (the flag
    // was clear); only its last steps can be left to wait for.
    if (run_.joinable()) run_.join();
    run_ =
        std::jthread([this, run_ctx = run_ctx, cancel = cancel, task, run] { RunLocal(run_ctx, cancel, task, run); });
    return true;
  });
}

void Service::RunLocal(const platform::Context& ctx, const platform::CancelFunc& cancel, const LocalTask& task,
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
    result = needs_.runner->Run(ctx, req, events);
    if (!result) platform::Logf("local task {} failed: {}", task.ID, result.error().message());
  }

  {
    auto tx = store_->Begin();
    // A run dropped from the list meanwhile (deleted with its task) has
    // nothing left to record.
    if (LocalTaskRun* run = tx.EditRun(started.ID)) {
      run->CompletedAt = Now();
      run->Text = result ? result->Text.substr(0, kMaxRunText) : "";
      run->Status = "completed";
      if (events.attention()) {
        run->Status = "needs_attention";
        run->Error = std::string(kNeedsApprovalText);
        tx.Disable(run->TaskID);
      } else if (ctx.Done()) {
        run->Status = "cancelled";
      } else if (!result || !result->Error.empty() || result->Pause) {
        run->Status = "failed";
        run->Error = std::string(kRunFailedText);
      }
      // The outcome stays in memory when this fails (a full disk), and
      // reaches the file with the next save or tick; a start that finds
      // the run unsaved records it from the note instead of a closing.
      if (auto saved = tx.CommitKeeping(); !saved) {
        platform::Logf("local task {}: its outcome could not be saved yet: {}", task.ID, saved.error().message());
        tx.NoteUnsaved(*run, events.attention(), saved.error());
      }
    }
    std::scoped_lock lock(mu_);
    run_cancel_ = nullptr;
    needs_.turns->SetLocalRunning(false);
  }
  cancel();
}

}  // namespace brevon::schedules
