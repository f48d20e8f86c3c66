// Peak heap while the program takes the largest input it accepts:
//  - a turn request whose body is the largest allowed (the prompt fills
//    it), through the API's whole handler with a runner that answers at
//    once; the figure is the peak over the body's own size (target: under 3);
//  - a gateway that streams an answer past the answer bound: the peak while
//    the stream is read until it is refused, over the bound (target: under 2).
// The heap is counted by replacing the global operator new and delete; the
// body itself, built before the count starts, is part of the peak.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <unistd.h>

#include "engine/model/llm/http_provider.h"
#include "engine/history/store.h"
#include "platform/json/json.h"
#include "desktop/turns/scripted_runner.h"
#include "bench/heap_count.h"
#include "desktop/api/server.h"
#include "testkit/fake_gateway.h"

using brevon::bench::g_live;
using brevon::bench::g_peak;

namespace {

using namespace brevon;
namespace json = platform::json;

class DiscardWriter : public platform::http::ResponseWriter {
 public:
  platform::http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view) override {
    WriteHeader(200);
    return true;
  }
  bool Flush() override { return true; }
  bool CanFlush() const override { return true; }
  int status() const { return status_; }

 private:
  platform::http::Header header_;
  int status_ = 0;
};

void BM_LargestTurnBody(benchmark::State& state) {
  const auto root = std::filesystem::temp_directory_path() / ("input-bounds-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "ws");
  auto st = history::Open((root / "store").string());
  if (!st) {
    state.SkipWithError("store");
    return;
  }
  auto runner =
      std::make_shared<turns::testing::ScriptedRunner>([](const platform::Context&, const turns::TurnRequest& req,
                                                          turns::Events&) -> platform::Result<turns::TurnResult> {
        turns::TurnResult r;
        r.Steps = req.Prompt.empty() ? 0 : 1;
        return r;
      });
  auto server = api::Server::New(std::make_shared<history::Store>(*st), runner);
  auto handler = server->Handler();
  std::string body = json::Encode(json::Value{{"prompt", ""}, {"workspace", (root / "ws").string()}});
  body.insert(body.find(R"("prompt":"")") + 10, std::string(platform::http::kMaxRequestBody - body.size(), 'p'));
  double ratio = 0;
  for (auto _ : state) {
    platform::http::Request r;
    r.method = "POST";
    r.raw_path = "/api/turns";
    r.body = body;
    DiscardWriter w;
    g_peak.store(g_live.load());
    const size_t before = g_live.load() - r.body.size();
    handler(w, r);
    if (w.status() != 200) state.SkipWithError("the body was refused");
    ratio = static_cast<double>(g_peak.load() - before) / static_cast<double>(body.size());
  }
  state.counters["peak_over_body"] = ratio;
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_LargestTurnBody)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AnswerPastTheBound(benchmark::State& state) {
  testkit::FakeGateway gw;
  const std::string frame =
      "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(16 * 1024, 'w') + "\"}}]}\n\n";
  gw.SetFallback("/chat/completions",
                 testkit::Reply::Stream(testkit::EventStream().Repeat(frame, 2 * llm::kMaxAnswerBytes / (16 * 1024))));
  llm::HTTPProvider p;
  p.BaseURL = gw.base_url();
  wire::Request req;
  req.Messages = {conversation::Message{"user", {conversation::Text("hi")}, "", false}};
  double ratio = 0;
  for (auto _ : state) {
    const size_t before = g_live.load();
    g_peak.store(before);
    auto r = p.Stream(platform::Context::Background(), req, [](const llm::Delta&) {});
    if (r) state.SkipWithError("the answer was taken whole");
    ratio = static_cast<double>(g_peak.load() - before) / static_cast<double>(llm::kMaxAnswerBytes);
  }
  state.counters["peak_over_bound"] = ratio;
}
BENCHMARK(BM_AnswerPastTheBound)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
