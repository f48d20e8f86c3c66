/*
 * Tests the "repair" action, which sends an implementation task back to work on top of a failed QA
 * branch. The fixture runs a scripted "setup" worker and then a scripted "qa" worker, which leaves
 * the store in the one state a repair accepts. The first test follows a repair through to the new
 * worker and looks at what that worker is handed. The second spoils one condition at a time and
 * checks that the refusal names it, starts no worker and leaves the state file as it was.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "team/runtime/runtime.h"
#include "team/snapshot.h"
#include "team/runtime/runtime_test_util.h"
#include "team/workspace.h"

namespace brevon::team {
namespace {

using testing::CommitJob;
using testing::WriteIn;

// The QA report is longer than what a repair carries of it.
const std::string kLongQAReport = "orders total is wrong; " + std::string(5000, 'x');

// "setup" has passed and been merged; QA added a regression test, saw it
// fail and recorded its findings.
class RepairTest : public ::testing::Test {
 public:
  void SetUp() override {
    store_ = testing::OpenStore(project_.path());
    testing::ApprovedFlexiblePlan(*store_);
    rt_ = std::make_shared<Runtime>();
    rt_->Store = store_;
    workers_.Install(*rt_);
    workers_.scripts["setup"] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
      WriteIn(job, "app/orders.php", "<?php return 1;\n");
      CommitJob(ctx, job, run, "passed");
      run.Status = std::string(kRunPassed);
      run.Output = "orders page";
    };
    // Records all that repairFromQA asks of a QA run: the failed status, the stop reason, a
    // commit, a failed check and the hash of the reviewed source. It adds only a test file,
    // because a change to the application would rule out reusing the branch.
    workers_.scripts["qa"] = [](const Context& ctx, const FlexibleJob& job, team::Run& run) {
      WriteIn(job, "tests/OrdersTest.php", "<?php assert(total() == 2);\n");
      CommitJob(ctx, job, run, "findings");
      run.Status = std::string(kRunFailed);
      run.StopReason = "qa_findings";
      run.Output = kLongQAReport;
      run.QATestFiles = {"tests/OrdersTest.php"};
      // Passed is left at its default, which has to count as a failure for the repair to go ahead.
      Check failing;
      failing.Command = "php vendor/bin/phpunit";
      failing.Output = "1 failure";
      run.Checks = {failing};
      // Hashed after the last write, since repairFromQA hashes the worktree again and refuses if
      // the two differ.
      auto reviewed = sourceHash(job.root);
      ASSERT_TRUE(reviewed) << ErrorOf(reviewed);
      run.ReviewedSourceHash = *reviewed;
    };
    // Two waves in this order, so that QA starts from a tree that already holds the work of
    // "setup".
    for (const char* id : {"setup", "qa"}) {
      auto wave = rt_->runFlexibleWave(Context::Background(), {id});
      ASSERT_TRUE(wave) << ErrorOf(wave);
    }
    ASSERT_EQ(store_->Load()->Runs["qa"].StopReason, "qa_findings");
  }

  std::string QARoot() { return *store_->Path(store_->Load()->Runs["qa"].Workspace); }

  TempDir project_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Runtime> rt_;
  testing::ScriptedWorkers workers_;
};

// A fixture of its own for each case of a table.
class RepairCase : public RepairTest {
 public:
  // The base class leaves TestBody pure virtual; this empty one lets the table test create the
  // fixture as a plain local object. The framework does not run such an object, so its SetUp has
  // to be called by hand.
  void TestBody() override {}
};

TEST_F(RepairTest, RearmsTheImplementationOnTheQABranchAndRunsIt) {
  // Copied before the repair, which itself changes the stored QA run.
  const team::Run qa_before = store_->Load()->Runs["qa"];
  // Shows that the worker was started at all; without it the expectations inside the script could
  // be skipped unnoticed.
  bool ran = false;
  workers_.scripts["setup"] = [&](const Context& ctx, const FlexibleJob& job, team::Run& run) {
    ran = true;
    // A fresh count for a task that had passed, on top of QA's tests.
    EXPECT_EQ(run.Attempts, 1);
    EXPECT_EQ(run.RepairFrom, "qa");
    EXPECT_TRUE(platform::fs::ReadFile(platform::path::Join(job.root, "tests/OrdersTest.php")));
    EXPECT_EQ(job.packet["qa_repair"]["qa_id"], "qa");
    // What the wave read of the re-armed run before it started the attempt.
    auto rearmed = J(job.contextSources->at("run/setup"));
    EXPECT_EQ(rearmed["status"], "failed");
    EXPECT_EQ(rearmed["stop_reason"], "qa_repair");
    // The re-arm set the count to 0 because "setup" had passed, and starting the attempt raised it
    // to the 1 seen above.
    EXPECT_EQ(rearmed["attempts"], 0);
    EXPECT_EQ(rearmed["branch"], qa_before.Branch);
    EXPECT_EQ(rearmed["commit"], qa_before.Commit);
    EXPECT_EQ(rearmed["checks"][0]["command"], "php vendor/bin/phpunit");
    const std::string output = rearmed["output"];
    const std::string marker(kTruncationMarker);
    // The report has 5023 bytes, 23 of words and 5000 of filler. The repair keeps the first 4000
    // and adds the marker; the instruction in front is not counted against that limit.
    EXPECT_EQ(output,
              "Repair only defects exposed by QA within this task's existing approved outcomes. Preserve and pass "
              "the QA regression tests; do not weaken existing tests or change requirements. QA report: " +
                  kLongQAReport.substr(0, 4000) + marker);
    WriteIn(job, "app/orders.php", "<?php return 2;\n");
    CommitJob(ctx, job, run, "repaired");
    run.Status = std::string(kRunPassed);
    run.Output = "fixed total";
  };
  auto res = rt_->Execute(Context::Background(), R"({"action":"repair","id":"setup","qa_id":"qa"})");
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->IsError) << resultText(*res);
  EXPECT_TRUE(ran);
  auto state = store_->Load();
  // Rounds are counted on the QA run, not on the repaired task, whose attempts may start afresh.
  EXPECT_EQ(state->Runs["qa"].QARepairRounds, 1);
  EXPECT_EQ(state->Runs["setup"].Status, "passed");
  EXPECT_FALSE(state->Execution->VerifiedFiles.has_value());
}

TEST_F(RepairTest, RefusesWhatItCannotRepairAndLeavesTheStateAlone) {
  struct Case {
    std::string name;
    // Null where the ids alone are wrong and the state stays as SetUp left it.
    std::function<void(RepairTest&)> change;
    std::string id;
    std::string qa_id;
    std::string want;
  };
  // repairFromQA stops at the first condition that fails, so each case has to satisfy those
  // checked before the one it is aimed at.
  const Case cases[] = {
      {"same ids", nullptr, "qa", "qa", "team: invalid repair target or worker budget exhausted"},
      {"roles swapped", nullptr, "qa", "setup",
       "team: repair requires recorded QA findings and an existing approved implementation task"},
      {"unknown task", nullptr, "nope", "qa",
       "team: repair requires recorded QA findings and an existing approved implementation task"},
      {"three rounds made",
       [](RepairTest& t) { testing::Change(*t.store_, [](State& s) { s.Runs["qa"].QARepairRounds = 3; }); }, "setup",
       "qa", "team: QA repair budget reached; review findings before another attempt"},
      {"unpassed task out of attempts",
       [](RepairTest& t) {
         // Both fields are needed: attempts count against a task only while it has not passed, so
         // 3 attempts on a passed "setup" would not be refused.
         testing::Change(*t.store_, [](State& s) {
           s.Runs["setup"].Status = std::string(kRunFailed);
           s.Runs["setup"].Attempts = 3;
         });
       },
       "setup", "qa", "team: QA repair budget reached; review findings before another attempt"},
      {"no failed check",
       [](RepairTest& t) { testing::Change(*t.store_, [](State& s) { s.Runs["qa"].Checks[0].Passed = true; }); },
       "setup", "qa", "team: QA repair requires an actual failed recorded check"},
      {"QA worktree edited later",
       [](RepairTest& t) {
         // The recorded hash is left alone, so the edit shows up as a mismatch.
         ASSERT_TRUE(platform::fs::WriteFile(t.QARoot() + "/tests/OrdersTest.php", "<?php assert(true);\n", 0644));
       },
       "setup", "qa", "team: QA source changed since findings were recorded"},
      {"QA changed the application",
       [](RepairTest& t) {
         ASSERT_TRUE(platform::fs::WriteFile(t.QARoot() + "/app/orders.php", "<?php return 3;\n", 0644));
         // Recording the hash of the edited tree gets the case past the hash check, so that the
         // refusal comes from comparing the branch with the integration tree.
         const std::string reviewed = *sourceHash(t.QARoot());
         testing::Change(*t.store_, [&](State& s) { s.Runs["qa"].ReviewedSourceHash = reviewed; });
       },
       "setup", "qa", "team: QA branch contains application changes; repair cannot reuse it"},
      {"spec changed since approval",
       [](RepairTest& t) { MustSave(*t.store_, "spec", "app", R"({"summary":"Spec 2","acceptance":["more"]})"); },
       "setup", "qa", "team: repair requires an unchanged approved flexible plan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepairCase fresh;
    fresh.SetUp();
    if (c.change) c.change(fresh);
    // Read after the case's own change, so the comparison at the end sees only what the repair
    // wrote.
    const std::string before = *platform::fs::ReadFile(*fresh.store_->Path("state.json"));
    bool ran = false;
    fresh.workers_.scripts["setup"] = [&](const Context&, const FlexibleJob&, team::Run&) { ran = true; };
    auto res = fresh.rt_->Execute(Context::Background(),
                                  json::Encode(json::Value{{"action", "repair"}, {"id", c.id}, {"qa_id", c.qa_id}}));
    // A refusal is a proper tool result marked as an error, not a failed call.
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->IsError);
    EXPECT_EQ(resultText(*res), c.want);
    EXPECT_FALSE(ran);
    EXPECT_EQ(*platform::fs::ReadFile(*fresh.store_->Path("state.json")), before);
  }
}

}  // namespace
}  // namespace brevon::team
