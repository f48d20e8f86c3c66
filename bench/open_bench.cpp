// Opening a long conversation: the API's GET of one conversation of about
// 92 MB through the real handler, beside the Load it makes of the same file.
// Each reports `peak_x_file`, the heap at its highest during one iteration
// over the file's size, and `kept_x_file`, the heap still held once the
// iteration's results are gone (zero when nothing is kept), and the open
// also `rss_after_x_before`, the resident size after the reply over the
// resident size before it, and `rss_quiet_x_before`, the resident size once
// the program has been quiet long enough after the last reply to give its
// freed heap back, over the one before the first open.
// Both also report `cpu_ms`, the CPU time of all the process's threads per
// iteration: on a busy machine the helpers' work is paid for in time too,
// and `faults`, the page faults per iteration: heap that was given back to
// the system and had to be faulted in again.
// The allocator is set up as the program's main sets it up.
// The heap is counted by replacing the global operator new and delete.
//
// BM_Reopen9MB/<dispatch> opens one conversation of about 9 MiB twelve
// times through the same handler, each request handed over as the window
// hands its requests (/1: to a thread of the worker pool, as the window
// does; /0: to a thread started for it, as the window once did), and
// reports the resident size after each open (`rss_mb_<n>`, once what the
// reply left to free is gone), `rss_12_x_1`, the last over the first, and
// `rss_quiet_mb`, once the program has been quiet long enough to give its
// freed heap back.
// Run it on its own (--benchmark_filter=Reopen): the resident size is the
// whole process's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/conversation.h"
#include "desktop/turns/scripted_runner.h"
#include "bench/heap_count.h"
#include "desktop/api/server.h"
#include "desktop/conversations/service.h"
#include "engine/history/store.h"
#include "platform/pool.h"

using brevon::bench::g_live;
using brevon::bench::g_peak;

namespace {

using namespace brevon;

// Page faults that did not need the disk so far: a heap given back to the
// system and then wanted again costs one per page.
double MinorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_minflt);
}

// The resident set in bytes, from /proc.
double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// The CPU time of all the process's threads so far, in milliseconds.
double ProcessCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

class DiscardWriter : public platform::http::ResponseWriter {
 public:
  platform::http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    WriteHeader(200);
    bytes_ += data.size();
    return true;
  }
  bool Flush() override { return true; }
  bool CanFlush() const override { return true; }
  int status() const { return status_; }
  size_t bytes() const { return bytes_; }

 private:
  platform::http::Header header_;
  int status_ = 0;
  size_t bytes_ = 0;
};

struct Fixture {
  std::string dir, ws, file;
  std::shared_ptr<history::Store> store;
  std::optional<history::Project> project;
  std::shared_ptr<conversations::Service> views;
  std::shared_ptr<api::Server> server;
  platform::http::Handler handler;

  explicit Fixture(size_t bytes) {
    char tmpl[] = "/tmp/brevon-open-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ws = dir + "/ws";
    std::filesystem::create_directories(ws);
    store = std::make_shared<history::Store>(*history::Open(dir + "/root"));
    project.emplace(*store->Project(ws));
    (void)project->Append("big", bench::Conversation(bytes));
    file = project->SessionPath("big");
    views = std::make_shared<conversations::Service>(store);
    server = api::Server::New(store, std::make_shared<turns::testing::NoTurnsRunner>());
    server->WithConversations(views);
    handler = server->Handler();
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  // The interface's GET of the conversation.
  platform::http::Request OpenRequest() const {
    platform::http::Request r;
    r.method = "GET";
    r.raw_path = "/api/sessions/big";
    r.raw_query = "workspace=" + ws;
    r.host = "app";
    return r;
  }
  double FileBytes() const { return static_cast<double>(std::filesystem::file_size(file)); }
};

Fixture& F() {
  static Fixture f(100u << 20);
  return f;
}

// Heap counters of one iteration: call Start before it and Stop after it,
// with everything it made already gone.
struct HeapWatch {
  size_t base = 0;
  double peak = 0, kept = 0;
  void Start() {
    base = g_live.load();
    g_peak.store(base);
  }
  void Stop() {
    peak = std::max(peak, static_cast<double>(g_peak.load() - base));
    kept = std::max(kept, static_cast<double>(g_live.load()) - static_cast<double>(base));
  }
  void Report(benchmark::State& state, double file) const {
    state.counters["peak_x_file"] = peak / file;
    state.counters["kept_x_file"] = kept / file;
  }
};

void BM_Load100MB(benchmark::State& state) {
  auto& f = F();
  HeapWatch heap;
  double cpu = 0;
  const double faults_before = MinorFaults();
  for (auto _ : state) {
    const double cpu_before = ProcessCpuMs();
    heap.Start();
    {
      auto log = f.project->Load("big");
      if (!log) state.SkipWithError(log.error().message().c_str());
      benchmark::DoNotOptimize(log);
    }
    heap.Stop();
    cpu += ProcessCpuMs() - cpu_before;
  }
  heap.Report(state, f.FileBytes());
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
  state.counters["faults"] = (MinorFaults() - faults_before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.FileBytes()));
}
BENCHMARK(BM_Load100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenConversation100MB(benchmark::State& state) {
  auto& f = F();
  HeapWatch heap;
  double rss_ratio = 0;
  size_t reply = 0;
  double cpu = 0;
  double first_before = 0;
  const double faults_before = MinorFaults();
  for (auto _ : state) {
    const double before = ResidentBytes();
    if (first_before == 0) first_before = before;
    const double cpu_before = ProcessCpuMs();
    heap.Start();
    {
      DiscardWriter w;
      platform::http::Request r = f.OpenRequest();
      f.handler(w, r);
      if (w.status() != 200) state.SkipWithError("the conversation did not open");
      reply = w.bytes();
    }
    // The reply is complete here; what it left to free goes on in the
    // background, and is waited for only to read the memory after it.
    state.PauseTiming();
    f.views->WaitForReleases();
    state.ResumeTiming();
    heap.Stop();
    cpu += ProcessCpuMs() - cpu_before;
    rss_ratio = std::max(rss_ratio, ResidentBytes() / before);
  }
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
  state.counters["faults"] = (MinorFaults() - faults_before) / static_cast<double>(state.iterations());
  heap.Report(state, f.FileBytes());
  state.counters["rss_after_x_before"] = rss_ratio;
  // Once the program has been quiet for a while the freed heap goes back:
  // the resident size then, over the one before the first open.
  f.views->WaitForTrim();
  state.counters["rss_quiet_x_before"] = ResidentBytes() / first_before;
  state.counters["reply_x_file"] = static_cast<double>(reply) / f.FileBytes();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.FileBytes()));
}
BENCHMARK(BM_OpenConversation100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Reopen9MB(benchmark::State& state) {
  static Fixture f(9u << 20);
  const bool pool = state.range(0) == 1;
  std::vector<double> rss;
  for (auto _ : state) {
    rss.clear();
    for (int open = 0; open < 12; ++open) {
      DiscardWriter w;
      platform::http::Request r = f.OpenRequest();
      auto serve = [&] { f.handler(w, r); };
      if (pool) {
        platform::TaskGroup requests;
        requests.RunBlocking(serve);
      } else {
        std::jthread(serve).join();
      }
      if (w.status() != 200) state.SkipWithError("the conversation did not open");
      f.views->WaitForReleases();
      rss.push_back(ResidentBytes() / double(1u << 20));
    }
  }
  for (size_t i = 0; i < rss.size(); ++i) state.counters["rss_mb_" + std::to_string(i + 1)] = rss[i];
  state.counters["rss_12_x_1"] = rss.back() / rss.front();
  f.views->WaitForTrim();
  state.counters["rss_quiet_mb"] = ResidentBytes() / double(1u << 20);
}
BENCHMARK(BM_Reopen9MB)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The program's own allocator set-up, as its main makes it.
int main(int argc, char** argv) {
  brevon::platform::CapAllocatorArenas();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
