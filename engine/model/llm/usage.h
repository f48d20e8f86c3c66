// Token accounting of one model call, or a sum of calls. A plain value.
#pragma once

#include <cstdint>

namespace brevon::llm {

struct Usage {
  // Input tokens neither read from nor written to the prompt cache.
  int64_t UncachedInputTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWriteTokens = 0;
  int64_t OutputTokens = 0;
  int64_t ReasoningTokens = 0;
  int64_t WebSearches = 0;

  // Uncached + cache-read + cache-write input tokens.
  int64_t BilledInputTokens() const;
  // The cache-read share of billed input; 0 when nothing was billed.
  double HitRate() const;
  // Sums the four token counts only: reasoning tokens and web searches of
  // the result are 0, because a sum of calls cannot report them faithfully.
  Usage Add(const Usage& other) const;

  friend bool operator==(const Usage&, const Usage&) = default;
};

}  // namespace brevon::llm
