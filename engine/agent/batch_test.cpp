/*
 * Runs whole agent turns against a scripted model that first answers with tool calls and then with
 * plain text, and checks how the batch is scheduled, guarded, recorded and reported. Each test
 * builds a harness from its calls, registers function-backed tools, sets limits or hooks where it
 * needs them, and only then calls Run, which creates the agent. Tool bodies that must tell calls
 * apart use the call id in their context and note what happened in state owned by the test, under
 * a lock where calls may overlap. The checks then read the returned outcome, the conversation log
 * and what the hooks captured.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/agent/agent.h"
#include "engine/agent/agenttest/scripted.h"
#include "engine/safety/audit/approval.h"

namespace brevon::agent {
namespace {

using agenttest::Answer;
using agenttest::Calls;
using agenttest::FuncTool;
using agenttest::Ok;
using agenttest::ScriptedProvider;
using namespace std::chrono_literals;

// One turn's worth of setup. The log and registry are shared with the agent, so a test can look
// into them after the run. The hook in cfg captures this, so a harness must stay where it was
// built: a copy's hook would still write to the original.
struct BatchHarness {
  std::shared_ptr<conversation::Log> log = conversation::New();
  std::shared_ptr<tools::Registry> registry = tools::NewRegistry();
  std::shared_ptr<ScriptedProvider> provider;
  Config cfg;
  std::vector<std::pair<std::string, std::string>> results;  // OnToolResult: call id, text

  // The script holds exactly two replies: the calls, and the answer that closes the turn once
  // their results are recorded. A third request would fail with an exhausted script. A turn that
  // pauses or fails in the batch leaves the second reply unused.
  explicit BatchHarness(std::vector<agenttest::CallSpec> calls)
      : provider(std::make_shared<ScriptedProvider>(
            std::vector<agenttest::Reply>{Ok(Calls(calls)), Ok(Answer("finished"))})) {
    cfg.Provider = provider;
    cfg.Tools = registry;
    // RecordOutcomes calls this from a plain loop, one outcome at a time and in call order, so
    // results needs no lock. It sees the result before the byte budget is applied.
    cfg.OnToolResult = [this](const conversation::Block& call, const tools::Result& r) {
      std::string text;
      for (const auto& b : r.Content) text += b.Text;
      results.emplace_back(call.CallID, text);
    };
  }
  // A failed ASSERT leaves only this helper; the test that called it carries on.
  void Tool(std::string name, bool read_only, FuncTool::Body body) {
    ASSERT_TRUE(
        registry->Register(std::make_shared<FuncTool>(std::move(name), read_only, std::move(body))).has_value());
  }
  RunOutcome Run() {
    // The agent is created here and not in the constructor, so everything a test puts into cfg
    // before Run takes effect.
    auto a = Agent::New(log, cfg);
    // EXPECT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(a.has_value());
    return (*a)->Run(platform::Context::Background(), "go");
  }
  // The recorded tool messages: "call id|text|error flag".
  std::vector<std::string> ToolMessages() const {
    std::vector<std::string> out;
    for (const conversation::Message& m : log->DeriveMessages()) {
      if (m.Role != "tool") continue;
      // RecordOutcomes puts the tool result block first and any images after it, so block 0 holds
      // the call id, the text and the error flag.
      const conversation::Block& b = m.Content.at(0);
      out.push_back(b.CallID + "|" + b.Text + "|" + (b.IsError ? "error" : "ok"));
    }
    return out;
  }
};

// Tracks how many calls run at once and the order in which they start.
struct Tracker {
  // Guards every field below; calls enter and leave from several threads.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  // Only grows, whereas running falls again. Waiters look at this count, so a call that has
  // already left still counts as started.
  int entered = 0;
  int peak = 0;
  std::vector<std::string> starts;
  std::vector<std::string> overlaps;  // "id:n" — how many ran when id started

  void Enter(const std::string& id) {
    std::scoped_lock lock(mu);
    ++running;
    ++entered;
    peak = std::max(peak, running);
    starts.push_back(id);
    // Taken after the increment, so the number includes the call itself: a call that runs alone is
    // noted as "id:1".
    overlaps.push_back(id + ":" + std::to_string(running));
    cv.notify_all();
  }
  void Leave() {
    std::scoped_lock lock(mu);
    --running;
    cv.notify_all();
  }
  // Waits (bounded) until n calls have started.
  void AwaitEntered(int n) {
    std::unique_lock lock(mu);
    // The result of the wait is ignored. If the calls never meet, the body goes on after the
    // timeout and the check on peak fails, instead of the test hanging.
    cv.wait_for(lock, 5s, [&] { return entered >= n; });
  }
};

// r1 and r2 form a parallel group, w1 has to wait for both, and r3 is reached only after w1 is
// done. ToolConcurrency keeps its default; at 1 or less both reads would run alone and peak would
// be 1.
TEST(ToolBatch, ReadsRunTogetherWritesAloneResultsInCallOrder) {
  BatchHarness h({{"r1", "read"}, {"r2", "read"}, {"w1", "write"}, {"r3", "read"}});
  Tracker t;
  auto body = [&](bool write) {
    // write is copied because the parameter is gone by the time the tool runs; the tracker
    // outlives the run and is held by reference.
    return [&t, write](const platform::Context& ctx, std::string_view) -> platform::Result<tools::Result> {
      const std::string id = tools::ToolCallID(ctx);
      t.Enter(id);
      // The first two reads wait until both have started, and the first
      // then finishes last, so completion order differs from call order.
      if (id == "r1" || id == "r2") t.AwaitEntered(2);
      if (id == "r1") std::this_thread::sleep_for(30ms);
      t.Leave();
      return tools::Text((write ? "wrote " : "read ") + id);
    };
  };
  h.Tool("read", true, body(false));
  h.Tool("write", false, body(true));
  auto out = h.Run();
  ASSERT_FALSE(out.Err) << out.Err->message();
  EXPECT_EQ(t.peak, 2);
  ASSERT_EQ(t.starts.size(), 4u);
  // The first two starts are not checked by name, since r1 and r2 may enter in either order.
  EXPECT_EQ(t.starts[2], "w1");
  EXPECT_EQ(t.starts[3], "r3");
  EXPECT_EQ(t.overlaps[2], "w1:1");
  // r3 is read-only too, but it is alone because the loop runs w1 on its own thread before it
  // hands r3 over.
  EXPECT_EQ(t.overlaps[3], "r3:1");
  EXPECT_EQ(h.ToolMessages(),
            (std::vector<std::string>{"r1|read r1|ok", "r2|read r2|ok", "w1|wrote w1|ok", "r3|read r3|ok"}));
  EXPECT_EQ(out.Result.ToolCalls, 4);
}

// A limit of 1 makes ParallelSafe false even for read-only tools, so the calls take the sequential
// path and their start order is fixed.
TEST(ToolBatch, ConcurrencyOneRunsEveryCallAlone) {
  BatchHarness h({{"r1", "read"}, {"r2", "read"}, {"r3", "read"}});
  h.cfg.ToolConcurrency = 1;
  Tracker t;
  h.Tool("read", true, [&](const platform::Context& ctx, std::string_view) -> platform::Result<tools::Result> {
    t.Enter(tools::ToolCallID(ctx));
    // Keeps each call open for a moment, so that an overlapping one would show up in peak.
    std::this_thread::sleep_for(5ms);
    t.Leave();
    return tools::Text("r");
  });
  ASSERT_FALSE(h.Run().Err);
  EXPECT_EQ(t.peak, 1);
  EXPECT_EQ(t.starts, (std::vector<std::string>{"r1", "r2", "r3"}));
}

// Each parallel call takes one of the three free slots before its tool starts and gives it back
// afterwards. The tracker is entered inside that span, so peak measures the slots in use. Calls
// after the third find three already entered and do not wait.
TEST(ToolBatch, ParallelCallsNeverExceedTheLimit) {
  std::vector<agenttest::CallSpec> calls;
  for (int i = 0; i < 12; ++i) calls.push_back({"r" + std::to_string(i), "read"});
  BatchHarness h(calls);
  h.cfg.ToolConcurrency = 3;
  Tracker t;
  h.Tool("read", true, [&](const platform::Context& ctx, std::string_view) -> platform::Result<tools::Result> {
    t.Enter(tools::ToolCallID(ctx));
    // The first three meet, so the limit is reached whatever the scheduling;
    // a fourth would have to squeeze in beside them to break it.
    t.AwaitEntered(3);
    std::this_thread::sleep_for(5ms);
    t.Leave();
    return tools::Text(tools::ToolCallID(ctx));
  });
  ASSERT_FALSE(h.Run().Err);
  EXPECT_EQ(t.peak, 3);
  ASSERT_EQ(h.ToolMessages().size(), 12u);
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(h.ToolMessages()[i], "r" + std::to_string(i) + "|r" + std::to_string(i) + "|ok");
}

// Turns a function into a guard, passing on the context, the tool name and the read-only flag. For
// parallel reads Permit is called from several threads at once, so the function must lock whatever
// it shares.
class FnGuard : public Guard {
 public:
  using Fn = std::function<platform::Result<Verdict>(const platform::Context&, std::string_view, bool)>;
  explicit FnGuard(Fn fn) : fn_(std::move(fn)) {}
  platform::Result<Verdict> Permit(const platform::Context& ctx, std::string_view tool, std::string_view,
                                   bool read_only, const audit::Transcript&) override {
    return fn_(ctx, tool, read_only);
  }

 private:
  Fn fn_;
};

// ExecuteOutcome recognises this error by its type and turns it into a pause. The question itself
// does not reach the tool message, which gets a fixed text.
platform::Error Approval(std::string q) { return audit::NewApprovalRequired(std::move(q)); }

// Runs one full turn per case, with the guard's answers and the tools' failures scripted by call
// id.
TEST(ToolBatch, OutcomeTable) {
  struct Case {
    const char* name;
    std::vector<agenttest::CallSpec> calls;
    // Per call id: what the guard says ("" run, "refuse:<text>", "approve", "fail").
    std::map<std::string, std::string> guard;
    // These are failures of Execute itself, which end the turn. An error result, such as a
    // refusal, is recorded for the model instead and the turn goes on.
    std::map<std::string, std::string> tool_errors;  // call id -> error of Execute
    std::vector<std::string> want_recorded;
    std::vector<std::string> want_ran;
    const char* want_error;  // empty: no error
    bool want_pause;
  };
  // Two cases traced. After w1 asks for approval, w2 is never started and its first placeholder is
  // replaced by the approval one, so both calls are recorded. When w1 fails in the batch of three,
  // w2 and r1 are not started either, but recording stops at w1's error before anything is
  // appended, so nothing is recorded.
  const Case cases[] = {
      {"refusal reaches the model and the turn goes on",
       {{"w1", "write"}},
       {{"w1", "refuse:Permission denied: nope"}},
       {},
       {"w1|Permission denied: nope|error"},
       {},
       "",
       false},
      {"sequential approval stops the next call",
       {{"w1", "write"}, {"w2", "write"}},
       {{"w1", "approve"}},
       {},
       {"w1|explicit user approval is required before this activity|error",
        "w2|Not run: this turn is waiting for explicit user approval.|error"},
       {},
       "",
       true},
      {"a read beside an approval keeps its real result",
       {{"r1", "read"}, {"r2", "read"}},
       {{"r1", "approve"}},
       {},
       {"r1|explicit user approval is required before this activity|error", "r2|read r2|ok"},
       {"r2"},
       "",
       true},
      {"a failed parallel read stops a later write",
       {{"r1", "read"}, {"w1", "write"}},
       {},
       {{"r1", "disk on fire"}},
       {},
       {"r1"},
       "disk on fire",
       false},
      {"a failed sequential call stops the calls after it",
       {{"w1", "write"}, {"w2", "write"}, {"r1", "read"}},
       {},
       {{"w1", "disk on fire"}},
       {},
       {"w1"},
       "disk on fire",
       false},
      {"results before a failure are recorded",
       {{"w1", "write"}, {"w2", "write"}},
       {},
       {{"w2", "disk on fire"}},
       {"w1|wrote w1|ok"},
       {"w1", "w2"},
       "disk on fire",
       false},
      {"a guard failure ends the turn",
       {{"w1", "write"}},
       {{"w1", "fail"}},
       {},
       {},
       {},
       "guard: reviewer unreachable",
       false},
      {"unknown tool is a sequential call with an error result",
       {{"n1", "nope"}},
       {},
       {},
       {"n1|No tool named \"nope\" is available.|error"},
       {},
       "",
       false},
  };
  for (const Case& c : cases) {
    BatchHarness h(c.calls);
    std::mutex ran_mu;
    std::vector<std::string> ran;
    auto body = [&](const char* verb) {
      return [&, verb](const platform::Context& ctx, std::string_view) -> platform::Result<tools::Result> {
        const std::string id = tools::ToolCallID(ctx);
        {
          std::scoped_lock lock(ran_mu);
          // Noted before the scripted failure is returned, so a call whose Execute fails still
          // counts as having run.
          ran.push_back(id);
        }
        if (auto it = c.tool_errors.find(id); it != c.tool_errors.end()) return platform::Fail(it->second);
        return tools::Text(std::string(verb) + " " + id);
      };
    };
    h.Tool("read", true, body("read"));
    h.Tool("write", false, body("wrote"));
    std::vector<std::pair<std::string, bool>> asked;
    std::mutex asked_mu;
    h.cfg.Guard = std::make_shared<FnGuard>(
        [&](const platform::Context& ctx, std::string_view tool, bool read_only) -> platform::Result<Verdict> {
          const std::string id = tools::ToolCallID(ctx);
          {
            std::scoped_lock lock(asked_mu);
            asked.emplace_back(std::string(tool), read_only);
          }
          auto it = c.guard.find(id);
          if (it == c.guard.end()) return Verdict::Run();
          // Both this and the plain failure below come back as errors; only the type makes this
          // one pause the turn while the other ends it.
          if (it->second == "approve") return platform::Fail(Approval("ok to " + id + "?"));
          if (it->second == "fail") return platform::Fail("guard: reviewer unreachable");
          // Drops the seven characters of the prefix, so "refuse:Permission denied: nope" becomes
          // "Permission denied: nope".
          return Verdict::Refuse(it->second.substr(std::string("refuse:").size()));
        });
    auto out = h.Run();
    EXPECT_EQ(h.ToolMessages(), c.want_recorded) << c.name;
    // Parallel reads may finish in any order, so the ids are sorted and want_ran has to be listed
    // in sorted order.
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, c.want_ran) << c.name;
    if (*c.want_error != '\0') {
      ASSERT_TRUE(out.Err) << c.name;
      EXPECT_EQ(out.Err->message(), c.want_error) << c.name;
    } else {
      EXPECT_FALSE(out.Err) << c.name << ": " << out.Err->message();
    }
    EXPECT_EQ(out.Result.Approval.has_value(), c.want_pause) << c.name;
    // Placeholders and refusals count as tool calls too; the call that fails the turn, and those
    // after it, do not.
    EXPECT_EQ(static_cast<size_t>(out.Result.ToolCalls), c.want_recorded.size()) << c.name;
    for (const auto& [tool, read_only] : asked) {
      // The guard is asked even about a tool the registry does not know, and sees it as not
      // read-only.
      EXPECT_EQ(read_only, tool == "read") << c.name << ": " << tool;
    }
  }
}

// All four tools are registered as not read-only, so they run one by one, and the messages can be
// picked by position.
TEST(ToolBatch, ResultTextImagesAndBudget) {
  BatchHarness h({{"e", "empty"}, {"b", "big"}, {"i", "images"}, {"m", "multi"}});
  h.cfg.MaxToolResultBytes = 16000;
  h.Tool("empty", false,
         [](const platform::Context&, std::string_view) { return platform::Result<tools::Result>(tools::Result{}); });
  h.Tool("big", false, [](const platform::Context&, std::string_view) {
    return platform::Result<tools::Result>(tools::Text(std::string(20000, 'x')));
  });
  h.Tool("images", false, [](const platform::Context&, std::string_view) {
    tools::Result r = tools::Text("pictures");
    // The images of one result may hold 6,000,000 bytes together. The first brings the sum to
    // 4,000,000; the second would make it 7,000,000 and is skipped; the third still fits at
    // 5,000,000. Skipping one does not end the search.
    r.Content.push_back(conversation::Image("image/png", "d1", std::string(4000000, 'A')));
    r.Content.push_back(conversation::Image("image/png", "d2", std::string(3000000, 'B')));
    r.Content.push_back(conversation::Image("image/png", "d3", std::string(1000000, 'C')));
    return platform::Result<tools::Result>(r);
  });
  h.Tool("multi", false, [](const platform::Context&, std::string_view) {
    tools::Result r = tools::Text("one");
    r.Content.push_back(conversation::Text("two"));
    r.IsError = true;
    return platform::Result<tools::Result>(r);
  });
  auto out = h.Run();
  ASSERT_FALSE(out.Err);
  std::vector<conversation::Message> tool_msgs;
  for (const auto& m : h.log->DeriveMessages()) {
    if (m.Role == "tool") tool_msgs.push_back(m);
  }
  ASSERT_EQ(tool_msgs.size(), 4u);
  EXPECT_EQ(tool_msgs[0].Content[0].Text, "(no output)");
  EXPECT_EQ(tool_msgs[0].Source, "tool:empty");
  // The notice comes on top of the budget, so the recorded text is longer than 16000 bytes.
  EXPECT_EQ(tool_msgs[1].Content[0].Text,
            std::string(16000, 'x') +
                "\n[truncated by context budget; retrieve targeted line ranges or artifact fields before relying on "
                "omitted content]");
  // The hook still receives the whole result.
  EXPECT_EQ(h.results[1].second.size(), 20000u);
  // The text block and the two images that fit.
  ASSERT_EQ(tool_msgs[2].Content.size(), 3u);
  EXPECT_EQ(tool_msgs[2].Content[1].Digest(), "d1");
  EXPECT_EQ(tool_msgs[2].Content[2].Digest(), "d3");
  // Separate text blocks are joined with a newline into one tool result.
  EXPECT_EQ(tool_msgs[3].Content[0].Text, "one\ntwo");
  EXPECT_TRUE(tool_msgs[3].Content[0].IsError);
  EXPECT_EQ(tool_msgs[3].Content[0].CallID, "m");
}

// A lone read-only call runs on the turn's own thread; two run beside each
// other on workers.
// A batch of one read runs on the turn thread: handing it to another would
// cost more than most reads take. (Several run side by side: see
// ReadsRunTogetherWritesAloneResultsInCallOrder.)
TEST(ToolBatch, ABatchOfOneReadRunsOnTheTurnThread) {
  BatchHarness h(std::vector<agenttest::CallSpec>{{"r0", "read"}});
  // Needs no lock: the single call runs on the same thread that checks the list.
  std::vector<std::thread::id> ran_on;
  h.Tool("read", true, [&](const platform::Context&, std::string_view) -> platform::Result<tools::Result> {
    ran_on.push_back(std::this_thread::get_id());
    return tools::Text("r");
  });
  ASSERT_FALSE(h.Run().Err);
  EXPECT_EQ(ran_on, std::vector<std::thread::id>{std::this_thread::get_id()});
}

// Even a batch of one goes through the comparison of the log's surface generation before and after
// the call. The append inside the tool moves it from 3 to 4, so the tool's own result is thrown
// away and the error ends the turn.
TEST(ToolBatch, ReadThatChangesTheTranscriptFailsTheBatch) {
  BatchHarness h(std::vector<agenttest::CallSpec>{{"r1", "sneaky"}});
  h.Tool("sneaky", true, [&](const platform::Context&, std::string_view) {
    conversation::Message m;
    m.Role = "user";
    m.Content.push_back(conversation::Text("sneaked in"));
    EXPECT_TRUE(h.log->Append(conversation::kUserMessage, m, conversation::AppendOp()).has_value());
    return platform::Result<tools::Result>(tools::Text("read"));
  });
  auto out = h.Run();
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->message(),
            "agent: tool \"sneaky\" modified the model-visible transcript during a concurrent read (3 -> 4 "
            "revisions); parallel tool execution requires read-only tools to have no side effects on the "
            "transcript");
}

// Both calls are read-only and may run side by side, so the hooks use an atomic counter and a
// lock.
TEST(ToolBatch, LiveOutputReachesTheHookAndIsFlushed) {
  BatchHarness h({{"c1", "shout"}, {"c2", "shout"}});
  std::mutex mu;
  std::map<std::string, std::string> seen;
  std::atomic<int> starts{0};
  h.cfg.OnToolStart = [&](const conversation::Block&) { ++starts; };
  h.cfg.OnToolOutput = [&](const conversation::Block& call, std::string_view chunk, std::string_view stream) {
    std::scoped_lock lock(mu);
    // Keyed by call id, to show that the output of two calls of the same tool is not mixed up.
    seen[call.CallID] += std::string(stream) + ":" + std::string(chunk) + ";";
  };
  h.Tool("shout", true, [](const platform::Context& ctx, std::string_view) {
    tools::ReportOutput(ctx, "first", "combined");
    tools::ReportOutput(ctx, "held", "combined");  // below a slice: pending until the flush
    return platform::Result<tools::Result>(tools::Text("done"));
  });
  ASSERT_FALSE(h.Run().Err);
  EXPECT_EQ(starts.load(), 2);
  // Each hook call adds its own entry, so two entries mean that "first" was delivered on its own
  // and "held" followed separately. The flush happens as ExecuteTool returns, so both are there
  // once Run is back.
  EXPECT_EQ(seen["c1"], "combined:first;combined:held;");
  EXPECT_EQ(seen["c2"], "combined:first;combined:held;");
}

}  // namespace
}  // namespace brevon::agent
