// Running an approved task with the team as the person meets it: a
// team-mode turn through the API whose coordinator runs a task, a worker in
// its own git worktree scripted by its own gateway lane, the team's state
// file, the integration worktree and the worker stop route.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/runner/team_test_program.h"
#include "team/test_fixture.h"
#include "platform/fs/fs.h"
#include "team/store.h"
#include "team/view.h"
#include "team/workspace.h"

namespace brevon::runner {
namespace {

using namespace teamtest;
using team::testing::GitIn;

const std::string kHelloReport = R"({"outcome":"completed","summary":"hello written","blockers":[]})";

// A signed-in team whose first turn bound it to conversation "run-1", then
// an approved flexible plan with the implementation task "hello" and a QA
// task after it, saved as the coordinator would have.
class ApprovedTeam : public PlannedTeam {
 public:
  explicit ApprovedTeam(const std::vector<Reply>& coordinator_after_plan) : PlannedTeam("one\ntwo\nthree\n") {
    Setup(coordinator_after_plan);
  }

  void Setup(const std::vector<Reply>& coordinator_after_plan) {
    ASSERT_NO_FATAL_FAILURE(PlanTurn(coordinator_after_plan));
    Save("brief", "app", R"({"summary":"Shop"})");
    Save("design", "app", R"({"summary":"Calm","prototype_html":"<p>shop</p>"})");
    Approve("design");
    Save("spec", "app", R"({"summary":"Spec","acceptance":["hello file"]})");
    Save("task", "hello", R"({"summary":"Write the hello file","acceptance":["hello.txt says hi"]})");
    Save("task", "qa", R"({"summary":"Check it","acceptance":["checked"],"role":"qa","depends_on":["hello"]})");
    Save("review", "app", R"({"summary":"Fine","findings":[],"blockers":[]})");
    Approve("spec");
  }

  std::string Integration() { return *store->Path(store->Load()->Execution->Path); }
};

TEST(TeamRunThroughTheAPI, AWorkerWritesVerifiesAndIsMergedWhileTheProjectStaysUntouched) {
  ApprovedTeam t({TeamCall("r1", "team", R"({"action":"run","id":"hello"})"), Reply::Completion("Hello is done.")});
  t.WorkerLane("worker", "Write the hello file",
               {TeamCall("w1", "write", R"({"path":"hello.txt","content":"hi\n"})"),
                TeamCall("w2", "verify", R"({"command":"grep -q hi hello.txt","final":true})"),
                Reply::Completion(kHelloReport)});
  const std::string stream = t.p.Turn("run-1", "Run the hello task.");
  ASSERT_NE(stream.find("event: done\n"), std::string::npos) << stream;
  EXPECT_NE(stream.find("Hello is done."), std::string::npos);

  // The state file: the run passed on its recorded final check.
  const team::State s = *t.store->Load();
  const team::Run& run = s.Runs.at("hello");
  EXPECT_EQ(run.Status, "passed") << run.Output;
  EXPECT_EQ(run.Output, kHelloReport);
  EXPECT_TRUE(run.Merged);
  EXPECT_EQ(run.Branch, "task-hello-" + run.ID);
  ASSERT_EQ(run.Checks.size(), 1u);
  EXPECT_TRUE(run.Checks[0].Passed);
  EXPECT_TRUE(run.Checks[0].Final);
  EXPECT_TRUE(platform::fs::ReadFile(t.p.workspace_ + "/" + run.Checks[0].Log));

  // The integration worktree has the branch merged without fast-forward.
  const std::string integration = t.Integration();
  EXPECT_EQ(*platform::fs::ReadFile(integration + "/hello.txt"), "hi\n");
  EXPECT_EQ(GitIn(integration, {"rev-list", "--merges", "--count", "HEAD"}), "1");
  EXPECT_EQ(GitIn(integration, {"log", "-1", "--format=%s", "HEAD^2"}), "Team task hello: passed");
  // Nothing reached the project folder.
  EXPECT_FALSE(std::filesystem::exists(t.p.workspace_ + "/hello.txt"));
  EXPECT_EQ(*platform::fs::ReadFile(t.p.workspace_ + "/app.txt"), "one\ntwo\nthree\n");

  // The stream showed the worker from its start to its end.
  const auto events = StreamActivities(stream);
  size_t started = events.size(), ended = events.size(), steps = 0;
  for (size_t i = 0; i < events.size(); i++) {
    if (events[i].agent != run.AgentID) continue;
    if (events[i].type == "agent/start" && started == events.size()) started = i;
    if (events[i].type == "agent/end") ended = i;
    if (events[i].type == "agent/step") steps++;
  }
  ASSERT_LT(started, events.size()) << stream;
  ASSERT_LT(ended, events.size()) << stream;
  EXPECT_LT(started, ended);
  EXPECT_EQ(events[ended].data["status"], "done");
  EXPECT_EQ(steps, 3u);
}

TEST(TeamRunThroughTheAPI, StoppingAStalledWorkerKeepsItsWorkAsAnInterruptedRun) {
  ApprovedTeam t({TeamCall("r1", "team", R"({"action":"run","id":"hello"})"), Reply::Completion("Stopped.")});
  t.WorkerLane("worker", "Write the hello file",
               {TeamCall("w1", "write", R"({"path":"hello.txt","content":"half\n"})"),
                Reply::Stream(testkit::EventStream().Stall(std::chrono::minutes(5)).Done())});
  std::atomic<int> stop_status{0};
  std::string stop_body;
  std::thread stopper([&] {
    // The worker's second request is the one that stalls.
    for (int i = 0; i < 6000 && t.p.gw_.LaneRequests("worker").size() < 2; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto r =
        t.p.Post("/api/team/workers/hello/stop", json::Value{{"workspace", t.p.workspace_}, {"sessionId", "run-1"}});
    if (r) {
      stop_status = r->status;
      stop_body = r->body;
    }
  });
  const std::string stream = t.p.Turn("run-1", "Run the hello task.");
  stopper.join();
  EXPECT_EQ(stop_status.load(), 200) << stop_body;
  ASSERT_NE(stream.find("event: done\n"), std::string::npos) << stream;

  const team::State s = *t.store->Load();
  const team::Run& run = s.Runs.at("hello");
  EXPECT_EQ(run.Status, "interrupted") << run.Output;
  EXPECT_FALSE(run.Merged);
  ASSERT_FALSE(run.Commit.empty());
  const std::string worktree = *t.store->Path(run.Workspace);
  EXPECT_EQ(GitIn(worktree, {"log", "-1", "--format=%s"}), "Team task hello: interrupted");
  EXPECT_EQ(GitIn(worktree, {"show", "HEAD:hello.txt"}), "half");
  // The worker's end says it stopped (the stop route reports the end at
  // once, and the worker's own end follows when it has wound down).
  int ends = 0;
  for (const auto& e : StreamActivities(stream)) {
    if (e.agent != run.AgentID || e.type != "agent/end") continue;
    ends++;
    EXPECT_EQ(e.data["status"], "stopped");
  }
  EXPECT_GE(ends, 1) << stream;
}

// The status of task `id` in the panel's view of conversation "run-1".
std::string TaskStatus(TeamModeProgram& p, const std::string& id) {
  auto view = p.Get("/api/team/run-1?workspace=" + platform::url::QueryEscape(p.workspace_));
  if (!view || view->status != 200) return view ? view->body : "no reply";
  const json::Value body = json::Parse(view->body).value_or(json::Value());
  for (const json::Value& t : body["tasks"]) {
    if (t.value("id", "") == id) return t.value("status", "");
  }
  return "no task " + id;
}

// A crash in the middle of team work (here a process holding the team's
// lease with a worker running, killed) leaves nothing that wedges the next
// turn, approval or view; while the holder lives, a turn says why it cannot
// start.
TEST(TeamRunThroughTheAPI, ALeaseLeftByAKilledProcessIsTakenOverAtOnce) {
  PlannedTeam t("one\n");
  // The lane answers by the number of answers in the conversation, and the
  // refusal below is its second.
  ASSERT_NO_FATAL_FAILURE(t.PlanTurn({Reply::Completion("not asked"), Reply::Completion("Carrying on.")}));
  t.Save("brief", "app", R"({"summary":"Shop"})");
  t.Save("design", "app", R"({"summary":"Calm","prototype_html":"<p>shop</p>"})");
  t.Approve("design");
  t.Save("spec", "app", R"({"summary":"Spec","acceptance":["hello file"]})");
  t.Save("task", "hello", R"({"summary":"Write the hello file","acceptance":["hello.txt says hi"]})");
  t.Save("task", "qa", R"({"summary":"Check it","acceptance":["checked"],"role":"qa","depends_on":["hello"]})");
  t.Save("review", "app", R"({"summary":"Fine","findings":[],"blockers":[]})");
  const std::string spec = team::testing::Gate(*t.store, "spec");

  team::testing::LeaseHolderProcess holder(t.p.workspace_, "hello");
  EXPECT_EQ(TaskStatus(t.p, "hello"), "running");
  const std::string busy = t.p.Turn("run-1", "Go on.");
  EXPECT_EQ(TeamModeProgram::Done(busy).value("error", ""),
            "Brevon AI could not start team mode in this conversation: another team operation is active; retry when "
            "it finishes.")
      << busy;

  holder.Kill();
  EXPECT_EQ(TaskStatus(t.p, "hello"), "stopped");
  auto approved = t.p.Post(
      "/api/team/approve",
      json::Value{{"workspace", t.p.workspace_}, {"sessionId", "run-1"}, {"gate", "spec"}, {"expected", spec}});
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->status, 200) << approved->body;
  const std::string next = t.p.Turn("run-1", "Go on.");
  const json::Value done = TeamModeProgram::Done(next);
  EXPECT_EQ(done.value("error", ""), "") << next;
  EXPECT_EQ(done.value("text", ""), "Carrying on.") << next;
}

}  // namespace
}  // namespace brevon::runner
