/*
 * Decides with a single regular expression whether an answer contains the written-out start of a
 * tool call.
 */
#include "engine/agent/leaked.h"

#include <re2/re2.h>

#include "platform/text/utf8.h"

namespace brevon::agent {

bool LooksLikeLeakedToolCall(std::string_view text) {
  if (platform::utf8::TrimSpace(text).empty()) return false;
  // Compiled once, on the first text that is not blank.
  static const RE2 pattern("(?s)[<｜|]\\s*[｜|]?\\s*\\w*\\s*[｜|]?\\s*(invoke|tool_call|function_call)\\b");
  return RE2::PartialMatch(text, pattern);
}

}  // namespace brevon::agent
