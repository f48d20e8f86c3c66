/*
 * Checks the fingerprint's exact byte format, the path rules for runtime files, the filtering of
 * real folders and the comparison of two snapshots. The folder tests write files into a temporary
 * directory and take snapshots of it; the others work on literal maps and paths.
 */
#include "team/snapshot.h"

#include <gtest/gtest.h>

#include "team/state.h"
#include "team/test_fixture.h"

namespace brevon::team {
namespace {

using testing::ErrorOf;
using testing::TempDir;

TEST(RecoveryFingerprint, FixedTextFormat) {
  EXPECT_EQ(recoveryFingerprint({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string digest = hash("body");
  // Pins the format for one file: path, NUL, hash, line feed. Changing it would make fingerprints
  // already stored in runs compare as different.
  EXPECT_EQ(recoveryFingerprint({{"src/a.go", digest}}), hash("src/a.go" + std::string(1, '\0') + digest + "\n"));
  // Byte order, not insertion order; "B" sorts before "a".
  EXPECT_EQ(recoveryFingerprint({{"a", "1"}, {"B", "2"}}), hash(std::string("B\0002\na\0001\n", 8)));
}

TEST(RecoveryRuntimeFile, Paths) {
  // The function judges the path alone, without asking whether the folder is a Laravel
  // application. Prefixes count from the start of the path, so "app/storage/logs/x.log" is not a
  // runtime file.
  struct Case {
    const char* rel;
    bool runtime;
  } cases[] = {
      {"storage/logs/laravel.log", true},
      {"storage/logs/.gitignore", false},
      {"storage/framework/cache/data/ab/cd", true},
      {"storage/framework/sessions/x", true},
      {"storage/framework/views/compiled.php", true},
      {"storage/framework/testing/x", false},
      {"storage/app/upload.txt", false},
      {"bootstrap/cache/packages.php", true},
      {"bootstrap/app.php", false},
      {"database/database.sqlite", true},
      {"database/database.sqlite-journal", true},
      {"database/database.sqlite-", true},
      {"database/database.sqlite.bak", false},
      {"database/other.sqlite", false},
      {"app/storage/logs/x.log", false},
  };
  for (const auto& c : cases) EXPECT_EQ(recoveryRuntimeFile(c.rel), c.runtime) << c.rel;
}

TEST(RecoverySourceFiles, RuntimeFilesLeaveOnlyALaravelSnapshot) {
  TempDir dir;
  dir.Write("storage/logs/laravel.log", "log");
  dir.Write("storage/logs/.gitignore", "*\n");
  dir.Write("database/database.sqlite", "db");
  dir.Write(".phpunit.result.cache", "c");
  dir.Write(".phpunit.cache/test-results", "c");
  dir.Write("app/Http/Kernel.php", "<?php");

  // No "artisan" yet: the log and the database stay in, and only the two test runner caches are
  // left out.
  auto plain = recoverySourceFiles(dir.path());
  ASSERT_TRUE(plain) << ErrorOf(plain);
  EXPECT_EQ(*plain, (SourceSnapshot{{"app/Http/Kernel.php", hash("<?php")},
                                    {"database/database.sqlite", hash("db")},
                                    {"storage/logs/.gitignore", hash("*\n")},
                                    {"storage/logs/laravel.log", hash("log")}}));

  // This one file makes the folder a Laravel application, so the same log and database now drop
  // out while the .gitignore stays.
  dir.Write("artisan", "#!/usr/bin/env php");
  auto laravel = recoverySourceFiles(dir.path());
  ASSERT_TRUE(laravel) << ErrorOf(laravel);
  EXPECT_EQ(*laravel, (SourceSnapshot{{"app/Http/Kernel.php", hash("<?php")},
                                      {"artisan", hash("#!/usr/bin/env php")},
                                      {"storage/logs/.gitignore", hash("*\n")}}));

  // A test run that only writes logs and caches leaves the fingerprint alone.
  auto before = sourceHash(dir.path());
  ASSERT_TRUE(before) << ErrorOf(before);
  dir.Write("storage/logs/laravel.log", "more log");
  // A file that did not exist before, so additions are covered as well as edits.
  dir.Write("bootstrap/cache/config.php", "<?php return [];");
  dir.Write(".phpunit.result.cache", "other");
  auto after = sourceHash(dir.path());
  ASSERT_TRUE(after) << ErrorOf(after);
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(*before, recoveryFingerprint(*laravel));
}

TEST(RecoverySourceFiles, FiveThousandFilesPassAndTheLimitErrorPassesThrough) {
  TempDir dir;
  // Each file holds at most four bytes, so the file count is what reaches the limit, not the total
  // size.
  for (int i = 0; i < 5000; ++i) dir.Write("src/f" + std::to_string(i) + ".php", std::to_string(i));
  auto snap = recoverySourceFiles(dir.path());
  ASSERT_TRUE(snap) << ErrorOf(snap);
  EXPECT_EQ(snap->size(), 5000u);
  EXPECT_EQ(snap->at("src/f4999.php"), hash("4999"));

  // The limit is the workspace snapshot's, counted before caches are left
  // out: a cache file is the 5001st file.
  dir.Write(".phpunit.result.cache", "c");
  EXPECT_EQ(ErrorOf(recoverySourceFiles(dir.path())),
            "source snapshot exceeds 5000 files or 64 MiB; narrow the project folder");
  // sourceHash passes the same message on instead of hashing a partial snapshot.
  EXPECT_EQ(ErrorOf(sourceHash(dir.path())), "source snapshot exceeds 5000 files or 64 MiB; narrow the project folder");
}

TEST(ChangedRecoveryFiles, EditsRemovalsAndAdditionsInByteOrder) {
  // Z.go is removed, a.go and zz.go are added and d.go is edited; b.go and same.go keep their
  // hashes and are not listed. "Z.go" comes first because upper-case letters sort before
  // lower-case ones in byte order.
  const SourceSnapshot before = {{"b.go", "1"}, {"d.go", "2"}, {"same.go", "3"}, {"Z.go", "4"}};
  const SourceSnapshot after = {{"a.go", "9"}, {"b.go", "1"}, {"d.go", "5"}, {"same.go", "3"}, {"zz.go", "6"}};
  EXPECT_EQ(changedRecoveryFiles(before, after), (std::vector<std::string>{"Z.go", "a.go", "d.go", "zz.go"}));
  EXPECT_TRUE(changedRecoveryFiles(before, before).empty());
  // With one side empty, each path on the other side counts as changed, whichever side that is.
  EXPECT_EQ(changedRecoveryFiles({}, {{"x", "1"}}), std::vector<std::string>{"x"});
  EXPECT_EQ(changedRecoveryFiles({{"x", "1"}}, {}), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace brevon::team
