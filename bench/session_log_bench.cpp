// The conversation event log: append throughput in memory, and deriving the
// transcript of a long conversation (done before every model call).
#include <benchmark/benchmark.h>

#include <string>

#include "engine/conversation/log.h"

namespace brevon::conversation {
namespace {

Message Sample(int i) {
  Message m;
  m.Role = i % 2 ? "assistant" : "user";
  m.Content.push_back(Text("message " + std::to_string(i) + ": " + std::string(200, 'x')));
  if (i % 2) m.Content.push_back(ToolCall("call-" + std::to_string(i), "read", R"({"path":"src/main.cpp"})"));
  return m;
}

// Appends message events (payloads built beforehand) with an observer that
// does nothing, as the turn runner's store observer would be called.
void BM_Append(benchmark::State& state) {
  const Payload payload = Sample(1);
  int64_t appended = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Log log;
    log.SetObserver([](const Event& ev) { benchmark::DoNotOptimize(ev.Seq); });
    state.ResumeTiming();
    for (int i = 0; i < 10'000; ++i) {
      auto ev = log.Append(kAssistantMessage, payload, AppendOp());
      benchmark::DoNotOptimize(ev);
    }
    appended += 10'000;
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(appended), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Append)->Unit(benchmark::kMillisecond);

// A 10,000-event conversation: a system prompt, alternating messages, and a
// bookkeeping event every 50 events that stays off the surface.
void BM_DeriveMessages(benchmark::State& state) {
  Log log;
  Message sys;
  sys.Role = "system";
  sys.Content.push_back(Text(std::string(4000, 's')));
  (void)log.Append(kSystemMessage, sys, AppendOp());
  for (int i = 1; i < 10'000; ++i) {
    if (i % 50 == 0) {
      (void)log.Append(kUsageReport, Payload::FromJson({{"promptTokens", i}}));
    } else {
      (void)log.Append(i % 2 ? kAssistantMessage : kUserMessage, Sample(i), AppendOp());
    }
  }
  for (auto _ : state) {
    auto msgs = log.DeriveMessages();
    benchmark::DoNotOptimize(msgs.data());
  }
  state.counters["events"] = static_cast<double>(log.Len());
}
BENCHMARK(BM_DeriveMessages)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brevon::conversation

BENCHMARK_MAIN();
