// A source snapshot of 20,000 small files beside `sha256sum` over the same
// files. A snapshot holds at most 5,000 files, so the tree is four project
// folders of 5,000 and one iteration snapshots all four; sha256sum reads the
// same 20,000 files found by `find`, so both sides walk and hash.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "team/snapshot.h"

namespace {

constexpr int kProjects = 4;
constexpr int kFilesPerProject = 5000;

struct Tree {
  std::string dir;

  Tree() {
    char tmpl[] = "/tmp/brevon-snapshot-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    for (int p = 0; p < kProjects; ++p) {
      for (int i = 0; i < kFilesPerProject; ++i) {
        const std::string folder = Project(p) + "/src/m" + std::to_string(i % 40) + "/s" + std::to_string(i % 5);
        if (i < 200) std::filesystem::create_directories(folder);
        std::ofstream(folder + "/file" + std::to_string(i) + ".php")
            << "<?php\n// module " << i << "\nreturn ['id' => " << i * 7 << ", 'name' => 'item" << i << "'];\n";
      }
    }
  }
  ~Tree() { std::filesystem::remove_all(dir); }
  std::string Project(int p) const { return dir + "/p" + std::to_string(p); }
};

Tree& T() {
  static Tree t;
  return t;
}

void BM_Snapshot20k(benchmark::State& state) {
  for (auto _ : state) {
    for (int p = 0; p < kProjects; ++p) {
      auto snap = brevon::team::recoverySourceFiles(T().Project(p));
      if (!snap || snap->size() != kFilesPerProject) state.SkipWithError("snapshot failed");
      benchmark::DoNotOptimize(snap);
    }
  }
}
BENCHMARK(BM_Snapshot20k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Fingerprint20k(benchmark::State& state) {
  for (auto _ : state) {
    for (int p = 0; p < kProjects; ++p) {
      auto h = brevon::team::sourceHash(T().Project(p));
      if (!h) state.SkipWithError("fingerprint failed");
      benchmark::DoNotOptimize(h);
    }
  }
}
BENCHMARK(BM_Fingerprint20k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum20k(benchmark::State& state) {
  const std::string cmd = "find '" + T().dir + "' -type f -print0 | xargs -0 sha256sum > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
}
BENCHMARK(BM_Sha256sum20k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
