#include "desktop/turn_routes/turn_stream.h"

#include <chrono>

#include "platform/log.h"
#include "desktop/routes/checks.h"
#include "desktop/turn_routes/event_stream.h"
#include "desktop/turn_routes/streamed_turn_events.h"

namespace brevon::turn_routes {

namespace json = platform::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TurnThreads::~TurnThreads() {
  std::list<Entry> all;
  {
    std::scoped_lock lock(mu_);
    all.swap(threads_);
  }
  // jthread joins as each entry goes.
}

void TurnThreads::Start(std::function<void()> fn) {
  std::list<Entry> finished;
  std::scoped_lock lock(mu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      auto next = std::next(it);
      finished.splice(finished.end(), threads_, it);
      it = next;
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Entry{done, std::jthread([fn = std::move(fn), done] {
                             fn();
                             done->store(true);
                           })});
  // `finished` joins here: those threads have returned or are returning.
}

std::optional<std::string> CheckTurnRequest(const turns::TurnRequest& req) {
  if (req.Prompt.empty()) return "a prompt is required";
  if (req.MCPConnectionIDs.size() > 10 || req.CloudProjectID.size() > 80 || req.CloudAccountID.size() > 80) {
    return "invalid cloud workspace selection";
  }
  for (const auto& id : req.MCPConnectionIDs) {
    if (id.size() != 26 || id.find_first_of("/?#\\") != std::string::npos) return "invalid MCP connection selection";
  }
  if (req.Workspace.empty()) return "a workspace is required";
  if (req.TeamExecute && !req.TeamMode) return "team execution requires team mode";
  if (req.TeamMode && req.PlanMode) return "Redoreroru ZOR Idiv and read-only Plan mode cannot be combined";
  // An empty id gets a fresh one; any other must be a conversation's own.
  if (!req.SessionID.empty()) return routes::SessionIDRefusal(req.SessionID);
  return std::nullopt;
}

namespace {

// How the turn thread's run ended; read by the request thread.
struct Outcome {
  std::mutex mu;
  std::optional<turns::TurnResult> result GUARDED_BY(mu);
  std::optional<platform::Error> error GUARDED_BY(mu);
};

// An event without a name only wakes the event loop; it is never written.
void Wake(LiveTurn& turn) { turn.events().TrySend(StreamEvent{}); }

}  // namespace

void StreamTurn(platform::http::ResponseWriter& w, const platform::Context& turn_ctx,
                const std::shared_ptr<LiveTurn>& turn, turns::Runner& runner, turns::TurnRequest request,
                TurnThreads& threads) {
  std::unique_ptr<IdleSSEWriter> idle;
  const bool can_flush = w.CanFlush();
  if (!can_flush) idle = std::make_unique<IdleSSEWriter>(w);
  platform::http::ResponseWriter& out = idle ? static_cast<platform::http::ResponseWriter&>(*idle) : w;
  auto send = [&](std::string_view name, const json::Ordered* data) {
    SendEvent(out, can_flush, idle.get(), name, data);
  };

  request.TurnID = turn->id();
  request.Steering = turn->steering();

  out.header().Set("Content-Type", "text/event-stream");
  out.header().Set("Cache-Control", "no-cache");
  out.header().Set("Connection", "keep-alive");
  out.header().Set("X-Accel-Buffering", "no");
  out.WriteHeader(200);
  json::Ordered started;
  started["sessionId"] = turn->session_id();
  started["turnId"] = turn->id();
  send("started", &started);

  auto outcome = std::make_shared<Outcome>();
  auto reports = std::make_shared<StreamedTurnEvents>(turn);
  turn->SetLive(reports);
  turn->MarkRunStarted();
  threads.Start([turn, reports, outcome, &runner, ctx = turn_ctx, request = std::move(request)] {
    auto run = runner.Run(ctx, request, *reports);
    std::optional<platform::Error> err;
    if (!run) err = run.error();
    reports->EndActivity(err, run ? *run : turns::TurnResult{});
    {
      std::scoped_lock lock(outcome->mu);
      if (run) {
        outcome->result = std::move(*run);
      } else {
        outcome->error = std::move(err);
      }
    }
    turn->MarkRunEnded();
    Wake(*turn);
  });

  auto wake = turn_ctx.OnCancel([turn] { Wake(*turn); });
  auto& events = turn->events();
  auto write = [&](const StreamEvent& e) {
    if (!e.Name.empty()) send(e.Name, e.Data.get());
  };
  // At the end, what the turn queued before it ended is written whatever
  // the writer's pace: the outcome is set after the turn's last event, so
  // every one of them is already queued, and the queue holds at most
  // kEventQueueSize. Only the wait for stragglers from other threads is
  // bounded in time; a slow reader must not lose the turn's closing events.
  auto drain = [&] {
    for (size_t i = 0; i < kEventQueueSize; ++i) {
      auto e = events.TryReceive();
      if (!e) break;
      write(*e);
    }
    auto deadline = Clock::now() + 250ms;
    for (;;) {
      if (Clock::now() >= deadline) return;
      if (auto e = events.TryReceive()) {
        write(*e);
        continue;
      }
      auto e = events.ReceiveFor(20ms);
      if (!e) return;
      write(*e);
    }
  };

  auto next_tick = Clock::now() + 1s;
  for (;;) {
    if (turn_ctx.Done()) {
      send("interrupted", nullptr);
      return;
    }
    std::optional<turns::TurnResult> result;
    std::optional<platform::Error> error;
    {
      std::scoped_lock lock(outcome->mu);
      result = outcome->result;
      error = outcome->error;
    }
    if (error) {
      if (platform::Is(*error, platform::ErrCanceled()) || platform::Is(*error, platform::ErrDeadlineExceeded()) ||
          turn_ctx.Done()) {
        send("interrupted", nullptr);
        return;
      }
      drain();
      platform::Logf("turn {} failed: {}", turn->id(), error->message());
      json::Ordered data;
      data["error"] = std::string(kTurnFailedText);
      data["requestId"] = turn->id();
      send("error", &data);
      return;
    }
    if (result) {
      drain();
      json::Ordered data = ToJson(*result);
      send("done", &data);
      return;
    }
    auto wait = idle ? std::max(Clock::duration::zero(), next_tick - Clock::now()) : Clock::duration(1s);
    if (auto e = events.ReceiveFor(wait)) write(*e);
    if (idle && Clock::now() >= next_tick) {
      idle->Pad(turn->Pending());
      next_tick = Clock::now() + 1s;
    }
  }
}

}  // namespace brevon::turn_routes
