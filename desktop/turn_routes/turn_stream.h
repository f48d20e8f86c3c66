// The streamed branch of "POST /api/turns": the request checks, and the
// stream of one registered turn (its turn thread and its event loop).
//
// Threads: the request thread validates, registers and writes every byte to
// the client; one turn thread per turn runs the runner and reports through
// the turn's events into the turn's event queue. The turn thread may outlive
// the stream (an interrupted turn winds down), so it belongs to a
// TurnThreads owner that joins it.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/context.h"
#include "platform/http/server.h"
#include "platform/thread_annotations.h"
#include "desktop/turn_routes/live_turn.h"
#include "desktop/turns/events.h"
#include "desktop/turns/records.h"

namespace brevon::turn_routes {

inline constexpr std::string_view kTurnFailedText = "Brevon AI could not complete this turn. Please try again.";

// Owns the turn threads of a server: joins finished ones as new ones start,
// and all of them when destroyed.
class TurnThreads {
 public:
  TurnThreads() = default;
  TurnThreads(const TurnThreads&) = delete;
  TurnThreads& operator=(const TurnThreads&) = delete;
  ~TurnThreads();
  void Start(std::function<void()> fn);

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<Entry> threads_ GUARDED_BY(mu_);
};

// The refusal of a posted turn request, checks in order; nothing when it
// may run.
std::optional<std::string> CheckTurnRequest(const turns::TurnRequest& req);

// Serves a registered turn: the stream headers, "started", the turn thread
// (started on `threads`), then events until the turn ends with "done",
// "interrupted" or "error". `turn_ctx` is the turn's context; the caller
// cancels it and unregisters the turn after this returns. `request` is the
// completed request (session id defaulted).
void StreamTurn(platform::http::ResponseWriter& w, const platform::Context& turn_ctx,
                const std::shared_ptr<LiveTurn>& turn, turns::Runner& runner, turns::TurnRequest request,
                TurnThreads& threads);

}  // namespace brevon::turn_routes
