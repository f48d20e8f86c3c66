// What one turn builds while the runner sets it up, runs it and closes its
// review. The runner's steps each read what earlier steps left here and add
// their own part; a step that fails ends the set-up with its error.
//
// Ownership: a Turn lives on Run's stack for one call and refers to the
// caller's context, request and events, which outlive it. What the agent's
// threads and the live-settings function may still reach after Run returns
// (the log, the save state, the agent, the guard) is held by shared_ptr.
// Threads: only the turn's thread touches a Turn.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/agent/agent.h"
#include "engine/agent/guard.h"
#include "engine/prompt/system.h"
#include "engine/safety/audit/reviewers.h"
#include "engine/safety/permission/guard.h"
#include "engine/context/pressure/manager.h"
#include "engine/conversation/log.h"
#include "engine/history/review.h"
#include "engine/history/store.h"
#include "engine/subagent/task.h"
#include "engine/tools/registry.h"
#include "engine/tools/workspace.h"
#include "platform/context.h"
#include "platform/error.h"
#include "desktop/turns/events.h"
#include "desktop/runner/derive.h"
#include "desktop/runner/hooks.h"
#include "desktop/runner/live.h"
#include "desktop/runner/scheduled_file_tool.h"
#include "platform/thread_annotations.h"
#include "team/runtime/runtime.h"

namespace brevon::runner {

// The first failure to write the conversation's events. Events after a lost
// one are not written either: the file would replay with a hole. Written by
// the log's observer on whichever thread appends, read by the turn's thread.
class SaveState {
 public:
  void Fail(platform::Error err);
  std::optional<platform::Error> error() const;

 private:
  mutable std::mutex mu_;
  std::optional<platform::Error> err_ GUARDED_BY(mu_);
};

struct Turn {
  Turn(const platform::Context& ctx, const turns::TurnRequest& request, turns::Events& events);
  Turn(const platform::Context& ctx, const turns::TurnRequest& request, turns::Events& events,
       std::pair<platform::Context, platform::CancelFunc> run);
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  const platform::Context& ctx;
  const turns::TurnRequest& request;
  turns::Events& events;

  // The agent runs under run_ctx so that a lost save can stop it.
  platform::Context run_ctx;
  platform::CancelFunc stop_run;

  std::optional<tools::Workspace> workspace;
  std::string root;
  // The folder an unattended task may write in; null for other turns.
  // Closed when the turn ends, even while a tool still holds it.
  std::shared_ptr<TaskFolder> task_folder;
  FolderCloser close_task_folder{task_folder};
  std::shared_ptr<tools::Registry> registry;
  std::string model;
  audit::Reviewer command_reviewer;
  audit::Reviewer file_reviewer;
  Modes modes;
  std::shared_ptr<permission::Guard> permission_guard;
  // The guard every call passes: the permission guard, or a guard wrapping
  // it.
  std::shared_ptr<agent::Guard> guard;
  std::shared_ptr<subagent::Tool> task;
  // The team runtime of a team-mode turn; null otherwise.
  std::shared_ptr<team::Runtime> team;
  prompt::Config assembly;

  std::optional<history::Project> project;
  std::shared_ptr<conversation::Log> log;
  std::string session_name;
  std::shared_ptr<SaveState> saving;

  std::shared_ptr<pressure::Manager> manager;  // null: no compaction
  std::shared_ptr<TurnHooks> hooks;
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<LiveSettings> live;

  // Set when the run's review opens.
  std::string review_id;
  int64_t mark = 0;  // the log's length before the run

  // Set by the run.
  agent::RunOutcome outcome;
  std::optional<platform::Error> lost;  // the first lost save, if any
};

// The end of a turn and the review that records it, built by the runner's
// closing steps.
struct TurnEnd {
  turns::TurnResult result;
  history::Review review;
  bool cancelled = false;  // the turn's context was done when the run ended
};

// The end of a turn whose conversation could not be saved.
turns::TurnResult Unsaved(const platform::Error& err);

}  // namespace brevon::runner
