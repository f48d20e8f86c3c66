#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/conversation/log.h"
#include "platform/log.h"
#include "platform/text/timefmt.h"
#include "platform/text/utf8.h"
#include "desktop/runner/review.h"
#include "desktop/runner/runner.h"
#include "desktop/runner/turn.h"
#include "desktop/runner/verify.h"
#include "team/runtime/runtime.h"
#include "team/view.h"

namespace brevon::runner {

namespace {

bool Blank(std::string_view s) { return platform::utf8::TrimSpace(s).empty(); }

// The sequence number of the last assistant message the run added; -1: none.
int64_t LastAssistantSeq(const conversation::Log& log, int64_t mark) {
  int64_t seq = -1;
  for (const auto& ev : log.Events()) {
    if (ev.Seq < mark) continue;
    if (auto m = ev.Message(); m && m->Role == conversation::kRoleAssistant) seq = ev.Seq;
  }
  return seq;
}

}  // namespace

turns::TurnResult Unsaved(const platform::Error& err) {
  turns::TurnResult result;
  result.Stopped = true;
  result.Unsaved = true;
  result.Error = SaveFailureText(err);
  return result;
}

// Reviews a usage limit paused are taken up again by this turn, whose own
// review opens as running.
void Runner::OpenReview(Turn& turn) {
  history::Project& project = *turn.project;
  if (auto reviews = project.Reviews(turn.session_name)) {
    for (const auto& r : *reviews) {
      if (r.Status != "paused") continue;
      history::Review resumed = r;
      resumed.Status = "resumed";
      resumed.Recoverable = false;
      if (auto ok = project.AppendReview(turn.session_name, resumed); !ok) {
        platform::Logf("store quota resume: {}", ok.error());
      }
    }
  }
  turn.review_id = "review-" + std::to_string(platform::timefmt::NowUnixNano());
  history::Review opening;
  opening.TurnID = turn.review_id;
  opening.AssistantSeq = -1;
  opening.Status = "running";
  opening.Verification.Status = "not_run";
  if (auto ok = project.AppendReview(turn.session_name, opening); !ok) {
    platform::Logf("store review start: {}", ok.error());
  }
  turn.mark = turn.log->Len();
}

void Runner::RunAgent(Turn& turn) {
  if (turn.team && turn.request.TeamExecute) {
    RunApprovedTeamWork(turn);
  } else {
    turn.outcome = turn.agent->RunSteerable(turn.run_ctx, turn.request.Prompt, turn.request.Steering);
  }
  KeepAnswers(turn.root, turn.request.SessionID, turn.permission_guard->RememberedAnswers());
  turn.lost = turn.saving->error();
}

// The result and the review of the run, a usage limit's pause included.
TurnEnd Runner::EndOfRun(Turn& turn) {
  const agent::RunResult& run = turn.outcome.Result;
  const std::optional<platform::Error>& err = turn.outcome.Err;
  TurnEnd end;
  end.result.Text = run.Text;
  end.result.Steps = run.Steps;
  end.result.ToolCalls = run.ToolCalls;
  end.result.CacheHit = turn.agent->Meter().SeriesHitRate();
  if (turn.team) {
    // The workers' and diagnoses' calls count too; the agent's meter sees
    // only the coordinator's.
    const llm::Usage u = turn.hooks->usage_total();
    const int64_t input = u.UncachedInputTokens + u.CacheReadTokens + u.CacheWriteTokens;
    end.result.CacheHit = input == 0 ? 0 : static_cast<double>(u.CacheReadTokens) / static_cast<double>(input);
  }
  end.result.Stopped = err.has_value();
  end.result.Warnings = run.Warnings;

  end.review = turn.hooks->Review(turn.review_id, LastAssistantSeq(*turn.log, turn.mark), err, turn.ctx, run.Steps,
                                  run.ToolCalls, run.Interrupted);
  if (turn.lost && !turn.ctx.Done()) {
    end.review.Status = "failed";
    end.review.Stopped = true;
    end.review.Error = SaveFailureText(*turn.lost);
  }
  if (err) {
    if (auto pause = QuotaPauseOf(*err, turn.request.TeamMode, turn.request.TeamExecute)) {
      end.result.Pause = pause;
      end.review.Pause = pause;
      end.review.Status = "paused";
      end.review.Recoverable = true;
    }
  }
  // Taken once: a cancel during the verification does not change how the
  // run ended.
  end.cancelled = turn.ctx.Done();
  VerifyWorkspace(turn, end);
  return end;
}

// The verification command runs after a turn that wrote files and ended
// without error or cancellation.
void Runner::VerifyWorkspace(Turn& turn, TurnEnd& end) {
  history::Review& review = end.review;
  // A flexible team verifies through its own runner checks and QA; the
  // project's command would test a folder the team has not changed yet.
  if (turn.team && turn.team->Store) {
    if (auto state = turn.team->Store->Load(); state && state->ExecutionMode == team::kModeFlexible) {
      review.Verification.Status = "not_run";
      if (turn.request.TeamExecute && !turn.outcome.Err && !end.cancelled && turn.team->Store->View() &&
          !state->Runs.empty() &&
          std::ranges::all_of(state->Runs, [](const auto& r) { return r.second.Status == team::kRunPassed; })) {
        review.Verification.Status = "passed";
      }
      return;
    }
  }
  if (turn.hooks->wrote() && !turn.outcome.Err && !end.cancelled) {
    if (Blank(Verify)) {
      review.Verification.Status = "not_configured";
    } else {
      VerifyOptions options;
      options.lock_path = VerifyLock;
      VerifyOutcome checked = runner::Verify(turn.ctx, turn.root, Verify, options);
      review.Verification.Status = checked.ok ? "passed" : "failed";
      if (!checked.ok) {
        end.result.Warnings.push_back("the workspace does not check out after this turn: " + checked.output);
      }
      review.Verification.Output = std::move(checked.output);
    }
  } else if (!turn.hooks->wrote() && Blank(Verify)) {
    review.Verification.Status = "not_configured";
  }
}

// The finished review replaces the opening one, and the user sees the
// run's error in plain words.
turns::TurnResult Runner::CloseReview(Turn& turn, TurnEnd end) {
  turns::TurnResult& result = end.result;
  history::Review& review = end.review;
  review.Warnings.insert(review.Warnings.end(), result.Warnings.begin(), result.Warnings.end());
  if (auto ok = turn.project->AppendReview(turn.session_name, review); !ok) {
    platform::Logf("store review finish: {}", ok.error());
  }
  if (turn.lost && !end.cancelled) {
    turns::TurnResult unsaved = Unsaved(*turn.lost);
    unsaved.Steps = result.Steps;
    unsaved.ToolCalls = result.ToolCalls;
    unsaved.CacheHit = result.CacheHit;
    return unsaved;
  }
  if (turn.outcome.Err && !end.cancelled) {
    platform::Logf("reridav turn {} failed: {}", turn.request.TurnID, *turn.outcome.Err);
    result.Error = PublicRunError(*turn.outcome.Err);
  }
  return std::move(result);
}

}  // namespace brevon::runner
