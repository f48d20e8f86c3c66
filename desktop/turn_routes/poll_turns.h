// The polled turn transport: "POST /api/turns" starts the turn in the
// background and answers with a handle at once; the client then reads the
// turn's events in numbered batches with long polls of
// "GET /api/turn-polls/{handle}" and may stop it with
// "DELETE /api/turn-polls/{handle}". The turn itself runs exactly as a
// streamed turn: each polled turn's worker thread calls the server's
// streamed-turn function with a response writer of its own, which parses the
// event frames back into numbered events and keeps them until the client
// acknowledges them.
//
// Threads: the POST's request thread, one worker per polled turn (joined by
// this object), the poll and delete request threads, the janitor (one
// thread, woken every second) and shutdown.
// Locks, in this order where both are taken: mu_ (the table and closed_),
// then a turn's own lock. A turn's lock is never held while a poll waits,
// and neither lock is held while the current account is asked for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/http/server.h"
#include "platform/thread_annotations.h"

namespace brevon::turn_routes {

// The key under which a polled turn's request context carries the account
// key of the account that started it; the streamed-turn code refuses the
// turn when the current account is no longer that one.
struct PollOwnerKey {};
// The owner a polled turn's request carries; null for any other request.
const std::string* PollOwner(const platform::Context& ctx);

inline constexpr size_t kPollMaxTurns = 16;
inline constexpr size_t kPollMaxBody = 2'097'152;
inline constexpr size_t kPollMaxEvents = 1024;
inline constexpr size_t kPollMaxEventBytes = 2'097'152;
inline constexpr size_t kPollMaxUnparsed = 262'144;
inline constexpr size_t kPollReplyEvents = 256;
inline constexpr size_t kPollReplyBytes = 524'288;
inline constexpr int64_t kPollMaxWaitMs = 20'000;

inline constexpr std::string_view kPollStartFailed =
    "Brevon AI could not start this turn. Check the request and try again.";
inline constexpr std::string_view kPollEventLimit = "Brevon AI stopped a turn that exceeded the event limit.";
inline constexpr std::string_view kPollReaderBehind =
    "Brevon AI stopped this turn because its reader could not keep up.";
inline constexpr std::string_view kPollInactive = "Brevon AI stopped this inactive turn. Please try again.";
inline constexpr std::string_view kPollStopped = "Brevon AI stopped this turn.";

class PollingTurns {
 public:
  struct Options {
    // The current account key (the server's).
    std::function<std::string()> current_account;
    // Whether a request is one the interface itself made (the server's
    // same-origin check).
    std::function<bool(const platform::http::Request&)> same_origin;
    // Runs one streamed turn, writing its event frames to the writer, and
    // returns when the stream has ended.
    platform::http::Handler start_turn;
    // A turn nobody polled for longer than this is stopped.
    std::chrono::milliseconds stale_after{45'000};
    std::chrono::milliseconds janitor_every{1'000};
    // What staleness is measured by; tests move it on by hand. Unset: the
    // steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;
    // Shutdown waits this long for the workers.
    std::chrono::milliseconds shutdown_wait{5'000};
  };

  // Starts the janitor.
  explicit PollingTurns(Options options);
  // Stops (as Stop does) and joins every thread.
  ~PollingTurns();
  PollingTurns(const PollingTurns&) = delete;
  PollingTurns& operator=(const PollingTurns&) = delete;

  // "POST /api/turns" while the transport is on.
  void Start(platform::http::ResponseWriter& w, platform::http::Request& r);
  // "GET /api/turn-polls/{handle}".
  void Poll(platform::http::ResponseWriter& w, platform::http::Request& r);
  // "DELETE /api/turn-polls/{handle}".
  void Delete(platform::http::ResponseWriter& w, platform::http::Request& r);

  // Shutdown, once: no new turn is accepted, every polled turn fails with
  // "Brevon AI stopped this turn.", and it waits until the workers have
  // ended or the shutdown wait has passed.
  void Stop();

  // Polled turns in the table (for tests).
  size_t Size() const;

  struct Turn;

 private:
  friend class PollWriter;
  std::shared_ptr<Turn> Find(platform::http::ResponseWriter& w, const platform::http::Request& r);
  bool Allowed(platform::http::ResponseWriter& w, const platform::http::Request& r);
  void Janitor(std::stop_token stop);
  void ReapWorkers();

  const Options opt_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Turn>> runs_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;

  // Worker threads; workers_mu_ is taken alone.
  std::mutex workers_mu_;
  std::condition_variable workers_cv_;
  size_t running_ GUARDED_BY(workers_mu_) = 0;
  uint64_t next_worker_ GUARDED_BY(workers_mu_) = 0;
  std::map<uint64_t, std::jthread> workers_ GUARDED_BY(workers_mu_);
  std::vector<uint64_t> finished_ GUARDED_BY(workers_mu_);

  std::jthread janitor_;
};

}  // namespace brevon::turn_routes
