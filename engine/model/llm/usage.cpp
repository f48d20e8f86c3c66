/*
 * Derives billed input and the cache hit rate from the stored counts, and adds two usages into a
 * new value.
 */
#include "engine/model/llm/usage.h"

namespace brevon::llm {

int64_t Usage::BilledInputTokens() const { return UncachedInputTokens + CacheReadTokens + CacheWriteTokens; }

double Usage::HitRate() const {
  const int64_t billed = BilledInputTokens();
  // Without this check 0.0 / 0.0 would give NaN, which equals nothing, not even itself.
  if (billed == 0) return 0;
  return static_cast<double>(CacheReadTokens) / static_cast<double>(billed);
}

Usage Usage::Add(const Usage& other) const {
  Usage sum;
  sum.UncachedInputTokens = UncachedInputTokens + other.UncachedInputTokens;
  sum.CacheReadTokens = CacheReadTokens + other.CacheReadTokens;
  sum.CacheWriteTokens = CacheWriteTokens + other.CacheWriteTokens;
  sum.OutputTokens = OutputTokens + other.OutputTokens;
  return sum;
}

}  // namespace brevon::llm
