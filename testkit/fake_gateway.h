// A fake model gateway for tests: a real HTTP server on 127.0.0.1 (random
// port) that answers "/chat/completions", "/models" and "/audit/command"
// with replies scripted per request, and records every request it receives.
//
//   testkit::FakeGateway gw;
//   gw.PushChat(testkit::Reply::Stream(testkit::EventStream()
//       .Text("Let me ").Text("look.")
//       .ToolCall(0, "call_1", "read", R"({"path":"a.txt"})", 3)   // arguments over 3 frames
//       .ToolCall(1, "call_2", "glob", R"({"pattern":"*.go"})")
//       .Finish("tool_calls").Usage({{"prompt_tokens", 10}, {"completion_tokens", 5}}).Done()));
//   gw.PushChat(testkit::Reply::Stream(testkit::EventStream().Text("All done.").Done()));
//   ... run the code under test against gw.base_url() ...
//   EXPECT_EQ(gw.Requests("/chat/completions").size(), 2u);
//
// Scripted replies are taken in order by requests whose path ends with the
// endpoint they were pushed for (so an account base such as "/app/v1" in
// front works too). A request with nothing scripted gets the endpoint's
// fallback, or a 500 "fake gateway: nothing scripted for <path>".
//
// Lanes: when several agents ask at once, arrival order says nothing about
// who asked. A lane picks chat requests by what they are (a tool the request
// offers, a text in its first user message, a marker in its system text) and
// answers each by its step: the number of assistant messages it already
// holds. Lanes are tried in the order they were added, before the queue.
//
//   gw.AddLane({.name = "coordinator", .offers_tool = "team",
//               .steps = {Reply::Completion("", {{"c1", "team", R"({"action":"status"})"}}),
//                         Reply::Completion("Planned.")}});
//
// Thread-safe: tests script and inspect from their own thread while the
// server answers on its threads. Destruction wakes stalled streams.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/context.h"

namespace brevon::testkit {

// One piece of a streamed reply body: bytes written and flushed at once, a
// pause, or the connection closed without a proper end.
struct Chunk {
  enum class Kind { kWrite, kStall, kDrop };
  Kind kind = Kind::kWrite;
  std::string bytes;
  std::chrono::milliseconds stall{0};
  size_t times = 1;  // a write repeated, without holding the whole
};

// Builds a server-sent event stream of chat completion frames. Each call
// adds one frame (one chunk on the wire) unless noted.
class EventStream {
 public:
  // A content increment.
  EventStream& Text(std::string_view text);
  // A reasoning increment, under "reasoning" or "reasoning_content".
  EventStream& Reasoning(std::string_view text, bool as_reasoning_content = false);
  // A tool call of `index`: the first frame carries id and name, and the
  // arguments are split over `parts` frames (at least one).
  EventStream& ToolCall(int index, std::string_view id, std::string_view name, std::string_view arguments,
                        int parts = 1);
  // One raw tool-call fragment; empty fields are left out of the frame.
  EventStream& ToolCallFragment(int index, std::string_view id, std::string_view name, std::string_view arguments);
  EventStream& Finish(std::string_view reason);
  // A frame with no choices carrying only usage.
  EventStream& Usage(const nlohmann::json& usage);
  // "data: <payload>" and a blank line.
  EventStream& Data(std::string_view payload);
  // "event: <name>" (no blank line: the next data line belongs to it).
  EventStream& Event(std::string_view name);
  // Bytes as they are.
  EventStream& Raw(std::string_view bytes);
  // Bytes as they are, `times` times over, as fast as the client reads.
  EventStream& Repeat(std::string_view bytes, size_t times);
  // "data: [DONE]".
  EventStream& Done();
  // Pause before what follows (ends early when the gateway stops).
  EventStream& Stall(std::chrono::milliseconds d);
  // Close the connection here, without the end of the chunked body.
  EventStream& Drop();

  const std::vector<Chunk>& chunks() const { return chunks_; }

 private:
  EventStream& Frame(const nlohmann::ordered_json& frame);
  std::vector<Chunk> chunks_;
};

struct ToolCallSpec {
  std::string id;
  std::string name;
  std::string arguments;  // sent as the JSON string "arguments"
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent whole when `chunks` is empty; else the body is streamed chunk by
  // chunk with chunked transfer encoding.
  std::string body;
  std::vector<Chunk> chunks;
  // Wait before answering at all (ends early when the gateway stops).
  std::chrono::milliseconds delay{0};

  static Reply Json(const nlohmann::json& body, int status = 200);
  static Reply Text(int status, std::string content_type, std::string body);
  static Reply Stream(const EventStream& events);
  // A buffered chat completion: one choice with the text (null content when
  // empty), the tool calls, the finish reason and, when not null, usage.
  static Reply Completion(std::string_view text, std::vector<ToolCallSpec> calls = {},
                          const nlohmann::json& usage = nullptr, std::string_view finish_reason = "stop");
};

// Every non-empty criterion must hold for a request to take the lane.
struct Lane {
  std::string name;
  // The request offers a tool of exactly this name.
  std::string offers_tool{};
  // The first user message contains this text.
  std::string first_user{};
  // The system text contains this text.
  std::string system_marker{};
  // The reply for step 0, 1, ...; a step past the end gets a 500 naming the
  // lane and the step, so a test sees which answer it forgot.
  std::vector<Reply> steps{};
};

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // without "?"
  // As received; names compare case-insensitively in Header().
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  platform::Clock::time_point received;
  // The lane that answered it and its step there; empty and -1 otherwise.
  std::string lane;
  int step = -1;

  // The first value of a header, "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The body as JSON; a discarded value when it is not JSON.
  nlohmann::ordered_json Json() const;
};

class FakeGateway {
 public:
  FakeGateway();
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  int port() const;

  // Queues a reply for the next request whose path ends with `endpoint`.
  void Push(std::string endpoint, Reply reply);
  void PushChat(Reply reply) { Push("/chat/completions", std::move(reply)); }
  // The reply for `endpoint` once its queue is empty.
  void SetFallback(std::string endpoint, Reply reply);
  // Back to the 500 "nothing scripted" reply once the queue is empty.
  void ClearFallback(std::string_view endpoint);
  // Answers "/models" with {"data": cards} from now on.
  void SetModels(const nlohmann::json& cards);
  // Adds a lane for "/chat/completions" requests.
  void AddLane(Lane lane);
  // The requests a lane answered, in arrival order.
  std::vector<RecordedRequest> LaneRequests(std::string_view lane) const;
  // Scripted replies not yet taken for `endpoint`.
  size_t Pending(std::string_view endpoint) const;

  std::vector<RecordedRequest> Requests() const;
  // Those whose path ends with `endpoint`.
  std::vector<RecordedRequest> Requests(std::string_view endpoint) const;
  // Waits until at least `n` requests were recorded; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until at least `n` streamed replies were cut short by the client
  // closing its connection; false on time-out.
  bool WaitForClosedStreams(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevon::testkit
