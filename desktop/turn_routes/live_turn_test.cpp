/*
 * Drives a LiveTurn from several threads to pin down the approval exchange and the bounded event
 * queue. The approval tests run AskApproval on its own thread, wait until PendingQuestion shows a
 * number, and then play the approve route by sending an answer tagged with that number. Results
 * are read only after the asking thread is joined, except where a test checks that no answer has
 * been taken yet.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/json/json.h"
#include "desktop/activity/activity_event.h"
#include "desktop/turn_routes/turn_test_util.h"

namespace brevon::turn_routes {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;
using testing::TurnFixture;

// Waits for the turn to put a question to the user.
uint64_t WaitForQuestion(LiveTurn& t) {
  // Stays 0 if no question turns up in time, which callers can assert on.
  uint64_t q = 0;
  testing::Eventually([&] { return (q = t.PendingQuestion()) != 0; });
  return q;
}

TEST(Approval, AnswersAndRecordsTheWait) {
  TurnFixture f;
  ASSERT_TRUE(f.turn->BindActivity(f.log, {}));
  // Removes what BindActivity queued, so that the count further down covers the approval's events
  // alone.
  f.Drain();
  std::optional<platform::Result<ApprovalHandoff>> got;
  std::jthread asker([&] {
    got = f.turn->AskApproval(f.ctx, ApprovalQuestion{.tool = "bash",
                                                      .call_id = "c1",
                                                      .body = "rm -rf build\nsecond line",
                                                      .one_time_only = true,
                                                      .risk_reason = "deletes",
                                                      .scope = "bash:rm"});
  });
  uint64_t q = WaitForQuestion(*f.turn);
  ASSERT_NE(q, 0u);
  EXPECT_TRUE(f.turn->Pending());
  // Sends always as true on purpose, to show that AskApproval turns it to false for a
  // one-time-only question.
  ASSERT_TRUE(f.turn->approval().TrySendFor({true, true, q}, 5s));
  asker.join();
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->approved);
  EXPECT_FALSE((*got)->always) << "a one-time-only question is never remembered";
  EXPECT_FALSE(f.turn->Pending());

  auto events = f.Drain();
  // In order: the wait recorded as activity, the question itself, and the return to running once
  // the answer is in.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Name, "activity");
  EXPECT_EQ(json::Encode((*events[0].Data)["data"]),
            R"({"callId":"c1","reason":"Waiting for approval","tool":"bash"})");
  EXPECT_EQ(events[1].Name, "approval");
  EXPECT_EQ(json::Encode(*events[1].Data),
            R"({"turnId":"turn-TEST","tool":"bash","preview":"rm -rf build","command":"rm -rf build\nsecond line",)"
            R"("oneTimeOnly":true,"riskReason":"deletes","scope":"bash:rm"})");
  EXPECT_EQ(json::Encode((*events[2].Data)["data"]), R"({"status":"running"})");
}

// The two flags travel independently: a refusal can still carry always, because only one_time_only
// clears it.
TEST(Approval, AlwaysPassesForARememberableQuestion) {
  TurnFixture f;
  std::optional<platform::Result<ApprovalHandoff>> got;
  std::jthread asker([&] { got = f.turn->AskApproval(f.ctx, ApprovalQuestion{.tool = "write"}); });
  uint64_t q = WaitForQuestion(*f.turn);
  ASSERT_TRUE(f.turn->approval().TrySendFor({false, true, q}, 5s));
  asker.join();
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE((*got)->approved);
  EXPECT_TRUE((*got)->always);
}

TEST(Approval, EndsWithTheContext) {
  TurnFixture f;
  std::optional<platform::Result<ApprovalHandoff>> got;
  std::jthread asker([&] { got = f.turn->AskApproval(f.ctx, ApprovalQuestion{.tool = "bash"}); });
  ASSERT_NE(WaitForQuestion(*f.turn), 0u);
  // Nothing is ever sent to the hand-off here, so the cancelled context is the only thing that can
  // end the wait.
  f.turn->Cancel();
  asker.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(platform::Is(got->error(), platform::ErrCanceled()));
  EXPECT_FALSE(f.turn->Pending());
}

// Covers both guards. The first stray answer is tagged 1, the very number this turn's first
// question gets, so comparing numbers would accept it and only the drain before the question is
// published removes it. The second arrives while the question waits, tagged 101 when q is 1, and
// is dropped by the comparison.
TEST(Approval, ALeftoverAnswerNeverAnswersALaterQuestion) {
  TurnFixture f;
  // An answer meant for a question that has ended sits in the hand-off.
  ASSERT_TRUE(f.turn->approval().TrySend({true, true, 1}));
  std::optional<platform::Result<ApprovalHandoff>> got;
  std::jthread asker([&] { got = f.turn->AskApproval(f.ctx, ApprovalQuestion{.tool = "bash"}); });
  uint64_t q = WaitForQuestion(*f.turn);
  ASSERT_NE(q, 0u);
  // A second answer for a question that is no longer the one waiting.
  ASSERT_TRUE(f.turn->approval().TrySendFor({true, true, q + 100}, 5s));
  // Leaves time for a wrongly accepted answer to show up in got.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got.has_value()) << "neither stale answer was taken";
  ASSERT_TRUE(f.turn->approval().TrySendFor({false, false, q}, 5s));
  asker.join();
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE((*got)->approved);
}

// The two askers may come in either order, so the test reads the command from the stream and picks
// the answer by it. A mix-up between the questions would swap the two results checked at the end.
TEST(Approval, ParallelAgentsEachGetTheirOwnAnswer) {
  TurnFixture f;
  ASSERT_TRUE(f.turn->BindActivity(f.log, {}));
  std::optional<platform::Result<ApprovalHandoff>> a, b;
  std::jthread ta(
      [&] { a = f.turn->AskApproval(f.ctx, ApprovalQuestion{.agent_id = "agent-a", .tool = "bash", .body = "a"}); });
  std::jthread tb(
      [&] { b = f.turn->AskApproval(f.ctx, ApprovalQuestion{.agent_id = "agent-b", .tool = "bash", .body = "b"}); });

  // Answer whichever question is shown: approve "a", refuse "b".
  std::map<std::string, bool> answers{{"a", true}, {"b", false}};
  std::set<std::string> asked;
  for (int round = 0; round < 2; ++round) {
    uint64_t q = WaitForQuestion(*f.turn);
    ASSERT_NE(q, 0u);
    std::string body;
    // Skips the activity events that share the queue. At most one approval can be found per round,
    // as the second asker is held back until the first is done.
    testing::Eventually([&] {
      while (auto e = f.turn->events().TryReceive()) {
        if (e->Name == "approval") body = (*e->Data)["command"].get<std::string>();
      }
      return !body.empty();
    });
    ASSERT_FALSE(body.empty());
    EXPECT_TRUE(asked.insert(body).second) << "each question is shown once";
    ASSERT_TRUE(f.turn->approval().TrySendFor({answers[body], false, q}, 5s));
    // Waits until the answered question is gone; otherwise the next round could read the same
    // number again and send its answer to a question already settled.
    EXPECT_TRUE(testing::Eventually([&] { return f.turn->PendingQuestion() != q; }));
  }
  ta.join();
  tb.join();
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_TRUE((*a)->approved);
  EXPECT_FALSE((*b)->approved);
}

// The second asker is held at the one-question-at-a-time gate and never gets a number, so its own
// context has to be able to release it while the first question stays open.
TEST(Approval, AWaitingAskerStopsWithItsContext) {
  TurnFixture f;
  std::jthread first([&] { (void)f.turn->AskApproval(f.ctx, ApprovalQuestion{.tool = "bash"}); });
  ASSERT_NE(WaitForQuestion(*f.turn), 0u);
  auto [ctx2, cancel2] = platform::WithCancel(platform::Context::Background());
  std::optional<platform::Result<ApprovalHandoff>> second;
  std::jthread t([&, c = ctx2] { second = f.turn->AskApproval(c, ApprovalQuestion{.tool = "edit"}); });
  // Gives the second asker time to reach the gate. The outcome is the same if it is late, because
  // the gate checks the context before sleeping.
  std::this_thread::sleep_for(50ms);
  cancel2();
  t.join();
  ASSERT_TRUE(second && !*second);
  // Releases the first asker, whose thread is joined when the test's scope ends.
  f.turn->Cancel();
}

// Nothing reads the queue, so 64 events fill it and the 65th has to wait out kEmitWait. The lower
// bound leaves 100 ms of slack under the 2 seconds, the upper one only catches a wait that runs
// far too long, and the final count shows that the late event was dropped.
TEST(LiveTurn, AFullQueueDropsAReportAfterTwoSeconds) {
  TurnFixture f;
  for (size_t i = 0; i < kEventQueueSize; ++i) f.turn->Emit("delta", json::Ordered{{"text", "x"}});
  auto start = std::chrono::steady_clock::now();
  f.turn->Emit("delta", json::Ordered{{"text", "lost"}});
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(f.Drain().size(), kEventQueueSize);
}

}  // namespace
}  // namespace brevon::turn_routes
