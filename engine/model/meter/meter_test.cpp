/*
 * Feeds a Meter sequences of (turn, step) records and checks the resulting hit rate, which leaves
 * out the first request and counts a repeated position once.
 */
#include "engine/model/meter/meter.h"

#include <gtest/gtest.h>

namespace brevon::meter {
namespace {

llm::Usage U(int64_t uncached, int64_t read, int64_t write = 0) {
  return llm::Usage{.UncachedInputTokens = uncached, .CacheReadTokens = read, .CacheWriteTokens = write};
}

TEST(Meter, SeriesHitRate) {
  struct Record {
    int turn, step;
    llm::Usage usage;
  };
  struct Case {
    std::string name;
    std::vector<Record> records;
    double want;
  };
  // With writes, the two later records sum to 100 uncached, 1500 read and 400 written, so 1500 /
  // 2000 = 0.75. In the last case (1, 2) returns after (1, 3), so it is added, not replaced: 200
  // read of 400 billed gives 0.5.
  const std::vector<Case> cases = {
      {"no record", {}, 0},
      {"one record is left out", {{1, 1, U(0, 1000)}}, 0},
      {"first left out", {{1, 1, U(1000, 0)}, {1, 2, U(100, 900)}}, 0.9},
      {"writes count as billed", {{1, 1, U(1000, 0)}, {1, 2, U(100, 500, 400)}, {2, 1, U(0, 1000)}}, 0.75},
      {"retry replaces the earlier attempt", {{1, 1, U(1000, 0)}, {1, 2, U(1000, 0)}, {1, 2, U(100, 900)}}, 0.9},
      {"same step of another turn is not a retry", {{1, 1, U(1000, 0)}, {1, 2, U(0, 100)}, {2, 2, U(100, 0)}}, 0.5},
      {"only the last position counts as a retry",
       {{1, 1, U(1000, 0)}, {1, 2, U(0, 100)}, {1, 3, U(0, 100)}, {1, 2, U(200, 0)}},
       0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Meter m;
    for (const Record& r : c.records) m.Record(r.turn, r.step, r.usage);
    EXPECT_DOUBLE_EQ(m.SeriesHitRate(), c.want);
  }
}

TEST(Meter, RetriedFirstRequestWithLowerCountsNeverGoesNegative) {
  Meter m;
  m.Record(1, 1, U(10, 0));
  // A retry of the first request: the totals drop below the first usage,
  // which stays the one first recorded; the series counts floor at 0.
  m.Record(1, 1, U(0, 5));
  // Totals are now uncached 0, read 5; less the first usage, uncached 0 - 10 floors at 0, so the
  // rate is 5 / 5.
  EXPECT_DOUBLE_EQ(m.SeriesHitRate(), 1.0);
  m.Record(1, 2, U(15, 0));
  // uncached 15 - 10 = 5, read 5.
  EXPECT_DOUBLE_EQ(m.SeriesHitRate(), 0.5);
}

}  // namespace
}  // namespace brevon::meter
