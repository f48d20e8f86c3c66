/*
 * Runs the manager on logs of known size with scripted model answers. Conversation fills a log,
 * Make builds a manager with fixed summary and retention settings, and LastSummary reads back what
 * a compaction stored. The tests follow the measurement from report to projection, then the two
 * ways into compaction, and last the fallback text. Many expected numbers follow from window,
 * reserve and text lengths, so a change to the estimate rule or the policy arithmetic shows up
 * here.
 */
#include "engine/context/pressure/manager.h"

#include <gtest/gtest.h>

#include "engine/agent/agenttest/provider.h"
#include "engine/model/llm/service_error.h"
#include "engine/context/pressure/summary.h"

namespace brevon::pressure {
namespace {

using agenttest::Answer;
using agenttest::Ok;
using agenttest::Reply;
using agenttest::ScriptedProvider;

// The code is set again after the lookup, so the error carries exactly the given spelling, upper
// case included, whatever ServiceErrorFor put there.
platform::Error ServiceErr(std::string code) {
  llm::ServiceError se = llm::ServiceErrorFor(code);
  se.Code = code;
  return llm::MakeError(se);
}

conversation::Message Msg(std::string role, std::string text) {
  conversation::Message m;
  m.Role = std::move(role);
  m.Content.push_back(conversation::Text(std::move(text)));
  return m;
}

// A conversation of a system prompt and `n` user messages of `bytes` bytes.
std::shared_ptr<conversation::Log> Conversation(int n, size_t bytes) {
  auto log = conversation::New();
  EXPECT_TRUE(log->Append(conversation::kSystemMessage, Msg("system", "sys"), conversation::AppendOp()).has_value());
  for (int i = 0; i < n; ++i) {
    // The first line is 10 bytes for a one-digit i, so 4000 more give 4010 / 4 = 1002, plus 4 =
    // 1006 tokens per message.
    std::string text = "message " + std::to_string(i) + "\n" + std::string(bytes, 'a' + static_cast<char>(i % 26));
    EXPECT_TRUE(log->Append(conversation::kUserMessage, Msg("user", text), conversation::AppendOp()).has_value());
  }
  return log;
}

std::unique_ptr<Manager> Make(int64_t window, int64_t reserve, std::shared_ptr<llm::Provider> provider,
                              std::shared_ptr<conversation::Log> log, std::string model = "small-model") {
  // retain_tokens is 20000 and retain_ratio 0, so large windows keep 20000 tokens and windows
  // under 100000 keep 16% of the budget.
  auto m = Manager::New(window, reserve, std::move(provider), std::move(model), 4096, 20000, std::move(log), 0);
  EXPECT_TRUE(m.has_value()) << m.error().message();
  return m ? std::move(*m) : nullptr;
}

// Walks back from the end of the log, so after several compactions it finds the latest; an empty
// string means there was none.
std::string LastSummary(const conversation::Log& log) {
  auto events = log.Events();
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (auto m = it->Message(); m && m->Source == "compaction") return m->Content.at(0).Text;
  }
  return "";
}

TEST(Manager, PolicyFromWindowAndReserve) {
  auto log = conversation::New();
  auto big = Make(200000, 32768, nullptr, log);
  ASSERT_NE(big, nullptr);
  // min(200000 × 0.9, 200000 − 32768 − 1) = min(180000, 167231).
  EXPECT_EQ(big->Threshold(), 167231);
  EXPECT_EQ(big->policy().Retain(), 20000);

  auto small = Make(64000, 4096, nullptr, log);
  ASSERT_NE(small, nullptr);
  // 59904 × 0.16 = 9584.64, cut to 9584; the 20000 passed by Make is ignored for this window.
  EXPECT_EQ(small->policy().Retain(), static_cast<int64_t>((64000 - 4096) * 0.16));
  // A reserve of 0 counts as 1.
  EXPECT_EQ(Make(200000, 0, nullptr, log)->Threshold(), 180000);

  // 32768 − 32768 − 1 = −1, so nothing is left for messages.
  auto full = Manager::New(32768, 32768, nullptr, "", 4096, 20000, log, 0);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(),
            "compact: the context window (32768) leaves no room after the output reservation (32768) and headroom (1)");
  EXPECT_EQ(Manager::New(0, 1, nullptr, "", 0, 0, log, 0).error().message(), "prompt: ContextWindow must be positive");
}

TEST(Manager, MeasurementFromTheLastUsageReport) {
  struct Case {
    const char* name;
    std::vector<platform::json::Ordered> reports;
    int64_t estimate;
    int64_t want;
  };
  using O = platform::json::Ordered;
  // Scaling is estimate × promptTokens / heuristic: 40000 × 30000 / 20000 = 60000. A ratio of one
  // half would give 20000, so the estimate stands. The float case would give about 60001 if the
  // numbers were not cut first.
  const Case cases[] = {
      {"none", {}, 40000, 40000},
      {"scales up", {O{{"promptTokens", 30000}, {"heuristic", 20000}}}, 40000, 60000},
      {"never below the estimate", {O{{"promptTokens", 10000}, {"heuristic", 20000}}}, 40000, 40000},
      {"last one wins",
       {O{{"promptTokens", 30000}, {"heuristic", 20000}}, O{{"promptTokens", 20000}, {"heuristic", 10000}}},
       40000,
       80000},
      {"floats are cut", {O{{"promptTokens", 30000.9}, {"heuristic", 20000.2}}}, 40000, 60000},
      {"non-positive ignored",
       {O{{"promptTokens", 30000}, {"heuristic", 20000}}, O{{"promptTokens", 0}, {"heuristic", 5}}},
       40000,
       60000},
      {"text counts as 0", {O{{"promptTokens", "30000"}, {"heuristic", 20000}}}, 40000, 40000},
  };
  for (const Case& c : cases) {
    auto log = conversation::New();
    for (const auto& r : c.reports) {
      ASSERT_TRUE(log->Append(conversation::kUsageReport, conversation::Payload::FromJson(r)).has_value());
    }
    // The reports must be in the log before this call, because the manager reads them only while
    // it is being created.
    auto m = Make(200000, 32768, nullptr, log);
    EXPECT_EQ(m->ProjectEstimate(c.estimate), c.want) << c.name;
  }
}

TEST(Manager, ObserveUsageWritesAReport) {
  auto log = Conversation(2, 400);
  auto m = Make(200000, 32768, nullptr, log);
  // Nothing was billed, so no report is written and the log keeps its system message and two user
  // messages.
  m->ObserveUsage(llm::Usage{});
  EXPECT_EQ(log->Len(), 3);
  // The first three numbers make up the 2000 billed tokens; the 10 is not counted.
  m->ObserveUsage(llm::Usage{1000, 500, 500, 10, 0, 0});
  ASSERT_EQ(log->Len(), 4);
  conversation::Event e = log->Events().back();
  EXPECT_EQ(e.Type, "usage/report");
  EXPECT_FALSE(e.Surface.has_value());
  // BeforeRequest never ran here, so the manager estimates from the log too: 4 for the system
  // message and 106 for each user message, 216 in all.
  const int64_t estimate = compact::EstimateTokens(log->DeriveMessages());
  EXPECT_EQ(platform::json::Encode(*e.Payload.json()),
            R"({"contentGen":0,"heuristic":)" + std::to_string(estimate) + R"(,"promptTokens":2000,"surfaceNodes":3})");
  // 216 × 2000 / 216 gives back the billed count.
  EXPECT_EQ(m->ProjectEstimate(estimate), 2000);
  // All-zero input keeps the old measurement.
  m->ObserveUsage(llm::Usage{0, 0, 0, 50, 0, 0});
  EXPECT_EQ(m->ProjectEstimate(estimate), 2000);
  EXPECT_EQ(log->Len(), 4);
}

TEST(Manager, BeforeRequestCompactsWithTheContinuationBrief) {
  // Small window: threshold min(90% of 10000, 10000 − 1000 − 1) = 8999; retain 16% of 9000 = 1440.
  auto log = Conversation(10, 4000);  // ~1000 tokens each, ~10000 in all
  auto provider = std::make_shared<ScriptedProvider>(std::vector<Reply>{Ok(Answer("  brief of it all  "))});
  auto m = Make(10000, 1000, provider, log);
  wire::Request req;
  req.Model = "big-model";
  req.System = "sys";
  req.Messages = log->DeriveMessages();
  // The system prompt travels in req.System, so its message is taken out of the list.
  req.Messages.erase(req.Messages.begin());
  req.MaxTokens = 32000;

  // Below the trigger nothing happens.
  auto short_log = Conversation(1, 10);
  // The same request is passed, yet nothing is compacted: the decision rests on the log, here 13
  // tokens, not on the request.
  EXPECT_EQ(Make(10000, 1000, provider, short_log)->BeforeRequest(platform::Context::Background(), req), false);
  EXPECT_TRUE(provider->Requests().empty());

  // Ten messages of 1006 and 4 for the system message make 10064, which is over 8999.
  auto done = m->BeforeRequest(platform::Context::Background(), req);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_TRUE(*done);
  auto sent = provider->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Model, "big-model");
  EXPECT_EQ(sent[0].System, "sys");
  // The summary limit replaces the request's own 32000.
  EXPECT_EQ(sent[0].MaxTokens, 4096);
  ASSERT_EQ(sent[0].Messages.size(), req.Messages.size() + 1);
  EXPECT_EQ(sent[0].Messages.back().Role, "user");
  EXPECT_NE(sent[0].Messages.back().Content.at(0).Text.find("continuation brief"), std::string::npos);
  EXPECT_EQ(LastSummary(*log), "<compacted-summary>\nbrief of it all\n</compacted-summary>");
  // The measurement is gone until the next answer.
  EXPECT_EQ(m->ProjectEstimate(12345), 12345);
}

TEST(Manager, RecoverContextOnlyForContextFailures) {
  struct Case {
    const char* name;
    platform::Error err;
    bool want;
  };
  const Case cases[] = {
      {"request limit", ServiceErr("request_limit"), false},
      {"plain error", platform::Error("llm: gateway returned 400: context_length_exceeded"), false},
      {"context limit", ServiceErr("context_limit"), true},
      {"wrapped context limit", platform::Wrap("agent", ServiceErr("context_limit")), true},
      {"any code naming the context", ServiceErr("Model_Context_Window"), true},
  };
  for (const Case& c : cases) {
    // 8 × 1006 + 4 = 8052 is under the threshold of 8999, so only the error can cause the
    // compaction here.
    auto log = Conversation(8, 4000);
    auto provider = std::make_shared<ScriptedProvider>();
    provider->SetResponder([](const wire::Request&) { return Ok(Answer("chunk brief")); });
    auto m = Make(10000, 1000, provider, log);
    auto got = m->RecoverContext(platform::Context::Background(), c.err);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(provider->Requests().empty(), !c.want) << c.name;
    for (const wire::Request& r : provider->Requests()) {
      // Never the pending-request form: each chunk goes alone to the small model.
      EXPECT_EQ(r.Model, "small-model") << c.name;
      EXPECT_EQ(r.Messages.size(), 1u) << c.name;
      EXPECT_NE(r.System.find("Compress"), std::string::npos) << c.name;
    }
  }
}

TEST(Manager, FallbackSummaryWithoutAModel) {
  auto log = Conversation(8, 4000);
  auto m = Make(10000, 1000, nullptr, log, "");
  ASSERT_EQ(m->RecoverContext(platform::Context::Background(), ServiceErr("context_limit")), true);
  const std::string summary = LastSummary(*log);
  // The tags appear twice because the fallback text brings its own pair and the compaction adds
  // another; a model's summary gets just the outer one.
  EXPECT_TRUE(summary.starts_with(
      "<compacted-summary>\n<compacted-summary>\n[earlier conversation summarized automatically]\n"))
      << summary.substr(0, 200);
  EXPECT_TRUE(summary.ends_with("\n</compacted-summary>\n</compacted-summary>"));
}

TEST(Manager, FailedCompactionKeepsTheMeasurement) {
  // At an estimated 13 tokens the conversation is far smaller than the retained tail of 1440, so
  // the compaction is expected to fail.
  auto log = Conversation(1, 10);
  ASSERT_TRUE(log->Append(conversation::kUsageReport, conversation::Payload::FromJson(platform::json::Ordered{
                                                          {"promptTokens", 300}, {"heuristic", 100}}))
                  .has_value());
  auto m = Make(10000, 1000, nullptr, log);
  auto got = m->RecoverContext(platform::Context::Background(), ServiceErr("context_limit"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "prompt: recovering from context error: compact: nothing c an be compacted safely");
  // The measured ratio of 300 to 100 still applies, as no compaction took place.
  EXPECT_EQ(m->ProjectEstimate(100), 300);
}

TEST(Manager, CombiningStopsAtTheThirdLevel) {
  // Chunks of 4096 bytes; every model summary is longer than a chunk, so the
  // joined text never fits and only the depth bound ends the merging.
  auto log = Conversation(12, 4000);
  auto provider = std::make_shared<ScriptedProvider>();
  std::atomic<int> combines{0};
  provider->SetResponder([&](const wire::Request& r) {
    // The system text tells merging calls from first-pass ones: only the combine instruction holds
    // this word.
    if (r.System.find("Combine") != std::string::npos) ++combines;
    // 3000 + 1 + 2000 = 5001 bytes, more than the chunk limit of 4096.
    return Ok(Answer(std::string(3000, 's') + "\n" + std::string(2000, 't')));
  });
  auto m = Make(16000, 1000, provider, log);
  ASSERT_EQ(m->RecoverContext(platform::Context::Background(), ServiceErr("context_limit")), true);
  EXPECT_GT(combines.load(), 0);
  // Merging has stopped with long summaries left over, so the stored text is the fallback cut of
  // them and not a model answer.
  EXPECT_TRUE(LastSummary(*log).starts_with(
      "<compacted-summary>\n<compacted-summary>\n[earlier conversation summarized automatically]\n"));
}

}  // namespace
}  // namespace brevon::pressure
