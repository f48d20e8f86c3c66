// Agent activity under load: events per second recorded through a live
// turn's Activity by five reporting threads with 1 KB chunks, each event
// appended to the conversation file and synced (on disk and on tmpfs); and
// the time from a sink report to its bytes on the event stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "engine/history/store.h"
#include "desktop/turn_routes/live_turn.h"
#include "desktop/turns/events.h"
#include "desktop/turn_routes/turn_stream.h"

namespace {

using namespace brevon;
namespace json = platform::json;
using SteadyClock = std::chrono::steady_clock;

std::shared_ptr<turn_routes::LiveTurn> NewTurn(const platform::Context&, platform::CancelFunc cancel) {
  return std::make_shared<turn_routes::LiveTurn>("p|a", "turn-BENCH", "/tmp", "s1", std::move(cancel),
                                                 [] { return std::string("p|a"); });
}

// Five threads report 1 KB tool output chunks; the log syncs every event to
// the conversation file under `base`.
void ActivityThroughput(benchmark::State& state, const char* base) {
  auto root = std::filesystem::path(base) / ("activity-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "ws");
  auto st = history::Open((root / "store").string());
  auto project = st->Project((root / "ws").string());
  if (!st || !project) {
    state.SkipWithError("store");
    return;
  }
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  auto turn = NewTurn(ctx, cancel);
  auto log = conversation::New();
  auto p = *project;
  log->SetObserver([p](const conversation::Event& e) { (void)p.Append("s1", std::span(&e, 1)); });
  if (!turn->BindActivity(log, {})) {
    state.SkipWithError("bind");
    return;
  }
  std::jthread reader([turn](std::stop_token stop) {
    while (!stop.stop_requested()) turn->events().ReceiveFor(std::chrono::milliseconds(20));
  });
  const std::string chunk(1024, 'x');
  constexpr int kThreads = 5;
  constexpr int kPerThread = 200;
  int64_t events = 0;
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string agent = "agent-" + std::to_string(t);
        for (int i = 0; i < kPerThread; ++i) {
          json::Value d = json::Value::object();
          d["callId"] = "c";
          d["chunk"] = chunk;
          d["stream"] = "stdout";
          turn->Activity("agent/toolOutput", agent, "", std::move(d));
        }
      });
    }
    threads.clear();
    events += kThreads * kPerThread;
  }
  state.SetItemsProcessed(events);
  reader.request_stop();
  reader.join();
  std::filesystem::remove_all(root);
}

// A writer that notes when each delta's bytes arrive.
class TimingWriter : public platform::http::ResponseWriter {
 public:
  explicit TimingWriter(std::vector<SteadyClock::time_point>& arrived) : arrived_(arrived) {}
  platform::http::Header& header() override { return h_; }
  void WriteHeader(int) override {}
  bool Write(std::string_view data) override {
    auto now = SteadyClock::now();
    auto p = data.find("{\"text\":\"");
    if (data.starts_with("event: delta") && p != std::string_view::npos) {
      size_t n = std::stoul(std::string(data.substr(p + 9)));
      if (n < arrived_.size()) arrived_[n] = now;
    }
    return true;
  }
  bool Flush() override { return true; }
  bool CanFlush() const override { return true; }

 private:
  platform::http::Header h_;
  std::vector<SteadyClock::time_point>& arrived_;
};

class DeltaRunner : public turns::Runner {
 public:
  DeltaRunner(int n, std::vector<SteadyClock::time_point>& sent) : n_(n), sent_(sent) {}
  platform::Result<std::vector<turns::Model>> Models(const platform::Context&) override {
    return std::vector<turns::Model>{};
  }
  platform::Result<turns::TurnResult> Run(const platform::Context&, const turns::TurnRequest&,
                                          turns::Events& sink) override {
    for (int i = 0; i < n_; ++i) {
      sent_[i] = SteadyClock::now();
      sink.Delta(std::to_string(i));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return turns::TurnResult{};
  }

 private:
  int n_;
  std::vector<SteadyClock::time_point>& sent_;
};

// Reports paced 200 µs apart, each timed from the sink call to its frame
// reaching the writer.
void StreamLatency(benchmark::State& state) {
  constexpr int kReports = 5000;
  std::vector<double> micros;
  for (auto _ : state) {
    std::vector<SteadyClock::time_point> sent(kReports), arrived(kReports);
    DeltaRunner runner(kReports, sent);
    TimingWriter writer(arrived);
    turn_routes::TurnThreads threads;
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    auto turn = NewTurn(ctx, cancel);
    turns::TurnRequest req;
    req.Prompt = "p";
    turn_routes::StreamTurn(writer, ctx, turn, runner, req, threads);
    cancel();
    for (int i = 0; i < kReports; ++i) {
      micros.push_back(std::chrono::duration<double, std::micro>(arrived[i] - sent[i]).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["max_us"] = micros.back();
}

}  // namespace

BENCHMARK_CAPTURE(ActivityThroughput, disk, "/var/tmp")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ActivityThroughput, tmpfs, "/dev/shm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StreamLatency)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
