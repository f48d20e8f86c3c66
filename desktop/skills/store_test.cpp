/*
 * Exercises the skill store on real folders: a test lays files out, opens a LocalSkills over them,
 * edits through the Locked handle, then reads index.json or the skill folders back. The file lock
 * shapes the order of steps, since a folder can be opened again only once the earlier store has
 * been closed or destroyed. The store's mutex is not recursive, so a test either keeps one handle
 * for a stretch of work or lets a temporary one end with its statement. Crash recovery is tested
 * by cutting a writer off partway and opening the same folder again.
 */
#include "desktop/skills/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/json/json.h"
#include "desktop/skills/bundle.h"
#include "desktop/skills/document.h"
#include "desktop/skills/folder.h"
#include "testkit/kill_trials.h"
#include "testkit/read_only.h"
#include "desktop/skills/test_util.h"

namespace brevon::skills {
namespace {

using testing::Put;
using testing::TempDir;

// Both stores live in one process, so the file lock has to conflict between two holders of the
// same process as well as between processes.
TEST(LocalSkillStore, SecondOpenFailsWhileTheLockIsHeld) {
  TempDir t;
  auto first = LocalSkills::Open(t / "skills", "");
  ASSERT_TRUE(first) << first.error().message();
  auto second = LocalSkills::Open(t / "skills", "");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "local skills are already open in another Brevon AI instance");
  (*first)->Close();
  (*first)->Close();  // a second close does nothing
  // `first` still exists here, so this open succeeds because of Close and not because the earlier
  // store was destroyed.
  EXPECT_TRUE(LocalSkills::Open(t / "skills", ""));
}

// An empty index counts as a store without skills, while an index with wrong content must stop the
// open and stay untouched for the person to rescue.
TEST(LocalSkillStore, IndexFileEmptyOrInvalid) {
  TempDir t;
  Put(t / "skills", "index.json", "");
  auto empty = LocalSkills::Open(t / "skills", "");
  ASSERT_TRUE(empty) << empty.error().message();
  // The temporary handle gives the lock back at the end of this statement. A named one would still
  // hold it when Close, which takes the same mutex, runs next.
  EXPECT_TRUE((*empty)->Lock().Records().empty());
  (*empty)->Close();
  auto saved = platform::fs::ReadFile(t / "skills/index.json");
  EXPECT_EQ(*saved, "{\"skills\":[]}");

  // The inputs go wrong at different depths: not JSON at all, an array at the top, an object where
  // the skill list belongs, a fraction in an integer field, and a time that is not RFC 3339.
  for (const char* bad : {"{not json", "[]", "{\"skills\":{}}", "{\"skills\":[{\"revision\":1.5}]}",
                          "{\"skills\":[{\"updated_at\":\"yesterday\"}]}"}) {
    SCOPED_TRACE(bad);
    Put(t / "skills", "index.json", bad);
    auto opened = LocalSkills::Open(t / "skills", "");
    ASSERT_FALSE(opened);
    EXPECT_TRUE(platform::Is(opened.error(), ErrSkillIndexUnreadable()));
    // One sentence for the person: the file, what is wrong, what to do.
    const std::string index = t / "skills/index.json";
    // Only the text before and after the parentheses is compared, because the reason between them
    // depends on the input.
    EXPECT_TRUE(
        opened.error().message().starts_with("Personal skills are unavailable: " + index + " could not be read ("))
        << opened.error().message();
    EXPECT_TRUE(opened.error().message().ends_with(
        "). The file was left as it is; move it aside and restart Brevon AI Reridav to start again without personal "
        "skills."))
        << opened.error().message();
    EXPECT_EQ(*platform::fs::ReadFile(t / "skills/index.json"), bad);
    // The lock went with the failure.
    auto lock = platform::fs::FileLock::TryLock(t / "skills/skills.lock");
    // `lock` belongs to this pass of the loop and is gone before the next input opens the same
    // folder.
    EXPECT_TRUE(lock);
  }
}

TEST(LocalSkillStore, AdoptsHandCopiedFolders) {
  TempDir t;
  const std::string root = t / "skills";
  Put(root, "deploy-notes/SKILL.md",
      "---\nname: Deploy Notes\ndescription: d\nmetadata:\n  source: hand\n  license: MIT\n---\nbody\n");
  Put(root, "deploy-notes/scripts/a.sh", "echo");
  // None of the entries from here on may become a record: a leading dot, a capital letter, an
  // underscore, a folder without SKILL.md and a document without front matter.
  Put(root, ".hidden/SKILL.md", testing::Doc("h"));
  Put(root, "Upper/SKILL.md", testing::Doc("u"));
  Put(root, "under_score/SKILL.md", testing::Doc("u"));
  Put(root, "no-document/readme.md", "x");
  Put(root, "broken/SKILL.md", "no front matter");
  // The link has an acceptable name and leads to a valid skill, so being a link is all that rules
  // it out. Following it would list the same skill twice, under two slugs.
  std::filesystem::create_directory_symlink(root + "/deploy-notes", root + "/linked");
  auto store = LocalSkills::Open(root, "p|acct");
  ASSERT_TRUE(store) << store.error().message();
  const std::vector<LocalSkill> records = testing::Records(**store);
  ASSERT_EQ(records.size(), 1u);
  const LocalSkill& rec = records[0];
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
  // The expected hash takes the body without its final newline and the resources as a list of
  // paths, not their contents.
  EXPECT_EQ(rec.ContentHash, SkillContentHash("Deploy Notes", "d", "body", {"scripts/a.sh"}));

  // Checks the written form as well: empty texts are left out of the file, while a skill that was
  // never synced still gets the zero time spelled out.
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
  // The record carries a half-second time and the index a preference, so the save below shows
  // whether both come through a load and a write unchanged.
  Put(root, "index.json",
      "{\"skills\":[{\"id\":\"1\",\"slug\":\"zeta\",\"enabled\":true,\"revision\":3,\"updated_at\":\"2026-01-02T03:04:"
      "05.5Z\","
      "\"synced_at\":\"0001-01-01T00:00:00Z\",\"unknown\":1}],\"preferences\":{\"a\":{\"builtin:x\":{\"paused\":true}}}"
      "}");
  auto store = LocalSkills::Open(root, "");
  ASSERT_TRUE(store) << store.error().message();
  auto s = (*store)->Lock();
  LocalSkill alpha;
  alpha.ID = "2";
  alpha.Slug = "alpha";
  // The slug is new, so the record goes last in memory although it sorts before "zeta"; the
  // sorting applies to the file alone.
  s.Upsert(alpha);
  EXPECT_EQ(s.Records()[0].Slug, "zeta");
  EXPECT_EQ(s.Records()[1].Slug, "alpha");
  ASSERT_TRUE(s.Save());
  auto text = *platform::fs::ReadFile(root + "/index.json");
  EXPECT_LT(text.find("\"slug\":\"alpha\""), text.find("\"slug\":\"zeta\""));
  // The fraction must come back as ".5", not padded out to nine digits.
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
  auto s = (*store)->Lock();
  // The pause is set on the one legacy entry; the sub-skills checked next have no preference of
  // their own and take it over, for this account only.
  s.SetPreference("acct", "builtin:flutter-development", SkillPreference{true, "", {}});
  EXPECT_TRUE(s.Preference("acct", "builtin:flutter-architecture").Paused);
  EXPECT_TRUE(s.Preference("acct", "builtin:flutter-widget-testing").Paused);
  EXPECT_FALSE(s.Preference("other", "builtin:flutter-architecture").Paused);
  EXPECT_FALSE(s.Preference("acct", "builtin:security-review").Paused);
  // An entry of its own ends the inheritance even when it holds nothing but defaults, so an empty
  // preference must not be treated as a missing one. Otherwise a sub-skill could not be resumed
  // while the legacy entry stays paused.
  s.SetPreference("acct", "builtin:flutter-architecture", SkillPreference{});
  EXPECT_FALSE(s.Preference("acct", "builtin:flutter-architecture").Paused);
}

TEST(LocalSkillStore, RefreshMarksOutsideChangesDirty) {
  TempDir t;
  const std::string root = t / "skills";
  Put(root, "s/SKILL.md", testing::Doc("s"));
  auto store = LocalSkills::Open(root, "acct");
  ASSERT_TRUE(store);
  auto s = (*store)->Lock();
  // Brings the record level with the files first, so that the later calls measure only what
  // changes after this point.
  ASSERT_TRUE(s.RefreshForSync("acct", ""));
  // A copy, because the reference from Records() is valid only until the Upsert below. Clearing
  // Dirty puts the record in the state of one with nothing left to sync.
  LocalSkill clean = s.Records()[0];
  clean.Dirty = false;
  s.Upsert(clean);
  const int64_t revision = clean.Revision;
  ASSERT_TRUE(s.RefreshForSync("acct", ""));
  EXPECT_FALSE(s.Records()[0].Dirty);  // nothing changed
  // SKILL.md stays the same here, so the refresh has to look at the resources too. One outside
  // change raises the revision by exactly one.
  Put(root, "s/references/new.md", "n");
  ASSERT_TRUE(s.RefreshForSync("acct", ""));
  EXPECT_TRUE(s.Records()[0].Dirty);
  EXPECT_EQ(s.Records()[0].Revision, revision + 1);
  // A document that no longer parses fails the refresh instead of marking the record dirty. It
  // stays broken for the last check, which can succeed only if the other account's refresh passes
  // this record by.
  Put(root, "s/SKILL.md", "broken");
  EXPECT_EQ(s.RefreshForSync("acct", "").error().message(), "a skill needs YAML frontmatter");
  EXPECT_TRUE(s.RefreshForSync("other", ""));  // another account's records are not read
}

TEST(LocalSkillStore, WriteDocumentAndRemoveCheckTheSlug) {
  TempDir t;
  auto store = LocalSkills::Open(t / "skills", "");
  ASSERT_TRUE(store);
  auto s = (*store)->Lock();
  EXPECT_EQ(s.WriteDocument("../x", "d").error().message(), "that skill name cannot be used as a folder name");
  EXPECT_EQ(s.Remove("../x").error().message(), "that skill name cannot be used as a folder name");
  // The folder starts with a resource and no document, so the test can tell a write of SKILL.md
  // alone from a replacement of the whole folder.
  Put(t / "skills", "keep/scripts/a.sh", "a");
  EXPECT_EQ(s.WriteDocument("keep", "doc").error().message(), "a skill needs YAML frontmatter");
  ASSERT_TRUE(s.WriteDocument("keep", testing::Doc("keep")));
  EXPECT_EQ(*platform::fs::ReadFile(t / "skills/keep/SKILL.md"), testing::Doc("keep"));
  EXPECT_TRUE(std::filesystem::exists(t / "skills/keep/scripts/a.sh"));
  ASSERT_TRUE(s.Remove("keep"));
  EXPECT_FALSE(std::filesystem::exists(t / "skills/keep"));
  EXPECT_TRUE(s.Remove("keep"));
  // "linked" passes the name check that stopped "../x"; the refusal has to come from where the
  // path really leads, which is the folder above the store.
  std::filesystem::create_directory_symlink(t.str(), t / "skills/linked");
  EXPECT_EQ(s.WriteDocument("linked", testing::Doc("linked")).error().message(), "skill path leaves its store");
}

// What a transaction undoes: every kind of edit, in any order, back to the
// records' order and preferences at its start, and nothing made before it.
TEST(LocalSkillStore, TransactionsUndoEveryEditUnlessCommitted) {
  TempDir t;
  const std::string root = t / "skills";
  auto store = LocalSkills::Open(root, "");
  ASSERT_TRUE(store);
  // Builds a record whose ID equals its slug. The ID is copied before the slug is moved from;
  // swapping the two lines would leave the ID unspecified.
  auto record = [](std::string slug, std::string description) {
    LocalSkill rec;
    rec.ID = slug;
    rec.Slug = std::move(slug);
    rec.Description = std::move(description);
    return rec;
  };
  // The records and the preferences as one comparable text.
  auto state = [](const LocalSkills::Locked& s) {
    // Keeps the records in list order, so a record put back at the wrong place shows as a
    // difference. For preferences it compares the pause and the last use of two skills; a missing
    // entry and an empty one look the same here.
    std::string out;
    for (const LocalSkill& rec : s.Records()) out += ToJson(rec).dump() + "\n";
    for (const char* id : {"builtin:a", "builtin:b"}) {
      SkillPreference p = s.Preference("acct", id);
      out += std::string(id) + (p.Paused ? " paused " : " ") + p.LastUsedAt + "\n";
    }
    return out;
  };
  auto s = (*store)->Lock();
  for (const char* slug : {"one", "two", "three"}) s.Upsert(record(slug, "first"));
  s.SetPreference("acct", "builtin:a", SkillPreference{true, "then", {}});
  const std::string before = state(s);

  {
    // The order of edits makes the positions matter. The list starts as one, two, three: "two" is
    // replaced at 1, then "one" is erased from 0, which moves "three" to 1. Undoing oldest first
    // would write the old "two" over "three"; newest first puts "one" back at 0 and then finds
    // "two" at 1 again. "four" and "five" add records that are erased or replaced within the same
    // transaction.
    auto tx = s.Begin();
    s.Upsert(record("two", "edited"));
    s.DropBySlug("one");
    s.Upsert(record("four", "new"));
    s.DropBySlug("four");
    s.Upsert(record("five", "new"));
    s.Upsert(record("five", "edited"));
    s.SetPreference("acct", "builtin:a", SkillPreference{});
    s.SetPreference("acct", "builtin:b", SkillPreference{true, "now", {}});
    // Proves the edits took effect, since otherwise the comparison after the block would pass
    // without anything being undone.
    ASSERT_NE(state(s), before);
  }
  EXPECT_EQ(state(s), before) << "ended without Commit";

  // A commit that cannot write the index undoes its edits; the file stays.
  ASSERT_TRUE(s.Save());
  const std::string saved = *platform::fs::ReadFile(root + "/index.json");
  // A folder in the index's place makes the save fail for any user, whereas permission bits would
  // not stop a test run as root.
  ASSERT_TRUE(std::filesystem::remove(root + "/index.json"));
  std::filesystem::create_directories(root + "/index.json/blocked");  // rename onto a folder fails
  {
    auto tx = s.Begin();
    s.DropBySlug("three");
    s.SetPreference("acct", "builtin:b", SkillPreference{true, "", {}});
    EXPECT_FALSE(tx.Commit());
    // Checked while `tx` is still alive, so the failed Commit itself did the undoing. The same
    // check after the block shows that the destructor does not undo a second time.
    EXPECT_EQ(state(s), before) << "failed Commit";
  }
  EXPECT_EQ(state(s), before);
  std::filesystem::remove_all(root + "/index.json");

  // A commit keeps its edits, also from an outer transaction that commits.
  {
    auto outer = s.Begin();
    s.Upsert(record("six", "outer"));
    {
      // The inner transaction ends before the outer one, and its Commit writes the records as they
      // stand, the outer's uncommitted "six" included.
      auto inner = s.Begin();
      s.DropBySlug("two");
      ASSERT_TRUE(inner.Commit());
    }
    ASSERT_TRUE(outer.Commit());
  }
  EXPECT_EQ(s.Find("two"), nullptr);
  ASSERT_NE(s.Find("six"), nullptr);
  EXPECT_NE(*platform::fs::ReadFile(root + "/index.json"), saved);
}

// A pipe where a file belongs would block a read forever, with the store
// lock held: adoption skips it and a resource read fails at once.
TEST(LocalSkillStore, PipesInSkillFoldersNeverBlock) {
  TempDir t;
  const std::string root = t / "skills";
  Put(root, "piped/references/x.md", "x");
  // Opening a pipe for reading waits until a writer appears, and none ever does here, so a mistake
  // shows as a hanging test and not as a failed check.
  ASSERT_EQ(::mkfifo((root + "/piped/SKILL.md").c_str(), 0600), 0);
  Put(root, "fine/SKILL.md", testing::Doc("fine"));
  Put(root, "fine/references/a.md", "a");
  ASSERT_EQ(::mkfifo((root + "/fine/references/b.md").c_str(), 0600), 0);
  auto store = LocalSkills::Open(root, "");
  ASSERT_TRUE(store) << store.error().message();
  const std::vector<LocalSkill> records = testing::Records(**store);
  // "fine" is adopted although one of its resources is a pipe: adoption lists the resources
  // without reading them. The bundle read and the refresh do need the contents and must fail.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Slug, "fine");
  EXPECT_FALSE(ReadDocument(root, "piped"));
  auto bundle = ReadBundle(root, "fine");
  ASSERT_FALSE(bundle);
  EXPECT_TRUE(platform::fs::IsNotRegular(bundle.error()));
  EXPECT_FALSE((*store)->Lock().RefreshForSync("", ""));
}

// The inode tells a rewrite from an untouched file even when the bytes are equal, because an
// atomic save renames a new file into place. Gives 0 when the path cannot be read.
ino_t InodeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// An index that needs nothing is not rewritten at start-up, and keys this
// version does not know survive the saves that do happen.
TEST(LocalSkillStore, StartUpKeepsTheIndexAsItWas) {
  TempDir t;
  const std::string root = t / "skills";
  const std::string index = "{\"skills\":[],\"later\":{\"x\":1}}";
  Put(root, "index.json", index);
  const ino_t before = InodeOf(root + "/index.json");
  auto store = LocalSkills::Open(root, "");
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(InodeOf(root + "/index.json"), before);
  EXPECT_EQ(*platform::fs::ReadFile(root + "/index.json"), index);
  // A save that does happen must give the same bytes back, with the unknown "later" key still
  // after "skills".
  ASSERT_TRUE((*store)->Lock().Save());
  EXPECT_EQ(*platform::fs::ReadFile(root + "/index.json"), index);
}

// A read-only store opens (another holder of its lock is still refused); a
// folder to adopt then cannot be recorded, which is kept, not fatal.
TEST(LocalSkillStore, ReadOnlyStoreStillOpens) {
  TempDir t;
  const std::string root = t / "skills";
  {
    // Opened once while the folder is writable, so that skills.lock and index.json exist; the
    // scope then ends the store and frees its lock.
    auto made = LocalSkills::Open(root, "");
    ASSERT_TRUE(made);
  }
  Put(root, "hand/SKILL.md", testing::Doc("hand"));
  const std::string index = *platform::fs::ReadFile(root + "/index.json");
  ASSERT_TRUE(platform::fs::MkdirAll(t / "bare"));
  // The steps report by number, so the exit code names the one that failed: 1 the open, 2 the
  // adopted record or the kept save error, 3 the second holder, 4 the folder without a lock file.
  const int code = testkit::RunWithReadOnly(t.str(), [&] {
    auto s = LocalSkills::Open(root, "");
    if (!s) return 1;
    if ((*s)->Lock().Records().size() != 1 || !(*s)->Unsaved()) return 2;
    auto second = LocalSkills::Open(root, "");
    if (second || second.error().message() != kSkillsLockedText) return 3;
    // This folder has no skills.lock yet, and one cannot be created on a read-only file system, so
    // the open fails where the prepared store succeeded.
    auto bare = LocalSkills::Open(t / "bare", "");
    if (bare || bare.error().message() != "open " + (t / "bare") + "/skills.lock: read-only file system") return 4;
    return 0;
  });
  if (code == testkit::kNoPrivateMounts) GTEST_SKIP() << "no private mounts here";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(*platform::fs::ReadFile(root + "/index.json"), index);
}

// A replacement killed at each point of the swap: the next start leaves the
// skill readable in the version its index records, and no hidden folder.
TEST(LocalSkillStore, StartUpFinishesOrUndoesAnInterruptedReplacement) {
  struct Case {
    const char* name;
    int kill_at_rename;  // 0: the swap completes and the process dies before the commit
    bool index_saved;    // the new version reached the index before the kill
    const char* want;
  };
  // The index decides which version wins. The last two cases leave the same folders on disk and
  // differ only in the hash the index holds, yet the first must go back to "old" and the second
  // keep "new".
  const Case cases[] = {
      {"killed before the previous folder moved", 1, false, "old"},
      {"killed between the two renames", 2, false, "old"},
      {"killed after the swap, index not saved", 0, false, "old"},
      {"killed after the swap and the index save", 0, true, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string root = t / "skills";
    {
      auto s = LocalSkills::Open(root, "");
      ASSERT_TRUE(s);
      auto held = (*s)->Lock();
      // The store was opened on an empty folder, so the skill is written first and adopted
      // afterwards. The refresh and the save then make the index describe the old version, which
      // is what recovery compares with.
      ASSERT_TRUE(held.WriteDocument("notes", testing::Doc("notes", "old")));
      Put(root, "notes/references/r.md", "old resource");
      ASSERT_TRUE(held.Adopt(""));
      ASSERT_TRUE(held.RefreshForSync("", ""));
      ASSERT_TRUE(held.Save());
    }
    const std::string new_doc = testing::Doc("notes", "new");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on every path, so no destructor or exit handler tidies up
    // after it, as in a real crash. Its end also frees the file lock for the parent's open.
    if (pid == 0) {
      auto s = LocalSkills::Open(root, "");
      if (!s) ::_exit(1);
      BundleOperations ops = DefaultBundleOperations();
      int renames = 0;
      auto real = ops.rename;
      ops.rename = [&](const std::string& from, const std::string& to) {
        // Exits before the counted rename is carried out: with 2, the first rename is on disk and
        // the second is not. The count is already 1 at the first call, so 0 never matches.
        if (++renames == c.kill_at_rename) ::_exit(0);
        return real(from, to);
      };
      auto swapped = ReplaceBundleAtomicUsing(root, "notes", new_doc, {{"references/r.md", "new resource"}}, ops);
      if (!swapped) ::_exit(2);
      if (c.index_saved) {
        // Recording the new document's hash is what marks the replacement as complete for the next
        // start.
        testing::EditRecord(**s, 0, [&](LocalSkill& r) { r.DocumentHash = SkillDocumentHash(new_doc); });
        if (!(*s)->Lock().Save()) ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Exit code 0 covers the planned kill as well as the finished swap; 1 to 3 mean that the child
    // could not set the case up.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Adds the leftovers of an interrupted index save and an interrupted document save, the second
    // inside a skill folder, so the cleanup has to look below the top level too.
    Put(root, ".skills-12345", "{}");
    Put(root, "other/.SKILL-678", "half");

    auto s = LocalSkills::Open(root, "");
    ASSERT_TRUE(s) << s.error().message();
    auto doc = ReadDocument(root, "notes");
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(*doc, testing::Doc("notes", c.want));
    auto bundle = ReadBundle(root, "notes");
    ASSERT_TRUE(bundle);
    ASSERT_EQ(bundle->size(), 1u);
    // The resource must be of the same version as the document, since a skill mixing the two would
    // match neither.
    EXPECT_EQ((*bundle)[0].Content, std::string(c.want) + " resource");
    std::vector<std::string> hidden;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (e.path().filename().string().starts_with('.')) hidden.push_back(e.path().filename());
    }
    // Comparing with an empty list, not just its size, prints the names of what was left behind.
    EXPECT_EQ(hidden, std::vector<std::string>{});
  }
}

// A backup that does not say whose it is cannot be placed: it stays.
TEST(LocalSkillStore, AnUnplacedBackupIsKept) {
  TempDir t;
  const std::string root = t / "skills";
  // The first backup holds a skill but no slug file, so removing it would lose the skill. The
  // second names its slug but has no previous folder, so there is nothing to restore.
  Put(root, ".brevon-skill-backup-42/previous/SKILL.md", testing::Doc("lost"));
  Put(root, ".brevon-skill-backup-43/slug", "gone");
  auto s = LocalSkills::Open(root, "");
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::filesystem::exists(root + "/.brevon-skill-backup-42/previous/SKILL.md"));
  EXPECT_FALSE(std::filesystem::exists(root + "/.brevon-skill-backup-43")) << "nothing of a skill was in it";
}

// A save killed at any moment leaves the index as it was or as it was being
// saved, and the next start reads it and clears the half-written temporary.
TEST(LocalSkillStore, IndexSurvivesAKilledSave) {
  const std::string root = testkit::InMemoryDir("brevon-skills-crash");
  ASSERT_FALSE(root.empty());
  // Long enough that kills land inside the write as well as around it.
  auto version = [](int64_t k) {
    // The length changes with the number, so a torn or mixed text cannot match: 20 gives 19540
    // letters, and 21 wraps round to 517.
    return std::to_string(k) + ":" + std::string(static_cast<size_t>(k * 977 % 20000), 'd');
  };
  testkit::KillTrials kills(20261217);
  int64_t saved = 0;
  for (int trial = 0; trial < 60; ++trial) {
    auto store = LocalSkills::Open(root, "");
    ASSERT_TRUE(store) << store.error().message();
    auto& s = **store;
    auto killed = kills.Run(saved, [&](const testkit::KillTrials::Report& report) {
      // Runs until it is killed or a save fails. The handle is local to one pass; kept any longer,
      // it would block the next Lock on the same thread. A version is reported only after its save
      // has succeeded.
      for (int64_t k = saved + 1;; ++k) {
        LocalSkill rec;
        rec.ID = "1";
        rec.Slug = "crash";
        rec.Description = version(k);
        auto held = s.Lock();
        held.Upsert(rec);
        if (!held.Save()) return;
        report(k);
      }
    });
    ASSERT_TRUE(killed.has_value()) << killed.error().message();
    // Frees the file lock; the store opened next has to take its records from the file.
    s.Close();

    auto reopened = LocalSkills::Open(root, "");
    ASSERT_TRUE(reopened) << "trial " << trial << ": " << reopened.error().message();
    auto held = (*reopened)->Lock();
    const LocalSkill* crash = held.Find("crash");
    ASSERT_NE(crash, nullptr) << "trial " << trial;
    const std::string text = crash->Description;
    const int64_t found = std::stoll(text.substr(0, text.find(':')));
    // What the writer reported is there; at most the save it was in beyond.
    ASSERT_GE(found, *killed) << "trial " << trial;
    // If 7 was the last version reported, the file may hold 7 or 8: the save of 8 can be complete
    // although the kill came before its report.
    ASSERT_LE(found, *killed + 1) << "trial " << trial;
    ASSERT_EQ(text, version(found));
    for (const auto& e : std::filesystem::directory_iterator(root)) {
      ASSERT_FALSE(e.path().filename().string().starts_with(".skills-")) << "trial " << trial << ": " << e.path();
    }
    // Continues from what the file holds and not from the last report, so that a save that went
    // through unreported is not counted again.
    saved = found;
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace brevon::skills
