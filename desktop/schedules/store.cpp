#include "desktop/schedules/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

#include <date/tz.h>
#include <fmt/format.h>

#include "desktop/routes/reply.h"
#include "platform/crypto.h"
#include "platform/json/fields.h"
#include "platform/fs/path.h"
#include "platform/text/utf8.h"

namespace brevon::schedules {

namespace json = platform::json;
namespace fs = platform::fs;
using namespace std::chrono_literals;

namespace {

platform::Result<platform::timefmt::Zoned> ParseZoned(const json::Value& v, std::string_view record,
                                                      std::string_view key) {
  if (!v.is_string()) return platform::Fail(json::FieldTypeError(v, record, key, "time.Time"));
  return platform::timefmt::ParseRFC3339Zoned(v.get_ref<const std::string&>());
}

// Years the clock cannot count read as its nearest end, which no schedule
// reaches: a start far ahead stays far ahead, one far back is in the past.
platform::Result<SysTime> ParseTime(const json::Value& v, std::string_view record, std::string_view key) {
  auto z = ParseZoned(v, record, key);
  if (!z) return platform::Fail(z.error());
  return z->at;
}

platform::Status ReadTime(const json::Value& obj, std::string_view record, std::string_view key, SysTime& out) {
  const json::Value* v = json::Find(obj, key);
  if (!v || v->is_null()) return platform::Ok();
  auto t = ParseTime(*v, record, key);
  if (!t) return platform::Fail(t.error());
  out = *t;
  return platform::Ok();
}

platform::Status ReadToolTable(const json::Value& obj, std::optional<MCPToolTable>& out) {
  const json::Value* v = json::Find(obj, "mcp_tools");
  if (!v || v->is_null()) return platform::Ok();
  if (!v->is_object()) {
    return platform::Fail(json::FieldTypeError(*v, "LocalTask", "mcp_tools", "map[string][]string"));
  }
  MCPToolTable table;
  for (const auto& [conn, names] : v->items()) {
    // Each connection's list reads as the field itself would, so a bad
    // name is reported against the field.
    json::Value holder = json::Value::object();
    holder["mcp_tools"] = names;
    std::vector<std::string> list;
    if (auto ok = json::ReadFields(holder, "LocalTask", {{"mcp_tools", &list}}); !ok) return ok;
    table[conn] = std::move(list);
  }
  out = std::move(table);
  return platform::Ok();
}

std::string FormatTime(SysTime t) { return platform::timefmt::FormatRFC3339Nano(t); }

// The text as it was given while it still names the task's time; a time the
// program set since is written in UTC.
std::string NextRunText(const LocalTask& t) {
  if (!t.NextRunText.empty()) {
    auto z = platform::timefmt::ParseRFC3339Zoned(t.NextRunText);
    if (z && z->at == t.NextRun) return t.NextRunText;
  }
  return FormatTime(t.NextRun);
}

const date::time_zone* LoadZone(std::string_view name) {
  try {
    if (name.empty() || name == "UTC") return date::locate_zone("UTC");
    if (name == "Local") return date::current_zone();
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// A wall-clock time in `zone` as an instant: a time the clocks skipped
// is read with the offset in force before the change, a time they passed
// twice is the earlier one.
SysTime FromLocal(const date::time_zone* zone, date::local_time<std::chrono::nanoseconds> local) {
  // For a skipped time `first` is the offset before the change; for a
  // repeated one it is the earlier of the two.
  return SysTime(
      std::chrono::duration_cast<SysTime::duration>(local.time_since_epoch() - zone->get_info(local).first.offset));
}

SysTime NextByDays(SysTime now, SysTime next, const date::time_zone* zone, int step_days) {
  auto local = zone->to_local(std::chrono::time_point_cast<std::chrono::nanoseconds>(next));
  auto base_day = date::floor<date::days>(local);
  auto time_of_day = local - base_day;
  // Jump close to now first: a task last due years ago must not loop day by
  // day. Landing one step short is fixed by the loop below.
  auto now_local = zone->to_local(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
  int64_t behind = (date::floor<date::days>(now_local) - base_day).count();
  int64_t k = behind > step_days ? (behind / step_days) - 1 : 0;
  for (;; ++k) {
    if (k < 0) k = 0;
    SysTime candidate = FromLocal(zone, base_day + date::days(k * step_days + step_days) + time_of_day);
    if (candidate > now) return candidate;
  }
}

}  // namespace

json::Ordered ToJson(const LocalTask& t) {
  json::Ordered o = json::Ordered::object();
  if (t.MCPTools) {
    json::Ordered tools = json::Ordered::object();
    for (const auto& [conn, names] : *t.MCPTools) tools[conn] = names;
    o["mcp_tools"] = std::move(tools);
  } else {
    o["mcp_tools"] = nullptr;
  }
  o["cloud_project_id"] = t.CloudProjectID;
  o["allow_file_writes"] = t.AllowFileWrites;
  o["id"] = t.ID;
  o["name"] = t.Name;
  o["prompt"] = t.Prompt;
  o["workspace"] = t.Workspace;
  o["model"] = t.Model;
  o["account_id"] = t.AccountID;
  o["frequency"] = t.Frequency;
  o["timezone"] = t.Timezone;
  o["next_run_at"] = NextRunText(t);
  o["enabled"] = t.Enabled;
  o["revision"] = t.Revision;
  return o;
}

json::Ordered ToJson(const LocalTaskRun& r) {
  json::Ordered o = json::Ordered::object();
  o["id"] = r.ID;
  o["task_id"] = r.TaskID;
  o["session_id"] = r.SessionID;
  o["status"] = r.Status;
  o["text"] = r.Text;
  o["error"] = r.Error;
  o["started_at"] = FormatTime(r.StartedAt);
  if (r.CompletedAt) o["completed_at"] = FormatTime(*r.CompletedAt);
  return o;
}

platform::Result<LocalTask> LocalTaskFromJson(const json::Value& v) {
  LocalTask t;
  if (v.is_null()) return t;
  if (!v.is_object()) return platform::Fail(json::ValueTypeError(v, "api.LocalTask"));
  if (auto ok = ReadToolTable(v, t.MCPTools); !ok) return platform::Fail(ok.error());
  auto ok = json::ReadFields(v, "LocalTask",
                             {{"cloud_project_id", &t.CloudProjectID},
                              {"allow_file_writes", &t.AllowFileWrites},
                              {"id", &t.ID},
                              {"name", &t.Name},
                              {"prompt", &t.Prompt},
                              {"workspace", &t.Workspace},
                              {"model", &t.Model},
                              {"account_id", &t.AccountID},
                              {"frequency", &t.Frequency},
                              {"timezone", &t.Timezone}});
  if (!ok) return platform::Fail(ok.error());
  if (const json::Value* next = json::Find(v, "next_run_at"); next && !next->is_null()) {
    auto z = ParseZoned(*next, "LocalTask", "next_run_at");
    if (!z) return platform::Fail(z.error());
    t.NextRun = z->at;
    // The offset the client chose is part of what it posted.
    if (z->saturated) {
      t.NextRunText = next->get<std::string>();
    } else if (z->offset_seconds != 0) {
      t.NextRunText = platform::timefmt::FormatRFC3339Nano(z->at, z->offset_seconds);
    }
  }
  ok = json::ReadFields(v, "LocalTask", {{"enabled", &t.Enabled}, {"revision", &t.Revision}});
  if (!ok) return platform::Fail(ok.error());
  return t;
}

platform::Result<LocalTaskRun> LocalTaskRunFromJson(const json::Value& v) {
  LocalTaskRun r;
  if (v.is_null()) return r;
  if (!v.is_object()) return platform::Fail(json::ValueTypeError(v, "api.LocalTaskRun"));
  auto ok = json::ReadFields(v, "LocalTaskRun",
                             {{"id", &r.ID},
                              {"task_id", &r.TaskID},
                              {"session_id", &r.SessionID},
                              {"status", &r.Status},
                              {"text", &r.Text},
                              {"error", &r.Error}});
  if (!ok) return platform::Fail(ok.error());
  if (auto t = ReadTime(v, "LocalTaskRun", "started_at", r.StartedAt); !t) return platform::Fail(t.error());
  if (const json::Value* c = json::Find(v, "completed_at"); c && !c->is_null()) {
    auto t = ParseTime(*c, "LocalTaskRun", "completed_at");
    if (!t) return platform::Fail(t.error());
    r.CompletedAt = *t;
  }
  return r;
}

bool TimezoneLoads(std::string_view name) { return LoadZone(name) != nullptr; }

SysTime NextLocal(SysTime now, const LocalTask& task) {
  if (task.Frequency == "hourly") return now + 1h;
  int step = task.Frequency == "daily" ? 1 : task.Frequency == "weekly" ? 7 : 0;
  if (step == 0) return task.NextRun;
  const date::time_zone* zone = LoadZone(task.Timezone);
  if (zone == nullptr) zone = LoadZone("UTC");
  // A start before the clock's range (a hand-edited file) counts from now.
  return NextByDays(now, task.NextRun == SysTime::min() ? now : task.NextRun, zone, step);
}

platform::Result<MCPSelection> LocalMCPSelection(const std::optional<MCPToolTable>& tools) {
  MCPSelection out;
  if (!tools) return out;
  if (tools->size() > 10) return platform::Fail("choose up to 10 MCP servers");
  for (const auto& [conn, names] : *tools) {
    if (conn.size() != 26 || names.empty())
      return platform::Fail("select at least one available tool for each MCP server");
    std::set<std::string_view> seen;
    for (const std::string& name : names) {
      if (name.empty() || name.size() > 100 || !seen.insert(name).second) {
        return platform::Fail("choose distinct available MCP tools");
      }
      out.ToolNames.push_back("mcp_" + conn + "_" +
                              platform::crypto::HexEncode(platform::crypto::Sha256(name).substr(0, 8)));
    }
    out.ConnectionIDs.push_back(conn);
  }
  if (out.ToolNames.size() > 40) return platform::Fail("choose up to 40 MCP tools");
  std::sort(out.ConnectionIDs.begin(), out.ConnectionIDs.end());
  std::sort(out.ToolNames.begin(), out.ToolNames.end());
  return out;
}

const platform::Error& ErrSchedulesUnreadable() {
  static const platform::Error e("local schedules could not be read");
  return e;
}

platform::Result<fs::FileLock> LockSchedules(const std::string& folder) {
  auto lock = fs::FileLock::TryLock(platform::path::Join(folder, "schedules.lock"));
  if (!lock) {
    // Only a lock someone else holds means another instance; a read-only or
    // full store must say what it is, not send the user looking for a
    // second window.
    if (fs::FileLock::IsLockedElsewhere(lock.error())) return platform::Fail(std::string(kSchedulesLockedText));
    return platform::Fail(lock.error());
  }
  return std::move(*lock);
}

namespace {

// Room kept in schedules.note for one run's noted outcome: written in place,
// it needs no space a full disk no longer has.
constexpr size_t kNoteRoom = 4096;
constexpr std::string_view kUnsavedOutcomeText =
    "The result of this task could not be saved when it ended ({}); it was recorded at the next start, without its "
    "text. Review its coding history.";

// Writes `text` over the start of the file, within its present size.
bool WriteInPlace(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) >= text.size() &&
            ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Store::Store(std::string path, fs::FileLock lock)
    : path_(std::move(path)),
      lock_(std::move(lock)),
      note_path_(platform::path::Join(platform::path::Dir(path_), "schedules.note")) {}

platform::Result<std::unique_ptr<Store>> Store::Open(const std::string& folder) {
  if (auto ok = fs::MkdirAll(folder, 0700); !ok) return platform::Fail(ok.error());
  auto lock = LockSchedules(folder);
  if (!lock) return platform::Fail(lock.error());
  // Every failure below drops the store, and with it the lock.
  std::unique_ptr<Store> s(new Store(platform::path::Join(folder, "schedules.json"), std::move(*lock)));
  // Nobody else can see the store yet; the lock is taken for the record.
  std::scoped_lock guard(s->mu_);
  Lists& lists = s->lists_;
  auto text = fs::ReadFile(s->path_);
  if (!text && !fs::IsNotExist(text.error())) return platform::Fail(text.error());
  if (text && !text->empty()) {
    auto unreadable = [&](const std::string& problem) {
      return platform::Fail(routes::UnreadableStore(ErrSchedulesUnreadable(), "Local tasks", s->path_, problem));
    };
    // The whole file must be one value: anything after it is data this
    // version does not understand, and saving would silently drop it.
    auto v = json::Parse(*text);
    if (!v) return unreadable("it is not valid JSON: " + v.error().message());
    if (!(v->is_object() || v->is_null())) return unreadable("it does not hold a JSON object");
    if (const json::Value* tasks = json::Find(*v, "tasks"); tasks && !tasks->is_null()) {
      if (!tasks->is_array()) return unreadable("its \"tasks\" is not a list");
      for (const json::Value& t : *tasks) {
        auto task = LocalTaskFromJson(t);
        if (!task) return unreadable("a task in it cannot be read: " + task.error().message());
        lists.tasks.push_back(std::move(*task));
      }
    }
    if (const json::Value* runs = json::Find(*v, "runs"); runs && !runs->is_null()) {
      if (!runs->is_array()) return unreadable("its \"runs\" is not a list");
      for (const json::Value& r : *runs) {
        auto run = LocalTaskRunFromJson(r);
        if (!run) return unreadable("a run in it cannot be read: " + run.error().message());
        lists.runs.push_back(std::move(*run));
      }
    }
    // Keys a later version may add survive this one's saves.
    if (auto ordered = json::ParseOrdered(*text); ordered && ordered->is_object()) {
      for (auto& [key, value] : ordered->items()) {
        if (key != "tasks" && key != "runs") s->extra_[key] = value;
      }
    }
  }
  bool repaired = s->ApplyNote();
  for (LocalTaskRun& run : lists.runs) {
    if (run.Status != "running") continue;
    repaired = true;
    run.Status = "needs_attention";
    run.Error = std::string(kInterruptedRunText);
    for (LocalTask& task : lists.tasks) {
      if (task.ID == run.TaskID) task.Enabled = false;
    }
  }
  // Start-up writes only what it changed (or a file that was not there): a
  // full or read-only disk must not keep the program from starting over a
  // file that was fine as it was.
  if (repaired || !text || text->empty()) {
    if (auto ok = s->Save(); !ok) s->unsaved_ = ok.error();
  }
  (void)fs::RemoveTemporaries(folder, ".schedule-", fs::kDigits);
  // The room for a noted outcome is taken while there is space to take it.
  struct stat note {};
  if (::lstat(s->note_path_.c_str(), &note) != 0 || !S_ISREG(note.st_mode) ||
      static_cast<size_t>(note.st_size) < kNoteRoom) {
    (void)fs::WriteFileAtomic(s->note_path_, std::string(kNoteRoom, ' '), 0600);
  }
  return s;
}

bool Store::ApplyNote() {
  auto text = fs::ReadFile(note_path_);
  if (!text) return false;
  auto note = json::Parse(platform::utf8::TrimSpace(*text));
  if (!note || !note->is_object()) return false;
  ClearNote();
  const std::string id = note->value("run", "");
  for (LocalTaskRun& run : lists_.runs) {
    if (run.ID != id || run.Status != "running") continue;
    run.Status = note->value("status", "failed");
    run.Error = note->value("error", "");
    if (auto at = platform::timefmt::ParseRFC3339(note->value("completed_at", ""))) run.CompletedAt = *at;
    if (note->value("disables_task", false)) {
      for (LocalTask& task : lists_.tasks) {
        if (task.ID == run.TaskID) task.Enabled = false;
      }
    }
    return true;
  }
  return false;
}

void Store::ClearNote() const { (void)WriteInPlace(note_path_, std::string(kNoteRoom, ' ')); }

platform::Status Store::SaveAll() {
  auto ok = Save();
  if (ok && std::exchange(behind_, false)) ClearNote();
  return ok;
}

Store::Tx Store::Begin() { return Tx(*this); }

Lists Store::Snapshot() const {
  std::scoped_lock lock(mu_);
  return lists_;
}

void Store::ReleaseLock() {
  std::optional<fs::FileLock> lock;
  {
    std::scoped_lock guard(mu_);
    lock = std::exchange(lock_, std::nullopt);
  }
  if (lock) lock->Unlock();
}

platform::Status Store::Save() const {
  json::Ordered doc = json::Ordered::object();
  json::Ordered tasks = json::Ordered::array();
  for (const LocalTask& t : lists_.tasks) tasks.push_back(ToJson(t));
  json::Ordered runs = json::Ordered::array();
  for (const LocalTaskRun& r : lists_.runs) runs.push_back(ToJson(r));
  doc["tasks"] = std::move(tasks);
  doc["runs"] = std::move(runs);
  for (const auto& [key, value] : extra_.items()) doc[key] = value;
  const std::string data = json::Encode(doc);

  // The file lands whole or not at all, and the rename itself should
  // survive a crash too; the saved file is in place even when the folder
  // cannot be synced.
  return fs::WriteFileAtomic(
      path_, data,
      fs::AtomicWriteOptions{
          .mode = 0600, .folder_sync = fs::FolderSync::kBestEffort, .temp_name = fs::DecimalTempNames(".schedule-")});
}

Store::Tx::~Tx() {
  if (before_) lists() = std::move(*before_);
}

void Store::Tx::Changing() {
  // Copied once, at the first change: a read-only transaction costs no copy
  // of the runs' texts.
  if (!before_) before_ = lists();
}

const LocalTask* Store::Tx::Owned(std::string_view id, std::string_view account) const {
  // The last of equal ids, as an edit replaces the one a list shows last.
  const auto& tasks = lists().tasks;
  auto it = std::find_if(tasks.rbegin(), tasks.rend(),
                         [&](const LocalTask& t) { return t.ID == id && t.AccountID == account; });
  return it == tasks.rend() ? nullptr : &*it;
}

bool Store::Tx::Running(std::string_view task_id) const {
  return std::any_of(lists().runs.begin(), lists().runs.end(),
                     [&](const LocalTaskRun& run) { return run.TaskID == task_id && run.Status == "running"; });
}

LocalTask* Store::Tx::Edit(std::string_view id, std::string_view account) {
  const LocalTask* found = Owned(id, account);
  if (found == nullptr) return nullptr;
  const auto index = found - lists().tasks.data();
  Changing();
  return &lists().tasks[index];
}

LocalTask* Store::Tx::EditFirstDue(SysTime now, std::string_view account) {
  auto& tasks = lists().tasks;
  auto due = std::find_if(tasks.begin(), tasks.end(),
                          [&](const LocalTask& t) { return t.Enabled && t.NextRun <= now && t.AccountID == account; });
  if (due == tasks.end()) return nullptr;
  const auto index = due - tasks.begin();
  Changing();
  return &tasks[index];
}

LocalTaskRun* Store::Tx::EditRun(std::string_view run_id) {
  auto& runs = lists().runs;
  auto it = std::find_if(runs.begin(), runs.end(), [&](const LocalTaskRun& r) { return r.ID == run_id; });
  if (it == runs.end()) return nullptr;
  const auto index = it - runs.begin();
  Changing();
  return &runs[index];
}

void Store::Tx::Add(LocalTask task) {
  Changing();
  lists().tasks.push_back(std::move(task));
}

void Store::Tx::Remove(std::string_view id, std::string_view account) {
  const LocalTask* found = Owned(id, account);
  if (found == nullptr) return;
  const auto index = found - lists().tasks.data();
  Changing();
  lists().tasks.erase(lists().tasks.begin() + index);
  std::erase_if(lists().runs, [&](const LocalTaskRun& run) { return run.TaskID == id; });
}

void Store::Tx::Disable(std::string_view task_id) {
  Changing();
  for (LocalTask& t : lists().tasks) {
    if (t.ID == task_id) t.Enabled = false;
  }
}

void Store::Tx::AddRun(LocalTaskRun run) {
  Changing();
  auto& runs = lists().runs;
  runs.insert(runs.begin(), std::move(run));
  if (runs.size() > kMaxRuns) runs.resize(kMaxRuns);
}

platform::Status Store::Tx::Commit() {
  Held();
  auto ok = s_.SaveAll();
  if (ok) before_.reset();
  return ok;
}

platform::Status Store::Tx::CommitKeeping() {
  before_.reset();
  Held();
  auto ok = s_.SaveAll();
  if (!ok) s_.behind_ = true;
  return ok;
}

platform::Status Store::Tx::CatchUp() {
  Held();
  if (!s_.behind_) return platform::Ok();
  return s_.SaveAll();
}

void Store::Tx::NoteUnsaved(const LocalTaskRun& run, bool disables_task, const platform::Error& cause) {
  Held();
  std::string error = fmt::format(fmt::runtime(kUnsavedOutcomeText), cause.message());
  if (!run.Error.empty()) error = run.Error + " " + error;
  json::Ordered note = json::Ordered::object();
  note["run"] = run.ID;
  note["status"] = run.Status;
  note["error"] = std::move(error);
  if (run.CompletedAt) note["completed_at"] = platform::timefmt::FormatRFC3339Nano(*run.CompletedAt);
  note["disables_task"] = disables_task;
  std::string text = json::Encode(note);
  if (text.size() > kNoteRoom) return;
  text.resize(kNoteRoom, ' ');
  (void)WriteInPlace(s_.note_path_, text);
}

}  // namespace brevon::schedules
