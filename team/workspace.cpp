#include "team/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/text/utf8.h"
#include "platform/fs/walk.h"
#include "team/evidence.h"
#include "team/store.h"

namespace brevon::team {

namespace fs = platform::fs;
namespace path = platform::path;
namespace process = platform::process;
using platform::Fail;
using platform::Ok;
using platform::Result;

namespace {

constexpr std::string_view kBaselineMessage = "Project baseline before team execution";
constexpr size_t kGitErrorBytes = 1500;
constexpr size_t kCheckpointBatch = 100;
// git removes its lock files when asked to stop; killed outright it leaves
// index.lock behind and every later command on that worktree fails.
constexpr auto kGitStopGrace = std::chrono::seconds(5);

// Settings every team git command runs with, whatever the repository's own
// configuration says: a fixed identity, no signing, and nothing a worker
// could configure to run a program of its choosing.
constexpr std::array<std::string_view, 5> kGitSettings = {
    "user.name=Brevon AI Team", "user.email=team@brevon.localhost", "commit.gpgsign=false", "core.hooksPath=/dev/null",
    "core.fsmonitor=false",
};

// Read by git before the project's own .gitattributes, so the files go in
// and come out byte for byte, and no merge or diff driver that a worker
// names in a committed .gitattributes is ever chosen ("!" puts git's own
// default back whatever a later file says).
constexpr std::string_view kByteExactAttributes = "* -text -eol -filter -ident -working-tree-encoding !merge !diff\n";

// Subcommands that can show a diff: an external diff or a text conversion
// configured in the repository would run a program.
bool showsDiffs(std::string_view sub) {
  return sub == "diff" || sub == "log" || sub == "show" || sub == "format-patch" || sub == "diff-tree" ||
         sub == "diff-index" || sub == "diff-files" || sub == "whatchanged";
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::string> ReadAll(int fd, const std::string& name) {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      return Fail(fs::OsError("read", name, errno));
    }
  }
}

// Creates `p` (which must not exist) with exactly `mode`, whatever the umask.
platform::Status WriteNew(const std::string& p, std::string_view data, mode_t mode) {
  platform::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(fs::OsError("open", p, errno));
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::OsError("write", p, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd.get(), mode) != 0) return Fail(fs::OsError("chmod", p, errno));
  return Ok();
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

bool SameSnapshot(const SourceSnapshot& a, const SourceSnapshot& b) { return a == b; }

}  // namespace

bool excludedSourceName(std::string_view name) {
  static constexpr std::array<std::string_view, 18> kExcluded = {
      ".git",   ".halvex",       "node_modules", "vendor", ".venv", "venv",   "__pycache__", ".next",   ".nuxt",
      ".cache", ".pytest_cache", ".DS_Store",    ".aws",   ".ssh",  ".npmrc", ".netrc",      ".pypirc", "auth.json"};
  return std::find(kExcluded.begin(), kExcluded.end(), name) != kExcluded.end();
}

Result<SourceSnapshot> sourceFiles(const std::string& folder) {
  SourceSnapshot snap;
  uint64_t total = 0;
  std::optional<platform::Error> failure;
  auto walked = platform::walk::Walk(folder, [&](const platform::walk::Entry& e) {
    using platform::walk::Action;
    using platform::walk::Type;
    if (excludedSourceName(e.name) || !SafeTaskPath(e.rel) || e.type == Type::kSymlink) return Action::kSkip;
    const std::string rel(e.rel);
    if (e.type == Type::kDir) {
      // The walk passes over folders it cannot read; a snapshot must not.
      platform::UniqueFd dir(
          ::openat(e.dir_fd, std::string(e.name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir.valid()) {
        failure = fs::OsError("open", path::Join(folder, rel), errno);
        return Action::kStop;
      }
      return Action::kContinue;
    }
    if (e.type != Type::kFile) {
      failure = platform::Error(fmt::format("unsupported source file {}", rel));
      return Action::kStop;
    }
    platform::UniqueFd fd(::openat(e.dir_fd, std::string(e.name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const std::string full = path::Join(folder, rel);
    if (!fd.valid()) {
      failure = fs::OsError("open", full, errno);
      return Action::kStop;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      failure = fs::OsError("stat", full, errno);
      return Action::kStop;
    }
    if (!S_ISREG(st.st_mode)) {
      failure = platform::Error(fmt::format("unsupported source file {}", rel));
      return Action::kStop;
    }
    total += static_cast<uint64_t>(st.st_size);
    if (snap.size() >= kSnapshotMaxFiles || total > kSnapshotMaxBytes) {
      failure = platform::Error("source snapshot exceeds 5000 files or 64 MiB; narrow the project folder");
      return Action::kStop;
    }
    auto data = ReadAll(fd.get(), full);
    if (!data) {
      failure = data.error();
      return Action::kStop;
    }
    snap[rel] = hash(*data);
    return Action::kContinue;
  });
  if (!walked) return Fail(walked.error());
  if (failure) return Fail(*failure);
  return snap;
}

std::vector<std::string> workerEnvironment(std::vector<std::string> env) {
  process::RemoveEnv(env, [](std::string_view name) {
    std::string upper(name);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (std::string_view part : {"TOKEN", "SECRET", "PASSWORD", "API_KEY", "ACCESS_KEY", "PRIVATE_KEY"}) {
      if (upper.find(part) != std::string::npos) return true;
    }
    for (std::string_view prefix : {"QUARNEL_", "HALVEX_", "OPENAI_", "ANTHROPIC_"}) {
      if (upper.starts_with(prefix)) return true;
    }
    return upper == "SSH_AUTH_SOCK" || upper == "NODE_TEST_CONTEXT";
  });
  return env;
}

std::vector<std::string> workerEnvironment() { return workerEnvironment(process::Environ()); }

Result<std::string> gitCommand(const platform::Context& ctx, const std::string& dir,
                               const std::vector<std::string>& args) {
  process::Options opts;
  opts.argv = {"git", "-C", dir};
  for (std::string_view setting : kGitSettings) {
    opts.argv.emplace_back("-c");
    opts.argv.emplace_back(setting);
  }
  if (!args.empty() && showsDiffs(args.front())) {
    opts.argv.push_back(args.front());
    opts.argv.emplace_back("--no-ext-diff");
    opts.argv.emplace_back("--no-textconv");
    opts.argv.insert(opts.argv.end(), args.begin() + 1, args.end());
  } else {
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  }
  opts.env = workerEnvironment();
  process::SetEnv(opts.env, "GIT_CONFIG_NOSYSTEM", "1");
  process::SetEnv(opts.env, "GIT_CONFIG_GLOBAL", "/dev/null");
  // Paths handed to git are file names, never patterns: «[.]env» must not
  // add «.env».
  process::SetEnv(opts.env, "GIT_LITERAL_PATHSPECS", "1");
  // Every team command runs at the top of its own repository or worktree;
  // a folder that has lost its repository must not fall through to the
  // repository of a folder around it (the user's own, around the team
  // folder).
  if (path::IsAbs(dir)) process::SetEnv(opts.env, "GIT_CEILING_DIRECTORIES", path::Dir(dir));
  const std::string what = JoinArgs(args);
  auto ran = process::RunCaptured(ctx, std::move(opts), 1 << 20, kGitStopGrace);
  if (!ran) {
    if (auto err = ctx.Err()) return Fail(platform::WrapErrorf(*err, "git {}: {}", what, err->message()));
    return Fail(platform::WrapErrorf(ran.error(), "git {}: {}", what, ran.error().message()));
  }
  if (!ran->status.Success()) {
    std::string output = ran->err + ran->out;
    if (output.size() > kGitErrorBytes) {
      output.resize(kGitErrorBytes);
      output += kTruncatedMarker;
    }
    return Fail(fmt::format("git {}: {}", what, output));
  }
  return std::string(platform::utf8::TrimSpace(ran->out));
}

Result<std::string> gitConfigSeal(const platform::Context& ctx, const std::string& dir) {
  auto common = gitCommand(ctx, dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common) return Fail(common.error());
  const std::string config = path::Join(*common, "config");
  auto data = fs::ReadFile(config);
  if (!data) return Fail(data.error());
  return platform::crypto::Sha256Hex(*data);
}

platform::Status checkGitConfigSeal(const platform::Context& ctx, const std::string& dir, const std::string& seal) {
  auto now = gitConfigSeal(ctx, dir);
  if (!now) return Fail(now.error());
  if (*now != seal) return Fail(std::string(kGitConfigChanged));
  return platform::Ok();
}

Result<std::string> checkpoint(const platform::Context& ctx, const std::string& worktree, ExecutionWorkspace& record,
                               std::string_view message) {
  // A worker ran in this worktree since the seal was taken; what it may have
  // configured must not run in the commit below.
  if (!record.ConfigSeal.empty()) {
    if (auto st = checkGitConfigSeal(ctx, worktree, record.ConfigSeal); !st) return Fail(st.error());
  }
  auto snap = sourceFiles(worktree);
  if (!snap) return Fail(snap.error());
  if (auto st = gitCommand(ctx, worktree, {"add", "--update"}); !st) return Fail(st.error());
  std::vector<std::string> paths;
  for (const auto& [rel, digest] : *snap) paths.push_back(rel);  // the map is in byte order
  for (size_t i = 0; i < paths.size(); i += kCheckpointBatch) {
    std::vector<std::string> args = {"add", "--force", "--"};
    args.insert(args.end(), paths.begin() + static_cast<std::ptrdiff_t>(i),
                paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), i + kCheckpointBatch)));
    if (auto st = gitCommand(ctx, worktree, args); !st) return Fail(st.error());
  }
  // add passes over a folder that holds a repository of its own (what a
  // project generator's «git init» leaves) and still succeeds; the index
  // takes those files when they are named to it directly.
  auto listed = gitCommand(ctx, worktree, {"ls-files", "-z"});
  if (!listed) return Fail(listed.error());
  std::set<std::string_view> indexed;
  for (size_t start = 0; start < listed->size();) {
    size_t end = listed->find('\0', start);
    if (end == std::string::npos) end = listed->size();
    indexed.insert(std::string_view(*listed).substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> unstaged;
  for (const std::string& rel : paths) {
    if (!indexed.contains(rel)) unstaged.push_back(rel);
  }
  for (size_t i = 0; i < unstaged.size(); i += kCheckpointBatch) {
    std::vector<std::string> args = {"update-index", "--add", "--"};
    args.insert(args.end(), unstaged.begin() + static_cast<std::ptrdiff_t>(i),
                unstaged.begin() + static_cast<std::ptrdiff_t>(std::min(unstaged.size(), i + kCheckpointBatch)));
    if (auto st = gitCommand(ctx, worktree, args); !st) return Fail(st.error());
  }
  if (auto st = gitCommand(ctx, worktree, {"commit", "--allow-empty", "-m", std::string(message)}); !st) {
    return Fail(st.error());
  }
  auto head = gitCommand(ctx, worktree, {"rev-parse", "HEAD"});
  if (!head) return Fail(head.error());
  record.Commit = *head;
  return *head;
}

mode_t sourceMode(const std::string& worktree, std::string_view rel) {
  struct stat st {};
  if (::stat(path::Join(worktree, rel).c_str(), &st) != 0) return 0644;
  return st.st_mode & 0777;
}

// ---- the store's execution record ----

Result<std::string> Store::prepareExecution(const platform::Context& ctx, State& state) {
  if (state.Execution && !state.Execution->AppliedCommit.empty()) state.Execution.reset();
  if (state.Execution) {
    auto worktree = Path(state.Execution->Path);
    if (!worktree) return Fail(platform::Wrap("build workspace unavailable", worktree.error()));
    auto inside = gitCommand(ctx, *worktree, {"rev-parse", "--is-inside-work-tree"});
    if (!inside) return Fail(platform::Wrap("build workspace unavailable", inside.error()));
    if (!state.Execution->ConfigSeal.empty()) {
      if (auto st = checkGitConfigSeal(ctx, *worktree, state.Execution->ConfigSeal); !st) return Fail(st.error());
    }
    return *worktree;
  }
  auto snap = sourceFiles(root_);
  if (!snap) return Fail(snap.error());

  const int64_t n = NowNanos();
  const std::string folder = fmt::format("execution/{}", n);
  auto snapshot = Path(folder + "/snapshot");
  if (!snapshot) return Fail(snapshot.error());
  if (auto st = fs::MkdirAll(*snapshot, 0700); !st) return Fail(st.error());
  for (const auto& [rel, digest] : *snap) {
    auto source = SafePath(root_, rel);
    if (!source) return Fail(source.error());
    const std::string dest = path::Join(*snapshot, rel);
    if (auto st = fs::MkdirAll(path::Dir(dest), 0755); !st) return Fail(st.error());
    auto data = fs::ReadFile(*source);
    if (!data) return Fail(data.error());
    struct stat st {};
    if (::stat(source->c_str(), &st) != 0) return Fail(fs::OsError("stat", *source, errno));
    if (auto w = WriteNew(dest, *data, st.st_mode & 0777); !w) return Fail(w.error());
  }

  if (auto st = gitCommand(ctx, *snapshot, {"init", "-b", "baseline"}); !st) return Fail(st.error());
  const std::string info = path::Join(*snapshot, ".git/info");
  if (auto st = fs::MkdirAll(info, 0700); !st) return Fail(st.error());
  if (auto st = fs::WriteFile(path::Join(info, "attributes"), kByteExactAttributes, 0600); !st) {
    return Fail(st.error());
  }
  for (const std::vector<std::string>& args : std::initializer_list<std::vector<std::string>>{
           {"add", "--all", "--force"}, {"commit", "--allow-empty", "-m", std::string(kBaselineMessage)}}) {
    if (auto st = gitCommand(ctx, *snapshot, args); !st) return Fail(st.error());
  }
  auto base = gitCommand(ctx, *snapshot, {"rev-parse", "HEAD"});
  if (!base) return Fail(base.error());

  const int64_t m = std::max(NowNanos(), n + 1);
  const std::string branch = fmt::format("team-{}", m);
  auto worktree = Path(folder + "/worktree");
  if (!worktree) return Fail(worktree.error());
  if (auto st = gitCommand(ctx, *snapshot, {"worktree", "add", "-b", branch, *worktree, *base}); !st) {
    return Fail(st.error());
  }

  auto seal = gitConfigSeal(ctx, *worktree);
  if (!seal) return Fail(seal.error());

  ExecutionWorkspace record;
  record.ConfigSeal = std::move(*seal);
  record.Path = folder + "/worktree";
  record.Branch = branch;
  record.BaseCommit = *base;
  record.Commit = *base;
  record.BaseFiles = std::move(*snap);
  state.Execution = std::move(record);
  if (auto st = Persist(state); !st) return Fail(st.error());
  return *worktree;
}

namespace {

constexpr std::string_view kProjectFolder = "a folder";

// Whether the project's folder at `rel` (absolute `dir`) holds nothing but
// files of the baseline that the release removes, so that once they are
// gone a file of the release may take its place. A folder the baseline
// never saw anything in, or anything else inside it (a link, a file the
// snapshot skips, a kept file), is the user's and stays.
bool HoldsPathsBelow(const SourceSnapshot& snap, const std::string& rel) {
  const std::string prefix = rel + "/";
  auto first = snap.lower_bound(prefix);
  return first != snap.end() && first->first.starts_with(prefix);
}

bool FolderGivesWay(const std::string& dir, const std::string& rel, const SourceSnapshot& base,
                    const SourceSnapshot& w) {
  if (!HoldsPathsBelow(base, rel)) return false;
  const std::string prefix = rel + "/";
  bool gives_way = true;
  auto walked = platform::walk::Walk(dir, [&](const platform::walk::Entry& e) {
    using platform::walk::Action;
    using platform::walk::Type;
    if (e.type == Type::kDir) return Action::kContinue;
    const std::string full = prefix + std::string(e.rel);
    if (e.type != Type::kFile || !base.contains(full) || w.contains(full)) {
      gives_way = false;
      return Action::kStop;
    }
    return Action::kContinue;
  });
  return walked && gives_way;
}

// Removes `dir` and the folders below it, all of which must be empty of
// anything else by now; rmdir refuses a folder that is not.
platform::Status RemoveEmptyFolders(const std::string& dir) {
  std::vector<std::string> folders;
  auto walked = platform::walk::Walk(dir, [&](const platform::walk::Entry& e) {
    if (e.type == platform::walk::Type::kDir) folders.push_back(path::Join(dir, e.rel));
    return platform::walk::Action::kContinue;
  });
  if (!walked) return Fail(walked.error());
  // The walk lists a folder before what is inside it.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0) return Fail(fs::OsError("remove", *it, errno));
  }
  if (::rmdir(dir.c_str()) != 0) return Fail(fs::OsError("remove", dir, errno));
  return Ok();
}

// Where the release writes `rel` in the project. A regular file of the
// baseline may stand where the path needs a folder: the release removes
// it (the project equals the baseline, and the worktree cannot hold both
// a file and a folder of one name), so the path is placed below where that
// file is.
Result<std::string> ReleaseDest(const std::string& root, const std::string& rel) {
  auto dest = SafeWorkerPath(root, rel);
  if (dest || fs::Errno(dest.error()) != ENOTDIR) return dest;
  const size_t cut = rel.rfind('/');
  if (cut == std::string::npos) return dest;
  const std::string parent_rel = rel.substr(0, cut);
  struct stat st {};
  const std::string literal = path::Join(root, parent_rel);
  if (::lstat(literal.c_str(), &st) != 0) {
    if (errno != ENOTDIR) return dest;
  } else if (!S_ISREG(st.st_mode)) {
    return dest;
  }
  auto parent = ReleaseDest(root, parent_rel);
  if (!parent) return parent;
  return path::Join(*parent, rel.substr(cut + 1));
}

// The permission bits a release writes over an existing project file: the
// worktree's copy came out of git, which keeps nothing but the executable
// bit, so only that bit is taken from it (granted where the file is
// readable); the rest stays as the user set it. A new file takes the
// worktree's bits.
mode_t ReleaseMode(const std::string& dest, mode_t worktree_mode) {
  struct stat st {};
  if (::lstat(dest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return worktree_mode;
  const mode_t own = st.st_mode & 0777;
  if ((worktree_mode & 0111) == 0) return own & ~mode_t{0111};
  return own | ((own & 0444) >> 2);
}

// The digest of the project's file at `rel` as the apply compares it:
// "missing" when nothing is there. Anything but a regular file (a link the
// snapshot could not see, a folder) is reported as such so that it never
// equals a baseline digest.
Result<std::string> ProjectDigest(const std::string& root, const std::string& rel, const std::string& resolved) {
  struct stat st {};
  const std::string literal = path::Join(root, rel);
  if (::lstat(literal.c_str(), &st) != 0) {
    // A file where the path needs a folder: nothing can be at the path.
    if (errno == ENOENT || errno == ENOTDIR) return std::string("missing");
    return Fail(fs::OsError("lstat", literal, errno));
  }
  if (S_ISDIR(st.st_mode)) return std::string(kProjectFolder);
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  auto data = fs::ReadFile(resolved);
  if (!data) {
    if (fs::IsNotExist(data.error())) return std::string("missing");
    return Fail(data.error());
  }
  return hash(*data);
}

}  // namespace

platform::Status Store::ApplyExecution(State& state) const {
  if (!state.Execution) return Ok();
  ExecutionWorkspace& exec = *state.Execution;
  auto worktree = Path(exec.Path);
  if (!worktree) return Fail(worktree.error());
  auto w = sourceFiles(*worktree);
  if (!w) return Fail(w.error());
  if (!exec.VerifiedFiles || !SameSnapshot(*exec.VerifiedFiles, *w)) {
    return Fail("build workspace changed after QA; run independent verification again before accepting");
  }
  if (!exec.AppliedCommit.empty() && exec.AppliedCommit == exec.Commit) return Ok();

  struct Change {
    std::string rel;
    std::string dest;
    bool remove;
    bool folder_gives_way = false;
  };
  std::vector<Change> changes;
  for (const auto& [rel, digest] : *w) {
    auto base = exec.BaseFiles.find(rel);
    if (base == exec.BaseFiles.end() || base->second != digest) changes.push_back({rel, "", false});
  }
  for (const auto& [rel, digest] : exec.BaseFiles) {
    if (!w->contains(rel)) changes.push_back({rel, "", true});
  }
  // A copy that finished but whose record was never stored leaves the
  // project equal to the worktree on every changed path: that is this
  // release already applied, not a project that drifted under it.
  if (!changes.empty()) {
    bool applied = true;
    for (const Change& c : changes) {
      auto dest = ReleaseDest(root_, c.rel);
      if (!dest) return Fail(dest.error());
      auto now = ProjectDigest(root_, c.rel, *dest);
      if (!now) return Fail(now.error());
      // A removed file may have made way for a folder of the release.
      const bool made_way = c.remove && *now == kProjectFolder && HoldsPathsBelow(*w, c.rel);
      if (*now != (c.remove ? std::string("missing") : w->at(c.rel)) && !made_way) {
        applied = false;
        break;
      }
    }
    if (applied) {
      exec.AppliedCommit = exec.Commit;
      return Ok();
    }
  }
  auto p = sourceFiles(root_);
  if (!p) return Fail(p.error());
  if (!SameSnapshot(*p, exec.BaseFiles)) {
    return Fail(
        "original project changed since the build snapshot; reconcile these edits before accepting this release");
  }
  // Every destination is checked before anything is written.
  for (Change& c : changes) {
    auto dest = ReleaseDest(root_, c.rel);
    if (!dest) return Fail(dest.error());
    c.dest = *dest;
    auto now = ProjectDigest(root_, c.rel, c.dest);
    if (!now) return Fail(now.error());
    auto base = exec.BaseFiles.find(c.rel);
    const std::string expected = base == exec.BaseFiles.end() ? "missing" : base->second;
    if (*now == kProjectFolder && expected == "missing" && FolderGivesWay(c.dest, c.rel, exec.BaseFiles, *w)) {
      c.folder_gives_way = true;
      continue;
    }
    if (*now != expected) {
      return Fail(
          fmt::format("original project changed at {}; review and reconcile it before accepting this release", c.rel));
    }
  }
  // Removals go first: a file the release deletes may stand where the
  // release needs a folder, and the files of a folder the release turns
  // into a file must be gone before the folder can.
  for (const Change& c : changes) {
    if (c.remove && ::unlink(c.dest.c_str()) != 0) return Fail(fs::OsError("remove", c.dest, errno));
  }
  for (const Change& c : changes) {
    if (c.remove) continue;
    if (c.folder_gives_way) {
      if (auto st = RemoveEmptyFolders(c.dest); !st) return st;
    }
    auto data = fs::ReadFile(path::Join(*worktree, c.rel));
    if (!data) return Fail(data.error());
    if (auto st = fs::MkdirAll(path::Dir(c.dest), 0755); !st) return Fail(st.error());
    // A leftover of a cut-short apply sits beside the file it was meant to
    // replace, named after it.
    const std::string tmp_name = fmt::format("{}.team-apply-{}", path::Base(c.dest), NowNanos());
    auto written = fs::WriteFileAtomic(
        c.dest, *data,
        fs::AtomicWriteOptions{.mode = ReleaseMode(c.dest, sourceMode(*worktree, c.rel)),
                               .folder_sync = fs::FolderSync::kNone,
                               .temp_name = [tmp_name]() -> platform::Result<std::string> { return tmp_name; }});
    if (!written) return Fail(written.error());
  }
  exec.AppliedCommit = exec.Commit;
  return Ok();
}

platform::json::Ordered Store::ExecutionInfo(const State& state) const {
  if (!state.Execution) return nullptr;
  const ExecutionWorkspace& e = *state.Execution;
  platform::json::Ordered o = platform::json::Ordered::object();
  o["path"] = e.Path;
  o["branch"] = e.Branch;
  o["base_commit"] = e.BaseCommit;
  if (!e.Commit.empty()) o["commit"] = e.Commit;
  if (!e.AppliedCommit.empty()) o["applied_commit"] = e.AppliedCommit;
  auto root = Path(e.Path);
  o["root"] = root ? *root : std::string();
  return o;
}

}  // namespace brevon::team
