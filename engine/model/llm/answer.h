// Pieces shared by the buffered and the streamed decoding of an answer.
// Internal to the llm package.
#pragma once

#include <string>
#include <string_view>

#include "engine/conversation/message.h"
#include "platform/error.h"

namespace brevon::llm::detail {

// A "tool_call" block: arguments trimmed of white space, "{}" when nothing
// is left, refused when not valid JSON. A call without an id gets a fresh
// one, so that its result can still be paired with it in later requests.
platform::Result<conversation::Block> CallBlock(std::string id, std::string name, std::string_view arguments);

// The failure of an answer that passed kMaxAnswerBytes, its text beginning
// with `where`: a ServiceError that offers no retry.
platform::Error AnswerTooLarge(std::string_view where);

}  // namespace brevon::llm::detail
