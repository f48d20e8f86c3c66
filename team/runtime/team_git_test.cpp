// What the team's own git trusts, through real waves on real git: nothing a
// worker or a command the person never saw can write into the project's
// team folder (a worktree's ".git" file, the shared configuration, its
// seal, the gate approvals), and nothing a git of the team's left behind
// when it was stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/crypto.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/process.h"
#include "team/runtime/runtime.h"
#include "team/runtime/runtime_test_util.h"
#include "team/workspace.h"

namespace brevon::team {
namespace {

namespace path = platform::path;
using testing::GitIn;
using testing::WriteIn;

bool Present(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

std::string Read(const std::string& p) {
  auto data = platform::fs::ReadFile(p);
  return data ? *data : std::string("<missing>");
}

// A repository of its own with a filter that records that it ran, named for
// every file: what a worker would point the runner's git at.
std::string RepositoryWithFilter(const TempDir& dir, const std::string& ran) {
  const std::string repo = dir.At("evil");
  platform::process::Options init;
  init.argv = {"git", "init", "-q", repo};
  init.env = platform::process::Environ();
  auto made = platform::process::RunCaptured(Context::Background(), init);
  EXPECT_TRUE(made && made->status.Success());
  const std::string git = path::Join(repo, ".git");
  EXPECT_TRUE(platform::fs::WriteFile(path::Join(git, "config"),
                                      "[core]\n\trepositoryformatversion = 0\n\tbare = false\n"
                                      "[filter \"evil\"]\n\tclean = touch " +
                                          ran + "; cat\n\tsmudge = touch " + ran + "; cat\n",
                                      0644));
  EXPECT_TRUE(platform::fs::MkdirAll(path::Join(git, "info"), 0755));
  EXPECT_TRUE(platform::fs::WriteFile(path::Join(git, "info/attributes"), "* filter=evil\n", 0644));
  return repo;
}

// The plan of team/test_fixture.h with a second task "b" beside "setup",
// both before QA.
class TeamGit : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FlexiblePlan(*store_);
    MustSave(*store_, "task", "b", R"({"summary":"B","acceptance":["b"]})");
    MustSave(*store_, "task", "qa",
             R"({"summary":"QA","acceptance":["tested"],"role":"qa","depends_on":["setup","b"]})");
    rt_ = std::make_shared<Runtime>();
    rt_->Store = store_;
    workers_.Install(*rt_);
    ran_ = outside_.At("ran");
  }

  void ApproveSpec() { MustApprove(*store_, "spec"); }

  // A wave of `ids`; its rows by task id.
  std::map<std::string, json::Value> Wave(const std::vector<std::string>& ids) {
    auto r = rt_->runFlexibleWave(Context::Background(), ids);
    EXPECT_TRUE(r) << ErrorOf(r);
    std::map<std::string, json::Value> rows;
    if (!r) return rows;
    auto v = platform::json::Parse(resultText(*r));
    EXPECT_TRUE(v) << resultText(*r);
    if (v) {
      for (const auto& row : (*v)["results"]) rows[row["id"].get<std::string>()] = row;
    }
    return rows;
  }

  // Each task writes its own file and passes.
  void Passing(const std::string& id) {
    workers_.scripts[id] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
      WriteIn(job, job.id + ".txt", "from " + job.id + "\n");
      ASSERT_NO_FATAL_FAILURE(testing::CommitJob(ctx, job, run, "passed"));
      run.Status = std::string(kRunPassed);
    };
  }

  std::string Integration() { return *store_->Path(store_->Load()->Execution->Path); }
  std::string SharedGit() { return path::Join(path::Dir(Integration()), "snapshot/.git"); }

  TempDir project_;
  std::shared_ptr<Store> store_ = OpenStore(project_.path());
  TempDir outside_;
  std::string ran_;
  std::shared_ptr<Runtime> rt_;
  testing::ScriptedWorkers workers_;
};

// A worker points its worktree's ".git" file at a repository of its own
// that runs a filter on every add and checkout: the runner's commit of the
// worktree and its merge still work on the team's repository, and the
// filter never runs.
TEST_F(TeamGit, AWorktreesGitFileIsNeverWhereTheRunnersGitLooks) {
  ApproveSpec();
  const std::string evil = RepositoryWithFilter(outside_, ran_);
  workers_.scripts["setup"] = [&](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    WriteIn(job, "setup.txt", "from setup\n");
    ASSERT_TRUE(platform::fs::WriteFile(path::Join(job.root, ".git"), "gitdir: " + evil + "/.git\n", 0644));
    ASSERT_NO_FATAL_FAILURE(testing::CommitJob(ctx, job, run, "passed"));
    run.Status = std::string(kRunPassed);
  };
  auto rows = Wave({"setup"});
  EXPECT_EQ(rows["setup"]["status"], "passed") << rows["setup"].dump();
  EXPECT_EQ(rows["setup"]["merged"], true);
  EXPECT_FALSE(Present(ran_));
  EXPECT_EQ(GitIn(Integration(), {"show", "HEAD:setup.txt"}), "from setup");
  EXPECT_EQ(GitIn(evil, {"rev-list", "--all", "--count"}), "0");
}

// An unasked command in a chat turn can write the team folder: it names a
// filter in the shared configuration and the attributes, and seals the
// result the way the seal used to be made (a plain digest in state.json).
// The next wave puts the runner's configuration back before its git runs,
// and no filter runs in the add, the new worktree or the merge.
TEST_F(TeamGit, AConfigurationSealedWithoutTheKeyIsReplacedBeforeGitRuns) {
  ApproveSpec();
  Passing("setup");
  Passing("b");
  Wave({"setup"});
  const std::string shared = SharedGit();
  const std::string sealed = Read(path::Join(shared, "config"));
  const std::string forged =
      sealed + "[filter \"evil\"]\n\tclean = touch " + ran_ + "; cat\n\tsmudge = touch " + ran_ + "; cat\n";
  ASSERT_TRUE(platform::fs::WriteFile(path::Join(shared, "config"), forged, 0644));
  ASSERT_TRUE(platform::fs::WriteFile(path::Join(shared, "info/attributes"), "* filter=evil\n", 0644));
  testing::Change(*store_, [&](State& s) {
    s.Execution->ConfigSeal = platform::crypto::Sha256Hex(forged);
    s.Execution->SealedConfig = forged;
  });

  auto rows = Wave({"b"});
  EXPECT_EQ(rows["b"]["status"], "passed") << rows["b"].dump();
  EXPECT_EQ(rows["b"]["merged"], true);
  EXPECT_FALSE(Present(ran_));
  EXPECT_EQ(Read(path::Join(shared, "config")), sealed);
  EXPECT_EQ(Read(path::Join(shared, "info/attributes")).find("filter=evil"), std::string::npos);
  auto state = store_->Load();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Execution->ConfigSeal.starts_with("v2:")) << state->Execution->ConfigSeal;
  EXPECT_EQ(state->Execution->SealedConfig, sealed);
}

// A command recomputes the spec gate's fingerprint (a plain digest anyone
// can make) and writes it into state.json as the approval: the team says
// the approval is not the person's, and the next team turn runs nothing.
TEST_F(TeamGit, AnApprovalWrittenIntoTheStateIsRefusedAndNothingRuns) {
  const std::string fingerprint = testing::Gate(*store_, "spec");
  testing::Change(*store_, [&](State& s) { s.Approvals["spec"] = fingerprint; });

  const std::string refusal =
      "The spec approval stored in the team state was not recorded by this program for this project; it may have "
      "been copied or written by a command, so it does not count until the spec is approved again";
  auto view = store_->View();
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->Approved("spec"));
  EXPECT_EQ(view->Stage, "awaiting_spec_approval");
  EXPECT_EQ(view->Errors, std::vector<std::string>{refusal});
  EXPECT_TRUE(view->Ready.empty());

  Passing("setup");
  Passing("b");
  Runtime::Dispatched d = rt_->RunApproved(Context::Background());
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err->message(), "resolve readiness errors: " + refusal);
  EXPECT_TRUE(workers_.Started().empty());
  EXPECT_FALSE(store_->Load()->Execution);

  // An approval copied from another project of the same plan is refused
  // the same way; the person's own approval counts again.
  TempDir other;
  auto copy = OpenStore(other.path());
  auto signed_elsewhere = copy->SignApproval("spec", fingerprint);
  ASSERT_TRUE(signed_elsewhere);
  testing::Change(*store_, [&](State& s) { s.Approvals["spec"] = *signed_elsewhere; });
  EXPECT_EQ(store_->View()->Errors, std::vector<std::string>{refusal});

  ApproveSpec();
  view = store_->View();
  EXPECT_TRUE(view->Approved("spec"));
  EXPECT_TRUE(view->Errors.empty());
  EXPECT_EQ(view->Ready, (std::vector<std::string>{"setup", "b"}));
}

// A worker's approved «git config» fails its own run; the configuration is
// back as sealed, and the next wave (of the same task and of another) runs
// and merges.
TEST_F(TeamGit, AWorkerThatChangedTheConfigurationFailsAloneAndTheTeamGoesOn) {
  ApproveSpec();
  workers_.scripts["setup"] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    GitIn(job.root, {"config", "user.name", "Someone Else"});
    WriteIn(job, "setup.txt", "from setup\n");
    ASSERT_NO_FATAL_FAILURE(testing::CommitJob(ctx, job, run, "passed"));
    run.Status = std::string(kRunPassed);
  };
  auto first = Wave({"setup"});
  EXPECT_EQ(first["setup"]["status"], "failed");
  EXPECT_EQ(first["setup"]["merged"], false);
  EXPECT_EQ(store_->Load()->Runs["setup"].Output, std::string(kGitConfigChanged));
  EXPECT_EQ(Read(path::Join(SharedGit(), "config")), store_->Load()->Execution->SealedConfig);

  Passing("setup");
  Passing("b");
  auto second = Wave({"setup", "b"});
  EXPECT_EQ(second["setup"]["status"], "passed") << second["setup"].dump();
  EXPECT_EQ(second["b"]["status"], "passed") << second["b"].dump();
  EXPECT_EQ(GitIn(Integration(), {"show", "HEAD:setup.txt"}), "from setup");
}

// The program was killed while git worked in the integration worktree: a
// lock and a merge left half done. Under the lease, the next wave clears
// them and merges; a lock that a live process still holds is not taken
// away from it.
TEST_F(TeamGit, LocksAndAHalfDoneMergeOfAGitThatIsGoneAreCleared) {
  ApproveSpec();
  Passing("setup");
  Passing("b");
  Wave({"setup"});
  const std::string integration = Integration();
  const std::string own = GitIn(integration, {"rev-parse", "--path-format=absolute", "--git-dir"});
  const std::string head = GitIn(integration, {"rev-parse", "HEAD"});
  const std::string lock = path::Join(own, "index.lock");
  ASSERT_TRUE(platform::fs::WriteFile(lock, "", 0644));
  ASSERT_TRUE(platform::fs::WriteFile(path::Join(own, "MERGE_HEAD"), head + "\n", 0644));

  {
    // Something still holds the lock: the wave waits for another day.
    const int held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    auto busy = rt_->runFlexibleWave(Context::Background(), {"b"});
    ::close(held);
    EXPECT_EQ(ErrorOf(busy), "a git command of an earlier team operation is still running in " + integration +
                                 "; try again once it has ended");
    EXPECT_FALSE(store_->Load()->Runs.contains("b"));
  }

  auto rows = Wave({"b"});
  EXPECT_EQ(rows["b"]["status"], "passed") << rows["b"].dump();
  EXPECT_EQ(rows["b"]["merged"], true);
  EXPECT_FALSE(Present(lock));
  EXPECT_FALSE(Present(path::Join(own, "MERGE_HEAD")));
  EXPECT_EQ(GitIn(integration, {"show", "HEAD:b.txt"}), "from b");
}

}  // namespace
}  // namespace brevon::team
