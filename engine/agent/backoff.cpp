#include "engine/agent/backoff.h"

#include <cstdint>
#include <limits>

namespace brevon::agent {

std::chrono::nanoseconds BackoffDelay(std::chrono::nanoseconds base, int attempt) {
  const int64_t b = base.count();
  if (b <= 0) return std::chrono::nanoseconds::zero();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (attempt <= 0) return base;
  // Shifting a signed 64-bit value by 63 or more is undefined or lands on the
  // sign bit; any such factor saturates anyway since b >= 1.
  if (attempt >= 63 || b > (kMax >> attempt)) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(b << attempt);
}

}  // namespace brevon::agent
