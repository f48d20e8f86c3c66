// The turn's permission mode and the decision it takes for one call, before
// remembered answers, reviewers and the user come in.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/safety/audit/review.h"
#include "engine/safety/permission/request.h"

namespace brevon::permission {

// The outcome of a policy decision.
enum class Effect { Allow, Deny, Ask };

// "allow", "deny" or "ask".
std::string_view ToString(Effect e);

// A value: copied freely, replaced whole through Guard::SetPolicy. Manual
// mode is the policy with none of the four mode flags set. When several are
// set the first of plan mode, Approve For Me, Full Auto, Auto wins.
struct Policy {
  bool PlanMode = false;  // nothing that is not read-only runs
  bool Auto = false;
  bool FullAuto = false;
  bool ApproveForMe = false;  // reviewers stand in for the user, who is never asked
  // The workspace root, handed to the auto classifier.
  std::string Workspace;
  // The program's own folders (its store, its settings and sign-in). In a
  // workspace that is the home folder or holds one of them, no command
  // runs unasked in the automatic modes: a command there could change what
  // the program reads at its next start.
  std::vector<std::string> PrivateFolders;
  // Reviews shell commands ("bash"); may be empty.
  audit::Reviewer CommandReviewer;
  // Reviews file writes ("write" and "edit"); may be empty.
  audit::Reviewer FileReviewer;
  // Says whether a shell command is a project command that may run without
  // asking; may be empty. Called from any thread.
  //
  // The classifier has the last word on risk: this test may only narrow a
  // verdict, never widen it. It must accept a command only when the
  // classifier judges the command as the test rewrote it (local log writes
  // and template reads taken out) safe. In approve-for-me mode it is asked
  // only after a "safe" verdict, so it never skips the independent reviewer;
  // in auto mode it is asked only after the verdict was neither "safe" nor
  // "refused".
  std::function<bool(std::string_view command)> ProjectCommand;

  // The effect and reason of the decision for `req` (no memories, reviewers,
  // prompts or log). Runs the auto classifier in the automatic modes.
  std::pair<permission::Effect, std::string> Decide(const Request& req) const;
  // The effect alone.
  permission::Effect Effect(const Request& req) const;
};

// The whole policy decision: besides the effect and reason, for "ask",
// whether an independent reviewer may settle the call (Reviewable) and
// whether its refusal is final (ReviewerDecides).
struct PolicyDecision {
  permission::Effect Effect = permission::Effect::Ask;
  std::string Reason;
  bool Reviewable = false;
  bool ReviewerDecides = false;
  // Only a person may answer: where nobody can be asked, the call is
  // refused with Reason.
  bool PersonDecides = false;

  static PolicyDecision Allow(std::string reason) {
    return {.Effect = permission::Effect::Allow, .Reason = std::move(reason)};
  }
  static PolicyDecision Deny(std::string reason) {
    return {.Effect = permission::Effect::Deny, .Reason = std::move(reason)};
  }

  bool operator==(const PolicyDecision&) const = default;
};

// The request's transcript (an empty one when it has none) is handed to the
// classifier, which does not let it change a verdict.
PolicyDecision decide(const Policy& policy, const Request& req);

}  // namespace brevon::permission
