/*
 * These tests drive team-mode turns through Runner::Run against a scripted gateway on loopback,
 * with the history store and the team store in a temporary folder. Planning tests script the
 * coordinator's replies and then look at what the model was offered, what the sink heard and what
 * the stores hold. Execute tests first write an approved plan and task runs into the team store,
 * then check whether the turn ends from the dispatcher's result or goes back to the coordinator.
 * Two tests do without the Runner: one calls the team runtime in a forked child on a full disk,
 * the other calls CheckTeamDirections on a bare log.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/history/store.h"
#include "engine/model/llm/http_provider.h"
#include "engine/safety/permission/request.h"
#include "engine/tools/process_tools_testing.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "desktop/runner/review.h"
#include "desktop/runner/runner.h"
#include "desktop/runner/team_turn.h"
#include "team/pack.h"
#include "team/runtime/runtime.h"
#include "team/store.h"
#include "team/test_fixture.h"
#include "testkit/fake_gateway.h"

namespace brevon::runner {
namespace {

namespace fsys = std::filesystem;
using testkit::FakeGateway;
using testkit::Lane;
using testkit::Reply;
using testkit::ToolCallSpec;

// Records tool results and the activity the team runtime reports;
// approves every question.
class TeamSink : public turns::Events {
 public:
  // Records the tool name before agreeing, so an empty approvals list proves that the person was
  // never asked, which a plain yes would hide.
  platform::Result<turns::ApprovalAnswer> Approval(const platform::Context&, const permission::Request& req) override {
    std::scoped_lock lock(mu);
    approvals.push_back(req.Tool);
    return turns::ApprovalAnswer{true, false};
  }
  // Pieces are joined without a separator, so the sum can be compared with the whole answer
  // however it was split.
  void Delta(std::string_view text) override {
    std::scoped_lock lock(mu);
    deltas += text;
  }
  void Diff(std::string_view, int64_t, int64_t, const std::vector<diff::Line>&) override {}
  void Reasoning(std::string_view) override {}
  void Step(int64_t, int64_t) override {}
  void Usage(const turns::Usage&) override {}
  void ToolResult(const turns::ToolResult& r) override {
    std::scoped_lock lock(mu);
    // One entry per result, such as "team ok" or "write error", in the order of arrival.
    results.push_back(r.Name + (r.IsError ? " error" : " ok"));
  }
  void Activity(std::string_view type, std::string_view agent_id, std::string_view,
                const platform::json::Value& data) override {
    std::scoped_lock lock(mu);
    // The agent is added only when there is one: a type "team/stage" without an agent is stored as
    // "team/stage", with agent "a1" as "team/stage a1". A count of the bare type therefore leaves
    // out entries that name an agent.
    activity.push_back(std::string(type) + (agent_id.empty() ? "" : " " + std::string(agent_id)));
    payloads.push_back(data);
  }

  // Guards the vectors and the text below while events come in. The tests read them without the
  // lock, which relies on Run having returned.
  std::mutex mu;
  std::vector<std::string> approvals;
  std::string deltas;
  std::vector<std::string> results;
  std::vector<std::string> activity;
  // Filled together with activity under one lock, so the same index in both belongs to the same
  // event.
  std::vector<platform::json::Value> payloads;
};

// Stands in for the binder that ties a team to a conversation. It notes the request before it
// answers, so refused attempts are in bound as well.
class RecordingBinder : public team_routes::TeamScopeBinder {
 public:
  platform::Status BindTeamScope(std::string_view workspace, std::string_view session_id) override {
    bound.push_back(std::string(workspace) + " " + std::string(session_id));
    if (!refusal.empty()) {
      // The TeamRefusal payload marks the error as the team's own refusal, whose message may be
      // shown to the person; a plain Fail would carry the text without that mark.
      return platform::Fail(platform::Error::WithPayload(refusal, team_routes::TeamRefusal{}));
    }
    return {};
  }
  std::vector<std::string> bound;
  // Empty means that binding succeeds; a test sets the text to have the next turn refused.
  std::string refusal;
};

// A model reply without text that makes one tool call. The "tool_calls" ending tells the agent to
// run the tool and ask again, so a lane needs a further step after it.
Reply Call(std::string id, std::string tool, std::string args) {
  return Reply::Completion("", {ToolCallSpec{std::move(id), std::move(tool), std::move(args)}}, nullptr, "tool_calls");
}

// Gives each test a runner of its own with a real history store, a gateway that has no lanes yet
// and a binder that accepts. The project folder is "ws", beside the store rather than inside it.
class TeamTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fsys::create_directory(dir_ + "/ws");
    auto opened = history::Open(dir_ + "/store");
    ASSERT_TRUE(opened.has_value());
    store_ = std::make_shared<history::Store>(*opened);
    gw_.SetModels({{{"id", "house"}, {"context_window", 200000}, {"max_output_tokens", 4096}}});
    auto provider = std::make_shared<llm::HTTPProvider>();
    provider->BaseURL = gw_.base_url();
    provider->Model = "house";
    runner_.Store = store_;
    runner_.Provider = provider;
    runner_.Model = "house";
    runner_.MaxSteps = 10;
    runner_.VerifyLock = dir_ + "/verify.lock";
    // The runner locks TeamScope when it binds, and a binder that has gone counts as nothing to
    // bind. The fixture must keep binder_ alive, or the refusal test would pass straight on to the
    // model.
    runner_.TeamScope = binder_;
  }
  void TearDown() override { runner_.StopTerminals(); }

  // A planning turn by default. TeamExecute, Scheduled and Steering are left for the test to set,
  // and the fixed session "s1" is what the tests look up afterwards.
  turns::TurnRequest Request(std::string prompt) {
    turns::TurnRequest req;
    req.TurnID = "turn-test";
    req.Workspace = dir_ + "/ws";
    req.SessionID = "s1";
    req.Prompt = std::move(prompt);
    req.TeamMode = true;
    return req;
  }

  tools::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it. The reverse order also takes the
  // runner, the store and the gateway down before the folder is removed.
  const std::string dir_ = tmp_.path();
  FakeGateway gw_;
  std::shared_ptr<history::Store> store_;
  std::shared_ptr<RecordingBinder> binder_ = std::make_shared<RecordingBinder>();
  Runner runner_;
};

// Walks one planning turn from end to end: two calls the coordinator may make, two it may not,
// then its answer. The refused calls must come back to the model as errors without ending the
// turn.
TEST_F(TeamTurnTest, CoordinatorPlansThroughTheTeamToolOnly) {
  gw_.AddLane(Lane{
      .name = "coordinator",
      .offers_tool = "team",
      .steps = {
          Call("c1", "team", R"({"action":"status"})"),
          Call("c2", "team", R"({"action":"save","kind":"brief","id":"app","content":{"summary":"A small shop"}})"),
          Call("c3", "write", R"({"path":"index.php","content":"<?php"})"),
          Call("c4", "bash", R"({"command":"touch x"})"),
          Reply::Completion("The brief is saved."),
      }});
  TeamSink sink;
  auto result = runner_.Run(platform::Context::Background(), Request("Plan a small shop"), sink);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Text, "The brief is saved.");

  const auto requests = gw_.LaneRequests("coordinator");
  // One request for each scripted step: the opening one, and one more after each of the four tool
  // calls.
  ASSERT_EQ(requests.size(), 5u);
  const auto first = requests[0].Json();
  std::vector<std::string> offered;
  for (const auto& t : first["tools"]) offered.push_back(t["function"]["name"]);
  EXPECT_NE(std::ranges::find(offered, "team"), offered.end());
  // The same five names as kCoordinatorHidden in team_turn.cpp; a tool added there needs adding
  // here to be covered.
  for (const char* hidden : {"bash", "edit", "task", "terminal", "write"}) {
    EXPECT_EQ(std::ranges::find(offered, hidden), offered.end()) << hidden;
  }
  const std::string system = first["messages"][0]["content"];
  ASSERT_FALSE(team::teamPack().Instructions.empty());
  // The workflow section is joined from the pack's instructions in order, so finding the first
  // part shows that the section reached the system message.
  EXPECT_NE(system.find(team::teamPack().Instructions.front()), std::string::npos);

  // The planner refused the direct changes; nothing was asked of the person.
  EXPECT_EQ(sink.results, (std::vector<std::string>{"team ok", "team ok", "write error", "bash error"}));
  EXPECT_TRUE(sink.approvals.empty());
  // An error result alone would not prove that nothing ran, so the files the two calls would have
  // made are looked for too.
  EXPECT_FALSE(fsys::exists(dir_ + "/ws/index.php"));
  EXPECT_FALSE(fsys::exists(dir_ + "/ws/x"));
  // The fifth request follows the refused bash call, so its messages hold the guard's wording as
  // the model reads it.
  const auto fifth = requests[4].Json();
  const std::string last = platform::json::Encode(fifth["messages"]);
  EXPECT_NE(last.find("direct application mutation, process execution and unscoped delegation are disabled"),
            std::string::npos);

  // The brief is in the team store; the team bound this conversation.
  auto team = team::Store::New(dir_ + "/ws", team::Store::Options::Keyed(store_->Root()));
  // The store is opened with the key root that OpenTeam uses, the history store's root, so both
  // see the same team state.
  ASSERT_TRUE(team);
  auto state = (*team)->Load();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->Artifacts.size(), 1u);
  EXPECT_EQ(state->Artifacts[0].Kind, "brief");
  ASSERT_EQ(binder_->bound.size(), 1u);
  // An entry is the workspace, a space and the session; the check covers the session part alone.
  EXPECT_TRUE(binder_->bound[0].ends_with(" s1"));

  // A snapshot after the first call and one after the save; the status
  // call between changed nothing.
  EXPECT_EQ(std::ranges::count(sink.activity, "team/stage"), 2);
}

// Covers two kinds of refusal that end differently. A scheduled run fails outright with an error,
// while a refused binding gives a normal result with Stopped and Error set, because that answer is
// also written to the conversation.
TEST_F(TeamTurnTest, RefusedBeforeTheModelIsAsked) {
  turns::TurnRequest req = Request("go");
  req.Scheduled = true;
  req.Auto = true;
  TeamSink sink;
  auto result = runner_.Run(platform::Context::Background(), req, sink);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "team mode cannot run as a scheduled task: its plan and approvals need you in the window");

  // The team's own refusal is the answer: shown, and kept in the
  // conversation with the message it refused.
  binder_->refusal = "this team belongs to another account or conversation";
  auto refused = runner_.Run(platform::Context::Background(), Request("go on"), sink);
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  // The binder's message sits between a fixed opening and a closing full stop, which the refusal
  // set above does not have itself.
  const std::string text =
      "Brevon AI could not start team mode in this conversation: this team belongs to another account or "
      "conversation.";
  EXPECT_EQ(refused->Error, text);
  EXPECT_TRUE(refused->Stopped);
  auto project = store_->Project(dir_ + "/ws");
  ASSERT_TRUE(project);
  auto log = project->Load("s1");
  ASSERT_TRUE(log) << log.error().message();
  std::vector<std::string> said;
  for (const auto& ev : (*log)->Events()) {
    // The system message and empty messages are passed over, leaving what a reader of the
    // conversation would see.
    if (auto m = ev.Message(); m && m->Role != conversation::kRoleSystem && !m->Content.empty()) {
      said.push_back(m->Role + ": " + m->Content[0].Text);
    }
  }
  EXPECT_EQ(said, (std::vector<std::string>{"user: go on", "assistant: " + text}));
  // Looks at both runs together: neither the scheduled turn nor the refused one reached the model.
  EXPECT_TRUE(gw_.Requests("/chat/completions").empty());
}

// Approved work that has all passed already: nothing is asked of the model,
// the release is saved for the person and the summary is the answer.
TEST_F(TeamTurnTest, ExecuteTurnAnswersWithTheDispatcherSummary) {
  auto team = team::Store::New(dir_ + "/ws", team::Store::Options::Keyed(store_->Root()));
  ASSERT_TRUE(team);
  team::testing::ApprovedFlexiblePlan(**team);
  // With both tasks marked as passed the dispatcher has nothing to start, so the turn can end
  // without a worker or a lane in the gateway.
  team::testing::Change(**team, [](team::State& s) {
    s.Runs["setup"] = team::testing::RunOf("passed", 1);
    s.Runs["qa"] = team::testing::RunOf("passed", 1);
  });
  turns::TurnRequest req = Request("Run the approved tasks");
  req.TeamExecute = true;
  TeamSink sink;
  auto result = runner_.Run(platform::Context::Background(), req, sink);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const std::string all_passed =
      "All tasks passed. Review the release artifact and inspect the application before accepting delivery.";
  EXPECT_EQ(result->Text, all_passed);
  EXPECT_TRUE(result->Error.empty()) << result->Error;
  // An execute turn that stays with the dispatcher sends its whole text as one delta at the end,
  // so the streamed text equals the result.
  EXPECT_EQ(sink.deltas, all_passed);
  EXPECT_TRUE(gw_.Requests("/chat/completions").empty());
  auto state = (*team)->Load();
  ASSERT_TRUE(state);
  EXPECT_TRUE(std::ranges::any_of(
      state->Artifacts, [](const team::Artifact& a) { return a.Kind == "release" && a.ID == "verified-delivery"; }));
}

// The dispatcher's own ending tells the person what to look at; it is shown
// as it is, not as a failure to inspect.
TEST_F(TeamTurnTest, ExecuteTurnShowsTheDispatchersEnding) {
  auto team = team::Store::New(dir_ + "/ws", team::Store::Options::Keyed(store_->Root()));
  ASSERT_TRUE(team);
  team::testing::ApprovedFlexiblePlan(**team);
  // With "setup" failed no task is ready. The resulting error is neither a direction review nor an
  // execution review, so it ends the turn instead of going to the coordinator.
  team::testing::Change(**team, [](team::State& s) { s.Runs["setup"] = team::testing::RunOf("failed", 3); });
  turns::TurnRequest req = Request("Run the approved tasks");
  req.TeamExecute = true;
  TeamSink sink;
  auto result = runner_.Run(platform::Context::Background(), req, sink);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const std::string ending =
      "Brevon AI stopped the approved work: no ready tasks; inspect approvals, failed attempts and dependencies";
  EXPECT_EQ(result->Text, ending);
  // The same sentence is both answer and error: the text is replaced by the public form of the
  // error, so the person reads it in the conversation too.
  EXPECT_EQ(result->Error, ending);
  EXPECT_EQ(sink.deltas, ending);
  EXPECT_TRUE(gw_.Requests("/chat/completions").empty());
}

// A team whose disk is full says so, instead of "inspect its tool output".
// The disk is a small memory file system mounted over the project in a
// mount namespace of a child process; where the system allows no such
// namespace, the test is skipped.
TEST(TeamFailures, AFullDiskIsNamed) {
  team::testing::TempDir dir;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The child does the mounting so that the test process keeps its own view of the file system. It
  // leaves through _exit, which skips the destructors and exit handlers it inherited, among them
  // the removal of the temporary folder.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    // The order matters: first a namespace of its own, then every mount in it made private so that
    // nothing spreads back to the system, and only then the 512 KiB file system over the folder.
    // Exit code 77 tells the parent to skip.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=512k") != 0) {
      ::_exit(77);
    }
    // Sent as it stands if the store cannot be opened, so the parent's comparison fails with a
    // readable reason.
    std::string said = "no store";
    if (auto store = team::Store::New(dir.path())) {
      // The plan and the runs are saved while there is still room; the 1 MiB filler is twice what
      // the disk holds.
      team::testing::ApprovedFlexiblePlan(**store);
      team::testing::Change(**store, [](team::State& s) {
        s.Runs["setup"] = team::testing::RunOf("passed", 1);
        s.Runs["qa"] = team::testing::RunOf("passed", 1);
      });
      // Fill the disk; the release the dispatcher saves next has no room.
      (void)platform::fs::WriteFile(dir.At("filler"), std::string(1 << 20, 'x'));
      // A runtime with nothing but a store is enough here, since no task is left that would need a
      // provider or a registry.
      auto rt = std::make_shared<team::Runtime>();
      rt->Store = *store;
      team::Runtime::Dispatched d = rt->RunApproved(platform::Context::Background());
      said = d.err ? PublicRunError(*d.err) : "no error: " + d.summary;
    }
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  // Reads until end of file, which comes only because the parent has closed its own writing end;
  // otherwise the loop would wait forever after the child had gone.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Checked before the text, because a child that could not mount has written nothing.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(said, "Brevon AI could not complete this task: no space left on the disk.");
}

// Directions typed while approved work runs go to the coordinator in one
// re-prompt, one per line, as the runner's words rather than the person's.
TEST_F(TeamTurnTest, ExecuteTurnHandsQueuedDirectionsToTheCoordinatorOnce) {
  auto team = team::Store::New(dir_ + "/ws", team::Store::Options::Keyed(store_->Root()));
  ASSERT_TRUE(team);
  team::testing::ApprovedFlexiblePlan(**team);
  gw_.AddLane(Lane{.name = "coordinator", .offers_tool = "team", .steps = {Reply::Completion("Noted, holding docs.")}});
  turns::TurnRequest req = Request("Run the approved tasks");
  req.TeamExecute = true;
  req.Steering = agent::NewSteeringQueue();
  // Both directions are queued before the turn starts, so they are already waiting when the runner
  // first looks.
  ASSERT_TRUE(req.Steering->Add("use tabs"));
  ASSERT_TRUE(req.Steering->Add("skip the docs"));
  TeamSink sink;
  auto result = runner_.Run(platform::Context::Background(), req, sink);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Text, "Noted, holding docs.");
  const auto requests = gw_.Requests("/chat/completions");
  // Two directions but one request: they are drained together and joined into a single prompt.
  ASSERT_EQ(requests.size(), 1u);
  const std::string messages = platform::json::Encode(requests[0].Json()["messages"]);
  // The messages are compared in encoded form, where a line break is a backslash and an "n", hence
  // the doubled backslashes.
  EXPECT_NE(messages.find("User direction:\\nuse tabs\\nskip the docs"), std::string::npos) << messages;
  EXPECT_NE(messages.find("not a task failure"), std::string::npos);
  // Nothing was dispatched before the review.
  EXPECT_TRUE((*team)->Load()->Runs.empty());
}

// Checks CheckTeamDirections by itself: a missing or empty queue is no error and leaves no record,
// while queued directions come back as one error and are logged one message each.
TEST(TeamDirections, RecordedAsSteeringAndHandedBackTogether) {
  conversation::Log log;
  EXPECT_TRUE(CheckTeamDirections(nullptr, log));
  auto queue = agent::NewSteeringQueue();
  EXPECT_TRUE(CheckTeamDirections(queue.get(), log));
  EXPECT_TRUE(log.Events().empty());

  ASSERT_TRUE(queue->Add("stop the docs task"));
  // The spaces are there to be lost: the queue trims what it is given, so both the review and the
  // log hold "use tabs".
  ASSERT_TRUE(queue->Add("  use tabs  "));
  auto st = CheckTeamDirections(queue.get(), log);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Coordinator review requested for new user direction");
  const auto* review = platform::As<team::DirectionReview>(st.error());
  ASSERT_NE(review, nullptr);
  EXPECT_EQ(review->Directions, (std::vector<std::string>{"stop the docs task", "use tabs"}));
  std::vector<std::string> recorded;
  for (const auto& e : log.Events()) {
    ASSERT_EQ(e.Type, conversation::kUserMessage);
    const conversation::Message* m = e.Payload.message();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->Steering);
    EXPECT_EQ(m->Source, "user");
    recorded.push_back(m->Content.at(0).Text);
  }
  // The log and the error must agree in text and order, since the coordinator is prompted from the
  // error while the log keeps the person's words.
  EXPECT_EQ(recorded, review->Directions);
  // Drained: the next step goes on.
  EXPECT_TRUE(CheckTeamDirections(queue.get(), log));
}

}  // namespace
}  // namespace brevon::runner
