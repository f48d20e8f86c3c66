/*
 * Runs the tool against a scripted provider and checks what comes out on three sides: the returned
 * result, the requests the provider saw, and the events and progress an observer received.
 * Responders mostly choose a reply by the number of messages in the request, which tells how far
 * that conversation has got. TaskHarness ties the provider, registry and recorder together through
 * one Config. Tool::New takes that Config by value, so a test has to change h.cfg before it calls
 * Make or Call.
 */
#include "engine/subagent/task.h"

#include <gtest/gtest.h>

#include <mutex>
#include <re2/re2.h>
#include <set>

#include "engine/agent/agent.h"
#include "engine/agent/agenttest/scripted.h"
#include "engine/safety/audit/approval.h"

namespace brevon::subagent {
namespace {

using agenttest::Answer;
using agenttest::Calls;
using agenttest::FuncTool;
using agenttest::Ok;
using agenttest::Reply;
using agenttest::ScriptedProvider;

// Collects what the tool reports, from any number of threads.
struct Recorder {
  // Guards the three containers while children run. Tests read them directly only after Execute
  // has returned, when no child is reporting any more.
  std::mutex mu;
  std::vector<Event> events;
  std::vector<Progress> progress;
  std::map<std::string, platform::CancelFunc> cancels;

  // The callbacks capture this recorder, and every copy of cfg shares that pointer, so the
  // recorder must neither move nor die before the tools made from it. OnStep stays unset.
  void Install(Config& cfg) {
    cfg.OnEvent = [this](const Event& e) {
      std::scoped_lock lock(mu);
      events.push_back(e);
    };
    cfg.OnProgress = [this](const Progress& p) {
      std::scoped_lock lock(mu);
      progress.push_back(p);
    };
    cfg.OnRegister = [this](const std::string& id, platform::CancelFunc cancel) {
      std::scoped_lock lock(mu);
      cancels[id] = std::move(cancel);
    };
  }
  // Returns copies in order of arrival, so a test can index them without holding the lock.
  std::vector<Event> Of(const std::string& type) {
    std::scoped_lock lock(mu);
    std::vector<Event> out;
    for (const Event& e : events) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }
};

// The prompt a child was started with: its first user message.
std::string ChildPrompt(const wire::Request& req) {
  for (const auto& m : req.Messages) {
    // The first user message stays the same as a conversation grows, so it identifies the
    // conversation at every step.
    if (m.Role == "user") return m.Content.at(0).Text;
  }
  return "";
}

// The registry is held twice, by this member and by cfg. Those references keep it alive for the
// tool, which itself has only a weak one.
struct TaskHarness {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<tools::Registry> registry = tools::NewRegistry();
  Config cfg;
  Recorder rec;

  TaskHarness() {
    cfg.Provider = provider;
    cfg.Registry = registry;
    cfg.Assembly.Model = "parent-model";
    cfg.Assembly.ReasoningEffort = "high";
    rec.Install(cfg);
    EXPECT_TRUE(registry
                    ->Register(std::make_shared<FuncTool>(
                        "look", true,
                        [](const platform::Context& ctx, std::string_view) -> platform::Result<tools::Result> {
                          // Answers with the agent id found in the context, so the output proves
                          // which child the call was made for.
                          return tools::Text("looked by " + tools::AgentID(ctx));
                        }))
                    .has_value());
  }
  std::shared_ptr<Tool> Make() {
    auto t = Tool::New(cfg);
    EXPECT_TRUE(t.has_value());
    return *t;
  }
  // Builds a new tool from the current cfg on each call and does not register it, so children
  // started this way have no "task" tool unless the test adds one.
  platform::Result<tools::Result> Call(const std::string& args,
                                       const platform::Context& ctx = platform::Context::Background()) {
    return Make()->Execute(ctx, args);
  }
};

std::string TextOf(const tools::Result& r) { return r.Content.at(0).Text; }

// With both missing, the provider is the one reported; the registry's message appears only once a
// provider is set.
TEST(TaskTool, NewChecksProviderThenRegistry) {
  Config none;
  EXPECT_EQ(Tool::New(none).error().message(), "subagent: a provider is required");
  none.Provider = std::make_shared<ScriptedProvider>();
  EXPECT_EQ(Tool::New(none).error().message(), "subagent: a tool registry is required");
}

TEST(TaskTool, DefinitionIsReadOnlyWithTheFixedSchema) {
  TaskHarness h;
  tools::Definition d = h.Make()->Definition();
  EXPECT_EQ(d.Name, "task");
  EXPECT_TRUE(d.ReadOnly);
  EXPECT_FALSE(d.DeferLoad);
  auto schema = platform::json::Parse(d.Parameters);
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ((*schema)["required"], (platform::json::Value{"description", "prompt"}));
  // The wording is compared in full, so an edit to this text in the schema has to be made here as
  // well.
  EXPECT_EQ((*schema)["properties"]["prompt"]["description"],
            "The complete, self-contained task. The subagent cannot see this conversation, so include everything "
            "it needs.");
  EXPECT_EQ((*schema)["properties"]["thinking"]["enum"].size(), 5u);
  // It registers, so its schema is a valid parameter object.
  EXPECT_TRUE(tools::NewRegistry()->Register(h.Make()).has_value());
}

TEST(TaskTool, FooterCarriesStepsCallsAndCacheHit) {
  TaskHarness h;
  h.provider->SetResponder([](const wire::Request& req) -> Reply {
    // The counts follow from one message per reply and one per tool result: the prompt alone is 1,
    // then a reply and two results make 4, and the next round makes 7, which falls to the default
    // answer.
    switch (req.Messages.size()) {
      case 1: return Ok(Calls({{"c1", "look"}, {"c2", "look"}}, llm::Usage{1000, 0, 0, 10, 0, 0}));
      case 4: return Ok(Calls({{"c3", "look"}, {"c4", "look"}}, llm::Usage{50, 50, 0, 10, 0, 0}));
      default: return Ok(Answer("All four files agree.", llm::Usage{50, 50, 0, 10, 0, 0}));
    }
  });
  auto res = h.Call(R"({"description":"Check files","prompt":"Compare the files.","thinking":"default"})");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_FALSE(res->IsError);
  // The two later requests each have 100 input tokens, 50 of them cached, which gives 50%. The
  // first request's 1000 tokens are not part of that rate; counted in, they would bring it down to
  // 100 of 1200, about 8%.
  EXPECT_EQ(TextOf(*res), "All four files agree.\n\n[subagent: 3 step(s), 4 tool call(s), cache hit 50%]");

  auto reqs = h.provider->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Model, "parent-model");
  // "default" is a value like any other to the tool: it is not empty, so it replaces the
  // assembly's "high" and is passed on as it stands.
  EXPECT_EQ(reqs[0].ReasoningEffort, "default");
  EXPECT_EQ(reqs[0].Messages.at(0).Source, "runner");

  auto start = h.rec.Of("agent/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(start[0].AgentID, "agent-[A-Z2-7]{26}")) << start[0].AgentID;
  // Encoding puts the keys in alphabetical order, so the comparison does not depend on the order
  // in which the tool adds them. The limit of 40 is the default for an unset MaxSteps.
  EXPECT_EQ(
      platform::json::Encode(start[0].Data),
      R"({"label":"Check files","limit":40,"mode":"inherited","model":"parent-model","role":"worker","task":"Compare the files."})");
  auto results = h.rec.Of("agent/toolResult");
  ASSERT_EQ(results.size(), 4u);
  // The newline at the end is the one added after each text block of a result.
  EXPECT_EQ(results[0].Data["output"], "looked by " + start[0].AgentID + "\n");
  EXPECT_EQ(results[0].Data["isError"], false);
  EXPECT_FALSE(results[0].Data.contains("exitCode"));
  EXPECT_EQ(h.rec.Of("agent/toolStart").size(), 4u);
  EXPECT_EQ(h.rec.Of("agent/step").size(), 3u);
  EXPECT_EQ(h.rec.Of("agent/usage").size(), 3u);
  // Input is the billed total, 50 plus 50, and not just the uncached part.
  EXPECT_EQ(h.rec.Of("agent/usage")[1].Data["input"], 100);
  auto end = h.rec.Of("agent/end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(platform::json::Encode(end[0].Data), R"({"status":"done","step":3,"summary":"All four files agree."})");
  std::vector<std::string> statuses;
  for (const Progress& p : h.rec.progress) statuses.push_back(p.Status + std::to_string(p.Step));
  // "started" carries step 0 because it is sent before the run; "done" repeats the number of the
  // last step.
  EXPECT_EQ(statuses, (std::vector<std::string>{"started0", "running1", "running2", "running3", "done3"}));
  EXPECT_EQ(h.rec.progress.back().Description, "Check files");
}

TEST(TaskTool, ArgumentChecks) {
  struct Case {
    const char* name;
    const char* args;
    const char* want_error;   // error of Execute
    const char* want_result;  // error result text
  };
  const Case cases[] = {
      {"not JSON", "{", "subagent: invalid arguments: ", nullptr},
      {"not an object", "[1]", "subagent: invalid arguments: json: cannot unmarshal array", nullptr},
      {"field of the wrong type", R"({"prompt":7})", "subagent: invalid arguments: json: cannot unmarshal number",
       nullptr},
      {"empty prompt", R"({"description":"x","prompt":""})", nullptr,
       "task requires a prompt describing what the subagent should do"},
      {"missing prompt", R"({"description":"x"})", nullptr,
       "task requires a prompt describing what the subagent should do"},
  };
  for (const Case& c : cases) {
    // A new harness for each case, so the checks for no requests and no events speak for that case
    // alone.
    TaskHarness h;
    auto res = h.Call(c.args);
    if (c.want_error != nullptr) {
      ASSERT_FALSE(res.has_value()) << c.name;
      // Only the start is compared, because the JSON parser's own wording follows it. The error
      // results below are the tool's own text and are compared whole.
      EXPECT_TRUE(res.error().message().starts_with(c.want_error)) << c.name << ": " << res.error().message();
    } else {
      ASSERT_TRUE(res.has_value()) << c.name;
      EXPECT_TRUE(res->IsError) << c.name;
      EXPECT_EQ(TextOf(*res), c.want_result) << c.name;
    }
    // Every refusal must come before the child exists: nothing asked of the provider, nothing
    // reported.
    EXPECT_TRUE(h.provider->Requests().empty()) << c.name;
    EXPECT_TRUE(h.rec.events.empty()) << c.name;
  }
}

TEST(TaskTool, ChildCannotDelegateFurther) {
  TaskHarness h;
  h.cfg.Model = "sub-model";
  auto tool = h.Make();
  // The child gets this same registry and so finds the very tool that started it. Only the depth
  // in its context makes the second call fail.
  ASSERT_TRUE(h.registry->Register(tool).has_value());
  h.provider->SetResponder([](const wire::Request& req) -> Reply {
    if (req.Messages.size() == 1) return Ok(Calls({{"t1", "task", R"({"prompt":"go deeper"})"}}));
    // Repeats the last message, which is the result of the refused call, so the final text shows
    // what the child was told.
    return Ok(Answer("I did it myself: " + req.Messages.back().Content.at(0).Text));
  });
  auto res = tool->Execute(platform::Context::Background(), R"({"prompt":"delegate this"})");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(TextOf(*res),
            "I did it myself: subagents cannot delegate further (depth limit 1). Do this work directly.\n\n"
            "[subagent: 2 step(s), 1 tool call(s), cache hit 0%]");
  EXPECT_EQ(h.rec.Of("agent/start").size(), 1u);  // no grandchild
  EXPECT_EQ(h.rec.Of("agent/start")[0].Data["label"], "subagent");
  // The tool's own Model goes before the assembly's "parent-model" when the call names none.
  EXPECT_EQ(h.provider->Requests()[0].Model, "sub-model");
}

TEST(TaskTool, AChildThatCannotBeBuiltIsNeitherRegisteredNorReported) {
  TaskHarness h;
  auto tool = h.Make();
  // Both strong references have to go before the tool's weak one expires; dropping just one would
  // leave the registry alive and the child would run.
  h.cfg.Registry.reset();
  h.registry.reset();  // the turn that owned the registry has ended
  auto res = tool->Execute(platform::Context::Background(), R"({"prompt":"late job"})");
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "subagent: the tool registry is gone");
  EXPECT_TRUE(h.rec.cancels.empty());
  EXPECT_TRUE(h.rec.events.empty());
}

TEST(TaskTool, StoppedChildReportsStoppedWithoutError) {
  TaskHarness h;
  h.provider->SetResponder([&](const wire::Request&) -> Reply {
    Reply r = Ok(Answer("never seen"));
    // Cancels while the first request is under way, through the function that OnRegister handed
    // out. The mutex is held meanwhile, so cancel must not report to the recorder on this thread.
    r.on_request = [&] {
      std::scoped_lock lock(h.rec.mu);
      for (auto& [id, cancel] : h.rec.cancels) cancel();
    };
    return r;
  });
  auto res = h.Call(R"({"prompt":"long job"})");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_FALSE(res->IsError);
  // The scripted "never seen" is dropped and no step is counted, so the summary is the stock
  // sentence with 0 steps.
  EXPECT_EQ(TextOf(*res),
            "Brevon AI stopped this delegated task after 0 step(s). Please try again or continue the parent "
            "conversation.\n\n[subagent: 0 step(s), 0 tool call(s), cache hit 0%]");
  auto end = h.rec.Of("agent/end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].Data["status"], "stopped");
  // The stock sentence above shows that the run did end with an error; the key is still left out
  // because a stop is not a failure.
  EXPECT_FALSE(end[0].Data.contains("error"));
  EXPECT_EQ(h.rec.progress.back().Status, "stopped");
}

TEST(TaskTool, StepLimitFails) {
  TaskHarness h;
  h.cfg.MaxSteps = 2;
  // Asks for another call every time, so only the limit can end the run: two steps with one call
  // each. Both calls use the id "c", which works because the first is finished before the second
  // starts.
  h.provider->SetResponder([](const wire::Request&) -> Reply { return Ok(Calls({{"c", "look"}})); });
  auto res = h.Call(R"({"prompt":"loop"})");
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(TextOf(*res),
            "Brevon AI stopped this delegated task after 2 step(s). Please try again or continue the parent "
            "conversation.\n\n[subagent: 2 step(s), 2 tool call(s), cache hit 0%]");
  auto end = h.rec.Of("agent/end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(
      platform::json::Encode(end[0].Data),
      R"({"error":"Brevon AI could not complete this delegated task.","status":"failed","step":2,"summary":"Brevon AI stopped this delegated task after 2 step(s). Please try again or continue the parent conversation."})");
}

// Raises the approval as an error rather than a verdict, for whatever call it is asked about.
class AskingGuard : public agent::Guard {
 public:
  platform::Result<agent::Verdict> Permit(const platform::Context&, std::string_view, std::string_view, bool,
                                          const audit::Transcript&) override {
    return platform::Fail(audit::NewApprovalRequired("May the child look?"));
  }
};

TEST(TaskTool, ChildApprovalBecomesTheParents) {
  TaskHarness h;
  h.cfg.Guard = std::make_shared<AskingGuard>();
  ASSERT_TRUE(h.registry
                  ->Register(std::make_shared<FuncTool>("poke", false,
                                                        [](const platform::Context&, std::string_view) {
                                                          return platform::Result<tools::Result>(tools::Text("poked"));
                                                        }))
                  .has_value());
  // Two calls in one reply, so that the question raised for the first leaves a second one that
  // never starts.
  h.provider->SetResponder([](const wire::Request&) -> Reply { return Ok(Calls({{"c1", "poke"}, {"c2", "poke"}})); });
  auto res = h.Call(R"({"prompt":"look around"})");
  ASSERT_FALSE(res.has_value());
  // The parent finds the question by the type of the error, so a plain message with the same words
  // would not do.
  const auto* ask = platform::As<audit::ApprovalRequired>(res.error());
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->Question, "May the child look?");
  auto end = h.rec.Of("agent/end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(
      platform::json::Encode(end[0].Data),
      R"({"status":"paused","summary":"Waiting for approval. Continue the parent conversation to resume safely."})");
  // The second call never started (not-run placeholder): duration 0.
  auto results = h.rec.Of("agent/toolResult");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].Data["callId"], "c2");
  // With no start time recorded for "c2" there is nothing to measure, yet its result is still
  // reported, which is why there are two results and one start.
  EXPECT_EQ(results[1].Data["durationMs"], 0);
  EXPECT_EQ(h.rec.Of("agent/toolStart").size(), 1u);
}

TEST(TaskTool, WithoutObserversTheChildIsNotStreamed) {
  TaskHarness h;
  h.cfg.OnEvent = nullptr;
  // The harness never sets OnStep, so clearing these two leaves no observer at all.
  h.cfg.OnProgress = nullptr;
  h.provider->SetResponder([](const wire::Request&) -> Reply { return Ok(Answer("quiet")); });
  ASSERT_TRUE(h.Call(R"({"prompt":"p"})").has_value());
  EXPECT_EQ(h.provider->streamed.load(), 0);
  h.cfg.OnEvent = [](const Event&) {};
  ASSERT_TRUE(h.Call(R"({"prompt":"p"})").has_value());
  // The counter belongs to the provider shared by both calls, so 1 means that only the second was
  // streamed. One observer is enough for that.
  EXPECT_EQ(h.provider->streamed.load(), 1);
}

// Several children at once: each has its own id, log and activity, and ends
// exactly once. Run under ThreadSanitizer as well.
TEST(TaskToolConcurrency, ParallelChildrenFromOneParentAnswer) {
  TaskHarness h;
  auto tool = h.Make();
  ASSERT_TRUE(h.registry->Register(tool).has_value());
  constexpr int kChildren = 5;
  h.provider->SetResponder([](const wire::Request& req) -> Reply {
    const std::string prompt = ChildPrompt(req);
    // One provider serves the parent and all children, so the first user message has to tell them
    // apart.
    if (prompt == "parent") {
      if (req.Messages.size() == 1) {
        std::vector<agenttest::CallSpec> calls;
        for (int i = 0; i < kChildren; ++i) {
          // For i = 2 the pieces join to {"description":"child 2","prompt":"job 2"}.
          calls.push_back(
              {"t" + std::to_string(i), "task",
               R"({"description":"child )" + std::to_string(i) + R"(","prompt":"job )" + std::to_string(i) + R"("})"});
        }
        return Ok(Calls(calls));
      }
      return Ok(Answer("parent done"));
    }
    if (req.Messages.size() == 1) return Ok(Calls({{"a", "look"}, {"b", "look"}, {"c", "look"}}));
    Reply r = Ok(Answer("finished " + prompt));
    // Two pieces with text make two "agent/message" events for each child, which is what the count
    // of 2 * kChildren below rests on.
    r.deltas = {llm::Delta{"finished ", ""}, llm::Delta{prompt, ""}};
    return r;
  });
  auto log = conversation::New();
  agent::Config ac;
  ac.Provider = h.provider;
  ac.Tools = h.registry;
  // The parent is built without the recorder's callbacks, so the events counted below come from
  // the children alone.
  auto parent = agent::Agent::New(log, ac);
  ASSERT_TRUE(parent.has_value());
  auto out = (*parent)->Run(platform::Context::Background(), "parent");
  ASSERT_FALSE(out.Err) << out.Err->message();
  EXPECT_EQ(out.Result.Text, "parent done");
  // Counts the parent's own five calls; the fifteen made inside the children are not added.
  EXPECT_EQ(out.Result.ToolCalls, kChildren);

  std::map<std::string, int> ends;
  for (const Event& e : h.rec.Of("agent/end")) ends[e.AgentID]++;
  // Five distinct ids show that no two children shared one, and the loop after it that each ended
  // once.
  EXPECT_EQ(ends.size(), static_cast<size_t>(kChildren));
  for (const auto& [id, n] : ends) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(h.rec.Of("agent/toolResult").size(), static_cast<size_t>(3 * kChildren));
  EXPECT_EQ(h.rec.Of("agent/message").size(), static_cast<size_t>(2 * kChildren));
  // Each child's tools saw its own id.
  for (const Event& e : h.rec.Of("agent/toolResult")) {
    EXPECT_EQ(e.Data["output"], "looked by " + e.AgentID + "\n");
  }
  int i = 0;
  for (const conversation::Message& m : log->DeriveMessages()) {
    if (m.Role != "tool") continue;
    // The children may finish in any order, but the parent's log must hold their answers in the
    // order of its calls, so the i-th tool message belongs to job i.
    EXPECT_EQ(m.Content.at(0).Text,
              "finished job " + std::to_string(i) + "\n\n[subagent: 2 step(s), 3 tool call(s), cache hit 0%]");
    ++i;
  }
  // Without this the loop would also pass on a log that has no tool messages.
  EXPECT_EQ(i, kChildren);
}

}  // namespace
}  // namespace brevon::subagent
