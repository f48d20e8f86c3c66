/*
 * Compares the JSON text of blocks and messages literally, together with the copying and lookup
 * behaviour of the types that carry them. Encoding goes from structs to text, decoding from text
 * to structs and back to text, and a round trip ties the two together, so a change in key order,
 * escaping or omitted fields shows up as a differing string. The tests share no state and can run
 * in any order.
 */
#include "engine/conversation/message.h"

#include <gtest/gtest.h>

#include "engine/conversation/event.h"
#include "engine/conversation/message_json.h"
#include "engine/conversation/payload.h"
#include "platform/json/json.h"

namespace brevon::conversation {
namespace {

namespace json = platform::json;

// A failed ToJson is reported here and gives an empty string, so the caller's comparison fails
// too. ASSERT would not compile, since it returns void.
std::string Encoded(const Block& b) {
  auto v = ToJson(b);
  EXPECT_TRUE(v.has_value()) << v.error().message();
  return v ? json::Encode(*v) : "";
}

TEST(Block, Builders) {
  // Empty arguments become an empty object, which is valid JSON, while given text is kept as it
  // stands, spaces included; compacting is left to encoding.
  EXPECT_EQ(ToolCall("c1", "read", "").Arguments, "{}");
  EXPECT_EQ(ToolCall("c1", "read", R"({ "path" : "a" })").Arguments, R"({ "path" : "a" })");
  Block img = Image("image/png", "ab12", "AAAA");
  EXPECT_EQ(img.Type, "image");
  EXPECT_EQ(img.Detail(), "");
  Block r = ToolResult("c1", "boom", true);
  EXPECT_EQ(r.Type, "tool_result");
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(Text("x").IsText());
  Block t = Text("x");
  t.Type = "Text";
  EXPECT_FALSE(t.IsText());
}

// The image fields live apart from the block: a copy must not share them,
// and fields that were touched but left empty are no different from none.
TEST(Block, ImageFieldsAreValues) {
  Block original = Image("image/png", "d1", "QUJD");
  Block copy = original;
  // If the two blocks shared their image fields, the original's empty detail would turn into
  // "high" here.
  copy.EditImage().Detail = "high";
  EXPECT_EQ(original.Detail(), "");
  EXPECT_NE(copy, original);
  Block assigned;
  assigned = copy;
  EXPECT_EQ(assigned, copy);
  EXPECT_EQ(assigned.Detail(), "high");
  Block moved = std::move(copy);
  EXPECT_EQ(moved.Data(), "QUJD");

  Block touched = Text("x");
  touched.EditImage();
  EXPECT_EQ(touched, Text("x"));
  EXPECT_EQ(Encoded(touched), R"({"type":"text","text":"x"})");
}

TEST(Message, Accessors) {
  Message m;
  m.Role = "assistant";
  EXPECT_FALSE(m.HasImage());
  EXPECT_TRUE(m.ToolCalls().empty());
  // Calls stand between other blocks, so ToolCalls must skip text and image and keep the order of
  // the content, "1" before "2".
  m.Content = {Text("a"), ToolCall("1", "read", ""), Image("image/png", "d", "AA"), ToolCall("2", "bash", "{}")};
  EXPECT_TRUE(m.HasImage());
  auto calls = m.ToolCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].CallID, "1");
  EXPECT_EQ(calls[1].Name, "bash");

  Event ev;
  EXPECT_FALSE(ev.Message().has_value());
  ev.Payload = m;
  ASSERT_TRUE(ev.Message().has_value());
  EXPECT_EQ(*ev.Message(), m);
}

TEST(BlockJson, Encoding) {
  Block image = Image("image/png", "d1", "QUJD");
  image.EditImage().Detail = "low";
  struct Case {
    std::string name;
    Block block;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty block keeps type", Block{}, R"({"type":""})"},
      {"text", Text("hi <b>"), R"({"type":"text","text":"hi \u003cb\u003e"})"},
      {"empty text omitted", Text(""), R"({"type":"text"})"},
      {"tool call embeds arguments as a value", ToolCall("c1", "read", R"({"path": "a.txt", "n": 2})"),
       R"({"type":"tool_call","callId":"c1","name":"read","arguments":{"path":"a.txt","n":2}})"},
      {"argument key order kept", ToolCall("", "x", R"({"z":1,"a":[true,null]})"),
       R"({"type":"tool_call","name":"x","arguments":{"z":1,"a":[true,null]}})"},
      {"tool result without error", ToolResult("c1", "ok", false),
       R"({"type":"tool_result","text":"ok","callId":"c1"})"},
      {"tool result with error", ToolResult("c1", "bad", true),
       R"({"type":"tool_result","text":"bad","callId":"c1","isError":true})"},
      {"image", image, R"({"type":"image","mimeType":"image/png","digest":"d1","data":"QUJD","detail":"low"})"},
      {"invalid UTF-8 in text",
       Text("a\xff"
            "b"),
       R"({"type":"text","text":"a\ufffdb"})"},
      {"invalid UTF-8 inside arguments", ToolCall("c", "n", "{\"p\":\"x\xc3\"}"),
       "{\"type\":\"tool_call\",\"callId\":\"c\",\"name\":\"n\",\"arguments\":{\"p\":\"x\xEF\xBF\xBD\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encoded(c.block), c.want);
  }
}

TEST(BlockJson, InvalidArgumentsFailWithoutThrowing) {
  Message m;
  m.Role = "assistant";
  m.Content.push_back(ToolCall("c1", "read", "{not json"));
  auto v = ToJson(m);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().message().starts_with("json: error calling MarshalJSON for type json.RawMessage: "))
      << v.error().message();
  EXPECT_FALSE(Payload(m).ToJson().has_value());
}

TEST(MessageJson, Encoding) {
  Message m;
  m.Role = "user";
  // A message without blocks still writes its content, as [] and not null; the empty source and
  // the unset steering are left out.
  EXPECT_EQ(*EncodeMessage(m), R"({"role":"user","content":[]})");
  m.Content.push_back(Text("steer"));
  m.Source = "user";
  m.Steering = true;
  EXPECT_EQ(*EncodeMessage(m),
            R"({"role":"user","content":[{"type":"text","text":"steer"}],"source":"user","steering":true})");
  m.Role = "us\xfe";
  EXPECT_EQ(*EncodeMessage(m),
            R"({"role":"us\ufffd","content":[{"type":"text","text":"steer"}],"source":"user","steering":true})");
}

TEST(MessageJson, RoundTrip) {
  Message m;
  m.Role = "assistant";
  m.Source = "tool:read";
  // These arguments are already compact, and the equality below depends on it: encoding compacts,
  // so arguments with spaces would come back as different bytes.
  m.Content = {Text("line1\nline2 \"q\" & <x>"), ToolCall("c9", "edit", R"({"b":"\u00e9","a":1})"),
               ToolResult("c9", "done", true), Image("image/jpeg", std::string(64, 'a'), "/9j/")};
  auto text = EncodeMessage(m);
  ASSERT_TRUE(text.has_value());
  auto back = ParseMessage(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Arguments come back as the bytes the text holds.
  EXPECT_EQ(*back, m);
  EXPECT_EQ(*EncodeMessage(*back), *text);
  // Decoded without the text, they are re-encoded: compact, in their own
  // key order.
  auto from_value = MessageFromJson(*platform::json::ParseOrdered(*text));
  EXPECT_EQ(from_value->Content[1].Arguments, R"({"b":"é","a":1})");
}

TEST(MessageJson, DecodingFollowsGoRules) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;  // the message re-encoded, or the error text
  };
  // Error texts name Go types such as session.Block and are compared literally, whatever the C++
  // names are. A null entry in the content list becomes an empty block, {"type":""}, and is not
  // dropped. Arguments given as a JSON string stay a string and are not unpacked into an object.
  const std::vector<Case> cases = {
      {"null content is empty", R"({"role":"user","content":null})", R"({"role":"user","content":[]})"},
      {"missing content is empty", R"({"role":"tool"})", R"({"role":"tool","content":[]})"},
      {"unknown keys ignored", R"({"role":"user","extra":{"a":1},"content":[{"type":"text","text":"t","zz":1}]})",
       R"({"role":"user","content":[{"type":"text","text":"t"}]})"},
      {"keys match regardless of case", R"({"ROLE":"user","Content":[{"Type":"text","TEXT":"t","CallID":"c"}]})",
       R"({"role":"user","content":[{"type":"text","text":"t","callId":"c"}]})"},
      {"exact key wins", R"({"Role":"x","role":"user","content":[]})", R"({"role":"user","content":[]})"},
      {"nulls are zero values",
       R"({"role":null,"content":[null,{"type":"text","isError":null,"arguments":null}],"steering":null})",
       R"({"role":"","content":[{"type":""},{"type":"text"}]})"},
      {"null message", "null", R"({"role":"","content":[]})"},
      {"wrong type for text", R"({"role":"user","content":[{"type":"text","text":5}]})",
       "json: cannot unmarshal number into Go struct field Block.text of type string"},
      {"wrong type for isError", R"({"content":[{"type":"tool_result","isError":"yes"}]})",
       "json: cannot unmarshal string into Go struct field Block.isError of type bool"},
      {"wrong type for content", R"({"role":"user","content":{"type":"text"}})",
       "json: cannot unmarshal object into Go struct field Message.content of type []session.Block"},
      {"wrong type for steering", R"({"steering":1})",
       "json: cannot unmarshal number into Go struct field Message.steering of type bool"},
      {"block not an object", R"({"content":["hi"]})",
       "json: cannot unmarshal string into Go value of type session.Block"},
      {"message not an object", R"([1])", "json: cannot unmarshal array into Go value of type session.Message"},
      {"string arguments kept as a value", R"({"content":[{"type":"tool_call","arguments":"{\"a\":1}"}]})",
       R"({"role":"","content":[{"type":"tool_call","arguments":"{\"a\":1}"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseMessage(c.input);
    // Both outcomes are compared with the same field, so an unexpected failure shows its error
    // text beside the wanted JSON. Failed inputs stop here, which means decoding from a plain
    // value is checked for successful ones alone.
    if (!m) {
      EXPECT_EQ(m.error().message(), c.want);
      continue;
    }
    EXPECT_EQ(*EncodeMessage(*m), c.want);
    // A plain (sorted) value decodes the same.
    auto plain = json::Parse(c.input);
    ASSERT_TRUE(plain.has_value());
    auto m2 = MessageFromJson(*plain);
    ASSERT_TRUE(m2.has_value());
    // Holds because no case has an arguments object: a plain value sorts keys, so {"z":1,"a":2}
    // would give other argument bytes than the text does.
    EXPECT_EQ(*m2, *m);
  }
}

TEST(Payload, Kinds) {
  Payload none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(json::Encode(*none.ToJson()), "null");
  EXPECT_TRUE(Payload::FromJson(nullptr).empty());

  // The keys are not in alphabetical order, so the text below shows that the record keeps the
  // order it was built in.
  json::Ordered rec = {{"start", 3}, {"end", 1}, {"summaryTokens", 2.5}};
  Payload p = Payload::FromJson(rec);
  EXPECT_FALSE(p.IsMessage());
  ASSERT_NE(p.json(), nullptr);
  EXPECT_EQ(json::Encode(*p.ToJson()), R"({"start":3,"end":1,"summaryTokens":2.5})");

  Message m;
  m.Role = "user";
  m.Content.push_back(Text("x"));
  Payload pm = m;
  ASSERT_TRUE(pm.IsMessage());
  EXPECT_EQ(pm.json(), nullptr);
  Payload copy = pm;
  // Both sides are pointers, so this compares addresses: an equal message in a second allocation
  // would fail.
  EXPECT_EQ(copy.message(), pm.message()) << "copies share one value";
  EXPECT_EQ(json::Encode(*pm.ToJson()), R"({"role":"user","content":[{"type":"text","text":"x"}]})");
}

TEST(Event, SurfaceEligibleTypes) {
  for (std::string_view t :
       {"system/message", "developer/message", "user/message", "assistant/message", "tool/result"}) {
    EXPECT_TRUE(IsSurfaceEligible(t)) << t;
  }
  // The match is exact and case-sensitive: "user/Message" is refused although "user/message" is
  // accepted.
  for (std::string_view t :
       {"compaction/replace", "usage/report", "reridav/activity", "reridav/activity-owner", "", "user/Message"}) {
    EXPECT_FALSE(IsSurfaceEligible(t)) << t;
  }
}

}  // namespace
}  // namespace brevon::conversation
