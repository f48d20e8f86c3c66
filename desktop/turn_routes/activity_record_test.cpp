/*
 * Drives a turn's activity recording from binding to root end and checks what lands in the
 * conversation's log and on the stream. A typical test builds a TurnFixture, binds its turn to a
 * log, sends events through Activity and reads the log back, through the activity reader or as raw
 * stored JSON. Binding itself writes a root agent/start, so the first event a test sends is the
 * second activity record. Some tests hand one fixture's log to another fixture's turn to play a
 * later turn or another account.
 */
#include <gtest/gtest.h>

#include "engine/conversation/event.h"
#include "platform/json/json.h"
#include "platform/text/utf8.h"
#include "desktop/activity/activity_event.h"
#include "desktop/turn_routes/turn_test_util.h"

namespace brevon::turn_routes {
namespace {

namespace json = platform::json;
using testing::Obj;
using testing::TurnFixture;

// Reads through the same function BindActivity uses to find the highest number.
std::vector<activity::ActivityEvent> Recorded(const conversation::Log& log) { return activity::ActivityEvents(&log); }

// The activity record exactly as the log stores it (not scrubbed).
std::vector<json::Value> Stored(const conversation::Log& log) {
  std::vector<json::Value> out;
  for (const auto& e : log.Events()) {
    if (e.Type == conversation::kActivity) out.push_back(json::Value(*e.Payload.json()));
  }
  return out;
}

TEST(Activity, BindWritesOwnerThenRootStart) {
  TurnFixture f;
  ASSERT_TRUE(f.turn->BindActivity(f.log, RootStart{.prompt = "fix it", .model = "gpt-internal-7"}));
  auto events = f.log->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, "reridav/activity-owner");
  EXPECT_EQ(json::Encode(*events[0].Payload.json()), R"({"account":"prof|acct"})");
  EXPECT_EQ(events[1].Type, "reridav/activity");
  auto rec = Recorded(*f.log);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Type, "agent/start");
  EXPECT_EQ(rec[0].Seq, 1);
  EXPECT_FALSE(rec[0].ParentAgentID.has_value());
  EXPECT_EQ(rec[0].AgentID, f.turn->RootAgentID());
  EXPECT_EQ(rec[0].ID, f.turn->RootAgentID() + "-1");
  EXPECT_EQ(rec[0].TurnID, "turn-TEST");
  EXPECT_EQ(rec[0].SessionID, "s1");
  // The unknown model name is stored as empty. The keys come out in alphabetical order, not in the
  // order BindActivity sets them.
  EXPECT_EQ(json::Encode(rec[0].Data), R"({"mode":"manual","model":"","role":"parent","task":"fix it"})");
  EXPECT_TRUE(f.turn->RootAgentID().starts_with("agent-"));
  // Six characters for "agent-" and 26 random ones.
  EXPECT_EQ(f.turn->RootAgentID().size(), 6u + 26u);

  // The same record reached the stream, byte for byte.
  auto queued = f.Drain();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].Name, "activity");
  EXPECT_EQ(json::Encode(*queued[0].Data), json::Encode(*events[1].Payload.json()));
  EXPECT_TRUE(json::Encode(*queued[0].Data).starts_with(R"({"version":1,"id":")"));
}

TEST(Activity, RootModeFollowsTheRequest) {
  // Each case drops the strongest flag of the one before it, which shows the precedence team,
  // approve, plan, manual. The last one also shows that the model name is matched by exact case.
  struct Case {
    RootStart start;
    std::string mode, model;
  } cases[] = {
      {{.model = "pro", .team_mode = true, .approve_for_me = true, .plan_mode = true}, "team", "pro"},
      {{.model = "worker", .approve_for_me = true, .plan_mode = true}, "approve", "worker"},
      {{.plan_mode = true}, "plan", ""},
      {{.model = "Pro"}, "manual", ""},
  };
  for (const auto& c : cases) {
    TurnFixture f;
    ASSERT_TRUE(f.turn->BindActivity(f.log, c.start));
    auto rec = Recorded(*f.log);
    EXPECT_EQ(activity::ActivityString(rec[0].Data, "mode"), c.mode);
    EXPECT_EQ(activity::ActivityString(rec[0].Data, "model"), c.model);
  }
}

TEST(Activity, NothingIsRecordedBeforeBinding) {
  TurnFixture f;
  // Both calls return early because the turn has no binding, so they touch neither log nor stream.
  f.turn->Activity("agent/step", "", "", Obj({{"step", 1}}));
  f.turn->EndActivity(std::nullopt, RootEnd{});
  EXPECT_EQ(f.log->Len(), 0);
  EXPECT_TRUE(f.Drain().empty());
}

TEST(Activity, LongStringsAreBoundedOnACharacterBoundary) {
  TurnFixture f;
  ASSERT_TRUE(f.turn->BindActivity(f.log, {}));
  // The two-byte character takes offsets 65,535 and 65,536, so a cut at 65,536 bytes would split
  // it; the kept text ends one byte earlier, before the marker.
  std::string out(65535, 'a');
  out += "\xC3\xA9";  // é straddles the 65,536-byte boundary
  out += std::string(70000 - out.size(), 'b');
  // Exactly at the limit is not over it: this one is stored whole.
  std::string exact(65536, 'c');
  f.turn->Activity("agent/toolOutput", "", "", Obj({{"chunk", out}, {"stream", exact}, {"n", 5}}));
  auto rec = Recorded(*f.log);
  ASSERT_EQ(rec.size(), 2u);
  std::string chunk = activity::ActivityString(rec[1].Data, "chunk");
  EXPECT_EQ(chunk, std::string(65535, 'a') + std::string(activity::kActivityTruncatedMarker));
  EXPECT_EQ(activity::ActivityString(rec[1].Data, "stream"), exact);
  EXPECT_EQ(activity::ActivityInt(rec[1].Data, "n"), 5);

  std::string plain(70000, 'x');
  f.turn->Activity("agent/toolOutput", "", "", Obj({{"chunk", plain}}));
  // With one-byte characters the cut falls right on the limit, and the marker comes on top of the
  // 65,536 bytes.
  EXPECT_EQ(activity::ActivityString(Recorded(*f.log)[2].Data, "chunk"),
            std::string(65536, 'x') + "\n[Output truncated. Inspect the workspace for the full result.]");
}

TEST(Activity, ErrorsAndModelsNeverReachTheLogRaw) {
  TurnFixture f;
  ASSERT_TRUE(f.turn->BindActivity(f.log, {}));
  f.turn->Activity("agent/start", "agent-child", "", Obj({{"model", "internal-model-x"}, {"task", "t"}}));
  // A model that is not a string becomes empty, and an empty error is left as it is, since only
  // non-empty text is replaced.
  f.turn->Activity("agent/usage", "agent-child", "", Obj({{"model", 7}, {"error", ""}}));
  f.turn->Activity("agent/step", "agent-child", "",
                   Obj({{"model", "worker"}, {"error", "dial tcp 10.0.0.1: refused"}}));
  f.turn->Activity("agent/end", "agent-child", "", Obj({{"status", "failed"}, {"summary", "stack trace"}}));
  auto stored = Stored(*f.log);
  // Index 0 is the root's own start, so the four events sent here are stored at 1 to 4.
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[1]["data"]["model"], "");
  // No parent was given, so the child is filed under the root.
  EXPECT_EQ(stored[1]["parentAgentId"], f.turn->RootAgentID());
  EXPECT_EQ(stored[2]["data"]["model"], "");
  EXPECT_EQ(stored[2]["data"]["error"], "");
  EXPECT_EQ(stored[3]["data"]["model"], "worker");
  EXPECT_EQ(stored[3]["data"]["error"], "Brevon AI could not complete this task. Please try again.");
  EXPECT_EQ(stored[4]["data"]["summary"],
            "Brevon AI could not complete this task. Inspect its transcript and tool results before trying again.");
  EXPECT_EQ(json::Encode(json::Value(stored[1]).at("data")), R"({"model":"","task":"t"})");
}

TEST(Activity, MessagesAreBatchedAndBudgeted) {
  TurnFixture f;
  f.DrainInBackground();
  ASSERT_TRUE(f.turn->BindActivity(f.log, {}));
  const std::string child = "agent-child";
  f.turn->Activity("agent/message", child, "", Obj({{"text", std::string(1000, 'm')}}));
  EXPECT_EQ(Recorded(*f.log).size(), 1u) << "1,000 bytes stay pending";
  f.turn->Activity("agent/message", child, "", Obj({{"text", std::string(24, 'n')}}));
  auto rec = Recorded(*f.log);
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1].Type, "agent/message");
  EXPECT_EQ(activity::ActivityString(rec[1].Data, "text"), std::string(1000, 'm') + std::string(24, 'n'));

  // 200,000 bytes in 1,000-byte pieces: 131,072 in all, the rest dropped.
  // The budget runs out in a call whose batch stays short, so no record
  // carries the flag.
  for (int i = 0; i < 200; ++i) f.turn->Activity("agent/message", child, "", Obj({{"text", std::string(1000, 'z')}}));
  // The 1,024 bytes already written leave 130,048. The loop's first 130 pieces pair up into 65
  // records of 2,000 bytes, and the next is cut to 48, too few for a batch; this event writes them
  // out without the flag.
  f.turn->Activity("agent/toolStart", child, "", Obj({{"tool", "read"}}));
  // The budget is spent, so this whole piece is dropped and the next step has nothing to write out
  // first.
  f.turn->Activity("agent/message", child, "", Obj({{"text", std::string(5000, 'q')}}));
  f.turn->Activity("agent/step", child, "", Obj({{"step", 2}}));
  // One piece over the budget is cut and flagged in the batch it fills.
  for (int i = 0; i < 4; ++i) {
    // Two pieces use 120,000 bytes; the third is cut to 11,072, which still fills a batch and so
    // carries the flag; the fourth is dropped.
    f.turn->Activity("agent/message", "agent-big", "", Obj({{"text", std::string(60000, 'b')}}));
  }
  f.turn->Activity("agent/step", "agent-big", "", Obj({{"step", 1}}));
  // A budget that ends inside a three-byte character is cut before it, and
  // what the cut leaves is not filled by a later piece.
  std::string euros;
  for (int i = 0; i < 20000; ++i) euros += "\u20ac";
  // Each piece is 60,000 bytes. The third has 11,072 left, which holds 3,690 whole characters or
  // 11,070 bytes, so the total ends at 131,070.
  for (int i = 0; i < 3; ++i) f.turn->Activity("agent/message", "agent-wide", "", Obj({{"text", euros}}));
  // Two bytes are unused, yet the cut marked the budget as spent, so this one-byte piece is
  // dropped.
  f.turn->Activity("agent/message", "agent-wide", "", Obj({{"text", "x"}}));
  f.turn->Activity("agent/step", "agent-wide", "", Obj({{"step", 1}}));
  std::string wide;
  std::map<std::string, size_t> total;
  std::map<std::string, int> truncated;
  for (const auto& e : Recorded(*f.log)) {
    if (e.Type != "agent/message") continue;
    total[e.AgentID] += activity::ActivityString(e.Data, "text").size();
    if (e.Data.contains("truncated")) ++truncated[e.AgentID];
    if (e.AgentID == "agent-wide") wide += activity::ActivityString(e.Data, "text");
  }
  EXPECT_EQ(wide.size(), 131070u);
  EXPECT_TRUE(platform::utf8::Valid(wide));
  EXPECT_EQ(wide.find('x'), std::string::npos);
  EXPECT_EQ(truncated["agent-wide"], 1);
  EXPECT_EQ(total[child], 131072u);
  EXPECT_EQ(truncated[child], 0);
  EXPECT_EQ(total["agent-big"], 131072u);
  EXPECT_EQ(truncated["agent-big"], 1);
}

TEST(Activity, PendingTextIsFlushedRightBeforeTheAgentsNextEvent) {
  TurnFixture f;
  ASSERT_TRUE(f.turn->BindActivity(f.log, {}));
  f.turn->Activity("agent/message", "agent-a", "", Obj({{"text", "hello "}}));
  f.turn->Activity("agent/message", "agent-b", "", Obj({{"text", "other"}}));
  f.turn->Activity("agent/toolStart", "agent-a", "", Obj({{"tool", "grep"}}));
  auto rec = Recorded(*f.log);
  // The root start, the flushed text and the tool start. The text of agent-b is still pending,
  // because another agent's event does not write it out.
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[1].Type, "agent/message");
  EXPECT_EQ(rec[1].AgentID, "agent-a");
  EXPECT_EQ(json::Encode(rec[1].Data), R"({"text":"hello "})");
  EXPECT_EQ(rec[2].Type, "agent/toolStart");
  EXPECT_EQ(rec[2].Seq, rec[1].Seq + 1);
}

TEST(Activity, ASecondTurnContinuesTheSequenceWithANewRoot) {
  TurnFixture first;
  ASSERT_TRUE(first.turn->BindActivity(first.log, {}));
  first.turn->Activity("agent/step", "", "", Obj({{"step", 1}}));
  first.turn->EndActivity(std::nullopt, RootEnd{.summary = "ok", .steps = 1});

  TurnFixture second;
  ASSERT_TRUE(second.turn->BindActivity(first.log, {}));
  auto rec = Recorded(*first.log);
  // The first turn wrote numbers 1 to 3: start, step and end.
  ASSERT_EQ(rec.size(), 4u);
  EXPECT_EQ(rec[3].Seq, 4);
  EXPECT_NE(rec[3].AgentID, rec[0].AgentID);
  // One owner record per conversation.
  int owners = 0;
  // The second bind finds its own account already on record and writes no new owner.
  for (const auto& e : first.log->Events()) owners += e.Type == conversation::kActivityOwner;
  EXPECT_EQ(owners, 1);
}

TEST(Activity, AnotherAccountsConversationIsRefused) {
  TurnFixture owner("alice|1");
  ASSERT_TRUE(owner.turn->BindActivity(owner.log, {}));
  auto before = owner.log->Len();

  TurnFixture other("bob|2");
  auto st = other.turn->BindActivity(owner.log, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(platform::Is(st.error(), activity::ErrActivityOtherAccount()));
  EXPECT_EQ(st.error().message(), "this activity belongs to another Brevon AI account");
  EXPECT_EQ(owner.log->Len(), before);
  // The refused turn has no binding, so its events go nowhere.
  other.turn->Activity("agent/step", "", "", Obj({}));
  EXPECT_EQ(owner.log->Len(), before);

  // A turn whose owner is no longer the active account cannot bind either.
  TurnFixture stale("alice|1");
  // The turn keeps alice as its owner while the active account moves on; the mismatch is refused
  // before the log is read.
  stale.account->Set("bob|2");
  EXPECT_FALSE(stale.turn->BindActivity(conversation::New(), {}));
}

TEST(Activity, AnAccountChangeMidTurnCancelsTheTurn) {
  TurnFixture f;
  ASSERT_TRUE(f.turn->BindActivity(f.log, {}));
  auto before = f.log->Len();
  f.account->Set("someone|else");
  // The account is compared again on each event of a bound turn, so this call cancels the turn and
  // records nothing.
  f.turn->Activity("agent/step", "", "", Obj({{"step", 1}}));
  EXPECT_TRUE(f.ctx.Done());
  EXPECT_EQ(f.log->Len(), before);
}

TEST(Activity, RootEndStatus) {
  // The last two cases are the subtle ones: a cancellation wrapped in another error still counts
  // as a stop, and paused wins although the stop flag and an error text are set too.
  struct Case {
    std::optional<platform::Error> err;
    RootEnd end;
    std::string status;
    bool has_error;
  } cases[] = {
      {std::nullopt, {.summary = "all good", .steps = 3}, "done", false},
      {platform::Error("llm: upstream 500"), {}, "failed", true},
      {std::nullopt, {.error_text = "model failed"}, "failed", true},
      {std::nullopt, {.stopped = true}, "stopped", false},
      {platform::Wrap("agent", platform::ErrCanceled()), {}, "stopped", false},
      {std::nullopt, {.paused = true, .stopped = true, .error_text = "limit"}, "paused", false},
  };
  for (const auto& c : cases) {
    TurnFixture f;
    ASSERT_TRUE(f.turn->BindActivity(f.log, {}));
    f.turn->EndActivity(c.err, c.end);
    auto stored = Stored(*f.log);
    const auto& data = stored.back()["data"];
    EXPECT_EQ(stored.back()["type"], "agent/end");
    EXPECT_EQ(data["status"], c.status);
    EXPECT_EQ(data.contains("error"), c.has_error) << c.status;
    if (c.has_error) {
      // Neither "llm: upstream 500" nor "model failed" is stored: Activity puts the fixed public
      // texts in their place.
      EXPECT_EQ(data["error"], "Brevon AI could not complete this task. Please try again.");
      EXPECT_EQ(data["summary"], std::string(activity::kActivityFailedSummary));
    }
    if (c.status == "done") {
      EXPECT_EQ(json::Encode(data), R"({"status":"done","step":3,"summary":"all good"})");
    }
  }
}

TEST(Activity, AStoppedAgentEndsStopped) {
  TurnFixture f;
  ASSERT_TRUE(f.turn->BindActivity(f.log, {}));
  bool child_cancelled = false;
  f.turn->RegisterAgent("agent-kid", [&] { child_cancelled = true; });
  // Marking only returns the cancel function; nothing is cancelled until the test calls it.
  auto cancel = f.turn->MarkAgentStopped("agent-kid", "prof|acct");
  ASSERT_TRUE(cancel);
  EXPECT_FALSE(f.turn->MarkAgentStopped("agent-kid", "prof|acct")) << "a second stop finds it marked";
  cancel();
  EXPECT_TRUE(child_cancelled);
  // The agent reports a failure after its cancellation, but the mark turns the status into
  // stopped.
  f.turn->Activity("agent/end", "agent-kid", "", Obj({{"status", "failed"}, {"error", "boom"}}));
  auto stored = Stored(*f.log);
  EXPECT_EQ(stored.back()["data"]["status"], "stopped");
  EXPECT_FALSE(f.turn->MarkAgentStopped("agent-unknown", "prof|acct"));
  // The root is a registered agent, so here it is the account that makes the stop fail.
  EXPECT_FALSE(f.turn->MarkAgentStopped(f.turn->RootAgentID(), "other|acct"));
}

TEST(Activity, ASignedOutConversationGoesOnWithTheFirstAccountOnly) {
  // Signed out is the empty account, and an owner record is written for it too.
  TurnFixture signed_out("");
  ASSERT_TRUE(signed_out.turn->BindActivity(signed_out.log, {}));
  EXPECT_TRUE(activity::ActivityOpenTo(activity::ActivityOwner(*signed_out.log), "alice|1"));

  TurnFixture alice("alice|1");
  ASSERT_TRUE(alice.turn->BindActivity(signed_out.log, {}));
  std::vector<std::string> owners;
  for (const auto& e : signed_out.log->Events()) {
    if (e.Type == conversation::kActivityOwner) owners.push_back(json::Encode(*e.Payload.json()));
  }
  EXPECT_EQ(owners, (std::vector<std::string>{R"({"account":""})", R"({"account":"alice|1"})"}));
  // Both owner records stay in the log, and the later one counts.
  EXPECT_EQ(activity::ActivityOwner(*signed_out.log), "alice|1");

  // Adopted: neither another account nor a signed-out turn may go on.
  for (const char* other : {"bob|2", ""}) {
    TurnFixture f(other);
    auto st = f.turn->BindActivity(signed_out.log, {});
    ASSERT_FALSE(st) << other;
    EXPECT_TRUE(platform::Is(st.error(), activity::ErrActivityOtherAccount()));
    EXPECT_FALSE(activity::ActivityOpenTo(activity::ActivityOwner(*signed_out.log), other));
  }
  TurnFixture again("alice|1");
  EXPECT_TRUE(again.turn->BindActivity(signed_out.log, {}));
}

}  // namespace
}  // namespace brevon::turn_routes
