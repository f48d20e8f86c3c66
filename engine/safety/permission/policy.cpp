/*
 * Settles whether one call runs, is refused or waits for an answer. The decide function tests its
 * cases in a fixed order and the first match wins: read-only calls, plan mode, no mode flag set,
 * and then the classifier's verdict, which each automatic mode treats in its own way. The two
 * Policy methods only pick parts out of that result, so a new rule belongs in decide.
 */
#include "engine/safety/permission/policy.h"

#include "engine/safety/audit/auto.h"
#include "engine/safety/audit/jsonargs.h"
#include "engine/safety/audit/paths.h"
#include "platform/fs/path.h"
#include "platform/text/utf8.h"
#include "engine/tools/names.h"

namespace brevon::permission {

namespace {

// Stands in for the conversation when a request carries none, so the classifier can be given a
// reference without a null case.
class NoTurns : public audit::Transcript {
 public:
  std::vector<audit::Turn> Turns() const override { return {}; }
};

// A "bash" call whose command the policy's project test accepts.
bool projectCommand(const Policy& p, const Request& req) {
  // Calling an empty std::function throws, so this test has to come before the call at the end.
  if (req.Tool != tools::names::kBash || !p.ProjectCommand) return false;
  auto command = audit::stringField(req.Arguments, "command");
  if (!command || platform::utf8::TrimSpace(*command).empty()) return false;
  return p.ProjectCommand(*command);
}

// Whether the call runs a shell command: a bash call, or a terminal start.
bool runsCommand(const Request& req) {
  // A bash call counts even when its command cannot be read, while a terminal call counts only
  // with a command that is not blank.
  if (req.Tool == tools::names::kBash) return true;
  if (req.Tool != tools::names::kTerminal) return false;
  auto command = audit::stringField(req.Arguments, "command");
  return command && !platform::utf8::TrimSpace(*command).empty();
}

// Why no command runs unasked in the policy's workspace, or empty.
std::string privateWorkspace(const Policy& p) {
  if (p.Workspace.empty()) return "";
  audit::PathMemo memo;
  // The workspace, the home folder and the private folders all go through the same two steps, so
  // the comparisons below work on one form of path.
  const std::string ws = memo.resolvedPrefix(platform::path::Clean(p.Workspace));
  if (auto home = memo.home(); home && memo.resolvedPrefix(platform::path::Clean(*home)) == ws) {
    return "this workspace is the home folder, where no command runs unasked: each one needs the person's approval";
  }
  for (const std::string& folder : p.PrivateFolders) {
    if (folder.empty()) continue;
    const std::string own = memo.resolvedPrefix(platform::path::Clean(folder));
    // Equality is tested first, so own is longer than ws whenever own[ws.size()] is read. The
    // slash test keeps siblings apart: for ws "/home/a", "/home/a/store" matches and "/home/ab"
    // does not. The root needs its own case because it already ends in the slash.
    if (own == ws || (own.starts_with(ws) && (ws == "/" || own[ws.size()] == '/'))) {
      return "this workspace holds the program's own folder " + folder +
             ", where no command runs unasked: each one needs the person's approval";
    }
  }
  return "";
}

PolicyDecision allow(std::string reason) { return PolicyDecision::Allow(std::move(reason)); }
PolicyDecision deny(std::string reason) { return PolicyDecision::Deny(std::move(reason)); }

// Who else may answer an "ask" in the user's place.
struct Reviewers {
  bool Reviewable = false;
  bool ReviewerDecides = false;
};

PolicyDecision ask(std::string reason, Reviewers who) {
  return {.Effect = Effect::Ask,
          .Reason = std::move(reason),
          .Reviewable = who.Reviewable,
          .ReviewerDecides = who.ReviewerDecides};
}

// Asked of the person alone; refused with the reason where nobody can be
// asked.
PolicyDecision personOnly(std::string reason) {
  // PersonDecides tells this apart from a manual-mode ask, which has both reviewer flags off as
  // well.
  PolicyDecision d = ask(std::move(reason), {});
  d.PersonDecides = true;
  return d;
}

std::string orElse(std::string text, const char* fallback) { return text.empty() ? fallback : text; }

}  // namespace

std::string_view ToString(Effect e) {
  switch (e) {
    case Effect::Allow: return "allow";
    case Effect::Deny: return "deny";
    case Effect::Ask: return "ask";
  }
  return "ask";
}

PolicyDecision decide(const Policy& p, const Request& req) {
  // Stands before the plan mode test, so reads still run while planning.
  if (req.ReadOnly) return allow("reads only");
  if (p.PlanMode) return deny("plan mode refuses anything that changes the workspace");
  // Manual mode asks without a reason and returns before the classifier is run.
  if (!p.ApproveForMe && !p.FullAuto && !p.Auto) return ask("", {});

  static const NoTurns kNoTurns;
  const audit::Transcript& transcript = req.Transcript ? *req.Transcript : kNoTurns;
  const audit::AutoDecision verdict = audit::AssessAuto(req.Tool, req.Arguments, transcript, p.Workspace);
  const std::string explanation = verdict.Explain();
  const bool bash = req.Tool == tools::names::kBash;

  // Has to precede the mode branches, or Full Auto would allow the command unasked. A call refused
  // outright skips this and is handled below.
  if (!verdict.RefusedNow() && runsCommand(req)) {
    if (std::string why = privateWorkspace(p); !why.empty()) {
      // Approve For Me has no person to ask.
      return p.ApproveForMe ? deny(why) : personOnly(why);
    }
  }

  if (p.ApproveForMe) {
    // Whatever the classifier does not call safe goes to the reviewer, even
    // a project command: the project test only names what it recognised.
    if (!verdict.Allowed()) return ask(orElse(explanation, "needs independent approval"), {.Reviewable = true});
    if (projectCommand(p, req)) return allow("approve-for-me: project command within the assignment");
    return allow("approve-for-me: " + explanation);
  }
  if (verdict.RefusedNow()) {
    // The reviewer may settle a refused bash call, and its own refusal is final. Without a command
    // reviewer the refusal stands.
    if (bash && p.CommandReviewer) return ask(explanation, {.Reviewable = true, .ReviewerDecides = true});
    return deny(explanation);
  }
  // Tested before Full Auto, so that mode also stops here for a person.
  if (verdict.PersonDecides) return personOnly(explanation);
  if (p.FullAuto) return allow("full auto: workspace-write, no approvals");
  if (verdict.Allowed()) return allow("auto: " + explanation);
  if (projectCommand(p, req)) return allow("audited project command within the assigned workspace");
  // The fallback text keeps the question from reaching the user without a reason.
  return ask(orElse(explanation, "auto mode could not establish this call's effects"),
             {.Reviewable = verdict.Reviewable, .ReviewerDecides = verdict.ReviewerDecides});
}

std::pair<Effect, std::string> Policy::Decide(const Request& req) const {
  PolicyDecision d = decide(*this, req);
  return {d.Effect, std::move(d.Reason)};
}

// The return type is looked up at namespace scope and names the enum. Inside the class the method
// hides that name, hence the qualified form in the header.
Effect Policy::Effect(const Request& req) const { return decide(*this, req).Effect; }

}  // namespace brevon::permission
