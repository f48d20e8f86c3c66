// The team runtime of one coordinator turn: the record every team operation
// hangs off, registered in the turn's registry as the tool "team".
//
// The turn runner builds one Runtime per team-mode turn, fills its public
// fields before the agent starts and never changes them afterwards; the
// locks and budget counters start at zero. Several "team" calls of one model
// answer run at once (the tool is read-only for the engine), each possibly
// with child agents on threads of their own, so everything that changes
// after set-up is behind one of the locks below.
//
// Lock order: the store's lock first, progress_mu_ second; progress_mu_ is
// never held while waiting for the store or while an agent runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "engine/agent/agent.h"
#include "engine/agent/guard.h"
#include "engine/conversation/message.h"
#include "engine/model/llm/provider.h"
#include "engine/model/llm/usage.h"
#include "engine/prompt/system.h"
#include "engine/tools/registry.h"
#include "engine/tools/result.h"
#include "engine/tools/tool.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/json.h"
#include "platform/thread_annotations.h"
#include "team/runtime/worker_activity.h"
#include "team/store.h"

namespace brevon::team {

// Handed back by the dispatcher when the user steered while approved work
// ran: the coordinator is asked again with these directions.
struct DirectionReview {
  std::vector<std::string> Directions;
};
inline constexpr std::string_view kDirectionReviewText = "Coordinator review requested for new user direction";
platform::Error DirectionReviewError(std::vector<std::string> directions);

// Handed back when a wave needs the coordinator's judgement; the summary is
// also the error's text.
struct ExecutionReview {
  std::string Summary;
};
platform::Error ExecutionReviewError(std::string summary);

// A stop of approved work whose own words tell the person what to do next
// ("no ready tasks; ..."): `Text` is shown as it is, while the error's
// message may carry details meant for the coordinator.
struct DispatchEnding {
  std::string Text;
};
platform::Error DispatchEndingError(std::string text, std::string details = "");

// What every cut of the team runtime appends.
inline constexpr std::string_view kTruncationMarker = "\n[truncated; retrieve the source for details]";

// The first n bytes and the marker when `text` is longer than n bytes;
// otherwise the text unchanged. Bytes, not characters.
std::string truncate(std::string_view text, size_t n);

// One text block holding the value's compact JSON.
tools::Result jsonResult(const platform::json::Value& v);
tools::Result jsonResult(const platform::json::Ordered& v);

// The "text" blocks of a result joined with "\n".
std::string resultText(const tools::Result& r);

// A contract's or a tool call's field, its key looked up as json::Find does
// (the way the tools read their own arguments). Absent, of another type, or
// `object` not an object: empty; a list keeps only its text items.
std::string textField(const platform::json::Value& object, std::string_view key);
std::vector<std::string> textsField(const platform::json::Value& object, std::string_view key);

// One prepared worker of a wave: the task's own worktree and branch, the
// run record it starts from and the packet it works on.
struct FlexibleJob {
  std::string id;
  // Absolute path of the worker's worktree.
  std::string root;
  std::string branch;
  // The execution's baseline commit.
  std::string baseCommit;
  // The execution's sealed git configuration (its Path, ConfigSeal and
  // SealedConfig): the worker's end puts it back where the worker changed
  // it, and then the run does not pass (Store::restoreGitConfig).
  ExecutionWorkspace gitSeal;
  platform::json::Value task;
  team::Run run;
  platform::json::Value packet;
  // Context key to JSON text, shared by every job of the wave and only read
  // while the workers run.
  std::shared_ptr<const std::map<std::string, std::string>> contextSources;
};

// What a worker gives back: its run always, and an error only for a failure
// before its agent ran (the run is then still "running").
struct FlexibleOutcome {
  team::Run run;
  std::optional<platform::Error> err;
};

// Reads a diagnosis answer: {action, summary, next_steps}, optionally in a
// json code fence. The plan's fields come back even with the error.
std::pair<RecoveryPlan, std::optional<platform::Error>> parseRecovery(std::string_view answer);

class Runtime : public tools::Tool, public std::enable_shared_from_this<Runtime> {
 public:
  using ActivityFunc = std::function<void(const std::string& type, const std::string& agent_id,
                                          const std::string& parent_id, const platform::json::Value& data)>;
  using RegisterFunc = std::function<void(const std::string& agent_id, platform::CancelFunc cancel)>;
  using UsageFunc = std::function<void(const llm::Usage&)>;
  using ToolFunc = std::function<void(const conversation::Block& call, const tools::Result& result)>;
  using Clock = platform::WallClock;
  // A fresh id with the given prefix ("run", "agent", ...); run ids, branch
  // names and agent ids end up in file names, so tests fix them.
  using IDSource = std::function<std::string(std::string_view prefix)>;

  // Hooks, each optional. The parent id of OnActivity is always empty: the
  // turn's root agent. OnTool and OnUsage are only called under the
  // progress lock, one at a time.
  ActivityFunc OnActivity;
  RegisterFunc OnAgentRegister;
  UsageFunc OnUsage;
  std::function<platform::Status()> BeforeDispatch;
  ToolFunc OnTool;
  // A worker's tool call, with the task whose worktree it ran in: what it
  // wrote is not in the project yet. Without it, worker calls go to OnTool.
  using WorkerToolFunc =
      std::function<void(const conversation::Block& call, const tools::Result& result, const std::string& task_id)>;
  WorkerToolFunc OnWorkerTool;

  std::shared_ptr<team::Store> Store;
  std::shared_ptr<llm::Provider> Provider;
  // The turn's full registry, "team" included; weak because the registry
  // holds this runtime as its tool "team".
  std::weak_ptr<tools::Registry> Registry;
  // The turn's human-approval guard; never the coordinator's own guard.
  std::shared_ptr<agent::Guard> Guard;
  // The turn's prompt settings before the coordinator's own changes.
  prompt::Config Assembly;
  // Empty: the model of Assembly.
  std::string WorkerModel;
  int MaxSteps = 0;

  // The system clock and random ids when not set.
  Clock Now;
  IDSource NewID;

  // Runs one worker of a wave on its own thread with a private copy of its
  // run; executeFlexibleJob when not set.
  using JobRunner = std::function<FlexibleOutcome(const platform::Context& ctx, const FlexibleJob& job, team::Run run)>;
  JobRunner RunJob;

  // Budgets per turn.
  static constexpr int kResearchBudget = 6;
  static constexpr int kWorkerBudget = 8;
  static constexpr int kRecoveryBudget = 3;

  tools::Definition Definition() const override;
  // Never an error: every failure is an error result. The team state is
  // published to the client on every way out.
  platform::Result<tools::Result> Execute(const platform::Context& ctx, std::string_view arguments) const override;

  // Runs a shell command through the registry's "bash" tool. An untrusted
  // command asks the guard first (without the permission lock).
  tools::Result executeCommand(const platform::Context& ctx, std::string_view command, bool trusted) const;
  // Runs a check of the approved vocabulary, never asking the guard.
  tools::Result verify(const platform::Context& ctx, std::string_view command) const;

  // Creates the framework skeleton of a scoped plan's foundation task in
  // the project, replacing no file that exists. Never an error: every
  // failure is an error result saying what went wrong.
  tools::Result bootstrap(const platform::Context& ctx, std::string_view version) const;

  // The team tool's "run" of one task in scoped mode: refused when the
  // turn's worker runs are spent, otherwise runScopedTask under the
  // project's lease. An error is a failure of the operation; a task that ran
  // and failed is a result marked as an error.
  platform::Result<tools::Result> runScoped(const platform::Context& ctx, const std::string& task_id) const;
  // One approved task, whole, in the project folder: the Locked callback of
  // runScoped. With no error, `result` holds the run's summary.
  platform::Status runScopedTask(const platform::Context& ctx, State& state, const std::string& task_id,
                                 tools::Result& result) const;

  // Emits the team snapshot when the state changed since the last one this
  // runtime emitted. Gives up silently when the state cannot be read.
  void publishTeamState() const;

  // Takes n from a budget when it allows; false (nothing taken) otherwise.
  // One hold of the progress lock for the check and the addition.
  bool takeResearch(int n) const;
  bool takeWorker() const;
  bool takeRecovery() const;
  // Reports under the progress lock.
  void reportTool(const conversation::Block& call, const tools::Result& result) const;
  void reportWorkerTool(const conversation::Block& call, const tools::Result& result, const std::string& task_id) const;
  void reportUsage(const llm::Usage& usage) const;

  // One worker's live activity: a context that carries the worker's agent
  // id and can be cancelled on its own (registered through
  // OnAgentRegister), and its emitter, which has already sent
  // "agent/start". The caller cancels and finishes exactly once on every
  // way out.
  struct WorkerActivity {
    platform::Context ctx;
    std::shared_ptr<TeamActivity> activity;
    platform::CancelFunc cancel;
  };
  // An empty `model` shows the model of Assembly.
  WorkerActivity startWorkerActivity(const platform::Context& ctx, const std::string& agent_id, const std::string& role,
                                     const std::string& task, const std::string& model) const;
  // One runner check of a worker through verify, shown as the worker's
  // "verify" call with its live output. Not reported through OnTool: the
  // caller records it as a check.
  tools::Result activityCheck(const platform::Context& ctx, const TeamActivity& activity, const std::string& call_id,
                              std::string_view command) const;

  // What sets one child agent of the turn apart from another; childConfig
  // builds the rest the same way for each.
  struct ChildShape {
    // The tools it may call. Its model is offered those that `offered` lets
    // through, every one when `offered` is null.
    std::shared_ptr<tools::Registry> tools = nullptr;
    std::function<bool(std::string_view tool)> offered = nullptr;
    // Its own guard, built over childBaseGuard().
    std::shared_ptr<agent::Guard> guard = nullptr;
    // Runs on WorkerModel when that is set, else on the turn's model.
    bool workerModel = false;
    int maxSteps = 0;
    int maxRetries = 0;
    int64_t maxToolResultBytes = 0;
  };
  // The engine settings of a child agent: the turn's prompt settings with
  // the shape's tools and model, its first message marked as the runner's,
  // and no hooks.
  agent::Config childConfig(const ChildShape& shape) const;
  // The guard every child's own guard hands its open questions to.
  std::shared_ptr<agent::Guard> childBaseGuard() const;

  // Builds and runs one child agent, "research" or "worker" (child.h), on
  // `text`; `task` is a worker's task contract and null for research. One
  // text block; every failure is an error result. A worker reports its live
  // activity to the TeamObserver of `ctx` when it carries one.
  tools::Result child(const platform::Context& ctx, std::string_view role, std::string_view text,
                      const platform::json::Value& task) const;

  std::chrono::system_clock::time_point now() const;
  std::string newID(std::string_view prefix) const;

  // Runs one to three ready tasks as workers in worktrees of their own and
  // merges each passed branch into the integration worktree, in the order
  // the workers finish. An error means the workers did not start, or the
  // results could not be stored; a worker's own failure is a row of the
  // result, which is then marked as an error. Never returns while a worker
  // still runs.
  platform::Result<tools::Result> runFlexibleWave(const platform::Context& ctx,
                                                  const std::vector<std::string>& ids) const;
  // One flexible worker: an agent in the job's worktree with the shell, the
  // verify tool and the job's packet; its report and recorded checks decide
  // the run, which is committed at the end. The run comes back always; the
  // error only for a failure before the agent ran (the run still
  // "running"). The worker's activity starts and ends here.
  FlexibleOutcome executeFlexibleJob(const platform::Context& ctx, const FlexibleJob& job, team::Run run) const;

  // The team tool's "repair": re-arms implementation task `id` on the branch
  // of the failed QA task `qa_id`, so that the repair worker keeps QA's new
  // regression tests and reads its findings, then runs it as a wave of one.
  // An error is a refusal or a failure before the wave ran.
  platform::Result<tools::Result> repairFromQA(const platform::Context& ctx, const std::string& id,
                                               const std::string& qa_id) const;

  // Before a wave: when task `id` stopped at its step limit, a read-only
  // diagnosis (at most three per turn) decides on the locked state whether
  // it may continue from its preserved branch; a stored "continue" plan is
  // only confirmed. No error: nothing to diagnose, or the task may go on.
  platform::Status recoverBudgetTask(const platform::Context& ctx, State& state, const std::string& id) const;

  // What RunApproved leaves: the summary lines joined, the tasks it
  // dispatched (the failing dispatch included) and why it stopped, if it
  // stopped for anything but the end of the work or of the batch.
  struct Dispatched {
    std::string summary;
    int count = 0;
    std::optional<platform::Error> err;
  };
  // Runs the approved plan's ready tasks, at most eight per call: waves of
  // one to three in flexible mode, one at a time otherwise. Stops at the
  // first thing that needs a decision and hands it back as the error: a
  // DirectionReview (from BeforeDispatch), an ExecutionReview, a quota
  // ServiceError, an exhausted budget, a failed task. When every task has
  // passed, saves the release artifact "verified-delivery" for the person's
  // release approval.
  Dispatched RunApproved(const platform::Context& ctx) const;

 private:
  friend class RuntimeGuard;

  tools::Result dispatch(const platform::Context& ctx, std::string_view arguments) const;
  tools::Result status() const;
  tools::Result runTask(const platform::Context& ctx, const std::string& id) const;
  tools::Result environment(const platform::Context& ctx) const;
  tools::Result artifact(const std::string& kind, const std::string& id) const;
  tools::Result save(const std::string& kind, const std::string& id, const platform::json::Value& content) const;
  tools::Result reference(const std::string& id, const std::string& path) const;
  tools::Result attachReference(const std::string& path) const;
  tools::Result research(const platform::Context& ctx, const std::vector<std::string>& jobs) const;
  void emit(const std::string& type, const platform::json::Value& data) const;
  // The worker budget as a wave reads and spends it, each one hold of the
  // progress lock.
  int workersUsed() const;
  void addWorkers(int n) const;
  std::optional<platform::Error> runWorker(const platform::Context& ctx, const TeamActivity& activity,
                                           const FlexibleJob& job, team::Run& run) const;
  platform::Status waveBody(const platform::Context& ctx, State& state, const std::vector<std::string>& ids,
                            tools::Result& answer) const;

  mutable std::mutex activity_state_mu_;
  mutable std::string activity_signature_ GUARDED_BY(activity_state_mu_);
  mutable std::mutex permission_mu_;  // one child agent at a time asks Guard
  mutable std::mutex progress_mu_;    // also serialises OnTool, OnWorkerTool and OnUsage
  mutable int recovery_used_ GUARDED_BY(progress_mu_) = 0;
  mutable int research_used_ GUARDED_BY(progress_mu_) = 0;
  mutable int workers_used_ GUARDED_BY(progress_mu_) = 0;
};

// The base guard of every child agent of the turn: passes each question to
// the runtime's Guard while holding its permission lock, so that at most
// one child waits for the person at a time. Allows when there is no Guard.
class RuntimeGuard : public agent::Guard {
 public:
  explicit RuntimeGuard(std::shared_ptr<const Runtime> runtime) : runtime_(std::move(runtime)) {}
  platform::Result<agent::Verdict> Permit(const platform::Context& ctx, std::string_view tool,
                                          std::string_view arguments, bool read_only,
                                          const audit::Transcript& transcript) override;

 private:
  std::shared_ptr<const Runtime> runtime_;
};

// The coordinator's guard: the planner changes the project only through the
// team tool, fetches at most six pages per turn, attaches only a folder the
// person named in chat, and in plan mode starts nothing and saves nothing.
class PlannerGuard : public agent::Guard {
 public:
  // `base` may be null (allow). `plan_mode` tells whether plan mode is on
  // now (it can be switched while the turn runs); null: never.
  PlannerGuard(std::shared_ptr<agent::Guard> base, std::function<bool()> plan_mode)
      : base_(std::move(base)), plan_mode_(std::move(plan_mode)) {}
  platform::Result<agent::Verdict> Permit(const platform::Context& ctx, std::string_view tool,
                                          std::string_view arguments, bool read_only,
                                          const audit::Transcript& transcript) override;
  int Fetches() const;

 private:
  std::shared_ptr<agent::Guard> base_;
  std::function<bool()> plan_mode_;
  mutable std::mutex mu_;  // guards fetches_
  int fetches_ = 0;
};

// The refusal texts of the planner guard.
inline constexpr std::string_view kInvalidToolArguments = "invalid tool arguments";
inline constexpr std::string_view kUnnamedReference =
    "Use only an exact folder path supplied by the user in chat. Ask which design to use if no path was provided";
inline constexpr std::string_view kPlannerFetchBudget =
    "Documentation budget reached (6 fetches per turn). Use evidence or record unknowns";
inline constexpr std::string_view kPlannerMutation =
    "Zedavuvoro planning uses team save/research/run; direct application mutation, process execution and "
    "unscoped delegation are disabled";
inline constexpr std::string_view kPlanModeHolds =
    "plan mode is on: this team action would change the project or start agents; switch plan mode off to go on";

}  // namespace brevon::team
