// Local scheduled tasks: their records, the store that keeps them in
// schedules.json under the process-wide schedules.lock, the next-run rule and
// the check of a task's connected-service tool selection.
//
// Threads: one LocalSchedules lives for the process, owned by the API server.
// `mu` guards every field marked so and every read and write of the file; the
// routes hold it for a whole request, the scheduler's tick and the end of a
// run take it. Lock order: `mu` before the server's lock (LiveTurns), never
// the other way round.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/text/timefmt.h"

namespace brevon::api {

using SysTime = platform::timefmt::SysTime;

inline constexpr std::string_view kSchedulesLockedText =
    "local schedules are already open in another Brevon AI instance";
inline constexpr std::string_view kSchedulesUnreadableText =
    "local schedule history could not be read; existing data was preserved";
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

// The store. Created by Open, owned by the server for the process.
class LocalSchedules {
 public:
  // Creates the folder (0700), takes the lock, reads schedules.json (missing
  // is empty), repairs runs a previous process left "running" and saves the
  // repair (a failed save is kept in unsaved()), and removes temporary files
  // an interrupted save left. The lock is released on every failure; a file
  // that does not decode, or holds anything after its value, is left
  // untouched and fails with kSchedulesUnreadableText.
  static platform::Result<std::unique_ptr<LocalSchedules>> Open(const std::string& folder);

  LocalSchedules(const LocalSchedules&) = delete;
  LocalSchedules& operator=(const LocalSchedules&) = delete;

  // Replaces schedules.json atomically; on failure the old file stays whole.
  // The caller holds mu.
  platform::Status Save() const;
  // Gives both lists back as they were at Snapshot; the caller holds mu.
  struct Lists {
    std::vector<LocalTask> tasks;
    std::vector<LocalTaskRun> runs;
  };
  Lists Snapshot() const { return {Tasks, Runs}; }
  void Restore(Lists lists) {
    Tasks = std::move(lists.tasks);
    Runs = std::move(lists.runs);
  }

  const std::string& path() const { return path_; }
  // Why the repair of runs a previous process left open could not be
  // written at start-up (a read-only or full store); the repaired lists
  // are in memory and the next save writes them.
  const std::optional<platform::Error>& unsaved() const { return unsaved_; }

  std::mutex mu;
  // Guarded by mu.
  bool closed = false;                         // set at shutdown; no task starts after it
  std::vector<LocalTask> Tasks;                // creation order
  std::vector<LocalTaskRun> Runs;              // newest first, at most 100
  platform::CancelFunc cancel;                 // stops the scheduler's loop
  platform::CancelFunc run_cancel;             // cancels the running task, while one runs
  std::optional<platform::fs::FileLock> lock;  // taken out and released at shutdown

  // The scheduler's loop and the running task's thread. Started under mu by
  // the server; joined by the server's StopSchedules without mu (the run
  // thread takes mu to record its outcome).
  std::jthread loop;
  std::jthread run;

 private:
  LocalSchedules(std::string path, platform::fs::FileLock lock);
  std::string path_;
  platform::json::Ordered extra_ = platform::json::Ordered::object();  // keys of the file this version does not use
  std::optional<platform::Error> unsaved_;
};

}  // namespace brevon::api
