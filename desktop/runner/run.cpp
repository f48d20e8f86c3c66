#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"
#include "desktop/runner/runner.h"
#include "desktop/runner/turn.h"

namespace brevon::runner {

const Runner::SetupStep Runner::kSetupSteps[] = {
    &Runner::OpenWorkspace,
    &Runner::OpenTaskFolder,
    // Checked before anything is registered.
    &Runner::RefuseUnattendedTeam,
    &Runner::BuildTools,
    &Runner::RequireCloudSignIn,
    &Runner::AddSkillTool,
    &Runner::AddCloudTools,
    &Runner::ChooseModel,
    &Runner::BuildReviewers,
    &Runner::BuildPermissionGuard,
    &Runner::GuardScheduledTask,
    &Runner::OpenTeam,
    &Runner::AddChildAgentTool,
    &Runner::AssemblePrompt,
    &Runner::ShareAssemblyWithChildAgents,
    &Runner::AssembleCoordinator,
    &Runner::OpenConversation,
    &Runner::BindActivity,
    &Runner::BindTeamScope,
    &Runner::StartContextManager,
    &Runner::ReportFirstStep,
    &Runner::ConnectTeamHooks,
    &Runner::BuildAgent,
    &Runner::InstallLiveSettings,
    &Runner::SyncSystemMessage,
};

permission::Remembered Runner::RememberedAnswers(const std::string& workspace_root, const std::string& session_id) {
  if (session_id.empty()) return {};
  std::scoped_lock lock(answers_mu_);
  auto it = answers_.find({workspace_root, session_id});
  return it == answers_.end() ? permission::Remembered{} : it->second;
}

bool Runner::FirstIsolationNotice(const std::string& session_id) {
  if (session_id.empty()) return true;
  std::scoped_lock lock(noticed_mu_);
  return isolation_noticed_.insert(session_id).second;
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

platform::Result<turns::TurnResult> Runner::Run(const platform::Context& ctx, const turns::TurnRequest& request,
                                                turns::Events& events) {
  Turn turn(ctx, request, events);
  for (const SetupStep step : kSetupSteps) {
    if (auto ok = (this->*step)(turn); !ok) {
      // The team's refusal of this conversation (another one's team, a busy
      // or unreadable team) is the answer to the message: both are kept.
      if (step == &Runner::BindTeamScope && platform::As<team_routes::TeamRefusal>(ok.error()) != nullptr) {
        return RefuseTeamTurn(turn, ok.error());
      }
      return platform::Fail(ok.error());
    }
  }
  // Nothing was asked of the model yet, and no review is left behind.
  if (auto lost = turn.saving->error()) return Unsaved(*lost);

  OpenReview(turn);
  RunAgent(turn);
  return CloseReview(turn, EndOfRun(turn));
}

}  // namespace brevon::runner
