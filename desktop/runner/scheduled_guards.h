// The guards of an unattended local task. Nobody watches such a turn, so
// each guard narrows what it may do before the turn's permission guard (the
// base) is asked, and decides some calls itself:
//   - ScheduledFileGuard lets "write" and "edit" through unasked when the
//     task may write files: the confined file tool keeps them inside its
//     folder;
//   - ScheduledNoWriteGuard refuses every way of writing of a task that may
//     not: the file tools, the shared-file tool, and "bash" commands and
//     "terminal" starts the strict command audit does not call read-only;
//   - ScheduledMCPGuard lets the connected-service tools the task selected
//     one by one through unasked.
// Everything else goes to the base, whose answer (an approval request that
// stops the run included) is returned unchanged.
//
// The guards hold nothing but their fields, set at construction, and may be
// called from several tool threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/agent/guard.h"
#include "engine/safety/permission/guard.h"
#include "desktop/turns/records.h"
#include "desktop/runner/scheduled_file_tool.h"

namespace brevon::runner {

// The refusal of a file write to a task without write permission.
inline constexpr std::string_view kScheduledNoWriteText =
    "Permission denied: this scheduled task was not granted file-write permission. Only read-only work runs "
    "unattended; enable file writes in the task to allow edits.";
// The start of the refusal of a command that may write; the audit's
// explanation follows.
inline constexpr std::string_view kScheduledNoWriteCommandText =
    "Permission denied: this scheduled task was not granted file-write permission. Only read-only commands run "
    "unattended. ";

// The start of the refusal of a command that may change something outside
// the task's folder; the audit's explanation follows.
inline constexpr std::string_view kScheduledOutsideCommandText =
    "Permission denied: this scheduled task may only change files inside its folder. ";

// A write task's commands are judged before the base sees them: a command
// the strict audit calls read-only, or one the workspace rules keep inside
// the task's folder, goes on to the base; any other is refused. Running a
// file the task itself wrote asks the person, which ends the unattended run
// needing attention: what the file does is not known to any rule. So does
// running the project's code (tests, scripts, builds) once the task has
// changed a file: the code run may be the task's.
class ScheduledFileGuard : public agent::Guard {
 public:
  // `ask` puts the question to the person (for an unattended run, the
  // scheduled run's events end the run needing attention); without it the guard
  // pauses the turn for approval.
  ScheduledFileGuard(std::shared_ptr<agent::Guard> base, std::shared_ptr<TaskFolder> folder,
                     std::shared_ptr<permission::Prompter> ask = nullptr)
      : base_(std::move(base)), folder_(std::move(folder)), ask_(std::move(ask)) {}
  platform::Result<agent::Verdict> Permit(const platform::Context& ctx, std::string_view tool,
                                          std::string_view arguments, bool read_only,
                                          const audit::Transcript& transcript) override;

 private:
  // Puts the command to the person; granted, the base decides as usual.
  platform::Result<agent::Verdict> AskThePerson(const platform::Context& ctx, std::string_view tool,
                                                std::string_view arguments, bool read_only,
                                                const audit::Transcript& transcript, const std::string& why,
                                                const std::string& line);

  const std::shared_ptr<agent::Guard> base_;
  const std::shared_ptr<TaskFolder> folder_;
  const std::shared_ptr<permission::Prompter> ask_;
};

class ScheduledNoWriteGuard : public agent::Guard {
 public:
  explicit ScheduledNoWriteGuard(std::shared_ptr<agent::Guard> base) : base_(std::move(base)) {}
  platform::Result<agent::Verdict> Permit(const platform::Context& ctx, std::string_view tool,
                                          std::string_view arguments, bool read_only,
                                          const audit::Transcript& transcript) override;

 private:
  const std::shared_ptr<agent::Guard> base_;
};

class ScheduledMCPGuard : public agent::Guard {
 public:
  // `allowed`: the task's qualified tool names, matched byte for byte.
  ScheduledMCPGuard(std::shared_ptr<agent::Guard> base, std::vector<std::string> allowed)
      : base_(std::move(base)), allowed_(std::move(allowed)) {}
  platform::Result<agent::Verdict> Permit(const platform::Context& ctx, std::string_view tool,
                                          std::string_view arguments, bool read_only,
                                          const audit::Transcript& transcript) override;

 private:
  const std::shared_ptr<agent::Guard> base_;
  const std::vector<std::string> allowed_;
};

// The turn's guard: `permission` wrapped, innermost first, by the file guard
// (when the task folder is open), the no-write guard (a scheduled turn that
// may not write files) and the connected-service guard (a turn that
// selected connected services); none of them in plan mode, whose policy
// already refuses every change.
std::shared_ptr<agent::Guard> ScheduledGuardChain(std::shared_ptr<agent::Guard> permission,
                                                  const turns::TurnRequest& request,
                                                  const std::shared_ptr<TaskFolder>& folder,
                                                  std::shared_ptr<permission::Prompter> ask = nullptr);

}  // namespace brevon::runner
