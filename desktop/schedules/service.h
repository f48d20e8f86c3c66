// The local schedules service: the task store, the scheduler that runs due
// tasks unattended as turns of the runner, and what the routes ask of both.
//
// Lifetime: opened once at start-up (Open), started when the window is up
// (StartSchedules) and stopped at shutdown (StopSchedules); the owner of the
// chat turns stops it before they go.
//
// Threads: the scheduler's loop, at most one run thread at a time, the
// request threads of the routes and the caller of StopSchedules. Lock order:
// the store's lock (a Store::Tx), then the scheduler's `mu_`, then the chat
// turns' lock (inside TurnGate); nothing takes them the other way round. The
// runner is called with no lock held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/cloud/cloud.h"
#include "desktop/schedules/store.h"
#include "desktop/turns/events.h"
#include "engine/history/store.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/thread_annotations.h"

namespace brevon::schedules {

// What the scheduler needs of the chat turns: none may start while a task
// runs, and no task starts while one is live.
class TurnGate {
 public:
  virtual ~TurnGate() = default;
  // Under the chat turns' own lock: when no chat turn is live and no task
  // runs, calls `start` and marks a task running when it returns true.
  // Whether it did. `start` runs with the scheduler's locks held (they come
  // first in the lock order) and takes no lock of its own.
  virtual bool StartLocalIfIdle(const std::function<bool()>& start) = 0;
  // Set and cleared around a run; the scheduler only clears it.
  virtual void SetLocalRunning(bool running) = 0;
};

// How the scheduler keeps time: the tick, the limit of one run and the
// clock. Tests shorten them; start-up keeps the defaults.
struct ScheduleTiming {
  std::chrono::steady_clock::duration tick = std::chrono::seconds(15);
  std::chrono::steady_clock::duration run_limit = std::chrono::minutes(30);
  std::function<SysTime()> now = [] { return std::chrono::system_clock::now(); };
};

// The folders of the user's projects; asked only when a task's folder is not
// below the home folder.
using ProjectFolders = std::function<std::vector<std::string>()>;
// The folders of the conversation store's projects, read at each call.
ProjectFolders ProjectFoldersOf(std::shared_ptr<const history::Store> store);

// Everything the service takes from the rest of the program.
struct Needs {
  std::shared_ptr<turns::Runner> runner;  // runs the tasks, lists the models
  TurnGate* turns = nullptr;              // must outlive the scheduler's runs
  // The active account's key (profile id, "|", account id), empty when
  // signed out; called before any lock is taken, from any thread.
  std::function<std::string()> current_account;
  // The user's home folder, below which tasks may run; empty: $HOME.
  std::string home;
  // The project folders, in which tasks may run too; may be unset.
  ProjectFolders project_folders;
  // The program's own folders (its store, its settings and sign-in), in
  // which no task runs, nor in a folder holding one.
  std::vector<std::string> private_folders;
  // Offers the connections' tools for scheduled use; may be null, and a
  // task that selects connection tools is then refused.
  std::shared_ptr<cloud::CloudToolClient> cloud;
  ScheduleTiming timing;
};

// The refusals of a folder that holds what a task must never change.
inline constexpr std::string_view kProgramFolderText =
    "choose a folder that neither is nor holds this program's own folder, where its settings and sign-in are kept";
inline constexpr std::string_view kHiddenHomeFolderText =
    "choose a folder that is not a hidden folder of your home folder (such as ~/.ssh or ~/.config), where settings, "
    "keys and programs started at log-in are kept";

// Why a task may not run in `folder` (an error text), or nothing: it must be
// a folder below `home` (resolved; empty: $HOME) or in one of the project
// folders, never the root, the home folder itself, a folder of the home's
// whose name begins with a dot (settings, keys, programs started at log-in)
// or below one, a system folder, nor one of `private_folders` or a folder
// holding one.
std::optional<std::string_view> UnfitTaskFolder(const std::string& folder, std::string home,
                                                const ProjectFolders& projects,
                                                const std::vector<std::string>& private_folders = {});

class Service {
 public:
  // Opens the store in `folder` (see Store::Open; a second instance fails
  // with kSchedulesLockedText).
  static platform::Result<std::shared_ptr<Service>> Open(const std::string& folder, Needs needs);
  // Stops the scheduler: its threads use the service.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the scheduler's loop as a child of `ctx`: the first tick comes
  // one tick after the start. Call once; nothing after StopSchedules.
  void StartSchedules(const platform::Context& ctx) EXCLUDES(mu_);
  // Shutdown: stops the loop, cancels a running task, waits until it has
  // recorded its outcome, then releases schedules.lock. No task starts
  // afterwards; a second call does nothing more.
  void StopSchedules() EXCLUDES(mu_);
  // One tick at `now`: starts the first due task of the current account
  // unless a chat turn is live or a task runs. The loop calls it; tests call
  // it with a time of their own.
  void DispatchLocal(const platform::Context& ctx, SysTime now) EXCLUDES(mu_);

  Store& store() { return *store_; }
  SysTime Now() const { return needs_.timing.now(); }
  // Cancels the running task's run; false when none runs. The caller holds
  // a transaction of the store.
  bool CancelRun() EXCLUDES(mu_);
  // The parts of a created or edited task that the body decides, checked
  // (and the folder resolved when it may be written): nothing, or the
  // refusal's status and text.
  struct Refusal {
    int status;
    std::string text;
  };
  std::optional<Refusal> CheckTask(const platform::Context& ctx, LocalTask& task, const std::string& key) const;

 private:
  Service(std::unique_ptr<Store> store, Needs needs) : needs_(std::move(needs)), store_(std::move(store)) {}
  // One run, on the run thread.
  void RunLocal(const platform::Context& ctx, const platform::CancelFunc& cancel, const LocalTask& task,
                const LocalTaskRun& run) EXCLUDES(mu_);

  const Needs needs_;
  std::unique_ptr<Store> store_;
  std::mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;              // set at shutdown; no task starts after it
  platform::CancelFunc cancel_ GUARDED_BY(mu_);      // stops the loop
  platform::CancelFunc run_cancel_ GUARDED_BY(mu_);  // cancels the running task, while one runs
  // Started under mu_; joined by StopSchedules without it (the run thread
  // needs the locks to record its outcome). Declared last: they go first.
  std::jthread loop_;
  std::jthread run_;
};

}  // namespace brevon::schedules
