// Fitting a command case into the byte budget of the gateway's decision
// service: long texts are clamped, then the oldest of the person's messages
// (but the first) are dropped, then the approval questions.
#pragma once

#include <cstdint>
#include <string>

#include "engine/safety/audit/review.h"
#include "platform/error.h"

namespace brevon::audit {

inline constexpr int64_t kDecisionStateBudget = 28000;
inline constexpr size_t kClampCommandBytes = 8192;
inline constexpr size_t kClampReasonBytes = 2048;
inline constexpr size_t kClampMessageBytes = 2048;

struct ReviewState {
  std::string Encoded;          // the JSON of the fitted case
  bool Truncated = false;       // something was cut or left out
  bool Lossy = false;           // so much was cut that no opinion should be given
  int64_t OmittedMessages = 0;  // the person's messages left out
  int64_t OmittedBytes = 0;     // bytes of text cut away, at least 0
};

// `budget` of 0 or less means kDecisionStateBudget. The case is taken by
// value; the caller's stays as it was. Errors: "audit: encoding the review
// state: ..." and "audit: review state exceeds the decision-model budget".
platform::Result<ReviewState> BuildReviewState(int64_t budget, CommandReview c);

// A text longer than `limit` keeps its first `limit` bytes (a cut may fall
// inside a character) followed by " …[truncated N bytes]".
std::string clampText(std::string_view text, size_t limit);

}  // namespace brevon::audit
