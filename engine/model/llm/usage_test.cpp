#include "engine/model/llm/usage.h"

#include <gtest/gtest.h>

#include "engine/model/llm/provider.h"

namespace brevon::llm {
namespace {

TEST(Usage, BilledInputAndHitRate) {
  struct Case {
    Usage u;
    int64_t billed;
    double rate;
  };
  const Case cases[] = {
      {{}, 0, 0.0},
      {{.OutputTokens = 50, .ReasoningTokens = 9}, 0, 0.0},
      {{.UncachedInputTokens = 100, .CacheReadTokens = 900}, 1000, 0.9},
      {{.UncachedInputTokens = 10, .CacheReadTokens = 30, .CacheWriteTokens = 60}, 100, 0.3},
      {{.CacheReadTokens = 5}, 5, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.u.BilledInputTokens(), c.billed);
    EXPECT_DOUBLE_EQ(c.u.HitRate(), c.rate);
  }
}

TEST(Usage, AddSumsOnlyTokenCounts) {
  Usage a{1, 2, 3, 4, 5, 6};
  Usage b{10, 20, 30, 40, 7, 8};
  EXPECT_EQ(a.Add(b), (Usage{11, 22, 33, 44, 0, 0}));
  EXPECT_EQ(a, (Usage{1, 2, 3, 4, 5, 6})) << "Add must not change its operands";
}

// A provider that can only complete, and one that can also stream.
struct CompleteOnly : Provider {
  platform::Result<Response> Complete(const platform::Context&, const wire::Request&) override { return Response{}; }
};
struct Streaming : Provider, Streamer {
  platform::Result<Response> Complete(const platform::Context&, const wire::Request&) override { return Response{}; }
  platform::Result<Response> Stream(const platform::Context&, const wire::Request&, const DeltaFunc& f) override {
    if (f) f(Delta{.Text = "hi", .Reasoning = ""});
    return Response{};
  }
};

TEST(Provider, StreamingIsOptional) {
  CompleteOnly plain;
  Streaming streaming;
  EXPECT_EQ(AsStreamer(plain), nullptr);
  Streamer* s = AsStreamer(streaming);
  ASSERT_NE(s, nullptr);
  std::string got;
  ASSERT_TRUE(s->Stream(platform::Context::Background(), wire::Request{}, [&](const Delta& d) { got += d.Text; }));
  EXPECT_EQ(got, "hi");
}

}  // namespace
}  // namespace brevon::llm
