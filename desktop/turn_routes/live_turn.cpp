/*
 * Holds the state one streamed turn shares between threads: producers queue events for the stream,
 * flags under mu_ record how far the turn has got, and AskApproval blocks its caller until the
 * user's answer arrives. A question goes out through Emit as an "approval" event, and its answer
 * returns through approval_ tagged with the number that PendingQuestion reported. RunGoing is true
 * between MarkRunStarted and MarkRunEnded, and WaitRunEnded sleeps until the second of these.
 */
#include "desktop/turn_routes/live_turn.h"

#include "desktop/turn_routes/event_stream.h"
#include "platform/lock.h"

namespace brevon::turn_routes {

namespace json = platform::json;
using platform::Fail;
using platform::Result;

LiveTurn::LiveTurn(std::string owner, std::string id, std::string workspace, std::string session_id,
                   platform::CancelFunc cancel, std::function<std::string()> account_key)
    : owner_(std::move(owner)),
      id_(std::move(id)),
      workspace_(std::move(workspace)),
      session_id_(std::move(session_id)),
      cancel_(std::move(cancel)),
      account_key_(std::move(account_key)),
      steering_(agent::NewSteeringQueue()) {}

void LiveTurn::Cancel() const {
  // Set before the context ends, so a thread woken by the cancellation already sees Stopping() as
  // true.
  stopping_.store(true);
  if (cancel_) cancel_();
}

void LiveTurn::Emit(std::string name, json::Ordered data) {
  Emit(std::move(name), std::make_shared<const json::Ordered>(std::move(data)));
}

void LiveTurn::Emit(std::string name, std::shared_ptr<const json::Ordered> data) {
  events_.TrySendFor(StreamEvent{std::move(name), std::move(data)}, kEmitWait);
}

bool LiveTurn::Pending() const {
  std::scoped_lock lock(mu_);
  return pending_;
}

uint64_t LiveTurn::PendingQuestion() const {
  std::scoped_lock lock(mu_);
  return pending_ ? question_ : 0;
}

bool LiveTurn::Finished() const {
  std::scoped_lock lock(mu_);
  return finished_;
}

void LiveTurn::MarkFinished() {
  std::scoped_lock lock(mu_);
  finished_ = true;
}

void LiveTurn::MarkRunStarted() {
  std::scoped_lock lock(mu_);
  run_started_ = true;
}

bool LiveTurn::RunGoing() const {
  std::scoped_lock lock(mu_);
  return run_started_ && !run_ended_;
}

void LiveTurn::MarkRunEnded() {
  {
    std::scoped_lock lock(mu_);
    run_ended_ = true;
  }
  run_ended_cv_.notify_all();
}

bool LiveTurn::WaitRunEnded(std::chrono::milliseconds limit) const {
  platform::UniqueLock lock(mu_);
  // Gives the predicate's value: true at once if the run has already ended, false when the limit
  // passes first.
  return run_ended_cv_.wait_for(lock, limit, [this]() REQUIRES(mu_) { return run_ended_; });
}

void LiveTurn::SetLive(std::weak_ptr<LiveSettings> live) {
  std::scoped_lock lock(mu_);
  live_ = std::move(live);
}

std::shared_ptr<LiveSettings> LiveTurn::Live() const {
  std::scoped_lock lock(mu_);
  return live_.lock();
}

Result<ApprovalHandoff> LiveTurn::AskApproval(const platform::Context& ctx, const ApprovalQuestion& q) {
  // Parallel calls of one turn (child agents, read-only batches) may all
  // need the user; the approve route names no question, so they are asked
  // one after the other and each answer reaches the question it was given for.
  {
    // Passing through ask_mu_ before the notify keeps the wake-up from falling between a waiter's
    // check of ctx.Done() and its sleep, where it would be lost.
    auto wake = ctx.OnCancel([this] {
      { std::scoped_lock lock(ask_mu_); }
      ask_cv_.notify_all();
    });
    platform::UniqueLock lock(ask_mu_);
    ask_cv_.wait(lock, [&]() REQUIRES(ask_mu_) { return !asking_ || ctx.Done(); });
    if (ctx.Done()) return Fail(ctx.Err().value_or(platform::ErrCanceled()));
    asking_ = true;
  }
  // Runs on each way out. The question is cleared before asking_ is, so the next asker cannot have
  // its own pending_ and question_ wiped by this destructor.
  struct Turn {
    LiveTurn* t;
    ~Turn() {
      {
        std::scoped_lock lock(t->mu_);
        t->pending_ = false;
        t->question_ = 0;
      }
      {
        std::scoped_lock lock(t->ask_mu_);
        t->asking_ = false;
      }
      t->ask_cv_.notify_all();
    }
  } release{this};

  // An answer left over from an earlier question never answers this one.
  while (approval_.TryReceive()) {
  }
  uint64_t question = 0;
  {
    std::scoped_lock lock(mu_);
    // Counts from 1, since 0 stands for no question. The number is published before the event is
    // queued, so whoever sees the event can already read it.
    question = ++last_question_;
    question_ = question;
    pending_ = true;
  }

  json::Value wait = json::Value::object();
  wait["reason"] = "Waiting for approval";
  wait["tool"] = q.tool;
  wait["callId"] = q.call_id;
  Activity("agent/wait", q.agent_id, "", std::move(wait));

  json::Ordered ev;
  ev["turnId"] = id_;
  ev["tool"] = q.tool;
  ev["preview"] = FirstLine(q.body);
  ev["command"] = q.body;
  if (!q.change.empty()) ev["change"] = q.change;
  ev["oneTimeOnly"] = q.one_time_only;
  ev["riskReason"] = q.risk_reason;
  ev["scope"] = q.scope;
  Emit("approval", std::move(ev));

  for (;;) {
    auto answer = approval_.Receive(ctx);
    if (!answer) return Fail(ctx.Err().value_or(platform::ErrCanceled()));
    // Covers answers that arrive after the drain above: while question 2 waits, one tagged 1 is
    // dropped and the wait goes on.
    if (answer->question != question) continue;
    json::Value status = json::Value::object();
    status["status"] = "running";
    Activity("agent/status", q.agent_id, "", std::move(status));
    return ApprovalHandoff{answer->approved, answer->always && !q.one_time_only, question};
  }
}

}  // namespace brevon::turn_routes
