/*
 * Decides whether one tool call may run. Permit copies the policy, the prompter and the remembered
 * answers under the lock, then works on the copies: a remembered answer may settle the call,
 * otherwise decide gives a first decision, a reviewer may turn an Ask into Allow or Deny, and what
 * is still open goes to the prompter. Verdicts leave an entry in the log, while a cancelled
 * context or a prompter error returns without one. The mutex is not recursive, so code that holds
 * it must not call record.
 */
#include "engine/safety/permission/guard.h"

#include <fmt/format.h>

#include "engine/safety/audit/credentials.h"
#include "engine/safety/audit/fresh.h"
#include "engine/safety/audit/strict.h"
#include "platform/text/utf8.h"
#include "engine/tools/names.h"

namespace brevon::permission {

namespace {

// The review's risk before the reason, unless the risk is blank or "low".
std::string reviewExplanation(const audit::ReviewResult& review, const std::string& reason) {
  // The match on "low" is exact. A risk of "high" with the reason "writes outside" gives "high
  // risk; writes outside".
  if (platform::utf8::TrimSpace(review.Risk).empty() || review.Risk == "low") return reason;
  return review.Risk + " risk; " + reason;
}

bool isFileWrite(std::string_view tool) { return tool == tools::names::kWrite || tool == tools::names::kEdit; }

}  // namespace

std::string denial(std::string_view tool, std::string_view reason) {
  return fmt::format(
      "Permission denied: {} was not run because {}. Do not retry it; continue with what you can do, or explain "
      "what you need.",
      tool, reason);
}

Guard::Guard(permission::Policy policy, std::shared_ptr<Prompter> prompter, Remembered remembered)
    : policy_(std::move(policy)), prompter_(std::move(prompter)), remembered_(std::move(remembered)) {}

std::shared_ptr<Guard> New(Policy policy, std::shared_ptr<Prompter> prompter, Remembered remembered) {
  return std::make_shared<Guard>(std::move(policy), std::move(prompter), std::move(remembered));
}

// The type is written permission::Policy because inside the class the plain name finds the
// Policy() method.
void Guard::SetPolicy(permission::Policy policy) {
  std::scoped_lock lock(mu_);
  policy_ = std::move(policy);
}

permission::Policy Guard::Policy() const {
  std::scoped_lock lock(mu_);
  return policy_;
}

// A Permit under way holds its own shared_ptr, so the replaced prompter stays alive until that
// call is done with it.
void Guard::SetPrompter(std::shared_ptr<Prompter> prompter) {
  std::scoped_lock lock(mu_);
  prompter_ = std::move(prompter);
}

std::vector<Outcome> Guard::Decisions() const {
  std::scoped_lock lock(mu_);
  return log_;
}

std::vector<std::string> Guard::ApprovedTools() const {
  std::set<std::string> tools;
  {
    std::scoped_lock lock(mu_);
    // A scope without ":" is kept whole, since find then returns npos. The set does the sorting
    // and drops duplicates.
    for (const std::string& scope : remembered_.Always) tools.insert(scope.substr(0, scope.find(':')));
  }
  return {tools.begin(), tools.end()};
}

Remembered Guard::RememberedAnswers() const {
  std::scoped_lock lock(mu_);
  return remembered_;
}

// Takes the lock itself, so the caller must not hold mu_.
void Guard::record(Outcome o) {
  std::scoped_lock lock(mu_);
  log_.push_back(std::move(o));
}

platform::Result<agent::Verdict> Guard::Permit(const platform::Context& ctx, std::string_view tool,
                                               std::string_view arguments, bool read_only,
                                               const audit::Transcript& transcript) {
  const audit::FreshApproval fresh = audit::RequiresFreshApproval(tool, arguments);
  Request req;
  req.Tool = std::string(tool);
  req.Arguments = std::string(arguments);
  // A one-time call neither uses a remembered "yes" nor stores a new "always" answer.
  req.OneTimeOnly = fresh.Required;
  req.RiskReason = fresh.Required ? fresh.Reason : "";
  // An answer given for a tool's harmless calls does not let a credential
  // leave through it: such a call is judged afresh every time.
  if (!req.OneTimeOnly) {
    if (std::string leak = audit::credentialRefusal(tool, arguments); !leak.empty()) {
      req.OneTimeOnly = true;
      req.RiskReason = std::move(leak);
    }
  }
  req.ReadOnly = read_only;
  // Only the address is kept, so the request must not outlive this call's transcript.
  req.Transcript = &transcript;
  req.ApprovalScope = audit::ApprovalScope(tool, arguments);

  permission::Policy policy;
  std::shared_ptr<Prompter> prompter;
  bool remembered_yes = false;
  bool remembered_no = false;
  {
    // One hold of the lock gives a consistent snapshot; reviewers and the user may then take long
    // without blocking other calls.
    std::scoped_lock lock(mu_);
    policy = policy_;
    prompter = prompter_;
    remembered_yes = remembered_.Always.contains(req.ApprovalScope);
    remembered_no = remembered_.Never.contains(req.ApprovalScope);
  }

  // The log and the model get separate wordings, because the second must fit into the sentence
  // that denial builds.
  auto refuse = [&](std::string log_reason, std::string_view reason) -> platform::Result<agent::Verdict> {
    record({.Effect = Effect::Deny, .Reason = std::move(log_reason)});
    return agent::Verdict::Refuse(denial(tool, reason));
  };

  // Plan mode skips both remembered answers, so an earlier "always" cannot let a call past decide.
  if (!policy.PlanMode) {
    if (remembered_yes && !req.OneTimeOnly) {
      record({.Effect = Effect::Allow, .Reason = "approved earlier in this session"});
      return agent::Verdict::Run();
    }
    // Unlike a remembered "yes", a remembered "no" also holds for one-time calls.
    if (remembered_no) return refuse("declined earlier in this session", "you declined it earlier in this session");
  }

  PolicyDecision d = decide(policy, req);

  // This branch either returns or sets Allow, so the reviewer branches below and the prompter are
  // not reached after it. A tool without a reviewer is judged on a default ReviewResult.
  if (d.Effect == Effect::Ask && d.Reviewable && policy.ApproveForMe) {
    const audit::Reviewer* reviewer = nullptr;
    if (tool == tools::names::kBash) reviewer = &policy.CommandReviewer;
    if (isFileWrite(tool)) reviewer = &policy.FileReviewer;
    audit::ReviewResult review;
    if (reviewer && *reviewer) review = (*reviewer)(ctx, arguments, transcript);
    // Checked before the review is read: a reviewer cut short by cancellation must not count as an
    // approval or a refusal.
    if (auto err = ctx.Err()) return platform::Fail(*err);
    if (!review.Allows()) {
      return refuse("approve-for-me: independent reviewer declined",
                    "the independent reviewer could not approve this action");
    }
    d = PolicyDecision::Allow("approve-for-me: independent reviewer approved");
  }

  // An approval allows the call. Anything else is final when ReviewerDecides is set; otherwise the
  // effect stays Ask and the reviewer's explanation becomes the reason shown to the user.
  if (d.Effect == Effect::Ask && d.Reviewable && tool == tools::names::kBash && policy.CommandReviewer) {
    const audit::ReviewResult review = policy.CommandReviewer(ctx, arguments, transcript);
    if (auto err = ctx.Err()) return platform::Fail(*err);
    if (review.Allows()) {
      d = PolicyDecision::Allow("independent review approved: effects and scope match the request");
    } else if (d.ReviewerDecides) {
      d = PolicyDecision::Deny("independent review declined: " + reviewExplanation(review, d.Reason));
    } else {
      d.Reason = "independent review needs confirmation: " + reviewExplanation(review, d.Reason);
      req.RiskReason = d.Reason;
      // A "stop" needs a person's answer for this very call, so it is made one-time. With nobody
      // to ask, the call ends in an approval error instead of a refusal to the model.
      if (review.Decision == "stop") {
        req.OneTimeOnly = true;
        if (!prompter) {
          record({.Effect = Effect::Deny, .Reason = "Brevon AI command reviewer stopped for explicit user approval"});
          return platform::Fail(audit::RequireApproval(arguments, review.ReviewedWorkspace));
        }
      }
    }
  }

  // Unlike commands, a file write that the reviewer does not allow is denied outright and does not
  // go on to the prompter.
  if (d.Effect == Effect::Ask && d.Reviewable && isFileWrite(tool) && policy.FileReviewer) {
    const audit::ReviewResult review = policy.FileReviewer(ctx, arguments, transcript);
    if (auto err = ctx.Err()) return platform::Fail(*err);
    if (review.Allows()) {
      d = PolicyDecision::Allow("independent file review approved: destination and content match the request");
    } else {
      d = PolicyDecision::Deny("independent file review declined: " + reviewExplanation(review, d.Reason));
    }
  }

  switch (d.Effect) {
    case Effect::Allow: record({.Effect = Effect::Allow, .Reason = d.Reason}); return agent::Verdict::RunUnasked();
    case Effect::Deny: {
      // The fallback keeps the denial sentence complete when the decision carries no reason.
      std::string reason = d.Reason.empty() ? "policy refused this tool call" : d.Reason;
      return refuse(reason, reason);
    }
    case Effect::Ask: break;
  }
  // Still Ask here means that no reviewer ruled on the call, so it is refused rather than passed
  // to a person.
  if (d.ReviewerDecides) {
    std::string reason = d.Reason.empty() ? "auto mode could not establish that this action was requested" : d.Reason;
    return refuse(reason, reason);
  }
  if (!prompter) {
    if (d.PersonDecides) return refuse(d.Reason, d.Reason);
    return refuse("no approval channel is available", "no approval channel is available");
  }

  // A reason set earlier, such as the one for a credential, takes precedence over the policy's
  // own.
  if (req.RiskReason.empty()) req.RiskReason = d.Reason;
  // Explanations may quote a path or a command from the arguments.
  req.RiskReason = audit::Redact(req.RiskReason);
  auto answer = prompter->Ask(ctx, req);
  // Returns before anything is remembered or logged.
  if (!answer) return platform::Fail(answer.error());
  {
    // The answer and its log entry land in one hold of the lock, and record would lock again,
    // hence the direct push. Granted false with Always true puts the scope into Never, so later
    // calls of it are refused without a question outside plan mode.
    std::scoped_lock lock(mu_);
    if (answer->Always && !req.OneTimeOnly)
      (answer->Granted ? remembered_.Always : remembered_.Never).insert(req.ApprovalScope);
    log_.push_back({.Effect = Effect::Ask, .Reason = {}, .Asked = true, .Granted = answer->Granted});
  }
  if (answer->Granted) return agent::Verdict::Run();
  return agent::Verdict::Refuse(denial(tool, "the user declined this call"));
}

}  // namespace brevon::permission
