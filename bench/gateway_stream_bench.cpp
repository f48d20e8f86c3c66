// Gateway client costs on loopback against the fake gateway:
//  - reading a 10 MB event stream of small frames, beside curl's command-line
//    program reading the same stream to /dev/null (the ratio is the figure);
//  - host overhead: from Stream being called to the request's arrival at the
//    gateway, for a 1,000-message conversation.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

#include "engine/model/llm/delta_frame.h"
#include "engine/model/llm/http_provider.h"
#include "platform/http/client.h"
#include "testkit/fake_gateway.h"

namespace {

using brevon::platform::Context;
namespace llm = brevon::llm;
namespace testkit = brevon::testkit;
namespace conversation = brevon::conversation;

constexpr size_t kStreamBytes = 10 * 1024 * 1024;

// Frames of a few words each, sent in 64 KiB writes so that the server's
// write pattern is the same for every client.
testkit::Reply BigStream(size_t* frames_out) {
  testkit::EventStream one;
  one.Text("lorem ipsum dolor ");
  const std::string frame = one.chunks().front().bytes;
  std::string all;
  size_t frames = 0;
  while (all.size() < kStreamBytes) {
    all += frame;
    ++frames;
  }
  all += "data: [DONE]\n\n";
  testkit::EventStream events;
  for (size_t off = 0; off < all.size(); off += 64 * 1024) events.Raw(std::string_view(all).substr(off, 64 * 1024));
  *frames_out = frames;
  return testkit::Reply::Stream(events);
}

brevon::wire::Request Hello() {
  brevon::wire::Request r;
  r.Messages = {conversation::Message{"user", {conversation::Text("hi")}, "", false}};
  return r;
}

void BM_StreamParse(benchmark::State& state) {
  testkit::FakeGateway gw;
  size_t frames = 0;
  gw.SetFallback("/chat/completions", BigStream(&frames));
  llm::HTTPProvider p;
  p.BaseURL = gw.base_url();
  size_t deltas = 0;
  for (auto _ : state) {
    auto r = p.Stream(Context::Background(), Hello(), [&](const llm::Delta&) { ++deltas; });
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_StreamParse)->Unit(benchmark::kMillisecond)->UseRealTime();

// The stream's reading without the transport: the same bytes handed over
// from memory in the 64 KiB pieces the server writes.
void BM_EventsFromMemory(benchmark::State& state) {
  size_t frames = 0;
  const testkit::Reply reply = BigStream(&frames);
  size_t deltas = 0;
  for (auto _ : state) {
    size_t next = 0;
    auto r = llm::detail::ConsumeEvents(
        [&]() -> brevon::platform::Result<std::string_view> {
          return next == reply.chunks.size() ? std::string_view() : std::string_view(reply.chunks[next++].bytes);
        },
        [&](const llm::Delta&) { ++deltas; });
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_EventsFromMemory)->Unit(benchmark::kMillisecond);

// The frame reader alone, reading one of the stream's frames afresh each
// time, as it reads a frame that does not repeat the one before.
void BM_DeltaFrameOnly(benchmark::State& state) {
  testkit::EventStream one;
  one.Text("lorem ipsum dolor ");
  std::string_view payload = one.chunks().front().bytes;
  payload.remove_prefix(payload.find('{'));
  payload = payload.substr(0, payload.rfind('}') + 1);
  llm::detail::ChatIn frame;
  for (auto _ : state) {
    if (!llm::detail::ReadDeltaFrame(payload, frame)) state.SkipWithError("frame refused");
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DeltaFrameOnly);

// The same stream through our HTTP client with every byte dropped: the floor
// that the frame reading sits on, to tell the transport's share from ours.
void BM_TransportOnly(benchmark::State& state) {
  testkit::FakeGateway gw;
  size_t frames = 0;
  gw.SetFallback("/chat/completions", BigStream(&frames));
  brevon::platform::http::Client client;
  brevon::platform::http::ClientRequest req;
  req.method = "POST";
  req.url = gw.base_url() + "/chat/completions";
  req.body = "{}";
  std::string buf;
  for (auto _ : state) {
    auto resp = client.Send(Context::Background(), req);
    if (!resp) {
      state.SkipWithError(resp.error().message().c_str());
      break;
    }
    for (;;) {
      buf.clear();
      auto n = resp->Read(buf, SIZE_MAX);  // all the client holds, as the stream takes it
      if (!n) state.SkipWithError(n.error().message().c_str());
      if (!n || *n == 0) break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}
BENCHMARK(BM_TransportOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlToDevNull(benchmark::State& state) {
  testkit::FakeGateway gw;
  size_t frames = 0;
  gw.SetFallback("/chat/completions", BigStream(&frames));
  const std::string cmd = "curl -s -o /dev/null -X POST -H 'Content-Type: application/json' --data '{}' " +
                          gw.base_url() + "/chat/completions";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}
BENCHMARK(BM_CurlToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

// Starting curl's program costs a few milliseconds that the in-process client
// does not pay; this measures it alone, on an empty reply.
void BM_CurlEmptyReply(benchmark::State& state) {
  testkit::FakeGateway gw;
  gw.SetFallback("/chat/completions", testkit::Reply::Stream(testkit::EventStream().Done()));
  const std::string cmd = "curl -s -o /dev/null -X POST --data '{}' " + gw.base_url() + "/chat/completions";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_CurlEmptyReply)->Unit(benchmark::kMillisecond)->UseRealTime();

// curl's start-up on a slow machine can be many times the stream itself,
// which hides the figure that matters. One curl reads the stream once, a
// second reads it eleven times over: the difference over ten is the reading
// of one stream alone, with the start-up and the first connection taken out.
void BM_CurlPerStreamWithoutStartUp(benchmark::State& state) {
  testkit::FakeGateway gw;
  size_t frames = 0;
  gw.SetFallback("/chat/completions", BigStream(&frames));
  const std::string base = "curl -s -X POST -H 'Content-Type: application/json' --data '{}'";
  const std::string one = " -o /dev/null " + gw.base_url() + "/chat/completions";
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += one;
  const auto timed = [&](const std::string& urls) {
    const auto start = brevon::platform::Clock::now();
    if (std::system((base + urls).c_str()) != 0) state.SkipWithError("curl failed");
    return std::chrono::duration<double>(brevon::platform::Clock::now() - start).count();
  };
  for (auto _ : state) {
    const double once = timed(one);
    const double repeated = timed(eleven);
    state.SetIterationTime(std::max(0.0, repeated - once) / 10);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}
BENCHMARK(BM_CurlPerStreamWithoutStartUp)->Unit(benchmark::kMillisecond)->UseManualTime();

brevon::wire::Request Conversation(int messages) {
  brevon::wire::Request r;
  r.System = std::string(8000, 's');
  r.Model = "m";
  for (int i = 0; i < 20; ++i) {
    r.Tools.push_back({"tool" + std::to_string(i), "Does a thing.",
                       R"({"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer"}}})",
                       false});
  }
  for (int i = 0; i < messages; ++i) {
    const std::string id = "call_" + std::to_string(i);
    switch (i % 3) {
      case 0:
        r.Messages.push_back(
            {"user", {conversation::Text("Please look at file number " + std::to_string(i) + ".")}, "", false});
        break;
      case 1:
        r.Messages.push_back(
            {"assistant",
             {conversation::Text("Reading it."), conversation::ToolCall(id, "read", R"({"path":"src/a.cpp"})")},
             "",
             false});
        break;
      default:
        r.Messages.push_back({"tool",
                              {conversation::ToolResult("call_" + std::to_string(i - 1), std::string(400, 'r'), false)},
                              "",
                              false});
    }
  }
  return r;
}

void BM_HostOverhead1000Messages(benchmark::State& state) {
  testkit::FakeGateway gw;
  gw.SetFallback("/chat/completions", testkit::Reply::Stream(testkit::EventStream().Text("ok").Done()));
  llm::HTTPProvider p;
  p.BaseURL = gw.base_url();
  const auto req = Conversation(1000);
  size_t body_bytes = 0;
  for (auto _ : state) {
    const auto start = brevon::platform::Clock::now();
    auto r = p.Stream(Context::Background(), req, nullptr);
    if (!r) state.SkipWithError(r.error().message().c_str());
    auto recorded = gw.Requests();
    const auto arrived = recorded.back().received;
    body_bytes = recorded.back().body.size();
    state.SetIterationTime(std::chrono::duration<double>(arrived - start).count());
  }
  state.counters["body_bytes"] = static_cast<double>(body_bytes);
}
BENCHMARK(BM_HostOverhead1000Messages)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_EncodeOnly1000Messages(benchmark::State& state) {
  llm::HTTPProvider p;
  const auto req = Conversation(1000);
  for (auto _ : state) {
    auto body = p.EncodeChatRequest(req, true);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_EncodeOnly1000Messages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
