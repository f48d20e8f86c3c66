#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/assemble/system.h"
#include "internal/assemble/tools.h"
#include "internal/audit/reviewers.h"
#include "internal/permission/guard.h"
#include "internal/prompt/manager.h"
#include "internal/session/log.h"
#include "internal/subagent/task.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/timefmt.h"
#include "platform/utf8.h"
#include "reridav/internal/app/derive.h"
#include "reridav/internal/app/hooks.h"
#include "reridav/internal/app/live.h"
#include "reridav/internal/app/registry.h"
#include "reridav/internal/app/review.h"
#include "reridav/internal/app/runner.h"
#include "reridav/internal/app/verify.h"
#include "zedavuvoro/worker_permissions.h"

namespace brevon::app {

namespace {

constexpr int64_t kSummaryTokens = 4096;
constexpr int64_t kRetainTokens = 20000;
constexpr int kMaxRetries = 3;
constexpr int64_t kTeamToolResultBytes = 16000;

bool Blank(std::string_view s) { return platform::utf8::TrimSpace(s).empty(); }

std::string TextOf(const platform::json::Value* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return platform::json::Encode(*v);
}

// The first failure to write the conversation's events. Events after a lost
// one are not written either: the file would replay with a hole.
class SaveState {
 public:
  void Fail(platform::Error err) {
    std::scoped_lock lock(mu_);
    if (!err_) err_ = std::move(err);
  }
  std::optional<platform::Error> error() const {
    std::scoped_lock lock(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<platform::Error> err_;
};

// The end of a turn whose conversation could not be saved.
api::TurnResult Unsaved(const platform::Error& err) {
  api::TurnResult result;
  result.Stopped = true;
  result.Unsaved = true;
  result.Error = SaveFailureText(err);
  return result;
}

// The child-agent tool's callbacks: each asks the sink, at the time of the
// call, whether it offers the reporter.
void ConnectChildReports(subagent::Config& cfg, api::Sink& sink) {
  cfg.OnProgress = [&sink](const subagent::Progress& p) {
    if (auto* r = dynamic_cast<api::TaskReporter*>(&sink)) {
      r->Task({p.AgentID, p.Description, p.Step, p.Status, p.Model});
    }
  };
  cfg.OnEvent = [&sink](const subagent::Event& ev) {
    auto* r = dynamic_cast<api::ActivityReporter*>(&sink);
    if (r == nullptr) return;
    if (ev.Type == "agent/start") {
      platform::json::Value wait = platform::json::Value::object();
      wait["reason"] = "Waiting for " + TextOf(platform::json::Find(ev.Data, "label"));
      wait["waitingFor"] = ev.AgentID;
      r->Activity("agent/wait", "", "", wait);
    }
    r->Activity(ev.Type, ev.AgentID, "", ev.Data);
  };
  cfg.OnRegister = [&sink](const std::string& agent_id, platform::CancelFunc cancel) {
    if (auto* r = dynamic_cast<api::AgentRegistrar*>(&sink)) r->RegisterAgent(agent_id, std::move(cancel));
  };
}

}  // namespace

permission::Remembered Runner::RememberedAnswers(const std::string& workspace_root, const std::string& session_id) {
  if (session_id.empty()) return {};
  std::scoped_lock lock(answers_mu_);
  auto it = answers_.find({workspace_root, session_id});
  return it == answers_.end() ? permission::Remembered{} : it->second;
}

void Runner::KeepAnswers(const std::string& workspace_root, const std::string& session_id,
                         const permission::Remembered& answers) {
  if (session_id.empty() || (answers.Always.empty() && answers.Never.empty())) return;
  std::scoped_lock lock(answers_mu_);
  // Merged rather than replaced: answers only ever grow.
  permission::Remembered& kept = answers_[{workspace_root, session_id}];
  kept.Always.insert(answers.Always.begin(), answers.Always.end());
  kept.Never.insert(answers.Never.begin(), answers.Never.end());
}

platform::Result<api::TurnResult> Runner::Run(const platform::Context& ctx, const api::TurnRequest& request,
                                              api::Sink& sink) {
  // 1. The workspace.
  auto ws = tools::NewWorkspace(request.Workspace);
  if (!ws) return platform::Fail(platform::Wrap("opening the workspace", ws.error()));
  const std::string root = ws->Root();

  // 2. An unattended run that may act needs the scheduled-task guards, which
  // this runner does not carry: refuse it rather than run it unguarded.
  if (!request.PlanMode && (request.Scheduled || request.ScheduledFileWrites || request.ScheduledMCP)) {
    return platform::Fail("scheduled runs are not available: their guards are missing");
  }
  // 9 (checked early, before anything is registered). The team runtime is not
  // part of this runner.
  if (request.TeamMode) return platform::Fail("team mode is not available");

  // 3. The built-in tools, with the workspace's lasting terminals.
  auto registry = BuildRegistry(*ws, Terminals(request.Workspace));
  if (!registry) return platform::Fail(registry.error());

  // 4. Tools of the skills library and the cloud workspace, when present.
  if (!Cloud && (!request.MCPConnectionIDs.empty() || request.UseProjectFiles)) {
    return platform::Fail("sign in to Brevon AI to use cloud workspace tools");
  }
  for (const ToolRegistration* reg : {&Skills, &Cloud}) {
    if (!*reg) continue;
    if (auto ok = (*reg)(ctx, **registry, request, sink); !ok) return platform::Fail(ok.error());
  }

  // 5. The model.
  const std::string model = request.Model.empty() ? Model : request.Model;

  // 6. The reviewers.
  audit::Reviewer command_reviewer = audit::NewCommandReviewer(Provider, root, "worker");
  if (auto decider = audit::DecisionProviderOf(Provider)) {
    command_reviewer =
        audit::NewSecondOpinionReviewer(audit::NewDecisionReviewer(decider, root, model), command_reviewer);
  }
  audit::Reviewer file_reviewer = audit::NewFileReviewer(Provider, root, model);

  // 7. The policy and the permission guard.
  const Modes modes =
      TurnModes(request.PlanMode, request.Auto, request.TeamMode, request.FullAuto, request.ApproveForMe);
  permission::Policy policy;
  policy.PlanMode = modes.plan;
  policy.Auto = modes.auto_;
  policy.FullAuto = modes.full_auto;
  policy.ApproveForMe = modes.approve_for_me;
  policy.Workspace = root;
  policy.CommandReviewer = command_reviewer;
  policy.FileReviewer = file_reviewer;
  // Commands that only touch this workspace run without a reviewer or a
  // prompt in the automatic modes.
  policy.ProjectCommand = [root](std::string_view command) { return zedavuvoro::ProjectAutoCommand(root, command); };
  // An "always" holds for the rest of the conversation, not only this turn.
  auto guard =
      permission::New(policy, std::make_shared<Approver>(sink), RememberedAnswers(root, request.SessionID));

  // 8. The guard chain: the permission guard alone (see step 2).
  std::shared_ptr<agent::Guard> turn_guard = guard;

  // 10. The child-agent tool.
  subagent::Config child;
  child.Provider = Provider;
  child.Registry = *registry;
  child.Model = SubagentModel(model, request.WorkerModel);
  child.Thinking = "medium";
  child.Guard = turn_guard;
  child.MaxDepth = 1;
  ConnectChildReports(child, sink);
  auto task = subagent::Tool::New(std::move(child));
  if (!task) return platform::Fail(task.error());
  if (auto ok = (*registry)->Register(*task); !ok) return platform::Fail(ok.error());

  // 11. The tools in the model's order.
  auto ordered = assemble::CanonicalizeTools((*registry)->Schemas(), CanonicalToolOrder());
  if (!ordered) return platform::Fail(ordered.error());

  // 12-13. The prompt assembly.
  assemble::Config assembly;
  assembly.Provider = "gateway";
  assembly.Model = model;
  assembly.Tools = std::move(*ordered);
  assembly.Identity = std::string(kIdentityText);
  assembly.Guidance.push_back({std::string(kGuidanceName), kGuidanceOrder, std::string(kGuidanceText)});
  if (!request.TeamMode) {
    assembly.Guidance.push_back({std::string(kOrdinaryModeName), kModeOrder, std::string(kOrdinaryModeText)});
  }
  assembly.MaxTokens = MaxTokens;
  assembly.WebSearch = request.WebSearch;
  assembly.ReasoningEffort = NormaliseThinking(request.Thinking, Thinking);
  assembly.Guidance = WithModeSections(assembly.Guidance, modes);

  // 14. Child agents keep this assembly for the whole turn.
  (*task)->SetAssembly(assembly);

  // 15. The conversation.
  if (!Store) return platform::Fail("the runner has no session store");
  auto project = Store->Project(root);
  if (!project) return platform::Fail(project.error());
  std::shared_ptr<session::Log> log = session::New([] { return platform::timefmt::NowUnixMilli(); });
  if (!request.SessionID.empty()) {
    auto loaded = project->Load(request.SessionID);
    if (loaded) {
      log = *loaded;
    } else if (!platform::fs::IsNotExist(loaded.error())) {
      // Starting afresh would append a new history over the unreadable one.
      return platform::Fail(platform::Wrap("the conversation could not be read", loaded.error()));
    }
  }
  const std::string session_name = request.SessionID.empty() ? "unsessioned" : request.SessionID;
  // A turn that cannot be saved stops at once rather than act on the
  // workspace with no record of it.
  auto saving = std::make_shared<SaveState>();
  auto [run_ctx, stop_run] = platform::WithCancel(ctx);
  log->SetObserver([proj = *project, session_name, saving, stop_run](const session::Event& ev) {
    if (saving->error()) return;
    if (auto ok = proj.Append(session_name, std::span<const session::Event>(&ev, 1)); !ok) {
      platform::Logf("store: {}", ok.error());
      saving->Fail(ok.error());
      stop_run();
    }
  });

  // 16. The activity binding.
  if (auto* binder = dynamic_cast<api::ActivityBinder*>(&sink)) {
    api::TurnRequest bound = request;
    bound.Model = model;
    if (auto ok = binder->BindActivity(log, bound); !ok) return platform::Fail(ok.error());
  }

  // 18. The context-pressure manager.
  const ModelLimit limit = ModelLimits(ctx, model);
  const int64_t reserve = MaxTokens >= 1 ? MaxTokens : limit.max_output_tokens;
  std::shared_ptr<prompt::Manager> manager;
  if (auto made = prompt::Manager::New(limit.context_window, reserve, Provider, model, kSummaryTokens, kRetainTokens,
                                       log, 0);
      made) {
    manager = std::move(*made);
  } else {
    platform::Logf("prompt manager: {}", made.error());
  }

  // 19. The first step report and the hooks.
  sink.Step(0, MaxSteps);
  auto hooks = std::make_shared<HookSink>(sink, manager.get());

  // 21-22. The agent.
  agent::Config cfg;
  cfg.MaxRetries = kMaxRetries;
  cfg.MaxToolResultBytes = request.TeamMode ? kTeamToolResultBytes : 0;
  cfg.Assembly = assembly;
  cfg.Provider = Provider;
  cfg.Tools = *registry;
  cfg.Guard = turn_guard;
  cfg.WebSearchUses = WebSearchBudget(request.WebSearch, request.WebSearchUses, DefaultWebSearchUses);
  cfg.MaxSteps = MaxSteps;
  if (manager) {
    cfg.BeforeRequest = [m = manager.get()](const platform::Context& c, const wire::Request& r) {
      return m->BeforeRequest(c, r);
    };
    cfg.RecoverContext = [m = manager.get()](const platform::Context& c, const platform::Error& e) {
      return m->RecoverContext(c, e);
    };
  }
  auto made_agent = agent::Agent::New(log, std::move(cfg));
  if (!made_agent) return platform::Fail(made_agent.error());
  std::shared_ptr<agent::Agent> ag = std::move(*made_agent);
  HookSink* h = hooks.get();
  ag->SetHooks([h](const llm::Delta& d) { h->OnDelta(d); }, [h](int step) { h->OnStep(step); });
  ag->SetRetryHook([h] { h->OnRetry(); });
  ag->SetUsageHook([h](const llm::Usage& u) { h->OnUsage(u); });
  ag->SetToolResultHook([h](const session::Block& call, const tools::Result& r) { h->ToolResult(call, r); });
  ag->SetToolActivityHooks([h](const session::Block& call) { h->ToolStart(call); },
                           [h](const session::Block& call, std::string_view chunk, std::string_view stream) {
                             h->ToolOutput(call, chunk, stream);
                           });

  // 23. Live settings and steering reports. The settings function may
  // outlive Run, so it holds what it changes.
  auto live = std::make_shared<LiveSettings>(guard, ag, modes);
  if (auto* installer = dynamic_cast<api::LiveSettingsInstaller*>(&sink)) {
    installer->InstallLiveSettings([live](const api::TurnSettings& s) { live->Apply(s); });
  }
  if (auto* steer = dynamic_cast<api::SteerReporter*>(&sink)) {
    ag->SetSteerHook([steer](const std::string& text) { steer->Steered(text); });
  }

  // 24. The system message.
  if (auto ok = assemble::SyncSystem(*log, assemble::RenderSystem(assembly)); !ok) return platform::Fail(ok.error());
  // Nothing was asked of the model yet, and no review is left behind.
  if (auto lost = saving->error()) return Unsaved(*lost);

  // 25. Resume paused reviews and open this turn's review.
  if (auto reviews = project->Reviews(session_name)) {
    for (const auto& r : *reviews) {
      if (r.Status != "paused") continue;
      store::Review resumed = r;
      resumed.Status = "resumed";
      resumed.Recoverable = false;
      if (auto ok = project->AppendReview(session_name, resumed); !ok) {
        platform::Logf("store quota resume: {}", ok.error());
      }
    }
  }
  const std::string review_id = "review-" + std::to_string(platform::timefmt::NowUnixNano());
  store::Review opening;
  opening.TurnID = review_id;
  opening.AssistantSeq = -1;
  opening.Status = "running";
  opening.Verification.Status = "not_run";
  if (auto ok = project->AppendReview(session_name, opening); !ok) platform::Logf("store review start: {}", ok.error());
  const int64_t mark = log->Len();

  // 26. The run.
  agent::RunOutcome outcome = ag->RunSteerable(run_ctx, request.Prompt, request.Steering);
  KeepAnswers(root, request.SessionID, guard->RememberedAnswers());
  const std::optional<platform::Error> lost = saving->error();
  const std::optional<platform::Error>& err = outcome.Err;

  // 27. The result.
  api::TurnResult result;
  result.Text = outcome.Result.Text;
  result.Steps = outcome.Result.Steps;
  result.ToolCalls = outcome.Result.ToolCalls;
  result.CacheHit = ag->Meter().SeriesHitRate();
  result.Stopped = err.has_value();
  result.Warnings = outcome.Result.Warnings;

  // 28. The review of the run.
  int64_t assistant_seq = -1;
  for (const auto& ev : log->Events()) {
    if (ev.Seq < mark) continue;
    if (auto m = ev.Message(); m && m->Role == session::kRoleAssistant) assistant_seq = ev.Seq;
  }
  store::Review review = hooks->Review(review_id, assistant_seq, err, ctx, outcome.Result.Steps,
                                       outcome.Result.ToolCalls, outcome.Result.Interrupted);
  if (lost && !ctx.Done()) {
    review.Status = "failed";
    review.Stopped = true;
    review.Error = SaveFailureText(*lost);
  }

  // 29. A usage limit pauses the conversation.
  if (err) {
    if (auto pause = QuotaPauseOf(*err, request.TeamMode, request.TeamExecute)) {
      result.Pause = pause;
      review.Pause = pause;
      review.Status = "paused";
      review.Recoverable = true;
    }
  }

  // 30. Verification.
  const bool cancelled = ctx.Done();
  if (hooks->wrote() && !err && !cancelled) {
    if (Blank(Verify)) {
      review.Verification.Status = "not_configured";
    } else {
      VerifyOptions options;
      options.lock_path = VerifyLock;
      VerifyOutcome checked = app::Verify(ctx, root, Verify, options);
      review.Verification.Status = checked.ok ? "passed" : "failed";
      if (!checked.ok) result.Warnings.push_back("the workspace does not check out after this turn: " + checked.output);
      review.Verification.Output = std::move(checked.output);
    }
  } else if (!hooks->wrote() && Blank(Verify)) {
    review.Verification.Status = "not_configured";
  }

  // 31. The finished review replaces the opening one.
  review.Warnings.insert(review.Warnings.end(), result.Warnings.begin(), result.Warnings.end());
  if (auto ok = project->AppendReview(session_name, review); !ok) platform::Logf("store review finish: {}", ok.error());

  // 32. The error the user sees.
  if (lost && !cancelled) {
    api::TurnResult unsaved = Unsaved(*lost);
    unsaved.Steps = result.Steps;
    unsaved.ToolCalls = result.ToolCalls;
    unsaved.CacheHit = result.CacheHit;
    return unsaved;
  }
  if (err && !cancelled) {
    platform::Logf("reridav turn {} failed: {}", request.TurnID, *err);
    result.Error = PublicRunError(*err);
  }
  return result;
}

}  // namespace brevon::app
