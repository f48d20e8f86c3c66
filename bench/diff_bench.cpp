// Line diff of two 2000-line texts: the largest change still diffed exactly.
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "engine/diff/diff.h"

namespace {

std::string SourceLine(int i) {
  return "    value_" + std::to_string(i) + " = compute(" + std::to_string(i * 7) + ");\n";
}

// An edit spread over the whole file (lines dropped, rewritten and
// inserted), so the walk crosses the whole table and no common prefix or
// suffix shortens it.
std::pair<std::string, std::string> Texts() {
  std::string old_text, new_text;
  int old_lines = 0, new_lines = 0;
  for (int i = 0; old_lines < 2000 || new_lines < 2000; ++i) {
    if (old_lines < 2000 && i % 97 != 13) {
      old_text += i == 0 ? "old first line\n" : SourceLine(i);
      ++old_lines;
    }
    if (new_lines < 2000 && i % 89 != 5) {
      new_text += i % 50 == 0 ? "    // rewritten\n" : SourceLine(i);
      ++new_lines;
    }
  }
  return {old_text, new_text};
}

void BM_Lines2000x2000(benchmark::State& state) {
  const auto [old_text, new_text] = Texts();
  for (auto _ : state) {
    auto lines = brevon::diff::Lines(old_text, new_text);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_Lines2000x2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
