/*
 * Appends short conversations to a log, projects them into message views, and compares the order,
 * texts, blocks, reviews and encoded JSON of those views with what the interface should receive.
 * The log tests share one pattern: events are appended first, the Seq each append returns then
 * keys or numbers the reviews, and the projection runs last. Blocks are mostly compared as short
 * kind-and-id strings, so a wrong position shows up directly in a failure. The JSON tests build
 * views by hand instead, which lets them set fields that no log in the other tests produces.
 */
#include "desktop/conversations/transcript.h"

#include <gtest/gtest.h>

namespace brevon::conversations {
namespace {

using conversation::Block;
using conversation::Message;

// GoogleTest constructs a new fixture for each test, so every log starts empty. Numbering starts
// at 0 and goes up by one per event, which is why some tests can write a neighbour's number as
// `before + 1` or `cut + 1`.
class TranscriptTest : public ::testing::Test {
 protected:
  conversation::Seq Add(std::string_view type, std::string role, std::vector<Block> content, bool steering = false) {
    Message m;
    m.Role = std::move(role);
    m.Content = std::move(content);
    m.Steering = steering;
    auto e = log_->Append(type, m, conversation::AppendOp());
    // The streamed operand is evaluated only when the check fails, so `error()` is not called on a
    // successful append.
    EXPECT_TRUE(e.has_value()) << e.error().message();
    return e->Seq;
  }
  conversation::Seq User(std::string text, bool steering = false) {
    return Add(conversation::kUserMessage, "user", {conversation::Text(std::move(text))}, steering);
  }
  conversation::Seq Assistant(std::vector<Block> content) {
    return Add(conversation::kAssistantMessage, "assistant", std::move(content));
  }
  // The id must equal that of an earlier ToolCall for the two to belong together. The result is an
  // event of its own and takes a Seq, but gets no view, so results count towards sequence numbers
  // and not towards message counts.
  conversation::Seq Result(std::string id, std::string text, bool err = false) {
    return Add(conversation::kToolResult, "tool", {conversation::ToolResult(std::move(id), std::move(text), err)});
  }

  std::shared_ptr<conversation::Log> log_ = conversation::New();
};

// Gives "tool:c1" for a block with an id and just "text" for one without. A placed diff prints as
// plain "diff" because its call id is kept in `Diff->CallID`, not in the block's ID; tests that
// care about the pairing must look there as well.
std::vector<std::string> Kinds(const MessageView& m) {
  std::vector<std::string> out;
  for (const auto& b : m.Blocks) out.push_back(b.Kind + (b.ID.empty() ? "" : ":" + b.ID));
  return out;
}

TEST_F(TranscriptTest, BlocksMergeAndEmptyAssistantMessagesDrop) {
  Add(conversation::kSystemMessage, "system", {conversation::Text("sys")});
  User("hello");
  // "a" and "b" are adjacent and merge into one block "ab"; the tool call ends that run, so "c"
  // starts a new block. The message's Text still joins all three into "abc".
  Assistant({conversation::Text("a"), conversation::Text("b"), conversation::ToolCall("c1", "read", R"({"path":"x"})"),
             conversation::Text("c")});
  Result("c1", "content");
  Assistant({conversation::Text("  \n ")});
  User("more", true);
  auto msgs = ProjectMessages(*log_, {});
  // Six events give three views: the system message, the tool result and the whitespace-only
  // answer are left out.
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].Role, "user");
  EXPECT_EQ(msgs[1].Text, "abc");
  EXPECT_EQ(Kinds(msgs[1]), (std::vector<std::string>{"text", "tool:c1", "text"}));
  EXPECT_EQ(msgs[1].Blocks[0].Text, "ab");
  ASSERT_EQ(msgs[1].ToolCalls.size(), 1u);
  EXPECT_EQ(msgs[1].ToolCalls[0].Arguments, R"({"path":"x"})");
  EXPECT_TRUE(msgs[2].Steering);
  // The system message took number 0, hence seq 1. Fields at their defaults, such as the false
  // flags and the empty lists, must be absent from the output.
  EXPECT_EQ(platform::json::Encode(ToJson(msgs[0])),
            R"({"role":"user","text":"hello","seq":1,"blocks":[{"kind":"text","text":"hello"}]})");
}

TEST_F(TranscriptTest, RawErrorsBecomePublicSentences) {
  User("go");
  // The two texts join to the review's error apart from the leading space, so recognising the
  // error in the answer has to tolerate surrounding whitespace. Otherwise the raw text would stay
  // on screen next to a cleaned review.
  auto failed = Assistant({conversation::Text(" upstream exploded: token abc "), conversation::Text("second")});
  auto paused = Assistant({conversation::Text("quota hit")});
  auto blank = Assistant({conversation::Text(" ")});
  history::Review r1;
  r1.Status = "failed";
  r1.Error = "upstream exploded: token abc second";
  history::Review r2;
  r2.Status = "paused";
  r2.Error = "quota hit";
  r2.Pause = history::QuotaPause{};
  r2.Pause->Reason = "request_limit";
  history::Review r3;
  r3.Status = "completed";
  auto msgs = ProjectMessages(*log_, {{failed, r1}, {paused, r2}, {blank, r3}});
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[1].Text, kPublicFailedError);
  EXPECT_EQ(msgs[1].Review->Error, kPublicFailedError);
  // Two text parts went in; the replaced answer has a single block, so no part of the raw error
  // remains as a block beside the sentence.
  EXPECT_EQ(msgs[1].Blocks.size(), 1u);
  EXPECT_EQ(msgs[2].Text, kPublicPausedError);
  // A blank answer stays when a review belongs to it.
  EXPECT_EQ(msgs[3].Seq, blank);
}

// The runner stores the sentence it showed for a failure; a reload shows the
// same sentence, not a vaguer one.
TEST_F(TranscriptTest, StoredPublicSentencesStay) {
  User("go");
  const std::string missing =
      "Brevon AI: The model server has no such path (404). Check that the Gateway URL in Settings ends in /v1.";
  const std::string limited = "Brevon AI: The five-hour allowance cannot cover this request.";
  auto failed = Assistant({conversation::Text(missing)});
  // This text differs from the review's error, so for the paused turn only the review's sentence
  // is compared below.
  auto paused = Assistant({conversation::Text("x")});
  history::Review r1;
  r1.Status = "failed";
  r1.Error = missing;
  history::Review r2;
  r2.Status = "paused";
  r2.Error = limited;
  r2.Pause = history::QuotaPause{};
  auto msgs = ProjectMessages(*log_, {{failed, r1}, {paused, r2}});
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].Text, missing);
  EXPECT_EQ(msgs[1].Review->Error, missing);
  EXPECT_EQ(msgs[2].Review->Error, limited);
}

TEST_F(TranscriptTest, DiffsLandAfterTheirToolCalls) {
  User("change things");
  // "./src/../a.txt" cleans to "a.txt", the path of the diff below that has no call id. Comparing
  // the raw strings would not pair them.
  auto first = Assistant({conversation::ToolCall("w1", "write", R"({"path":"./src/../a.txt"})"),
                          conversation::ToolCall("e1", "edit", R"({"path":"b.txt"})")});
  Result("w1", "ok");
  Result("e1", "ok");
  auto second = Assistant({conversation::Text("done")});
  history::Review r;
  r.Status = "completed";
  // The first two entries repeat calls found in the log. "gone" exists only in the review, and its
  // last field marks it as an error.
  r.Tools = {{"w1", "write", R"({"path":"./src/../a.txt"})", "ok", false},
             {"e1", "edit", R"({"path":"b.txt"})", "ok", false},
             {"gone", "write", R"({"path":"c.txt"})", "boom", true}};
  history::ReviewDiff a{"", "a.txt", 1, 0, {}, ""};
  history::ReviewDiff b{"e1", "b.txt", 2, 0, {}, ""};
  // Same call and path as `b`; only the added count differs, 3 against 2, so the assertions can
  // tell which of the two took the place after e1.
  history::ReviewDiff b_again{"e1", "b.txt", 3, 0, {}, ""};
  history::ReviewDiff c{"", "c.txt", 0, 1, {}, ""};
  r.Diffs = {a, b, b_again, c};
  // The review is keyed to the second answer, yet two of its diffs must land in the first one,
  // where the calls were made.
  auto msgs = ProjectMessages(*log_, {{second, r}});
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1].Seq, first);
  // The write without a call id pairs by its cleaned path and takes the id.
  EXPECT_EQ(Kinds(msgs[1]), (std::vector<std::string>{"tool:w1", "diff", "tool:e1", "diff"}));
  EXPECT_EQ(msgs[1].Blocks[1].Diff->CallID, "w1");
  EXPECT_EQ(msgs[1].Blocks[3].Diff->Added, 2);
  // A second diff of a tool block that already has one, and a diff whose
  // call is in no message, open the reviewed message (the latter behind a
  // tool block made from the review).
  EXPECT_EQ(Kinds(msgs[2]), (std::vector<std::string>{"diff", "tool:gone", "diff", "text"}));
  EXPECT_EQ(msgs[2].Blocks[0].Diff->Added, 3);
  // The block made for "gone" takes its state from the review's tool entry: the error flag becomes
  // both the status "failed" and IsError.
  EXPECT_EQ(msgs[2].Blocks[1].Status, "failed");
  EXPECT_TRUE(msgs[2].Blocks[1].IsError);
  EXPECT_EQ(msgs[2].Blocks[2].Diff->CallID, "gone");
}

TEST_F(TranscriptTest, DiffBeforeItsToolCallIsNotPlacedLater) {
  User("x");
  auto reviewed = Assistant({conversation::Text("first")});
  Assistant({conversation::ToolCall("late", "write", R"({"path":"a"})")});
  history::Review r;
  r.Status = "completed";
  // The review lists no tools, so unlike "gone" in the test above there is nothing to build a tool
  // block from, and the diff stands alone before the text.
  r.Diffs = {{"late", "a", 0, 0, {}, ""}};
  auto msgs = ProjectMessages(*log_, {{reviewed, r}});
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(Kinds(msgs[1]), (std::vector<std::string>{"diff", "text"}));
  EXPECT_EQ(Kinds(msgs[2]), (std::vector<std::string>{"tool:late"}));
}

TEST_F(TranscriptTest, TurnsWithoutAnAnswerShowTheirOutcomeAfterTheirPrompt) {
  // A `seq` of -1 means that the turn has no assistant message of its own; only such turns are
  // candidates for an added entry.
  auto review = [](std::string status, int64_t seq, std::string error = "") {
    history::Review r;
    r.Status = std::move(status);
    r.AssistantSeq = seq;
    r.Error = std::move(error);
    return r;
  };
  // A turn from before reviews were kept: its prompt is nobody's.
  auto before = User("unreviewed earlier turn");
  Assistant({conversation::Text("earlier answer")});
  auto refused = User("first");
  auto answered_prompt = User("second");
  auto answer = Assistant({conversation::Text("answer")});
  auto cut = User("third");
  // A steering message belongs to the turn in progress and does not open a new one. The outcome of
  // "third" must therefore follow it, while still carrying the prompt's number.
  User("a direction", true);
  auto live = User("fourth");
  // Four reviews face five prompts, so pairing has to leave the oldest prompt out; pairing from
  // the front would shift every outcome by one turn. The running turn gets no entry.
  std::vector<history::Review> reviews = {
      review("failed", -1, "dial tcp 127.0.0.1:9: connection refused"),
      review("completed", answer),
      review("interrupted", -1),
      review("running", -1),
  };
  // The projection is given no reviews, so a status in the result can only come from
  // PlaceTurnOutcomes. That is why the completed answer is listed without one.
  auto msgs = PlaceTurnOutcomes(ProjectMessages(*log_, {}), reviews);
  std::vector<std::string> got;
  for (const auto& m : msgs) {
    got.push_back(m.Role + ":" + std::to_string(m.Seq) + (m.Review ? ":" + m.Review->Status : ""));
  }
  auto at = [](std::string role, int64_t seq, std::string status = "") {
    return role + ":" + std::to_string(seq) + (status.empty() ? "" : ":" + status);
  };
  // With numbers from 0, the refused prompt is 2 and the cut one is 5, giving "assistant:2:failed"
  // and "assistant:5:interrupted". Prompt and outcome share a number, so Seq alone does not
  // identify a view.
  EXPECT_EQ(got, (std::vector<std::string>{at("user", before), at("assistant", before + 1), at("user", refused),
                                           at("assistant", refused, "failed"), at("user", answered_prompt),
                                           at("assistant", answer), at("user", cut), at("user", cut + 1),
                                           at("assistant", cut, "interrupted"), at("user", live)}));
  // Never the raw error, and no text of its own.
  EXPECT_EQ(msgs[3].Review->Error, kPublicFailedError);
  EXPECT_EQ(msgs[3].Text, "");
  EXPECT_TRUE(msgs[3].Blocks.empty());
}

TEST(BlockViewJson, KnownZeroExitCodeIsWritten) {
  BlockView b;
  b.Kind = "tool";
  b.ExitCode = 0;
  // The exit code is optional, so a set 0 differs from an unset one. DurationMs is a plain number,
  // and its 0 is left out.
  EXPECT_EQ(platform::json::Encode(ToJson(b)), R"({"exitCode":0,"kind":"tool"})");
}

// The reply of a long conversation is written by AppendJson; it must give
// what encoding the document gives, byte for byte.
TEST(MessageViewJson, WrittenDirectlyAsTheDocumentEncodes) {
  auto shared =
      conversation::Payload(Message{"tool", {conversation::ToolResult("c", "shared <out>\n", false)}, "", false});
  auto tool = [&] {
    BlockView b;
    b.Kind = "tool";
    b.ID = "c1";
    b.Tool = "bash";
    b.Arguments = R"({"command":"ls \"x\""})";
    // SharedOutput is only a pointer and a size into the payload's message; the holder keeps that
    // message alive and has to be copied along with it.
    b.OutputHolder = shared;
    b.SharedOutput = shared.message()->Content[0].Text;
    b.IsError = true;
    b.ExitCode = 0;
    b.DurationMs = 12;
    b.StartedAt = "2026-01-02T03:04:05Z";
    b.FinishedAt = "2026-01-02T03:04:06Z";
    b.Status = "failed";
    return b;
  };
  auto review = [] {
    history::Review r;
    r.TurnID = "review-1";
    r.AssistantSeq = 3;
    r.Status = "failed";
    r.Error = kPublicFailedError;
    // U+2028 may stand unescaped in JSON, but some encoders escape it. Both writers must make the
    // same choice.
    r.Warnings = {"w\u2028"};
    return r;
  };
  std::vector<MessageView> cases;
  {
    MessageView m;  // nothing but the keys always written
    m.Role = "assistant";
    cases.push_back(m);
  }
  {
    MessageView m;  // every field, with text that needs escaping
    m.Role = "assistant";
    // Mixes quotes, markup characters, a tab, a control character, bytes that are not valid UTF-8,
    // and U+2029. The space after each \x escape matters, since such an escape takes in all hex
    // digits that follow.
    m.Text = "a \"quote\" & <tag>\t\x01 \xff\xfe \u00e9\u2029";
    m.Seq = -7;
    m.IsError = true;
    m.Steering = true;
    BlockView text;
    text.Kind = "text";
    text.Text = m.Text;
    BlockView owned = tool();
    // Output and SharedOutput are both set here, and OutputText() prefers Output. The plain
    // `tool()` block in the same message covers the shared case.
    owned.Output = "own output wins";
    BlockView diff;
    diff.Kind = "diff";
    diff.Diff = std::make_shared<const history::ReviewDiff>(
        history::ReviewDiff{"c1", "a.txt", 2, 1, {{"add", "x"}, {"del", "y"}}, ""});
    BlockView skill;
    skill.Kind = "skill";
    skill.ID = "s";
    skill.SkillID = "sk";
    skill.Name = "Skill";
    skill.At = "2026-01-02T03:04:05Z";
    m.Blocks = {text, tool(), owned, diff, skill};
    m.ToolCalls = {{"c1", "bash", R"({"command":"ls"})"}, {"c2", "read", "{}"}};
    // The empty middle entry makes both writers deal with an empty element between two others.
    m.ToolResults = {"one", "", "three\n"};
    m.Review = std::make_shared<const history::Review>(review());
    cases.push_back(m);
  }
  {
    MessageView m;  // an unanswered turn's outcome: a review and no text
    m.Role = "assistant";
    m.Seq = 4;
    m.Review = std::make_shared<const history::Review>(review());
    cases.push_back(m);
  }
  {
    MessageView m;  // a review with every field, its tools' texts escaped
    m.Role = "assistant";
    history::Review r = review();
    r.Pause = history::QuotaPause{"request_limit", "5h", "2026-01-02T08:00:00Z", true, false};
    r.TurnID.clear();
    r.Stopped = true;
    r.Recoverable = true;
    r.Warnings.push_back("second <w>");
    r.Verification = {"failed", "exit 1\n\"why\""};
    r.Summary = {3, 2, 1, 10, 4, 77};
    // The second tool has every field empty, so both writers must agree on which keys an empty
    // entry still gets.
    r.Tools = {{"c1", "bash", R"({"command":"ls"})", "a\tb\n", true}, {"", "", "", "", false}};
    r.Diffs = {history::ReviewDiff{"c1", "a.txt", 1, 0, {{"add", "x"}}, ""}};
    m.Review = std::make_shared<const history::Review>(r);
    cases.push_back(m);
  }
  for (const auto& m : cases) {
    // Starting from a non-empty string shows that AppendJson adds to `out` and does not overwrite
    // it.
    std::string direct = "prefix";
    AppendJson(direct, m);
    EXPECT_EQ(direct, "prefix" + platform::json::Encode(ToJson(m)));
  }
}

// The views borrow the log's texts and hold the messages they borrow from:
// they are written the same once the log itself is gone.
TEST_F(TranscriptTest, ViewsOutliveTheLogTheyBorrowFrom) {
  User("look at \"a\" & <b>\n");
  Assistant({conversation::Text("one "), conversation::Text("two"),
             conversation::ToolCall("call-with-a-long-identifier", "read", R"({"path":"a\tb"})"),
             conversation::Text("three")});
  Result("call-with-a-long-identifier", "line\tone\n");
  auto msgs = ProjectMessages(*log_, {});
  std::string before;
  for (const auto& m : msgs) AppendJson(before, m);
  // Drops the fixture's reference to the log. From here the borrowed texts depend on the payload
  // in each view's Source.
  log_.reset();
  std::string after;
  for (const auto& m : msgs) AppendJson(after, m);
  EXPECT_EQ(after, before);
  // Copying a ViewText copies the characters only if it owns them; a borrowed one keeps pointing
  // at the same message. The copies stay valid after `msgs.clear()` because Source is copied with
  // them.
  auto copies = msgs;
  msgs.clear();
  std::string copied;
  for (const auto& m : copies) AppendJson(copied, m);
  EXPECT_EQ(copied, before);
  // Also shows that the compared strings are not empty. The joined text spans three separate
  // blocks, so it cannot be borrowed from any one of them.
  EXPECT_NE(before.find(R"("text":"one twothree")"), std::string::npos) << before;
}

// A long conversation is projected by several threads a piece at a time:
// the views still come in surface order, each with its own message, and the
// nodes that show nothing still leave no gap, wherever the pieces begin.
TEST_F(TranscriptTest, LongConversationKeepsSurfaceOrder) {
  Add(conversation::kSystemMessage, "system", {conversation::Text("sys")});
  std::vector<std::pair<conversation::Seq, std::string>> want;
  // Each round of four events adds two expected views, so reaching 6000 takes `i` up to 11997. The
  // bound is on `want`, not on the events.
  for (int i = 0; want.size() < 6000; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0: want.emplace_back(User("prompt " + n), "prompt " + n); break;
      case 1:
        want.emplace_back(Assistant({conversation::Text("a" + n), conversation::Text(" b" + n),
                                     conversation::ToolCall("c" + n, "read", "{}")}),
                          "a" + n + " b" + n);
        break;
      // Answers the call of the step before: at i = 2 the id is "c1".
      case 2: Result("c" + std::to_string(i - 1), "out " + n); break;
      default: Assistant({conversation::Text("  ")});  // shows nothing
    }
  }
  auto msgs = ProjectMessages(*log_, {});
  ASSERT_EQ(msgs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // ASSERT ends the test at the first mismatch and prints its index; one shifted view would
    // otherwise report a failure for each view after it.
    ASSERT_EQ(msgs[i].Seq, want[i].first) << i;
    ASSERT_EQ(msgs[i].Text, want[i].second) << i;
  }
}

}  // namespace
}  // namespace brevon::conversations
