// Capture of a background terminal that prints as fast as it can (`yes`)
// for five seconds: bytes captured per second, and the CPU time this process
// spends on it (the capture and reaper threads; the benchmark thread only
// sleeps meanwhile).
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "engine/tools/terminals.h"

namespace {

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

void BM_TerminalCaptureYes(benchmark::State& state) {
  using namespace std::chrono_literals;
  for (auto _ : state) {
    brevon::tools::Terminals terminals;
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto started = terminals.Start("yes", "/tmp", "/bin/sh", std::chrono::milliseconds(5000));
    if (!started) {
      state.SkipWithError(started.error().message().c_str());
      return;
    }
    auto read = terminals.Read(started->id, std::nullopt, 0);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    if (auto stopped = terminals.Stop(started->id, std::chrono::milliseconds(1000)); !stopped) {
      state.SkipWithError(stopped.error().message().c_str());
      return;
    }
    if (!read) {
      state.SkipWithError(read.error().message().c_str());
      return;
    }
    state.counters["bytes_per_second"] = static_cast<double>(read->total) / secs;
    state.counters["MiB_captured"] = static_cast<double>(read->total) / (1024.0 * 1024.0);
    state.counters["capture_cpu_percent"] = 100.0 * cpu / secs;
  }
}
BENCHMARK(BM_TerminalCaptureYes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
