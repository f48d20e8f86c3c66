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

// Drives a planned team through its API up to the release and checks which files then reach the
// project folder. A fixture fills a project, saves and approves a plan, and scripts worker lanes;
// the tests then run turns and read results from the team store, the HTTP status and the disk.
// Order matters: project files are put down before the run that copies them, the plan is approved
// before a turn executes it, and a lane is scripted before the turn that uses it.
constexpr uintmax_t kBigLog = (64u << 20) + 1;

// The blockers field is built with an explicit array so that it encodes as [] and not as null.
std::string ReleaseReport(std::string_view summary) {
  return json::Encode(json::Value{{"outcome", "completed"}, {"summary", summary}, {"blockers", json::Value::array()}});
}

// Encoding the arguments as JSON escapes the quotes and newlines in the content, so PHP source can
// be passed as it is.
Reply ReleaseWrite(const std::string& id, const std::string& path, const std::string& content) {
  return TeamCall(id, "write", json::Encode(json::Value{{"path", path}, {"content", content}}));
}

// Marks the check as final in each call, so a lane that uses this helper needs no other verify
// step before its closing report.
Reply ReleaseVerify(const std::string& id, const std::string& command) {
  return TeamCall(id, "verify", json::Encode(json::Value{{"command", command}, {"final", true}}));
}

// A Laravel-shaped project with the person's database and settings, one
// implementation task and QA over it, planned and approved.
class ReleaseTeam : public PlannedTeam {
 public:
  // Creating the parent folder matters only for database/database.sqlite; for the files at the
  // root it changes nothing. EXPECT is used because gtest's ASSERT macros return from the
  // function, which a constructor does not allow.
  ReleaseTeam() : PlannedTeam("one\n") {
    for (auto [rel, data] :
         {std::pair{"artisan", "#!/usr/bin/env php\n"}, std::pair{"database/database.sqlite", "the person's data"},
          std::pair{"notes.txt", "notes\n"}, std::pair{"settings.txt", "the person's settings\n"}}) {
      std::filesystem::create_directories(std::filesystem::path(p.workspace_ + "/" + rel).parent_path());
      EXPECT_TRUE(platform::fs::WriteFile(p.workspace_ + "/" + rel, data, 0644));
    }
  }

  // The saves follow the gates: the design is approved before the spec is saved, and the spec only
  // once both tasks and the review exist. The qa task depends on orders, so it comes second in the
  // run.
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

  // QA checks the orders file; the team runs until its release is saved.
  void CheckAndRelease() {
    // Only the QA lane is scripted here; the test must have scripted the orders lane already,
    // since the turns below run both tasks.
    WorkerLane("qa", "You are independent QA",
               {ReleaseVerify("q1", "grep -q orders orders.txt"), Reply::Completion(ReleaseReport("checked"))});
    // Allows up to two turns and stops early if the first one already saves the release.
    for (int turn = 0; turn < 2 && !ReleaseSaved(); ++turn) {
      const std::string stream = ExecuteTurn();
      ASSERT_NE(stream.find("event: done\n"), std::string::npos) << stream;
    }
    ASSERT_TRUE(ReleaseSaved());
  }

  // Loads the state afresh on each call, so the loop above sees what the latest turn wrote.
  bool ReleaseSaved() {
    return std::ranges::any_of(store->Load()->Artifacts, [](const team::Artifact& a) { return a.Kind == "release"; });
  }

  // Reads the gate's value at the moment of the call, so an approval made after other changes
  // carries the current value and not an older one.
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

  // Returns a marker for an unreadable file, so a comparison fails with a clear message instead of
  // dereferencing an empty result.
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
  ASSERT_NO_FATAL_FAILURE(t.CheckAndRelease());
  const team::State s = *t.store->Load();
  ASSERT_TRUE(s.Execution && s.Execution->VerifiedFiles);
  EXPECT_FALSE(s.Execution->VerifiedFiles->contains("bootstrap/cache/config.php"));
  EXPECT_FALSE(s.Execution->VerifiedFiles->contains("database/database.sqlite"));

  // The program is killed while the release is being copied.
  const std::string expected = t.store->View()->Gates["release"];
  // The expected gate value is read before the fork, so the child approves exactly what the parent
  // saw.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens its own store over the same root, so what it leaves on disk is what the
    // parent's later calls find.
    team::Store::Options options = team::Store::Options::Keyed(t.p.runner_->Store->Root());
    options.apply_step = [](int step) {
      // SIGKILL cannot be caught, so no destructor or cleanup runs and the copy stays half done,
      // as in a real crash.
      if (step == 3) ::kill(::getpid(), SIGKILL);
    };
    auto store = team::Store::New(t.p.workspace_, std::move(options));
    // If the approval returns without reaching step 3, the child exits with 4 and the signal check
    // below fails. Using _exit keeps the forked copy from running the parent's exit handlers.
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
  // The check is needed because last_write_time throws when the file is absent.
  if (std::filesystem::exists(lease)) {
    std::filesystem::last_write_time(lease, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
  }
  auto res = t.ApproveRelease();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(t.Read("orders.txt"), "orders\n");
  EXPECT_EQ(t.Read("database/database.sqlite"), "the person's data");
  EXPECT_FALSE(std::filesystem::exists(t.p.workspace_ + "/bootstrap/cache/config.php"));
  // Walks the whole project, since a temporary file of the cut copy could remain in any folder.
  for (const auto& e : std::filesystem::recursive_directory_iterator(t.p.workspace_)) {
    EXPECT_EQ(e.path().filename().string().find(".team-apply-"), std::string::npos) << e.path();
  }
  // The field must be gone altogether once the copy is finished; a value of false would fail here.
  EXPECT_FALSE(t.Status().contains("release_cut_short"));
}

TEST(TeamReleaseThroughTheAPI, AFileTurnedIntoALinkIsRefusedAndTheProjectKeepsIt) {
  ReleaseTeam t;
  ASSERT_NO_FATAL_FAILURE(t.Plan());
  // The final check passes and the report says completed, so the link is the only thing in this
  // script that can fail the run.
  t.WorkerLane("orders", "Write the orders file",
               {ReleaseWrite("o1", "orders.txt", "orders\n"),
                TeamCall("o2", "bash", R"({"command":"ln -sf notes.txt settings.txt"})"),
                ReleaseVerify("o3", "grep -q orders orders.txt"), Reply::Completion(ReleaseReport("orders written"))});
  // Runs the turn directly, because CheckAndRelease would insist on a saved release.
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

// The person's project already holds build output and a log past the
// snapshot's limits: the team copies neither, and the release leaves them
// where they are.
TEST(TeamReleaseThroughTheAPI, BuildOutputAndIgnoredFilesOfTheProjectStayOutOfTheTeamsCopy) {
  ReleaseTeam t;
  ASSERT_TRUE(platform::fs::WriteFile(t.p.workspace_ + "/.gitignore", "*.log\n", 0644));
  ASSERT_TRUE(platform::fs::WriteFile(t.p.workspace_ + "/server.log", "", 0644));
  // Extends the empty file to 67,108,865 bytes, one more than 64 MiB, without writing that much
  // data.
  std::filesystem::resize_file(t.p.workspace_ + "/server.log", kBigLog);
  // Counts from 0 to 5000 inclusive, which makes 5001 files, one past the limit of 5000.
  for (int i = 0; i <= 5000; ++i) {
    const std::string rel = "target/debug/deps/f" + std::to_string(i);
    std::filesystem::create_directories(std::filesystem::path(t.p.workspace_ + "/" + rel).parent_path());
    ASSERT_TRUE(platform::fs::WriteFile(t.p.workspace_ + "/" + rel, "x", 0644));
  }
  ASSERT_NO_FATAL_FAILURE(t.Plan());
  t.WorkerLane("orders", "Write the orders file",
               {ReleaseWrite("o1", "orders.txt", "orders\n"), ReleaseVerify("o2", "grep -q orders orders.txt"),
                Reply::Completion(ReleaseReport("orders written"))});
  ASSERT_NO_FATAL_FAILURE(t.CheckAndRelease());
  const team::State s = *t.store->Load();
  ASSERT_TRUE(s.Execution);
  EXPECT_FALSE(s.Execution->BaseFiles.contains("server.log"));
  // The .gitignore lists only *.log, so target/ has to be left out without an ignore rule.
  EXPECT_FALSE(s.Execution->BaseFiles.contains("target/debug/deps/f0"));
  auto res = t.ApproveRelease();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(t.Read("orders.txt"), "orders\n");
  EXPECT_EQ(std::filesystem::file_size(t.p.workspace_ + "/server.log"), kBigLog);
  EXPECT_EQ(t.Read("target/debug/deps/f5000"), "x");
}

// Past the limits without its build output, the project is named to the
// person with the folder that holds most of it, and no worker starts.
TEST(TeamReleaseThroughTheAPI, AProjectPastTheLimitsNamesItsBulkiestFolder) {
  ReleaseTeam t;
  std::filesystem::create_directories(t.p.workspace_ + "/assets");
  // Again 5001 files, but in a folder that is neither ignored nor build output, so they count.
  for (int i = 0; i <= 5000; ++i) {
    ASSERT_TRUE(platform::fs::WriteFile(t.p.workspace_ + "/assets/i" + std::to_string(i) + ".svg", "<svg/>", 0644));
  }
  ASSERT_NO_FATAL_FAILURE(t.Plan());
  const std::string stream = t.ExecuteTurn();
  const json::Value done = TeamModeProgram::Done(stream);
  // The total of 5006 is the 5001 images, the fixture's four files and app.txt. The images hold 6
  // bytes each, about 30 KB together, which rounds to 0.0 MiB, so the file count alone trips the
  // limit.
  EXPECT_EQ(done.value("error", ""),
            "Brevon AI stopped the approved work: source snapshot exceeds 5000 files or 64 MiB; narrow the project "
            "folder: 5006 files (0.0 MiB) would be copied, 5001 of them in assets/; have git ignore "
            "what the team need not copy (.gitignore) or move it out of the project")
      << stream;
  EXPECT_TRUE(t.store->Load()->Runs.empty());
}

}  // namespace
}  // namespace brevon::runner
