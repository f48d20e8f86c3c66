/*
 * Checks how Errors wrap, match and carry payloads, and how a Result hands its error on.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

namespace brevon::platform {
namespace {

const Error kSentinel("session: surface marker does not match event type");

struct ServiceInfo {
  std::string code;
};

TEST(Error, WrapKeepsCauseAndText) {
  // Two layers are wrapped, so matching `outer` has to follow more than one link.
  Error inner = WrapErrorf(kSentinel, "{}: \"x\" is surface-eligible", kSentinel.message());
  Error outer = Wrap("agent: recording the tool-calling turn", inner);
  EXPECT_EQ(outer.message(),
            "agent: recording the tool-calling turn: session: surface marker does not match event type: \"x\" is "
            "surface-eligible");
  EXPECT_TRUE(Is(outer, kSentinel));
  EXPECT_TRUE(Is(inner, kSentinel));
}

TEST(Error, IsComparesIdentityNotText) {
  // Equal text in a new Impl does not match, while a copied handle shares the Impl and does.
  Error same_text(kSentinel.message());
  EXPECT_FALSE(Is(same_text, kSentinel));
  EXPECT_TRUE(Is(kSentinel, kSentinel));
  Error copy = kSentinel;
  EXPECT_TRUE(Is(copy, kSentinel));
}

TEST(Error, AsFindsPayloadThroughChain) {
  Error typed = Error::WithPayload("llm: quota", ServiceInfo{"request_limit"});
  Error wrapped = Wrap("agent: step", typed);
  const ServiceInfo* info = As<ServiceInfo>(wrapped);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->code, "request_limit");
  // A payload of another type is passed over, and the walk ends in null.
  EXPECT_EQ(As<int>(wrapped), nullptr);
  EXPECT_EQ(As<ServiceInfo>(Error("plain")), nullptr);
}

TEST(Error, ResultCarriesError) {
  // The return type is spelled out because the two returns have different types, which a lambda
  // cannot deduce.
  auto f = [](bool ok) -> Result<int> {
    if (ok) return 7;
    return Fail("nope");
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().message(), "nope");
  EXPECT_EQ(fmt::format("{}", f(false).error()), "nope");
}

}  // namespace
}  // namespace brevon::platform
