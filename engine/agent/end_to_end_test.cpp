// The agent against a gateway on real HTTP: the streamed answers come from the
// fake gateway on loopback, the tools are the real file tools over a
// temporary workspace.
#include <gtest/gtest.h>

#include <mutex>

#include "engine/agent/agent.h"
#include "engine/model/llm/http_provider.h"
#include "engine/tools/file_tools.h"
#include "engine/tools/process_tools_testing.h"
#include "testkit/fake_gateway.h"

namespace brevon::agent {
namespace {

using testkit::EventStream;
using testkit::FakeGateway;
using testkit::Reply;

// One line per event: its type, then per block "text:", "call:<id>:<name>:<arguments>"
// or "result:<id>:<text>".
std::vector<std::string> EventLines(const conversation::Log& log) {
  std::vector<std::string> out;
  for (const conversation::Event& e : log.Events()) {
    std::string line = e.Type;
    // An event whose payload holds no message still gives a line with its bare type, so an
    // unexpected event shows up in the compared list.
    if (const conversation::Message* m = e.Payload.message()) {
      line += " " + m->Role + "/" + m->Source;
      for (const conversation::Block& b : m->Content) {
        // The three type checks stand side by side, and a block of any other type adds nothing to
        // the line.
        if (b.Type == "text") line += " | text:" + b.Text;
        if (b.Type == "tool_call") line += " | call:" + b.CallID + ":" + b.Name + ":" + b.Arguments;
        // The suffix makes a failed tool call differ from one that returned the same text, so an
        // error result cannot match the expected lines below.
        if (b.Type == "tool_result") line += " | result:" + b.CallID + ":" + b.Text + (b.IsError ? " (error)" : "");
      }
    }
    out.push_back(line);
  }
  return out;
}

// Two queued replies drive two steps: the first asks for two tools, the second ends the turn with
// plain text. The same exchange is then checked in four places: the run's outcome, the callbacks,
// the log's events and the requests the gateway received.
TEST(AgentEndToEnd, StreamedTurnWithTwoToolCallsOverHttp) {
  tools::testing::TempDir dir;
  dir.Write("a.txt", "hello\n");
  dir.Write("src/b.go", "package b\n");

  FakeGateway gw;
  // Both replies are queued before the run starts, in the order the two requests are expected. The
  // text comes in two pieces, which the log and the second request must show joined as one block.
  gw.PushChat(Reply::Stream(EventStream()
                                .Text("Let me ")
                                .Text("look.")
                                .ToolCall(0, "call_1", "read", R"({"path":"a.txt"})", 3)
                                .ToolCall(1, "call_2", "glob", R"({"pattern":"**/*.go"})", 2)
                                .Finish("tool_calls")
                                .Usage({{"prompt_tokens", 120}, {"completion_tokens", 30}})
                                .Done()));
  gw.PushChat(Reply::Stream(EventStream()
                                .Text("a.txt says hello; ")
                                .Text("there is one Go file.")
                                .Finish("stop")
                                .Usage({{"prompt_tokens", 200}, {"completion_tokens", 12}})
                                .Done()));

  auto provider = std::make_shared<llm::HTTPProvider>();
  provider->BaseURL = gw.base_url();
  provider->APIKey = "test-key";
  provider->Model = "test-model";

  auto registry = tools::NewRegistry();
  // Registration order is read, then glob. The requests checked below list glob first, so the
  // schemas do not follow the order of these two lines.
  ASSERT_TRUE(registry->Register(tools::NewReadTool(dir.workspace())));
  ASSERT_TRUE(registry->Register(tools::NewGlobTool(dir.workspace())));

  std::mutex mu;  // the deltas arrive on the turn thread; the lock states no more than that
  std::string streamed;
  std::vector<std::string> results;
  Config cfg;
  cfg.Provider = provider;
  cfg.Tools = registry;
  cfg.Assembly.Identity = "You are a test agent.";
  cfg.Assembly.Tools = registry->Schemas();
  // Both callbacks capture locals by reference. Those locals are declared before the config and
  // the agent, so they are destroyed after them.
  cfg.OnDelta = [&](const llm::Delta& d) {
    std::lock_guard lock(mu);
    streamed += d.Text;
  };
  cfg.OnToolResult = [&](const conversation::Block& call, const tools::Result& r) {
    std::lock_guard lock(mu);
    // Calling front() on an empty vector is undefined, so a result without content is recorded as
    // an empty text.
    results.push_back(call.CallID + "=" + (r.Content.empty() ? "" : r.Content.front().Text));
  };
  auto log = conversation::New([] { return int64_t{1700000000000}; });
  auto agent = Agent::New(log, cfg);
  // This has to be a fatal check, because the next statement dereferences the result.
  ASSERT_TRUE(agent) << agent.error().message();

  RunOutcome out = (*agent)->Run(platform::Context::Background(), "What is in the workspace?");
  ASSERT_FALSE(out.Err) << out.Err->message();

  // The result holds the last answer only; the text that came with the tool calls is not part of
  // it.
  EXPECT_EQ(out.Result.Text, "a.txt says hello; there is one Go file.");
  EXPECT_EQ(out.Result.Steps, 2);
  EXPECT_EQ(out.Result.ToolCalls, 2);
  // Usage is summed over both replies: 120 + 200 input tokens, and 30 + 12 = 42 output tokens.
  EXPECT_EQ(out.Result.Usage.UncachedInputTokens, 320);
  EXPECT_EQ(out.Result.Usage.OutputTokens, 42);
  // The deltas of both steps are appended with nothing between them, hence "look." running
  // straight into "a.txt".
  EXPECT_EQ(streamed, "Let me look.a.txt says hello; there is one Go file.");
  // The read tool numbers its lines and puts a tab after the number. The newline that ends a.txt
  // yields a second, empty line, so "hello\n" comes back as two numbered lines.
  EXPECT_EQ(results, (std::vector<std::string>{"call_1=1\thello\n2\t\n", "call_2=src/b.go"}));

  // The system message built from the identity comes first, and the tool results follow the
  // assistant message in call order. An empty source leaves nothing after the slash, as in
  // "assistant/".
  EXPECT_EQ(
      EventLines(*log),
      (std::vector<std::string>{
          "system/message system/ | text:You are a test agent.",
          "user/message user/user | text:What is in the workspace?",
          R"(assistant/message assistant/ | text:Let me look. | call:call_1:read:{"path":"a.txt"} | call:call_2:glob:{"pattern":"**/*.go"})",
          "tool/result tool/tool:read | result:call_1:1\thello\n2\t\n",
          "tool/result tool/tool:glob | result:call_2:src/b.go",
          "assistant/message assistant/ | text:a.txt says hello; there is one Go file.",
      }));

  // What the gateway saw: two streamed requests with the key, the second
  // carrying the calls and their results paired by id, in call order.
  auto requests = gw.Requests("/chat/completions");
  // Fatal, since both requests are indexed below.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Authorization"), "Bearer test-key");
    auto body = r.Json();
    EXPECT_EQ(body["model"], "test-model");
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["stream_options"]["include_usage"], true);
    ASSERT_TRUE(body["tools"].is_array());
    ASSERT_EQ(body["tools"].size(), 2u);
    EXPECT_EQ(body["tools"][0]["function"]["name"], "glob");
    EXPECT_EQ(body["tools"][1]["function"]["name"], "read");
  }
  auto first = requests[0].Json()["messages"];
  // The first request holds only the system message and the user's question.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["role"], "system");
  EXPECT_EQ(first[1]["role"], "user");
  EXPECT_EQ(first[1]["content"], "What is in the workspace?");

  auto second = requests[1].Json()["messages"];
  // Five messages: system, user, the assistant's message with both calls, and one tool message per
  // call.
  ASSERT_EQ(second.size(), 5u) << second.dump();
  EXPECT_EQ(second[2]["role"], "assistant");
  EXPECT_EQ(second[2]["content"], "Let me look.");
  ASSERT_EQ(second[2]["tool_calls"].size(), 2u);
  EXPECT_EQ(second[2]["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(second[2]["tool_calls"][0]["function"]["name"], "read");
  // The arguments go back as a JSON string, not as a nested object, and must equal the streamed
  // text exactly.
  EXPECT_EQ(second[2]["tool_calls"][0]["function"]["arguments"], R"({"path":"a.txt"})");
  EXPECT_EQ(second[2]["tool_calls"][1]["id"], "call_2");
  EXPECT_EQ(second[3]["role"], "tool");
  EXPECT_EQ(second[3]["tool_call_id"], "call_1");
  EXPECT_EQ(second[3]["content"], "1\thello\n2\t\n");
  EXPECT_EQ(second[4]["role"], "tool");
  EXPECT_EQ(second[4]["tool_call_id"], "call_2");
  EXPECT_EQ(second[4]["content"], "src/b.go");
}

}  // namespace
}  // namespace brevon::agent
