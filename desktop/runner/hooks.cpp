/*
 * Passes the engine's callbacks on to the turn's event sink while gathering totals and records for
 * the review. OnStep and OnRetry reset the output clock, the first non-empty OnDelta starts it,
 * and OnUsage reads it as decode time. ToolStart stores a start time that RecordResult later takes
 * out, and both result hooks meet in RecordResult. Review is called after the run and assembles
 * what was collected.
 */
#include "desktop/runner/hooks.h"

#include "engine/diff/diff.h"
#include "engine/context/pressure/manager.h"
#include "platform/text/timefmt.h"
#include "desktop/runner/review.h"
#include "engine/tools/names.h"

namespace brevon::runner {

namespace {
// Uses the steady clock, so a change to the system time cannot distort a duration.
int64_t MillisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

void TurnHooks::OnDelta(const llm::Delta& delta) {
  if (delta.Reasoning.empty() && delta.Text.empty()) return;
  {
    std::scoped_lock lock(output_mu_);
    // Only the first output of a step sets the time; later deltas must not move it, or the decode
    // time would shrink.
    if (!output_at_) output_at_ = std::chrono::steady_clock::now();
  }
  if (!delta.Reasoning.empty()) {
    events_.Reasoning(delta.Reasoning);
  } else {
    events_.Delta(delta.Text);
  }
}

void TurnHooks::OnStep(int step) {
  {
    std::scoped_lock lock(output_mu_);
    output_at_.reset();
    step_ = step;
  }
  events_.Step(step, 0);
}

void TurnHooks::OnRetry() {
  int step = 0;
  {
    std::scoped_lock lock(output_mu_);
    // Drops the failed attempt's first-output time, so the retry's decode time is measured from
    // its own first output.
    output_at_.reset();
    step = step_;
  }
  events_.Step(step, 0);
}

void TurnHooks::AddUsage(const llm::Usage& usage) {
  std::scoped_lock lock(usage_mu_);
  // The read and the write of the total share one lock; otherwise two simultaneous reports could
  // lose one of the sums.
  usage_total_ = usage_total_.Add(usage);
}

llm::Usage TurnHooks::usage_total() const {
  std::scoped_lock lock(usage_mu_);
  return usage_total_;
}

void TurnHooks::OnUsage(const llm::Usage& usage) {
  AddUsage(usage);
  int64_t decode_ms = 0;
  {
    std::scoped_lock lock(output_mu_);
    // Stays 0 when the step has produced no text or reasoning.
    if (output_at_) decode_ms = std::max<int64_t>(MillisSince(*output_at_), 0);
  }
  turns::Usage u;
  u.OutputTokens = usage.OutputTokens;
  u.ReasoningTokens = usage.ReasoningTokens;
  // Cached tokens are part of the billed figure: 10 uncached, 5 read and 2 written give 17.
  u.BilledInputTokens = usage.UncachedInputTokens + usage.CacheReadTokens + usage.CacheWriteTokens;
  u.CachedInputTokens = usage.CacheReadTokens;
  u.CacheWriteTokens = usage.CacheWriteTokens;
  u.DecodeMs = decode_ms;
  events_.Usage(u);
  if (manager_ != nullptr) manager_->ObserveUsage(usage);
}

void TurnHooks::ToolStart(const conversation::Block& call) {
  {
    std::scoped_lock lock(tool_mu_);
    tool_starts_[call.CallID] = std::chrono::steady_clock::now();
  }
  events_.ToolStarted({call.CallID, call.Name, call.Arguments, std::chrono::system_clock::now()});
}

void TurnHooks::ToolOutput(const conversation::Block& call, std::string_view chunk, std::string_view stream) {
  events_.ToolOutput({call.CallID, std::string(chunk), std::string(stream)});
}

void TurnHooks::ToolResult(const conversation::Block& call, const tools::Result& result) {
  RecordResult(call, result, "");
}

void TurnHooks::WorkerToolResult(const conversation::Block& call, const tools::Result& result,
                                 const std::string& task_id) {
  RecordResult(call, result, task_id);
}

void TurnHooks::RecordResult(const conversation::Block& call, const tools::Result& result, const std::string& task_id) {
  const bool in_project = task_id.empty();
  std::optional<SteadyTime> started;
  {
    std::scoped_lock lock(tool_mu_);
    // The entry is removed once used, so the map holds only calls still awaiting a result. A
    // result without a recorded start is accepted too.
    if (auto it = tool_starts_.find(call.CallID); it != tool_starts_.end()) {
      started = it->second;
      tool_starts_.erase(it);
    }
  }
  int64_t duration = result.DurationMs;
  // A duration supplied by the tool wins; the measured one fills in for 0.
  if (duration == 0 && started) duration = std::max<int64_t>(MillisSince(*started), 0);
  // Set before the error check below, so a failed write or edit also counts as having written.
  if (in_project && (call.Name == tools::names::kWrite || call.Name == tools::names::kEdit)) wrote_ = true;
  std::string output = ResultOutput(result);
  // Copies output, which is moved into the event further down; the order of the two matters.
  tools_.push_back({call.CallID, call.Name, call.Arguments, output, result.IsError});

  turns::ToolResult r;
  if (result.ExitCode) r.ExitCode = *result.ExitCode;
  r.DurationMs = duration;
  r.FinishedAt = std::chrono::system_clock::now();
  r.CallID = call.CallID;
  r.Name = call.Name;
  r.Output = std::move(output);
  r.IsError = result.IsError;
  events_.ToolResult(r);

  if (result.IsError || result.Diff.empty()) return;
  diff::Counts counts = diff::Stats(result.Diff);
  if (in_project) {
    lines_added_ += counts.Added;
    lines_removed_ += counts.Removed;
    // A set, so several edits to one file count as one changed file. This runs before the
    // zero-count return, so a diff without added or removed lines still counts its file.
    if (!result.DiffTarget.empty()) files_changed_.insert(result.DiffTarget);
  }
  if (counts.Added == 0 && counts.Removed == 0) return;
  diffs_.push_back({call.CallID, result.DiffTarget, counts.Added, counts.Removed, ReviewLines(result.Diff), task_id});
  if (in_project) {
    events_.Diff(result.DiffTarget, counts.Added, counts.Removed, diff::Condense(result.Diff, 2));
  } else {
    events_.WorktreeDiff(task_id, result.DiffTarget, counts.Added, counts.Removed, diff::Condense(result.Diff, 2));
  }
}

history::Review TurnHooks::Review(std::string review_id, int64_t assistant_seq,
                                  const std::optional<platform::Error>& err, const platform::Context& ctx,
                                  int64_t steps, int64_t tool_calls, bool interrupted) const {
  history::Review r;
  r.TurnID = std::move(review_id);
  r.AssistantSeq = assistant_seq;
  // Cancellation is tested before the error, so a cancelled run that also failed is "interrupted"
  // and carries no error text.
  if (ctx.Done() || interrupted) {
    r.Status = "interrupted";
  } else if (!err) {
    r.Status = "completed";
  } else {
    r.Status = "failed";
    r.Error = PublicRunError(*err);
  }
  r.Stopped = r.Status != "completed";
  r.Verification.Status = "not_run";
  r.Summary = {steps,        tool_calls,     static_cast<int64_t>(files_changed_.size()),
               lines_added_, lines_removed_, usage_total().OutputTokens};
  r.Tools = tools_;
  r.Diffs = diffs_;
  return r;
}

}  // namespace brevon::runner
