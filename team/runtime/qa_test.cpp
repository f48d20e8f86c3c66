#include "team/runtime/qa.h"

#include <gtest/gtest.h>

#include "team/snapshot.h"
#include "team/runtime/runtime_test_util.h"

namespace brevon::team {
namespace {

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

TEST(SettleQARun, FindingsSourceChangesAndCleanPasses) {
  const SourceSnapshot before = {{"src/app.php", "1"}, {"tests/OldTest.php", "2"}};
  SourceSnapshot with_test = before;
  with_test["tests/Feature/CartTest.php"] = "3";
  SourceSnapshot edited = with_test;
  edited["src/app.php"] = "9";

  Check failing;
  failing.Command = "php artisan test";
  Check passing = failing;
  passing.Passed = true;

  struct Case {
    const char* name;
    std::string status;  // as the report and the checks left it
    std::vector<Check> checks;
    SourceSnapshot after;
    bool agent_ok;
    std::string want_status;
    std::string want_stop;
  };
  const Case cases[] = {
      {"blocked report, new test, failing verify", "failed", {failing}, with_test, true, "failed", "qa_findings"},
      {"blocked report, checks all pass", "failed", {passing}, with_test, true, "failed", ""},
      {"agent error with a failing check", "failed", {failing}, with_test, false, "failed", ""},
      {"passed with a new test", "passed", {failing, passing}, with_test, true, "passed", ""},
      {"passed but edited source", "passed", {passing}, edited, true, "failed", "qa_source_changed"},
      {"stopped while editing source", "interrupted", {failing}, edited, false, "failed", "qa_source_changed"},
  };
  for (const Case& c : cases) {
    team::Run run;
    run.Status = c.status;
    run.Output = "QA report";
    run.Checks = c.checks;
    run.QATestFiles = {"tests/EarlierTest.php"};
    settleQARun(run, before, c.after, c.agent_ok);
    EXPECT_EQ(run.Status, c.want_status) << c.name;
    EXPECT_EQ(run.StopReason, c.want_stop) << c.name;
    if (c.want_stop == "qa_source_changed") {
      EXPECT_EQ(run.Output, kQASourceChanged) << c.name;
      EXPECT_EQ(run.QATestFiles, std::vector<std::string>{"tests/EarlierTest.php"}) << c.name;
      EXPECT_EQ(run.ReviewedSourceHash, "") << c.name;
    } else {
      EXPECT_EQ(run.Output, "QA report") << c.name;
      EXPECT_EQ(run.QATestFiles, (std::vector<std::string>{"tests/EarlierTest.php", "tests/Feature/CartTest.php"}))
          << c.name;
      EXPECT_EQ(run.ReviewedSourceHash, recoveryFingerprint(c.after)) << c.name;
    }
  }
}

}  // namespace
}  // namespace brevon::team
