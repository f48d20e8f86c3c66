// The session store against the file system: Load of a 100 MB conversation
// beside `cat` of the same file, Sessions over 200 conversations of 1 MB, and
// the conversation list's reading of 1,000 conversations of 200 KB beside
// the same number of 2 KB ones, beside loading each of them (what the list
// did before) and beside `cat` of all of them; and a small project's list.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/conversation/event.h"
#include "engine/conversation/message.h"
#include "bench/conversation.h"
#include "engine/history/store.h"

namespace {

using namespace brevon;

struct Fixture {
  std::string dir;
  std::optional<history::Project> big;   // one session of ~100 MB
  std::optional<history::Project> many;  // 200 sessions of ~1 MB
  std::string big_file;

  Fixture() {
    char tmpl[] = "/tmp/brevon-store-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto s = history::Open(dir + "/root");
    big.emplace(*s->Project(dir + "/big"));
    auto events = bench::Conversation(100u << 20);
    (void)big->Append("big", events);
    big_file = big->SessionPath("big");
    many.emplace(*s->Project(dir + "/many"));
    auto small = bench::Conversation(1u << 20);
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

// `count` conversations of `bytes` each, made once per size.
struct ManyFixture {
  std::string dir;
  std::optional<history::Project> project;

  explicit ManyFixture(size_t bytes, int count = 1000) {
    char tmpl[] = "/tmp/brevon-store-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto s = history::Open(dir + "/root");
    project.emplace(*s->Project(dir + "/ws"));
    auto events = bench::Conversation(bytes);
    for (int i = 0; i < count; ++i) (void)project->Append("c" + std::to_string(i), events);
  }
  ~ManyFixture() { std::filesystem::remove_all(dir); }
};

ManyFixture& Many(size_t kb) {
  static ManyFixture big(200u << 10), small(2u << 10);
  return kb == 200 ? big : small;
}

// The list's reading: every file once, with Load's verdict and the owner
// records.
void BM_List1000(benchmark::State& state) {
  auto& f = Many(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto list = f.project->List("reridav/activity-owner");
    if (!list || list->size() != 1000) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_List1000)->Arg(2)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// A list after the first, with a cache: no file has changed.
void BM_ListCached1000(benchmark::State& state) {
  auto& f = Many(static_cast<size_t>(state.range(0)));
  history::ListingCache cache;
  (void)f.project->List("reridav/activity-owner", &cache);
  for (auto _ : state) {
    auto list = f.project->List("reridav/activity-owner", &cache);
    if (!list || list->size() != 1000) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListCached1000)->Arg(2)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// A small project's list: a few conversations of 2 KB, where starting
// reader threads would cost more than the reading.
void BM_ListFew(benchmark::State& state) {
  static ManyFixture ten(2u << 10, 10), fifty(2u << 10, 50);
  auto& f = state.range(0) == 10 ? ten : fifty;
  for (auto _ : state) {
    auto list = f.project->List("reridav/activity-owner");
    if (!list || list->size() != static_cast<size_t>(state.range(0))) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListFew)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What the list did before: Sessions, then a Load of every conversation.
void BM_SessionsThenLoad1000(benchmark::State& state) {
  auto& f = Many(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto list = f.project->Sessions();
    if (!list || list->size() != 1000) state.SkipWithError("listing failed");
    for (const auto& info : *list) benchmark::DoNotOptimize(f.project->Load(info.ID));
  }
}
BENCHMARK(BM_SessionsThenLoad1000)->Arg(2)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Cat1000(benchmark::State& state) {
  auto& f = Many(static_cast<size_t>(state.range(0)));
  const std::string cmd = "cat '" + f.project->Dir() + "'/sessions/*.jsonl > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cat failed");
  }
}
BENCHMARK(BM_Cat1000)->Arg(2)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
