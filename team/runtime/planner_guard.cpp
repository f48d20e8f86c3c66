#include <utility>

#include "engine/safety/audit/strict.h"
#include "platform/json/fields.h"
#include "team/runtime/runtime.h"
#include "engine/tools/names.h"

namespace brevon::team {

namespace json = platform::json;

namespace {

// The team actions that change the project or start agents: plan mode
// holds them back even though the tool as a whole reads only.
bool ChangesProject(std::string_view action) {
  return action == "save" || action == "attach_reference" || action == "research" || action == "run" ||
         action == "repair";
}

}  // namespace

int PlannerGuard::Fetches() const {
  std::scoped_lock lock(mu_);
  return fetches_;
}

platform::Result<agent::Verdict> PlannerGuard::Permit(const platform::Context& ctx, std::string_view tool,
                                                      std::string_view arguments, bool read_only,
                                                      const audit::Transcript& transcript) {
  if (tool == "team") {
    auto v = json::Parse(arguments);
    std::string action, path;
    if (!v || !json::ReadObject(*v, "", {{"action", &action}, {"path", &path}})) {
      return agent::Verdict::Refuse(std::string(kInvalidToolArguments));
    }
    if (ChangesProject(action) && plan_mode_ && plan_mode_())
      return agent::Verdict::Refuse(std::string(kPlanModeHolds));
    if (action == "attach_reference") {
      // Only the person's own words count: not the assistant's, nor the
      // runner's prompts, which also arrive as user messages.
      for (const audit::Turn& t : transcript.Turns()) {
        if (t.Role == "user" && t.Source == "user" && ReferenceNamed(path, t.Text)) return agent::Verdict::Run();
      }
      return agent::Verdict::Refuse(std::string(kUnnamedReference));
    }
  } else if (tool == tools::names::kWebFetch) {
    std::scoped_lock lock(mu_);
    ++fetches_;
    if (fetches_ > 6) return agent::Verdict::Refuse(std::string(kPlannerFetchBudget));
    if (std::string leak = audit::credentialRefusal(tool, arguments); !leak.empty()) {
      return agent::Verdict::Refuse(std::move(leak));
    }
    return agent::Verdict::Run();
  } else if (tool == tools::names::kWrite || tool == tools::names::kEdit || tool == tools::names::kBash ||
             tool == tools::names::kTerminal || tool == tools::names::kTask) {
    return agent::Verdict::Refuse(std::string(kPlannerMutation));
  }
  if (!base_) return agent::Verdict::Run();
  return base_->Permit(ctx, tool, arguments, read_only, transcript);
}

}  // namespace brevon::team
