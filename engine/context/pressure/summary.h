// Summaries for compaction written without a usable model answer: the plain
// transcript, its chunks and the fixed head-and-tail cut.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/conversation/message.h"

namespace brevon::pressure {

// A plain-text transcript: each message's role and ":\n", its text blocks,
// tool calls and tool results one per line, then a blank line. Images give
// nothing.
std::string RenderTranscript(const std::vector<conversation::Message>& messages);

// Cuts `text` into chunks of at most `max` bytes, preferring to cut at the
// last newline of a window unless that lies in its first half; the newline
// then begins the next chunk. Cuts are by bytes.
std::vector<std::string_view> SplitChunks(std::string_view text, size_t max);

// The chunk size for summaries: (window − reserve, or the window when that
// is not positive) / 4, kept within [4096, 200000].
size_t SummaryChunkChars(int64_t context_window, int64_t output_reserve);

// The text wrapped in compacted-summary tags, cut to its head and tail when
// it is longer than 3 × max_tokens bytes (at least 512).
std::string FallbackSummary(std::string_view text, int64_t max_tokens);

// The prompt size to expect for `estimate` given the last measurement; never
// below the estimate itself.
int64_t Project(int64_t measured_prompt, int64_t measured_estimate, int64_t estimate);

}  // namespace brevon::pressure
