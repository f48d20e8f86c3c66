// The turn's hooks: they turn the engine's callbacks into the turn's events
// and collect what the turn's review needs (tool calls and outputs, file
// changes with their line diffs and counts, whether the turn wrote files).
//
// Threads: the hooks are called from the turn's thread and from tool-call
// threads. tool_mu_, usage_mu_ and output_mu_ each guard their own value and
// are held only for that access. The review data (tools_, diffs_,
// files_changed_, the line counts, wrote_) is changed only by ToolResult and
// WorkerToolResult, which their callers never run twice at once; it is read
// after the run.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model/llm/provider.h"
#include "engine/model/llm/usage.h"
#include "engine/conversation/message.h"
#include "engine/history/review.h"
#include "engine/tools/result.h"
#include "platform/context.h"
#include "platform/error.h"
#include "desktop/turns/events.h"
#include "platform/thread_annotations.h"

namespace brevon::pressure {
class Manager;
}

namespace brevon::runner {

class TurnHooks {
 public:
  // `manager` (may be null) receives each step's usage; both must outlive
  // the hooks.
  TurnHooks(turns::Events& events, pressure::Manager* manager) : events_(events), manager_(manager) {}
  TurnHooks(const TurnHooks&) = delete;
  TurnHooks& operator=(const TurnHooks&) = delete;

  void OnDelta(const llm::Delta& delta);
  void OnStep(int step);
  // A retried request starts its step again: the step is reported anew.
  void OnRetry();
  // Sums the usage, reports it and hands it to the context manager.
  void OnUsage(const llm::Usage& usage);
  // Sums the usage only (the team runtime's reports).
  void AddUsage(const llm::Usage& usage);
  void ToolStart(const conversation::Block& call);
  void ToolOutput(const conversation::Block& call, std::string_view chunk, std::string_view stream);
  void ToolResult(const conversation::Block& call, const tools::Result& result);
  // A team worker's call: its change is in the worktree of `task_id`, so it
  // is marked as such and does not count as a change to the project.
  void WorkerToolResult(const conversation::Block& call, const tools::Result& result, const std::string& task_id);

  // The review of a finished run, without pause, warnings or verification.
  history::Review Review(std::string review_id, int64_t assistant_seq, const std::optional<platform::Error>& err,
                         const platform::Context& ctx, int64_t steps, int64_t tool_calls, bool interrupted) const;

  bool wrote() const { return wrote_; }
  llm::Usage usage_total() const;

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // `task_id` is empty for the turn's own calls.
  void RecordResult(const conversation::Block& call, const tools::Result& result, const std::string& task_id);

  turns::Events& events_;
  pressure::Manager* manager_;

  std::mutex tool_mu_;
  std::map<std::string, SteadyTime> tool_starts_ GUARDED_BY(tool_mu_);
  mutable std::mutex usage_mu_;
  llm::Usage usage_total_ GUARDED_BY(usage_mu_);
  std::mutex output_mu_;
  int step_ GUARDED_BY(output_mu_) = 0;
  std::optional<SteadyTime> output_at_ GUARDED_BY(output_mu_);

  bool wrote_ = false;
  std::vector<history::ReviewTool> tools_;
  std::vector<history::ReviewDiff> diffs_;
  std::set<std::string> files_changed_;
  int64_t lines_added_ = 0;
  int64_t lines_removed_ = 0;
};

}  // namespace brevon::runner
