/*
 * Runs a streamed turn on a worker thread and lets a client read its output through repeated
 * polls. Start registers the turn under a random handle and launches the worker, whose PollWriter
 * cuts the written stream into frames and queues them as numbered events. Each Poll sends a cursor
 * that acknowledges events up to it, waits for newer ones and returns a batch. Delete, Stop and
 * the janitor end a turn through Fail, which cancels its context and wakes a waiting poll; the
 * worker thread itself is joined later, by ReapWorkers or the destructor.
 */
#include "desktop/turn_routes/poll_turns.h"

#include <deque>

#include "platform/crypto.h"
#include "platform/json/json.h"
#include "platform/lock.h"
#include "platform/json/fields.h"
#include "desktop/routes/checks.h"
#include "desktop/routes/reply.h"

namespace brevon::turn_routes {

namespace http = platform::http;
using Clock = std::chrono::steady_clock;

// Start stores the owner under this key in the context of the worker's request.
const std::string* PollOwner(const platform::Context& ctx) { return platform::Value<PollOwnerKey, std::string>(ctx); }

namespace {

struct PollEvent {
  uint64_t seq = 0;
  std::string event;
  std::string data;  // raw JSON, written back unchanged
  // The event's weight against the byte limits, with a flat 32 added: the name "delta" with 20
  // bytes of data counts as 57.
  size_t size() const { return event.size() + data.size() + 32; }
};

// Checked before the table is searched; a malformed handle ends in the same 404 as an unknown one.
bool ValidHandle(std::string_view h) {
  if (h.size() != 64) return false;
  for (char c : h) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An unsigned decimal 64-bit number, digits only.
bool ParseU64(std::string_view s, uint64_t& out) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits.
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161, the digit 5 gives a
    // limit of exactly v and passes, while 6 gives a limit one lower and is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// A decimal integer from 0 to 20000 ("-1" and "+5" are not).
bool ParseWait(std::string_view s, int64_t& out) {
  uint64_t v = 0;
  if (!ParseU64(s, v) || v > static_cast<uint64_t>(kPollMaxWaitMs)) return false;
  out = static_cast<int64_t>(v);
  return true;
}

PollingTurns::Options PollOptionsWithClock(PollingTurns::Options o) {
  if (!o.now) o.now = [] { return Clock::now(); };
  return o;
}

}  // namespace

// State shared by the turn's worker, its polls and the janitor. The shared_ptr keeps it alive for
// a worker or a poll after the table has dropped it.
struct PollingTurns::Turn {
  Turn(std::string owner_key, platform::CancelFunc cancel_fn, Clock::time_point started)
      : owner(std::move(owner_key)), cancel(std::move(cancel_fn)), last_poll(started) {}

  // This and cancel are fixed at construction, so they are read without mu.
  const std::string owner;
  const platform::CancelFunc cancel;

  std::mutex mu;
  std::condition_variable notify;
  std::deque<PollEvent> events GUARDED_BY(mu);
  // The sum of size() over the queued events, raised when one is queued and lowered when one is
  // acknowledged.
  size_t bytes GUARDED_BY(mu) = 0;
  uint64_t seq GUARDED_BY(mu) = 0;
  // The cursor of the last accepted poll. The queue holds exactly the events after it up to seq:
  // with acked at 3 and seq at 5, events 4 and 5.
  uint64_t acked GUARDED_BY(mu) = 0;
  // Set once start_turn has returned, after which no event is added.
  bool done GUARDED_BY(mu) = false;
  bool polling GUARDED_BY(mu) = false;
  // Empty means no failure. Once it is set, TakeFrame refuses further events, but those already
  // queued can still be read.
  std::string failure GUARDED_BY(mu);
  Clock::time_point last_poll GUARDED_BY(mu);

  // Keeps the first failure, ends the turn's context and wakes the poll.
  void Fail(std::string_view text) {
    {
      // mu is released before cancel(), so nothing that the cancellation sets off runs while it is
      // held.
      std::scoped_lock lock(mu);
      if (failure.empty()) failure = std::string(text);
    }
    cancel();
    notify.notify_all();
  }
};

// The writer a polled turn's worker hands to the streamed-turn function:
// frames written to it become numbered events of the turn.
class PollWriter : public http::ResponseWriter {
 public:
  explicit PollWriter(std::shared_ptr<PollingTurns::Turn> turn) : turn_(std::move(turn)) {}

  http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  // Write queues each frame as soon as it is complete, so there is nothing left to push out.
  bool Flush() override { return true; }
  bool CanFlush() const override { return true; }

  bool Write(std::string_view data) override {
    // A write without a status counts as 200, as usual for HTTP handlers.
    if (status_ == 0) status_ = 200;
    if (status_ != 200) {
      // The refusal's own message stays on the server.
      turn_->Fail(kPollStartFailed);
      return false;
    }
    // Counts the unfinished frame together with the new data, before appending, so buffer_ never
    // grows past the limit.
    if (buffer_.size() + data.size() > kPollMaxUnparsed) {
      turn_->Fail(kPollEventLimit);
      return false;
    }
    buffer_.append(data);
    // Frames are views into buffer_, so the erase waits until the loop is through with them. For
    // "a\n\nb", end is 1 and start becomes 3, which leaves "b" for the next Write to complete.
    size_t start = 0;
    for (;;) {
      size_t end = buffer_.find("\n\n", start);
      if (end == std::string::npos) break;
      std::string_view frame(buffer_.data() + start, end - start);
      start = end + 2;
      if (!TakeFrame(frame)) {
        buffer_.erase(0, start);
        return false;
      }
    }
    buffer_.erase(0, start);
    return true;
  }

 private:
  // False when the turn refuses the event (it has then failed).
  bool TakeFrame(std::string_view frame) {
    std::string name;
    std::string data;
    bool named = false;
    size_t pos = 0;
    while (pos <= frame.size()) {
      size_t nl = frame.find('\n', pos);
      // The last line of a frame has no newline; taking the frame's size here makes pos one more
      // than that, which ends the loop.
      if (nl == std::string_view::npos) nl = frame.size();
      std::string_view line = frame.substr(pos, nl - pos);
      if (line.starts_with("event: ")) {
        name = std::string(line.substr(7));
        named = true;
      } else if (line.starts_with("data: ")) {
        data.append(line.substr(6));
      }
      pos = nl + 1;
    }
    // Poll pastes the data into its reply unescaped, so anything that is not valid JSON must not
    // be queued. Such a frame, or one without an event name, is passed over and the turn goes on.
    if (!named || !platform::json::Valid(data)) return true;
    PollEvent ev{0, std::move(name), std::move(data)};
    auto& t = *turn_;
    {
      platform::UniqueLock lock(t.mu);
      // The limits are tested and the number given under one lock, and a refused event uses up no
      // number, so the sequence has no gaps.
      if (t.failure.empty() && t.events.size() < kPollMaxEvents && t.bytes + ev.size() <= kPollMaxEventBytes) {
        ev.seq = ++t.seq;
        t.bytes += ev.size();
        t.events.push_back(std::move(ev));
        lock.unlock();
        t.notify.notify_all();
        return true;
      }
    }
    // Fail takes mu itself, so the block above has to end first.
    t.Fail(kPollReaderBehind);
    return false;
  }

  std::shared_ptr<PollingTurns::Turn> turn_;
  http::Header header_;
  int status_ = 0;
  std::string buffer_;
};

PollingTurns::PollingTurns(Options options) : opt_(PollOptionsWithClock(std::move(options))) {
  // Started in the body rather than the initialiser list, since Janitor uses the other members and
  // they must be built by then.
  janitor_ = std::jthread([this](std::stop_token stop) { Janitor(stop); });
}

PollingTurns::~PollingTurns() {
  Stop();
  janitor_.request_stop();
  if (janitor_.joinable()) janitor_.join();
  // Stop waits only for a limited time, so workers may still be running. Their threads are moved
  // out and joined without workers_mu_, because each worker takes that lock as its last step and
  // joining under it would deadlock.
  std::map<uint64_t, std::jthread> workers;
  {
    std::scoped_lock lock(workers_mu_);
    workers.swap(workers_);
    finished_.clear();
  }
  workers.clear();  // joins
}

size_t PollingTurns::Size() const {
  std::scoped_lock lock(mu_);
  return runs_.size();
}

bool PollingTurns::Allowed(http::ResponseWriter& w, const http::Request& r) {
  if (!opt_.same_origin(r)) {
    routes::WriteError(w, 403, "turns must be accessed from Brevon AI Reridav");
    return false;
  }
  if (r.header.Get(routes::kTurnAccountHeader) != opt_.current_account()) {
    routes::WriteError(w, 409, "the active account changed; reopen this conversation");
    return false;
  }
  return true;
}

void PollingTurns::Start(http::ResponseWriter& w, http::Request& r) {
  std::string owner = opt_.current_account();
  if (!Allowed(w, r)) return;
  if (r.body.size() > kPollMaxBody) {
    routes::WriteError(w, 400, "invalid turn request");
    return;
  }
  {
    auto body = platform::json::Parse(r.body);
    std::string prompt;
    std::string workspace;
    if (!body || !body->is_object() ||
        !platform::json::ReadFields(*body, "TurnRequest", {{"prompt", &prompt}, {"workspace", &workspace}}) ||
        prompt.empty() || workspace.empty()) {
      routes::WriteError(w, 400, "a workspace and prompt are required");
      return;
    }
  }
  // The account may have changed while the body was being checked; the turn goes on only for the
  // account read at the top.
  if (opt_.current_account() != owner || r.header.Get(routes::kTurnAccountHeader) != owner) {
    routes::WriteError(w, 409, "the active account changed; reopen this conversation");
    return;
  }
  auto handle = platform::crypto::RandomHex(32);
  if (!handle) {
    routes::WriteError(w, 500, "Brevon AI could not start this turn");
    return;
  }
  // Built on the background context, not the request's, so the turn carries on after this reply.
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  auto turn = std::make_shared<Turn>(owner, cancel, opt_.now());
  {
    std::scoped_lock lock(mu_);
    // closed_ is read in the same hold that adds the turn. Stop sets it and empties runs_ in one
    // hold too, so a turn is either refused here or seen by Stop.
    if (closed_ || runs_.size() >= kPollMaxTurns) {
      cancel();
      routes::WriteError(w, 503, "too many active turns; stop one before trying again");
      return;
    }
    runs_.emplace(*handle, turn);
  }

  // The worker outlives this call and so needs its own request, which carries the turn's context
  // and owner.
  auto copy = std::make_shared<http::Request>();
  copy->method = r.method;
  copy->raw_path = r.raw_path;
  copy->raw_query = r.raw_query;
  copy->host = r.host;
  copy->header = r.header;
  copy->body = r.body;
  copy->ctx = platform::WithValue<PollOwnerKey>(ctx, owner);

  {
    std::scoped_lock lock(workers_mu_);
    // workers_mu_ stays held until the thread is stored. The worker needs it to report its id, so
    // finished_ cannot name a thread that workers_ does not hold yet.
    uint64_t id = ++next_worker_;
    ++running_;
    workers_.emplace(id, std::jthread([this, id, turn, copy] {
                       PollWriter writer(turn);
                       opt_.start_turn(writer, *copy);
                       {
                         std::scoped_lock tl(turn->mu);
                         turn->done = true;
                       }
                       turn->notify.notify_all();
                       turn->cancel();
                       std::scoped_lock wl(workers_mu_);
                       --running_;
                       // A thread cannot join itself, so it leaves its id for ReapWorkers.
                       finished_.push_back(id);
                       workers_cv_.notify_all();
                     }));
  }

  platform::json::Ordered reply;
  // The first poll's cursor: events count from 1, so 0 acknowledges none.
  reply["after"] = 0;
  reply["handle"] = *handle;
  reply["transport"] = "poll";
  routes::WriteJSON(w, 202, reply);
}

std::shared_ptr<PollingTurns::Turn> PollingTurns::Find(http::ResponseWriter& w, const http::Request& r) {
  if (!Allowed(w, r)) return nullptr;
  std::string handle = r.PathValue("handle");
  std::shared_ptr<Turn> turn;
  if (ValidHandle(handle)) {
    std::scoped_lock lock(mu_);
    auto it = runs_.find(handle);
    if (it != runs_.end()) turn = it->second;
  }
  if (!turn) {
    routes::WriteError(w, 404, "no such turn");
    return nullptr;
  }
  if (turn->owner != opt_.current_account()) {
    routes::WriteError(w, 403, "this turn belongs to another account");
    return nullptr;
  }
  return turn;
}

// Claims the turn as its single reader, drops the events the cursor acknowledges, waits, and
// replies with a batch. Events sent stay queued until a later cursor covers them, so a client that
// lost a reply can repeat the same cursor.
void PollingTurns::Poll(http::ResponseWriter& w, http::Request& r) {
  auto turn = Find(w, r);
  if (!turn) return;
  uint64_t after = 0;
  if (!r.HasQuery("after") || !ParseU64(r.Query("after"), after)) {
    routes::WriteError(w, 400, "invalid event cursor");
    return;
  }
  int64_t wait_ms = kPollMaxWaitMs;
  if (r.HasQuery("waitMs") && !ParseWait(r.Query("waitMs"), wait_ms)) {
    routes::WriteError(w, 400, "invalid poll wait");
    return;
  }
  auto& t = *turn;
  {
    std::scoped_lock lock(t.mu);
    if (t.polling) {
      routes::WriteError(w, 409, "this turn already has an active reader");
      return;
    }
    // Events up to acked are already dropped and those past seq do not exist yet. With acked at 3
    // and seq at 5, the cursors 3, 4 and 5 are accepted.
    if (after < t.acked || after > t.seq) {
      routes::WriteError(w, 409, "this event cursor is no longer available");
      return;
    }
    t.polling = true;
    t.last_poll = opt_.now();
    t.acked = after;
    while (!t.events.empty() && t.events.front().seq <= after) {
      t.bytes -= t.events.front().size();
      t.events.pop_front();
    }
  }
  // Gives up the reader's claim on every return below; if it stayed set, later polls would be
  // answered with 409.
  struct ClearPolling {
    Turn& t;
    ~ClearPolling() {
      std::scoped_lock lock(t.mu);
      t.polling = false;
    }
  } clear{t};

  // Wait for an event, the end of the turn, its failure, the poll's time or
  // the request's end.
  auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  // Passing through t.mu before the notify keeps the wake-up from landing between the waiter's
  // check of r.ctx.Done() and its sleep.
  auto wake = r.ctx.OnCancel([&t] {
    { std::scoped_lock lock(t.mu); }
    t.notify.notify_all();
  });
  {
    platform::UniqueLock lock(t.mu);
    t.notify.wait_until(lock, deadline, [&]() REQUIRES(t.mu) {
      return !t.events.empty() || t.done || !t.failure.empty() || r.ctx.Done();
    });
  }
  if (r.ctx.Done()) return;

  // The account may have changed during the wait, so the owner is compared again before any events
  // are handed out.
  if (t.owner != opt_.current_account()) {
    routes::WriteError(w, 403, "the active account changed");
    return;
  }

  std::string body;
  {
    std::scoped_lock lock(t.mu);
    uint64_t cursor = after;
    size_t count = 0;
    size_t bytes = 0;
    std::string events = "[";
    for (const auto& ev : t.events) {
      if (count >= kPollReplyEvents || bytes + ev.size() > kPollReplyBytes) break;
      if (count > 0) events += ',';
      events += "{\"seq\":" + std::to_string(ev.seq) + ",\"event\":";
      platform::json::AppendString(events, ev.event);
      events += ",\"data\":" + ev.data + "}";
      bytes += ev.size();
      // Moves only past events that are in the reply; those cut off by the limits stay queued.
      cursor = ev.seq;
      ++count;
    }
    events += ']';
    // The end is reported only once the reader has everything: with seq at 10 and a reply ending
    // at 7, done is still false.
    bool done = (t.done || !t.failure.empty()) && cursor == t.seq;
    t.last_poll = opt_.now();
    body = "{\"after\":" + std::to_string(cursor) + ",\"done\":" + (done ? "true" : "false");
    if (!t.failure.empty()) {
      body += ",\"error\":";
      platform::json::AppendString(body, t.failure);
    }
    body += ",\"events\":" + events + "}\n";
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
}

void PollingTurns::Delete(http::ResponseWriter& w, http::Request& r) {
  auto turn = Find(w, r);
  if (!turn) return;
  {
    // The turn leaves the table before it fails, so later requests get 404, while a poll already
    // waiting keeps its own reference and is woken by Fail.
    std::scoped_lock lock(mu_);
    for (auto it = runs_.begin(); it != runs_.end(); ++it) {
      if (it->second == turn) {
        runs_.erase(it);
        break;
      }
    }
  }
  turn->Fail(kPollStopped);
  w.WriteHeader(204);
}

void PollingTurns::Stop() {
  std::vector<std::shared_ptr<Turn>> stopped;
  {
    std::scoped_lock lock(mu_);
    // Only the first call does the work; the destructor's call after an explicit Stop returns at
    // once.
    if (stopped_) return;
    stopped_ = true;
    closed_ = true;
    for (auto& [handle, turn] : runs_) stopped.push_back(turn);
    runs_.clear();
  }
  janitor_.request_stop();
  for (auto& t : stopped) t->Fail(kPollStopped);
  platform::UniqueLock lock(workers_mu_);
  // The result is not needed, as the destructor joins whatever is still running.
  workers_cv_.wait_for(lock, opt_.shutdown_wait, [this]() REQUIRES(workers_mu_) { return running_ == 0; });
}

void PollingTurns::ReapWorkers() {
  std::vector<std::jthread> done;
  {
    std::scoped_lock lock(workers_mu_);
    for (uint64_t id : finished_) {
      auto it = workers_.find(id);
      if (it == workers_.end()) continue;
      done.push_back(std::move(it->second));
      workers_.erase(it);
    }
    finished_.clear();
  }
  // Joined here, outside the lock: each has already left its work.
}

void PollingTurns::Janitor(std::stop_token stop) {
  // These serve only as a sleep that can be interrupted: the predicate is always false, so the
  // wait ends by time or by the stop request.
  std::mutex m;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lock(m);
      if (cv.wait_for(lock, stop, opt_.janitor_every, [] { return false; }); stop.stop_requested()) return;
    }
    ReapWorkers();
    std::string account = opt_.current_account();
    std::vector<std::shared_ptr<Turn>> stale;
    {
      std::scoped_lock lock(mu_);
      auto now = opt_.now();
      for (auto it = runs_.begin(); it != runs_.end();) {
        bool drop;
        {
          std::scoped_lock tl(it->second->mu);
          // Drops a turn that has gone unpolled for longer than stale_after or whose owner is not
          // the current account. The turn's mu is taken inside mu_ here, so mu_ must not be taken
          // while holding a turn's mu.
          drop = now - it->second->last_poll > opt_.stale_after || it->second->owner != account;
        }
        if (drop) {
          stale.push_back(it->second);
          it = runs_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Done after mu_ is released, so cancelling a turn does not hold up the table.
    for (auto& t : stale) t->Fail(kPollInactive);
  }
}

}  // namespace brevon::turn_routes
