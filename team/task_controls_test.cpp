/*
 * Checks the claim, release and complete actions against a real store in a temporary folder, with
 * a clock that stands still so that timestamps can be compared as text. Each test starts from an
 * approved plan in which task setup is ready and qa waits for it. Actions go through ControlTask,
 * and their effects are read back by loading the state or from the text of state.json. Run records
 * and old events are put in directly, since no worker runs here.
 */
#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "team/view.h"
#include "team/store.h"
#include "team/test_fixture.h"

namespace brevon::team {
namespace {

using testing::ApprovedFlexiblePlan;
using testing::Change;
using testing::ErrorOf;
using testing::OpenStore;
using testing::RunOf;
using testing::TempDir;

// 2026-03-04T05:06:07.25Z
Store::Options FixedClock() {
  // The 250 ms at the end print as .25 in the expected timestamps, because the format drops
  // trailing zeros.
  Store::Options o;
  o.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1772600767250)); };
  return o;
}

// dir_ is declared before store_, so the fixture lets go of its store before the folder is
// removed.
class TaskControls : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenStore(dir_.path(), FixedClock());
    ApprovedFlexiblePlan(*store_);
  }
  int64_t Revision() const { return store_->Load()->Revision; }
  // Loads the revision anew on each call, so it cannot provoke the stale revision refusal; a test
  // of that calls ControlTask itself. An accepted action gives an empty string, also when it
  // changed nothing.
  std::string Control(std::string_view task, std::string_view action, std::string_view owner) {
    return ErrorOf(store_->ControlTask(task, action, owner, Revision()));
  }
  std::string StateFile() const { return *platform::fs::ReadFile(dir_.At(".halvex/team/state.json")); }

  TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(TaskControls, RefusalsComeInOrderAndChangeNothing) {
  const int64_t rev = Revision();
  const std::string before = StateFile();
  const std::string owner121(121, 'o');
  struct Case {
    const char* name;
    std::string task, action, owner;
    int64_t revision;
    const char* error;
  };
  // The first and last rows break two rules at once to pin which is reported: the old revision
  // wins over the blank owner, and the missing claim wins over the missing passed run. The id app
  // exists as a brief, design, spec and review, but not as a task.
  const Case cases[] = {
      {"stale revision before the owner", "setup", "claim", "  ", rev - 1,
       "the team changed; refresh before changing this task"},
      {"blank owner", "setup", "claim", " \t ", rev, "a task owner is required"},
      {"empty owner", "setup", "claim", "", rev, "a task owner is required"},
      {"owner of 121 bytes", "setup", "claim", owner121, rev, "a task owner is required"},
      {"unknown task", "nope", "claim", "coordinator", rev, "no such team task"},
      {"a contract that is not a task", "app", "claim", "coordinator", rev, "no such team task"},
      {"unknown action", "setup", "steal", "coordinator", rev, "unsupported task action"},
      {"claim before dependencies pass", "qa", "claim", "coordinator", rev,
       "this task is blocked by dependencies or approval requirements"},
      {"complete without a claim", "setup", "complete", "coordinator", rev, "claim this task before completing it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(store_->ControlTask(c.task, c.action, c.owner, c.revision)), c.error);
  }
  // Compares the whole file, so a refusal that wrote even an event would show. The rows also build
  // on one rev, which stays current only while none of them changes the state.
  EXPECT_EQ(StateFile(), before);
}

TEST_F(TaskControls, OwnersAreStoredAsGivenUpTo120Bytes) {
  const std::string owner120(120, 'o');
  ASSERT_EQ(Control("setup", "claim", owner120), "");
  EXPECT_EQ(store_->Load()->TaskClaims.at("setup").OwnerID, owner120);
  ASSERT_EQ(Control("setup", "release", owner120), "");
  ASSERT_EQ(Control("setup", "claim", " worker-1 "), "");
  EXPECT_EQ(store_->Load()->TaskClaims.at("setup").OwnerID, " worker-1 ");
  // Ownership is exact: the trimmed name is somebody else.
  EXPECT_EQ(Control("setup", "release", "worker-1"), "this task belongs to another owner");
}

TEST_F(TaskControls, ClaimCompleteAndReleaseLifecycle) {
  const int64_t start = Revision();
  // Releasing what nobody claimed is a success without a change.
  auto released = store_->ControlTask("setup", "release", "coordinator", start);
  ASSERT_TRUE(released) << ErrorOf(released);
  EXPECT_EQ(released->Revision, start);
  EXPECT_EQ(Revision(), start);
  EXPECT_TRUE(store_->Load()->TaskControlEvents.empty());

  auto claimed = store_->ControlTask("setup", "claim", "coordinator", start);
  ASSERT_TRUE(claimed) << ErrorOf(claimed);
  EXPECT_EQ(claimed->Revision, start + 1);
  EXPECT_EQ(claimed->TaskClaims.at("setup").Status, "claimed");
  State s = *store_->Load();
  ASSERT_EQ(s.TaskControlEvents.size(), 1u);
  EXPECT_EQ(s.TaskControlEvents[0].Revision, start + 1);
  EXPECT_EQ(s.TaskControlEvents[0].At, "2026-03-04T05:06:07.25Z");
  EXPECT_EQ(s.TaskClaims.at("setup").UpdatedAt, "2026-03-04T05:06:07.25Z");
  EXPECT_NE(StateFile().find(R"("task_control_events": [)"), std::string::npos);

  EXPECT_EQ(Control("setup", "claim", "coordinator"), "");  // same owner: no change
  EXPECT_EQ(Revision(), start + 1);
  EXPECT_EQ(Control("setup", "claim", "worker-2"), "this task is already claimed");
  EXPECT_EQ(Control("setup", "release", "worker-2"), "this task belongs to another owner");
  EXPECT_EQ(Control("setup", "complete", "worker-2"), "claim this task before completing it");
  EXPECT_EQ(Control("setup", "complete", "coordinator"),
            "completion requires passing worker and verification evidence");
  Change(*store_, [](State& st) { st.Runs["setup"] = RunOf("failed", 1); });
  EXPECT_EQ(Control("setup", "complete", "coordinator"),
            "completion requires passing worker and verification evidence");

  Change(*store_, [](State& st) { st.Runs["setup"] = RunOf("passed", 1); });
  // Read again after the run records were put in, so the comparison covers the completion alone.
  const int64_t beforeComplete = Revision();
  EXPECT_EQ(Control("setup", "complete", "coordinator"), "");
  s = *store_->Load();
  EXPECT_EQ(s.Revision, beforeComplete + 1);
  EXPECT_EQ(s.TaskClaims.at("setup").OwnerID, "coordinator");
  EXPECT_EQ(s.TaskClaims.at("setup").Status, "completed");
  ASSERT_EQ(s.TaskControlEvents.size(), 2u);
  EXPECT_EQ(s.TaskControlEvents[1].Action, "complete");
  EXPECT_EQ(Control("setup", "complete", "coordinator"), "");
  EXPECT_EQ(Revision(), beforeComplete + 1);
  // A completed claim still belongs to its owner.
  EXPECT_EQ(Control("setup", "claim", "worker-2"), "this task is already claimed");
  // The passed task is no longer ready, so its owner cannot claim it afresh.
  EXPECT_EQ(Control("setup", "claim", "coordinator"), "this task is blocked by dependencies or approval requirements");

  EXPECT_EQ(Control("setup", "release", "coordinator"), "");
  s = *store_->Load();
  EXPECT_TRUE(s.TaskClaims.empty());
  EXPECT_EQ(s.TaskControlEvents.back().Action, "release");
  EXPECT_EQ(s.TaskControlEvents.back().Revision, s.Revision);
  // Releasing erases the claim even when completed, and with none left the key is not written at
  // all.
  EXPECT_EQ(StateFile().find("task_claims"), std::string::npos);
}

// The 255 old events and 3 new ones make 258. The first new one fits, the second pushes out old-0
// and the third old-1, so old-2 leads and old-254 sits at index 252, ahead of the 3 new events.
TEST_F(TaskControls, KeepsTheLast256Events) {
  // A long history already stored, then real changes past the limit.
  Change(*store_, [](State& s) {
    for (int i = 0; i < 255; ++i) {
      s.TaskControlEvents.push_back({"setup", "old-" + std::to_string(i), "claim", i + 1, "2026-01-01T00:00:00Z"});
    }
  });
  const int64_t start = Revision();
  for (int i = 0; i < 3; ++i) {
    // Alternates because a second claim by the same owner would change nothing and add no event.
    ASSERT_EQ(Control("setup", i % 2 == 0 ? "claim" : "release", "coordinator"), "") << i;
  }
  State s = *store_->Load();
  EXPECT_EQ(s.Revision, start + 3);
  ASSERT_EQ(s.TaskControlEvents.size(), 256u);
  EXPECT_EQ(s.TaskControlEvents.front().OwnerID, "old-2");
  EXPECT_EQ(s.TaskControlEvents[252].OwnerID, "old-254");
  EXPECT_EQ(s.TaskControlEvents.back().Revision, start + 3);
  EXPECT_EQ(s.TaskControlEvents.back().Action, "claim");
}

TEST_F(TaskControls, ABusyLeaseRefusesAChange) {
  // The folder stands for a lease somebody else holds. The error comes from the locked call
  // itself, and ControlTask passes it on.
  dir_.Mkdir(".halvex/team/.lock");
  EXPECT_EQ(Control("setup", "claim", "coordinator"), kLeaseBusy);
}

}  // namespace
}  // namespace brevon::team
