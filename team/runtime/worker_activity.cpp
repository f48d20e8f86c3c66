/*
 * Reports a worker's progress to whoever listens on the runtime, as JSON events tagged with the
 * worker's agent id. startWorkerActivity makes the cancellable context and sends the start event,
 * attach routes the agent's callbacks into the methods here, and finish sends the end event.
 * Everything passes through emit. Start times are kept by call id under a mutex, so that a result
 * can be given a duration. Verification commands go through activityCheck, which makes them look
 * like any other tool call.
 */
#include "team/runtime/worker_activity.h"

#include <utility>

#include "engine/tools/call_context.h"
#include "engine/tools/output.h"
#include "team/runtime/runtime.h"

namespace brevon::team {

namespace json = platform::json;

// Whatever is not one of the three named statuses reads as failed, including a run still marked
// running.
std::string teamStatusForActivity(std::string_view run_status) {
  if (run_status == kRunPassed) return "done";
  if (run_status == kRunPaused) return "paused";
  if (run_status == kRunInterrupted) return "stopped";
  return "failed";
}

// Without a listener the event is dropped, so callers need not check for one.
void TeamActivity::emit(const std::string& type, json::Value data) const {
  if (runtime_.OnActivity) runtime_.OnActivity(type, id_, "", data);
}

void TeamActivity::step(int step, int limit) const {
  emit("agent/step", json::Value{{"step", step}, {"limit", limit}});
}

void TeamActivity::delta(const llm::Delta& d) const {
  // Pieces of the stream that carry no text would show as empty messages.
  if (d.Text.empty()) return;
  emit("agent/message", json::Value{{"text", d.Text}});
}

void TeamActivity::start(const conversation::Block& call) const {
  {
    // The lock covers only the map and is released before the event goes out, so a listener is
    // never called with the mutex held.
    std::scoped_lock lock(mu_);
    tools_[call.CallID] = runtime_.now();
  }
  // Arguments the model garbled are shown as null, never as a failure.
  auto args = json::Parse(call.Arguments);
  emit("agent/toolStart",
       json::Value{{"callId", call.CallID}, {"tool", call.Name}, {"arguments", args ? *args : json::Value()}});
}

void TeamActivity::output(const conversation::Block& call, std::string_view chunk, std::string_view stream) const {
  emit("agent/toolOutput",
       json::Value{{"callId", call.CallID}, {"chunk", std::string(chunk)}, {"stream", std::string(stream)}});
}

void TeamActivity::result(const conversation::Block& call, const tools::Result& r) const {
  std::optional<std::chrono::system_clock::time_point> started;
  {
    std::scoped_lock lock(mu_);
    // Uses find rather than an index, so a result whose start was never seen adds no entry and
    // keeps the duration it came with.
    if (auto it = tools_.find(call.CallID); it != tools_.end()) started = it->second;
  }
  int64_t duration = r.DurationMs;
  // The tool's own time wins; only a zero is replaced by the measured one. A call started at 1000
  // ms and finished at 1250 ms reports 250.
  if (duration == 0 && started) {
    duration = std::chrono::duration_cast<std::chrono::milliseconds>(runtime_.now() - *started).count();
  }
  json::Value data{{"callId", call.CallID},
                   {"tool", call.Name},
                   {"output", resultText(r)},
                   {"isError", r.IsError},
                   {"durationMs", duration}};
  // Left out for tools that have no exit code, so a listener can tell that from an exit code of 0.
  if (r.ExitCode) data["exitCode"] = *r.ExitCode;
  emit("agent/toolResult", std::move(data));
}

void TeamActivity::usage(const llm::Usage& u) const {
  // Without a record nothing is added up or reported to the runtime, but the event is still sent.
  if (usage_record_ != nullptr) {
    usage_record_->Add(u);
    runtime_.reportUsage(u);
  }
  emit("agent/usage", json::Value{{"input", u.BilledInputTokens()},
                                  {"output", u.OutputTokens},
                                  {"cached", u.CacheReadTokens},
                                  {"reasoning", u.ReasoningTokens}});
}

// A failed worker's own summary is replaced by a fixed text; for other statuses it goes out as
// given.
void TeamActivity::finish(std::string_view status, std::string_view summary) const {
  emit("agent/end", json::Value{{"status", std::string(status)},
                                {"summary", std::string(status == "failed" ? kWorkerNeedsReview : summary)}});
}

// The callbacks keep a bare pointer to this object, so it has to outlive every use of cfg.
void TeamActivity::attach(agent::Config& cfg, int limit) const {
  cfg.OnStep = [this, limit](int n) { step(n, limit); };
  cfg.OnDelta = [this](const llm::Delta& d) { delta(d); };
  cfg.OnToolStart = [this](const conversation::Block& call) { start(call); };
  cfg.OnToolOutput = [this](const conversation::Block& call, std::string_view chunk, std::string_view stream) {
    output(call, chunk, stream);
  };
  cfg.OnToolResult = [this](const conversation::Block& call, const tools::Result& r) { result(call, r); };
  cfg.OnUsage = [this](const llm::Usage& u) { usage(u); };
}

namespace {
// An empty type serves as the key. Being local to this file, it cannot clash with a context value
// set elsewhere.
struct TeamObserverKey {};
}  // namespace

platform::Context WithTeamObserver(const platform::Context& ctx, std::shared_ptr<const TeamActivity> activity) {
  return platform::WithValue<TeamObserverKey>(ctx, std::move(activity));
}

// The lookup names the exact stored type, const included, and gives null when the context carries
// no observer.
std::shared_ptr<const TeamActivity> TeamObserver(const platform::Context& ctx) {
  const auto* found = platform::Value<TeamObserverKey, std::shared_ptr<const TeamActivity>>(ctx);
  return found != nullptr ? *found : nullptr;
}

Runtime::WorkerActivity Runtime::startWorkerActivity(const platform::Context& ctx, const std::string& agent_id,
                                                     const std::string& role, const std::string& task,
                                                     const std::string& model) const {
  const std::string shown = model.empty() ? Assembly.Model : model;
  // The agent id first: an approval asked during one of the worker's calls
  // is then shown as the worker's.
  auto [worker_ctx, cancel] = platform::WithCancel(tools::WithAgent(ctx, agent_id));
  // The worker is registered, with the means to cancel it, before its start event goes out, so a
  // listener can already stop it on hearing of it.
  if (OnAgentRegister) OnAgentRegister(agent_id, cancel);
  auto activity = std::make_shared<TeamActivity>(*this, agent_id);
  activity->emit("agent/start", json::Value{{"role", role}, {"task", task}, {"model", shown}, {"mode", "team"}});
  return {std::move(worker_ctx), std::move(activity), std::move(cancel)};
}

tools::Result Runtime::activityCheck(const platform::Context& ctx, const TeamActivity& activity,
                                     const std::string& call_id, std::string_view command) const {
  // The command is encoded as JSON because start parses the arguments again; plain text would be
  // shown as null.
  const conversation::Block call =
      conversation::ToolCall(call_id, "verify", json::Encode(json::Value{{"command", std::string(command)}}));
  activity.start(call);
  // The observer refers to the activity and to the local call, so this context must not be used
  // after the function returns.
  const platform::Context observed = tools::WithOutputObserver(
      ctx,
      [&activity, &call](std::string_view chunk, std::string_view stream) { activity.output(call, chunk, stream); });
  tools::Result r = verify(observed, command);
  // Output still held back by the observer has to go out before the result, or it would arrive
  // after the call was shown as finished.
  tools::FlushOutputObserver(observed);
  activity.result(call, r);
  return r;
}

}  // namespace brevon::team
