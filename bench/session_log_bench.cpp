// The conversation event log: append throughput in memory, and deriving the
// transcript of a long conversation (done before every model call), whole
// and as the calls of one turn keep it.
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
void FillConversation(Log& log) {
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
}

// The whole transcript copied out, as a caller without a kept derivation
// gets it.
void BM_DeriveMessages(benchmark::State& state) {
  Log log;
  FillConversation(log);
  for (auto _ : state) {
    auto msgs = log.DeriveMessages();
    benchmark::DoNotOptimize(msgs.data());
  }
  state.counters["events"] = static_cast<double>(log.Len());
}
BENCHMARK(BM_DeriveMessages)->Unit(benchmark::kMillisecond);

// The transcript as the model calls of one turn derive it: each call the log
// has gained an answer that calls a tool and the tool's result (their
// appends are timed too), and the derivation kept from the previous call is
// brought up to date.
void BM_DeriveMessagesPerCall(benchmark::State& state) {
  Log log;
  FillConversation(log);
  DerivedMessages kept;
  log.DeriveMessages(kept);
  const Payload call = Sample(1);
  const Payload result = Sample(2);
  for (auto _ : state) {
    (void)log.Append(kAssistantMessage, call, AppendOp());
    (void)log.Append(kToolResult, result, AppendOp());
    log.DeriveMessages(kept);
    benchmark::DoNotOptimize(kept.messages().data());
  }
  state.counters["events"] = static_cast<double>(log.Len());
}
BENCHMARK(BM_DeriveMessagesPerCall)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brevon::conversation

BENCHMARK_MAIN();
