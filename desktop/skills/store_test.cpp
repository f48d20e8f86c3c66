#include "desktop/skills/store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/json/json.h"
#include "desktop/skills/document.h"
#include "desktop/skills/test_util.h"

namespace brevon::skills {
namespace {

using testing::Put;
using testing::TempDir;

TEST(LocalSkillStore, SecondOpenFailsWhileTheLockIsHeld) {
  TempDir t;
  auto first = LocalSkills::Open(t / "skills", "");
  ASSERT_TRUE(first) << first.error().message();
  auto second = LocalSkills::Open(t / "skills", "");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "local skills are already open in another Brevon AI instance");
  (*first)->Close();
  (*first)->Close();  // a second close does nothing
  EXPECT_TRUE(LocalSkills::Open(t / "skills", ""));
}

TEST(LocalSkillStore, IndexFileEmptyOrInvalid) {
  TempDir t;
  Put(t / "skills", "index.json", "");
  auto empty = LocalSkills::Open(t / "skills", "");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE((*empty)->Skills.empty());
  (*empty)->Close();
  auto saved = platform::fs::ReadFile(t / "skills/index.json");
  EXPECT_EQ(*saved, "{\"skills\":[]}");

  for (const char* bad : {"{not json", "[]", "{\"skills\":{}}", "{\"skills\":[{\"revision\":1.5}]}",
                          "{\"skills\":[{\"updated_at\":\"yesterday\"}]}"}) {
    SCOPED_TRACE(bad);
    Put(t / "skills", "index.json", bad);
    auto opened = LocalSkills::Open(t / "skills", "");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "local skill index could not be read; existing files were preserved");
    EXPECT_EQ(*platform::fs::ReadFile(t / "skills/index.json"), bad);
    // The lock went with the failure.
    auto lock = platform::fs::FileLock::TryLock(t / "skills/skills.lock");
    EXPECT_TRUE(lock);
  }
}

TEST(LocalSkillStore, AdoptsHandCopiedFolders) {
  TempDir t;
  const std::string root = t / "skills";
  Put(root, "deploy-notes/SKILL.md",
      "---\nname: Deploy Notes\ndescription: d\nmetadata:\n  source: hand\n  license: MIT\n---\nbody\n");
  Put(root, "deploy-notes/scripts/a.sh", "echo");
  Put(root, ".hidden/SKILL.md", testing::Doc("h"));
  Put(root, "Upper/SKILL.md", testing::Doc("u"));
  Put(root, "under_score/SKILL.md", testing::Doc("u"));
  Put(root, "no-document/readme.md", "x");
  Put(root, "broken/SKILL.md", "no front matter");
  std::filesystem::create_directory_symlink(root + "/deploy-notes", root + "/linked");
  auto store = LocalSkills::Open(root, "p|acct");
  ASSERT_TRUE(store) << store.error().message();
  auto& s = **store;
  ASSERT_EQ(s.Skills.size(), 1u);
  const LocalSkill& rec = s.Skills[0];
  EXPECT_EQ(rec.Slug, "deploy-notes");
  EXPECT_EQ(rec.Name, "Deploy Notes");
  EXPECT_EQ(rec.Dialect, "extended");
  EXPECT_EQ(rec.AccountID, "p|acct");
  EXPECT_TRUE(rec.Dirty);
  EXPECT_TRUE(rec.Enabled);
  EXPECT_EQ(rec.Revision, 1);
  EXPECT_EQ(rec.DocumentSource, "hand");
  EXPECT_EQ(rec.License, "MIT");
  EXPECT_TRUE(rec.LocalHash.empty());
  EXPECT_EQ(rec.ContentHash, SkillContentHash("Deploy Notes", "d", "body", {"scripts/a.sh"}));

  auto index = platform::json::Parse(*platform::fs::ReadFile(root + "/index.json"));
  ASSERT_TRUE(index);
  const auto& saved = (*index)["skills"][0];
  EXPECT_EQ(saved["synced_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(saved.contains("cloud_id"));
  EXPECT_FALSE(saved.contains("local_hash"));
  EXPECT_EQ(saved["account_id"], "p|acct");
}

TEST(LocalSkillStore, WritesTheIndexSortedAndKeepsMemoryOrder) {
  TempDir t;
  const std::string root = t / "skills";
  Put(root, "index.json",
      "{\"skills\":[{\"id\":\"1\",\"slug\":\"zeta\",\"enabled\":true,\"revision\":3,\"updated_at\":\"2026-01-02T03:04:"
      "05.5Z\","
      "\"synced_at\":\"0001-01-01T00:00:00Z\",\"unknown\":1}],\"preferences\":{\"a\":{\"builtin:x\":{\"paused\":true}}}"
      "}");
  auto store = LocalSkills::Open(root, "");
  ASSERT_TRUE(store) << store.error().message();
  auto& s = **store;
  LocalSkill alpha;
  alpha.ID = "2";
  alpha.Slug = "alpha";
  s.Upsert(alpha);
  EXPECT_EQ(s.Skills[0].Slug, "zeta");
  EXPECT_EQ(s.Skills[1].Slug, "alpha");
  ASSERT_TRUE(s.Save());
  auto text = *platform::fs::ReadFile(root + "/index.json");
  EXPECT_LT(text.find("\"slug\":\"alpha\""), text.find("\"slug\":\"zeta\""));
  EXPECT_NE(text.find("\"updated_at\":\"2026-01-02T03:04:05.5Z\""), std::string::npos);
  EXPECT_NE(text.find("\"preferences\":{\"a\":{\"builtin:x\":{\"paused\":true}}}"), std::string::npos);
  EXPECT_TRUE(s.Preference("a", "builtin:x").Paused);
  EXPECT_FALSE(s.Preference("b", "builtin:x").Paused);
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".skills-")) << "temporary file left";
  }
}

TEST(LocalSkillStore, FlutterSubSkillsInheritTheLegacyPause) {
  TempDir t;
  auto store = LocalSkills::Open(t / "skills", "");
  ASSERT_TRUE(store);
  auto& s = **store;
  s.SetPreference("acct", "builtin:flutter-development", SkillPreference{true, "", {}});
  EXPECT_TRUE(s.Preference("acct", "builtin:flutter-architecture").Paused);
  EXPECT_TRUE(s.Preference("acct", "builtin:flutter-widget-testing").Paused);
  EXPECT_FALSE(s.Preference("other", "builtin:flutter-architecture").Paused);
  EXPECT_FALSE(s.Preference("acct", "builtin:security-review").Paused);
  s.SetPreference("acct", "builtin:flutter-architecture", SkillPreference{});
  EXPECT_FALSE(s.Preference("acct", "builtin:flutter-architecture").Paused);
}

TEST(LocalSkillStore, RefreshMarksOutsideChangesDirty) {
  TempDir t;
  const std::string root = t / "skills";
  Put(root, "s/SKILL.md", testing::Doc("s"));
  auto store = LocalSkills::Open(root, "acct");
  ASSERT_TRUE(store);
  auto& s = **store;
  ASSERT_TRUE(s.RefreshForSync("acct", ""));
  LocalSkill& rec = s.Skills[0];
  rec.Dirty = false;
  const int64_t revision = rec.Revision;
  ASSERT_TRUE(s.RefreshForSync("acct", ""));
  EXPECT_FALSE(rec.Dirty);  // nothing changed
  Put(root, "s/references/new.md", "n");
  ASSERT_TRUE(s.RefreshForSync("acct", ""));
  EXPECT_TRUE(rec.Dirty);
  EXPECT_EQ(rec.Revision, revision + 1);
  Put(root, "s/SKILL.md", "broken");
  EXPECT_EQ(s.RefreshForSync("acct", "").error().message(), "a skill needs YAML frontmatter");
  EXPECT_TRUE(s.RefreshForSync("other", ""));  // another account's records are not read
}

TEST(LocalSkillStore, WriteDocumentAndRemoveCheckTheSlug) {
  TempDir t;
  auto store = LocalSkills::Open(t / "skills", "");
  ASSERT_TRUE(store);
  auto& s = **store;
  EXPECT_EQ(s.WriteDocument("../x", "d").error().message(), "that skill name cannot be used as a folder name");
  EXPECT_EQ(s.Remove("../x").error().message(), "that skill name cannot be used as a folder name");
  Put(t / "skills", "keep/scripts/a.sh", "a");
  EXPECT_EQ(s.WriteDocument("keep", "doc").error().message(), "a skill needs YAML frontmatter");
  ASSERT_TRUE(s.WriteDocument("keep", testing::Doc("keep")));
  EXPECT_EQ(*platform::fs::ReadFile(t / "skills/keep/SKILL.md"), testing::Doc("keep"));
  EXPECT_TRUE(std::filesystem::exists(t / "skills/keep/scripts/a.sh"));
  ASSERT_TRUE(s.Remove("keep"));
  EXPECT_FALSE(std::filesystem::exists(t / "skills/keep"));
  EXPECT_TRUE(s.Remove("keep"));
  std::filesystem::create_directory_symlink(t.str(), t / "skills/linked");
  EXPECT_EQ(s.WriteDocument("linked", testing::Doc("linked")).error().message(), "skill path leaves its store");
}

}  // namespace
}  // namespace brevon::skills
