/*
 * Checks listing and reading of skill folders on real files, with the skills under root and the
 * files that must stay out of reach beside it. Refusals by the readers are mostly matched on the
 * exact message, since more than one check could refuse the same file and the text shows which one
 * answered.
 */
#include "desktop/skills/folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "desktop/skills/test_util.h"

namespace brevon::skills {
namespace {

using testing::Put;
using testing::TempDir;

TEST(SkillFolder, ListsResourceFoldersOnly) {
  TempDir t;
  const std::string root = t / "skills";
  Put(root, "deploy/SKILL.md", testing::Doc("deploy"));
  Put(root, "deploy/notes.txt", "not a resource");
  Put(root, "deploy/scripts/run.sh", "echo");
  Put(root, "deploy/scripts/.hidden", "h");
  Put(root, "deploy/references/deep/a/b.md", "b");
  Put(root, "deploy/agents/r.yaml", "x: 1");
  Put(t.str(), "outside.md", "o");
  // A link where a folder belongs is listed under its bare name, assets, and outside.md does not
  // appear.
  std::filesystem::create_symlink(t / "outside.md", root + "/deploy/assets");
  EXPECT_EQ(BundlePaths(root, "deploy"), (std::vector<std::string>{"agents/r.yaml", "assets", "references/deep/a/b.md",
                                                                   "scripts/.hidden", "scripts/run.sh"}));
  Put(root, "bare/SKILL.md", testing::Doc("bare"));
  EXPECT_TRUE(BundlePaths(root, "bare").empty());
  auto files = ReadBundle(root, "bare");
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
}

TEST(SkillFolder, ReadBundleHoldsTheLimits) {
  TempDir t;
  const std::string root = t / "skills";
  Put(root, "s/SKILL.md", testing::Doc("s"));
  // Eight files of 256 KiB: exactly 2 MiB in all, each exactly at its bound.
  for (int i = 0; i < 8; ++i) Put(root, "s/assets/f" + std::to_string(i), std::string(kMaxResourceBytes, 'x'));
  auto ok = ReadBundle(root, "s");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 8u);
  // Eight times 262144 is 2097152, so this single byte is the first over the total. The name g
  // sorts after f0 to f7, so it is also read last.
  Put(root, "s/assets/g", "y");
  auto over = ReadBundle(root, "s");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "skill bundle exceeds its size limit");

  Put(root, "n/SKILL.md", testing::Doc("n"));
  // One byte each keeps the sizes far below both byte limits, so only the count can refuse. The
  // names run from r1000 to r1127, and r9999 becomes the 129th.
  for (int i = 0; i < 128; ++i) Put(root, "n/references/r" + std::to_string(1000 + i), "r");
  ASSERT_TRUE(ReadBundle(root, "n"));
  Put(root, "n/references/r9999", "r");
  auto many = ReadBundle(root, "n");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "skill bundle exceeds its size limit");

  // 262145 bytes is one over the limit for a single resource yet well under the bundle's, so the
  // per-file test must fire. No SKILL.md is needed, because ReadBundle looks only at the resource
  // folders.
  Put(root, "big/scripts/big", std::string(kMaxResourceBytes + 1, 'x'));
  EXPECT_EQ(ReadBundle(root, "big").error().message(), "skill bundle exceeds its size limit");
}

TEST(SkillFolder, ReadBundleRefusesLinksAndBinaryFiles) {
  TempDir t;
  const std::string root = t / "skills";
  Put(t.str(), "secret", "outside");
  Put(root, "l/SKILL.md", testing::Doc("l"));
  ASSERT_TRUE(platform::fs::MkdirAll(root + "/l/references"));
  std::filesystem::create_symlink(t / "secret", root + "/l/references/leak.md");
  // The path check answers before the file is opened, hence its message and not an error from
  // open.
  EXPECT_EQ(ReadBundle(root, "l").error().message(), "invalid bundled skill path");

  // The explicit length keeps the NUL and the b; a plain literal would end after the a.
  Put(root, "b/scripts/nul", std::string("a\0b", 3));
  EXPECT_EQ(ReadBundle(root, "b").error().message(),
            "skill resources must be UTF-8 text without NUL bytes; original files were preserved");
  // E9 opens a three-byte UTF-8 sequence, and nothing follows it.
  Put(root, "u/scripts/latin1", "caf\xE9");
  EXPECT_EQ(ReadBundle(root, "u").error().message(),
            "skill resources must be UTF-8 text without NUL bytes; original files were preserved");
  // A name that can be saved can be read; one that cannot be saved is refused.
  Put(root, "a/agents/x.json", "{}");
  EXPECT_EQ(ReadBundle(root, "a").error().message(), "invalid bundled skill path");
}

// A hard link passes every path check: both names are plain files inside
// the folder, but one may be a file from anywhere on the disk.
TEST(SkillFolder, HardLinkedFilesAreRefused) {
  TempDir t;
  const std::string root = t / "skills";
  Put(t.str(), "secret", "outside");
  Put(root, "h/SKILL.md", testing::Doc("h"));
  ASSERT_TRUE(platform::fs::MkdirAll(root + "/h/references"));
  std::filesystem::create_hard_link(t / "secret", root + "/h/references/leak.md");
  EXPECT_EQ(ReadBundle(root, "h").error().message(), "skill files cannot be hard links");

  Put(t.str(), "elsewhere.md", testing::Doc("x"));
  ASSERT_TRUE(platform::fs::MkdirAll(root + "/d"));
  // The file now has two names, so the document reader refuses it on its link count just as the
  // bundle reader did.
  std::filesystem::create_hard_link(t / "elsewhere.md", root + "/d/SKILL.md");
  EXPECT_EQ(ReadDocument(root, "d").error().message(), "skill files cannot be hard links");

  ::mkfifo((root + "/h/references/pipe").c_str(), 0600);
  // leak.md sorts before pipe and would fail first, so it has to go for the pipe to be reached.
  // The open must also return with no writer present, or this test would hang.
  std::filesystem::remove(root + "/h/references/leak.md");
  EXPECT_TRUE(platform::fs::IsNotRegular(ReadBundle(root, "h").error()));
}

TEST(SkillFolder, ReadDocumentStaysInItsStore) {
  TempDir t;
  const std::string root = t / "skills";
  Put(root, "ok/SKILL.md", testing::Doc("ok"));
  EXPECT_EQ(*ReadDocument(root, "ok"), testing::Doc("ok"));
  EXPECT_EQ(ReadDocument(root, "../ok").error().message(), "invalid skill");
  EXPECT_EQ(ReadDocument(root, "Bad").error().message(), "invalid skill");
  Put(t.str(), "elsewhere.md", testing::Doc("x"));
  ASSERT_TRUE(platform::fs::MkdirAll(root + "/linked"));
  std::filesystem::create_symlink(t / "elsewhere.md", root + "/linked/SKILL.md");
  EXPECT_EQ(ReadDocument(root, "linked").error().message(), "skill path leaves its store");
}

TEST(SkillFolder, FilePathsAreCheckedBeforeTheyAreJoined) {
  TempDir t;
  const std::string root = t / "skills";
  ASSERT_TRUE(platform::fs::MkdirAll(root));
  // Neither the skill folder nor the file exists here: a returned path is no proof of a file.
  EXPECT_EQ(SkillFilePath(root, "s", "references/a.md"), root + "/s/references/a.md");
  // Some of these would not climb anywhere: references/a..b is refused all the same, as is a bare
  // folder name.
  for (const char* bad : {"../x", "references/../../x", "references/a..b", "/references/a", "references\\..\\..\\x",
                          "other/a", "references/a:b", "references/a/b/c/d", "references"}) {
    EXPECT_FALSE(SkillFilePath(root, "s", bad)) << bad;
  }
  EXPECT_FALSE(SkillFilePath(root, "S", "references/a.md"));
  // Before the store exists there is nothing to resolve.
  EXPECT_EQ(SkillFilePath(t / "none", "s", "scripts/a"), t / "none/s/scripts/a");
  EXPECT_TRUE(WithinSkillRoot(root, root));
  EXPECT_FALSE(WithinSkillRoot(root, root + "/missing"));
}

}  // namespace
}  // namespace brevon::skills
