// What a release carries into the person's project: only the files QA was
// judged on (never runtime files, caches or links), and a copy that a killed
// program or a full disk cut short is finished by the next approval.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "team/snapshot.h"
#include "team/test_fixture.h"
#include "team/view.h"
#include "team/workspace.h"

namespace brevon::team {
namespace {

using testing::ErrorOf;
using testing::GitIn;
using testing::TempDir;

std::string ReleaseRead(const std::string& p) {
  auto data = platform::fs::ReadFile(p);
  return data ? *data : "<" + data.error().message() + ">";
}

bool ReleaseExists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The names below `dir` that an apply's temporary files carry.
std::vector<std::string> ApplyTemporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".team-apply-") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

// A flexible team whose plan is approved and whose tasks passed, with a
// release document: its release gate can be approved once an execution is
// verified.
class Release : public ::testing::Test {
 protected:
  void SetUp() override { store_ = testing::OpenStore(project_.path()); }

  void ReadyForRelease() {
    ASSERT_NO_FATAL_FAILURE(testing::ApprovedFlexiblePlan(*store_));
    ASSERT_NO_FATAL_FAILURE(testing::MustSave(*store_, "release", "app",
                                              R"({"summary":"s","setup":"","verification":"","limitations":""})"));
    testing::Change(*store_, [](State& s) {
      s.Runs["setup"] = testing::RunOf("passed", 1);
      s.Runs["qa"] = testing::RunOf("passed", 1);
    });
  }

  std::string Prepare() {
    std::string worktree;
    auto st = store_->Locked([&](State& s) -> platform::Status {
      auto wt = store_->prepareExecution(platform::Context::Background(), s);
      if (!wt) return platform::Fail(wt.error());
      worktree = *wt;
      return platform::Ok();
    });
    EXPECT_TRUE(st) << ErrorOf(st);
    return worktree;
  }

  // What QA saw is the whole worktree, as records written before runtime
  // files were left out held it.
  void CommitAndVerify(const std::string& wt) { testing::CommitVerified(*store_, wt); }

  platform::Status Approve(Store& store) {
    auto approved = store.Approve("release", testing::Gate(store, "release"));
    if (!approved) return platform::Fail(approved.error());
    return platform::Ok();
  }

  TempDir project_;
  std::shared_ptr<Store> store_;
};

TEST_F(Release, RuntimeFilesAndCachesNeverEnterACommitOrARelease) {
  project_.Write("artisan", "#!/usr/bin/env php\n");
  project_.Write("app/Order.php", "<?php // order\n");
  project_.Write("database/database.sqlite", "the person's data");
  project_.Write("bootstrap/cache/.gitignore", "*\n!.gitignore\n");
  ASSERT_NO_FATAL_FAILURE(ReadyForRelease());
  const std::string wt = Prepare();
  EXPECT_EQ(GitIn(wt, {"ls-files"}), "app/Order.php\nartisan\nbootstrap/cache/.gitignore")
      << "the baseline holds no database";

  // The worker's test and migration runs, and a cache it committed with its
  // own git.
  project_.Write("database/database.sqlite", "the person kept working");
  for (const char* rel : {"app/Order.php", "bootstrap/cache/config.php", "database/database.sqlite",
                          "database/database.sqlite-journal", "storage/logs/laravel.log", ".phpunit.result.cache"}) {
    ASSERT_TRUE(platform::fs::MkdirAll(platform::path::Dir(wt + "/" + rel), 0755));
    ASSERT_TRUE(platform::fs::WriteFile(wt + "/" + rel, std::string("worker wrote ") + rel));
  }
  GitIn(wt, {"add", "--force", "bootstrap/cache/config.php"});
  GitIn(wt, {"commit", "-m", "cache"});
  ASSERT_NO_FATAL_FAILURE(CommitAndVerify(wt));
  EXPECT_EQ(GitIn(wt, {"ls-files"}), "app/Order.php\nartisan\nbootstrap/cache/.gitignore");

  auto approved = Approve(*store_);
  ASSERT_TRUE(approved) << ErrorOf(approved);
  EXPECT_EQ(ReleaseRead(project_.At("app/Order.php")), "worker wrote app/Order.php");
  EXPECT_EQ(ReleaseRead(project_.At("database/database.sqlite")), "the person kept working");
  for (const char* rel : {"bootstrap/cache/config.php", "database/database.sqlite-journal", "storage/logs/laravel.log",
                          ".phpunit.result.cache"}) {
    EXPECT_FALSE(ReleaseExists(project_.At(rel))) << rel;
  }
}

TEST_F(Release, ALinkNeitherReplacesNorDeletesTheProjectsFile) {
  project_.Write("notes.txt", "notes\n");
  project_.Write("settings.txt", "the person's settings\n");
  project_.Write("other.txt", "other\n");
  ASSERT_NO_FATAL_FAILURE(ReadyForRelease());
  const std::string wt = Prepare();

  // Staged by the checkpoint: the commit keeps the file it replaced.
  ASSERT_EQ(::unlink((wt + "/settings.txt").c_str()), 0);
  ASSERT_EQ(::symlink("notes.txt", (wt + "/settings.txt").c_str()), 0);
  auto before = sourceFiles(project_.path());
  auto after = sourceFiles(wt);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(filesTurnedLinks(wt, *before, *after), std::vector<std::string>{"settings.txt"});
  ASSERT_NO_FATAL_FAILURE(CommitAndVerify(wt));
  EXPECT_EQ(GitIn(wt, {"ls-files", "-s", "settings.txt"}).substr(0, 6), "100644");
  EXPECT_EQ(GitIn(wt, {"show", "HEAD:settings.txt"}), "the person's settings");

  // The release leaves it alone instead of deleting it.
  EXPECT_EQ(ErrorOf(Approve(*store_)),
            "build workspace holds settings.txt as a link or special file; a release carries regular files only, so "
            "it neither copies that nor removes the project's file");
  EXPECT_EQ(ReleaseRead(project_.At("settings.txt")), "the person's settings\n");
  EXPECT_FALSE(store_->ReleaseCutShort()) << "refused before anything was written";

  // Committed by the worker's own git, the link leaves the next commit.
  GitIn(wt, {"add", "settings.txt"});
  GitIn(wt, {"commit", "-m", "link"});
  ASSERT_NO_FATAL_FAILURE(CommitAndVerify(wt));
  EXPECT_EQ(GitIn(wt, {"ls-files", "settings.txt"}), "");
  EXPECT_EQ(ReleaseRead(project_.At("settings.txt")), "the person's settings\n");
}

// A release of four changes (an edit, a new file in a new folder, a
// removal and a second edit), cut at each step of its copy by a child
// process that really dies there, then approved again by a fresh program.
TEST_F(Release, AnApplyKilledAtAnyStepIsFinishedByTheNextApproval) {
  for (int kill_at = 1; kill_at <= 5; ++kill_at) {
    SCOPED_TRACE(kill_at);
    TempDir project;
    project.Write("src/a.txt", "a\n");
    project.Write("src/b.txt", "b\n");
    project.Write("gone.txt", "gone\n");
    store_ = testing::OpenStore(project.path());
    ASSERT_NO_FATAL_FAILURE(ReadyForRelease());
    const std::string wt = Prepare();
    ASSERT_TRUE(platform::fs::WriteFile(wt + "/src/a.txt", "a2\n"));
    ASSERT_TRUE(platform::fs::WriteFile(wt + "/src/b.txt", "b2\n"));
    ASSERT_TRUE(platform::fs::MkdirAll(wt + "/docs/new", 0755));
    ASSERT_TRUE(platform::fs::WriteFile(wt + "/docs/new/c.txt", "c\n"));
    ASSERT_EQ(::unlink((wt + "/gone.txt").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(CommitAndVerify(wt));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Store::Options options = Store::Options::Keyed(testing::TestKeyFolder());
      options.apply_step = [kill_at](int step) {
        if (step == kill_at) ::kill(::getpid(), SIGKILL);
      };
      auto store = Store::New(project.path(), std::move(options));
      if (!store) ::_exit(3);
      (void)(*store)->Approve("release", (*store)->View()->Gates["release"]);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    if (kill_at == 3) {
      EXPECT_FALSE(ApplyTemporaries(project.path()).empty()) << "written, not yet renamed";
    }

    // The program starts again after the killed one's lease has aged.
    Store::Options later;
    later.now = [] { return std::chrono::system_clock::now() + std::chrono::minutes(3); };
    auto fresh = testing::OpenStore(project.path(), std::move(later));
    ASSERT_TRUE(fresh);
    auto view = fresh->View();
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->ReleaseCutShort);
    EXPECT_FALSE(view->Approved("release"));
    EXPECT_EQ(ToJson(*view)["release_cut_short"], true);

    auto approved = Approve(*fresh);
    ASSERT_TRUE(approved) << ErrorOf(approved);
    EXPECT_EQ(ReleaseRead(project.At("src/a.txt")), "a2\n");
    EXPECT_EQ(ReleaseRead(project.At("src/b.txt")), "b2\n");
    EXPECT_EQ(ReleaseRead(project.At("docs/new/c.txt")), "c\n");
    EXPECT_FALSE(ReleaseExists(project.At("gone.txt")));
    EXPECT_EQ(ApplyTemporaries(project.path()), std::vector<std::string>{});
    EXPECT_FALSE(fresh->ReleaseCutShort());
    const State s = *fresh->Load();
    EXPECT_EQ(s.Execution->AppliedCommit, s.Execution->Commit);
    EXPECT_TRUE(fresh->View()->Approved("release"));
  }
}

// The person's edit of a file the cut-short release never wrote is still
// a drift that the next approval reports.
TEST_F(Release, AfterACutTheProjectMustStillMatchOutsideWhatTheReleaseWrote) {
  project_.Write("a.txt", "a\n");
  project_.Write("mine.txt", "mine\n");
  ASSERT_NO_FATAL_FAILURE(ReadyForRelease());
  const std::string wt = Prepare();
  ASSERT_TRUE(platform::fs::WriteFile(wt + "/a.txt", "a2\n"));
  ASSERT_NO_FATAL_FAILURE(CommitAndVerify(wt));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Store::Options options = Store::Options::Keyed(testing::TestKeyFolder());
    options.apply_step = [](int step) {
      if (step == 3) ::kill(::getpid(), SIGKILL);
    };
    auto store = Store::New(project_.path(), std::move(options));
    if (store) (void)(*store)->Approve("release", (*store)->View()->Gates["release"]);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  project_.Write("mine.txt", "edited meanwhile\n");
  Store::Options later;
  later.now = [] { return std::chrono::system_clock::now() + std::chrono::minutes(3); };
  auto fresh = testing::OpenStore(project_.path(), std::move(later));
  EXPECT_EQ(ErrorOf(Approve(*fresh)),
            "original project changed since the build snapshot; reconcile these edits before accepting this release");
  EXPECT_EQ(ApplyTemporaries(project_.path()), std::vector<std::string>{}) << "swept all the same";
  EXPECT_TRUE(fresh->ReleaseCutShort());
}

// A disk that fills up during the copy: the apply fails, takes its
// temporary files away, and the next approval (with room again) finishes.
TEST_F(Release, AFullDiskLeavesTheReleaseToFinishLater) {
  project_.Write("small.txt", "s\n");
  project_.Write("big.bin", "old\n");
  ASSERT_NO_FATAL_FAILURE(ReadyForRelease());
  const std::string wt = Prepare();
  ASSERT_TRUE(platform::fs::WriteFile(wt + "/small.txt", "s2\n"));
  ASSERT_TRUE(platform::fs::WriteFile(wt + "/big.bin", std::string(256 * 1024, 'x')));
  ASSERT_NO_FATAL_FAILURE(CommitAndVerify(wt));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No file of this process may grow past 64 KiB: the big file's write
    // fails as it would on a full disk.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      .rlim_cur = 64 * 1024, .rlim_max = 64 * 1024
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto store = Store::New(project_.path(), Store::Options::Keyed(testing::TestKeyFolder()));
    if (!store) ::_exit(3);
    auto approved = (*store)->Approve("release", (*store)->View()->Gates["release"]);
    ::_exit(approved ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 5) << "the approval failed";
  EXPECT_EQ(ApplyTemporaries(project_.path()), std::vector<std::string>{});
  EXPECT_EQ(ReleaseRead(project_.At("big.bin")), "old\n");
  EXPECT_TRUE(store_->ReleaseCutShort());

  auto approved = Approve(*store_);
  ASSERT_TRUE(approved) << ErrorOf(approved);
  EXPECT_EQ(ReleaseRead(project_.At("big.bin")).size(), 256u * 1024);
  EXPECT_EQ(ReleaseRead(project_.At("small.txt")), "s2\n");
  EXPECT_FALSE(store_->ReleaseCutShort());
}

}  // namespace
}  // namespace brevon::team
