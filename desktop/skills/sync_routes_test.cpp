/*
 * Sends requests to the skill sync routes of a fixture that joins a local skill store to a fake
 * cloud workspace, then checks the reply together with the record, the files and the cloud's copy
 * left behind. The cases for "mine", "cloud" and "both" start from MakeConflict, which needs two
 * syncs to produce a real conflict, and some sync once more to show what the choice leads to. The
 * last case builds its own service, because it needs an account that cannot reach a cloud
 * workspace.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "desktop/skills/sync_test_util.h"

namespace brevon::skills {
namespace {

namespace json = platform::json;
using testing::kMe;
using testing::SkillDoc;
using testing::SyncFixture;

// Expects a JSON body; the parse result is dereferenced without a check.
json::Value Body(const platform::http::RecordingWriter& w) { return *json::Parse(w.body()); }
// Gives an empty string when the reply has no "error" key.
std::string Error(const platform::http::RecordingWriter& w) { return Body(w).value("error", ""); }
std::string Resolution(const std::string& slug, const std::string& choice) {
  return json::Encode(json::Value{{"slug", slug}, {"choice", choice}});
}

// A skill "clash" synced at revision 1, then edited here and moved to
// revision 2 in the cloud, so that a sync leaves it in conflict.
std::string MakeConflict(SyncFixture& f, const std::string& slug = "clash") {
  // The first sync is what sets the base revision to 1; without it the later edits would not be
  // measured against a common version. The notes file exists on the device only, so cases can tell
  // which side's resources a folder holds. Returns the cloud id.
  std::string id = f.Cloud(slug);
  SkillSyncResult r;
  EXPECT_TRUE(f.Sync(r));
  f.WriteSkillFile(slug, "SKILL.md", SkillDoc(slug, "Mine"));
  f.WriteSkillFile(slug, "references/notes.md", "local notes");
  f.Cloud(slug, 2, "Theirs");
  EXPECT_TRUE(f.Sync(r));
  EXPECT_EQ(r.States[slug], "conflict");
  return id;
}

TEST(SkillSyncRoutes, RequestChecks) {
  SyncFixture f;
  // Gives the slug "plain", a record without a conflict, for the last row.
  f.NewLocal("Plain");
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;
  };
  // The rows also fix the order of the checks. A PUT from the wrong account gives 409, not 405, so
  // the account is compared before the method. The resolve rows fail one step later each time:
  // body, choice, record, conflict. The long body is one byte over the limit.
  const Case cases[] = {
      {"GET",
       "/api/local-skills-sync",
       "",
       {{"Origin", "https://evil.example"}},
       403,
       "skill sync must be managed from Brevon AI Reridav"},
      {"POST",
       "/api/local-skills-sync",
       "",
       {{"X-Halvex-Account", "8|acct_b"}},
       409,
       "the active account changed; reload skills"},
      {"PUT", "/api/local-skills-sync", "", {}, 405, "method not allowed"},
      {"HEAD", "/api/local-skills-sync", "", {}, 405, "method not allowed"},
      {"PUT",
       "/api/local-skills-sync",
       "",
       {{"X-Halvex-Account", "8|acct_b"}},
       409,
       "the active account changed; reload skills"},
      {"POST", "/api/local-skills-sync/push", "", {}, 404, "unknown action"},
      {"POST", "/api/local-skills-sync/resolve", "not json", {}, 400, "resolution requests require JSON"},
      {"POST", "/api/local-skills-sync/resolve", "[]", {}, 400, "resolution requests require JSON"},
      {"POST",
       "/api/local-skills-sync/resolve",
       std::string(1048577, ' '),
       {},
       400,
       "resolution requests require JSON"},
      {"POST", "/api/local-skills-sync/resolve", Resolution("plain", "Mine"), {}, 422, "choose mine, cloud, or both"},
      {"POST", "/api/local-skills-sync/resolve", Resolution("none", "mine"), {}, 404, "no such local skill"},
      {"POST",
       "/api/local-skills-sync/resolve",
       Resolution("plain", "both"),
       {},
       409,
       "this skill has no sync conflict to resolve"},
  };
  for (const Case& c : cases) {
    // The body is cut to 40 characters so the oversized one does not flood the failure message.
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body.substr(0, 40));
    auto w = f.Call(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(Error(w), c.error);
  }
  EXPECT_TRUE(f.ws->Skills().empty());  // no check let a sync through
}

TEST(SkillSyncRoutes, SyncRepliesWithTheStoredStatesOfEveryProject) {
  SyncFixture f;
  f.Cloud("from-cloud");
  auto team = SyncFixture::CloudRecord("team-only");
  team.project_id = "p1";
  f.ws->PutSkill(team);
  // This first sync covers project p1 only and stores "team-only"; "from-cloud" is personal and
  // waits for the sync below.
  auto project = f.Call("POST", "/api/local-skills-sync?project_id=p1");
  ASSERT_EQ(project.status(), 200) << project.body();
  // Makes the upload of the new local skill fail, so that the sync's own outcome and the stored
  // state differ.
  f.ws->Fault("POST skills", testkit::Reply::Json({{"error", "busy"}}, 503));
  f.NewLocal("Failing Upload");

  auto w = f.Call("POST", "/api/local-skills-sync");
  ASSERT_EQ(w.status(), 200) << w.body();
  json::Value data = Body(w)["data"];
  // The one pull is "from-cloud", the one conflict is the failed upload, and the cloud count
  // leaves out "team-only", which belongs to the project.
  EXPECT_EQ(data["pulled"], 1);
  EXPECT_EQ(data["conflicts"], 1);
  EXPECT_EQ(data["cloud_count"], 1);
  // Stored states, not this sync's outcomes: the failed upload shows its
  // local changes, and the project's skill is listed too.
  EXPECT_EQ(data["states"],
            json::Value({{"failing-upload", "local_changes"}, {"from-cloud", "synced"}, {"team-only", "synced"}}));
  std::vector<std::string> keys;
  for (auto& [k, v] : data.items()) keys.push_back(k);
  // One key for each field of SkillSyncResult.
  EXPECT_EQ(keys.size(), 8u);

  auto state = f.Call("GET", "/api/local-skills-sync");
  ASSERT_EQ(state.status(), 200);
  EXPECT_EQ(Body(state)["data"].size(), 3u);
  EXPECT_EQ(Body(state)["states"], data["states"]);
}

TEST(SkillSyncRoutes, MineKeepsTheDeviceVersionForTheNextUpload) {
  SyncFixture f;
  std::string id = MakeConflict(f);
  // Taken before the request, since the resolution is expected to raise the local revision by
  // exactly one.
  const auto before = f.Record("clash");
  auto w = f.Call("POST", "/api/local-skills-sync/resolve", Resolution("clash", "mine"));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Body(w)["states"]["clash"], "local_changes");
  auto rec = f.Record("clash");
  EXPECT_FALSE(rec.Conflict.has_value());
  EXPECT_TRUE(rec.Dirty);
  // The cloud's revision at the time of the choice, in place of the 1 both sides started from.
  EXPECT_EQ(rec.BaseRevision, 2);
  EXPECT_EQ(rec.Revision, before.Revision + 1);

  SkillSyncResult r;
  ASSERT_TRUE(f.Sync(r));
  EXPECT_EQ(r.Pushed, 1);
  auto writes = f.ws->SkillWrites();
  ASSERT_FALSE(writes.empty());
  // The record kept its cloud id, so the device's version goes up as an update of the same skill.
  // It names revision 2 as its base; the old base of 1 would be stale.
  EXPECT_EQ(writes.back().method, "PATCH");
  EXPECT_EQ(writes.back().body["revision"], 2);
  EXPECT_NE(f.ws->SkillByID(id)->document.find("Mine"), std::string::npos);
}

TEST(SkillSyncRoutes, CloudTakesTheCloudVersionWhole) {
  SyncFixture f;
  MakeConflict(f);
  auto w = f.Call("POST", "/api/local-skills-sync/resolve", Resolution("clash", "cloud"));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Body(w)["states"]["clash"], "synced");
  auto rec = f.Record("clash");
  EXPECT_FALSE(rec.Conflict.has_value());
  EXPECT_FALSE(rec.Dirty);
  // Base and cloud are both at 2 and the dirty mark is gone, so the next sync has nothing to send
  // for this skill.
  EXPECT_EQ(rec.BaseRevision, 2);
  EXPECT_NE(platform::fs::ReadFile(f.Root() + "/clash/SKILL.md")->find("Theirs"), std::string::npos);
  // The notes existed on the device only. Their absence shows that the pull replaces the resources
  // too, not just the document.
  EXPECT_FALSE(std::filesystem::exists(f.Root() + "/clash/references/notes.md"));
}

TEST(SkillSyncRoutes, BothKeepsTheDeviceVersionAsANewSkill) {
  SyncFixture f;
  // Longer than the 48 characters a copy's folder name keeps, to exercise the cut.
  const std::string long_slug(60, 'a');
  MakeConflict(f);
  MakeConflict(f, long_slug);
  auto w = f.Call("POST", "/api/local-skills-sync/resolve", Resolution("clash", "both"));
  ASSERT_EQ(w.status(), 200) << w.body();
  auto states = Body(w)["states"];
  EXPECT_EQ(states["clash"], "synced");
  EXPECT_EQ(states["clash-local"], "local_changes");
  auto copy = f.Record("clash-local");
  EXPECT_EQ(copy.Name, "clash local");
  EXPECT_TRUE(copy.CloudID.empty());
  // The copy is a new record: it counts from 1 and has no cloud version to be based on, while the
  // original had reached higher numbers.
  EXPECT_EQ(copy.Revision, 1);
  EXPECT_EQ(copy.BaseRevision, 0);
  auto doc = *platform::fs::ReadFile(f.Root() + "/clash-local/SKILL.md");
  // The new name has to be in the document as well as in the record; otherwise the two would
  // disagree.
  EXPECT_NE(doc.find("name: \"clash local\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("Mine"), std::string::npos);
  // The device's resources moved along with its document, although the original folder now holds
  // the cloud's version.
  EXPECT_EQ(*platform::fs::ReadFile(f.Root() + "/clash-local/references/notes.md"), "local notes");
  EXPECT_NE(platform::fs::ReadFile(f.Root() + "/clash/SKILL.md")->find("Theirs"), std::string::npos);

  // The next conflict of the same skill finds "-local" taken.
  f.WriteSkillFile("clash", "SKILL.md", SkillDoc("clash", "Mine again"));
  // The original's base is 2 since the pull, so an edit here and revision 3 there clash again.
  f.Cloud("clash", 3, "Theirs again");
  SkillSyncResult r;
  ASSERT_TRUE(f.Sync(r));
  ASSERT_EQ(f.Call("POST", "/api/local-skills-sync/resolve", Resolution("clash", "both")).status(), 200);
  EXPECT_EQ(f.Record("clash-local-2").Name, "clash local 2");

  ASSERT_EQ(f.Call("POST", "/api/local-skills-sync/resolve", Resolution(long_slug, "both")).status(), 200);
  // 60 letters cut to 48, then the suffix; no number is needed because the name is free.
  EXPECT_TRUE(f.Has(std::string(48, 'a') + "-local"));

  // The copies go up as new cloud skills with the next sync.
  ASSERT_TRUE(f.Sync(r));
  for (const std::string& slug :
       std::vector<std::string>{"clash-local", "clash-local-2", std::string(48, 'a') + "-local"}) {
    // A cloud id of its own shows that the copy was created separately and did not overwrite the
    // skill it came from.
    EXPECT_FALSE(f.Record(slug).CloudID.empty()) << slug;
    EXPECT_EQ(f.States()[slug], "synced") << slug;
  }
}

TEST(SkillSyncRoutes, BothChangesNothingWhenTheCopyCannotBeMade) {
  SyncFixture f;
  MakeConflict(f);
  // Without the document the copy fails at its first read, before a folder or a record is made.
  std::filesystem::remove(f.Root() + "/clash/SKILL.md");
  auto w = f.Call("POST", "/api/local-skills-sync/resolve", Resolution("clash", "both"));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(Error(w), "the personal copy could not be saved; originals were preserved");
  EXPECT_FALSE(f.Has("clash-local"));
  // The conflict is still recorded, so the user can choose again.
  EXPECT_TRUE(f.Record("clash").Conflict.has_value());
  EXPECT_EQ(*platform::fs::ReadFile(f.Root() + "/clash/references/notes.md"), "local notes");
}

TEST(SkillSyncRoutes, ChangesDuringTheResolutionAreRefused) {
  SyncFixture f;
  std::string id = MakeConflict(f);
  // The cloud moved on after the conflict was recorded.
  f.Cloud("clash", 3, "Newer");
  // The conflict was noted at revision 2 and the cloud is at 3, so even taking the cloud's side is
  // refused.
  auto again = f.Call("POST", "/api/local-skills-sync/resolve", Resolution("clash", "cloud"));
  EXPECT_EQ(again.status(), 409);
  EXPECT_EQ(Error(again), "the cloud skill changed again; sync and review its latest revision");
  EXPECT_TRUE(f.Record("clash").Conflict.has_value());

  // Edited on the device while the cloud copy was being read.
  f.Cloud("clash", 2, "Theirs");
  // The cloud is back at the recorded revision, so only the local change can cause the refusal.
  // Holding the reply to the skill's read stops the resolution between its snapshot and its second
  // look at the record.
  f.svc.Hold("/app/v1/workspace/skills/" + id);
  platform::http::RecordingWriter w;
  // Needs its own thread because the call does not return while the cloud's reply is held.
  std::thread resolver([&] { w = f.Call("POST", "/api/local-skills-sync/resolve", Resolution("clash", "mine")); });
  // Once the request is held, the snapshot has been taken and the store lock is free. Editing
  // earlier could put the change into the snapshot itself, and nothing would be refused.
  ASSERT_TRUE(f.svc.WaitHeld(std::chrono::seconds(30)));
  testing::EditRecord(f.Store(), "clash", [](LocalSkill& r) { r.Revision += 1; });
  f.svc.Release();
  // The writer is filled on the other thread, so it may be read only after the join.
  resolver.join();
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(Error(w), "this skill changed locally; reload it before resolving the conflict");
  EXPECT_TRUE(f.Record("clash").Conflict.has_value());
}

TEST(SkillSyncRoutes, AccountWithoutCloudAccessIsAskedToSignIn) {
  testkit::TempDir dir{"brevon-skill-sync-offline"};
  // Signed in, but with no way into a cloud workspace.
  SkillService service([] { return std::string(kMe); }, accounts::SessionAccounts{});
  ASSERT_TRUE(service.Open(dir / "skills"));
  auto handler = testing::SkillRoutes(service);
  {
    auto store = service.Store()->Lock();
    skills::LocalSkill rec;
    rec.ID = "1";
    rec.Slug = "clash";
    rec.AccountID = std::string(kMe);
    rec.CloudID = "cs-1";
    // The record has to carry a conflict, or the resolution would end with 409 before it asks for
    // the cloud account.
    rec.Conflict = skills::Conflict{"a", "b", 2, "clash", skills::NowText()};
    store.Upsert(rec);
  }
  auto call = [&](std::string target, std::string body) {
    platform::http::RecordingWriter w;
    platform::http::Request r;
    r.method = "POST";
    r.raw_path = std::move(target);
    r.host = "app";
    r.body = std::move(body);
    // Names the active account; a different one would be refused with 409 before the sign-in is
    // looked at.
    r.header.Set(routes::kAccountHeader, std::string(kMe));
    handler(w, r);
    return w;
  };
  auto sync = call("/api/local-skills-sync", "");
  EXPECT_EQ(sync.status(), 401);
  EXPECT_EQ(Error(sync), "sign in to Brevon AI to sync your skills");
  // Even "mine" needs the cloud, because the record's new base is the revision read from there.
  auto resolve = call("/api/local-skills-sync/resolve", Resolution("clash", "mine"));
  EXPECT_EQ(resolve.status(), 401);
  EXPECT_EQ(Error(resolve), "sign in to Brevon AI to resolve a cloud conflict");
  // Closes the store while the temporary folder still exists.
  service.CloseSkills();
}

}  // namespace
}  // namespace brevon::skills
