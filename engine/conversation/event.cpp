/*
 * Builds surface operations, tells which event types need one, and copies out an event's message.
 */
#include "engine/conversation/event.h"

namespace brevon::conversation {

// The zeros are only fillers, since an append has no run to name.
SurfaceOp AppendOp() { return SurfaceOp{kOpAppend, 0, 0}; }

SurfaceOp ReplaceOp(Seq start, Seq end) { return SurfaceOp{kOpReplace, start, end}; }

bool IsSurfaceEligible(std::string_view type) {
  return type == kSystemMessage || type == kDeveloperMessage || type == kUserMessage || type == kAssistantMessage ||
         type == kToolResult;
}

std::optional<conversation::Message> Event::Message() const {
  if (const conversation::Message* m = Payload.message()) return *m;
  return std::nullopt;
}

}  // namespace brevon::conversation
