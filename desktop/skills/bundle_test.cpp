/*
 * Runs folder replacement against real temporary directories and compares whole-tree snapshots
 * taken before and after. The tests start from BundleFixture, call the plain entry point or the
 * one that takes injected file operations, and then check the error text, the resulting tree and
 * the hidden folders left beside it. The injected cases wrap the default operations and count
 * calls, so a chosen write or rename fails while the others really happen. Such tests depend on
 * the order in which the replacement issues its operations.
 */
#include "desktop/skills/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "desktop/skills/folder.h"
#include "desktop/skills/test_util.h"

namespace brevon::skills {
namespace {

using testing::Put;
using testing::Snapshot;
using testing::TempDir;

// The shared start of the stage and backup prefixes matches both kinds of folder, so an empty
// result means that neither was left behind. Only the top level of `root` is listed, and in no
// fixed order.
std::vector<std::string> Hidden(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".brevon-skill-")) out.push_back(name);
  }
  return out;
}

// `t` must stay declared before `root`, whose initializer uses it. The old skill has a script and
// a nested reference folder that the new bundles lack, so a merge instead of a replacement would
// show up in a snapshot.
struct BundleFixture {
  TempDir t;
  std::string root = t / "skills";
  BundleFixture() {
    Put(root, "deploy/SKILL.md", testing::Doc("deploy", "old body"));
    Put(root, "deploy/scripts/old.sh", "echo old");
    Put(root, "deploy/references/keep/a.md", "a");
  }
};

// Yields `n` distinct paths, references/r0.md up to r(n-1).md, so that only the number of files
// can trip a limit, not a duplicate.
std::vector<SkillFile> Files(int n) {
  std::vector<SkillFile> out;
  for (int i = 0; i < n; ++i) out.push_back({"references/r" + std::to_string(i) + ".md", "r"});
  return out;
}

TEST(BundleReplacement, ReplacesTheWholeFolderAndCommits) {
  BundleFixture f;
  auto rep = ReplaceBundleAtomic(f.root, "deploy", testing::Doc("deploy", "new"), {{"scripts/new.sh", "echo new"}});
  ASSERT_TRUE(rep) << rep.error().message();
  // Whole-map equality also proves absence: scripts/old.sh and the references folder must be gone.
  // A snapshot lists a folder with a trailing slash and an empty value.
  EXPECT_EQ(Snapshot(f.root + "/deploy"),
            (std::map<std::string, std::string>{
                {"SKILL.md", testing::Doc("deploy", "new")}, {"scripts/", ""}, {"scripts/new.sh", "echo new"}}));
  EXPECT_EQ(Hidden(f.root).size(), 1u);  // the backup, until the outcome
  ASSERT_TRUE(rep->Commit());
  EXPECT_TRUE(Hidden(f.root).empty());
  EXPECT_TRUE(rep->Commit());
  EXPECT_TRUE(rep->Rollback());  // finalized: does nothing
  EXPECT_TRUE(std::filesystem::exists(f.root + "/deploy/scripts/new.sh"));
}

TEST(BundleReplacement, RollbackRestoresThePreviousFolder) {
  BundleFixture f;
  const auto before = Snapshot(f.root + "/deploy");
  auto rep = ReplaceBundleAtomic(f.root, "deploy", testing::Doc("deploy", "new"), {});
  ASSERT_TRUE(rep);
  ASSERT_TRUE(rep->Rollback());
  EXPECT_EQ(Snapshot(f.root + "/deploy"), before);
  EXPECT_TRUE(Hidden(f.root).empty());

  // No folder named brand-new existed before, so there is nothing to put back and rollback has to
  // remove the new one altogether.
  auto fresh = ReplaceBundleAtomic(f.root, "brand-new", testing::Doc("brand-new"), {});
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(std::filesystem::exists(f.root + "/brand-new/SKILL.md"));
  ASSERT_TRUE(fresh->Rollback());
  EXPECT_FALSE(std::filesystem::exists(f.root + "/brand-new"));
  EXPECT_TRUE(Hidden(f.root).empty());
}

// Pairs the largest accepted input with the smallest refused one for the file count, the name
// length and the total size, and checks that each refusal leaves the tree as it was.
TEST(BundleReplacement, ValidationFailsBeforeAnyDiskChange) {
  BundleFixture f;
  const std::string doc = testing::Doc("deploy");
  // This accepted replacement changes its tree, so it gets a fixture of its own; `g` stays
  // untouched for the refusals below.
  ASSERT_TRUE(ReplaceBundleAtomicUsing(f.root, "deploy", doc, Files(128), DefaultBundleOperations()));
  BundleFixture g;
  const auto g_before = Snapshot(g.root);
  auto overfull = ReplaceBundleAtomic(g.root, "deploy", doc, Files(129));
  ASSERT_FALSE(overfull);
  EXPECT_EQ(overfull.error().message(), "a skill can contain at most 128 bundled resources");
  EXPECT_EQ(Snapshot(g.root), g_before);

  // 120 letters of two bytes each, 240 bytes in all. The limit is therefore shown to count
  // letters: this name is accepted at the end of the test, while one more such letter is refused.
  const std::string name120 = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "\xC3\xA9";
    return s;
  }();
  struct Case {
    const char* label;
    std::string slug;
    std::string doc;
    std::vector<SkillFile> files;
    std::string error;
  };
  const std::string invalid_doc = "Brevon AI could not validate this skill document";
  const std::string bad_path = "Brevon AI returned an invalid bundled resource path";
  // Each case breaks one rule and names the exact message expected. The binary case gives its
  // length explicitly, because a plain "\0" literal would convert to an empty string. Both orders
  // of the file and folder conflict are listed, so a check that only looks back for a parent, or
  // only for a child, would fail one of them.
  const Case cases[] = {
      {"slug", "Bad_Slug", doc, {}, invalid_doc},
      {"unreadable document", "deploy", "no front matter", {}, invalid_doc},
      {"NUL in document", "deploy", doc + std::string(1, '\0'), {}, invalid_doc},
      {"121-letter name", "deploy", "---\nname: " + name120 + "\xC3\xA9\ndescription: d\n---\n", {}, invalid_doc},
      {"oversized body", "deploy", testing::Doc("deploy", std::string(kMaxResourceBytes + 1, 'b')), {}, invalid_doc},
      {"one component", "deploy", doc, {{"README.md", "x"}}, bad_path},
      {"five components", "deploy", doc, {{"scripts/a/b/c/d", "x"}}, bad_path},
      {"leading slash", "deploy", doc, {{"/scripts/a", "x"}}, bad_path},
      {"dots in a name", "deploy", doc, {{"scripts/a..b", "x"}}, bad_path},
      {"colon", "deploy", doc, {{"scripts/a:b", "x"}}, bad_path},
      {"backslash", "deploy", doc, {{"scripts\\a", "x"}}, bad_path},
      {"agent as JSON", "deploy", doc, {{"agents/reviewer.json", "{}"}}, bad_path},
      {"binary content",
       "deploy",
       doc,
       {{"scripts/a", std::string("\0", 1)}},
       "bundled skill resources must be UTF-8 text of 256 KB or less"},
      {"2 MiB and one byte",
       "deploy",
       doc,
       {{"assets/a", std::string(kMaxResourceBytes, 'a')},
        {"assets/b", std::string(kMaxResourceBytes, 'a')},
        {"assets/c", std::string(kMaxResourceBytes, 'a')},
        {"assets/d", std::string(kMaxResourceBytes, 'a')},
        {"assets/e", std::string(kMaxResourceBytes, 'a')},
        {"assets/f", std::string(kMaxResourceBytes, 'a')},
        {"assets/g", std::string(kMaxResourceBytes, 'a')},
        {"assets/h", std::string(kMaxResourceBytes, 'a')},
        {"assets/i", "x"}},
       "a skill can bundle up to 2 MB of resources"},
      {"same path in another case",
       "deploy",
       doc,
       {{"scripts/Run.sh", "a"}, {"scripts/run.sh", "b"}},
       "a bundled resource path is listed more than once"},
      {"file then folder",
       "deploy",
       doc,
       {{"references/notes", "a"}, {"references/notes/a.md", "b"}},
       "bundled file and folder paths conflict"},
      {"folder then file",
       "deploy",
       doc,
       {{"references/notes/a.md", "b"}, {"references/notes", "a"}},
       "bundled file and folder paths conflict"},
  };
  // All cases share `g` and one snapshot, which works only because a refused bundle writes
  // nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto rep = ReplaceBundleAtomic(g.root, c.slug, c.doc, c.files);
    ASSERT_FALSE(rep);
    EXPECT_EQ(rep.error().message(), c.error);
    EXPECT_EQ(Snapshot(g.root), g_before);
  }
  // Eight files of the largest size, 8 x 256 KB = 2 MB, land exactly on the total limit and must
  // pass; the table's ninth file of one byte is what tips it over.
  std::vector<SkillFile> exact;
  for (char c : std::string("abcdefgh"))
    exact.push_back({std::string("assets/") + c, std::string(kMaxResourceBytes, 'a')});
  EXPECT_TRUE(ReplaceBundleAtomic(g.root, "deploy", "---\nname: " + name120 + "\ndescription: d\n---\n", exact));
}

// Here the new bundle is fine and the refusal comes from what is already on disk: unexpected
// content in the old folder, or a symbolic link in the path to it.
TEST(BundleReplacement, RefusesExistingFoldersItCannotReplaceSafely) {
  struct Case {
    const char* label;
    std::function<void(const std::string& dir)> arrange;
  };
  const Case cases[] = {
      {"hidden file at the top", [](const std::string& dir) { Put(dir, ".env", "SECRET=1"); }},
      {"link inside a resource folder",
       [](const std::string& dir) { std::filesystem::create_symlink("/etc/hostname", dir + "/scripts/link"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for each case, since `arrange` alters the folder. The snapshot is taken after
    // that, so it includes the odd entry, which must survive the refusal.
    BundleFixture f;
    c.arrange(f.root + "/deploy");
    const auto before = Snapshot(f.root);
    auto rep = ReplaceBundleAtomic(f.root, "deploy", testing::Doc("deploy"), {});
    ASSERT_FALSE(rep);
    EXPECT_EQ(rep.error().message(), "the existing skill folder cannot be replaced safely");
    EXPECT_EQ(Snapshot(f.root), before);
  }
  BundleFixture linked;
  // First the skills folder itself is reached through a link, then the slug's own folder is a link
  // to the directory above the skills folder. Both give the same error.
  std::filesystem::create_directory_symlink(linked.root, linked.t / "skills-link");
  auto via_link = ReplaceBundleAtomic(linked.t / "skills-link", "deploy", testing::Doc("deploy"), {});
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().message(), "skill path leaves its store");
  std::filesystem::create_directory_symlink(linked.t.str(), linked.root + "/elsewhere");
  EXPECT_EQ(ReplaceBundleAtomic(linked.root, "elsewhere", testing::Doc("elsewhere"), {}).error().message(),
            "skill path leaves its store");
}

TEST(BundleReplacement, FailedThirdWriteLeavesTheOldFolderAndNoStage) {
  BundleFixture f;
  const auto before = Snapshot(f.root);
  BundleOperations ops = DefaultBundleOperations();
  // The lambda holds a reference to the counter, so the counter has to outlive every copy of
  // `ops`.
  int writes = 0;
  ops.writeFile = [&writes](const std::string& p, std::string_view data, mode_t mode) -> platform::Status {
    // SKILL.md is the first write; the third resource is the fourth.
    if (++writes == 4) return platform::Fail("disk full");
    return DurableSkillFile(p, data, mode);
  };
  auto rep = ReplaceBundleAtomicUsing(f.root, "deploy", testing::Doc("deploy", "new"), Files(5), ops);
  ASSERT_FALSE(rep);
  EXPECT_EQ(rep.error().message(), "Brevon AI could not stage this skill update; existing data was preserved");
  // The outer message is the general one; the injected text has to remain reachable as its cause.
  ASSERT_NE(rep.error().cause(), nullptr);
  EXPECT_EQ(rep.error().cause()->message(), "disk full");
  // A full run would make six writes, SKILL.md and five resources. Stopping at four shows that
  // nothing more is written after the failure.
  EXPECT_EQ(writes, 4);
  EXPECT_EQ(Snapshot(f.root), before);
  EXPECT_TRUE(Hidden(f.root).empty());
}

TEST(BundleReplacement, FailedSwapAndRestoreKeepTheRecoveryCopy) {
  BundleFixture f;
  const auto before = Snapshot(f.root + "/deploy");
  BundleOperations ops = DefaultBundleOperations();
  // Renames come in a fixed order: 1 moves the old folder into the backup, 2 moves the stage into
  // place, 3 undoes the first. Failing from 2 onwards therefore breaks both the swap and its undo.
  int renames = 0;
  ops.rename = [&renames](const std::string& from, const std::string& to) -> platform::Status {
    // The first rename moves the old folder aside; the swap and its undo fail.
    if (++renames >= 2) return platform::Fail("rename " + from + " " + to + ": injected");
    return DefaultBundleOperations().rename(from, to);
  };
  auto rep = ReplaceBundleAtomicUsing(f.root, "deploy", testing::Doc("deploy", "new"), {}, ops);
  ASSERT_FALSE(rep);
  EXPECT_EQ(rep.error().message(),
            "Brevon AI could not restore the skill automatically; its recovery copy was preserved");
  auto hidden = Hidden(f.root);
  // Exactly one hidden folder, and it is the backup: the stage is removed even when the undo
  // fails, while the only copy of the old skill is kept.
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_TRUE(hidden[0].starts_with(".brevon-skill-backup-"));
  EXPECT_EQ(Snapshot(f.root + "/" + hidden[0] + "/previous"), before);

  // Only the swap fails: the undo puts the old folder back.
  BundleFixture g;
  const auto g_before = Snapshot(g.root);
  int g_renames = 0;
  // Replaces the earlier lambda and starts a new count. Testing for exactly 2 lets the third
  // rename, the undo, go through.
  ops.rename = [&g_renames](const std::string& from, const std::string& to) -> platform::Status {
    if (++g_renames == 2) return platform::Fail("injected");
    return DefaultBundleOperations().rename(from, to);
  };
  auto swap = ReplaceBundleAtomicUsing(g.root, "deploy", testing::Doc("deploy", "new"), {}, ops);
  ASSERT_FALSE(swap);
  EXPECT_EQ(swap.error().message(), "Brevon AI could not apply the skill update; existing data was preserved");
  EXPECT_EQ(Snapshot(g.root), g_before);
}

TEST(BundleReplacement, RollbackThatFailsCanBeRetried) {
  BundleFixture f;
  const auto before = Snapshot(f.root + "/deploy");
  BundleOperations ops = DefaultBundleOperations();
  // A one-shot switch: the lambda clears it when it fires, so one rename fails and later ones
  // work. It stays off until the swap has succeeded.
  bool fail_next = false;
  ops.rename = [&fail_next](const std::string& from, const std::string& to) -> platform::Status {
    if (fail_next) {
      fail_next = false;
      return platform::Fail("injected");
    }
    return DefaultBundleOperations().rename(from, to);
  };
  auto rep = ReplaceBundleAtomicUsing(f.root, "deploy", testing::Doc("deploy", "new"), {}, ops);
  ASSERT_TRUE(rep);
  // The replacement goes on using the operations it was given, so setting the flag now makes a
  // rename inside Rollback fail.
  fail_next = true;
  auto first = rep->Rollback();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "Brevon AI could not restore the previous skill; its recovery copy was preserved");
  // A failed rollback must not finalize, because a finalized replacement ignores further calls and
  // the retry below would then restore nothing.
  EXPECT_FALSE(rep->Finalized());
  ASSERT_TRUE(rep->Rollback());
  EXPECT_EQ(Snapshot(f.root + "/deploy"), before);
  EXPECT_TRUE(Hidden(f.root).empty());
}

}  // namespace
}  // namespace brevon::skills
