/*
 * Exercises the agent's turn loop against a scripted provider and judges it by three traces: the
 * transcript in the log, the fields of the run's outcome and the requests the provider received. A
 * test builds a harness, adjusts its config, registers tools and then makes the agent. Config is
 * passed by value, so a setting changed afterwards reaches only an agent made later. Log, registry
 * and provider are shared pointers, which lets a test inspect them after a temporary agent is
 * gone. The last test checks the log view on its own, without an agent.
 */
#include "engine/agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/agent/agenttest/scripted.h"
#include "engine/safety/audit/approval.h"
#include "engine/model/llm/service_error.h"

namespace brevon::agent {
namespace {

using agenttest::Answer;
using agenttest::Calls;
using agenttest::Err;
using agenttest::FuncTool;
using agenttest::Ok;
using agenttest::ScriptedProvider;
using namespace std::chrono_literals;

tools::Result TextResult(std::string text) { return tools::Text(std::move(text)); }

// Agents made from one harness share its log, registry and provider: a second agent continues the
// same conversation and takes up the script where the first left off.
struct Harness {
  // The function returns the same number at each call, so what the log takes from it does not vary
  // between runs.
  std::shared_ptr<conversation::Log> log = conversation::New([] { return int64_t{1700000000000}; });
  std::shared_ptr<tools::Registry> registry = tools::NewRegistry();
  std::shared_ptr<ScriptedProvider> provider;
  Config cfg;

  // The config gets the same provider object the harness keeps, so h.provider shows exactly what
  // the agent sent.
  explicit Harness(std::vector<agenttest::Reply> script)
      : provider(std::make_shared<ScriptedProvider>(std::move(script))) {
    cfg.Provider = provider;
    cfg.Tools = registry;
    cfg.Assembly.Identity = "You are a test agent.";
  }
  void Tool(std::string name, bool read_only, FuncTool::Body body) {
    auto st = registry->Register(std::make_shared<FuncTool>(std::move(name), read_only, std::move(body)));
    // ASSERT returns from this helper only. The test is marked as failed but goes on after the
    // call.
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // Hands New a copy of cfg as it stands now. EXPECT is used because ASSERT needs a function that
  // returns void.
  std::unique_ptr<Agent> Make() {
    auto a = Agent::New(log, cfg);
    EXPECT_TRUE(a.has_value());
    return std::move(*a);
  }
  // The surface messages after the system prompt: role, source and text.
  std::vector<std::string> Transcript() const {
    // One string per message, so a whole conversation compares in one assertion. An answer with
    // two calls reads "assistant||call:write;call:write;", its source being empty, and a tool
    // result reads "tool|tool:echo|echoed".
    std::vector<std::string> out;
    for (const conversation::Message& m : log->DeriveMessages()) {
      if (m.Role == "system") continue;
      std::string line = m.Role + "|" + m.Source + "|";
      for (const conversation::Block& b : m.Content) {
        // Blocks of a type other than these three add nothing to the line.
        if (b.Type == "text" || b.Type == "tool_result") line += b.Text;
        if (b.Type == "tool_call") line += "call:" + b.Name + ";";
      }
      if (m.Steering) line += "|steering";
      out.push_back(line);
    }
    return out;
  }
};

// Each config lacks just one collaborator, so the message has to name the missing one.
TEST(Agent, NewChecksItsCollaborators) {
  Harness h({});
  Config no_provider = h.cfg;
  no_provider.Provider = nullptr;
  Config no_tools = h.cfg;
  no_tools.Tools = nullptr;
  EXPECT_EQ(Agent::New(h.log, no_provider).error().message(), "agent: a provider is required");
  EXPECT_EQ(Agent::New(h.log, no_tools).error().message(), "agent: a tool registry is required");
  EXPECT_EQ(Agent::New(nullptr, h.cfg).error().message(), "agent: a session log is required");
}

TEST(Agent, FinalAnswerRecordsPromptAndAnswer) {
  Harness h({Ok(Answer("done", llm::Usage{100, 20, 5, 7, 3, 0}))});
  auto a = h.Make();
  auto out = a->Run(platform::Context::Background(), "  hello  ");
  ASSERT_FALSE(out.Err) << out.Err->message();
  EXPECT_EQ(out.Result.Text, "done");
  EXPECT_EQ(out.Result.Steps, 1);
  EXPECT_EQ(out.Result.SeriesID, "series-0");
  // With a single step the sums equal the numbers of that one answer, 100 and 7.
  EXPECT_EQ(out.Result.Usage.UncachedInputTokens, 100);
  EXPECT_EQ(out.Result.Usage.OutputTokens, 7);
  EXPECT_EQ(out.Result.Usage.ReasoningTokens, 0);
  // The prompt is recorded as given, not trimmed.
  EXPECT_EQ(h.Transcript(), (std::vector<std::string>{"user|user|  hello  ", "assistant||done"}));
  auto req = h.provider->Requests().at(0);
  EXPECT_EQ(req.System, "You are a test agent.");
  // The system prompt travels in req.System, not among the messages, so the opening request holds
  // the user prompt alone.
  ASSERT_EQ(req.Messages.size(), 1u);
}

// Whatever the usage hook writes, the step's message is already in the log:
// a crash right after the usage was reported cannot lose the step's text.
TEST(Agent, EachStepIsRecordedBeforeItsUsageIsReported) {
  Harness h({Ok(Calls({{"c1", "noop", "{}"}})), Ok(Answer("done"))});
  h.Tool("noop", true, [](const platform::Context&, std::string_view) { return TextResult("ok"); });
  std::vector<std::string> seen;
  // Reads the log's last line at the moment of the report. For the first step this also shows that
  // usage is reported before the tool outcome is recorded; otherwise the last line would be
  // "tool|tool:noop|ok".
  h.cfg.OnUsage = [&](const llm::Usage&) { seen.push_back(h.Transcript().back()); };
  auto out = h.Make()->Run(platform::Context::Background(), "go");
  ASSERT_FALSE(out.Err) << out.Err->message();
  EXPECT_EQ(seen, (std::vector<std::string>{"assistant||call:noop;", "assistant||done"}));
}

TEST(Agent, BlankPromptRecordsNothingAndStillAsks) {
  Harness h({Ok(Answer("a")), Ok(Answer("b"))});
  auto a = h.Make();
  ASSERT_FALSE(a->Run(platform::Context::Background(), "first").Err);
  // A prompt of whitespace only counts as blank, although a prompt with other text keeps its outer
  // spaces. The model is then asked again with the log as it is.
  auto out = a->Run(platform::Context::Background(), " \n");
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(h.Transcript(), (std::vector<std::string>{"user|user|first", "assistant||a", "assistant||b"}));
}

TEST(Agent, InputSources) {
  struct Case {
    const char* name;
    std::string input_source;
    int mode;  // 0 Run, 1 RunSteerable, 2 RunInternalSteerable
    const char* want;
  };
  // The last row configures "user" yet expects "runner": the internal run passes its own default
  // source and does not read InputSource.
  const Case cases[] = {
      {"default", "", 0, "user"},
      {"configured", "runner", 0, "runner"},
      {"steerable keeps the input source", "team", 1, "team"},
      {"internal", "user", 2, "runner"},
  };
  for (const Case& c : cases) {
    Harness h({Ok(Answer("ok"))});
    h.cfg.InputSource = c.input_source;
    auto a = h.Make();
    auto q = NewSteeringQueue();
    auto ctx = platform::Context::Background();
    auto out = c.mode == 0   ? a->Run(ctx, "p")
               : c.mode == 1 ? a->RunSteerable(ctx, "p", q)
                             : a->RunInternalSteerable(ctx, "p", q);
    ASSERT_FALSE(out.Err) << c.name;
    // Index 0 is the system message, so the opening prompt is at index 1.
    EXPECT_EQ(h.log->DeriveMessages().at(1).Source, c.want) << c.name;
  }
}

TEST(Agent, RetriesWithDoublingWaitsThenGivesUp) {
  // The fourth failure has a text of its own, so the final message proves that the last error is
  // reported and not the first.
  Harness h({Err(platform::Error("llm: connection reset")), Err(platform::Error("llm: connection reset")),
             Err(platform::Error("llm: connection reset")), Err(platform::Error("llm: bad gateway"))});
  // Three retries after the first attempt make four requests, as many as the script holds.
  h.cfg.MaxRetries = 3;
  h.cfg.RetryDelay = 40ms;
  auto a = h.Make();
  int retries = 0;
  a->SetRetryHook([&] { ++retries; });
  auto out = a->Run(platform::Context::Background(), "p");
  // Each attempt after the first is announced before it is sent.
  EXPECT_EQ(retries, 3);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->message(), "agent: request failed after 4 attempt(s): llm: bad gateway");
  // The summary wraps the provider's error, so callers can still reach the original through the
  // cause.
  ASSERT_NE(out.Err->cause(), nullptr);
  EXPECT_EQ(out.Err->cause()->message(), "llm: bad gateway");
  auto times = h.provider->Times();
  ASSERT_EQ(times.size(), 4u);
  // Waits of 1×, 2× and 4× the delay: lower bounds only, the machine may be slow.
  EXPECT_GE(times[1] - times[0], 40ms);
  EXPECT_GE(times[2] - times[1], 80ms);
  EXPECT_GE(times[3] - times[2], 160ms);
  EXPECT_EQ(out.Result.Steps, 0);
  // Retrying appends nothing.
  EXPECT_EQ(h.Transcript(), std::vector<std::string>{"user|user|p"});
}

TEST(Agent, RetryRules) {
  struct Case {
    const char* name;
    int max_retries;
    std::vector<agenttest::Reply> script;
    size_t attempts;
    const char* want;  // empty: success
  };
  // Two service errors that differ in whether a retry is allowed: with retries left, the first
  // ends the run after one request and the second is sent again.
  auto limit = llm::MakeError(llm::ServiceErrorFor("request_limit"));
  auto temporary = llm::MakeError(llm::ServiceErrorFor("temporary_rate_limit"));
  const Case cases[] = {
      {"zero retries wraps one failure",
       0,
       {Err(platform::Error("llm: eof"))},
       1,
       "agent: request failed after 1 attempt(s): llm: eof"},
      {"non-retryable service error is returned unwrapped", 3, {Err(limit)}, 1, ""},
      {"wrapped non-retryable error stops too", 3, {Err(platform::Wrap("outer", limit))}, 1, ""},
      {"retryable service error is retried", 1, {Err(temporary), Ok(Answer("fine"))}, 2, ""},
      {"negative retries count as zero",
       -4,
       {Err(platform::Error("llm: eof"))},
       1,
       "agent: request failed after 1 attempt(s): llm: eof"},
  };
  for (const Case& c : cases) {
    Harness h(c.script);
    h.cfg.MaxRetries = c.max_retries;
    // Keeps the table quick; the waits themselves are measured in the test above.
    h.cfg.RetryDelay = 1ms;
    auto out = h.Make()->Run(platform::Context::Background(), "p");
    EXPECT_EQ(h.provider->Requests().size(), c.attempts) << c.name;
    // The row's name picks the check, so renaming a row can move it to another branch. The rows
    // matched here have an empty want but still expect an error. "zero retries wraps one failure"
    // holds "wraps", not "wrapped", and so goes on to the message comparison.
    if (std::string(c.name).find("non-retryable") != std::string::npos ||
        std::string(c.name).find("wrapped") != std::string::npos) {
      ASSERT_TRUE(out.Err) << c.name;
      // As also finds the service error beneath the "outer" wrapping, which is how the wrapped row
      // stops after one attempt as well.
      EXPECT_NE(platform::As<llm::ServiceError>(*out.Err), nullptr) << c.name;
      EXPECT_EQ(out.Err->message().find("request failed after"), std::string::npos) << c.name;
    } else if (*c.want != '\0') {
      ASSERT_TRUE(out.Err) << c.name;
      EXPECT_EQ(out.Err->message(), c.want) << c.name;
    } else {
      EXPECT_FALSE(out.Err) << c.name;
    }
  }
}

TEST(Agent, CancelDuringRetryWaitEndsAtOnce) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  Harness h({Err(platform::Error("llm: eof")), Ok(Answer("never"))});
  h.cfg.MaxRetries = 3;
  h.cfg.RetryDelay = 30s;
  // Waits until the first request has been seen and then a little longer, so that the cancel
  // normally lands inside the 30 s retry wait. The thread is declared after the harness it polls:
  // its destructor joins it before the harness is destroyed.
  std::jthread canceller([&, cancel = cancel] {
    while (h.provider->Requests().empty()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto out = h.Make()->Run(ctx, "p");
  // The bound lies far below the 30 s delay yet leaves room for a slow machine, so passing means
  // the wait was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(platform::Is(*out.Err, platform::ErrCanceled()));
  EXPECT_TRUE(out.Result.Interrupted);
  // The scripted second answer stays unused: a cancelled wait is not followed by another attempt.
  EXPECT_EQ(h.provider->Requests().size(), 1u);
}

TEST(Agent, StepLimitIsTheSharedErrorAfterRecordingCalls) {
  Harness h({Ok(Calls({{"c1", "echo"}}))});
  // The only permitted step answers with a tool call. The call still runs and its result is
  // recorded before the limit ends the turn, so the log holds no call without an outcome.
  h.cfg.MaxSteps = 1;
  h.Tool("echo", false, [](const platform::Context&, std::string_view) { return TextResult("echoed"); });
  auto out = h.Make()->Run(platform::Context::Background(), "p");
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(out.Err->SameAs(ErrStepLimit()));
  EXPECT_EQ(out.Err->message(), "agent: the turn exceeded its step limit");
  EXPECT_EQ(out.Result.Steps, 1);
  EXPECT_EQ(out.Result.ToolCalls, 1);
  EXPECT_EQ(h.Transcript(),
            (std::vector<std::string>{"user|user|p", "assistant||call:echo;", "tool|tool:echo|echoed"}));

  // An answer without tool calls on the last permitted step ends the turn normally. Only the need
  // for a further step is an error.
  Harness final_answer({Ok(Answer("done"))});
  final_answer.cfg.MaxSteps = 1;
  EXPECT_FALSE(final_answer.Make()->Run(platform::Context::Background(), "p").Err);
}

TEST(Agent, CancelledBeforeAStepIsInterrupted) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // Cancelled before Run starts, so the loop must notice it ahead of the first request.
  cancel();
  Harness h({Ok(Answer("never"))});
  auto out = h.Make()->Run(ctx, "p");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->message(), "context canceled");
  EXPECT_TRUE(out.Result.Interrupted);
  EXPECT_TRUE(h.provider->Requests().empty());
}

// A stop while the answer streams keeps what was shown, marked as cut off; a
// failed attempt that is retried leaves nothing of its text behind.
TEST(Agent, StopKeepsTheStreamedPartOfTheAnswer) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  agenttest::Reply cut = Err(platform::Wrap("llm: transport", platform::ErrCanceled()));
  // The first delta carries reasoning only. It neither triggers the cancel below nor appears in
  // the text that is kept.
  cut.deltas = {llm::Delta{"", "pondering"}, llm::Delta{"Half of ", ""}, llm::Delta{"a sentence", ""}};
  Harness h({cut});
  // The cancel comes at "Half of ", but the provider still delivers "a sentence". Text that
  // arrives after the cancel is kept too, which gives "Half of a sentence".
  h.cfg.OnDelta = [&, cancel = cancel](const llm::Delta& d) {
    if (!d.Text.empty()) cancel();
  };
  auto out = h.Make()->Run(ctx, "p");
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(out.Result.Interrupted);
  EXPECT_EQ(out.Result.Text, "Half of a sentence");
  EXPECT_EQ(h.Transcript(), (std::vector<std::string>{"user|user|p", "assistant|stopped|Half of a sentence"}));

  agenttest::Reply broken = Err(platform::Error("llm: stream ended early"));
  broken.deltas = {llm::Delta{"lost", ""}};
  Harness retried({broken, Ok(Answer("whole"))});
  retried.cfg.MaxRetries = 1;
  // By the rule in Config, 0 selects the default delay of 500 ms and not an immediate retry.
  retried.cfg.RetryDelay = 0ms;
  // The hook does nothing but must be set: without it the answer is fetched whole and no delta
  // would arrive to be discarded.
  retried.cfg.OnDelta = [](const llm::Delta&) {};
  ASSERT_FALSE(retried.Make()->Run(platform::Context::Background(), "p").Err);
  EXPECT_EQ(retried.Transcript(), (std::vector<std::string>{"user|user|p", "assistant||whole"}));
}

// A model server that goes away mid-answer: once every retry has failed, the
// text last shown stays in the conversation, marked as cut off by the
// failure. A retry that shows text of its own replaces the earlier text; one
// that fails before its first word leaves it.
TEST(Agent, FailedRetriesKeepTheTextLastShown) {
  struct Case {
    std::vector<std::vector<std::string>> attempts;  // the text each failing attempt streamed
    std::string kept;                                // empty: nothing is kept
  };
  // In the first row attempts two and three show nothing, so the text of attempt one stays. In the
  // second row "second try" replaces "first try" and survives the silent third attempt. In the
  // last row only blanks were shown, which counts as no text.
  const std::vector<Case> cases = {
      {{{"Thirty words ", "and then"}, {}, {}}, "Thirty words and then"},
      {{{"first try"}, {"second ", "try"}, {}}, "second try"},
      {{{}, {"  "}, {}}, ""},
  };
  for (const Case& c : cases) {
    std::vector<agenttest::Reply> script;
    for (const auto& texts : c.attempts) {
      agenttest::Reply r = Err(platform::Error("llm: connection reset by peer"));
      for (const auto& t : texts) r.deltas.push_back(llm::Delta{t, ""});
      script.push_back(r);
    }
    Harness h(script);
    // Three attempts are the first one plus two retries, so the script is used up exactly.
    h.cfg.MaxRetries = static_cast<int>(c.attempts.size()) - 1;
    h.cfg.RetryDelay = 1ms;
    h.cfg.OnDelta = [](const llm::Delta&) {};
    auto out = h.Make()->Run(platform::Context::Background(), "p");
    ASSERT_TRUE(out.Err);
    // A failure is not a stop: Interrupted stays false and the kept message has the source
    // "cut_off" where a cancelled turn has "stopped".
    EXPECT_FALSE(out.Result.Interrupted);
    EXPECT_EQ(out.Result.Text, c.kept);
    std::vector<std::string> want{"user|user|p"};
    if (!c.kept.empty()) want.push_back("assistant|cut_off|" + c.kept);
    EXPECT_EQ(h.Transcript(), want) << c.kept;
  }
}

// Answers each permission request from the given function. On every call it also checks that the
// context carries the tool call's ID and that the transcript already has turns, as the prompt is
// recorded before a tool can be called.
class ScriptedGuard : public Guard {
 public:
  using Fn = std::function<platform::Result<Verdict>(std::string_view tool, bool read_only)>;
  explicit ScriptedGuard(Fn fn) : fn_(std::move(fn)) {}
  platform::Result<Verdict> Permit(const platform::Context& ctx, std::string_view tool, std::string_view,
                                   bool read_only, const audit::Transcript& transcript) override {
    EXPECT_FALSE(tools::ToolCallID(ctx).empty());
    EXPECT_FALSE(transcript.Turns().empty());
    return fn_(tool, read_only);
  }

 private:
  Fn fn_;
};

TEST(Agent, ApprovalPauseLeavesTheQuestionLast) {
  Harness h({Ok(Calls({{"c1", "write"}, {"c2", "write"}}))});
  h.Tool("write", false, [](const platform::Context&, std::string_view) { return TextResult("wrote"); });
  h.cfg.Guard = std::make_shared<ScriptedGuard>([](std::string_view, bool) -> platform::Result<Verdict> {
    // The approval request is wrapped in another error, so the agent has to search the chain for
    // it and cannot just compare the outermost error.
    return platform::Fail(platform::Wrap("guard", audit::NewApprovalRequired("May I write?")));
  });
  std::vector<std::string> deltas;
  h.cfg.OnDelta = [&](const llm::Delta& d) { deltas.push_back(d.Text); };
  auto q = NewSteeringQueue();
  auto out = h.Make()->RunSteerable(platform::Context::Background(), "p", q);
  // A pause for approval is a regular end of the turn: Approval is set and Err stays empty.
  ASSERT_FALSE(out.Err) << out.Err->message();
  ASSERT_TRUE(out.Result.Approval);
  EXPECT_EQ(out.Result.Approval->Question, "May I write?");
  EXPECT_EQ(out.Result.Text, "May I write?");
  // Both calls count, though neither tool ran: the first stopped at the guard and the second was
  // never started. Each still gets a recorded outcome, so no call is left unanswered in the log.
  EXPECT_EQ(out.Result.ToolCalls, 2);
  // The scripted answer streams nothing, so the single delta is the question, sent by the agent
  // itself.
  EXPECT_EQ(deltas, std::vector<std::string>{"May I write?"});
  EXPECT_EQ(h.Transcript(),
            (std::vector<std::string>{"user|user|p", "assistant||call:write;call:write;",
                                      "tool|tool:write|explicit user approval is required before this activity",
                                      "tool|tool:write|Not run: this turn is waiting for explicit user approval.",
                                      "assistant|approval_request|May I write?"}));
  // The question must be the log's very last event; nothing may be appended after it.
  EXPECT_EQ(h.log->Events().back().Type, "assistant/message");
  EXPECT_FALSE(q->Add("too late"));
}

TEST(Agent, SteeringDuringTheFinalAnswerAsksAgain) {
  auto q = NewSteeringQueue();
  agenttest::Reply first = Ok(Answer("first answer"));
  // The direction arrives while the first request is under way, too late to be part of it. The
  // loop must therefore look at the queue again after an answer that calls no tool. The text is
  // recorded and reported trimmed.
  first.on_request = [q] { EXPECT_TRUE(q->Add("  also add tests ")); };
  Harness h({first, Ok(Answer("second answer"))});
  std::vector<std::string> steered;
  h.cfg.OnSteer = [&](const std::string& t) { steered.push_back(t); };
  auto out = h.Make()->RunSteerable(platform::Context::Background(), "p", q);
  ASSERT_FALSE(out.Err);
  // The result holds the last answer only; the first one remains in the log.
  EXPECT_EQ(out.Result.Text, "second answer");
  EXPECT_EQ(out.Result.Steps, 2);
  EXPECT_EQ(steered, std::vector<std::string>{"also add tests"});
  EXPECT_EQ(h.Transcript(),
            (std::vector<std::string>{"user|user|p", "assistant||first answer", "user|user|also add tests|steering",
                                      "assistant||second answer"}));
  EXPECT_FALSE(q->Add("after the end"));
}

TEST(Agent, ContextRecoveryRepeatsTheStepOncePerTurn) {
  auto limit = llm::MakeError(llm::ServiceErrorFor("context_limit"));
  // Traced: step 1 fails, is recovered and repeated, and then calls the tool; step 2 fails as
  // well. The hook is called for that failure too, but though it returns true again, no further
  // try follows and the service error ends the turn.
  Harness h({Err(limit), Ok(Calls({{"c1", "echo"}})), Err(limit)});
  h.Tool("echo", false, [](const platform::Context&, std::string_view) { return TextResult("e"); });
  int recoveries = 0;
  std::vector<int> steps;
  h.cfg.OnStep = [&](int s) { steps.push_back(s); };
  h.cfg.RecoverContext = [&](const platform::Context&, const platform::Error&) -> platform::Result<bool> {
    ++recoveries;
    return true;
  };
  auto out = h.Make()->Run(platform::Context::Background(), "p");
  ASSERT_TRUE(out.Err);
  EXPECT_NE(platform::As<llm::ServiceError>(*out.Err), nullptr);
  EXPECT_EQ(recoveries, 2);
  EXPECT_EQ(steps, (std::vector<int>{1, 1, 2}));
  // Only the answer with the tool call succeeded, so one step counts although OnStep fired three
  // times.
  EXPECT_EQ(out.Result.Steps, 1);
}

TEST(Agent, HookErrorsEndTheTurnUnwrapped) {
  // A plain error, not a context limit: the recovery hook is asked here too, and its own error
  // takes the place of the request's.
  Harness h({Err(platform::Error("llm: eof"))});
  h.cfg.RecoverContext = [](const platform::Context&, const platform::Error&) -> platform::Result<bool> {
    return platform::Fail("prompt: recovering from context error: boom");
  };
  EXPECT_EQ(h.Make()->Run(platform::Context::Background(), "p").Err->message(),
            "prompt: recovering from context error: boom");

  Harness before({Ok(Answer("never"))});
  before.cfg.BeforeRequest = [](const platform::Context&, const wire::Request&) -> platform::Result<bool> {
    return platform::Fail("prompt: compacting before request: boom");
  };
  EXPECT_EQ(before.Make()->Run(platform::Context::Background(), "p").Err->message(),
            "prompt: compacting before request: boom");
  // The hook runs before anything is sent, so its failure leaves the provider untouched.
  EXPECT_TRUE(before.provider->Requests().empty());
}

TEST(Agent, BeforeRequestThatCompactsRebuildsTheRequest) {
  Harness h({Ok(Answer("ok"))});
  h.cfg.BeforeRequest = [&](const platform::Context&, const wire::Request& req) -> platform::Result<bool> {
    // Also shows that the hook is asked once for the step: a second call after the rebuild would
    // find two messages and fail here.
    EXPECT_EQ(req.Messages.size(), 1u);
    conversation::Message extra;
    extra.Role = "user";
    extra.Content.push_back(conversation::Text("injected"));
    EXPECT_TRUE(h.log->Append(conversation::kUserMessage, extra, conversation::AppendOp()).has_value());
    return true;
  };
  ASSERT_FALSE(h.Make()->Run(platform::Context::Background(), "p").Err);
  EXPECT_EQ(h.provider->Requests().at(0).Messages.size(), 2u);
}

TEST(Agent, WebSearchBudgetAndLeakWarnings) {
  llm::Usage searched;
  searched.WebSearches = 3;
  // The first answer reports 3 searches against a budget of 2. The second only writes a call as
  // text, which ends the turn like any final answer and adds a warning.
  Harness h({Ok(Calls({{"c1", "echo"}}, searched)), Ok(Answer("<tool_call>{\"name\":\"x\"}</tool_call>"))});
  h.cfg.WebSearchUses = 2;
  h.Tool("echo", true, [](const platform::Context&, std::string_view) { return TextResult("e"); });
  auto out = h.Make()->Run(platform::Context::Background(), "p");
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Result.WebSearches, 3);
  auto reqs = h.provider->Requests();
  EXPECT_EQ(reqs.at(0).WebSearchUses, 2);
  // 2 minus 3 is held at 0, so the budget never goes negative, while the result above still
  // reports all 3 searches.
  EXPECT_EQ(reqs.at(1).WebSearchUses, 0);
  EXPECT_EQ(out.Result.Warnings,
            std::vector<std::string>{
                "the model wrote out a tool call as text instead of calling a tool, so nothing was run"});
}

TEST(Agent, StreamsDeltasOnlyWithTheHook) {
  agenttest::Reply r = Ok(Answer("hello"));
  r.deltas = {llm::Delta{"hel", ""}, llm::Delta{"", "thinking"}, llm::Delta{"lo", ""}};
  Harness h({r, r});
  std::vector<std::string> texts;
  h.cfg.OnDelta = [&](const llm::Delta& d) { texts.push_back(d.Text + "/" + d.Reasoning); };
  ASSERT_FALSE(h.Make()->Run(platform::Context::Background(), "p").Err);
  EXPECT_EQ(texts, (std::vector<std::string>{"hel/", "/thinking", "lo/"}));
  EXPECT_EQ(h.provider->streamed.load(), 1);
  // The first agent has its own copy of the config, so clearing the hook takes effect through the
  // new agent made in the next line. The streamed count staying at 1 shows that this run fetched
  // its answer whole.
  h.cfg.OnDelta = nullptr;
  ASSERT_FALSE(h.Make()->Run(platform::Context::Background(), "again").Err);
  EXPECT_EQ(h.provider->streamed.load(), 1);
}

TEST(Agent, LiveSettingsReachTheNextStep) {
  Harness h({});
  std::unique_ptr<Agent> a;
  // Captures the agent pointer by reference because the agent is made further down; it is set
  // before Run calls the responder.
  h.provider->SetResponder([&](const wire::Request& req) {
    // One message means the opening request. The next one also carries the tool call and its
    // result.
    if (req.Messages.size() == 1) {
      prompt::Config changed = a->Assembly();
      changed.Model = "model-b";
      // Called in the middle of a request, on the run's own path. It would hang if the agent held
      // cfg_mu_ while sending, as a std::mutex cannot be locked twice by one thread.
      a->SetAssembly(changed);
      return Ok(Calls({{"c1", "echo"}}));
    }
    return Ok(Answer("done"));
  });
  h.cfg.Assembly.Model = "model-a";
  h.Tool("echo", true, [](const platform::Context&, std::string_view) { return TextResult("e"); });
  a = h.Make();
  ASSERT_FALSE(a->Run(platform::Context::Background(), "p").Err);
  auto reqs = h.provider->Requests();
  // The change made during the first request does not reach back into it; the second step picks it
  // up.
  EXPECT_EQ(reqs.at(0).Model, "model-a");
  EXPECT_EQ(reqs.at(1).Model, "model-b");
}

TEST(LogTranscript, ShowsTheLogOfTheMoment) {
  auto log = conversation::New();
  // Created while the log is empty. The later message shows up only because the view reads the log
  // at each call and keeps no copy from its construction.
  LogTranscript view(log);
  EXPECT_TRUE(view.Turns().empty());
  conversation::Message m;
  m.Role = "user";
  m.Source = "user";
  m.Content = {conversation::Text("a"), conversation::ToolCall("c", "read", "{}"), conversation::Text("b")};
  ASSERT_TRUE(log->Append(conversation::kUserMessage, m, conversation::AppendOp()).has_value());
  auto turns = view.Turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].Role, "user");
  EXPECT_EQ(turns[0].Source, "user");
  // Text blocks are joined without a separator and the tool call between them is left out.
  EXPECT_EQ(turns[0].Text, "ab");
}

}  // namespace
}  // namespace brevon::agent
