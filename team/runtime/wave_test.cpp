/*
 * Drives waves of task jobs through a real store and real git worktrees, with scripted functions
 * in place of the workers, then checks the saved runs, the integration worktree and the project
 * folder. A test puts a lambda under a task id in workers_.scripts, starts a wave and reloads the
 * state from the store. The lambda plays the worker: it writes under job.root, commits, and sets
 * the status on the Run it is handed. Scripts stay installed between waves, so a test replaces an
 * entry to make the next attempt behave differently. Outcomes have two levels: an error from Wave
 * means the wave itself could not be carried out, while IsError on a returned result means that a
 * task in it did not succeed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "team/runtime/runtime.h"
#include "team/runtime/runtime_test_util.h"
#include "team/workspace.h"

namespace brevon::team {
namespace {

// Asks only whether the path exists, so a folder counts as well as a file; access follows links,
// so a dangling link reads as absent.
bool WaveExists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

using testing::GitIn;
using testing::WriteIn;

// Commits the worktree the way a worker's end does and leaves the run
// passed.
void CommitPassed(const Context& ctx, const FlexibleJob& job, team::Run& run) {
  // A fatal failure inside CommitJob returns from here at once, so a run whose commit went wrong
  // is never marked passed.
  ASSERT_NO_FATAL_FAILURE(testing::CommitJob(ctx, job, run, "passed"));
  run.Status = std::string(kRunPassed);
  // The output carries the task id, so a test can tell that a row shows its own task's text: task
  // a gives "done a".
  run.Output = "done " + job.id;
}

// A project with two independent tasks "a" and "b", a serial task "s" and a
// QA task after all of them; the plan is approved.
class WaveTest : public ::testing::Test {
 protected:
  // The spec is approved last, after the tasks and the review it rests on are saved. Tests that
  // change a task later have to approve the spec again before the next wave.
  void SetUp() override {
    project_.Write("app.txt", "one\ntwo\nthree\n");
    store_ = OpenStore(project_.path());
    MustSave(*store_, "brief", "app", R"({"summary":"Shop"})");
    MustSave(*store_, "design", "app", R"({"summary":"Look","prototype_html":"<p>hi</p>"})");
    MustApprove(*store_, "design");
    MustSave(*store_, "spec", "app", R"({"summary":"Spec","acceptance":["works"]})");
    MustSave(*store_, "task", "a", R"({"summary":"A","acceptance":["a"]})");
    MustSave(*store_, "task", "b", R"({"summary":"B","acceptance":["b"]})");
    // The serial flag is what makes a wave of a and s together a refusal, and why
    // ImplementationDone gives s a wave of its own.
    MustSave(*store_, "task", "s", R"({"summary":"S","acceptance":["s"],"serial":true})");
    MustSave(*store_, "task", "qa",
             R"({"summary":"QA","acceptance":["tested"],"role":"qa","depends_on":["a","b","s"]})");
    MustSave(*store_, "review", "app", R"({"summary":"Fine","findings":[],"blockers":[]})");
    MustApprove(*store_, "spec");
    rt_ = std::make_shared<Runtime>();
    rt_->Store = store_;
    workers_.Install(*rt_);
  }

  // Calls the wave directly rather than through Execute, so a refusal arrives as an error to read
  // with ErrorOf, not as a result with IsError set.
  platform::Result<tools::Result> Wave(const std::vector<std::string>& ids) {
    return rt_->runFlexibleWave(Context::Background(), ids);
  }

  // Text that is not JSON fails the test without stopping it and yields a null value, so callers
  // that index into the rows assert their size first.
  json::Value Rows(const tools::Result& r) {
    auto v = platform::json::Parse(resultText(r));
    EXPECT_TRUE(v) << resultText(r);
    return v ? (*v)["results"] : json::Value();
  }

  // Runs a, b and s, each passing with its script (or with nothing
  // written), so that the QA task is ready.
  void ImplementationDone() {
    for (const std::string id : {"a", "b", "s"}) {
      // A script the test installed beforehand is kept; only tasks without one get the default
      // that commits with nothing written.
      if (!workers_.scripts.contains(id)) {
        workers_.scripts[id] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
          CommitPassed(ctx, job, run);
        };
      }
    }
    // Two waves are needed, because s is serial and may not share one with a and b. The QA task
    // depends on all three.
    auto first = Wave({"a", "b"});
    ASSERT_TRUE(first && !first->IsError) << (first ? resultText(*first) : ErrorOf(first));
    auto serial = Wave({"s"});
    ASSERT_TRUE(serial && !serial->IsError) << (serial ? resultText(*serial) : ErrorOf(serial));
  }

  // Usable only once a wave has created an execution, since the state, its Execution and the
  // resolved path are all dereferenced unchecked. The stored path is relative to the store, and
  // Path turns it into one that git and the file system can use.
  std::string Integration() { return *store_->Path(store_->Load()->Execution->Path); }

  // Declared first and so destroyed last, after the fixture has let go of the store and the
  // runtime that work inside this folder.
  TempDir project_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Runtime> rt_;
  testing::ScriptedWorkers workers_;
};

// Each row is one refusal with its exact message. The checks have an order: the wave of four
// contains a serial task and one that is not ready, yet it is the size that gets reported.
TEST_F(WaveTest, RefusesBadWavesBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> ids;
    // How many workers are taken from the budget before the wave asks for its own.
    int used;
    std::string want;
  };
  // The budget message covers four cases: no ids, four ids, and two where the workers run out.
  // With 8 used, one more makes 9; with 7 used, two more also make 9. Taking 8 on their own
  // succeeds, as the loop below asserts.
  const Case cases[] = {
      {{}, 0, "parallel wave exceeds budget"},
      {{"a", "b", "s", "qa"}, 0, "parallel wave exceeds budget"},
      {{"a"}, 8, "parallel wave exceeds budget"},
      {{"a", "b"}, 7, "parallel wave exceeds budget"},
      {{"a", "a"}, 0, "duplicate task in parallel wave"},
      {{"a", "s"}, 0, "serial tasks must run alone"},
      {{"qa"}, 0, "task qa is not ready"},
      {{"a", "nope"}, 0, "task nope is not ready"},
  };
  for (const Case& c : cases) {
    // Taken workers stay counted on their runtime, so a shared one would carry the 8 used by the
    // third case into the later ones and hide their own messages.
    auto rt = std::make_shared<Runtime>();
    rt->Store = store_;
    // The same job function is borrowed, so a job started by mistake from any of these runtimes
    // would still show up in workers_.Jobs().
    rt->RunJob = rt_->RunJob;
    for (int i = 0; i < c.used; i++) ASSERT_TRUE(rt->takeWorker());
    auto r = rt->runFlexibleWave(Context::Background(), c.ids);
    EXPECT_EQ(ErrorOf(r), c.want) << ::testing::PrintToString(c.ids);
  }
  // Together these show that a refusal comes before any side effect: no job was started and no run
  // was recorded.
  EXPECT_TRUE(workers_.Jobs().empty());
  EXPECT_TRUE(store_->Load()->Runs.empty());
}

TEST_F(WaveTest, ParallelTasksAreMergedWithoutFastForwardAndTheProjectStaysUntouched) {
  // Neither worker reports before both have started: they run at once.
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  // A meeting point for the two scripts. The first to arrive counts 1 and sleeps; the second
  // counts 2, wakes the first and passes straight through, as its own condition already holds.
  // Were the tasks run one after the other, the first would wait here without end.
  auto together = [&] {
    std::unique_lock lock(m);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return started == 2; });
  };
  workers_.scripts["a"] = [&](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    together();
    // The two workers touch different files, so both branches merge without a conflict whichever
    // finishes first.
    WriteIn(job, "src/a.txt", "from a\n");
    CommitPassed(ctx, job, run);
  };
  workers_.scripts["b"] = [&](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    together();
    WriteIn(job, "b.txt", "from b\n");
    CommitPassed(ctx, job, run);
  };
  auto r = Wave({"a", "b"});
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_FALSE(r->IsError) << resultText(*r);
  const json::Value rows = Rows(*r);
  ASSERT_EQ(rows.size(), 2u);

  // Copied out of the temporary that Load returns, because the references to runs taken below have
  // to stay valid for the rest of the test.
  const State s = *store_->Load();
  // The braces hold plain character pointers; naming the element type std::string is what lets the
  // id be joined with + below.
  for (const std::string id : {"a", "b"}) {
    const team::Run& run = s.Runs.at(id);
    EXPECT_EQ(run.Status, "passed");
    EXPECT_TRUE(run.Merged);
    // Branch, agent and worktree names all end in the run's own ID, so attempts at one task do not
    // collide. For task a with ID R they are task-a-R, team-a-R and workers/a-R.
    EXPECT_EQ(run.Branch, "task-" + id + "-" + run.ID);
    EXPECT_EQ(run.AgentID, "team-" + id + "-" + run.ID);
    // Worker folders lie beside the integration worktree: the last part of the execution's path is
    // dropped and workers/ put in its place.
    EXPECT_EQ(run.Workspace,
              platform::path::Join(platform::path::Dir(s.Execution->Path), "workers/" + id + "-" + run.ID));
    EXPECT_TRUE(WaveExists(project_.At(run.Archive)));
    EXPECT_EQ(run.Attempts, 1);
  }
  // Each row is matched through its own id, so the test does not depend on the order in which the
  // tasks finished.
  for (const json::Value& row : rows) {
    EXPECT_EQ(row["status"], "passed");
    EXPECT_EQ(row["merged"], true);
    EXPECT_EQ(row["output"], "done " + row["id"].get<std::string>());
  }
  EXPECT_NE(s.Runs.at("a").ID, s.Runs.at("b").ID);

  const std::string integration = Integration();
  EXPECT_EQ(*platform::fs::ReadFile(platform::path::Join(integration, "src/a.txt")), "from a\n");
  EXPECT_EQ(*platform::fs::ReadFile(platform::path::Join(integration, "b.txt")), "from b\n");
  // Both tasks must leave a merge commit. Had git been allowed to fast-forward, the first merge
  // would have left none and the count would be 1.
  EXPECT_EQ(GitIn(integration, {"rev-list", "--merges", "--count", "HEAD"}), "2");
  // The recorded commit has to follow the worktree's head after the last merge, since later steps
  // compare against it.
  EXPECT_EQ(s.Execution->Commit, GitIn(integration, {"rev-parse", "HEAD"}));
  // The project folder is only changed by an approved release.
  EXPECT_FALSE(WaveExists(project_.At("b.txt")));
  EXPECT_FALSE(WaveExists(project_.At("src")));
  // The wave revoked nothing it could not: the release was never approved,
  // and the worker budget counts both.
  EXPECT_EQ(s.Approvals.count("release"), 0u);
}

TEST_F(WaveTest, SameLineEditsGiveAConflictThatKeepsTheBranchAndAbortsTheMerge) {
  // A branch's own attributes name the union driver, which would quietly
  // keep both lines; the runner's merge must not follow them.
  workers_.scripts["a"] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    WriteIn(job, "app.txt", "one\nTWO from a\nthree\n");
    // Both branches add this file with identical content, which git merges without complaint, so
    // the only conflict left is line two of app.txt.
    WriteIn(job, ".gitattributes", "* merge=union\n");
    CommitPassed(ctx, job, run);
  };
  workers_.scripts["b"] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    WriteIn(job, "app.txt", "one\nTWO from b\nthree\n");
    WriteIn(job, ".gitattributes", "* merge=union\n");
    CommitPassed(ctx, job, run);
  };
  auto r = Wave({"a", "b"});
  ASSERT_TRUE(r) << ErrorOf(r);
  // The wave itself went through, so there is a result; the conflict shows only as IsError.
  EXPECT_TRUE(r->IsError);
  const State s = *store_->Load();
  // Either task may be merged first, so winner and loser are picked by the flag. If neither was
  // merged, this points at b and the assertion below stops the test.
  const team::Run* merged = s.Runs.at("a").Merged ? &s.Runs.at("a") : &s.Runs.at("b");
  const team::Run* lost = s.Runs.at("a").Merged ? &s.Runs.at("b") : &s.Runs.at("a");
  ASSERT_TRUE(merged->Merged);
  EXPECT_FALSE(lost->Merged);
  EXPECT_EQ(lost->Status, "failed");
  // The output leads with what happened and then the exact command that would repeat the merge by
  // hand on the preserved branch.
  EXPECT_TRUE(
      lost->Output.starts_with("Merge conflict; task branch preserved for resolution.\ngit merge --no-edit "
                               "--no-ff " +
                               lost->Branch))
      << lost->Output;
  const std::string integration = Integration();
  // The branch stays for the resolution, and the integration is not mid-merge.
  EXPECT_EQ(GitIn(integration, {"rev-parse", "--verify", lost->Branch}), lost->Commit);
  // An empty porcelain status means no changed, unmerged or untracked files: the half-done merge
  // left no conflict markers behind.
  EXPECT_EQ(GitIn(integration, {"status", "--porcelain"}), "");
  // MERGE_HEAD exists only while a merge is in progress, so here the lookup has to fail.
  // gitCommand hands that failure back as a value to test.
  EXPECT_FALSE(gitCommand(Context::Background(), integration, {"rev-parse", "--verify", "MERGE_HEAD"}));
  EXPECT_EQ(s.Execution->Commit, GitIn(integration, {"rev-parse", "HEAD"}));
  // The failed row shows the fixed public sentence, not git's output.
  for (const json::Value& row : Rows(*r)) {
    // The merged row keeps its worker's own output, so only the loser's is compared with the
    // public text.
    if (row["merged"] == true) continue;
    EXPECT_EQ(row["output"], PublicRunOutput(*lost));
  }
}

TEST_F(WaveTest, AWorkerThatMovedOffItsBranchIsNotReportedMerged) {
  // The worker's shell may run git: its final commit then lands on a branch
  // of its own choosing, and the task branch still points at the start.
  workers_.scripts["a"] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    // From here the worktree commits to scratch. Merging the task branch would then succeed with
    // nothing to merge, which must not pass for the work having arrived.
    GitIn(job.root, {"switch", "-c", "scratch"});
    WriteIn(job, "a.txt", "from a\n");
    CommitPassed(ctx, job, run);
  };
  auto r = Wave({"a"});
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_TRUE(r->IsError);
  const State s = *store_->Load();
  const team::Run& a = s.Runs.at("a");
  EXPECT_EQ(a.Status, "failed");
  EXPECT_FALSE(a.Merged);
  // The output names the commit, because the task branch does not lead to it.
  EXPECT_NE(a.Output.find(a.Commit), std::string::npos) << a.Output;
  const std::string integration = Integration();
  // The file's absence shows that the stray commit was not merged from the other branch either.
  EXPECT_FALSE(WaveExists(platform::path::Join(integration, "a.txt")));
  EXPECT_EQ(s.Execution->Commit, GitIn(integration, {"rev-parse", "HEAD"}));
  EXPECT_EQ(GitIn(integration, {"status", "--porcelain"}), "");
  // The verified work is where the next attempt starts.
  EXPECT_EQ(GitIn(integration, {"cat-file", "-p", a.Commit + ":a.txt"}), "from a");
}

// The run action goes through the same wave with a single id, but Execute reports a refusal
// differently from Wave: as a present result with IsError set and readable text.
TEST_F(WaveTest, TheRunActionRunsOneTaskAsAWave) {
  workers_.scripts["a"] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    WriteIn(job, "a.txt", "a\n");
    CommitPassed(ctx, job, run);
  };
  auto ran = rt_->Execute(Context::Background(), R"({"action":"run","id":"a"})");
  ASSERT_TRUE(ran);
  EXPECT_FALSE(ran->IsError) << resultText(*ran);
  const json::Value rows = Rows(*ran);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "a");
  EXPECT_EQ(rows[0]["merged"], true);
  // A wave that cannot start is a failure of the action.
  auto refused = rt_->Execute(Context::Background(), R"({"action":"run","id":"qa"})");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->IsError);
  // The wave's own message, "task qa is not ready", with "team: " put in front.
  EXPECT_EQ(resultText(*refused), "team: task qa is not ready");
}

// The coordinator keeps only the start of a long answer: each row says
// which task and how it ended before anything long, and a check's output
// stays in its log.
TEST_F(WaveTest, RowsLeadWithTheTaskAndItsStatusAndKeepChecksShort) {
  workers_.scripts["a"] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    WriteIn(job, "a.txt", "a\n");
    ASSERT_NO_FATAL_FAILURE(testing::CommitJob(ctx, job, run, "failed"));
    run.Status = std::string(kRunFailed);
    // Yields two checks that differ in every field: first a passed one that is not final, then a
    // failed one that is. Each carries 8000 characters of output, of p or f, so a leak of either
    // can be recognised.
    for (bool passed : {true, false}) {
      Check c;
      c.Command = passed ? "npm run lint" : "npm test";
      c.Log = passed ? "checks/lint.log" : "checks/test.log";
      c.Passed = passed;
      c.Final = !passed;
      c.Output = std::string(8000, passed ? 'p' : 'f');
      run.Checks.push_back(c);
    }
  };
  auto ran = rt_->Execute(Context::Background(), R"({"action":"run","id":"a"})");
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->IsError);
  const std::string text = resultText(*ran);
  // Searches the raw text, because the order of the fields is the point here and comparing parsed
  // objects would not show it.
  EXPECT_NE(text.find(R"("results":[{"id":"a","status":"failed",)"), std::string::npos) << text.substr(0, 300);
  const json::Value checks = Rows(*ran)[0]["checks"];
  ASSERT_EQ(checks.size(), 2u);
  // Comparing the whole object proves that a passed check has no output field at all; the log path
  // is what remains to find its text by.
  EXPECT_EQ(checks[0], J(R"({"command":"npm run lint","passed":true,"final":false,"log":"checks/lint.log"})"));
  // A failed check keeps its first 400 of 8000 characters, followed by the marker that says it was
  // cut.
  EXPECT_EQ(checks[1]["output"], std::string(400, 'f') + std::string(kTruncationMarker));
  // The bound is below the 8000 characters of one check, so the whole answer would break it if
  // either output came through uncut.
  EXPECT_LT(text.size(), 6000u);
}

TEST_F(WaveTest, ANewlyApprovedPlanSetsTheEarlierExecutionAsideOnItsBranch) {
  // Collects every activity event of all the waves below; the set-aside notice is looked for at
  // the end.
  std::vector<std::pair<std::string, json::Value>> events;
  rt_->OnActivity = [&](const std::string& type, const std::string&, const std::string&, const json::Value& data) {
    events.emplace_back(type, data);
  };
  workers_.scripts["a"] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    WriteIn(job, "a.txt", "old plan\n");
    CommitPassed(ctx, job, run);
  };
  ASSERT_TRUE(Wave({"a"}));
  // A copy, since the next wave replaces the execution in the state and the old path, branch and
  // commit are compared afterwards.
  const ExecutionWorkspace old = *store_->Load()->Execution;
  EXPECT_FALSE(old.SpecApproval.empty());

  // The plan changes and is approved again.
  MustSave(*store_, "task", "b", R"({"summary":"B again","acceptance":["b"]})");
  // The new approval is what makes the next wave open a fresh execution instead of continuing in
  // the old one.
  MustApprove(*store_, "spec");
  workers_.scripts["b"] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    // Checked from inside the worker: its worktree must not start from the old integration, where
    // a.txt was already merged.
    EXPECT_FALSE(WaveExists(platform::path::Join(job.root, "a.txt")));
    CommitPassed(ctx, job, run);
  };
  auto r = Wave({"b"});
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_FALSE(r->IsError) << resultText(*r);
  const State s = *store_->Load();
  EXPECT_NE(s.Execution->Path, old.Path);
  // The execution remembers which approval it was opened under, and here that is the current one.
  EXPECT_EQ(s.Execution->SpecApproval, store_->View()->Vouched.at("spec"));
  EXPECT_FALSE(WaveExists(platform::path::Join(Integration(), "a.txt")));
  // The earlier work is still on its branch, which the team was told of.
  const std::string old_worktree = *store_->Path(old.Path);
  EXPECT_EQ(GitIn(old_worktree, {"rev-parse", old.Branch}), old.Commit);
  // GitIn returns the text without its final newline, so the file written as "old plan\n" reads
  // back as "old plan"; ReadFile keeps the newline.
  EXPECT_EQ(GitIn(old_worktree, {"show", old.Branch + ":a.txt"}), "old plan");
  bool told = false;
  for (const auto& [type, data] : events) {
    // The type is tested first, so the fields are looked up only in events of the kind that
    // carries them.
    if (type == "team/execution" && data["status"] == "set_aside" && data["branch"] == old.Branch) told = true;
  }
  EXPECT_TRUE(told);

  // Approving the same plan again keeps the execution.
  ASSERT_TRUE(Wave({"a"}));
  // No approval came between these two waves, so the second works in the same integration folder.
  EXPECT_EQ(store_->Load()->Execution->Path, s.Execution->Path);
}

TEST_F(WaveTest, AWorkerErrorIsAFailedRunNotAFailedWave) {
  // An entry in errors makes the job itself return an error, rather than a run with a failed
  // status.
  workers_.errors["a"] = "task brief exceeds context budget; split or shorten it";
  auto r = Wave({"a"});
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_TRUE(r->IsError);
  const team::Run run = store_->Load()->Runs.at("a");
  EXPECT_EQ(run.Status, "failed");
  // The error text becomes the run's output word for word, so the reason is kept in the saved
  // state.
  EXPECT_EQ(run.Output, "task brief exceeds context budget; split or shorten it");
  EXPECT_FALSE(run.Merged);
}

TEST_F(WaveTest, AnAttemptLeftRunningIsCommittedBeforeTheNextStartsFromIt) {
  // The first attempt writes and never reports: as if the program died.
  workers_.scripts["a"] = [](const Context&, const FlexibleJob& job, team::Run&) {
    WriteIn(job, "half.txt", "half done\n");
  };
  // Asserts only that the wave could be carried out, and says nothing about the task, which did
  // not finish.
  ASSERT_TRUE(Wave({"a"}));
  const team::Run first = store_->Load()->Runs.at("a");
  // The script left its Run untouched, so the state still says running and holds no commit: the
  // file exists only in the worktree.
  ASSERT_EQ(first.Status, "running");
  ASSERT_TRUE(first.Commit.empty());

  std::string seen;
  workers_.scripts["a"] = [&](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    // Read without assuming the file is there, so lost work shows up as a mismatch in seen rather
    // than a crash in the worker.
    auto data = platform::fs::ReadFile(platform::path::Join(job.root, "half.txt"));
    seen = data ? *data : "";
    CommitPassed(ctx, job, run);
  };
  auto r = Wave({"a"});
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_FALSE(r->IsError) << resultText(*r);
  const State s = *store_->Load();
  const team::Run& second = s.Runs.at("a");
  EXPECT_EQ(seen, "half done\n");
  EXPECT_EQ(second.Attempts, 2);
  // An interrupted attempt is followed by a new one on its own branch, with the count going from 1
  // to 2. A paused attempt keeps both its branch and its count.
  EXPECT_NE(second.Branch, first.Branch);
  EXPECT_TRUE(second.Merged);
  const std::string old_worktree = *store_->Path(first.Workspace);
  // The leftover file was committed on the first attempt's branch under this message before the
  // second started, which is how the second came to see it.
  EXPECT_EQ(GitIn(old_worktree, {"log", "-1", "--format=%s", first.Branch}), "Preserve interrupted task a");
  EXPECT_EQ(GitIn(old_worktree, {"status", "--porcelain"}), "");
}

// A worker's test run left a build folder past the snapshot bounds, an
// ignored log and a pipe: its work is still committed, and an attempt that
// cannot be preserved at all is a warning, not the end of every later wave.
TEST_F(WaveTest, BuildOutputNeverStopsAWorkerOrTheNextWave) {
  workers_.scripts["b"] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    // Only logs are ignored here. The target folder is deliberately not named, so keeping it out
    // of the commit cannot be left to git's ignore rules.
    WriteIn(job, ".gitignore", "*.log\n");
    WriteIn(job, "src/lib.rs", "pub fn a() {}\n");
    WriteIn(job, "cargo.log", "compiling\n");
    for (int i = 0; i < 5001; ++i) WriteIn(job, "target/debug/deps/f" + std::to_string(i), "x");
    // A pipe is neither a file nor a folder, and opening one for reading may block until something
    // writes to it, so it has to be skipped rather than read.
    ASSERT_EQ(::mkfifo(platform::path::Join(job.root, "coverage.sock").c_str(), 0600), 0);
    CommitPassed(ctx, job, run);
  };
  auto built = Wave({"b"});
  ASSERT_TRUE(built) << ErrorOf(built);
  EXPECT_FALSE(built->IsError) << resultText(*built);
  EXPECT_EQ(store_->Load()->Runs.at("b").Status, "passed");
  const std::string integration = Integration();
  // Exactly the source is tracked: the ignored log, the 5001 build files and the pipe are all
  // missing from the list.
  EXPECT_EQ(GitIn(integration, {"ls-files"}), ".gitignore\napp.txt\nsrc/lib.rs");

  // An attempt left running whose worktree cannot be snapshotted (a file
  // git tracks became a pipe): the next wave warns and starts afresh.
  workers_.scripts["a"] = [](const Context&, const FlexibleJob& job, team::Run&) {
    // app.txt came from the project and is tracked, so it cannot simply be passed over like the
    // untracked pipe above. The script also sets no status, which leaves the attempt running.
    const std::string app = platform::path::Join(job.root, "app.txt");
    ASSERT_EQ(::unlink(app.c_str()), 0);
    ASSERT_EQ(::mkfifo(app.c_str(), 0600), 0);
  };
  ASSERT_TRUE(Wave({"a"}));
  std::vector<json::Value> warnings;
  rt_->OnActivity = [&](const std::string& type, const std::string&, const std::string&, const json::Value& data) {
    // Looks the status up with a default, because events without that field also come through
    // here.
    if (type == "team/execution" && data.value("status", "") == "preserve_failed") warnings.push_back(data);
  };
  workers_.scripts["a"] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    CommitPassed(ctx, job, run);
  };
  auto r = Wave({"a"});
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_FALSE(r->IsError) << resultText(*r);
  // One attempt could not be preserved, so one warning is expected; the wave still started the
  // task and passed it.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(
      warnings[0].value("summary", "").starts_with("preserve interrupted task a: unsupported source file app.txt"))
      << warnings[0].dump();
  EXPECT_EQ(store_->Load()->Runs.at("a").Status, "passed");
}

TEST_F(WaveTest, APausedAttemptResumesInItsWorktreeWithItsChecksAndCount) {
  // Pauses with work committed and one check recorded. Both have to reach the worker that resumes.
  workers_.scripts["a"] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    WriteIn(job, "a.txt", "started\n");
    // Designated initializers must follow the order in which Check declares its members, so the
    // fields cannot be rearranged freely here.
    run.Checks.push_back(
        Check{.Final = false, .Log = "", .Command = "make test", .Passed = false, .Output = "1 failed"});
    ASSERT_NO_FATAL_FAILURE(testing::CommitJob(ctx, job, run, "paused"));
    run.Status = std::string(kRunPaused);
    run.StopReason = "quota";
  };
  ASSERT_TRUE(Wave({"a"}));
  const team::Run first = store_->Load()->Runs.at("a");
  ASSERT_EQ(first.Status, "paused");

  team::Run given;
  workers_.scripts["a"] = [&](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    // Copied before the script changes anything, so it shows the run exactly as the resuming
    // worker receives it.
    given = run;
    CommitPassed(ctx, job, run);
  };
  auto r = Wave({"a"});
  ASSERT_TRUE(r) << ErrorOf(r);
  // Resuming is not a new attempt: the count stays 1, where a retry after a failure or an
  // interruption gives 2.
  EXPECT_EQ(given.Attempts, 1);
  EXPECT_EQ(given.Branch, first.Branch);
  EXPECT_EQ(given.Workspace, first.Workspace);
  ASSERT_EQ(given.Checks.size(), 1u);
  EXPECT_EQ(given.Checks[0].Command, "make test");
  // The run gets a new ID while branch and worktree keep their names, so after a resume those
  // names still end in the first run's ID.
  EXPECT_NE(given.ID, first.ID);
  EXPECT_TRUE(store_->Load()->Runs.at("a").Merged);
}

// A resumed worktree is brought up to what was integrated while it waited,
// like any attempt that does not start from the integration's head.
TEST_F(WaveTest, APausedWorktreeIsCaughtUpWithTheIntegrationWhenItResumes) {
  workers_.scripts["a"] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    WriteIn(job, "a.txt", "started\n");
    ASSERT_NO_FATAL_FAILURE(testing::CommitJob(ctx, job, run, "paused"));
    run.Status = std::string(kRunPaused);
    run.StopReason = "quota";
  };
  workers_.scripts["b"] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    WriteIn(job, "b.txt", "b\n");
    CommitPassed(ctx, job, run);
  };
  ASSERT_TRUE(Wave({"a"}));
  // A separate wave, run while a is paused: b is merged, and a's worktree falls one integration
  // behind.
  ASSERT_TRUE(Wave({"b"}));
  std::string a_seen, b_seen;
  workers_.scripts["a"] = [&](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    // The two reads show both halves: a.txt is the paused work that has to survive, and b.txt can
    // only come from the integration.
    a_seen = *platform::fs::ReadFile(platform::path::Join(job.root, "a.txt"));
    auto b = platform::fs::ReadFile(platform::path::Join(job.root, "b.txt"));
    b_seen = b ? *b : "";
    CommitPassed(ctx, job, run);
  };
  auto r = Wave({"a"});
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_FALSE(r->IsError) << resultText(*r);
  EXPECT_EQ(a_seen, "started\n");
  EXPECT_EQ(b_seen, "b\n");
}

TEST_F(WaveTest, AFailedAttemptIsRetriedFromItsCommitCaughtUpWithTheIntegration) {
  workers_.scripts["a"] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    WriteIn(job, "a.txt", "first try\n");
    CommitPassed(ctx, job, run);
    // Overrides the status CommitPassed has just set, so the attempt leaves a complete commit and
    // yet counts as failed.
    run.Status = std::string(kRunFailed);
  };
  workers_.scripts["b"] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    WriteIn(job, "b.txt", "b\n");
    CommitPassed(ctx, job, run);
  };
  // One wave with two outcomes: a fails and is not merged, b passes and moves the integration on.
  // The wave still returns a result.
  ASSERT_TRUE(Wave({"a", "b"}));
  std::string a_seen, b_seen;
  workers_.scripts["a"] = [&](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    a_seen = *platform::fs::ReadFile(platform::path::Join(job.root, "a.txt"));
    b_seen = *platform::fs::ReadFile(platform::path::Join(job.root, "b.txt"));
    // The attempts touch different files, so catching up is a plain merge and there are no
    // conflicts to hand to the worker.
    EXPECT_FALSE(job.packet.contains("merge_conflicts"));
    CommitPassed(ctx, job, run);
  };
  auto r = Wave({"a"});
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_EQ(a_seen, "first try\n");
  EXPECT_EQ(b_seen, "b\n");
  // The count is 1 for the failed attempt plus 1 for this retry.
  EXPECT_EQ(store_->Load()->Runs.at("a").Attempts, 2);
}

// The packet of a QA job: the tasks' evidence, the index of what
// team_context reads, and the application change it reviews.
TEST_F(WaveTest, JobsCarryTheTeamsEvidenceAndQATheChangeSummary) {
  workers_.scripts["a"] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    WriteIn(job, "src/a.js", "a\n");
    WriteIn(job, "node_modules/dep/index.js", "dep\n");
    team::Check check;
    check.Command = "npm test";
    check.Passed = true;
    check.Final = true;
    run.Checks.push_back(check);
    CommitPassed(ctx, job, run);
  };
  // Keeps the script for a from above; b and s use the default and write nothing, so src/a.js is
  // the whole application change.
  ImplementationDone();
  // Stays empty if the QA script never runs, which the assertion after the wave catches before
  // anything is read from it.
  std::optional<FlexibleJob> qa;
  workers_.scripts["qa"] = [&](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    qa = job;
    CommitPassed(ctx, job, run);
  };
  ASSERT_TRUE(Wave({"qa"}));
  ASSERT_TRUE(qa);
  const json::Value& packet = qa->packet;
  EXPECT_EQ(packet["task"]["role"], "qa");
  EXPECT_EQ(packet["workspace"], qa->root);
  EXPECT_EQ(packet["branch"], qa->run.Branch);
  // Comes from the single check pushed by the script for a.
  EXPECT_EQ(packet["implementation_evidence"]["a"]["check_count"], 1);
  EXPECT_EQ(packet["implementation_evidence"]["b"]["status"], "passed");
  EXPECT_FALSE(packet["implementation_evidence"].contains("qa"));
  EXPECT_FALSE(packet.contains("previous_attempt"));
  bool indexed_run = false;
  // Gathers over all entries, so the position of run/a in the index does not matter.
  for (const json::Value& e : packet["context_index"]) indexed_run |= e["key"] == "run/a";
  EXPECT_TRUE(indexed_run);
  ASSERT_TRUE(qa->contextSources);
  // The key is made of the kind, the task and the check's position counted from zero, so this is
  // the first check of a.
  EXPECT_TRUE(qa->contextSources->contains("check/a/0"));
  const std::string summary = packet["change_summary"];
  // Two files were written, but the one under node_modules is a dependency and not application
  // source, so the count is 1.
  EXPECT_TRUE(summary.starts_with("1 application source files changed.")) << summary;
  EXPECT_NE(summary.find("src/a.js"), std::string::npos) << summary;
}

TEST_F(WaveTest, AStoreFailureCancelsAndJoinsTheOtherWorkersFirst) {
  // The run archive cannot be written: the wave fails at the first result.
  project_.Write(".halvex/team/runs", "not a folder");
  // Written on a worker's thread and read by the test, hence atomic.
  std::atomic<bool> b_cancelled{false};
  std::atomic<bool> b_returned{false};
  workers_.scripts["b"] = [&](const Context& ctx, const FlexibleJob&, team::Run&) {
    // Returns only on cancellation, so b cannot deliver the first result: that has to be a's, and
    // its failure to be stored is what releases b.
    ctx.Wait();
    b_cancelled = true;
    b_returned = true;
  };
  auto r = Wave({"a", "b"});
  // A store failure is an error of the wave itself, unlike a task's failure, which returns a
  // result.
  EXPECT_FALSE(r);
  EXPECT_TRUE(b_cancelled);
  // The script uses this test's local variables by reference, so the wave must not return while b
  // is still running, even when it fails.
  EXPECT_TRUE(b_returned);
  // The lease is free again.
  EXPECT_TRUE(store_->Locked([](State&) { return platform::Ok(); }));
}

TEST_F(WaveTest, PassedQAMergesOnlyItsNewTestsAndRecordsTheVerifiedIntegration) {
  ImplementationDone();
  workers_.scripts["qa"] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    WriteIn(job, "tests/orders_test.py", "def test_orders(): pass\n");
    // QA names the tests it added; these are the files that may enter the integration from its
    // branch.
    run.QATestFiles = {"tests/orders_test.py"};
    CommitPassed(ctx, job, run);
  };
  auto r = Wave({"qa"});
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_FALSE(r->IsError) << resultText(*r);
  const State s = *store_->Load();
  const team::Run& qa = s.Runs.at("qa");
  EXPECT_EQ(qa.Status, "passed");
  // The flag stays false for QA although its test file did reach the integration, as the last
  // check shows.
  EXPECT_FALSE(qa.Merged);
  const std::string integration = Integration();
  EXPECT_EQ(s.Execution->Commit, GitIn(integration, {"rev-parse", "HEAD"}));
  ASSERT_TRUE(s.Execution->VerifiedFiles);
  // The recorded list is compared with a fresh scan of the integration, so it describes the state
  // after the tests were merged, not before.
  EXPECT_EQ(*s.Execution->VerifiedFiles, *sourceFiles(integration));
  EXPECT_EQ(s.Execution->VerifiedFiles->count("tests/orders_test.py"), 1u);
}

TEST_F(WaveTest, QAWithoutNewTestsVerifiesWithoutAMergeAndAnEmptyProjectStaysVerified) {
  // Nothing in the project at all: the verified list is empty, and still
  // recorded as verified.
  ASSERT_EQ(::unlink(project_.At("app.txt").c_str()), 0);
  ImplementationDone();
  // Read after the implementation waves, whose merges have already moved the commit.
  const std::string before = store_->Load()->Execution->Commit;
  workers_.scripts["qa"] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    CommitPassed(ctx, job, run);
  };
  auto r = Wave({"qa"});
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_FALSE(r->IsError) << resultText(*r);
  const State s = *store_->Load();
  EXPECT_EQ(s.Execution->Commit, before);
  // Present but empty is different from absent: the first means verified with no files, the second
  // never verified.
  ASSERT_TRUE(s.Execution->VerifiedFiles);
  EXPECT_TRUE(s.Execution->VerifiedFiles->empty());
  auto text = platform::fs::ReadFile(*store_->Path("state.json"));
  ASSERT_TRUE(text);
  // Searches the saved file itself, because leaving out an empty map would lose the difference
  // between verified and never verified.
  EXPECT_NE(text->find("\"verified_files\": {}"), std::string::npos);
  // And a release of it goes through.
  auto applied = store_->Locked([&](State& st) { return store_->ApplyExecution(st); });
  EXPECT_TRUE(applied) << ErrorOf(applied);
}

TEST_F(WaveTest, QAOfAnIntegrationThatMovedOnIsNotAccepted) {
  ImplementationDone();
  workers_.scripts["qa"] = [this](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    // Another merge lands in the integration while QA looks at the old one.
    const std::string integration = Integration();
    // Written straight into the integration worktree and committed there, so its head moves past
    // the commit that QA's branch started from.
    ASSERT_TRUE(platform::fs::WriteFile(platform::path::Join(integration, "late.txt"), "late\n", 0644));
    GitIn(integration, {"add", "late.txt"});
    GitIn(integration, {"commit", "-m", "late"});
    CommitPassed(ctx, job, run);
  };
  auto r = Wave({"qa"});
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_TRUE(r->IsError);
  const State s = *store_->Load();
  EXPECT_EQ(s.Runs.at("qa").Status, "failed");
  EXPECT_EQ(s.Runs.at("qa").Output, "Integration changed during QA; verify the combined result again.");
  // QA passed on the older state, and a list recorded now would vouch for late.txt, which it never
  // saw.
  EXPECT_FALSE(s.Execution->VerifiedFiles);
}

TEST_F(WaveTest, AFailedQATestMergeIsAbortedToo) {
  // A cache folder is not source to QA's comparison, but git merges what it
  // tracks like any file: QA's and the integration's edits conflict.
  workers_.scripts["a"] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    WriteIn(job, ".cache/state", "start\n");
    // --force adds the file even where ignore rules cover the folder; once tracked, it takes part
    // in each later merge.
    GitIn(job.root, {"add", "--force", ".cache/state"});
    CommitPassed(ctx, job, run);
  };
  ImplementationDone();
  workers_.scripts["qa"] = [this](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    WriteIn(job, "tests/orders_test.py", "def test_orders(): pass\n");
    // Changes the same single line that the integration changes below, from "start" to "qa ran"
    // here and to "served" there, so git cannot combine them.
    WriteIn(job, ".cache/state", "qa ran\n");
    run.QATestFiles = {"tests/orders_test.py"};
    CommitPassed(ctx, job, run);
    const std::string integration = Integration();
    ASSERT_TRUE(platform::fs::WriteFile(platform::path::Join(integration, ".cache/state"), "served\n", 0644));
    // -a stages only files git already tracks, which works because the file arrived with the merge
    // of a.
    GitIn(integration, {"commit", "-am", "served"});
  };
  auto r = Wave({"qa"});
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_TRUE(r->IsError);
  const State s = *store_->Load();
  const team::Run& qa = s.Runs.at("qa");
  EXPECT_EQ(qa.Status, "failed");
  EXPECT_TRUE(qa.Output.starts_with("QA test merge needs review: git merge --no-edit --no-ff " + qa.Branch))
      << qa.Output;
  const std::string integration = Integration();
  EXPECT_FALSE(gitCommand(Context::Background(), integration, {"rev-parse", "--verify", "MERGE_HEAD"}));
  EXPECT_EQ(GitIn(integration, {"status", "--porcelain"}), "");
  // With the test merge aborted, nothing is recorded as verified, though QA itself reported
  // passed.
  EXPECT_FALSE(s.Execution->VerifiedFiles);
}

}  // namespace
}  // namespace brevon::team
