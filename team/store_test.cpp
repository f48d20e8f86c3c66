/*
 * Exercises the team store through real files in temporary folders: the exact text of state.json,
 * the lease that keeps operations apart, path confinement, and the checks on saved contracts, with
 * a few tests of usage sums and public run texts. The lease tests plant a .lock folder by hand,
 * give it a chosen modification time or holder record, and then see whether Locked refuses or runs
 * its callback. Time comes from a fake clock where age matters and from the real one where a
 * living or dead holder decides. Persist writes into a team folder that must already exist, so
 * tests calling it directly make that folder first.
 */
#include "team/store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <sstream>
#include <chrono>
#include <thread>

#include "platform/fs/fs.h"
#include "team/test_fixture.h"

namespace brevon::team {
namespace {

using namespace std::chrono_literals;
using testing::ErrorOf;
using testing::J;
using testing::OpenStore;
using testing::TempDir;
using SysTime = std::chrono::system_clock::time_point;

// Uses lstat, so a link counts as present even when its target is missing. Any failure, not only
// absence, gives false.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Sets access and modification time alike, split into seconds and the remaining nanoseconds: 1.5 s
// becomes {1, 500000000}. Times before 1970 would give a negative remainder, which utimensat
// refuses. A failed ASSERT leaves only this helper, so the calling test goes on with the failure
// recorded.
void SetModTime(const std::string& p, SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Keeps the nanoseconds of the file system, since the heartbeat test compares for equality. When
// stat fails, the zeroed structure gives the epoch and the test is marked as failed.
SysTime ModTime(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Store::Options Clocked(Store::Clock now, std::chrono::milliseconds heartbeat = 10s) {
  Store::Options o;
  o.now = std::move(now);
  o.heartbeat = heartbeat;
  return o;
}

team::Run RunWith(std::string status, std::string output) {
  team::Run r;
  r.Status = std::move(status);
  r.Output = std::move(output);
  return r;
}

// The moment the fake times are counted from: 2027-01-15T08:00:00Z. The expiry text 08:02:00Z in
// the age test is this plus 120 s, so changing the value means changing that text too.
const SysTime kT0 = SysTime(std::chrono::seconds(1'800'000'000));

// Compared byte for byte, so key order, two-space indentation and the final newline all count. Map
// entries are sorted by key, the characters <, > and & are escaped, and several empty fields are
// left out: "zed" has no id, stop_reason or usage, while its empty output and checks are written.
constexpr char kGolden[] = R"({
  "task_claims": {
    "a-task": {
      "owner_id": "acct|1",
      "status": "completed",
      "updated_at": "2026-01-02T03:04:05Z"
    },
    "b-task": {
      "owner_id": "acct|2",
      "status": "claimed",
      "updated_at": "2026-01-02T03:04:05.123456789Z"
    }
  },
  "task_control_events": [
    {
      "task_id": "a-task",
      "owner_id": "acct|1",
      "action": "complete",
      "revision": 6,
      "at": "2026-01-02T03:04:05Z"
    }
  ],
  "files": {
    "src/a.php": "abc",
    "src/z.php": "missing"
  },
  "execution_mode": "flexible",
  "execution": {
    "path": "execution/1/worktree",
    "branch": "team-1",
    "base_commit": "c0",
    "base_files": {
      "a": "h"
    },
    "commit": "c1"
  },
  "schema_version": 1,
  "revision": 7,
  "artifacts": [
    {
      "kind": "brief",
      "id": "app",
      "path": "artifacts/brief-app-3.json",
      "hash": "00",
      "summary": "A \u003cb\u003e \u0026 c",
      "revision": 3
    }
  ],
  "approvals": {
    "design": "f"
  },
  "runs": {
    "app": {
      "recovery": {
        "plan": {
          "action": "continue",
          "summary": "s",
          "next_steps": []
        },
        "source_hash": "sh",
        "checks": [],
        "usage": {
          "input_tokens": 0,
          "cached_input_tokens": 0,
          "output_tokens": 0,
          "reasoning_tokens": 0,
          "calls": 0
        },
        "archive": ".halvex/team/recovery/app-17-1.json"
      },
      "recent_actions": [
        {
          "tool": "bash",
          "target": "npm test",
          "output": "ok",
          "failed": false
        }
      ],
      "stop_reason": "step_limit",
      "usage": {
        "input_tokens": 1,
        "cached_input_tokens": 2,
        "output_tokens": 3,
        "reasoning_tokens": 4,
        "calls": 5
      },
      "id": "17",
      "status": "failed",
      "attempts": 2,
      "output": "bad \ufffd byte",
      "checks": [
        {
          "final": true,
          "log": ".halvex/team/checks/app-2-1.log",
          "command": "npm test",
          "passed": false,
          "output": "o"
        }
      ]
    },
    "zed": {
      "merged": true,
      "status": "passed",
      "attempts": 1,
      "output": "",
      "checks": []
    }
  },
  "references": {
    "reference-1": "/ref"
  }
}
)";

// Builds the state that kGolden spells out. Claims, files and their like are put in out of order
// ("b-task" before "a-task", "src/z.php" before "src/a.php"), so the sorted text cannot come from
// the order of insertion. The schema version and execution mode are those FreshState gives. A
// field added here needs its place in kGolden as well.
State GoldenState() {
  State s = FreshState();
  s.TaskClaims["b-task"] = {"acct|2", "claimed", "2026-01-02T03:04:05.123456789Z"};
  s.TaskClaims["a-task"] = {"acct|1", "completed", "2026-01-02T03:04:05Z"};
  s.TaskControlEvents.push_back({"a-task", "acct|1", "complete", 6, "2026-01-02T03:04:05Z"});
  s.Files = {{"src/z.php", "missing"}, {"src/a.php", "abc"}};
  s.Execution = ExecutionWorkspace{{}, "execution/1/worktree", "team-1", "c0", {{"a", "h"}}, "c1", "", "", "", ""};
  s.Revision = 7;
  s.Artifacts.push_back({"brief", "app", "artifacts/brief-app-3.json", "00", "A <b> & c", 3});
  s.Approvals["design"] = "f";
  team::Run app;
  app.Recovery = Recovery{{"continue", "s", {}}, "sh", {}, {}, ".halvex/team/recovery/app-17-1.json", {}};
  app.RecentActions.push_back({"bash", "npm test", "ok", false});
  app.StopReason = "step_limit";
  app.Usage = RunUsage{1, 2, 3, 4, 5};
  app.ID = "17";
  app.Status = "failed";
  app.Attempts = 2;
  // The byte 0xff never occurs in UTF-8, so it has to be replaced while encoding for state.json to
  // stay valid JSON.
  app.Output = "bad \xff byte";  // a worker's output cut inside a character
  app.Checks.push_back({true, ".halvex/team/checks/app-2-1.log", "npm test", false, "o"});
  s.Runs["app"] = app;
  team::Run zed;
  zed.Merged = true;
  zed.Status = "passed";
  zed.Attempts = 1;
  s.Runs["zed"] = zed;
  s.References["reference-1"] = "/ref";
  return s;
}

TEST(StateFile, PersistWritesTheGoldenBytesAndLoadsThemBack) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  dir.Mkdir(".halvex/team");
  ASSERT_TRUE(store->Persist(GoldenState()));
  const std::string file = dir.At(".halvex/team/state.json");
  EXPECT_EQ(*platform::fs::ReadFile(file), kGolden);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: only the owner may read or write
  // the state.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto loaded = store->Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The replacement character comes back as itself, which needs no escape.
  std::string again = kGolden;
  again.replace(again.find("\\ufffd"), 6, "\xef\xbf\xbd");
  EXPECT_EQ(EncodeState(*loaded), again);
  EXPECT_EQ(loaded->Runs["app"].Output, "bad \xef\xbf\xbd byte");
  // Nothing but the state file is left in the team folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.At(".halvex/team")), {}), 1);
}

// Loading a project without a state file must create nothing, not even the .halvex folder. The
// optional keys task_claims, task_control_events and execution are absent from the text, while
// empty required maps and lists are written, because LoadChecksTheSchema shows that a file lacking
// artifacts or references is refused.
TEST(StateFile, FreshStateLoadsWithoutAFileAndWritesOnlyTheRequiredKeys) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  auto fresh = store->Load();
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(Exists(dir.At(".halvex")));
  EXPECT_EQ(EncodeState(*fresh), R"({
  "files": {},
  "execution_mode": "flexible",
  "schema_version": 1,
  "revision": 0,
  "artifacts": [],
  "approvals": {},
  "runs": {},
  "references": {}
}
)");
}

// What a later version wrote at the top of the file survives a save by
// this one.
TEST(StateFile, KeysThisVersionDoesNotKnowAreWrittenBack) {
  TempDir dir;
  dir.Write(".halvex/team/state.json", R"({"schema_version":1,"revision":3,"artifacts":[],"approvals":{},"runs":{},
    "references":{},"files":{},"seals":{"spec":{"key":"k1","mac":"ab"}},"audit_trail":[1,"two"]})");
  auto store = OpenStore(dir.path());
  // The callback persists the state itself, since Locked leaves that to it. The unknown keys have
  // to travel inside the State from load to save, as nothing here hands them over separately.
  ASSERT_TRUE(store->Locked([&](State& s) {
    s.Revision += 1;
    return store->Persist(s);
  }));
  auto saved = platform::json::Parse(*platform::fs::ReadFile(dir.At(".halvex/team/state.json")));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["revision"], 4);
  EXPECT_EQ((*saved)["seals"], J(R"({"spec":{"key":"k1","mac":"ab"}})"));
  EXPECT_EQ((*saved)["audit_trail"], J(R"([1,"two"])"));
}

// Persist does not make missing parent folders, and its failure must stay recognisable as the file
// system's not-exist error.
TEST(StateFile, PersistNeedsTheTeamFolder) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  EXPECT_TRUE(platform::fs::IsNotExist(store->Persist(FreshState()).error()));
}

// The person's repository sees the team's contracts and approvals, never its
// private execution records; a .gitignore the person changed stays theirs.
TEST(StateFile, PrivateRecordsStayOutOfThePersonsRepository) {
  TempDir dir;
  testing::GitIn(dir.path(), {"init", "-q"});
  auto store = OpenStore(dir.path());
  testing::MustSave(*store, "brief", "app", R"({"summary":"Shop"})");
  // Plants one file of each private sort: check log, run archive, recovery record, ownership,
  // temporary state and execution copy. The save above has already put the .gitignore in place
  // that must hide them.
  for (const char* rel :
       {".halvex/team/checks/app-1-1-1.log", ".halvex/team/runs/app-1.json", ".halvex/team/recovery/app-1.json",
        ".halvex/team/ownership.json", ".halvex/team/.state-123.tmp", ".halvex/team/execution/1/src/app.php"}) {
    dir.Write(rel, "x");
  }
  // Makes the folder a repository inside the repository, a case in which git may list the folder
  // itself as one entry instead of the files in it. It has to stay hidden in that form too.
  testing::GitIn(dir.At(".halvex/team/execution/1"), {"init", "-q"});
  const std::string status = testing::GitIn(dir.path(), {"status", "--porcelain", "--untracked-files=all"});
  std::vector<std::string> shown;
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) shown.push_back(line);
  // Without this an empty status would pass, because the loop below would have nothing to check.
  ASSERT_FALSE(shown.empty());
  for (const std::string& line : shown) {
    EXPECT_TRUE(line == "?? .halvex/team/.gitignore" || line == "?? .halvex/team/state.json" ||
                line.starts_with("?? .halvex/team/artifacts/"))
        << status;
  }
  EXPECT_NE(status.find(".halvex/team/artifacts/brief-app-1.json"), std::string::npos) << status;

  ASSERT_TRUE(platform::fs::WriteFile(dir.At(".halvex/team/.gitignore"), "# mine\n", 0644));
  testing::MustSave(*store, "brief", "app", R"({"summary":"Shop, again"})");
  EXPECT_EQ(*platform::fs::ReadFile(dir.At(".halvex/team/.gitignore")), "# mine\n");
}

// A required key must be present and not null: a missing "artifacts" and a null "runs" give the
// same refusal. A null inside "runs" is tolerated, and that entry is dropped. Faults of JSON
// syntax or type keep the decoder's own message.
TEST(StateFile, LoadChecksTheSchema) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // empty: loads
  };
  const Case cases[] = {
      {"schema 2", R"({"schema_version":2,"artifacts":[],"approvals":{},"runs":{},"references":{}})",
       "unsupported or invalid team state"},
      {"null runs", R"({"schema_version":1,"artifacts":[],"approvals":{},"runs":null,"references":{}})",
       "unsupported or invalid team state"},
      {"no references", R"({"schema_version":1,"artifacts":[],"approvals":{},"runs":{}})",
       "unsupported or invalid team state"},
      {"no artifacts", R"({"schema_version":1,"approvals":{},"runs":{},"references":{}})",
       "unsupported or invalid team state"},
      {"wrong type", R"({"schema_version":1,"artifacts":[],"approvals":{},"runs":[],"references":{}})",
       "json: cannot unmarshal array into Go struct field State.runs of type map[string]zedavuvoro.Run"},
      {"not json", "{", "unexpected end of JSON input"},
      {"old scoped state", R"({"schema_version":1,"artifacts":[],"approvals":{},"runs":{"a":null},"references":{}})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write(".halvex/team/state.json", c.text);
    auto loaded = OpenStore(dir.path())->Load();
    EXPECT_EQ(ErrorOf(loaded), c.error);
    if (loaded) {
      // A file that names no execution mode loads as "scoped", unlike a project without a file,
      // which starts as "flexible". Changing this default would silently change the mode of
      // existing projects.
      EXPECT_EQ(loaded->ExecutionMode, "scoped");
      EXPECT_TRUE(loaded->Files.empty());
      EXPECT_TRUE(loaded->Runs.empty());
    }
  }
}

// ---- the lease ----

struct FakeClock {
  // Shared, so that the function from Fn and this object see one time, and the function may
  // outlive the object. Atomic, because the heartbeat reads the clock while a test's callback is
  // setting it.
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(0);
  void Set(SysTime t) { ns->store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()); }
  Store::Clock Fn() const {
    return [ns = ns] { return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(*ns))); };
  }
};

TEST(Lease, AgeDecidesBetweenRefusalAndTakeover) {
  struct Case {
    std::chrono::seconds age;
    std::string error;
  };
  // A lease that stopped moving for longer than a few beats was left by a
  // run that ended without releasing it: the refusal says when it expires.
  const char* expiring =
      "an earlier team operation ended without releasing its lease; it expires at 2027-01-15T08:02:00Z, in ";
  // Both limits are tested on each side. The lease expires at an age of 120 s, so at 30 s the
  // message has 120 - 30 = 90 s left and at 119 s it has 1 s. At 29 s the holder may merely be
  // between beats, and the plain busy message is given.
  const Case cases[] = {{29s, "another team operation is active; retry when it finishes"},
                        {30s, std::string(expiring) + "90 s"},
                        {119s, std::string(expiring) + "1 s"},
                        {120s, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age.count());
    TempDir dir;
    FakeClock clock;
    auto store = OpenStore(dir.path(), Clocked(clock.Fn()));
    // The folder holds no holder record, so its age alone decides. The leftover files go beside it
    // rather than into it, as a new entry inside would move the modification time set here.
    dir.Mkdir(".halvex/team/.lock");
    SetModTime(dir.At(".halvex/team/.lock"), kT0);
    // What a writer killed mid-save leaves; the next holder clears it.
    const std::string leftover = dir.At(".halvex/team/.state-0123456789abcdef.tmp");
    ASSERT_TRUE(platform::fs::WriteFile(leftover, "{"));
    // and what an earlier version, which named its temporary file apart, left.
    const std::string older = dir.At(".halvex/team/.state.json.tmp-0123456789abcdef");
    ASSERT_TRUE(platform::fs::WriteFile(older, "{"));
    clock.Set(kT0 + c.age);
    bool ran = false;
    EXPECT_EQ(ErrorOf(store->Locked([&](State&) {
                ran = true;
                return platform::Ok();
              })),
              c.error);
    // The callback runs exactly when the takeover succeeds. A refused operation must leave the
    // lease and the temporary files alone, since they may belong to a writer still at work; the
    // one that takes over clears both.
    EXPECT_EQ(ran, c.error.empty());
    EXPECT_EQ(Exists(leftover), !ran);
    EXPECT_EQ(Exists(older), !ran);
    EXPECT_EQ(Exists(dir.At(".halvex/team/.lock")), !ran);
    EXPECT_FALSE(Exists(dir.At(".halvex/team/.lock.recovery")));
  }
}

// The recovery folder lets one operation at a time take over a stale lease: whoever creates it
// goes on, and anyone else fails on mkdir. The lease is 600 s old here, well past 120 s, so only
// that folder can cause the refusal. The original error stays reachable as the cause.
TEST(Lease, ARecoveryInProgressRefusesTheTakeover) {
  TempDir dir;
  FakeClock clock;
  auto store = OpenStore(dir.path(), Clocked(clock.Fn()));
  dir.Mkdir(".halvex/team/.lock");
  dir.Mkdir(".halvex/team/.lock.recovery");
  SetModTime(dir.At(".halvex/team/.lock"), kT0);
  clock.Set(kT0 + 600s);
  auto st = store->Locked([](State&) { return platform::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "another operation is recovering the lease: mkdir " +
                                      dir.At(".halvex/team/.lock.recovery") + ": file exists");
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_TRUE(platform::fs::IsExist(*st.error().cause()));
  EXPECT_TRUE(Exists(dir.At(".halvex/team/.lock.recovery")));  // not ours to remove
}

TEST(Lease, ALeaseRefreshedDuringRecoveryIsLeftAlone) {
  TempDir dir;
  // The count is held by pointer so that copies of the function share it. The test relies on
  // Locked reading the clock once before it enters the recovery folder: the first age is 300 s,
  // over the limit, and the later ones are 10 s. Another read ahead of the first check would use
  // up the stale answer and change the outcome.
  auto store = OpenStore(dir.path(), Clocked([calls = std::make_shared<int>(0)] {
                           // First look: stale. Second look, inside the recovery folder: its
                           // holder has beaten since.
                           return kT0 + (++*calls == 1 ? 300s : 10s);
                         }));
  dir.Mkdir(".halvex/team/.lock");
  SetModTime(dir.At(".halvex/team/.lock"), kT0);
  EXPECT_EQ(ErrorOf(store->Locked([](State&) { return platform::Ok(); })), "another operation recovered the lease");
  EXPECT_TRUE(Exists(dir.At(".halvex/team/.lock")));
  EXPECT_FALSE(Exists(dir.At(".halvex/team/.lock.recovery")));
}

// Locked gives its callback a state in which running and checking runs are already interrupted,
// but only in memory. As the callback fails without persisting, the file must keep its former
// bytes, and the lease must be released all the same.
TEST(Lease, ReleasedAfterAnErrorAndLeavesStateToTheCallback) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  dir.Mkdir(".halvex/team");
  State s = FreshState();
  for (const char* status : {"running", "checking", "paused"}) s.Runs[status] = RunWith(status, "w");
  ASSERT_TRUE(store->Persist(s));
  const std::string before = *platform::fs::ReadFile(dir.At(".halvex/team/state.json"));

  auto st = store->Locked([&](State& got) -> platform::Status {
    EXPECT_TRUE(Exists(dir.At(".halvex/team/.lock")));
    EXPECT_EQ(got.Runs["running"].Status, "interrupted");
    EXPECT_EQ(got.Runs["checking"].Status, "interrupted");
    EXPECT_EQ(got.Runs["checking"].Output, kInterruptedOutput);
    EXPECT_EQ(got.Runs["paused"].Status, "paused");
    EXPECT_EQ(got.Runs["paused"].Output, "w");
    return platform::Fail("callback failed");
  });
  EXPECT_EQ(ErrorOf(st), "callback failed");
  EXPECT_FALSE(Exists(dir.At(".halvex/team/.lock")));
  EXPECT_EQ(*platform::fs::ReadFile(dir.At(".halvex/team/state.json")), before);
}

// The two stores have separate mutexes, so only the lease folder keeps them apart, even within one
// process. Calling Locked on the first store again would not work as a test of this, because it is
// not re-entrant.
TEST(Lease, AnotherStoreOfTheSameProjectFailsAtOnce) {
  TempDir dir;
  auto first = OpenStore(dir.path());
  auto second = OpenStore(dir.path());
  auto st = first->Locked([&](State&) {
    EXPECT_EQ(ErrorOf(second->Locked([](State&) { return platform::Ok(); })), kLeaseBusy);
    return platform::Ok();
  });
  EXPECT_TRUE(st);
  EXPECT_TRUE(second->Locked([](State&) { return platform::Ok(); }));
}

// Unlike two stores, two threads on one store wait for each other on its mutex, so no call may
// fail as busy. The revision reaches 2 x 20 = 40 only if each call loads what the one before it
// saved; a lost update would leave it lower.
TEST(Lease, OneStoreSerialisesItsOwnOperations) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  std::atomic<int> inside = 0;
  std::atomic<int> overlaps = 0;
  auto work = [&] {
    for (int i = 0; i < 20; ++i) {
      auto st = store->Locked([&](State& s) {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        s.Revision += 1;
        auto p = store->Persist(s);
        inside.fetch_sub(1);
        return p;
      });
      EXPECT_TRUE(st) << ErrorOf(st);
    }
  };
  std::jthread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(store->Load()->Revision, 40);
}

TEST(Lease, HeartbeatKeepsTheLeaseFresh) {
  TempDir dir;
  FakeClock clock;
  clock.Set(kT0);
  auto store = OpenStore(dir.path(), Clocked(clock.Fn(), 5ms));
  auto st = store->Locked([&](State&) {
    const std::string lock = dir.At(".halvex/team/.lock");
    // Moves the fake time only. The lease now looks an hour old until a beat, due every 5 ms of
    // real time, stamps the folder with the new time. The deadline below uses the steady clock, so
    // a missing beat ends in a failed comparison and not in an endless loop.
    clock.Set(kT0 + 1h);
    // Waits for a beat to carry the clock's time onto the folder.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (ModTime(lock) != kT0 + 1h && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(ModTime(lock), kT0 + 1h);
    return platform::Ok();
  });
  EXPECT_TRUE(st);
  EXPECT_FALSE(Exists(dir.At(".halvex/team/.lock")));
}

// A crash in the middle of team work leaves the lease behind; its holder's
// record shows it gone, so the next operation need not wait for it to age,
// and the view stops showing its workers as running.
TEST(Lease, AHolderThatWasKilledIsTakenOverAtOnce) {
  TempDir dir;
  testing::LeaseHolderProcess holder(dir.path(), "api");
  auto store = OpenStore(dir.path());
  // While the holder lives, the view trusts its record and leaves the run as running, although
  // this store does not hold the lease itself.
  EXPECT_EQ(store->View()->Runs["api"].Status, "running");
  EXPECT_EQ(ErrorOf(store->Locked([](State&) { return platform::Ok(); })), kLeaseBusy);

  holder.Kill();
  ASSERT_TRUE(Exists(dir.At(".halvex/team/.lock")));  // left behind, fresh

  // Checked before Locked is called again: the view must find out by itself that the holder is
  // gone, without taking the lease.
  EXPECT_EQ(store->View()->Runs["api"].Status, "interrupted");
  bool ran = false;
  EXPECT_TRUE(store->Locked([&](State& s) {
    ran = true;
    EXPECT_EQ(s.Runs["api"].Status, "interrupted");
    return platform::Ok();
  }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(Exists(dir.At(".halvex/team/.lock")));
}

// Whom a lease's record names decides, not the pid alone: a pid given to
// another process since is gone as a holder; a record that cannot be read
// leaves the lease to its age.
TEST(Lease, TheHolderRecordDecidesOnlyWhenItNamesAProcessOfThisSystem) {
  struct Case {
    std::string name;
    std::string holder;  // empty: no record
    std::string error;
  };
  // The first case names this very process, which is alive, but with a start time that does not
  // match, so the holder counts as gone. The second pid lies above what Linux hands out. With a
  // foreign pid space the same number proves nothing here, and the lease stays.
  const std::string self = std::to_string(::getpid());
  char ns[128] = {};
  // readlink adds no terminating zero; the zeroed buffer, read into with one byte to spare,
  // supplies it.
  ASSERT_GT(::readlink("/proc/self/ns/pid", ns, sizeof ns - 1), 0);
  const std::string space = ns;
  const Case cases[] = {
      {"pid reused", R"({"pid":)" + self + R"(,"started":"1","pid_space":")" + space + R"("})", ""},
      {"no such pid", R"({"pid":2147483646,"started":"5","pid_space":")" + space + R"("})", ""},
      {"other pid space", R"({"pid":2147483646,"started":"5","pid_space":"pid:[1]"})", std::string(kLeaseBusy)},
      {"damaged record", "{", std::string(kLeaseBusy)},
      {"no record", "", std::string(kLeaseBusy)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = OpenStore(dir.path());
    // Newly made, so age can neither allow a takeover nor bring up the expiry message. What
    // differs between the cases is the record alone.
    dir.Mkdir(".halvex/team/.lock");
    if (!c.holder.empty()) {
      ASSERT_TRUE(platform::fs::WriteFile(dir.At(".halvex/team/.lock/holder"), c.holder));
    }
    EXPECT_EQ(ErrorOf(store->Locked([](State&) { return platform::Ok(); })), c.error);
    EXPECT_EQ(Exists(dir.At(".halvex/team/.lock")), !c.error.empty());
  }
}

TEST(Lease, AnotherProcessHoldingTheLeaseMakesThisOneFailAtOnce) {
  TempDir dir;
  int held[2], done[2];
  // The first pipe tells the parent that the child is inside Locked, and the second tells the
  // child to finish. This fixes the order without sleeping.
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child makes its own store after the fork, so it shares no mutex with the parent. It leaves
  // by _exit, which skips destructors and the rest of the test program; otherwise its copy of the
  // TempDir could clean up the folder the parent still uses.
  if (child == 0) {
    auto store = Store::New(dir.path());
    auto st = (*store)->Locked([&](State&) {
      char c = 'h';
      (void)!::write(held[1], &c, 1);
      (void)!::read(done[0], &c, 1);
      return platform::Ok();
    });
    ::_exit(st ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  auto store = OpenStore(dir.path());
  EXPECT_EQ(ErrorOf(store->Locked([](State&) { return platform::Ok(); })), kLeaseBusy);
  ASSERT_EQ(::write(done[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit code 0 means that the child's own Locked call succeeded, so the parent's refused attempt
  // did not disturb the lease.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(store->Locked([](State&) { return platform::Ok(); }));
  for (int fd : {held[0], held[1], done[0], done[1]}) ::close(fd);
}

// ---- paths ----

TEST(SafeTaskPath, AcceptsPlainFilesAndRefusesMetadataAndCredentials) {
  // The near misses matter here: .env.example is allowed in any letter case although other .env.*
  // names are not, x.env only ends in .env, and .github and .gitignore are not the component .git.
  for (const char* ok : {"src/app.php", "a/b/c.txt", ".env.example", "config/.ENV.EXAMPLE", ".github/workflows/x.yml",
                         ".gitignore", "x.env"}) {
    EXPECT_TRUE(SafeTaskPath(ok)) << ok;
  }
  // Refused in turn: empty, absolute or unnormalised paths; components ending in a dot, and spaces
  // at either end, including the no-break space (bytes C2 A0); characters Windows reserves in file
  // names; and metadata or credential names in any letter case, at any depth.
  for (const char* bad : {"",
                          "/etc/passwd",
                          "a//b",
                          "a/",
                          "./a",
                          "a/../b",
                          "..",
                          "a./b",
                          "a/b.",
                          " a/b",
                          "a/b ",
                          "a/b\xc2\xa0",
                          "a\\b",
                          "c:x",
                          "a*",
                          "a?",
                          "a\"b",
                          "a<b",
                          "a>b",
                          "a|b",
                          ".git/config",
                          "src/.GIT/x",
                          ".halvex/team/state.json",
                          ".Halvex",
                          ".env",
                          "sub/.ENV",
                          ".env.local",
                          "x/.env.production"}) {
    EXPECT_FALSE(SafeTaskPath(bad)) << bad;
  }
}

TEST(SafePath, ConfinesLexicallyAndThroughLinks) {
  TempDir dir;
  TempDir outside;
  dir.Mkdir("root/src");
  dir.Write("root/file", "x");
  const std::string root = dir.At("root");
  dir.Symlink(outside.path(), "root/out");
  // The target does not exist, so resolving the whole path cannot settle the matter. The link must
  // still be refused, or creating a file through it would land outside the root.
  dir.Symlink(outside.At("nowhere/deeper"), "root/dangling");

  EXPECT_EQ(*SafePath(root, "src/new.txt"), root + "/src/new.txt");
  EXPECT_EQ(*SafePath(root, ""), root);
  // An absolute path is accepted when it lies below the root, and it comes back normalised. The
  // last component need not exist, as a worker may be about to create it.
  EXPECT_EQ(*SafePath(root, root + "/src/../src/a"), root + "/src/a");
  EXPECT_EQ(ErrorOf(SafePath(root, "../x")), "path escapes workspace");
  EXPECT_EQ(ErrorOf(SafePath(root, "/etc/passwd")), "path escapes workspace");
  EXPECT_EQ(ErrorOf(SafePath(root, "out/missing.txt")), "symlink escapes workspace");
  EXPECT_EQ(ErrorOf(SafePath(root, "out")), "symlink escapes workspace");
  EXPECT_EQ(ErrorOf(SafePath(root, "dangling")), "symlink escapes workspace");
  auto below = SafePath(root, "file/child");
  ASSERT_FALSE(below);
  // A regular file used as a folder is no escape, so the system's own error has to come through
  // instead of a confinement sentence.
  EXPECT_EQ(platform::fs::Errno(below.error()), ENOTDIR);
}

TEST(SafeWorkerPath, KeepsWorkersOutOfProtectedFilesAndTeamState) {
  TempDir dir;
  dir.Mkdir(".halvex/team");
  dir.Symlink(dir.At(".halvex/team"), "teamlink");
  EXPECT_EQ(*SafeWorkerPath(dir.path(), "src/a.php"), dir.At("src/a.php"));
  EXPECT_EQ(ErrorOf(SafeWorkerPath(dir.path(), ".halvex/team/state.json")), "worker path targets protected files");
  EXPECT_EQ(ErrorOf(SafeWorkerPath(dir.path(), ".env")), "worker path targets protected files");
  EXPECT_EQ(ErrorOf(SafeWorkerPath(dir.path(), "../x")), "path escapes workspace");
  auto through = SafeWorkerPath(dir.path(), "teamlink/state.json");
  ASSERT_FALSE(through);
  // Either sentence will do: the path names no protected component itself and reaches the team
  // folder only through the link, so the answer depends on which check sees the resolved path
  // first.
  EXPECT_TRUE(through.error().message() == "worker path targets protected files" ||
              through.error().message() == "worker path targets workflow state")
      << through.error().message();
}

TEST(Content, VerifiesTheRevisionFile) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  const std::string text = "{\n  \"summary\": \"s\"\n}\n";
  dir.Write(".halvex/team/artifacts/brief-app-1.json", text);
  // The digest covers the exact bytes of the file, including spacing and the final newline, so
  // even reformatting the JSON by hand would count as a change.
  Artifact a{"brief", "app", "artifacts/brief-app-1.json", hash(text), "s", 1};
  auto content = store->Content(a);
  ASSERT_TRUE(content);
  EXPECT_EQ((*content)["summary"], "s");

  dir.Write(".halvex/team/artifacts/brief-app-1.json", "{\"summary\": \"edited\"}\n");
  EXPECT_EQ(ErrorOf(store->Content(a)), "artifact app changed outside the workflow; save a new revision");
  // The file on disk still holds the edited text, yet the error must be about the path: the path
  // is judged before anything is read or compared. The second path starts in artifacts but climbs
  // out of it, and the third stays inside but has a protected name.
  for (const char* bad : {"state.json", "artifacts/../state.json", "artifacts/.env"}) {
    a.Path = bad;
    EXPECT_EQ(ErrorOf(store->Content(a)), "invalid artifact path") << bad;
  }
}

// Input is the sum of uncached, cache-read and cache-write tokens, 10 + 5 + 2 = 17, while the
// cached figure takes the 5 read tokens only. Web searches enter none of the sums, and one Add
// counts as one call whatever its size.
TEST(RunUsage, AddsOneCall) {
  RunUsage u;
  u.Add(llm::Usage{.UncachedInputTokens = 10,
                   .CacheReadTokens = 5,
                   .CacheWriteTokens = 2,
                   .OutputTokens = 7,
                   .ReasoningTokens = 3,
                   .WebSearches = 4});
  EXPECT_EQ(u.InputTokens, 17);
  EXPECT_EQ(u.CachedInputTokens, 5);
  EXPECT_EQ(u.OutputTokens, 7);
  EXPECT_EQ(u.ReasoningTokens, 3);
  EXPECT_EQ(u.Calls, 1);
}

// Each run carries the output "report", which may show only for "passed"; the other statuses get a
// fixed sentence. An empty status falls to the same text as "failed", so a run without a known
// status does not expose its output.
TEST(PublicRunOutput, ShowsOnlyAPassedWorkersOwnWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"passed", "report"},
      {"paused", "This worker is paused. Review its saved state before continuing."},
      {"running", "This worker is running."},
      {"checking", "This worker is running."},
      {"stopped", "This worker stopped. Inspect saved tool output and checks before continuing."},
      {"interrupted", "This worker stopped. Inspect saved tool output and checks before continuing."},
      {"failed", "Brevon AI could not complete this worker. Inspect recorded tool output and verification checks."},
      {"", "Brevon AI could not complete this worker. Inspect recorded tool output and verification checks."},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(PublicRunOutput(RunWith(status, "report")), text) << status;
  }
}

}  // namespace
}  // namespace brevon::team
