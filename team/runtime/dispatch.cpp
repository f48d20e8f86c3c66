// The approved-plan dispatcher of a team-execute turn: ready tasks run until
// the plan is done, the batch is spent or something needs a decision, which
// goes back to the turn runner as the error.
//
// Nothing is kept between calls: every decision is read from the stored
// team state and the runtime's counters. The dispatcher takes no lock of its
// own; each wave, scoped run and save takes the store's lease itself.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/conversation/message.h"
#include "engine/model/llm/service_error.h"
#include "team/runtime/runtime.h"
#include "team/view.h"

namespace brevon::team {

namespace json = platform::json;

namespace {

// Counts tasks, not waves: two waves of three leave room for two more tasks.
constexpr int kBatchLimit = 8;
constexpr size_t kDispatchWaveMax = 3;
constexpr size_t kReviewSummaryBytes = 12000;
// Compared with the attempts stored on the run, so attempts made in earlier calls count as well.
constexpr int64_t kRecoveryAttempts = 3;

constexpr std::string_view kAllPassed =
    "All tasks passed. Review the release artifact and inspect the application before accepting delivery.";
constexpr std::string_view kBatchLimitReached = "Batch limit reached. Continue approved tasks to run the next batch.";
constexpr std::string_view kDiagnosing = "Coordinator is diagnosing the budget stop before continuing preserved work.";
constexpr std::string_view kNoReadyTasks = "no ready tasks; inspect approvals, failed attempts and dependencies";
constexpr std::string_view kQuotaExhausted = "Quota exhausted. Progress is saved; resume when allowance is available.";
constexpr std::string_view kReleaseSummary =
    "All approved implementation and independent QA tasks passed their runner checks.";
constexpr std::string_view kReleaseID = "verified-delivery";
constexpr std::string_view kDefaultSetup = "See approved specification deployment instructions.";
constexpr std::string_view kNoPublication = "No deployment or publication performed.";
constexpr std::string_view kEvidenceOnly =
    "Browser, visual, accessibility and external integration testing are only established by separately recorded "
    "evidence; passing configured checks alone does not prove them.";

std::string JoinLines(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

// Only a real boolean true makes a task serial; a missing key, null or the string "true" leaves it
// free to share a wave.
bool SerialContract(const json::Value& task) {
  if (!task.is_object()) return false;
  auto it = task.find("serial");
  return it != task.end() && it->is_boolean() && it->get<bool>();
}

// The pointer leads into the given state, so it holds only as long as that state lives unchanged.
// Null when there is no such task.
const Artifact* TaskArtifact(const State& s, const std::string& id) {
  for (const Artifact& a : s.Artifacts) {
    if (a.Kind == "task" && a.ID == id) return &a;
  }
  return nullptr;
}

const Run* RunOf(const State& s, const std::string& id) {
  auto it = s.Runs.find(id);
  return it == s.Runs.end() ? nullptr : &it->second;
}

conversation::Block DispatchCall(int number, json::Ordered args) {
  return conversation::ToolCall("dispatch-" + std::to_string(number), "team", json::Encode(args));
}

}  // namespace

// Reads the state anew on each pass and runs one task or one wave from its ready list. The loop
// ends when nothing is ready or eight tasks have run; the part after it tells a finished plan from
// a blocked one and from a spent batch. A stop for an error or a decision returns from inside the
// loop.
Runtime::Dispatched Runtime::RunApproved(const platform::Context& ctx) const {
  publishTeamState();
  // The destructor publishes on each way out, the error returns included, so none of them has to
  // do it.
  struct PublishAtEnd {
    const Runtime& rt;
    ~PublishAtEnd() { rt.publishTeamState(); }
  } publish_at_end{*this};

  Dispatched out;
  std::vector<std::string> lines;
  // For stops where finished work should still be reported. The result is moved explicitly because
  // a variable captured by reference would otherwise be copied, and it must not be used
  // afterwards.
  auto stop_with_lines = [&](platform::Error err) {
    out.summary = JoinLines(lines);
    out.err = std::move(err);
    return std::move(out);
  };
  // For stops whose error stands alone: lines gathered by earlier passes are left out of the
  // summary.
  auto stop_empty = [&](platform::Error err) {
    out.summary.clear();
    out.err = std::move(err);
    return std::move(out);
  };
  if (!Store) return stop_empty(platform::Error("the team store is not open"));

  while (out.count < kBatchLimit) {
    // Cancellation is looked at between passes here; within a task or wave it rests with the calls
    // that receive ctx.
    if (auto err = ctx.Err()) return stop_with_lines(*err);
    if (BeforeDispatch) {
      if (auto st = BeforeDispatch(); !st) return stop_with_lines(st.error());
    }
    // Loaded on each pass because the work just done changes which tasks are ready.
    auto view = Store->View();
    if (!view) return stop_empty(view.error());
    if (!view->Errors.empty()) {
      return stop_empty(
          DispatchEndingError(fmt::format("resolve readiness errors: {}", fmt::join(view->Errors, "; "))));
    }
    // Not yet a verdict: an empty list can mean that all is done or that the rest is blocked,
    // which is decided after the loop.
    if (view->Ready.empty()) break;

    // Outside flexible mode one task runs per pass, the first in the ready list, through the same
    // Execute call and JSON arguments as a tool request.
    if (view->ExecutionMode != kModeFlexible) {
      const std::string id = view->Ready.front();
      json::Ordered args = json::Ordered::object();
      args["action"] = "run";
      args["id"] = id;
      const std::string raw = json::Encode(args);
      auto run = Execute(ctx, raw);
      // Reported before the outcome is examined, so a failed call shows up too, turned into an
      // error result.
      reportTool(DispatchCall(out.count, std::move(args)), run ? *run : tools::ErrorResult(run.error().message()));
      out.count += 1;
      if (!run) return stop_empty(run.error());
      if (!run->IsError) {
        lines.push_back("Verified " + id + " with all approved checks.");
        continue;
      }
      return stop_empty(
          DispatchEndingError(fmt::format("task {} failed; dependent tasks were not run.", id), resultText(*run)));
    }

    // A serial task met beside others waits for a wave of its own.
    std::vector<std::string> wave;
    // With seven tasks already counted the room is one, so a wave cannot carry the batch past its
    // limit.
    const size_t room = static_cast<size_t>(kBatchLimit - out.count);
    for (const std::string& id : view->Ready) {
      const Artifact* a = TaskArtifact(*view, id);
      json::Value content;
      // A task without an artifact keeps null content and so counts as not serial.
      if (a != nullptr) {
        auto c = Store->Content(*a);
        if (!c) return stop_empty(c.error());
        content = std::move(*c);
      }
      const bool serial = SerialContract(content);
      // With a, b and c ready and only b serial, the wave is a and c. Once b is the first ready
      // task it is taken and the break below closes the wave at once.
      if (serial && !wave.empty()) continue;
      wave.push_back(id);
      if (serial || wave.size() >= kDispatchWaveMax || wave.size() >= room) break;
    }

    auto result = runFlexibleWave(ctx, wave);
    // Counted before the result is examined, so failed tasks use up the batch as well and repeated
    // recovery cannot go on without end.
    out.count += static_cast<int>(wave.size());
    if (!result) return stop_empty(result.error());
    json::Ordered args = json::Ordered::object();
    args["action"] = "run";
    args["ids"] = json::Ordered(wave);
    // Numbered after the count has grown: a first wave of three is reported as dispatch-3.
    reportTool(DispatchCall(out.count, std::move(args)), *result);
    if (!result->IsError) {
      for (const std::string& id : wave) lines.push_back("Verified and integrated " + id + ".");
      continue;
    }

    // The wave's result says only that something failed; what became of each task has to be read
    // from its stored run.
    auto after = Store->View();
    if (!after) return stop_empty(after.error());
    for (const std::string& id : wave) {
      const Run* r = RunOf(*after, id);
      // Looked for before recovery, since another attempt cannot help while the allowance is used
      // up. One such run stops the dispatch, with the window and reset time taken from it.
      if (r != nullptr && r->Status == kRunPaused && r->StopReason == "quota") {
        llm::ServiceError se;
        se.Code = "request_limit";
        se.Message = std::string(kQuotaExhausted);
        se.Window = r->QuotaWindow;
        se.ResetsAt = r->QuotaReset;
        se.CanRetry = false;
        return stop_with_lines(llm::MakeError(se));
      }
    }
    // Stays true only if each task that did not pass failed at its step limit with fewer than
    // three attempts. The loop runs on after a miss so that tasks which passed still get their
    // lines.
    bool recoverable = true;
    for (const std::string& id : wave) {
      const Run* r = RunOf(*after, id);
      if (r != nullptr && r->Status == kRunPassed) {
        lines.push_back("Verified and integrated " + id + ".");
        continue;
      }
      if (r == nullptr || r->Status != kRunFailed || r->StopReason != "step_limit" ||
          r->Attempts >= kRecoveryAttempts) {
        recoverable = false;
      }
    }
    // The next pass takes whatever the state then lists as ready. Once the batch is spent, even a
    // recoverable wave falls through to the stops below.
    if (recoverable && out.count < kBatchLimit) {
      lines.push_back(std::string(kDiagnosing));
      continue;
    }
    std::vector<std::string> exhausted;
    for (const std::string& id : wave) {
      const Run* r = RunOf(*after, id);
      // Tasks that ended for another reason are not listed; if none is left, the general review
      // error below applies.
      if (r == nullptr || r->StopReason != "step_limit") continue;
      exhausted.push_back(fmt::format("{} reached its {}-call attempt limit after {} attempt(s). Preserved branch: {}.",
                                      id, r->StepLimit, r->Attempts, r->Branch));
    }
    if (!exhausted.empty()) {
      return stop_with_lines(DispatchEndingError(
          fmt::format("automatic recovery stopped at its approved budget. {} Review saved worker reports and diagnoses "
                      "before retrying; dependent tasks were not run",
                      fmt::join(exhausted, " "))));
    }
    return stop_with_lines(ExecutionReviewError("A worker wave needs coordinator review. " +
                                                truncate(resultText(*result), kReviewSummaryBytes)));
  }

  auto view = Store->View();
  if (!view) return stop_empty(view.error());
  bool has_release = false;
  const Artifact* ours = nullptr;  // the release this dispatcher saved
  bool any_task = false;
  // Starts true, so a plan without tasks would count as passed; any_task guards against that.
  bool all_passed = true;
  json::Value setup;
  json::Value verification = json::Value::array();
  for (const Artifact& a : view->Artifacts) {
    if (a.Kind == "release") {
      has_release = true;
      if (a.ID == kReleaseID) ours = &a;
    }
    if (a.Kind == "spec") {
      // An unreadable spec is passed over: the setup text has a default.
      if (auto c = Store->Content(a); c && c->is_object()) {
        // With several specs the last one that has a deployment entry wins.
        if (auto d = c->find("deployment"); d != c->end() && !d->is_null()) setup = *d;
      }
    }
    if (a.Kind != "task") continue;
    any_task = true;
    const Run* r = RunOf(*view, a.ID);
    // A task that has never run counts as not passed, yet still gets an entry with zero attempts.
    if (r == nullptr || r->Status != kRunPassed) all_passed = false;
    json::Value entry = json::Value::object();
    entry["task"] = a.ID;
    entry["attempts"] = r != nullptr ? r->Attempts : 0;
    json::Value checks = json::Value::array();
    if (r != nullptr) {
      // Only command and outcome go into the release; the outputs stay with the runs.
      for (const Check& c : r->Checks) checks.push_back(json::Value{{"command", c.Command}, {"passed", c.Passed}});
    }
    entry["checks"] = std::move(checks);
    verification.push_back(std::move(entry));
  }

  if (any_task && all_passed) {
    json::Value release = json::Value::object();
    release["summary"] = std::string(kReleaseSummary);
    release["setup"] = setup.is_null() ? json::Value(std::string(kDefaultSetup)) : setup;
    release["verification"] = std::move(verification);
    release["limitations"] = json::Value::array({std::string(kNoPublication), std::string(kEvidenceOnly)});
    // Saved again after every cycle that ran tasks, so that the release is
    // never approved on an earlier cycle's verification; and whenever the
    // saved one no longer says what the runs verified (runs of another turn
    // came after it), so that an outdated release is never presented as
    // the current one.
    bool current = has_release && out.count == 0;
    // Only the release under the dispatcher's own id is compared. One saved under another id is
    // left as it is if this call ran no task.
    if (current && ours != nullptr) {
      auto content = Store->Content(*ours);
      // Compares the whole content, so a task whose attempts went from 1 to 2 is enough for a new
      // save; so is a stored release that cannot be read.
      current = content && *content == release;
    }
    if (!current) {
      if (auto saved = Store->Save("release", kReleaseID, std::move(release)); !saved) {
        return stop_empty(saved.error());
      }
    }
    lines.push_back(std::string(kAllPassed));
    out.summary = JoinLines(lines);
    return out;
  }
  // Tasks remain here. If none is ready the plan is blocked and that is an error; if some are, the
  // batch limit ended the loop, which returns normally and leaves them for the next call.
  if (view->Ready.empty()) return stop_empty(DispatchEndingError(std::string(kNoReadyTasks)));
  lines.push_back(std::string(kBatchLimitReached));
  out.summary = JoinLines(lines);
  return out;
}

}  // namespace brevon::team
