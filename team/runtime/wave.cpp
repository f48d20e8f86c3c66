// The flexible wave: one to three ready tasks, each a worker in a git
// worktree and branch of its own, merged one by one into the integration
// worktree in the order the workers finish.
//
// Everything after the first checks runs inside one Locked call, so the
// store's lease is held for the whole wave, worker runs included. Only the
// thread that started the workers touches the state, the integration
// worktree and the result rows; each worker works on its own copy of its
// run.
#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/channel.h"
#include "platform/fs/path.h"
#include "team/runtime/qa.h"
#include "team/runtime/context.h"
#include "team/runtime/runtime.h"
#include "team/snapshot.h"
#include "team/view.h"
#include "team/workspace.h"

namespace brevon::team {

namespace json = platform::json;
namespace path = platform::path;
using platform::Fail;
using platform::Ok;

namespace {

constexpr std::string_view kWaveOverBudget = "parallel wave exceeds budget";
constexpr std::string_view kWaveDuplicate = "duplicate task in parallel wave";
constexpr std::string_view kMergeConflict = "Merge conflict; task branch preserved for resolution.";
constexpr std::string_view kQAMergeNeedsReview = "QA test merge needs review: ";
constexpr std::string_view kIntegrationChangedDuringQA =
    "Integration changed during QA; verify the combined result again.";
constexpr size_t kWaveMaxTasks = 3;
constexpr size_t kRowOutputBytes = 4000;
constexpr size_t kRowCheckOutputBytes = 400;
// Integration git commands run under a context of their own: a worker that
// passed before the turn was cancelled is still merged, and a merge that
// hangs does not hold the lease for ever.
constexpr auto kIntegrationGitTimeout = std::chrono::minutes(5);

platform::Status CheckWaveShape(const std::vector<std::string>& ids, int used) {
  if (ids.empty() || ids.size() > kWaveMaxTasks || used + static_cast<int>(ids.size()) > Runtime::kWorkerBudget) {
    return Fail(std::string(kWaveOverBudget));
  }
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) return Fail(std::string(kWaveDuplicate));
  }
  return Ok();
}

bool QATask(const json::Value& task) { return textField(task, "role") == "qa"; }

bool SerialTask(const json::Value& task) {
  if (!task.is_object()) return false;
  auto it = task.find("serial");
  return it != task.end() && it->is_boolean() && it->get<bool>();
}

// The new attempt's record, from the task's earlier one when there is one.
Run NextRun(const Run* earlier, const std::string& run_id) {
  Run run;
  run.ID = run_id;
  run.Status = std::string(kRunRunning);
  run.Attempts = 1;
  if (earlier == nullptr) return run;
  const bool paused = earlier->Status == kRunPaused;
  run.Attempts = paused ? earlier->Attempts : earlier->Attempts + 1;
  if (paused) {
    run.Checks = earlier->Checks;
    run.QATestFiles = earlier->QATestFiles;
  }
  run.QARepairRounds = earlier->QARepairRounds;
  run.RepairFrom = earlier->RepairFrom;
  return run;
}

// What decides the coordinator's next step first (it keeps only the start
// of a long answer), and each check as its command, verdict and log, with a
// failed one's output cut short: the log holds all of it.
json::Ordered Row(const std::string& id, const Run& run) {
  json::Ordered row = json::Ordered::object();
  row["id"] = id;
  row["status"] = run.Status;
  row["stop_reason"] = run.StopReason;
  row["merged"] = run.Merged;
  row["steps_used"] = run.StepsUsed;
  row["output"] = truncate(PublicRunOutput(run), kRowOutputBytes);
  row["branch"] = run.Branch;
  json::Ordered checks = json::Ordered::array();
  for (const Check& c : run.Checks) {
    json::Ordered check = json::Ordered::object();
    check["command"] = c.Command;
    check["passed"] = c.Passed;
    check["final"] = c.Final;
    check["log"] = c.Log;
    if (!c.Passed) check["output"] = truncate(c.Output, kRowCheckOutputBytes);
    checks.push_back(std::move(check));
  }
  row["checks"] = std::move(checks);
  return row;
}

struct Finished {
  size_t index = 0;
  FlexibleOutcome outcome;
};

// The worker threads of one wave. However the wave leaves, the workers are
// cancelled and joined first: the lease is never given up under a running
// worker, and nothing they hold outlives the wave.
class WorkerCrew {
 public:
  WorkerCrew(const platform::Context& parent, size_t n)
      : split_(platform::WithCancel(parent)), ctx_(split_.first), cancel_(split_.second), results_(n) {}
  ~WorkerCrew() {
    cancel_();
    for (std::thread& t : threads_) t.join();
  }
  WorkerCrew(const WorkerCrew&) = delete;
  WorkerCrew& operator=(const WorkerCrew&) = delete;

  void Start(size_t index, const Runtime::JobRunner& runner, const FlexibleJob& job) {
    auto work = [this, index, &runner, &job] {
      Finished f{.index = index, .outcome = runner(ctx_, job, job.run)};
      // The channel has room for every worker, so this never waits.
      results_.Send(platform::Context::Background(), std::move(f));
    };
    try {
      threads_.emplace_back(work);
    } catch (const std::system_error&) {
      // No thread to be had (the process is at its limit): this worker runs
      // on the wave's own thread, so the wave still ends with every result
      // instead of an exception leaving the runtime.
      work();
    }
  }
  Finished Next() {
    // Every started worker sends exactly once.
    return *results_.Receive(platform::Context::Background());
  }

 private:
  std::pair<platform::Context, platform::CancelFunc> split_;
  const platform::Context& ctx_;
  const platform::CancelFunc& cancel_;
  platform::Channel<Finished> results_;
  std::vector<std::thread> threads_;
};

// A merge that git left half done (a conflict, or a merge cut short) is
// undone; if even that fails, the integration worktree is in no state for
// anything else to be merged into it.
platform::Status abortMerge(const platform::Context& git_ctx, const std::string& integration) {
  auto head = gitCommand(git_ctx, integration, {"rev-parse", "-q", "--verify", "MERGE_HEAD"});
  if (!head && git_ctx.Err()) return Fail(head.error());
  if (!head) return Ok();  // the merge stopped before it began
  if (auto st = gitCommand(git_ctx, integration, {"merge", "--abort"}); !st) {
    return Fail(platform::WrapErrorf(st.error(), "the failed merge could not be undone in {}: {}", integration,
                                     st.error().message()));
  }
  return Ok();
}

// A passed QA run counts only for the integration it reviewed: every file
// there must be in the QA worktree unchanged, with nothing but new tests
// beside them. Its tests are merged (never marked as the task's merge), and
// the integration as it then stands is what a release may apply.
platform::Status integrateQA(const platform::Context& git_ctx, State& state, const std::string& integration,
                             const FlexibleJob& job, Run& run) {
  auto reviewed = workerSourceFiles(git_ctx, job.root);
  if (!reviewed) return Fail(reviewed.error());
  dropRuntimeFiles(*reviewed);
  auto current = recoverySourceFiles(integration);
  if (!current) return Fail(current.error());
  if (!qaSourceChanges(*current, *reviewed)) {
    run.Status = std::string(kRunFailed);
    run.Output = std::string(kIntegrationChangedDuringQA);
    return Ok();
  }
  if (!run.QATestFiles.empty()) {
    if (auto merged = gitCommand(git_ctx, integration, {"merge", "--no-edit", "--no-ff", job.branch}); !merged) {
      // Like every failed merge: the integration is not left mid-merge.
      if (auto st = abortMerge(git_ctx, integration); !st) return st;
      run.Status = std::string(kRunFailed);
      run.Output = std::string(kQAMergeNeedsReview) + merged.error().message();
      return Ok();
    }
    auto head = gitCommand(git_ctx, integration, {"rev-parse", "HEAD"});
    if (!head) return Fail(head.error());
    state.Execution->Commit = *head;
  }
  auto verified = recoverySourceFiles(integration);
  if (!verified) return Fail(verified.error());
  state.Execution->VerifiedFiles = std::move(*verified);
  return Ok();
}

// A worker's shell may run git in its worktree, so its final commit can
// sit on another branch, or on none, while the task branch still names
// where the attempt started: merging that branch would report the task
// merged without its work.
platform::Status taskBranchHoldsRun(const platform::Context& git_ctx, const std::string& integration,
                                    const FlexibleJob& job, const Run& run) {
  auto tip = gitCommand(git_ctx, integration, {"rev-parse", "--verify", "refs/heads/" + job.branch + "^{commit}"});
  if (tip && !run.Commit.empty() && *tip == run.Commit) return Ok();
  return Fail(fmt::format("Task branch {} does not hold the worker's final commit {}; nothing was merged.", job.branch,
                          run.Commit));
}

// What a worker's end needs of the execution record to check the shared
// git configuration, without the record's file lists.
ExecutionWorkspace GitSealOf(const ExecutionWorkspace& e) {
  ExecutionWorkspace seal;
  seal.Path = e.Path;
  seal.ConfigSeal = e.ConfigSeal;
  seal.SealedConfig = e.SealedConfig;
  return seal;
}

}  // namespace

int Runtime::workersUsed() const {
  std::scoped_lock lock(progress_mu_);
  return workers_used_;
}

void Runtime::addWorkers(int n) const {
  std::scoped_lock lock(progress_mu_);
  workers_used_ += n;
}

platform::Result<tools::Result> Runtime::runFlexibleWave(const platform::Context& ctx,
                                                         const std::vector<std::string>& ids) const {
  if (auto st = CheckWaveShape(ids, workersUsed()); !st) return Fail(st.error());
  if (!Store) return Fail("the team store is not open");
  // A task stopped at its step limit is diagnosed (or its stored plan
  // confirmed) before any worker of the wave starts.
  for (const std::string& id : ids) {
    if (auto st = Store->Locked([&](State& state) { return recoverBudgetTask(ctx, state, id); }); !st) {
      return Fail(st.error());
    }
  }
  tools::Result answer;
  auto st = Store->Locked([&](State& state) { return waveBody(ctx, state, ids, answer); });
  if (!st) return Fail(st.error());
  return answer;
}

platform::Status Runtime::waveBody(const platform::Context& ctx, State& state, const std::vector<std::string>& ids,
                                   tools::Result& answer) const {
  // Step 1: the shape again (another wave may have spent the budget while
  // this one waited for the lock), then each task.
  auto view = Store->View(&state);
  if (!view) return Fail(view.error());
  if (auto st = CheckWaveShape(ids, workersUsed()); !st) return st;
  std::map<std::string, json::Value> contents;
  for (const Artifact& a : state.Artifacts) {
    if (a.Kind != "task") continue;
    if (std::find(ids.begin(), ids.end(), a.ID) == ids.end()) continue;
    auto content = Store->Content(a);
    if (!content) return Fail(content.error());
    contents[a.ID] = std::move(*content);
  }
  for (const std::string& id : ids) {
    if (ids.size() > 1 && SerialTask(contents[id])) return Fail("serial tasks must run alone");
    if (std::find(view->Ready.begin(), view->Ready.end(), id) == view->Ready.end()) {
      return Fail(fmt::format("task {} is not ready", id));
    }
  }

  // Step 2: the baseline and the integration worktree. An execution built
  // for another approved plan is not merged into: it is set aside on its
  // own branch (which stays in the team's repository) and this wave starts
  // from a fresh snapshot of the project.
  const std::string spec = view->Vouched.contains("spec") ? view->Vouched.at("spec") : std::string();
  std::optional<ExecutionWorkspace> aside;
  if (state.Execution && state.Execution->AppliedCommit.empty() && !state.Execution->SpecApproval.empty() &&
      state.Execution->SpecApproval != spec) {
    aside = std::move(*state.Execution);
    state.Execution.reset();
  }
  auto integration = Store->prepareExecution(ctx, state);
  if (!integration && platform::As<ProjectTooLarge>(integration.error())) {
    return Fail(DispatchEndingError(integration.error().message()));
  }
  if (!integration) return Fail(integration.error());
  if (state.Execution->SpecApproval.empty()) state.Execution->SpecApproval = spec;
  if (aside) {
    json::Value data = json::Value::object();
    data["status"] = "set_aside";
    data["branch"] = aside->Branch;
    data["commit"] = aside->Commit;
    data["workspace"] = aside->Path;
    data["summary"] =
        fmt::format("The work done for the earlier plan is kept on branch {}; this plan starts afresh.", aside->Branch);
    emit("team/execution", data);
  }
  const std::string workers_rel = path::Join(path::Dir(state.Execution->Path), "workers");

  // Step 4: one job per task, in the order given.
  std::vector<FlexibleJob> jobs;
  jobs.reserve(ids.size());
  // What every job's packet and team_context share, read from the state
  // as it stands before this wave's runs replace the earlier ones.
  auto shared = buildWaveContext(*Store, state);
  if (!shared) return Fail(shared.error());
  const std::shared_ptr<const ContextSources> sources = shared->sources;
  int64_t last_id = 0;
  for (const std::string& id : ids) {
    std::optional<Run> earlier;
    if (auto it = state.Runs.find(id); it != state.Runs.end()) earlier = it->second;

    // Run ids name folders and branches: distinct even when the clock is
    // coarse or fixed.
    int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
    nanos = std::max(nanos, last_id + 1);
    last_id = nanos;
    const std::string run_id = std::to_string(nanos);
    Run run = NextRun(earlier ? &*earlier : nullptr, run_id);
    std::string branch = "task-" + id + "-" + run_id;
    std::string workspace_rel = path::Join(workers_rel, id + "-" + run_id);

    // An attempt that a stop or a killed program left without a commit is
    // committed before anything starts over it.
    if (earlier && earlier->Commit.empty() && !earlier->Workspace.empty()) {
      auto worktree = Store->Path(earlier->Workspace);
      if (!worktree)
        return Fail(
            platform::WrapErrorf(worktree.error(), "preserve interrupted task {}: {}", id, worktree.error().message()));
      // The program may have been killed in the middle of a git command.
      if (auto st = clearStaleGit(ctx, *worktree, false); !st) return st;
      ExecutionWorkspace scratch = *state.Execution;
      auto commit = checkpoint(ctx, *worktree, scratch, "Preserve interrupted task " + id);
      if (commit) {
        earlier->Commit = *commit;
        state.Runs[id] = *earlier;
        if (auto st = Store->Persist(state); !st) return st;
      } else {
        // The attempt's worktree stays as it was; the new attempt starts
        // from the integration instead of ending the wave.
        json::Value data = json::Value::object();
        data["status"] = "preserve_failed";
        data["task"] = id;
        data["workspace"] = earlier->Workspace;
        data["summary"] = fmt::format("preserve interrupted task {}: {}", id, commit.error().message());
        emit("team/execution", data);
      }
    }

    // An attempt made in an execution that was set aside lives in another
    // repository: its commit cannot be a start point here.
    const bool here = earlier && earlier->Workspace.starts_with(workers_rel + "/");
    std::string start = "HEAD";
    if (here && earlier->Status != kRunPassed && !earlier->Commit.empty()) start = earlier->Commit;

    // A continuation after a diagnosis resumes the same worktree and
    // branch, as the diagnosis saw them.
    const bool continuation = here && earlier->StopReason == "step_limit" && earlier->Recovery &&
                              earlier->Recovery->Plan.Action == "continue";
    bool reuse = here && (earlier->Status == kRunPaused || continuation);
    if (reuse) {
      branch = earlier->Branch;
      workspace_rel = earlier->Workspace;
    }
    auto root = Store->Path(workspace_rel);
    if (!root) return Fail(root.error());
    if (reuse) {
      if (auto st = clearStaleGit(ctx, *root, false); !st) return st;
    }
    if (continuation) {
      auto current = sourceHash(*root);
      if (!current) return Fail(current.error());
      if (*current != earlier->Recovery->SourceHash) return Fail("worker changed after recovery review");
      ExecutionWorkspace scratch = *state.Execution;
      auto commit = checkpoint(ctx, *root, scratch, "Preserve coordinator continuation " + id);
      if (!commit) return Fail(commit.error());
      run.RecoveryTrail = earlier->RecoveryTrail;
      run.RecoveryTrail.push_back(*earlier->Recovery);
    }
    if (!reuse) {
      if (auto st = addWorktree(ctx, *integration, branch, *root, start); !st) return st;
    }

    json::Value packet = contextPacket(*shared, id, *root, branch, earlier ? &*earlier : nullptr);
    if (start != "HEAD") {
      // Bring the earlier attempt's work up to the integration, a resumed
      // worktree too: tasks merged while it waited are what it builds on. A
      // conflict is left for the worker to resolve, with the paths it must
      // look at.
      if (auto merged = gitCommand(ctx, *root, {"merge", "--no-edit", state.Execution->Commit}); !merged) {
        auto conflicts = gitCommand(ctx, *root, {"diff", "--name-only", "--diff-filter=U"});
        packet["merge_conflicts"] = conflicts ? *conflicts : std::string();
      }
    }
    if (QATask(contents[id])) {
      auto summary = applicationChangeSummary(ctx, *root, state.Execution->BaseCommit);
      if (!summary) return Fail(summary.error());
      packet["change_summary"] = std::move(*summary);
    }

    run.AgentID = "team-" + id + "-" + run_id;
    run.Branch = branch;
    run.Workspace = workspace_rel;
    state.Runs[id] = run;
    jobs.push_back(FlexibleJob{.id = id,
                               .root = *root,
                               .branch = branch,
                               .baseCommit = state.Execution->BaseCommit,
                               .gitSeal = GitSealOf(*state.Execution),
                               .task = contents[id],
                               .run = std::move(run),
                               .packet = std::move(packet),
                               .contextSources = sources});
  }

  // Step 5: the wave counts in full, and the release is no longer verified.
  addWorkers(static_cast<int>(jobs.size()));
  state.Approvals.erase("release");
  state.Execution->VerifiedFiles.reset();
  if (auto st = Store->Persist(state); !st) return st;

  const JobRunner runner = RunJob ? RunJob : [this](const platform::Context& c, const FlexibleJob& job, Run run) {
    return executeFlexibleJob(c, job, std::move(run));
  };

  // Steps 6 and 7: run, then integrate each result as it comes.
  WorkerCrew crew(ctx, jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) crew.Start(i, runner, jobs[i]);

  auto [git_ctx, git_cancel] = platform::WithTimeout(platform::Context::Background(), kIntegrationGitTimeout);
  struct CancelOnExit {
    platform::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_git{git_cancel};

  json::Ordered rows = json::Ordered::array();
  bool failed = false;
  for (size_t k = 0; k < jobs.size(); ++k) {
    Finished f = crew.Next();
    const FlexibleJob& job = jobs[f.index];
    Run run = std::move(f.outcome.run);
    if (f.outcome.err) {
      run.Status = std::string(kRunFailed);
      run.Output = f.outcome.err->message();
    }
    if (run.Status == kRunPassed) {
      // A worker that reconfigured the shared repository could make a merge
      // below run a program of its choosing.
      auto changed = Store->restoreGitConfig(git_ctx, *state.Execution);
      if (!changed) return Fail(changed.error());
      if (*changed) {
        run.Status = std::string(kRunFailed);
        run.Output = std::string(kGitConfigChanged);
      } else if (auto st = clearStaleGit(git_ctx, *integration, true); !st) {
        return st;
      }
    }
    if (run.Status == kRunPassed) {
      if (auto st = taskBranchHoldsRun(git_ctx, *integration, job, run); !st) {
        run.Status = std::string(kRunFailed);
        run.Output = st.error().message();
      }
    }
    if (run.Status == kRunPassed && QATask(job.task)) {
      if (auto st = integrateQA(git_ctx, state, *integration, job, run); !st) return st;
    } else if (run.Status == kRunPassed) {
      if (auto merged = gitCommand(git_ctx, *integration, {"merge", "--no-edit", "--no-ff", job.branch}); !merged) {
        // Never leave the integration worktree mid-merge; the branch and
        // the worker's worktree stay for the resolution.
        if (auto st = abortMerge(git_ctx, *integration); !st) return st;
        run.Status = std::string(kRunFailed);
        run.Output = std::string(kMergeConflict) + "\n" + merged.error().message();
      } else {
        auto head = gitCommand(git_ctx, *integration, {"rev-parse", "HEAD"});
        if (!head) return Fail(head.error());
        state.Execution->Commit = *head;
        run.Merged = true;
      }
    }
    if (auto st = Store->archiveRun(job.id, run); !st) return st;
    state.Runs[job.id] = run;
    if (auto st = Store->Persist(state); !st) return st;
    if (run.Status != kRunPassed) failed = true;
    rows.push_back(Row(job.id, run));
  }

  json::Ordered o = json::Ordered::object();
  o["branch"] = state.Execution->Branch;
  o["results"] = std::move(rows);
  o["workspace"] = *integration;
  answer = jsonResult(o);
  answer.IsError = failed;
  return Ok();
}

}  // namespace brevon::team
