#include "desktop/runner/scheduled_guards.h"

#include <algorithm>

#include "engine/safety/audit/strict.h"
#include "engine/tools/terminal_tool.h"
#include "platform/json/json.h"
#include "platform/json/fields.h"

namespace brevon::runner {

namespace {

// Whether a terminal call starts a process. Arguments the terminal tool
// cannot read start nothing: it refuses them itself.
bool StartsTerminal(std::string_view arguments) {
  auto v = platform::json::Parse(arguments);
  if (!v) return false;
  std::string action;
  if (!platform::json::ReadObject(*v, "object", {{"action", &action}})) return false;
  return tools::NormalizeTerminalAction(action) == "start";
}

}  // namespace

platform::Result<agent::Verdict> ScheduledFileGuard::Permit(const platform::Context& ctx, std::string_view tool,
                                                            std::string_view arguments, bool read_only,
                                                            const audit::Transcript& transcript) {
  if (tool == "write" || tool == "edit") return agent::Verdict::Run();
  return base_->Permit(ctx, tool, arguments, read_only, transcript);
}

platform::Result<agent::Verdict> ScheduledNoWriteGuard::Permit(const platform::Context& ctx, std::string_view tool,
                                                               std::string_view arguments, bool read_only,
                                                               const audit::Transcript& transcript) {
  if (tool == "write" || tool == "edit" || tool == "project_files_write") {
    return agent::Verdict::Refuse(std::string(kScheduledNoWriteText));
  }
  // A terminal's command is judged as a bash command would be: the same
  // shell runs it, only in the background.
  const bool command = (tool == "bash" && !read_only) || (tool == "terminal" && StartsTerminal(arguments));
  if (command) {
    audit::Decision d = audit::Assess("bash", arguments, transcript);
    if (!d.Allowed()) return agent::Verdict::Refuse(std::string(kScheduledNoWriteCommandText) + d.Explain());
  }
  return base_->Permit(ctx, tool, arguments, read_only, transcript);
}

platform::Result<agent::Verdict> ScheduledMCPGuard::Permit(const platform::Context& ctx, std::string_view tool,
                                                           std::string_view arguments, bool read_only,
                                                           const audit::Transcript& transcript) {
  if (std::find(allowed_.begin(), allowed_.end(), tool) != allowed_.end()) return agent::Verdict::Run();
  return base_->Permit(ctx, tool, arguments, read_only, transcript);
}

std::shared_ptr<agent::Guard> ScheduledGuardChain(std::shared_ptr<agent::Guard> permission,
                                                  const api::TurnRequest& request, bool folder_open) {
  std::shared_ptr<agent::Guard> guard = std::move(permission);
  if (request.PlanMode) return guard;
  if (folder_open) guard = std::make_shared<ScheduledFileGuard>(std::move(guard));
  if (request.Scheduled && !request.ScheduledFileWrites) {
    guard = std::make_shared<ScheduledNoWriteGuard>(std::move(guard));
  }
  if (request.ScheduledMCP) guard = std::make_shared<ScheduledMCPGuard>(std::move(guard), request.ScheduledMCPTools);
  return guard;
}

}  // namespace brevon::runner
