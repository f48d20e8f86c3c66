/*
 * Runs RunApproved against a temporary project with scripted workers and checks the count,
 * summary, error, recorded tool calls and saved release. Fresh builds the project, store and
 * runtime; a test then calls Plan, which must come before RunApproved because it saves the tasks
 * and approves the spec. Jobs without a script of their own go to DispatchPass, and OnTool appends
 * the calls it sees to calls_. Results live in the store between calls, so a test can edit it and
 * run again to see what is redone.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/model/llm/service_error.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "team/runtime/runtime.h"
#include "team/snapshot.h"
#include "team/runtime/runtime_test_util.h"
#include "team/workspace.h"

namespace brevon::team {
namespace {

using testing::WorkerScript;

// Implementation workers write a file of their own; QA adds nothing.
void DispatchPass(const Context& ctx, const FlexibleJob& job, team::Run& run) {
  // The is_object test guards value(), which needs an object; a task with no role counts as
  // implementation work.
  const bool qa = job.task.is_object() && job.task.value("role", "") == "qa";
  const std::string file = platform::path::Join(job.root, job.id + ".txt");
  if (!qa) {
    // A failed ASSERT returns from this function at once, so a job whose file could not be written
    // is not marked passed below.
    ASSERT_TRUE(platform::fs::WriteFile(file, "made by " + job.id + "\n", 0644));
  }
  // A fatal failure inside CommitJob would only leave CommitJob; the wrapper makes this function
  // return as well.
  ASSERT_NO_FATAL_FAILURE(testing::CommitJob(ctx, job, run, "passed"));
  run.Status = std::string(kRunPassed);
  run.Output = "done " + job.id;
  Check c;
  // For job a this reads "test -f a.txt", the text the release test expects under verification.
  // The command is only recorded here, with its result set by hand, so QA can carry the same check
  // without having a file.
  c.Command = "test -f " + job.id + ".txt";
  c.Passed = true;
  run.Checks.push_back(c);
}

// The arguments are kept parsed, so tests compare them with J(...) as JSON values and not as text.
struct DispatchCallSeen {
  std::string id;
  json::Value args;
  bool error = false;
};

// An approved flexible plan; every worker passes unless a test scripts it.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }

  // A new project and runtime, for tables whose cases each need their own.
  void Fresh() {
    project_ = std::make_unique<TempDir>();
    // The fixture object lives through all cases of a table, so scripts and recorded calls of the
    // previous case must go before the next one starts.
    workers_.Clear();
    calls_.clear();
    project_->Write("app.txt", "one\n");
    store_ = OpenStore(project_->path());
    MustSave(*store_, "brief", "app", R"({"summary":"Shop"})");
    MustSave(*store_, "design", "app", R"({"summary":"Look","prototype_html":"<p>hi</p>"})");
    // Only the design is approved here. The spec is left to Plan so that each test can bring its
    // own.
    MustApprove(*store_, "design");
    rt_ = std::make_shared<Runtime>();
    rt_->Store = store_;
    workers_.fallback = DispatchPass;
    workers_.Install(*rt_);
    // The callback writes into this fixture's calls_, so the runtime must not report calls after
    // the fixture is gone.
    rt_->OnTool = [this](const conversation::Block& call, const tools::Result& r) {
      calls_.push_back({call.CallID, J(call.Arguments), r.IsError});
    };
  }

  // The spec and tasks, then the spec approval. `tasks` maps ids to their
  // contracts.
  void Plan(const std::vector<std::pair<std::string, std::string>>& tasks,
            const char* spec = R"({"summary":"Spec","acceptance":["works"]})") {
    MustSave(*store_, "spec", "app", spec);
    for (const auto& [id, contract] : tasks) MustSave(*store_, "task", id, contract.c_str());
    MustSave(*store_, "review", "app", R"({"summary":"Fine","findings":[],"blockers":[]})");
    // Approval comes after the saves because a later spec revision withdraws it, which
    // NothingReadyAndNotDoneIsAnError relies on.
    MustApprove(*store_, "spec");
  }

  // Loads the store anew and returns the first release artifact, or nullptr if there is none. The
  // result points to one static copy that the next successful call overwrites, so copy a value out
  // before calling again if you want to compare old with new.
  const Artifact* Release() {
    static Artifact found;
    auto s = store_->Load();
    for (const Artifact& a : s->Artifacts) {
      if (a.Kind == "release") {
        found = a;
        return &found;
      }
    }
    return nullptr;
  }

  std::unique_ptr<TempDir> project_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Runtime> rt_;
  testing::ScriptedWorkers workers_;
  std::vector<DispatchCallSeen> calls_;
};

TEST_F(DispatchTest, RunsWavesUntilDoneAndSavesTheReleaseForEveryCycleThatRan) {
  Plan({{"a", R"({"summary":"A","acceptance":["a"]})"},
        {"s", R"({"summary":"S","acceptance":["s"],"serial":true})"},
        {"b", R"({"summary":"B","acceptance":["b"]})"},
        {"qa", R"({"summary":"QA","acceptance":["t"],"role":"qa","depends_on":["a","b","s"]})"}},
       R"({"summary":"Spec","acceptance":["works"],"deployment":{"run":"php artisan serve"}})");

  Runtime::Dispatched d = rt_->RunApproved(Context::Background());
  ASSERT_FALSE(d.err) << d.err->message();
  // Three waves: a and b together, then s, then qa, which depends on the other three; 2 + 1 + 1 =
  // 4.
  EXPECT_EQ(d.count, 4);
  // The lines follow the order of integration, not of the plan: s is planned before b but is
  // reported after it.
  EXPECT_EQ(d.summary,
            "Verified and integrated a.\nVerified and integrated b.\nVerified and integrated s.\n"
            "Verified and integrated qa.\nAll tasks passed. Review the release artifact and inspect the application "
            "before accepting delivery.");
  // The serial task waits for a wave of its own; call ids count the tasks.
  ASSERT_EQ(calls_.size(), 3u);
  // The number is the running total including the wave itself: 2 after a and b, 2 + 1 = 3 after s,
  // 3 + 1 = 4 after qa.
  EXPECT_EQ(calls_[0].id, "dispatch-2");
  EXPECT_EQ(calls_[0].args, J(R"({"action":"run","ids":["a","b"]})"));
  EXPECT_EQ(calls_[1].id, "dispatch-3");
  EXPECT_EQ(calls_[1].args, J(R"({"action":"run","ids":["s"]})"));
  EXPECT_EQ(calls_[2].id, "dispatch-4");

  const Artifact* release = Release();
  ASSERT_NE(release, nullptr);
  EXPECT_EQ(release->ID, "verified-delivery");
  auto content = store_->Content(*release);
  ASSERT_TRUE(content) << ErrorOf(content);
  EXPECT_EQ((*content)["summary"], "All approved implementation and independent QA tasks passed their runner checks.");
  // The setup is the deployment object of the spec given to Plan above.
  EXPECT_EQ((*content)["setup"], J(R"({"run":"php artisan serve"})"));
  EXPECT_EQ((*content)["verification"][0],
            J(R"({"task":"a","attempts":1,"checks":[{"command":"test -f a.txt","passed":true}]})"));
  EXPECT_EQ((*content)["verification"].size(), 4u);
  EXPECT_EQ((*content)["limitations"].size(), 2u);

  // Nothing left to run: nothing dispatched, the release stays as it is.
  const int64_t revision = release->Revision;
  // Emptied so that the check for no calls covers the second run alone.
  calls_.clear();
  Runtime::Dispatched again = rt_->RunApproved(Context::Background());
  ASSERT_FALSE(again.err) << again.err->message();
  EXPECT_EQ(again.count, 0);
  EXPECT_EQ(again.summary,
            "All tasks passed. Review the release artifact and inspect the application before accepting delivery.");
  EXPECT_TRUE(calls_.empty());
  // This call refills the copy that `release` points to, which is why the old revision was saved
  // as a number first.
  EXPECT_EQ(Release()->Revision, revision);

  // A run made since (another turn ran a task again) outdates the saved
  // release: it is saved afresh before it is presented.
  testing::Change(*store_, [](State& s) {
    // Only the run record changes and the task stays passed, so the next call dispatches nothing
    // yet must still show both new values in the release.
    s.Runs["a"].Attempts = 2;
    s.Runs["a"].Checks[0].Command = "test -s a.txt";
  });
  Runtime::Dispatched later = rt_->RunApproved(Context::Background());
  ASSERT_FALSE(later.err) << later.err->message();
  EXPECT_EQ(later.count, 0);
  ASSERT_GT(Release()->Revision, revision);
  auto current = store_->Content(*Release());
  ASSERT_TRUE(current) << ErrorOf(current);
  EXPECT_EQ((*current)["verification"][0],
            J(R"({"task":"a","attempts":2,"checks":[{"command":"test -s a.txt","passed":true}]})"));

  // A cycle that ran tasks again saves a fresh revision.
  testing::Change(*store_, [](State& s) { s.Runs["qa"].Status = std::string(kRunFailed); });
  const int64_t before_rerun = Release()->Revision;
  Runtime::Dispatched rerun = rt_->RunApproved(Context::Background());
  ASSERT_FALSE(rerun.err) << rerun.err->message();
  // Only qa was set to failed, so it alone runs again; a, b and s keep their passed runs.
  EXPECT_EQ(rerun.count, 1);
  EXPECT_GT(Release()->Revision, before_rerun);
}

TEST_F(DispatchTest, StopsAtTheBatchLimitWithTasksStillReady) {
  std::vector<std::pair<std::string, std::string>> tasks;
  std::string all;
  for (int i = 1; i <= 10; ++i) {
    tasks.push_back({"t" + std::to_string(i), R"({"summary":"T","acceptance":["t"]})"});
    // Builds the inside of a JSON array: "t1" for the first round, then "t1","t2" and so on, with
    // the comma left out only while the text is empty.
    all += (all.empty() ? "\"t" : ",\"t") + std::to_string(i) + "\"";
  }
  tasks.push_back({"qa", R"({"summary":"QA","acceptance":["t"],"role":"qa","depends_on":[)" + all + "]}"});
  Plan(tasks);
  Runtime::Dispatched d = rt_->RunApproved(Context::Background());
  ASSERT_FALSE(d.err) << d.err->message();
  // Ten tasks are ready but the call stops at eight. The third wave holds two of them and ends at
  // dispatch-8, so the first two waves carried six.
  EXPECT_EQ(d.count, 8);
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[2].id, "dispatch-8");
  EXPECT_EQ(calls_[2].args["ids"].size(), 2u);
  EXPECT_TRUE(d.summary.ends_with("\nBatch limit reached. Continue approved tasks to run the next batch."))
      << d.summary;
  // Two tasks and qa have not run yet, so there must be no release.
  EXPECT_EQ(Release(), nullptr);
}

TEST_F(DispatchTest, AWaveThatNeedsADecisionEndsTheCall) {
  struct Case {
    std::string name;
    WorkerScript b;
    // Looked for anywhere in the message, while want_summary must match the whole summary.
    std::string want_error;
    std::string want_summary;
    int want_count;
  };
  const Case cases[] = {
      {"quota",
       [](const Context&, const FlexibleJob&, team::Run& run) {
         // The summary is empty although a ran in the same wave, and the count still includes both
         // workers.
         run.Status = std::string(kRunPaused);
         run.StopReason = "quota";
         run.QuotaWindow = "h5";
         run.QuotaReset = "2026-12-17T23:00:00Z";
       },
       "Quota exhausted. Progress is saved; resume when allowance is available.", "", 2},
      {"worker failed",
       [](const Context&, const FlexibleJob&, team::Run& run) {
         // The failure of b does not hold back a, which is integrated and named in the summary; b
         // counts as dispatched all the same.
         run.Status = std::string(kRunFailed);
         run.StopReason = "worker_failed";
       },
       "A worker wave needs coordinator review. ", "Verified and integrated a.", 2},
      // Every retry stops at the step limit again, each time with a
      // diagnosis that let it continue on the same branch: two diagnosing
      // rounds, then the budget is spent at the third attempt.
      {"step limit",
       [](const Context&, const FlexibleJob& job, team::Run& run) {
         run.Status = std::string(kRunFailed);
         run.StopReason = "step_limit";
         run.StepLimit = 40;
         // Recovery has to be created before its fields can be set through the arrow.
         run.Recovery.emplace();
         run.Recovery->Plan.Action = "continue";
         // The hash is taken from the job's own folder as the worker stops, so it matches the work
         // preserved there.
         run.Recovery->SourceHash = *sourceHash(job.root);
       },
       "automatic recovery stopped at its approved budget. b reached its 40-call attempt limit after 3 attempt(s). "
       "Preserved branch: ",
       "Verified and integrated a.\n"
       "Coordinator is diagnosing the budget stop before continuing preserved work.\n"
       "Coordinator is diagnosing the budget stop before continuing preserved work.",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Plan({{"a", R"({"summary":"A","acceptance":["a"]})"},
          {"b", R"({"summary":"B","acceptance":["b"]})"},
          {"qa", R"({"summary":"QA","acceptance":["t"],"role":"qa","depends_on":["a","b"]})"}});
    // Must follow Fresh, which clears the workers. Only b is scripted, so a passes, and qa stays
    // blocked because it depends on both.
    workers_.scripts["b"] = c.b;
    Runtime::Dispatched d = rt_->RunApproved(Context::Background());
    ASSERT_TRUE(d.err);
    EXPECT_NE(d.err->message().find(c.want_error), std::string::npos) << d.err->message();
    EXPECT_EQ(d.summary, c.want_summary);
    // In the step limit case this is one run of a plus three attempts of b, 1 + 3 = 4; each
    // attempt counts as a dispatch.
    EXPECT_EQ(d.count, c.want_count);
    if (c.name == "quota") {
      const auto* se = platform::As<llm::ServiceError>(*d.err);
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(se->Code, "request_limit");
      EXPECT_EQ(se->Message, "Quota exhausted. Progress is saved; resume when allowance is available.");
      // Window and reset time must arrive exactly as the worker put them into its run.
      EXPECT_EQ(se->Window, "h5");
      EXPECT_EQ(se->ResetsAt, "2026-12-17T23:00:00Z");
      EXPECT_FALSE(se->CanRetry);
    }
    if (c.name == "worker failed") {
      const auto* review = platform::As<ExecutionReview>(*d.err);
      ASSERT_NE(review, nullptr);
      EXPECT_NE(review->Summary.find("\"id\":\"b\""), std::string::npos) << review->Summary;
    }
    if (c.name == "step limit") {
      // The script for b sets no branch, so the name is read from the saved run instead of being
      // written into the test.
      const std::string branch = store_->Load()->Runs["b"].Branch;
      EXPECT_TRUE(d.err->message().find("Preserved branch: " + branch + ". Review saved worker reports") !=
                  std::string::npos)
          << d.err->message();
    }
  }
}

TEST_F(DispatchTest, DirectionsQueuedDuringAWaveStopTheNextStep) {
  Plan({{"a", R"({"summary":"A","acceptance":["a"]})"},
        {"qa", R"({"summary":"QA","acceptance":["t"],"role":"qa","depends_on":["a"]})"}});
  int asked = 0;
  rt_->BeforeDispatch = [&asked]() -> platform::Status {
    // The first call lets the wave of a go ahead; the second comes before the wave of qa and
    // fails, so a is finished and integrated but qa is not started.
    if (++asked == 2) return platform::Fail(DirectionReviewError({"use tabs", "skip the docs"}));
    return {};
  };
  Runtime::Dispatched d = rt_->RunApproved(Context::Background());
  ASSERT_TRUE(d.err);
  const auto* review = platform::As<DirectionReview>(*d.err);
  ASSERT_NE(review, nullptr);
  EXPECT_EQ(review->Directions, (std::vector<std::string>{"use tabs", "skip the docs"}));
  EXPECT_EQ(d.summary, "Verified and integrated a.");
  EXPECT_EQ(d.count, 1);
  // Shows that the stop came before qa was launched, not after it had run.
  EXPECT_EQ(workers_.Started(), (std::vector<std::string>{"a"}));
}

TEST_F(DispatchTest, NothingReadyAndNotDoneIsAnError) {
  Plan({{"a", R"({"summary":"A","acceptance":["a"]})"},
        {"qa", R"({"summary":"QA","acceptance":["t"],"role":"qa","depends_on":["a"]})"}});
  // A new spec revision withdraws the approval: nothing may start.
  MustSave(*store_, "spec", "app", R"({"summary":"Spec 2","acceptance":["works"]})");
  Runtime::Dispatched d = rt_->RunApproved(Context::Background());
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err->message(), "no ready tasks; inspect approvals, failed attempts and dependencies");
  EXPECT_EQ(d.summary, "");
  EXPECT_EQ(d.count, 0);

  auto [ctx, cancel] = platform::WithCancel(Context::Background());
  // Cancelled before the call, so RunApproved has to return an error with a count of zero.
  cancel();
  Runtime::Dispatched cancelled = rt_->RunApproved(ctx);
  ASSERT_TRUE(cancelled.err);
  EXPECT_EQ(cancelled.count, 0);
  // Covers both calls of this test: neither the withdrawn approval nor the cancelled context let a
  // worker start.
  EXPECT_TRUE(workers_.Started().empty());
}

}  // namespace
}  // namespace brevon::team
