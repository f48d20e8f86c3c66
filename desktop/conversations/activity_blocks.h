// Completing a transcript's tool blocks from the recorded activity of the
// root agent: output, error flag, exit code, timings and state, and the
// skill uses of each assistant message.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/conversation/log.h"
#include "desktop/conversations/transcript.h"
#include "platform/pool.h"

namespace brevon::conversations {

// Fills the "tool" blocks of `messages` (built from `log`) and appends a
// "skill" block per recorded skill use to the message that made the call.
// Usable as the transcript's Enrichment.
void EnrichActivityBlocks(const conversation::Log& log, std::vector<MessageView>& messages);

// What the recorded activity says of each tool call of a conversation, read
// from its log in one pass, apart from the views it is applied to: a long
// conversation's is read while its views are built.
class ActivityCalls {
 public:
  // Reads `log`, which must outlive this: the call ids are kept where they
  // lie in it. `expected_calls` sizes the tables.
  ActivityCalls(const conversation::Log& log, size_t expected_calls);
  ActivityCalls(ActivityCalls&&) noexcept;
  ActivityCalls& operator=(ActivityCalls&&) noexcept;
  ~ActivityCalls();

  // What EnrichActivityBlocks does to `messages`, built from the same log.
  // Moves the outputs out: apply once.
  void Apply(std::vector<MessageView>& messages);

 private:
  struct Tables;
  std::unique_ptr<Tables> tables_;
};

// Reads a log's ActivityCalls on the worker pool from construction. Take
// gives them, reading them on the caller's thread instead when the helper
// has not begun, so that a busy machine does not hold the caller up.
//
// Threads: Take is called once, from the owning thread; the helper is
// waited for on destruction. The log must not be appended to meanwhile.
class ActivityReading {
 public:
  explicit ActivityReading(const conversation::Log& log);
  ActivityReading(const ActivityReading&) = delete;
  ActivityReading& operator=(const ActivityReading&) = delete;
  ~ActivityReading();

  ActivityCalls Take();

 private:
  void Read();

  const conversation::Log& log_;
  std::atomic<bool> claimed_{false};
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::optional<ActivityCalls> calls_;
  // Last: waited for before the rest goes.
  platform::TaskGroup helper_;
};

}  // namespace brevon::conversations
