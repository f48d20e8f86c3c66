// The token budget arithmetic that decides when compaction is due and how
// much recent conversation it keeps.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace brevon::compact {

// All counts are model tokens. Set once at creation; never changed after.
struct Policy {
  int64_t ContextWindow = 0;
  int64_t OutputReserve = 0;
  int64_t HeadroomTokens = 0;  // 65536 when 0 or less
  double ThresholdRatio = 0;   // 0.8 when 0 or less
  double RetainRatio = 0;      // 0.16 when 0 or less and RetainTokens is 0 or less
  int64_t RetainTokens = 0;    // wins over RetainRatio when positive
  int64_t SummaryTokens = 0;   // 4096 when 0 or less
  // Pruning settings: only validated.
  int64_t PruneThresholdBytes = 0;  // 8192 when 0 or less
  int64_t PruneHeadBytes = 0;       // 4096 when 0 or less
  int64_t PruneTailBytes = 0;       // 1024 when 0 or less

  // ContextWindow − OutputReserve.
  int64_t MessageBudget() const;
  // The projected prompt size at which compaction is due: the smaller of
  // ⌊ContextWindow × ThresholdRatio⌋ and ContextWindow − OutputReserve −
  // HeadroomTokens.
  int64_t Threshold() const;
  // The size of the recent tail that stays.
  int64_t Retain() const;
};

// The policy with its defaults filled in, or the first validation failure.
platform::Result<Policy> FillPolicy(Policy p);

}  // namespace brevon::compact
