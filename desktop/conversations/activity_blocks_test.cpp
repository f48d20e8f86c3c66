/*
 * Builds conversation logs, projects them into message views and checks what the recorded tool
 * activity and tool results leave on the tool and skill blocks. The events are appended in the
 * order a conversation would record them, because a result or activity event is matched to the
 * latest call already made with its id. The smaller logs pin down single rules: which source of a
 * result wins, repeated ids and unanswered calls. The last, long log compares three ways of
 * completing the same views by their serialised JSON.
 */
#include <gtest/gtest.h>

#include "engine/conversation/event.h"
#include "desktop/conversations/activity_blocks.h"
#include "desktop/activity/activity_event.h"
#include "desktop/turn_routes/turn_test_util.h"

namespace brevon::conversations {
namespace {

namespace json = platform::json;
using turn_routes::testing::Obj;
using turn_routes::testing::TurnFixture;

// Gives the first match or null, so it can't tell apart two blocks of one message that share an
// id. The pointer lies in `m.Blocks` and is valid only while that vector is unchanged.
const BlockView* BlockOfMessage(const MessageView& m, const std::string& kind, const std::string& id) {
  for (const auto& b : m.Blocks)
    if (b.Kind == kind && b.ID == id) return &b;
  return nullptr;
}

// Four calls of one message take four routes: c1 has activity and a later tool message, c2 is
// answered by the tool message, c3 invokes a skill and c4 gets nothing.
TEST(EnrichActivityBlocks, ToolBlocksTakeTheRootsActivity) {
  TurnFixture f;
  f.DrainInBackground();
  auto& log = *f.log;
  ASSERT_TRUE(log.Append(conversation::kUserMessage,
                         conversation::Message{"user", {conversation::Text("go")}, "user", false},
                         conversation::AppendOp()));
  ASSERT_TRUE(f.turn->BindActivity(f.log, {}));
  conversation::Message call{
      "assistant",
      {conversation::Text("on it"), conversation::ToolCall("c1", "bash", R"({"command":"ls"})"),
       conversation::ToolCall("c2", "read", R"({"path":"a"})"),
       conversation::ToolCall("c3", "skill", R"({"name":"pdf"})"), conversation::ToolCall("c4", "grep", R"({})")},
      "",
      false};
  auto assistant = log.Append(conversation::kAssistantMessage, call, conversation::AppendOp());
  ASSERT_TRUE(assistant);
  f.turn->Activity("agent/toolStart", "", "", Obj({{"callId", "c1"}, {"tool", "bash"}}));
  // The chunk leaves c1's output as "a.txt\n" until the toolResult event replaces it whole, which
  // is why the text expected below has no newline.
  f.turn->Activity("agent/toolOutput", "", "", Obj({{"callId", "c1"}, {"chunk", "a.txt\n"}}));
  f.turn->Activity(
      "agent/toolResult", "", "",
      Obj({{"callId", "c1"}, {"output", "a.txt"}, {"isError", false}, {"durationMs", 12}, {"exitCode", 0}}));
  f.turn->Activity("skill/invoked", "", "", Obj({{"callId", "c3"}, {"id", "builtin/pdf"}, {"name", "PDF"}}));
  // A delegated agent's activity never touches the transcript.
  f.turn->Activity("agent/toolResult", "agent-kid", "", Obj({{"callId", "c2"}, {"output", "kid"}}));
  // The toolResult event gave c1 a finish time, so its entry here is skipped. c2 has none, since
  // the delegated agent's event was dropped, and takes its text and error flag from this message.
  ASSERT_TRUE(log.Append(conversation::kToolResult,
                         conversation::Message{"tool",
                                               {conversation::ToolResult("c1", "late text", false),
                                                conversation::ToolResult("c2", "file body", true)},
                                               "",
                                               false},
                         conversation::AppendOp()));

  auto messages = ProjectMessages(log, {}, EnrichActivityBlocks);
  const MessageView* m = nullptr;
  for (const auto& v : messages)
    if (v.Seq == assistant->Seq) m = &v;
  ASSERT_TRUE(m);
  const BlockView* c1 = BlockOfMessage(*m, "tool", "c1");
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->OutputText(), "a.txt") << "the activity's result wins over the later tool message";
  EXPECT_EQ(c1->Status, "done");
  // Zero must stay distinct from absent: the code is set because the event contains the key,
  // whatever its value.
  EXPECT_EQ(c1->ExitCode, std::optional<int64_t>(0));
  EXPECT_EQ(c1->DurationMs, 12);
  EXPECT_FALSE(c1->StartedAt.empty());
  EXPECT_FALSE(c1->FinishedAt.empty());

  const BlockView* c2 = BlockOfMessage(*m, "tool", "c2");
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->OutputText(), "file body");
  EXPECT_EQ(c2->Status, "failed");
  EXPECT_TRUE(c2->IsError);
  // A tool message carries no exit code, so a call answered only by one keeps this unset.
  EXPECT_FALSE(c2->ExitCode.has_value());

  const BlockView* c4 = BlockOfMessage(*m, "tool", "c4");
  ASSERT_TRUE(c4);
  // The status is given when the call is read from the assistant message and stays until a result
  // changes it.
  EXPECT_EQ(c4->Status, "stopped") << "a call with neither activity nor result";

  ASSERT_FALSE(m->Blocks.empty());
  // Skill blocks are appended after the message's own blocks, so the only one here is last.
  const BlockView& skill = m->Blocks.back();
  EXPECT_EQ(skill.Kind, "skill");
  EXPECT_EQ(skill.SkillID, "builtin/pdf");
  EXPECT_EQ(skill.Name, "PDF");
  // The block's id is that of the activity record, not the call id c3.
  EXPECT_TRUE(skill.ID.starts_with(f.turn->RootAgentID() + "-"));
  EXPECT_FALSE(skill.At.empty());
}

// A message naming one call id twice shows its result on both blocks.
TEST(EnrichActivityBlocks, RepeatedCallIdKeepsItsResultOnEveryBlock) {
  auto log = conversation::New();
  ASSERT_TRUE(log->Append(conversation::kUserMessage,
                          conversation::Message{"user", {conversation::Text("go")}, "user", false},
                          conversation::AppendOp()));
  // The second "d" in the same message starts the call's state over, so both blocks share one
  // state. The first block moves the output out of it, and the second must copy from the first
  // block.
  auto assistant = log->Append(conversation::kAssistantMessage,
                               conversation::Message{"assistant",
                                                     {conversation::ToolCall("d", "bash", R"({"command":"ls"})"),
                                                      conversation::ToolCall("d", "bash", R"({"command":"ls"})")},
                                                     "",
                                                     false},
                               conversation::AppendOp());
  ASSERT_TRUE(assistant);
  ASSERT_TRUE(log->Append(conversation::kToolResult,
                          conversation::Message{"tool", {conversation::ToolResult("d", "listing", false)}, "", false},
                          conversation::AppendOp()));
  auto messages = ProjectMessages(*log, {}, EnrichActivityBlocks);
  // The tool message gets no view of its own, leaving the user's and the assistant's.
  ASSERT_EQ(messages.size(), 2u);
  ASSERT_EQ(messages[1].Seq, assistant->Seq);
  ASSERT_EQ(messages[1].Blocks.size(), 2u);
  for (const BlockView& b : messages[1].Blocks) {
    EXPECT_EQ(b.OutputText(), "listing");
    EXPECT_EQ(b.Status, "done");
  }
}

// Providers may reuse a call id in a later answer: each call keeps what
// happened to it, the earlier one included.
TEST(EnrichActivityBlocks, CallIdMadeAgainLaterKeepsBothCallsApart) {
  auto log = conversation::New();
  auto append = [&](std::string_view type, conversation::Message m) {
    // A failed append is reported and gives -1, so the test goes on and fails again at the lookup
    // by `seq`.
    auto e = log->Append(type, std::move(m), conversation::AppendOp());
    EXPECT_TRUE(e.has_value());
    return e ? e->Seq : -1;
  };
  auto call = [](std::string command) {
    return conversation::Message{
        "assistant", {conversation::ToolCall("same", "bash", R"({"command":")" + command + R"("})")}, "", false};
  };
  append(conversation::kUserMessage, conversation::Message{"user", {conversation::Text("go")}, "user", false});
  const auto first = append(conversation::kAssistantMessage, call("ls"));
  append(conversation::kToolResult,
         conversation::Message{"tool", {conversation::ToolResult("same", "first out", true)}, "", false});
  // Making "same" again files the first call under its own message's number, where its block still
  // finds "first out".
  const auto second = append(conversation::kAssistantMessage, call("pwd"));
  const auto third = append(conversation::kAssistantMessage, call("id"));
  // Only the latest call takes this result, so the second one stays "stopped" with no output.
  append(conversation::kToolResult,
         conversation::Message{"tool", {conversation::ToolResult("same", "third out", false)}, "", false});

  auto messages = ProjectMessages(*log, {}, EnrichActivityBlocks);
  struct Want {
    conversation::Seq seq;
    std::string output, status;
    bool is_error;
  } wants[] = {
      {first, "first out", "failed", true}, {second, "", "stopped", false}, {third, "third out", "done", false}};
  for (const auto& want : wants) {
    const MessageView* m = nullptr;
    for (const auto& v : messages)
      if (v.Seq == want.seq) m = &v;
    ASSERT_TRUE(m) << want.seq;
    const BlockView* b = BlockOfMessage(*m, "tool", "same");
    ASSERT_TRUE(b) << want.seq;
    EXPECT_EQ(b->OutputText(), want.output) << want.seq;
    EXPECT_EQ(b->Status, want.status) << want.seq;
    EXPECT_EQ(b->IsError, want.is_error) << want.seq;
  }
}

// Read on its own thread while the views are built, the activity gives the
// same blocks as read after them; and a long conversation, completed a piece
// at a time by several threads, the same as completed message by message.
TEST(ActivityReading, SameBlocksAsEnrichingAfterwards) {
  auto log = conversation::New();
  auto append = [&](std::string_view type, conversation::Message m) {
    // ASSERT returns from this lambda only; the test itself carries on after a failed append.
    ASSERT_TRUE(log->Append(type, std::move(m), conversation::AppendOp()).has_value());
  };
  append(conversation::kUserMessage, conversation::Message{"user", {conversation::Text("go")}, "user", false});
  // 5000 rounds give 5001 views, which at 1024 a piece are completed in five pieces, the last
  // holding 905.
  for (int i = 0; i < 5000; ++i) {
    // Every seventh call reuses an earlier id; every fifth is never answered.
    const std::string id = "call-" + std::to_string(i % 7 == 6 ? i - 3 : i);
    append(conversation::kAssistantMessage,
           conversation::Message{"assistant",
                                 {conversation::Text("step " + std::to_string(i)),
                                  conversation::ToolCall(id, "bash", R"({"command":"ls"})")},
                                 "",
                                 false});
    // Reuse and silence also meet: call-24 goes unanswered in round 24 and is made again in round
    // 27, whose result must not reach the earlier block.
    if (i % 5 == 4) continue;
    append(conversation::kToolResult,
           conversation::Message{
               "tool", {conversation::ToolResult(id, "out " + std::to_string(i) + "\t\"x\"", i % 3 == 0)}, "", false});
  }
  std::string after;
  for (const auto& m : ProjectMessages(*log, {}, EnrichActivityBlocks)) AppendJson(after, m);
  // Reading may start at once on the pool, so nothing may be appended to the log from here on.
  ActivityReading reading(*log);
  std::string alongside;
  // Take moves the calls out and so may run once. Whichever thread did the reading, the blocks
  // must be the same.
  for (const auto& m : ProjectMessages(
           *log, {}, [&](const conversation::Log&, std::vector<MessageView>& views) { reading.Take().Apply(views); })) {
    AppendJson(alongside, m);
  }
  EXPECT_EQ(alongside, after);
  // Equal strings alone would also pass if no output had been filled in. Round 0 is an error since
  // 0 % 3 == 0, and its tab and quotes appear escaped.
  EXPECT_NE(after.find(R"("output":"out 0\t\"x\"","isError":true)"), std::string::npos);

  // An expected count of 0 starts the id table at its minimum of 16 slots, so it must grow on the
  // way: the ninth distinct id doubles it to 32.
  ActivityCalls calls(*log, 0);
  std::string one_by_one;
  for (auto& m : ProjectMessages(*log, {})) {
    std::vector<MessageView> one;
    one.push_back(std::move(m));
    // Repeated Apply works here because each message is passed once and takes only the outputs of
    // its own calls.
    calls.Apply(one);
    AppendJson(one_by_one, one[0]);
  }
  EXPECT_EQ(one_by_one, after);
}

}  // namespace
}  // namespace brevon::conversations
