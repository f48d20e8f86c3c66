// The quick line reader must never change what a line reads as: every line
// it accepts must decode to exactly what the document reader gives, and
// every line the document reader refuses must be refused by it too.
#include "engine/history/common_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/conversation/message_json.h"
#include "engine/history/records.h"

namespace brevon::history::detail {
namespace {

// What the document reader makes of a line: nothing when it is not a
// record; otherwise the record's type, surface and message (or its error).
struct Slow {
  bool record = false;
  std::string type;
  std::optional<conversation::SurfaceOp> surface;
  // Set only when the payload decodes and holds a message. A payload that fails to decode, or that
  // decodes to something without a message, leaves this false and `message` at its default.
  bool payload_ok = false;
  conversation::Message message;
};

// Runs the two ordinary steps in order, DecodeRecordLine and then DecodePayload, and stops at the
// first that fails. The fields after that point keep their defaults, so `record` and `payload_ok`
// have to be looked at before the rest means anything.
Slow ReadSlowly(std::string_view line) {
  Slow s;
  auto rec = DecodeRecordLine(line);
  if (!rec) return s;
  s.record = true;
  s.type = rec->type;
  s.surface = rec->surface;
  auto payload = DecodePayload(rec->type, rec->payload, line);
  // Decoding can succeed without yielding a message, so the pointer is tested before it is
  // dereferenced.
  if (payload && payload->message() != nullptr) {
    s.payload_ok = true;
    s.message = *payload->message();
  }
  return s;
}

// Checks one line both ways; gives whether the quick reader took it.
bool Agrees(const std::string& line) {
  CommonLine quick;
  const bool took = DecodeCommonLine(line, quick);
  const Slow slow = ReadSlowly(line);
  // Giving up is allowed for any line, so a refusal is returned without a comparison. Callers that
  // need the line taken must expect true themselves. The slow read has already run by now, so
  // damaged lines pass through both readers.
  if (!took) return false;
  EXPECT_TRUE(slow.record) << "quick reader took a line the document reader refuses: " << line;
  EXPECT_TRUE(slow.payload_ok) << line;
  EXPECT_EQ(quick.type, slow.type) << line;
  EXPECT_TRUE(slow.surface.has_value()) << line;
  // EXPECT_TRUE records a failure but carries on, so the optional needs this guard before it is
  // read.
  if (slow.surface) {
    EXPECT_EQ(quick.surface.Kind, slow.surface->Kind) << line;
    EXPECT_EQ(quick.surface.Start, slow.surface->Start) << line;
    EXPECT_EQ(quick.surface.End, slow.surface->End) << line;
  }
  EXPECT_EQ(quick.message, slow.message) << line;
  // Checking only must accept the same lines.
  CommonLine checked;
  EXPECT_TRUE(DecodeCommonLine(line, checked, false)) << line;
  // In checking mode a message is still built for "user/message" alone; for other types the
  // decoder passes null down and the message stays as it was reset.
  EXPECT_TRUE(checked.message.Content.empty() || checked.type == conversation::kUserMessage) << line;
  return true;
}

// Joins the pieces as they are, with no escaping or checking, so a test can pass a broken payload
// or tail and have it reach the readers unchanged. `tail` comes without its leading comma. With
// payload {} and the default tail the line ends in
// "payload":{},"surface":{"Kind":1,"Start":3,"End":3}}.
std::string Line(std::string_view type, std::string_view payload,
                 std::string_view tail = R"("surface":{"Kind":1,"Start":3,"End":3})") {
  return std::string(R"({"seq":3,"type":")") + std::string(type) + R"(","time":1700000000000,"payload":)" +
         std::string(payload) + "," + std::string(tail) + "}";
}

// Payloads come from the real EncodeMessage, so a change in the writer's key order or spacing that
// the quick reader cannot follow fails here instead of only making loads slower. Four messages
// with three tails each give twelve lines.
TEST(CommonLine, WrittenLinesAreTakenAndReadAlike) {
  // The text holds UTF-8 sequences of two, three and four bytes, one for each length the decoder
  // handles. The arguments nest four containers, well under the limit of 16, and -2.5e3 passes
  // through the fraction and exponent steps of the number check.
  conversation::Message call{
      "assistant",
      {conversation::Text("Reading <it> & \"quoting\"\n\ttabs \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"),
       conversation::ToolCall("c1", "read", R"({"path":"a b.cc","n":[1,-2.5e3,true,null,{"x":{}}],"s":"\u00e9"})")},
      "runner",
      true};
  // JSON requires \x01 and \x1f to be escaped, while \x7f may stand as it is, since only bytes
  // below 0x20 count as control characters.
  conversation::Message result{
      "tool", {conversation::ToolResult("c1", std::string(100, 'x') + "\x01\x1f\x7f end", true)}, "tool:read", false};
  conversation::Message image{"user", {conversation::Image("image/png", "abc", "QUJD")}, "", false};
  // A message without blocks must still be written in a shape the quick reader takes; null content
  // would be refused.
  conversation::Message empty{"user", {}, "", false};
  for (const auto& [type, m] :
       std::vector<std::pair<std::string_view, conversation::Message>>{{conversation::kAssistantMessage, call},
                                                                       {conversation::kToolResult, result},
                                                                       {conversation::kUserMessage, image},
                                                                       {conversation::kSystemMessage, empty}}) {
    auto payload = conversation::EncodeMessage(m);
    ASSERT_TRUE(payload.has_value());
    // The tails also cover -0, which reads as 0, and a source list that is filled, empty or
    // absent. The quick reader checks the sources but does not keep them.
    for (std::string_view tail :
         {R"("surface":{"Kind":1,"Start":3,"End":3})", R"("surface":{"Kind":2,"Start":-0,"End":12},"sources":[1,2])",
          R"("surface":{"Kind":0,"Start":0,"End":0},"sources":[])"}) {
      EXPECT_TRUE(Agrees(Line(type, *payload, tail))) << Line(type, *payload, tail);
    }
  }
}

TEST(CommonLine, EscapesDecodeAsTheDocumentReaderDecodesThem) {
  EXPECT_TRUE(Agrees(
      Line("user/message",
           R"({"role":"user","content":[{"type":"text","text":"\"\\\/\b\f\n\r\t\u0000\u0041\u00e9\u20ac\uFFFF"}]})")));
  // Keys in another order, and an empty object, are still plain lines.
  EXPECT_TRUE(Agrees(Line("user/message", R"({"content":[{"text":"t","type":"text"}],"role":"user"})")));
  // Nothing is required inside a payload or a block: {} leaves the default values, and the
  // document reader must arrive at the same ones.
  EXPECT_TRUE(Agrees(Line("user/message", R"({})")));
  EXPECT_TRUE(Agrees(Line("tool/result", R"({"role":"tool","content":[{}]})")));
}

TEST(CommonLine, EverythingElseIsLeftToTheDocumentReader) {
  // Valid by itself, so a line built around it is refused for what surrounds it.
  const std::string ok = R"({"role":"user","content":[{"type":"text","text":"hi"}]})";
  // Several entries sit just past a bound: Kind 256 is above 255, 1e400 has three exponent digits
  // where two are allowed, and 40 brackets exceed 16 levels. The overlong Start may wrap while its
  // digits are summed, but the digit count is checked before the sum is used.
  const std::vector<std::string> lines{
      // Not the writer's shape, though some are valid records.
      R"({"seq":1,"type":"usage/report","time":5,"payload":{"promptTokens":1}})",
      R"({"seq":1, "type":"user/message","time":5,"payload":)" + ok + R"(,"surface":{"Kind":1,"Start":1,"End":1}})",
      R"({"type":"user/message","seq":1,"time":5,"payload":)" + ok + R"(,"surface":{"Kind":1,"Start":1,"End":1}})",
      R"({"seq":1,"type":"user/message","time":5,"payload":null,"surface":{"Kind":1,"Start":1,"End":1}})",
      R"({"seq":1,"type":"user/message","time":5,"payload":)" + ok + R"(})",
      R"({"seq":1,"type":"user/message","time":5,"payload":)" + ok +
          R"(,"surface":{"Kind":1,"Start":1,"End":1},"extra":1})",
      Line("user/message", R"({"role":"user","Role":"x","content":[]})"),
      Line("user/message", R"({"role":"user","role":"x","content":[]})"),
      Line("user/message", R"({"role":"user","content":[{"type":"text","type":"x"}]})"),
      Line("user/message", R"({"role":"user","content":[null]})"),
      Line("user/message", R"({"role":"user","content":null})"),
      Line("user/message", R"({"role":null,"content":[]})"),
      Line("assistant/message", R"({"role":"assistant","content":[{"type":"tool_call","arguments":null}]})"),
      Line("assistant/message", R"({"role":"assistant","content":[{"type":"tool_call","arguments":{"a": 1}}]})"),
      Line("assistant/message", R"({"role":"assistant","content":[{"type":"tool_call","arguments":[1e400]}]})"),
      Line("assistant/message", R"({"role":"assistant","content":[{"type":"tool_call","arguments":[01]}]})"),
      Line("assistant/message", R"({"role":"assistant","content":[{"type":"tool_call","arguments":)" +
                                    std::string(40, '[') + std::string(40, ']') + "}]}"),
      // Surrogate escapes, paired or not.
      Line("user/message", R"({"role":"user","content":[{"type":"text","text":"\ud83d\ude00"}]})"),
      Line("user/message", R"({"role":"user","content":[{"type":"text","text":"\ud83d"}]})"),
      // Numbers outside plain integers.
      Line("user/message", ok, R"("surface":{"Kind":1.0,"Start":1,"End":1})"),
      Line("user/message", ok, R"("surface":{"Kind":256,"Start":1,"End":1})"),
      Line("user/message", ok, R"("surface":{"Kind":1,"Start":99999999999999999999,"End":1})"),
      Line("user/message", ok, R"("surface":{"Kind":1,"Start":01,"End":1})"),
      // Damage: invalid UTF-8 of every kind, control characters, bad escapes.
      Line("user/message", "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"a\xff\"}]}"),
      Line("user/message", "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"\xc0\xaf\"}]}"),
      Line("user/message", "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"\xed\xa0\x80\"}]}"),
      Line("user/message", "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"\xf4\x90\x80\x80\"}]}"),
      Line("user/message", "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"\xe2\x82\"}]}"),
      Line("user/message", "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"tab\there\"}]}"),
      Line("user/message", R"({"role":"user","content":[{"type":"text","text":"\x41"}]})"),
      Line("user/message", R"({"role":"user","content":[{"type":"text","text":"\u12G4"}]})"),
      Line("assistant/message",
           "{\"role\":\"assistant\",\"content\":[{\"type\":\"tool_call\",\"arguments\":\"\xff\"}]}"),
      Line("user/message", R"({"role":"user","content":[{"type":"text","isError":1}]})"),
      Line("user/message", R"({"role":"user","content":[{"type":7}]})"),
  };
  for (const std::string& line : lines) {
    CommonLine quick;
    EXPECT_FALSE(DecodeCommonLine(line, quick)) << line;
  }
}

TEST(CommonLine, EveryCutOfALineIsRefused) {
  auto payload = conversation::EncodeMessage(
      {"assistant",
       {conversation::Text("caf\xc3\xa9 \"q\""), conversation::ToolCall("c", "x", R"({"a":[1,2.5],"b":"\u00e9"})")},
       "",
       false});
  ASSERT_TRUE(payload.has_value());
  const std::string line =
      Line("assistant/message", *payload, R"("surface":{"Kind":1,"Start":3,"End":3},"sources":[1])");
  // Without this, a reader that refused everything would pass the loop below.
  ASSERT_TRUE(Agrees(line));
  // Starts at the empty line and stops one byte short of the whole, which is the only length that
  // may be accepted.
  for (size_t n = 0; n < line.size(); ++n) {
    CommonLine quick;
    EXPECT_FALSE(DecodeCommonLine(line.substr(0, n), quick)) << line.substr(0, n);
    // A changed byte anywhere: taken only if it still reads alike.
    for (char c : {'"', '\\', '}', ']', ',', '\xff', '\x01', ' '}) {
      // Copied afresh each time, so exactly one position is overwritten and the length stays the
      // same. Either answer is fine: a space over a letter of the text still reads, a quote there
      // usually does not. The expectations inside Agrees do the checking.
      std::string changed = line;
      changed[n] = c;
      (void)Agrees(changed);
    }
  }
}

}  // namespace
}  // namespace brevon::history::detail
