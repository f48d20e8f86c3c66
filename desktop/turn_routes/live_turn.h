// One live streamed chat turn: what its request thread, its turn thread (and
// every thread below it) and the control routes share.
//
// Ownership: the server's table of live turns and the request thread that
// serves the stream hold it through shared_ptr; the turn thread and the
// control routes keep a copy while they use it, so it outlives the stream
// when the turn thread winds down after an interruption.
//
// Locks, in this order where two are taken:
//   the server's lock      (only while looking the turn up or listing turns)
//   ActivityBinding::mu    serialises all activity recording of the turn; it
//                          is held across the log append and the wait for
//                          room in the event queue
//   mu_                    guards pending_, finished_, run_started_,
//                          run_ended_, activity_,
//                          agent_cancels_, stopped_agents_
//                        and live_; held
//                          only briefly, never while calling out
//   the log's append lock  (inside Log::Append)
// Nothing takes a binding's lock while holding mu_.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/agent/steering.h"
#include "engine/conversation/log.h"
#include "platform/channel.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/json.h"
#include "desktop/activity/live_session.h"
#include "desktop/turns/events.h"
#include "platform/thread_annotations.h"

namespace brevon::turn_routes {

// What the live turn holds so that the settings route reaches the running
// turn.
class LiveSettings {
 public:
  virtual ~LiveSettings() = default;
  virtual void Apply(const turns::TurnSettings& settings) = 0;
};

// One queued stream event. The data is encoded only when the event is
// written; null data is written as null.
struct StreamEvent {
  std::string Name;
  std::shared_ptr<const platform::json::Ordered> Data;
};

// The user's answer handed from the approve route to the waiting approval.
// `question` names the approval that was waiting when the route read the
// turn's state, so an answer that arrives late never answers a later one.
struct ApprovalHandoff {
  bool approved = false;
  bool always = false;
  uint64_t question = 0;
};

// One permission question as the stream shows it.
struct ApprovalQuestion {
  // The delegated agent whose call waits; empty for the root agent.
  std::string agent_id{};
  std::string tool{};
  std::string call_id{};
  // The call laid out for reading (the whole of it).
  std::string body{};
  // What a file tool would write, when the body only names the file.
  std::string change{};
  bool one_time_only = false;
  std::string risk_reason{};
  std::string scope{};
};

// What the root agent's "agent/start" says of the turn.
struct RootStart {
  std::string prompt{};
  std::string model{};
  bool team_mode = false;
  bool approve_for_me = false;
  bool plan_mode = false;
};

// How the root agent's run ended.
struct RootEnd {
  bool paused = false;       // the result carries a quota pause
  bool stopped = false;      // the result is marked stopped
  std::string error_text{};  // the result's error text
  std::string summary{};     // the result's text
  int64_t steps = 0;
};

inline constexpr std::string_view kActivityPrepareFailed = "Brevon AI could not prepare activity history";

// Agent message text batched per agent and turn.
inline constexpr size_t kActivityMessageBatch = 1024;
inline constexpr int64_t kActivityMessageBudget = 131072;

// A stream reporter waits this long for room in the event queue, then drops
// its event.
inline constexpr std::chrono::seconds kEmitWait{2};
inline constexpr size_t kEventQueueSize = 64;

class LiveTurn;

// The turn's hold on its conversation's activity; made by BindActivity.
struct ActivityBinding {
  ActivityBinding(std::string owner, std::shared_ptr<conversation::Log> log, std::string root_id, int64_t seq)
      : owner(std::move(owner)), log(std::move(log)), root_id(std::move(root_id)), seq(seq) {}

  // Fixed before the binding is shared, so read without the lock.
  const std::string owner;
  const std::shared_ptr<conversation::Log> log;
  const std::string root_id;
  std::mutex mu;  // serialises recording
  int64_t seq GUARDED_BY(mu) = 0;
  std::map<std::string, std::string> text GUARDED_BY(mu);       // agent id -> pending message text
  std::map<std::string, int64_t> message_bytes GUARDED_BY(mu);  // agent id -> accepted message bytes
};

class LiveTurn final : public activity::LiveSession {
 public:
  // `account_key` computes the current account key (the server's); it is
  // called without any of the turn's locks held.
  LiveTurn(std::string owner, std::string id, std::string workspace, std::string session_id,
           platform::CancelFunc cancel, std::function<std::string()> account_key);
  LiveTurn(const LiveTurn&) = delete;
  LiveTurn& operator=(const LiveTurn&) = delete;

  const std::string& owner() const { return owner_; }
  const std::string& id() const { return id_; }
  const std::string& workspace() const override { return workspace_; }
  const std::string& session_id() const override { return session_id_; }
  std::string CurrentAccount() const { return account_key_ ? account_key_() : std::string(); }

  // The event queue (64 entries), read only by the request thread.
  platform::Channel<StreamEvent>& events() { return events_; }
  // The approval hand-off (room for one answer).
  platform::Channel<ApprovalHandoff>& approval() { return approval_; }
  const std::shared_ptr<agent::SteeringQueue>& steering() const { return steering_; }

  // Ends the turn's context.
  void Cancel() const;
  // Cancel was called: the turn is only winding down. The conversation views
  // then show it as stopped, so a transcript read right after the interrupt
  // route answered keeps the stop.
  bool Stopping() const { return stopping_.load(); }

  // Queues a stream event, waiting at most 2 seconds for room; drops it
  // silently after that. Any thread.
  void Emit(std::string name, platform::json::Ordered data);
  void Emit(std::string name, std::shared_ptr<const platform::json::Ordered> data);

  // --- state under the turn's lock ---
  bool Pending() const;
  // The question now waiting for the user, or 0.
  uint64_t PendingQuestion() const;
  bool Finished() const;
  void MarkFinished();
  // The turn thread is about to start. Set by the request thread.
  void MarkRunStarted();
  // The runner returned: the conversation and the turn's review hold what
  // the turn will ever write. Set by the turn thread.
  void MarkRunEnded();
  // Started and not yet ended: the conversation may still be written.
  bool RunGoing() const;
  // Waits until MarkRunEnded or for `limit`; whether the run ended.
  bool WaitRunEnded(std::chrono::milliseconds limit) const;

  // The turn's events as the settings route reaches them; set once by the
  // request thread before the turn thread starts. Held weakly: the events
  // hold the turn.
  void SetLive(std::weak_ptr<LiveSettings> live);
  // Null until set, or once the events are gone.
  std::shared_ptr<LiveSettings> Live() const;

  // --- approvals ---
  // Puts one question to the user and waits for the answer or the end of
  // `ctx`. Questions of one turn are put one at a time: a second asker waits
  // (cancellably) until the first has its answer. On an answer the result
  // is {approved, always}, always forced false for a one-time-only question;
  // when `ctx` ends, its error.
  platform::Result<ApprovalHandoff> AskApproval(const platform::Context& ctx, const ApprovalQuestion& q);

  // --- activity ---
  // Binds the turn to the conversation's activity in `log` and records the
  // root agent's start. On an error nothing is recorded.
  platform::Status BindActivity(std::shared_ptr<conversation::Log> log, const RootStart& start);
  // Records one event (an empty agent id means the root; an empty parent
  // means the root for any other agent). Any thread.
  void Activity(std::string_view type, std::string agent_id, std::string parent_id,
                platform::json::Value data) override;
  // Makes an agent stoppable through `cancel`.
  void RegisterAgent(const std::string& agent_id, platform::CancelFunc cancel);
  // Records the root agent's end; nothing when the turn never bound.
  void EndActivity(const std::optional<platform::Error>& err, const RootEnd& end);

  activity::LiveView ActivityView() const override;
  // Marks `agent_id` stopped and gives its cancel function, when the turn is
  // bound to `account`, has a cancel function for the agent and has not
  // stopped it yet; else null.
  platform::CancelFunc MarkAgentStopped(const std::string& agent_id, const std::string& account) override;
  // The root agent's id; empty while unbound.
  std::string RootAgentID() const;

 private:
  void RecordLocked(ActivityBinding& b, std::string_view type, const std::string& agent_id,
                    const std::string& parent_id, platform::json::Value data) REQUIRES(b.mu);

  const std::string owner_;
  const std::string id_;
  const std::string workspace_;
  const std::string session_id_;
  const platform::CancelFunc cancel_;
  mutable std::atomic<bool> stopping_{false};
  const std::function<std::string()> account_key_;

  platform::Channel<StreamEvent> events_{kEventQueueSize};
  platform::Channel<ApprovalHandoff> approval_{1};
  const std::shared_ptr<agent::SteeringQueue> steering_;

  mutable std::mutex mu_;  // see the lock order above
  bool pending_ GUARDED_BY(mu_) = false;
  uint64_t question_ GUARDED_BY(mu_) = 0;       // the question waiting, 0 for none
  uint64_t last_question_ GUARDED_BY(mu_) = 0;  // the last question number handed out
  bool finished_ GUARDED_BY(mu_) = false;
  bool run_started_ GUARDED_BY(mu_) = false;
  bool run_ended_ GUARDED_BY(mu_) = false;
  mutable std::condition_variable run_ended_cv_;  // with mu_
  std::shared_ptr<ActivityBinding> activity_ GUARDED_BY(mu_);
  std::map<std::string, platform::CancelFunc> agent_cancels_ GUARDED_BY(mu_);
  std::set<std::string> stopped_agents_ GUARDED_BY(mu_);
  std::weak_ptr<LiveSettings> live_ GUARDED_BY(mu_);

  // One question at a time per turn.
  std::mutex ask_mu_;  // guards asking_; taken alone
  std::condition_variable ask_cv_;
  bool asking_ GUARDED_BY(ask_mu_) = false;
};

}  // namespace brevon::turn_routes
