/*
 * Holds the quick reader of flat string objects to the same answers as the full JSON decoder,
 * since every judgement relies on the two being interchangeable. Each input is read both ways,
 * with one key and with three, and the results are compared, including whether reading failed.
 */
#include "engine/safety/audit/jsonargs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/safety/audit/test_support.h"

namespace brevon::audit {
namespace {

TEST(StringFields, AgreeWithTheDecoder) {
  // Where the shortcut gives up, both sides run the decoder and agree trivially, so the telling
  // rows are those it answers itself, such as COMMAND beside command, where the exact key must win
  // and give "b". The last row passes its length, 16 characters plus a NUL, because a plain
  // literal would end before the NUL.
  const std::vector<std::string> inputs = {
      R"({"command":"ls -la"})",
      R"(  { "command" : "ls" , "cwd":"src" }  )",
      "{\n\t\"command\":\r\n\"ls\"}\n",
      R"({})",
      R"({"other":"x"})",
      R"({"command":""})",
      R"({"command":"a\"b\\c\/d\n\t\r\b\f"})",
      R"({"command":"caf\u00e9 \ud83d\ude00"})",
      R"({"command":"\u0000"})",
      R"({"command":"a \u0026\u0026 b 2\u003e\u00261 \u003C\u20AC\uFFFF"})",
      R"({"command":"\u12"})",
      R"({"command":"\u12g4"})",
      R"({"command":"\udc00x"})",
      R"({"\u0063ommand":"escaped key"})",
      R"({"command":"\ud800"})",
      "{\"command\":\"caf\xC3\xA9\"}",
      "{\"command\":\"bad \xFF byte\"}",
      "{\"command\":\"tab\tinside\"}",
      "{\"command\":\"del\x7F\"}",
      R"({"command":"first","command":"second"})",
      R"({"Command":"upper"})",
      R"({"COMMAND":"a","command":"b"})",
      R"({"cOmmand":"a","Command":"b"})",
      R"({"command":null})",
      R"({"command":1})",
      R"({"command":["ls"]})",
      R"({"command":{"x":"y"}})",
      R"({"command":"ls","n":2,"ok":true})",
      R"({"command":"ls",})",
      R"({"command":"ls"} x)",
      R"({"command":"ls"}{})",
      R"({"command" "ls"})",
      R"({"command":"ls")",
      R"({"command":"ls\")",
      R"({"command":"ls\x"})",
      R"({command:"ls"})",
      R"(['command'])",
      "null",
      " null ",
      "[]",
      "\"ls\"",
      "",
      "   ",
      std::string("{\"command\":\"ls\"}\0", 17),
  };
  for (const std::string& raw : inputs) {
    EXPECT_EQ(stringFields(raw, {"command"}), parsedStringFields(raw, {"command"})) << raw;
    EXPECT_EQ(stringFields(raw, {"action", "command", "cwd"}), parsedStringFields(raw, {"action", "command", "cwd"}))
        << raw;
    // The single-field form must keep failure apart from an absent field, which is an empty
    // string.
    EXPECT_EQ(stringField(raw, "command"), [&]() -> std::optional<std::string> {
      auto d = parsedStringFields(raw, {"command"});
      if (!d) return std::nullopt;
      return (*d)[0];
    }()) << raw;
  }
}

}  // namespace
}  // namespace brevon::audit
