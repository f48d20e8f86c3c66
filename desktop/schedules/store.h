// Local scheduled tasks: their records, the store that keeps them in
// schedules.json under the process-wide schedules.lock, the next-run rule and
// the check of a task's connected-service tool selection.
//
// Threads: one Store lives for the process, owned by the schedules service.
// Its records are read and changed only inside a transaction (Begin), which
// holds the store's lock for its whole life: the routes keep one open for a
// whole request, the scheduler's tick and the end of a run open one each.
// Lock order: the store's lock, then the scheduler's (Service), then the
// chat turns' (TurnGate); never the other way round.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/text/timefmt.h"
#include "platform/thread_annotations.h"

namespace brevon::schedules {

using SysTime = platform::timefmt::SysTime;

inline constexpr std::string_view kSchedulesLockedText =
    "local schedules are already open in another Brevon AI instance";
// What a schedules.json that cannot be read fails with: its text names the
// file and what is wrong with it; the error wraps this one.
const platform::Error& ErrSchedulesUnreadable();
inline constexpr std::string_view kInterruptedRunText =
    "The app closed during this task. Review its coding history before retrying.";

// The connected-service tools of a task: connection id to tool names.
using MCPToolTable = std::map<std::string, std::vector<std::string>>;

struct LocalTask {
  std::optional<MCPToolTable> MCPTools;  // "mcp_tools", null when absent
  std::string CloudProjectID;            // "cloud_project_id"
  bool AllowFileWrites = false;          // "allow_file_writes"
  std::string ID;                        // "id"
  std::string Name;                      // "name"
  std::string Prompt;                    // "prompt"
  std::string Workspace;                 // "workspace"
  std::string Model;                     // "model"
  std::string AccountID;                 // "account_id": the creator's account key
  std::string Frequency;                 // "frequency": once, hourly, daily, weekly
  std::string Timezone;                  // "timezone": "" is UTC
  SysTime NextRun{};                     // "next_run_at"
  std::string NextRunText;               // how "next_run_at" was written, kept while it still names NextRun
  bool Enabled = false;                  // "enabled"
  int64_t Revision = 0;                  // "revision"
};

struct LocalTaskRun {
  std::string ID;                      // "id"
  std::string TaskID;                  // "task_id"
  std::string SessionID;               // "session_id"
  std::string Status;                  // "status"
  std::string Text;                    // "text"
  std::string Error;                   // "error"
  SysTime StartedAt{};                 // "started_at"
  std::optional<SysTime> CompletedAt;  // "completed_at", left out while running
};

platform::json::Ordered ToJson(const LocalTask& t);
platform::json::Ordered ToJson(const LocalTaskRun& r);
// Reading the record: unknown keys ignored, null leaves a field
// empty, a wrong JSON type or a time that is not RFC 3339 fails.
platform::Result<LocalTask> LocalTaskFromJson(const platform::json::Value& v);
platform::Result<LocalTaskRun> LocalTaskRunFromJson(const platform::json::Value& v);

// Whether a task's time zone name resolves ("" and "UTC" are UTC, "Local"
// is this computer's zone).
bool TimezoneLoads(std::string_view name);

// When the task is due next after it fired at `now`: an hour after `now` for
// "hourly"; the first slot of its daily or weekly cadence after `now`, at the
// same wall-clock time in the task's zone (UTC when the zone does not load);
// the unchanged NextRun otherwise.
SysTime NextLocal(SysTime now, const LocalTask& task);

// A task's selection, checked: connection ids and qualified tool names
// ("mcp_<connection>_<first 8 bytes of SHA-256 of the name, in hex>"), each
// sorted. The error's text is the user's.
struct MCPSelection {
  std::vector<std::string> ConnectionIDs;
  std::vector<std::string> ToolNames;
};
platform::Result<MCPSelection> LocalMCPSelection(const std::optional<MCPToolTable>& tools);

// schedules.lock in `folder`, locked exclusively without waiting; a lock held
// elsewhere is kSchedulesLockedText, any other failure names itself.
platform::Result<platform::fs::FileLock> LockSchedules(const std::string& folder);

// The tasks (creation order) and runs (newest first, at most kMaxRuns).
struct Lists {
  std::vector<LocalTask> tasks;
  std::vector<LocalTaskRun> runs;
};

inline constexpr size_t kMaxRuns = 100;

// The store. Created by Open, owned by the schedules service for the process.
class Store {
 public:
  // Creates the folder (0700), takes the lock, reads schedules.json (missing
  // is empty), repairs runs a previous process left "running" and saves the
  // repair (a failed save is kept in unsaved()), and removes temporary files
  // an interrupted save left. The lock is released on every failure; a file
  // that does not decode, or holds anything after its value, is left
  // untouched and fails with ErrSchedulesUnreadable.
  static platform::Result<std::unique_ptr<Store>> Open(const std::string& folder);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  class Tx;
  // Opens a transaction: the store's lock is held until it ends.
  Tx Begin() EXCLUDES(mu_);
  // Copies of both lists, taken under the lock.
  Lists Snapshot() const EXCLUDES(mu_);

  // Releases schedules.lock (shutdown); the records stay readable.
  void ReleaseLock() EXCLUDES(mu_);

  const std::string& path() const { return path_; }
  // Why the repair of runs a previous process left open could not be
  // written at start-up (a read-only or full store); the repaired lists
  // are in memory and the next save writes them.
  const std::optional<platform::Error>& unsaved() const { return unsaved_; }

 private:
  Store(std::string path, platform::fs::FileLock lock);
  // Replaces schedules.json atomically; on failure the old file stays whole.
  platform::Status Save() const REQUIRES(mu_);
  // Save, and once the file holds everything again, the note cleared.
  platform::Status SaveAll() REQUIRES(mu_);
  // Reads schedules.note and applies the outcome it notes to its run when
  // that is still "running"; true when it did. Clears the note.
  bool ApplyNote() REQUIRES(mu_);
  void ClearNote() const REQUIRES(mu_);

  const std::string path_;
  mutable std::mutex mu_;
  Lists lists_ GUARDED_BY(mu_);
  // Keys of the file this version does not use; written back as they were.
  platform::json::Ordered extra_ GUARDED_BY(mu_) = platform::json::Ordered::object();
  std::optional<platform::fs::FileLock> lock_ GUARDED_BY(mu_);
  // The lists hold changes the file lacks (a failed CommitKeeping).
  bool behind_ GUARDED_BY(mu_) = false;
  const std::string note_path_;             // schedules.note
  std::optional<platform::Error> unsaved_;  // set by Open only
};

// One change of the store, or one consistent read of it. Changes are made in
// memory; Commit writes them, and changes not followed by a successful Commit
// are undone when the transaction ends. Pointers it hands out stay valid
// until the next change of the same list.
class [[nodiscard]] Store::Tx {
 public:
  Tx(Tx&&) = delete;
  ~Tx();

  const std::vector<LocalTask>& tasks() const { return lists().tasks; }
  const std::vector<LocalTaskRun>& runs() const { return lists().runs; }

  // The account's task with this id, or null.
  const LocalTask* Owned(std::string_view id, std::string_view account) const;
  // Whether a run of the task is recorded as running.
  bool Running(std::string_view task_id) const;

  // The same task, to change in this transaction.
  LocalTask* Edit(std::string_view id, std::string_view account);
  // The first task in stored order that is enabled, due at `now` and the
  // account's, to change in this transaction; null when none is.
  LocalTask* EditFirstDue(SysTime now, std::string_view account);
  // The run with this id, to change in this transaction, or null.
  LocalTaskRun* EditRun(std::string_view run_id);

  void Add(LocalTask task);
  // Removes the account's task and every run of its id.
  void Remove(std::string_view id, std::string_view account);
  // Switches off every task with this id.
  void Disable(std::string_view task_id);
  // Puts the run first; the oldest beyond kMaxRuns goes.
  void AddRun(LocalTaskRun run);

  // Saves the changes. On failure they are undone when the transaction ends.
  platform::Status Commit();
  // Saves the changes and keeps them in memory even when the save fails, for
  // the next save to write.
  platform::Status CommitKeeping();
  // Writes what a failed CommitKeeping kept in memory, when there is any.
  platform::Status CatchUp();
  // After a failed CommitKeeping of a run's outcome: notes the outcome and
  // why it could not be saved in the room schedules.note keeps for it, so
  // that a start that finds the run still "running" records that instead
  // of a closing during the task. Best effort: nothing when it cannot.
  void NoteUnsaved(const LocalTaskRun& run, bool disables_task, const platform::Error& cause);

 private:
  friend class Store;
  explicit Tx(Store& s) : s_(s), lock_(s.mu_) {}
  // Called before every change: the first one keeps the lists to go back to.
  void Changing();
  // The store's lock is held from the transaction's start to its end,
  // which the lock analysis cannot see through `lock_`: Held says so before
  // a call that needs it, and lists() hands out what it guards.
  void Held() const ASSERT_CAPABILITY(s_.mu_) {}
  Lists& lists() const NO_THREAD_SAFETY_ANALYSIS { return s_.lists_; }

  Store& s_;
  std::unique_lock<std::mutex> lock_;
  std::optional<Lists> before_;  // what an uncommitted change goes back to
};

}  // namespace brevon::schedules
