// The error by which a tool call waits for the person's explicit consent.
#pragma once

#include <string>

#include "platform/error.h"

namespace brevon::audit {

// The payload of an approval-required error. The error's text never carries
// the question, so callers that only log or compare the text stay stable;
// the question is taken from the payload.
struct ApprovalRequired {
  std::string Question;
};

// The fixed text of every approval-required error.
inline constexpr const char* kApprovalRequiredText = "explicit user approval is required before this activity";

// An error whose payload is ApprovalRequired{question}. Callers recognise it,
// also when wrapped, with platform::As<ApprovalRequired>(err).
platform::Error NewApprovalRequired(std::string question);

}  // namespace brevon::audit
