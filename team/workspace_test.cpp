/*
 * Checks the team workspace against throwaway folders. The SourceFiles and ProjectSourceFiles
 * tests fill a folder and compare the whole snapshot, the FakeGit tests put a recording shell
 * script in git's place, and the Execution tests drive a Store with real git. Most Execution tests
 * follow one path: Prepare makes the worktree under the store's lease, the test edits it,
 * checkpoint or BuildAndVerify commits it, and Apply copies the result to the project. Results are
 * then read from the project's files and from a freshly loaded state, so a step that changes the
 * state in memory without Persist is not seen by the next Load.
 */
#include "team/workspace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <thread>

#include "platform/crypto.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "team/evidence.h"
#include "team/test_fixture.h"
#include "testkit/unprivileged.h"

namespace brevon::team {
namespace {

using testing::ErrorOf;
using testing::ScopedEnv;
using testing::TempDir;
namespace path = platform::path;

const platform::Context& Bg() {
  static const platform::Context ctx = platform::Context::Background();
  return ctx;
}

// Uses lstat, so a link reports its own bits and not those of its target. The mask drops the file
// type and the set-id bits; if the status cannot be read the test is marked failed and the result
// is 0, because st starts zeroed.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Sets the length with ftruncate and writes no data, so a file past the 64 MiB limit takes next to
// no disk space. A failing ASSERT here leaves this helper but not the test that called it.
void SparseFile(const std::string& p, off_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// A failed read becomes the error's text in angle brackets, so a missing file shows up as a
// readable mismatch in EXPECT_EQ instead of a dereferenced error.
std::string ReadOf(const std::string& p) {
  auto data = platform::fs::ReadFile(p);
  return data ? *data : "<" + data.error().message() + ">";
}

TEST(SourceFiles, SkipsExcludedNamesUnsafePathsAndLinks) {
  TempDir dir;
  // Some of the names stand at the top and some in subfolders (app/.venv, sub/__pycache__,
  // keys/.ssh), which shows that a name is matched at whatever depth it occurs.
  for (const char* rel :
       {"node_modules/x.js", "vendor/a.php", ".git/config", "app/.venv/bin/py", "sub/__pycache__/m", ".env",
        ".env.local", "auth.json", "keys/.ssh/id", ".halvex/team/state.json", "a/.DS_Store"}) {
    dir.Write(rel, "hidden");
  }
  // These near misses must stay in: .env.example is not one of the excluded .env names, and [.]env
  // would match .env if it were ever read as a glob pattern.
  dir.Write(".env.example", "KEY=\n");
  dir.Write("src/a.js", "a");
  dir.Write("[.]env", "literal");
  dir.Symlink(dir.At("src/a.js"), "link.js");
  dir.Symlink(dir.At("src"), "linked-src");
  auto snap = sourceFiles(dir.path());
  ASSERT_TRUE(snap) << ErrorOf(snap);
  // Comparing the complete map covers both directions at once: a hidden file or link that slipped
  // in fails the test just as a lost source file does.
  EXPECT_EQ(*snap,
            (SourceSnapshot{{".env.example", hash("KEY=\n")}, {"[.]env", hash("literal")}, {"src/a.js", hash("a")}}));

  // The pipe comes after the successful snapshot because it fails the call as a whole. Links are
  // skipped, but a pipe in the source tree is reported with its path.
  ASSERT_EQ(::mkfifo(dir.At("src/pipe").c_str(), 0600), 0);
  EXPECT_EQ(ErrorOf(sourceFiles(dir.path())), "unsupported source file src/pipe");
}

TEST(SourceFiles, UnreadableFolderFailsTheSnapshot) {
  // Mode 0 does not stop root from listing a folder, so the failure expected below could not
  // occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir dir;
  dir.Write("locked/a.txt", "a");
  // Without permission the folder cannot be listed. Leaving it out quietly would make its files
  // look deleted in a later comparison, so an error is required. The mode is given back at the end
  // so that the content can be removed again.
  ASSERT_EQ(::chmod(dir.At("locked").c_str(), 0), 0);
  EXPECT_NE(ErrorOf(sourceFiles(dir.path())), "");
  ::chmod(dir.At("locked").c_str(), 0700);
}

TEST(SourceFiles, FileCountAndSizeLimits) {
  constexpr std::string_view kTooBig = "source snapshot exceeds 5000 files or 64 MiB; narrow the project folder";
  TempDir many;
  // f0 to f4999 make exactly 5000 files, which still passes; the one added afterwards is number
  // 5001 and fails. The files are empty, so the byte limit plays no part.
  for (size_t i = 0; i < kSnapshotMaxFiles; ++i) {
    ASSERT_TRUE(platform::fs::WriteFile(many.At("f" + std::to_string(i)), "", 0600));
  }
  auto exact = sourceFiles(many.path());
  ASSERT_TRUE(exact) << ErrorOf(exact);
  EXPECT_EQ(exact->size(), kSnapshotMaxFiles);
  ASSERT_TRUE(platform::fs::WriteFile(many.At("one-more"), "", 0600));
  EXPECT_EQ(ErrorOf(sourceFiles(many.path())), kTooBig);

  TempDir big;
  // One byte short of the limit is 67108863 bytes. b.bin brings the sum to 67108864, exactly 64
  // MiB, which passes, and c.bin brings it to 67108865, which fails: the limit applies to the sum
  // of the files and includes its own value.
  SparseFile(big.At("a.bin"), static_cast<off_t>(kSnapshotMaxBytes) - 1);
  big.Write("b.bin", "x");
  EXPECT_TRUE(sourceFiles(big.path())) << "exactly 64 MiB passes";
  big.Write("c.bin", "y");
  EXPECT_EQ(ErrorOf(sourceFiles(big.path())), kTooBig);
}

// The person's project as the team copies it: what its own git ignores and
// build output stay behind, as they do for a worker, while what git tracks
// and what the baseline already holds are always in.
TEST(ProjectSourceFiles, LeavesOutWhatTheProjectsGitIgnoresAndBuildOutput) {
  // The loop runs from 0 to 5000 inclusive, which gives 5001 files, one more than the limit. A
  // snapshot that counted this folder would fail, so a successful one proves that left out files
  // are not counted.
  auto fill = [](const TempDir& dir, const std::string& folder) {
    for (int i = 0; i <= 5000; ++i) dir.Write(folder + "/f" + std::to_string(i), "x");
  };
  TempDir git_project;
  git_project.Write(".gitignore", "*.log\nout/\n");
  git_project.Write("src/a.txt", "a\n");
  git_project.Write("build/keep.txt", "tracked\n");
  // dist and build are both build output names. dist/app.js is never added to git and so stays
  // behind, while build/keep.txt is tracked and keeps its place.
  git_project.Write("dist/app.js", "built");
  git_project.Write("cargo.log", "compiling");
  git_project.Mkdir("out");
  // This file alone is one byte over the size limit, but it lies in the ignored out/ folder. It
  // does for the byte count what the target folder does for the file count.
  SparseFile(git_project.At("out/big.bin"), static_cast<off_t>(kSnapshotMaxBytes) + 1);
  fill(git_project, "target/debug");
  // In sourceFiles such a pipe would fail the snapshot; here it is untracked and is passed over.
  ASSERT_EQ(::mkfifo(git_project.At("dev.sock").c_str(), 0600), 0);
  testing::GitIn(git_project.path(), {"init", "-q"});
  // Nothing is committed: being in git's index is enough for a file to count as tracked.
  testing::GitIn(git_project.path(), {"add", "src", "build", ".gitignore"});
  auto snap = projectSourceFiles(Bg(), git_project.path());
  ASSERT_TRUE(snap) << ErrorOf(snap);
  EXPECT_EQ(*snap, (SourceSnapshot{{".gitignore", hash("*.log\nout/\n")},
                                   {"build/keep.txt", hash("tracked\n")},
                                   {"src/a.txt", hash("a\n")}}));
  // A file of the baseline stays in wherever it lies.
  const SourceSnapshot keep = {{"cargo.log", hash("compiling")}};
  snap = projectSourceFiles(Bg(), git_project.path(), &keep);
  ASSERT_TRUE(snap) << ErrorOf(snap);
  EXPECT_EQ(snap->count("cargo.log"), 1u);

  // Without a repository of its own (an empty ".git" folder is none, and a
  // repository around the project that ignores everything is not the
  // project's), only build output stays behind.
  TempDir outer;
  testing::GitIn(outer.path(), {"init", "-q"});
  outer.Write(".gitignore", "*\n");
  TempDir plain_project;
  // Runs the same checks on a project inside another repository and on one that stands alone. For
  // the first, root is a subfolder of the temporary folder, so prefix shifts the written paths to
  // match.
  for (const TempDir* dir : {&outer, &plain_project}) {
    const std::string root = dir == &outer ? outer.At("project") : dir->path();
    SCOPED_TRACE(root);
    const TempDir& d = *dir;
    const std::string prefix = dir == &outer ? "project/" : "";
    // A HEAD file by itself does not make a repository, since git also expects the objects and
    // refs folders. The .git folder is therefore present but gives no ignore rules.
    d.Write(prefix + ".git/HEAD", "ref: refs/heads/main\n");
    d.Write(prefix + "notes.log", "mine");
    d.Write(prefix + "coverage/index.html", "report");
    fill(d, prefix + "target");
    snap = projectSourceFiles(Bg(), root);
    ASSERT_TRUE(snap) << ErrorOf(snap);
    // notes.log stays because no ignore rule applies to it, neither a *.log pattern of its own nor
    // the outer "*". coverage and the 5001 files of target go because they are untracked build
    // output.
    EXPECT_EQ(*snap, (SourceSnapshot{{"notes.log", hash("mine")}}));
  }
}

// A project past the limits without its build output says how much is left
// and where most of it lies.
TEST(ProjectSourceFiles, APastTheLimitsProjectNamesWhereTheBulkLies) {
  TempDir many;
  many.Write("src/a.txt", "a");
  // 5000 icons and src/a.txt give the 5001 files of the message; target/out.o is dropped before
  // counting. At 6 bytes an icon the sum is 30001 bytes, about 0.03 MiB, which is printed as 0.0
  // MiB.
  for (int i = 0; i < 5000; ++i) many.Write("assets/icons/i" + std::to_string(i) + ".svg", "<svg/>");
  many.Write("target/out.o", "built");
  EXPECT_EQ(ErrorOf(projectSourceFiles(Bg(), many.path())),
            "source snapshot exceeds 5000 files or 64 MiB; narrow the project folder: 5001 files (0.0 MiB) would "
            "be copied, 5000 of them in assets/; have git ignore what the team need not copy "
            "(.gitignore) or move it out of the project");

  TempDir big;
  big.Write("src/a.txt", "a");
  // 64 MiB plus 1 MiB gives the 65.0 MiB of the message. Two files are far below the file limit,
  // so the bulk is told in bytes here and not as a number of files, and a file at the top is named
  // without a trailing slash.
  SparseFile(big.At("video.mp4"), static_cast<off_t>(kSnapshotMaxBytes) + (1 << 20));
  EXPECT_EQ(ErrorOf(projectSourceFiles(Bg(), big.path())),
            "source snapshot exceeds 5000 files or 64 MiB; narrow the project folder: 2 files (65.0 MiB) would be "
            "copied, 65.0 MiB of it in video.mp4; have git ignore what the team need not copy "
            "(.gitignore) or move it out of the project");
}

TEST(WorkerEnvironment, DropsSecretsAndProgramVariables) {
  // The names mix upper and lower case, and the secret-like word stands at the start, in the
  // middle or at the end. The three variables that remain must keep their order, as the result is
  // compared as a list.
  const std::vector<std::string> env = {
      "GITHUB_TOKEN=t",     "db_password=p", "OPENAI_BASE=o",       "SSH_AUTH_SOCK=/s", "PATH=/usr/bin:/bin",
      "QUARNEL_API_KEY=k",  "my_api_key=k",  "AWS_ACCESS_KEY_ID=a", "HALVEX_X=1",       "NODE_TEST_CONTEXT=c",
      "Private_Key_File=f", "ANTHROPIC_X=1", "client_secret=s",     "HOME=/home/u",     "LANG=C.UTF-8",
  };
  EXPECT_EQ(workerEnvironment(env), (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/home/u", "LANG=C.UTF-8"}));
}

// A git on PATH that records its arguments and environment and then does
// what its last argument says.
class FakeGit : public ::testing::Test {
 protected:
  // The script writes its arguments one to a line, then its environment, and picks its behaviour
  // by the last argument. In the hang case sleep runs in the background under wait: a shell runs a
  // trap only after a foreground command has ended, but a signal interrupts wait at once, so the
  // TERM trap can leave its "stopped" file without delay.
  void SetUp() override {
    bin_.Write("git",
               "#!/bin/sh\n"
               "for a; do last=$a; done\n"
               "printf '%s\\n' \"$@\" > \"$FAKE_GIT_OUT/args\"\n"
               "env > \"$FAKE_GIT_OUT/env\"\n"
               "case \"$last\" in\n"
               "  fail) printf 'partial output\\n'; head -c 4000 /dev/zero | tr '\\000' e >&2; exit 1 ;;\n"
               "  ok) printf '  abc123  \\n'; printf 'warning: noise\\n' >&2 ;;\n"
               "  hang) trap ': > \"$FAKE_GIT_OUT/stopped\"; exit 143' TERM\n"
               "        : > \"$FAKE_GIT_OUT/started\"; sleep 1000 & wait ;;\n"
               "esac\n");
    ASSERT_EQ(::chmod(bin_.At("git").c_str(), 0755), 0);
    // The folder of the fake comes first so that it is found before the real git. The system
    // folders stay because the script itself needs head, tr, env and sleep.
    path_.emplace("PATH", bin_.path() + ":/usr/bin:/bin");
    // work_ is no execution folder, so it is taken to hold its own repository, and that .git
    // folder must exist before a command is run on it.
    work_.Mkdir(".git");
    // The records go into the work tree because, for a folder with its own repository, that is
    // where git may write. The variable also has to pass the environment filter, or the script
    // would not know where to write.
    out_.emplace("FAKE_GIT_OUT", work_.path());
  }
  TempDir bin_;
  TempDir work_;
  // Optional because the values are known only in SetUp. Members are destroyed in reverse order,
  // so the variables are released before the folders they point to.
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> out_;
};

TEST_F(FakeGit, OutputIsStandardOutputTrimmed) {
  // The script prints "  abc123  " and a warning on its error stream; the result must hold neither
  // the blanks nor the warning.
  auto out = gitCommand(Bg(), work_.path(), {"rev-parse", "ok"});
  ASSERT_TRUE(out) << ErrorOf(out);
  EXPECT_EQ(*out, "abc123");
  // Compares the full command line, so an added, dropped or moved setting shows. The fixed options
  // stand before the caller's words because git accepts global options only ahead of the
  // subcommand. The explicit git folder and work tree keep git from searching the parent folders
  // for a repository.
  EXPECT_EQ(ReadOf(work_.At("args")),
            "--no-pager\n-C\n" + work_.path() + "\n--git-dir=" + work_.path() + "/.git\n--work-tree=" + work_.path() +
                "\n-c\nuser.name=Brevon AI Team\n-c\nuser.email=team@brevon.localhost\n-c\ncommit.gpgsign=false\n"
                "-c\ncore.hooksPath=/dev/null\n-c\ncore.fsmonitor=false\n-c\ncore.attributesFile=/dev/null\n"
                "-c\ncore.pager=cat\n-c\nprotocol.allow=never\n-c\nmerge.verifySignatures=false\n"
                "-c\nsubmodule.recurse=false\n-c\ngc.auto=0\n-c\nmaintenance.auto=false\nrev-parse\nok\n");
}

TEST_F(FakeGit, FailureCutsTheErrorOutput) {
  auto out = gitCommand(Bg(), work_.path(), {"merge", "--no-ff", "fail"});
  ASSERT_FALSE(out);
  // The script writes 4000 bytes to its error stream, of which 1500 are kept and followed by the
  // marker. The "partial output" line from standard output must not appear in the message.
  EXPECT_EQ(out.error().message(), "git merge --no-ff fail: " + std::string(1500, 'e') + std::string(kTruncatedMarker));
}

TEST_F(FakeGit, EnvironmentHoldsNoSecrets) {
  // Two kinds of variables are set: secret-like ones, and git's own that would point it at another
  // configuration, diff program or repository.
  ScopedEnv token("MY_TOKEN", "t"), password("db_password", "p"), openai("OPENAI_API_BASE", "o"),
      sock("SSH_AUTH_SOCK", "/s"), api_key("QUARNEL_API_KEY", "k"), user_config("GIT_CONFIG_GLOBAL", "/home/x"),
      external("GIT_EXTERNAL_DIFF", "/tmp/x"), params("GIT_CONFIG_PARAMETERS", "'core.pager'='x'"),
      git_dir("GIT_DIR", "/elsewhere");
  ASSERT_TRUE(gitCommand(Bg(), work_.path(), {"ok"}));
  // The leading newline lets the first variable be matched like the others. Each search begins
  // with a newline, so a name is found only at the start of a line and not as the tail of a longer
  // one.
  const std::string env = "\n" + ReadOf(work_.At("env"));
  for (const char* gone :
       {"\nMY_TOKEN=", "\ndb_password=", "\nOPENAI_API_BASE=", "\nSSH_AUTH_SOCK=", "\nQUARNEL_API_KEY=",
        "\nGIT_CONFIG_GLOBAL=/home/x", "\nGIT_EXTERNAL_DIFF=", "\nGIT_CONFIG_PARAMETERS=", "\nGIT_DIR="}) {
    EXPECT_EQ(env.find(gone), std::string::npos) << gone;
  }
  // GIT_CONFIG_GLOBAL is in both checks: the caller's value must be gone and /dev/null must stand
  // in its place. The common folder is passed by variable, while the git folder itself went on the
  // command line and GIT_DIR must be absent.
  const std::string common = "\nGIT_COMMON_DIR=" + work_.path() + "/.git\n";
  for (const char* kept : {"\nPATH=", "\nGIT_CONFIG_NOSYSTEM=1\n", "\nGIT_CONFIG_GLOBAL=/dev/null\n",
                           "\nGIT_LITERAL_PATHSPECS=1\n", "\nGIT_EDITOR=:\n", "\nGIT_PAGER=cat\n", common.c_str()}) {
    EXPECT_NE(env.find(kept), std::string::npos) << kept;
  }
}

TEST_F(FakeGit, CancelledGitReturnsPromptly) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::optional<platform::Result<std::string>> result;
  // The thread gets its own copy of the context. result is written there without a lock, which is
  // sound because it is read only after join.
  std::jthread runner([&, c = ctx] { result = gitCommand(c, work_.path(), {"hang"}); });
  // Wait for git to be running, however long the machine takes to start it.
  const std::string started = work_.At("started");
  while (!std::filesystem::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The clock starts at the cancel, so a slow start of git does not count. The fake would sleep
  // 1000 seconds, so finishing within two minutes can only come from being stopped.
  const auto t0 = std::chrono::steady_clock::now();
  cancel();
  runner.join();
  // Long before the fake git's own sleep would have ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(2));
  ASSERT_TRUE(result && !*result);
  // The message names the command, yet the cancellation can still be recognised through the
  // error's cause, which is what a caller should test rather than the text.
  EXPECT_TRUE(platform::Is(result->error(), platform::ErrCanceled())) << result->error().message();
  EXPECT_EQ(result->error().message(), "git hang: context canceled");
  // Asked to stop first, git gets to remove its lock files.
  EXPECT_TRUE(std::filesystem::exists(work_.At("stopped")));
}

// ---- real git ----

// A project with files of every kind the workspace treats specially.
class Execution : public ::testing::Test {
 protected:
  // The attributes file asks git for CRLF line ends in text files, so src/a.txt would grow
  // carriage returns on checkout if git obeyed it. Mode 0750 shows what git keeps of permissions.
  // node_modules, .git/HEAD and .env must not reach the baseline, while [.]env and .env.example
  // must.
  void SetUp() override {
    project_.Write("src/a.txt", "a\n");
    project_.Write("src/b.txt", "b\n");
    project_.Write("crlf.txt", "x\r\ny\r\n");
    project_.Write(".gitattributes", "* text eol=crlf\n");
    project_.Write("bin/run.sh", "#!/bin/sh\n");
    ASSERT_EQ(::chmod(project_.At("bin/run.sh").c_str(), 0750), 0);
    project_.Write("node_modules/lib/index.js", "module");
    project_.Write(".git/HEAD", "ref: refs/heads/main\n");
    project_.Write(".env", "SECRET=1\n");
    project_.Write("[.]env", "literal\n");
    project_.Write(".env.example", "SECRET=\n");
    store_ = testing::OpenStore(project_.path());
    ASSERT_TRUE(store_);
  }

  // prepareExecution inside the lease; the state as it was left.
  std::string Prepare(State* out = nullptr) {
    std::string worktree;
    // The lambda does not call Persist, yet tests find the new execution with Load afterwards:
    // prepareExecution stores it itself. On failure the returned path is empty and *out is left as
    // it was.
    auto st = store_->Locked([&](State& s) -> platform::Status {
      auto wt = store_->prepareExecution(Bg(), s);
      if (!wt) return platform::Fail(wt.error());
      worktree = *wt;
      if (out) *out = s;
      return platform::Ok();
    });
    EXPECT_TRUE(st) << ErrorOf(st);
    return worktree;
  }

  std::string Git(const std::string& dir, const std::vector<std::string>& args) { return testing::GitIn(dir, args); }

  // Edits the worktree, commits it and records it as verified.
  void BuildAndVerify(const std::string& wt, const std::function<void()>& edit) {
    // The edit has to come first: the files are recorded as verified at the commit, and a change
    // made later counts as one made after QA, which Apply refuses.
    edit();
    testing::CommitVerified(*store_, wt);
  }

  // ApplyExecution copies the files and sets AppliedCommit in memory, and Persist makes that
  // record last. They are separate steps, which ApplyAfterALostRecordCountsAsApplied uses to act
  // out a loss between the two.
  platform::Status Apply() {
    return store_->Locked([&](State& s) -> platform::Status {
      if (auto st = store_->ApplyExecution(s); !st) return st;
      return store_->Persist(s);
    });
  }

  TempDir project_;
  std::shared_ptr<Store> store_;
};

TEST_F(Execution, BaselineIsTheByteExactSnapshotOnItsOwnBranch) {
  State s;
  const std::string wt = Prepare(&s);
  ASSERT_FALSE(wt.empty());
  ASSERT_TRUE(s.Execution);
  const ExecutionWorkspace& e = *s.Execution;
  EXPECT_TRUE(e.Path.starts_with("execution/")) << e.Path;
  EXPECT_EQ(*store_->Path(e.Path), wt);
  // No checkpoint has been made yet, so the current commit is still the baseline commit.
  EXPECT_EQ(e.Commit, e.BaseCommit);
  EXPECT_EQ(e.BaseFiles, *sourceFiles(project_.path()));
  const std::string folder = path::Dir(wt);
  EXPECT_EQ(path::Base(wt), "worktree");
  EXPECT_EQ(ModeOf(folder + "/snapshot"), 0700u);
  EXPECT_EQ(e.Branch, Git(wt, {"rev-parse", "--abbrev-ref", "HEAD"}));
  EXPECT_EQ(e.Branch.substr(0, 5), "team-");
  EXPECT_NE(e.Branch, "team-" + path::Base(folder));

  EXPECT_EQ(Git(folder + "/snapshot", {"log", "--format=%s", "baseline"}), "Project baseline before team execution");
  // The list is the whole tree of the baseline in git's byte order, so it also shows that .env,
  // node_modules and the project's .git folder stayed out.
  EXPECT_EQ(Git(folder + "/snapshot", {"ls-tree", "-r", "--name-only", "baseline"}),
            ".env.example\n.gitattributes\n[.]env\nbin/run.sh\ncrlf.txt\nsrc/a.txt\nsrc/b.txt");
  // Neither the project's attributes nor git may change a byte.
  EXPECT_EQ(ReadOf(wt + "/src/a.txt"), "a\n");
  EXPECT_EQ(ReadOf(wt + "/crlf.txt"), "x\r\ny\r\n");
  EXPECT_EQ(*sourceFiles(wt), e.BaseFiles);
  // Only the owner's executable bit is compared. git records a file as 100644 or 100755, so the
  // project's 0750 cannot be expected back in full.
  EXPECT_EQ(ModeOf(wt + "/bin/run.sh") & 0100, 0100u);

  auto loaded = store_->Load();
  ASSERT_TRUE(loaded && loaded->Execution);
  EXPECT_EQ(loaded->Execution->Branch, e.Branch);

  auto info = store_->ExecutionInfo(s);
  // Comparing the dumped text checks the order of the keys as well as their values. "path" is
  // relative to the team folder and "root" is the absolute worktree.
  EXPECT_EQ(
      info.dump(),
      platform::json::Ordered(
          {{"path", e.Path}, {"branch", e.Branch}, {"base_commit", e.BaseCommit}, {"commit", e.Commit}, {"root", wt}})
          .dump());
  EXPECT_TRUE(store_->ExecutionInfo(State{}).is_null());
}

// A worker that configures programs in the shared repository and names them
// in a committed .gitattributes: the runner's own merge and diffs run none
// of them, and the changed configuration is put back.
TEST_F(Execution, ProgramsConfiguredByAWorkerNeverRunInTheRunnersGit) {
  State s;
  const std::string wt = Prepare(&s);
  ASSERT_FALSE(wt.empty());
  const std::string snapshot = path::Dir(wt) + "/snapshot";
  const std::string sealed = ReadOf(snapshot + "/.git/config");
  ASSERT_EQ(s.Execution->SealedConfig, sealed);

  // Each configured program would leave a marker file with this prefix if it were started, so a
  // missing marker is the proof that it did not run.
  const std::string ran = project_.At("ran-");
  Git(wt, {"config", "merge.team.driver", "touch " + ran + "merge; false"});
  Git(wt, {"config", "merge.default", "team"});
  Git(wt, {"config", "diff.team.command", "touch " + ran + "diff"});
  Git(wt, {"config", "diff.team.textconv", "touch " + ran + "textconv; cat"});
  Git(wt, {"config", "diff.default.textconv", "touch " + ran + "textconv; cat"});

  const std::string attributes = "* merge=team diff=team\n";
  // Both sides change src/a.txt in different ways from the same baseline, which makes the later
  // merge a conflict and gives a merge driver something to do. commit -a takes tracked files only;
  // .gitattributes qualifies because the fixture's project already had one.
  for (const std::string& dir : {wt, snapshot}) {
    ASSERT_TRUE(platform::fs::WriteFile(dir + "/.gitattributes", attributes, 0644));
    ASSERT_TRUE(platform::fs::WriteFile(dir + "/src/a.txt", "changed in " + path::Base(dir) + "\n", 0644));
    Git(dir, {"commit", "-a", "-m", "change"});
  }
  const std::string branch = Git(wt, {"rev-parse", "--abbrev-ref", "HEAD"});
  EXPECT_FALSE(gitCommand(Bg(), snapshot, {"merge", "--no-edit", branch}));  // a plain conflict
  Git(snapshot, {"diff", "HEAD~1", "HEAD"});
  Git(snapshot, {"log", "-p", "-1"});
  Git(snapshot, {"show", "HEAD"});
  for (const char* what : {"merge", "diff", "textconv"}) {
    EXPECT_NE(::access((ran + what).c_str(), F_OK), 0) << what << " ran";
  }

  // The restore works on a copy of the record, so the seal in s can be compared with it
  // afterwards. An unchanged seal means that the original configuration was put back, not that the
  // changed one was sealed anew.
  ExecutionWorkspace record = *s.Execution;
  auto changed = store_->restoreGitConfig(Bg(), record);
  ASSERT_TRUE(changed) << ErrorOf(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(ReadOf(snapshot + "/.git/config"), sealed);
  EXPECT_EQ(record.ConfigSeal, s.Execution->ConfigSeal);
}

// The runner's configuration and attributes are put back wherever anything
// changed them (a link in their place is replaced, never followed), and
// whether that was needed is told; the workspace stays usable.
TEST_F(Execution, AChangedSharedConfigurationIsPutBack) {
  State s;
  const std::string wt = Prepare(&s);
  ASSERT_FALSE(wt.empty());
  const std::string git = path::Dir(wt) + "/snapshot/.git";
  const std::string sealed = ReadOf(git + "/config");
  const std::string attributes = ReadOf(git + "/info/attributes");
  ExecutionWorkspace record = *s.Execution;
  // The untouched repository comes first: false here gives meaning to the true expected after each
  // change below.
  auto same = store_->restoreGitConfig(Bg(), record);
  ASSERT_TRUE(same) << ErrorOf(same);
  EXPECT_FALSE(*same);

  // Target of the link case. If a restore wrote through the link, this file would hold the
  // configuration instead of its own text.
  const std::string elsewhere = project_.At("elsewhere.txt");
  ASSERT_TRUE(platform::fs::WriteFile(elsewhere, "the user's\n"));
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a setting",
       [&] {
         Git(wt, {"config", "alias.add", "!touch " + project_.At("ran")});
       }},
      {"the attributes", [&] { ASSERT_TRUE(platform::fs::WriteFile(git + "/info/attributes", "* filter=x\n")); }},
      {"a link for the configuration",
       [&] {
         // symlink fails when the name exists, so the real configuration has to go first.
         ASSERT_EQ(::unlink((git + "/config").c_str()), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), (git + "/config").c_str()), 0);
       }},
      {"a link for the attributes' folder",
       [&] {
         std::filesystem::remove_all(git + "/info");
         // The link leads to the project folder, so a restore that followed it would write an
         // attributes file among the person's files.
         ASSERT_EQ(::symlink(project_.path().c_str(), (git + "/info").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one repository, so each starts from what the restore of the case before left
    // behind.
    c.change();
    auto changed = store_->restoreGitConfig(Bg(), record);
    ASSERT_TRUE(changed) << ErrorOf(changed);
    EXPECT_TRUE(*changed);
    EXPECT_EQ(ReadOf(git + "/config"), sealed);
    EXPECT_EQ(ReadOf(git + "/info/attributes"), attributes);
    EXPECT_EQ(ReadOf(elsewhere), "the user's\n");
    // The same path coming back shows that the execution is still accepted and reused after the
    // repair, not replaced by a new one.
    EXPECT_EQ(Prepare(), wt);
  }
  EXPECT_NE(::access(project_.At("ran").c_str(), F_OK), 0);
}

TEST_F(Execution, ReusedUntilApplied) {
  State first;
  const std::string wt = Prepare(&first);
  const std::string execution = *store_->Path("execution");
  // An edit in the project does not renew the workspace: while the execution is not applied,
  // Prepare returns the same worktree and the baseline keeps the old bytes.
  project_.Write("src/a.txt", "changed after the snapshot\n");
  EXPECT_EQ(Prepare(), wt);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(execution), {}), 1);

  // An AppliedCommit equal to Commit marks the execution as finished. The next Prepare then makes
  // a second folder and takes its baseline from the project as it is now, so the edit above
  // appears in it. The first folder stays.
  testing::Change(*store_, [](State& s) { s.Execution->AppliedCommit = s.Execution->Commit; });
  State second;
  const std::string next = Prepare(&second);
  EXPECT_NE(next, wt);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(execution), {}), 2);
  EXPECT_EQ(second.Execution->BaseFiles.at("src/a.txt"), hash("changed after the snapshot\n"));
  EXPECT_TRUE(second.Execution->AppliedCommit.empty());

  // A recorded worktree that has disappeared is reported as an error. It is not replaced without a
  // word, since work that was never applied may have been in it.
  std::filesystem::remove_all(next);
  EXPECT_TRUE(ErrorOf(store_->Locked([&](State& s) -> platform::Status {
                auto again = store_->prepareExecution(Bg(), s);
                return again ? platform::Ok() : platform::Fail(again.error());
              })).starts_with("build workspace unavailable: git rev-parse --is-inside-work-tree: "));
}

// The state file lives in the project and may come with it. Whatever
// worktree it names, the runner's git must never work in the user's own
// repository around the team folder.
TEST_F(Execution, AWorktreeOutsideTheExecutionFolderIsNeverTheUsersRepository) {
  struct Case {
    const char* name;
    std::string path;
    bool make_folder;
  };
  // The paths are relative to the team folder, which lies two levels below the project.
  // "execution/1/../../.." goes up from execution/1 to execution, then to the team folder, then to
  // the folder around it.
  const Case cases[] = {
      {"the project root", "../..", false},
      {"the team folder", "", false},
      {"a path that climbs out", "execution/1/../../..", false},
      {"an empty folder where a worktree was", "execution/1/worktree", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir project;
    project.Write("app.txt", "mine\n");
    // A real repository with exactly one commit surrounds the team folder. A commit that landed in
    // it would raise the count checked below from 1 to 2, and a new branch would appear next to
    // main.
    Git(project.path(), {"init", "-q", "-b", "main"});
    Git(project.path(), {"add", "app.txt"});
    Git(project.path(), {"commit", "-q", "-m", "user"});
    store_ = testing::OpenStore(project.path());
    Prepare();
    // Writes the altered path straight into the stored state, for the execution and for a run, and
    // clears the seal, as a state file that came with the project might have it.
    testing::Change(*store_, [&](State& s) {
      s.Execution->Path = c.path;
      s.Execution->ConfigSeal.clear();
      s.Runs["a"].Workspace = c.path;
    });
    if (c.make_folder) {
      ASSERT_TRUE(platform::fs::MkdirAll(*store_->Path(c.path), 0700));
    }
    // Leaves a change that git has not stored. A checkout or reset in the wrong repository would
    // lose it, and a commit would take it in.
    project.Write("app.txt", "uncommitted\n");

    // Both calls must refuse. A success is turned into an error text beginning with "prepared" or
    // "committed", which is what the check afterwards looks for; another error from the store does
    // not count as a success.
    auto st = store_->Locked([&](State& s) -> platform::Status {
      auto wt = store_->prepareExecution(Bg(), s);
      if (wt) return platform::Fail("prepared " + *wt);
      ExecutionWorkspace scratch;
      auto commit = checkpoint(Bg(), *store_->Path(c.path), scratch, "preserve");
      if (commit) return platform::Fail("committed " + *commit);
      return platform::Ok();
    });
    EXPECT_FALSE(ErrorOf(st).starts_with("prepared") || ErrorOf(st).starts_with("committed")) << ErrorOf(st);
    EXPECT_EQ(Git(project.path(), {"rev-list", "--all", "--count"}), "1");
    EXPECT_EQ(Git(project.path(), {"branch", "--format=%(refname:short)"}), "main");
    EXPECT_EQ(ReadOf(project.At("app.txt")), "uncommitted\n");
  }
}

TEST_F(Execution, CheckpointCommitsModifiesAddsAndDeletesLiterally) {
  State s;
  const std::string wt = Prepare(&s);
  ASSERT_TRUE(platform::fs::WriteFile(wt + "/src/a.txt", "a2\n"));
  ASSERT_TRUE(platform::fs::MkdirAll(wt + "/src/new", 0755));
  ASSERT_TRUE(platform::fs::WriteFile(wt + "/src/new/c.txt", "c\n"));
  ASSERT_EQ(::unlink((wt + "/src/b.txt").c_str()), 0);
  // Names a glob would widen: «[.]env» must not drag in «.env».
  ASSERT_TRUE(platform::fs::WriteFile(wt + "/[.]env", "literal 2\n"));
  ASSERT_TRUE(platform::fs::WriteFile(wt + "/.env", "WORKER_SECRET=1\n"));
  ASSERT_TRUE(platform::fs::MkdirAll(wt + "/node_modules", 0755));
  ASSERT_TRUE(platform::fs::WriteFile(wt + "/node_modules/x.js", "x"));

  auto commit = checkpoint(Bg(), wt, *s.Execution, "Task setup passed");
  ASSERT_TRUE(commit) << ErrorOf(commit);
  EXPECT_EQ(s.Execution->Commit, *commit);
  EXPECT_EQ(Git(wt, {"rev-parse", "HEAD"}), *commit);
  // Exactly four changes are listed: two modified files, one deleted and one added in a new
  // folder. .env and node_modules/x.js were written too and must not be here.
  EXPECT_EQ(Git(wt, {"diff", "--name-status", s.Execution->BaseCommit, *commit}),
            "M\t[.]env\nM\tsrc/a.txt\nD\tsrc/b.txt\nA\tsrc/new/c.txt");
  EXPECT_EQ(Git(wt, {"log", "-1", "--format=%s%n%an"}), "Task setup passed\nBrevon AI Team");

  // Nothing left to commit still gives a commit.
  auto empty = checkpoint(Bg(), wt, *s.Execution, "again");
  ASSERT_TRUE(empty) << ErrorOf(empty);
  // The second commit has the same content as the first but an id of its own, so a caller gets a
  // commit for each checkpoint even when a task changed nothing.
  EXPECT_NE(*empty, *commit);
}

// A merge left half done whose undoing git refuses (a file the merge
// staged was edited again afterwards) is an error wherever the runner
// meets it, and the merge stays for someone to look at.
TEST_F(Execution, AMergeThatCannotBeUndoneIsAnError) {
  // The same broken merge is met through three entry points, each of which returns its error text.
  // The table takes the worktree path as an argument because a fresh project is built for each
  // one.
  const std::vector<std::pair<const char*, std::function<std::string(const std::string& wt)>>> meetings = {
      {"clearing what a killed git left",
       [this](const std::string& wt) { return ErrorOf(clearStaleGit(Bg(), wt, true)); }},
      {"a checkpoint",
       [this](const std::string& wt) {
         State s = *store_->Load();
         return ErrorOf(checkpoint(Bg(), wt, *s.Execution, "preserve"));
       }},
      {"the next wave's preparation",
       [this](const std::string&) {
         std::string err;
         (void)store_->Locked([&](State& s) -> platform::Status {
           // The error is carried out through err and the lambda itself returns Ok, so the text
           // that is compared comes from prepareExecution and not from the lease around it.
           err = ErrorOf(store_->prepareExecution(Bg(), s));
           return platform::Ok();
         });
         return err;
       }},
  };
  for (const auto& [name, meet] : meetings) {
    SCOPED_TRACE(name);
    TempDir project;
    project.Write("src/a.txt", "a\n");
    project.Write("src/b.txt", "b\n");
    store_ = testing::OpenStore(project.path());
    State s;
    const std::string wt = Prepare(&s);
    // "other" changes both files and the execution's branch changes only a.txt. The merge
    // therefore stops at a.txt but stages b.txt without a conflict. Editing b.txt once more makes
    // it differ from what was staged, and git merge --abort refuses to overwrite it.
    Git(wt, {"checkout", "-q", "-b", "other"});
    ASSERT_TRUE(platform::fs::WriteFile(wt + "/src/a.txt", "a other\n"));
    ASSERT_TRUE(platform::fs::WriteFile(wt + "/src/b.txt", "b other\n"));
    Git(wt, {"commit", "-q", "-am", "other"});
    Git(wt, {"checkout", "-q", s.Execution->Branch});
    ASSERT_TRUE(platform::fs::WriteFile(wt + "/src/a.txt", "a mine\n"));
    Git(wt, {"commit", "-q", "-am", "mine"});
    EXPECT_FALSE(gitCommand(Bg(), wt, {"merge", "other"})) << "the merge meets a conflict";
    ASSERT_TRUE(platform::fs::WriteFile(wt + "/src/b.txt", "edited after the merge\n"));

    const std::string err = meet(wt);
    EXPECT_NE(err.find("git merge --abort: error: Entry 'src/b.txt' not uptodate"), std::string::npos) << err;
    // The merge state of a linked worktree is kept in the snapshot's repository under
    // .git/worktrees, not in the worktree. Its presence shows that the merge was not dropped.
    EXPECT_TRUE(std::filesystem::exists(wt + "/../snapshot/.git/worktrees/worktree/MERGE_HEAD"));
    EXPECT_EQ(ReadOf(wt + "/src/b.txt"), "edited after the merge\n");
  }
}

// Project generators often run «git init» in the folder they make; git's
// add then passes over everything in that folder without a word.
TEST_F(Execution, CheckpointCommitsFilesOfANestedRepository) {
  State s;
  const std::string wt = Prepare(&s);
  ASSERT_TRUE(platform::fs::MkdirAll(wt + "/web/src", 0755));
  // Makes web a repository inside the worktree. The later diff lists the two files themselves:
  // neither web/.git nor a link to the inner repository is committed.
  Git(wt + "/web", {"init", "-q"});
  ASSERT_TRUE(platform::fs::WriteFile(wt + "/web/src/app.js", "app\n"));
  ASSERT_TRUE(platform::fs::WriteFile(wt + "/web/run.sh", "#!/bin/sh\n"));
  ASSERT_EQ(::chmod((wt + "/web/run.sh").c_str(), 0755), 0);

  auto commit = checkpoint(Bg(), wt, *s.Execution, "scaffold");
  ASSERT_TRUE(commit) << ErrorOf(commit);
  EXPECT_EQ(Git(wt, {"diff", "--name-status", s.Execution->BaseCommit, *commit}), "A\tweb/run.sh\nA\tweb/src/app.js");
  // The first six characters of an ls-tree line are the mode. 100755 shows that the executable bit
  // survives for files committed from the nested repository.
  EXPECT_EQ(Git(wt, {"ls-tree", *commit, "web/run.sh"}).substr(0, 6), "100755");

  // A later edit there is committed too.
  ASSERT_TRUE(platform::fs::WriteFile(wt + "/web/src/app.js", "app 2\n"));
  auto next = checkpoint(Bg(), wt, *s.Execution, "edit");
  ASSERT_TRUE(next) << ErrorOf(next);
  EXPECT_EQ(Git(wt, {"diff", "--name-status", *commit, *next}), "M\tweb/src/app.js");
}

TEST_F(Execution, ApplyCopiesExactlyTheChangesOnce) {
  const std::string wt = Prepare();
  BuildAndVerify(wt, [&] {
    // The changes cover the kinds of copying: new bytes with a CRLF ending, a deletion, and a new
    // file two folders deep with unusual permissions. The .env written last is an excluded name,
    // so the person's own .env must stay as it was.
    ASSERT_TRUE(platform::fs::WriteFile(wt + "/src/a.txt", "a2\r\n"));
    ASSERT_EQ(::unlink((wt + "/src/b.txt").c_str()), 0);
    ASSERT_TRUE(platform::fs::MkdirAll(wt + "/lib/deep", 0700));
    ASSERT_TRUE(platform::fs::WriteFile(wt + "/lib/deep/tool.sh", "#!/bin/sh\n", 0600));
    ASSERT_EQ(::chmod((wt + "/lib/deep/tool.sh").c_str(), 0751), 0);
    ASSERT_TRUE(platform::fs::WriteFile(wt + "/.env", "WORKER=1\n"));
  });
  const std::string before_keep = ReadOf(project_.At("crlf.txt"));
  auto applied = Apply();
  ASSERT_TRUE(applied) << ErrorOf(applied);
  EXPECT_EQ(ReadOf(project_.At("src/a.txt")), "a2\r\n");
  EXPECT_FALSE(std::filesystem::exists(project_.At("src/b.txt")));
  EXPECT_EQ(ReadOf(project_.At("lib/deep/tool.sh")), "#!/bin/sh\n");
  // A file new to the project takes the worktree's permission bits in full, here 0751. Its new
  // folders get 0755 although the worktree had them as 0700.
  EXPECT_EQ(ModeOf(project_.At("lib/deep/tool.sh")), 0751u);
  EXPECT_EQ(ModeOf(project_.At("lib")), 0755u);
  EXPECT_EQ(ModeOf(project_.At("lib/deep")), 0755u);
  EXPECT_EQ(ReadOf(project_.At(".env")), "SECRET=1\n");
  EXPECT_EQ(ReadOf(project_.At("crlf.txt")), before_keep);
  // Looks for temporary names that a copy could leave beside its target.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(project_.At("src"))) {
    EXPECT_EQ(entry.path().string().find(".team-apply-"), std::string::npos) << entry.path();
  }
  auto loaded = store_->Load();
  ASSERT_TRUE(loaded && loaded->Execution);
  EXPECT_EQ(loaded->Execution->AppliedCommit, loaded->Execution->Commit);
  // The project now differs from the baseline, so only the applied record
  // lets this succeed.
  auto again = Apply();
  EXPECT_TRUE(again) << ErrorOf(again);
}

// A release that turns a file into a folder of the same name, or a folder
// into a file, is applied whole; no half-copied project is left behind.
TEST_F(Execution, ApplySwapsAFileAndAFolderOfTheSameName) {
  struct Case {
    const char* name;
    std::function<void(const std::string& wt)> edit;
    std::vector<std::pair<std::string, std::string>> want;  // path, bytes
    std::vector<std::string> gone;
    std::string extra;  // a file the snapshot skips, put in the project
    std::string error;
  };
  // rmdir needs an empty folder, so run.sh is deleted first. Applying this to the project meets
  // the same condition, which is where the third case comes in.
  const auto bin_becomes_a_file = [](const std::string& wt) {
    ASSERT_EQ(::unlink((wt + "/bin/run.sh").c_str()), 0);
    ASSERT_EQ(::rmdir((wt + "/bin").c_str()), 0);
    ASSERT_TRUE(platform::fs::WriteFile(wt + "/bin", "now a file\n"));
  };
  const std::vector<Case> cases = {
      {"file becomes a folder",
       [](const std::string& wt) {
         ASSERT_EQ(::unlink((wt + "/src/b.txt").c_str()), 0);
         ASSERT_TRUE(platform::fs::MkdirAll(wt + "/src/b.txt", 0755));
         ASSERT_TRUE(platform::fs::WriteFile(wt + "/src/b.txt/part.txt", "part\n"));
       },
       {{"src/b.txt/part.txt", "part\n"}, {"src/a.txt", "a\n"}},
       {},
       "",
       ""},
      {"folder becomes a file", bin_becomes_a_file, {{"bin", "now a file\n"}}, {"bin/run.sh"}, "", ""},
      {"folder that holds more than the baseline saw stays",
       bin_becomes_a_file,
       {{"bin/run.sh", "#!/bin/sh\n"}, {"bin/__pycache__/run.pyc", "cache"}},
       {},
       "bin/__pycache__/run.pyc",
       "original project changed at bin; review and reconcile it before accepting this release"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir project;
    project.Write("src/a.txt", "a\n");
    project.Write("src/b.txt", "b\n");
    project.Write("bin/run.sh", "#!/bin/sh\n");
    store_ = testing::OpenStore(project.path());
    const std::string wt = Prepare();
    BuildAndVerify(wt, [&] { c.edit(wt); });
    // The file is added after the baseline was taken. __pycache__ is an excluded name, so the
    // comparison of project and baseline does not notice it. It is found where bin has to give way
    // to a file, and the release is then refused with bin/run.sh still in place.
    if (!c.extra.empty()) project.Write(c.extra, "cache");
    auto applied = Apply();
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(applied), c.error);
    } else {
      EXPECT_TRUE(applied) << ErrorOf(applied);
      EXPECT_EQ(store_->Load()->Execution->AppliedCommit, store_->Load()->Execution->Commit);
      // Had the record of it been lost, approving again finds it applied.
      testing::Change(*store_, [](State& s) { s.Execution->AppliedCommit.clear(); });
      auto again = Apply();
      EXPECT_TRUE(again) << ErrorOf(again);
      EXPECT_EQ(store_->Load()->Execution->AppliedCommit, store_->Load()->Execution->Commit);
    }
    for (const auto& [rel, bytes] : c.want) EXPECT_EQ(ReadOf(project.At(rel)), bytes) << rel;
    for (const std::string& rel : c.gone) EXPECT_FALSE(std::filesystem::exists(project.At(rel))) << rel;
  }
}

// git keeps only a file's executable bit, so the worktree's copy of a file
// the user kept private is world-readable; the release must not carry that
// back over the user's file.
TEST_F(Execution, ApplyKeepsTheProjectFilesOwnPermissions) {
  struct Case {
    const char* rel;
    mode_t project;
    bool executable_in_worktree;
    mode_t want;
  };
  // The executable bit follows the worktree and the rest follows the project's file. 0644 made
  // executable becomes 0755, with execute added where read is allowed; 0700 stays 0700 because
  // group and others cannot read; 0755 no longer executable becomes 0644.
  const Case cases[] = {
      {"config/db.yml", 0600, false, 0600}, {"config/shared.yml", 0640, false, 0640}, {"bin/tool.sh", 0644, true, 0755},
      {"bin/private.sh", 0700, true, 0700}, {"bin/was_run.sh", 0755, false, 0644},
  };
  TempDir project;
  for (const Case& c : cases) {
    project.Write(c.rel, "old\n");
    ASSERT_EQ(::chmod(project.At(c.rel).c_str(), c.project), 0);
  }
  store_ = testing::OpenStore(project.path());
  const std::string wt = Prepare();
  BuildAndVerify(wt, [&] {
    for (const Case& c : cases) {
      ASSERT_TRUE(platform::fs::WriteFile(wt + "/" + c.rel, "new\n"));
      // Sets the two modes git can represent, so the worktree copies of the 0600 and 0640 files
      // are readable by everyone before the release.
      ASSERT_EQ(::chmod((wt + "/" + c.rel).c_str(), c.executable_in_worktree ? 0755 : 0644), 0);
    }
  });
  auto applied = Apply();
  ASSERT_TRUE(applied) << ErrorOf(applied);
  for (const Case& c : cases) {
    EXPECT_EQ(ReadOf(project.At(c.rel)), "new\n") << c.rel;
    EXPECT_EQ(ModeOf(project.At(c.rel)), c.want) << c.rel;
  }
}

// The copy went through but the record of it was lost: approving again
// finds the project equal to the worktree on every changed path.
TEST_F(Execution, ApplyAfterALostRecordCountsAsApplied) {
  const std::string wt = Prepare();
  BuildAndVerify(wt, [&] {
    ASSERT_TRUE(platform::fs::WriteFile(wt + "/src/a.txt", "a2\r\n"));
    ASSERT_EQ(::unlink((wt + "/src/b.txt").c_str()), 0);
  });
  // Calls ApplyExecution without Persist: the files reach the project, but the stored state still
  // has no AppliedCommit, as after a stop between the two steps.
  auto copied = store_->Locked([&](State& s) { return store_->ApplyExecution(s); });
  ASSERT_TRUE(copied) << ErrorOf(copied);
  ASSERT_TRUE(store_->Load()->Execution->AppliedCommit.empty()) << "the record was not stored";
  auto again = Apply();
  ASSERT_TRUE(again) << ErrorOf(again);
  auto loaded = store_->Load();
  EXPECT_EQ(loaded->Execution->AppliedCommit, loaded->Execution->Commit);
  EXPECT_EQ(ReadOf(project_.At("src/a.txt")), "a2\r\n");

  // Equal on one changed path only is still a drift.
  testing::Change(*store_, [](State& s) { s.Execution->AppliedCommit.clear(); });
  // The release deleted src/b.txt, so the project now matches the worktree on src/a.txt but not
  // here. A partial match is not taken for an applied release, and the normal comparison with the
  // baseline refuses it.
  project_.Write("src/b.txt", "b came back\n");
  EXPECT_EQ(ErrorOf(Apply()),
            "original project changed since the build snapshot; reconcile these edits before accepting this release");
}

TEST_F(Execution, ApplyOfAnUnchangedWorktreeCopiesNothing) {
  EXPECT_TRUE(Apply()) << "no execution: nothing to apply";
  const std::string wt = Prepare();
  // Nothing has been recorded as verified yet, and that gets the same refusal as a worktree edited
  // after verification. BuildAndVerify with an empty edit is enough to lift it.
  EXPECT_EQ(ErrorOf(Apply()), "build workspace changed after QA; run independent verification again before accepting");
  BuildAndVerify(wt, [] {});
  auto applied = Apply();
  ASSERT_TRUE(applied) << ErrorOf(applied);
  EXPECT_FALSE(store_->Load()->Execution->AppliedCommit.empty());
  EXPECT_TRUE(Apply());
}

// A project without source files: QA's pass is an empty snapshot, kept as
// such in state.json, and the release applies.
TEST(EmptyExecution, AnEmptyVerifiedSnapshotIsKeptAndApplies) {
  TempDir project;
  auto store = testing::OpenStore(project.path());
  ASSERT_TRUE(store);
  auto st = store->Locked([&](State& s) -> platform::Status {
    auto wt = store->prepareExecution(Bg(), s);
    if (!wt) return platform::Fail(wt.error());
    auto snap = sourceFiles(*wt);
    if (!snap) return platform::Fail(snap.error());
    EXPECT_TRUE(snap->empty());
    // VerifiedFiles is optional, and an empty snapshot is not the same as none: none means that QA
    // has not passed. The checks below follow this difference through state.json, where it must be
    // an empty object, and back through Load.
    s.Execution->VerifiedFiles = *snap;
    return store->Persist(s);
  });
  ASSERT_TRUE(st) << ErrorOf(st);
  auto raw = platform::json::Parse(ReadOf(*store->Path("state.json")));
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["execution"]["verified_files"], platform::json::Value::object());
  auto loaded = store->Load();
  ASSERT_TRUE(loaded && loaded->Execution);
  ASSERT_TRUE(loaded->Execution->VerifiedFiles.has_value()) << "read back as present";
  EXPECT_TRUE(loaded->Execution->VerifiedFiles->empty());

  auto applied = store->Locked([&](State& s) -> platform::Status {
    if (auto a = store->ApplyExecution(s); !a) return a;
    return store->Persist(s);
  });
  ASSERT_TRUE(applied) << ErrorOf(applied);
  EXPECT_FALSE(store->Load()->Execution->AppliedCommit.empty());
}

TEST_F(Execution, ApplyRefusesEveryDrift) {
  struct Case {
    const char* name;
    std::function<void(TempDir& project, const std::string& wt)> drift;
    std::string error;
  };
  // The cases are caught in three ways. The first differs from the verified files, the next two
  // change the project's snapshot, and the last three put a link or an empty folder at
  // src/new.txt. Snapshots hold no links or empty folders, so those are found by looking at the
  // path itself and the message names it.
  const std::vector<Case> cases = {
      {"worktree edited after QA",
       [](TempDir&, const std::string& wt) { ASSERT_TRUE(platform::fs::WriteFile(wt + "/src/a.txt", "later\n")); },
       "build workspace changed after QA; run independent verification again before accepting"},
      {"project edited after the snapshot", [](TempDir& p, const std::string&) { p.Write("src/b.txt", "user edit\n"); },
       "original project changed since the build snapshot; reconcile these edits before accepting this release"},
      {"project file added after the snapshot", [](TempDir& p, const std::string&) { p.Write("notes.md", "n"); },
       "original project changed since the build snapshot; reconcile these edits before accepting this release"},
      {"link at a changed path", [](TempDir& p, const std::string&) { p.Symlink(p.At("src/b.txt"), "src/new.txt"); },
       "original project changed at src/new.txt; review and reconcile it before accepting this release"},
      {"dangling link at a changed path",
       [](TempDir& p, const std::string&) { p.Symlink(p.At("src/elsewhere.txt"), "src/new.txt"); },
       "original project changed at src/new.txt; review and reconcile it before accepting this release"},
      {"folder at a changed path", [](TempDir& p, const std::string&) { p.Mkdir("src/new.txt"); },
       "original project changed at src/new.txt; review and reconcile it before accepting this release"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir project;
    project.Write("src/a.txt", "a\n");
    project.Write("src/b.txt", "b\n");
    store_ = testing::OpenStore(project.path());
    const std::string wt = Prepare();
    BuildAndVerify(wt, [&] {
      ASSERT_TRUE(platform::fs::WriteFile(wt + "/src/a.txt", "a2\n"));
      ASSERT_TRUE(platform::fs::WriteFile(wt + "/src/new.txt", "new\n"));
    });
    // The drift comes after verification, between the pass and the release.
    c.drift(project, wt);
    EXPECT_EQ(ErrorOf(Apply()), c.error);
    // src/a.txt differs between the release and the project in each case, so its old text shows
    // that the refusal came before the copying, even where the trouble lies at src/new.txt.
    EXPECT_EQ(ReadOf(project.At("src/a.txt")), "a\n") << "nothing is copied";
    EXPECT_TRUE(store_->Load()->Execution->AppliedCommit.empty());
  }
}

// What a program started by the runner's git could do, were the settings
// ever to miss one: write where it likes and call out. The probe tries the
// person's file src/a.txt, the home, the execution folder and a server of
// the host, and says how each went; its arguments: a tag for what it
// leaves, the project, the execution folder, the server's port.
constexpr std::string_view kGitProbe = R"(#!/bin/bash
try() { if eval "$2" 2>/dev/null; then echo "$1:yes"; else echo "$1:no"; fi; }
try project "echo planted-$1 >> '$2/src/a.txt'"
try home "echo planted > \"\$HOME/planted-$1\""
try execution "echo inside > '$3/inside-$1'"
try network "echo hi > /dev/tcp/127.0.0.1/$4"
)";

// Bound to the loopback of the host, as any service of the machine.
int LoopbackListener(int& port) {
  // The port is left at 0, so the system picks a free one and getsockname reads it back, converted
  // from network byte order. Nothing calls accept: a connection completes in the backlog of the
  // listening socket, which is enough for the probe to report success. Failure gives -1.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// The runner's git runs in a sandbox of its own: whatever it starts writes
// the execution folder and nothing else, and reaches no network; the
// baseline, checkpoints and the release apply still work. Run as an
// unprivileged user with a throwaway home, like a person's machine.
TEST(RunnersGit, WhatItStartsWritesOnlyTheExecutionFolderAndIsOffline) {
  if (!platform::fs::ReadFile("/usr/bin/bwrap")) GTEST_SKIP() << "bubblewrap is not installed";
  testkit::ThrowawayHome home;
  ASSERT_FALSE(home.path().empty());
  TempDir project;
  project.Write("src/a.txt", "a\n");
  // The project was made by the current user, while the steps below run as another one who must be
  // able to write to it.
  testkit::GiveToUnprivileged(project.path());
  int port = 0;
  const int listener = LoopbackListener(port);
  ASSERT_GE(listener, 0);

  // The steps report through one text instead of assertions, and the caller compares it as a
  // whole. An early return names the step that failed; "reduced" stands for a machine without
  // namespace isolation and becomes a skip.
  auto outcome = testkit::RunUnprivileged(home.path(), [&]() -> std::string {
    if (platform::sandbox::MachineIsolation() != platform::sandbox::Isolation::kNamespaces) return "reduced";
    auto store = Store::New(project.path());
    if (!store) return "store: " + store.error().message();
    std::string wt;
    auto prepared = (*store)->Locked([&](State& s) -> platform::Status {
      auto made = (*store)->prepareExecution(Bg(), s);
      if (!made) return platform::Fail(made.error());
      wt = *made;
      return platform::Ok();
    });
    if (!prepared) return "prepare: " + prepared.error().message();
    const std::string execution = path::Dir(wt);
    if (!platform::fs::WriteFile(wt + "/probe.sh", kGitProbe, 0644)) return "no probe";
    // The tag goes into the names of the files left behind, so those of the plain run and those of
    // git's run can be told apart. bash is named outright because the script file is not
    // executable and /dev/tcp is a feature of bash.
    auto probe = [&](const std::string& tag) {
      return "bash probe.sh " + tag + " " + project.path() + " " + execution + " " + std::to_string(port);
    };
    // The same probe started without the sandbox, to show it reaches all.
    platform::process::Options plain;
    plain.argv = {"/bin/sh", "-c", probe("plain")};
    plain.dir = wt;
    plain.env = platform::process::Environ();
    auto control = platform::process::RunCaptured(Bg(), plain);
    std::string text = "plain\n" + (control ? control->out : control.error().message());
    // The person's file as it was: the release below refuses a project
    // that changed since the baseline.
    if (!platform::fs::WriteFile(project.At("src/a.txt"), "a\n")) return "not restored";
    // An alias that starts with "!" is run by git as a shell command, from the top of the work
    // tree, so the relative name probe.sh is found. This makes git start a program on purpose, to
    // measure what the sandbox leaves open to it.
    auto sandboxed = gitCommand(Bg(), wt, {"-c", "alias.probe=!" + probe("git"), "probe"});
    text += "git\n" + (sandboxed ? *sandboxed + "\n" : sandboxed.error().message());

    auto released = (*store)->Locked([&](State& s) -> platform::Status {
      // probe.sh must go before the checkpoint, or it would be committed and released into the
      // project. The inside- files lie next to the worktree and are simply tidied away. The
      // verified snapshot is taken after the commit and directly before the release, so both see
      // the same files.
      if (auto st = platform::fs::WriteFile(wt + "/src/a.txt", "a2\n"); !st) return st;
      ::unlink((wt + "/probe.sh").c_str());
      for (const char* tag : {"plain", "git"}) ::unlink((execution + "/inside-" + tag).c_str());
      auto commit = checkpoint(Bg(), wt, *s.Execution, "work");
      if (!commit) return platform::Fail(commit.error());
      auto snap = sourceFiles(wt);
      if (!snap) return platform::Fail(snap.error());
      s.Execution->VerifiedFiles = *snap;
      return (*store)->ApplyExecution(s);
    });
    text += "release\n" + (released ? std::string("applied") : released.error().message());
    return text;
  });
  ::close(listener);
  ASSERT_TRUE(outcome.ran) << outcome.text;
  if (outcome.text == "reduced") GTEST_SKIP() << "user namespaces are unavailable here";
  // Inside the sandbox /tmp and /var/tmp are its own: a home below them (a
  // build under /tmp) takes the write there and loses it with the sandbox,
  // so only the look from outside below tells whether the home was written.
  std::string inside = outcome.text;
  if (home.path().starts_with("/tmp/") || home.path().starts_with("/var/tmp/")) {
    const std::string private_home = "git\nproject:no\nhome:yes\n";
    // The search text begins with the "git" heading, so the answer of the plain run, which also
    // says home:yes, is left alone.
    if (auto at = inside.find(private_home); at != std::string::npos) {
      inside.replace(at, private_home.size(), "git\nproject:no\nhome:no\n");
    }
  }
  EXPECT_EQ(inside,
            "plain\nproject:yes\nhome:yes\nexecution:yes\nnetwork:yes\n"
            "git\nproject:no\nhome:no\nexecution:yes\nnetwork:no\n"
            "release\napplied");
  // Read from outside the sandbox, where a write into a private folder cannot be mistaken for one
  // in the real home.
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/planted-git"));
  // The exact content shows two things: the release arrived, and no "planted" line from either
  // probe run is left in the person's file.
  EXPECT_EQ(ReadOf(project.At("src/a.txt")), "a2\n");
}

}  // namespace
}  // namespace brevon::team
