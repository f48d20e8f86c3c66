// The line record of a session file and its payloads. Internal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/session/event.h"
#include "internal/session/message.h"
#include "internal/session/payload.h"
#include "platform/error.h"
#include "platform/json.h"

namespace brevon::store::internal {

// One decoded line. `payload` points into `value` (null when the line has
// no payload or a null one).
struct Record {
  platform::json::Value value;
  int64_t seq = 0;
  std::string type;
  int64_t time = 0;
  const platform::json::Value* payload = nullptr;
  std::optional<session::SurfaceOp> surface;
  std::vector<int64_t> sources;

  Record() = default;
  Record(const Record&) = delete;
  Record(Record&&) = default;
};

// Appends the event's line (without "\n") to `out`. Fails with
// "store: encoding the payload of %s: %w" when the payload cannot be
// written as JSON.
platform::Status EncodeEvent(const session::Event& ev, std::string& out);

// Go's decoding of one line into the record: one JSON value, keys matched
// case-insensitively, wrong JSON types refused.
platform::Result<Record> DecodeRecordLine(std::string_view line);

// A message for the message types, a JSON object for the others; no
// payload for an absent or null one. `line` is the record's text, from
// which a message's tool-call arguments are taken as they were stored.
platform::Result<session::Payload> DecodePayload(std::string_view type, const platform::json::Value* payload,
                                                 std::string_view line);

// Go's error for a field of the wrong JSON kind, the field named as given:
// "json: cannot unmarshal <kind> into Go struct field <field> of type <type>".
platform::Error TypeError(const platform::json::Value& v, std::string_view field, std::string_view type);

// The preview text of one message.
std::string FirstText(const session::Message& m);

}  // namespace brevon::store::internal
