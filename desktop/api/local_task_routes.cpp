// "/api/local-tasks": list, create, edit, switch, delete and cancel local
// scheduled tasks. The store's lock is held for the whole request, the model
// list and the cloud workspace's answer included, so a tick never sees half
// a change.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/crypto.h"
#include "platform/json/fields.h"
#include "platform/fs/path.h"
#include "desktop/routes/checks.h"
#include "desktop/routes/reply.h"
#include "desktop/api/server.h"

namespace brevon::api {

namespace json = platform::json;

namespace {

// A create or edit body of exactly 32,000 bytes still passes.
constexpr size_t kMaxTaskBody = 32000;
constexpr size_t kMaxTasks = 100;
constexpr std::string_view kInvalidTaskText = "choose a local folder, model, valid frequency and future start time";

bool IsDirectory(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as one; a path that cannot be
  // examined does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ValidTask(const LocalTask& t, SysTime now) {
  // Lengths are in bytes, not characters: 60 two-byte letters fill a name's 120.
  auto within = [](const std::string& s, size_t max) { return !s.empty() && s.size() <= max; };
  static const std::string_view kFrequencies[] = {"once", "hourly", "daily", "weekly"};
  // The tests stop at the first failure, so the path is known to be absolute before the disk is
  // asked. A relative one would be looked up from the process's working directory. A start time
  // equal to `now` is refused.
  return within(t.Name, 120) && within(t.Prompt, 16000) && within(t.Model, 80) && t.Workspace.starts_with("/") &&
         IsDirectory(t.Workspace) && TimezoneLoads(t.Timezone) &&
         std::find(std::begin(kFrequencies), std::end(kFrequencies), t.Frequency) != std::end(kFrequencies) &&
         t.NextRun > now;
}

// The names of the cloud workspace's {"data": [{"name": text}, ...]}; none
// when the reply has another shape.
std::optional<std::vector<std::string>> ToolNamesOf(const std::string& reply) {
  auto v = json::ParseFirst(reply);
  if (!v || !(v->is_object() || v->is_null())) return std::nullopt;
  std::vector<std::string> names;
  const json::Value* data = json::Find(*v, "data");
  // A reply without "data" is an empty list, not a bad shape; a selected tool name is then refused
  // as unavailable.
  if (!data || data->is_null()) return names;
  if (!data->is_array()) return std::nullopt;
  for (const json::Value& entry : *data) {
    std::string name;
    if (!entry.is_null() && !entry.is_object()) return std::nullopt;
    if (!entry.is_null() && !json::ReadFields(entry, "", {{"name", &name}})) return std::nullopt;
    names.push_back(std::move(name));
  }
  return names;
}

// Compares whole path components, not text prefixes: from "/data/app", "/data/app/x" is "x" and
// counts, while "/data/app2" is "../app2" and does not. `or_equal` decides for the folder itself.
bool Below(const std::string& dir, const std::string& path, bool or_equal) {
  if (dir.empty()) return false;
  if (path == dir) return or_equal;
  auto rel = platform::path::Rel(dir, path);
  return rel && platform::path::IsLocalRel(*rel) && *rel != ".";
}

// Folders of the system, which no unattended task works in.
bool SystemFolder(const std::string& path) {
  static const std::string_view kSystem[] = {"/bin",  "/boot", "/dev",  "/etc", "/lib", "/lib32", "/lib64", "/libx32",
                                             "/proc", "/run",  "/sbin", "/srv", "/sys", "/usr",   "/var"};
  // The root is tested by equality alone, since every absolute path lies below it.
  return path == "/" || std::any_of(std::begin(kSystem), std::end(kSystem),
                                    [&](std::string_view s) { return Below(std::string(s), path, true); });
}

}  // namespace

// Gives the error text for an unfit folder, or nothing when it fits. System folders and the home
// folder itself are refused before projects are looked at, so a project registered there does not
// make them acceptable.
std::optional<std::string_view> Server::UnfitTaskFolder(const std::string& folder) const {
  constexpr std::string_view kUnfit = "choose a folder inside your home folder or a project folder";
  // Without the cast, UTF-8 bytes could be negative and count as control characters.
  if (std::any_of(folder.begin(), folder.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return kInvalidTaskText;
  }
  // Links are resolved first, so a link in the home folder that points to "/etc" is judged as
  // "/etc".
  auto resolved = platform::path::EvalSymlinks(folder);
  if (!resolved) return kInvalidTaskText;
  std::string home = home_;
  if (home.empty()) {
    const char* env = std::getenv("HOME");
    home = env == nullptr ? "" : env;
  }
  if (!home.empty()) {
    // The home folder is resolved as well, because it is compared with a resolved path; if that
    // fails it is used as it stands.
    if (auto h = platform::path::EvalSymlinks(home)) home = *h;
  }
  if (SystemFolder(*resolved) || *resolved == home) return kUnfit;
  if (Below(home, *resolved, false)) return std::nullopt;
  if (store_) {
    // A failed project listing counts as no projects, which leaves the folder refused.
    if (auto projects = store_->Projects()) {
      for (const auto& p : *projects) {
        if (Below(platform::path::Clean(p.Workspace), *resolved, true)) return std::nullopt;
      }
    }
  }
  return kUnfit;
}

// On failure this has already written the reply, so the caller just returns. It may change the
// task's folder and cloud project, so it must run before the task is stored.
bool Server::CheckLocalTask(ResponseWriter& w, Request& r, LocalTask& task, const std::string& key) {
  if (!ValidTask(task, timing_.now())) {
    routes::WriteError(w, 422, kInvalidTaskText);
    return false;
  }
  if (auto unfit = UnfitTaskFolder(task.Workspace)) {
    routes::WriteError(w, 422, *unfit);
    return false;
  }
  if (task.AllowFileWrites) {
    // The task's writes are confined to the folder as it resolves now.
    auto resolved = platform::path::EvalSymlinks(task.Workspace);
    if (!resolved) {
      routes::WriteError(w, 422, "choose an accessible local folder before allowing file writes");
      return false;
    }
    task.Workspace = *resolved;
  }
  auto selection = LocalMCPSelection(task.MCPTools);
  if (!selection) {
    routes::WriteError(w, 422, selection.error().message());
    return false;
  }
  if (!selection->ConnectionIDs.empty()) {
    auto reply = WorkspaceTools(r.ctx, task.CloudProjectID, key, selection->ConnectionIDs, true, selection->ToolNames);
    // A failed request and a reply of the wrong shape both end up as no list, and get the same
    // answer.
    auto offered = reply ? ToolNamesOf(*reply) : std::nullopt;
    if (!offered) {
      routes::WriteError(w, 422, "review the selected MCP connections and scheduled access before saving");
      return false;
    }
    for (const std::string& name : selection->ToolNames) {
      // One missing name refuses the task: with "a" and "b" selected and only "a" offered, the
      // loop stops at "b".
      if (std::find(offered->begin(), offered->end(), name) == offered->end()) {
        routes::WriteError(w, 422, "choose only available MCP tools enabled for scheduled use");
        return false;
      }
    }
  } else {
    // Without connections no cloud project is kept, whatever the client sent.
    task.CloudProjectID.clear();
  }
  auto models = run_->Models(r.ctx);
  if (!models ||
      std::none_of(models->begin(), models->end(), [&](const turns::Model& m) { return m.ID == task.Model; })) {
    routes::WriteError(w, 422, "choose a model available to this account");
    return false;
  }
  return true;
}

void Server::LocalScheduleAPI(ResponseWriter& w, Request& r) {
  const std::string& m = r.method;
  if (m != "GET" && m != "POST" && m != "PATCH" && m != "DELETE")
    return routes::WriteError(w, 405, "method not allowed");
  if (!schedules_) return routes::WriteError(w, 503, "local scheduling is unavailable");
  // Read once, so the whole request works for one account even if the active one changes
  // meanwhile.
  const std::string key = CurrentAccount();
  if (r.header.Get(routes::kAccountHeader) != key)
    return routes::WriteError(w, 409, "the active account changed; reload schedules");

  LocalSchedules& s = *schedules_;
  std::scoped_lock lock(s.mu);
  const std::string id = r.PathValue("id");
  const std::string action = r.PathValue("action");
  // A POST with an ID is accepted only to cancel, one without an ID creates, and PATCH and DELETE
  // need an ID.
  if ((id.empty() && (m == "PATCH" || m == "DELETE")) || (m == "POST" && !id.empty() && action != "cancel") ||
      (!action.empty() && action != "cancel")) {
    return routes::WriteError(w, 405, "method not allowed");
  }

  if (m == "GET") {
    json::Ordered tasks = json::Ordered::array();
    json::Ordered runs = json::Ordered::array();
    for (const LocalTask& t : s.Tasks) {
      if (t.AccountID != key) continue;
      tasks.push_back(ToJson(t));
      // A starting run is inserted at the front of the list, so each task's runs come out newest
      // first.
      for (const LocalTaskRun& run : s.Runs) {
        if (run.TaskID == t.ID) runs.push_back(ToJson(run));
      }
    }
    json::Ordered body = json::Ordered::object();
    body["data"] = std::move(tasks);
    body["runs"] = std::move(runs);
    return routes::WriteJSON(w, 200, body);
  }

  auto running = [&](const std::string& task_id) {
    return std::any_of(s.Runs.begin(), s.Runs.end(),
                       [&](const LocalTaskRun& run) { return run.TaskID == task_id && run.Status == "running"; });
  };
  auto owned = [&](const std::string& task_id) {
    auto it = std::find_if(s.Tasks.rbegin(), s.Tasks.rend(),
                           [&](const LocalTask& t) { return t.ID == task_id && t.AccountID == key; });
    // A reverse iterator's base() is one past its element: for a match at index 1 it points to
    // index 2, and std::prev steps back to 1. No match is handled apart, as there is nothing
    // before begin().
    return it == s.Tasks.rend() ? s.Tasks.end() : std::prev(it.base());
  };

  if (action == "cancel") {
    if (running(id) && owned(id) != s.Tasks.end() && s.run_cancel) {
      // This only asks the run to stop. Its thread records the outcome later, once it can take the
      // lock this request holds.
      s.run_cancel();
      json::Ordered ok = json::Ordered::object();
      ok["ok"] = true;
      return routes::WriteJSON(w, 200, ok);
    }
    return routes::WriteError(w, 404, "no active local task");
  }

  // A change: unless it ends saved, the store goes back to this.
  struct Rollback {
    LocalSchedules& s;
    LocalSchedules::Lists before;
    bool committed = false;
    // Runs on every return below. The guard is declared after the lock, so it is destroyed first
    // and the restore still happens under the mutex.
    ~Rollback() {
      if (!committed) s.Restore(std::move(before));
    }
  } rollback{s, s.Snapshot()};
  auto save = [&]() {
    if (auto ok = s.Save(); !ok) {
      // The error is written here and `committed` stays false, so callers only return and the
      // change is undone.
      routes::WriteError(w, 500, "could not save local schedules");
      return false;
    }
    rollback.committed = true;
    return true;
  };

  auto stored = s.Tasks.end();
  if (!id.empty()) {
    stored = owned(id);
    if (stored == s.Tasks.end()) return routes::WriteError(w, 404, "local task not found");
    if (running(id)) return routes::WriteError(w, 409, "stop the running task before changing it");
  }

  if (m == "DELETE") {
    int64_t revision = 0;
    // A missing or unreadable revision counts as 0. Created tasks start at 1, so such a delete is
    // answered with 409.
    if (auto body = routes::DecodeOne(r.body); body && body->is_object()) {
      if (!json::ReadFields(*body, "", {{"revision", &revision}})) revision = 0;
    }
    if (revision != stored->Revision) return routes::WriteError(w, 409, "this task changed; reload it");
    s.Tasks.erase(stored);
    // The task's runs go with it, so the history holds none without a task.
    std::erase_if(s.Runs, [&](const LocalTaskRun& run) { return run.TaskID == id; });
    if (!save()) return;
    w.WriteHeader(204);
    return;
  }

  if (r.body.size() > kMaxTaskBody) return routes::WriteError(w, 400, "invalid local schedule");
  auto decoded = routes::DecodeOne(r.body);
  auto parsed = decoded ? LocalTaskFromJson(*decoded) : platform::Result<LocalTask>(platform::Fail(decoded.error()));
  if (!parsed) return routes::WriteError(w, 400, "invalid local schedule");
  LocalTask task = std::move(*parsed);

  // Starting a run also raises the revision: a form loaded at 3 is refused once a run has made it
  // 4.
  if (m == "PATCH" && task.Revision != stored->Revision)
    return routes::WriteError(w, 409, "this task changed; reload it");
  // An edit with an empty name is a plain on/off switch: only `Enabled` is taken from it, and the
  // full checks are skipped.
  if (m == "PATCH" && task.Name.empty()) {
    const SysTime now = timing_.now();
    stored->Enabled = task.Enabled;
    stored->Revision++;
    // An overdue task would otherwise start at the next tick. Switched on at 10:00 when it was due
    // at 09:00, it is moved to 11:00.
    if (stored->Enabled && stored->NextRun <= now) stored->NextRun = now + std::chrono::hours(1);
    json::Ordered body = json::Ordered::object();
    body["data"] = ToJson(*stored);
    if (!save()) return;
    return routes::WriteJSON(w, 200, body);
  }

  // Account, ID and revision are set here, over anything the body says.
  task.AccountID = key;
  if (m == "POST") {
    // The limit counts the tasks of all accounts on the device, not just this one's.
    if (s.Tasks.size() >= kMaxTasks) return routes::WriteError(w, 422, "this device has 100 local tasks");
    auto uuid = platform::crypto::NewUUID();
    if (!uuid) return routes::WriteError(w, 500, "could not save local schedules");
    task.ID = *uuid;
    task.Revision = 1;
  } else {
    task.ID = id;
    task.Revision = stored->Revision + 1;
  }
  if (!CheckLocalTask(w, r, task, key)) return;
  if (m == "POST") {
    s.Tasks.push_back(task);
  } else {
    *stored = task;
  }
  if (!save()) return;
  json::Ordered body = json::Ordered::object();
  // The reply shows the task as stored, with the folder and project as CheckLocalTask left them.
  body["data"] = ToJson(task);
  routes::WriteJSON(w, 200, body);
}

}  // namespace brevon::api
