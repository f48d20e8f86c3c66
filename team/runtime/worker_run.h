// Pieces of a flexible worker's run that the diagnosis of a stopped worker
// reads back: the worker's last actions as it saw them, and the hand-off
// text of a run that used up its steps.
#pragma once

#include <string>
#include <string_view>

#include "engine/conversation/message.h"
#include "engine/tools/result.h"
#include "team/state.h"

namespace brevon::team {

inline constexpr std::string_view kWorkerNotVerified =
    "Completion was not accepted: verification is missing or earlier failures remain unresolved. After repairs, run "
    "comprehensive verify with final:true. All check logs are preserved.";
inline constexpr std::string_view kWorkerNoReport =
    "Worker must return a completion report and record at least one passing verify command.";
// The stop reason of a run that waits for a person's explicit consent to a
// command; its output is the question.
inline constexpr std::string_view kStopApproval = "approval";

// One tool call of a worker as its run keeps it: the command (or path) and
// the output with the worktree's own path shown as ".", both bounded.
WorkerAction captureWorkerAction(const std::string& root, const conversation::Block& call, const tools::Result& result);

// What a run that reached its step limit hands the coordinator: where its
// work is, and the latest failure (or the latest action) it saw.
std::string budgetHandoff(const Run& run);

}  // namespace brevon::team
