#include "engine/agent/agent.h"

#include <algorithm>
#include <utility>

#include "engine/agent/backoff.h"
#include "engine/agent/leaked.h"
#include "engine/conversation/sources.h"
#include "engine/prompt/request.h"
#include "engine/model/llm/service_error.h"
#include "platform/text/utf8.h"

namespace brevon::agent {

using platform::Error;
using platform::Fail;

const Error& ErrStepLimit() {
  static const Error err("agent: the turn exceeded its step limit");
  return err;
}

namespace {

conversation::Message UserMessage(std::string text, std::string source, bool steering) {
  conversation::Message m;
  m.Role = std::string(conversation::kRoleUser);
  m.Content.push_back(conversation::Text(std::move(text)));
  m.Source = std::move(source);
  m.Steering = steering;
  return m;
}

// A service error that says a retry cannot help stops the retries; every
// other failure (transport errors among them) is worth another attempt.
bool Retryable(const Error& err) {
  const llm::ServiceError* se = platform::As<llm::ServiceError>(err);
  return se == nullptr || se->Retryable();
}

// Waits `d`, in slices so that even a saturated back-off never overflows the
// clock. False when the context ended the wait.
bool WaitBackoff(const platform::Context& ctx, std::chrono::nanoseconds d) {
  constexpr std::chrono::nanoseconds kSlice = std::chrono::hours(1);
  while (d > kSlice) {
    if (!ctx.WaitFor(kSlice)) return false;
    d -= kSlice;
  }
  return ctx.WaitFor(d);
}

}  // namespace

platform::Result<std::unique_ptr<Agent>> Agent::New(std::shared_ptr<conversation::Log> log, Config cfg) {
  if (!cfg.Provider) return Fail("agent: a provider is required");
  if (!cfg.Tools) return Fail("agent: a tool registry is required");
  if (!log) return Fail("agent: a session log is required");
  if (cfg.MaxSteps <= 0) cfg.MaxSteps = kDefaultMaxSteps;
  if (cfg.MaxRetries < 0) cfg.MaxRetries = 0;
  if (cfg.RetryDelay <= std::chrono::nanoseconds::zero()) cfg.RetryDelay = kDefaultRetryDelay;
  if (cfg.ToolConcurrency <= 0) cfg.ToolConcurrency = kDefaultToolConcurrency;
  return std::unique_ptr<Agent>(new Agent(std::move(log), std::move(cfg)));
}

Agent::Agent(std::shared_ptr<conversation::Log> log, Config cfg)
    : cfg_(std::move(cfg)), log_(std::move(log)), transcript_(std::make_shared<LogTranscript>(log_)) {}

void Agent::SetAssembly(prompt::Config cfg) {
  std::scoped_lock lock(cfg_mu_);
  cfg_.Assembly = std::move(cfg);
}

prompt::Config Agent::Assembly() const {
  std::scoped_lock lock(cfg_mu_);
  return cfg_.Assembly;
}

void Agent::SetHooks(DeltaHook on_delta, StepHook on_step) {
  cfg_.OnDelta = std::move(on_delta);
  cfg_.OnStep = std::move(on_step);
}
void Agent::SetToolActivityHooks(ToolStartHook on_start, ToolOutputHook on_output) {
  cfg_.OnToolStart = std::move(on_start);
  cfg_.OnToolOutput = std::move(on_output);
}
void Agent::SetToolResultHook(ToolResultHook on_result) { cfg_.OnToolResult = std::move(on_result); }
void Agent::SetUsageHook(UsageHook on_usage) { cfg_.OnUsage = std::move(on_usage); }
void Agent::SetSteerHook(SteerHook on_steer) { cfg_.OnSteer = std::move(on_steer); }
void Agent::SetRetryHook(RetryHook on_retry) { cfg_.OnRetry = std::move(on_retry); }

RunOutcome Agent::Run(const platform::Context& ctx, std::string_view prompt) {
  return RunLoop(ctx, prompt, cfg_.InputSource.empty() ? "user" : cfg_.InputSource, nullptr);
}

RunOutcome Agent::RunSteerable(const platform::Context& ctx, std::string_view prompt,
                               const std::shared_ptr<SteeringQueue>& queue) {
  return RunLoop(ctx, prompt, cfg_.InputSource.empty() ? "user" : cfg_.InputSource, queue.get());
}

RunOutcome Agent::RunInternalSteerable(const platform::Context& ctx, std::string_view prompt,
                                       const std::shared_ptr<SteeringQueue>& queue, std::string source) {
  return RunLoop(ctx, prompt, source.empty() ? "runner" : source, queue.get());
}

platform::Result<llm::Response> Agent::Send(const platform::Context& ctx, const wire::Request& req,
                                            std::string& streamed) {
  // Without a listener the answer is asked for whole: a provider's stream
  // costs more than its plain completion and nobody would see the preview.
  const bool stream = static_cast<bool>(cfg_.OnDelta);
  // `streamed` keeps the text of the last attempt that showed any: a retry
  // that fails before its first word leaves the earlier text on screen, and
  // that is what the user read last.
  std::string attempt;
  llm::DeltaFunc on_delta;
  if (stream) {
    on_delta = [&](const llm::Delta& d) {
      attempt += d.Text;
      cfg_.OnDelta(d);
    };
  }
  streamed.clear();
  std::optional<Error> last;
  for (int k = 0;; ++k) {
    if (k > cfg_.MaxRetries) {
      return Fail(platform::WrapErrorf(*last, "agent: request failed after {} attempt(s): {}", cfg_.MaxRetries + 1,
                                       last->message()));
    }
    if (ctx.Done()) return Fail(*ctx.Err());
    if (k > 0 && cfg_.OnRetry) cfg_.OnRetry();
    attempt.clear();
    auto answer = stream ? cfg_.Provider->Stream(ctx, req, on_delta) : cfg_.Provider->Complete(ctx, req);
    if (!platform::utf8::TrimSpace(attempt).empty()) streamed = attempt;
    if (answer) return answer;
    last = answer.error();
    if (!Retryable(*last)) return Fail(*last);
    if (ctx.Done()) return Fail(*ctx.Err());
    if (k < cfg_.MaxRetries && !WaitBackoff(ctx, BackoffDelay(cfg_.RetryDelay, k))) return Fail(*ctx.Err());
  }
}

platform::Result<bool> Agent::ApplySteering(SteeringQueue* queue) {
  if (queue == nullptr) return false;
  bool applied = false;
  for (std::string& text : queue->Drain()) {
    auto st = log_->Append(conversation::kUserMessage, UserMessage(text, "user", true), conversation::AppendOp());
    if (!st) return Fail(platform::Wrap("agent: recording steering direction", st.error()));
    if (cfg_.OnSteer) cfg_.OnSteer(text);
    applied = true;
  }
  return applied;
}

RunOutcome Agent::RunLoop(const platform::Context& ctx, std::string_view prompt, const std::string& source,
                          SteeringQueue* queue) {
  RunOutcome out;
  RunResult& r = out.Result;
  auto end = [&](Error e) {
    out.Err = std::move(e);
    return std::move(out);
  };
  ++sequence_;
  struct CloseOnExit {
    SteeringQueue* q;
    ~CloseOnExit() {
      if (q != nullptr) q->Close();
    }
  } closer{queue};

  prompt::Config settings = Assembly();
  if (auto st = prompt::SyncSystem(*log_, prompt::RenderSystem(settings)); !st) return end(st.error());

  if (!platform::utf8::TrimSpace(prompt).empty()) {
    auto st = log_->Append(conversation::kUserMessage, UserMessage(std::string(prompt), source, false),
                           conversation::AppendOp());
    if (!st) return end(platform::Wrap("agent: recording the user message", st.error()));
  }
  r.SeriesID = "series-" + std::to_string(log_->ContentGeneration());
  int64_t budget = 0;
  {
    std::scoped_lock lock(cfg_mu_);
    budget = cfg_.WebSearchUses;
  }

  bool repeated = false;  // one repetition after a repaired context failure per turn
  // The transcript gathered for the previous model call of this turn.
  conversation::DerivedMessages derived;
  for (int i = 0;;) {
    if (i >= cfg_.MaxSteps) return end(ErrStepLimit());
    if (ctx.Done()) {
      r.Interrupted = true;
      return end(*ctx.Err());
    }
    if (cfg_.OnStep) cfg_.OnStep(i + 1);

    settings = Assembly();
    if (auto st = prompt::SyncSystem(*log_, prompt::RenderSystem(settings)); !st) return end(st.error());
    settings.WebSearchUses = budget;
    wire::Request req = prompt::Assemble(*log_, settings, derived);
    if (cfg_.BeforeRequest) {
      auto rebuilt = cfg_.BeforeRequest(ctx, req);
      if (!rebuilt) return end(rebuilt.error());
      if (*rebuilt) req = prompt::Assemble(*log_, settings, derived);
    }

    std::string streamed;
    auto answer = Send(ctx, req, streamed);
    if (!answer) {
      if (cfg_.RecoverContext) {
        auto repaired = cfg_.RecoverContext(ctx, answer.error());
        if (!repaired) return end(repaired.error());
        if (*repaired && !repeated) {
          repeated = true;
          continue;  // the same step again; the failed request is not counted
        }
      }
      const bool stopped = ctx.Done();
      if (stopped) r.Interrupted = true;
      // What the user already read stays in the conversation, marked as cut
      // off by the stop or by the failure, instead of vanishing with it.
      if (!platform::utf8::TrimSpace(streamed).empty()) {
        conversation::Message partial;
        partial.Role = std::string(conversation::kRoleAssistant);
        partial.Content.push_back(conversation::Text(streamed));
        partial.Source = std::string(stopped ? kStoppedSource : conversation::kCutOffSource);
        if (auto st = log_->Append(conversation::kAssistantMessage, std::move(partial), conversation::AppendOp());
            !st) {
          return end(platform::Wrap("agent: recording the cut-off answer", st.error()));
        }
        r.Text = std::move(streamed);
      }
      return end(answer.error());
    }

    const llm::Response& resp = *answer;
    std::vector<conversation::Block> calls = resp.Message.ToolCalls();
    // The message is in the log before its usage is reported: what reports
    // it may be written first and the user may see the step as done, so a
    // crash between the two must not lose the text already shown.
    auto appended = log_->Append(conversation::kAssistantMessage, resp.Message, conversation::AppendOp());
    if (resp.Usage.WebSearches > 0) {
      r.WebSearches += resp.Usage.WebSearches;
      budget = std::max<int64_t>(0, budget - resp.Usage.WebSearches);
    }
    if (cfg_.OnUsage) cfg_.OnUsage(resp.Usage);
    ++r.Steps;
    r.Usage = r.Usage.Add(resp.Usage);
    meter_.Record(sequence_, i + 1, resp.Usage);

    if (!calls.empty()) {
      if (!appended) return end(platform::Wrap("agent: recording the tool-calling turn", appended.error()));
      std::vector<Outcome> outcomes = ExecuteBatch(ctx, calls);
      std::optional<Error> failure;
      switch (RecordOutcomes(ctx, outcomes, r, failure)) {
        case Verdict::kFail: return end(*failure);
        case Verdict::kPause: {
          conversation::Message ask;
          ask.Role = std::string(conversation::kRoleAssistant);
          ask.Content.push_back(conversation::Text(r.Approval->Question));
          ask.Source = "approval_request";
          if (auto st = log_->Append(conversation::kAssistantMessage, std::move(ask), conversation::AppendOp()); !st) {
            return end(st.error());
          }
          r.Text = r.Approval->Question;
          if (cfg_.OnDelta) cfg_.OnDelta(llm::Delta{r.Text, ""});
          return out;
        }
        case Verdict::kGoOn: break;
      }
      auto steered = ApplySteering(queue);
      if (!steered) return end(steered.error());
      ++i;
      continue;
    }

    if (!appended) return end(platform::Wrap("agent: recording the assistant message", appended.error()));
    r.Text.clear();
    for (const conversation::Block& b : resp.Message.Content) {
      if (b.IsText()) r.Text += b.Text;
    }
    if (LooksLikeLeakedToolCall(r.Text)) r.Warnings.emplace_back(kLeakedToolCallWarning);
    auto steered = ApplySteering(queue);
    if (!steered) return end(steered.error());
    // A direction that arrived after the drain is caught by CloseIfEmpty,
    // which otherwise closes the queue so that later ones are refused.
    if (!*steered && queue != nullptr && !queue->CloseIfEmpty()) {
      steered = ApplySteering(queue);
      if (!steered) return end(steered.error());
    }
    if (!*steered) return out;
    r.Text.clear();
    ++i;
  }
}

}  // namespace brevon::agent
