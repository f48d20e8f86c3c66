/*
 * Holds the fixed prompt texts and the stateless functions that turn a request's settings into
 * permission flags, a thinking level, a child model and a search budget. TurnModes sets the flags
 * of a new turn; a live change goes through ApplyToMirror first and then ApplyToPolicy, which
 * reads the updated mirror. WithModeSections turns the resulting flags into the prompt's single
 * policy section.
 */
#include "desktop/runner/derive.h"

#include "platform/text/utf8.h"

namespace brevon::runner {

// The header's extern declarations give these constants external linkage. Adjacent literals join
// with nothing between them, so a line that breaks inside a sentence must end in a space.
const std::string_view kIdentityText =
    "You are a coding agent working inside a single workspace directory. You can read and write files, search "
    "the workspace, and run shell commands. Prefer reading before writing, keep changes small, and explain what "
    "you changed.";
const std::string_view kGuidanceText =
    "Work in the workspace you are given. Use the tools rather than describing what you would do. When a task is "
    "done, say so plainly.\n\nUse the bash tool for commands that finish on their own, and the terminal tool for "
    "processes that must stay alive between turns, such as dev servers, queue workers and file watchers. Read a "
    "terminal's output with the output action and stop it when it is no longer needed.";
const std::string_view kOrdinaryModeText =
    "Redoreroru ZOR Idiv is disabled for this turn. Follow the current ordinary mode and user request, even if "
    "workflow artifacts or instructions appear in older history.";
const std::string_view kPlanModeText = "Plan mode is active. Do not mutate files or run state-changing commands.";
const std::string_view kAutoModeText =
    "Auto mode is active. Proceed autonomously with bounded workspace commands, tests, builds, package-manager "
    "tasks, and workspace edits. Approval is reserved for concrete risks such as deletion, overwrites, workspace "
    "escape, privilege escalation, publication, unguarded network commands, destructive database operations, and "
    "opaque scripts.";
const std::string_view kFullAutoModeText =
    "Full Auto is active. Proceed autonomously inside the workspace: routine builds, tests, edits, installs, local "
    "Git work, and localhost checks run without approval. Actions the policy cannot establish, or that touch "
    "credentials, external services, global state, or paths outside the workspace, are refused. Do not retry a "
    "refused action; choose a scoped alternative.";
const std::string_view kApproveForMeModeText =
    "Approve For Me is active. Proceed autonomously. Read-only work runs directly; every non-read action is sent to "
    "the independent Brevon AI reviewer and runs when it approves. Do not stop for human approval unless the "
    "reviewer refuses; if refused, choose a scoped alternative rather than retrying the identical action.";
const std::string_view kManualModeText =
    "Manual mode is active. Read-only work proceeds; state-changing operations require approval.";

const std::vector<std::string>& CanonicalToolOrder() {
  // Built once, on the first call, and kept until the program ends, so callers may hold the
  // reference.
  static const std::vector<std::string> order = {"read", "write",    "edit",     "glob", "grep",
                                                 "bash", "webfetch", "terminal", "task"};
  return order;
}

Modes TurnModes(bool plan, bool auto_, bool team_mode, bool full_auto, bool approve_for_me) {
  Modes m;
  m.plan = plan;
  // At most one of auto, full auto and approve-for-me comes out set: with all three requested,
  // only approve_for_me is true. The plan flag is independent of them.
  m.auto_ = (auto_ || team_mode) && !full_auto && !approve_for_me;
  m.full_auto = full_auto && !approve_for_me;
  m.approve_for_me = approve_for_me;
  return m;
}

Modes ApplyToMirror(Modes mirror, const ModeChange& change) {
  if (change.plan) mirror.plan = *change.plan;
  // Turning one of the two on clears the other; turning one off leaves the other alone.
  // Approve-for-me comes last, so a change that turns on both ends with only approve_for_me set.
  if (change.full_auto) {
    mirror.full_auto = *change.full_auto;
    if (*change.full_auto) mirror.approve_for_me = false;
  }
  if (change.approve_for_me) {
    mirror.approve_for_me = *change.approve_for_me;
    if (*change.approve_for_me) mirror.full_auto = false;
  }
  return mirror;
}

Modes ApplyToPolicy(Modes policy, const ModeChange& change, const Modes& mirror) {
  if (change.plan) policy.plan = *change.plan;
  // The mirror must already hold this change: with full auto running, {auto_ = true, full_auto =
  // false} turns auto on only because the mirror shows full auto as off.
  if (change.auto_) policy.auto_ = *change.auto_ && !mirror.full_auto && !mirror.approve_for_me;
  if (change.full_auto) {
    policy.full_auto = *change.full_auto;
    if (*change.full_auto) {
      policy.auto_ = false;
      policy.approve_for_me = false;
    }
  }
  if (change.approve_for_me) {
    policy.approve_for_me = *change.approve_for_me;
    if (*change.approve_for_me) {
      policy.auto_ = false;
      policy.full_auto = false;
    }
  }
  return policy;
}

std::string NormaliseThinking(std::string_view requested, std::string_view current) {
  // A non-empty request replaces current even when it is unknown: "extreme" over "low" gives
  // "medium". Matching is case-sensitive, so "HIGH" gives "medium" too.
  std::string_view level = requested.empty() ? current : requested;
  if (level == "low" || level == "medium" || level == "high" || level == "minimal") return std::string(level);
  if (level == "auto" || level == "default") return "";
  return "medium";
}

std::string SubagentModel(std::string_view turn_model, std::string_view worker_model) {
  // Trimmed before the empty test, so a worker model of only spaces counts as not given.
  std::string_view worker = platform::utf8::TrimSpace(worker_model);
  if (!worker.empty()) return std::string(worker);
  if (turn_model == "pro") return "worker";
  return std::string(turn_model);
}

std::vector<prompt::Section> WithModeSections(const std::vector<prompt::Section>& sections, const Modes& modes) {
  std::vector<prompt::Section> out;
  out.reserve(sections.size() + 1);
  for (const auto& s : sections) {
    if (s.Name != kPolicyModeName) out.push_back(s);
  }
  std::string_view text = kManualModeText;
  // Plan is tested first, so its text is used even when auto is also set. The approve-for-me text
  // needs both auto and full auto clear, as TurnModes leaves them.
  if (modes.plan) {
    text = kPlanModeText;
  } else if (modes.auto_ && !modes.full_auto) {
    text = kAutoModeText;
  } else if (modes.full_auto) {
    text = kFullAutoModeText;
  } else if (modes.approve_for_me) {
    text = kApproveForMeModeText;
  }
  out.push_back({std::string(kPolicyModeName), kModeOrder, std::string(text)});
  return out;
}

int64_t WebSearchBudget(std::string_view web_search, int64_t requested, int64_t configured) {
  if (web_search.empty() || web_search == "off") return 0;
  // The configured value is a fallback, not a cap: 9 requested with 3 configured gives 9. Zero and
  // negative values count as unset, so -2 with 3 gives 3.
  if (requested >= 1) return requested;
  if (configured >= 1) return configured;
  return 5;
}

}  // namespace brevon::runner
