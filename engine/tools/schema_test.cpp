/*
 * Exercises CanonicalSchema from both sides. The first test compares the exact output for objects
 * written in different layouts; the second feeds it input that must be refused, first JSON that is
 * not an object and then text that does not parse. The two refusals carry different messages, so
 * each group has its own loop.
 */
#include "engine/tools/schema.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace brevon::tools {
namespace {

TEST(CanonicalSchema, SortsKeysCompactsAndEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Byte order puts "Z" (0x5A) before "_" (0x5F) before "a" (0x61), unlike a dictionary. Only
  // object keys move: "required" keeps "path" ahead of "content".
  const std::vector<Case> cases = {
      {R"({"b":1,"a":"<x>"})", R"({"a":"\u003cx\u003e","b":1})"},
      {"{\n  \"type\": \"object\",\n  \"properties\": {\n    \"path\": {\"type\": \"string\"},\n"
       "    \"content\": {\"description\": \"a & b\", \"type\": \"string\"}\n  },\n"
       "  \"required\": [\"path\", \"content\"]\n}",
       R"({"properties":{"content":{"description":"a \u0026 b","type":"string"},"path":{"type":"string"}},"required":["path","content"],"type":"object"})"},
      {"{\"s\":\"\xE2\x80\xA8\xE2\x80\xA9\"}", R"({"s":"\u2028\u2029"})"},
      {R"({"Z":1,"a":2,"_":3})", R"({"Z":1,"_":3,"a":2})"},
      {" {} ", "{}"},
  };
  for (const auto& c : cases) {
    auto got = CanonicalSchema(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CanonicalSchema, RefusesWhatIsNotAnObject) {
  for (std::string in : {"[]", "\"object\"", "null", "12"}) {
    auto got = CanonicalSchema(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().message(), "must be a JSON object describing the parameters") << in;
  }
  // The decoder's own message follows the prefix and stays the cause.
  for (std::string in : {"", "  ", "{", "{} {}", "type: object"}) {
    auto got = CanonicalSchema(in);
    ASSERT_FALSE(got.has_value()) << in;
    // Parsing the same input again supplies the expected message, so the decoder's wording is not
    // fixed here.
    const auto decoded = platform::json::Parse(in);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(got.error().message(), "not valid JSON: " + decoded.error().message()) << in;
    ASSERT_NE(got.error().cause(), nullptr);
    EXPECT_EQ(got.error().cause()->message(), decoded.error().message());
  }
}

}  // namespace
}  // namespace brevon::tools
