// The set-up steps of a team-mode turn: the coordinator plans through the
// tool "team" under its own guard, with a workflow section of its own and
// without the tools that change the project directly.
#include "desktop/runner/team_turn.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/runner/review.h"
#include "desktop/runner/runner.h"
#include "desktop/runner/turn.h"
#include "platform/log.h"
#include "team/pack.h"
#include "team/runtime/runtime.h"

namespace brevon::runner {

namespace {

constexpr std::string_view kWorkflowSection = "zedavuvoro:workflow";
constexpr int kWorkflowOrder = 500;
// Still registered (the guard refuses them), but never offered to the
// coordinator.
constexpr std::array<std::string_view, 5> kCoordinatorHidden = {"bash", "edit", "task", "terminal", "write"};

// The coordinator's prompts when approved work hands control back to it.
constexpr std::string_view kDirectionPrompt =
    "New user direction arrived while approved team execution was running. Process it as a normal coordinator "
    "request, not a task failure. Inspect team status first and preserve completed work, checkpoints, budgets and "
    "existing approvals. Scheduling preferences such as parallel execution do not by themselves change scope or "
    "invalidate approval: use the approved dependencies and the ready task waves. Continue approved work with team "
    "run when appropriate. Revise only the affected artifacts, and wait for the normal client approval gate when "
    "outcomes or approved decisions change. Never invent approval, bypass dependencies or dispatch work the user "
    "asked to stop. Explain your decision briefly. User direction:\n";
constexpr std::string_view kFailurePrompt =
    "Review this recorded Team execution failure as the engineering orchestrator. Inspect team status and the "
    "affected task evidence, and keep completed work and current approvals. For QA findings with actual failing "
    "checks, use team repair with id set to the approved implementation task that owns the defect and qa_id set to "
    "the failed QA task: a separate repair worker starts from the preserved QA branch and keeps its regression "
    "tests. Then use team run on the QA task for fresh independent verification. Repairs stay within the approved "
    "outcomes and must not weaken tests. Respect the eight-worker batch budget and the three repair-round limit. "
    "Never claim that a failing check passed. For source tampering, exhausted budgets, missing credentials or "
    "genuine scope changes, explain the evidence and request only the decision actually needed. Do not dump raw "
    "wave JSON, and do not ask to reapprove an unchanged spec merely because QA found a defect. Recorded "
    "failure:\n";

}  // namespace

platform::Status CheckTeamDirections(agent::SteeringQueue* queue, conversation::Log& log) {
  if (queue == nullptr) return {};
  std::vector<std::string> directions = queue->Drain();
  if (directions.empty()) return {};
  for (const std::string& text : directions) {
    conversation::Message m;
    m.Role = std::string(conversation::kRoleUser);
    m.Content.push_back(conversation::Text(text));
    m.Source = "user";
    m.Steering = true;
    // The review goes ahead without the record: the directions themselves
    // travel in the error.
    if (!log.Append(conversation::kUserMessage, std::move(m), conversation::AppendOp())) continue;
  }
  return platform::Fail(team::DirectionReviewError(std::move(directions)));
}

// Nobody is there to approve a plan or a design during an unattended run:
// refused before anything is built rather than run without its guards.
platform::Status Runner::RefuseUnattendedTeam(Turn& turn) {
  const turns::TurnRequest& r = turn.request;
  if (!r.TeamMode) return {};
  if (r.Scheduled) {
    return platform::Fail("team mode cannot run as a scheduled task: its plan and approvals need you in the window");
  }
  return {};
}

void Runner::RunApprovedTeamWork(Turn& turn) {
  conversation::Log& log = *turn.log;
  {
    conversation::Message m;
    m.Role = std::string(conversation::kRoleUser);
    m.Content.push_back(conversation::Text(turn.request.Prompt));
    // The record of the request is kept when it can be; the work goes ahead
    // either way.
    (void)log.Append(conversation::kUserMessage, std::move(m), conversation::AppendOp());
  }
  team::Runtime::Dispatched d = turn.team->RunApproved(turn.run_ctx);
  agent::SteeringQueue* queue = turn.request.Steering.get();
  const bool handed_back = d.err && (platform::As<team::DirectionReview>(*d.err) != nullptr ||
                                     platform::As<team::ExecutionReview>(*d.err) != nullptr);
  // A direction typed after the last dispatch step, or while the work was
  // stopping for another reason, is still the person's word: it is stored
  // in the conversation, and reviewed now unless the stop leaves no one to
  // ask (a spent allowance, a cancelled turn), when the next turn's model
  // reads it there.
  if (queue != nullptr && !handed_back && !queue->CloseIfEmpty()) {
    const bool carry = d.err && (turn.run_ctx.Done() || QuotaPauseOf(*d.err, true, true));
    std::vector<std::string> directions;
    do {
      if (auto st = CheckTeamDirections(queue, log); !st) {
        if (const auto* review = platform::As<team::DirectionReview>(st.error())) {
          directions.insert(directions.end(), review->Directions.begin(), review->Directions.end());
        }
      }
    } while (carry && !queue->CloseIfEmpty());
    if (!d.err) {
      d.err = team::DirectionReviewError(std::move(directions));
    } else if (!carry) {
      const std::string prompt = std::string(kDirectionPrompt) + fmt::format("{}", fmt::join(directions, "\n")) +
                                 "\n\nApproved execution had already stopped: " + d.err->message();
      turn.outcome = turn.agent->RunInternalSteerable(turn.run_ctx, prompt, turn.request.Steering, "runner");
      return;
    }
  }
  turn.outcome = {};
  turn.outcome.Result.Text = d.summary;
  turn.outcome.Result.ToolCalls = d.count;
  turn.outcome.Err = d.err;
  if (d.err) {
    if (const auto* review = platform::As<team::DirectionReview>(*d.err)) {
      const std::string prompt = std::string(kDirectionPrompt) + fmt::format("{}", fmt::join(review->Directions, "\n"));
      turn.outcome = turn.agent->RunInternalSteerable(turn.run_ctx, prompt, turn.request.Steering, "runner");
      return;
    }
    if (const auto* review = platform::As<team::ExecutionReview>(*d.err)) {
      const std::string prompt = std::string(kFailurePrompt) + review->Summary;
      turn.outcome = turn.agent->RunInternalSteerable(turn.run_ctx, prompt, turn.request.Steering, "runner");
      return;
    }
    turn.outcome.Result.Text = PublicRunError(*d.err);
  }
  if (turn.request.Steering) turn.request.Steering->Close();
  conversation::Message answer;
  answer.Role = std::string(conversation::kRoleAssistant);
  answer.Content.push_back(conversation::Text(turn.outcome.Result.Text));
  (void)log.Append(conversation::kAssistantMessage, std::move(answer), conversation::AppendOp());
  turn.events.Delta(turn.outcome.Result.Text);
}

turns::TurnResult Runner::RefuseTeamTurn(Turn& turn, const platform::Error& err) {
  platform::Logf("reridav team turn {} refused: {}", turn.request.TurnID, err);
  turns::TurnResult result;
  result.Stopped = true;
  result.Error = TeamRefusalText(err);
  auto append = [&](std::string_view role, std::string_view kind, const std::string& text) {
    conversation::Message m;
    m.Role = std::string(role);
    m.Content.push_back(conversation::Text(text));
    // A lost save shows in the result below.
    (void)turn.log->Append(kind, std::move(m), conversation::AppendOp());
  };
  append(conversation::kRoleUser, conversation::kUserMessage, turn.request.Prompt);
  append(conversation::kRoleAssistant, conversation::kAssistantMessage, result.Error);
  if (auto lost = turn.saving->error()) return Unsaved(*lost);
  return result;
}

platform::Status Runner::OpenTeam(Turn& turn) {
  if (!turn.request.TeamMode) return {};
  // The installation's key lives in the program's store folder.
  auto store = team::Store::New(turn.root, team::Store::Options::Keyed(Store ? Store->Root() : std::string()));
  if (!store) return platform::Fail(store.error());
  auto rt = std::make_shared<team::Runtime>();
  rt->Store = std::move(*store);
  rt->Provider = Provider;
  rt->Registry = turn.registry;
  // The person's own guard, never the coordinator's.
  rt->Guard = turn.permission_guard;
  rt->WorkerModel = turn.request.WorkerModel;
  rt->MaxSteps = MaxSteps;
  if (auto ok = turn.registry->Register(rt); !ok) return ok;
  turn.team = std::move(rt);
  // Plan mode can be switched on while the turn runs; the guard asks the
  // permission policy each time.
  turn.guard = std::make_shared<team::PlannerGuard>(
      turn.permission_guard, [guard = turn.permission_guard] { return guard->Policy().PlanMode; });
  return {};
}

// The runtime and the child agents keep the turn's assembly as it stands;
// only the coordinator gets the workflow section and the shorter tool list.
platform::Status Runner::AssembleCoordinator(Turn& turn) {
  if (!turn.team) return {};
  turn.team->Assembly = turn.assembly;
  std::string workflow;
  for (const std::string& part : team::teamPack().Instructions) {
    if (!workflow.empty()) workflow += "\n\n";
    workflow += part;
  }
  turn.assembly.Guidance.push_back({std::string(kWorkflowSection), kWorkflowOrder, std::move(workflow)});
  std::erase_if(turn.assembly.Tools, [](const wire::ToolSchema& t) {
    return std::ranges::find(kCoordinatorHidden, t.Name) != kCoordinatorHidden.end();
  });
  return {};
}

platform::Status Runner::BindTeamScope(Turn& turn) {
  if (!turn.team) return {};
  auto binder = TeamScope.lock();
  if (!binder) return {};
  return binder->BindTeamScope(turn.root, turn.session_name);
}

platform::Status Runner::ConnectTeamHooks(Turn& turn) {
  if (!turn.team) return {};
  team::Runtime& rt = *turn.team;
  rt.OnTool = [h = turn.hooks](const conversation::Block& call, const tools::Result& r) { h->ToolResult(call, r); };
  rt.OnWorkerTool = [h = turn.hooks](const conversation::Block& call, const tools::Result& r, const std::string& task) {
    h->WorkerToolResult(call, r, task);
  };
  rt.OnUsage = [h = turn.hooks](const llm::Usage& u) { h->AddUsage(u); };
  rt.BeforeDispatch = [queue = turn.request.Steering, log = turn.log] {
    return log ? CheckTeamDirections(queue.get(), *log) : platform::Status{};
  };
  rt.OnActivity = [&events = turn.events](const std::string& type, const std::string& agent, const std::string& parent,
                                          const platform::json::Value& data) {
    events.Activity(type, agent, parent, data);
  };
  rt.OnAgentRegister = [&events = turn.events](const std::string& agent, platform::CancelFunc cancel) {
    events.RegisterAgent(agent, std::move(cancel));
  };
  return {};
}

}  // namespace brevon::runner
