/*
 * Passes permission questions to the turn's events and applies settings changes to a running turn.
 * Apply edits a copy of the agent's prompt assembly and, for a mode change, a copy of the guard's
 * policy. The policy is stored first because the prompt's mode text depends on it.
 */
#include "desktop/runner/live.h"

namespace brevon::runner {

platform::Result<permission::Answer> Approver::Ask(const platform::Context& ctx, const permission::Request& req) {
  auto answer = events_.Approval(ctx, req);
  if (!answer) return platform::Fail(answer.error());
  return permission::Answer{answer->approved, answer->always};
}

void LiveSettings::Apply(const turns::TurnSettings& settings) {
  std::scoped_lock lock(mu_);
  prompt::Config cfg = agent_->Assembly();
  if (!settings.Model.empty()) cfg.Model = settings.Model;
  if (!settings.Thinking.empty()) cfg.ReasoningEffort = NormaliseThinking(settings.Thinking, cfg.ReasoningEffort);
  if (!settings.WebSearch.empty()) cfg.WebSearch = settings.WebSearch;

  ModeChange change{settings.Auto, settings.FullAuto, settings.ApproveForMe, settings.PlanMode};
  mirror_ = ApplyToMirror(mirror_, change);
  if (change.Any()) {
    // Starting from the present policy keeps its other fields, such as Workspace.
    permission::Policy policy = guard_->Policy();
    Modes now = ApplyToPolicy({policy.PlanMode, policy.Auto, policy.FullAuto, policy.ApproveForMe}, change, mirror_);
    policy.PlanMode = now.plan;
    policy.Auto = now.auto_;
    policy.FullAuto = now.full_auto;
    policy.ApproveForMe = now.approve_for_me;
    guard_->SetPolicy(std::move(policy));
  }
  // Must follow SetPolicy: AutoOn reads the guard, so an earlier call would describe the old Auto.
  cfg.Guidance = WithModeSections(cfg.Guidance, {mirror_.plan, AutoOn(), mirror_.full_auto, mirror_.approve_for_me});
  agent_->SetAssembly(std::move(cfg));
}

}  // namespace brevon::runner
