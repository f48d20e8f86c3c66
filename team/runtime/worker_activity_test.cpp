/*
 * Runs worker emitters on a real runtime whose hooks write into a fixture, then compares what was
 * recorded with exact JSON. The worker tests start a worker with startWorkerActivity, report
 * through its emitter or through activityCheck, and drain the recorded events with Take. Because
 * Take empties the list, a later comparison sees just the events since the last drain. Time comes
 * from the fixture's clock, so durations are exact numbers and not measurements. The fixture's
 * lock lets the threaded test and the live-output test record events from other threads.
 */
#include "team/runtime/worker_activity.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "engine/tools/call_context.h"
#include "engine/tools/output.h"
#include "engine/tools/registry.h"
#include "team/runtime/runtime.h"
#include "team/runtime/runtime_test_util.h"

namespace brevon::team {
namespace {

using namespace std::chrono_literals;

// One OnActivity call as the hook received it. The parent is not kept, because the hook itself
// expects it to be empty.
struct WorkerEvent {
  std::string type;
  std::string agent;
  platform::json::Value data;
};

// A runtime whose clock the test moves and whose hooks record everything.
struct WorkerActivityFixture {
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  // A fixed start that moves only when a test adds to it, so a call's duration is the amount added
  // between its start and its result.
  std::chrono::system_clock::time_point clock{std::chrono::seconds(1'800'000'000)};
  std::mutex mu;
  std::vector<WorkerEvent> events;
  std::vector<std::string> registered;
  platform::CancelFunc registered_cancel;
  // Filled without the lock, so a test must report usage from one thread at a time.
  std::vector<llm::Usage> usages;

  // The hooks capture this, so the fixture has to stay in place and outlive every call made
  // through the runtime.
  WorkerActivityFixture() {
    // The model that agent/start shows for a worker started with an empty model name.
    rt->Assembly.Model = "pro";
    rt->Now = [this] { return clock; };
    rt->OnActivity = [this](const std::string& type, const std::string& agent, const std::string& parent,
                            const platform::json::Value& data) {
      EXPECT_EQ(parent, "");
      std::scoped_lock lock(mu);
      events.push_back({type, agent, data});
    };
    // Only the newest worker's cancel function is kept; starting a second worker replaces the
    // first one's.
    rt->OnAgentRegister = [this](const std::string& agent, platform::CancelFunc cancel) {
      std::scoped_lock lock(mu);
      registered.push_back(agent);
      registered_cancel = std::move(cancel);
    };
    rt->OnUsage = [this](const llm::Usage& u) { usages.push_back(u); };
  }
  // Hands over the events and leaves an empty list, both under the lock, so an event is returned
  // by one Take only.
  std::vector<WorkerEvent> Take() {
    std::scoped_lock lock(mu);
    return std::exchange(events, {});
  }
};

// Words outside the three known ones, the empty string and "running" included, must come out as
// "failed", so an unsettled run is not shown as done.
TEST(TeamStatusForActivity, FourWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"passed", "done"},   {"paused", "paused"},  {"interrupted", "stopped"},
      {"failed", "failed"}, {"running", "failed"}, {"stale", "failed"},
      {"", "failed"},
  };
  for (const auto& [run, word] : cases) EXPECT_EQ(teamStatusForActivity(run), word) << run;
}

// Walks one worker through the emitter's calls and checks the order and the payload of the events
// they make.
TEST(WorkerActivity, OneWorkerFromStartToEnd) {
  WorkerActivityFixture f;
  auto w = f.rt->startWorkerActivity(Context::Background(), "agent-7", "worker", "build orders", "");
  ASSERT_EQ(f.registered, std::vector<std::string>{"agent-7"});
  EXPECT_EQ(tools::AgentID(w.ctx), "agent-7");
  // The registered function stops this worker alone.
  EXPECT_FALSE(w.ctx.Done());
  // The emitter is used after this cancellation and its events are still expected: cancelling the
  // context stops the worker's work, not its reporting.
  f.registered_cancel();
  EXPECT_TRUE(w.ctx.Done());

  const TeamActivity& a = *w.activity;
  a.step(2, 12);
  // Reasoning alone makes no event; the expected list below holds a single agent/message, for the
  // text delta that follows.
  a.delta({.Text = "", .Reasoning = "thinking"});
  a.delta({.Text = "Writing the model", .Reasoning = ""});
  const auto call = conversation::ToolCall("c1", "write", R"({"path":"app/Order.php"})");
  a.start(call);
  a.output(call, "line 1\n", "combined");
  // Falls between the start and the result of c1, which gives the durationMs of 1500 expected
  // below.
  f.clock += 1500ms;
  tools::Result slow = tools::Text("wrote");
  a.result(call, slow);
  // A result that measures itself keeps its own duration and exit code.
  tools::Result measured = tools::ErrorResult("exit 2");
  measured.DurationMs = 40;
  measured.ExitCode = 2;
  // Arguments that do not parse still produce a start event, with null in place of the arguments.
  a.start(conversation::ToolCall("c2", "bash", "{not json"));
  a.result(conversation::ToolCall("c2", "bash", "{not json"), measured);
  // A result whose call was never started has no start time to subtract, so its duration is
  // expected to be 0.
  a.result(conversation::ToolCall("never", "read", "{}"), tools::Text("x"));
  // Input is reported as the sum of uncached, cache read and cache write tokens, 10 + 5 + 2 = 17,
  // while cached counts the reads alone, 5. Web searches do not appear in the event.
  a.usage({.UncachedInputTokens = 10,
           .CacheReadTokens = 5,
           .CacheWriteTokens = 2,
           .OutputTokens = 7,
           .ReasoningTokens = 3,
           .WebSearches = 1});
  // The worker's own words are dropped on failure: the end event must carry kWorkerNeedsReview.
  a.finish("failed", "I gave up");

  const auto events = f.Take();
  std::vector<std::string> types;
  for (const auto& e : events) {
    EXPECT_EQ(e.agent, "agent-7") << e.type;
    types.push_back(e.type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"agent/start", "agent/step", "agent/message", "agent/toolStart",
                                             "agent/toolOutput", "agent/toolResult", "agent/toolStart",
                                             "agent/toolResult", "agent/toolResult", "agent/usage", "agent/end"}));
  // No worker model: the turn's own is shown.
  EXPECT_EQ(events[0].data, J(R"({"role":"worker","task":"build orders","model":"pro","mode":"team"})"));
  EXPECT_EQ(events[1].data, J(R"({"step":2,"limit":12})"));
  EXPECT_EQ(events[2].data, J(R"({"text":"Writing the model"})"));
  EXPECT_EQ(events[3].data, J(R"({"callId":"c1","tool":"write","arguments":{"path":"app/Order.php"}})"));
  EXPECT_EQ(events[4].data, J(R"({"callId":"c1","chunk":"line 1\n","stream":"combined"})"));
  EXPECT_EQ(events[5].data, J(R"({"callId":"c1","tool":"write","output":"wrote","isError":false,"durationMs":1500})"));
  EXPECT_TRUE(events[6].data["arguments"].is_null());
  EXPECT_EQ(events[7].data,
            J(R"({"callId":"c2","tool":"bash","output":"exit 2","isError":true,"durationMs":40,"exitCode":2})"));
  EXPECT_EQ(events[8].data["durationMs"], 0);
  EXPECT_EQ(events[9].data, J(R"({"input":17,"output":7,"cached":5,"reasoning":3})"));
  EXPECT_EQ(events[10].data,
            J(std::string(R"({"status":"failed","summary":")") + std::string(kWorkerNeedsReview) + R"("})"));
  // Without a usage record the worker's usage is the caller's to count.
  EXPECT_TRUE(f.usages.empty());

  // A named worker model is shown instead of the turn's, and a successful end keeps its summary as
  // given, even when empty.
  auto done = f.rt->startWorkerActivity(Context::Background(), "agent-8", "qa", "check", "worker");
  done.activity->finish("done", "");
  const auto later = f.Take();
  EXPECT_EQ(later[0].data["model"], "worker");
  EXPECT_EQ(later[1].data, J(R"({"status":"done","summary":""})"));
}

// With no activity hook the events vanish, the start included, but usage still reaches both the
// attached record and OnUsage. The record's input is 4 + 1 + 0 = 5 tokens.
TEST(WorkerActivity, UsageIsCountedWithoutAReceiver) {
  WorkerActivityFixture f;
  f.rt->OnActivity = nullptr;
  auto w = f.rt->startWorkerActivity(Context::Background(), "agent-1", "worker", "t", "");
  RunUsage record;
  w.activity->setUsageRecord(&record);
  w.activity->usage({.UncachedInputTokens = 4, .CacheReadTokens = 1, .CacheWriteTokens = 0, .OutputTokens = 2});
  w.activity->step(1, 3);
  w.activity->finish("done", "ok");
  EXPECT_TRUE(f.Take().empty());
  EXPECT_EQ(record.InputTokens, 5);
  EXPECT_EQ(record.CachedInputTokens, 1);
  EXPECT_EQ(record.OutputTokens, 2);
  EXPECT_EQ(record.Calls, 1);
  ASSERT_EQ(f.usages.size(), 1u);
  EXPECT_EQ(f.usages[0].OutputTokens, 2);
}

// Parallel calls of one worker, and workers of one wave, report at once.
TEST(WorkerActivity, CallsReportedFromSeveralThreads) {
  WorkerActivityFixture f;
  auto w = f.rt->startWorkerActivity(Context::Background(), "agent-1", "worker", "t", "");
  f.Take();
  constexpr int kThreads = 4;
  constexpr int kCalls = 25;
  {
    // The jthreads join when this block closes, so the Take below runs after the last report.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; i++) {
          // The thread and loop numbers make each id unique, such as "c2-17", so 4 threads of 25
          // calls must leave 100 keys, each seen once. A lost or doubled result would show up as a
          // missing key or a count other than 1.
          const auto call = conversation::ToolCall("c" + std::to_string(t) + "-" + std::to_string(i), "read", "{}");
          w.activity->start(call);
          w.activity->output(call, "x", "combined");
          w.activity->result(call, tools::Text("ok"));
        }
      });
    }
  }
  std::map<std::string, int> results;
  for (const auto& e : f.Take()) {
    if (e.type == "agent/toolResult") ++results[e.data["callId"].get<std::string>()];
  }
  EXPECT_EQ(results.size(), static_cast<size_t>(kThreads * kCalls));
  for (const auto& [id, n] : results) EXPECT_EQ(n, 1) << id;
}

// The context hands back the very same emitter, not a copy, and a context without one gives null.
TEST(WorkerActivity, TravelsInTheWorkerContext) {
  WorkerActivityFixture f;
  EXPECT_EQ(TeamObserver(Context::Background()), nullptr);
  auto w = f.rt->startWorkerActivity(Context::Background(), "agent-1", "worker", "t", "");
  const Context carried = WithTeamObserver(w.ctx, w.activity);
  EXPECT_EQ(TeamObserver(carried), w.activity);
  // A child context still finds it.
  EXPECT_EQ(TeamObserver(tools::WithToolCall(carried, "c1")), w.activity);
}

// Stands in for the shell: prints in many small pieces through the live
// output observer, as the real one does.
class ChattyBash : public tools::Tool {
 public:
  tools::Definition Definition() const override {
    return {.Name = "bash", .Description = "runs", .Parameters = R"({"type":"object"})"};
  }
  platform::Result<tools::Result> Execute(const Context& ctx, std::string_view arguments) const override {
    ran.emplace_back(arguments);
    for (int i = 0; i < 40; i++) tools::ReportOutput(ctx, "piece " + std::to_string(i) + "\n", "combined");
    tools::Result r = tools::Text("40 tests passed");
    r.ExitCode = 0;
    return r;
  }
  // Execute is const, so the list is mutable. Its size tells the test whether a command really
  // reached the shell.
  mutable std::vector<std::string> ran;
};

TEST(ActivityCheck, LiveOutputBeforeTheResultAndNothingOutsideTheVocabulary) {
  WorkerActivityFixture f;
  auto registry = tools::NewRegistry();
  auto bash = std::make_shared<ChattyBash>();
  ASSERT_TRUE(registry->Register(bash));
  f.rt->Registry = registry;
  auto w = f.rt->startWorkerActivity(Context::Background(), "agent-1", "worker", "t", "");
  f.Take();

  // The check runs through the registered bash tool, yet its events name the tool "verify" and use
  // the given call id.
  const tools::Result r = f.rt->activityCheck(w.ctx, *w.activity, "check-1", "php artisan test");
  EXPECT_EQ(resultText(r), "40 tests passed");
  ASSERT_EQ(bash->ran.size(), 1u);
  auto events = f.Take();
  // At least a start, one output and a result. The exact number is left open, since the 40 pieces
  // may arrive joined into fewer chunks.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().type, "agent/toolStart");
  EXPECT_EQ(events.front().data,
            J(R"({"callId":"check-1","tool":"verify","arguments":{"command":"php artisan test"}})"));
  EXPECT_EQ(events.back().type, "agent/toolResult");
  EXPECT_EQ(events.back().data["exitCode"], 0);
  std::string streamed;
  for (size_t i = 1; i + 1 < events.size(); i++) {
    EXPECT_EQ(events[i].type, "agent/toolOutput");
    EXPECT_EQ(events[i].data["callId"], "check-1");
    streamed += events[i].data["chunk"].get<std::string>();
  }
  std::string printed;
  for (int i = 0; i < 40; i++) printed += "piece " + std::to_string(i) + "\n";
  // Comparing the joined text proves that no piece was lost, repeated or reordered, however the
  // pieces were grouped.
  EXPECT_EQ(streamed, printed);

  // A refused command still yields a start and an error result, but bash is not run: its count
  // stays at 1.
  const tools::Result refused = f.rt->activityCheck(w.ctx, *w.activity, "check-2", "rm -rf /");
  EXPECT_TRUE(refused.IsError);
  EXPECT_EQ(resultText(refused), "unsupported verification command");
  EXPECT_EQ(bash->ran.size(), 1u);
  events = f.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].data["isError"], true);
}

}  // namespace
}  // namespace brevon::team
