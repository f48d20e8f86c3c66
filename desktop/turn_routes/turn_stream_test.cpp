/*
 * Drives StreamTurn with scripted runners and compares what a client would receive with the
 * expected events, after a table test of the request checks. In a stream test three threads meet:
 * the script reports on the turn thread, StreamTurn writes from a serving thread into a recording
 * writer, and the test thread parses the body once the serving thread is joined. A test sets up
 * its Stream, calls Start once, lets the turn end or cancels it, then calls Finish once. Atomics
 * and a promise carry what script and test must tell each other while the turn runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "engine/agent/steering.h"
#include "engine/safety/permission/request.h"
#include "platform/log.h"
#include "desktop/turn_routes/turn_test_util.h"
#include "desktop/turn_routes/event_stream.h"
#include "desktop/turns/scripted_runner.h"
#include "desktop/turn_routes/turn_controls.h"
#include "desktop/turn_routes/turn_stream.h"

namespace brevon::turn_routes {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;
using testing::TurnFixture;

// The payload stays raw JSON text, so a test can compare it byte for byte, key order included.
struct Frame {
  std::string name;
  std::string data;
};

// The events of a stream body, comments (padding) skipped.
std::vector<Frame> Frames(const std::string& body) {
  // Blocks end at a blank line; text after the last one, such as an event cut short, is dropped.
  std::vector<Frame> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) break;
    std::string block = body.substr(pos, end - pos);
    pos = end + 2;
    // The whole block goes, so padding has to end in a blank line of its own or the event behind
    // it would vanish from the result.
    if (block.starts_with(":")) continue;
    Frame f;
    std::istringstream in(block);
    std::string line;
    while (std::getline(in, line)) {
      // The offsets 7 and 6 are the prefix lengths: "event: delta" gives "delta". With several
      // data lines in a block, the last would win.
      if (line.starts_with("event: ")) f.name = line.substr(7);
      if (line.starts_with("data: ")) f.data = line.substr(6);
    }
    out.push_back(f);
  }
  return out;
}

std::vector<std::string> Names(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.name);
  return out;
}

// A recording writer that can be made slow, as a reader on a busy machine or
// a slow link is.
struct PacedWriter : platform::http::RecordingWriter {
  using RecordingWriter::RecordingWriter;
  bool Flush() override {
    // The sleep holds up the serving thread alone, so events pile up in the turn's queue while the
    // script goes on.
    if (delay > 0ms) std::this_thread::sleep_for(delay);
    return RecordingWriter::Flush();
  }
  bool Write(std::string_view data) override {
    // Only a write of exactly the padding line counts; padding joined to other bytes in one write
    // would be missed.
    if (data == IdlePaddingLine()) ++paddings;
    return RecordingWriter::Write(data);
  }
  std::chrono::milliseconds delay{0};
  // Padding lines written so far; readable while the stream runs.
  std::atomic<int> paddings{0};
};

// One stream served on a thread of its own, as the request thread would.
struct Stream {
  Stream(turns::testing::ScriptedRunner::Script script, bool can_flush = true)
      : runner(std::move(script)), writer(can_flush) {}
  // The request is copied into the thread but `this` is captured, so a Stream must stay in place
  // while it runs.
  void Start(turns::TurnRequest req = {}) {
    if (req.Prompt.empty()) req.Prompt = "hello";
    thread = std::jthread([this, req] {
      StreamTurn(writer, f.ctx, f.turn, runner, req, threads);
      // StreamTurn leaves cancelling the turn to its caller, so this thread does it once the
      // stream is over.
      f.turn->MarkFinished();
      f.turn->Cancel();
    });
  }
  // The join comes first, so the body is complete when it is parsed. A second call would throw, as
  // the thread is no longer joinable. After an interrupt the turn thread may still be winding down
  // when this returns.
  std::vector<Frame> Finish() {
    thread.join();
    return Frames(writer.body());
  }

  // Members are destroyed from the last up: `thread` joins the serving thread, then `threads`
  // joins the turn thread, and only then do the writer, runner and fixture they use go away.
  // Declaring either one above those would leave a running thread with dead objects.
  TurnFixture f;
  turns::testing::ScriptedRunner runner;
  PacedWriter writer;
  TurnThreads threads;
  std::jthread thread;
};

TEST(CheckTurnRequest, ChecksInOrder) {
  // ids(10, 26) sits exactly on both limits, while ids(11, 26) breaks only the count.
  auto ids = [](int n, size_t len) { return std::vector<std::string>(n, std::string(len, 'A')); };
  struct Case {
    std::function<void(turns::TurnRequest&)> edit;
    // Nothing means the request may run.
    std::optional<std::string> want;
  } cases[] = {
      {[](turns::TurnRequest& r) {
         // Two faults at once show the order: the prompt is reported, not the workspace.
         r.Prompt = "";
         r.Workspace = "";
       },
       "a prompt is required"},
      {[&](turns::TurnRequest& r) {
         // Eleven ids and no workspace: the count is checked first.
         r.Workspace = "";
         r.MCPConnectionIDs = ids(11, 26);
       },
       "invalid cloud workspace selection"},
      {[&](turns::TurnRequest& r) { r.MCPConnectionIDs = ids(10, 26); }, std::nullopt},
      {[&](turns::TurnRequest& r) { r.MCPConnectionIDs = ids(1, 25); }, "invalid MCP connection selection"},
      {[&](turns::TurnRequest& r) { r.MCPConnectionIDs = ids(1, 27); }, "invalid MCP connection selection"},
      {[&](turns::TurnRequest& r) { r.MCPConnectionIDs = {std::string(25, 'A') + "?"}; },
       "invalid MCP connection selection"},
      {[&](turns::TurnRequest& r) { r.MCPConnectionIDs = {std::string(25, 'A') + "\\"}; },
       "invalid MCP connection selection"},
      {[](turns::TurnRequest& r) { r.CloudProjectID = std::string(80, 'p'); }, std::nullopt},
      {[](turns::TurnRequest& r) { r.CloudProjectID = std::string(81, 'p'); }, "invalid cloud workspace selection"},
      {[](turns::TurnRequest& r) { r.CloudAccountID = std::string(81, 'a'); }, "invalid cloud workspace selection"},
      {[](turns::TurnRequest& r) { r.Workspace = ""; }, "a workspace is required"},
      {[](turns::TurnRequest& r) { r.TeamExecute = true; }, "team execution requires team mode"},
      {[](turns::TurnRequest& r) {
         r.TeamExecute = true;
         r.TeamMode = true;
       },
       std::nullopt},
      {[](turns::TurnRequest& r) {
         r.TeamMode = true;
         r.PlanMode = true;
       },
       "Redoreroru ZOR Idiv and read-only Plan mode cannot be combined"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    turns::TurnRequest r;
    // The base request passes, so a refusal can come only from the edit. The ids made of 25
    // letters and one more character are 26 long, which gets them past the length check to the one
    // for forbidden characters.
    r.Prompt = "p";
    r.Workspace = "/w";
    cases[i].edit(r);
    EXPECT_EQ(CheckTurnRequest(r), cases[i].want) << "case " << i;
  }
}

TEST(StreamTurn, AScriptedTurnStreamsItsEventsInOrder) {
  // A writer slower than the turn sees every event too: the turn has ended
  // long before the last of them is written.
  for (auto delay : {0ms, 30ms}) {
    SCOPED_TRACE(::testing::Message() << "writer delay " << delay.count() << " ms");
    Stream s([](const platform::Context&, const turns::TurnRequest& req,
                turns::Events& sink) -> platform::Result<turns::TurnResult> {
      // StreamTurn fills in both fields, since Start passes a request without them. The script
      // returns a value, so it has to use EXPECT: the ASSERT macros compile only in functions
      // returning void.
      EXPECT_TRUE(req.TurnID.starts_with("turn-"));
      EXPECT_TRUE(req.Steering);
      auto& binder = sink;
      EXPECT_TRUE(binder.BindActivity(conversation::New(), req));
      sink.Step(0, 100);
      sink.Step(1, 0);
      sink.Reasoning("thinking");
      sink.Delta("Hel");
      sink.Delta("lo");
      turns::ToolStart start;
      start.CallID = "c1";
      start.Name = "bash";
      start.Arguments = R"({"command":"ls"})";
      sink.ToolStarted(start);
      turns::ToolOutput out;
      out.CallID = "c1";
      out.Chunk = "a.txt\n";
      out.Stream = "stdout";
      sink.ToolOutput(out);
      turns::ToolResult res;
      res.CallID = "c1";
      res.Name = "bash";
      res.Output = "a.txt";
      res.ExitCode = 0;
      sink.ToolResult(res);
      // An empty diff must arrive with `lines` as null, not as an empty array. The two kinds in
      // the next call arrive as "same" and "add".
      sink.Diff("a.txt", 0, 0, {});
      sink.Diff("b.txt", 1, 0, {diff::Line{diff::Kind(0), "ctx"}, diff::Line{diff::Kind(1), "new"}});
      turns::TaskProgress task;
      task.Description = "sub";
      task.Status = "running";
      // Reported twice: this model must be left out of the event, while "worker" below is kept.
      task.Model = "internal-x";
      sink.Task(task);
      task.Model = "worker";
      sink.Task(task);
      turns::Usage usage;
      usage.OutputTokens = 5;
      usage.BilledInputTokens = 10;
      sink.Usage(usage);
      sink.Steered("also this");
      turns::TurnResult r;
      r.Text = "Hello";
      r.Steps = 1;
      return r;
    });
    // Set before Start, because the serving thread reads it without a lock. At 30 ms and one flush
    // per event, the 22 events between "started" and "done" take about 660 ms. That is past the
    // 250 ms drain allows for stragglers, so they depend on drain first emptying the queue without
    // a time limit.
    s.writer.delay = delay;
    s.Start();
    auto frames = s.Finish();
    // Some reports queue an activity ahead of their own event: Step(0, 100) gives frames 2 and 3,
    // ToolStarted gives 9 and 10. Frame 22 comes from EndActivity, which the turn thread calls
    // after the script returns and before it publishes the outcome, so it precedes "done".
    std::vector<std::string> want = {"started",     "activity", "activity",    "step",     "activity", "step",
                                     "reasoning",   "delta",    "delta",       "activity", "tool",     "activity",
                                     "tool_output", "activity", "tool_result", "diff",     "diff",     "task",
                                     "task",        "activity", "usage",       "steered",  "activity", "done"};
    ASSERT_EQ(Names(frames), want);
    EXPECT_TRUE(std::regex_match(frames[0].data, std::regex(R"(\{"sessionId":"s1","turnId":"turn-TEST"\})")));
    EXPECT_EQ(frames[3].data, R"({"limit":100,"step":0})");
    EXPECT_EQ(frames[7].data, R"({"text":"Hel"})");
    EXPECT_EQ(frames[15].data, R"({"target":"a.txt","added":0,"removed":0,"lines":null})");
    EXPECT_EQ(
        frames[16].data,
        R"({"target":"b.txt","added":1,"removed":0,"lines":[{"kind":"same","text":"ctx"},{"kind":"add","text":"new"}]})");
    EXPECT_EQ(frames[17].data.find("model"), std::string::npos);
    EXPECT_NE(frames[18].data.find(R"("model":"worker")"), std::string::npos);
    // Frame 9 belongs to the tool start; its directory is the fixture's default workspace, as the
    // script names none.
    EXPECT_NE(frames[9].data.find(R"("cwd":"/work/space")"), std::string::npos);
    EXPECT_NE(frames[22].data.find(R"("type":"agent/end")"), std::string::npos);
    // Built from the returned result, not tallied from the reports: the script reported a tool
    // call, yet `toolCalls` is 0.
    EXPECT_EQ(frames.back().data, R"({"text":"Hello","steps":1,"toolCalls":0,"cacheHit":0,"stopped":false})");
    EXPECT_EQ(s.writer.sent_header().Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(s.writer.sent_header().Get("Cache-Control"), "no-cache");
    EXPECT_EQ(s.writer.sent_header().Get("Connection"), "keep-alive");
    EXPECT_EQ(s.writer.sent_header().Get("X-Accel-Buffering"), "no");
    EXPECT_EQ(s.writer.status(), 200);
    EXPECT_TRUE(
        s.writer.body().starts_with("event: started\ndata: {\"sessionId\":\"s1\",\"turnId\":\"turn-TEST\"}\n\n"));
  }
}

TEST(StreamTurn, ASetUpErrorEndsWithErrorAfterTheQueuedActivity) {
  std::vector<std::string> lines;
  auto old = platform::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  Stream s([](const platform::Context&, const turns::TurnRequest& req,
              turns::Events& sink) -> platform::Result<turns::TurnResult> {
    EXPECT_TRUE(sink.BindActivity(conversation::New(), req));
    return platform::Fail("prompt: secret path /home/u/.key unreadable");
  });
  s.Start();
  auto frames = s.Finish();
  // Restored before the first ASSERT, since a failed one returns at once and would leave the sink
  // pointing at a dead vector.
  platform::SetLogSink(old);
  // The root's start, then its end as failed, both before the error.
  ASSERT_EQ(Names(frames), (std::vector<std::string>{"started", "activity", "activity", "error"}));
  EXPECT_NE(frames[2].data.find(R"("status":"failed")"), std::string::npos);
  EXPECT_EQ(frames[3].data,
            R"({"error":"Brevon AI could not complete this turn. Please try again.","requestId":"turn-TEST"})");
  // The cause goes to the log alone. The client gets a fixed text, with the turn id as `requestId`
  // to match it to the log line.
  EXPECT_EQ(s.writer.body().find("secret"), std::string::npos);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("turn turn-TEST failed: prompt: secret path /home/u/.key unreadable"), std::string::npos);
}

TEST(StreamTurn, InterruptingEndsWithInterrupted) {
  // Declared before the Stream, whose destructor joins the turn thread that writes these flags.
  std::atomic<bool> running = false;
  std::atomic<bool> wound_down = false;
  Stream s([&](const platform::Context& ctx, const turns::TurnRequest&,
               turns::Events& sink) -> platform::Result<turns::TurnResult> {
    sink.Delta("working");
    running = true;
    // Blocks until the interrupt cancels the context. The run then returns an ordinary result, but
    // the stream's loop looks at the context before the outcome and so ends with "interrupted",
    // not "done".
    ctx.Wait();
    turns::TurnResult r;
    r.Stopped = true;
    wound_down = true;
    return r;
  });
  s.Start();
  ASSERT_TRUE(testing::Eventually([&] { return running.load(); }));
  platform::http::Request r;
  r.method = "POST";
  r.path_values["id"] = "turn-TEST";
  platform::http::RecordingWriter w;
  InterruptTurn(w, r, [&](const std::string& id) { return id == "turn-TEST" ? s.f.turn : nullptr; });
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"ok\":true}\n");
  // Answered only once the run had wound down, so a reload right after it
  // sees everything the run wrote.
  EXPECT_TRUE(wound_down);
  auto frames = s.Finish();
  ASSERT_FALSE(frames.empty());
  // Only the last frame is checked: a cancelled stream returns without draining its queue, so
  // whether "working" was written depends on timing.
  EXPECT_EQ(frames.back().name, "interrupted");
  EXPECT_EQ(frames.back().data, "null");
}

TEST(StreamTurn, InterruptingWhileAnApprovalWaitsEndsTheStream) {
  std::promise<platform::Result<turns::ApprovalAnswer>> answered;
  Stream s([&](const platform::Context& ctx, const turns::TurnRequest&,
               turns::Events& sink) -> platform::Result<turns::TurnResult> {
    permission::Request req;
    req.Tool = "bash";
    req.Arguments = R"({"command":"rm -rf /tmp/x"})";
    answered.set_value(sink.Approval(ctx, req));
    return turns::TurnResult{};
  });
  s.Start();
  // Cancelling earlier could end the turn before it had asked for approval.
  ASSERT_TRUE(testing::Eventually([&] { return s.f.turn->Pending(); }));
  s.f.turn->Cancel();
  auto frames = s.Finish();
  EXPECT_EQ(frames.back().name, "interrupted");
  auto answer = answered.get_future();
  // The stream can end before the turn thread has returned from Approval, so Finish alone does not
  // prove that the answer is there.
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto got = answer.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(platform::Is(got.error(), platform::ErrCanceled()));
}

TEST(StreamTurn, AWriterThatCannotFlushGetsPadding) {
  std::atomic<bool> go = false;
  // The script needs the writer's counter before the writer exists, so it captures this pointer by
  // reference; it has to be set before Start.
  const std::atomic<int>* paddings_written = nullptr;
  Stream s(
      [&](const platform::Context& ctx, const turns::TurnRequest&,
          turns::Events& sink) -> platform::Result<turns::TurnResult> {
        while (!go) std::this_thread::sleep_for(5ms);
        sink.Delta("x");
        // Idle ticks pass with nothing new; the turn ends once a tick has
        // padded the delta, however late the machine runs it, and without
        // padding after a long while, so that the checks below fail rather
        // than the test hanging.
        ctx.WaitFor(2500ms);
        (void)testing::Eventually([&] { return *paddings_written >= 2 || ctx.Done(); });
        return turns::TurnResult{};
      },
      false);
  paddings_written = &s.writer.paddings;
  s.Start();
  go = true;
  auto frames = s.Finish();
  const std::string& body = s.writer.body();
  const std::string started = "event: started\ndata: {\"sessionId\":\"s1\",\"turnId\":\"turn-TEST\"}\n\n";
  ASSERT_TRUE(body.starts_with(started + IdlePaddingLine()));
  size_t delta = body.find("event: delta\ndata: {\"text\":\"x\"}\n\n");
  ASSERT_NE(delta, std::string::npos);
  size_t after = delta + std::string("event: delta\ndata: {\"text\":\"x\"}\n\n").size();
  EXPECT_EQ(body.compare(after, IdlePaddingLine().size(), IdlePaddingLine()), 0) << "padding follows the delta";
  // Idle ticks with nothing new and no approval waiting write nothing.
  size_t paddings = 0;
  for (size_t p = body.find(IdlePaddingLine()); p != std::string::npos; p = body.find(IdlePaddingLine(), p + 1)) {
    ++paddings;
  }
  // One padding follows "started" and one the delta. The script's wait of 2500 ms spans the ticks
  // at about 1 s and 2 s: the first pads the delta, the second finds nothing new, and a third
  // padding would mean that it wrote anyway.
  EXPECT_EQ(paddings, 2u);
  EXPECT_EQ(Names(frames), (std::vector<std::string>{"started", "delta", "done"}));
}

}  // namespace
}  // namespace brevon::turn_routes
