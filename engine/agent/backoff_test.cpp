/*
 * Checks BackoffDelay against a table of exact waits, covering doubling, saturation and
 * non-positive bases, and then sweeps the attempts to show that the wait never shrinks.
 */
#include "engine/agent/backoff.h"

#include <gtest/gtest.h>

#include <limits>

namespace brevon::agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(BackoffDelay, DoublesAndSaturates) {
  const nanoseconds max(std::numeric_limits<int64_t>::max());
  struct Case {
    nanoseconds base;
    int attempt;
    nanoseconds want;
  };
  // With a base of 1 ns, 2^62 is the last power of two that fits in a signed 64-bit count, so
  // attempt 62 is exact and attempt 63 saturates.
  const Case cases[] = {
      {milliseconds(500), 0, milliseconds(500)},
      {milliseconds(500), 1, milliseconds(1000)},
      {milliseconds(500), 2, milliseconds(2000)},
      {nanoseconds(1), 62, nanoseconds(int64_t{1} << 62)},
      {nanoseconds(1), 63, max},
      {nanoseconds(1), 64, max},
      {nanoseconds(1), 1000, max},
      {milliseconds(500), 40, max},  // 5e8 × 2^40 does not fit
      {nanoseconds(0), 5, nanoseconds(0)},
      {nanoseconds(-3), 1, nanoseconds(0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackoffDelay(c.base, c.attempt), c.want) << c.base.count() << " << " << c.attempt;
  }
  // Monotone: a later attempt never waits less than an earlier one.
  for (int k = 0; k < 100; ++k) {
    // 500 ms is 5e8 ns, which still fits at attempt 34 and saturates from 35 on, where both sides
    // are equal; hence LE and not LT.
    EXPECT_LE(BackoffDelay(milliseconds(500), k), BackoffDelay(milliseconds(500), k + 1)) << k;
  }
}

}  // namespace
}  // namespace brevon::agent
