// Host work of one agent step on a long conversation, without the network:
// system-prompt sync, request assembly, the context manager's estimate and
// the request body as the gateway client encodes it.
#include <benchmark/benchmark.h>

#include "engine/prompt/request.h"
#include "engine/prompt/system.h"
#include "engine/model/llm/http_provider.h"
#include "engine/context/pressure/manager.h"
#include "engine/conversation/log.h"

namespace {

using namespace brevon;

conversation::Message Msg(std::string role, std::vector<conversation::Block> content, std::string source = "") {
  conversation::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.Source = std::move(source);
  return m;
}

// A coding conversation of `n` messages after the system prompt: a user
// prompt, then rounds of an assistant call and its ~2 KB tool result.
std::shared_ptr<conversation::Log> Conversation(int n) {
  auto log = conversation::New();
  (void)log->Append(conversation::kSystemMessage, Msg("system", {conversation::Text(std::string(6000, 's'))}),
                    conversation::AppendOp());
  (void)log->Append(conversation::kUserMessage,
                    Msg("user", {conversation::Text("Refactor the parser and keep the tests green.")}, "user"),
                    conversation::AppendOp());
  for (int i = 1; i < n; ++i) {
    // A result answers the call just before it.
    const std::string id = "call_" + std::to_string(i % 2 == 1 ? i : i - 1);
    if (i % 2 == 1) {
      (void)log->Append(conversation::kAssistantMessage,
                        Msg("assistant", {conversation::Text("Reading the next file."),
                                          conversation::ToolCall(
                                              id, "read", R"({"path":"src/file_)" + std::to_string(i) + R"(.cc"})")}),
                        conversation::AppendOp());
    } else {
      (void)log->Append(conversation::kToolResult,
                        Msg("tool", {conversation::ToolResult(id, std::string(2000, 'x') + "\n", false)}, "tool:read"),
                        conversation::AppendOp());
    }
  }
  return log;
}

prompt::Config Settings() {
  prompt::Config c;
  c.Provider = "gateway";
  c.Model = "model";
  c.Identity = std::string(6000, 's');
  return c;
}

void BM_HostWorkPerStep(benchmark::State& state) {
  auto log = Conversation(static_cast<int>(state.range(0)));
  auto manager = pressure::Manager::New(1000000, 32768, nullptr, "", 4096, 20000, log, 0);
  if (!manager) {
    state.SkipWithError(manager.error().message().c_str());
    return;
  }
  const prompt::Config settings = Settings();
  const llm::HTTPProvider client;
  size_t bytes = 0;
  for (auto _ : state) {
    if (!prompt::SyncSystem(*log, prompt::RenderSystem(settings))) state.SkipWithError("sync");
    wire::Request req = prompt::Assemble(*log, settings);
    auto compacted = (*manager)->BeforeRequest(platform::Context::Background(), req);
    benchmark::DoNotOptimize(compacted);
    auto encoded = client.EncodeChatRequest(req, true);
    if (!encoded) state.SkipWithError(encoded.error().message().c_str());
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded);
  }
  state.counters["request_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HostWorkPerStep)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
