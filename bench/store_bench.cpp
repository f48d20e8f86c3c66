// The session store against the file system: Load of a 100 MB conversation
// beside `cat` of the same file, and Sessions over 200 conversations of 1 MB.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/session/event.h"
#include "internal/session/message.h"
#include "internal/store/store.h"

namespace {

using namespace brevon;

// A conversation of realistic events: prompts, answers with tool calls and
// tool results of a few KB each.
std::vector<session::Event> Conversation(size_t bytes) {
  std::vector<session::Event> events;
  size_t total = 0;
  for (int64_t seq = 0; total < bytes; ++seq) {
    session::Event e;
    e.Seq = seq;
    e.Surface = session::AppendOp();
    session::Message m;
    switch (seq % 3) {
      case 0:
        e.Type = std::string(session::kUserMessage);
        m.Role = "user";
        m.Content.push_back(session::Text("Please look at file " + std::to_string(seq) + " and fix the bug in it."));
        break;
      case 1:
        e.Type = std::string(session::kAssistantMessage);
        m.Role = "assistant";
        m.Content.push_back(session::Text("Reading the file first."));
        m.Content.push_back(session::ToolCall("call_" + std::to_string(seq), "read",
                                              R"({"path":"src/module_)" + std::to_string(seq) + R"(.cc","limit":400})"));
        break;
      default:
        e.Type = std::string(session::kToolResult);
        m.Role = "tool";
        std::string text;
        for (int i = 1; i <= 60; ++i) text += std::to_string(i) + "\t  int value_" + std::to_string(i) + " = compute(\"x\");\n";
        m.Content.push_back(session::ToolResult("call_" + std::to_string(seq - 1), text, false));
    }
    e.Payload = std::move(m);
    total += 200 + (seq % 3 == 2 ? 2600 : 0);
    events.push_back(std::move(e));
  }
  return events;
}

struct Fixture {
  std::string dir;
  std::optional<store::Project> big;    // one session of ~100 MB
  std::optional<store::Project> many;   // 200 sessions of ~1 MB
  std::string big_file;

  Fixture() {
    char tmpl[] = "/tmp/brevon-store-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto s = store::Open(dir + "/root");
    big.emplace(*s->Project(dir + "/big"));
    auto events = Conversation(100u << 20);
    (void)big->Append("big", events);
    big_file = big->SessionPath("big");
    many.emplace(*s->Project(dir + "/many"));
    auto small = Conversation(1u << 20);
    for (int i = 0; i < 200; ++i) (void)many->Append("s" + std::to_string(i), small);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Load100MB(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto log = f.big->Load("big");
    if (!log) state.SkipWithError(log.error().message().c_str());
    benchmark::DoNotOptimize(log);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(f.big_file)));
}
BENCHMARK(BM_Load100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Cat100MB(benchmark::State& state) {
  auto& f = F();
  const std::string cmd = "cat '" + f.big_file + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(f.big_file)));
}
BENCHMARK(BM_Cat100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sessions200x1MB(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto list = f.many->Sessions();
    if (!list || list->size() != 200) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_Sessions200x1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
