// The scoped run: one approved task at a time, directly in the project
// folder. The worker is a child agent that reads and writes only the files
// its task lists and has no shell; the runner, not the worker, runs the
// task's checks and decides the outcome. A QA task gets its checks run
// first and reviews that evidence read-only.
//
// The whole run happens inside one Locked call, so the project's lease is
// held from the readiness check to the archived run, worker included.
#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "team/runtime/bootstrap.h"
#include "team/runtime/runtime.h"
#include "team/view.h"

namespace brevon::team {

namespace json = platform::json;
using platform::Fail;
using platform::Ok;

namespace {

constexpr std::string_view kScopedBudgetReached = "worker budget reached (8 tasks per turn); continue in another turn";
constexpr std::string_view kScopedNotReady = "task is not ready; inspect gates, dependencies, errors and attempt limit";
constexpr std::string_view kScopedPacketTooLarge =
    "worker context exceeds beta budget; reduce contracts or release scope";
constexpr std::string_view kScopedQAChecksFailed =
    "QA runner checks failed before independent review; see check evidence";
constexpr std::string_view kScopedQAPacketTooLarge = "QA context exceeds beta budget; refine contracts";
constexpr size_t kScopedPacketBytes = 96000;
constexpr size_t kScopedOutputBytes = 48000;
constexpr size_t kScopedSummaryBytes = 2000;
constexpr size_t kPreviousSummaryBytes = 1000;
constexpr size_t kPreviousCheckBytes = 2200;
constexpr size_t kPassedCheckBytes = 500;
constexpr size_t kFailedCheckBytes = 4000;

json::Value PreviousAttempt(const Run& run) {
  json::Value checks = json::Value::array();
  for (const Check& c : run.Checks) {
    checks.push_back(json::Value{{"command", c.Command},
                                 {"passed", c.Passed},
                                 {"output", truncate(c.Output, kPreviousCheckBytes)},
                                 {"log", c.Log}});
  }
  return json::Value{
      {"status", run.Status}, {"summary", truncate(run.Output, kPreviousSummaryBytes)}, {"checks", std::move(checks)}};
}

// The tool's answer: the run as the coordinator may see it. A run that did
// not pass shows its public sentence, never the worker's own text.
tools::Result ScopedSummary(const std::string& task_id, const Run& run) {
  json::Ordered checks = json::Ordered::array();
  for (const Check& c : run.Checks) {
    json::Ordered o = ToJson(c);
    o.erase("final");
    o["output"] = truncate(c.Output, c.Passed ? kPassedCheckBytes : kFailedCheckBytes);
    checks.push_back(std::move(o));
  }
  // Keys in byte order, as the tool's other map-built answers carry them.
  json::Ordered o = json::Ordered::object();
  o["attempts"] = run.Attempts;
  o["checks"] = std::move(checks);
  o["id"] = task_id;
  o["output"] = truncate(PublicRunOutput(run), kScopedSummaryBytes);
  o["status"] = run.Status;
  tools::Result r = jsonResult(o);
  r.IsError = run.Status != kRunPassed;
  return r;
}

// Ends the worker's activity however the run leaves after it started.
struct ScopedActivityEnd {
  const Run& run;
  const Runtime::WorkerActivity& worker;
  ~ScopedActivityEnd() {
    const bool stopped = worker.ctx.Err().has_value();
    worker.activity->finish(stopped ? "stopped" : teamStatusForActivity(run.Status), run.Output);
    worker.cancel();
  }
};

}  // namespace

platform::Result<tools::Result> Runtime::runScoped(const platform::Context& ctx, const std::string& task_id) const {
  if (workersUsed() >= kWorkerBudget) return Fail(std::string(kScopedBudgetReached));
  if (!Store) return Fail("the team store is not open");
  tools::Result result;
  auto st = Store->Locked([&](State& state) { return runScopedTask(ctx, state, task_id, result); });
  if (!st) return Fail(st.error());
  return result;
}

platform::Status Runtime::runScopedTask(const platform::Context& ctx, State& state, const std::string& task_id,
                                        tools::Result& result) const {
  // 1. Readiness.
  auto view = Store->View(&state);
  if (!view) return Fail(view.error());
  if (std::find(view->Ready.begin(), view->Ready.end(), task_id) == view->Ready.end()) {
    return Fail(std::string(kScopedNotReady));
  }

  // 2. The task and the contracts it works from.
  json::Value task = json::Value::object();
  json::Value contracts = json::Value::array();
  for (const Artifact& a : state.Artifacts) {
    const bool own = a.Kind == "task" && a.ID == task_id;
    const bool contract = a.Kind == "brief" || a.Kind == "spec" || a.Kind == "design" || a.Kind == "integration";
    if (!own && !contract) continue;
    auto content = Store->Content(a);
    if (!content) return Fail(content.error());
    if (own) {
      task = std::move(*content);
      continue;
    }
    // The prototype is for the person's eyes; workers build from the rest.
    if (content->is_object()) content->erase("prototype_html");
    contracts.push_back(json::Value{{"kind", a.Kind}, {"id", a.ID}, {"content", std::move(*content)}});
  }
  const std::string role = textField(task, "role");
  const bool qa = role == "qa";
  const std::vector<std::string> reads = textsField(task, "read");
  const std::vector<std::string> writes = textsField(task, "write");
  const std::vector<std::string> checks = textsField(task, "checks");
  const std::string bootstrap_version = textField(task, "bootstrap");

  // 3. What was approved is what the worker gets: an input edited since
  // the spec approval means the plan no longer describes the project. A
  // skeleton copy of this task that was cut short may have created inputs
  // that were missing at approval (it never replaces a file); those are the
  // bootstrap's own files, which it finishes below, not the person's edits.
  bool interrupted_bootstrap = false;
  if (!bootstrap_version.empty()) {
    auto marker = Store->Path(kBootstrapMarker);
    interrupted_bootstrap = marker && bootstrapInterrupted(*marker, bootstrap_version);
  }
  for (const std::vector<std::string>* list : {&reads, &writes}) {
    for (const std::string& p : *list) {
      auto fingerprint = Store->FileHash(p);
      if (!fingerprint) return Fail(fingerprint.error());
      auto approved = state.Files.find(p);
      if (interrupted_bootstrap && approved != state.Files.end() && approved->second == "missing") continue;
      if (approved == state.Files.end() || approved->second != *fingerprint) {
        return Fail("input " + p + " changed since approval; review and approve spec again");
      }
    }
  }

  // 4. The packet.
  json::Value packet = json::Value::object();
  packet["task"] = task;
  packet["contracts"] = std::move(contracts);
  const Run* earlier = nullptr;
  if (auto it = state.Runs.find(task_id); it != state.Runs.end()) earlier = &it->second;
  if (earlier != nullptr) packet["previous_attempt"] = PreviousAttempt(*earlier);
  if (json::Encode(packet).size() > kScopedPacketBytes) return Fail(std::string(kScopedPacketTooLarge));

  // 5. The new run, persisted before any worker work.
  Run run;
  run.ID = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count());
  run.AgentID = "team-" + task_id + "-" + run.ID;
  run.Status = std::string(kRunRunning);
  run.Attempts = earlier != nullptr ? earlier->Attempts + 1 : 1;
  // The budget again, checked and spent in one step: parallel calls all
  // passed the check before the lock, and only the first ones may run.
  if (!takeWorker()) return Fail(std::string(kScopedBudgetReached));
  state.Runs[task_id] = run;
  state.Approvals.erase("release");
  if (auto st = Store->Persist(state); !st) return st;

  // 6. The worker's activity; from here on every way out ends it.
  const WorkerActivity worker = startWorkerActivity(ctx, run.AgentID, role, textField(task, "summary"), WorkerModel);
  run.Usage = RunUsage{};
  worker.activity->setUsageRecord(&*run.Usage);
  const auto started = std::chrono::steady_clock::now();
  ScopedActivityEnd end{run, worker};
  const platform::Context& wctx = worker.ctx;
  const std::string prefix = task_id + "-" + run.ID;
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };

  // 7-8. The skeleton, before anything reads the project.
  tools::Result current;
  if (!bootstrap_version.empty()) {
    current = bootstrap(wctx, bootstrap_version);
    auto recorded = Store->recordCheck(prefix, run.Attempts, 0, "runner: Laravel bootstrap " + bootstrap_version,
                                       resultText(current), !current.IsError);
    if (!recorded) return Fail(recorded.error());
    run.Bootstrap = *recorded;
    packet["bootstrap_evidence"] = CheckValue(*recorded);
    if (!current.IsError) {
      // The skeleton changed the project under every approved fingerprint.
      for (auto& [p, fingerprint] : state.Files) {
        auto fresh = Store->FileHash(p);
        if (!fresh) return Fail(fresh.error());
        fingerprint = *fresh;
      }
    }
  }

  // One runner check, shown as the worker's "verify" call and recorded.
  auto runCheck = [&](const std::string& command) -> platform::Result<bool> {
    const int64_t ordinal = static_cast<int64_t>(run.Checks.size()) + 1;
    const tools::Result r = activityCheck(wctx, *worker.activity, "check-" + std::to_string(ordinal), command);
    auto recorded = Store->recordCheck(prefix, run.Attempts, ordinal, command, resultText(r), !r.IsError);
    if (!recorded) return Fail(recorded.error());
    run.Checks.push_back(*recorded);
    return !r.IsError;
  };

  // 9. QA reviews evidence the runner gathered first.
  if (!current.IsError && qa) {
    bool all_passed = true;
    for (const std::string& command : checks) {
      auto passed = runCheck(command);
      if (!passed) return Fail(passed.error());
      if (!*passed) {
        all_passed = false;
        current = tools::ErrorResult(std::string(kScopedQAChecksFailed));
      }
    }
    if (all_passed) {
      json::Value evidence = json::Value::array();
      for (const Check& c : run.Checks) evidence.push_back(CheckValue(c));
      packet["verification_evidence"] = std::move(evidence);
      if (json::Encode(packet).size() > kScopedPacketBytes) {
        current = tools::ErrorResult(std::string(kScopedQAPacketTooLarge));
      }
    }
  }

  // 10. The worker.
  if (!current.IsError) current = child(WithTeamObserver(wctx, worker.activity), "worker", json::Encode(packet), task);

  // 11. What the worker said.
  run.Output = truncate(resultText(current), kScopedOutputBytes);
  run.Status = std::string(kRunChecking);

  // 12. The runner's own checks decide, never the worker's report.
  bool checks_failed = false;
  bool stopped_checking = false;
  if (!current.IsError && !qa) {
    for (const std::string& command : checks) {
      if (wctx.Err()) {
        stopped_checking = true;
        break;
      }
      auto passed = runCheck(command);
      if (!passed) return Fail(passed.error());
      if (!*passed) checks_failed = true;
    }
  }

  // 13. The outcome.
  run.Status = std::string(current.IsError || checks_failed || stopped_checking ? kRunFailed : kRunPassed);
  if (wctx.Err()) run.Status = std::string(kRunInterrupted);

  // 14. The approved fingerprints of what the task may have written.
  for (auto& [p, fingerprint] : state.Files) {
    const bool written = std::any_of(writes.begin(), writes.end(), [&p](const std::string& w) {
      return w == p || (w.size() > p.size() && w.starts_with(p) && w[p.size()] == '/');
    });
    if (!written) continue;
    auto fresh = Store->FileHash(p);
    if (!fresh) return Fail(fresh.error());
    fingerprint = *fresh;
  }

  // 15. Archived and stored.
  run.DurationMS = elapsed();
  if (auto st = Store->archiveRun(task_id, run); !st) return st;
  state.Runs[task_id] = run;
  if (auto st = Store->Persist(state); !st) return st;
  result = ScopedSummary(task_id, run);
  return Ok();
}

}  // namespace brevon::team
