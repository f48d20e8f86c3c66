/*
 * Approximates token counts from byte lengths, at four bytes a token plus four tokens per message,
 * without running a tokenizer.
 */
#include "internal/compact/estimate.h"

namespace brevon::compact {

int64_t EstimateMessage(const session::Message& message) {
  int64_t n = 4;
  for (const session::Block& b : message.Content) {
    if (b.Type == "tool_call") {
      // Each length is rounded down separately: 7 and 10 bytes give 1 + 2 = 3, not 17 / 4 = 4.
      n += static_cast<int64_t>(b.Name.size() / 4) + static_cast<int64_t>(b.Arguments.size() / 4);
    } else {
      n += static_cast<int64_t>(b.Text.size() / 4);
    }
  }
  return n;
}

int64_t EstimateTokens(const std::vector<session::Message>& messages) {
  int64_t n = 0;
  for (const session::Message& m : messages) n += EstimateMessage(m);
  return n;
}

int64_t EstimatePayloadTokens(const std::vector<session::Payload>& payloads) {
  int64_t n = 0;
  for (const session::Payload& p : payloads) {
    // Payloads without a message add nothing.
    if (const session::Message* m = p.message()) n += EstimateMessage(*m);
  }
  return n;
}

}  // namespace brevon::compact
