/*
 * Checks the exact JSON text produced for chat messages and tool declarations. Most cases build a
 * transcript from conversation blocks, send it through Messages and ToJson with the Wire helper,
 * and compare the whole array, so key order and omitted keys count too. The remaining tests look
 * at the paired list directly and at how a tool's schema is embedded.
 */
#include "engine/model/wire/encode.h"

#include <gtest/gtest.h>

namespace brevon::wire {
namespace {

using conversation::Block;
using conversation::Message;

Message Msg(std::string role, std::vector<Block> blocks) {
  return Message{std::move(role), std::move(blocks), "", false};
}

// An empty detail leaves the "detail" key out of the wire form, and empty data makes the image
// vanish from it.
Block ImageBlock(std::string data, std::string detail = "") {
  Block b = conversation::Image("image/png", "d1g35t", std::move(data));
  b.EditImage().Detail = std::move(detail);
  return b;
}

// The wire form of the whole list, as one JSON array text.
std::string Wire(const Request& req) {
  std::string out = "[";
  for (const Outbound& m : Messages(req)) {
    auto j = ToJson(m);
    // The error is read only when the check fails, since the streamed message is not evaluated
    // otherwise.
    EXPECT_TRUE(j) << j.error().message();
    // The opening bracket is already one character, so only a longer text means an element came
    // before.
    if (out.size() > 1) out += ",";
    // The "?" keeps a failed message visible in the compared text instead of silently shortening
    // the list.
    out += j ? platform::json::Encode(*j) : "?";
  }
  return out + "]";
}

// Each row covers one choice made while encoding or pairing. An empty system text adds no message,
// so most rows show the transcript alone.
TEST(WireMessages, EncodesEachKindOfMessage) {
  struct Case {
    const char* name;
    std::string system;
    std::vector<Message> messages;
    std::string want;
  };
  // Call and result share the id "c1", so a row makes an orphan by leaving one of them out. The
  // escaped quotes in the expected arguments come from sending this JSON as a string.
  const Block call = conversation::ToolCall("c1", "read", R"({"path":"a"})");
  const Block result = conversation::ToolResult("c1", "file text", false);
  // Two rows need a closer look. With results "c0" and then "c1" in one message, the later one
  // wins, so the id matches the call and both stay; had "c0" won, pairing would have removed both
  // messages. With call and result in one message, the inner result is lost, and the call stays
  // only because a separate tool message answers "c1"; without that message just the text "x"
  // would go out.
  const std::vector<Case> cases = {
      {"empty system gives no system message",
       "",
       {Msg("user", {conversation::Text("hi")})},
       R"([{"role":"user","content":"hi"}])"},
      {"system first as a string",
       "be brief",
       {Msg("user", {conversation::Text("hi")})},
       R"([{"role":"system","content":"be brief"},{"role":"user","content":"hi"}])"},
      {"two text blocks as a list of blocks",
       "",
       {Msg("user", {conversation::Text("a"), conversation::Text("b")})},
       R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])"},
      {"text and image as parts",
       "",
       {Msg("user", {conversation::Text("see"), ImageBlock("QUJD", "high")})},
       R"([{"role":"user","content":[{"type":"text","text":"see"},{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD","detail":"high"}}]}])"},
      {"empty text part keeps no text key; image without data gives nothing",
       "",
       {Msg("user", {conversation::Text(""), ImageBlock(""), ImageBlock("QQ==")})},
       R"([{"role":"user","content":[{"type":"text"},{"type":"image_url","image_url":{"url":"data:image/png;base64,QQ=="}}]}])"},
      {"answered call with text",
       "",
       {Msg("assistant", {conversation::Text("looking"), call}), Msg("tool", {result})},
       R"([{"role":"assistant","content":"looking","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]},{"role":"tool","content":"file text","tool_call_id":"c1"}])"},
      {"unanswered call keeps its text only",
       "",
       {Msg("assistant", {conversation::Text("looking"), call})},
       R"([{"role":"assistant","content":"looking"}])"},
      {"only unanswered calls: message dropped",
       "",
       {Msg("user", {conversation::Text("go")}), Msg("assistant", {call})},
       R"([{"role":"user","content":"go"}])"},
      {"result without its call dropped", "", {Msg("tool", {conversation::ToolResult("zz", "orphan", false)})}, "[]"},
      {"error result sent like any other",
       "",
       {Msg("assistant", {call}), Msg("tool", {conversation::ToolResult("c1", "boom", true)})},
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]},{"role":"tool","content":"boom","tool_call_id":"c1"}])"},
      {"result with image",
       "",
       {Msg("assistant", {call}), Msg("tool", {conversation::ToolResult("c1", "shot", false), ImageBlock("QQ==")})},
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]},{"role":"tool","content":[{"type":"text","text":"shot"},{"type":"image_url","image_url":{"url":"data:image/png;base64,QQ=="}}],"tool_call_id":"c1"}])"},
      {"result with image and empty text",
       "",
       {Msg("assistant", {call}), Msg("tool", {conversation::ToolResult("c1", "", false), ImageBlock("QQ==")})},
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]},{"role":"tool","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,QQ=="}}],"tool_call_id":"c1"}])"},
      {"later result of a message replaces an earlier one; its role becomes tool",
       "",
       {Msg("assistant", {call}),
        Msg("user", {conversation::Text("ignored"), conversation::ToolResult("c0", "old", false), result})},
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]},{"role":"tool","content":"file text","tool_call_id":"c1"}])"},
      {"call and result in one message: sent as a call message, result lost",
       "",
       {Msg("assistant", {conversation::Text("x"), call, result}), Msg("tool", {result})},
       R"([{"role":"assistant","content":"x","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]},{"role":"tool","content":"file text","tool_call_id":"c1"}])"},
      {"texts of a call message joined by line feeds",
       "",
       {Msg("assistant", {conversation::Text("a"), call, conversation::Text("b")}), Msg("tool", {result})},
       R"([{"role":"assistant","content":"a\nb","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]},{"role":"tool","content":"file text","tool_call_id":"c1"}])"},
      {"pairing by id only; a tool message without an id is kept",
       "",
       {Msg("tool", {conversation::ToolResult("", "no id", false)})},
       R"([{"role":"tool","content":"no id"}])"},
  };
  // A fresh request per row keeps the system text and messages of one case out of the next.
  for (const Case& tc : cases) {
    Request req;
    req.System = tc.system;
    req.Messages = tc.messages;
    EXPECT_EQ(Wire(req), tc.want) << tc.name;
  }
}

// Pairing works per call, not per message: one unanswered call must not take its answered
// neighbour with it.
TEST(WireMessages, PartiallyAnsweredCallsKeepTheAnsweredOnes) {
  Request req;
  // Only "b" has a result. The assistant message has no text, so it survives because that one call
  // is kept.
  req.Messages = {
      Msg("assistant", {conversation::ToolCall("a", "read", "{}"), conversation::ToolCall("b", "glob", "{}")}),
      Msg("tool", {conversation::ToolResult("b", "ok", false)})};
  auto list = Messages(req);
  // Asserted before indexing, because a wrongly dropped message or call would make the accesses
  // below run past the end.
  ASSERT_EQ(list.size(), 2u);
  ASSERT_EQ(list[0].ToolCalls.size(), 1u);
  EXPECT_EQ(list[0].ToolCalls[0].ID, "b");
}

TEST(WireTools, DeclarationsEmbedTheSchema) {
  // The schema lists "type" before "properties", which is not alphabetical, so the expected text
  // also shows that parsing keeps the key order. The fourth field, true here, does not appear in
  // the declaration.
  std::vector<ToolSchema> tools = {
      {"read", "Reads a file.", R"({"type":"object","properties":{"path":{"type":"string"}}})", true}};
  auto decl = ToolDeclarations(tools);
  ASSERT_EQ(decl.size(), 1u);
  auto j = ToJson(decl[0]);
  ASSERT_TRUE(j);
  EXPECT_EQ(
      platform::json::Encode(*j),
      R"({"type":"function","function":{"name":"read","description":"Reads a file.","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}})");
  // No tools give an empty list, not an error.
  EXPECT_TRUE(ToolDeclarations({}).empty());

  // Built by hand with parameters that do not parse. The declaration itself can hold any text; the
  // failure comes from ToJson, which must return an error rather than send the schema on as a
  // string.
  OutboundTool bad{"function", {"x", "", "{not json"}};
  EXPECT_FALSE(ToJson(bad));
}

}  // namespace
}  // namespace brevon::wire
