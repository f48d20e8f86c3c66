#include "engine/tools/browser_runner.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "engine/tools/child_env.h"
#include "platform/crypto.h"
#include "platform/fs/path.h"
#include "platform/process.h"
#include "platform/text/quote.h"
#include "platform/text/utf8.h"

namespace brevon::tools {

namespace process = platform::process;

std::string BrowserSessionName(std::string_view root) {
  return "brevon-" + platform::crypto::Sha256Hex(root).substr(0, 12);
}

// Inputs and text areas get the caret at their end, editable elements the
// selection collapsed to their end; other elements are only focused.
const std::string_view kBrowserFocusScript =
    "el => { el.focus(); try { const n = el.value.length; el.setSelectionRange(n, n); } catch (e) { "
    "if (el.isContentEditable) { const s = el.ownerDocument.getSelection(); s.selectAllChildren(el); "
    "s.collapseToEnd(); } } }";

platform::Result<std::vector<BrowserCommand>> BuildBrowserCommands(const std::string& session, const BrowserArgs& a) {
  auto blank = [](const std::string& s) { return platform::utf8::TrimSpace(s).empty(); };
  const std::string s = "-s=" + session;
  std::vector<std::string> args = {s};
  const std::string& act = a.action;
  if (act == "open" || act == "goto") {
    args.insert(args.end(), {act, a.url});
  } else if (act == "click" || act == "fill" || act == "type") {
    if (blank(a.ref)) return platform::Fail(fmt::format("ref is required for {}; take a snapshot first", act));
    if (act == "type") {
      return std::vector<BrowserCommand>{{s, "eval", std::string(kBrowserFocusScript), a.ref}, {s, "type", a.text}};
    }
    args.insert(args.end(), {act, a.ref});
    if (act != "click") args.push_back(a.text);
  } else if (act == "press") {
    if (blank(a.key)) return platform::Fail("key is required for press");
    args.insert(args.end(), {act, a.key});
  } else if (act == "snapshot" || act == "console" || act == "requests" || act == "close") {
    args.push_back(act);
  } else if (act == "screenshot") {
    args.push_back(act);
    if (!a.target.empty()) args.push_back(a.target);
  } else {
    return platform::Fail(fmt::format("unknown action {}", platform::Quote(act)));
  }
  return std::vector<BrowserCommand>{std::move(args)};
}

namespace {

bool IsFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> LocalPlaywrightCLI(const std::vector<std::string>& start_dirs) {
  for (const auto& start : start_dirs) {
    std::string dir = platform::path::Clean(start);
    for (int i = 0; i < 6; ++i) {
      for (const char* pkg : {"playwright-core", "playwright"}) {
        std::string cli = platform::path::Join({dir, "node_modules", pkg, "cli.js"});
        if (IsFile(cli)) return cli;
      }
      std::string parent = platform::path::Dir(dir);
      if (parent == dir) break;
      dir = parent;
    }
  }
  return std::nullopt;
}

std::vector<std::string> PlaywrightSearchStarts() {
  // Never the working folder: it is wherever the program was started, and
  // a cli.js in it or above it (a project, a home folder) may have been put
  // there by a command that ran unasked; what is found here runs outside
  // any sandbox.
  std::vector<std::string> dirs;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) dirs.push_back(platform::path::Dir(std::string(buf, static_cast<size_t>(n))));
  return dirs;
}

platform::Result<std::vector<std::string>> ResolveBrowserCommand(std::string_view command,
                                                                 const std::vector<std::string>& start_dirs,
                                                                 std::optional<std::string_view> path_list) {
  if (!platform::utf8::TrimSpace(command).empty()) return std::vector<std::string>{std::string(command), "cli"};
  if (auto cli = LocalPlaywrightCLI(start_dirs)) return std::vector<std::string>{"node", *cli, "cli"};
  if (auto p = process::LookPath("playwright-cli", path_list)) return std::vector<std::string>{*p};
  if (auto p = process::LookPath("playwright", path_list)) return std::vector<std::string>{*p, "cli"};
  return platform::Fail(
      "browser: no browser automation CLI was found. Install it with `npm install -g playwright` (or add "
      "playwright-core to this project), then run `npx playwright install chromium` to fetch the browser.");
}

namespace {

// How a failed run reads: "exit status 2", "signal: killed", or why the
// context ended.
std::string FailureText(const process::RunResult& r, const platform::Context& ctx) {
  if (r.killed) {
    if (auto err = ctx.Err()) return err->message();
  }
  if (r.status.exited) return fmt::format("exit status {}", r.status.code);
  std::string name = r.status.signal != 0 ? ::strsignal(r.status.signal) : "unknown";
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

}  // namespace

namespace {

// Set in the program's environment, which its daemon and the browser
// inherit: "<this process's id>/<session name>".
constexpr std::string_view kBrowserOwnerVariable = "BREVON_BROWSER_OWNER";

std::string BrowserOwnerValue(std::string_view session) { return fmt::format("{}/{}", ::getpid(), session); }

// The session a command line runs in, as the program resolves it.
std::string SessionOfArgs(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.starts_with("-s=")) return a.substr(3);
  }
  return "default";
}

struct ProcessEntry {
  int pid = 0, ppid = 0, sid = 0;
  // Tells a process from a later one that reuses its id.
  unsigned long long start = 0;
};

std::optional<ProcessEntry> ReadProcessEntry(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses; the fields after it
  // are "state ppid pgrp session", then 15 more up to the start time.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessEntry p{.pid = pid};
  char state = 0;
  int pgrp = 0;
  if (std::sscanf(stat.c_str() + close + 1,
                  " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state, &p.ppid,
                  &pgrp, &p.sid, &p.start) != 5) {
    return std::nullopt;
  }
  if (state == 'Z' || state == 'X') return std::nullopt;
  return p;
}

// Every process that has not ended (zombies left out).
std::vector<ProcessEntry> LiveProcesses() {
  std::vector<ProcessEntry> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (auto p = ReadProcessEntry(static_cast<int>(pid))) out.push_back(*p);
  }
  ::closedir(proc);
  return out;
}

bool StillRuns(const ProcessEntry& p) {
  auto now = ReadProcessEntry(p.pid);
  return now && now->start == p.start;
}

bool EnvironmentHolds(int pid, std::string_view entry) {
  std::ifstream in(fmt::format("/proc/{}/environ", pid));
  std::string line;
  while (std::getline(in, line, '\0')) {
    if (line == entry) return true;
  }
  return false;
}

// The processes of the session with their parents: those carrying the
// owner entry, the members of their process sessions and their
// descendants.
std::vector<ProcessEntry> SessionProcessEntries(std::string_view session) {
  const std::string entry = fmt::format("{}={}", kBrowserOwnerVariable, BrowserOwnerValue(session));
  const std::vector<ProcessEntry> all = LiveProcesses();
  std::set<int> found;
  for (const auto& p : all) {
    if (p.pid != ::getpid() && EnvironmentHolds(p.pid, entry)) found.insert(p.pid);
  }
  if (found.empty()) return {};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (p.pid != ::getpid() && !found.contains(p.pid) && (found.contains(p.ppid) || found.contains(p.sid))) {
        grew = found.insert(p.pid).second || grew;
      }
    }
  }
  std::vector<ProcessEntry> out;
  for (const auto& p : all) {
    if (found.contains(p.pid)) out.push_back(p);
  }
  return out;
}

// Adds what the session holds now to `known` and gives back those of
// them that still run. Processes found once stay known: a helper whose
// daemon has gone carries nothing that would find it again.
std::vector<ProcessEntry> RemainingOfSession(std::string_view session, std::vector<ProcessEntry>& known) {
  for (const auto& p : SessionProcessEntries(session)) {
    if (std::none_of(known.begin(), known.end(), [&](const ProcessEntry& k) { return k.pid == p.pid; })) {
      known.push_back(p);
    }
  }
  std::vector<ProcessEntry> out;
  for (const auto& p : known) {
    if (StillRuns(p)) out.push_back(p);
  }
  return out;
}

bool WaitUntilSessionGone(std::string_view session, std::vector<ProcessEntry>& known,
                          platform::Clock::time_point deadline) {
  using namespace std::chrono_literals;
  for (;;) {
    if (RemainingOfSession(session, known).empty()) return true;
    if (platform::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Asked to stop, the daemon closes its browser and removes the browser's
// temporary profile; what is still there after a while is killed.
void EndBrowserSession(std::string_view session) {
  using namespace std::chrono_literals;
  std::vector<ProcessEntry> known = SessionProcessEntries(session);
  if (known.empty()) return;
  std::set<int> pids;
  for (const auto& p : known) pids.insert(p.pid);
  for (const auto& p : known) {
    if (!pids.contains(p.ppid)) ::kill(p.pid, SIGTERM);
  }
  if (WaitUntilSessionGone(session, known, platform::Clock::now() + 5s)) return;
  for (const auto& p : RemainingOfSession(session, known)) ::kill(p.pid, SIGKILL);
  (void)WaitUntilSessionGone(session, known, platform::Clock::now() + 2s);
}

// How many runners of this process ran in each session. A session is
// ended while the lock is held, so a runner that starts it again waits
// until the old daemon is gone instead of reaching it while it stops.
class BrowserSessionOwners {
 public:
  void Acquire(const std::string& session) {
    std::scoped_lock lock(mu_);
    ++owners_[session];
  }
  void Release(const std::string& session) {
    std::scoped_lock lock(mu_);
    auto it = owners_.find(session);
    if (it == owners_.end() || --it->second > 0) return;
    owners_.erase(it);
    EndBrowserSession(session);
  }
  // At exit: runners that were never destroyed still own their sessions.
  void EndAll() {
    std::scoped_lock lock(mu_);
    for (const auto& [session, count] : owners_) EndBrowserSession(session);
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> owners_ GUARDED_BY(mu_);
};

BrowserSessionOwners& Owners() {
  // Never destroyed: runners held by other static objects may be released
  // after this one would have been.
  static BrowserSessionOwners* owners = [] {
    auto* o = new BrowserSessionOwners();
    std::atexit([] { Owners().EndAll(); });
    return o;
  }();
  return *owners;
}

}  // namespace

std::vector<int> BrowserSessionProcesses(std::string_view session) {
  std::vector<int> pids;
  for (const auto& p : SessionProcessEntries(session)) pids.push_back(p.pid);
  return pids;
}

ExecBrowserRunner::~ExecBrowserRunner() {
  std::set<std::string> sessions;
  {
    std::scoped_lock lock(mu_);
    sessions.swap(sessions_);
  }
  for (const auto& s : sessions) Owners().Release(s);
}

BrowserRun ExecBrowserRunner::Run(const platform::Context& ctx, const std::string& dir,
                                  const std::vector<std::string>& args) const {
  BrowserRun out;
  auto prefix = ResolveBrowserCommand(Command, PlaywrightSearchStarts(), std::nullopt);
  if (!prefix) {
    out.error = prefix.error();
    return out;
  }
  process::Options opts;
  opts.argv = std::move(*prefix);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.dir = dir;
  opts.env = Env.empty() ? ChildEnvironment() : WithoutProgramCredentials(Env);
  // The automation program looks for a browser of its own by default; the
  // system's Chromium is the one this machine has.
  if (::access("/usr/bin/chromium", X_OK) == 0) {
    if (!process::GetEnv(opts.env, "PLAYWRIGHT_MCP_EXECUTABLE_PATH")) {
      process::SetEnv(opts.env, "PLAYWRIGHT_MCP_EXECUTABLE_PATH", "/usr/bin/chromium");
    }
    if (!process::GetEnv(opts.env, "PLAYWRIGHT_MCP_BROWSER"))
      process::SetEnv(opts.env, "PLAYWRIGHT_MCP_BROWSER", "chromium");
  }

  const std::string session = SessionOfArgs(args);
  {
    std::scoped_lock lock(mu_);
    if (sessions_.insert(session).second) Owners().Acquire(session);
  }
  process::SetEnv(opts.env, kBrowserOwnerVariable, BrowserOwnerValue(session));

  std::string collected;
  auto run = process::Run(ctx, opts, {}, [&](std::string_view b) { collected.append(b); });
  out.output = std::string(platform::utf8::TrimSpace(collected));
  if (run && run->status.Success()) return out;
  std::string failure = run ? FailureText(*run, ctx) : run.error().message();
  out.output = out.output.empty() ? failure : out.output + "\n\n" + failure;
  out.error = platform::Error(out.output);
  return out;
}

}  // namespace brevon::tools
