/*
 * Compares the computed view with exact stages, ready lists, error lists and gate hashes, using
 * stores built in temporary folders. Tests save artifacts through the store or write runs and
 * approvals straight into the state, then ask for the view again. Full error lists rely on the
 * view sorting its messages and dropping repeats, so a new or reworded message can break several
 * tests. View() applies the lease check to runs, while View(&state) takes them as given, and some
 * tests use both to tell the two apart.
 */
#include "team/view.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/crypto.h"
#include "team/pack.h"
#include "team/test_fixture.h"

namespace brevon::team {
namespace {

using namespace std::chrono_literals;
using platform::crypto::Sha256Hex;
using testing::ApprovedFlexiblePlan;
using testing::Change;
using testing::ErrorOf;
using testing::FlexiblePlan;
using testing::J;
using testing::MustApprove;
using testing::MustSave;
using testing::OpenStore;
using testing::RunOf;
using testing::TempDir;
using Strings = std::vector<std::string>;

// Uses EXPECT because a function that returns a value cannot use ASSERT. After a failure the
// caller goes on with an empty view, so later mismatches may only follow from the first.
TeamView MustView(const Store& store) {
  auto st = store.View();
  EXPECT_TRUE(st) << ErrorOf(st);
  return st ? *st : TeamView{};
}

TEST(TeamView, FreshTeamInEitherMode) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  auto st = MustView(*store);
  EXPECT_EQ(st.Stage, "discovery");
  EXPECT_TRUE(st.Ready.empty());
  // A new store starts in flexible mode, as the fourth message and the kinds below show. No spec
  // exists, so only counts and the missing QA task are reported, with no complaints about a spec's
  // content.
  EXPECT_EQ(st.Errors, (Strings{"A review artifact is required", "Exactly one brief and design are required",
                                "Exactly one spec is required", "Plan needs at least one independent QA task"}));
  EXPECT_EQ(st.Kinds, teamPack().FlexibleKinds);
  auto json = platform::json::EncodeIndent(ToJson(st));
  // An empty list must be written as [], not left out or written as null.
  EXPECT_NE(json.find("\"ready\": []"), std::string::npos);

  ASSERT_TRUE(store->SetExecutionMode("scoped"));
  st = MustView(*store);
  // Switching modes changes only the plan message. It still sorts last, which is why index 3 finds
  // it.
  EXPECT_EQ(st.Errors[3], "Plan needs exactly one foundation task and at least one independent QA task");
  EXPECT_EQ(st.Kinds, teamPack().Kinds);
}

TEST(TeamView, GatesHashTheirLiteralTexts) {
  // The hashed texts are spelled out in full, so any change to their shape fails here instead of
  // quietly withdrawing stored approvals. The task comes first in the records but last in the
  // expected text, which shows the sorting. The evidence hash h5 and the research review's h7 must
  // appear in no gate.
  State s = FreshState();
  s.Artifacts = {{"task", "setup", "artifacts/task-setup-4.json", "h4", "", 4},
                 {"brief", "app", "artifacts/brief-app-1.json", "h1", "", 1},
                 {"design", "app", "artifacts/design-app-2.json", "h2", "", 2},
                 {"spec", "app", "artifacts/spec-app-3.json", "h3", "", 3},
                 {"evidence", "page", "artifacts/evidence-page-5.json", "h5", "", 5},
                 {"release", "app", "artifacts/release-app-6.json", "h6", "", 6},
                 // A research job's review is a note, not part of any plan.
                 {"review", "research-1700000000000000000-0", "artifacts/review-r.json", "h7", "", 7, true}};
  TempDir dir;
  auto store = OpenStore(dir.path());
  auto st = *store->View(&s);
  // Holds no execution line although the state is flexible, as the design gate is the same in both
  // modes.
  EXPECT_EQ(st.Gates["design"], Sha256Hex("brief:app:h1\ndesign:app:h2\nreferences:"));
  EXPECT_EQ(st.Gates["spec"],
            Sha256Hex("brief:app:h1\ndesign:app:h2\nspec:app:h3\ntask:setup:h4\nreferences:\nexecution:flexible-v1"));
  EXPECT_EQ(st.Gates["release"], Sha256Hex("brief:app:h1\ndesign:app:h2\nrelease:app:h6\nspec:app:h3\n"
                                           "task:setup:h4\nreferences:\nexecution:flexible-v1"));

  s.ExecutionMode = "scoped";
  // Given in reverse order to show that references are sorted too. In scoped mode the execution
  // line is gone from the spec text.
  s.References = {{"reference-2", "/b"}, {"reference-1", "/a"}};
  st = *store->View(&s);
  EXPECT_EQ(st.Gates["design"], Sha256Hex("brief:app:h1\ndesign:app:h2\nreferences:reference-1:/a\nreference-2:/b"));
  EXPECT_EQ(st.Gates["spec"], Sha256Hex("brief:app:h1\ndesign:app:h2\nspec:app:h3\ntask:setup:h4\n"
                                        "references:reference-1:/a\nreference-2:/b"));

  State empty = FreshState();
  // With no artifacts the text still starts with a newline, because the references part is added
  // to an empty string.
  EXPECT_EQ(store->View(&empty)->Gates["spec"], Sha256Hex("\nreferences:\nexecution:flexible-v1"));
  EXPECT_EQ(store->View(&empty)->Gates["design"], Sha256Hex("\nreferences:"));
  // The revision files are missing: each is a readiness error, never a failure.
  EXPECT_NE(std::find_if(st.Errors.begin(), st.Errors.end(),
                         [](const std::string& e) { return e.find("no such file or directory") != std::string::npos; }),
            st.Errors.end());
}

TEST(TeamView, ReadyTasksFollowRunsAndDependencies) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  ApprovedFlexiblePlan(*store);
  auto st = MustView(*store);
  EXPECT_TRUE(st.Errors.empty()) << st.Errors[0];
  EXPECT_EQ(st.Stage, "implementation");
  EXPECT_EQ(st.Ready, Strings{"setup"});

  // ready is what the view gives when the state is handed in; the plain view differs from it only
  // for "running".
  struct Case {
    const char* setup_status;
    int64_t attempts;
    Strings ready;
  };
  // The attempt limit shows between "failed" with 2, which may start again, and "failed" with 3,
  // which may not. "paused" with 3 still may. Once setup has passed, the task waiting on it, qa,
  // takes its place.
  const Case cases[] = {
      {"passed", 1, {"qa"}},         {"failed", 2, {"setup"}}, {"failed", 3, {}},
      {"paused", 3, {"setup"}},      {"running", 0, {}},       {"stale", 1, {"setup"}},
      {"interrupted", 1, {"setup"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup_status);
    Change(*store, [&](State& s) { s.Runs = {{"setup", RunOf(c.setup_status, c.attempts)}}; });
    auto now = MustView(*store);
    // "running" with no live lease reads as interrupted.
    EXPECT_EQ(now.Ready, c.setup_status == std::string("running") ? Strings{"setup"} : c.ready);
    // Handing in the loaded state skips the lease check, so "running" stays as stored and nothing
    // is ready. The plain view above reads the same run as interrupted after 0 attempts and offers
    // setup again.
    State held = *store->Load();
    EXPECT_EQ(store->View(&held)->Ready, c.ready);
  }

  // With both tasks passed and no release artifact saved, the stage moves on to delivery.
  Change(*store, [](State& s) { s.Runs = {{"setup", RunOf("passed", 1)}, {"qa", RunOf("passed", 1)}}; });
  st = MustView(*store);
  EXPECT_EQ(st.Stage, "delivery");
  EXPECT_TRUE(st.Ready.empty());
}

// Tasks a and b depend on each other and both name a ghost that does not exist. The cycle is
// reported once, at a, because b's answer is already stored when its turn comes. The ghost is
// found twice but listed once. The existing qa task depends on neither new task, so it gets one
// message for each.
TEST(TeamView, DependencyFaultsBlockAnApprovedPlan) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  ApprovedFlexiblePlan(*store);
  // Saving tasks changes the spec fingerprint; the plan is approved again after.
  MustSave(*store, "task", "a", R"({"summary":"A","acceptance":["x"],"depends_on":["b","ghost"]})");
  MustSave(*store, "task", "b", R"({"summary":"B","acceptance":["x"],"depends_on":["a","ghost"]})");
  auto st = MustView(*store);
  // The new tasks moved the spec fingerprint, so the earlier approval no longer matches. With the
  // spec unapproved, the errors do not yet make the stage "blocked".
  EXPECT_EQ(st.Stage, "awaiting_spec_approval");
  EXPECT_EQ(st.Errors, (Strings{"Dependency cycle at a", "Missing dependency ghost", "qa must follow implementation a",
                                "qa must follow implementation b"}));
  EXPECT_TRUE(st.Ready.empty());

  auto approve = store->Approve("spec", st.Gates["spec"]);
  // Approve refuses while errors remain and lists them joined by "; ", in the view's order.
  EXPECT_EQ(ErrorOf(approve),
            "resolve readiness errors and approve design first: Dependency cycle at a; Missing dependency ghost; qa "
            "must follow implementation a; qa must follow implementation b");
  // Force the approval in the state: errors then block the stage.
  Change(*store, [&](State& s) { s.Approvals["spec"] = *store->SignApproval("spec", st.Gates["spec"]); });
  st = MustView(*store);
  EXPECT_EQ(st.Stage, "blocked");
  EXPECT_TRUE(st.Ready.empty());
}

TEST(TeamView, FingerprintsMoveWithReferencesModesAndEdits) {
  TempDir dir;
  TempDir ref;
  auto store = OpenStore(dir.path());
  ApprovedFlexiblePlan(*store);
  auto before = MustView(*store);

  // Evidence belongs to no gate, so saving it must leave all three fingerprints, and with them the
  // approvals and the stage, as they were.
  ASSERT_TRUE(store->SaveResearch(
      "evidence", "page",
      J(R"({"summary":"Docs","source_url":"https://x","retrieved_at":"t","content":"c","content_hash":"h"})")));
  auto withEvidence = MustView(*store);
  EXPECT_EQ(withEvidence.Gates, before.Gates);
  EXPECT_EQ(withEvidence.Stage, "implementation");

  // An evidence file edited by hand is a readiness error; it blocks the approved plan.
  const Artifact& ev = withEvidence.Artifacts.back();
  dir.Write(".halvex/team/" + ev.Path, "{\"summary\":\"forged\"}\n");
  auto edited = MustView(*store);
  // The fingerprints use the hash kept in the record, which editing the file does not touch. The
  // edit is found when the content is read, and since the spec is still approved the stage becomes
  // "blocked".
  EXPECT_EQ(edited.Gates, before.Gates);
  EXPECT_EQ(edited.Errors, Strings{"artifact page changed outside the workflow; save a new revision"});
  EXPECT_EQ(edited.Stage, "blocked");

  auto mode = store->SetExecutionMode("scoped");
  ASSERT_TRUE(mode);
  // Only spec and release hash the mode, so the design fingerprint survives the switch.
  EXPECT_EQ(mode->Gates["design"], before.Gates["design"]);
  EXPECT_NE(mode->Gates["spec"], before.Gates["spec"]);
  EXPECT_NE(mode->Gates["release"], before.Gates["release"]);

  auto attached = store->Attach(ref.path());
  ASSERT_TRUE(attached) << ErrorOf(attached);
  // References enter all three texts. The design approval is thus lost as well, and the stage
  // falls back to the first approval in the chain.
  for (const char* gate : {"design", "spec", "release"}) EXPECT_NE(attached->Gates[gate], mode->Gates[gate]) << gate;
  EXPECT_EQ(attached->Stage, "awaiting_design_approval");
}

// The store reads its time through the injected clock, so the test can step to the edge of the
// lease without waiting. With no lock folder there is no lease, and the first two checks see the
// run as interrupted, with its output replaced.
TEST(TeamView, RunsShowInterruptedOnlyWithoutALiveLease) {
  TempDir dir;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto now = std::make_shared<std::chrono::system_clock::time_point>(t0);
  Store::Options options;
  options.now = [now] { return *now; };
  auto store = OpenStore(dir.path(), options);
  Change(*store, [](State& s) { s.Runs["a"] = RunOf("checking", 1); });
  EXPECT_EQ(MustView(*store).Runs["a"].Status, "interrupted");
  EXPECT_EQ(MustView(*store).Runs["a"].Output, kInterruptedOutput);

  dir.Mkdir(".halvex/team/.lock");
  // Sets the lock folder's modification time to t0, the time the lease's age is measured from. At
  // 119 seconds the lease is still live and the stored status shows; at exactly 120 it has lapsed.
  struct timespec ts[2] = {{1'800'000'000, 0}, {1'800'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.At(".halvex/team/.lock").c_str(), ts, 0), 0);
  *now = t0 + 119s;
  EXPECT_EQ(MustView(*store).Runs["a"].Status, "checking");
  *now = t0 + 120s;
  EXPECT_EQ(MustView(*store).Runs["a"].Status, "interrupted");
  EXPECT_EQ(store->Load()->Runs["a"].Status, "checking");  // nothing written
}

// One scoped plan that breaks many rules at once, so the full list shows which messages appear and
// that none hides another. Having two foundation tasks is a fault in itself and also means no task
// is told to depend on the foundation.
TEST(TeamView, ScopedPlanChecks) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  ASSERT_TRUE(store->SetExecutionMode("scoped"));
  dir.Mkdir("src/dir");
  // Acceptance leaves r1 and r3 as valid IDs: the second r1 is a repeat and r2 has a blank expect.
  // Both faults give the same message, which is listed once.
  MustSave(*store, "spec", "app", R"({"summary":"S","stack":{"framework":"rails","major":"11"},"entities":[],
      "authorization":["a"],"operations":["o"],"acceptance":[{"id":"r1","expect":"x"},{"id":"r1","expect":"y"},
      {"id":"r2","expect":" "},{"id":"r3","expect":"z"}],"edge_cases":[],"deployment":"d","open_questions":["q"]})");
  // Builds a task's JSON by pasting text, so deps, reqs and write must already be JSON lists, and
  // extra must be empty or start with a comma.
  auto make = [&](std::string role, std::string deps, std::string reqs, std::string write, std::string extra) {
    return R"({"summary":"T","role":")" + role + R"(","depends_on":)" + deps + R"(,"requirements":)" + reqs +
           R"(,"read":[],"write":)" + write + R"(,"acceptance":["a"],"checks":["composer install --no-interaction"])" +
           extra + "}";
  };
  // A foundation with a dependency, and no bootstrap although its checks run composer install in a
  // folder without composer.json.
  MustSave(*store, "task", "base", make("foundation", R"(["impl"])", R"(["r1"])", "[]", "").c_str());
  MustSave(*store, "task", "impl", make("implementation", "[]", R"(["r1","r9"])", R"(["src/dir"])", "").c_str());
  // Depends only on base, but base depends on impl, so this task follows the implementation
  // indirectly and gets no message about it. It names r1 but not r3, which is therefore missing
  // from QA.
  MustSave(*store, "task", "check", make("qa", R"(["base"])", R"(["r1"])", "[]", "").c_str());
  // Its bootstrap gives major "10" against the spec's "11". Because it has one, the missing
  // composer.json is reported for base only.
  MustSave(*store, "task", "boot", make("foundation", "[]", R"(["r3"])", "[]", R"(,"bootstrap":"10.*")").c_str());
  auto st = MustView(*store);
  // Sorted by character code, so messages that start with a capital come before those that start
  // with a task id.
  EXPECT_EQ(st.Errors, (Strings{
                           "A review artifact is required",
                           "Exactly one brief and design are required",
                           "Foundation cannot have dependencies",
                           "Plan needs exactly one foundation task and at least one independent QA task",
                           "Requirement missing from independent QA: r3",
                           "Spec acceptance needs unique IDs and concrete expect statements",
                           "Spec entities must be defined",
                           "Spec has unresolved questions",
                           "This beta requires stack.framework: laravel",
                           "Unknown requirement r9",
                           "base: missing composer.json; set the foundation task bootstrap field to the confirmed "
                           "Laravel version",
                           "boot: bootstrap version conflicts with spec.stack.major",
                           "impl: write path src/dir is a directory; list exact writable files",
                       }));
}

// Here there is exactly one foundation, so the rule that other tasks build on it applies. The
// check task depends on impl alone; once impl depends on base, check reaches base through it, and
// a single edit clears both messages.
TEST(TeamView, ScopedTasksBuildOnTheFoundation) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  ASSERT_TRUE(store->SetExecutionMode("scoped"));
  auto task = [](std::string role, std::string deps) {
    return R"({"summary":"T","role":")" + role + R"(","depends_on":)" + deps +
           R"(,"requirements":["r1"],"read":[],"write":[],"acceptance":["a"],"checks":["npm test"]})";
  };
  MustSave(*store, "task", "base", task("foundation", "[]").c_str());
  MustSave(*store, "task", "impl", task("implementation", "[]").c_str());
  MustSave(*store, "task", "check", task("qa", R"(["impl"])").c_str());
  auto st = MustView(*store);
  // Searches for single messages, since this plan has no spec, brief, design or review and so
  // reports those faults too.
  EXPECT_NE(std::find(st.Errors.begin(), st.Errors.end(), "impl must depend on foundation"), st.Errors.end());
  EXPECT_NE(std::find(st.Errors.begin(), st.Errors.end(), "check must depend on foundation"), st.Errors.end());
  // No spec is saved, so no acceptance ID exists and any requirement a task names is unknown.
  EXPECT_NE(std::find(st.Errors.begin(), st.Errors.end(), "Unknown requirement r1"), st.Errors.end());
  MustSave(*store, "task", "impl", task("implementation", R"(["base"])").c_str());
  st = MustView(*store);
  EXPECT_EQ(std::find(st.Errors.begin(), st.Errors.end(), "impl must depend on foundation"), st.Errors.end());
  EXPECT_EQ(std::find(st.Errors.begin(), st.Errors.end(), "check must depend on foundation"), st.Errors.end());
}

}  // namespace
}  // namespace brevon::team
