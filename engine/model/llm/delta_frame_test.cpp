#include "engine/model/llm/delta_frame.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/model/llm/service_error.h"

namespace brevon::llm::detail {
namespace {

// The increments of a frame, as one comparable line.
std::string Describe(const ChatIn& frame) {
  std::string out;
  for (const ChoiceIn& c : frame.choices) {
    out += "[content=" + c.delta_content + "|reasoning=" + c.delta_reasoning + "|rc=" + c.delta_reasoning_content +
           "|finish=" + c.finish_reason;
    for (const ToolCallIn& t : c.delta_tool_calls) {
      out += "|call " + std::to_string(t.index) + "," + t.id + "," + t.name + "," + t.arguments;
    }
    out += "]";
  }
  return out;
}

// What the general decoder makes of a frame, in the terms the stream uses:
// nullopt when the frame is not a plain increment it would take in.
std::optional<std::string> General(std::string_view payload) {
  auto doc = platform::json::Parse(payload);
  if (!doc) return std::nullopt;
  if (EventErrorOf(*doc)) return std::nullopt;
  ChatIn frame;
  if (!DecodeChat(*doc, frame)) return std::nullopt;
  if (frame.usage != nullptr || frame.error != nullptr) return std::nullopt;
  for (const ChoiceIn& c : frame.choices) {
    if (c.message != nullptr) return std::nullopt;
  }
  return Describe(frame);
}

// One frame for every call, as a stream reuses one: nothing an earlier
// frame, taken or refused, left in it may show through.
std::optional<std::string> Fast(std::string_view payload) {
  static ChatIn frame;
  if (!ReadDeltaFrame(payload, frame)) return std::nullopt;
  return Describe(frame);
}

// Frames as gateways send them; the reader must take each and agree with
// the general decoder.
const char* const kTaken[] = {
    R"({"choices":[{"index":0,"delta":{"content":"hi"}}]})",
    R"({"id":"c1","object":"chat.completion.chunk","created":1700000000,"model":"m","system_fingerprint":null,)"
    R"("choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"},"logprobs":null,"finish_reason":null}]})",
    R"({"choices":[{"index":0,"delta":{"content":null,"reasoning":"think"}}]})",
    R"({"choices":[{"index":0,"delta":{"reasoning_content":"more"}}]})",
    R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
    R"({"choices":[]})",
    R"({})",
    R"({"choices":null})",
    R"({"choices":[{"delta":null}]})",
    R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"c1","type":"function","function":{"name":"read","arguments":"{\"p\""}}]}}]})",
    R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":":1}"}}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":-2,"id":null,"function":null}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":null}}]})",
    R"( { "choices" : [ { "delta" : { "content" : "spaced" } } ] } )",
    R"({"choices":[{"delta":{"content":"esc \" \\ \/ \b \f \n \r \t \u00e9 \u20ac \ud83d\ude00 \u0000"}}]})",
    "{\"choices\":[{\"delta\":{\"content\":\"raw \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"}}]}",
    R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"},"finish_reason":"length"}]})",
    R"({"x":[1,-2.5,0,true,false,null,{"y":"\u00e9"},[]],"choices":[{"delta":{"content":"skip"}}]})",
    R"({"Unknown":1,"CHOICEZ":2,"choices":[{"delta":{"content":"case of unknown keys"}}]})",
};

// Frames the reader leaves to the general decoder (whatever that makes of
// them).
const char* const kRefused[] = {
    R"({"choices":[],"usage":{"prompt_tokens":3}})",
    R"({"error":{"code":"rate_limit"}})",
    R"({"error":null,"choices":[]})",
    R"({"choices":[{"index":0,"message":{"role":"assistant","content":"whole"}}]})",
    R"({"Choices":[{"delta":{"content":"other case"}}]})",
    R"({"choices":[{"Delta":{"content":"x"}}]})",
    R"({"choices":[{"delta":{"Content":"x"}}]})",
    R"({"choices":[{"delta":{"content":"x","content":"y"}}]})",
    R"({"choices":[{"delta":{"cont\u0065nt":"escaped key"}}]})",
    R"({"choices":[{"delta":{"content":"lone \ud800"}}]})",
    R"({"choices":[{"delta":{"content":"lone \udc00"}}]})",
    "{\"choices\":[{\"delta\":{\"content\":\"bad \xc3\"}}]}",
    "{\"choices\":[{\"delta\":{\"content\":\"overlong \xc0\xaf\"}}]}",
    "{\"choices\":[{\"delta\":{\"content\":\"surrogate \xed\xa0\x80\"}}]}",
    "{\"choices\":[{\"delta\":{\"content\":\"ctl \x01\"}}]}",
    R"({"choices":[{"delta":{"content":5}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":1.0}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":9223372036854775808}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":-0}]}}]})",
    R"({"choices":[null]})",
    R"({"x":1e5,"choices":[]})",
    R"({"choices":[]} trailing)",
    R"({"choices":[]})"
    "\x0b",
    R"(null)",
    R"([])",
    R"({"choices":[{"delta":{"content":"x"}}])",
    R"({"choices":[{"delta":{"content":"x"}},]})",
};

TEST(DeltaFrame, TakesEverydayFramesAndAgreesWithTheGeneralDecoder) {
  for (const char* f : kTaken) {
    auto fast = Fast(f);
    ASSERT_TRUE(fast.has_value()) << f;
    EXPECT_EQ(fast, General(f)) << f;
  }
  EXPECT_EQ(Fast(R"({"choices":[{"delta":{"content":"\u00e9\ud83d\ude00"}}]})"),
            "[content=\xc3\xa9\xf0\x9f\x98\x80|reasoning=|rc=|finish=]");
}

TEST(DeltaFrame, LeavesEveryOtherShapeToTheGeneralDecoder) {
  for (const char* f : kRefused) EXPECT_FALSE(Fast(f).has_value()) << f;
}

// Mutated frames: whenever the reader takes one, the general decoder reads
// the same.
TEST(DeltaFrame, MutatedFramesNeverDisagree) {
  std::mt19937 rng(12345);
  const std::string alphabet = "{}[]\":,\\ u0123456789abcdefnlrtsx-.eE\xc3\xa9\x80";
  int taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string f = kTaken[rng() % std::size(kTaken)];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !f.empty(); ++e) {
      const size_t at = rng() % f.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: f[at] = c; break;
        case 1: f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: f.erase(at, 1);
      }
    }
    auto fast = Fast(f);
    // A reader that has just read the frame unmutated: where the mutation
    // fell in its text, it may take the frame without reading it again.
    static DeltaFrameReader reader;
    (void)reader.Read(kTaken[rng() % std::size(kTaken)]);  // taken or not, only the next frame is checked
    const bool took = reader.Read(f);
    ASSERT_EQ(took ? std::optional(Describe(reader.frame())) : std::nullopt, fast) << f;
    if (!fast) continue;
    ++taken;
    ASSERT_EQ(fast, General(f)) << f;
  }
  EXPECT_GT(taken, 1000);
}

// Frames that repeat the one before around new text: the reader takes them
// exactly as it takes a frame it reads afresh, whatever the new text holds.
TEST(DeltaFrame, ReaderTakesRepeatedFramesAsReadAfresh) {
  const std::pair<std::string, std::string> shapes[] = {
      {R"({"choices":[{"index":0,"delta":{"content":")", R"("}}]})"},
      {R"({"id":"c1","choices":[{"delta":{"role":"assistant","reasoning":")", R"("},"finish_reason":null}]})"},
      {R"({"choices":[{"delta":{"reasoning":"r\n","content":")", R"("},"finish_reason":"stop"}]})"},
      {R"({"choices":[{"delta":{"content":")", R"(","reasoning_content":"rc"}}]})"},
  };
  const std::string texts[] = {
      "plain",
      "",
      "caf\\u00e9 \\n",
      "\\\\",
      "raw \xc3\xa9 \xf0\x9f\x98\x80",
      "quote \" inside",
      R"(x","content":"twice)",
      R"(x"}}]})",
      "ctl \x01",
      "bad \xff",
      "cut \xe2\x82",
      "last",
  };

  for (const auto& [before, after] : shapes) {
    DeltaFrameReader reader;
    for (const std::string& text : texts) {
      const std::string frame = before + text + after;
      SCOPED_TRACE(frame);
      const bool took = reader.Read(frame);
      EXPECT_EQ(took ? std::optional(Describe(reader.frame())) : std::nullopt, Fast(frame));
    }
  }
}

}  // namespace
}  // namespace brevon::llm::detail
