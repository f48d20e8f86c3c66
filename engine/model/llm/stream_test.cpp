/*
 * Checks how a streamed chat reply becomes a sequence of deltas and one final response or error.
 * Tests take one of two routes. Most run HTTPProvider::Stream against a FakeGateway, usually
 * through StreamOnce, which covers the HTTP client, the reading and the decoding together. The
 * ones about read boundaries and line length call detail::ConsumeEvents through ReadInPieces,
 * where the test itself decides where the reads end. Both routes collect deltas by callback as the
 * reading goes on, so a test can check what was delivered before a failure as well as the failure.
 */
#include <numeric>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/model/llm/http_provider.h"
#include "engine/model/wire/encode.h"
#include "testkit/fake_gateway.h"

namespace brevon::llm {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testkit::EventStream;
using testkit::FakeGateway;
using testkit::Reply;

wire::Request HelloRequest() {
  wire::Request r;
  r.Messages = {conversation::Message{"user", {conversation::Text("hi")}, "", false}};
  return r;
}

// What one streamed request left behind. The deltas stand apart from the result because they are
// handed over while the reading goes on and remain when it fails later.
struct Run {
  // Starts as a failure, so a run whose result was never assigned cannot pass for a success.
  platform::Result<Response> result = platform::Fail(platform::Error("not run"));
  std::vector<Delta> deltas;
};

// Queues one reply, sends one request and returns once the stream has ended. The gateway and the
// provider are local, so their teardown is over before the caller goes on, and a test that times
// this call times that as well. The callback may hold `run` by reference because Stream calls it
// before returning.
Run StreamOnce(const Reply& reply) {
  FakeGateway gw;
  gw.PushChat(reply);
  HTTPProvider p;
  p.BaseURL = gw.base_url();
  Run run;
  run.result = p.Stream(Context::Background(), HelloRequest(), [&](const Delta& d) { run.deltas.push_back(d); });
  return run;
}

// Expected deltas are built with one field filled and the other empty, as HandOn gives them out:
// text and reasoning never share a delta.
Delta T(std::string s) { return Delta{std::move(s), ""}; }
Delta R(std::string s) { return Delta{"", std::move(s)}; }

// The text placed after the end marker must show up neither in the deltas nor in the content:
// "[DONE]" makes the line callback return false, which stops the splitter even when more lines are
// already in the buffer.
TEST(Stream, SplitTextAndUsage) {
  auto run = StreamOnce(Reply::Stream(EventStream()
                                          .Text("Hel")
                                          .Text("lo")
                                          .Usage({{"prompt_tokens", 12}, {"completion_tokens", 2}})
                                          .Done()
                                          .Text("after the end")));
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_EQ(run.deltas, (std::vector<Delta>{T("Hel"), T("lo")}));
  EXPECT_EQ(run.result->Message.Content, std::vector<conversation::Block>{conversation::Text("Hello")});
  EXPECT_EQ(run.result->Message.Role, "assistant");
  EXPECT_EQ(run.result->Usage.UncachedInputTokens, 12);
  EXPECT_EQ(run.result->Usage.OutputTokens, 2);
}

// Calls are gathered by index but put out in the order in which the indexes first appeared. Here
// index 1 arrives before index 0, so "c2" comes first; sorting by index would turn the two round.
TEST(Stream, ToolCallsFromFragmentsInFirstSeenOrder) {
  auto run = StreamOnce(Reply::Stream(EventStream()
                                          .ToolCall(1, "c2", "glob", R"({"pattern":"*"})")
                                          .ToolCall(0, "c1", "read", R"({"path":"a.txt"})", 3)
                                          .ToolCallFragment(2, "c3", "", "{}")  // never named: dropped
                                          .Finish("tool_calls")
                                          .Done()));
  ASSERT_TRUE(run.result) << run.result.error().message();
  // Tool-call fragments are only gathered, never handed to the callback, so a reply made of calls
  // alone yields no delta.
  EXPECT_TRUE(run.deltas.empty());
  EXPECT_EQ(run.result->Message.Content,
            (std::vector<conversation::Block>{conversation::ToolCall("c2", "glob", R"({"pattern":"*"})"),
                                              conversation::ToolCall("c1", "read", R"({"path":"a.txt"})")}));
}

// Both calls arrive with an empty id, so the ids in the result have to be made on this side. They
// must differ, because a tool result names its call by id alone.
TEST(Stream, CallsWithoutIdsGetFreshOnesThatStayPaired) {
  auto run = StreamOnce(
      Reply::Stream(EventStream().ToolCall(0, "", "read", R"({"path":"a"})").ToolCall(1, "", "read", "  ").Done()));
  ASSERT_TRUE(run.result) << run.result.error().message();
  const auto& blocks = run.result->Message.Content;
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_FALSE(blocks[0].CallID.empty());
  EXPECT_NE(blocks[0].CallID, blocks[1].CallID);
  // The second call's arguments were two spaces; blank arguments come out as an empty JSON object
  // rather than as an error.
  EXPECT_EQ(blocks[1].Arguments, "{}");

  // The next request still carries the calls with their results.
  wire::Request next = HelloRequest();
  next.Messages.push_back(run.result->Message);
  next.Messages.push_back({"tool", {conversation::ToolResult(blocks[0].CallID, "A", false)}, "", false});
  next.Messages.push_back({"tool", {conversation::ToolResult(blocks[1].CallID, "B", false)}, "", false});
  auto wire = wire::Messages(next);
  // Four messages: the user's greeting, the assistant's message with both calls, and one tool
  // result for each call.
  ASSERT_EQ(wire.size(), 4u);
  EXPECT_EQ(wire[1].ToolCalls.size(), 2u);
}

// When a frame carries both reasoning fields, `reasoning` wins and `reasoning_content` is ignored,
// so "dup" appears nowhere. Within one choice the reasoning is handed on before the text, whatever
// their order in the JSON.
TEST(Stream, Reasoning) {
  auto run = StreamOnce(Reply::Stream(
      EventStream()
          .Data(R"({"choices":[{"delta":{"reasoning":"think","reasoning_content":"dup","content":"A"}}]})")
          .Reasoning("more", true)
          .Done()));
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_EQ(run.deltas, (std::vector<Delta>{R("think"), T("A"), R("more")}));
  // Reasoning reaches the callback but is not kept in the message, so only the text is left here.
  EXPECT_EQ(run.result->Message.Content, std::vector<conversation::Block>{conversation::Text("A")});
}

TEST(Stream, EndsAndFailures) {
  struct Case {
    const char* name;
    EventStream events;
    std::string want_error;  // "" means success
    // The ServiceError code expected with the failure; nullopt means the error must not carry a
    // ServiceError at all.
    std::optional<std::string> code = std::nullopt;
  };
  // Several rows differ only in when the event name is dropped. A blank line keeps it; the first
  // data line uses it up, even one whose payload is null. So in "event name applies to the next
  // data line only", the null frame consumes "error" and the rate_limit object after it is read as
  // an ordinary frame without content. The conflicts are found in two places: a whole answer after
  // deltas or after another whole answer fails on its own line, while deltas after a whole answer
  // fail only in Finish, once the stream has ended.
  const std::vector<Case> cases = {
      {"no [DONE] after content", EventStream().Text("partial"), ""},
      {"last line without a line feed", EventStream().Raw(R"(data: {"choices":[{"delta":{"content":"x"}}]})"), ""},
      {"comments only", EventStream().Raw(": keep-alive\n\n: again\n\n"), "llm: the stream contained no usable frames"},
      {"payload not JSON", EventStream().Data("{oops").Data("hello"), "llm: the stream contained no usable frames"},
      {"nameless call only", EventStream().ToolCallFragment(0, "c1", "", "{}").Finish("stop").Done(),
       R"(llm: the stream contained neither text nor a tool call (finish_reason="stop"))"},
      {"error event", EventStream().Event("error").Data(R"({"code":"rate_limit_exceeded","message":"slow"})").Text("x"),
       "Brevon AI: Request traffic is temporarily limited. Retry after current requests finish or the rate window "
       "resets.",
       "temporary_rate_limit"},
      {"same object without the event line is a usable frame",
       EventStream().Data(R"({"code":"rate_limit_exceeded"})").Done(),
       R"(llm: the stream contained neither text nor a tool call (finish_reason=""))"},
      {"blank lines keep the event name",
       EventStream().Event("error").Raw("\n").Data(R"({"code":"rate_limit"})").Text("x"),
       "Brevon AI: Request traffic is temporarily limited. Retry after current requests finish or the rate window "
       "resets.",
       "temporary_rate_limit"},
      {"event name applies to the next data line only",
       EventStream().Event("error").Data("null").Data(R"({"code":"rate_limit"})").Text("ok"), ""},
      {"error object in a frame", EventStream().Text("a").Data(R"({"error":{"code":"context_length_exceeded"}})"),
       "Brevon AI: This conversation exceeds the model context limit. Reduce the context before continuing.",
       "context_limit"},
      {"null error is no error", EventStream().Data(R"({"error":null,"choices":[{"delta":{"content":"ok"}}]})"), ""},
      {"invalid streamed arguments", EventStream().ToolCall(0, "c1", "read", "{bad").Done(),
       R"(llm: tool call "read" carried invalid argument JSON)"},
      {"whole answer beside deltas",
       EventStream().Text("a").Data(R"({"choices":[{"message":{"content":"whole"}}]})").Done(),
       "Brevon AI: The service returned conflicting completion data. Please retry.", "invalid_response"},
      {"whole answer twice",
       EventStream()
           .Data(R"({"choices":[{"message":{"content":"one"}}]})")
           .Data(R"({"choices":[{"message":{"content":"two"}}]})"),
       "Brevon AI: The service returned conflicting completion data. Please retry.", "invalid_response"},
      {"deltas after a whole answer",
       EventStream().Data(R"({"choices":[{"message":{"content":"one"}}]})").Text("more").Done(),
       "Brevon AI: The service returned conflicting completion data. Please retry.", "invalid_response"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto run = StreamOnce(Reply::Stream(tc.events));
    if (tc.want_error.empty()) {
      EXPECT_TRUE(run.result) << run.result.error().message();
      continue;
    }
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), tc.want_error);
    // Comparing optionals covers both directions: a plain error that turned into a ServiceError
    // fails the row just as a wrong code does.
    const ServiceError* se = platform::As<ServiceError>(run.result.error());
    EXPECT_EQ(se ? std::optional<std::string>(se->Code) : std::nullopt, tc.code);
    if (se && se->Code == "invalid_response") {
      EXPECT_TRUE(se->Retryable());
    }
  }
}

// A whole answer can arrive as a frame of the event stream or as a plain JSON body. The second is
// recognised by its Content-Type and never reaches the stream decoder, so both paths must give the
// same kind of deltas and response.
TEST(Stream, WholeAnswers) {
  // Inside the stream: its text reaches the callback once and a later usage
  // frame replaces its usage.
  auto inside = StreamOnce(Reply::Stream(
      EventStream()
          .Data(
              R"({"choices":[{"message":{"content":"whole","tool_calls":[{"id":"c1","function":{"name":"read","arguments":"{}"}}]}}],"usage":{"completion_tokens":1}})")
          .Usage({{"completion_tokens", 8}})
          .Done()));
  ASSERT_TRUE(inside.result) << inside.result.error().message();
  // The tool call in the same frame gives no delta; only the text blocks of a whole answer are
  // handed on.
  EXPECT_EQ(inside.deltas, std::vector<Delta>{T("whole")});
  EXPECT_EQ(
      inside.result->Message.Content,
      (std::vector<conversation::Block>{conversation::Text("whole"), conversation::ToolCall("c1", "read", "{}")}));
  EXPECT_EQ(inside.result->Usage.OutputTokens, 8);

  // Without a later usage frame, the usage that came inside the whole answer must stay as it was.
  auto kept = StreamOnce(Reply::Stream(
      EventStream().Data(R"({"choices":[{"message":{"content":"w"}}],"usage":{"completion_tokens":3}})").Done()));
  ASSERT_TRUE(kept.result) << kept.result.error().message();
  EXPECT_EQ(kept.result->Usage.OutputTokens, 3);

  // A JSON reply to the streamed request.
  auto json = StreamOnce(Reply::Completion("plain", {}, {{"completion_tokens", 2}}));
  ASSERT_TRUE(json.result) << json.result.error().message();
  EXPECT_EQ(json.deltas, std::vector<Delta>{T("plain")});
  EXPECT_EQ(json.result->Message.Content, std::vector<conversation::Block>{conversation::Text("plain")});
  EXPECT_EQ(json.result->Usage.OutputTokens, 2);
}

// What one reading of a stream gives, as one comparable value.
struct Outcome {
  // Kept on failure too, so that two readings ending in the same error still differ if they
  // delivered different deltas.
  std::vector<Delta> deltas;
  std::optional<Response> response;
  std::string error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Reads `body` handed over in the pieces that `cuts` (ascending offsets)
// make of it, as reads from the network may cut it anywhere.
Outcome ReadInPieces(std::string_view body, const std::vector<size_t>& cuts) {
  // The pieces are views into `body`, which must outlive the call. Offsets have to be strictly
  // ascending and lie inside the body: with "abcdef" and cuts {2, 3} the pieces are "ab", "c" and
  // "def", while a repeated offset would make an empty piece.
  std::vector<std::string_view> pieces;
  size_t from = 0;
  for (size_t cut : cuts) {
    pieces.push_back(body.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(body.substr(from));
  size_t next = 0;
  Outcome o;
  auto r = detail::ConsumeEvents(
      [&]() -> platform::Result<std::string_view> {
        // An empty view is how ConsumeEvents is told that the body has ended, which is why no
        // piece before the last may be empty.
        return next == pieces.size() ? std::string_view() : pieces[next++];
      },
      [&](const Delta& d) { o.deltas.push_back(d); });
  if (r) {
    o.response = *r;
  } else {
    o.error = r.error().message();
  }
  return o;
}

TEST(Stream, ReadingDoesNotDependOnWhereReadsEnd) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    const char* name;
    std::string body;
    std::vector<Delta> deltas;
    std::string error;  // "" for an answer
  };
  // The second body mixes line ends, leaves out the space after "data:" or adds more, and ends in
  // spaces without a line feed, so its last frame is only seen when the splitter is finished. Its
  // literal is broken after \xff because the following "c" would otherwise be taken as another hex
  // digit. In the third body a blank line stands between the event name and its data, and the
  // frame with "b" must not be reached.
  const std::vector<Case> cases = {
      {"escapes, reasoning and a call",
       "data: {\"choices\":[{\"delta\":{\"content\":\"caf\\u00e9 \\\"q\\\" \\\\ \\t\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"reasoning\":\"r\\ud83d\\ude00\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":{\"name\":\"read\","
       "\"arguments\":\"{\\\"path\\\":\\\"a\\\"}\"}}]}}]}\n\n"
       "data: [DONE]\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"after the end\"}}]}\n\n",
       {T("caf\xc3\xa9 \"q\" \\ \t"), R("r\xf0\x9f\x98\x80")},
       ""},
      {"CRLF, comments, raw and invalid UTF-8, data lines without blank lines, no last line feed",
       ": keep-alive\r\n\r\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"\xc3\xa9\xe2\x82\xac\"}}]}\r\n\r\n"
       "event: ping\r\n"
       "data:{\"choices\":[{\"delta\":{\"content\":\"b\xff"
       "c\"}}]}\n"
       "data:   {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}  ",
       {T("\xc3\xa9\xe2\x82\xac"), T("b" + fffd + "c"), T("x")},
       ""},
      {"error event after text",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\nevent: error\n\n"
       "data: {\"code\":\"rate_limit\"}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n",
       {T("a")},
       "Brevon AI: Request traffic is temporarily limited. Retry after current requests finish or the rate window "
       "resets."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The uncut reading is checked against the expected values first and then serves as the
    // reference for the cut ones.
    const Outcome whole = ReadInPieces(tc.body, {});
    EXPECT_EQ(whole.deltas, tc.deltas);
    EXPECT_EQ(whole.error, tc.error);
    // One cut at each inner offset reaches the splits inside a CRLF pair, a UTF-8 sequence, an
    // escape or the "data:" prefix. The work grows with the square of the body's length, so the
    // bodies should stay short.
    for (size_t cut = 1; cut < tc.body.size(); ++cut) {
      ASSERT_EQ(ReadInPieces(tc.body, {cut}), whole) << "cut at " << cut;
    }
    // Offsets 1 to size - 1 cut the body into single bytes, so a line has to be put together over
    // many reads instead of just two.
    std::vector<size_t> every_byte(tc.body.size() - 1);
    std::iota(every_byte.begin(), every_byte.end(), size_t{1});
    EXPECT_EQ(ReadInPieces(tc.body, every_byte), whole);
  }
}

// A line and its line feed must fit 4 MiB, whether or not the line feed
// ever comes, and wherever the reads cut the line.
TEST(Stream, LineLengthLimitAtItsEdge) {
  constexpr size_t kLimit = 4 * 1024 * 1024;
  const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
  const std::string too_long = "llm: reading the stream: bufio.Scanner: token too long";
  // With its line feed, a line of kLimit - 1 bytes takes exactly 4 MiB and passes; one byte more
  // fails. The lengths without a line feed must give the same verdicts, although the end of the
  // line is then only known from the end of the body.
  for (const size_t length : {kLimit - 1, kLimit}) {
    for (const bool line_feed : {true, false}) {
      SCOPED_TRACE(fmt::format("line of {} bytes, line feed: {}", length, line_feed));
      // The prefix "data: " takes 6 of the line's bytes. The rest is not JSON, so a line that fits
      // is skipped and the answer is just the first frame's "a".
      const std::string body = first + "data: " + std::string(length - 6, 'x') + (line_feed ? "\n" : "");
      std::vector<size_t> cuts;
      // The cuts fall every 64 KiB, so the long line is gathered from many pieces; the empty list
      // hands the same body over in one.
      for (size_t at = 64 * 1024; at < body.size(); at += 64 * 1024) cuts.push_back(at);
      for (const auto& pieces : {std::vector<size_t>{}, cuts}) {
        const Outcome o = ReadInPieces(body, pieces);
        EXPECT_EQ(o.error, length < kLimit ? "" : too_long);
        // The first frame is complete before the long line starts, so its delta is delivered even
        // when the reading then fails.
        EXPECT_EQ(o.deltas, std::vector<Delta>{T("a")});
      }
    }
  }
}

// A connection lost before the end marker is an error, not a short answer: the result fails, but
// deltas already handed to the callback cannot be taken back. This differs from a body that ends
// properly without "[DONE]", which succeeds.
TEST(Stream, DroppedConnectionKeepsDeliveredDeltas) {
  auto run = StreamOnce(Reply::Stream(EventStream().Text("one ").Text("two").Drop()));
  ASSERT_FALSE(run.result);
  EXPECT_TRUE(run.result.error().message().starts_with("llm: reading the stream: ")) << run.result.error().message();
  EXPECT_EQ(run.deltas, (std::vector<Delta>{T("one "), T("two")}));
}

// The line limit once more, this time through the provider, where the body comes from the HTTP
// client's own reads.
TEST(Stream, LineOverTheLimitFails) {
  auto run = StreamOnce(Reply::Stream(EventStream().Raw("data: " + std::string(4 * 1024 * 1024 + 10, 'x') + "\n")));
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "llm: reading the stream: bufio.Scanner: token too long");
}

// While the gateway is silent, the decoder waits for bytes and cannot look at the context between
// slices. The cancellation therefore has to end the waiting read itself, and its error has to come
// up through ConsumeEvents.
TEST(Stream, CancellingAStalledStreamReturnsPromptly) {
  FakeGateway gw;
  gw.PushChat(Reply::Stream(EventStream().Text("started").Stall(10min).Done()));
  HTTPProvider p;
  p.BaseURL = gw.base_url();
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  std::vector<Delta> deltas;
  std::optional<platform::Clock::time_point> cancelled_at;
  // Assigned in the callback, which runs once here because only one delta arrives before the
  // stall. With no delta at all the thread would never start, and the join below would throw.
  std::jthread canceller;
  auto r = p.Stream(ctx, HelloRequest(), [&](const Delta& d) {
    deltas.push_back(d);
    // Cancel from elsewhere once the stream is known to be stalled.
    canceller = std::jthread([&, cancel = cancel] {
      // Gives the decoder time to return from the callback and wait for more bytes before the
      // context is cancelled.
      std::this_thread::sleep_for(200ms);
      cancelled_at = platform::Clock::now();
      cancel();
    });
  });
  // Taken before the join, so that waiting for the canceller does not count as time spent in
  // Stream.
  const auto returned = platform::Clock::now();
  // The join has to come before `cancelled_at` is read, since the other thread writes it without a
  // lock.
  canceller.join();
  ASSERT_FALSE(r);
  ASSERT_TRUE(cancelled_at);
  // Long before the stall would have ended it.
  EXPECT_LT(returned - *cancelled_at, 1min);
  // The prefix is wrapped around the client's error, so the cancellation must still be found
  // inside it and not only in the message text.
  EXPECT_TRUE(platform::Is(r.error(), platform::ErrCanceled())) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("llm: reading the stream: ")) << r.error().message();
  EXPECT_EQ(deltas, std::vector<Delta>{T("started")});
}

// A stream that has ended for its reader, by its end marker or a failing
// frame, returns at once even though the gateway keeps the connection open
// and sends nothing more.
TEST(Stream, EndedStreamDoesNotWaitForTheConnection) {
  // Where a separate thread reads ahead, it may still be waiting for the silent gateway when the
  // decoder is finished. Leaving ConsumeStream must interrupt that read before joining the thread,
  // or the call would last as long as the stall.
  struct Case {
    const char* name;
    EventStream events;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"end marker", EventStream().Text("done").Done().Stall(10min), true},
      {"error frame", EventStream().Text("a").Data(R"({"error":{"code":"context_length_exceeded"}})").Stall(10min),
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto started = platform::Clock::now();
    auto run = StreamOnce(Reply::Stream(tc.events));
    EXPECT_EQ(run.result.has_value(), tc.ok);
    // The time includes closing the provider and the gateway inside StreamOnce, so a teardown that
    // waited for the ten-minute stall would fail here too.
    EXPECT_LT(platform::Clock::now() - started, 1min);
  }
}

// Gateway text is read as the rest of the program reads outside text: an
// invalid byte or a lone surrogate becomes U+FFFD, and no frame is lost.
TEST(Stream, InvalidTextReadsAsReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  auto run = StreamOnce(Reply::Stream(EventStream()
                                          .Text("A")
                                          .Data("{\"choices\":[{\"delta\":{\"content\":\"b\xff"
                                                "c\"}}]}")
                                          .Data(R"({"choices":[{"delta":{"content":"\ud83d"}}]})")
                                          .Data(R"({"choices":[{"delta":{"reasoning":"r\udc80"}}]})")
                                          .Text("Z")
                                          .Done()));
  ASSERT_TRUE(run.result) << run.result.error().message();
  // Five frames give five deltas: a bad byte or surrogate changes one character and leaves the
  // text around it, as in "b" and "c", in place.
  EXPECT_EQ(run.deltas, (std::vector<Delta>{T("A"), T("b" + fffd + "c"), T(fffd), R("r" + fffd), T("Z")}));
  EXPECT_EQ(run.result->Message.Content,
            std::vector<conversation::Block>{conversation::Text("Ab" + fffd + "c" + fffd + "Z")});
}

// Arguments are the model's bytes and are only checked, never built into a
// value, so any depth passes here; the tool that reads them refuses them.
TEST(Stream, DeeplyNestedArgumentsStayRaw) {
  // 200,000 bytes of balanced brackets, valid JSON at a depth where a parser that calls itself for
  // each level could run out of stack.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto run = StreamOnce(Reply::Stream(EventStream().ToolCall(0, "c1", "read", deep, 4).Done()));
  ASSERT_TRUE(run.result) << run.result.error().message();
  ASSERT_EQ(run.result->Message.Content.size(), 1u);
  EXPECT_EQ(run.result->Message.Content[0].Arguments, deep);
}

// One answer may hold at most kMaxAnswerBytes of text, reasoning and
// arguments together; past it the request ends as a cut stream does.
TEST(Stream, AnswerPastItsBoundEnds) {
  // A third of the bound each of reasoning, text and arguments, and a
  // little more text: only the three together pass it.
  const std::string piece(1024 * 1024, 'x');
  // With the 64 MiB named in the message below and pieces of 1 MiB, 64 / 3 gives 21, plus 1 makes
  // 22. Two parts come to 44 MiB and stay under the bound; three come to 66 MiB and pass it.
  const size_t third = kMaxAnswerBytes / 3 / piece.size() + 1;
  // Doubled braces are literal ones to fmt. The piece is made of plain "x", so it can stand inside
  // a JSON string without escaping and its size there equals its decoded size.
  auto frame = [&](std::string_view delta) {
    return fmt::format("data: {{\"choices\":[{{\"delta\":{}}}]}}\n\n", delta);
  };
  const std::string reasoning = frame(fmt::format(R"({{"reasoning":"{}"}})", piece));
  const std::string text = frame(fmt::format(R"({{"content":"{}"}})", piece));
  const std::string args =
      frame(fmt::format(R"({{"tool_calls":[{{"index":0,"function":{{"arguments":"{}"}}}}]}})", piece));
  FakeGateway gw;
  // The first frame names call 0, and the argument frames then add to it by index. Text comes
  // last, so the bound is crossed while text is being delivered.
  gw.PushChat(Reply::Stream(EventStream()
                                .ToolCall(0, "c1", "write", "")
                                .Repeat(reasoning, third)
                                .Repeat(args, third)
                                .Repeat(text, third)
                                .Done()));
  HTTPProvider p;
  p.BaseURL = gw.base_url();
  size_t delivered = 0;
  auto r = p.Stream(Context::Background(), HelloRequest(),
                    [&](const Delta& d) { delivered += d.Text.size() + d.Reasoning.size(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "llm: reading the stream: the answer is larger than 64 MiB");
  // Reasoning and arguments use 44 MiB, so 20 pieces of text still fit and the 21st is refused
  // before it is handed on. Delivered are 22 + 20 = 42 MiB, as arguments give no deltas, and the
  // limit here is 64 - 21 = 43 MiB. If arguments were not counted, all 44 MiB of reasoning and
  // text would get through.
  EXPECT_LT(delivered, kMaxAnswerBytes - (third - 1) * piece.size());
  // Asking again would only pull another flood.
  const auto* se = platform::As<ServiceError>(r.error());
  ASSERT_NE(se, nullptr);
  EXPECT_FALSE(se->Retryable());

  // An answer sent whole is held to the same size.
  gw.PushChat(Reply::Text(200, "application/json", std::string(kMaxAnswerBytes + 1, ' ')));
  auto whole = p.Complete(Context::Background(), HelloRequest());
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(), "llm: decoding response: the answer is larger than 64 MiB");
  se = platform::As<ServiceError>(whole.error());
  ASSERT_NE(se, nullptr);
  EXPECT_FALSE(se->Retryable());
}

// Stop during a fast answer: the reading ends with what was already taken
// in, and the gateway sees its connection closed.
TEST(Stream, CancellingAFloodingStreamClosesTheConnection) {
  FakeGateway gw;
  const std::string frame = "data: {\"choices\":[{\"delta\":{\"content\":\"word \"}}]}\n\n";
  // 2^32 frames of 51 bytes are more than 200 GiB, so within a test's time only the cancellation
  // can end this stream.
  gw.PushChat(Reply::Stream(EventStream().Repeat(frame, size_t{1} << 32)));
  HTTPProvider p;
  p.BaseURL = gw.base_url();
  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  size_t deltas = 0;
  size_t after_cancel = 0;
  constexpr size_t kBeforeStop = 10'000;
  auto r = p.Stream(ctx, HelloRequest(), [&, cancel = cancel](const Delta&) {
    // Cancelling inside the callback means the context is already done when the decoder asks for
    // its next slice. The delta that triggers it is not counted in `after_cancel`.
    if (++deltas == kBeforeStop) cancel();
    if (deltas > kBeforeStop) ++after_cancel;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(platform::Is(r.error(), platform::ErrCanceled())) << r.error().message();
  // Only what one read had already taken in.
  EXPECT_LE(after_cancel, 64 * 1024 / frame.size() + 1);
  EXPECT_TRUE(gw.WaitForClosedStreams(1, 10s));
}

}  // namespace
}  // namespace brevon::llm
