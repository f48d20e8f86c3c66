/*
 * Shrinks a command case until its JSON fits a byte budget, and measures how much text was lost on
 * the way. BuildReviewState encodes again after each dropped message, because keys, quotes and
 * escapes count towards the budget too. Its last resort is clearing the approval questions; if
 * even that is not enough it fails.
 */
#include "engine/safety/audit/review_state.h"

#include <fmt/format.h>

namespace brevon::audit {

std::string clampText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return fmt::format("{} …[truncated {} bytes]", text.substr(0, limit), text.size() - limit);
}

platform::Result<ReviewState> BuildReviewState(int64_t budget, CommandReview c) {
  if (budget <= 0) budget = kDecisionStateBudget;
  const auto limit = static_cast<size_t>(budget);

  int64_t initial = static_cast<int64_t>(c.Command.size() + c.Reason.size());
  for (const std::string& m : c.UserMessages) initial += static_cast<int64_t>(m.size());

  c.Command = clampText(c.Command, kClampCommandBytes);
  c.Reason = clampText(c.Reason, kClampReasonBytes);
  // The person's messages still in the case; the omission marker is kept
  // apart so that it never counts as one of them.
  std::vector<std::string> remaining;
  remaining.reserve(c.UserMessages.size());
  for (const std::string& m : c.UserMessages) remaining.push_back(clampText(m, kClampMessageBytes));
  c.UserMessages = remaining;

  ReviewState st;
  std::string encoded = EncodeCommandReview(c);
  while (encoded.size() > limit && remaining.size() > 2) {
    // Index 1 is the oldest message after the first, so the opening request and the latest message
    // both survive.
    remaining.erase(remaining.begin() + 1);
    ++st.OmittedMessages;
    c.UserMessages.clear();
    c.UserMessages.push_back(remaining.front());
    c.UserMessages.push_back(fmt::format("…[{} earlier user messages omitted]", st.OmittedMessages));
    c.UserMessages.insert(c.UserMessages.end(), remaining.begin() + 1, remaining.end());
    encoded = EncodeCommandReview(c);
  }
  if (encoded.size() > limit && !c.ApprovalRequests.empty()) {
    c.ApprovalRequests.clear();
    st.Truncated = true;
    encoded = EncodeCommandReview(c);
  }
  if (encoded.size() > limit) return platform::Fail("audit: review state exceeds the decision-model budget");

  int64_t kept = static_cast<int64_t>(c.Command.size() + c.Reason.size());
  for (const std::string& m : remaining) kept += static_cast<int64_t>(m.size());
  // Truncation markers count as kept text: a 2049-byte reason becomes 2071 bytes, and the maximum
  // turns -22 into 0.
  st.OmittedBytes = std::max<int64_t>(initial - kept, 0);
  st.Truncated = st.Truncated || st.OmittedBytes > 0 || st.OmittedMessages > 0;
  // Lossy means more than a quarter gone: 927 of 3100 bytes qualifies, as 3100 < 3708.
  st.Lossy = (initial > 0 && initial < 4 * st.OmittedBytes) || st.OmittedMessages > 5;
  st.Encoded = std::move(encoded);
  return st;
}

}  // namespace brevon::audit
