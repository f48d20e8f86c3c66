/*
 * Pairs the fixed text with a payload that takes over the question by move.
 */
#include "engine/safety/audit/approval.h"

#include <utility>

namespace brevon::audit {

platform::Error NewApprovalRequired(std::string question) {
  return platform::Error::WithPayload(kApprovalRequiredText, ApprovalRequired{std::move(question)});
}

}  // namespace brevon::audit
