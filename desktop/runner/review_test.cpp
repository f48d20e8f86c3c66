#include "desktop/runner/review.h"

#include <gtest/gtest.h>

#include "engine/agent/agent.h"
#include "engine/safety/audit/approval.h"
#include "engine/model/llm/service_error.h"

namespace brevon::runner {
namespace {

TEST(PublicRunError, ChoosesTheFirstMatchingTextThroughWrapping) {
  llm::ServiceError quota = llm::ServiceErrorFor("request_limit");
  llm::ServiceError empty = quota;
  empty.Message = "";
  struct Case {
    platform::Error err;
    std::string want;
  } cases[] = {
      {platform::Wrap("agent: step", llm::MakeError(quota)), "Brevon AI: " + quota.Message},
      {llm::MakeError(empty), "Brevon AI could not complete this task. Inspect its tool output and try again."},
      {platform::Wrap("outer", audit::NewApprovalRequired("may I?")),
       "Brevon AI is waiting for your approval. Review the proposed action before continuing."},
      {agent::ErrStepLimit(), "Brevon AI reached this turn's step limit. Continue the conversation to keep working."},
      {platform::Error(std::string(agent::ErrStepLimit().message())),
       "Brevon AI could not complete this task. Inspect its tool output and try again."},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicRunError(c.err), c.want) << c.err.message();
}

TEST(QuotaPauseOf, OnlyUsageLimitsPause) {
  llm::ServiceError se = llm::ServiceErrorFor("temporary_rate_limit");
  se.Window = "h5";
  se.ResetsAt = "2030-01-01T00:00:00Z";
  auto pause = QuotaPauseOf(platform::Wrap("x", llm::MakeError(se)), true, false);
  ASSERT_TRUE(pause.has_value());
  EXPECT_EQ(*pause, (history::QuotaPause{"temporary_rate_limit", "h5", "2030-01-01T00:00:00Z", true, false}));
  EXPECT_FALSE(QuotaPauseOf(llm::MakeError(llm::ServiceErrorFor("access_denied")), false, false).has_value());
  EXPECT_FALSE(QuotaPauseOf(platform::Error("request_limit"), false, false).has_value());
}

}  // namespace
}  // namespace brevon::runner
