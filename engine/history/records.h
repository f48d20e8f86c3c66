// The line record of a session file and its payloads. Internal.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/conversation/event.h"
#include "engine/conversation/message.h"
#include "engine/conversation/payload.h"
#include "platform/error.h"
#include "platform/json/json.h"

namespace brevon::history::detail {

// One decoded line. `payload` points into `value` (null when the line has
// no payload or a null one).
struct Record {
  platform::json::Value value;
  int64_t seq = 0;
  std::string type;
  int64_t time = 0;
  const platform::json::Value* payload = nullptr;
  std::optional<conversation::SurfaceOp> surface;
  std::vector<int64_t> sources;

  Record() = default;
  Record(const Record&) = delete;
  Record(Record&&) = default;
};

// Appends the event's line (without "\n") to `out`. Fails with
// "store: encoding the payload of %s: %w" when the payload cannot be
// written as JSON.
platform::Status EncodeEvent(const conversation::Event& ev, std::string& out);

// Reading one line into the record: one JSON value, keys matched
// case-insensitively, wrong JSON types refused.
platform::Result<Record> DecodeRecordLine(std::string_view line);

// A message for the message types, a JSON object for the others; no
// payload for an absent or null one. `line` is the record's text, from
// which a message's tool-call arguments are taken as they were stored.
platform::Result<conversation::Payload> DecodePayload(std::string_view type, const platform::json::Value* payload,
                                                      std::string_view line);

// An event whose line cannot be loaded (too long to read, or nested deeper
// than JSON is read) replays as a stand-in of the same type and surface
// operation saying why it was left out, so that the conversation still
// opens and the events after it keep their numbers. `head` and `tail` are
// the line's first and last bytes (the record's own writer puts the type
// and the message's role first and the surface operation last). Nothing
// when they do not name a type, or lack the surface a message needs.
struct StandIn {
  std::string type;
  conversation::Payload payload;
  std::optional<conversation::SurfaceOp> surface;
};
std::optional<StandIn> LeftOut(std::string_view head, std::string_view tail, std::string_view why);
// The stand-in of a whole `line` whose reading failed with `error` because
// it is nested deeper than JSON is read (a model's tool-call arguments can
// be); nothing for any other failure, which is damage.
std::optional<StandIn> LeftOutTooDeep(const platform::Error& error, std::string_view line);

// Damaged lines passed over in one reading of a session file. A run of
// them is counted once a readable record follows it (a run at the end is
// what a crash leaves, passed over quietly), and the numbers that record
// stored say how many events the run held: that many stand-ins keep the
// numbering, never more than the run's lines (a file appended to after a
// crash numbered on from the torn line's own number).
class DamageSkip {
 public:
  void Damaged() { ++pending_; }
  // Before a readable record whose stored number is `seq` (none for a
  // stand-in) is appended as event `next`: the stand-ins to put first.
  int64_t Resume(std::optional<int64_t> seq, int64_t next) {
    if (pending_ == 0) return 0;
    const int64_t missing = seq && *seq > next ? std::min(*seq - next, pending_) : 0;
    passed_ += pending_;
    pending_ = 0;
    return missing;
  }
  // Damaged lines inside the file so far.
  int64_t passed() const { return passed_; }

 private:
  int64_t pending_ = 0;
  int64_t passed_ = 0;
};

// The preview text of one message.
std::string FirstText(const conversation::Message& m);

}  // namespace brevon::history::detail
