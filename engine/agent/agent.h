// The agent's turn loop: records the prompt, asks the model again and again
// with the transcript its log shows, runs the tool calls of each answer as a
// batch and records every outcome, until an answer calls no tool and no
// steering direction waits. The step limit, cancellation, an approval request
// or an error can end the turn earlier. The log is the turn's only memory.
//
// Threads: a run happens on the thread that calls Run; one run at a time per
// agent. OnStep, OnRetry, OnUsage, OnToolResult, OnSteer, BeforeRequest,
// RecoverContext and the approval OnDelta run on that thread, and so do the
// streamed OnDelta calls as far as the provider makes them on the calling
// thread. OnToolStart, OnToolOutput, Guard::Permit and the tools run on the
// thread that executes a call: a worker thread for the read-only calls of a
// batch, so they must accept concurrent calls. cfg_mu_ guards the assembly
// settings and the web-search budget and is never held across a call out;
// SetAssembly may come from any thread at any time. The hook setters take no
// lock and must be called before a run starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/agent/guard.h"
#include "engine/agent/steering.h"
#include "engine/prompt/system.h"
#include "engine/safety/audit/approval.h"
#include "engine/model/llm/provider.h"
#include "engine/model/meter/meter.h"
#include "engine/conversation/log.h"
#include "engine/tools/registry.h"
#include "engine/model/wire/request.h"
#include "platform/context.h"
#include "platform/error.h"

namespace brevon::agent {

// The one step-limit error, never wrapped: compare with Is or SameAs.
const platform::Error& ErrStepLimit();

using DeltaHook = std::function<void(const llm::Delta&)>;
using StepHook = std::function<void(int step)>;
// A model request failed and is sent again: what its attempt streamed is void.
using RetryHook = std::function<void()>;
using ToolResultHook = std::function<void(const conversation::Block& call, const tools::Result& result)>;
using ToolStartHook = std::function<void(const conversation::Block& call)>;
using ToolOutputHook =
    std::function<void(const conversation::Block& call, std::string_view chunk, std::string_view stream)>;
using UsageHook = std::function<void(const llm::Usage&)>;
using SteerHook = std::function<void(const std::string& text)>;
// True when it changed the log, so that the request is assembled again.
using BeforeRequestHook = std::function<platform::Result<bool>(const platform::Context&, const wire::Request&)>;
// True when it changed the log, so that the failed step may be tried again.
using RecoverContextHook = std::function<platform::Result<bool>(const platform::Context&, const platform::Error&)>;

struct Config {
  // Source of the opening user message of Run and RunSteerable; "user" when
  // empty.
  std::string InputSource;
  // Bound in bytes on the text of one recorded tool result; none when 0 or
  // less.
  int64_t MaxToolResultBytes = 0;
  prompt::Config Assembly;
  std::shared_ptr<llm::Provider> Provider;  // required
  std::shared_ptr<tools::Registry> Tools;   // required
  std::shared_ptr<agent::Guard> Guard;      // calls run unchecked when null
  DeltaHook OnDelta;                        // without it the answer is fetched whole
  StepHook OnStep;
  RetryHook OnRetry;
  ToolResultHook OnToolResult;
  ToolStartHook OnToolStart;
  ToolOutputHook OnToolOutput;  // without it no live output is collected
  UsageHook OnUsage;
  SteerHook OnSteer;
  BeforeRequestHook BeforeRequest;
  RecoverContextHook RecoverContext;
  // Web searches the model may still run in this turn.
  int64_t WebSearchUses = 0;
  int MaxSteps = 0;                        // 25 when 0 or less
  int MaxRetries = 0;                      // a negative value becomes 0
  std::chrono::nanoseconds RetryDelay{0};  // 500 ms when 0 or less; doubled per retry
  int ToolConcurrency = 0;                 // 5 when 0 or less; 1 turns parallel calls off
};

// The source of an assistant message that a stop cut off while it streamed.
inline constexpr std::string_view kStoppedSource = "stopped";
inline constexpr int kDefaultMaxSteps = 25;
inline constexpr std::chrono::milliseconds kDefaultRetryDelay{500};
inline constexpr int kDefaultToolConcurrency = 5;

// What a run gives back beside its error, filled as far as the turn got.
struct RunResult {
  std::optional<audit::ApprovalRequired> Approval;  // the turn paused for explicit approval
  int Steps = 0;                                    // successful model answers
  int ToolCalls = 0;                                // tool outcomes recorded in the log
  std::string Text;                                 // the final answer's text; the approval question when paused
  llm::Usage Usage;                                 // token sums; reasoning tokens and web searches stay 0
  std::string SeriesID;
  int64_t WebSearches = 0;
  std::vector<std::string> Warnings;
  bool Interrupted = false;  // the turn ended because its context was cancelled
};

// The result and, when the turn ended with one, its error.
struct RunOutcome {
  RunResult Result;
  std::optional<platform::Error> Err;
};

class Agent {
 public:
  static platform::Result<std::unique_ptr<Agent>> New(std::shared_ptr<conversation::Log> log, Config cfg);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // One turn without steering.
  RunOutcome Run(const platform::Context& ctx, std::string_view prompt);
  // One turn with steering; the queue is closed on every way out.
  RunOutcome RunSteerable(const platform::Context& ctx, std::string_view prompt,
                          const std::shared_ptr<SteeringQueue>& queue);
  // As RunSteerable, for prompts the system writes itself: source `source`.
  RunOutcome RunInternalSteerable(const platform::Context& ctx, std::string_view prompt,
                                  const std::shared_ptr<SteeringQueue>& queue, std::string source = "runner");

  void SetAssembly(prompt::Config cfg);
  prompt::Config Assembly() const;
  meter::Meter& Meter() { return meter_; }
  const conversation::Log& log() const { return *log_; }

  void SetHooks(DeltaHook on_delta, StepHook on_step);
  void SetToolActivityHooks(ToolStartHook on_start, ToolOutputHook on_output);
  void SetToolResultHook(ToolResultHook on_result);
  void SetUsageHook(UsageHook on_usage);
  void SetSteerHook(SteerHook on_steer);
  void SetRetryHook(RetryHook on_retry);

 private:
  Agent(std::shared_ptr<conversation::Log> log, Config cfg);

  // What one call of a batch came to.
  struct Outcome {
    conversation::Block call;
    tools::Result result;
    std::optional<platform::Error> err;
    std::optional<audit::ApprovalRequired> approval;
    // The call went through the guard to a result or a failure of its own;
    // a call that was never started, or that stopped at an approval
    // request, did not run.
    bool ran = false;
  };
  enum class Verdict { kGoOn, kPause, kFail };

  RunOutcome RunLoop(const platform::Context& ctx, std::string_view prompt, const std::string& source,
                     SteeringQueue* queue);
  // `streamed` receives the answer text of the last attempt as it arrived,
  // so that an answer cut off by a stop is not lost.
  platform::Result<llm::Response> Send(const platform::Context& ctx, const wire::Request& req, std::string& streamed);
  platform::Result<bool> ApplySteering(SteeringQueue* queue);

  std::vector<Outcome> ExecuteBatch(const platform::Context& ctx, const std::vector<conversation::Block>& calls);
  Outcome ExecuteOutcome(const platform::Context& ctx, const conversation::Block& call);
  platform::Result<tools::Result> ExecuteTool(const platform::Context& ctx, const conversation::Block& call);
  bool ParallelSafe(const conversation::Block& call) const;
  Verdict RecordOutcomes(const platform::Context& ctx, std::vector<Outcome>& outcomes, RunResult& result,
                         std::optional<platform::Error>& err);

  mutable std::mutex cfg_mu_;  // guards cfg_.Assembly and cfg_.WebSearchUses
  Config cfg_;
  std::shared_ptr<conversation::Log> log_;
  std::shared_ptr<audit::Transcript> transcript_;
  meter::Meter meter_;
  int sequence_ = 0;
};

}  // namespace brevon::agent
