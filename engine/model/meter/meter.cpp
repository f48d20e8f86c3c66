#include "engine/model/meter/meter.h"

#include <algorithm>

namespace brevon::meter {

namespace {

// a - b for the four summed counts, each floored at 0.
llm::Usage Minus(const llm::Usage& a, const llm::Usage& b) {
  llm::Usage d;
  d.UncachedInputTokens = std::max<int64_t>(0, a.UncachedInputTokens - b.UncachedInputTokens);
  d.CacheReadTokens = std::max<int64_t>(0, a.CacheReadTokens - b.CacheReadTokens);
  d.CacheWriteTokens = std::max<int64_t>(0, a.CacheWriteTokens - b.CacheWriteTokens);
  d.OutputTokens = std::max<int64_t>(0, a.OutputTokens - b.OutputTokens);
  return d;
}

}  // namespace

void Meter::Record(int turn, int step, const llm::Usage& usage) {
  const Position pos{turn, step};
  if (last_position_ && *last_position_ == pos) totals_ = Minus(totals_, last_usage_);
  totals_ = totals_.Add(usage);
  if (!has_first_) {
    first_usage_ = usage;
    has_first_ = true;
  }
  last_position_ = pos;
  last_usage_ = usage;
}

double Meter::SeriesHitRate() const {
  // Without a record both are zero, and so is the rate.
  return Minus(totals_, first_usage_).HitRate();
}

}  // namespace brevon::meter
