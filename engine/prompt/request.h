// The request for the next model call, built from the conversation's surface.
#pragma once

#include "engine/prompt/system.h"
#include "engine/conversation/log.h"
#include "engine/model/wire/request.h"

namespace brevon::prompt {

// Copies the call settings from `config` and the transcript from the log's
// surface. A leading "system" message becomes the request's System text (its
// non-empty text blocks joined by "\n") and is not sent as a message; every
// other message, a later system message included, is sent unchanged. Never
// fails. Thread-safe as far as the log is.
wire::Request Assemble(const conversation::Log& log, const Config& config);
// The same, bringing `kept` up to date from the log instead of deriving the
// whole transcript again: for the model calls of one turn, where the log has
// only grown by a few messages since the last request. The request shares
// its messages with the log.
wire::Request Assemble(const conversation::Log& log, const Config& config, conversation::DerivedMessages& kept);

}  // namespace brevon::prompt
