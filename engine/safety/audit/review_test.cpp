/*
 * Pins down which answers allow an action, which answer texts decode, and exactly what a reviewer
 * or the person is shown. The cases are built from small fixed transcripts and compared as whole
 * JSON strings, so a change in key order, redaction or omitted keys shows up as a failure. One
 * shared token runs through the command, reason, messages, questions and file content to prove
 * that redaction reaches each of them. The tables give every row a name, which is printed when its
 * expectation fails.
 */
#include "engine/safety/audit/review.h"

#include <gtest/gtest.h>

#include "engine/safety/audit/approval.h"
#include "engine/safety/audit/credentials.h"
#include "engine/safety/audit/review_testing.h"
#include "engine/safety/audit/test_support.h"
#include "platform/json/json.h"

namespace brevon::audit {
namespace {

using testing::Asked;
using testing::BashArgs;
using testing::FixedTranscript;
using testing::ObjectArgs;
using testing::Typed;

// 4 + 36 = 40 bytes that Redact replaces. Expected texts are built with Redact(kToken), so these
// tests do not depend on the wording of the replacement.
const std::string kToken = "ghp_" + std::string(36, 'A');

TEST(ReviewResult, Allows) {
  struct Case {
    const char* name;
    ReviewResult r;
    bool allows;
  };
  // Apart from the zero row, each refused row breaks a single condition and keeps the others
  // passing, so a failure points at one term of Allows. The 0.51 row sits exactly on the inclusive
  // lower bound.
  const Case cases[] = {
      {"zero", {}, false},
      {"lowest passing confidence", {"", "allow", 0.51, "medium", true}, true},
      {"full confidence high risk", {"", "allow", 1.0, "high", true}, true},
      {"low risk", {"", "allow", 0.9, "low", true}, true},
      {"confidence 0.5", {"", "allow", 0.5, "low", true}, false},
      {"confidence above 1", {"", "allow", 1.01, "low", true}, false},
      {"capital risk", {"", "allow", 0.9, "Low", true}, false},
      {"unknown risk", {"", "allow", 0.9, "none", true}, false},
      {"blank risk", {"", "allow", 0.9, "", true}, false},
      {"not authorized", {"", "allow", 0.9, "low", false}, false},
      {"ask", {"", "ask", 0.9, "low", true}, false},
      {"stop", {"", "stop", 0.9, "low", true}, false},
      {"capital decision", {"", "Allow", 0.9, "low", true}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.r.Allows(), c.allows) << c.name;
}

TEST(ReviewResult, DecodesOnlyOneJsonObject) {
  // Covers four tolerances at once: white space around the object, a capital letter in a key, an
  // unknown key, and keys in any letter case next to exact ones.
  auto ok = DecodeReviewResult(R"(  {"decision":"allow","Confidence":0.9,"risk":"low","authorized":true,"x":1} )");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (ReviewResult{"", "allow", 0.9, "low", true}));
  auto partial = DecodeReviewResult(R"({"decision":"ask"})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, (ReviewResult{"", "ask", 0, "", false}));
  // A whole number must be accepted for the floating-point field, since a model may well write 1
  // and not 1.0.
  auto integer_confidence = DecodeReviewResult(R"({"decision":"allow","confidence":1})");
  ASSERT_TRUE(integer_confidence);
  EXPECT_EQ(integer_confidence->Confidence, 1.0);

  // The first four have text outside a single object, the next two are valid JSON of another kind,
  // and the last two are objects with one value of the wrong type. The empty text is not JSON at
  // all.
  const char* rejected[] = {
      "```json\n{\"decision\":\"allow\"}\n```",
      "Here is my answer: {\"decision\":\"allow\"}",
      "{\"decision\":\"allow\"} and more",
      "{\"decision\":\"allow\"}{\"decision\":\"stop\"}",
      "[]",
      "\"allow\"",
      "",
      R"({"decision":"allow","confidence":"high"})",
      R"({"decision":"allow","authorized":"yes"})",
  };
  for (const char* text : rejected) EXPECT_FALSE(DecodeReviewResult(text)) << text;
}

TEST(ReviewCase, PersonsMessagesAndApprovalQuestions) {
  // Three turns have both role and source "user", one of them blank. The runner and compaction
  // turns share the role but not the source, so they must neither appear as messages nor raise the
  // counts.
  FixedTranscript t({
      {"system", "runner", "system prompt"},
      Typed("first request"),
      {"assistant", "", "working"},
      Typed("   "),
      {"user", "runner", "injected by the runner"},
      {"user", "compaction", "summary"},
      Asked("May I push with " + kToken + "?"),
      {"tool", "tool:bash", "output"},
      Typed("  yes, push it\n"),
      Asked("second question"),
  });
  // The spaces and the newline survive: trimming only decides whether a text is blank and does not
  // alter what is kept.
  EXPECT_EQ(HumanMessages(t), (std::vector<std::string>{"first request", "  yes, push it\n"}));
  // The first count is 2 although only one message was kept before that question, because the
  // blank turn counts as well.
  EXPECT_EQ(ApprovalRequests(t),
            (std::vector<ApprovalContext>{{"May I push with " + Redact(kToken) + "?", 2}, {"second question", 3}}));
  EXPECT_EQ(HumanMessages(FixedTranscript{}), std::vector<std::string>{});
}

TEST(ReviewCase, CommandCase) {
  FixedTranscript t({Typed("push with " + kToken), Asked("May I?"), Typed("yes")});
  CommandCase c = commandReviewFromArgs(
      ObjectArgs({{"command", "git push https://" + kToken + "@host/x"}, {"reason", "uses " + kToken}}), t, "/ws");
  ASSERT_TRUE(c.Sendable);
  const std::string redacted = Redact(kToken);
  // Comparing the complete string fixes the key order and shows the replacement in the command,
  // the reason and the message.
  EXPECT_EQ(c.Encoded, R"({"command":"git push https://)" + redacted + R"(@host/x","agent_reason":"uses )" + redacted +
                           R"(","workspace":"/ws","user_messages":["push with )" + redacted +
                           R"(","yes"],"approval_requests":[{"question":"May I?","after_user_message":1}]})");
  // Not redundant: if Redact returned the token unchanged, the comparison above would still hold,
  // and only this check would fail.
  EXPECT_EQ(c.Encoded.find(kToken), std::string::npos);

  // Without approval questions the key is left out.
  CommandCase plain = commandReviewFromArgs(BashArgs("ls"), FixedTranscript({Typed("list")}), "/ws");
  // The reason, unlike the approval questions, is written even when it is empty.
  EXPECT_EQ(plain.Encoded, R"({"command":"ls","agent_reason":"","workspace":"/ws","user_messages":["list"]})");

  struct Unsendable {
    const char* name;
    std::string args;
    std::vector<Turn> turns;
  };
  // In the oversized row the command alone fills the limit of 64000 bytes, so the keys and quotes
  // around it push the encoding over.
  const Unsendable unsendable[] = {
      {"no message of the person", BashArgs("ls"), {{"user", "runner", "do it"}}},
      {"only blank messages", BashArgs("ls"), {Typed(" "), Typed("\n\t")}},
      {"blank command", BashArgs("  "), {Typed("go")}},
      {"not an object", "[1]", {Typed("go")}},
      {"command not a string", R"({"command":5})", {Typed("go")}},
      {"oversized case", BashArgs(std::string(kMaxReviewCaseBytes, 'x')), {Typed("go")}},
  };
  for (const Unsendable& u : unsendable) {
    EXPECT_FALSE(commandReviewFromArgs(u.args, FixedTranscript(u.turns), "/ws").Sendable) << u.name;
  }
}

TEST(ReviewCase, FileCase) {
  FixedTranscript t({Typed("write the notes")});
  // An edit carries no content: it is reviewed as a write of nothing.
  auto edit =
      fileReviewFromArgs(ObjectArgs({{"path", "notes.md"}, {"old_string", "a"}, {"new_string", "b"}}), t, "/ws");
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->Encoded,
            R"({"tool":"write","path":"notes.md","workspace":"/ws","content_bytes":0,"content_preview":"",)"
            R"("user_messages":["write the notes"]})");

  // 40 + 1 + 5000 = 5041 bytes. The letters after the token are enough to fill the 4000-byte
  // preview however long the replacement is.
  const std::string content = kToken + "\n" + std::string(5000, 'z');
  auto write = fileReviewFromArgs(ObjectArgs({{"path", "/tmp/x.sh"}, {"content", content}}), t, "/ws");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->Case.ContentBytes, static_cast<int64_t>(content.size()));
  EXPECT_EQ(write->Case.ContentPreview.size(), kContentPreviewBytes);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(write->Case.ContentPreview.rfind(Redact(kToken), 0), 0u);
  EXPECT_EQ(write->Encoded.find(kToken), std::string::npos);

  // These four reach the different refusals in turn: blank path, undecodable arguments, no typed
  // message, oversized encoding. The last uses a long path because long content would be cut to
  // the preview size before encoding.
  EXPECT_FALSE(fileReviewFromArgs(ObjectArgs({{"path", " "}, {"content", "x"}}), t, "/ws"));
  EXPECT_FALSE(fileReviewFromArgs("not json", t, "/ws"));
  EXPECT_FALSE(fileReviewFromArgs(ObjectArgs({{"path", "a"}}), FixedTranscript{}, "/ws"));
  EXPECT_FALSE(fileReviewFromArgs(ObjectArgs({{"path", std::string(kMaxReviewCaseBytes, 'p')}}), t, "/ws"));
}

TEST(RequireApproval, Question) {
  const std::string head =
      "May I run this command? Please explicitly approve or decline this activity before I proceed.\n\n```sh\n";
  struct Case {
    const char* name;
    std::string args;
    std::string workspace;
    std::string question;
  };
  // Unreadable arguments still produce a question, with an empty command between the fences, so
  // the person is asked in that case too.
  const Case cases[] = {
      {"with workspace", BashArgs("rm -rf build"), "/ws", head + "rm -rf build\n```\n\nWorking folder: /ws"},
      {"without workspace", BashArgs("rm -rf build"), "", head + "rm -rf build\n```"},
      {"unreadable arguments", "{nope", "/ws", head + "\n```\n\nWorking folder: /ws"},
      {"credential", BashArgs("curl -H 'x: " + kToken + "'"), "", head + "curl -H 'x: " + Redact(kToken) + "'\n```"},
  };
  for (const Case& c : cases) {
    platform::Error err = RequireApproval(c.args, c.workspace);
    // The message is the same fixed text for every row; the question itself travels in the
    // ApprovalRequired value that As finds inside the error.
    EXPECT_EQ(err.message(), kApprovalRequiredText) << c.name;
    const ApprovalRequired* a = platform::As<ApprovalRequired>(err);
    // Must be an assertion that stops the test, because the pointer is dereferenced right after
    // it.
    ASSERT_NE(a, nullptr) << c.name;
    EXPECT_EQ(a->Question, c.question) << c.name;
  }
}

}  // namespace
}  // namespace brevon::audit
