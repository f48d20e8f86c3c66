// The tool batch: the calls of one answer pass the guard and run, read-only
// ones side by side on the program's worker threads (at most
// ToolConcurrency at once) and every other call alone on the turn thread;
// then the outcomes are recorded in call order, so each call block is
// followed by exactly one tool message.

#include <condition_variable>
#include <mutex>

#include "engine/agent/agent.h"
#include "engine/tools/call_context.h"
#include "engine/tools/output.h"
#include "platform/pool.h"
#include "platform/text/quote.h"
#include "platform/text/utf8.h"

namespace brevon::agent {

using platform::Error;
using platform::Fail;

namespace {

constexpr const char* kNotRunIncomplete = "Not run: an earlier call in this batch did not complete.";
constexpr const char* kNotRunAwaitingApproval = "Not run: this turn is waiting for explicit user approval.";
constexpr const char* kTruncatedByBudget =
    "\n[truncated by context budget; retrieve targeted line ranges or artifact fields before relying on "
    "omitted content]";
constexpr size_t kMaxImageBytesPerResult = 6'000'000;

}  // namespace

bool Agent::ParallelSafe(const conversation::Block& call) const {
  if (cfg_.ToolConcurrency <= 1) return false;
  auto tool = cfg_.Tools->Get(call.Name);
  return tool && tool->Definition().ReadOnly;
}

platform::Result<tools::Result> Agent::ExecuteTool(const platform::Context& ctx, const conversation::Block& call) {
  platform::Context c = tools::WithToolCall(ctx, call.CallID);
  if (cfg_.OnToolStart) cfg_.OnToolStart(call);
  if (cfg_.OnToolOutput) {
    c = tools::WithOutputObserver(
        c, [this, call](std::string_view chunk, std::string_view stream) { cfg_.OnToolOutput(call, chunk, stream); });
  }
  // Pending live output reaches the hook on every way out of the call.
  struct Flush {
    const platform::Context& c;
    ~Flush() { tools::FlushOutputObserver(c); }
  } flush{c};

  if (c.Done()) return Fail(*c.Err());
  if (cfg_.Guard) {
    bool read_only = false;
    if (auto tool = cfg_.Tools->Get(call.Name)) read_only = tool->Definition().ReadOnly;
    auto verdict = cfg_.Guard->Permit(c, call.Name, call.Arguments, read_only, *transcript_);
    if (!verdict) return Fail(verdict.error());
    if (!verdict->runs()) return tools::ErrorResult(std::move(verdict->refusal));
    if (verdict->unasked) return cfg_.Tools->Execute(tools::WithUnasked(c), call.Name, call.Arguments);
  }
  return cfg_.Tools->Execute(c, call.Name, call.Arguments);
}

Agent::Outcome Agent::ExecuteOutcome(const platform::Context& ctx, const conversation::Block& call) {
  Outcome o;
  o.call = call;
  auto res = ExecuteTool(ctx, call);
  if (res) {
    o.result = std::move(*res);
    o.ran = true;
  } else if (const auto* ask = platform::As<audit::ApprovalRequired>(res.error())) {
    o.result = tools::ErrorResult(audit::kApprovalRequiredText);
    o.approval = *ask;
  } else {
    o.err = res.error();
    o.ran = true;
  }
  return o;
}

std::vector<Agent::Outcome> Agent::ExecuteBatch(const platform::Context& ctx,
                                                const std::vector<conversation::Block>& calls) {
  std::vector<Outcome> slots(calls.size());
  std::mutex mu;  // guards slots, failed, approval_pending and free_slots
  std::condition_variable changed;
  bool failed = false;
  bool approval_pending = false;
  int free_slots = cfg_.ToolConcurrency;

  auto stopped = [&] {
    std::scoped_lock lock(mu);
    return failed || approval_pending || ctx.Done();
  };
  auto not_run = [&](size_t i) {
    Outcome o;
    o.call = calls[i];
    o.result = tools::ErrorResult(kNotRunIncomplete);
    std::scoped_lock lock(mu);
    slots[i] = std::move(o);
  };

  // The parallel calls. A call may wait for long (a fetch, a search of a
  // large tree), so each gets a thread of the pool at once rather than a
  // place in its queue. Waiting for them runs any call no thread has taken
  // yet on this thread, which is where a batch of quick calls mostly ends
  // up. The waits never drop a call: one that was handed over runs and
  // keeps its outcome, as it would on a thread of its own. Declared last so
  // that it is waited for first.
  platform::TaskGroup parallel;
  auto wait_for_parallel = [&] { (void)parallel.Wait(platform::Context::Background()); };
  for (size_t i = 0; i < calls.size(); ++i) {
    if (ParallelSafe(calls[i])) {
      if (stopped()) {
        not_run(i);
        continue;
      }
      auto run = [&, i] {
        {
          std::unique_lock lock(mu);
          changed.wait(lock, [&] { return free_slots > 0; });
          --free_slots;
        }
        const uint64_t before = log_->SurfaceGeneration();
        Outcome o = ExecuteOutcome(ctx, calls[i]);
        const uint64_t after = log_->SurfaceGeneration();
        if (before != after) {
          o.result = tools::Result{};
          o.approval.reset();
          o.err = platform::Errorf(
              "agent: tool {} modified the model-visible transcript during a concurrent read ({} -> {} "
              "revisions); parallel tool execution requires read-only tools to have no side effects on the "
              "transcript",
              platform::Quote(calls[i].Name), before, after);
        }
        std::scoped_lock lock(mu);
        if (o.err) failed = true;
        slots[i] = std::move(o);
        ++free_slots;
        changed.notify_all();
      };
      // A batch of one has nothing to run beside: handing it over would
      // cost more than most read-only calls take.
      if (calls.size() == 1) {
        run();
      } else {
        parallel.RunBlocking(std::move(run));
      }
      continue;
    }
    wait_for_parallel();
    if (stopped()) {
      not_run(i);
      continue;
    }
    Outcome o = ExecuteOutcome(ctx, calls[i]);
    std::scoped_lock lock(mu);
    if (o.approval) approval_pending = true;
    // A failed call ends the turn and the results after it would never be
    // recorded, so nothing after it may run unseen.
    if (o.err) failed = true;
    slots[i] = std::move(o);
  }
  wait_for_parallel();
  return slots;
}

Agent::Verdict Agent::RecordOutcomes(const platform::Context& ctx, std::vector<Outcome>& outcomes, RunResult& r,
                                     std::optional<Error>& err) {
  for (Outcome& o : outcomes) {
    if (r.Approval) {
      // A call that ran beside the one waiting for approval keeps what it
      // really did (its side effects happened); only calls that never ran
      // get the placeholder.
      if (!o.ran) {
        o.result = tools::ErrorResult(kNotRunAwaitingApproval);
      } else if (o.err) {
        o.result = tools::ErrorResult(o.err->message());
      }
      o.err.reset();
      o.approval.reset();
    } else if (o.approval) {
      r.Approval = o.approval;
    }
    if (o.err) {
      if (ctx.Done()) r.Interrupted = true;
      err = *o.err;
      return Verdict::kFail;
    }
    if (cfg_.OnToolResult) cfg_.OnToolResult(o.call, o.result);
    ++r.ToolCalls;

    std::string text;
    bool any_text = false;
    for (const conversation::Block& b : o.result.Content) {
      if (!b.IsText()) continue;
      if (any_text) text += '\n';
      text += b.Text;
      any_text = true;
    }
    if (!any_text) text = "(no output)";
    if (cfg_.MaxToolResultBytes > 0 && text.size() > static_cast<size_t>(cfg_.MaxToolResultBytes)) {
      // Cut on a character boundary so the recorded text stays valid UTF-8.
      text.resize(platform::utf8::RuneSafePrefix(text, static_cast<size_t>(cfg_.MaxToolResultBytes)));
      text += kTruncatedByBudget;
    }

    conversation::Message m;
    m.Role = std::string(conversation::kRoleTool);
    m.Content.push_back(conversation::ToolResult(o.call.CallID, std::move(text), o.result.IsError));
    size_t image_bytes = 0;
    for (const conversation::Block& b : o.result.Content) {
      if (b.Type != "image") continue;
      if (image_bytes + b.Data().size() > kMaxImageBytesPerResult) continue;
      image_bytes += b.Data().size();
      m.Content.push_back(b);
    }
    m.Source = "tool:" + o.call.Name;
    if (auto st = log_->Append(conversation::kToolResult, std::move(m), conversation::AppendOp()); !st) {
      err = platform::Wrap("agent: recording a tool result", st.error());
      return Verdict::kFail;
    }
  }
  return r.Approval ? Verdict::kPause : Verdict::kGoOn;
}

}  // namespace brevon::agent
