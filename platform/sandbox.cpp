#include "platform/sandbox.h"
#include "platform/sandbox_controls.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <array>
#include <mutex>

#include "platform/confine.h"
#include "platform/crypto.h"
#include "platform/fs/fs.h"
#include "platform/landlock.h"
#include "platform/process.h"
#include "platform/thread_annotations.h"

namespace brevon::platform::sandbox {

namespace {

constexpr std::string_view kHelperName = "reridav-sandbox";

// Variables through which a command would reach the desktop, its bus or
// the user's agents, though no socket of theirs is in its view.
constexpr std::array<std::string_view, 7> kDesktopVariables = {
    "DISPLAY",       "WAYLAND_DISPLAY", "XAUTHORITY",      "DBUS_SESSION_BUS_ADDRESS",
    "SSH_AUTH_SOCK", "GPG_AGENT_INFO",  "XDG_RUNTIME_DIR",
};

// Files in a writable folder that other programs run or obey later: git's
// settings and hooks, the team folder, direnv, npm, yarn, editor tasks.
constexpr std::array<std::string_view, 9> kControlFiles = {
    ".git/config", ".git/hooks",  ".git/info",          ".halvex", ".envrc", ".npmrc",
    ".yarnrc",     ".yarnrc.yml", ".vscode/tasks.json",
};

// What a login, a shell or the desktop session runs from the home folder.
constexpr std::array<std::string_view, 17> kHomeStartupFiles = {
    ".profile",        ".bashrc",          ".bash_profile", ".bash_login",       ".bash_logout",
    ".zshrc",          ".zshenv",          ".zprofile",     ".zlogin",           ".xprofile",
    ".xsessionrc",     ".pam_environment", ".gitconfig",    ".config/autostart", ".config/environment.d",
    ".config/systemd", ".config/git",
};

std::mutex g_program_mu;
ProgramFolders g_program GUARDED_BY(g_program_mu);

bool isExecutable(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The sandbox's start-up program: beside this executable (an installed
// program), else where the build put it.
const std::string& helperPath() {
  static const std::string path = [] {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      std::string beside = dirOf(std::string(self, static_cast<size_t>(n))) + "/" + std::string(kHelperName);
      if (isExecutable(beside)) return beside;
    }
#ifdef BREVON_SANDBOX_HELPER
    if (isExecutable(BREVON_SANDBOX_HELPER)) return std::string(BREVON_SANDBOX_HELPER);
#endif
    return std::string();
  }();
  return path;
}

const std::string& bwrapPath() {
  static const std::string path = [] {
    if (isExecutable("/usr/bin/bwrap")) return std::string("/usr/bin/bwrap");
    auto found = process::LookPath("bwrap");
    return found ? *found : std::string();
  }();
  return path;
}

// The namespaces every sandbox asks for, minus the network when kept.
std::vector<std::string> unshareArgs(bool network) {
  std::vector<std::string> args = {"--unshare-user-try",
                                   "--unshare-ipc",
                                   "--unshare-pid",
                                   "--unshare-uts",
                                   "--unshare-cgroup-try",
                                   "--cap-drop",
                                   "ALL"};
  if (!network) args.emplace_back("--unshare-net");
  return args;
}

// The path with its links resolved when it exists; empty when it does not.
std::string existing(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool within(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

std::string homeOf(const Policy& policy) {
  if (!policy.home.empty()) return policy.home;
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) : std::string();
}

// The user's package caches that exist, below `home`: the same list the
// write fence has always let commands fill.
std::vector<std::string> userCaches(const std::string& home) {
  std::vector<std::string> out;
  if (home.empty()) return out;
  for (std::string& f : confine::StandardWritableFolders(home)) {
    if (within(f, home) && f != home) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

void SetProgramFolders(ProgramFolders folders) {
  std::scoped_lock lock(g_program_mu);
  g_program = std::move(folders);
}

bool NamespacesAvailable() {
  static const bool available = [] {
    if (bwrapPath().empty()) return false;
    process::Options probe;
    probe.argv = {bwrapPath()};
    for (std::string& a : unshareArgs(false)) probe.argv.push_back(std::move(a));
    for (const char* a : {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--", "true"}) {
      probe.argv.emplace_back(a);
    }
    probe.env = {"PATH=/usr/bin:/bin"};
    auto ran = process::RunCaptured(Context::Background(), probe);
    return ran && ran->status.Success();
  }();
  return available;
}

Isolation MachineIsolation() { return NamespacesAvailable() ? Isolation::kNamespaces : Isolation::kReduced; }

std::string_view ReducedIsolationText() {
  return "This system does not let the program create namespaces, so commands that run without your approval are "
         "only fenced (writes outside the project, terminal input and the environment are blocked) and can still read "
         "your files and reach the network and your desktop.";
}

const std::vector<std::string>& StandardHidden() {
  static const std::vector<std::string> hidden = {
      ".ssh",   ".gnupg",  ".local/share/keyrings", ".config/gh", ".aws", ".kube", ".docker/config.json",
      ".netrc", ".pgpass", ".vault-token",          ".velto",
  };
  return hidden;
}

std::vector<std::string> ControlPaths(const std::string& workspace, const std::string& home) {
  std::vector<std::string> out;
  for (std::string_view rel : kControlFiles) out.push_back(workspace + "/" + std::string(rel));
  // A worktree's .git is a file naming the repository: swapping it would
  // point the person's next git command at one the command made.
  if (isRegularFile(workspace + "/.git")) out.push_back(workspace + "/.git");
  if (!home.empty() && within(home, workspace)) {
    for (std::string_view rel : kHomeStartupFiles) out.push_back(home + "/" + std::string(rel));
  }
  return out;
}

std::shared_ptr<const Sandbox> Sandbox::Make(Policy policy) {
  std::shared_ptr<Sandbox> s(new Sandbox());
  if (std::string root = existing(policy.workspace); !root.empty()) policy.workspace = root;
  for (std::string& w : policy.writable) {
    if (std::string root = existing(w); !root.empty()) w = root;
  }
  const std::string home = homeOf(policy);
  ProgramFolders program;
  {
    std::scoped_lock lock(g_program_mu);
    program = g_program;
  }

  std::vector<std::string> hidden;
  auto hide = [&](const std::string& path) {
    if (!home.empty() && !path.empty() && path[0] != '/') {
      hidden.push_back(home + "/" + path);
    } else if (!path.empty()) {
      hidden.push_back(path);
    }
  };
  for (const std::string& h : StandardHidden()) hide(h);
  for (const std::string& h : program.hidden) hide(h);
  for (const std::string& h : policy.hidden) hide(h);
  if (!program.store.empty()) hide(program.store);
  // Links resolved, the ones that exist, each once, a folder before what it
  // holds (which it already hides).
  std::vector<std::string> resolved;
  for (const std::string& h : hidden) {
    if (std::string r = existing(h); !r.empty() && r != "/") resolved.push_back(std::move(r));
  }
  std::sort(resolved.begin(), resolved.end());
  resolved.erase(std::unique(resolved.begin(), resolved.end()), resolved.end());
  for (const std::string& r : resolved) {
    if (s->hidden_.empty() || !within(r, s->hidden_.back()) || !isDirectory(s->hidden_.back())) s->hidden_.push_back(r);
  }

  if (policy.private_caches && !program.store.empty() && !policy.workspace.empty()) {
    s->private_caches_ = program.store + "/sandbox-caches/" + crypto::Sha256Hex(policy.workspace).substr(0, 16);
    (void)fs::MkdirAll(s->private_caches_ + "/.cache");
    for (const std::string& f : userCaches(home)) (void)fs::MkdirAll(s->private_caches_ + f.substr(home.size()));
  }

  s->helper_ = helperPath();
  s->isolation_ = !policy.without_namespaces && NamespacesAvailable() ? Isolation::kNamespaces : Isolation::kReduced;
  s->policy_ = std::move(policy);
  return s;
}

std::vector<std::string> Sandbox::NamespaceArgs(const std::string& dir, Lifetime lifetime) const {
  std::vector<std::string> a = unshareArgs(policy_.network);
  auto add = [&a](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) a.emplace_back(w);
  };
  // A call's sandbox dies with the call: bwrap leaves when the command
  // does, and its first process (and with it the whole namespace) with
  // bwrap. A terminal's outlives the thread that started it, so the
  // start-up program is its first process instead, and ends everything in
  // the namespace when the shell ends.
  if (lifetime == Lifetime::kCall) {
    add({"--die-with-parent"});
  } else {
    add({"--as-pid-1"});
  }
  add({"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--tmpfs", "/var/tmp", "--tmpfs",
       "/run"});
  struct stat st {};
  if (::lstat("/var/run", &st) == 0 && S_ISDIR(st.st_mode)) add({"--tmpfs", "/var/run"});

  // First, so that what is hidden stays hidden below them.
  for (const std::string& r : policy_.readable) {
    if (std::string target = existing(r); !target.empty() && r.starts_with('/')) add({"--ro-bind", target, r});
  }

  std::vector<std::string> roots = {policy_.workspace};
  roots.insert(roots.end(), policy_.writable.begin(), policy_.writable.end());
  auto inWritable = [&roots](const std::string& p) {
    return std::any_of(roots.begin(), roots.end(), [&p](const std::string& r) { return !r.empty() && within(p, r); });
  };
  auto hideOne = [&](const std::string& h) {
    if (isDirectory(h)) {
      add({"--tmpfs", h});
    } else {
      add({"--ro-bind", "/dev/null", h});
    }
  };
  // What lies outside the writable folders is hidden before they are bound
  // (one of them may lie inside it), what lies inside them after.
  for (const std::string& h : hidden_) {
    if (!inWritable(h)) hideOne(h);
  }
  for (const std::string& r : roots) {
    if (!r.empty()) add({"--bind", r, r});
  }
  for (const std::string& h : hidden_) {
    if (inWritable(h)) hideOne(h);
  }
  const std::string home = homeOf(policy_);
  if (!private_caches_.empty()) {
    add({"--bind", private_caches_, private_caches_});
    for (const std::string& f : userCaches(home)) add({"--bind", private_caches_ + f.substr(home.size()), f});
  } else {
    for (const std::string& f : userCaches(home)) add({"--tmpfs", f});
  }
  // Hidden folders stay empty: nothing can be left in them for a later run.
  for (const std::string& h : hidden_) {
    if (isDirectory(h)) add({"--remount-ro", h});
  }
  for (const std::string& r : roots) {
    if (r.empty()) continue;
    for (const std::string& c : ControlPaths(r, home)) {
      std::string target = existing(c);
      if (!target.empty() && inWritable(target)) add({"--ro-bind", target, target});
    }
  }
  // The start-up program may itself lie below a folder the sandbox covers
  // (a build under /tmp): it is bound where the command line names it.
  if (!helper_.empty() && helper_.front() == '/') add({"--ro-bind", helper_, helper_});
  add({"--chdir", !dir.empty() ? dir : !policy_.workspace.empty() ? policy_.workspace : std::string("/")});
  return a;
}

std::vector<std::string> Sandbox::FenceArgs() const {
  std::vector<std::string> a;
  if (landlock::Abi() <= 0) return a;
  a.emplace_back("--fence");
  auto write = [&a](const std::string& folder) {
    if (folder.empty()) return;
    a.emplace_back("--write");
    a.push_back(folder);
  };
  write(policy_.workspace);
  for (const std::string& w : policy_.writable) write(w);
  if (isolation_ == Isolation::kNamespaces) {
    write("/tmp");
    write("/var/tmp");
    const std::string home = homeOf(policy_);
    for (const std::string& f : userCaches(home)) write(f);
  } else {
    for (const std::string& t : fs::TempRoots()) {
      if (t.starts_with('/')) write(t);
    }
  }
  write(private_caches_);
  return a;
}

std::vector<std::string> Sandbox::Command(const std::vector<std::string>& command, const std::string& dir,
                                          Lifetime lifetime) const {
  // A bare name: the spawn looks it up and fails when it is nowhere.
  const std::string helper = helper_.empty() ? std::string(kHelperName) : helper_;
  std::vector<std::string> argv;
  if (isolation_ == Isolation::kNamespaces) {
    // A call's sandbox is killed, never asked to stop: bwrap itself can
    // start it. A terminal's is stopped with SIGTERM first, which must reach
    // the command while bwrap, which would die of it, waits.
    if (lifetime == Lifetime::kBackground) argv = {helper, "front", "--"};
    argv.push_back(bwrapPath());
    for (std::string& a : NamespaceArgs(dir, lifetime)) argv.push_back(std::move(a));
    argv.insert(argv.end(), {"--", helper, "init", lifetime == Lifetime::kCall ? "--exec" : "--pid1"});
  } else {
    argv = {helper, "init"};
  }
  for (std::string& a : FenceArgs()) argv.push_back(std::move(a));
  argv.emplace_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::vector<std::string> Sandbox::Environment(std::vector<std::string> env) const {
  process::RemoveEnv(env, [](std::string_view name) {
    return std::find(kDesktopVariables.begin(), kDesktopVariables.end(), name) != kDesktopVariables.end();
  });
  // The command's /tmp is its own; a temporary folder named elsewhere is
  // not in its view.
  if (isolation_ == Isolation::kNamespaces) process::SetEnv(env, "TMPDIR", "/tmp");
  if (!private_caches_.empty()) {
    const std::string& p = private_caches_;
    process::SetEnv(env, "XDG_CACHE_HOME", p + "/.cache");
    process::SetEnv(env, "npm_config_cache", p + "/.npm");
    process::SetEnv(env, "YARN_CACHE_FOLDER", p + "/.cache/yarn");
    process::SetEnv(env, "PIP_CACHE_DIR", p + "/.cache/pip");
    process::SetEnv(env, "GOPATH", p + "/go");
    process::SetEnv(env, "GOMODCACHE", p + "/go/pkg/mod");
    process::SetEnv(env, "GOCACHE", p + "/.cache/go-build");
  }
  return env;
}

std::vector<std::string> ControlFilesNow(const Sandbox& sandbox) {
  std::vector<std::string> out;
  const Policy& policy = sandbox.policy();
  const std::string home = homeOf(policy);
  std::vector<std::string> roots = {policy.workspace};
  roots.insert(roots.end(), policy.writable.begin(), policy.writable.end());
  struct stat st {};
  for (const std::string& r : roots) {
    if (r.empty()) continue;
    for (std::string& c : ControlPaths(r, home)) {
      if (::lstat(c.c_str(), &st) == 0) out.push_back(std::move(c));
    }
    std::error_code ec;
    for (const auto& hook : std::filesystem::directory_iterator(r + "/.git/hooks", ec)) {
      if (!hook.path().filename().string().ends_with(".sample")) out.push_back(hook.path().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string SetAsideNewControlFiles(const Sandbox& sandbox, const std::vector<std::string>& before) {
  std::vector<std::string> moved;
  const std::string& workspace = sandbox.policy().workspace;
  struct stat st {};
  for (const std::string& c : ControlFilesNow(sandbox)) {
    // A folder set aside took what it held along.
    if (std::binary_search(before.begin(), before.end(), c) || ::lstat(c.c_str(), &st) != 0) continue;
    std::string target = c + ".unasked";
    for (int n = 2; ::lstat(target.c_str(), &st) == 0; ++n) target = c + ".unasked-" + std::to_string(n);
    if (::rename(c.c_str(), target.c_str()) != 0) continue;
    auto shown = [&workspace](const std::string& p) {
      return within(p, workspace) && p != workspace ? p.substr(workspace.size() + 1) : p;
    };
    moved.push_back(shown(c) + " (now " + shown(target) + ")");
  }
  if (moved.empty()) return {};
  std::string list;
  for (const std::string& m : moved) list += (list.empty() ? "" : ", ") + m;
  return "This command created files that other programs run or obey later; they were renamed so that nothing uses "
         "them before a person has looked at them: " +
         list + ".";
}

std::shared_ptr<const Sandbox> ForWorkspace(const std::string& workspace) {
  Policy policy;
  policy.workspace = workspace;
  return Sandbox::Make(std::move(policy));
}

std::string NetworkNote(std::string_view output) {
  static constexpr std::array<std::string_view, 10> kSigns = {
      "Could not resolve host",
      "Temporary failure in name resolution",
      "Name or service not known",
      "getaddrinfo",
      "ENOTFOUND",
      "EAI_AGAIN",
      "Network is unreachable",
      "ENETUNREACH",
      "No address associated with hostname",
      "Could not resolve",
  };
  for (std::string_view sign : kSigns) {
    if (output.find(sign) != std::string_view::npos) {
      return "This command ran in the sandbox, which has no network beyond its own loopback; what needs the "
             "internet has to be run with a person's approval.";
    }
  }
  return {};
}

}  // namespace brevon::platform::sandbox
