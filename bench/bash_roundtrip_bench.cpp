// Round trip of the bash tool for `true` against spawning `bash -c true`
// directly (posix_spawn and waitpid, nothing else). The ratio of the two is
// the tool's overhead: process group, pipes, output collection, status text.
// The confined round trip against the plain one is the cost of Landlock.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <filesystem>

#include "engine/tools/bash.h"
#include "engine/tools/call_context.h"

extern char** environ;

namespace {

void BM_SpawnBashTrue(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/bash"), const_cast<char*>("-c"), const_cast<char*>("true"), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/bash", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      return;
    }
    int st = 0;
    waitpid(pid, &st, 0);
  }
}
BENCHMARK(BM_SpawnBashTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// `true` through the bash tool on the temporary folder, confined to that
// folder as an unasked call when `confined`.
void bashToolTrue(benchmark::State& state, bool confined) {
  std::string root = std::filesystem::temp_directory_path().string();
  auto ws = brevon::tools::NewWorkspace(root);
  if (!ws) {
    state.SkipWithError("no workspace");
    return;
  }
  auto tool = brevon::tools::NewBashTool(*ws);
  auto ctx = brevon::platform::Context::Background();
  if (confined) {
    auto rules = brevon::platform::confine::WriteRules::Make({root});
    if (!rules) {
      state.SkipWithError("no Landlock");
      return;
    }
    tool->WithConfinement(*rules);
    ctx = brevon::tools::WithUnasked(ctx);
  }
  for (auto _ : state) {
    auto r = tool->Execute(ctx, R"({"command":"true"})");
    if (!r || r->ExitCode != 0) {
      state.SkipWithError("bash tool failed");
      return;
    }
  }
}

void BM_BashToolTrue(benchmark::State& state) { bashToolTrue(state, false); }
BENCHMARK(BM_BashToolTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cost of the confinement against BM_BashToolTrue.
void BM_BashToolTrueConfined(benchmark::State& state) { bashToolTrue(state, true); }
BENCHMARK(BM_BashToolTrueConfined)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
