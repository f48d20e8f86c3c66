/*
 * Tests the saving of contracts, the approval of gates and the switch of execution mode against
 * real stores in temporary folders. Most cases build a plan through Save and Approve, then compare
 * the returned view, the exact error text or the bytes on disk. Where a state would take long to
 * reach, such as 64 tasks or a finished run, Change writes it straight into the store.
 * Fingerprints are read with Gate just before each approval, because a save in between can make an
 * earlier one stale.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <map>
#include <string>

#include "platform/crypto.h"
#include "platform/fs/fs.h"
#include "team/view.h"
#include "team/test_fixture.h"

namespace brevon::team {
namespace {

using platform::json::Value;
using testing::Change;
using testing::ErrorOf;
using testing::FlexiblePlan;
using testing::Gate;
using testing::J;
using testing::MustApprove;
using testing::MustSave;
using testing::OpenStore;
using testing::RunOf;
using testing::TempDir;

// Revision numbers are shared by all documents: the brief takes 1, the design 2 and the second
// brief 3. The first brief's file must still hold its old text at the end, although the state no
// longer points at it.
TEST(Save, WritesAnImmutableRevisionAndPointsTheStateAtIt) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  auto first = store->Save("brief", "app", J(R"({"summary":"A <b> & c","open_questions":[]})"));
  ASSERT_TRUE(first) << ErrorOf(first);
  ASSERT_EQ(first->Artifacts.size(), 1u);
  const Artifact a = first->Artifacts[0];
  EXPECT_EQ(a.Path, "artifacts/brief-app-1.json");
  EXPECT_EQ(a.Summary, "A <b> & c");
  EXPECT_EQ(a.Revision, 1);
  const std::string text = *platform::fs::ReadFile(dir.At(".halvex/team/artifacts/brief-app-1.json"));
  // The whole text is compared because the hash depends on every byte: sorted keys, two-space
  // indent, escaped <, > and &, and the final newline. The lists that the caller left out have
  // been filled in as empty, which is what flexible mode does to a brief.
  EXPECT_EQ(text, R"({
  "exclusions": [],
  "open_questions": [],
  "scope": [],
  "summary": "A \u003cb\u003e \u0026 c",
  "users": [],
  "workflows": []
}
)");
  EXPECT_EQ(a.Hash, platform::crypto::Sha256Hex(text));
  struct stat st {};
  ASSERT_EQ(::stat(dir.At(".halvex/team/artifacts/brief-app-1.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  MustSave(*store, "design", "app", R"({"summary":"D","prototype_html":"x"})");
  auto again = store->Save("brief", "app", J(R"({"summary":"B"})"));
  ASSERT_TRUE(again);
  ASSERT_EQ(again->Artifacts.size(), 2u);
  // The replaced brief sits at index 1, after the design, because a saved record goes to the end
  // of the list.
  EXPECT_EQ(again->Artifacts[1].Path, "artifacts/brief-app-3.json");
  EXPECT_EQ(again->Artifacts[1].Revision, 3);
  EXPECT_EQ(again->Revision, 3);
  EXPECT_EQ(*platform::fs::ReadFile(dir.At(".halvex/team/artifacts/brief-app-1.json")), text);
}

TEST(Save, SizeLimitCountsCompactEscapedJSON) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  // {"summary":"s","x":"…"} is 22 bytes around the padding.
  Value content = J(R"({"summary":"s"})");
  // This makes exactly 200000 bytes, which is still accepted because the check refuses only what
  // is larger. One more letter gives 200001 and the refusal.
  content["x"] = std::string(200000 - 22, 'a');
  EXPECT_TRUE(store->Save("brief", "app", content));
  content["x"] = std::string(200000 - 22 + 1, 'a');
  EXPECT_EQ(ErrorOf(store->Save("brief", "app", content)), "artifact exceeds 200 KB; split contracts");
  // Each < is written as six characters.
  content["x"] = std::string(33330, '<');  // 22 + 6 * 33330 = 200002
  EXPECT_EQ(ErrorOf(store->Save("brief", "app", content)), "artifact exceeds 200 KB; split contracts");
}

// The planted state holds 64 tasks and 64 integrations, which is exactly 128 contracts, and 128
// research records that must not count. An empty error text stands for a save that went through.
TEST(Save, CountLimits) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  // Records are enough here: the limits look at the state, not the files.
  Change(*store, [](State& s) {
    for (int i = 0; i < 64; ++i) s.Artifacts.push_back({"task", fmt::format("t{}", i), "", "", "", 1});
    for (int i = 0; i < 64; ++i) s.Artifacts.push_back({"integration", fmt::format("i{}", i), "", "", "", 1});
    // Research notes, however many, are kept apart from the contracts.
    for (int i = 0; i < 64; ++i) s.Artifacts.push_back({"evidence", fmt::format("e{}", i), "", "", "", 1, true});
    for (int i = 0; i < 64; ++i) {
      s.Artifacts.push_back({"review", fmt::format("research-{}-0", i), "", "", "", 1, true});
    }
  });
  const char* evidence = R"({"summary":"s","source_url":"u","retrieved_at":"t","content":"c","content_hash":"h"})";
  const char* review = R"({"summary":"s","findings":["f"],"blockers":[]})";
  EXPECT_EQ(ErrorOf(store->Save("brief", "app", J(R"({"summary":"s"})"))), "beta supports 128 artifacts per project");
  // The names research-notes and research-12-x only resemble a research review's id, so both are
  // treated as ordinary new contracts and meet the full limit.
  EXPECT_EQ(ErrorOf(store->Save("review", "research-notes", J(review))), "beta supports 128 artifacts per project");
  EXPECT_EQ(ErrorOf(store->Save("review", "research-12-x", J(review))), "beta supports 128 artifacts per project");
  EXPECT_EQ(ErrorOf(store->SaveResearch("evidence", "new", J(evidence))), "");
  EXPECT_EQ(ErrorOf(store->SaveResearch("review", "research-1700000000000000000-2", J(review))), "");
  // Both e5 and t3 exist already. For t3 the contract count is 128 but the record is a
  // replacement, and only 63 other tasks are counted, so neither limit applies.
  EXPECT_EQ(ErrorOf(store->SaveResearch("evidence", "e5", J(evidence))), "");
  EXPECT_EQ(ErrorOf(store->Save("task", "t3", J(R"({"summary":"s","acceptance":["a"]})"))), "");

  // With only the 64 tasks left, the contract limit is far off and the task limit can be seen
  // alone: t64 would be a 65th task, t7 replaces one, and a brief is not a task.
  Change(*store, [](State& s) { std::erase_if(s.Artifacts, [](const Artifact& a) { return a.Kind != "task"; }); });
  EXPECT_EQ(ErrorOf(store->Save("task", "t64", J(R"({"summary":"s","acceptance":["a"]})"))),
            "split release into at most 64 tasks");
  EXPECT_EQ(ErrorOf(store->Save("task", "t7", J(R"({"summary":"s","acceptance":["a"]})"))), "");
  EXPECT_EQ(ErrorOf(store->Save("brief", "app", J(R"({"summary":"s"})"))), "");
}

// Each case plants one passed run, saves one record and reads the run's status back from the
// store. The two reviews differ in how they are saved: the ordinary one makes the run stale, the
// research one leaves it passed even though it lists a blocker.
TEST(Save, ContractsStaleRunsButEvidenceAndReleasesDoNot) {
  struct Case {
    const char* kind;
    const char* content;
    const char* status;
    const char* id = "x";
    bool research = false;
  };
  const Case cases[] = {
      {"task", R"({"summary":"s","acceptance":["a"]})", "stale"},
      {"review", R"({"summary":"s","findings":[],"blockers":[]})", "stale"},
      // A research job's review records what was read, not a decision.
      {"review", R"({"summary":"s","findings":[],"blockers":["Research did not complete"]})", "passed",
       "research-1700000000000000000-0", true},
      {"evidence", R"({"summary":"s","source_url":"u","retrieved_at":"t","content":"c","content_hash":"h"})", "passed",
       "x", true},
      {"release", R"({"summary":"s","setup":"","verification":"","limitations":""})", "passed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TempDir dir;
    auto store = OpenStore(dir.path());
    // The run is planted anew in a fresh folder for each case, so a stale mark from one case
    // cannot carry over into the next.
    Change(*store, [](State& s) { s.Runs["x"] = RunOf("passed", 1); });
    auto saved = c.research ? store->SaveResearch(c.kind, c.id, J(c.content)) : store->Save(c.kind, c.id, J(c.content));
    ASSERT_TRUE(saved) << ErrorOf(saved);
    EXPECT_EQ(store->Load()->Runs["x"].Status, c.status);
  }
}

// Only research makes research records: anyone else naming one is refused
// (it would pass by the gates and leave runs as they are), and the mark,
// not the name, is what a saved record is known by.
TEST(Save, ResearchRecordsAreMarkedByResearchAndRefusedToOthers) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  const char* review = R"({"summary":"s","findings":[],"blockers":[]})";
  EXPECT_EQ(ErrorOf(store->Save("review", "research-1-1", J(review))),
            "review research-1-1 names a research record; only research saves those");
  // Evidence is refused here whatever its id, while a review is refused because of the form of its
  // id.
  EXPECT_EQ(ErrorOf(store->Save("evidence", "page", J(R"({"summary":"s","source_url":"u","retrieved_at":"t",
            "content":"c","content_hash":"h"})"))),
            "evidence page names a research record; only research saves those");
  EXPECT_TRUE(store->Load()->Artifacts.empty());
  MustSave(*store, "review", "research-notes", review);
  ASSERT_TRUE(store->SaveResearch("review", "research-17-0", J(review)));
  std::map<std::string, bool> marked;
  const State saved = *store->Load();
  for (const Artifact& a : saved.Artifacts) marked[a.ID] = a.Research;
  EXPECT_EQ(marked, (std::map<std::string, bool>{{"research-notes", false}, {"research-17-0", true}}));
  // As the file says it: the mark only where research made the record.
  const std::string file = *platform::fs::ReadFile(dir.At(".halvex/team/state.json"));
  auto parsed = J(file);
  // The comparison works both ways: the research record must have the key, and the ordinary review
  // must lack it altogether, not carry it as false.
  for (const auto& a : parsed["artifacts"]) EXPECT_EQ(a.contains("research"), a["id"] == "research-17-0") << a.dump();
}

// Records saved before research marked its own are still known by their
// kind and name, so approvals given then keep their fingerprints.
TEST(Save, RecordsSavedBeforeTheMarkAreKnownByTheirName) {
  TempDir dir;
  // None of these records has the research key, so the mark must be derived on loading. The
  // evidence gets it by kind alone and research-5-0 by its id, although its path says review-r;
  // the review named app stays a contract.
  dir.Write(".halvex/team/state.json", R"({"schema_version":1,"revision":2,"files":{},"approvals":{},"runs":{},
    "references":{},"artifacts":[
      {"kind":"evidence","id":"page","path":"artifacts/evidence-page-1.json","hash":"h1","summary":"","revision":1},
      {"kind":"review","id":"research-5-0","path":"artifacts/review-r-2.json","hash":"h2","summary":"","revision":2},
      {"kind":"review","id":"app","path":"artifacts/review-app-3.json","hash":"h3","summary":"","revision":3}]})");
  auto store = OpenStore(dir.path());
  std::map<std::string, bool> marked;
  const State loaded = *store->Load();
  for (const Artifact& a : loaded.Artifacts) marked[a.ID] = a.Research;
  EXPECT_EQ(marked, (std::map<std::string, bool>{{"page", true}, {"research-5-0", true}, {"app", false}}));
}

// The state file is compared byte for byte around each group of refusals, so even a raised
// revision number would show.
TEST(Save, RefusalsChangeNothing) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  MustSave(*store, "brief", "app", R"({"summary":"s"})");
  const std::string before = *platform::fs::ReadFile(dir.At(".halvex/team/state.json"));
  EXPECT_EQ(ErrorOf(store->Save("design", "app", J(R"({"summary":"s"})"))), "design.prototype_html is required");
  // Empty content is refused in both modes but by different checks: flexible mode misses the
  // summary, while scoped mode, tested below, objects that the content is not an object.
  EXPECT_EQ(ErrorOf(store->Save("brief", "app", Value())), "brief.summary is required");
  EXPECT_EQ(*platform::fs::ReadFile(dir.At(".halvex/team/state.json")), before);
  ASSERT_TRUE(store->SetExecutionMode("scoped"));
  // The mode switch is itself a saved change, so the refusal in scoped mode needs its own starting
  // text to compare with.
  const std::string scoped = *platform::fs::ReadFile(dir.At(".halvex/team/state.json"));
  EXPECT_NE(scoped, before);
  EXPECT_EQ(ErrorOf(store->Save("brief", "app", Value())), "content must be a JSON object");
  EXPECT_EQ(*platform::fs::ReadFile(dir.At(".halvex/team/state.json")), scoped);
  // The refused saves also took the lock, and none of them may leave its file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.At(".halvex/team/.lock")));
}

// The state is still at revision 0, so the next save picks number 1 and meets the leftover file.
// It has to remove that file and write its own, and reading the content back proves that the old
// text was not adopted.
TEST(Save, ARevisionFileLeftByAnUnfinishedSaveDoesNotBlockTheNextSave) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  // A save that wrote its revision file and then never reached state.json.
  dir.Write(".halvex/team/artifacts/brief-app-1.json", "{\"summary\":\"lost\"}\n");
  auto st = store->Save("brief", "app", J(R"({"summary":"kept"})"));
  ASSERT_TRUE(st) << ErrorOf(st);
  EXPECT_EQ(st->Artifacts[0].Path, "artifacts/brief-app-1.json");
  auto content = store->Content(st->Artifacts[0]);
  ASSERT_TRUE(content) << ErrorOf(content);
  EXPECT_EQ((*content)["summary"], "kept");
}

// An unknown gate gives the same answer as a stale fingerprint, so the callers see one message for
// both.
TEST(Approve, RefusesAnythingButTheCurrentFingerprint) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  FlexiblePlan(*store);
  for (const char* gate : {"design", "spec", "release", "other"}) {
    std::string fp = Gate(*store, gate == std::string("other") ? "design" : gate);
    // Swapping the letter for a different one keeps the length and format, so only the comparison
    // of the full value can refuse it.
    fp[10] = fp[10] == 'a' ? 'b' : 'a';
    EXPECT_EQ(ErrorOf(store->Approve(gate, fp)), "approval is stale; review the current revision first") << gate;
  }
  // Here the fingerprint is the current one for design, which shows that the gate name alone is
  // enough for a refusal.
  EXPECT_EQ(ErrorOf(store->Approve("other", Gate(*store, "design"))),
            "approval is stale; review the current revision first");
}

// The three steps follow the order of the checks: first the design is missing, then the brief has
// a question left, and then a new brief with an empty list lets the approval through.
TEST(Approve, DesignNeedsABriefWithoutOpenQuestions) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  MustSave(*store, "brief", "app", R"({"summary":"s","open_questions":["who pays?"]})");
  EXPECT_EQ(ErrorOf(store->Approve("design", Gate(*store, "design"))), "brief and design are required");
  MustSave(*store, "design", "app", R"({"summary":"D","prototype_html":"x"})");
  EXPECT_EQ(ErrorOf(store->Approve("design", Gate(*store, "design"))),
            "resolve brief open questions before design approval");
  MustSave(*store, "brief", "app", R"({"summary":"s","open_questions":[]})");
  auto st = store->Approve("design", Gate(*store, "design"));
  ASSERT_TRUE(st) << ErrorOf(st);
  EXPECT_EQ(st->Stage, "specification");
  EXPECT_EQ(st->Vouched["design"], st->Gates["design"]);
}

// The same plan is approved twice and then a changed one. The first repeat must keep the passed
// run and give the failed one new tries; the changed plan must start with no runs at all.
TEST(Approve, SpecStartsExecutionAfreshOrResetsASamePlan) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  FlexiblePlan(*store);
  MustApprove(*store, "spec");
  team::Run failed = RunOf("failed", 3);
  failed.QARepairRounds = 2;
  failed.Recovery = Recovery{};
  Change(*store, [&](State& s) { s.Runs = {{"setup", failed}, {"qa", RunOf("passed", 1)}}; });
  // With setup failed after three attempts nothing is ready. The repeated approval does not change
  // its status, yet the reset counters are enough to make it ready again.
  EXPECT_TRUE(store->View()->Ready.empty());

  auto again = store->Approve("spec", Gate(*store, "spec"));
  ASSERT_TRUE(again) << ErrorOf(again);
  EXPECT_EQ(again->Runs["setup"].Attempts, 0);
  EXPECT_EQ(again->Runs["setup"].QARepairRounds, 0);
  EXPECT_FALSE(again->Runs["setup"].Recovery);
  EXPECT_EQ(again->Runs["qa"].Attempts, 1);
  EXPECT_EQ(again->Ready, std::vector<std::string>{"setup"});

  // A new text for one task changes the spec's fingerprint, so the next approval no longer matches
  // the one that stood and clears the runs, the passed qa run included.
  MustSave(*store, "task", "setup", R"({"summary":"Setup better","acceptance":["boots"]})");
  auto changed = store->Approve("spec", Gate(*store, "spec"));
  ASSERT_TRUE(changed) << ErrorOf(changed);
  EXPECT_TRUE(changed->Runs.empty());
  EXPECT_TRUE(changed->Files.empty());
}

// Scoped mode records what each path in the tasks' lists held at approval, so the test supplies
// one of each kind: a file, an empty folder and a path that does not exist yet.
TEST(Approve, ScopedSpecRecordsTheFingerprintsOfTaskPaths) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  ASSERT_TRUE(store->SetExecutionMode("scoped"));
  dir.Write("composer.json", "{}");
  dir.Write("src/a.php", "<?php");
  dir.Mkdir("src/lib");
  // The brief spells out its empty lists because the filling in of missing ones happens in
  // flexible mode only.
  MustSave(
      *store, "brief", "app",
      R"({"summary":"s","users":[],"workflows":[],"scope":[],"exclusions":[],"decisions":[],"open_questions":[]})");
  MustSave(
      *store, "design", "app",
      R"({"summary":"s","screens":[],"tokens":{},"components":[],"states":[],"responsive":"","prototype_html":"x"})");
  MustApprove(*store, "design");
  MustSave(*store, "spec", "app",
           R"({"summary":"s","stack":{"framework":"laravel"},"entities":["e"],"authorization":["a"],"operations":["o"],
               "acceptance":[{"id":"r1","expect":"x"}],"edge_cases":[],"deployment":"","open_questions":[]})");
  MustSave(*store, "task", "base",
           R"({"summary":"s","role":"foundation","depends_on":[],"requirements":["r1"],"read":["src/a.php","src/lib"],
               "write":["src/new.php"],"acceptance":["a"],"checks":["php artisan test"]})");
  MustSave(*store, "task", "check",
           R"({"summary":"s","role":"qa","depends_on":["base"],"requirements":["r1"],"read":[],"write":[],
               "acceptance":["a"],"checks":["php artisan test"]})");
  MustSave(*store, "review", "app", R"({"summary":"s","findings":[],"blockers":[]})");
  auto st = store->Approve("spec", Gate(*store, "spec"));
  ASSERT_TRUE(st) << ErrorOf(st);
  // An empty folder is hashed as the 12 letters of the label and one zero byte, 13 bytes in all.
  // The zero is added separately because the given length stops before the literal's own ending.
  std::string emptyFolder("directory-v1", 12);
  emptyFolder.push_back('\0');
  // The path to be written is recorded as "missing" and is no error. composer.json exists in the
  // folder but no task lists it, so it has no entry.
  EXPECT_EQ(st->Files, (std::map<std::string, std::string>{
                           {"src/a.php", platform::crypto::Sha256Hex("<?php")},
                           {"src/lib", platform::crypto::Sha256Hex(emptyFolder)},
                           {"src/new.php", "missing"},
                       }));
  EXPECT_EQ(st->Stage, "foundation");
  // The check task depends on base, so only base can start.
  EXPECT_EQ(st->Ready, std::vector<std::string>{"base"});
}

// The release conditions are met one at a time: the approved spec, the release text, then the
// passed tasks. The counter shows that the execution is applied once, after all of them hold.
TEST(Approve, ReleaseNeedsPassedTasksAndAppliesTheExecution) {
  TempDir dir;
  int applied = 0;
  Store::Options options;
  options.apply_execution = [&](State&) {
    ++applied;
    return platform::Ok();
  };
  auto store = OpenStore(dir.path(), options);
  FlexiblePlan(*store);
  EXPECT_EQ(ErrorOf(store->Approve("release", Gate(*store, "release"))),
            "release requires approved spec and release artifact");
  MustApprove(*store, "spec");
  // The spec is approved now but the release text is still missing, and both gaps share one
  // message.
  EXPECT_EQ(ErrorOf(store->Approve("release", Gate(*store, "release"))),
            "release requires approved spec and release artifact");
  MustSave(*store, "release", "app", R"({"summary":"s","setup":"","verification":"","limitations":""})");
  EXPECT_EQ(ErrorOf(store->Approve("release", Gate(*store, "release"))), "release requires passing tasks");
  // The three refusals came before the call to apply_execution, so nothing has been applied for a
  // release that was not accepted.
  EXPECT_EQ(applied, 0);
  Change(*store, [](State& s) { s.Runs = {{"setup", RunOf("passed", 1)}, {"qa", RunOf("passed", 1)}}; });
  EXPECT_EQ(store->View()->Stage, "awaiting_release_approval");
  auto st = store->Approve("release", Gate(*store, "release"));
  ASSERT_TRUE(st) << ErrorOf(st);
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(st->Stage, "complete");

  // By default the store applies its own execution workspace: one that QA
  // has not verified keeps the release unrecorded.
  auto bare = OpenStore(dir.path());
  // The new release text makes the earlier approval stale, while the tasks stay passed because
  // saving a release does not touch the runs.
  MustSave(*bare, "release", "app", R"({"summary":"t","setup":"","verification":"","limitations":""})");
  Change(*bare, [](State& s) {
    s.Execution.emplace();
    s.Execution->Path = "execution/1/worktree";
    s.Execution->Commit = "c";
  });
  dir.Mkdir(".halvex/team/execution/1/worktree");
  EXPECT_EQ(ErrorOf(bare->Approve("release", Gate(*bare, "release"))),
            "build workspace changed after QA; run independent verification again before accepting");
  // The failed apply came before the approval was stored, so the release still waits for one.
  EXPECT_EQ(bare->View()->Stage, "awaiting_release_approval");
}

TEST(SetExecutionMode, SwitchDropsSpecAndReleaseApprovals) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  // Mode names are matched exactly, capitals included. The refusal comes before the lock, which is
  // why the store's folder does not even exist afterwards.
  EXPECT_EQ(ErrorOf(store->SetExecutionMode("Scoped")), "choose flexible or scoped execution");
  EXPECT_FALSE(std::filesystem::exists(dir.At(".halvex")));
  FlexiblePlan(*store);
  MustApprove(*store, "spec");
  Change(*store, [&](State& s) {
    s.Runs["setup"] = RunOf("passed", 1);
    // The signature is genuine but "r" is no real fingerprint; that is enough here, because the
    // switch removes the release approval by its name without reading it.
    s.Approvals["release"] = *store->SignApproval("release", "r");
  });
  const int64_t revision = store->Load()->Revision;
  // Choosing the mode already in use must save nothing: the revision stays and the approved plan
  // keeps running.
  auto same = store->SetExecutionMode("flexible");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Revision, revision);
  EXPECT_EQ(same->Stage, "implementation");

  auto switched = store->SetExecutionMode("scoped");
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->Revision, revision + 1);
  EXPECT_EQ(switched->ExecutionMode, "scoped");
  EXPECT_EQ(switched->Approvals.count("design"), 1u);
  EXPECT_EQ(switched->Approvals.count("spec"), 0u);
  EXPECT_EQ(switched->Approvals.count("release"), 0u);
  // The run is kept as an entry but no longer counts as passed, since it was made under the other
  // mode.
  EXPECT_EQ(switched->Runs["setup"].Status, "stale");
  EXPECT_EQ(switched->Stage, "awaiting_spec_approval");
}

}  // namespace
}  // namespace brevon::team
