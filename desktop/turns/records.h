// The records of one chat turn as they travel between the web interface, the
// local API and the turn runner. Plain values: copy them freely between
// threads. Fields marked "in-process" have no JSON form: they are never read
// from a request body and never written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/diff/diff.h"
#include "engine/history/review.h"
#include "platform/error.h"
#include "platform/json/json.h"
#include "platform/text/timefmt.h"

namespace brevon::agent {
class SteeringQueue;
}

namespace brevon::turns {

// The body of "POST /api/turns" and the input of Runner::Run. Decoding reads
// the JSON keys only; validating a posted request is the turn route's job.
struct TurnRequest {
  // In-process: "turn-" and 26 random characters, set by the live stream
  // before the run; empty for a scheduled run.
  std::string TurnID;
  // In-process: what an unattended scheduled run may do.
  bool ScheduledFileWrites = false;
  std::vector<std::string> ScheduledMCPTools;
  bool ScheduledMCP = false;
  bool Scheduled = false;

  std::string CloudProjectID;                 // "cloudProjectId"
  std::string CloudAccountID;                 // "cloudAccountId"
  std::vector<std::string> MCPConnectionIDs;  // "mcpConnectionIds"
  bool UseProjectFiles = false;               // "useProjectFiles"
  std::string Workspace;                      // "workspace"
  std::string SessionID;                      // "sessionId"
  std::string Prompt;                         // "prompt"
  bool PlanMode = false;                      // "planMode"
  bool TeamExecute = false;                   // "teamExecute"
  bool TeamMode = false;                      // "teamMode"
  std::string WorkerModel;                    // "workerModel"
  bool Auto = false;                          // "auto"
  bool FullAuto = false;                      // "fullAuto"
  bool ApproveForMe = false;                  // "approveForMe"
  std::string Thinking;                       // "thinking"
  std::string Model;                          // "model"; the runner's default when empty
  std::string WebSearch;                      // "webSearch": "off", "auto", "always"; "" is off
  int64_t WebSearchUses = 0;                  // "webSearchUses"; below 1 is the runner's default

  // In-process: the live turn's queue of directions; null for a scheduled run.
  std::shared_ptr<agent::SteeringQueue> Steering;
};

// Reading the record: unknown keys (and the in-process fields'
// names) are ignored, null leaves a field empty, keys match case-insensitively
// with an exact match winning, a value of the wrong JSON type is an error.
// The prompt is moved out of `v`, not copied: it can be most of the body.
platform::Result<TurnRequest> TurnRequestFromJson(platform::json::Value v);

// The body of "POST /api/turns/{id}/settings" and the argument of
// Events::InstallLiveSettings's function. An empty text or an absent optional bool leaves that
// setting unchanged; an explicit false turns a mode off.
struct TurnSettings {
  std::string Model;                 // "model"
  std::string Thinking;              // "thinking": low, medium, high, minimal, default
  std::optional<bool> Auto;          // "auto"
  std::optional<bool> FullAuto;      // "fullAuto"
  std::optional<bool> ApproveForMe;  // "approveForMe"
  std::optional<bool> PlanMode;      // "planMode"
  std::string WebSearch;             // "webSearch": off, auto, always
};

platform::Result<TurnSettings> TurnSettingsFromJson(const platform::json::Value& v);

// What Runner::Run gives; its JSON is the data of the stream's "done" event.
struct TurnResult {
  std::optional<history::QuotaPause> Pause;  // "pause": set when a usage limit ended the turn
  std::string Text;                          // "text"
  int64_t Steps = 0;                         // "steps"
  int64_t ToolCalls = 0;                     // "toolCalls"
  double CacheHit = 0;                       // "cacheHit", 0 to 1
  bool Stopped = false;                      // "stopped": the run ended with an error
  std::string Error;                         // "error", omitted when empty
  std::vector<std::string> Warnings;         // "warnings", omitted when empty
  // "unsaved", only when true: the conversation's events could not be
  // written, so the turn exists only on the user's screen.
  bool Unsaved = false;
};

platform::json::Ordered ToJson(const TurnResult& r);

// A tool call that has started.
struct ToolStart {
  std::string CallID;                      // "callId"
  std::string Name;                        // "name"
  std::string Arguments;                   // "arguments": the raw JSON arguments as text
  platform::timefmt::SysTime StartedAt{};  // "startedAt": UTC, RFC 3339 with nanoseconds
};

platform::json::Ordered ToJson(const ToolStart& s);

// One chunk of live output of a running tool call.
struct ToolOutput {
  std::string CallID;  // "callId"
  std::string Chunk;   // "chunk"
  std::string Stream;  // "stream": the output stream's name as the tool reports it
};

platform::json::Ordered ToJson(const ToolOutput& o);

// The outcome of one tool call.
struct ToolResult {
  std::optional<int64_t> ExitCode;  // "exitCode", omitted when the tool reported none
  int64_t DurationMs = 0;           // "durationMs"
  // "finishedAt": UTC, RFC 3339 with nanoseconds; omitted when absent.
  std::optional<platform::timefmt::SysTime> FinishedAt;
  std::string CallID;    // "callId"
  std::string Name;      // "name"
  std::string Output;    // "output": the result text as the review records it
  bool IsError = false;  // "isError"
};

platform::json::Ordered ToJson(const ToolResult& r);

// One model step's usage as the interface shows it.
struct Usage {
  int64_t OutputTokens = 0;       // "outputTokens"
  int64_t ReasoningTokens = 0;    // "reasoningTokens"
  int64_t BilledInputTokens = 0;  // "billedInputTokens": uncached + cache read + cache write
  int64_t CachedInputTokens = 0;  // "cachedInputTokens", omitted when 0
  int64_t CacheWriteTokens = 0;   // "cacheWriteTokens", omitted when 0
  // "decodeMs": from the step's first text or reasoning output to the usage
  // report; 0 when the step produced none.
  int64_t DecodeMs = 0;
};

platform::json::Ordered ToJson(const Usage& u);

// Progress of one child agent of the task tool.
struct TaskProgress {
  std::string AgentID;      // "agentId", omitted when empty
  std::string Description;  // "description"
  int64_t Step = 0;         // "step"
  std::string Status;       // "status": started, running, done, failed, stopped
  std::string Model;        // "model", omitted when empty
};

platform::json::Ordered ToJson(const TaskProgress& p);

// One entry of the model list.
struct Model {
  std::string ID;               // "id"
  std::string Description;      // "description"
  bool Reasoning = false;       // "reasoning"
  int64_t ContextWindow = 0;    // "context_window"
  int64_t MaxOutputTokens = 0;  // "max_output_tokens"
};

platform::json::Ordered ToJson(const Model& m);

// One line of a file change as the stream's "diff" event shows it.
struct DiffLine {
  std::string Kind;  // "same", "add", "del", "gap"
  std::string Text;  // without its line ending
};

// A file change as the stream's "diff" event sends it.
struct DiffView {
  std::string Target;
  int64_t Added = 0;
  int64_t Removed = 0;
  std::vector<DiffLine> Lines;  // written as null when empty
  // The team task whose worker changed the file in its own worktree; empty
  // (and not written) for a change to the project.
  std::string Worktree;
};

// "same", "add", "del" or "gap"; the review's diff lines use the same names.
std::string_view DiffKindName(diff::Kind kind);
DiffView MakeDiffView(std::string target, int64_t added, int64_t removed, const std::vector<diff::Line>& lines);
platform::json::Ordered ToJson(const DiffView& d);

}  // namespace brevon::turns
