#include "team/runtime/qa.h"

#include <gtest/gtest.h>

#include "team/test_fixture.h"

namespace brevon::team {
namespace {

using testing::TempDir;

TEST(QATestPath, TestFilesAndOthers) {
  struct Case {
    const char* rel;
    bool test;
  } cases[] = {
      {"tests/Feature/LoginTest.php", true},
      {"src/__tests__/app.jsx", true},
      {"test/util.go", true},
      {"app/login.spec.ts", true},
      {"pkg/store_test.go", true},
      {"test_api.py", true},
      {"Tests/Unit/x.PHP", true},
      {"lib/widget.test.mjs", true},
      {"src/app.test.js.map", false},
      {"tests/fixtures/data.json", false},
      {"docs/test_plan.md", false},
      {"LoginTest.php", false},
      {".git/tests/x.php", false},
      {"tests/.env", false},
      {"tests", false},
      {"/abs/tests/x.php", false},
      {"tests/../src/x.php", false},
      {"app/tests.php", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qaTestPath(c.rel), c.test) << c.rel;
}

TEST(QASourceChanges, OnlyNewTestFilesPass) {
  const SourceSnapshot before = {{"src/app.go", "1"}, {"tests/old_test.go", "2"}};
  struct Case {
    const char* name;
    SourceSnapshot after;
    std::optional<std::vector<std::string>> want;
  };
  const Case cases[] = {
      {"unchanged", before, std::vector<std::string>{}},
      {"new tests in byte order",
       {{"src/app.go", "1"}, {"tests/old_test.go", "2"}, {"tests/b_test.go", "3"}, {"tests/a_test.go", "4"}},
       std::vector<std::string>{"tests/a_test.go", "tests/b_test.go"}},
      {"edited source", {{"src/app.go", "9"}, {"tests/old_test.go", "2"}}, std::nullopt},
      {"edited old test", {{"src/app.go", "1"}, {"tests/old_test.go", "9"}}, std::nullopt},
      {"deleted file", {{"src/app.go", "1"}}, std::nullopt},
      {"new source", {{"src/app.go", "1"}, {"tests/old_test.go", "2"}, {"src/cache.go", "5"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(qaSourceChanges(before, c.after), c.want) << c.name;
}

TEST(QAWritable, NewTestsInsideTheWorktreeOnly) {
  TempDir wt;
  wt.Write("tests/OldTest.php", "old");
  wt.Write("src/app.php", "app");
  const SourceSnapshot start = *sourceFiles(wt.path());
  struct Case {
    std::string path;
    bool writable;
  };
  const Case cases[] = {
      {"tests/NewTest.php", true},
      {wt.At("tests/Unit/AbsTest.php"), true},
      {"tests/OldTest.php", false},
      {wt.At("tests/OldTest.php"), false},
      {"src/app.php", false},
      {"src/new.php", false},
      {"../tests/OutsideTest.php", false},
      {"/elsewhere/tests/OtherTest.php", false},
      {".halvex/team/tests/x_test.go", false},
  };
  for (const Case& c : cases) EXPECT_EQ(qaWritable(wt.path(), c.path, &start), c.writable) << c.path;
  EXPECT_FALSE(qaWritable(wt.path(), "tests/NewTest.php", nullptr));

  // A test folder that is a link out of the worktree is no place for tests.
  TempDir outside;
  wt.Symlink(outside.path(), "tests/linked");
  EXPECT_FALSE(qaWritable(wt.path(), "tests/linked/EscapeTest.php", &start));
}

}  // namespace
}  // namespace brevon::team
