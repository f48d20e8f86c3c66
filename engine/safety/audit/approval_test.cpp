/*
 * Checks that an approval error is recognised by its payload and not by its text, and that a
 * transcript view shows turns appended after it was taken. The transcript test uses a small
 * in-memory list that hands out copies made under a lock.
 */
#include "engine/safety/audit/approval.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/safety/audit/transcript.h"

namespace brevon::audit {
namespace {

TEST(ApprovalRequired, RecognisedThroughWrapping) {
  platform::Error inner = NewApprovalRequired("May I push to origin/main?");
  // Each wrap puts its prefix in front of the text, the outermost first, while the payload stays
  // reachable below both.
  platform::Error outer = platform::Wrap("tools: batch", platform::Wrap("subagent: child", inner));
  const ApprovalRequired* got = platform::As<ApprovalRequired>(outer);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Question, "May I push to origin/main?");
  EXPECT_EQ(outer.message(), "tools: batch: subagent: child: explicit user approval is required before this activity");
}

TEST(ApprovalRequired, TextDoesNotDependOnQuestion) {
  platform::Error a = NewApprovalRequired("first question");
  platform::Error b = NewApprovalRequired("a different one");
  EXPECT_EQ(a.message(), "explicit user approval is required before this activity");
  EXPECT_EQ(a.message(), b.message());
  EXPECT_EQ(platform::As<ApprovalRequired>(b)->Question, "a different one");
}

TEST(ApprovalRequired, PlainErrorWithSameTextIsNotOne) {
  // Built from the same constant but without a payload, so the lookup by type must give null.
  platform::Error plain(kApprovalRequiredText);
  EXPECT_EQ(platform::As<ApprovalRequired>(plain), nullptr);
}

// A transcript over a growing list, as the agent provides over its log.
class ListTranscript : public Transcript {
 public:
  void Append(Turn t) {
    std::scoped_lock lock(mu_);
    turns_.push_back(std::move(t));
  }
  std::vector<Turn> Turns() const override {
    std::scoped_lock lock(mu_);
    // The copy is made while the lock is held, so a caller's snapshot stays as it was when another
    // turn is appended.
    return turns_;
  }

 private:
  // Mutable so that the const reader can lock it too.
  mutable std::mutex mu_;
  std::vector<Turn> turns_;
};

TEST(Transcript, ReadAroundAppendShowsNewMessage) {
  ListTranscript log;
  log.Append({"user", "user", "please deploy"});
  const Transcript& view = log;
  std::vector<Turn> before = view.Turns();
  log.Append({"assistant", "approval_request", "May I deploy to production?"});
  std::vector<Turn> after = view.Turns();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].Role, "assistant");
  EXPECT_EQ(after[1].Source, "approval_request");
  EXPECT_EQ(after[1].Text, "May I deploy to production?");
}

}  // namespace
}  // namespace brevon::audit
