// A flexible worker's run: the agent in its own worktree, the outcome that
// its report and the runner's recorded checks decide, and the commit that
// keeps its work whatever the outcome.
//
// The worker runs on a thread of the wave; this file never touches the
// stored state, only the worker's private copy of its run. The agent's
// hooks and the verify tool's record callback may come from the engine's
// call threads, so the run is changed under one lock while the agent runs.
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "engine/agent/agent.h"
#include "engine/conversation/event.h"
#include "engine/conversation/log.h"
#include "engine/model/llm/service_error.h"
#include "engine/safety/audit/approval.h"
#include "engine/tools/bash.h"
#include "engine/tools/bound.h"
#include "engine/tools/file_tools.h"
#include "engine/webfetch/tool.h"
#include "platform/json/json.h"
#include "platform/text/utf8.h"
#include "team/runtime/child.h"
#include "team/runtime/context.h"
#include "team/runtime/flexible_guard.h"
#include "team/runtime/qa.h"
#include "team/runtime/runtime.h"
#include "team/runtime/verify_tool.h"
#include "team/runtime/worker_run.h"
#include "team/snapshot.h"
#include "team/workspace.h"

namespace brevon::team {

namespace json = platform::json;

namespace {

// Caps the worker's report. Notes put before or after the report later on are not counted in it.
constexpr size_t kWorkerOutputBytes = 48000;
constexpr size_t kActionTargetBytes = 1024;
constexpr long long kActionHead = 2400;
constexpr long long kActionTail = 1200;
// Enough for the hand-off text of a worker that ran out of steps; older actions are dropped as new
// ones arrive.
constexpr size_t kRecentActions = 4;
constexpr int64_t kWorkerToolResultBytes = 16000;
constexpr int kWorkerRetries = 2;
constexpr auto kWorkerShellTimeout = std::chrono::seconds(60);
// The end-of-run commit runs under a context of its own, so that a stopped
// worker's work is still kept (and its run says "interrupted", not
// "failed"), but it cannot hold the wave for ever.
constexpr auto kWorkerCheckpointTimeout = std::chrono::minutes(2);

// The JSON shape asked for at the end is what reportOutcome and CompletedReport judge the run by,
// so the prompt and those readers have to change together.
constexpr std::string_view kWorkerInstructions =
    "You are a flexible team worker. Deliver the supplied outcomes in this isolated git working branch. Inspect the "
    "real repository and the project's own instructions first. You choose the files, the implementation, the "
    "dependency installation and the shell commands; the read, write and check paths listed in the task are "
    "suggestions, not an allow-list. Use the approved stack and decisions; where prose conflicts, the approved "
    "specification wins. When a partial project blocks an in-place generator, scaffold with the official tool in a "
    "staging folder and keep the useful existing work. You may investigate and repair test failures within the "
    "task. After repairs, run verify with final set to true for the comprehensive acceptance, chaining the required "
    "commands with && so that any failure is reported. Never publish, deploy, change workflow metadata or touch "
    "other projects. Use verify for real outcome checks; the runner records their output. Keep test logs and "
    "reports in the system temporary folder or .cache so that they do not change the delivered source. When the "
    "project uses .env, create it with cp -n from .env.example instead of overwriting it, and never print its "
    "contents. Finish only with the JSON completion report "
    "{\"outcome\":\"completed\" or \"blocked\",\"summary\":\"...\",\"blockers\":[]}. A completed report without a "
    "recorded passing verification counts as blocked.";

// Placed before the worker instructions for a QA run, hence the blank line at its end. The ban on
// changing source is also checked after the run, with qaSourceChanges.
constexpr std::string_view kQAInstructions =
    "You are independent QA. Verify the supplied outcomes independently. Use team_context with the keys of "
    "context_index for detailed earlier reports and checks. The change summary is a bounded aid to navigation, not "
    "evidence: inspect the real diff and source, and look for regressions, missing behaviour, weakened tests and "
    "contradictory evidence. Run your own checks with verify rather than trust implementation reports. You may add "
    "new regression tests but must not change application source or existing tests. Report observed defects with "
    "failing verify evidence so that repair can be dispatched. Finish only with the JSON report, and report "
    "concrete gaps, not assumed success.\n\n";

// Starts with a space because it is appended directly to the last sentence of the instructions.
std::string BudgetSentence(int limit) {
  return fmt::format(
      " You have {} model steps; reserve the final steps for verification and a hand-off. A fresh worktree has no "
      "installed dependencies: install them from the project's manifests before testing. Verification output is "
      "already bounded, so run checks unpiped and without head (which can interrupt a test), and run any failed "
      "check again after repairs.",
      limit);
}

// The number three is tied to the step at which OnStep adds this note: with a limit of 12 it goes
// in at step 10, leaving steps 10, 11 and 12. Change both together.
constexpr std::string_view kBudgetNotice =
    "Three model calls remain. Run the final verification now and return your JSON report. If work remains, report "
    "the concrete remaining work and blockers so that a retry can continue from this branch.";

// The search goes on after the inserted text, so a replacement that contains the searched text
// cannot loop. An empty search text would match at every position without end, so it returns at
// once.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The snapshots before and after the run both come from here with the same qa value. Filtering
// just one of them would make the dropped files look like changes.
platform::Result<SourceSnapshot> WorkerSnapshot(const std::string& root, bool qa) {
  // Its own context: the snapshot after a stopped run is still taken.
  auto snap = workerSourceFiles(platform::Context::Background(), root);
  if (snap && qa) dropRuntimeFiles(*snap);
  return snap;
}

}  // namespace

// Condenses one tool call for the hand-off text. The worktree's path is replaced by "." in both
// target and output, which keeps them short and readable outside that worktree.
WorkerAction captureWorkerAction(const std::string& root, const conversation::Block& call,
                                 const tools::Result& result) {
  std::string target;
  // Arguments that do not parse, or are not an object, leave the target empty. A non-empty command
  // wins over a path.
  if (auto args = json::Parse(call.Arguments); args && args->is_object()) {
    auto command = args->find("command");
    auto path = args->find("path");
    if (command != args->end() && command->is_string() && !command->get<std::string>().empty()) {
      target = command->get<std::string>();
    } else if (path != args->end() && path->is_string()) {
      target = path->get<std::string>();
    }
  }
  // Must come before the prefix test: with root /w/a, "cd /w/a && npm test" becomes "cd . && npm
  // test" and then "npm test".
  ReplaceAll(target, root, ".");
  if (target.starts_with("cd . && ")) target.erase(0, std::string_view("cd . && ").size());
  std::string output = resultText(result);
  ReplaceAll(output, root, ".");
  // The limits apply after the path is replaced; cutting first could leave half a root path that
  // no longer matches.
  return WorkerAction{.Tool = call.Name,
                      .Target = truncate(target, kActionTargetBytes),
                      .Output = tools::BoundText(output, kActionHead, kActionTail).Text,
                      .Failed = result.IsError};
}

// Builds the output of a run stopped by its step limit, so that the coordinator sees where the
// work is and what last went wrong.
std::string budgetHandoff(const Run& run) {
  std::string text = fmt::format(
      "Worker reached its {}-step budget. Work is checkpointed on {} for coordinator "
      "diagnosis.",
      run.StepLimit, run.Branch);
  const WorkerAction* pick = nullptr;
  std::string_view label = "Latest failure: ";
  // Goes from newest to oldest, so the latest failure is chosen even when later actions succeeded.
  for (auto it = run.RecentActions.rbegin(); it != run.RecentActions.rend(); ++it) {
    if (it->Failed) {
      pick = &*it;
      break;
    }
  }
  // Without a failure among the kept actions, the newest one is shown under another label. With no
  // actions at all, the first sentence stands alone.
  if (pick == nullptr && !run.RecentActions.empty()) {
    pick = &run.RecentActions.back();
    label = "Latest action: ";
  }
  if (pick != nullptr) text += fmt::format("\n{}{} {}\n{}", label, pick->Tool, pick->Target, pick->Output);
  return text;
}

// Takes the run by value and gives it back in the outcome, so the caller's copy does not change
// while the worker runs. An error in the outcome means the run could not be set up; a run that
// merely failed says so in its status.
FlexibleOutcome Runtime::executeFlexibleJob(const platform::Context& ctx, const FlexibleJob& job, Run run) const {
  const auto started = std::chrono::steady_clock::now();
  const WorkerActivity worker =
      startWorkerActivity(ctx, run.AgentID, textField(job.task, "role"), textField(job.task, "summary"), WorkerModel);
  std::optional<platform::Error> err = runWorker(worker.ctx, *worker.activity, job, run);
  run.DurationMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Has to be read before worker.cancel() below, which would make every worker look stopped.
  const bool stopped = worker.ctx.Err().has_value();
  // A cancelled context shows as "stopped" even when the run itself passed, so the live picture
  // can differ from the stored status.
  worker.activity->finish(stopped ? "stopped" : teamStatusForActivity(err ? std::string(kRunFailed) : run.Status),
                          err ? err->message() : run.Output);
  worker.cancel();
  return FlexibleOutcome{.run = std::move(run), .err = std::move(err)};
}

// Prepares tools and agent, runs the agent, judges the result from its report, checks and file
// changes, then commits. Early returns with an error happen only during preparation, before the
// model is called.
std::optional<platform::Error> Runtime::runWorker(const platform::Context& ctx, const TeamActivity& activity,
                                                  const FlexibleJob& job, Run& run) const {
  const std::string role = textField(job.task, "role");
  const bool qa = role == "qa";
  // The usage hook adds to this record without testing for it, so it must exist before the agent
  // starts.
  run.Usage = RunUsage{};
  const int64_t attempts = run.Attempts;
  if (!Store) return platform::Error("the team store is not open");

  auto ws = tools::NewWorkspace(job.root);
  if (!ws) return ws.error();
  // The state to compare with after the run: changed files, files turned into links and QA's
  // source changes are all measured against it.
  auto before = WorkerSnapshot(job.root, qa);
  if (!before) return before.error();

  // Guards the run while the agent runs: hooks and the verify tool's
  // record callback may come from the engine's call threads.
  std::mutex mu;
  // One shell serves both the bash tool and the verify tool, so checks run in the same setting as
  // the worker's own commands.
  auto bash = workerShell(*ws, job.root, kWorkerShellTimeout);
  auto record = [&](const std::string& command, const tools::Result& r, bool final) -> platform::Status {
    std::scoped_lock lock(mu);
    return recordWorkerCheck(*Store, job.id, attempts, run, command, r, final);
  };
  auto registry = tools::NewRegistry();
  // A job without context sources gets an empty set, so the context tool is registered for each
  // worker.
  for (std::shared_ptr<tools::Tool> tool : std::initializer_list<std::shared_ptr<tools::Tool>>{
           tools::NewReadTool(*ws), tools::NewGlobTool(*ws), tools::NewGrepTool(*ws), bash,
           std::make_shared<webfetch::WebFetchTool>(), tools::NewWriteTool(*ws), tools::NewEditTool(*ws),
           std::make_shared<VerificationTool>(bash, record),
           std::make_shared<CachedContextTool>(job.contextSources ? job.contextSources
                                                                  : std::make_shared<const ContextSources>())}) {
    if (auto st = registry->Register(std::move(tool)); !st) return st.error();
  }

  auto packet = encodePacket(job.packet);
  if (!packet) return packet.error();

  const int limit = workerStepLimit(MaxSteps);
  run.StepLimit = limit;
  // Only a QA guard receives the starting snapshot; other workers get none.
  agent::Config cfg =
      childConfig({.tools = registry,
                   .guard = std::make_shared<FlexibleGuard>(
                       job.root, qa, qa ? std::optional<SourceSnapshot>(*before) : std::nullopt, childBaseGuard()),
                   .workerModel = true,
                   .maxSteps = limit,
                   .maxRetries = kWorkerRetries,
                   .maxToolResultBytes = kWorkerToolResultBytes});
  // The format repair keeps the worker's model and prompt.
  const prompt::Config assembly = cfg.Assembly;
  auto log = std::make_shared<conversation::Log>();
  // Replaces the hooks in cfg, so it must come before the assignments below, which in turn replace
  // some of its own. That is why those hooks call the emitter themselves.
  activity.attach(cfg, limit);
  // This hook and the ones below hold references to locals, so they may be called only while this
  // function is running.
  cfg.OnStep = [&](int step) {
    {
      std::scoped_lock lock(mu);
      run.StepsUsed = step;
    }
    activity.step(step, limit);
    // Below a limit of 4 the notice would arrive at the very first step or not at all, so it is
    // left out.
    if (limit >= 4 && step == limit - 2) appendRunnerNote(*log, kBudgetNotice);
  };
  // The emitter and the tool report are called outside the lock, which covers just the change to
  // the run.
  cfg.OnToolResult = [&](const conversation::Block& call, const tools::Result& r) {
    activity.result(call, r);
    {
      std::scoped_lock lock(mu);
      run.RecentActions.push_back(captureWorkerAction(job.root, call, r));
      if (run.RecentActions.size() > kRecentActions) run.RecentActions.erase(run.RecentActions.begin());
    }
    reportWorkerTool(call, r, job.id);
  };
  // Named because the report repair below uses it too, so the tokens of that extra call count
  // towards the same run.
  auto on_usage = [&](const llm::Usage& u) {
    activity.usage(u);
    {
      std::scoped_lock lock(mu);
      run.Usage->Add(u);
    }
    reportUsage(u);
  };
  cfg.OnUsage = on_usage;

  auto made = agent::Agent::New(log, std::move(cfg));
  if (!made) return made.error();
  std::string prompt(qa ? std::string(kQAInstructions) + std::string(kWorkerInstructions)
                        : std::string(kWorkerInstructions));
  prompt += BudgetSentence(limit);
  prompt += "\n\n";
  prompt += *packet;
  agent::RunOutcome outcome = (*made)->Run(ctx, prompt);
  // Refers into outcome, which therefore has to stay alive and unmoved until the end of the
  // function.
  const std::optional<platform::Error>& agent_err = outcome.Err;
  std::string report = outcome.Result.Text;
  // A repair is tried only when the agent ended normally, asks for no approval and left a report
  // without a readable outcome.
  if (!agent_err && !outcome.Result.Approval && reportOutcome(report).empty()) {
    report =
        repairReport(ctx, {.provider = Provider, .assembly = assembly, .role = role, .on_usage = on_usage}, report);
  }

  // From here on only this thread touches the run.
  run.Output = truncate(report, kWorkerOutputBytes);
  // The starting verdict. The branches below change it only for a pause or a pass, so those that
  // set just a reason or an output leave the run failed.
  run.Status = std::string(kRunFailed);
  auto after = WorkerSnapshot(job.root, qa);
  if (after) run.ChangedFiles = changedRecoveryFiles(*before, *after);
  const llm::ServiceError* service = agent_err ? platform::As<llm::ServiceError>(*agent_err) : nullptr;
  // The first match wins: approval and agent errors come before any look at the files, and the
  // worker's claim of completion is considered only once the file checks have raised nothing.
  if (outcome.Result.Approval) {
    // The person's consent is needed before a command runs: the run waits
    // for it instead of failing, and shows the question.
    run.Status = std::string(kRunPaused);
    run.StopReason = std::string(kStopApproval);
    run.Output = outcome.Result.Approval->Question;
  } else if (service != nullptr && service->Resumable()) {
    // A service error that can be resumed pauses the run and keeps the window and reset time with
    // it.
    run.Status = std::string(kRunPaused);
    run.StopReason = "quota";
    run.Output = service->Text();
    run.QuotaWindow = service->Window;
    run.QuotaReset = service->ResetsAt;
  } else if (agent_err && platform::Is(*agent_err, agent::ErrStepLimit())) {
    run.StopReason = "step_limit";
    // Reads the branch, step limit and recent actions from the run, and replaces whatever report
    // there was.
    run.Output = budgetHandoff(run);
  } else if (agent_err) {
    run.Output = agent_err->message();
  } else if (!after) {
    // The report stays; why the run could not be judged follows it.
    run.Output = truncate(report + "\n" + after.error().message(), kWorkerOutputBytes);
  } else if (auto links = filesTurnedLinks(job.root, *before, *after); !links.empty()) {
    run.StopReason = "link_refused";
    run.Output = fmt::format(fmt::runtime(kFileTurnedLink), links.front());
  } else if (qa && !qaSourceChanges(*before, *after)) {
    run.StopReason = "qa_source_changed";
    run.Output = std::string(kQASourceChanged);
  } else if (CompletedReport(report) && verifiedChecks(run.Checks)) {
    // A catch-up merge the worker left unresolved would be committed with
    // its markers by the checkpoint below.
    if (auto unfinished = unfinishedMerge(platform::Context::Background(), job.root);
        !unfinished || !unfinished->empty()) {
      // A merge check that itself fails also blocks the pass, with its error as the output.
      run.StopReason = "merge_unresolved";
      run.Output = unfinished ? *unfinished : unfinished.error().message();
    } else {
      run.Status = std::string(kRunPassed);
    }
  } else if (CompletedReport(report)) {
    // The worker claims completion but its recorded checks do not bear it out. The notice goes
    // first and the report is kept after it.
    run.StopReason = "verification_failed";
    run.Output = std::string(kWorkerNotVerified) + "\nWorker report: " + run.Output;
  }

  // A stop that came after the run passed does not undo the pass; a run the
  // stop cut short is interrupted, not failed.
  if (ctx.Err() && agent_err) run.Status = std::string(kRunInterrupted);
  // Comes before the commit, so the commit message carries the status as settled for QA.
  if (qa && after) settleQARun(run, *before, *after, !agent_err.has_value());

  // A worker that changed the shared git configuration fails; what it
  // changed is put back before the runner's git runs again, and its work is
  // still committed for whoever looks at it next.
  auto [commit_ctx, cancel_commit] = platform::WithTimeout(platform::Context::Background(), kWorkerCheckpointTimeout);
  bool git_safe = true;
  // A job without a sealed configuration skips this step and goes on to the commit.
  if (!job.gitSeal.Path.empty()) {
    ExecutionWorkspace seal = job.gitSeal;
    auto changed = Store->restoreGitConfig(commit_ctx, seal);
    if (!changed || *changed) {
      run.Status = std::string(kRunFailed);
      run.Output = changed ? std::string(kGitConfigChanged) : changed.error().message();
    }
    // False only when restoring failed. A configuration that was changed and then put back fails
    // the run but still allows the commit.
    git_safe = changed.has_value();
  }
  // Nothing is committed when the git configuration could not be restored, when the final snapshot
  // failed, or when QA changed source it must leave alone.
  if (git_safe && after && !(qa && run.StopReason == "qa_source_changed")) {
    ExecutionWorkspace scratch;
    // The message holds the status before the commit. If the commit fails, the run turns failed
    // and the error is added after the existing output.
    auto commit = checkpoint(commit_ctx, job.root, scratch, "Team task " + job.id + ": " + run.Status);
    if (commit) {
      run.Commit = *commit;
    } else {
      run.Status = std::string(kRunFailed);
      run.Output += "\n" + commit.error().message();
    }
  }
  cancel_commit();
  // A run that did not pass always ends with some text, so an empty or blank report is replaced.
  if (run.Status != kRunPassed && platform::utf8::TrimSpace(run.Output).empty()) {
    run.Output = std::string(kWorkerNoReport);
  }
  // No error is returned even for a failed run, since its verdict is already in the status and
  // output.
  return std::nullopt;
}

}  // namespace brevon::team
