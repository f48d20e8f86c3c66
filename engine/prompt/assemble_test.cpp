#include <gtest/gtest.h>

#include <functional>

#include "engine/prompt/request.h"
#include "engine/prompt/system.h"
#include "engine/prompt/tools.h"

namespace brevon::prompt {
namespace {

conversation::Message Msg(std::string role, std::vector<std::string> texts) {
  conversation::Message m;
  m.Role = std::move(role);
  for (auto& t : texts) m.Content.push_back(conversation::Text(std::move(t)));
  return m;
}

TEST(RenderSystem, OrdersSections) {
  struct Case {
    std::string name;
    Config config;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"only guidance, by order then name",
       {.Guidance = {{"b", 5, "B"}, {"a", 5, "A"}, {"z", -3, "Z"}}},
       "Z\n\nA\n\nB"},
      {"built-ins around guidance",
       {.Identity = "I", .PersonaPrefix = "P", .Guidance = {{"g", 1000, "G"}, {"m", 500, "M"}}, .PersonaSuffix = "S"},
       "I\n\nP\n\nM\n\nG\n\nS"},
      {"equal order and name keep given order",
       {.Guidance = {{"x", 1, "first"}, {"x", 1, "second"}}},
       "first\n\nsecond"},
      {"guidance outside the built-ins",
       {.Identity = "I", .Guidance = {{"late", 10201, "L"}, {"early", -1001, "E"}}, .PersonaSuffix = "S"},
       "E\n\nI\n\nS\n\nL"},
      {"empty texts add no separator", {.Identity = "", .Guidance = {{"a", 1, ""}, {"b", 2, "B"}, {"c", 3, ""}}}, "B"},
      {"texts are not trimmed", {.Identity = "  I\n", .Guidance = {{"a", 1, "\nA "}}}, "  I\n\n\n\nA "},
      // Built-ins tie-break by name like any section: "deployment:..." sorts
      // before a guidance name at the same order.
      {"built-in name tie-break", {.PersonaPrefix = "P", .Guidance = {{"a", 0, "A"}, {"zz", 0, "Z"}}}, "A\n\nP\n\nZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderSystem(c.config), c.want);
  }
}

std::vector<wire::ToolSchema> Schemas(std::vector<std::string> names) {
  std::vector<wire::ToolSchema> out;
  for (auto& n : names) out.push_back({n, "about " + n, R"({"type":"object"})", false});
  return out;
}

std::vector<std::string> Names(const std::vector<wire::ToolSchema>& s) {
  std::vector<std::string> out;
  for (const auto& t : s) out.push_back(t.Name);
  return out;
}

TEST(CanonicalizeTools, Orders) {
  struct Case {
    std::string name;
    std::vector<std::string> tools, order, want;
  };
  const std::vector<Case> cases = {
      {"empty order sorts by name", {"grep", "bash", "Read", "read"}, {}, {"Read", "bash", "grep", "read"}},
      {"full order kept", {"a", "b", "c"}, {"c", "a", "b"}, {"c", "a", "b"}},
      {"unlisted follow sorted",
       {"task", "zeta", "read", "alpha", "bash"},
       {"read", "bash", "task"},
       {"read", "bash", "task", "alpha", "zeta"}},
      {"nothing", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = Schemas(c.tools);
    const auto before = input;
    auto got = CanonicalizeTools(input, c.order);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(Names(*got), c.want);
    EXPECT_EQ(input, before);
  }
  auto got = CanonicalizeTools(Schemas({"b", "a"}), {"b"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0], Schemas({"b"})[0]) << "schemas are copied whole";
}

TEST(CanonicalizeTools, Errors) {
  struct Case {
    std::string name;
    std::vector<std::string> tools, order;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"duplicate not in order", {"read", "bash", "read"}, {"bash"}, R"(assemble: duplicate tool "read")"},
      {"order lists twice", {"read", "bash"}, {"read", "bash", "read"}, R"(assemble: tool order lists "read" twice)"},
      {"unregistered", {"read"}, {"read", "task"}, R"(assemble: tool order names unregistered tool "task")"},
      {"name quoted with escapes", {"a"}, {"t\"\n"}, R"(assemble: tool order names unregistered tool "t\"\n")"},
      {"duplicate checked first", {"x", "x"}, {"y"}, R"(assemble: duplicate tool "x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CanonicalizeTools(Schemas(c.tools), c.order);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(SyncSystem, KeepsNodeZeroInStep) {
  conversation::Log log;
  ASSERT_TRUE(SyncSystem(log, "one"));
  ASSERT_EQ(log.Len(), 1);
  EXPECT_EQ(log.Events()[0].Type, "system/message");
  EXPECT_EQ(log.Events()[0].Surface->Kind, conversation::kOpAppend);
  EXPECT_TRUE(log.Events()[0].SourceEventSeqs.empty());

  ASSERT_TRUE(SyncSystem(log, "one"));
  EXPECT_EQ(log.Len(), 1) << "an unchanged prompt appends nothing";

  ASSERT_TRUE(log.Append(conversation::kUserMessage, Msg("user", {"hi"}), conversation::AppendOp()));
  ASSERT_TRUE(SyncSystem(log, "two"));
  ASSERT_EQ(log.Len(), 3);
  auto ev = log.Events()[2];
  EXPECT_EQ(ev.Surface, conversation::ReplaceOp(0, 0));
  EXPECT_EQ(ev.SourceEventSeqs, std::vector<conversation::Seq>{0});
  EXPECT_EQ(*ev.Message(), Msg("system", {"two"}));
  EXPECT_EQ(log.SurfaceNodes(), (std::vector<conversation::Seq>{2, 1}));

  // Node 0 is now event 2: the next refresh replaces that one.
  ASSERT_TRUE(SyncSystem(log, "three"));
  EXPECT_EQ(log.Events()[3].Surface, conversation::ReplaceOp(2, 2));
  EXPECT_EQ(log.Events()[3].SourceEventSeqs, std::vector<conversation::Seq>{2});
  EXPECT_EQ(log.SurfaceNodes(), (std::vector<conversation::Seq>{3, 1}));
}

TEST(SyncSystem, ResyncsAnyOtherShape) {
  struct Case {
    std::string name;
    conversation::Message head;
  };
  conversation::Message with_source = Msg("system", {"p"});
  with_source.Source = "runner";
  conversation::Message image = Msg("system", {});
  image.Content.push_back(conversation::Image("image/png", "d", "AA"));
  const std::vector<Case> cases = {
      // Joined, these read "p" too, but a refresh must still happen.
      {"two text blocks", Msg("system", {"", "p"})},
      {"other block type", image},
      {"same text with different case", Msg("system", {"P"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conversation::Log log;
    ASSERT_TRUE(log.Append(conversation::kSystemMessage, c.head, conversation::AppendOp()));
    ASSERT_TRUE(SyncSystem(log, "p"));
    EXPECT_EQ(log.Len(), 2);
    EXPECT_EQ(*log.SystemHead(), Msg("system", {"p"}));
  }
  // Extra fields of the message do not matter: one text block that matches.
  conversation::Log log;
  ASSERT_TRUE(log.Append(conversation::kSystemMessage, with_source, conversation::AppendOp()));
  ASSERT_TRUE(SyncSystem(log, "p"));
  EXPECT_EQ(log.Len(), 1);
}

TEST(SyncSystem, RefusesNonSystemHead) {
  conversation::Log log;
  ASSERT_TRUE(log.Append(conversation::kUserMessage, Msg("user", {"hi"}), conversation::AppendOp()));
  auto st = SyncSystem(log, "sys");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "assemble: surface node 0 is not a system message");
  EXPECT_EQ(log.Len(), 1);

  // A "system/message" event whose message has another role is no head either.
  conversation::Log odd;
  ASSERT_TRUE(odd.Append(conversation::kSystemMessage, Msg("user", {"x"}), conversation::AppendOp()));
  EXPECT_FALSE(SyncSystem(odd, "sys").has_value());
}

TEST(Assemble, BuildsRequest) {
  Config cfg;
  cfg.Provider = "gateway";
  cfg.Model = "m1";
  cfg.Tools = Schemas({"read"});
  cfg.ReasoningEffort = "low";
  cfg.MaxTokens = 4096;
  cfg.WebSearch = "auto";
  cfg.WebSearchUses = 3;
  cfg.Identity = "not copied";

  conversation::Log log;
  ASSERT_TRUE(log.Append(conversation::kSystemMessage, Msg("system", {"a", "", "b"}), conversation::AppendOp()));
  ASSERT_TRUE(log.Append(conversation::kUserMessage, Msg("user", {"q"}), conversation::AppendOp()));
  ASSERT_TRUE(log.Append(conversation::kSystemMessage, Msg("system", {"late"}), conversation::AppendOp()));
  ASSERT_TRUE(log.Append(conversation::kCompactionReplace));

  wire::Request req = Assemble(log, cfg);
  EXPECT_EQ(req.Provider, "gateway");
  EXPECT_EQ(req.Model, "m1");
  EXPECT_EQ(req.Tools, cfg.Tools);
  EXPECT_EQ(req.ReasoningEffort, "low");
  EXPECT_EQ(req.MaxTokens, 4096);
  EXPECT_EQ(req.WebSearch, "auto");
  EXPECT_EQ(req.WebSearchUses, 3);
  EXPECT_EQ(req.System, "a\nb");
  ASSERT_EQ(req.Messages.size(), 2u);
  EXPECT_EQ(req.Messages[0], Msg("user", {"q"}));
  EXPECT_EQ(req.Messages[1], Msg("system", {"late"}));
}

TEST(Assemble, WithoutSystemHead) {
  conversation::Log log;
  ASSERT_TRUE(log.Append(conversation::kUserMessage, Msg("user", {"q"}), conversation::AppendOp()));
  ASSERT_TRUE(log.Append(conversation::kAssistantMessage, Msg("assistant", {"a"}), conversation::AppendOp()));
  wire::Request req = Assemble(log, Config{});
  EXPECT_EQ(req.System, "");
  EXPECT_EQ(req.Messages.size(), 2u);
  EXPECT_TRUE(Assemble(conversation::Log{}, Config{}).Messages.empty());
}

// The transcript kept across the model calls of a turn must be the one a
// fresh derivation gives after every kind of change the log sees: appends,
// bookkeeping off the surface, a compaction that shadows a range, a new
// system prompt, and a replacement that leaves the surface shorter than the
// kept list.
TEST(Assemble, KeptTranscriptMatchesAFreshOneAfterEveryChange) {
  using conversation::AppendOp;
  using conversation::ReplaceOp;
  Config cfg;
  cfg.Model = "m1";
  conversation::Log log;
  conversation::DerivedMessages kept;

  conversation::Message call = Msg("assistant", {"reading"});
  call.Content.push_back(conversation::ToolCall("c1", "read", R"({"path":"a.cc"})"));
  conversation::Message result;
  result.Role = "tool";
  result.Content.push_back(conversation::ToolResult("c1", "int main() {}", false));
  result.Source = "tool:read";
  conversation::Message image = Msg("user", {"what is this?"});
  image.Content.push_back(conversation::Image("image/png", "ab12", "iVBORw0KGgo="));
  conversation::Message summary = Msg("user", {"summary of the work so far"});
  summary.Source = "compaction";

  struct Step {
    std::string name;
    std::function<bool()> change;
  };
  const std::vector<Step> steps = {
      {"empty log", [] { return true; }},
      {"system head",
       [&] { return log.Append(conversation::kSystemMessage, Msg("system", {"be brief"}), AppendOp()).has_value(); }},
      {"user",
       [&] { return log.Append(conversation::kUserMessage, Msg("user", {"fix a.cc"}), AppendOp()).has_value(); }},
      {"tool call", [&] { return log.Append(conversation::kAssistantMessage, call, AppendOp()).has_value(); }},
      {"tool result", [&] { return log.Append(conversation::kToolResult, result, AppendOp()).has_value(); }},
      {"usage report",
       [&] {
         return log.Append(conversation::kUsageReport, conversation::Payload::FromJson({{"promptTokens", 9}}))
             .has_value();
       }},
      {"image", [&] { return log.Append(conversation::kUserMessage, image, AppendOp()).has_value(); }},
      {"compaction of 1..3",
       [&] {
         return log.Append(conversation::kUserMessage, summary, ReplaceOp(1, 3), {1, 2, 3}).has_value();
       }},
      {"answer",
       [&] { return log.Append(conversation::kAssistantMessage, Msg("assistant", {"done"}), AppendOp()).has_value(); }},
      {"new system prompt",
       [&] {
         return log.Append(conversation::kSystemMessage, Msg("system", {"be terse"}), ReplaceOp(0, 0), {0}).has_value();
       }},
      {"late system message",
       [&] { return log.Append(conversation::kSystemMessage, Msg("system", {"late"}), AppendOp()).has_value(); }},
      {"everything after the head into one",
       [&] {
         return log.Append(conversation::kUserMessage, summary, ReplaceOp(6, 9), {5, 6, 7, 9}).has_value();
       }},
      {"after the shrink", [&] { return log.Append(conversation::kAssistantMessage, call, AppendOp()).has_value(); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(step.change());
    wire::Request incremental = Assemble(log, cfg, kept);
    wire::Request fresh = Assemble(log, cfg);
    EXPECT_EQ(incremental, fresh);
    std::vector<conversation::Message> copied;
    for (const conversation::Message& m : incremental.Messages) copied.push_back(m);
    std::vector<conversation::Message> derived = log.DeriveMessages();
    if (!derived.empty() && derived.front().Role == "system") derived.erase(derived.begin());
    EXPECT_EQ(copied, derived);
  }
}

// The request refers to the log's own messages rather than copies of them,
// and a later call of the same turn keeps the ones it already had.
TEST(Assemble, KeptTranscriptSharesTheLogsMessages) {
  conversation::Log log;
  conversation::DerivedMessages kept;
  ASSERT_TRUE(log.Append(conversation::kUserMessage, Msg("user", {"q"}), conversation::AppendOp()));
  wire::Request first = Assemble(log, Config{}, kept);
  ASSERT_TRUE(log.Append(conversation::kAssistantMessage, Msg("assistant", {"a"}), conversation::AppendOp()));
  wire::Request second = Assemble(log, Config{}, kept);
  ASSERT_EQ(second.Messages.size(), 2u);
  EXPECT_EQ(&second.Messages[0], log.MessagePayloadAt(0).message());
  EXPECT_EQ(&second.Messages[0], &first.Messages[0]);
  EXPECT_EQ(&second.Messages[1], log.MessagePayloadAt(1).message());
}

}  // namespace
}  // namespace brevon::prompt
