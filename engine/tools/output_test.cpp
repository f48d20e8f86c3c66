/*
 * Feeds output into contexts that carry an observer and compares what the callback received with
 * the expected slices. Recorder supplies the callback and keeps copies of the chunks; OutputBytes
 * adds them up without the notice. Tests that check a total flush first, because a partial slice
 * may still be held back. The last test turns to the ids a context carries, where a derived
 * context must leave its parent as it was.
 */
#include "engine/tools/output.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tools/call_context.h"

namespace brevon::tools {
namespace {

struct Emitted {
  std::string chunk;
  std::string stream;
};

// The callback captures this recorder by address, so the recorder must stay in place for as long
// as the context is used. Chunks are copied into strings because the views end with the callback.
class Recorder {
 public:
  platform::Context Attach(const platform::Context& ctx) {
    return WithOutputObserver(ctx, [this](std::string_view chunk, std::string_view stream) {
      got.push_back({std::string(chunk), std::string(stream)});
    });
  }
  std::vector<Emitted> got;
};

// The notice is not output of the tool and does not count against the budget, so it is left out of
// the sum.
size_t OutputBytes(const std::vector<Emitted>& got) {
  size_t n = 0;
  for (const auto& e : got) {
    if (e.chunk != kLiveOutputTruncated) n += e.chunk.size();
  }
  return n;
}

TEST(ReportOutput, FirstChunkAtOnceThenFullSlices) {
  Recorder r;
  const platform::Context ctx = r.Attach(platform::Context::Background());

  ReportOutput(ctx, std::string(100, 'a'), "combined");
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0].chunk, std::string(100, 'a'));
  EXPECT_EQ(r.got[0].stream, "combined");

  ReportOutput(ctx, std::string(5000, 'b'), "combined");
  EXPECT_EQ(r.got.size(), 1u) << "held until a full slice gathers";

  ReportOutput(ctx, std::string(5000, 'c'), "combined");
  ASSERT_EQ(r.got.size(), 2u);
  // 5000 held bytes and 5000 new ones make 10000: the slice takes all of the b's and 3192 c's, and
  // 1808 c's stay held for the flush.
  EXPECT_EQ(r.got[1].chunk, std::string(5000, 'b') + std::string(3192, 'c'));

  FlushOutputObserver(ctx);
  ASSERT_EQ(r.got.size(), 3u);
  EXPECT_EQ(r.got[2].chunk, std::string(1808, 'c'));
  FlushOutputObserver(ctx);
  EXPECT_EQ(r.got.size(), 3u) << "nothing left to flush";
}

TEST(ReportOutput, AcceptsTheBudgetAndNotifiesOnce) {
  Recorder r;
  const platform::Context ctx = r.Attach(platform::Context::Background());
  ReportOutput(ctx, std::string(100, 'a'), "combined");
  ReportOutput(ctx, std::string(5000, 'b'), "combined");
  // 5100 bytes are already accepted, so 125972 of these fit and the other 74028 are dropped, which
  // brings the notice. The report after it is dropped without a second one.
  ReportOutput(ctx, std::string(200000, 'c'), "combined");
  ReportOutput(ctx, "later", "combined");
  FlushOutputObserver(ctx);

  EXPECT_EQ(OutputBytes(r.got), kLiveOutputBudget);
  int notices = 0;
  for (size_t i = 0; i < r.got.size(); ++i) {
    if (r.got[i].chunk == kLiveOutputTruncated) {
      ++notices;
      continue;
    }
    EXPECT_LE(r.got[i].chunk.size(), kLiveOutputSlice) << "slice " << i;
  }
  EXPECT_EQ(notices, 1);
  // 131072 - 100 leaves 130972 after the first slice: 15 full slices and
  // 8092 bytes held, which only the flush passes on, after the notice.
  ASSERT_GE(r.got.size(), 2u);
  EXPECT_EQ(r.got[r.got.size() - 2].chunk, kLiveOutputTruncated);
  EXPECT_EQ(r.got.back().chunk.size(), 8092u);

  const size_t before = r.got.size();
  ReportOutput(ctx, std::string(10, 'd'), "combined");
  FlushOutputObserver(ctx);
  EXPECT_EQ(r.got.size(), before) << "after the budget nothing more is emitted";
}

TEST(ReportOutput, ExactBudgetIsNotTruncated) {
  Recorder r;
  const platform::Context ctx = r.Attach(platform::Context::Background());
  // The budget is exactly 16 full slices, so reaching it must not count as passing it.
  ReportOutput(ctx, std::string(kLiveOutputBudget, 'x'), "stdout");
  FlushOutputObserver(ctx);
  EXPECT_EQ(OutputBytes(r.got), kLiveOutputBudget);
  for (const auto& e : r.got) EXPECT_NE(e.chunk, kLiveOutputTruncated);
  ReportOutput(ctx, "y", "stdout");
  // Calling back() on an empty vector would be undefined, so the test stops here if nothing
  // arrived.
  ASSERT_FALSE(r.got.empty());
  EXPECT_EQ(r.got.back().chunk, kLiveOutputTruncated) << "the first byte past the budget";
}

TEST(ReportOutput, PendingBytesTakeTheLatestStreamName) {
  Recorder r;
  const platform::Context ctx = r.Attach(platform::Context::Background());
  ReportOutput(ctx, "first", "stdout");
  ReportOutput(ctx, "out ", "stdout");
  // The first report went out at once, so these 3 bytes join the 4 held ones in a single chunk,
  // which can carry only one stream name.
  ReportOutput(ctx, "err", "stderr");
  FlushOutputObserver(ctx);
  ASSERT_EQ(r.got.size(), 2u);
  EXPECT_EQ(r.got[1].chunk, "out err");
  EXPECT_EQ(r.got[1].stream, "stderr");
}

TEST(ReportOutput, WithoutObserverDoesNothing) {
  const platform::Context bare = platform::Context::Background();
  ReportOutput(bare, "ignored", "combined");
  FlushOutputObserver(bare);

  // Calling an empty std::function throws, so a null callback has to be caught before it is used.
  const platform::Context no_callback = WithOutputObserver(bare, nullptr);
  ReportOutput(no_callback, "ignored", "combined");
  FlushOutputObserver(no_callback);
}

TEST(ReportOutput, ObserverIsPerCallAndSurvivesOtherValues) {
  Recorder first, second;
  const platform::Context a = WithToolCall(first.Attach(platform::Context::Background()), "call-1");
  // This context derives from one that already has an observer; the newer one must win here
  // without changing what reports through the parent reach.
  const platform::Context b = second.Attach(a);
  ReportOutput(a, "to first", "combined");
  ReportOutput(b, "to second", "combined");
  ASSERT_EQ(first.got.size(), 1u);
  EXPECT_EQ(first.got[0].chunk, "to first");
  ASSERT_EQ(second.got.size(), 1u);
  EXPECT_EQ(second.got[0].chunk, "to second");
}

TEST(ReportOutput, ConcurrentReportersKeepTheBound) {
  std::vector<Emitted> got;
  // A non-zero old value means another callback is still running. The plain vector and flag rely
  // on the same one-at-a-time rule that this counter checks.
  std::atomic<int> inside = 0;
  bool overlapped = false;
  const platform::Context ctx =
      WithOutputObserver(platform::Context::Background(), [&](std::string_view chunk, std::string_view stream) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        got.push_back({std::string(chunk), std::string(stream)});
        inside.fetch_sub(1);
      });
  {
    // Leaving this scope joins the threads, so the flush comes after the last report. They send 8
    // * 500 * 100 = 400000 bytes, about three times the budget.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&ctx] {
        for (int i = 0; i < 500; ++i) ReportOutput(ctx, std::string(100, 'z'), "combined");
      });
    }
  }
  FlushOutputObserver(ctx);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(OutputBytes(got), kLiveOutputBudget);
}

TEST(CallContext, CarriesIds) {
  const platform::Context bare = platform::Context::Background();
  EXPECT_EQ(ToolCallID(bare), "");
  EXPECT_EQ(AgentID(bare), "");

  const platform::Context call = WithToolCall(bare, "call_7");
  const platform::Context agent = WithAgent(call, "agent-ABC");
  EXPECT_EQ(ToolCallID(agent), "call_7");
  EXPECT_EQ(AgentID(agent), "agent-ABC");
  EXPECT_EQ(AgentID(call), "") << "the parent is unchanged";
  EXPECT_EQ(ToolCallID(WithToolCall(agent, "call_8")), "call_8") << "the nearest value wins";
}

}  // namespace
}  // namespace brevon::tools
