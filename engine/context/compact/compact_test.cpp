/*
 * Checks policy validation, token estimates, the choice of the range and the events a compaction
 * leaves in a real log. A summarizer with a preset answer stands in for the model, so each
 * estimate can be worked out by hand. Message texts are sized in multiples of four bytes, which
 * makes a message cost 4 tokens plus its size. The Compact tests share a fixture whose event
 * numbers are known in advance, and they compare surfaces and sources against those numbers.
 */
#include "engine/context/compact/compact.h"

#include <gtest/gtest.h>

#include <string>

namespace brevon::compact {
namespace {

using conversation::Message;

Message Msg(std::string role, std::string text) {
  Message m;
  m.Role = std::move(role);
  m.Content.push_back(conversation::Text(std::move(text)));
  return m;
}

// Appends a message with an append operation and gives its event number.
conversation::Seq Add(conversation::Log& log, std::string_view type, Message m) {
  auto e = log.Append(type, std::move(m), conversation::AppendOp());
  EXPECT_TRUE(e.has_value());
  // The check above is not fatal, so a failed append still needs a value to return; -1 matches no
  // number the tests expect.
  return e ? e->Seq : -1;
}

// Text of n×4 bytes: estimate 4 + n per message.
std::string Tokens(int n) { return std::string(static_cast<size_t>(n) * 4, 'x'); }

// Returns its preset text whatever it is given, and keeps the last messages and token limit it
// received so that a test can inspect what Compact passed on.
class FixedSummarizer : public Summarizer {
 public:
  explicit FixedSummarizer(std::string text) : text_(std::move(text)) {}
  platform::Result<std::string> Summarize(const platform::Context&, const std::vector<Message>& messages,
                                          int64_t max_tokens) override {
    seen = messages;
    seen_max = max_tokens;
    return text_;
  }
  std::vector<Message> seen;
  int64_t seen_max = 0;

 private:
  std::string text_;
};

Policy Window(int64_t window, int64_t reserve, int64_t retain_tokens) {
  Policy p;
  p.ContextWindow = window;
  p.OutputReserve = reserve;
  p.RetainTokens = retain_tokens;
  // Left unset, the headroom would be filled with 65536, as DefaultsAndDerivedValues shows, and
  // would dominate the smaller windows used here.
  p.HeadroomTokens = 1;
  return p;
}

TEST(Policy, ValidationTexts) {
  struct Case {
    const char* name;
    Policy p;
    const char* want;
  };
  Policy ratio = Window(100000, 1000, 10);
  ratio.ThresholdRatio = 1.5;
  Policy negative_retain = Window(100000, 1000, -1);
  // The boundary case: 100000 - 99999 - 1 leaves exactly 0 tokens, which is already refused.
  Policy no_room = Window(100000, 99999, 0);
  // The trigger here is 0.8 of the window, 80000, because that is lower than the 98999 left after
  // reserve and headroom. A retention of 90000 lies above it.
  Policy retain_too_big = Window(100000, 1000, 90000);
  Policy prune = Window(100000, 1000, 10);
  // Head and tail add up to 9000, above the threshold of 8192 that this policy leaves at its
  // default.
  prune.PruneHeadBytes = 6000;
  prune.PruneTailBytes = 3000;
  const Case cases[] = {
      {"window", Window(0, 0, 0), "compact: ContextWindow must be positive"},
      {"ratio", ratio, "compact: ThresholdRatio must be in (0, 1], got 1.5"},
      {"retain", negative_retain, "compact: retention must not be negative"},
      {"no room", no_room,
       "compact: the context window (100000) leaves no room after the output reservation (99999) and headroom (1)"},
      {"retain above trigger", retain_too_big,
       "compact: retention (90000) must be below the trigger (80000), or compaction would immediately re-trigger"},
      {"prune", prune,
       "compact: prune head+tail (9000) must be below the threshold (8192), or pruning would not shrink anything"},
  };
  for (const Case& c : cases) {
    auto op = Operator::New(c.p);
    // Fatal, because the next line reads the error, which a successful result does not have.
    ASSERT_FALSE(op.has_value()) << c.name;
    EXPECT_EQ(op.error().message(), c.want) << c.name;
  }
}

TEST(Policy, DefaultsAndDerivedValues) {
  Policy p;
  p.ContextWindow = 200000;
  p.OutputReserve = 32768;
  auto op = Operator::New(p);
  ASSERT_TRUE(op.has_value()) << op.error().message();
  const Policy& f = op->policy();
  EXPECT_EQ(f.HeadroomTokens, 65536);
  EXPECT_DOUBLE_EQ(f.ThresholdRatio, 0.8);
  EXPECT_DOUBLE_EQ(f.RetainRatio, 0.16);
  EXPECT_EQ(f.SummaryTokens, 4096);
  // This is 101696. It is the lower of two limits, the other being 0.8 of the window, 160000.
  EXPECT_EQ(f.Threshold(), 200000 - 32768 - 65536);
  // 167232 × 0.16 is 26757.12, which the cast cuts to 26757.
  EXPECT_EQ(f.Retain(), static_cast<int64_t>((200000 - 32768) * 0.16));

  p.HeadroomTokens = 1;
  p.ThresholdRatio = 0.9;
  // With one token of headroom the space left is 167231, still below 0.9 × 200000 = 180000, so the
  // ratio does not decide here either.
  EXPECT_EQ(Operator::New(p)->policy().Threshold(), 167231);
}

TEST(EstimateTokens, CountsNamesArgumentsAndTextNotImages) {
  Message m;
  m.Role = "assistant";
  m.Content.push_back(conversation::Text("abcdefg"));                       // 7/4 = 1
  m.Content.push_back(conversation::ToolCall("c1", "readx", "{\"a\":1}"));  // 5/4 + 7/4 = 2
  m.Content.push_back(conversation::Image("image/png", "d", std::string(4000, 'A')));
  // Every message costs a fixed 4 tokens. Name and arguments are divided separately: 5/4 and 7/4
  // give 1 each, where 12/4 taken together would give 3. The 4000 bytes of image data add nothing.
  EXPECT_EQ(EstimateMessage(m), 4 + 1 + 2);
  // A list costs just the sum of its messages, 7 + 7, with no extra charge of its own.
  EXPECT_EQ(EstimateTokens({m, m}), 14);
  EXPECT_EQ(EstimateTokens({}), 0);
}

TEST(SelectRange, Table) {
  // Each user message below estimates 4 + n tokens.
  struct Case {
    const char* name;
    bool system;
    std::vector<int> sizes;  // per non-system message
    int64_t retain;
    std::optional<std::pair<size_t, size_t>> want;  // surface positions
  };
  // In "large last message" the last one alone estimates 504, above 100, so everything between it
  // and the system message can go. In "no system" the last message gives exactly 14, and reaching
  // the retention is enough. In "whole tail needed" 14 + 14 reaches 28 only at the first position,
  // which leaves nothing before it.
  const Case cases[] = {
      {"only system", true, {}, 10, std::nullopt},
      {"all within retention", true, {1, 1}, 100, std::nullopt},
      {"retention 0 keeps the last", true, {1, 1, 1}, 0, std::pair<size_t, size_t>{1, 2}},
      {"large last message", true, {1, 1, 500}, 100, std::pair<size_t, size_t>{1, 2}},
      {"tail of two", true, {10, 10, 10, 10}, 20, std::pair<size_t, size_t>{1, 2}},
      {"no system: first node can go", false, {10, 10, 10}, 14, std::pair<size_t, size_t>{0, 1}},
      {"whole tail needed", false, {10, 10}, 28, std::nullopt},
  };
  for (const Case& c : cases) {
    Policy p = Window(1000000, 1000, c.retain > 0 ? c.retain : 0);
    // A RetainTokens of 0 means the ratio decides, so a true retention of 0 is reached only
    // through a tiny ratio: 999000 × 1e-12 is cut to 0.
    if (c.retain == 0) p.RetainRatio = 1e-12;  // rounds to a retention of 0
    auto op = Operator::New(p);
    ASSERT_TRUE(op.has_value()) << c.name << ": " << op.error().message();
    // Confirms the retention the case names before the range is judged by it.
    ASSERT_EQ(op->policy().Retain(), c.retain) << c.name;
    std::vector<Message> messages;
    std::vector<conversation::Seq> nodes;
    if (c.system) {
      messages.push_back(Msg("system", "sys"));
      nodes.push_back(0);
    }
    for (int n : c.sizes) {
      messages.push_back(Msg("user", Tokens(n)));
      // Event numbers start at 100 or 101, far from the surface positions, so a range that
      // confused the two would fail the checks on Start and End.
      nodes.push_back(static_cast<conversation::Seq>(nodes.size()) + 100);
    }
    auto got = op->SelectRange(nodes, messages);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->First, c.want->first) << c.name;
    EXPECT_EQ(got->Last, c.want->second) << c.name;
    EXPECT_EQ(got->Start, nodes[c.want->first]) << c.name;
    EXPECT_EQ(got->End, nodes[c.want->second]) << c.name;
  }
}

// A log of five events: the system message is number 0, and the user messages are numbers 1 to 4
// at 4 + 40 = 44 tokens each.
struct CompactFixture {
  std::shared_ptr<conversation::Log> log = conversation::New([] { return int64_t{1}; });
  std::vector<conversation::Seq> seqs;
  CompactFixture() {
    seqs.push_back(Add(*log, conversation::kSystemMessage, Msg("system", "You help.")));
    for (int i = 0; i < 4; ++i) seqs.push_back(Add(*log, conversation::kUserMessage, Msg("user", Tokens(40))));
  }
};

// The window is large enough for every retention used below, up to 100000, to stay under the
// trigger of 800000 and pass validation.
Operator Retaining(int64_t tokens) {
  auto op = Operator::New(Window(1000000, 1000, tokens));
  EXPECT_TRUE(op.has_value());
  return *op;
}

TEST(Compact, RecordsTheReplacementAndTheWrappedSummary) {
  CompactFixture f;
  Operator op = Retaining(80);  // the last two messages (44 each) stay
  auto summarizer = std::make_shared<FixedSummarizer>("  the gist  \n");
  op.WithSummarizer(summarizer);
  auto res = op.Compact(platform::Context::Background(), *f.log);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->Start, f.seqs[1]);
  EXPECT_EQ(res->End, f.seqs[2]);
  EXPECT_EQ(res->Replaced, 2);
  // Two messages of 44 tokens each.
  EXPECT_EQ(res->ShadowedTokens, 88);
  // The result keeps the white space the summarizer returned; only the message written to the log
  // is trimmed.
  EXPECT_EQ(res->Summary, "  the gist  \n");
  EXPECT_EQ(summarizer->seen.size(), 2u);
  EXPECT_EQ(summarizer->seen_max, 4096);

  std::vector<conversation::Event> events = f.log->Events();
  // Five events from the fixture, then the record and the summary message.
  ASSERT_EQ(events.size(), 7u);
  const conversation::Event& record = events[5];
  EXPECT_EQ(record.Type, "compaction/replace");
  EXPECT_FALSE(record.Surface.has_value());
  ASSERT_NE(record.Payload.json(), nullptr);
  // Summary estimate: 4 + 13/4 = 7 (the text as returned, untrimmed).
  EXPECT_EQ(platform::json::Encode(*record.Payload.json()),
            R"({"end":2,"shadowedTokens":88,"start":1,"summaryTokens":7})");
  EXPECT_EQ(res->SavedTokens, 88 - 7);

  const conversation::Event& summary = events[6];
  EXPECT_EQ(summary.Type, "user/message");
  ASSERT_TRUE(summary.Surface.has_value());
  EXPECT_EQ(*summary.Surface, conversation::ReplaceOp(1, 2));
  EXPECT_EQ(summary.SourceEventSeqs, (std::vector<conversation::Seq>{1, 2}));
  auto m = summary.Message();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Source, "compaction");
  ASSERT_EQ(m->Content.size(), 1u);
  EXPECT_EQ(m->Content[0].Text, "<compacted-summary>\nthe gist\n</compacted-summary>");
  // The summary is event 6 but takes the place of events 1 and 2, so the surface is ordered by
  // position and not by event number.
  EXPECT_EQ(f.log->SurfaceNodes(), (std::vector<conversation::Seq>{0, 6, 3, 4}));
}

TEST(Compact, SecondCompactionCoversTheSummaryAndKeptNodes) {
  CompactFixture f;
  Operator op = Retaining(80);
  op.WithSummarizer(std::make_shared<FixedSummarizer>("short"));
  ASSERT_TRUE(op.Compact(platform::Context::Background(), *f.log).has_value());
  // These two become events 7 and 8, since the first compaction used 5 and 6.
  Add(*f.log, conversation::kUserMessage, Msg("user", Tokens(40)));
  Add(*f.log, conversation::kUserMessage, Msg("user", Tokens(40)));
  // Surface: 0, 6 (summary), 3, 4, 7, 8; the last two stay.
  auto res = op.Compact(platform::Context::Background(), *f.log);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  // Start is greater than End here: the run goes by surface position, from the earlier summary (6)
  // through 3 to 4. Code that expects Start to be the smaller number would go wrong.
  EXPECT_EQ(res->Start, 6);
  EXPECT_EQ(res->End, 4);
  std::vector<conversation::Event> events = f.log->Events();
  EXPECT_EQ(events.back().SourceEventSeqs, (std::vector<conversation::Seq>{6, 3, 4}));
  // The second record is event 9 and its summary event 10, which now stands for the earlier
  // summary as well.
  EXPECT_EQ(f.log->SurfaceNodes(), (std::vector<conversation::Seq>{0, 10, 7, 8}));
}

// Each case stops at a different check in Compact, and the exact message shows which one was
// reached.
TEST(Compact, FailuresLeaveTheLogAlone) {
  struct Case {
    const char* name;
    int64_t retain;
    std::shared_ptr<Summarizer> summarizer;
    const char* want;
  };
  // The override is private, yet callable, because Compact calls it through the base class, where
  // it is public.
  class Failing : public Summarizer {
    platform::Result<std::string> Summarize(const platform::Context&, const std::vector<Message>&, int64_t) override {
      return platform::Fail("model down");
    }
  };
  const Case cases[] = {
      {"no summarizer", 80, nullptr, "compact: no summarizer is configured"},
      {"nothing to compact", 100000, std::make_shared<FixedSummarizer>("x"),
       "compact: nothing c an be compacted safely"},
      {"summariser failed", 80, std::make_shared<Failing>(), "compact: summarising: model down"},
      {"blank summary", 80, std::make_shared<FixedSummarizer>(" \n\t"), "compact: the summarizer returned nothing"},
      // 88 shadowed tokens; 4 + 336/4 = 88 is not smaller.
      {"summary not smaller", 80, std::make_shared<FixedSummarizer>(std::string(336, 's')),
       "compact: the summary (88 tokens) is not smaller than the shadowed region (88 tokens)"},
  };
  for (const Case& c : cases) {
    CompactFixture f;
    Operator op = Retaining(c.retain);
    // The first case sets no summarizer, which is the state its message reports.
    if (c.summarizer) op.WithSummarizer(c.summarizer);
    auto res = op.Compact(platform::Context::Background(), *f.log);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_EQ(res.error().message(), c.want) << c.name;
    // Still the five fixture events, so not even the record was written.
    EXPECT_EQ(f.log->Len(), 5) << c.name;
    // The fixture's five surface appends account for this value, so the surface was not changed
    // either.
    EXPECT_EQ(f.log->SurfaceGeneration(), 5u) << c.name;
  }
}

// Compact does not look for tags inside the summary. It adds one pair around whatever text it
// gets, so tags that the summarizer wrote itself remain nested inside.
TEST(Compact, SummaryCarryingItsOwnTagsIsWrappedOnce) {
  CompactFixture f;
  Operator op = Retaining(80);
  op.WithSummarizer(std::make_shared<FixedSummarizer>("<compacted-summary>\nold\n</compacted-summary>"));
  ASSERT_TRUE(op.Compact(platform::Context::Background(), *f.log).has_value());
  // The replacement message is the last event; the record before it holds JSON and not a message.
  auto m = f.log->Events().back().Message();
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->Content.size(), 1u);
  EXPECT_EQ(m->Content[0].Text,
            "<compacted-summary>\n<compacted-summary>\nold\n</compacted-summary>\n</compacted-summary>");
}

}  // namespace
}  // namespace brevon::compact
