// Detection of a final answer that spells a tool call out as text.
#pragma once

#include <string_view>

namespace brevon::agent {

// The warning added to a run's result for each such final answer.
inline constexpr std::string_view kLeakedToolCallWarning =
    "the model wrote out a tool call as text instead of calling a tool, so nothing was run";

// True when the text is not blank and holds an opening "<", "|" or "｜"
// followed (after at most one word and optional bars) by "invoke",
// "tool_call" or "function_call" as a whole word.
bool LooksLikeLeakedToolCall(std::string_view text);

}  // namespace brevon::agent
