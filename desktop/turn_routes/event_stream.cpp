/*
 * Turns events into text frames and tracks how many bytes a writer without flush may be holding
 * back. SendEvent builds a frame and passes it to the writer; with the idle writer that raises
 * pending_, which Pad resets by writing the filler line. A failed write sets failed_ for good,
 * after which Pad does nothing.
 */
#include "desktop/turn_routes/event_stream.h"

#include <algorithm>

#include "platform/text/utf8.h"

namespace brevon::turn_routes {

const std::string& IdlePaddingLine() {
  static const std::string line = ": " + std::string(kIdlePaddingSize - 4, ' ') + "\n\n";
  return line;
}

bool IdleSSEWriter::Write(std::string_view data) {
  if (!inner_.Write(data)) {
    failed_ = true;
    pending_ = 0;
    return false;
  }
  pending_ = std::min(kIdlePaddingSize, pending_ + data.size());
  return true;
}

void IdleSSEWriter::Pad(bool force) {
  if (failed_ || (pending_ == 0 && !force)) return;
  pending_ = 0;
  // Writing straight to inner_ keeps the padding itself out of the count.
  if (!inner_.Write(IdlePaddingLine())) failed_ = true;
}

void SendEvent(platform::http::ResponseWriter& w, bool can_flush, IdleSSEWriter* idle, std::string_view name,
               const platform::json::Ordered* data) {
  std::string frame;
  frame.reserve(32 + name.size());
  frame.append("event: ").append(name).append("\ndata: ");
  frame.append(data ? platform::json::Encode(*data) : std::string("null"));
  frame.append("\n\n");
  w.Write(frame);
  if (can_flush) {
    w.Flush();
  } else if (idle != nullptr && (name == "started" || name == "approval")) {
    idle->PadPending();
  }
}

std::string FirstLine(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (platform::utf8::RuneCount(line) <= 160) return std::string(line);
  return std::string(platform::utf8::TruncateRunes(line, 160)) + "...";
}

}  // namespace brevon::turn_routes
