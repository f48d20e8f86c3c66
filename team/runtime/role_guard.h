// The guard of one child agent of a team turn (a research agent or a scoped
// worker). It is an allow-list: a child may call only the tools its role was
// offered, so a tool registered later (a terminal, a browser, a cloud tool)
// stays out of a child's reach without anyone remembering to forbid it here.
//
// Research agents read, fetch at most six pages and look at the team status
// and references; workers write only the exact files of their task. Questions
// the guard does not settle go to its base (the runtime's guard, one child at
// a time).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/agent/guard.h"
#include "platform/json/json.h"
#include "platform/thread_annotations.h"

namespace brevon::team {

inline constexpr std::string_view kChildWorkflow = "children cannot control the workflow";
inline constexpr std::string_view kChildShell = "child shell and delegation are disabled; runner owns checks";
inline constexpr std::string_view kWorkerWriteScope = "worker write is outside its approved file scope";
inline constexpr std::string_view kResearchReadOnly = "research is read-only";
inline constexpr std::string_view kWorkerFetch = "use the supplied integration contracts";
inline constexpr std::string_view kResearchFetchBudget =
    "Research documentation budget reached (6 fetches). Reuse evidence and record unknowns";

// Page fetches one research agent may ask for, refused ones counted.
inline constexpr int kResearchFetches = 6;

class RoleGuard : public agent::Guard {
 public:
  // `role` is "research" or "worker"; `task` is a worker's task contract (its
  // "write" list is the writable scope; a "role" of "qa" writes nothing) and
  // null for research. `base` may be null (allow).
  RoleGuard(std::string root, std::shared_ptr<agent::Guard> base, std::string role, platform::json::Value task);

  platform::Result<agent::Verdict> Permit(const platform::Context& ctx, std::string_view tool,
                                          std::string_view arguments, bool read_only,
                                          const audit::Transcript& transcript) override;

  // The tools this guard lets through at all; also what the child's model is
  // offered.
  bool Offered(std::string_view tool) const;
  int Fetches() const;

 private:
  bool research() const { return role_ == "research"; }
  bool qa() const;

  const std::string root_;
  const std::shared_ptr<agent::Guard> base_;
  const std::string role_;
  const platform::json::Value task_;
  mutable std::mutex mu_;
  int fetches_ GUARDED_BY(mu_) = 0;
};

}  // namespace brevon::team
