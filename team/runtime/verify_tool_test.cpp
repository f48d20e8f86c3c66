/*
 * Exercises the verify tool and the acceptance rule its checks feed. The first tests drive the
 * tool through a rig whose callback stores what it is handed in memory, so they can compare what
 * the shell did with what was recorded. A table then runs the rule on hand-built lists of checks,
 * with no shell involved. The last test joins both halves over a real store: commands run, logs
 * land on disk, and the resulting checks are judged by the rule.
 */
#include "team/runtime/verify_tool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/tools/bash.h"
#include "engine/tools/workspace.h"
#include "team/runtime/runtime.h"
#include "team/runtime/runtime_test_util.h"

namespace brevon::team {
namespace {

// One call of the record callback, flattened for comparison. The error flag has the opposite sense
// of a check's Passed.
struct RecordedCheck {
  std::string command;
  std::string output;
  bool error = false;
  bool final = false;
};

// A verify tool over a real bash in `dir` that keeps what it records.
struct VerifyRig {
  // The callback captures this, so a rig must stay where it was built: a copied or moved one would
  // still record into the original.
  explicit VerifyRig(const TempDir& dir)
      : tool(tools::NewBashTool(*tools::NewWorkspace(dir.path())),
             [this](const std::string& command, const tools::Result& r, bool final) {
               // Returns before the push, so a simulated failure leaves the recorded list as it
               // was.
               if (!fail_record.empty()) return platform::Status(platform::Fail(fail_record));
               recorded.push_back({command, resultText(r), r.IsError, final});
               return platform::Status();
             }) {}
  VerificationTool tool;
  std::vector<RecordedCheck> recorded;
  std::string fail_record;
};

TEST(VerifyTool, Definition) {
  TempDir dir;
  VerifyRig rig(dir);
  const tools::Definition d = rig.tool.Definition();
  EXPECT_EQ(d.Name, "verify");
  EXPECT_FALSE(d.ReadOnly);
  EXPECT_FALSE(d.DeferLoad);
  // Compared as text, so even a reordered key or an added space in the schema fails here.
  EXPECT_EQ(
      d.Parameters,
      R"({"type":"object","properties":{"command":{"type":"string"},"timeout_ms":{"type":"integer"},"final":{"type":"boolean"}},"required":["command"],"additionalProperties":false})");
}

TEST(VerifyTool, MalformedCallsRunAndRecordNothing) {
  TempDir dir;
  VerifyRig rig(dir);
  for (const char* args : {R"({"command":"   "})", "{}", R"({"command":5})", "not json", "[]", R"({"final":true})"}) {
    // A malformed call still yields a result, marked as an error, so the agent can try again. Only
    // a failed Result ends its run.
    auto r = rig.tool.Execute(Context::Background(), args);
    ASSERT_TRUE(r) << args;
    EXPECT_TRUE(r->IsError) << args;
    EXPECT_EQ(resultText(*r), "Verification requires a command.") << args;
  }
  EXPECT_TRUE(rig.recorded.empty());
}

TEST(VerifyTool, RunsUnderSetEAndRecordsTheWrittenCommand) {
  TempDir dir;
  VerifyRig rig(dir);
  // The middle line fails: set -e stops there with its exit code, so the
  // last line never runs.
  const std::string multi = "echo first\n(exit 3)\ntouch reached";
  // Encoded rather than written out, because a JSON string cannot hold the raw newlines of the
  // command.
  auto r = rig.tool.Execute(Context::Background(),
                            platform::json::Encode(platform::json::Value{{"command", multi}, {"final", "yes"}}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->IsError);
  // Without set -e the subshell's 3 would be dropped, touch would succeed and the shell would exit
  // with 0.
  EXPECT_EQ(r->ExitCode, 3);
  EXPECT_FALSE(std::filesystem::exists(dir.At("reached")));

  r = rig.tool.Execute(Context::Background(), R"({"command":"echo ok","final":true,"timeout_ms":20000})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->IsError);

  ASSERT_EQ(rig.recorded.size(), 2u);
  EXPECT_EQ(rig.recorded[0].command, multi) << "recorded without the prefix";
  EXPECT_TRUE(rig.recorded[0].error);
  EXPECT_FALSE(rig.recorded[0].final) << "a final flag that is not a boolean counts as false";
  EXPECT_NE(rig.recorded[0].output.find("first"), std::string::npos);
  EXPECT_EQ(rig.recorded[1].command, "echo ok");
  EXPECT_TRUE(rig.recorded[1].final);
  EXPECT_FALSE(rig.recorded[1].error);

  // A check that cannot be kept fails the call.
  rig.fail_record = "open checks/x.log: no space left on device";
  // The command itself succeeds, so the failure can come only from the callback.
  auto failed = rig.tool.Execute(Context::Background(), R"({"command":"echo ok"})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "open checks/x.log: no space left on device");
}

TEST(VerifiedChecks, AcceptanceRule) {
  auto check = [](std::string command, bool passed, bool final = false) {
    Check c;
    c.Command = std::move(command);
    c.Passed = passed;
    c.Final = final;
    return c;
  };
  struct Case {
    const char* name;
    std::vector<Check> checks;
    bool verified;
  };
  // The anchor explains the less obvious rows. In the chained case it is the second check, so the
  // earlier npm test failure is not looked at. A failed final sets no anchor, so counting starts
  // at the first check, where lint is still failing although npm test later passes. In the last
  // row the anchor is the third check; anchoring at the first would leave b failed.
  const Case cases[] = {
      {"no checks", {}, false},
      {"one pass, not final", {check("npm test", true)}, true},
      {"fail then final pass", {check("npm test", false), check("npm test", true, true)}, true},
      {"fail of another command forgiven by a chained final pass",
       {check("npm test", false), check("npm test && npm run build", true, true)},
       true},
      {"final pass then another command fails", {check("npm test", true, true), check("npm run lint", false)}, false},
      {"final pass then the same command fails", {check("npm test", true, true), check("npm test", false)}, false},
      {"fail, pass, fail again without a final",
       {check("npm test", false), check("npm test", true), check("npm test", false)},
       false},
      {"a failed command run again and passing", {check("npm test", false), check("npm test", true)}, true},
      {"a failing command never rerun", {check("npm run lint", false), check("npm test", true)}, false},
      {"a failed final is no anchor",
       {check("npm run lint", false), check("npm test", false, true), check("npm test", true)},
       false},
      {"the last final pass is the anchor",
       {check("a", true, true), check("b", false), check("a && b", true, true)},
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(verifiedChecks(c.checks), c.verified) << c.name;
}

// The worker's verify over a real store: each call leaves a log and a check
// of the run, numbered in call order.
TEST(VerifyTool, RecordsWorkerChecksAsLogsOfTheRun) {
  TempDir project;
  auto store = testing::OpenStore(project.path());
  ASSERT_TRUE(store);
  team::Run run;
  run.ID = "17";
  // The callback holds the store and run by reference, so both are declared before the tool and
  // outlive it.
  VerificationTool tool(tools::NewBashTool(*tools::NewWorkspace(project.path())),
                        [&](const std::string& command, const tools::Result& r, bool final) {
                          return recordWorkerCheck(*store, "setup", 2, run, command, r, final);
                        });
  // Holds although the command exits with 1: a failing check is a recorded result, not a failed
  // call.
  ASSERT_TRUE(tool.Execute(Context::Background(), R"({"command":"echo broken; exit 1"})"));
  ASSERT_TRUE(tool.Execute(Context::Background(), R"({"command":"echo fixed","final":true})"));
  ASSERT_EQ(run.Checks.size(), 2u);
  EXPECT_EQ(run.Checks[0].Command, "echo broken; exit 1");
  EXPECT_FALSE(run.Checks[0].Passed);
  EXPECT_FALSE(run.Checks[0].Final);
  // The name is built from task setup, run 17, attempt 2 and ordinal 1.
  EXPECT_EQ(run.Checks[0].Log, ".halvex/team/checks/setup-17-2-1.log");
  EXPECT_TRUE(run.Checks[1].Passed);
  EXPECT_TRUE(run.Checks[1].Final);
  EXPECT_EQ(run.Checks[1].Log, ".halvex/team/checks/setup-17-2-2.log");
  auto log = platform::fs::ReadFile(project.At(".halvex/team/checks/setup-17-2-1.log"));
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("broken"), std::string::npos);
  // The second check is a passed final and so the anchor, which leaves the first one's failure out
  // of account.
  EXPECT_TRUE(verifiedChecks(run.Checks));

  // A log that cannot be written (a folder stands in its place) fails the
  // call and adds no check.
  ASSERT_TRUE(platform::fs::MkdirAll(project.At(".halvex/team/checks/setup-17-2-3.log"), 0700));
  auto failed = tool.Execute(Context::Background(), R"({"command":"echo again"})");
  EXPECT_FALSE(failed);
  EXPECT_EQ(run.Checks.size(), 2u);
}

}  // namespace
}  // namespace brevon::team
