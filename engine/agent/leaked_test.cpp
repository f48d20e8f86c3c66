#include "engine/agent/leaked.h"

#include <gtest/gtest.h>

namespace brevon::agent {
namespace {

TEST(LooksLikeLeakedToolCall, Table) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"<invoke name=\"read\">", true},
      {"Sure.\n<tool_call>{\"name\":\"bash\"}</tool_call>", true},
      {"<|tool_call|>", true},
      {"<｜tool▁calls▁begin｜>", false},  // the word after the bar is not one of the three
      {"｜function_call", true},
      {"| antml:invoke", false},  // a colon breaks the word run
      {"|antml invoke", true},
      {"< \n invoke", true},  // white space across lines
      {"I will invoke the read tool next.", false},
      {"<invoked>", false},  // no word boundary after the keyword
      {"", false},
      {"   \n", false},
      {"plain answer", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LooksLikeLeakedToolCall(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace brevon::agent
