/*
 * Runs one child agent per Execute call, blocks until it ends, and returns its last text with a
 * footer of figures. Parent and child share a registry and can thus reach the same tool object, so
 * the nesting level travels in the context and not in the tool. ChildActivity turns the child's
 * hooks into events and progress and has to be installed before Run. Undecodable arguments and
 * setup failures come back as errors, while an empty prompt or too deep a nesting comes back as an
 * error result that the calling model can read.
 */
#include "engine/subagent/task.h"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "engine/agent/agent.h"
#include "engine/safety/audit/approval.h"
#include "engine/conversation/log.h"
#include "engine/tools/call_context.h"
#include "platform/crypto.h"
#include "platform/json/fields.h"
#include "engine/tools/names.h"
#include "platform/thread_annotations.h"

namespace brevon::subagent {

using platform::Fail;
using platform::json::Value;

namespace {

constexpr const char* kDescription =
    "Delegate a self-contained task to a separate agent that has its own, empty context. Suited to work "
    "that needs much searching or reading whose details you will not need afterwards. Only its final "
    "answer comes back, so your context stays small. The subagent cannot ask you questions.";

// The "required" list is not relied on here: Execute refuses an empty prompt itself, and a missing
// description falls back to the label "subagent".
constexpr const char* kParameters = R"({
  "type": "object",
  "properties": {
    "description": {"type": "string", "description": "A three to five word label for the task."},
    "prompt": {"type": "string", "description": "The complete, self-contained task. The subagent cannot see this conversation, so include everything it needs."},
    "model": {"type": "string", "description": "Model for the subagent, named by the operator. Omit to use yours. Only use a name the operator has given you - you cannot list what is available, and an invented name fails."},
    "thinking": {"type": "string", "enum": ["minimal", "low", "medium", "high", "default"], "description": "Reasoning effort for the subagent. Omit to use yours."}
  },
  "required": ["description", "prompt"]
})";

constexpr const char* kPausedSummary = "Waiting for approval. Continue the parent conversation to resume safely.";
// Sent in the "agent/end" event in place of the message in run.Err, so observers see this fixed
// text whatever went wrong.
constexpr const char* kFailedError = "Brevon AI could not complete this delegated task.";

// The depth of the agent whose call reaches the tool, carried in the child's
// context so that a child's own task calls are judged one level deeper.
struct DepthKey {};

struct Args {
  std::string Description;
  std::string Prompt;
  std::string Model;
  std::string Thinking;
};

// Fails on text that does not parse, on a value that is not an object, and on a field of the wrong
// type, such as {"prompt":7}. An absent field is no failure: it stays empty, and the caller
// decides what that means.
platform::Result<Args> DecodeArgs(std::string_view raw) {
  auto parsed = platform::json::Parse(raw);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail(platform::json::ValueTypeError(*parsed, "subagent.taskArgs"));
  Args a;
  if (auto st = platform::json::ReadFields(
          *parsed, "taskArgs",
          {{"description", &a.Description}, {"prompt", &a.Prompt}, {"model", &a.Model}, {"thinking", &a.Thinking}});
      !st) {
    return Fail(st.error());
  }
  return a;
}

// Returns a reference to one of its arguments, so the result must be copied before they go away.
// The last one is returned even when it is empty.
const std::string& FirstNonEmpty(const std::string& a, const std::string& b, const std::string& c) {
  if (!a.empty()) return a;
  if (!b.empty()) return b;
  return c;
}

// A line diff as the child's result carries it: each line as {"Kind": n, "Text": "..."}.
Value DiffJson(const std::vector<diff::Line>& lines) {
  Value out = Value::array();
  for (const diff::Line& l : lines) {
    // Kind goes out as its number, so renumbering that enum changes what receivers of the event
    // read.
    out.push_back(Value{{"Kind", static_cast<int>(l.Kind)}, {"Text", l.Text}});
  }
  return out;
}

// What one child's hooks share: its identity, its observers and the start
// times of its running calls.
class ChildActivity {
 public:
  // Keeps a reference to cfg, and the installed hooks capture this object. Both must therefore
  // stay in place until the child's Run has returned.
  ChildActivity(const Config& cfg, std::string id, std::string label, std::string model)
      : cfg_(cfg), id_(std::move(id)), label_(std::move(label)), model_(std::move(model)) {}

  void Emit(std::string type, Value data) const {
    if (cfg_.OnEvent) cfg_.OnEvent(Event{id_, std::move(type), std::move(data)});
  }
  void Report(int step, std::string status) const {
    if (cfg_.OnProgress) cfg_.OnProgress(Progress{id_, label_, step, std::move(status), model_});
  }

  void Install(agent::Agent& child, int max_steps) {
    child.SetToolActivityHooks(
        [this](const conversation::Block& call) {
          {
            // The lock covers the map alone and is released before Emit, so a slow observer does
            // not hold up the child's other calls. The clock starts before the event goes out, so
            // the time spent in that observer counts towards durationMs.
            std::scoped_lock lock(mu_);
            started_[call.CallID] = std::chrono::steady_clock::now();
          }
          Emit("agent/toolStart", Value{{"callId", call.CallID}, {"tool", call.Name}, {"arguments", call.Arguments}});
        },
        [this](const conversation::Block& call, std::string_view chunk, std::string_view stream) {
          Emit("agent/toolOutput", Value{{"callId", call.CallID}, {"chunk", chunk}, {"stream", stream}});
        });
    child.SetToolResultHook([this](const conversation::Block& call, const tools::Result& result) {
      int64_t duration_ms = 0;
      {
        std::scoped_lock lock(mu_);
        // A call that never started has no entry here and reports a duration of 0. Erasing the
        // entry keeps the map down to running calls and lets a later step use the same CallID
        // again.
        if (auto it = started_.find(call.CallID); it != started_.end()) {
          duration_ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - it->second)
                  .count();
          started_.erase(it);
        }
      }
      std::string output;
      for (const conversation::Block& b : result.Content) {
        if (!b.IsText()) continue;
        // Each text block gets its own newline, the last one included: blocks "a" and "b" give
        // "a\nb\n".
        output += b.Text;
        output += '\n';
      }
      Value data{{"callId", call.CallID},
                 {"tool", call.Name},
                 {"output", output},
                 {"isError", result.IsError},
                 {"durationMs", duration_ms}};
      // The key is left out when there is no exit code, so a receiver can tell that case from an
      // exit code of 0.
      if (result.ExitCode) data["exitCode"] = *result.ExitCode;
      if (!result.DiffTarget.empty()) {
        data["target"] = result.DiffTarget;
        data["diff"] = DiffJson(result.Diff);
      }
      Emit("agent/toolResult", std::move(data));
    });
    child.SetUsageHook([this](const llm::Usage& u) {
      Emit("agent/usage", Value{{"input", u.BilledInputTokens()},
                                {"output", u.OutputTokens},
                                {"cached", u.CacheReadTokens},
                                {"cacheWrite", u.CacheWriteTokens},
                                {"reasoning", u.ReasoningTokens}});
    });
    // Without observers the child is asked without streaming.
    if (cfg_.OnStep || cfg_.OnProgress || cfg_.OnEvent) {
      child.SetHooks(
          [this](const llm::Delta& d) {
            if (!d.Text.empty()) Emit("agent/message", Value{{"text", d.Text}});
          },
          [this, max_steps](int step) {
            // OnStep gets the label only, so two children with the same label look alike to it;
            // OnProgress and OnEvent also carry the id.
            if (cfg_.OnStep) cfg_.OnStep(label_, step);
            Report(step, "running");
            Emit("agent/step", Value{{"step", step}, {"limit", max_steps}});
          });
    }
  }

 private:
  const Config& cfg_;
  const std::string id_;
  const std::string label_;
  const std::string model_;
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> started_ GUARDED_BY(mu_);
};

}  // namespace

platform::Result<std::shared_ptr<Tool>> Tool::New(Config cfg) {
  if (!cfg.Provider) return Fail("subagent: a provider is required");
  if (!cfg.Registry) return Fail("subagent: a tool registry is required");
  // Zero cannot switch delegation off, because it becomes the default here. A Depth equal to
  // MaxDepth does that, as Execute then refuses every call that carries no depth of its own.
  if (cfg.MaxSteps <= 0) cfg.MaxSteps = kDefaultMaxSteps;
  if (cfg.MaxDepth <= 0) cfg.MaxDepth = kDefaultMaxDepth;
  return std::shared_ptr<Tool>(new Tool(std::move(cfg)));
}

// cfg_ is declared before registry_, so the weak pointer is taken from the Config already moved
// in. Only then is the strong reference dropped; from here on the registry is reached through
// registry_ alone.
Tool::Tool(Config cfg) : cfg_(std::move(cfg)), registry_(cfg_.Registry) { cfg_.Registry.reset(); }

tools::Definition Tool::Definition() const {
  tools::Definition d;
  d.Name = std::string(tools::names::kTask);
  d.Description = kDescription;
  d.Parameters = kParameters;
  d.ReadOnly = true;
  return d;
}

platform::Result<tools::Result> Tool::Execute(const platform::Context& ctx, std::string_view arguments) const {
  auto args = DecodeArgs(arguments);
  if (!args) return Fail(platform::Wrap("subagent: invalid arguments", args.error()));
  if (args->Prompt.empty()) return tools::ErrorResult("task requires a prompt describing what the subagent should do");

  // A depth carried in the context wins over cfg_.Depth, which is right only for the agents the
  // tool serves directly. With Depth 0 and MaxDepth 1 the root's call runs at 0 and hands its
  // child 1; the child's own task call then finds 1 >= 1 and is refused.
  const int* carried = platform::Value<DepthKey, int>(ctx);
  const int depth = carried != nullptr ? *carried : cfg_.Depth;
  if (depth >= cfg_.MaxDepth) {
    return tools::ErrorResult(
        fmt::format("subagents cannot delegate further (depth limit {}). Do this work directly.", cfg_.MaxDepth));
  }

  auto suffix = platform::crypto::RandomBase32(26);
  if (!suffix) return Fail(platform::Wrap("subagent: making the child's id", suffix.error()));
  const std::string id = "agent-" + *suffix;
  auto [cancellable, cancel] = platform::WithCancel(ctx);
  // Cancels the child's context on every way out, including the early failures below. The same
  // function goes to OnRegister, so it may already have been called by then.
  struct CancelOnExit {
    platform::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  platform::Context child_ctx = platform::WithValue<DepthKey>(tools::WithAgent(cancellable, id), depth + 1);

  // This strong reference keeps the registry alive for the rest of the call. It fails once the
  // last outside owner has let go.
  auto registry = registry_.lock();
  if (!registry) return Fail("subagent: the tool registry is gone");
  auto log = conversation::New();

  // Works on a copy, so the model and effort chosen for this call do not reach later ones.
  prompt::Config settings = cfg_.Assembly;
  settings.Model = FirstNonEmpty(args->Model, cfg_.Model, settings.Model);
  settings.ReasoningEffort = FirstNonEmpty(args->Thinking, cfg_.Thinking, settings.ReasoningEffort);
  agent::Config ac;
  ac.InputSource = "runner";
  ac.MaxRetries = 2;
  ac.Assembly = settings;
  ac.Provider = cfg_.Provider;
  ac.Tools = registry;
  ac.Guard = cfg_.Guard;
  ac.MaxSteps = cfg_.MaxSteps;
  ac.WebSearchUses = settings.WebSearchUses;
  auto child = agent::Agent::New(log, std::move(ac));
  if (!child) return Fail(platform::Wrap("subagent: building the child agent", child.error()));

  // Registered only once the child can run: an agent that is registered
  // must go on to report its start and exactly one end, and the failures
  // above report neither.
  if (cfg_.OnRegister) cfg_.OnRegister(id, cancel);
  const std::string label = args->Description.empty() ? "subagent" : args->Description;
  ChildActivity activity(cfg_, id, label, settings.Model);
  activity.Report(0, "started");
  activity.Emit("agent/start", Value{{"role", "worker"},
                                     {"task", args->Prompt},
                                     {"label", label},
                                     {"model", settings.Model},
                                     {"mode", "inherited"},
                                     {"limit", cfg_.MaxSteps}});
  activity.Install(**child, cfg_.MaxSteps);

  // The outcome holds both a result and an optional error, so the text and step count can be used
  // even when the run failed.
  agent::RunOutcome run = (*child)->Run(child_ctx, args->Prompt);
  const agent::RunResult& r = run.Result;

  // Handled before the other endings, because a pause is neither an answer nor a failure. The
  // child's question is raised again as the error of this call, which makes it the parent's
  // approval to obtain.
  if (r.Approval) {
    activity.Emit("agent/end", Value{{"status", "paused"}, {"summary", kPausedSummary}});
    return Fail(audit::NewApprovalRequired(r.Approval->Question));
  }

  std::string summary = r.Text;
  // Text the child did produce is kept even if the run failed; the stock sentence only fills a
  // gap.
  if (summary.empty() && run.Err) {
    summary = fmt::format(
        "Brevon AI stopped this delegated task after {} step(s). Please try again or continue the parent "
        "conversation.",
        r.Steps);
  }
  // Must be read before cancel_on_exit fires, or every child would look stopped. It also outranks
  // run.Err, since a cancelled run may end with an error that is no failure of the task.
  const bool stopped = child_ctx.Done();
  const std::string status = stopped ? "stopped" : (run.Err ? "failed" : "done");
  activity.Report(r.Steps, status);
  Value end{{"status", status}, {"summary", summary}, {"step", r.Steps}};
  if (run.Err && !stopped) end["error"] = kFailedError;
  activity.Emit("agent/end", std::move(end));

  // Stopped and failed children also return ordinary text, not an error result; their status
  // travels in the events. The hit rate is a fraction, so 0.5 prints as 50%.
  return tools::Text(fmt::format("{}\n\n[subagent: {} step(s), {} tool call(s), cache hit {:.0f}%]", summary, r.Steps,
                                 r.ToolCalls, 100 * (*child)->Meter().SeriesHitRate()));
}

}  // namespace brevon::subagent
