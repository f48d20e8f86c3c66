// The token estimate that compaction and the context-pressure manager share.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/conversation/message.h"
#include "engine/conversation/payload.h"

namespace brevon::compact {

// 4 per message, plus per block a quarter of its name and arguments for a
// tool call and a quarter of its text for anything else (so an image counts
// nothing). Each quarter is an integer division of its own.
int64_t EstimateTokens(const std::vector<conversation::Message>& messages);
// The same over the messages of payloads (Log::DeriveMessagePayloads);
// payloads without a message count nothing.
int64_t EstimatePayloadTokens(const std::vector<conversation::Payload>& payloads);
int64_t EstimateMessage(const conversation::Message& message);

}  // namespace brevon::compact
