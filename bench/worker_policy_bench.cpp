// Cost of the project command test on everyday lines: the shared reader's
// tokens, the worker rewrites (with their file-system looks) and the
// classifier over the rewritten text, as every unasked desktop call and
// every worker call pays it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/safety/audit/tokens.h"
#include "team/worker_permissions.h"

namespace {

std::string Workspace() {
  static const std::string ws = [] {
    auto p = std::filesystem::temp_directory_path() / "worker-policy-bench-ws";
    std::filesystem::create_directories(p / "src");
    std::filesystem::create_directories(p / "storage/logs");
    std::ofstream(p / ".env.example") << "KEY=\n";
    return std::filesystem::canonical(p).string();
  }();
  return ws;
}

void Judge(benchmark::State& state, const std::string& command) {
  const std::string ws = Workspace();
  for (auto _ : state) benchmark::DoNotOptimize(brevon::team::ProjectAutoCommand(ws, command));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * command.size()));
}

void BM_ProjectTypical(benchmark::State& state) { Judge(state, "npm test > storage/logs/test.log 2>&1"); }
BENCHMARK(BM_ProjectTypical);

void BM_ProjectSetUpLine(benchmark::State& state) {
  Judge(state, "cd " + Workspace() + " && cp -n .env.example .env && ls -la src && npm run build 2>&1");
}
BENCHMARK(BM_ProjectSetUpLine);

void BM_TokensTypical(benchmark::State& state) {
  const std::string command = "cd src && npm run build 2>&1 | tail -n 20";
  for (auto _ : state) benchmark::DoNotOptimize(brevon::audit::shellTokens(command));
}
BENCHMARK(BM_TokensTypical);

}  // namespace

BENCHMARK_MAIN();
