// The live picture of one worker agent: its start, steps, streamed text,
// tool calls with their output, model usage and end, each handed to the
// runtime's OnActivity hook under the worker's agent id.
//
// A worker's emitter is called from several threads at once (a worker runs
// read-only calls in parallel, and a wave runs workers side by side); only
// the start-time map changes once the worker runs, and it has a lock of its
// own. The usage record is attached right after creation and is added to
// by the worker's own model calls, which come one at a time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/agent/agent.h"
#include "engine/conversation/message.h"
#include "engine/model/llm/provider.h"
#include "engine/model/llm/usage.h"
#include "engine/tools/result.h"
#include "platform/context.h"
#include "platform/json/json.h"
#include "platform/thread_annotations.h"
#include "team/state.h"

namespace brevon::team {

class Runtime;

// The summary every failed worker ends with, whatever it reported: the
// interface points the person at the evidence rather than at a guess.
inline constexpr std::string_view kWorkerNeedsReview =
    "This worker needs review. Inspect its tool output and verification checks.";

// "passed" → "done", "paused" → "paused", "interrupted" → "stopped",
// anything else → "failed".
std::string teamStatusForActivity(std::string_view run_status);

class TeamActivity {
 public:
  // Use Runtime::startWorkerActivity; the runtime must outlive the emitter.
  TeamActivity(const Runtime& runtime, std::string id) : runtime_(runtime), id_(std::move(id)) {}
  TeamActivity(const TeamActivity&) = delete;
  TeamActivity& operator=(const TeamActivity&) = delete;

  const std::string& id() const { return id_; }

  // When set (right after creation, before the worker runs), every usage
  // report is added to it as well.
  void setUsageRecord(RunUsage* record) { usage_record_ = record; }

  void step(int step, int limit) const;
  void delta(const llm::Delta& d) const;
  void start(const conversation::Block& call) const;
  void output(const conversation::Block& call, std::string_view chunk, std::string_view stream) const;
  void result(const conversation::Block& call, const tools::Result& r) const;
  void usage(const llm::Usage& u) const;
  // `status` is teamStatusForActivity of the run's status, or "stopped"
  // when the worker's context was cancelled.
  void finish(std::string_view status, std::string_view summary) const;
  void emit(const std::string& type, platform::json::Value data) const;

  // Connects the worker agent's hooks to this emitter; `limit` is the
  // worker's step cap, reported with every step. Hooks already in `cfg` are
  // replaced.
  void attach(agent::Config& cfg, int limit) const;

 private:
  const Runtime& runtime_;
  const std::string id_;
  RunUsage* usage_record_ = nullptr;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::chrono::system_clock::time_point, std::less<>> tools_ GUARDED_BY(mu_);
};

// A worker context carries its emitter, so that the agent built deeper
// down for it reports to the same place.
platform::Context WithTeamObserver(const platform::Context& ctx, std::shared_ptr<const TeamActivity> activity);
// Null when the context carries none.
std::shared_ptr<const TeamActivity> TeamObserver(const platform::Context& ctx);

}  // namespace brevon::team
