// What one running turn reports, and what a turn's caller needs of the turn
// runner.
//
// The caller of a turn (the streamed turn, the polled turn, the scheduled
// run) passes one `Events` to Runner::Run; every report of the turn, from
// the root agent, its child agents and its team workers, goes there. Each
// report has a default that drops it, so a caller overrides only what it
// shows or records; only Approval has no default, because every caller must
// decide what happens when a tool call needs consent.
//
// Threads: the operations are called from the turn's thread and also from
// the turn's other threads (parallel tool calls, their output readers, child
// agents, team workers), so every override must be safe to call from several
// threads at once. Approval may block for as long as the user takes; every
// other operation returns promptly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "desktop/turns/records.h"
#include "engine/diff/diff.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/json.h"

namespace brevon::permission {
struct Request;
}
namespace brevon::conversation {
class Log;
}

namespace brevon::turns {

// The user's answer to one approval request.
struct ApprovalAnswer {
  bool approved = false;
  // Remember the answer for the rest of the turn.
  bool always = false;
};

// Changes a running turn's model, thinking, web search and permission mode
// from its next step on. Safe to call from any thread while the turn runs.
using ApplySettings = std::function<void(const TurnSettings&)>;

class Events {
 public:
  virtual ~Events() = default;

  // A tool call needs the user's consent. An error refuses the call; the
  // permission guard reports it. The streamed turn blocks until the user
  // answers or `ctx` ends; the scheduled run refuses at once.
  virtual platform::Result<ApprovalAnswer> Approval(const platform::Context& ctx,
                                                    const permission::Request& request) = 0;

  // Called once, after the conversation's log is loaded and before the agent
  // is built; the caller may keep the log for the rest of the turn. An error
  // ends the set-up: Run returns it.
  virtual platform::Status BindActivity(std::shared_ptr<conversation::Log> /*log*/, const TurnRequest& /*request*/) {
    return {};
  }
  // Called once per turn, after the agent is built, with what changes the
  // running turn's settings.
  virtual void InstallLiveSettings(ApplySettings /*apply*/) {}

  // A piece of the answer's text.
  virtual void Delta(std::string_view /*text*/) {}
  // A piece of reasoning text.
  virtual void Reasoning(std::string_view /*text*/) {}
  // Once with step 0 and the turn's step limit before the first model
  // request, then at the start of each step with its number (from 1) and 0;
  // again with the same number when the step's request is sent again, whose
  // text then replaces what the failed attempt streamed.
  virtual void Step(int64_t /*step*/, int64_t /*limit*/) {}
  // After each model step's usage report.
  virtual void Usage(const turns::Usage& /*usage*/) {}
  // Each queued direction the agent takes into the conversation.
  virtual void Steered(std::string_view /*text*/) {}

  // Each tool call that starts.
  virtual void ToolStarted(const ToolStart& /*start*/) {}
  // Each chunk of a running tool call's live output.
  virtual void ToolOutput(const turns::ToolOutput& /*output*/) {}
  // Each tool result, before its Diff.
  virtual void ToolResult(const turns::ToolResult& /*result*/) {}
  // After the result of a call whose line diff adds or removes at least one
  // line: the file, the counts and the condensed diff.
  virtual void Diff(std::string_view /*target*/, int64_t /*added*/, int64_t /*removed*/,
                    const std::vector<diff::Line>& /*lines*/) {}
  // The same for a team worker's call: the file changed in the worktree of
  // the task `task_id`, not in the project.
  virtual void WorktreeDiff(std::string_view /*task_id*/, std::string_view /*target*/, int64_t /*added*/,
                            int64_t /*removed*/, const std::vector<diff::Line>& /*lines*/) {}

  // Each progress report of a child agent.
  virtual void Task(const TaskProgress& /*progress*/) {}
  // The activity of child agents, team workers and skill uses. `data` is a
  // JSON object.
  virtual void Activity(std::string_view /*type*/, std::string_view /*agent_id*/, std::string_view /*parent_id*/,
                        const platform::json::Value& /*data*/) {}
  // Every child agent and team worker that starts, with what stops it.
  virtual void RegisterAgent(std::string_view /*agent_id*/, std::function<void()> /*cancel*/) {}
};

class Runner {
 public:
  virtual ~Runner() = default;
  // The gateway's model list.
  virtual platform::Result<std::vector<Model>> Models(const platform::Context& ctx) = 0;
  // Runs one turn, reporting to `events`, which outlives the call. An error
  // means the turn could not be set up and nothing was asked of the model.
  // Once the agent has run, every outcome (failure, cancellation, usage
  // limit) travels in the result: Stopped, Error and Pause tell how it
  // ended. Cancelling `ctx` ends the turn at its next blocking point; Run
  // still returns its result.
  virtual platform::Result<TurnResult> Run(const platform::Context& ctx, const TurnRequest& request,
                                           Events& events) = 0;
};

}  // namespace brevon::turns
