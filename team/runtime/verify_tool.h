// The worker's "verify" tool and the rule by which its recorded checks
// accept a run.
//
// verify runs an acceptance command through the worker's own shell tool
// (so it is confined, timed and streamed like any shell call) with "set -e"
// in front, so a failing line of a multi-line check ends it, and hands every
// outcome to `record`, which keeps it as a check of the run: the runner,
// not the worker's report, decides whether the task passed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tools/bash.h"
#include "engine/tools/tool.h"
#include "engine/tools/workspace.h"
#include "team/state.h"

namespace brevon::team {

inline constexpr std::string_view kVerifyNeedsCommand = "Verification requires a command.";

class VerificationTool : public tools::Tool {
 public:
  // Called with the command as the worker wrote it (without the prefix),
  // the shell's result and whether the call was marked final. An error
  // fails the call (and so ends the agent's run): a check that cannot be
  // kept must not look as if it was.
  using RecordFunc =
      std::function<platform::Status(const std::string& command, const tools::Result& result, bool final)>;

  VerificationTool(std::shared_ptr<const tools::Tool> shell, RecordFunc record)
      : shell_(std::move(shell)), record_(std::move(record)) {}

  tools::Definition Definition() const override;
  platform::Result<tools::Result> Execute(const platform::Context& ctx, std::string_view arguments) const override;

 private:
  std::shared_ptr<const tools::Tool> shell_;
  RecordFunc record_;
};

// Whether a run's checks, in order, accept it: from the last check that is
// both final and passed (or from the first check when there is none), the
// latest result of every distinct command passed. No checks: false.
bool verifiedChecks(const std::vector<Check>& checks);

// The shell a worker, or a diagnosis over its worktree, runs commands in:
// the worker environment, and writes confined to the worktree `root` where
// the system can confine them.
std::shared_ptr<tools::BashTool> workerShell(const tools::Workspace& ws, const std::string& root,
                                             std::chrono::milliseconds timeout);

class Store;

// What a flexible worker's verify records: the check's whole output as a
// log named after the task and run, with the run's attempt and the next
// ordinal; the check (passed unless the result is an error, final as the
// call said) then joins the run. A log that cannot be written adds nothing
// and comes back as the error. The run must be the worker's own copy.
platform::Status recordWorkerCheck(const Store& store, const std::string& task_id, int64_t attempt, Run& run,
                                   const std::string& command, const tools::Result& result, bool final);

}  // namespace brevon::team
