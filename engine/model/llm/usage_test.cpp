/*
 * Checks the token arithmetic of Usage and what a provider gives a caller when it implements only
 * part of the interface. Two small fakes differ in whether they override Stream, so what the delta
 * callback collects shows which implementation ran. The last test sets such a bare provider
 * against HTTPProvider, with and without a base URL.
 */
#include "engine/model/llm/usage.h"

#include <gtest/gtest.h>

#include "engine/model/llm/http_provider.h"
#include "engine/model/llm/provider.h"

namespace brevon::llm {
namespace {

TEST(Usage, BilledInputAndHitRate) {
  struct Case {
    Usage u;
    int64_t billed;
    double rate;
  };
  // Output and reasoning tokens do not count as billed input, so the second case still has rate 0.
  // With writes, the rate is 30 / (10 + 30 + 60) = 0.3.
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
  // Positional values follow the field order, so the last two are reasoning tokens and web
  // searches; they come out as 0, not 12 and 14.
  Usage a{1, 2, 3, 4, 5, 6};
  Usage b{10, 20, 30, 40, 7, 8};
  EXPECT_EQ(a.Add(b), (Usage{11, 22, 33, 44, 0, 0}));
  EXPECT_EQ(a, (Usage{1, 2, 3, 4, 5, 6})) << "Add must not change its operands";
}

// A provider that can only complete, and one that can also stream.
struct CompleteOnly : Provider {
  platform::Result<Response> Complete(const platform::Context&, const wire::Request&) override {
    // Distinct nonzero values in all six fields show whether Stream hands the answer's usage on
    // whole.
    return Response{.Message = {}, .Usage = Usage{1, 2, 3, 4, 5, 6}};
  }
};
struct Streaming : Provider {
  platform::Result<Response> Complete(const platform::Context&, const wire::Request&) override { return Response{}; }
  platform::Result<Response> Stream(const platform::Context&, const wire::Request&, const DeltaFunc& f) override {
    if (f) f(Delta{.Text = "hi", .Reasoning = ""});
    return Response{};
  }
};

TEST(Provider, StreamingIsOptional) {
  const auto ctx = platform::Context::Background();
  std::string got;
  const DeltaFunc collect = [&](const Delta& d) { got += d.Text; };

  CompleteOnly plain;
  auto whole = plain.Stream(ctx, wire::Request{}, collect);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Usage, (Usage{1, 2, 3, 4, 5, 6})) << "a provider that cannot stream still answers";
  // The inherited Stream returned the answer without reporting any delta.
  EXPECT_EQ(got, "");

  Streaming streaming;
  ASSERT_TRUE(streaming.Stream(ctx, wire::Request{}, collect));
  EXPECT_EQ(got, "hi");
}

TEST(Provider, GatewayServicesAreOfferedOnlyByTheGatewayClient) {
  const auto ctx = platform::Context::Background();
  CompleteOnly plain;
  auto req = plain.EndpointRequest(ctx, "GET", "/models", std::nullopt);
  ASSERT_TRUE(req);
  // Success with an empty optional means the provider has no endpoint of its own, which differs
  // from a failed result.
  EXPECT_FALSE(req->has_value());
  EXPECT_FALSE(plain.OffersDecisions());
  EXPECT_FALSE(plain.Decide(ctx, "m", "{}"));

  HTTPProvider gateway;
  // The base ends in a slash and the path starts with one; the expected URL has a single slash
  // between them.
  gateway.BaseURL = "http://127.0.0.1:1/v1/";
  gateway.APIKey = "k";
  auto built = gateway.EndpointRequest(ctx, "GET", "/models", std::nullopt);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_TRUE(built->has_value());
  EXPECT_EQ((*built)->url, "http://127.0.0.1:1/v1/models");
  EXPECT_TRUE(gateway.OffersDecisions());

  HTTPProvider unconfigured;
  EXPECT_FALSE(unconfigured.EndpointRequest(ctx, "GET", "/models", std::nullopt))
      << "a gateway client without a base fails instead of passing the endpoint back to the caller";
}

}  // namespace
}  // namespace brevon::llm
