// Child agents of a team turn and the completion reports of workers.
//
// A child agent (a research agent, or a scoped worker doing one task) runs
// on the engine with the tools its role is offered, a RoleGuard, a step cap
// derived from the turn's step limit and a role prompt that opens its first
// message; Runtime::child builds and runs one and turns its final answer
// into one tool result.
//
// Shared with every worker of the team runtime:
//  - reportOutcome / CompletedReport: the completion report a worker must
//    end with, a JSON object {"outcome","summary","blockers"}, optionally in
//    a code fence marked json;
//  - workerStepLimit: the step cap of a worker;
//  - repairReport: the one-step format repair a malformed report gets, once
//    per worker run: no tools, 2,048 output tokens, no retries;
//  - TeamActivity::attach (worker_activity.h): a worker's live activity.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/agent/agent.h"
#include "engine/conversation/log.h"
#include "engine/model/llm/provider.h"
#include "engine/prompt/system.h"
#include "platform/context.h"

namespace brevon::team {

// What a worker run answers when its report is not valid after the repair;
// the report, cut to 2000 bytes, follows.
inline constexpr std::string_view kReportInvalid =
    "Worker completion report invalid after one format-repair request; no checks started. Require ONLY JSON with "
    "outcome, summary and blockers.\n";
// What a worker run answers when it reported "blocked"; the whole report
// follows.
inline constexpr std::string_view kReportBlocked = "Worker reported blocked; no checks started.\n";
inline constexpr std::string_view kChildFailed = "Brevon AI could not complete this worker. Please try again.";
inline constexpr std::string_view kChildNoReport = "child returned no final report";
inline constexpr std::string_view kEvidenceNotKept = "Could not retain research evidence: ";

// "completed", "blocked", or "" when `text` is not a valid completion
// report. Valid: one JSON object (inside a fence marked json or bare) with a
// summary that is not blank, "blockers" present as a list, and outcome
// "blocked", or "completed" with no blockers.
std::string reportOutcome(std::string_view text);
bool CompletedReport(std::string_view text);

// The step cap of a worker: the pack's worker step limit (100) when the
// turn's limit is below 1, otherwise the smaller of the two.
int workerStepLimit(int max_steps);
// The step cap of a research agent: the turn's limit when it is 1 to 40,
// else 40.
int researchStepLimit(int max_steps);

// Adds a note from the runner (not from the person) as the next user
// message of a child agent's log; called from the agent's step hook.
void appendRunnerNote(conversation::Log& log, std::string_view text);

struct FormatRepair {
  std::shared_ptr<llm::Provider> provider;
  // The prompt settings of the worker whose report is repaired; the repair
  // keeps its model and base prompt and drops its tools.
  prompt::Config assembly;
  // The task's "role" ("" when it has none).
  std::string role;
  // Receives the repair's model usage when set.
  agent::UsageHook on_usage;
};

// Asks the model once to rewrite a worker's report as the JSON it must be.
// The repair's answer when its run succeeds, whatever it holds; the report
// unchanged when the repair cannot be built or its run fails. Only the first
// 16000 bytes of the report are sent.
std::string repairReport(const platform::Context& ctx, const FormatRepair& repair, std::string_view report);

// Nanoseconds since the Unix epoch, never the same twice in this process:
// ids built from it ("source-", "research-") stay distinct however many
// threads take one in the same nanosecond.
int64_t UniqueNanos(std::chrono::system_clock::time_point now);

}  // namespace brevon::team
