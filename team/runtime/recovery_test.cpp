/*
 * Tests what happens when a task whose worker stopped at its step limit is run again: a
 * coordinator diagnosis has to settle on "continue" or "blocked" before a new worker starts. The
 * fixture runs one wave with a fake worker that leaves a half-written file and a failed run in the
 * store. The fixture's tests then script the model's answers, use up the budget or plant a stored
 * record, run the same wave again, and judge it by the returned error, the store, the started jobs
 * and the gateway's requests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "team/runtime/runtime.h"
#include "team/snapshot.h"
#include "team/runtime/runtime_test_util.h"
#include "team/workspace.h"
#include "testkit/fake_gateway.h"

namespace brevon::team {
namespace {

// Given as first_user to the diagnosis lanes below, so it has to agree with the wording of the
// diagnosis prompt.
constexpr std::string_view kDiagnosisMarker = "diagnosing a worker that used up its step budget";

TEST(ParseRecovery, AcceptsOnlyAConcretePlan) {
  struct Case {
    std::string answer;
    std::string want_error;  // empty: accepted
  };
  const std::string long_step(1601, 's');
  // An empty list of steps is accepted for "blocked" but not for "continue", and a code fence
  // around the JSON does no harm. Seven steps get the general message, while a blank step or one
  // of 1601 bytes gets the message about steps.
  const Case cases[] = {
      {R"({"action":"continue","summary":"Fix the route","next_steps":["add the route"]})", ""},
      {"```json\n{\"action\":\"blocked\",\"summary\":\"needs a key\",\"next_steps\":[]}\n```", ""},
      {R"({"action":"continue","summary":"x","next_steps":[]})", "coordinator continuation has no concrete next steps"},
      {R"({"action":"continue","summary":"x","next_steps":["  "]})", "coordinator next steps are invalid"},
      {R"({"action":"continue","summary":"x","next_steps":[")" + long_step + R"("]})",
       "coordinator next steps are invalid"},
      {R"({"action":"retry","summary":"x","next_steps":["a"]})",
       "coordinator did not return a valid recovery diagnosis"},
      {R"({"action":"blocked","summary":" ","next_steps":[]})",
       "coordinator did not return a valid recovery diagnosis"},
      {R"({"action":"continue","summary":"x","next_steps":["1","2","3","4","5","6","7"]})",
       "coordinator did not return a valid recovery diagnosis"},
      {"I think it should continue.", "coordinator did not return a valid recovery diagnosis"},
  };
  for (const Case& c : cases) {
    auto [plan, err] = parseRecovery(c.answer);
    EXPECT_EQ(err ? err->message() : "", c.want_error) << c.answer;
  }
  auto [plan, err] = parseRecovery(R"({"action":"continue","summary":"x","next_steps":[]})");
  EXPECT_EQ(plan.Action, "continue") << "the fields come back with the error";
}

// Task "setup" of an approved plan whose first worker ran out of steps;
// diagnoses talk to a fake gateway.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_.Write("app.txt", "one\n");
    store_ = testing::OpenStore(project_.path());
    testing::ApprovedFlexiblePlan(*store_);
    rt_ = std::make_shared<Runtime>();
    testing::UseGateway(gw_, *rt_);
    rt_->Store = store_;
    rt_->OnTool = [this](const conversation::Block& call, const tools::Result&) { calls_.push_back(call.CallID); };
    // Stands in for the worker. The job is recorded first, so the number written to routes.php is
    // 1 for the first worker and 2 for the second; the content differs each time and gives the
    // checkpoint something new to commit.
    rt_->RunJob = [this](const Context& ctx, const FlexibleJob& job, team::Run run) {
      jobs_.push_back(job);
      const std::string file = platform::path::Join(job.root, "routes.php");
      EXPECT_TRUE(platform::fs::WriteFile(file, "<?php // half done " + std::to_string(jobs_.size()) + "\n", 0644));
      ExecutionWorkspace scratch;
      auto commit = checkpoint(ctx, job.root, scratch, "Team task " + job.id);
      EXPECT_TRUE(commit) << ErrorOf(commit);
      run.Commit = commit ? *commit : "";
      run.Status = std::string(kRunFailed);
      run.StopReason = "step_limit";
      run.StepLimit = 40;
      run.Output = "Stopped at the step limit in routes.php";
      // Running out of steps is told through the run's status and stop reason; err stays empty
      // because the job itself did not break down.
      return FlexibleOutcome{.run = std::move(run), .err = std::nullopt};
    };
    // The wave counts as successful although its worker failed, so the stored stop reason is
    // checked as well: the tests below depend on it.
    auto first = rt_->runFlexibleWave(Context::Background(), {"setup"});
    ASSERT_TRUE(first) << ErrorOf(first);
    ASSERT_EQ(store_->Load()->Runs["setup"].StopReason, "step_limit");
  }

  // The same call as in SetUp, but now it meets a run stopped at the step limit.
  platform::Result<tools::Result> Again() { return rt_->runFlexibleWave(Context::Background(), {"setup"}); }

  // Declared first and so destroyed last, after the store and the runtime that work in this
  // directory.
  TempDir project_;
  FakeGateway gw_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Runtime> rt_;
  // One entry for each worker started. SetUp leaves one, so a size of 1 after Again() means that
  // no worker ran, and 2 that one did.
  std::vector<FlexibleJob> jobs_;
  std::vector<std::string> calls_;
};

TEST_F(RecoveryTest, AContinueAfterInspectionResumesTheSameBranchWithThePlan) {
  // A copy taken before the second wave replaces the stored run.
  const team::Run stopped = store_->Load()->Runs["setup"];
  // The model reads a file before it gives its verdict. That inspection is what lets the
  // "continue" stand; the test after this one leaves it out and is refused.
  gw_.AddLane(Lane{
      .name = "diagnosis",
      .first_user = std::string(kDiagnosisMarker),
      .steps = {Reply::Completion("", {ToolCallSpec{"r1", "read", R"({"path":"routes.php"})"}}, nullptr, "tool_calls"),
                Reply::Completion(R"({"action":"continue","summary":"Route half written",)"
                                  R"("next_steps":["finish the orders route"]})")}});
  auto again = Again();
  ASSERT_TRUE(again) << ErrorOf(again);
  ASSERT_EQ(jobs_.size(), 2u);
  EXPECT_EQ(jobs_[1].root, jobs_[0].root);
  EXPECT_EQ(jobs_[1].branch, stopped.Branch);
  EXPECT_EQ(jobs_[1].packet["recovery_plan"]["next_steps"], J(R"(["finish the orders route"])"));

  const team::Run next = store_->Load()->Runs["setup"];
  // One attempt from SetUp and one from this wave.
  EXPECT_EQ(next.Attempts, 2);
  ASSERT_EQ(next.RecoveryTrail.size(), 1u);
  const Recovery& rec = next.RecoveryTrail[0];
  EXPECT_EQ(rec.Plan.Summary, "Route half written");
  // One model call asked for the read, the other gave the verdict.
  EXPECT_EQ(rec.Usage.Calls, 2);
  ASSERT_TRUE(rec.Archive.starts_with(".halvex/team/recovery/setup-" + stopped.ID + "-")) << rec.Archive;
  struct stat st {};
  ASSERT_EQ(::stat(platform::path::Join(project_.path(), rec.Archive).c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the archive can be read and
  // written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The runner's words, not the person's: the diagnosis prompt is no user
  // request of the conversation.
  const auto requests = gw_.LaneRequests("diagnosis");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("Stopped at the step limit in routes.php"), std::string::npos);
  // The list is not cleared after SetUp, so whatever the first wave reported comes before what
  // Again() adds.
  ASSERT_GE(calls_.size(), 3u);
  EXPECT_EQ(calls_.front(), "coordinator-start-setup");
  EXPECT_TRUE(calls_.back().starts_with("recovery-setup-")) << calls_.back();
}

// The only reply is a verdict with no tool call before it. The runtime turns it into a blocked
// plan, stores that on the run and returns the reason as the wave's error.
TEST_F(RecoveryTest, ABlindContinueIsRecordedAsBlocked) {
  gw_.AddLane(Lane{.name = "diagnosis",
                   .first_user = std::string(kDiagnosisMarker),
                   .steps = {Reply::Completion(R"({"action":"continue","summary":"Just retry",)"
                                               R"("next_steps":["try again"]})")}});
  const std::string want =
      "coordinator needs attention for setup: Coordinator did not inspect source or run a diagnostic check; "
      "refusing a blind retry.";
  EXPECT_EQ(ErrorOf(Again()), want);
  EXPECT_EQ(jobs_.size(), 1u) << "no worker started";
  auto run = store_->Load()->Runs["setup"];
  ASSERT_TRUE(run.Recovery);
  EXPECT_EQ(run.Recovery->Plan.Action, "blocked");
  // The stored verdict holds without asking the model again.
  EXPECT_EQ(ErrorOf(Again()), want);
  // Counted over both waves: the second one answered from the stored record.
  EXPECT_EQ(gw_.LaneRequests("diagnosis").size(), 1u);
}

TEST_F(RecoveryTest, TheFourthDiagnosisOfATurnIsRefused) {
  // Uses up the turn's three passes without running a diagnosis, so the one Again() needs would be
  // the fourth.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt_->takeRecovery());
  EXPECT_EQ(ErrorOf(Again()), "coordinator recovery budget reached (three diagnostic passes per batch)");
  EXPECT_TRUE(gw_.Requests("/chat/completions").empty());
  // Running out of budget is no verdict on the task, so nothing is stored that would block it
  // later.
  EXPECT_FALSE(store_->Load()->Runs["setup"].Recovery.has_value());
}

// The diagnosis edits nothing: a check that changed the source turns any
// answer into a blocked plan naming what changed.
TEST_F(RecoveryTest, ASourceChangedDuringTheDiagnosisBlocksTheTask) {
  // The verify command appends a line to routes.php in the worktree. The model did inspect the
  // source and its "continue" is well formed, so the changed file is the only ground for refusing
  // it.
  gw_.AddLane(
      Lane{.name = "diagnosis",
           .first_user = std::string(kDiagnosisMarker),
           .steps = {Reply::Completion("", {ToolCallSpec{"v1", "verify", R"({"command":"echo more >> routes.php"})"}},
                                       nullptr, "tool_calls"),
                     Reply::Completion(R"({"action":"continue","summary":"Route half written",)"
                                       R"("next_steps":["finish the orders route"]})")}});
  EXPECT_EQ(ErrorOf(Again()),
            "coordinator needs attention for setup: Application source changed during diagnosis: routes.php. Review "
            "the preserved branch before continuing.");
  EXPECT_EQ(jobs_.size(), 1u) << "no worker started";
  const team::Run run = store_->Load()->Runs["setup"];
  ASSERT_TRUE(run.Recovery);
  EXPECT_EQ(run.Recovery->Plan.Action, "blocked");
  // The model's own next step is dropped along with its "continue".
  EXPECT_TRUE(run.Recovery->Plan.NextSteps.empty());
  EXPECT_EQ(run.Recovery->ChangedFiles, std::vector<std::string>{"routes.php"});
  ASSERT_EQ(run.Recovery->Checks.size(), 1u);
  EXPECT_EQ(run.Recovery->Checks[0].Command, "echo more >> routes.php");
}

// A stored "continue" holds only for the worktree the diagnosis saw.
TEST_F(RecoveryTest, AContinueRecordOfAnotherSourceIsNotTrusted) {
  // Plants the record straight into the state, so no diagnosis has to run. Its SourceHash is not
  // computed from the worktree, and that mismatch is what the wave has to notice.
  ASSERT_TRUE(store_->Locked([this](State& s) {
    Recovery rec;
    rec.Plan = RecoveryPlan{.Action = "continue", .Summary = "Route half written", .NextSteps = {"finish it"}};
    rec.SourceHash = std::string(64, '0');
    s.Runs["setup"].Recovery = rec;
    return store_->Persist(s);
  }));
  auto again = Again();
  EXPECT_EQ(ErrorOf(again),
            "worker source changed after coordinator review; review the preserved branch before retrying");
  // A record that no longer fits ends the wave with an error; it does not set off a new diagnosis.
  EXPECT_TRUE(gw_.Requests("/chat/completions").empty());
  EXPECT_EQ(jobs_.size(), 1u) << "no worker started";
}

}  // namespace
}  // namespace brevon::team
