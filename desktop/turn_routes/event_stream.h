// Writing a turn's server-sent events, and keeping a writer that cannot
// flush moving: such a writer hands bytes on only once enough have piled up,
// so a comment of padding pushes what was written out to the client.
//
// Only the request thread of a stream writes to its writer, so nothing here
// locks.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/server.h"
#include "platform/json/json.h"

namespace brevon::turn_routes {

inline constexpr size_t kIdlePaddingSize = 16384;

// ": ", 16,380 spaces and two line feeds: a comment clients ignore.
const std::string& IdlePaddingLine();

// Wraps a writer that cannot flush. Headers and status pass straight
// through; Write counts the bytes since the last padding (at most 16,384).
class IdleSSEWriter : public platform::http::ResponseWriter {
 public:
  explicit IdleSSEWriter(platform::http::ResponseWriter& inner) : inner_(inner) {}

  platform::http::Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  bool Write(std::string_view data) override;
  bool Flush() override { return false; }
  bool CanFlush() const override { return false; }

  // Writes the padding when bytes are waiting behind it, or always with
  // `force`; nothing once a write has failed.
  void Pad(bool force);
  void PadPending() { Pad(false); }

  size_t pending() const { return pending_; }
  bool failed() const { return failed_; }

 private:
  platform::http::ResponseWriter& inner_;
  size_t pending_ = 0;
  bool failed_ = false;
};

// Writes one event ("event: <name>\ndata: <json>\n\n") and pushes it out:
// with a flushing writer it flushes; with the idle writer it pads after
// "started" and "approval". Null data is written as null. Write errors are
// ignored.
void SendEvent(platform::http::ResponseWriter& w, bool can_flush, IdleSSEWriter* idle, std::string_view name,
               const platform::json::Ordered* data);

// The text up to its first line feed; a line of more than 160 characters
// becomes its first 160 and "...".
std::string FirstLine(std::string_view text);

}  // namespace brevon::turn_routes
