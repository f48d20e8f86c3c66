// Replaying a session file into an event log. Internal.
//
// The lines are decoded on worker threads and appended in file order on
// the calling thread, so the log is exactly what a line-by-line reading
// gives: the same stand-ins for lines too long or too deep to read, the
// same damaged lines passed over (and the same stand-ins keeping the
// numbers after them), the same errors. Workers only ever see a line that ends well before the reading
// cap; from the first longer line (or a read error) on, the rest of the
// file is read line by line on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/conversation/log.h"
#include "platform/error.h"

namespace brevon::history::detail {

// What a replay passed over.
struct ReplayNotes {
  // Damaged lines followed by a readable record.
  int64_t damaged = 0;
};

// Appends the events of the open session file `fd` (read from its current
// offset; `path` names it in errors) to `log`. Blocks until the file is
// read; the worker threads it starts are joined before it returns. The
// caller must not touch `log` meanwhile.
platform::Status Replay(int fd, const std::string& path, conversation::Log& log, ReplayNotes* notes = nullptr);

// The same reading, a line at a time on the calling thread alone: what
// Replay does with small files and from the first line it cannot batch on.
platform::Status ReplayLineByLine(int fd, const std::string& path, conversation::Log& log,
                                  ReplayNotes* notes = nullptr);

// Files from this size on are read by workers, each a stretch of this many
// bytes at a time.
inline constexpr size_t kReplayInParallelFrom = size_t{2} << 20;
inline constexpr size_t kReplayStretch = size_t{64} << 10;
// A line longer than this goes to the line-by-line reading, which alone
// knows what to do with lines near its cap.
inline constexpr size_t kMaxBatchedLine = size_t{8} << 20;

}  // namespace brevon::history::detail
