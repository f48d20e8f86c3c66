/*
 * Feeds tables of tool calls to a FlexibleGuard over a temporary worktree and compares each
 * refusal text with the expected one. ExpectVerdicts sends the rows of a table to one guard in
 * order, so the fetch count carries over from row to row. AskedPerson serves as the base guard and
 * records what reaches it, while GuardNoChat gives an empty transcript, so a verdict rests on the
 * call itself.
 */
#include "team/runtime/flexible_guard.h"

#include <gtest/gtest.h>

#include "team/runtime/runtime.h"
#include "team/state.h"
#include "team/runtime/runtime_test_util.h"

namespace brevon::team {
namespace {

// The person behind the worker: answers every question it is asked with a
// fixed refusal (or lets it run) and remembers the question.
class AskedPerson : public agent::Guard {
 public:
  explicit AskedPerson(std::string refusal) : refusal_(std::move(refusal)) {}
  platform::Result<agent::Verdict> Permit(const Context&, std::string_view tool, std::string_view arguments,
                                          bool read_only, const audit::Transcript&) override {
    // Recorded before the answer, so refused questions are kept too, in the form tool, arguments,
    // then "ro" or "rw".
    asked.push_back(std::string(tool) + " " + std::string(arguments) + (read_only ? " ro" : " rw"));
    // An empty refusal text stands for consent.
    if (refusal_.empty()) return agent::Verdict::Run();
    return agent::Verdict::Refuse(refusal_);
  }
  std::vector<std::string> asked;

 private:
  std::string refusal_;
};

class GuardNoChat : public audit::Transcript {
 public:
  std::vector<audit::Turn> Turns() const override { return {}; }
};

struct GuardCase {
  std::string tool;
  std::string args;
  std::string want;  // empty: runs
};

void ExpectVerdicts(FlexibleGuard& g, const std::vector<GuardCase>& cases) {
  const GuardNoChat none;
  for (const GuardCase& c : cases) {
    auto v = g.Permit(Context::Background(), c.tool, c.args, false, none);
    // An error in place of a verdict ends the table, while a wrong verdict below is reported and
    // the remaining rows still run.
    ASSERT_TRUE(v) << c.tool << " " << c.args << ": " << v.error().message();
    // The whole text is compared, so a call refused for a different reason than the expected one
    // fails the test.
    EXPECT_EQ(v->runs() ? "" : v->refusal, c.want) << c.tool << " " << c.args;
  }
}

TEST(FlexibleGuard, WorkerRules) {
  TempDir wt;
  wt.Write("src/app.js", "x");
  // The fixed answer marks the rows that got as far as the base guard. Just the two terraform rows
  // do, and the verify row arrives there as a bash call without its final flag.
  auto person = std::make_shared<AskedPerson>("the person said no");
  FlexibleGuard g(wt.path(), false, std::nullopt, person);
  // A prefix and 36 letters give the form that the audit reports as a GitHub token.
  const std::string token = "ghp_" + std::string(36, 'a');
  // The first row would also break the workflow rule, but its arguments do not decode and that is
  // checked earlier. The second is valid JSON yet still refused, because it is an array and not an
  // object.
  ExpectVerdicts(g, {
                        {"team", "not json", "invalid tool arguments"},
                        {"bash", "[1]", "invalid tool arguments"},
                        {"team", R"({"action":"status"})", "workers cannot control workflow state or delegate"},
                        {"task", R"({"prompt":"do it"})", "workers cannot control workflow state or delegate"},
                        {"write", R"({"path":"src/app.js","content":"y"})", ""},
                        {"edit", R"({"path":"src/new.js"})", ""},
                        {"write", R"({"path":".env","content":"K=1"})", "worker path targets protected files"},
                        {"edit", R"({"path":".halvex/team/state.json"})", "worker path targets protected files"},
                        {"write", R"({"path":"../outside.js"})", "path escapes workspace"},
                        {"read", R"({"path":".git/config"})", "worker path targets protected files"},
                        {"read", R"({"path":"src/app.js"})", ""},
                        {"glob", R"({"pattern":"**/*"})", ""},
                        {"team_context", R"({"key":"run/a"})", ""},
                        // The policy vouches for the project's own test
                        // command: nobody is asked.
                        {"bash", R"({"command":"npm test"})", ""},
                        {"verify", R"({"command":"npm test","final":true,"timeout_ms":5})", ""},
                        // The audit refuses a credential on its way out even
                        // though the policy would have run the line.
                        {"bash", R"({"command":"npm test -- )" + token + R"("})",
                         "this call would send a GitHub token to bash, which can reach the network"},
                        // Beyond the policy the person decides.
                        {"bash", R"({"command":"terraform apply"})", "the person said no"},
                        {"verify", R"({"command":"terraform apply","final":true})", "the person said no"},
                    });
  // The person saw the command alone, as a shell call that changes things.
  EXPECT_EQ(person->asked, (std::vector<std::string>{R"(bash {"command":"terraform apply"} rw)",
                                                     R"(bash {"command":"terraform apply"} rw)"}));

  // With no base guard, a command outside the policy is refused outright, while one the policy
  // vouches for still runs.
  FlexibleGuard alone(wt.path(), false, std::nullopt, nullptr);
  ExpectVerdicts(alone, {{"bash", R"({"command":"terraform apply"})", "this command requires a human approval guard"},
                         {"bash", R"({"command":"npm test"})", ""}});
}

TEST(FlexibleGuard, SixFetchesThenTheBudgetIsSpent) {
  TempDir wt;
  FlexibleGuard g(wt.path(), false, std::nullopt, nullptr);
  std::vector<GuardCase> cases(6, {"webfetch", R"({"url":"https://docs.example/a"})", ""});
  cases.push_back({"webfetch", R"({"url":"https://docs.example/a"})", "documentation budget reached"});
  cases.push_back({"webfetch", "nope", "invalid tool arguments"});
  // Another address does not help: the budget belongs to the guard, not to the page.
  cases.push_back({"webfetch", R"({"url":"https://docs.example/b"})", "documentation budget reached"});
  ExpectVerdicts(g, cases);
  // Six allowed calls and two refused ones make 8. The row with "nope" fails to decode and is not
  // counted.
  EXPECT_EQ(g.Fetches(), 8);
}

TEST(FlexibleGuard, QAAddsOnlyNewTests) {
  TempDir wt;
  wt.Write("tests/Feature/OldTest.php", "old");
  wt.Write("app/Models/User.php", "user");
  // Taken before the guard is built, so OldTest.php counts as already there and NewTest.php does
  // not.
  const SourceSnapshot start = *sourceFiles(wt.path());
  const std::string qa_text(kQAWriteRefusal);
  FlexibleGuard qa(wt.path(), true, start, nullptr);
  // Being new is not enough: data.json is absent from the snapshot and lies under tests, but is
  // refused. An absolute path is accepted when it points to a new test inside the worktree.
  ExpectVerdicts(qa, {
                         {"write", R"({"path":"tests/Feature/NewTest.php","content":"<?php"})", ""},
                         {"write", R"({"path":")" + wt.At("tests/Unit/AbsTest.php") + R"(","content":"<?php"})", ""},
                         {"edit", R"({"path":"tests/Feature/OldTest.php"})", qa_text},
                         {"edit", R"({"path":"app/Models/User.php"})", qa_text},
                         {"write", R"({"path":"tests/fixtures/data.json"})", qa_text},
                         {"write", R"({"content":"no path"})", qa_text},
                         // Reading and running stay as for any worker.
                         {"read", R"({"path":"app/Models/User.php"})", ""},
                         {"bash", R"({"command":"npm test"})", ""},
                     });
  // Without a start snapshot a QA worker writes nothing at all.
  FlexibleGuard blind(wt.path(), true, std::nullopt, nullptr);
  // The same path was allowed above, so only the absent snapshot can explain the refusal.
  ExpectVerdicts(blind, {{"write", R"({"path":"tests/Feature/NewTest.php"})", qa_text}});
}

}  // namespace
}  // namespace brevon::team
