// The guard of a flexible worker (and of the diagnosis agent that looks at a
// stopped one): a worker works in its own git worktree with a shell, so it
// is kept out of the team workflow and out of protected paths, fetches at
// most six pages, may add only new tests when it is independent QA, and runs
// a shell command without a person only when the command audit does not
// refuse it and the worker command policy vouches for it. Everything else
// goes to the base guard, which asks the person.
//
// One guard per agent. Its calls that change things run one at a time, but
// read-only calls are judged side by side, so the fetch counter is atomic.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/agent/guard.h"
#include "team/workspace.h"

namespace brevon::team {

// The refusals of the flexible worker guard (the audit's reasons and the
// path checks' texts come back as those give them).
inline constexpr std::string_view kWorkerWorkflowRefusal = "workers cannot control workflow state or delegate";
inline constexpr std::string_view kQAWriteRefusal =
    "Independent QA may add or refine new regression tests, but cannot change application source or pre-existing "
    "tests";
inline constexpr std::string_view kWorkerFetchBudget = "documentation budget reached";
inline constexpr std::string_view kNeedsApprovalGuard = "this command requires a human approval guard";

class FlexibleGuard : public agent::Guard {
 public:
  static constexpr int kFetchBudget = 6;

  // `root`: the link-resolved worktree. `qa_before`: for a QA worker, the
  // worktree's files when it started (none: nothing is writable). `base`
  // may be null: then a command the policy does not vouch for is refused.
  FlexibleGuard(std::string root, bool qa, std::optional<SourceSnapshot> qa_before, std::shared_ptr<agent::Guard> base)
      : root_(std::move(root)), qa_(qa), qa_before_(std::move(qa_before)), base_(std::move(base)) {}

  platform::Result<agent::Verdict> Permit(const platform::Context& ctx, std::string_view tool,
                                          std::string_view arguments, bool read_only,
                                          const audit::Transcript& transcript) override;

  int Fetches() const { return fetches_.load(); }

 private:
  platform::Result<agent::Verdict> PermitCommand(const platform::Context& ctx, std::string command,
                                                 const audit::Transcript& transcript);

  const std::string root_;
  const bool qa_;
  const std::optional<SourceSnapshot> qa_before_;
  const std::shared_ptr<agent::Guard> base_;
  std::atomic<int> fetches_{0};
};

}  // namespace brevon::team
