// Budget-stop recovery: before a task whose worker used up its steps runs
// again, a short read-only diagnosis decides whether it may continue from
// its preserved branch with a concrete plan, or needs the coordinator.
//
// The diagnosis runs inside the wave's store lease, so no worker of the wave
// runs meanwhile. Its prompt holds worker output and repository text, so it
// is marked as the runner's, never as the person's request.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/agent/agent.h"
#include "engine/conversation/event.h"
#include "engine/conversation/log.h"
#include "engine/tools/bash.h"
#include "engine/tools/file_tools.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/json/json.h"
#include "platform/text/utf8.h"
#include "team/pack.h"
#include "team/runtime/child.h"
#include "team/runtime/context.h"
#include "team/runtime/flexible_guard.h"
#include "team/runtime/runtime.h"
#include "team/runtime/verify_tool.h"
#include "team/snapshot.h"
#include "team/view.h"
#include "team/workspace.h"

namespace brevon::team {

namespace json = platform::json;
using platform::Fail;
using platform::Ok;

namespace {

constexpr size_t kPlanSummaryBytes = 2400;
constexpr size_t kPlanStepBytes = 1600;
constexpr size_t kPlanMaxSteps = 6;
constexpr size_t kPriorSummaryBytes = 4000;
constexpr size_t kDiagnosisCheckBytes = 2400;
constexpr size_t kDiagnosisChecks = 3;
constexpr size_t kRecoveryContextBytes = 64000;
constexpr size_t kChangedPathsBytes = 1600;
constexpr int kDiagnosisSteps = 4;
constexpr int kDiagnosisRetries = 1;
constexpr int kDiagnosisToolBytes = 6000;
constexpr int64_t kRecoveryMaxAttempts = 3;
constexpr auto kDiagnosisShellTimeout = std::chrono::minutes(5);

constexpr std::string_view kDiagnosisNudge =
    "Two diagnostic calls remain, this one included. Return the recovery JSON now when the evidence supports "
    "concrete next steps for the worker; leave further implementation debugging to the worker, and keep the last "
    "call for the final diagnosis.";

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

conversation::Block RecoveryCall(std::string id) {
  return conversation::ToolCall(std::move(id), "team", R"({"action":"recovery"})");
}

}  // namespace

std::pair<RecoveryPlan, std::optional<platform::Error>> parseRecovery(std::string_view answer) {
  std::string text = Trim(answer);
  if (text.starts_with("```json")) text.erase(0, 7);
  if (text.ends_with("```")) text.erase(text.size() - 3);
  RecoveryPlan plan;
  const platform::Error invalid("coordinator did not return a valid recovery diagnosis");
  auto v = json::Parse(text);
  if (!v || !v->is_object()) return {plan, invalid};
  auto str = [&](const char* key, std::string& out) {
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  bool ok = str("action", plan.Action) && str("summary", plan.Summary);
  if (auto it = v->find("next_steps"); ok && it != v->end() && !it->is_null()) {
    if (!it->is_array()) {
      ok = false;
    } else {
      for (const json::Value& step : *it) {
        if (!step.is_string()) {
          ok = false;
          break;
        }
        plan.NextSteps.push_back(step.get<std::string>());
      }
    }
  }
  if (!ok || (plan.Action != "continue" && plan.Action != "blocked") || Blank(plan.Summary) ||
      plan.Summary.size() > kPlanSummaryBytes || plan.NextSteps.size() > kPlanMaxSteps) {
    return {plan, invalid};
  }
  if (plan.Action == "continue" && plan.NextSteps.empty()) {
    return {plan, platform::Error("coordinator continuation has no concrete next steps")};
  }
  for (const std::string& step : plan.NextSteps) {
    if (Blank(step) || step.size() > kPlanStepBytes) {
      return {plan, platform::Error("coordinator next steps are invalid")};
    }
  }
  return {plan, std::nullopt};
}

platform::Status Runtime::recoverBudgetTask(const platform::Context& ctx, State& state, const std::string& id) const {
  auto run_it = state.Runs.find(id);
  if (run_it == state.Runs.end() || run_it->second.Status != kRunFailed || run_it->second.StopReason != "step_limit") {
    return Ok();
  }
  Run& run = run_it->second;
  auto view = Store->View(&state);
  if (!view) return Fail(view.error());
  if (std::ranges::find(view->Ready, id) == view->Ready.end() || run.Attempts >= kRecoveryMaxAttempts) {
    return Fail(fmt::format("task {} has exhausted its approved attempts or is no longer ready", id));
  }
  auto root = run.Workspace.empty() ? platform::Result<std::string>(Fail("empty")) : Store->Path(run.Workspace);
  if (!root) return Fail("preserved worker workspace is unavailable");
  if (!state.Execution) return Fail("execution workspace is unavailable");
  auto before = recoverySourceFiles(*root);
  if (!before) return Fail(before.error());
  const std::string before_hash = recoveryFingerprint(*before);

  if (run.Recovery) {
    if (run.Recovery->Plan.Action == "continue") {
      if (before_hash == run.Recovery->SourceHash) return Ok();
      return Fail("worker source changed after coordinator review; review the preserved branch before retrying");
    }
    return Fail(fmt::format("coordinator needs attention for {}: {}", id, run.Recovery->Plan.Summary));
  }
  if (!takeRecovery()) return Fail("coordinator recovery budget reached (three diagnostic passes per batch)");

  json::Value task;
  json::Value briefs = json::Value::array();
  for (const Artifact& a : state.Artifacts) {
    const bool mine = a.Kind == "task" && a.ID == id;
    if (!mine && a.Kind != "brief" && a.Kind != "spec") continue;
    auto content = Store->Content(a);
    if (!content) return Fail(content.error());
    if (mine) {
      task = std::move(*content);
    } else {
      briefs.push_back(json::Value{{"kind", a.Kind}, {"content", std::move(*content)}});
    }
  }

  reportTool(RecoveryCall("coordinator-start-" + id),
             tools::Text("Coordinator is inspecting the preserved branch for " + id + " before continuing."));

  Recovery record;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  const std::string diagnosis_id = fmt::format("{}-{}-{}", id, run.ID, nanos);

  auto ws = tools::NewWorkspace(*root);
  if (!ws) return Fail(ws.error());
  auto bash = workerShell(*ws, *root, kDiagnosisShellTimeout);
  std::mutex mu;  // the hooks and the verify record may come from the engine's call threads
  bool inspected = false;
  auto record_check = [&](const std::string& command, const tools::Result& r, bool) -> platform::Status {
    std::scoped_lock lock(mu);
    auto check = Store->recordCheck("recovery-" + diagnosis_id, 1, static_cast<int64_t>(record.Checks.size()) + 1,
                                    command, resultText(r), !r.IsError);
    if (!check) return Fail(check.error());
    record.Checks.push_back(std::move(*check));
    return Ok();
  };
  auto registry = tools::NewRegistry();
  for (std::shared_ptr<tools::Tool> tool : std::initializer_list<std::shared_ptr<tools::Tool>>{
           tools::NewReadTool(*ws), tools::NewGlobTool(*ws), tools::NewGrepTool(*ws),
           std::make_shared<VerificationTool>(bash, record_check)}) {
    if (auto st = registry->Register(std::move(tool)); !st) return st;
  }

  // The context the diagnosis reads: bounded pieces of the stopped run.
  json::Value checks = json::Value::array();
  const size_t first = run.Checks.size() > kDiagnosisChecks ? run.Checks.size() - kDiagnosisChecks : 0;
  for (size_t i = first; i < run.Checks.size(); ++i) {
    Check c = run.Checks[i];
    c.Output = truncate(c.Output, kDiagnosisCheckBytes);
    checks.push_back(json::Value(ToJson(c)));
  }
  const json::Ordered stored = ToJson(run);
  auto actions = stored.find("recent_actions");
  auto summary = applicationChangeSummary(ctx, *root, state.Execution->BaseCommit);
  json::Value context = json::Value::object();
  context["task"] = task;
  context["briefs"] = std::move(briefs);
  context["workspace"] = *root;
  context["branch"] = run.Branch;
  context["prior_summary"] = truncate(run.Output, kPriorSummaryBytes);
  context["recent_actions"] = actions == stored.end() ? json::Value::array() : json::Value(*actions);
  context["checks"] = std::move(checks);
  context["change_summary"] = summary ? *summary : std::string();
  context["attempt"] = run.Attempts;
  const std::string context_text = json::Encode(context);
  if (context_text.size() > kRecoveryContextBytes) {
    return Fail("recovery context exceeds budget; refine the task before continuing");
  }

  auto log = std::make_shared<conversation::Log>();
  // Judged as QA with no files of its own: the diagnosis writes nothing.
  agent::Config cfg =
      childConfig({.tools = registry,
                   .guard = std::make_shared<FlexibleGuard>(*root, true, std::nullopt, childBaseGuard()),
                   .maxSteps = kDiagnosisSteps,
                   .maxRetries = kDiagnosisRetries,
                   .maxToolResultBytes = kDiagnosisToolBytes});
  cfg.OnStep = [&](int step) {
    if (step == 3) appendRunnerNote(*log, kDiagnosisNudge);
  };
  cfg.OnToolResult = [&](const conversation::Block& call, const tools::Result& r) {
    if (!r.IsError) {
      std::scoped_lock lock(mu);
      inspected = true;
    }
    reportTool(call, r);
  };
  cfg.OnUsage = [&](const llm::Usage& u) {
    {
      std::scoped_lock lock(mu);
      record.Usage.Add(u);
    }
    reportUsage(u);
  };
  auto made = agent::Agent::New(log, std::move(cfg));
  if (!made) return Fail(made.error());
  agent::RunOutcome outcome = (*made)->Run(ctx, teamPack().RecoveryInstructions + "\n\n" + context_text);
  auto [parsed, parse_err] = parseRecovery(outcome.Result.Text);

  auto after = recoverySourceFiles(*root);
  if (after) record.ChangedFiles = changedRecoveryFiles(*before, *after);
  if (auto err = ctx.Err()) return Fail(*err);
  if (!after) return Fail(after.error());
  const std::string after_hash = recoveryFingerprint(*after);

  RecoveryPlan plan;
  if (after_hash != before_hash) {
    plan.Action = "blocked";
    plan.Summary = "Application source changed during diagnosis: " +
                   truncate(fmt::format("{}", fmt::join(record.ChangedFiles, ", ")), kChangedPathsBytes) +
                   ". Review the preserved branch before continuing.";
  } else if (outcome.Err) {
    plan.Action = "blocked";
    plan.Summary = "Coordinator diagnosis could not finish: " + outcome.Err->message();
  } else if (parse_err) {
    plan.Action = "blocked";
    plan.Summary = parse_err->message();
  } else if (parsed.Action == "continue" && !inspected && record.Checks.empty()) {
    plan.Action = "blocked";
    plan.Summary = "Coordinator did not inspect source or run a diagnostic check; refusing a blind retry.";
  } else {
    plan = std::move(parsed);
  }

  record.Plan = plan;
  record.SourceHash = after_hash;
  record.Archive = ".halvex/team/recovery/" + diagnosis_id + ".json";
  auto file = Store->Path("recovery/" + diagnosis_id + ".json");
  if (!file) return Fail(file.error());
  if (auto st = platform::fs::MkdirAll(platform::path::Dir(*file), 0700); !st) return st;
  Run holder;
  holder.Recovery = record;
  const json::Ordered encoded = ToJson(holder)["recovery"];
  if (auto st = platform::fs::WriteFile(*file, json::EncodeIndent(encoded), 0600); !st) return st;
  run.Recovery = record;
  if (auto st = Store->Persist(state); !st) return st;

  json::Ordered answer = json::Ordered::object();
  answer["diagnosis"] = encoded["plan"];
  answer["id"] = id;
  answer["usage"] = encoded["usage"];
  reportTool(RecoveryCall("recovery-" + diagnosis_id), jsonResult(answer));
  if (plan.Action == "continue") return Ok();
  return Fail(fmt::format("coordinator needs attention for {}: {}", id, plan.Summary));
}

}  // namespace brevon::team
