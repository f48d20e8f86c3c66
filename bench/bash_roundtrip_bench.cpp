// Round trip of the bash tool for `true` against spawning `bash -c true`
// directly (posix_spawn and waitpid, nothing else). The ratio of the two is
// the tool's overhead: process group, pipes, output collection, status text.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <filesystem>

#include "engine/tools/bash.h"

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

void BM_BashToolTrue(benchmark::State& state) {
  std::string root = std::filesystem::temp_directory_path().string();
  auto ws = brevon::tools::NewWorkspace(root);
  if (!ws) {
    state.SkipWithError("no workspace");
    return;
  }
  auto tool = brevon::tools::NewBashTool(*ws);
  const auto ctx = brevon::platform::Context::Background();
  for (auto _ : state) {
    auto r = tool->Execute(ctx, R"({"command":"true"})");
    if (!r || r->ExitCode != 0) {
      state.SkipWithError("bash tool failed");
      return;
    }
  }
}
BENCHMARK(BM_BashToolTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
