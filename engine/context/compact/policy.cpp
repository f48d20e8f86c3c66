/*
 * Fills a token policy with defaults, then checks that its numbers can work together. FillPolicy
 * sets the defaults first because its later checks call Threshold and Retain, which read those
 * fields. A policy that passes has a positive trigger and a retained tail smaller than it.
 */
#include "engine/context/compact/policy.h"

#include <algorithm>

#include "platform/json/json.h"

namespace brevon::compact {

int64_t Policy::MessageBudget() const { return ContextWindow - OutputReserve; }

int64_t Policy::Threshold() const {
  // With a window of 200000, a ratio of 0.9, a reserve of 32768 and headroom of 1, the ratio gives
  // 180000 and the subtraction 167231, so the trigger is 167231.
  auto ratio = static_cast<int64_t>(static_cast<double>(ContextWindow) * ThresholdRatio);
  return std::min(ratio, ContextWindow - OutputReserve - HeadroomTokens);
}

int64_t Policy::Retain() const {
  if (RetainTokens > 0) return RetainTokens;
  return static_cast<int64_t>(static_cast<double>(MessageBudget()) * RetainRatio);
}

platform::Result<Policy> FillPolicy(Policy p) {
  if (p.HeadroomTokens <= 0) p.HeadroomTokens = 65536;
  if (p.ThresholdRatio <= 0) p.ThresholdRatio = 0.8;
  // The ratio gets its default only when neither retention setting is given; a positive
  // RetainTokens leaves it unused.
  if (p.RetainRatio <= 0 && p.RetainTokens <= 0) p.RetainRatio = 0.16;
  if (p.SummaryTokens <= 0) p.SummaryTokens = 4096;
  if (p.PruneThresholdBytes <= 0) p.PruneThresholdBytes = 8192;
  if (p.PruneHeadBytes <= 0) p.PruneHeadBytes = 4096;
  if (p.PruneTailBytes <= 0) p.PruneTailBytes = 1024;

  if (p.ContextWindow <= 0) return platform::Fail("compact: ContextWindow must be positive");
  if (p.ThresholdRatio <= 0 || p.ThresholdRatio > 1) {
    // The shortest decimal form of the ratio, as JSON writes floats.
    return platform::Fail("compact: ThresholdRatio must be in (0, 1], got " +
                          platform::json::Encode(platform::json::Value(p.ThresholdRatio)));
  }
  if (p.HeadroomTokens < 0) return platform::Fail("compact: HeadroomTokens must not be negative");
  if (p.RetainRatio < 0 || p.RetainTokens < 0) {
    return platform::Fail("compact: retention must not be negative");
  }
  if (p.ContextWindow - p.OutputReserve - p.HeadroomTokens <= 0) {
    return platform::Fail(
        platform::Errorf("compact: the context window ({}) leaves no room after the output reservation ({}) and "
                         "headroom ({})",
                         p.ContextWindow, p.OutputReserve, p.HeadroomTokens));
  }
  // Window 10000, reserve 1000, headroom 1 and ratios 0.9 and 0.16 give a Retain of 1440 and a
  // Threshold of 8999, which passes.
  if (p.Retain() >= p.Threshold()) {
    return platform::Fail(
        platform::Errorf("compact: retention ({}) must be below the trigger ({}), or compaction would immediately "
                         "re-trigger",
                         p.Retain(), p.Threshold()));
  }
  // The defaults give 4096 + 1024 = 5120 against 8192; equality is refused too.
  if (p.PruneHeadBytes + p.PruneTailBytes >= p.PruneThresholdBytes) {
    return platform::Fail(
        platform::Errorf("compact: prune head+tail ({}) must be below the threshold ({}), or pruning would not "
                         "shrink anything",
                         p.PruneHeadBytes + p.PruneTailBytes, p.PruneThresholdBytes));
  }
  return p;
}

}  // namespace brevon::compact
