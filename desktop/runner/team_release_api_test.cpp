// What the person's release approval copies, through the API: only the
// files QA verified, never a worker's runtime files or a link, and a copy
// that a killed program cut short is finished by the next approval.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "desktop/runner/team_test_program.h"
#include "platform/fs/fs.h"
#include "team/store.h"
#include "team/test_fixture.h"
#include "team/view.h"

namespace brevon::runner {
namespace {

using namespace teamtest;

std::string ReleaseReport(std::string_view summary) {
  return json::Encode(json::Value{{"outcome", "completed"}, {"summary", summary}, {"blockers", json::Value::array()}});
}

Reply ReleaseWrite(const std::string& id, const std::string& path, const std::string& content) {
  return TeamCall(id, "write", json::Encode(json::Value{{"path", path}, {"content", content}}));
}

Reply ReleaseVerify(const std::string& id, const std::string& command) {
  return TeamCall(id, "verify", json::Encode(json::Value{{"command", command}, {"final", true}}));
}

// A Laravel-shaped project with the person's database and settings, one
// implementation task and QA over it, planned and approved.
class ReleaseTeam : public PlannedTeam {
 public:
  ReleaseTeam() : PlannedTeam("one\n") {
    for (auto [rel, data] :
         {std::pair{"artisan", "#!/usr/bin/env php\n"}, std::pair{"database/database.sqlite", "the person's data"},
          std::pair{"notes.txt", "notes\n"}, std::pair{"settings.txt", "the person's settings\n"}}) {
      std::filesystem::create_directories(std::filesystem::path(p.workspace_ + "/" + rel).parent_path());
      EXPECT_TRUE(platform::fs::WriteFile(p.workspace_ + "/" + rel, data, 0644));
    }
  }

  void Plan() {
    ASSERT_NO_FATAL_FAILURE(PlanTurn({}));
    Save("brief", "app", R"({"summary":"Shop"})");
    Save("design", "app", R"({"summary":"Calm","prototype_html":"<p>shop</p>"})");
    Approve("design");
    Save("spec", "app", R"({"summary":"Spec","acceptance":["orders"]})");
    Save("task", "orders", R"({"summary":"Write the orders file","acceptance":["orders.txt"]})");
    Save("task", "qa", R"({"summary":"Check the shop","acceptance":["checked"],"role":"qa","depends_on":["orders"]})");
    Save("review", "app", R"({"summary":"Fine","findings":[],"blockers":[]})");
    Approve("spec");
  }

  bool ReleaseSaved() {
    return std::ranges::any_of(store->Load()->Artifacts, [](const team::Artifact& a) { return a.Kind == "release"; });
  }

  httplib::Result ApproveRelease() {
    return p.Post("/api/team/approve", json::Value{{"workspace", p.workspace_},
                                                   {"gate", "release"},
                                                   {"sessionId", "run-1"},
                                                   {"expected", store->View()->Gates["release"]}});
  }

  json::Value Status() {
    auto res = p.Get("/api/team?workspace=" + p.workspace_ + "&sessionId=run-1");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
    auto v = res ? json::Parse(res->body) : platform::Result<json::Value>(platform::Fail("no reply"));
    return v ? *v : json::Value();
  }

  std::string Read(const std::string& rel) {
    auto data = platform::fs::ReadFile(p.workspace_ + "/" + rel);
    return data ? *data : "<missing>";
  }
};

TEST(TeamReleaseThroughTheAPI, OnlyVerifiedFilesReachTheProjectAndACutApplyIsFinished) {
  ReleaseTeam t;
  ASSERT_NO_FATAL_FAILURE(t.Plan());
  // The worker's run leaves the framework's cache and its own database.
  t.WorkerLane("orders", "Write the orders file",
               {ReleaseWrite("o1", "orders.txt", "orders\n"),
                ReleaseWrite("o2", "bootstrap/cache/config.php", "<?php return ['debug' => true];\n"),
                ReleaseWrite("o3", "database/database.sqlite", "the worker's test data"),
                ReleaseVerify("o4", "grep -q orders orders.txt"), Reply::Completion(ReleaseReport("orders written"))});
  t.WorkerLane("qa", "You are independent QA",
               {ReleaseVerify("q1", "grep -q orders orders.txt"), Reply::Completion(ReleaseReport("checked"))});
  for (int turn = 0; turn < 2 && !t.ReleaseSaved(); ++turn) {
    const std::string stream = t.ExecuteTurn();
    ASSERT_NE(stream.find("event: done\n"), std::string::npos) << stream;
  }
  ASSERT_TRUE(t.ReleaseSaved());
  const team::State s = *t.store->Load();
  ASSERT_TRUE(s.Execution && s.Execution->VerifiedFiles);
  EXPECT_FALSE(s.Execution->VerifiedFiles->contains("bootstrap/cache/config.php"));
  EXPECT_FALSE(s.Execution->VerifiedFiles->contains("database/database.sqlite"));

  // The program is killed while the release is being copied.
  const std::string expected = t.store->View()->Gates["release"];
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    team::Store::Options options = team::Store::Options::Keyed(t.p.runner_->Store->Root());
    options.apply_step = [](int step) {
      if (step == 3) ::kill(::getpid(), SIGKILL);
    };
    auto store = team::Store::New(t.p.workspace_, std::move(options));
    if (store) (void)(*store)->Approve("release", expected);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(t.Status().value("release_cut_short", false), true);

  // The restarted program's lease check sees the killed one's lease as
  // stale only after a while; the test ages it instead of waiting.
  const std::string lease = *t.store->Path(".lock");
  if (std::filesystem::exists(lease)) {
    std::filesystem::last_write_time(lease, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
  }
  auto res = t.ApproveRelease();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(t.Read("orders.txt"), "orders\n");
  EXPECT_EQ(t.Read("database/database.sqlite"), "the person's data");
  EXPECT_FALSE(std::filesystem::exists(t.p.workspace_ + "/bootstrap/cache/config.php"));
  for (const auto& e : std::filesystem::recursive_directory_iterator(t.p.workspace_)) {
    EXPECT_EQ(e.path().filename().string().find(".team-apply-"), std::string::npos) << e.path();
  }
  EXPECT_FALSE(t.Status().contains("release_cut_short"));
}

TEST(TeamReleaseThroughTheAPI, AFileTurnedIntoALinkIsRefusedAndTheProjectKeepsIt) {
  ReleaseTeam t;
  ASSERT_NO_FATAL_FAILURE(t.Plan());
  t.WorkerLane("orders", "Write the orders file",
               {ReleaseWrite("o1", "orders.txt", "orders\n"),
                TeamCall("o2", "bash", R"({"command":"ln -sf notes.txt settings.txt"})"),
                ReleaseVerify("o3", "grep -q orders orders.txt"), Reply::Completion(ReleaseReport("orders written"))});
  const std::string stream = t.ExecuteTurn();
  ASSERT_NE(stream.find("event: done\n"), std::string::npos) << stream;
  const json::Value status = t.Status();
  const json::Value run = status["runs"]["orders"];
  EXPECT_EQ(run.value("status", ""), "failed") << status.dump();
  EXPECT_EQ(run.value("stop_reason", ""), "link_refused") << run.dump();
  EXPECT_TRUE(t.store->Load()->Runs["orders"].Output.starts_with("a symbolic link replaced settings.txt"));
  EXPECT_FALSE(t.ReleaseSaved());
  EXPECT_EQ(t.Read("settings.txt"), "the person's settings\n");
}

}  // namespace
}  // namespace brevon::runner
