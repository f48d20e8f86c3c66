/*
 * Judges one tool call and answers with a refusal, leave to run unasked, or whatever the base
 * guard says. Permit decodes the arguments, then decides by tool name; shell commands go on to
 * PermitCommand, where the audit comes before the project policy and the policy before the base
 * guard. The fetch counter is the only state that changes between calls.
 */
#include "team/runtime/flexible_guard.h"

#include "engine/safety/audit/strict.h"
#include "engine/tools/tool_args.h"
#include "platform/json/json.h"
#include "team/runtime/qa.h"
#include "team/runtime/runtime.h"
#include "team/store.h"
#include "team/worker_permissions.h"
#include "engine/tools/names.h"

namespace brevon::team {

namespace json = platform::json;

platform::Result<agent::Verdict> FlexibleGuard::Permit(const platform::Context& ctx, std::string_view tool,
                                                       std::string_view arguments, bool /*read_only*/,
                                                       const audit::Transcript& transcript) {
  // Comes first, so a call with broken arguments is refused before it can use up a fetch.
  auto args = tools::DecodeArguments(arguments);
  if (!args) return agent::Verdict::Refuse(std::string(kInvalidToolArguments));
  if (tool == "team" || tool == tools::names::kTask) return agent::Verdict::Refuse(std::string(kWorkerWorkflowRefusal));

  if (tool == tools::names::kWrite || tool == tools::names::kEdit) {
    const std::string p = textField(*args, "path");
    if (qa_ && !qaWritable(root_, p, qa_before_ ? &*qa_before_ : nullptr)) {
      return agent::Verdict::Refuse(std::string(kQAWriteRefusal));
    }
    // Applies to QA as well: passing the test-file rule does not open a protected path.
    if (auto safe = SafeWorkerPath(root_, p); !safe) return agent::Verdict::Refuse(safe.error().message());
    return agent::Verdict::RunUnasked();
  }
  if (tool == tools::names::kWebFetch) {
    // Every request counts, refused or not, so asking again gains nothing.
    if (fetches_.fetch_add(1) + 1 > kFetchBudget) return agent::Verdict::Refuse(std::string(kWorkerFetchBudget));
    if (std::string leak = audit::credentialRefusal(tool, arguments); !leak.empty()) {
      return agent::Verdict::Refuse(std::move(leak));
    }
    return agent::Verdict::RunUnasked();
  }
  if (tool == tools::names::kBash || tool == "verify")
    return PermitCommand(ctx, textField(*args, "command"), transcript);
  if (tool == tools::names::kRead) {
    if (auto safe = SafeWorkerPath(root_, textField(*args, "path")); !safe) {
      return agent::Verdict::Refuse(safe.error().message());
    }
    return agent::Verdict::RunUnasked();
  }
  // Tools without a rule above, such as glob, run without a question.
  return agent::Verdict::RunUnasked();
}

platform::Result<agent::Verdict> FlexibleGuard::PermitCommand(const platform::Context& ctx, std::string command,
                                                              const audit::Transcript& transcript) {
  // Judged as a plain shell call of the command alone: a verify call's time
  // limit and final flag change nothing about what runs, and the "set -e"
  // that verify puts in front only makes the command stop sooner.
  json::Ordered reduced = json::Ordered::object();
  reduced["command"] = std::move(command);
  const std::string reduced_args = json::Encode(reduced);
  // Refers to the string inside `reduced`, which must stay alive and unchanged while `line` is
  // used.
  const std::string& line = reduced["command"].get_ref<const std::string&>();

  const audit::Decision audit = audit::Assess("bash", reduced_args, transcript);
  // Must precede the policy check, or a vouched command carrying a credential would run.
  if (audit.RefusedNow()) return agent::Verdict::Refuse(audit.Explain());
  if (ProjectAutoCommand(root_, line)) return agent::Verdict::RunUnasked();
  if (!base_) return agent::Verdict::Refuse(std::string(kNeedsApprovalGuard));
  return base_->Permit(ctx, "bash", reduced_args, false, transcript);
}

}  // namespace brevon::team
