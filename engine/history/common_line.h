// A quick reader for the lines this program itself writes. Internal.
//
// Almost every line of a session file is a message event exactly as
// EncodeEvent wrote it: compact, keys in their written order, valid UTF-8.
// Reading those through a JSON document costs most of a load; this reader
// walks the text once and builds the message directly. It accepts only a
// narrow shape and gives up on anything else (white space between tokens,
// other keys or key spellings, nulls, surrogate escapes, numbers outside
// plain integers, deep nesting), and the caller then reads the line with
// DecodeRecordLine, so every line it does not accept reads exactly as it
// always did. For the lines it accepts it gives what DecodeRecordLine and
// DecodePayload would give.
//
// Pure functions of their input; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/conversation/event.h"
#include "engine/conversation/message.h"

namespace brevon::history::detail {

// One line of a message event.
struct CommonLine {
  int64_t seq = 0;
  std::string type;  // always surface-eligible
  conversation::SurfaceOp surface;
  // Unset when the line was only checked (see below).
  conversation::Message message;
  // Working space that keeps its capacity from one line to the next.
  std::string scratch;
};

// Reads `line` (trimmed, without its "\n") into `out` when it has the
// common shape: a surface-eligible type, a message payload and a surface
// operation. False: the line must be read the ordinary way; `out` is then
// unspecified. With `want_message` false the payload is only checked, and
// out.message is left empty unless out.type is "user/message".
bool DecodeCommonLine(std::string_view line, CommonLine& out, bool want_message = true);

}  // namespace brevon::history::detail
