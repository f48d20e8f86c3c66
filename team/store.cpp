#include "team/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "platform/fs/fs.h"
#include "platform/json/fields.h"
#include "platform/log.h"
#include "platform/fs/path.h"
#include "platform/text/timefmt.h"
#include "platform/text/utf8.h"
#include "team/install_key.h"

namespace brevon::team {

namespace fs = platform::fs;
namespace path = platform::path;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Result;
using SysTime = std::chrono::system_clock::time_point;

namespace {

constexpr auto kLeaseStale = std::chrono::seconds(120);
// A lease unmoved for this long (or three beats, when longer) has lost its
// holder.
constexpr auto kSilentLease = std::chrono::seconds(30);

// Removes a folder with everything in it; a missing folder is fine.
platform::Status RemoveAll(const std::string& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec) return Fail(fs::OsError("unlinkat", p, ec.value()));
  return Ok();
}

platform::Status Mkdir(const std::string& p) {
  if (::mkdir(p.c_str(), 0700) != 0) return Fail(fs::OsError("mkdir", p, errno));
  return Ok();
}

Result<SysTime> ModTime(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Fail(fs::OsError("stat", p, errno));
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

void Touch(const std::string& p, SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ns % 1000000000;
  ts[1] = ts[0];
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);  // a missed beat only ages the lease
}

// The start time of process `pid`, in clock ticks after boot (field 22 of
// its stat record); empty when no such process runs. A zombie has ended.
std::string LeaseProcessStart(int64_t pid) {
  auto stat = fs::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return "";
  // The command name (field 2) is in parentheses and may hold anything.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return "";
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // fields[0] is field 3, the state; field 22 is fields[19].
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return "";
  return std::string(platform::utf8::TrimSpace(fields[19]));
}

constexpr std::string_view kLeaseHolder = "holder";

// The pid namespace of this process: pids recorded in another one say
// nothing about the processes seen here.
std::string LeasePidSpace() {
  char buf[128];
  const ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Who holds a lease: this process, told apart from a later one that was
// given the same pid by its start time.
void RecordLeaseHolder(const std::string& lock) {
  const int64_t pid = ::getpid();
  platform::json::Ordered holder = platform::json::Ordered::object();
  holder["pid"] = pid;
  holder["started"] = LeaseProcessStart(pid);
  holder["pid_space"] = LeasePidSpace();
  // Without the record the lease is judged by its age alone.
  (void)fs::WriteFile(lock + "/" + std::string(kLeaseHolder), platform::json::Encode(holder), 0600);
}

// Whether the process that recorded itself as the lease's holder is gone.
// A lease without a readable record (one being taken, or one an earlier
// version made) is not known to be abandoned.
bool LeaseHolderGone(const std::string& lock) {
  auto data = fs::ReadFile(lock + "/" + std::string(kLeaseHolder));
  if (!data) return false;
  auto holder = platform::json::Parse(*data);
  if (!holder || !holder->is_object()) return false;
  auto pid = holder->find("pid");
  auto started = holder->find("started");
  auto space = holder->find("pid_space");
  if (pid == holder->end() || !pid->is_number_integer() || started == holder->end() || !started->is_string() ||
      space == holder->end() || !space->is_string() || space->get<std::string>() != LeasePidSpace()) {
    return false;
  }
  const std::string recorded = started->get<std::string>();
  if (pid->get<int64_t>() <= 0 || recorded.empty()) return false;
  return LeaseProcessStart(pid->get<int64_t>()) != recorded;
}

}  // namespace

// ---- path checks ----

Result<std::string> SafePath(const std::string& root, std::string_view p) {
  std::string cleaned = p.empty() || p[0] != '/' ? path::Join(root, p) : path::Clean(p);
  auto rel = path::Rel(root, cleaned);
  if (!rel || !path::IsLocalRel(*rel)) return Fail("path escapes workspace");
  std::string prefix = cleaned;
  std::string resolved;
  for (;;) {
    auto real = path::EvalSymlinks(prefix);
    if (real) {
      resolved = *real;
      break;
    }
    if (!fs::IsNotExist(real.error()) || prefix == "/") return Fail(real.error());
    prefix = path::Dir(prefix);
  }
  auto rel2 = path::Rel(root, resolved);
  if (!rel2 || !path::IsLocalRel(*rel2)) return Fail("symlink escapes workspace");
  auto rest = path::Rel(prefix, cleaned);
  std::string out = rest ? path::Join(resolved, *rest) : resolved;
  // A dangling link below the existing prefix would take a later write to
  // wherever it points; follow it on paper and hold it to the same rule.
  if (out != resolved) {
    auto rel3 = path::Rel(root, path::ResolveLinks(out));
    if (!rel3 || !path::IsLocalRel(*rel3)) return Fail("symlink escapes workspace");
  }
  return out;
}

bool SafeTaskPath(std::string_view p) {
  if (p.empty() || p[0] == '/') return false;
  if (p.find_first_of("\\:*?\"<>|") != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t end = p.find('/', start);
    std::string_view part = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (platform::utf8::TrimSpace(part).size() != part.size()) return false;
    if (!part.empty() && part.back() == '.') return false;
    std::string lower = platform::utf8::ToLowerASCII(part);
    if (lower.empty() || lower == "." || lower == ".." || lower == ".halvex" || lower == ".git" || lower == ".env") {
      return false;
    }
    if (lower.starts_with(".env.") && lower != ".env.example") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<std::string> SafeWorkerPath(const std::string& root, std::string_view p) {
  auto target = SafePath(root, p);
  if (!target) return target;
  auto rel = path::Rel(root, *target);
  if (!rel || !SafeTaskPath(*rel)) return Fail("worker path targets protected files");
  auto team = SafePath(root, ".halvex/team");
  if (!team) return team;
  if (auto in = path::Rel(*team, *target); in && path::IsLocalRel(*in)) {
    return Fail("worker path targets workflow state");
  }
  return target;
}

// ---- the store ----

Store::Store(std::string root, Options options) : root_(std::move(root)), options_(std::move(options)) {
  if (!options_.apply_execution) options_.apply_execution = [this](State& s) { return ApplyExecution(s); };
}

Result<std::shared_ptr<Store>> Store::New(const std::string& root) { return New(root, Options{}); }

Result<std::shared_ptr<Store>> Store::New(const std::string& root, Options options) {
  auto abs = path::Abs(root);
  if (!abs) return Fail(abs.error());
  auto real = path::EvalSymlinks(*abs);
  if (!real) return Fail(real.error());
  return std::shared_ptr<Store>(new Store(*real, std::move(options)));
}

SysTime Store::Now() const { return platform::Now(options_.now); }

Result<std::string> Store::Key() const {
  std::scoped_lock lock(key_mu_);
  if (!key_.empty()) return key_;
  std::string folder = options_.key_folder;
  if (folder.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return Fail("the team key cannot be found: the home folder is unknown");
    folder = path::Join(home, ".velto");
  }
  auto key = InstallKey(folder);
  if (!key) return Fail(key.error());
  key_ = std::move(*key);
  return key_;
}

Result<std::string> Store::Path(std::string_view name) const {
  return SafePath(root_, path::Join({".halvex", "team", name}));
}

Result<State> Store::Load() const {
  auto file = Path("state.json");
  if (!file) return Fail(file.error());
  auto data = fs::ReadFile(*file);
  if (!data) {
    if (fs::IsNotExist(data.error())) return FreshState();
    return Fail(data.error());
  }
  auto decoded = DecodeState(*data);
  if (!decoded) return Fail(decoded.error());
  if (decoded->state.SchemaVersion != 1 || !decoded->has_artifacts || !decoded->has_approvals || !decoded->has_runs ||
      !decoded->has_references) {
    return Fail("unsupported or invalid team state");
  }
  State& s = decoded->state;
  if (s.ExecutionMode.empty()) s.ExecutionMode = std::string(kModeScoped);  // written before the flexible mode
  return std::move(s);
}

platform::Status Store::Persist(const State& state) const {
  auto file = Path("state.json");
  if (!file) return Fail(file.error());
  // The team folder must exist already: Persist runs under the lease, which
  // lives in it.
  return fs::WriteFileAtomic(*file, EncodeState(state),
                             fs::AtomicWriteOptions{.mode = 0600, .temp_name = fs::HexTempNames(".state-", ".tmp")});
}

void MarkInterrupted(State& state) {
  for (auto& [id, run] : state.Runs) {
    if (run.Status == kRunRunning || run.Status == kRunChecking) {
      run.Status = std::string(kRunInterrupted);
      run.Output = std::string(kInterruptedOutput);
    }
  }
}

Result<bool> Store::LeaseIdle() const {
  auto lock = Path(".lock");
  if (!lock) return Fail(lock.error());
  auto mtime = ModTime(*lock);
  if (!mtime) {
    if (fs::IsNotExist(mtime.error())) return true;
    return Fail(mtime.error());
  }
  return Now() - *mtime >= kLeaseStale || LeaseHolderGone(*lock);
}

namespace {

// Kept out of the person's repository: the lease, the state's temporary
// files, check logs, run reports, recovery records, the conversation bound
// to the workflow, and the execution folders with their nested worktrees.
// The contracts and their approvals (state.json, artifacts/) travel with the
// project.
constexpr std::string_view kTeamIgnore =
    "# Written by Brevon AI Reridav: the team's private execution records stay out of\n"
    "# the project's history; its contracts and approvals (state.json, artifacts/)\n"
    "# travel with it.\n"
    "/.lock\n"
    "/.lock.recovery\n"
    "/.state-*.tmp\n"
    "/checks/\n"
    "/execution/\n"
    "/ownership.json\n"
    "/recovery/\n"
    "/runs/\n";

// Written once, when the team folder is first used; a file the person has
// changed since is theirs and stays as it is.
void KeepPrivateFoldersOutOfGit(const std::string& team) {
  auto st = fs::CreateExclusive(team + "/.gitignore", kTeamIgnore, 0644);
  if (!st && !fs::IsExist(st.error())) platform::Logf("team: writing {}/.gitignore: {}", team, st.error());
}

// Keeps a held lease's modification time moving until stopped. Stopping
// joins the thread, so no beat can touch the folder after its removal.
class Heartbeat {
 public:
  Heartbeat(std::string lock, std::chrono::milliseconds every, std::function<SysTime()> now)
      : thread_([this, lock = std::move(lock), every, now = std::move(now)](std::stop_token stop) {
          std::unique_lock lk(mu_);
          for (;;) {
            cv_.wait_for(lk, stop, every, [] { return false; });
            if (stop.stop_requested()) return;
            Touch(lock, now());
          }
        }) {}
  ~Heartbeat() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace

platform::Status Store::Locked(const std::function<platform::Status(State&)>& fn) {
  std::unique_lock guard(mu_);
  auto team = Path("");
  if (!team) return Fail(team.error());
  if (auto st = fs::MkdirAll(*team, 0700); !st) return st;
  KeepPrivateFoldersOutOfGit(*team);
  const std::string lock = *team + "/.lock";
  if (::mkdir(lock.c_str(), 0700) != 0) {
    int err = errno;
    if (err != EEXIST) return Fail(fs::OsError("mkdir", lock, err));
    auto mtime = ModTime(lock);
    if (!mtime) return Fail(mtime.error());
    // A holder that is known to be gone (killed, crashed) is not waited for.
    if (const auto age = Now() - *mtime; age < kLeaseStale && !LeaseHolderGone(lock)) {
      // A holder that is alive moves the lease every beat; one that has not
      // moved for several beats belongs to a run that ended without
      // releasing it (a crash), and waiting for it to finish would be
      // waiting for nothing: say when it expires instead.
      const auto silent = std::max<std::chrono::system_clock::duration>(3 * options_.heartbeat, kSilentLease);
      if (age < silent) return Fail(std::string(kLeaseBusy));
      const auto left = std::chrono::ceil<std::chrono::seconds>(kLeaseStale - age);
      return Fail(fmt::format("an earlier team operation ended without releasing its lease; it expires at {}, in {} s",
                              platform::timefmt::FormatRFC3339(*mtime + kLeaseStale), left.count()));
    }
    // Stale or abandoned: one taker-over at a time, through the recovery
    // folder.
    const std::string recovery = lock + ".recovery";
    if (auto st = Mkdir(recovery); !st) {
      return Fail(
          platform::WrapErrorf(st.error(), "another operation is recovering the lease: {}", st.error().message()));
    }
    platform::Status taken = [&]() -> platform::Status {
      auto again = ModTime(lock);
      if (!again) return Fail(again.error());
      if (Now() - *again < kLeaseStale && !LeaseHolderGone(lock)) {
        return Fail("another operation recovered the lease");
      }
      if (auto st = RemoveAll(lock); !st) return st;
      return Mkdir(lock);
    }();
    auto cleared = RemoveAll(recovery);
    if (!taken) return taken;
    if (!cleared) {
      // The recovery folder's error is the one to report; a lock left behind
      // here goes stale and is recovered by the next taker.
      (void)RemoveAll(lock);
      return cleared;
    }
  }
  // Held. Release in reverse order on every way out, unwinding included.
  struct Release {
    std::string lock;
    std::optional<Heartbeat> beat;
    ~Release() {
      beat.reset();
      // A destructor has no one to tell; a lock that cannot be removed goes
      // stale and the next taker recovers it.
      (void)RemoveAll(lock);
    }
  } release{lock, std::nullopt};
  RecordLeaseHolder(lock);
  release.beat.emplace(lock, options_.heartbeat, [this] { return Now(); });

  // Only the lease holder writes the state, so a temporary file of it now
  // is one a killed writer left.
  // The tail after ".state-" is hex digits and ".tmp"; a name made only of
  // those characters is no user's file in the team folder.
  (void)fs::RemoveTemporaries(*team, ".state-", "0123456789abcdef.tmp");
  // Earlier versions named it ".state.json.tmp-" and hex digits.
  (void)fs::RemoveTemporaries(*team, ".state.json.tmp-", "0123456789abcdef");
  auto state = Load();
  if (!state) return Fail(state.error());
  MarkInterrupted(*state);
  return fn(*state);
}

Result<platform::json::Value> Store::Content(const Artifact& artifact) const {
  if (!artifact.Path.starts_with("artifacts/") || !SafeTaskPath(artifact.Path)) return Fail("invalid artifact path");
  auto file = Path(artifact.Path);
  if (!file) return Fail(file.error());
  auto data = fs::ReadFile(*file);
  if (!data) return Fail(data.error());
  if (hash(*data) != artifact.Hash) {
    return Fail(fmt::format("artifact {} changed outside the workflow; save a new revision", artifact.ID));
  }
  auto value = platform::json::Parse(*data);
  if (!value) return Fail(value.error());
  if (!value->is_object()) return Fail(platform::json::ValueTypeError(*value, "map[string]interface {}"));
  return std::move(*value);
}

}  // namespace brevon::team
