// Planning a project with the team as the person meets it: team-mode turns
// through the API's turn route, the desktop runner, the team routes and a
// lane-scripted gateway on loopback, in a temporary git project.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/history/store.h"
#include "engine/model/llm/http_provider.h"
#include "engine/tools/process_tools_testing.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/process.h"
#include "desktop/accounts/account_test_util.h"
#include "desktop/routes/checks.h"
#include "desktop/api/server.h"
#include "desktop/runner/runner.h"
#include "team/store.h"
#include "testkit/fake_gateway.h"
#include "testkit/loopback_server.h"
#include "desktop/runner/team_test_program.h"

namespace brevon::runner {
namespace {

using namespace teamtest;

TEST(TeamModeThroughTheAPI, PlanBriefDesignAndApprovalAcrossASignIn) {
  TeamModeProgram p;
  const std::string q = "?workspace=" + p.workspace_;
  // One lane for the conversation: its steps count the assistant messages,
  // so the signed-out turn takes steps 0-1 and the next turn goes on at 2.
  p.gw_.AddLane(Lane{
      .name = "coordinator",
      .offers_tool = "team",
      .first_user = "Plan a small shop",
      .steps = {
          TeamCall("c1", "team", R"({"action":"status"})"),
          Reply::Completion("Nothing is planned yet."),
          TeamCall("c2", "team", R"({"action":"status"})"),
          TeamCall("c3", "team", R"({"action":"save","kind":"brief","id":"app","content":{"summary":"A small shop"}})"),
          TeamCall(
              "c4", "team",
              R"({"action":"save","kind":"design","id":"app","content":{"summary":"Calm","prototype_html":"<p>shop</p>"}})"),
          TeamCall("c4t", "team",
                   R"({"action":"save","kind":"task","id":"orders","content":{"summary":"Orders page",)"
                   R"("role":"implementation","depends_on":[],"requirements":["list orders"],"read":[],)"
                   R"("write":["app/Orders.php"],"acceptance":["orders listed"],"checks":["php artisan test"]}})"),
          TeamCall("c5", "write", R"({"path":"index.php","content":"<?php"})"),
          TeamCall("c6", "bash", R"({"command":"touch made-by-bash"})"),
          TeamCall("c7", "team", json::Encode(json::Value{{"action", "attach_reference"}, {"path", p.design_}})),
          TeamCall("c8", "team", json::Encode(json::Value{{"action", "attach_reference"}, {"path", p.mentioned_}}),
                   "There is also " + p.mentioned_ + "."),
          Reply::Completion("The design waits for your approval."),
      }});

  // Begun signed out: the team binds to no account.
  const std::string first = p.Turn("plan-1", "Plan a small shop.");
  ASSERT_NE(first.find("event: done\n"), std::string::npos) << first;
  const auto first_request = p.gw_.LaneRequests("coordinator").at(0).Json();
  std::vector<std::string> offered;
  for (const auto& t : first_request["tools"]) offered.push_back(t["function"]["name"]);
  EXPECT_NE(std::ranges::find(offered, "team"), offered.end());
  for (const char* hidden : {"bash", "edit", "task", "terminal", "write"}) {
    EXPECT_EQ(std::ranges::find(offered, hidden), offered.end()) << hidden;
  }

  // Signed in, the same conversation goes on with its team.
  p.account_->SignIn("user-1", "acct-1");
  const std::string second =
      p.Turn("plan-1", "Save the brief and the design. The look is in " + p.design_ + " for you.");
  ASSERT_NE(second.find("event: done\n"), std::string::npos) << second;
  EXPECT_NE(second.find("The design waits for your approval."), std::string::npos) << second;

  auto owner = platform::fs::ReadFile(p.workspace_ + "/.halvex/team/ownership.json");
  ASSERT_TRUE(owner);
  EXPECT_EQ(json::Parse(*owner).value(), json::Value({{"account", "user-1|acct-1"}, {"session_id", "plan-1"}}));
  auto team = p.TeamStore();
  ASSERT_TRUE(team);
  auto state = (*team)->Load();
  ASSERT_TRUE(state);
  ASSERT_FALSE(state->TaskControlEvents.empty());
  EXPECT_EQ(state->TaskControlEvents.front().Action, "adopt");
  EXPECT_EQ(state->References.size(), 1u);

  // A snapshot for the first status, the brief, the design, the task and
  // the attached folder; none for the status call that changed nothing.
  const auto types = ActivityTypes(second);
  EXPECT_EQ(CountOf(types, "team/stage"), 5) << second;
  std::string listed;
  for (const auto& t : types) listed += t + " ";
  EXPECT_EQ(CountOf(types, "team/roster"), 5) << listed;
  EXPECT_EQ(CountOf(types, "team/approval"), 15);
  EXPECT_EQ(CountOf(types, "team/task"), 2);

  // The planner's refusals and the reference rule reached the model.
  const auto requests = p.gw_.LaneRequests("coordinator");
  ASSERT_EQ(requests.size(), 11u);
  const std::string seen = json::Encode(requests.back().Json()["messages"]);
  EXPECT_NE(seen.find("direct application mutation, process execution and unscoped delegation are disabled"),
            std::string::npos);
  EXPECT_NE(seen.find("Use only an exact folder path supplied by the user in chat"), std::string::npos);
  EXPECT_FALSE(fsys::exists(p.workspace_ + "/index.php"));
  EXPECT_FALSE(fsys::exists(p.workspace_ + "/made-by-bash"));

  // The panel's view: the design gate is ready, and approving it holds.
  auto view = p.Get("/api/team/plan-1" + q);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->status, 200) << view->body;
  std::string expected;
  const json::Value view_body = json::Parse(view->body).value_or(json::Value());
  for (const auto& a : view_body["approvals"]) {
    if (a["gate"] != "design") continue;
    EXPECT_EQ(a["status"], "ready");
    EXPECT_EQ(a["canApprove"], true);
    expected = a["expected"];
  }
  ASSERT_FALSE(expected.empty()) << view->body;
  auto approved = p.Post(
      "/api/team/approve",
      json::Value{{"workspace", p.workspace_}, {"sessionId", "plan-1"}, {"gate", "design"}, {"expected", expected}});
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->status, 200) << approved->body;
  auto after = p.Get("/api/team/plan-1" + q);
  ASSERT_TRUE(after);
  const json::Value after_body = json::Parse(after->body).value_or(json::Value());
  for (const auto& a : after_body["approvals"]) {
    if (a["gate"] == "design") {
      EXPECT_EQ(a["status"], "approved");
    }
  }

  // Another conversation on the same project, and another account on this
  // one, are refused before the model is asked. The other conversation is
  // told why, and keeps the message.
  const size_t asked = p.gw_.Requests("/chat/completions").size();
  const std::string other = p.Turn("plan-2", "Plan a small shop again.");
  const std::string refusal =
      "Brevon AI could not start team mode in this conversation: this team belongs to another account or "
      "conversation.";
  EXPECT_EQ(TeamModeProgram::Done(other).value("error", ""), refusal) << other;
  EXPECT_EQ(p.Reopened("plan-2"),
            (std::vector<std::string>{"user: Plan a small shop again.", "assistant: " + refusal}));
  p.account_->SignIn("user-2", "acct-2");
  const std::string stranger = p.Turn("plan-1", "Go on.");
  EXPECT_NE(stranger.find("event: error\n"), std::string::npos) << stranger;
  EXPECT_EQ(p.gw_.Requests("/chat/completions").size(), asked);
}

}  // namespace
}  // namespace brevon::runner
