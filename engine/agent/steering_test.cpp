#include "engine/agent/steering.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brevon::agent {
namespace {

TEST(SteeringQueue, AddTrimsAndRefusesBlank) {
  SteeringQueue q;
  EXPECT_FALSE(q.Add(" \t\n "));
  EXPECT_TRUE(q.Add("  use tabs \n"));
  EXPECT_TRUE(q.Add("second"));
  EXPECT_EQ(q.Drain(), (std::vector<std::string>{"use tabs", "second"}));
  EXPECT_TRUE(q.Drain().empty());
}

TEST(SteeringQueue, CloseIfEmptyKeepsWaitingTextsOpen) {
  SteeringQueue q;
  ASSERT_TRUE(q.Add("late"));
  EXPECT_FALSE(q.CloseIfEmpty());
  EXPECT_TRUE(q.Add("still open"));
  EXPECT_EQ(q.Drain().size(), 2u);
  EXPECT_TRUE(q.CloseIfEmpty());
  EXPECT_FALSE(q.Add("after the end"));
  EXPECT_TRUE(q.Drain().empty());
}

TEST(SteeringQueue, CloseDropsQueuedTexts) {
  SteeringQueue q;
  ASSERT_TRUE(q.Add("never applied"));
  q.Close();
  EXPECT_FALSE(q.Add("refused"));
  // What was queued before the close stays, but nobody drains a closed queue.
  EXPECT_EQ(q.Drain(), std::vector<std::string>{"never applied"});
}

// Every direction that Add accepted is drained exactly once, however the
// adder and the turn's Drain/CloseIfEmpty interleave.
TEST(SteeringQueueConcurrency, NoAcceptedDirectionIsLost) {
  SteeringQueue q;
  std::atomic<int> accepted{0};
  std::jthread adder([&] {
    for (int i = 0;; ++i) {
      if (!q.Add("d" + std::to_string(i))) return;
      ++accepted;
    }
  });
  while (accepted.load() < 10) std::this_thread::yield();
  size_t drained = 0;
  for (int round = 0; round < 200; ++round) drained += q.Drain().size();
  while (!q.CloseIfEmpty()) drained += q.Drain().size();
  adder.join();
  EXPECT_EQ(drained, static_cast<size_t>(accepted.load()));
  EXPECT_GT(accepted.load(), 0);
}

}  // namespace
}  // namespace brevon::agent
