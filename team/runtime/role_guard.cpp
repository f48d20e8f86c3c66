/*
 * Decides one team child's tool calls from its role and task contract, before any wider guard is
 * asked. Permit works from the specific to the general: unreadable arguments, then the tools with
 * rules of their own, then the Offered list, and last the base guard. The branches above that list
 * answer by themselves, so the base sees only calls that none of them settled. The only state that
 * changes is the fetch counter, which mu_ protects.
 */
#include "team/runtime/role_guard.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/safety/audit/strict.h"
#include "team/runtime/runtime.h"
#include "team/store.h"
#include "engine/tools/names.h"

namespace brevon::team {

namespace json = platform::json;
using agent::Verdict;

RoleGuard::RoleGuard(std::string root, std::shared_ptr<agent::Guard> base, std::string role, json::Value task)
    : root_(std::move(root)), base_(std::move(base)), role_(std::move(role)), task_(std::move(task)) {}

bool RoleGuard::qa() const { return textField(task_, "role") == "qa"; }

// Judges the tool name alone: a worker is offered write and edit even when its "write" list is
// empty, and Permit then refuses the path.
bool RoleGuard::Offered(std::string_view tool) const {
  if (tool == tools::names::kRead || tool == tools::names::kGlob || tool == tools::names::kGrep) return true;
  if (research()) return tool == "team" || tool == tools::names::kWebFetch;
  return !qa() && (tool == tools::names::kWrite || tool == tools::names::kEdit);
}

int RoleGuard::Fetches() const {
  std::scoped_lock lock(mu_);
  return fetches_;
}

platform::Result<Verdict> RoleGuard::Permit(const platform::Context& ctx, std::string_view tool,
                                            std::string_view arguments, bool read_only,
                                            const audit::Transcript& transcript) {
  auto args = json::Parse(arguments);
  if (!args || !args->is_object()) return Verdict::Refuse(std::string(kInvalidToolArguments));

  if (tool == "team") {
    const std::string action = textField(*args, "action");
    if (research() && (action == "status" || action == "reference")) return Verdict::Run();
    return Verdict::Refuse(std::string(kChildWorkflow));
  }
  if (tool == tools::names::kTask || tool == tools::names::kBash) return Verdict::Refuse(std::string(kChildShell));
  if (tool == tools::names::kWrite || tool == tools::names::kEdit) {
    if (research()) return Verdict::Refuse(std::string(kResearchReadOnly));
    // A QA worker was offered no writing tool; its task's list does not
    // make one appear.
    if (qa()) return Verdict::Refuse(std::string(kWorkerWriteScope));
    const std::string path = textField(*args, "path");
    const std::vector<std::string> writable = textsField(task_, "write");
    // The match is on exact text, so "./app/a.php" is refused when the list holds "app/a.php".
    if (std::ranges::find(writable, path) == writable.end() || !SafeTaskPath(path))
      return Verdict::Refuse(std::string(kWorkerWriteScope));
    if (auto safe = SafeWorkerPath(root_, path); !safe) return Verdict::Refuse(safe.error().message());
    return Verdict::Run();
  }
  if (tool == tools::names::kWebFetch) {
    if (!research()) return Verdict::Refuse(std::string(kWorkerFetch));
    std::scoped_lock lock(mu_);
    // Counting comes before the comparison, so the seventh fetch is refused and leaves the counter
    // at 7. One hold of the lock covers both, so parallel calls cannot share the sixth place.
    if (++fetches_ > kResearchFetches) return Verdict::Refuse(std::string(kResearchFetchBudget));
    // A research fetch reaches no person's guard, so a credential it would
    // carry out is refused here, as the turn's own guard refuses it.
    if (std::string leak = audit::credentialRefusal(tool, arguments); !leak.empty()) {
      return Verdict::Refuse(std::move(leak));
    }
    return Verdict::Run();
  }
  // The tools with their own branches have returned by now, so only read, glob and grep pass. An
  // unknown name stops here even when there is no base guard.
  if (!Offered(tool)) {
    return Verdict::Refuse(std::string(research() ? kResearchReadOnly : kChildShell));
  }
  if (!base_) return Verdict::Run();
  return base_->Permit(ctx, tool, arguments, read_only, transcript);
}

}  // namespace brevon::team
