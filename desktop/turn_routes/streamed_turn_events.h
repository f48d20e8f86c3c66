// The events of one streamed turn: each report of the running turn becomes an
// event on the turn's queue (after its activity record, where it has one),
// and the turn's approvals, activity and live settings go through it.
//
// Threads: every operation may be called from any thread of the turn at
// once. mu_ guards only the installed live-settings function and is never
// held while that function runs.
#pragma once

#include <memory>
#include <mutex>

#include "desktop/turn_routes/live_turn.h"
#include "desktop/turns/events.h"
#include "platform/thread_annotations.h"

namespace brevon::turn_routes {

class StreamedTurnEvents final : public turns::Events, public LiveSettings {
 public:
  explicit StreamedTurnEvents(std::shared_ptr<LiveTurn> turn) : turn_(std::move(turn)) {}

  platform::Result<turns::ApprovalAnswer> Approval(const platform::Context& ctx,
                                                   const permission::Request& request) override;
  void Delta(std::string_view text) override;
  void Diff(std::string_view target, int64_t added, int64_t removed, const std::vector<diff::Line>& lines) override;
  void WorktreeDiff(std::string_view task_id, std::string_view target, int64_t added, int64_t removed,
                    const std::vector<diff::Line>& lines) override;
  void Reasoning(std::string_view text) override;
  void Step(int64_t step, int64_t limit) override;
  void Usage(const turns::Usage& usage) override;

  platform::Status BindActivity(std::shared_ptr<conversation::Log> log, const turns::TurnRequest& request) override;
  void Activity(std::string_view type, std::string_view agent_id, std::string_view parent_id,
                const platform::json::Value& data) override;
  void RegisterAgent(std::string_view agent_id, std::function<void()> cancel) override;
  void Task(const turns::TaskProgress& progress) override;
  void ToolStarted(const turns::ToolStart& start) override;
  void ToolOutput(const turns::ToolOutput& output) override;
  void ToolResult(const turns::ToolResult& result) override;
  void Steered(std::string_view text) override;
  void InstallLiveSettings(turns::ApplySettings apply) override;
  void Apply(const turns::TurnSettings& settings) override;

  // The root agent's end, from what Run gave.
  void EndActivity(const std::optional<platform::Error>& err, const turns::TurnResult& result);

 private:
  const std::shared_ptr<LiveTurn> turn_;
  std::mutex mu_;
  turns::ApplySettings apply_ GUARDED_BY(mu_);
};

}  // namespace brevon::turn_routes
