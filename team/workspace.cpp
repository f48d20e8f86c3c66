#include "team/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "platform/unique_fd.h"
#include "platform/text/utf8.h"
#include "platform/fs/walk.h"
#include "team/evidence.h"
#include "team/snapshot.h"
#include "team/install_key.h"
#include "team/store.h"

namespace brevon::team {

namespace fs = platform::fs;
namespace path = platform::path;
namespace process = platform::process;
namespace json = platform::json;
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
constexpr size_t kReleaseDiffBytes = 200000;

// Settings every team git command runs with, whatever the repository's own
// configuration says (given on the command line, they win over every
// file): a fixed identity, no signing, and nothing a worker could configure
// to run a program of its choosing: no hooks, no file-system monitor, no
// attribute file of its choosing, no transport (so no ssh command, proxy
// or lazy fetch), no signature checks, no submodules, no automatic
// maintenance left running in the background, no pager.
constexpr std::array<std::string_view, 12> kGitSettings = {
    "user.name=Brevon AI Team",
    "user.email=team@brevon.localhost",
    "commit.gpgsign=false",
    "core.hooksPath=/dev/null",
    "core.fsmonitor=false",
    "core.attributesFile=/dev/null",
    "core.pager=cat",
    "protocol.allow=never",
    "merge.verifySignatures=false",
    "submodule.recurse=false",
    "gc.auto=0",
    "maintenance.auto=false",
};

// Environment of every team git command beside the worker environment,
// which first loses every GIT_ variable this process inherited.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kGitEnvironment = {{
    {"GIT_CONFIG_NOSYSTEM", "1"},
    {"GIT_CONFIG_GLOBAL", "/dev/null"},
    // Paths handed to git are file names, never patterns: «[.]env» must not
    // add «.env».
    {"GIT_LITERAL_PATHSPECS", "1"},
    {"GIT_EDITOR", ":"},
    {"GIT_SEQUENCE_EDITOR", ":"},
    {"GIT_PAGER", "cat"},
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GIT_NO_LAZY_FETCH", "1"},
}};

// The attributes of the team's repository (info/attributes, read before
// any .gitattributes), so the files go in and come out byte for byte, and
// no filter, merge or diff driver that a worker names in a committed
// .gitattributes or in the configuration is ever chosen: "merge" set picks
// git's own text merge (left unset, a configured default driver would run)
// and "!diff" leaves diffs without a driver.
constexpr std::string_view kByteExactAttributes = "* -text -eol -filter -ident -working-tree-encoding merge !diff\n";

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
platform::Status WriteNew(const std::string& p, std::string_view data, mode_t mode, bool sync = false) {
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
  if (sync && ::fsync(fd.get()) != 0) return Fail(fs::OsError("sync", p, errno));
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

}  // namespace

bool excludedSourceName(std::string_view name) {
  static constexpr std::array<std::string_view, 18> kExcluded = {
      ".git",   ".halvex",       "node_modules", "vendor", ".venv", "venv",   "__pycache__", ".next",   ".nuxt",
      ".cache", ".pytest_cache", ".DS_Store",    ".aws",   ".ssh",  ".npmrc", ".netrc",      ".pypirc", "auth.json"};
  return std::find(kExcluded.begin(), kExcluded.end(), name) != kExcluded.end();
}

namespace {

// What a snapshot walk passes over besides excluded names, unsafe paths and
// links: (relative path, is a folder, is a regular file) → leave it out.
using LeaveOut = std::function<bool(std::string_view rel, bool dir, bool regular)>;

constexpr std::string_view kTooLarge = "source snapshot exceeds 5000 files or 64 MiB; narrow the project folder";

// What a snapshot counted below one entry of the snapshot's top folder.
struct Share {
  size_t files = 0;
  uint64_t bytes = 0;
  bool folder = false;
};

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(1ull << 20); }

// The limit's sentence followed by where the bulk lies, so that the person
// knows which folder to have git ignore or move out.
std::string TooLarge(const std::map<std::string, Share>& shares) {
  Share total;
  for (const auto& [name, share] : shares) {
    total.files += share.files;
    total.bytes += share.bytes;
  }
  const bool by_files = total.files > kSnapshotMaxFiles;
  auto measure = [&](const Share& s) { return by_files ? static_cast<uint64_t>(s.files) : s.bytes; };
  auto biggest = std::ranges::max_element(
      shares, [&](const auto& a, const auto& b) { return measure(a.second) < measure(b.second); });
  if (biggest == shares.end()) return std::string(kTooLarge);
  const std::string part = by_files ? fmt::format("{} of them", biggest->second.files)
                                    : fmt::format("{:.1f} MiB of it", MiB(biggest->second.bytes));
  return fmt::format(
      "{}: {} files ({:.1f} MiB) would be copied, {} in {}{}; have git ignore what the team need not copy "
      "(.gitignore) or move it out of the project",
      kTooLarge, total.files, MiB(total.bytes), part, biggest->first, biggest->second.folder ? "/" : "");
}

// The snapshot of `folder`. With `name_the_bulk`, a snapshot past its
// limits goes on counting (without reading) to say where the bulk lies.
Result<SourceSnapshot> SnapshotOf(const std::string& folder, const LeaveOut& leave_out, bool name_the_bulk = false) {
  SourceSnapshot snap;
  uint64_t total = 0;
  std::optional<platform::Error> failure;
  bool too_large = false;
  std::map<std::string, Share> shares;
  auto walked = platform::walk::Walk(folder, [&](const platform::walk::Entry& e) {
    using platform::walk::Action;
    using platform::walk::Type;
    if (excludedSourceName(e.name) || !SafeTaskPath(e.rel) || e.type == Type::kSymlink) return Action::kSkip;
    if (leave_out && leave_out(e.rel, e.type == Type::kDir, e.type == Type::kFile)) return Action::kSkip;
    const std::string rel(e.rel);
    if (name_the_bulk && e.type == Type::kDir && rel.find('/') == std::string::npos) shares[rel].folder = true;
    if (too_large) {
      // Counting only: what it is made of no longer matters.
      struct stat st {};
      if (e.type == Type::kFile && ::fstatat(e.dir_fd, std::string(e.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        Share& share = shares[rel.substr(0, rel.find('/'))];
        share.files++;
        share.bytes += static_cast<uint64_t>(st.st_size);
      }
      return Action::kContinue;
    }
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
    if (name_the_bulk) {
      Share& share = shares[rel.substr(0, rel.find('/'))];
      share.files++;
      share.bytes += static_cast<uint64_t>(st.st_size);
    }
    if (snap.size() >= kSnapshotMaxFiles || total > kSnapshotMaxBytes) {
      if (name_the_bulk) {
        too_large = true;
        return Action::kContinue;
      }
      failure = platform::Error(std::string(kTooLarge));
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
  if (too_large) return Fail(TooLarge(shares));
  return snap;
}

// The NUL-separated list git printed, as a set.
std::set<std::string> NulList(std::string_view out) {
  std::set<std::string> items;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    if (end > start) items.emplace(out.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

}  // namespace

Result<SourceSnapshot> sourceFiles(const std::string& folder) { return SnapshotOf(folder, nullptr); }

namespace {

// What git tracks and ignores in a folder.
struct GitListing {
  std::set<std::string> tracked;
  std::set<std::string> tracked_folders;
  std::set<std::string> ignored;

  void Track(const std::string& rel) {
    tracked.insert(rel);
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      tracked_folders.insert(rel.substr(0, slash));
    }
  }
};

// The listing from git's answers to «ls-files -z» and «ls-files -z --others
// --ignored --exclude-standard --directory».
GitListing ListingOf(std::string_view tracked_out, std::string_view ignored_out) {
  GitListing listing;
  for (const std::string& rel : NulList(tracked_out)) listing.Track(rel);
  for (std::string rel : NulList(ignored_out)) {
    if (rel.ends_with('/')) rel.pop_back();
    listing.ignored.insert(std::move(rel));
  }
  return listing;
}

// Leaves out what a run leaves behind and git does not track: what git
// ignores, build output folders holding no tracked file, and pipes,
// sockets or devices.
LeaveOut UntrackedOutput(const GitListing& listing) {
  static constexpr std::array<std::string_view, 4> kBuildOutput = {"target", "build", "dist", "coverage"};
  return [&listing](std::string_view rel_view, bool dir, bool regular) {
    const std::string rel(rel_view);
    if (dir ? listing.tracked_folders.contains(rel) : listing.tracked.contains(rel)) return false;
    if (listing.ignored.contains(rel)) return true;
    if (!dir) return !regular;
    const size_t slash = rel.rfind('/');
    const std::string_view name = slash == std::string::npos ? rel_view : rel_view.substr(slash + 1);
    return std::find(kBuildOutput.begin(), kBuildOutput.end(), name) != kBuildOutput.end();
  };
}

const std::vector<std::string> kListTracked = {"ls-files", "-z"};
const std::vector<std::string> kListIgnored = {"ls-files",           "-z",         "--others", "--ignored",
                                               "--exclude-standard", "--directory"};

}  // namespace

Result<SourceSnapshot> workerSourceFiles(const platform::Context& ctx, const std::string& worktree) {
  // gitCommand trims its output, which only ever drops a final separator.
  auto tracked_out = gitCommand(ctx, worktree, kListTracked);
  if (!tracked_out) return Fail(tracked_out.error());
  auto ignored_out = gitCommand(ctx, worktree, kListIgnored);
  if (!ignored_out) return Fail(ignored_out.error());
  const GitListing listing = ListingOf(*tracked_out, *ignored_out);
  return SnapshotOf(worktree, UntrackedOutput(listing));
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

Result<GitPaths> teamGitPaths(const std::string& dir, bool creating) {
  if (!path::IsAbs(dir)) return Fail(fmt::format("git: {} is not an absolute folder", dir));
  const std::string clean = path::Clean(dir);
  const std::string parent = path::Dir(clean);
  GitPaths p;
  p.work_tree = clean;
  std::string execution;
  if (path::Base(parent) == "workers") {
    execution = path::Dir(parent);
  } else if (const std::string base = path::Base(clean); base == "worktree" || base == "snapshot") {
    execution = parent;
  }
  // Inside an execution folder every worktree's repository is found from
  // where the runner put it. A worker can rewrite its worktree's ".git"
  // file (or put a repository of its own there) whenever it likes.
  if (!execution.empty() && path::Base(path::Dir(execution)) == "execution") {
    p.execution = true;
    p.common_dir = path::Join(execution, "snapshot/.git");
    p.git_dir = path::Base(clean) == "snapshot" && parent == execution
                    ? p.common_dir
                    : path::Join(p.common_dir, "worktrees/" + path::Base(clean));
    p.writable = execution;
  } else {
    // Any other folder holds a repository of its own (tests and nothing
    // else: every folder of a team's work is in its execution folder).
    p.common_dir = p.git_dir = path::Join(clean, ".git");
    p.writable = clean;
  }
  if (creating) return p;
  for (const std::string& d : {p.common_dir, p.git_dir}) {
    struct stat st {};
    if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Fail(fmt::format("git: {} has no repository of the team at {}", clean, d));
    }
  }
  return p;
}

namespace {

// Whatever the settings miss, a program git starts writes nothing but the
// team's execution folder (`writable`; nothing at all when empty, with the
// project folder `dir` read-only) and reaches no network. The git found on
// the runner's path is what runs, wherever it lies.
std::shared_ptr<const platform::sandbox::Sandbox> GitSandbox(const std::string& writable, const std::string& dir) {
  platform::sandbox::Policy policy;
  policy.workspace = writable;
  if (writable.empty()) policy.readable.push_back(dir);
  policy.private_caches = false;
  if (auto git = process::LookPath("git")) policy.readable.push_back(std::move(*git));
  return platform::sandbox::Sandbox::Make(std::move(policy));
}

// Runs git in `dir` with the fixed settings: on the repository of `team`,
// or, without it, on the repository git finds at `dir` itself (never one
// above it).
Result<std::string> RunGit(const platform::Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                           const GitPaths* team) {
  const std::string what = JoinArgs(args);
  process::Options opts;
  opts.argv = {"git", "--no-pager", "-C", dir};
  if (team) {
    opts.argv.push_back("--git-dir=" + team->git_dir);
    opts.argv.push_back("--work-tree=" + team->work_tree);
  }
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
  process::RemoveEnv(opts.env, [](std::string_view name) { return name.starts_with("GIT_"); });
  for (const auto& [name, value] : kGitEnvironment) process::SetEnv(opts.env, name, value);
  const bool init = !args.empty() && args.front() == "init";
  if (!team) {
    // A repository above the folder (a home folder kept in git) is not the
    // folder's own: what it ignores says nothing about the project.
    process::SetEnv(opts.env, "GIT_CEILING_DIRECTORIES", path::Dir(path::Clean(dir)));
  } else if (!init) {
    // A worktree's own "commondir" file is not asked where the shared
    // repository is.
    process::SetEnv(opts.env, "GIT_COMMON_DIR", team->common_dir);
  }
  opts.sandbox = GitSandbox(team ? team->writable : std::string(), dir);
  // Stopped like a background terminal: SIGTERM reaches git while the
  // sandbox waits for it, so git removes its locks before everything ends.
  opts.sandbox_lifetime = platform::sandbox::Lifetime::kBackground;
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

}  // namespace

Result<std::string> gitCommand(const platform::Context& ctx, const std::string& dir,
                               const std::vector<std::string>& args) {
  const bool init = !args.empty() && args.front() == "init";
  auto paths = teamGitPaths(dir, init);
  if (!paths) {
    return Fail(platform::WrapErrorf(paths.error(), "git {}: {}", JoinArgs(args), paths.error().message()));
  }
  // The attributes that keep every driver out are checked right before git
  // reads them; a changed file is put back by the seal checks, which also
  // fail the run that changed it.
  if (!init && paths->execution) {
    auto attributes = fs::ReadFile(path::Join(paths->common_dir, "info/attributes"));
    if (!attributes || *attributes != kByteExactAttributes) {
      return Fail(fmt::format("git {}: {}", JoinArgs(args), kGitConfigChanged));
    }
  }
  return RunGit(ctx, dir, args, &*paths);
}

Result<SourceSnapshot> projectSourceFiles(const platform::Context& ctx, const std::string& root,
                                          const SourceSnapshot* keep) {
  // The person's own repository, when the project folder is the top of
  // one; a project without git (or one git cannot read) has nothing
  // tracked or ignored, and only its build output is left out.
  GitListing listing;
  auto tracked_out = RunGit(ctx, root, kListTracked, nullptr);
  auto ignored_out = tracked_out ? RunGit(ctx, root, kListIgnored, nullptr) : tracked_out;
  if (tracked_out && ignored_out) listing = ListingOf(*tracked_out, *ignored_out);
  if (keep) {
    for (const auto& [rel, digest] : *keep) listing.Track(rel);
  }
  auto snap = SnapshotOf(root, UntrackedOutput(listing), /*name_the_bulk=*/true);
  if (!snap && snap.error().message().starts_with(kTooLarge)) {
    return Fail(platform::Error::WithPayload(snap.error().message(), ProjectTooLarge{}));
  }
  if (!snap) return snap;
  dropRuntimeFiles(*snap);
  return snap;
}

namespace {

// The index of `worktree`: path → mode ("100644", "120000" …), from
// «ls-files -s -z» ("<mode> <object> <stage>\t<path>").
Result<std::map<std::string, std::string>> IndexModes(const platform::Context& ctx, const std::string& worktree) {
  auto listed = gitCommand(ctx, worktree, {"ls-files", "-s", "-z"});
  if (!listed) return Fail(listed.error());
  std::map<std::string, std::string> modes;
  for (size_t start = 0; start < listed->size();) {
    size_t end = listed->find('\0', start);
    if (end == std::string::npos) end = listed->size();
    const std::string_view entry = std::string_view(*listed).substr(start, end - start);
    const size_t tab = entry.find('\t');
    const size_t space = entry.find(' ');
    if (tab != std::string_view::npos && space != std::string_view::npos && space < tab) {
      modes[std::string(entry.substr(tab + 1))] = std::string(entry.substr(0, space));
    }
    start = end + 1;
  }
  return modes;
}

constexpr std::string_view kLinkMode = "120000";

// Runs git with `head` followed by `paths`, at most 100 paths a command.
platform::Status GitBatches(const platform::Context& ctx, const std::string& worktree,
                            const std::vector<std::string>& head, const std::vector<std::string>& paths) {
  for (size_t i = 0; i < paths.size(); i += kCheckpointBatch) {
    std::vector<std::string> args = head;
    args.insert(args.end(), paths.begin() + static_cast<std::ptrdiff_t>(i),
                paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), i + kCheckpointBatch)));
    if (auto st = gitCommand(ctx, worktree, args); !st) return Fail(st.error());
  }
  return Ok();
}

}  // namespace

Result<std::string> checkpoint(const platform::Context& ctx, const std::string& worktree, ExecutionWorkspace& record,
                               std::string_view message) {
  auto snap = workerSourceFiles(ctx, worktree);
  if (!snap) return Fail(snap.error());
  dropRuntimeFiles(*snap);
  // A merge left with unresolved conflicts is given up, not committed with
  // its markers: the next attempt merges again and meets the conflict.
  auto unresolved = gitCommand(ctx, worktree, {"diff", "--name-only", "--diff-filter=U"});
  if (!unresolved) return Fail(unresolved.error());
  if (!unresolved->empty()) {
    if (auto st = gitCommand(ctx, worktree, {"merge", "--abort"}); !st) return Fail(st.error());
  }
  if (auto st = gitCommand(ctx, worktree, {"add", "--update"}); !st) return Fail(st.error());
  std::vector<std::string> paths;
  for (const auto& [rel, digest] : *snap) paths.push_back(rel);  // the map is in byte order
  if (auto st = GitBatches(ctx, worktree, {"add", "--force", "--"}, paths); !st) return Fail(st.error());
  // add passes over a folder that holds a repository of its own (what a
  // project generator's «git init» leaves) and still succeeds; the index
  // takes those files when they are named to it directly.
  auto indexed = IndexModes(ctx, worktree);
  if (!indexed) return Fail(indexed.error());
  std::vector<std::string> unstaged;
  for (const std::string& rel : paths) {
    if (!indexed->contains(rel)) unstaged.push_back(rel);
  }
  if (auto st = GitBatches(ctx, worktree, {"update-index", "--add", "--"}, unstaged); !st) return Fail(st.error());
  // What the release never carries never enters a commit either, whoever
  // staged it («add --update» or the worker's own git): runtime files and
  // test caches leave the index, and a link gives way to what the last
  // commit held there (nothing, or the file it replaced), so that a merge
  // can never turn the person's file into a link or delete it.
  const bool laravel = snap->contains("artisan");
  std::vector<std::string> links, runtime;
  for (const auto& [rel, mode] : *indexed) {
    if (mode == kLinkMode) {
      links.push_back(rel);
    } else if (runtimeOrCacheFile(rel, laravel)) {
      runtime.push_back(rel);
    }
  }
  if (!links.empty()) {
    if (auto st = GitBatches(ctx, worktree, {"reset", "-q", "HEAD", "--"}, links); !st) return Fail(st.error());
    auto again = IndexModes(ctx, worktree);
    if (!again) return Fail(again.error());
    std::vector<std::string> committed_links;
    for (const std::string& rel : links) {
      if (auto it = again->find(rel); it != again->end() && it->second == kLinkMode) committed_links.push_back(rel);
    }
    runtime.insert(runtime.end(), committed_links.begin(), committed_links.end());
  }
  if (auto st = GitBatches(ctx, worktree, {"rm", "-q", "--cached", "--ignore-unmatch", "--"}, runtime); !st) {
    return Fail(st.error());
  }
  if (auto st = gitCommand(ctx, worktree, {"commit", "--allow-empty", "-m", std::string(message)}); !st) {
    return Fail(st.error());
  }
  auto head = gitCommand(ctx, worktree, {"rev-parse", "HEAD"});
  if (!head) return Fail(head.error());
  record.Commit = *head;
  return *head;
}

std::vector<std::string> filesTurnedLinks(const std::string& folder, const SourceSnapshot& before,
                                          const SourceSnapshot& after) {
  std::vector<std::string> out;
  for (const auto& [rel, digest] : before) {
    if (after.contains(rel)) continue;
    // The path itself or one of its folders, nearest the root first.
    for (size_t end = rel.find('/');; end = rel.find('/', end + 1)) {
      const std::string part = path::Join(folder, rel.substr(0, end));
      struct stat st {};
      if (::lstat(part.c_str(), &st) != 0) break;
      if (S_ISLNK(st.st_mode)) {
        out.push_back(rel);
        break;
      }
      if (end == std::string::npos) break;
    }
  }
  return out;
}

Result<std::string> unfinishedMerge(const platform::Context& ctx, const std::string& worktree) {
  auto conflicts = gitCommand(ctx, worktree, {"diff", "--name-only", "--diff-filter=U"});
  if (!conflicts) return Fail(conflicts.error());
  if (!conflicts->empty()) {
    std::string names = *conflicts;
    std::replace(names.begin(), names.end(), '\n', ' ');
    return fmt::format("unresolved merge conflicts in {}; resolve them and commit the merge before reporting", names);
  }
  if (gitCommand(ctx, worktree, {"rev-parse", "-q", "--verify", "MERGE_HEAD"})) {
    return std::string("a merge is still in progress; commit or abort it before reporting");
  }
  return std::string();
}

platform::Status addWorktree(const platform::Context& ctx, const std::string& from, const std::string& branch,
                             const std::string& folder, const std::string& start) {
  if (auto st = gitCommand(ctx, from, {"worktree", "add", "-b", branch, folder, start}); !st) return Fail(st.error());
  // git names the worktree's place in the shared repository after the
  // folder, with a number added when something took that name first; the
  // runner finds it by the name alone, so it must be this worktree's.
  auto paths = teamGitPaths(folder, false);
  if (!paths) return Fail(paths.error());
  auto gitdir = fs::ReadFile(path::Join(paths->git_dir, "gitdir"));
  if (!gitdir || platform::utf8::TrimSpace(*gitdir) != path::Join(folder, ".git")) {
    return Fail(fmt::format("git worktree add: the repository of {} is not where the team keeps it", folder));
  }
  return Ok();
}

namespace {

// Whether a process still works with the repository: a git whose working
// folder is the worktree, or anything holding one of `locks` open. Processes
// of other users cannot be looked at, and cannot be a git of ours.
bool GitStillRuns(const std::string& work_tree, const std::set<std::string>& locks) {
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    auto comm = fs::ReadFile(proc.path() / "comm");
    if (comm && comm->starts_with("git") &&
        std::filesystem::read_symlink(proc.path() / "cwd", link_ec).string() == work_tree) {
      return true;
    }
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      auto target = std::filesystem::read_symlink(fd.path(), link_ec);
      if (!link_ec && locks.contains(target.string())) return true;
    }
  }
  return false;
}

bool PathPresent(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

platform::Status clearStaleGit(const platform::Context& ctx, const std::string& dir, bool abort_merge) {
  auto paths = teamGitPaths(dir, false);
  if (!paths) return Fail(paths.error());
  std::set<std::string> locks;
  for (const char* name : {"index.lock", "HEAD.lock", "ORIG_HEAD.lock", "MERGE_HEAD.lock", "AUTO_MERGE.lock"}) {
    if (const std::string p = path::Join(paths->git_dir, name); PathPresent(p)) locks.insert(p);
  }
  for (const char* name : {"packed-refs.lock", "config.lock"}) {
    if (const std::string p = path::Join(paths->common_dir, name); PathPresent(p)) locks.insert(p);
  }
  const std::string refs = path::Join(paths->common_dir, "refs");
  auto walked = platform::walk::Walk(refs, [&](const platform::walk::Entry& e) {
    if (e.type == platform::walk::Type::kFile && e.name.ends_with(".lock")) locks.insert(path::Join(refs, e.rel));
    return platform::walk::Action::kContinue;
  });
  if (!walked) return Fail(walked.error());
  if (!locks.empty()) {
    if (GitStillRuns(paths->work_tree, locks)) {
      return Fail(fmt::format(
          "a git command of an earlier team operation is still running in {}; try again once it has ended", dir));
    }
    for (const std::string& lock : locks) {
      if (::unlink(lock.c_str()) != 0 && errno != ENOENT) return Fail(fs::OsError("remove", lock, errno));
    }
  }
  if (abort_merge && PathPresent(path::Join(paths->git_dir, "MERGE_HEAD"))) {
    if (auto st = gitCommand(ctx, dir, {"merge", "--abort"}); !st) {
      return Fail(platform::WrapErrorf(st.error(), "{} was left in the middle of a merge that could not be undone: {}",
                                       dir, st.error().message()));
    }
  }
  return Ok();
}

mode_t sourceMode(const std::string& worktree, std::string_view rel) {
  struct stat st {};
  if (::stat(path::Join(worktree, rel).c_str(), &st) != 0) return 0644;
  return st.st_mode & 0777;
}

// ---- the store's execution record ----

namespace {

std::string ConfigSignature(std::string_view key, const std::string& root, const ExecutionWorkspace& record) {
  return "v2:" + SignParts(key, {"team git config", root, record.Path, record.SealedConfig});
}

// The configuration git gives a new repository, made in a folder of the
// runner's own.
Result<std::string> FreshGitConfig(const platform::Context& ctx) {
  std::string tmpl = path::Join(fs::TempDir(), "team-git-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(fs::OsError("mkdtemp", tmpl, errno));
  auto made = gitCommand(ctx, tmpl, {"init", "-q"});
  auto config = made ? fs::ReadFile(path::Join(tmpl, ".git/config")) : Result<std::string>(Fail(made.error()));
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return config;
}

// `want` in `file`, unless it is there already as a regular file (a link
// is replaced, never followed). Whether it had to be written.
Result<bool> PutBack(const std::string& file, std::string_view want) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto now = fs::ReadFile(file);
    if (now && *now == want) return false;
  }
  if (auto st_w = fs::WriteFileAtomic(file, want, 0600); !st_w) return Fail(st_w.error());
  return true;
}

}  // namespace

platform::Status Store::sealGitConfig(ExecutionWorkspace& record, std::string_view config) const {
  auto key = Key();
  if (!key) return Fail(key.error());
  record.SealedConfig = std::string(config);
  record.ConfigSeal = ConfigSignature(*key, root_, record);
  return Ok();
}

Result<bool> Store::restoreGitConfig(const platform::Context& ctx, ExecutionWorkspace& record) const {
  auto key = Key();
  if (!key) return Fail(key.error());
  auto worktree = Path(record.Path);
  if (!worktree) return Fail(worktree.error());
  auto paths = teamGitPaths(*worktree, false);
  if (!paths) return Fail(paths.error());
  bool changed = false;
  if (record.SealedConfig.empty() || !SameSignature(ConfigSignature(*key, root_, record), record.ConfigSeal)) {
    // A seal this installation did not make (or one from before the runner
    // kept the configuration itself) vouches for nothing: the runner puts
    // its own configuration in place.
    auto fresh = FreshGitConfig(ctx);
    if (!fresh) return Fail(fresh.error());
    if (auto st = sealGitConfig(record, *fresh); !st) return Fail(st.error());
    changed = true;
  }
  auto config = PutBack(path::Join(paths->common_dir, "config"), record.SealedConfig);
  if (!config) return Fail(config.error());
  const std::string info = path::Join(paths->common_dir, "info");
  struct stat st {};
  if (::lstat(info.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (::unlink(info.c_str()) != 0) return Fail(fs::OsError("remove", info, errno));
  }
  if (auto made = fs::MkdirAll(info, 0700); !made) return Fail(made.error());
  auto attributes = PutBack(path::Join(info, "attributes"), kByteExactAttributes);
  if (!attributes) return Fail(attributes.error());
  return changed || *config || *attributes;
}

Result<std::string> Store::prepareExecution(const platform::Context& ctx, State& state) {
  if (state.Execution && !state.Execution->AppliedCommit.empty()) state.Execution.reset();
  if (state.Execution) {
    auto worktree = Path(state.Execution->Path);
    if (!worktree) return Fail(platform::Wrap("build workspace unavailable", worktree.error()));
    // What changed the configuration since it was last checked cannot be
    // told here; it is put back, and the work goes on.
    const std::string seal_before = state.Execution->ConfigSeal;
    auto restored = restoreGitConfig(ctx, *state.Execution);
    if (!restored) return Fail(platform::Wrap("build workspace unavailable", restored.error()));
    if (state.Execution->ConfigSeal != seal_before) {
      if (auto st = Persist(state); !st) return Fail(st.error());
    }
    auto inside = gitCommand(ctx, *worktree, {"rev-parse", "--is-inside-work-tree"});
    if (!inside) return Fail(platform::Wrap("build workspace unavailable", inside.error()));
    if (auto st = clearStaleGit(ctx, *worktree, true); !st) return Fail(st.error());
    return *worktree;
  }
  auto snap = projectSourceFiles(ctx, root_);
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
  if (auto st = addWorktree(ctx, *snapshot, branch, *worktree, *base); !st) return Fail(st.error());

  ExecutionWorkspace record;
  record.Path = folder + "/worktree";
  // The configuration git wrote a moment ago into a folder nothing else
  // knows yet is the one the runner keeps.
  auto config = fs::ReadFile(path::Join(*snapshot, ".git/config"));
  if (!config) return Fail(config.error());
  if (auto st = sealGitConfig(record, *config); !st) return Fail(st.error());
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

namespace {

constexpr std::string_view kApplyJournal = "release-apply.json";
constexpr std::string_view kMissing = "missing";
constexpr std::string_view kApplyTemp = ".team-apply-";

// One path of a release: the digest the baseline had ("missing" for none)
// and the one the release leaves ("missing": removed).
struct ApplyStep {
  std::string rel, from, to;
};

// What an apply is about to do, stored before the project is touched, so
// that an apply cut short (the program killed, the disk full) is finished
// by the next approval instead of reading as a project that drifted.
struct ApplyJournal {
  std::string commit;
  std::vector<ApplyStep> steps;
};

std::string EncodeJournal(const ApplyJournal& j) {
  json::Value steps = json::Value::array();
  for (const ApplyStep& s : j.steps) steps.push_back(json::Value{{"path", s.rel}, {"from", s.from}, {"to", s.to}});
  return json::Encode(json::Value{{"commit", j.commit}, {"changes", std::move(steps)}});
}

// The stored journal, nothing when there is none.
Result<std::optional<ApplyJournal>> ReadJournal(const std::string& file) {
  auto data = fs::ReadFile(file);
  if (!data) {
    if (fs::IsNotExist(data.error())) return std::optional<ApplyJournal>();
    return Fail(data.error());
  }
  auto v = json::Parse(*data);
  auto bad = [&] { return Fail(fmt::format("unreadable release journal {}", file)); };
  if (!v || !v->is_object()) return bad();
  ApplyJournal j;
  auto commit = v->find("commit");
  auto steps = v->find("changes");
  if (commit == v->end() || !commit->is_string() || steps == v->end() || !steps->is_array()) return bad();
  j.commit = commit->get<std::string>();
  for (const json::Value& s : *steps) {
    if (!s.is_object()) return bad();
    ApplyStep step;
    for (auto [key, field] : {std::pair{"path", &step.rel}, std::pair{"from", &step.from}, std::pair{"to", &step.to}}) {
      auto it = s.find(key);
      if (it == s.end() || !it->is_string()) return bad();
      *field = it->get<std::string>();
    }
    if (!SafeTaskPath(step.rel)) return bad();
    j.steps.push_back(std::move(step));
  }
  return std::optional<ApplyJournal>(std::move(j));
}

// Whether `a` and `b` hold the same paths with the same digests, apart from
// the paths in `except`.
bool SameOutside(const SourceSnapshot& a, const SourceSnapshot& b, const std::map<std::string, std::string>& except) {
  auto differs = [&](const SourceSnapshot& x, const SourceSnapshot& y) {
    for (const auto& [rel, digest] : x) {
      if (except.contains(rel)) continue;
      auto it = y.find(rel);
      if (it == y.end() || it->second != digest) return true;
    }
    return false;
  };
  return !differs(a, b) && !differs(b, a);
}

// Removes the temporary files an apply may have left beside `dest`.
void SweepApplyTemporaries(const std::string& dest) {
  (void)fs::RemoveTemporaries(path::Dir(dest), path::Base(dest) + std::string(kApplyTemp), fs::kDigits);
}

}  // namespace

bool Store::ReleaseCutShort() const {
  auto file = Path(kApplyJournal);
  return file && ::access(file->c_str(), F_OK) == 0;
}

Result<std::vector<Store::ReleaseFile>> Store::ReleaseFiles(const State& state) const {
  std::vector<ReleaseFile> out;
  if (!state.Execution) return out;
  auto worktree = Path(state.Execution->Path);
  if (!worktree) return Fail(worktree.error());
  auto w = recoverySourceFiles(*worktree);
  if (!w) return Fail(w.error());
  SourceSnapshot base = state.Execution->BaseFiles;
  dropRuntimeFiles(base);
  for (const std::string& rel : changedRecoveryFiles(base, *w)) {
    out.push_back({rel, !base.contains(rel) ? "added" : w->contains(rel) ? "changed" : "removed"});
  }
  return out;
}

Result<std::string> Store::ReleaseDiff(const platform::Context& ctx, const State& state, std::string_view rel) const {
  auto files = ReleaseFiles(state);
  if (!files) return Fail(files.error());
  if (std::ranges::none_of(*files, [&](const ReleaseFile& f) { return f.Path == rel; })) {
    return Fail(fmt::format("the release does not change {}", rel));
  }
  auto worktree = Path(state.Execution->Path);
  if (!worktree) return Fail(worktree.error());
  // The worktree's files against the baseline commit, whatever is staged.
  auto diff = gitCommand(ctx, *worktree,
                         {"diff", "--no-color", "--no-renames", state.Execution->BaseCommit, "--", std::string(rel)});
  if (!diff) return Fail(diff.error());
  if (diff->size() > kReleaseDiffBytes) {
    // Cut at a line's end, so that no character is cut in two.
    const size_t cut = diff->rfind('\n', kReleaseDiffBytes);
    diff->resize(cut == std::string::npos ? 0 : cut);
    *diff += kTruncatedMarker;
  }
  return *diff;
}

platform::Status Store::ApplyExecution(State& state) const {
  if (!state.Execution) return Ok();
  ExecutionWorkspace& exec = *state.Execution;
  auto worktree = Path(exec.Path);
  if (!worktree) return Fail(worktree.error());
  // Runtime files and caches are left out on every side, also of records
  // written before the execution left them out itself.
  auto w = recoverySourceFiles(*worktree);
  if (!w) return Fail(w.error());
  std::optional<SourceSnapshot> verified = exec.VerifiedFiles;
  if (verified) dropRuntimeFiles(*verified);
  if (!verified || *verified != *w) {
    return Fail("build workspace changed after QA; run independent verification again before accepting");
  }
  auto journal_file = Path(kApplyJournal);
  if (!journal_file) return Fail(journal_file.error());
  auto journal = ReadJournal(*journal_file);
  if (!journal) return Fail(journal.error());
  auto finish = [&]() -> platform::Status {
    exec.AppliedCommit = exec.Commit;
    if (::unlink(journal_file->c_str()) != 0 && errno != ENOENT) {
      return Fail(fs::OsError("remove", *journal_file, errno));
    }
    return Ok();
  };
  if (!exec.AppliedCommit.empty() && exec.AppliedCommit == exec.Commit) return finish();

  SourceSnapshot base = exec.BaseFiles;
  dropRuntimeFiles(base);
  // Paths an earlier apply that was cut short may have written, with what
  // it was writing there.
  std::map<std::string, std::string> resumed;
  if (*journal) {
    for (const ApplyStep& s : (*journal)->steps) {
      auto dest = ReleaseDest(root_, s.rel);
      if (!dest) return Fail(dest.error());
      SweepApplyTemporaries(*dest);
      resumed[s.rel] = s.to;
    }
  }
  auto digest_in = [](const SourceSnapshot& snap, const std::string& rel) {
    auto it = snap.find(rel);
    return it == snap.end() ? std::string(kMissing) : it->second;
  };

  struct Change {
    std::string rel;
    std::string dest;
    std::string to;
    bool done = false;
    bool folder_gives_way = false;
    std::string temp;
  };
  std::set<std::string> paths;
  for (const auto& [rel, digest] : *w) {
    if (digest_in(base, rel) != digest) paths.insert(rel);
  }
  for (const auto& [rel, digest] : base) {
    if (!w->contains(rel)) paths.insert(rel);
  }
  for (const auto& [rel, to] : resumed) paths.insert(rel);
  std::vector<Change> changes;
  for (const std::string& rel : paths) changes.push_back({.rel = rel, .to = digest_in(*w, rel)});

  // Where the project already holds what the release leaves, that path is
  // done: all of them done is this release applied by a copy whose record
  // was never stored.
  for (Change& c : changes) {
    auto dest = ReleaseDest(root_, c.rel);
    if (!dest) return Fail(dest.error());
    c.dest = *dest;
    auto now = ProjectDigest(root_, c.rel, c.dest);
    if (!now) return Fail(now.error());
    // A removed file may have made way for a folder of the release.
    const bool made_way = c.to == kMissing && *now == kProjectFolder && HoldsPathsBelow(*w, c.rel);
    c.done = *now == c.to || made_way;
  }
  if (!changes.empty() && std::ranges::all_of(changes, [](const Change& c) { return c.done; })) return finish();

  // What the project's git ignores and its build output are the person's
  // and not the release's; every file of the baseline is compared.
  auto p = projectSourceFiles(platform::Context::Background(), root_, &base);
  if (!p) return Fail(p.error());
  if (!SameOutside(*p, base, resumed)) {
    return Fail(
        "original project changed since the build snapshot; reconcile these edits before accepting this release");
  }
  // Every destination is checked before anything is written.
  for (Change& c : changes) {
    if (c.done) continue;
    if (c.to == kMissing) {
      // Whatever stands at a removed path in the build workspace (a link,
      // a pipe) is nothing the release carries: the person's file is not
      // deleted for it.
      struct stat st {};
      const std::string there = path::Join(*worktree, c.rel);
      if (::lstat(there.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        return Fail(fmt::format(
            "build workspace holds {} as a link or special file; a release carries regular files only, so it "
            "neither copies that nor removes the project's file",
            c.rel));
      }
    }
    auto now = ProjectDigest(root_, c.rel, c.dest);
    if (!now) return Fail(now.error());
    const std::string expected = digest_in(base, c.rel);
    if (*now == kProjectFolder && expected == kMissing && FolderGivesWay(c.dest, c.rel, base, *w)) {
      c.folder_gives_way = true;
      continue;
    }
    auto earlier = resumed.find(c.rel);
    if (*now != expected && (earlier == resumed.end() || *now != earlier->second)) {
      return Fail(
          fmt::format("original project changed at {}; review and reconcile it before accepting this release", c.rel));
    }
  }

  ApplyJournal record{.commit = exec.Commit};
  for (const Change& c : changes) record.steps.push_back({c.rel, digest_in(base, c.rel), c.to});
  if (auto st = fs::WriteFileAtomic(*journal_file, EncodeJournal(record), 0600); !st) return st;
  auto step = [&](int n) {
    if (options_.apply_step) options_.apply_step(n);
  };
  step(1);
  // Removals go first: a file the release deletes may stand where the
  // release needs a folder, and the files of a folder the release turns
  // into a file must be gone before the folder can.
  for (const Change& c : changes) {
    if (c.done || c.to != kMissing) continue;
    if (::unlink(c.dest.c_str()) != 0 && errno != ENOENT) return Fail(fs::OsError("remove", c.dest, errno));
  }
  step(2);
  // Every new file is written whole beside its destination before any is
  // renamed into place; a failure (a full disk) takes the temporary files
  // away again and leaves the journal for the next approval.
  auto drop_temporaries = [&] {
    for (const Change& c : changes) {
      if (!c.temp.empty()) (void)::unlink(c.temp.c_str());
    }
  };
  const int64_t stamp = NowNanos();
  for (Change& c : changes) {
    if (c.done || c.to == kMissing) continue;
    auto data = fs::ReadFile(path::Join(*worktree, c.rel));
    if (!data) {
      drop_temporaries();
      return Fail(data.error());
    }
    const std::string parent = path::Dir(c.dest);
    if (auto st = fs::MkdirAll(parent, 0755); !st) {
      drop_temporaries();
      return Fail(st.error());
    }
    const std::string temp = fmt::format("{}{}{}", c.dest, kApplyTemp, stamp);
    const mode_t mode = ReleaseMode(c.dest, sourceMode(*worktree, c.rel));
    c.temp = temp;
    if (auto st = WriteNew(temp, *data, mode, /*sync=*/true); !st) {
      drop_temporaries();
      return st;
    }
  }
  step(3);
  std::set<std::string> folders;
  bool first = true;
  for (Change& c : changes) {
    if (c.temp.empty()) continue;
    if (c.folder_gives_way) {
      if (auto st = RemoveEmptyFolders(c.dest); !st) {
        drop_temporaries();
        return st;
      }
    }
    if (::rename(c.temp.c_str(), c.dest.c_str()) != 0) {
      const int err = errno;
      drop_temporaries();
      return Fail(fs::OsError("rename", c.temp, err));
    }
    c.temp.clear();
    folders.insert(path::Dir(c.dest));
    if (first) step(4);
    first = false;
  }
  for (const std::string& folder : folders) (void)fs::SyncDir(folder);
  step(5);
  return finish();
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
