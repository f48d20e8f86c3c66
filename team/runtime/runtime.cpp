/*
 * Gives team operations their common services: errors with typed payloads, text and JSON helpers,
 * ids, per-turn budgets, reports to the hooks and shell commands. Budgets and reports share
 * progress_mu_, while the permission questions of children queue on permission_mu_, so a child
 * waiting for an answer does not hold up progress. A check enters through verify, which tests the
 * command and passes it to executeCommand, where the registry's bash tool runs it.
 */
#include "team/runtime/runtime.h"

#include <utility>

#include "engine/tools/call_context.h"
#include "platform/crypto.h"
#include "team/pack.h"
#include "team/workspace.h"

namespace brevon::team {

namespace json = platform::json;

platform::Error DirectionReviewError(std::vector<std::string> directions) {
  return platform::Error::WithPayload(std::string(kDirectionReviewText), DirectionReview{std::move(directions)});
}

platform::Error ExecutionReviewError(std::string summary) {
  // A copy is needed because the summary itself is moved into the payload within the same call
  // that takes the text.
  std::string text = summary;
  return platform::Error::WithPayload(std::move(text), ExecutionReview{std::move(summary)});
}

platform::Error DispatchEndingError(std::string text, std::string details) {
  // Only the message carries the details: text "stopped" with details "task 2" gives
  // "stopped\ntask 2", while the payload keeps "stopped".
  std::string message = details.empty() ? text : text + "\n" + details;
  return platform::Error::WithPayload(std::move(message), DispatchEnding{std::move(text)});
}

std::string truncate(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  std::string out(text.substr(0, n));
  // The marker is added on top of the n bytes, so a cut text ends up longer than n; callers with a
  // hard limit must leave room for it.
  out += kTruncationMarker;
  return out;
}

tools::Result jsonResult(const json::Value& v) { return tools::Text(json::Encode(v)); }
tools::Result jsonResult(const json::Ordered& v) { return tools::Text(json::Encode(v)); }

std::string resultText(const tools::Result& r) {
  std::string out;
  // A flag rather than a test for empty output, so that an empty first block still gets its
  // separator: "" and "a" give "\na".
  bool first = true;
  for (const auto& b : r.Content) {
    if (b.Type != "text") continue;
    if (!first) out += '\n';
    out += b.Text;
    first = false;
  }
  return out;
}

std::string textField(const json::Value& object, std::string_view key) {
  const json::Value* v = json::Find(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::vector<std::string> textsField(const json::Value& object, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = json::Find(object, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const json::Value& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::chrono::system_clock::time_point Runtime::now() const { return platform::Now(Now); }

std::string Runtime::newID(std::string_view prefix) const {
  // An injected source supplies the whole id; the prefix and dash are added only on the path
  // below.
  if (NewID) return NewID(prefix);
  auto hex = platform::crypto::RandomHex(8);
  // The random source failing leaves the clock, which is unique enough for
  // ids of one process.
  const std::string tail =
      hex ? *hex
          : std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count());
  return std::string(prefix) + "-" + tail;
}

bool Runtime::takeResearch(int n) const {
  std::scoped_lock lock(progress_mu_);
  // All of n or nothing: with 4 of 6 used, a request for 2 fits exactly, and one for 3 fails and
  // leaves the count at 4.
  if (research_used_ + n > kResearchBudget) return false;
  research_used_ += n;
  return true;
}

bool Runtime::takeWorker() const {
  std::scoped_lock lock(progress_mu_);
  if (workers_used_ + 1 > kWorkerBudget) return false;
  ++workers_used_;
  return true;
}

bool Runtime::takeRecovery() const {
  std::scoped_lock lock(progress_mu_);
  if (recovery_used_ + 1 > kRecoveryBudget) return false;
  ++recovery_used_;
  return true;
}

void Runtime::reportTool(const conversation::Block& call, const tools::Result& result) const {
  std::scoped_lock lock(progress_mu_);
  // The hook runs with progress_mu_ held, and std::mutex is not recursive, so a hook must not call
  // this runtime's take or report methods on the same thread.
  if (OnTool) OnTool(call, result);
}

void Runtime::reportWorkerTool(const conversation::Block& call, const tools::Result& result,
                               const std::string& task_id) const {
  std::scoped_lock lock(progress_mu_);
  if (OnWorkerTool) {
    OnWorkerTool(call, result, task_id);
  } else if (OnTool) {
    // The task id is dropped here, so this hook cannot tell a worker's call from any other.
    OnTool(call, result);
  }
}

void Runtime::reportUsage(const llm::Usage& usage) const {
  std::scoped_lock lock(progress_mu_);
  if (OnUsage) OnUsage(usage);
}

namespace {

// A transcript with no turns: the guard's question about a runner command
// is not part of any conversation.
class NoTurns : public audit::Transcript {
 public:
  std::vector<audit::Turn> Turns() const override { return {}; }
};

}  // namespace

tools::Result Runtime::executeCommand(const platform::Context& ctx, std::string_view command, bool trusted) const {
  // The shared pointer keeps the registry alive until the command has ended. An expired registry
  // and a missing bash tool give the same error, before the guard is asked.
  auto registry = Registry.lock();
  auto bash = registry ? registry->Get("bash") : nullptr;
  if (!bash) return tools::ErrorResult("verification runner unavailable");
  json::Ordered args = json::Ordered::object();
  args["command"] = std::string(command);
  args["timeout_ms"] = 300000;
  // Encoded once, so the guard judges exactly the text that bash is later given.
  const std::string raw = json::Encode(args);
  if (!trusted && Guard) {
    static const NoTurns kNoTurns;
    auto verdict = Guard->Permit(ctx, "bash", raw, false, kNoTurns);
    // A question that failed and a refusal both end here as error results, and the command is not
    // started.
    if (!verdict) return tools::ErrorResult(verdict.error().message());
    if (!verdict->runs()) return tools::ErrorResult("verification denied: " + verdict->refusal);
  }
  // Runner commands serve the program, not a conversation: they get the
  // worker environment, which drops every secret-looking variable, not just
  // the program's own credentials.
  auto out = bash->Execute(tools::WithCommandEnvironment(ctx, workerEnvironment()), raw);
  if (!out) return tools::ErrorResult(out.error().message());
  return *out;
}

tools::Result Runtime::verify(const platform::Context& ctx, std::string_view command) const {
  // This test has to come first: passing true below skips the guard, so nothing later would
  // question the command.
  if (!AllowedCheck(command)) return tools::ErrorResult("unsupported verification command");
  return executeCommand(ctx, command, true);
}

platform::Result<agent::Verdict> RuntimeGuard::Permit(const platform::Context& ctx, std::string_view tool,
                                                      std::string_view arguments, bool read_only,
                                                      const audit::Transcript& transcript) {
  // The mutex belongs to the runtime, so separate RuntimeGuard objects over one runtime still take
  // turns. It is held until the answer arrives.
  std::scoped_lock lock(runtime_->permission_mu_);
  if (!runtime_->Guard) return agent::Verdict::Run();
  return runtime_->Guard->Permit(ctx, tool, arguments, read_only, transcript);
}

}  // namespace brevon::team
