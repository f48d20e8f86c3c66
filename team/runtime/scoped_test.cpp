#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "engine/tools/bash.h"
#include "engine/tools/file_tools.h"
#include "platform/crypto.h"
#include "platform/fs/fs.h"
#include "team/runtime/fake_composer.h"
#include "team/runtime/runtime.h"
#include "team/runtime/runtime_test_util.h"
#include "testkit/fake_gateway.h"

namespace brevon::team {
namespace {

const std::string kDone = R"({"outcome":"completed","summary":"built the page","blockers":[]})";

// A scoped plan in a project folder: a foundation task "base" that may
// write src/new.php and checks with npm, and a QA task "check" after it,
// approved, with a runtime whose workers talk to a fake gateway and whose
// runner checks run in real bash.
class ScopedRunTest : public ::testing::Test {
 protected:
  // `base_extra` goes into the foundation task's contract.
  void Plan(std::string_view base_extra = "", std::string_view qa_checks = R"(["npm test"])") {
    if (with_application_) dir_.Write("composer.json", "{}");
    dir_.Write("package.json", R"({"scripts":{"test":"true"}})");
    dir_.Write("src/a.php", "<?php // approved");
    store_ = testing::OpenStore(dir_.path());
    ASSERT_TRUE(store_->SetExecutionMode("scoped"));
    MustSave(*store_, "brief", "app",
             R"({"summary":"s","users":[],"workflows":[],"scope":[],"exclusions":[],"decisions":[],
                 "open_questions":[]})");
    MustSave(*store_, "design", "app",
             R"({"summary":"s","screens":[],"tokens":{},"components":[],"states":[],"responsive":"",
                 "prototype_html":"<p>only for people</p>"})");
    MustApprove(*store_, "design");
    MustSave(*store_, "spec", "app",
             R"({"summary":"s","stack":{"framework":"laravel"},"entities":["e"],"authorization":["a"],
                 "operations":["o"],"acceptance":[{"id":"r1","expect":"x"}],"edge_cases":[],"deployment":"",
                 "open_questions":[]})");
    const std::string base =
        R"({"summary":"Build the base","role":"foundation","depends_on":[],"requirements":["r1"],
            "read":["src/a.php","src","app/Models/User.php"],"write":["src/new.php"],"acceptance":["a"],"checks":["npm test","npm test"])" +
        std::string(base_extra) + "}";
    MustSave(*store_, "task", "base", base.c_str());
    MustSave(*store_, "task", "check",
             (R"({"summary":"Check the base","role":"qa","depends_on":["base"],"requirements":["r1"],"read":[],
                 "write":[],"acceptance":["a"],"checks":)" +
              std::string(qa_checks) + "}")
                 .c_str());
    MustSave(*store_, "review", "app", R"({"summary":"s","findings":[],"blockers":[]})");
    MustApprove(*store_, "spec");

    rt_ = std::make_shared<Runtime>();
    testing::UseGateway(gw_, *rt_);
    rt_->Store = store_;
    auto ws = tools::NewWorkspace(dir_.path());
    ASSERT_TRUE(ws);
    for (auto tool : {tools::NewReadTool(*ws), tools::NewWriteTool(*ws), tools::NewEditTool(*ws),
                      tools::NewGlobTool(*ws), tools::NewGrepTool(*ws)}) {
      ASSERT_TRUE(registry_->Register(tool));
    }
    ASSERT_TRUE(registry_->Register(tools::NewBashTool(*ws)));
    rt_->Registry = registry_;
    rt_->OnActivity = [this](const std::string& type, const std::string& agent, const std::string&,
                             const platform::json::Value& data) {
      std::scoped_lock lock(mu_);
      events_.push_back(type + " " + agent + " " + data.dump());
    };
  }

  State Stored() const {
    auto s = store_->Load();
    EXPECT_TRUE(s) << ErrorOf(s);
    return s ? *s : State{};
  }

  std::vector<std::string> Events(std::string_view prefix) {
    std::scoped_lock lock(mu_);
    std::vector<std::string> out;
    for (const std::string& e : events_) {
      if (e.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }

  // The text of the last tool message the model received.
  static std::string LastToolText(const testkit::RecordedRequest& req) {
    std::string out;
    const auto body = req.Json();
    for (const auto& m : body["messages"]) {
      if (m["role"] == "tool") out = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
    return out;
  }

  static std::string FirstUserText(const testkit::RecordedRequest& req) {
    const auto body = req.Json();
    for (const auto& m : body["messages"]) {
      if (m["role"] == "user") return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
    return "";
  }

  // The packet a worker received: its first message after the role prompt.
  static platform::json::Value Packet(const testkit::RecordedRequest& req) {
    const std::string first = FirstUserText(req);
    return J(first.substr(first.find("\n\n{") + 2));
  }

  // Without it the project has no composer.json, as before a bootstrap.
  bool with_application_ = true;
  TempDir dir_;
  FakeGateway gw_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<tools::Registry> registry_ = tools::NewRegistry();
  std::shared_ptr<Runtime> rt_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(ScopedRunTest, RunsOneTaskAtATimeWithRunnerChecks) {
  Plan();
  // The QA task waits for the foundation.
  EXPECT_EQ(ErrorOf(rt_->runScoped(Context::Background(), "check")),
            "task is not ready; inspect gates, dependencies, errors and attempt limit");
  EXPECT_TRUE(Stored().Runs.empty());

  // The worker first reaches past its task's files, then writes its own.
  gw_.AddLane(Lane{.name = "base",
                   .first_user = "Build the base",
                   .steps = {Reply::Completion("", {{"w1", "write", R"({"path":"src/other.php","content":"x"})"}}),
                             Reply::Completion("", {{"w2", "write", R"({"path":"src/new.php","content":"<?php ok"})"}}),
                             Reply::Completion(kDone)}});
  const State before = Stored();
  auto r = rt_->runScoped(Context::Background(), "base");
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_FALSE(r->IsError) << resultText(*r);

  const auto requests = gw_.LaneRequests("base");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(LastToolText(requests[1]), "worker write is outside its approved file scope");
  EXPECT_FALSE(std::filesystem::exists(dir_.At("src/other.php")));
  EXPECT_EQ(*platform::fs::ReadFile(dir_.At("src/new.php")), "<?php ok");

  // The worker works from the approved contracts, without the prototype.
  const platform::json::Value packet = Packet(requests[0]);
  EXPECT_EQ(packet["task"]["summary"], "Build the base");
  ASSERT_EQ(packet["contracts"].size(), 3u);
  EXPECT_EQ(packet["contracts"][1]["kind"], "design");
  EXPECT_FALSE(packet["contracts"][1]["content"].contains("prototype_html"));
  EXPECT_FALSE(packet.contains("previous_attempt"));

  const State after = Stored();
  const team::Run& run = after.Runs.at("base");
  EXPECT_EQ(run.Status, "passed");
  EXPECT_EQ(run.Attempts, 1);
  EXPECT_EQ(run.AgentID, "team-base-" + run.ID);
  EXPECT_EQ(run.Output, kDone);
  ASSERT_EQ(run.Checks.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(run.Checks[i].Command, "npm test");
    EXPECT_TRUE(run.Checks[i].Passed);
    EXPECT_EQ(run.Checks[i].Log, ".halvex/team/checks/base-" + run.ID + "-1-" + std::to_string(i + 1) + ".log");
  }
  EXPECT_EQ(run.Archive, ".halvex/team/runs/base-" + run.ID + ".json");
  EXPECT_TRUE(std::filesystem::exists(dir_.At(run.Archive)));
  ASSERT_TRUE(run.Usage.has_value());
  // What the task wrote is the new approved picture; the rest is unchanged.
  EXPECT_EQ(after.Files.at("src/new.php"), platform::crypto::Sha256Hex("<?php ok"));
  EXPECT_EQ(after.Files.at("src/a.php"), before.Files.at("src/a.php"));
  // The folder holding a written file is refreshed too: the next task
  // that reads it must not find its input "changed since approval".
  EXPECT_NE(after.Files.at("src"), before.Files.at("src"));
  EXPECT_EQ(after.Files.at("src"), *store_->FileHash("src"));

  auto summary = J(resultText(*r));
  EXPECT_EQ(summary["id"], "base");
  EXPECT_EQ(summary["status"], "passed");
  EXPECT_EQ(summary["attempts"], 1);
  EXPECT_EQ(summary["output"], kDone);
  ASSERT_EQ(summary["checks"].size(), 2u);
  EXPECT_FALSE(summary["checks"][0].contains("final"));

  // The runner's checks are the worker's "verify" calls check-1 and check-2.
  const auto verify = Events("agent/toolStart");
  std::vector<std::string> ids;
  for (const std::string& e : verify) {
    const auto data = J(e.substr(e.find('{')));
    if (data["tool"] == "verify") ids.push_back(data["callId"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"check-1", "check-2"})) << ::testing::PrintToString(verify);
  const auto ends = Events("agent/end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NE(ends[0].find("\"done\""), std::string::npos) << ends[0];

  // Now the QA task: its checks run first, the worker reviews their
  // evidence, and nothing runs after it.
  gw_.AddLane(Lane{.name = "qa", .first_user = "Check the base", .steps = {Reply::Completion(kDone)}});
  r = rt_->runScoped(Context::Background(), "check");
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_FALSE(r->IsError) << resultText(*r);
  const auto qa = gw_.LaneRequests("qa");
  ASSERT_EQ(qa.size(), 1u);
  const platform::json::Value qa_packet = Packet(qa[0]);
  ASSERT_EQ(qa_packet["verification_evidence"].size(), 1u);
  EXPECT_EQ(qa_packet["verification_evidence"][0]["command"], "npm test");
  EXPECT_EQ(Stored().Runs.at("check").Checks.size(), 1u);
}

TEST_F(ScopedRunTest, RefusesAnInputEditedAfterApproval) {
  Plan();
  dir_.Write("src/a.php", "<?php // edited later");
  const State before = Stored();
  EXPECT_EQ(ErrorOf(rt_->runScoped(Context::Background(), "base")),
            "input src/a.php changed since approval; review and approve spec again");
  EXPECT_EQ(EncodeState(Stored()), EncodeState(before));
  EXPECT_TRUE(gw_.Requests("/chat/completions").empty());
}

TEST_F(ScopedRunTest, FailuresAreRecordedRuns) {
  Plan();
  // A blocked worker: no check runs, and the summary shows the public
  // sentence rather than the worker's text. The retry, which sees the first
  // attempt in its packet, reports completed.
  const std::string blocked = R"({"outcome":"blocked","summary":"no database","blockers":["sqlite missing"]})";
  gw_.AddLane(Lane{.name = "retry", .first_user = "previous_attempt", .steps = {Reply::Completion(kDone)}});
  gw_.AddLane(Lane{.name = "base", .first_user = "Build the base", .steps = {Reply::Completion(blocked)}});
  auto r = rt_->runScoped(Context::Background(), "base");
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_TRUE(r->IsError);
  const team::Run first = Stored().Runs.at("base");
  EXPECT_EQ(first.Status, "failed");
  EXPECT_TRUE(first.Checks.empty());
  EXPECT_EQ(first.Output, "Worker reported blocked; no checks started.\n" + blocked);
  auto summary = J(resultText(*r));
  EXPECT_EQ(summary["output"], PublicRunOutput(first));
  EXPECT_EQ(summary["status"], "failed");

  // A failing runner check fails a completed report; the next check still
  // runs.
  dir_.Write("package.json", R"({"scripts":{"test":"exit 3"}})");
  r = rt_->runScoped(Context::Background(), "base");
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_TRUE(r->IsError);
  const auto retry = gw_.LaneRequests("retry");
  ASSERT_EQ(retry.size(), 1u);
  const platform::json::Value previous = Packet(retry[0])["previous_attempt"];
  EXPECT_EQ(previous["status"], "failed");
  EXPECT_EQ(previous["summary"], first.Output);
  const team::Run second = Stored().Runs.at("base");
  EXPECT_EQ(second.Status, "failed");
  EXPECT_EQ(second.Attempts, 2);
  EXPECT_EQ(second.Output, kDone);
  ASSERT_EQ(second.Checks.size(), 2u);
  EXPECT_FALSE(second.Checks[1].Passed);
  EXPECT_EQ(second.Checks[1].Log, ".halvex/team/checks/base-" + second.ID + "-2-2.log");
  summary = J(resultText(*r));
  EXPECT_EQ(summary["attempts"], 2);
  EXPECT_EQ(summary["output"], PublicRunOutput(second));
  EXPECT_LE(summary["checks"][0]["output"].get<std::string>().size(), 4000 + kTruncationMarker.size());
}

TEST_F(ScopedRunTest, AFailedBootstrapStartsNoWorker) {
  // The project already has an application, so the skeleton is refused
  // before composer runs; the refusal is the run's bootstrap check.
  Plan(R"(,"bootstrap":"13.*")");
  auto r = rt_->runScoped(Context::Background(), "base");
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_TRUE(r->IsError);
  const team::Run run = Stored().Runs.at("base");
  EXPECT_EQ(run.Status, "failed");
  EXPECT_EQ(run.Output, "bootstrap will not replace an existing application with composer.json");
  ASSERT_TRUE(run.Bootstrap.has_value());
  EXPECT_EQ(run.Bootstrap->Command, "runner: Laravel bootstrap 13.*");
  EXPECT_FALSE(run.Bootstrap->Passed);
  EXPECT_EQ(run.Bootstrap->Log, ".halvex/team/checks/base-" + run.ID + "-1-0.log");
  EXPECT_TRUE(run.Checks.empty());
  EXPECT_TRUE(gw_.Requests("/chat/completions").empty());
}

TEST_F(ScopedRunTest, AFailingQAPreCheckStartsNoReview) {
  Plan("", R"(["npm test","npm run build"])");
  testing::Change(*store_, [](State& s) { s.Runs["base"] = testing::RunOf("passed", 1); });
  dir_.Write("package.json", R"({"scripts":{"test":"exit 3","build":"true"}})");
  gw_.AddLane(Lane{.name = "qa", .first_user = "Check the base", .steps = {Reply::Completion(kDone)}});
  auto r = rt_->runScoped(Context::Background(), "check");
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_TRUE(r->IsError);
  EXPECT_TRUE(gw_.LaneRequests("qa").empty());
  const team::Run run = Stored().Runs.at("check");
  EXPECT_EQ(run.Status, "failed");
  EXPECT_EQ(run.Output, "QA runner checks failed before independent review; see check evidence");
  // The failing first check does not keep the second from running.
  ASSERT_EQ(run.Checks.size(), 2u);
  EXPECT_FALSE(run.Checks[0].Passed);
  EXPECT_TRUE(run.Checks[1].Passed);
}

TEST_F(ScopedRunTest, StoppingTheWorkerStopsTheChecks) {
  Plan();
  platform::CancelFunc stop;
  rt_->OnAgentRegister = [&stop](const std::string&, platform::CancelFunc cancel) { stop = std::move(cancel); };
  // The person stops the worker as its first runner check starts.
  auto record = rt_->OnActivity;
  rt_->OnActivity = [&, record](const std::string& type, const std::string& agent, const std::string& parent,
                                const platform::json::Value& data) {
    record(type, agent, parent, data);
    if (type == "agent/toolStart" && data["callId"] == "check-1") stop();
  };
  gw_.AddLane(Lane{.name = "base", .first_user = "Build the base", .steps = {Reply::Completion(kDone)}});
  auto r = rt_->runScoped(Context::Background(), "base");
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_TRUE(r->IsError);
  const team::Run run = Stored().Runs.at("base");
  EXPECT_EQ(run.Status, "interrupted");
  EXPECT_EQ(run.Checks.size(), 1u);
  const auto ends = Events("agent/end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NE(ends[0].find(R"("status":"stopped")"), std::string::npos) << ends[0];
}

TEST_F(ScopedRunTest, TheSkeletonComesBeforeTheWorker) {
  testing::FakeComposer composer;
  with_application_ = false;
  Plan(R"(,"bootstrap":"13.*")");
  const State before = Stored();
  EXPECT_EQ(before.Files.at("app/Models/User.php"), "missing");
  gw_.AddLane(Lane{.name = "base", .first_user = "Build the base", .steps = {Reply::Completion(kDone)}});
  auto r = rt_->runScoped(Context::Background(), "base");
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_FALSE(r->IsError) << resultText(*r);
  EXPECT_EQ(composer.Runs(), 1);
  EXPECT_TRUE(std::filesystem::exists(dir_.At("artisan")));

  const team::Run run = Stored().Runs.at("base");
  ASSERT_TRUE(run.Bootstrap.has_value());
  EXPECT_TRUE(run.Bootstrap->Passed);
  EXPECT_EQ(run.Bootstrap->Command, "runner: Laravel bootstrap 13.*");
  EXPECT_EQ(run.Bootstrap->Log, ".halvex/team/checks/base-" + run.ID + "-1-0.log");
  const auto requests = gw_.LaneRequests("base");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Packet(requests[0])["bootstrap_evidence"]["command"], "runner: Laravel bootstrap 13.*");
  // The skeleton changed the project under every approved fingerprint, not
  // only under the task's own files.
  EXPECT_EQ(Stored().Files.at("app/Models/User.php"), platform::crypto::Sha256Hex("class User {}\n"));
}

// A skeleton copy cut short left app/Models/User.php, an input approved as
// missing: the next attempt finishes the bootstrap instead of refusing the
// input as changed. An input the person edited is still refused.
TEST_F(ScopedRunTest, AnInterruptedSkeletonCopyIsFinishedByTheNextAttempt) {
  testing::FakeComposer composer;
  with_application_ = false;
  Plan(R"(,"bootstrap":"13.*")");
  ASSERT_EQ(Stored().Files.at("app/Models/User.php"), "missing");
  dir_.Write("app/Models/User.php", "class User {}\n");
  ASSERT_TRUE(platform::fs::WriteFile(*store_->Path("bootstrap.json"), R"({"status":"copying","version":"13.*"})"));
  dir_.Write("src/a.php", "<?php // edited by the person");
  EXPECT_EQ(ErrorOf(rt_->runScoped(Context::Background(), "base")),
            "input src/a.php changed since approval; review and approve spec again");
  EXPECT_EQ(composer.Runs(), 0);

  dir_.Write("src/a.php", "<?php // approved");
  gw_.AddLane(Lane{.name = "base", .first_user = "Build the base", .steps = {Reply::Completion(kDone)}});
  auto r = rt_->runScoped(Context::Background(), "base");
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_FALSE(r->IsError) << resultText(*r);
  EXPECT_EQ(composer.Runs(), 1);
  EXPECT_TRUE(std::filesystem::exists(dir_.At("artisan")));
  EXPECT_EQ(*platform::fs::ReadFile(*store_->Path("bootstrap.json")), R"({"status":"complete","version":"13.*"})");
}

// The dispatcher of a scoped plan runs one task per step through the team
// tool's run action and stops at the first that does not pass.
// Parallel "run" calls all pass the budget check before the store's lock;
// the one that gets the lock after the budget was spent starts no worker.
TEST_F(ScopedRunTest, ARunThatGetsTheLockAfterTheBudgetWasSpentStartsNoWorker) {
  Plan();
  for (int i = 0; i < 8; i++) ASSERT_TRUE(rt_->takeWorker());
  tools::Result result;
  auto st =
      store_->Locked([&](State& state) { return rt_->runScopedTask(Context::Background(), state, "base", result); });
  EXPECT_EQ(ErrorOf(st), "worker budget reached (8 tasks per turn); continue in another turn");
  EXPECT_FALSE(Stored().Runs.contains("base"));
  EXPECT_TRUE(gw_.Requests("/chat/completions").empty());
  EXPECT_FALSE(rt_->takeWorker());
}

TEST_F(ScopedRunTest, TheDispatcherRunsScopedTasksOneAtATime) {
  Plan();
  std::vector<std::string> calls;
  rt_->OnTool = [&](const conversation::Block& call, const tools::Result& r) {
    calls.push_back(call.CallID + " " + call.Arguments + (r.IsError ? " error" : ""));
  };
  const std::string blocked = R"({"outcome":"blocked","summary":"no database","blockers":["sqlite missing"]})";
  // The retry sees the first attempt in its packet; lanes are matched in
  // the order they were added.
  gw_.AddLane(Lane{.name = "retry", .first_user = "previous_attempt", .steps = {Reply::Completion(kDone)}});
  gw_.AddLane(Lane{.name = "base", .first_user = "Build the base", .steps = {Reply::Completion(blocked)}});
  gw_.AddLane(Lane{.name = "qa", .first_user = "Check the base", .steps = {Reply::Completion(kDone)}});
  Runtime::Dispatched failed = rt_->RunApproved(Context::Background());
  ASSERT_TRUE(failed.err);
  EXPECT_TRUE(failed.err->message().starts_with("task base failed; dependent tasks were not run.\n{"))
      << failed.err->message();
  EXPECT_NE(failed.err->message().find(PublicRunOutput(Stored().Runs.at("base"))), std::string::npos);
  EXPECT_EQ(failed.summary, "");
  EXPECT_EQ(failed.count, 1);
  EXPECT_EQ(calls, (std::vector<std::string>{R"(dispatch-0 {"action":"run","id":"base"} error)"}));

  calls.clear();
  Runtime::Dispatched done = rt_->RunApproved(Context::Background());
  ASSERT_FALSE(done.err) << done.err->message();
  EXPECT_EQ(done.summary,
            "Verified base with all approved checks.\nVerified check with all approved checks.\nAll tasks passed. "
            "Review the release artifact and inspect the application before accepting delivery.");
  EXPECT_EQ(done.count, 2);
  EXPECT_EQ(calls, (std::vector<std::string>{R"(dispatch-0 {"action":"run","id":"base"})",
                                             R"(dispatch-1 {"action":"run","id":"check"})"}));
  const State after = Stored();
  EXPECT_TRUE(std::ranges::any_of(
      after.Artifacts, [](const Artifact& a) { return a.Kind == "release" && a.ID == "verified-delivery"; }));
}

}  // namespace
}  // namespace brevon::team
