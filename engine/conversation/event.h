// Events of the conversation log and the surface operations they carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/conversation/message.h"
#include "engine/conversation/payload.h"

namespace brevon::conversation {

// An event's number: its index in its log, from 0.
using Seq = int64_t;

// The kind of a surface operation.
using OpKind = uint8_t;
inline constexpr OpKind kOpAppend = 1;
inline constexpr OpKind kOpReplace = 2;

// Start and End matter only for a replace: the first and last surface node of
// the run to replace, both inclusive. Written to JSON (by the store) with the
// keys "Kind", "Start" and "End".
struct SurfaceOp {
  OpKind Kind = 0;
  Seq Start = 0;
  Seq End = 0;

  friend bool operator==(const SurfaceOp&, const SurfaceOp&) = default;
};

SurfaceOp AppendOp();
SurfaceOp ReplaceOp(Seq start, Seq end);

// Event types. The five message types are surface-eligible: an event of such
// a type carries a surface operation, and no other event may.
inline constexpr std::string_view kSystemMessage = "system/message";
inline constexpr std::string_view kDeveloperMessage = "developer/message";
inline constexpr std::string_view kUserMessage = "user/message";
inline constexpr std::string_view kAssistantMessage = "assistant/message";
inline constexpr std::string_view kToolResult = "tool/result";
inline constexpr std::string_view kCompactionReplace = "compaction/replace";
inline constexpr std::string_view kUsageReport = "usage/report";
inline constexpr std::string_view kActivity = "reridav/activity";
inline constexpr std::string_view kActivityOwner = "reridav/activity-owner";

bool IsSurfaceEligible(std::string_view type);

// One log record. Events in a log are never changed; copies share the payload.
struct Event {
  conversation::Seq Seq = 0;
  std::string Type;
  // Unix milliseconds from the log's clock when the event was appended.
  int64_t Time = 0;
  conversation::Payload Payload;
  std::optional<SurfaceOp> Surface;
  // Earlier events this one derives from; usually empty.
  std::vector<conversation::Seq> SourceEventSeqs;

  // The payload's message, when it holds one.
  std::optional<conversation::Message> Message() const;
};

}  // namespace brevon::conversation
