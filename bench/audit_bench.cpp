// Cost of judging one tool call before it runs: the strict and the auto
// classifier on an everyday command and on a long chained one, and
// redaction of a large text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/safety/audit/auto.h"
#include "engine/safety/audit/credentials.h"
#include "engine/safety/audit/secrets.h"
#include "engine/safety/audit/strict.h"
#include "platform/json/json.h"

namespace {

using namespace brevon::audit;

class NoTranscript : public Transcript {
 public:
  std::vector<Turn> Turns() const override { return {}; }
};

std::string BashArgs(const std::string& command) {
  brevon::platform::json::Value v = brevon::platform::json::Value::object();
  v["command"] = command;
  return brevon::platform::json::Encode(v);
}

// Letters and digits in an order no text of the benchmark holds.
std::string Random62(size_t n, uint32_t seed) {
  static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out += kDigits[(seed >> 16) % kDigits.size()];
  }
  return out;
}

// As in the running program, every call is also searched for its own key
// and a signed-in account's tokens (an access token of a JSON web token's
// length and a refresh token).
[[maybe_unused]] const bool kProgramSecretsSet = [] {
  SetProgramSecrets("config", {"qk-" + Random62(48, 1)});
  SetProgramSecrets("session", {"eyJ" + Random62(900, 2), Random62(64, 3)});
  return true;
}();

std::string Workspace() {
  static const std::string ws = [] {
    auto p = std::filesystem::temp_directory_path() / "audit-bench-ws";
    std::filesystem::create_directories(p / "src");
    return p.string();
  }();
  return ws;
}

void Judge(benchmark::State& state, const std::string& command) {
  const std::string args = BashArgs(command);
  const std::string ws = Workspace();
  NoTranscript t;
  for (auto _ : state) {
    Decision strict = Assess("bash", args, t);
    AutoDecision automatic = AssessAuto("bash", args, t, ws);
    benchmark::DoNotOptimize(strict);
    benchmark::DoNotOptimize(automatic);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * command.size()));
}

void BM_AssessTypical(benchmark::State& state) { Judge(state, "cd src && npm run build 2>&1 | tail -n 20"); }
BENCHMARK(BM_AssessTypical);

void BM_AssessReadOnlyPipeline(benchmark::State& state) { Judge(state, "ls -la | grep foo && wc -l notes.txt"); }
BENCHMARK(BM_AssessReadOnlyPipeline);

// About 10 KB in 100 parts, every part read-only, so every part is judged.
void BM_AssessLong(benchmark::State& state) {
  std::string command;
  for (int i = 0; command.size() < 10 * 1024 - 120 || i < 100; ++i) {
    if (i > 0) command += " && ";
    command += "grep -n 'pattern_" + std::to_string(i) + "' src/module_" + std::to_string(i) +
               "/file_with_a_long_name_" + std::to_string(i) + ".txt src/other/x" + std::string(20, 'y');
    if (i >= 99 && command.size() >= 10 * 1024 - 120) break;
  }
  state.counters["bytes"] = static_cast<double>(command.size());
  Judge(state, command);
}
BENCHMARK(BM_AssessLong);

// Hostile shapes at growing sizes (up to the 64 KiB the readers read):
// the fitted complexity of each must stay linear.
// Whole units, an even number of them: a unit cut part-way, or an odd
// count, can leave the line in another state (a quote open or closed, a
// comment begun) at one size than at the next, and the sizes would then
// compare two different lines rather than one line grown.
std::string Repeat(std::string_view unit, int64_t bytes) {
  std::string out = "cat ";
  const size_t units = ((static_cast<size_t>(bytes) - out.size()) / unit.size()) & ~size_t{1};
  out.reserve(out.size() + units * unit.size());
  for (size_t i = 0; i < units; ++i) out += unit;
  return out;
}

void Hostile(benchmark::State& state, std::string_view unit) {
  const std::string command = Repeat(unit, state.range(0));
  Judge(state, command);
  state.SetComplexityN(state.range(0));
}

void BM_HostileBraces(benchmark::State& state) { Hostile(state, "{"); }
void BM_HostileHomes(benchmark::State& state) { Hostile(state, "~/"); }
void BM_HostileDeepPath(benchmark::State& state) { Hostile(state, "a/"); }
void BM_HostileQuotes(benchmark::State& state) { Hostile(state, "\\'\"a\\\"'"); }
void BM_HostileHereDocuments(benchmark::State& state) { Hostile(state, "<<E\n"); }
void BM_HostileComments(benchmark::State& state) { Hostile(state, " # '\n"); }
void BM_HostileParameters(benchmark::State& state) { Hostile(state, "${x:-${y}}"); }
BENCHMARK(BM_HostileBraces)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();
BENCHMARK(BM_HostileHomes)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();
BENCHMARK(BM_HostileDeepPath)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();
BENCHMARK(BM_HostileQuotes)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();
BENCHMARK(BM_HostileHereDocuments)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();
BENCHMARK(BM_HostileComments)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();
BENCHMARK(BM_HostileParameters)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

void BM_Redact64K(benchmark::State& state) {
  std::string text;
  int i = 0;
  while (text.size() < 64 * 1024) {
    text += "line " + std::to_string(i) + ": some ordinary output of a build, nothing secret in it\n";
    if (++i % 100 == 0)
      text += "Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123 and ghp_" + std::string(36, 'a') + "\n";
  }
  text.resize(64 * 1024);
  for (auto _ : state) {
    std::string out = Redact(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Redact64K);

}  // namespace

BENCHMARK_MAIN();
