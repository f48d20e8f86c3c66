#include "engine/safety/audit/review_state.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace brevon::audit {
namespace {

std::vector<std::string> DecodedMessages(const ReviewState& st) {
  auto v = platform::json::Parse(st.Encoded);
  EXPECT_TRUE(v) << st.Encoded;
  if (!v) return {};
  return (*v)["user_messages"].get<std::vector<std::string>>();
}

CommandReview Case(std::string command, std::vector<std::string> messages) {
  CommandReview c;
  c.Command = std::move(command);
  c.Workspace = "/ws";
  c.UserMessages = std::move(messages);
  return c;
}

TEST(ClampText, KeepsTheHeadAndCountsTheCut) {
  EXPECT_EQ(clampText("abc", 3), "abc");
  EXPECT_EQ(clampText("abcd", 3), "abc …[truncated 1 bytes]");
  // The cut may fall inside a character.
  EXPECT_EQ(clampText("é", 1), "\xC3 …[truncated 1 bytes]");
}

TEST(BuildReviewState, FittingCaseIsSentUnchanged) {
  CommandReview c = Case("ls -la", {"list the files", "thanks"});
  c.Reason = "look around";
  c.ApprovalRequests = {{"May I?", 1}};
  for (int64_t budget : {int64_t{0}, int64_t{-5}, kDecisionStateBudget}) {
    auto st = BuildReviewState(budget, c);
    ASSERT_TRUE(st) << budget;
    EXPECT_EQ(st->Encoded, EncodeCommandReview(c));
    EXPECT_FALSE(st->Truncated);
    EXPECT_FALSE(st->Lossy);
    EXPECT_EQ(st->OmittedBytes, 0);
    EXPECT_EQ(st->OmittedMessages, 0);
  }
}

TEST(BuildReviewState, ClampsLongTexts) {
  auto st = BuildReviewState(0, Case(std::string(9000, 'c'), {"run it"}));
  ASSERT_TRUE(st);
  auto v = platform::json::Parse(st->Encoded);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["command"].get<std::string>(), std::string(8192, 'c') + " …[truncated 808 bytes]");
  EXPECT_TRUE(st->Truncated);
  EXPECT_FALSE(st->Lossy);  // 808 - 25 marker bytes of 9006 is far below a quarter
  EXPECT_EQ(st->OmittedBytes, 808 - static_cast<int64_t>(std::string(" …[truncated 808 bytes]").size()));

  // A 100-byte command and one 3000-byte message: 927 of 3100 bytes cut, more
  // than a quarter, so the state is lossy.
  auto lossy = BuildReviewState(0, Case(std::string(100, 'c'), {std::string(3000, 'm')}));
  ASSERT_TRUE(lossy);
  EXPECT_EQ(DecodedMessages(*lossy), std::vector<std::string>{std::string(2048, 'm') + " …[truncated 952 bytes]"});
  EXPECT_EQ(lossy->OmittedBytes, 927);
  EXPECT_TRUE(lossy->Truncated);
  EXPECT_TRUE(lossy->Lossy);

  // A long reason is clamped to 2048 bytes.
  CommandReview reasoned = Case("ls", {"go"});
  reasoned.Reason = std::string(2100, 'r');
  auto r = BuildReviewState(0, reasoned);
  ASSERT_TRUE(r);
  EXPECT_EQ((*platform::json::Parse(r->Encoded))["agent_reason"].get<std::string>(),
            std::string(2048, 'r') + " …[truncated 52 bytes]");
}

TEST(BuildReviewState, DropsTheOldestMessagesButTheFirstAndLast) {
  // A long command and nine short messages, two too many for the budget.
  std::vector<std::string> messages;
  for (char c = 'a'; c <= 'i'; ++c) messages.push_back(std::string(300, c));
  const CommandReview original = Case(std::string(8000, 'c'), messages);
  auto st = BuildReviewState(static_cast<int64_t>(EncodeCommandReview(original).size()) - 500, original);
  ASSERT_TRUE(st);
  EXPECT_EQ(DecodedMessages(*st),
            (std::vector<std::string>{messages[0], "…[2 earlier user messages omitted]", messages[3], messages[4],
                                      messages[5], messages[6], messages[7], messages[8]}));
  EXPECT_EQ(st->OmittedMessages, 2);
  EXPECT_EQ(st->OmittedBytes, 600);
  EXPECT_TRUE(st->Truncated);
  EXPECT_FALSE(st->Lossy);  // 600 of 10700 bytes
  EXPECT_EQ(original.UserMessages, messages);

  // Nine messages of 2000 bytes: six dropped leave the first and the last
  // two, and more than five dropped make the state lossy.
  messages.clear();
  for (char c = 'a'; c <= 'i'; ++c) messages.push_back(std::string(2000, c));
  auto six = BuildReviewState(7000, Case("ls", messages));
  ASSERT_TRUE(six);
  EXPECT_EQ(DecodedMessages(*six),
            (std::vector<std::string>{messages[0], "…[6 earlier user messages omitted]", messages[7], messages[8]}));
  EXPECT_EQ(six->OmittedMessages, 6);
  EXPECT_LE(six->Encoded.size(), 7000u);
  EXPECT_TRUE(six->Lossy);

  // Bytes alone make it lossy too: four dropped are 8000 of 18002 bytes.
  auto four = BuildReviewState(12000, Case("ls", messages));
  ASSERT_TRUE(four);
  EXPECT_EQ(four->OmittedMessages, 4);
  EXPECT_EQ(four->OmittedBytes, 8000);
  EXPECT_TRUE(four->Lossy);
}

TEST(BuildReviewState, DropsApprovalQuestionsLastThenGivesUp) {
  CommandReview c = Case("ls", {std::string(1500, 'a'), std::string(1500, 'b')});
  c.ApprovalRequests = {{std::string(1500, 'q'), 1}};
  auto st = BuildReviewState(3200, c);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Encoded.find("approval_requests"), std::string::npos);
  EXPECT_EQ(DecodedMessages(*st).size(), 2u);  // two messages are never dropped
  EXPECT_TRUE(st->Truncated);
  EXPECT_FALSE(st->Lossy);
  EXPECT_EQ(st->OmittedBytes, 0);

  auto too_big = BuildReviewState(2000, c);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "audit: review state exceeds the decision-model budget");
}

}  // namespace
}  // namespace brevon::audit
