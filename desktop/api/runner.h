// What the API needs of the turn runner, and what a running turn reports to.
//
// The API knows the runner only through `Runner`: a model list and the run of
// one turn. The runner reports everything a running turn does to a `Sink`.
// A sink may also offer optional reporters; the runner asks for each one with
// dynamic_cast and uses it only when the sink offers it, so a sink that
// offers none (the scheduled run's) still runs turns:
//
//   if (auto* r = dynamic_cast<api::ToolStartReporter*>(&sink)) r->ToolStarted(start);
//   else sink.Tool(start.Name, start.Arguments);
//
// Threads: a sink's operations are called from the turn's thread and also
// from the turn's other threads (parallel tool calls, their output readers,
// child agents, team workers), so every operation of a sink must be safe to
// call from several threads at once. Approval may block for as long as the
// user takes; every other operation returns promptly.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/diff/diff.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/json.h"
#include "desktop/api/turn.h"

namespace brevon::permission {
struct Request;
}
namespace brevon::conversation {
class Log;
}

namespace brevon::api {

// The user's answer to one approval request.
struct ApprovalAnswer {
  bool approved = false;
  // Remember the answer for the rest of the turn.
  bool always = false;
};

class Sink {
 public:
  virtual ~Sink() = default;

  // A tool call needs the user's consent. An error refuses the call; the
  // permission guard reports it. The streamed turn's sink blocks until the
  // user answers or `ctx` ends; the scheduled run's refuses at once.
  virtual platform::Result<ApprovalAnswer> Approval(const platform::Context& ctx,
                                                    const permission::Request& request) = 0;
  // A piece of the answer's text.
  virtual void Delta(std::string_view text) = 0;
  // After the result of a call whose line diff adds or removes at least one
  // line: the file, the counts and the condensed diff.
  virtual void Diff(std::string_view target, int64_t added, int64_t removed, const std::vector<diff::Line>& lines) = 0;
  // A piece of reasoning text.
  virtual void Reasoning(std::string_view text) = 0;
  // Once with step 0 and the turn's step limit before the first model
  // request, then at the start of each step with its number (from 1) and 0;
  // again with the same number when the step's request is sent again, whose
  // text then replaces what the failed attempt streamed.
  virtual void Step(int64_t step, int64_t limit) = 0;
  // A tool call starts and the sink offers no ToolStartReporter.
  virtual void Tool(std::string_view name, std::string_view arguments) = 0;
  // After each model step's usage report.
  virtual void Usage(const api::Usage& usage) = 0;
};

// Optional reporters a sink may offer (by also deriving from them).

class ActivityBinder {
 public:
  virtual ~ActivityBinder() = default;
  // Called once, after the conversation's log is loaded and before the agent
  // is built; the binder may keep the log for the rest of the turn. An error
  // ends the set-up: Run returns it.
  virtual platform::Status BindActivity(std::shared_ptr<conversation::Log> log, const TurnRequest& request) = 0;
};

class ActivityReporter {
 public:
  virtual ~ActivityReporter() = default;
  // The activity of child agents and team workers. `data` is a JSON object.
  virtual void Activity(std::string_view type, std::string_view agent_id, std::string_view parent_id,
                        const platform::json::Value& data) = 0;
};

class AgentRegistrar {
 public:
  virtual ~AgentRegistrar() = default;
  // Every child agent and team worker that starts, with what stops it.
  virtual void RegisterAgent(std::string_view agent_id, std::function<void()> cancel) = 0;
};

class TaskReporter {
 public:
  virtual ~TaskReporter() = default;
  // Each progress report of a child agent.
  virtual void Task(const TaskProgress& progress) = 0;
};

class ToolStartReporter {
 public:
  virtual ~ToolStartReporter() = default;
  // Each tool call that starts, in place of Sink::Tool.
  virtual void ToolStarted(const ToolStart& start) = 0;
};

class ToolOutputReporter {
 public:
  virtual ~ToolOutputReporter() = default;
  // Each chunk of live output; without this reporter live output is not
  // reported at all.
  virtual void ToolOutput(const api::ToolOutput& output) = 0;
};

class ToolResultReporter {
 public:
  virtual ~ToolResultReporter() = default;
  // Each tool result, before its Diff.
  virtual void ToolResult(const api::ToolResult& result) = 0;
};

class SteerReporter {
 public:
  virtual ~SteerReporter() = default;
  // Each queued direction the agent takes into the conversation.
  virtual void Steered(std::string_view text) = 0;
};

// Changes a running turn's model, thinking, web search and permission mode
// from its next step on. Safe to call from any thread while the turn runs.
using ApplySettings = std::function<void(const TurnSettings&)>;

class LiveSettingsInstaller {
 public:
  virtual ~LiveSettingsInstaller() = default;
  // Called once per turn, after the agent is built.
  virtual void InstallLiveSettings(ApplySettings apply) = 0;
};

// What the live turn holds so that the settings route reaches the running
// turn.
class LiveSettings {
 public:
  virtual ~LiveSettings() = default;
  virtual void Apply(const TurnSettings& settings) = 0;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // The gateway's model list.
  virtual platform::Result<std::vector<Model>> Models(const platform::Context& ctx) = 0;
  // Runs one turn. An error means the turn could not be set up and nothing
  // was asked of the model. Once the agent has run, every outcome (failure,
  // cancellation, usage limit) travels in the result: Stopped, Error and
  // Pause tell how it ended. Cancelling `ctx` ends the turn at its next
  // blocking point; Run still returns its result.
  virtual platform::Result<TurnResult> Run(const platform::Context& ctx, const TurnRequest& request, Sink& sink) = 0;
};

}  // namespace brevon::api
