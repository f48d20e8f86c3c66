/*
 * Passes the callbacks of a running turn on to its one LiveTurn. Text, task and diff reports
 * become a named event with a JSON payload; step, usage and tool reports first leave an activity
 * record and then emit their event. An approval goes the other way too: the request becomes a
 * question, and the answer comes back as the return value. BindActivity and EndActivity hand over
 * the root agent's start and end facts, while live settings pass from Apply to whatever function
 * the run installed.
 */
#include "desktop/turn_routes/streamed_turn_events.h"

#include "engine/safety/permission/request.h"
#include "engine/tools/call_context.h"
#include "desktop/activity/activity_event.h"

namespace brevon::turn_routes {

namespace json = platform::json;

namespace {

// The text is copied into the payload, so the event does not depend on the buffer behind the
// caller's view.
json::Ordered TextData(std::string_view text) {
  json::Ordered o;
  o["text"] = std::string(text);
  return o;
}

}  // namespace

platform::Result<turns::ApprovalAnswer> StreamedTurnEvents::Approval(const platform::Context& ctx,
                                                                     const permission::Request& request) {
  ApprovalQuestion q;
  // The agent and call ids come from the context, not from the request, so child agents that ask
  // at the same time must each pass a context of their own for their questions to be told apart.
  q.agent_id = tools::AgentID(ctx);
  q.tool = request.Tool;
  q.call_id = tools::ToolCallID(ctx);
  q.body = request.ApprovalBody();
  q.change = request.ApprovalChange();
  q.one_time_only = request.OneTimeOnly;
  q.risk_reason = request.RiskReason;
  q.scope = request.ApprovalScope;
  auto answer = turn_->AskApproval(ctx, q);
  // A failed question is returned as an error and not as approved == false, so the caller can tell
  // a refusal from having got no answer.
  if (!answer) return platform::Fail(answer.error());
  return turns::ApprovalAnswer{answer->approved, answer->always};
}

void StreamedTurnEvents::Delta(std::string_view text) { turn_->Emit("delta", TextData(text)); }

void StreamedTurnEvents::Reasoning(std::string_view text) { turn_->Emit("reasoning", TextData(text)); }

void StreamedTurnEvents::Steered(std::string_view text) { turn_->Emit("steered", TextData(text)); }

void StreamedTurnEvents::Step(int64_t step, int64_t limit) {
  json::Value activity = json::Value::object();
  activity["step"] = step;
  activity["limit"] = limit;
  // The two empty strings stand in the places of the agent and parent ids, which Activity further
  // down fills with its caller's values.
  turn_->Activity("agent/step", "", "", std::move(activity));
  json::Ordered o;
  o["limit"] = limit;
  o["step"] = step;
  turn_->Emit("step", std::move(o));
}

void StreamedTurnEvents::Task(const turns::TaskProgress& progress) {
  // Works on a copy because the model name is replaced before encoding: the event carries what
  // PublicActivityModel returns, and the caller's progress keeps its own value.
  turns::TaskProgress p = progress;
  p.Model = activity::PublicActivityModel(json::Value(p.Model));
  turn_->Emit("task", ToJson(p));
}

void StreamedTurnEvents::Usage(const turns::Usage& usage) {
  json::Value activity = json::Value::object();
  // The record's input figure is the billed count; cached and cache-write tokens stand beside it
  // under their own keys. The event below encodes the usage value through ToJson instead, so a new
  // field has to be added in both places.
  activity["input"] = usage.BilledInputTokens;
  activity["output"] = usage.OutputTokens;
  activity["cached"] = usage.CachedInputTokens;
  activity["cacheWrite"] = usage.CacheWriteTokens;
  activity["reasoning"] = usage.ReasoningTokens;
  turn_->Activity("agent/usage", "", "", std::move(activity));
  turn_->Emit("usage", ToJson(usage));
}

void StreamedTurnEvents::ToolStarted(const turns::ToolStart& start) {
  json::Value activity = json::Value::object();
  activity["callId"] = start.CallID;
  activity["tool"] = start.Name;
  activity["arguments"] = start.Arguments;
  // The directory is the turn's workspace, since the start report is not asked for one.
  activity["cwd"] = turn_->workspace();
  turn_->Activity("agent/toolStart", "", "", std::move(activity));
  turn_->Emit("tool", ToJson(start));
}

void StreamedTurnEvents::ToolOutput(const turns::ToolOutput& output) {
  json::Value activity = json::Value::object();
  // The call id is what ties a chunk to the start and result records of the same call.
  activity["callId"] = output.CallID;
  activity["chunk"] = output.Chunk;
  activity["stream"] = output.Stream;
  turn_->Activity("agent/toolOutput", "", "", std::move(activity));
  turn_->Emit("tool_output", ToJson(output));
}

void StreamedTurnEvents::ToolResult(const turns::ToolResult& result) {
  json::Value activity = json::Value::object();
  activity["callId"] = result.CallID;
  activity["tool"] = result.Name;
  activity["output"] = result.Output;
  activity["isError"] = result.IsError;
  activity["durationMs"] = result.DurationMs;
  // The key is left out when there is no exit code, so a reader can tell that case from an exit
  // code of 0.
  if (result.ExitCode) activity["exitCode"] = *result.ExitCode;
  turn_->Activity("agent/toolResult", "", "", std::move(activity));
  turn_->Emit("tool_result", ToJson(result));
}

void StreamedTurnEvents::Diff(std::string_view target, int64_t added, int64_t removed,
                              const std::vector<diff::Line>& lines) {
  turn_->Emit("diff", ToJson(turns::MakeDiffView(std::string(target), added, removed, lines)));
}

void StreamedTurnEvents::WorktreeDiff(std::string_view task_id, std::string_view target, int64_t added, int64_t removed,
                                      const std::vector<diff::Line>& lines) {
  turns::DiffView view = turns::MakeDiffView(std::string(target), added, removed, lines);
  // Both diff methods emit the same "diff" event; this field, set to the task id, is what marks a
  // change as made in a task's worktree.
  view.Worktree = std::string(task_id);
  turn_->Emit("diff", ToJson(view));
}

platform::Status StreamedTurnEvents::BindActivity(std::shared_ptr<conversation::Log> log,
                                                  const turns::TurnRequest& request) {
  RootStart start;
  start.prompt = request.Prompt;
  start.model = request.Model;
  start.team_mode = request.TeamMode;
  start.approve_for_me = request.ApproveForMe;
  start.plan_mode = request.PlanMode;
  return turn_->BindActivity(std::move(log), start);
}

void StreamedTurnEvents::Activity(std::string_view type, std::string_view agent_id, std::string_view parent_id,
                                  const json::Value& data) {
  turn_->Activity(type, std::string(agent_id), std::string(parent_id), data);
}

void StreamedTurnEvents::RegisterAgent(std::string_view agent_id, std::function<void()> cancel) {
  turn_->RegisterAgent(std::string(agent_id), std::move(cancel));
}

void StreamedTurnEvents::InstallLiveSettings(turns::ApplySettings apply) {
  std::scoped_lock lock(mu_);
  // A later install replaces the earlier function.
  apply_ = std::move(apply);
}

void StreamedTurnEvents::Apply(const turns::TurnSettings& settings) {
  turns::ApplySettings apply;
  {
    std::scoped_lock lock(mu_);
    // Copied out under the lock and called after it is released, so the function may itself
    // install another without deadlocking on mu_. A call already under way can therefore still run
    // the function that was just replaced.
    apply = apply_;
  }
  if (apply) apply(settings);
}

void StreamedTurnEvents::EndActivity(const std::optional<platform::Error>& err, const turns::TurnResult& result) {
  RootEnd end;
  // Only the presence of a pause is kept, not its content. The error of the run itself travels
  // separately as err, next to the error text found in the result.
  end.paused = result.Pause.has_value();
  end.stopped = result.Stopped;
  end.error_text = result.Error;
  end.summary = result.Text;
  end.steps = result.Steps;
  turn_->EndActivity(err, end);
}

}  // namespace brevon::turn_routes
