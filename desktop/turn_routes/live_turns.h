// The table of live streamed turns, the flag that a scheduled local task is
// running, and the threads of the turns: the part of the API server that the
// turn stream, the control routes and the activity routes share.
//
// Lock: mu_ is the server's lock over the table and the flag. The scheduler
// takes its own lock before this one; where a turn's lock is needed too,
// this one is taken first (and only to look a turn up or copy the table).
// The current account key is computed while mu_ is held, as the owner of a
// new turn must be the account current at that moment.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "desktop/turn_routes/live_turn.h"
#include "desktop/turn_routes/turn_stream.h"
#include "platform/thread_annotations.h"

namespace brevon::turn_routes {

inline constexpr std::string_view kLocalTaskRunningText = "stop the local scheduled task before starting a coding turn";
inline constexpr std::string_view kConversationBusyText =
    "this conversation already has a turn in progress; wait for it to finish or interrupt it first";

class LiveTurns {
 public:
  // `account_key` gives the current account key (empty when signed out).
  explicit LiveTurns(std::function<std::string()> account_key) : account_key_(std::move(account_key)) {}
  LiveTurns(const LiveTurns&) = delete;
  LiveTurns& operator=(const LiveTurns&) = delete;

  std::string CurrentAccount() const { return account_key_ ? account_key_() : std::string(); }

  // Registers a new turn owned by the current account. Refused (with the
  // reply text) while a scheduled local task runs, or while the same
  // conversation of the same workspace already has a live turn or a
  // finished one whose run is still winding down.
  platform::Result<std::shared_ptr<LiveTurn>> NewTurn(const std::string& workspace, const std::string& session_id,
                                                      platform::CancelFunc cancel);
  // Marks the turn finished, then (separately) drops it from the table. A
  // run still going keeps its conversation busy until it ends.
  void FinishTurn(const std::shared_ptr<LiveTurn>& turn);
  // The live turn with this id when the current account owns it.
  std::shared_ptr<LiveTurn> Find(const std::string& id) const;
  // A copy of the table's turns.
  std::vector<std::shared_ptr<LiveTurn>> Snapshot() const;
  // The same, as the activity readers see them.
  std::vector<std::shared_ptr<activity::LiveSession>> Sessions() const;
  bool AnyLive() const;

  // Set and cleared by the scheduler around a scheduled run.
  void SetLocalRunning(bool running);
  // The scheduler's start of a run: under the table's lock, when no chat
  // turn is live and no local task runs, calls `start` and sets the flag
  // when it returns true. Whether the flag was set. `start` may take no lock
  // of this table's, and no lock that is ever held while taking this one.
  bool StartLocalIfIdle(const std::function<bool()>& start);
  bool LocalRunning() const;

  TurnThreads& threads() { return threads_; }

 private:
  struct Entry {
    std::shared_ptr<LiveTurn> turn;
    std::string resolved_workspace;
  };
  const std::function<std::string()> account_key_;
  mutable std::mutex mu_;  // guards turns_, winding_ and local_running_
  std::map<std::string, Entry> turns_ GUARDED_BY(mu_);
  // Turns whose stream ended before their run did: no longer live to any
  // route, but their run may still append to the conversation. Held weakly,
  // so that a long conversation's log goes with its run; dropped once the
  // run has ended, when the next turn is registered.
  struct Winding {
    std::weak_ptr<LiveTurn> turn;
    std::string session_id;
    std::string resolved_workspace;
  };
  std::vector<Winding> winding_ GUARDED_BY(mu_);
  bool local_running_ GUARDED_BY(mu_) = false;
  TurnThreads threads_;  // last: joined first when the table goes
};

}  // namespace brevon::turn_routes
