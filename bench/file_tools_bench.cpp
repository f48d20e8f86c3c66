// The file tools against ripgrep on the same trees: glob "**/*" over 50,000
// files beside `rg --files`, and grep of one pattern over ~100 MB beside
// `rg` (all threads, and one thread).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/tools/file_tools.h"
#include "engine/tools/workspace.h"

namespace {

using namespace brevon;

struct Fixture {
  std::string dir;
  std::string files_root;  // 50,000 small files in nested folders
  std::string text_root;   // ~100 MB of source-like text in 100 files

  Fixture() {
    char tmpl[] = "/tmp/brevon-tools-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    files_root = dir + "/files";
    for (int i = 0; i < 50000; ++i) {
      const std::string folder = files_root + "/d" + std::to_string(i % 50) + "/e" + std::to_string(i % 7);
      if (i < 350) std::filesystem::create_directories(folder);
      std::ofstream(folder + "/file" + std::to_string(i) + (i % 3 ? ".cc" : ".h")) << "x";
    }
    text_root = dir + "/text";
    std::string chunk;
    for (int i = 0; i < 12000; ++i) {
      chunk += "  int value_" + std::to_string(i) + " = compute(\"alpha\", " + std::to_string(i * 7) + "); // note\n";
    }
    for (int f = 0; f < 100; ++f) {
      const std::string folder = text_root + "/pkg" + std::to_string(f % 10);
      std::filesystem::create_directories(folder);
      std::ofstream out(folder + "/src" + std::to_string(f) + ".cc");
      out << chunk;
      if (f == 57) out << "  needle_marker(); // the one hit\n";
    }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void Run(benchmark::State& state, const std::shared_ptr<tools::Tool>& tool, const std::string& args) {
  for (auto _ : state) {
    auto r = tool->Execute(platform::Context::Background(), args);
    if (!r || r->IsError) state.SkipWithError("tool failed");
    benchmark::DoNotOptimize(r);
  }
}

void Shell(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state) {
    if (std::system(cmd.c_str()) == -1) state.SkipWithError("shell failed");
  }
}

void BM_GlobAll50k(benchmark::State& state) {
  Run(state, tools::NewGlobTool(*tools::NewWorkspace(F().files_root)), R"({"pattern":"**/*"})");
}
BENCHMARK(BM_GlobAll50k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RgFiles50k(benchmark::State& state) { Shell(state, "rg --files '" + F().files_root + "' > /dev/null"); }
BENCHMARK(BM_RgFiles50k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RgFiles50kOneThread(benchmark::State& state) {
  Shell(state, "rg -j1 --files '" + F().files_root + "' > /dev/null");
}
BENCHMARK(BM_RgFiles50kOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Grep100MB(benchmark::State& state) {
  Run(state, tools::NewGrepTool(*tools::NewWorkspace(F().text_root)), R"({"pattern":"needle_\\w+"})");
}
BENCHMARK(BM_Grep100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Rg100MB(benchmark::State& state) { Shell(state, "rg 'needle_\\w+' '" + F().text_root + "' > /dev/null"); }
BENCHMARK(BM_Rg100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Rg100MBOneThread(benchmark::State& state) {
  Shell(state, "rg -j1 'needle_\\w+' '" + F().text_root + "' > /dev/null");
}
BENCHMARK(BM_Rg100MBOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
