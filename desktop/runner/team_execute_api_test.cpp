// Approved work from request to release as the person meets it: team-execute
// turns through the API, workers and QA scripted by their own gateway lanes,
// a QA finding repaired by the coordinator, and the release approval that
// copies the verified changes into the project.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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

std::string Report(std::string_view outcome, std::string_view summary) {
  return json::Encode(json::Value{{"outcome", outcome}, {"summary", summary}, {"blockers", json::Value::array()}});
}

std::vector<Reply> WriteVerifyReport(const std::string& path, const std::string& content, const std::string& check,
                                     const std::string& tag) {
  return {TeamCall(tag + "w", "write", json::Encode(json::Value{{"path", path}, {"content", content}})),
          TeamCall(tag + "v", "verify", json::Encode(json::Value{{"command", check}, {"final", true}})),
          Reply::Completion(Report("completed", path + " written"))};
}

class ExecuteTeam : public PlannedTeam {
 public:
  ExecuteTeam() : PlannedTeam("one\n") {}

  // The planning turn, then two independent tasks and QA over both, as the
  // coordinator would have saved them, with the design and the plan
  // approved. `later`: the coordinator's answers in the execute turns.
  void PlanTwoTasksAndQA(const std::vector<Reply>& later = {}) {
    ASSERT_NO_FATAL_FAILURE(PlanTurn(later));
    Save("brief", "app", R"({"summary":"Shop"})");
    Save("design", "app", R"({"summary":"Calm","prototype_html":"<p>shop</p>"})");
    Approve("design");
    Save("spec", "app", R"({"summary":"Spec","acceptance":["orders and pages"]})");
    Save("task", "orders", R"({"summary":"Write the orders file","acceptance":["orders.txt"]})");
    Save("task", "pages", R"({"summary":"Write the pages file","acceptance":["pages.txt"]})");
    Save("task", "qa",
         R"({"summary":"Check the shop","acceptance":["checked"],"role":"qa","depends_on":["orders","pages"]})");
    Save("review", "app", R"({"summary":"Fine","findings":[],"blockers":[]})");
    Approve("spec");
  }
};

TEST(TeamExecuteThroughTheAPI, TwoTasksAndQARepairedThenTheReleaseIsApplied) {
  ExecuteTeam t;
  // The coordinator plans in the first turn; in the execute turn it is
  // asked only to review QA's findings: it repairs and runs QA again.
  ASSERT_NO_FATAL_FAILURE(
      t.PlanTwoTasksAndQA({TeamCall("c1", "team", R"({"action":"repair","id":"orders","qa_id":"qa"})"),
                           TeamCall("c2", "team", R"({"action":"run","id":"qa"})"),
                           Reply::Completion("Repaired the orders total; QA passed.")}));

  // Each agent's conversation starts at its lane's first step, so every
  // attempt has a lane of its own, told apart by what only its prompt
  // holds: the repair instruction, then QA's earlier finding, then QA's
  // own instructions (QA's prompt also carries the workers' task texts).
  t.WorkerLane("orders-repair", "Repair the in-scope defects",
               WriteVerifyReport("orders.txt", "orders total\n", "grep -q total orders.txt", "o2"));
  t.WorkerLane("qa-again", "orders.txt has no total",
               {TeamCall("q3", "verify", R"({"command":"grep -q total orders.txt","final":true})"),
                Reply::Completion(Report("completed", "orders and pages checked"))});
  t.WorkerLane(
      "qa", "You are independent QA",
      {TeamCall("q1", "write",
                R"({"path":"tests/orders_test.py","content":"assert 'total' in open('orders.txt').read()\n"})"),
       TeamCall("q2", "verify", R"({"command":"grep -q total orders.txt","final":true})"),
       Reply::Completion(Report("blocked", "orders.txt has no total"))});
  t.WorkerLane("orders", "Write the orders file",
               WriteVerifyReport("orders.txt", "orders\n", "grep -q orders orders.txt", "o1"));
  // The only usage of the turn comes from a worker: the turn's cache hits
  // count the workers' calls.
  std::vector<Reply> pages = WriteVerifyReport("pages.txt", "pages\n", "grep -q pages pages.txt", "p1");
  pages.back() = Reply::Completion(Report("completed", "pages.txt written"), {},
                                   {{"prompt_tokens", 1000}, {"prompt_tokens_details", {{"cached_tokens", 800}}}});
  t.WorkerLane("pages", "Write the pages file", pages);

  const std::string executed = t.ExecuteTurn();
  EXPECT_NE(executed.find(R"("cacheHit":0.8)"), std::string::npos) << executed.substr(executed.size() - 600);
  ASSERT_NE(executed.find("event: done\n"), std::string::npos) << executed;
  EXPECT_NE(executed.find("Repaired the orders total; QA passed."), std::string::npos) << executed;
  for (const char* lane : {"orders", "pages", "qa", "orders-repair"}) {
    EXPECT_EQ(t.p.gw_.LaneRequests(lane).size(), 3u) << lane;
  }
  EXPECT_EQ(t.p.gw_.LaneRequests("qa-again").size(), 2u);
  // The coordinator was asked once, with the recorded failure.
  const auto reviews = t.p.gw_.LaneRequests("coordinator");
  ASSERT_EQ(reviews.size(), 4u);
  EXPECT_NE(reviews[1].body.find("Recorded failure:"), std::string::npos);

  team::State s = *t.store->Load();
  for (const char* id : {"orders", "pages", "qa"}) EXPECT_EQ(s.Runs[id].Status, "passed") << id << s.Runs[id].Output;
  EXPECT_EQ(s.Runs["orders"].RepairFrom, "qa");
  ASSERT_TRUE(s.Execution && s.Execution->VerifiedFiles);
  EXPECT_TRUE(s.Execution->VerifiedFiles->contains("orders.txt"));
  EXPECT_FALSE(std::filesystem::exists(t.p.workspace_ + "/orders.txt")) << "nothing reaches the project before release";

  // The next execute turn finds everything passed and saves the release.
  const std::string released = t.ExecuteTurn();
  EXPECT_NE(released.find("All tasks passed. Review the release artifact"), std::string::npos) << released;
  s = *t.store->Load();
  EXPECT_TRUE(std::ranges::any_of(
      s.Artifacts, [](const team::Artifact& a) { return a.Kind == "release" && a.ID == "verified-delivery"; }));

  const json::Value approve = {{"workspace", t.p.workspace_},
                               {"gate", "release"},
                               {"sessionId", "run-1"},
                               {"expected", t.store->View()->Gates["release"]}};
  auto res = t.p.Post("/api/team/approve", approve);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(*platform::fs::ReadFile(t.p.workspace_ + "/orders.txt"), "orders total\n");
  EXPECT_EQ(*platform::fs::ReadFile(t.p.workspace_ + "/pages.txt"), "pages\n");
  EXPECT_TRUE(platform::fs::ReadFile(t.p.workspace_ + "/tests/orders_test.py"));
  EXPECT_EQ(*platform::fs::ReadFile(t.p.workspace_ + "/app.txt"), "one\n");
  s = *t.store->Load();
  EXPECT_EQ(s.Execution->AppliedCommit, s.Execution->Commit);

  // Approving again changes nothing.
  auto again = t.p.Post("/api/team/approve", approve);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(t.store->Load()->Execution->AppliedCommit, s.Execution->AppliedCommit);
}

// The gateway's answer that the allowance is spent pauses the worker, the
// approved work and the turn, with the window and when it resets.
TEST(TeamExecuteThroughTheAPI, ASpentAllowancePausesTheRunAndTheTurn) {
  ExecuteTeam t;
  ASSERT_NO_FATAL_FAILURE(t.PlanTwoTasksAndQA());
  const Reply spent = Reply::Json(
      {{"error", {{"code", "insufficient_quota"}, {"window", "h5"}, {"resets_at", "2026-12-18T03:00:00Z"}}}}, 429);
  t.WorkerLane("orders", "Write the orders file", {spent});
  t.WorkerLane("pages", "Write the pages file", {spent});

  const std::string stream = t.ExecuteTurn();
  ASSERT_NE(stream.find("event: done\n"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"("reason":"request_limit")"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"("window":"h5")"), std::string::npos) << stream;
  EXPECT_NE(stream.find("2026-12-18T03:00:00Z"), std::string::npos) << stream;
  const team::State s = *t.store->Load();
  const team::Run& run = s.Runs.at("orders");
  EXPECT_EQ(run.Status, "paused");
  EXPECT_EQ(run.StopReason, "quota");
  EXPECT_EQ(run.QuotaWindow, "h5");
  EXPECT_EQ(run.QuotaReset, "2026-12-18T03:00:00Z");
  EXPECT_FALSE(s.Runs.contains("qa"));
}

// A direction typed while approved work runs is kept when the work then
// stops on a spent allowance: it is stored in the conversation, and the
// next turn's coordinator reads it there.
TEST(TeamExecuteThroughTheAPI, ADirectionTypedBeforeTheAllowanceRanOutReachesTheNextTurn) {
  ExecuteTeam t;
  // The lane answers by the number of answers in the conversation, and the
  // paused turn's notice is its second.
  ASSERT_NO_FATAL_FAILURE(t.PlanTwoTasksAndQA({Reply::Completion("not asked"), Reply::Completion("Noted: tabs.")}));
  const Reply spent = Reply::Json(
      {{"error", {{"code", "insufficient_quota"}, {"window", "h5"}, {"resets_at", "2026-12-18T03:00:00Z"}}}}, 429);
  // "orders" waits until the test stops it; "pages" finds the allowance
  // spent. The wave ends when both have.
  t.WorkerLane("orders", "Write the orders file",
               {Reply::Stream(testkit::EventStream().Stall(std::chrono::minutes(5)).Done())});
  t.WorkerLane("pages", "Write the pages file", {spent});

  auto turn = t.p.Start("run-1", "Run the approved tasks.", true);
  const std::string id = testkit::StreamedReply::TurnID(turn->WaitFor("event: started\n"));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(t.p.gw_.WaitForRequests(1, std::chrono::seconds(120)));
  for (int i = 0; i < 12000 && (t.p.gw_.LaneRequests("orders").empty() || t.p.gw_.LaneRequests("pages").empty()); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto steered = t.p.Post("/api/turns/" + id + "/steer", json::Value{{"prompt", "Use tabs in the pages."}});
  ASSERT_TRUE(steered);
  EXPECT_EQ(steered->status, 202) << steered->body;
  auto stopped =
      t.p.Post("/api/team/workers/orders/stop", json::Value{{"workspace", t.p.workspace_}, {"sessionId", "run-1"}});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200) << stopped->body;
  const std::string stream = turn->Finish();
  EXPECT_EQ(turn->status(), 200);
  EXPECT_NE(stream.find(R"("reason":"request_limit")"), std::string::npos) << stream;

  const std::vector<std::string> kept = t.p.Reopened("run-1");
  EXPECT_NE(std::ranges::find(kept, "user: Use tabs in the pages."), kept.end()) << json::Value(kept).dump();
  const std::string next = t.p.Turn("run-1", "Go on.");
  EXPECT_EQ(TeamModeProgram::Done(next).value("text", ""), "Noted: tabs.") << next;
  const auto asked = t.p.gw_.LaneRequests("coordinator");
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(json::Encode(asked.back().Json()["messages"]).find("Use tabs in the pages."), std::string::npos);
}

// A worker that never stops reading uses up its steps; the diagnosis reads
// the preserved branch and lets it continue there with a plan, and the
// continued worker finishes the task on the same branch.
TEST(TeamExecuteThroughTheAPI, AStepLimitStopIsDiagnosedAndContinuedOnItsBranch) {
  ExecuteTeam t;
  ASSERT_NO_FATAL_FAILURE(t.PlanTwoTasksAndQA());

  t.p.gw_.AddLane(Lane{.name = "diagnosis",
                       .first_user = "diagnosing a worker that used up its step budget",
                       .steps = {TeamCall("d1", "read", R"({"path":"app.txt"})"),
                                 Reply::Completion(R"({"action":"continue","summary":"Nothing written yet",)"
                                                   R"("next_steps":["finish the orders file now"]})")}});
  t.WorkerLane("orders-continued", "finish the orders file now",
               WriteVerifyReport("orders.txt", "orders\n", "grep -q orders orders.txt", "o2"));
  t.WorkerLane("qa", "You are independent QA",
               {TeamCall("q1", "verify", R"({"command":"grep -q orders orders.txt","final":true})"),
                Reply::Completion(Report("completed", "checked"))});
  std::vector<Reply> reading;
  for (int i = 0; i < 40; ++i) reading.push_back(TeamCall("r" + std::to_string(i), "read", R"({"path":"app.txt"})"));
  t.WorkerLane("orders", "Write the orders file", reading);
  t.WorkerLane("pages", "Write the pages file",
               WriteVerifyReport("pages.txt", "pages\n", "grep -q pages pages.txt", "p1"));

  const std::string stream = t.ExecuteTurn();
  ASSERT_NE(stream.find("event: done\n"), std::string::npos) << stream;
  EXPECT_NE(stream.find("Coordinator is diagnosing the budget stop before continuing preserved work."),
            std::string::npos);
  EXPECT_NE(stream.find("All tasks passed."), std::string::npos) << stream;
  EXPECT_EQ(t.p.gw_.LaneRequests("diagnosis").size(), 2u);

  const team::State s = *t.store->Load();
  const team::Run& run = s.Runs.at("orders");
  EXPECT_EQ(run.Status, "passed") << run.Output;
  EXPECT_EQ(run.Attempts, 2);
  ASSERT_EQ(run.RecoveryTrail.size(), 1u);
  const team::Recovery& rec = run.RecoveryTrail[0];
  EXPECT_EQ(rec.Plan.Action, "continue");
  EXPECT_TRUE(platform::fs::ReadFile(t.p.workspace_ + "/" + rec.Archive)) << rec.Archive;
  // The continuation worked on the branch the stopped worker left.
  EXPECT_EQ(t.p.gw_.LaneRequests("orders").size(), static_cast<size_t>(run.StepLimit));
  auto history = team::gitCommand(platform::Context::Background(), *t.store->Path(run.Workspace),
                                  {"log", "--format=%s", run.Branch});
  ASSERT_TRUE(history) << history.error().message();
  EXPECT_NE(history->find("Preserve coordinator continuation orders"), std::string::npos) << *history;
  EXPECT_EQ(platform::fs::ReadFile(*t.store->Path(run.Workspace) + "/orders.txt").value_or(""), "orders\n");
}

}  // namespace
}  // namespace brevon::runner
