/*
 * Sizes messages from their byte counts alone, with EstimateMessage as the one rule that both list
 * functions sum.
 */
#include "engine/context/compact/estimate.h"

namespace brevon::compact {

int64_t EstimateMessage(const conversation::Message& message) {
  int64_t n = 4;
  for (const conversation::Block& b : message.Content) {
    if (b.Type == "tool_call") {
      // Name and arguments are cut separately, so 7 bytes of each give 1 + 1 = 2, where 14 bytes
      // divided together would give 3.
      n += static_cast<int64_t>(b.Name.size() / 4) + static_cast<int64_t>(b.Arguments.size() / 4);
    } else {
      n += static_cast<int64_t>(b.Text.size() / 4);
    }
  }
  return n;
}

int64_t EstimateTokens(const std::vector<conversation::Message>& messages) {
  int64_t n = 0;
  for (const conversation::Message& m : messages) n += EstimateMessage(m);
  return n;
}

int64_t EstimatePayloadTokens(const std::vector<conversation::Payload>& payloads) {
  int64_t n = 0;
  for (const conversation::Payload& p : payloads) {
    if (const conversation::Message* m = p.message()) n += EstimateMessage(*m);
  }
  return n;
}

}  // namespace brevon::compact
