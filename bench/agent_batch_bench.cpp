// Overhead of the tool batch: a turn whose answer calls five no-op read-only
// tools against the same turn without calls (and with the calls run one by
// one), on a fresh conversation each time.
#include <benchmark/benchmark.h>

#include "engine/agent/agent.h"
#include "engine/agent/agenttest/scripted.h"

namespace {

using namespace brevon;

void RunTurns(benchmark::State& state, int calls, int concurrency) {
  auto registry = tools::NewRegistry();
  (void)registry->Register(std::make_shared<agenttest::FuncTool>(
      "noop", true,
      [](const platform::Context&, std::string_view) { return platform::Result<tools::Result>(tools::Text("")); }));
  std::vector<agenttest::CallSpec> specs;
  for (int i = 0; i < calls; ++i) specs.push_back({"c" + std::to_string(i), "noop"});
  auto provider = std::make_shared<agenttest::ScriptedProvider>();
  provider->SetResponder([&](const wire::Request& req) {
    if (calls > 0 && req.Messages.size() == 1) return agenttest::Ok(agenttest::Calls(specs));
    return agenttest::Ok(agenttest::Answer("done"));
  });
  agent::Config cfg;
  cfg.Provider = provider;
  cfg.Tools = registry;
  cfg.ToolConcurrency = concurrency;
  for (auto _ : state) {
    auto a = agent::Agent::New(conversation::New(), cfg);
    auto out = (*a)->Run(platform::Context::Background(), "go");
    if (out.Err) state.SkipWithError(out.Err->message().c_str());
  }
}

void BM_TurnWithoutCalls(benchmark::State& state) { RunTurns(state, 0, 5); }
void BM_TurnOneNoop(benchmark::State& state) { RunTurns(state, 1, 5); }
void BM_TurnFiveParallelNoops(benchmark::State& state) { RunTurns(state, 5, 5); }
void BM_TurnFiveSequentialNoops(benchmark::State& state) { RunTurns(state, 5, 1); }
BENCHMARK(BM_TurnWithoutCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnOneNoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnFiveParallelNoops)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TurnFiveSequentialNoops)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
