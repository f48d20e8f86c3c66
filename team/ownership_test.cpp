/*
 * Drives the ownership calls of a store against real files in a temporary project folder and
 * compares both the error texts and the bytes of the record. The tests follow a team through its
 * first binding, the takeover of a signed-out team, the confirmed adoption of saved work, unusable
 * records and a held lease. Refused calls are followed by a look at the record or the state, to
 * show that nothing was written or replaced.
 */
#include "team/ownership.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/fs/fs.h"
#include "team/store.h"
#include "team/test_fixture.h"

namespace brevon::team {
namespace {

using testing::Change;
using testing::ErrorOf;
using testing::FlexiblePlan;
using testing::OpenStore;
using testing::TempDir;

// Compared word for word, so a changed message in the store's code must be changed here too.
constexpr std::string_view kBusyOther = "this team belongs to another account or conversation";
constexpr std::string_view kUnavailable = "this team is not available to the active account and conversation";

// Dereferences the read without a check, so it may be called only once the record exists.
std::string Record(const TempDir& dir) { return *platform::fs::ReadFile(dir.At(".halvex/team/ownership.json")); }

TEST(Ownership, FirstTurnBindsAnUnusedTeamOnce) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  // Refused before any file is touched, which is why the record is still absent below.
  EXPECT_EQ(ErrorOf(store->BindOwner("p1|a1", "")), "a team conversation is required");
  auto absent = store->Owner();
  ASSERT_FALSE(absent);
  EXPECT_TRUE(platform::fs::IsNotExist(absent.error()));
  // Without a record even the signed-out caller is refused; CheckOwner never binds.
  EXPECT_EQ(ErrorOf(store->CheckOwner("", "s1")), kUnavailable);

  ASSERT_TRUE(store->BindOwner("p1|a<1>", "s1"));
  EXPECT_EQ(Record(dir), R"({"account":"p1|a\u003c1\u003e","session_id":"s1"})");
  struct stat st {};
  ASSERT_EQ(::stat(dir.At(".halvex/team/ownership.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Binding changes nothing but the record.
  EXPECT_FALSE(std::filesystem::exists(dir.At(".halvex/team/state.json")));

  EXPECT_TRUE(store->BindOwner("p1|a<1>", "s1"));
  EXPECT_EQ(ErrorOf(store->BindOwner("p1|a<1>", "s2")), kBusyOther);
  // Signing out does not match a record that names an account, even in the same conversation.
  EXPECT_EQ(ErrorOf(store->BindOwner("", "s1")), kBusyOther);

  struct Case {
    const char* account;
    const char* session;
    bool ok;
  };
  // Only the exact pair passes; the other rows change the conversation, the account, or drop the
  // account.
  const Case cases[] = {{"p1|a<1>", "s1", true}, {"p1|a<1>", "s2", false}, {"p2|a1", "s1", false}, {"", "s1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.account) + " " + c.session);
    // ErrorOf yields an empty string for success, so one comparison covers both outcomes.
    EXPECT_EQ(ErrorOf(store->CheckOwner(c.account, c.session)), c.ok ? "" : kUnavailable);
  }
}

TEST(Ownership, SignedOutTeamGoesOnWithTheFirstAccountOfItsConversation) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  ASSERT_TRUE(store->BindOwner("", "s1"));
  EXPECT_EQ(Record(dir), R"({"account":"","session_id":"s1"})");
  EXPECT_TRUE(store->CheckOwner("", "s1"));
  // The check alone does not take a signed-out team over; that needs BindOwner.
  EXPECT_EQ(ErrorOf(store->CheckOwner("p1|a1", "s1")), kUnavailable);
  // Saves work first, so the takeover is shown to succeed on a team that Unused would turn down.
  testing::MustSave(*store, "brief", "app", R"({"summary":"Shop"})");
  const int64_t before = store->Load()->Revision;

  // Another conversation never takes it, signed in or not.
  EXPECT_EQ(ErrorOf(store->BindOwner("p1|a1", "s2")), kBusyOther);
  ASSERT_TRUE(store->BindOwner("p1|a1", "s1"));
  EXPECT_EQ(Record(dir), R"({"account":"p1|a1","session_id":"s1"})");
  auto st = store->Load();
  ASSERT_TRUE(st);
  // The takeover counts as one change of the state, and its event below carries that same
  // revision.
  EXPECT_EQ(st->Revision, before + 1);
  ASSERT_EQ(st->TaskControlEvents.size(), 1u);
  EXPECT_EQ(st->TaskControlEvents[0].Action, "adopt");
  EXPECT_EQ(st->TaskControlEvents[0].OwnerID, "p1|a1");
  EXPECT_EQ(st->TaskControlEvents[0].Revision, before + 1);
  EXPECT_EQ(st->Artifacts.size(), 1u);

  // Adopted once: the next account, and signing out again, are refused.
  EXPECT_TRUE(store->BindOwner("p1|a1", "s1"));
  EXPECT_EQ(ErrorOf(store->BindOwner("p2|a2", "s1")), kBusyOther);
  EXPECT_EQ(ErrorOf(store->BindOwner("", "s1")), kBusyOther);
  // Still one event: the repeated binding and the two refusals added none.
  EXPECT_EQ(store->Load()->TaskControlEvents.size(), 1u);
}

TEST(Ownership, SavedWorkNeedsAnAdoptionAtTheSeenRevision) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  // One reference is enough to make the team count as used; the fixed revision 3 is what the
  // adoption below must name.
  Change(*store, [](State& s) {
    s.References["reference-1"] = "/somewhere";
    s.Revision = 3;
  });
  EXPECT_EQ(ErrorOf(store->BindOwner("p1|a1", "s1")),
            "this existing team has no verified owner; an explicit migration is required before using it in Reridav");
  // The revision is right here, so the empty conversation alone causes the refusal.
  EXPECT_EQ(ErrorOf(store->AdoptOwner("p1|a1", "", 3)), "a team conversation is required");
  EXPECT_EQ(ErrorOf(store->AdoptOwner("p1|a1", "s1", 2)), "the team changed; review it before confirming ownership");
  EXPECT_FALSE(std::filesystem::exists(dir.At(".halvex/team/ownership.json")));

  ASSERT_TRUE(store->AdoptOwner("p1|a1", "s1", 3));
  std::string written = Record(dir);
  // Adopting again by the owner, at any revision, writes nothing.
  EXPECT_TRUE(store->AdoptOwner("p1|a1", "s1", 0));
  EXPECT_EQ(Record(dir), written);
  // The revision is right again, but the existing owner is looked at first and decides.
  EXPECT_EQ(ErrorOf(store->AdoptOwner("p2|a2", "s1", 3)),
            "this team is already bound to another account or conversation");
  // Binding now succeeds despite the saved reference, because a matching owner returns before
  // Unused is asked.
  EXPECT_TRUE(store->BindOwner("p1|a1", "s1"));
  // Adopting an unowned team writes only the record, so the revision stays at 3.
  EXPECT_EQ(store->Load()->Revision, 3);
}

TEST(Ownership, AnUnreadableRecordBlocksTheTeam) {
  // The first does not parse, the next two name no conversation, the fourth has a number for the
  // account, and the last is no object.
  const char* records[] = {"not json", R"({"account":"p1|a1"})", R"({"account":"p1|a1","session_id":""})",
                           R"({"account":7,"session_id":"s1"})", "[]"};
  for (const char* record : records) {
    SCOPED_TRACE(record);
    TempDir dir;
    dir.Write(".halvex/team/ownership.json", record);
    auto store = OpenStore(dir.path());
    EXPECT_EQ(ErrorOf(store->Owner()), "invalid saved team ownership");
    // The record exists, so this is not the missing case that would allow a new one to be written.
    EXPECT_EQ(ErrorOf(store->BindOwner("p1|a1", "s1")), "saved team ownership could not be verified");
    EXPECT_EQ(ErrorOf(store->AdoptOwner("p1|a1", "s1", 0)), "saved team ownership could not be verified");
    EXPECT_EQ(ErrorOf(store->CheckOwner("p1|a1", "s1")), kUnavailable);
    EXPECT_EQ(Record(dir), record);
  }
}

TEST(Ownership, ABusyLeaseRefusesBindingAndAdoption) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  FlexiblePlan(*store);
  // The existing lock directory stands for a lease held by another; both calls must stop there,
  // before their own checks.
  dir.Mkdir(".halvex/team/.lock");
  EXPECT_EQ(ErrorOf(store->BindOwner("p1|a1", "s1")), kLeaseBusy);
  // Load still answers while the lease is held, so the revision passed is the current one.
  EXPECT_EQ(ErrorOf(store->AdoptOwner("p1|a1", "s1", store->Load()->Revision)), kLeaseBusy);
  EXPECT_FALSE(std::filesystem::exists(dir.At(".halvex/team/ownership.json")));
}

}  // namespace
}  // namespace brevon::team
