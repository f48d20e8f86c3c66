#include <memory>
#include <span>
#include <string>
#include <utility>

#include "engine/agent/agent.h"
#include "engine/prompt/system.h"
#include "engine/prompt/tools.h"
#include "engine/safety/audit/reviewers.h"
#include "engine/safety/permission/guard.h"
#include "engine/context/pressure/manager.h"
#include "engine/conversation/log.h"
#include "engine/subagent/task.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/log.h"
#include "platform/text/timefmt.h"
#include "desktop/runner/derive.h"
#include "desktop/runner/hooks.h"
#include "desktop/runner/live.h"
#include "desktop/runner/registry.h"
#include "desktop/runner/runner.h"
#include "desktop/runner/scheduled_guards.h"
#include "desktop/runner/turn.h"
#include "team/worker_permissions.h"

namespace brevon::runner {

namespace {

constexpr int64_t kSummaryTokens = 4096;
constexpr int64_t kRetainTokens = 20000;
constexpr int kMaxRetries = 3;
constexpr int64_t kTeamToolResultBytes = 16000;

std::string TextOf(const platform::json::Value* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return platform::json::Encode(*v);
}

// The child-agent tool's reports go to the turn's events.
void ConnectChildReports(subagent::Config& cfg, turns::Events& events) {
  cfg.OnProgress = [&events](const subagent::Progress& p) {
    events.Task({p.AgentID, p.Description, p.Step, p.Status, p.Model});
  };
  cfg.OnEvent = [&events](const subagent::Event& ev) {
    if (ev.Type == "agent/start") {
      platform::json::Value wait = platform::json::Value::object();
      wait["reason"] = "Waiting for " + TextOf(platform::json::Find(ev.Data, "label"));
      wait["waitingFor"] = ev.AgentID;
      events.Activity("agent/wait", "", "", wait);
    }
    events.Activity(ev.Type, ev.AgentID, "", ev.Data);
  };
  cfg.OnRegister = [&events](const std::string& agent_id, platform::CancelFunc cancel) {
    events.RegisterAgent(agent_id, std::move(cancel));
  };
}

// Every engine callback of the agent goes to the turn's hooks, and steering
// straight to the turn's events. `hooks` outlives the agent's run.
void ConnectHooks(agent::Agent& ag, TurnHooks* h, turns::Events& events) {
  ag.SetHooks([h](const llm::Delta& d) { h->OnDelta(d); }, [h](int step) { h->OnStep(step); });
  ag.SetRetryHook([h] { h->OnRetry(); });
  ag.SetUsageHook([h](const llm::Usage& u) { h->OnUsage(u); });
  ag.SetToolResultHook([h](const conversation::Block& call, const tools::Result& r) { h->ToolResult(call, r); });
  ag.SetToolActivityHooks([h](const conversation::Block& call) { h->ToolStart(call); },
                          [h](const conversation::Block& call, std::string_view chunk, std::string_view stream) {
                            h->ToolOutput(call, chunk, stream);
                          });
  ag.SetSteerHook([&events](const std::string& text) { events.Steered(text); });
}

}  // namespace

void SaveState::Fail(platform::Error err) {
  std::scoped_lock lock(mu_);
  if (!err_) err_ = std::move(err);
}

std::optional<platform::Error> SaveState::error() const {
  std::scoped_lock lock(mu_);
  return err_;
}

Turn::Turn(const platform::Context& ctx_in, const turns::TurnRequest& request_in, turns::Events& events_in)
    : Turn(ctx_in, request_in, events_in, platform::WithCancel(ctx_in)) {}

Turn::Turn(const platform::Context& ctx_in, const turns::TurnRequest& request_in, turns::Events& events_in,
           std::pair<platform::Context, platform::CancelFunc> run)
    : ctx(ctx_in),
      request(request_in),
      events(events_in),
      run_ctx(std::move(run.first)),
      stop_run(std::move(run.second)),
      saving(std::make_shared<SaveState>()) {}

platform::Status Runner::OpenWorkspace(Turn& turn) {
  auto ws = tools::NewWorkspace(turn.request.Workspace);
  if (!ws) return platform::Fail(platform::Wrap("opening the workspace", ws.error()));
  turn.root = ws->Root();
  turn.workspace = std::move(*ws);
  return {};
}

// An unattended task that may write files writes through a handle on its
// folder, opened before the tools that use it.
platform::Status Runner::OpenTaskFolder(Turn& turn) {
  auto folder = runner::OpenTaskFolder(turn.request, turn.root);
  if (!folder) return platform::Fail(folder.error());
  turn.task_folder = std::move(*folder);
  return {};
}

// The built-in tools, with the workspace's lasting terminals.
platform::Status Runner::BuildTools(Turn& turn) {
  auto registry = BuildRegistry(*turn.workspace, Terminals(turn.request.Workspace), turn.task_folder,
                                [this, session = turn.request.SessionID] { return FirstIsolationNotice(session); });
  if (!registry) return platform::Fail(registry.error());
  turn.registry = std::move(*registry);
  return {};
}

platform::Status Runner::RequireCloudSignIn(Turn& turn) {
  if (!Cloud && (!turn.request.MCPConnectionIDs.empty() || turn.request.UseProjectFiles)) {
    return platform::Fail("sign in to Brevon AI to use cloud workspace tools");
  }
  return {};
}

platform::Status Runner::AddSkillTool(Turn& turn) {
  if (!Skills) return {};
  return Skills(turn.ctx, *turn.registry, turn.request, turn.events);
}

platform::Status Runner::AddCloudTools(Turn& turn) {
  if (!Cloud) return {};
  return Cloud(turn.ctx, *turn.registry, turn.request, turn.events);
}

platform::Status Runner::ChooseModel(Turn& turn) {
  turn.model = turn.request.Model.empty() ? Model : turn.request.Model;
  return {};
}

platform::Status Runner::BuildReviewers(Turn& turn) {
  turn.command_reviewer = audit::NewCommandReviewer(Provider, turn.root, "worker");
  if (auto decider = audit::DecisionProviderOf(Provider)) {
    turn.command_reviewer = audit::NewSecondOpinionReviewer(audit::NewDecisionReviewer(decider, turn.root, turn.model),
                                                            turn.command_reviewer);
  }
  turn.file_reviewer = audit::NewFileReviewer(Provider, turn.root, turn.model);
  return {};
}

// The policy and the permission guard, which is also the turn's guard until
// a later step wraps it.
platform::Status Runner::BuildPermissionGuard(Turn& turn) {
  const turns::TurnRequest& r = turn.request;
  turn.modes = TurnModes(r.PlanMode, r.Auto, r.TeamMode, r.FullAuto, r.ApproveForMe);
  permission::Policy policy;
  policy.PlanMode = turn.modes.plan;
  policy.Auto = turn.modes.auto_;
  policy.FullAuto = turn.modes.full_auto;
  policy.ApproveForMe = turn.modes.approve_for_me;
  policy.Workspace = turn.root;
  policy.PrivateFolders = PrivateFolders;
  if (Store) policy.PrivateFolders.push_back(Store->Root());
  policy.CommandReviewer = turn.command_reviewer;
  policy.FileReviewer = turn.file_reviewer;
  // Commands that only touch this workspace run without a reviewer or a
  // prompt in the automatic modes.
  policy.ProjectCommand = [root = turn.root](std::string_view command) {
    return team::ProjectAutoCommand(root, command);
  };
  // An "always" holds for the rest of the conversation, not only this turn.
  turn.permission_guard =
      permission::New(policy, std::make_shared<Approver>(turn.events), RememberedAnswers(turn.root, r.SessionID));
  turn.guard = turn.permission_guard;
  return {};
}

// Nobody watches an unattended task: its guards narrow what it may do
// before the permission guard is asked.
platform::Status Runner::GuardScheduledTask(Turn& turn) {
  turn.guard = ScheduledGuardChain(turn.guard, turn.request, turn.task_folder, std::make_shared<Approver>(turn.events));
  return {};
}

platform::Status Runner::AddChildAgentTool(Turn& turn) {
  subagent::Config child;
  child.Provider = Provider;
  child.Registry = turn.registry;
  child.Model = SubagentModel(turn.model, turn.request.WorkerModel);
  child.Thinking = "medium";
  child.Guard = turn.guard;
  child.MaxDepth = 1;
  ConnectChildReports(child, turn.events);
  auto task = subagent::Tool::New(std::move(child));
  if (!task) return platform::Fail(task.error());
  turn.task = std::move(*task);
  return turn.registry->Register(turn.task);
}

// The system prompt's sections and settings, with the tools in the model's
// order.
platform::Status Runner::AssemblePrompt(Turn& turn) {
  auto ordered = prompt::CanonicalizeTools(turn.registry->Schemas(), CanonicalToolOrder());
  if (!ordered) return platform::Fail(ordered.error());
  prompt::Config& assembly = turn.assembly;
  assembly.Provider = "gateway";
  assembly.Model = turn.model;
  assembly.Tools = std::move(*ordered);
  assembly.Identity = std::string(kIdentityText);
  assembly.Guidance.push_back({std::string(kGuidanceName), kGuidanceOrder, std::string(kGuidanceText)});
  if (!turn.request.TeamMode) {
    assembly.Guidance.push_back({std::string(kOrdinaryModeName), kModeOrder, std::string(kOrdinaryModeText)});
  }
  assembly.MaxTokens = MaxTokens;
  assembly.WebSearch = turn.request.WebSearch;
  assembly.ReasoningEffort = NormaliseThinking(turn.request.Thinking, Thinking);
  assembly.Guidance = WithModeSections(assembly.Guidance, turn.modes);
  return {};
}

// Child agents keep this assembly for the whole turn; live changes do not
// reach them.
platform::Status Runner::ShareAssemblyWithChildAgents(Turn& turn) {
  turn.task->SetAssembly(turn.assembly);
  return {};
}

// The conversation's log, whose every event is appended to its file. A
// turn that cannot be saved stops at once rather than act on the workspace
// with no record of it.
platform::Status Runner::OpenConversation(Turn& turn) {
  if (!Store) return platform::Fail("the runner has no session store");
  auto project = Store->Project(turn.root);
  if (!project) return platform::Fail(project.error());
  turn.project = std::move(*project);
  turn.log = conversation::New([] { return platform::timefmt::NowUnixMilli(); });
  const std::string& id = turn.request.SessionID;
  if (!id.empty()) {
    auto loaded = turn.project->Load(id);
    if (loaded) {
      turn.log = *loaded;
    } else if (!platform::fs::IsNotExist(loaded.error())) {
      // Starting afresh would append a new history over the unreadable one.
      return platform::Fail(platform::Wrap("the conversation could not be read", loaded.error()));
    }
  }
  turn.session_name = id.empty() ? "unsessioned" : id;
  turn.log->SetObserver([proj = *turn.project, name = turn.session_name, saving = turn.saving,
                         stop = turn.stop_run](const conversation::Event& ev) {
    if (saving->error()) return;
    if (auto ok = proj.Append(name, std::span<const conversation::Event>(&ev, 1)); !ok) {
      platform::Logf("store: {}", ok.error());
      saving->Fail(ok.error());
      stop();
    }
  });
  return {};
}

platform::Status Runner::BindActivity(Turn& turn) {
  turns::TurnRequest bound = turn.request;
  bound.Model = turn.model;
  return turn.events.BindActivity(turn.log, bound);
}

// Compaction under context pressure; a turn whose manager cannot be made
// runs without it.
platform::Status Runner::StartContextManager(Turn& turn) {
  const ModelLimit limit = ModelLimits(turn.ctx, turn.model);
  const int64_t reserve = MaxTokens >= 1 ? MaxTokens : limit.max_output_tokens;
  if (auto made = pressure::Manager::New(limit.context_window, reserve, Provider, turn.model, kSummaryTokens,
                                         kRetainTokens, turn.log, 0);
      made) {
    turn.manager = std::move(*made);
  } else {
    platform::Logf("prompt manager: {}", made.error());
  }
  return {};
}

platform::Status Runner::ReportFirstStep(Turn& turn) {
  turn.events.Step(0, MaxSteps);
  turn.hooks = std::make_shared<TurnHooks>(turn.events, turn.manager.get());
  return {};
}

platform::Status Runner::BuildAgent(Turn& turn) {
  agent::Config cfg;
  cfg.MaxRetries = kMaxRetries;
  cfg.MaxToolResultBytes = turn.request.TeamMode ? kTeamToolResultBytes : 0;
  cfg.Assembly = turn.assembly;
  cfg.Provider = Provider;
  cfg.Tools = turn.registry;
  cfg.Guard = turn.guard;
  cfg.WebSearchUses = WebSearchBudget(turn.request.WebSearch, turn.request.WebSearchUses, DefaultWebSearchUses);
  cfg.MaxSteps = MaxSteps;
  if (turn.manager) {
    cfg.BeforeRequest = [m = turn.manager.get()](const platform::Context& c, const wire::Request& r) {
      return m->BeforeRequest(c, r);
    };
    cfg.RecoverContext = [m = turn.manager.get()](const platform::Context& c, const platform::Error& e) {
      return m->RecoverContext(c, e);
    };
  }
  auto made = agent::Agent::New(turn.log, std::move(cfg));
  if (!made) return platform::Fail(made.error());
  turn.agent = std::move(*made);
  ConnectHooks(*turn.agent, turn.hooks.get(), turn.events);
  return {};
}

// The settings function may outlive Run, so it holds what it changes.
platform::Status Runner::InstallLiveSettings(Turn& turn) {
  turn.live = std::make_shared<LiveSettings>(turn.permission_guard, turn.agent, turn.modes);
  turn.events.InstallLiveSettings([live = turn.live](const turns::TurnSettings& s) { live->Apply(s); });
  return {};
}

platform::Status Runner::SyncSystemMessage(Turn& turn) {
  return prompt::SyncSystem(*turn.log, prompt::RenderSystem(turn.assembly));
}

}  // namespace brevon::runner
