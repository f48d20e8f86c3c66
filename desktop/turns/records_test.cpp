/*
 * Checks the JSON form of the turn records in both directions. Decoding tests parse a literal
 * body, pass it to a FromJson function and look at the fields or at the exact error message.
 * Encoding tests build a record, run it through ToJson and json::Encode and compare the whole
 * text, so a changed key order, an extra key or a missing one fails them.
 */
#include "desktop/turns/records.h"

#include <gtest/gtest.h>

namespace brevon::turns {
namespace {

namespace json = platform::json;

// On bad JSON this records a failure and returns a null value, so the test goes on. Null decodes
// successfully as a request, which means the failure recorded here may be the only sign of a
// mistyped literal.
json::Value Parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(TurnRequest, DecodesKeysAndIgnoresInProcessFields) {
  // The body names in-process fields too, with values that differ from their defaults, so that
  // reading any one of them would show in the checks below. "Steering" and "unknown" also show
  // that such keys cause no error whatever they hold.
  auto r = TurnRequestFromJson(Parse(R"({
    "workspace": "/w", "sessionId": "s1", "prompt": "hi", "planMode": true, "teamMode": false,
    "teamExecute": true, "workerModel": "worker", "auto": true, "fullAuto": true, "approveForMe": true,
    "thinking": "high", "model": "pro", "webSearch": "auto", "webSearchUses": 3,
    "cloudProjectId": "p", "cloudAccountId": "a", "mcpConnectionIds": ["x", "y"], "useProjectFiles": true,
    "Scheduled": true, "scheduledFileWrites": true, "TurnID": "turn-x", "ScheduledMCP": true,
    "ScheduledMCPTools": ["t"], "Steering": "no", "unknown": 1})"));
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Workspace, "/w");
  EXPECT_EQ(r->SessionID, "s1");
  EXPECT_EQ(r->Prompt, "hi");
  EXPECT_TRUE(r->PlanMode);
  EXPECT_TRUE(r->TeamExecute);
  EXPECT_FALSE(r->TeamMode);
  EXPECT_EQ(r->WorkerModel, "worker");
  EXPECT_TRUE(r->Auto && r->FullAuto && r->ApproveForMe && r->UseProjectFiles);
  EXPECT_EQ(r->Thinking, "high");
  EXPECT_EQ(r->Model, "pro");
  EXPECT_EQ(r->WebSearch, "auto");
  EXPECT_EQ(r->WebSearchUses, 3);
  EXPECT_EQ(r->CloudProjectID, "p");
  EXPECT_EQ(r->CloudAccountID, "a");
  EXPECT_EQ(r->MCPConnectionIDs, (std::vector<std::string>{"x", "y"}));
  // In-process fields are never read from a body.
  EXPECT_FALSE(r->Scheduled);
  EXPECT_FALSE(r->ScheduledFileWrites);
  EXPECT_FALSE(r->ScheduledMCP);
  EXPECT_TRUE(r->ScheduledMCPTools.empty());
  EXPECT_TRUE(r->TurnID.empty());
  EXPECT_EQ(r->Steering, nullptr);
}

TEST(TurnRequest, CaseInsensitiveKeysAndTypeErrors) {
  // "Workspace" has no exact rival and is matched by ignoring case, while "prompt" competes with
  // "PROMPT".
  auto r = TurnRequestFromJson(Parse(R"({"PROMPT": "a", "prompt": "b", "Workspace": "/w"})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Prompt, "b");  // the exact key wins
  EXPECT_EQ(r->Workspace, "/w");

  struct Case {
    const char* body;
    const char* error;
  };
  // Each body reaches a different form of message. A wrong container is reported as []string but a
  // wrong element as string; 1.5 is quoted in the text because it is a number that does not fit
  // int64; a body that is no object gives the full name api.TurnRequest, where field errors drop
  // the "api." part. The numeric prompt also covers the path where the decoder does not take the
  // text out first.
  const Case cases[] = {
      {R"({"prompt": 1})", "json: cannot unmarshal number into Go struct field TurnRequest.prompt of type string"},
      {R"({"mcpConnectionIds": "x"})",
       "json: cannot unmarshal string into Go struct field TurnRequest.mcpConnectionIds of type []string"},
      {R"({"mcpConnectionIds": [1]})",
       "json: cannot unmarshal number into Go struct field TurnRequest.mcpConnectionIds of type string"},
      {R"({"webSearchUses": 1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field TurnRequest.webSearchUses of type int64"},
      {R"([1])", "json: cannot unmarshal array into Go value of type api.TurnRequest"},
  };
  for (const Case& c : cases) {
    auto bad = TurnRequestFromJson(Parse(c.body));
    // Stops the whole test at the first body that decodes, since error() below needs a failed
    // result.
    ASSERT_FALSE(bad.has_value()) << c.body;
    EXPECT_EQ(bad.error().message(), c.error);
  }
  // A null body is accepted and gives a record of defaults.
  EXPECT_TRUE(TurnRequestFromJson(json::Value()).has_value());
}

TEST(TurnSettings, AbsentBoolsStayAbsentAndFalseIsKept) {
  // Three states in one body: "auto" is an explicit false, "planMode" is null, and "fullAuto" and
  // "approveForMe" are absent. Only the first may produce a value.
  auto t = TurnSettingsFromJson(Parse(R"({"model": "m", "auto": false, "planMode": null, "thinking": "low"})"));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Model, "m");
  EXPECT_EQ(t->Thinking, "low");
  // Has to be an ASSERT: the next line dereferences the optional, which is undefined when it is
  // empty.
  ASSERT_TRUE(t->Auto.has_value());
  EXPECT_FALSE(*t->Auto);
  EXPECT_FALSE(t->PlanMode.has_value());
  EXPECT_FALSE(t->FullAuto.has_value());
  EXPECT_FALSE(t->ApproveForMe.has_value());
  EXPECT_TRUE(t->WebSearch.empty());

  auto bad = TurnSettingsFromJson(Parse(R"({"fullAuto": "yes"})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "json: cannot unmarshal string into Go struct field TurnSettings.fullAuto of type bool");
}

TEST(TurnResult, KeysAndOmissions) {
  TurnResult plain;
  plain.Text = "hi";
  plain.Steps = 1;
  plain.CacheHit = 0.5;
  // Zero and false values stay in the text (toolCalls, stopped), whereas pause, error, warnings
  // and unsaved leave no key at all.
  EXPECT_EQ(json::Encode(ToJson(plain)), R"({"text":"hi","steps":1,"toolCalls":0,"cacheHit":0.5,"stopped":false})");

  TurnResult full;
  // Filled by position. The empty third value and the false at the end leave no key in the
  // expected text; only reason, window and teamMode appear.
  full.Pause = history::QuotaPause{"request_limit", "5h", "", true, false};
  full.Stopped = true;
  full.Error = "Brevon AI: limit";
  full.Warnings = {"w"};
  EXPECT_EQ(json::Encode(ToJson(full)),
            R"({"pause":{"reason":"request_limit","window":"5h","teamMode":true},"text":"","steps":0,)"
            R"("toolCalls":0,"cacheHit":0,"stopped":true,"error":"Brevon AI: limit","warnings":["w"]})");
}

TEST(TurnRecords, ToolUsageTaskModelAndDiffJson) {
  ToolResult noExit;
  noExit.DurationMs = 5;
  noExit.CallID = "c1";
  noExit.Name = "read";
  noExit.Output = "x";
  EXPECT_EQ(json::Encode(ToJson(noExit)),
            R"({"durationMs":5,"callId":"c1","name":"read","output":"x","isError":false})");
  // Copies the record above, so the expected text differs only by exitCode and finishedAt. The
  // exit code is 0 to show that presence decides, not the value.
  ToolResult zero = noExit;
  zero.ExitCode = 0;
  // 1,700,000,000 seconds plus 120,000,000 nanoseconds: the fraction is written as .12, with its
  // trailing zeros dropped.
  zero.FinishedAt = platform::timefmt::FromUnixNano(1'700'000'000'120'000'000);
  EXPECT_EQ(json::Encode(ToJson(zero)),
            R"({"exitCode":0,"durationMs":5,"finishedAt":"2023-11-14T22:13:20.12Z","callId":"c1","name":"read",)"
            R"("output":"x","isError":false})");

  // A single nanosecond past the second needs all nine digits, .000000001, so any loss of
  // precision on the way would show.
  ToolStart start{"c2", "bash", R"({"command":"ls"})", platform::timefmt::FromUnixNano(1'700'000'000'000'000'001)};
  EXPECT_EQ(
      json::Encode(ToJson(start)),
      R"({"callId":"c2","name":"bash","arguments":"{\"command\":\"ls\"}","startedAt":"2023-11-14T22:13:20.000000001Z"})");
  EXPECT_EQ(json::Encode(ToJson(ToolOutput{"c2", "out", "stdout"})),
            R"({"callId":"c2","chunk":"out","stream":"stdout"})");

  // Positional values in the order output, reasoning, billed, cached, cache write, decode. Both
  // cache counts are 0 here and must be missing; the same record is then given 40 and 7, and both
  // keys appear between billedInputTokens and decodeMs.
  Usage u{10, 2, 100, 0, 0, 0};
  EXPECT_EQ(json::Encode(ToJson(u)), R"({"outputTokens":10,"reasoningTokens":2,"billedInputTokens":100,"decodeMs":0})");
  u.CachedInputTokens = 40;
  u.CacheWriteTokens = 7;
  u.DecodeMs = 12;
  EXPECT_EQ(json::Encode(ToJson(u)),
            R"({"outputTokens":10,"reasoningTokens":2,"billedInputTokens":100,"cachedInputTokens":40,)"
            R"("cacheWriteTokens":7,"decodeMs":12})");

  // The empty agent and model leave no key; the next case fills both and has step 0, which is
  // still written.
  EXPECT_EQ(json::Encode(ToJson(TaskProgress{"", "find", 2, "running", ""})),
            R"({"description":"find","step":2,"status":"running"})");
  EXPECT_EQ(json::Encode(ToJson(TaskProgress{"agent-1", "find", 0, "started", "pro"})),
            R"({"agentId":"agent-1","description":"find","step":0,"status":"started","model":"pro"})");

  EXPECT_EQ(
      json::Encode(ToJson(Model{"m1", "Model one", true, 200000, 8192})),
      R"({"id":"m1","description":"Model one","reasoning":true,"context_window":200000,"max_output_tokens":8192})");

  EXPECT_EQ(json::Encode(ToJson(MakeDiffView("a.txt", 0, 0, {}))),
            R"({"target":"a.txt","added":0,"removed":0,"lines":null})");
  // One line of each kind, so all four names are checked. The gap has an empty text, and its
  // "text" key is written all the same.
  std::vector<diff::Line> lines = {
      {diff::Kind::Same, "a"}, {diff::Kind::Added, "b"}, {diff::Kind::Removed, "c"}, {diff::Kind::Gap, ""}};
  EXPECT_EQ(json::Encode(ToJson(MakeDiffView("a.txt", 1, 1, lines))),
            R"({"target":"a.txt","added":1,"removed":1,"lines":[{"kind":"same","text":"a"},{"kind":"add","text":"b"},)"
            R"({"kind":"del","text":"c"},{"kind":"gap","text":""}]})");
  // MakeDiffView leaves the worktree empty, so it is set on the finished view; its key comes last,
  // after the lines.
  DiffView in_worktree = MakeDiffView("orders.txt", 1, 0, {{diff::Kind::Added, "x"}});
  in_worktree.Worktree = "orders";
  EXPECT_EQ(json::Encode(ToJson(in_worktree)),
            R"({"target":"orders.txt","added":1,"removed":0,"lines":[{"kind":"add","text":"x"}],"worktree":"orders"})");
}

}  // namespace
}  // namespace brevon::turns
