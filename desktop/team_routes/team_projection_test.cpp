/*
 * Checks the projection against a team stopped in the middle of its work. MidwayTeam writes that
 * state into a real store in a temporary folder, and two tests build on it: one compares the whole
 * encoded JSON with a golden text whose evidence and fingerprints are filled in at run time, the
 * other lays hand-made live agents over the stored view and checks what changes and what stays.
 * The last test uses the plain plan to follow the gates as a design is approved and then saved
 * again. Each test opens its own store, so no state passes between them.
 */
#include "desktop/team_routes/team_projection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/json/json.h"
#include "team/test_fixture.h"

namespace brevon::team_routes {
namespace {

namespace json = platform::json;
using team::testing::Change;
using team::testing::FlexiblePlan;
using team::testing::MustApprove;
using team::testing::MustSave;
using team::testing::OpenStore;
using team::testing::TempDir;

// An approved plan in the middle of its work: "setup" passed and is claimed,
// "api" went stale, "ui" is running under a live lease, "qa" passed after a
// repair round, and "task-10" waits on "api". Claims and control events are
// stored with fixed times.
void MidwayTeam(team::Store& store) {
  // The revisions in the golden text follow from the order of the calls here: the plan ends at 7,
  // the four tasks take 8 to 11, the approval makes 12 and the two control events 13 and 14.
  // Adding or reordering a save shifts them.
  FlexiblePlan(store);
  MustSave(
      store, "task", "api",
      R"({"summary":"API","acceptance":["served"],"depends_on":["setup"],"write":["src/api"],"role":"implementation"})");
  // Names neither a role nor write scopes; the golden text expects "implementation" and an empty
  // list for it.
  MustSave(store, "task", "ui", R"({"summary":"Screens","acceptance":["shown"],"depends_on":["setup"]})");
  MustSave(store, "task", "task-10", R"({"summary":"Later","acceptance":["done"],"depends_on":["api"]})");
  MustSave(store, "task", "qa",
           R"({"summary":"QA","acceptance":["tested"],"role":"qa","depends_on":["setup","api","ui","task-10"]})");
  // Comes after the last task is saved because task contracts are part of this gate's evidence.
  MustApprove(store, "spec");
  Change(store, [](team::State& s) {
    team::Run setup;
    setup.Status = "passed";
    setup.Output = "Scaffolded the app";
    setup.AgentID = "agent-setup";
    setup.Branch = "team/setup";
    setup.StepsUsed = 7;
    setup.StepLimit = 40;
    setup.DurationMS = 1200;
    setup.Attempts = 1;
    setup.ChangedFiles = {"package.json"};
    // The board shows the first number as input, 100, and the third as output, 20. The others do
    // not appear in the golden text, so a mix-up of the fields would show.
    setup.Usage = team::RunUsage{100, 10, 20, 0, 2};
    setup.Checks = {team::Check{true, "checks/setup-1.log", "npm test", true, "ok"}};
    team::Run api;
    api.Status = "stale";
    // Stale shows as "failed", so the golden text has the fixed sentence in place of this output.
    api.Output = "raw tool output that must not show";
    api.AgentID = "agent-api";
    api.Attempts = 1;
    // No usage is set for this run, which covers the case where input and output stay 0.
    team::Run ui;
    ui.Status = "running";
    ui.AgentID = "agent-ui";
    ui.StepsUsed = 2;
    ui.StepLimit = 40;
    team::Run qa;
    qa.Status = "passed";
    qa.Output = "All flows pass";
    qa.AgentID = "agent-qa";
    qa.QARepairRounds = 1;
    qa.Attempts = 2;
    // The empty log path makes the "log" key disappear from this check in the golden text, while
    // the one for "setup" has it.
    qa.Checks = {team::Check{true, "", "npm run e2e", true, "3 passed"}};
    // "task-10" gets no run, so it appears as a waiting task but has no worker and no roster row.
    s.Runs = {{"setup", setup}, {"api", api}, {"ui", ui}, {"qa", qa}};
    // Claimed, passed and not yet completed: the one task that can be both completed and released.
    // "api" and "qa" have runs but no claim, so their owner is shown as their own id.
    s.TaskClaims["setup"] = {"coordinator", "claimed", "2026-03-04T05:06:07Z"};
    // Claimed as well, but a running task cannot be released.
    s.TaskClaims["ui"] = {"worker-2", "claimed", "2026-03-04T05:06:08Z"};
    // Both numbers are taken before the revision is raised below: from 12 they become 13 and 14,
    // and the team then ends at 14. Raising it first would put the events past the team's own
    // revision.
    s.TaskControlEvents = {{"setup", "coordinator", "claim", s.Revision + 1, "2026-03-04T05:06:07Z"},
                           {"ui", "worker-2", "claim", s.Revision + 2, "2026-03-04T05:06:08Z"}};
    s.Revision += 2;
  });
}

// The plan's artifacts in the order they were saved: each gate's evidence is
// a prefix of them (the design gate sees the brief and the design only).
struct GoldenEvidence {
  std::string_view kind, id, title;
};
// Must list the artifacts in the order MidwayTeam leaves them, since the projection keeps that
// order. The spec and release gates both show all nine, as this team has no integration or release
// artifact.
constexpr GoldenEvidence kGoldenEvidence[] = {
    {"brief", "app", "Shop"},   {"design", "app", "Look"},    {"spec", "app", "Spec"},
    {"task", "setup", "Setup"}, {"review", "app", "Fine"},    {"task", "api", "API"},
    {"task", "ui", "Screens"},  {"task", "task-10", "Later"}, {"task", "qa", "QA"},
};

// The first `n` evidence rows as the golden lays them out inside an approval.
std::string GoldenEvidenceText(std::size_t n) {
  // The opening bracket has no indent because it lands right after the "evidence" key, while the
  // rows and the closing bracket carry the depth of an approval. `n` must be at least 1 and at
  // most the nine rows of the table, as the index is not checked.
  std::string out = "[\n";
  for (std::size_t i = 0; i < n; ++i) {
    const GoldenEvidence& e = kGoldenEvidence[i];
    out += "        {\n";
    out += "          \"kind\": \"" + std::string(e.kind) + "\",\n";
    out += "          \"id\": \"" + std::string(e.id) + "\",\n";
    out += "          \"title\": \"" + std::string(e.title) + "\"\n";
    // The last row takes no comma, as JSON requires.
    out += i + 1 < n ? "        },\n" : "        }\n";
  }
  return out + "      ]";
}

// The text is compared byte for byte, so key order and indentation count. Words in braces are
// placeholders that the test replaces: {evidence:2} with two rows, {design} with that gate's
// current fingerprint. The line break after the opening delimiter is dropped before use.
constexpr std::string_view kGolden = R"GOLDEN(
{
  "version": 1,
  "sessionId": "s1",
  "revision": 14,
  "stage": "implementation",
  "roster": [
    {
      "id": "coordinator",
      "name": "Coordinator",
      "role": "coordinator",
      "model": "",
      "status": "implementation"
    },
    {
      "id": "setup",
      "name": "Setup",
      "role": "implementation",
      "model": "worker",
      "status": "done"
    },
    {
      "id": "api",
      "name": "API",
      "role": "implementation",
      "model": "worker",
      "status": "failed"
    },
    {
      "id": "ui",
      "name": "Screens",
      "role": "implementation",
      "model": "worker",
      "status": "running"
    },
    {
      "id": "qa",
      "name": "QA",
      "role": "qa",
      "model": "worker",
      "status": "done"
    }
  ],
  "tasks": [
    {
      "id": "api",
      "title": "API",
      "ownerId": "api",
      "status": "failed",
      "role": "implementation",
      "dependsOn": [
        "setup"
      ],
      "writeScopes": [
        "src/api"
      ],
      "revision": 14,
      "canClaim": true,
      "canComplete": false,
      "canRelease": false
    },
    {
      "id": "qa",
      "title": "QA",
      "ownerId": "qa",
      "status": "done",
      "role": "qa",
      "dependsOn": [
        "setup",
        "api",
        "ui",
        "task-10"
      ],
      "writeScopes": [],
      "revision": 14,
      "canClaim": false,
      "canComplete": false,
      "canRelease": false
    },
    {
      "id": "setup",
      "title": "Setup",
      "ownerId": "coordinator",
      "status": "done",
      "role": "implementation",
      "dependsOn": [],
      "writeScopes": [],
      "revision": 14,
      "canClaim": false,
      "canComplete": true,
      "canRelease": true
    },
    {
      "id": "task-10",
      "title": "Later",
      "ownerId": "",
      "status": "waiting",
      "role": "implementation",
      "dependsOn": [
        "api"
      ],
      "writeScopes": [],
      "revision": 14,
      "canClaim": false,
      "canComplete": false,
      "canRelease": false
    },
    {
      "id": "ui",
      "title": "Screens",
      "ownerId": "worker-2",
      "status": "running",
      "role": "implementation",
      "dependsOn": [
        "setup"
      ],
      "writeScopes": [],
      "revision": 14,
      "canClaim": false,
      "canComplete": false,
      "canRelease": false
    }
  ],
  "workers": [
    {
      "id": "setup",
      "agentId": "agent-setup",
      "taskId": "setup",
      "status": "done",
      "branch": "team/setup",
      "summary": "Scaffolded the app",
      "steps": 7,
      "limit": 40,
      "durationMs": 1200,
      "input": 100,
      "output": 20,
      "checks": [
        {
          "final": true,
          "log": "checks/setup-1.log",
          "command": "npm test",
          "passed": true,
          "output": "ok"
        }
      ],
      "qaResult": "",
      "canStop": false,
      "filesChanged": [
        "package.json"
      ]
    },
    {
      "id": "api",
      "agentId": "agent-api",
      "taskId": "api",
      "status": "failed",
      "branch": "",
      "summary": "This worker needs review. Inspect its tool output and verification checks.",
      "steps": 0,
      "limit": 0,
      "durationMs": 0,
      "input": 0,
      "output": 0,
      "checks": [],
      "qaResult": "",
      "canStop": false,
      "filesChanged": []
    },
    {
      "id": "ui",
      "agentId": "agent-ui",
      "taskId": "ui",
      "status": "running",
      "branch": "",
      "summary": "",
      "steps": 2,
      "limit": 40,
      "durationMs": 0,
      "input": 0,
      "output": 0,
      "checks": [],
      "qaResult": "",
      "canStop": false,
      "filesChanged": []
    },
    {
      "id": "qa",
      "agentId": "agent-qa",
      "taskId": "qa",
      "status": "done",
      "branch": "",
      "summary": "All flows pass",
      "steps": 0,
      "limit": 0,
      "durationMs": 0,
      "input": 0,
      "output": 0,
      "checks": [
        {
          "final": true,
          "command": "npm run e2e",
          "passed": true,
          "output": "3 passed"
        }
      ],
      "qaResult": "done",
      "canStop": false,
      "filesChanged": []
    }
  ],
  "approvals": [
    {
      "evidence": {evidence:2},
      "gate": "design",
      "status": "approved",
      "expected": "{design}",
      "canApprove": false
    },
    {
      "evidence": {evidence:9},
      "gate": "spec",
      "status": "approved",
      "expected": "{spec}",
      "canApprove": false
    },
    {
      "evidence": {evidence:9},
      "gate": "release",
      "status": "blocked",
      "expected": "{release}",
      "canApprove": false
    }
  ],
  "stages": [
    {
      "stage": "implementation",
      "status": "current"
    }
  ],
  "qa": [
    {
      "agentId": "agent-qa",
      "taskId": "qa",
      "status": "done",
      "summary": "All flows pass",
      "repairAttempts": 1,
      "checks": [
        {
          "final": true,
          "command": "npm run e2e",
          "passed": true,
          "output": "3 passed"
        }
      ]
    }
  ],
  "activity": [
    {
      "type": "team/artifact",
      "taskId": "app",
      "revision": 1,
      "at": "2026-03-04T05:00:01Z",
      "summary": "brief · Shop"
    },
    {
      "type": "team/artifact",
      "taskId": "app",
      "revision": 2,
      "at": "2026-03-04T05:00:02Z",
      "summary": "design · Look"
    },
    {
      "type": "team/artifact",
      "taskId": "app",
      "revision": 4,
      "at": "2026-03-04T05:00:04Z",
      "summary": "spec · Spec"
    },
    {
      "type": "team/artifact",
      "taskId": "setup",
      "revision": 5,
      "at": "2026-03-04T05:00:05Z",
      "summary": "task · Setup"
    },
    {
      "type": "team/artifact",
      "taskId": "app",
      "revision": 7,
      "at": "2026-03-04T05:00:07Z",
      "summary": "review · Fine"
    },
    {
      "type": "team/artifact",
      "taskId": "api",
      "revision": 8,
      "at": "2026-03-04T05:00:08Z",
      "summary": "task · API"
    },
    {
      "type": "team/artifact",
      "taskId": "ui",
      "revision": 9,
      "at": "2026-03-04T05:00:09Z",
      "summary": "task · Screens"
    },
    {
      "type": "team/artifact",
      "taskId": "task-10",
      "revision": 10,
      "at": "2026-03-04T05:00:10Z",
      "summary": "task · Later"
    },
    {
      "type": "team/artifact",
      "taskId": "qa",
      "revision": 11,
      "at": "2026-03-04T05:00:11Z",
      "summary": "task · QA"
    },
    {
      "type": "team/task",
      "taskId": "setup",
      "revision": 13,
      "at": "2026-03-04T05:06:07Z",
      "summary": "claim · coordinator"
    },
    {
      "type": "team/task",
      "taskId": "ui",
      "revision": 14,
      "at": "2026-03-04T05:06:08Z",
      "summary": "claim · worker-2"
    }
  ],
  "blockers": []
}
)GOLDEN";

// Covers the order of rows, the keys that are left out and the escaping-free separator in one
// comparison. The tasks come sorted by id, whereas workers and roster stay in artifact order.
TEST(TeamProjection, GoldenMidwayTeam) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  MidwayTeam(*store);
  // A contract's row is dated by its revision file: here second R of the
  // hour for the revision R.
  auto saved = store->Load();
  ASSERT_TRUE(saved) << saved.error().message();
  // Has to run before the projection, which reads these file times. Revision 7 becomes 05:00:07,
  // so each row's date can be told from the others.
  for (const team::Artifact& a : saved->Artifacts) {
    std::filesystem::last_write_time(
        *store->Path(a.Path),
        std::chrono::file_clock::from_sys(std::chrono::sys_days(std::chrono::year(2026) / 3 / 4) +
                                          std::chrono::hours(5) + std::chrono::seconds(a.Revision)));
  }
  // A turn holds the lease: the running worker stays running.
  dir.Mkdir(".halvex/team/.lock");
  auto p = ProjectTeam(*store, "s1");
  ASSERT_TRUE(p) << p.error().message();
  std::string got = json::EncodeIndent(ToJson(*p));
  // The fingerprints are taken from the store instead of being written into the golden text. The
  // copy is not const because looking up a gate with [] needs a map that can be changed.
  auto st = *store->View();
  std::string want(kGolden.substr(1));
  // The key for nine rows occurs twice, in the spec and release gates, so the inner loop searches
  // until none is left. It ends because the inserted rows do not contain the key.
  for (std::size_t n : {2u, 9u}) {
    std::string key = "{evidence:" + std::to_string(n) + "}";
    for (auto at = want.find(key); at != std::string::npos; at = want.find(key)) {
      want.replace(at, key.size(), GoldenEvidenceText(n));
    }
  }
  for (const char* gate : {"design", "spec", "release"}) {
    std::string key = std::string("{") + gate + "}";
    // Each gate's placeholder occurs once, so a single replacement is enough. The braces keep it
    // from matching the gate's plain name elsewhere in the text.
    if (auto at = want.find(key); at != std::string::npos) want.replace(at, key.size(), st.Gates[gate]);
  }
  // The encoder ends without a line break, while the raw string has one before its closing
  // delimiter.
  EXPECT_EQ(got + "\n", want);
}

// Gives a reference into `p`, which must outlive it. A missing task is recorded as a failure
// without ending the test, and the first worker stands in, so the list must not be empty.
const TeamWorker& WorkerOf(const TeamProjection& p, const std::string& task) {
  for (const auto& w : p.Workers) {
    if (w.TaskID == task) return w;
  }
  ADD_FAILURE() << "no worker " << task;
  return p.Workers.front();
}

// Works as WorkerOf does, for the task rows, with the same demands on the projection.
const TeamTask& TaskOf(const TeamProjection& p, const std::string& id) {
  for (const auto& t : p.Tasks) {
    if (t.ID == id) return t;
  }
  ADD_FAILURE() << "no task " << id;
  return p.Tasks.front();
}

// Follows three cases through the overlay: "ui" with a full live node, "setup" with a sparse one,
// and "api" with none.
TEST(TeamProjection, LiveAgentsOverlayTheStoredView) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  MidwayTeam(*store);
  auto stored = ProjectTeam(*store, "s1");
  ASSERT_TRUE(stored) << stored.error().message();
  // Without a live lease the running worker reads as stopped.
  EXPECT_EQ(WorkerOf(*stored, "ui").Status, "stopped");
  // The starting point for the later check: the claim on "setup" is releasable until a live agent
  // that can be stopped takes that away.
  EXPECT_TRUE(TaskOf(*stored, "setup").CanRelease);

  activity::AgentProjection live;
  // Passing nullopt as the parent makes a root. Fields not named here keep their defaults, which
  // is how "setup" comes to have an empty live summary.
  auto node = [](std::string id, std::optional<std::string> parent, std::string model, std::string status,
                 bool can_stop) {
    activity::AgentNode n;
    n.ID = std::move(id);
    n.ParentID = std::move(parent);
    n.Model = std::move(model);
    n.Status = std::move(status);
    n.CanStop = can_stop;
    return n;
  };
  // Two roots in this order show that the later one supplies the coordinator's model and status;
  // swapping them would leave "done" on the row.
  live.Agents.push_back(node("root-old", std::nullopt, "", "done", false));
  live.Agents.push_back(node("root-now", std::nullopt, "pro", "running", true));
  activity::AgentNode ui = node("agent-ui", "root-now", "worker", "running", true);
  ui.Step = 5;
  ui.Limit = 40;
  ui.DurationMs = 900;
  ui.Usage.Input = 30;
  ui.Usage.Output = 4;
  ui.Summary = "Drawing the list";
  live.Agents.push_back(ui);
  // The stored status is "done", so "waiting" can only have come from the live node.
  live.Agents.push_back(node("agent-setup", "root-now", "worker", "waiting", true));
  activity::ActivityEvent stage;
  stage.Type = "team/stage";
  stage.Seq = 2;
  stage.At = "2026-03-04T06:00:00Z";
  stage.Data = json::Value{{"summary", "Implementation"}};
  // Lacks the "team/" prefix and must be left out of the timeline.
  activity::ActivityEvent step;
  step.Type = "agent/step";
  step.Seq = 3;
  activity::ActivityEvent qa;
  qa.Type = "team/qa";
  qa.Seq = 4;
  // A number where text is expected: the row must still be added, with an empty summary.
  qa.Data = json::Value{{"summary", 5}};
  live.Events = {stage, step, qa};

  // Works on a copy, since the stored projection is needed afterwards to tell how many rows were
  // appended.
  TeamProjection p = *stored;
  OverlayTeamActivity(p, live);
  EXPECT_EQ(p.Roster[0].Model, "pro");
  EXPECT_EQ(p.Roster[0].Status, "running");
  const TeamWorker& w = WorkerOf(p, "ui");
  EXPECT_EQ(w.Status, "running");
  EXPECT_TRUE(w.CanStop);
  EXPECT_EQ(w.Steps, 5);
  EXPECT_EQ(w.Limit, 40);
  EXPECT_EQ(w.DurationMs, 900);
  EXPECT_EQ(w.Input, 30);
  EXPECT_EQ(w.Output, 4);
  EXPECT_EQ(w.Summary, "Drawing the list");
  EXPECT_EQ(TaskOf(p, "ui").Status, "running");
  for (const auto& m : p.Roster) {
    if (m.ID == "ui") {
      EXPECT_EQ(m.Status, "running");
    }
  }
  // A stoppable agent's task cannot be released; an empty live summary keeps
  // the stored one.
  EXPECT_FALSE(TaskOf(p, "setup").CanRelease);
  // The live word reaches the worker unchanged.
  EXPECT_EQ(WorkerOf(p, "setup").Status, "waiting");
  EXPECT_EQ(WorkerOf(p, "setup").Summary, "Scaffolded the app");
  // Workers without a live node and the QA rows keep their stored values.
  EXPECT_EQ(WorkerOf(p, "api").Status, "failed");
  EXPECT_FALSE(WorkerOf(p, "api").CanStop);
  // QA rows are built from the stored run and the overlay does not touch them.
  EXPECT_EQ(p.QA[0].Status, "done");
  // Live team events follow the stored timeline, numbered by sequence.
  ASSERT_EQ(p.Activity.size(), stored->Activity.size() + 2);
  const TeamActivity& first = p.Activity[stored->Activity.size()];
  EXPECT_EQ(first.Type, "team/stage");
  // Sequence 2 sits after stored rows that run up to revision 14, which shows that the timeline is
  // not sorted again.
  EXPECT_EQ(first.Revision, 2);
  EXPECT_EQ(first.At, "2026-03-04T06:00:00Z");
  EXPECT_EQ(first.Summary, "Implementation");
  EXPECT_TRUE(first.TaskID.empty());
  // The last row is the "team/qa" event, whose summary was the number 5.
  EXPECT_EQ(p.Activity.back().Summary, "");
}

// Since the stage is a single word, at most one gate can be waiting for approval; the test moves
// that gate from spec back to design.
TEST(TeamProjection, GatesFollowTheStageAndTheirFingerprints) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  FlexiblePlan(*store);
  // The plan alone has its design approved and its spec awaiting approval, which gives one gate in
  // each of the three statuses.
  auto p = *ProjectTeam(*store, "s1");
  ASSERT_EQ(p.Approvals.size(), 3u);
  EXPECT_EQ(p.Approvals[0].Status, "approved");
  EXPECT_EQ(p.Approvals[1].Status, "ready");
  EXPECT_TRUE(p.Approvals[1].CanApprove);
  EXPECT_EQ(p.Approvals[2].Status, "blocked");
  // The brief and the design only, although the plan also holds a spec, a task and a review.
  EXPECT_EQ(p.Approvals[0].Evidence.size(), 2u);
  // A design saved again withdraws its approval.
  MustSave(*store, "design", "app", R"({"summary":"New look","prototype_html":"<p>new</p>"})");
  // A projection is a snapshot, so the change shows only after building it again.
  p = *ProjectTeam(*store, "s1");
  EXPECT_EQ(p.Approvals[0].Status, "ready");
  EXPECT_EQ(p.Stage, "awaiting_design_approval");
  // A gate that is not approved still carries its current fingerprint.
  EXPECT_FALSE(p.Approvals[0].Expected.empty());
  // The spec gate was ready before; with the stage back at the design it is blocked again, though
  // the spec itself was not changed.
  EXPECT_EQ(p.Approvals[1].Status, "blocked");
}

}  // namespace
}  // namespace brevon::team_routes
