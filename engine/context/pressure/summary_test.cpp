/*
 * Pins the output of the transcript, chunking, sizing, fallback and projection functions, chiefly
 * at the edges where a limit takes effect. The tests pass literal inputs and compare whole
 * results, except for one long-text check that looks for a fragment. They share no state, so their
 * order does not matter.
 */
#include "engine/context/pressure/summary.h"

#include <gtest/gtest.h>

namespace brevon::pressure {
namespace {

TEST(SplitChunks, Table) {
  struct Case {
    const char* name;
    std::string text;
    size_t max;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"fits", "abc", 3, {"abc"}},
      {"no newline", std::string(10, 'a') + std::string(10, 'b'), 10, {std::string(10, 'a'), std::string(10, 'b')}},
      {"ten over without newline", std::string(4106, 'x'), 4096, {std::string(4096, 'x'), std::string(10, 'x')}},
      {"newline in second half begins the next chunk", "abcdef\nghij", 8, {"abcdef", "\nghij"}},
      {"newline in first half is ignored", "ab\ncdefghij", 8, {"ab\ncdefg", "hij"}},
      {"empty", "", 8, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // The views are copied into strings so that the list compares directly with the wanted one.
    for (std::string_view s : SplitChunks(c.text, c.max)) got.emplace_back(s);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(FallbackSummary, WrapsShortTextAndCutsLongText) {
  EXPECT_EQ(FallbackSummary("hello", 4096), "<compacted-summary>\nhello\n</compacted-summary>");
  // The limit is 3 × 4096 = 12288, so 6144 bytes stay at each end. Three different letters show
  // that exactly the 7712 bytes between them are dropped.
  std::string text = std::string(6144, 'h') + std::string(7712, 'm') + std::string(6144, 't');
  ASSERT_EQ(text.size(), 20000u);
  EXPECT_EQ(FallbackSummary(text, 4096), "<compacted-summary>\n[earlier conversation summarized automatically]\n" +
                                             std::string(6144, 'h') + "\n[...]\n" + std::string(6144, 't') +
                                             "\n</compacted-summary>");
  // The limit is at least 512 bytes whatever the token limit.
  EXPECT_EQ(FallbackSummary(std::string(512, 'a'), 1),
            "<compacted-summary>\n" + std::string(512, 'a') + "\n</compacted-summary>");
  // One byte over the floor of 512 is enough to cut: two halves of 256 remain and a single byte
  // goes.
  std::string cut = FallbackSummary(std::string(513, 'a'), 1);
  EXPECT_NE(cut.find(std::string(256, 'a') + "\n[...]\n" + std::string(256, 'a') + "\n</"), std::string::npos);
}

TEST(SummaryChunkChars, Clamped) {
  EXPECT_EQ(SummaryChunkChars(200000, 32768), (200000u - 32768u) / 4);
  // 4000 / 4 is 1000, raised to the lower bound.
  EXPECT_EQ(SummaryChunkChars(8000, 4000), 4096u);
  EXPECT_EQ(SummaryChunkChars(100000, 200000), 25000u);  // no room: the window itself
  // 2000000 / 4 is 500000, lowered to the upper bound.
  EXPECT_EQ(SummaryChunkChars(2000000, 0), 200000u);
}

TEST(Project, ScalesOnlyUpward) {
  EXPECT_EQ(Project(0, 0, 40000), 40000);
  EXPECT_EQ(Project(30000, 20000, 40000), 60000);
  // The measurement was half its estimate, which would give 20000, so the estimate stands.
  EXPECT_EQ(Project(10000, 20000, 40000), 40000);
  EXPECT_EQ(Project(3, 2, 3), 5);  // 4.5 rounds away from zero
}

TEST(RenderTranscript, RolesBlocksAndBlankLines) {
  conversation::Message user;
  user.Role = "user";
  user.Content.push_back(conversation::Text("hi"));
  conversation::Message asst;
  asst.Role = "assistant";
  asst.Content.push_back(conversation::ToolCall("c1", "read", R"({"path":"a"})"));
  // The image must leave no trace in the expected text.
  asst.Content.push_back(conversation::Image("image/png", "d", "AAAA"));
  conversation::Message tool;
  tool.Role = "tool";
  tool.Content.push_back(conversation::ToolResult("c1", "body", false));
  EXPECT_EQ(RenderTranscript({user, asst, tool}),
            "user:\nhi\n\nassistant:\ntool_call read {\"path\":\"a\"}\n\ntool:\ntool_result:\nbody\n\n");
}

}  // namespace
}  // namespace brevon::pressure
