/*
 * Pins the limits and exact texts of the worker's context. The paging and compaction tests work on
 * values built in memory, the packet test goes through a stored plan and back, and the
 * ChangeSummary fixture makes real commits in a temporary repository. Inputs are sized to fall on
 * or just beside a limit, so changing a constant in the code under test means changing the numbers
 * here too.
 */
#include "team/runtime/context.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/tools/bound.h"
#include "platform/text/utf8.h"
#include "team/runtime/runtime.h"
#include "team/runtime/runtime_test_util.h"
#include "team/workspace.h"

namespace brevon::team {
namespace {

// Folds both outcomes into one JSON value: a page comes back as an object, an error result as a
// JSON string with its message. Uses EXPECT and an empty return value because gtest's ASSERT
// macros work only in functions returning void.
json::Value PageOf(const CachedContextTool& tool, const std::string& args) {
  auto r = tool.Execute(Context::Background(), args);
  EXPECT_TRUE(r) << args;
  if (!r) return {};
  if (r->IsError) return resultText(*r);
  auto v = json::Parse(resultText(*r));
  EXPECT_TRUE(v) << resultText(*r);
  return v ? *v : json::Value();
}

// Runs one table over four small sources: plain text longer than a page, three-byte characters,
// invalid bytes and an empty text.
TEST(TeamContextTool, Paging) {
  std::string euros;
  // Three bytes each, so the source has 3,000 characters but 9,000 bytes, and the byte and
  // character limits give different pages.
  for (int i = 0; i < 3000; ++i) euros += "\xe2\x82\xac";
  // The broken literal is written in two parts because a hex escape takes in all hex digits that
  // follow, and "b" is one.
  auto sources = std::make_shared<ContextSources>(ContextSources{
      {"run/ascii", std::string(10000, 'a')},
      {"run/euros", euros},
      {"run/broken",
       "a\xff\xfe"
       "b"},
      {"run/empty", ""},
  });
  const CachedContextTool tool(sources);
  struct Case {
    std::string args;
    int64_t next_offset;  // -1: an error is expected
    size_t characters;    // of the page's text
    std::string error;
  };
  // Offsets 10000 and 10001 stand on either side of the length: the first gives an empty page, the
  // second an error. A limit of 0 must act like a missing one, and a number given as a string is
  // refused, not converted.
  const Case cases[] = {
      {R"({"key":"run/ascii"})", 4000, 4000, ""},
      {R"({"key":"run/ascii","limit":0})", 4000, 4000, ""},
      {R"({"key":"run/ascii","offset":9000,"limit":6000})", 10000, 1000, ""},
      {R"({"key":"run/ascii","offset":10000})", 10000, 0, ""},
      {R"({"key":"run/ascii","offset":10001})", -1, 0, "Context offset exceeds source length"},
      {R"({"key":"run/ascii","limit":6001})", -1, 0, "Invalid context page range"},
      {R"({"key":"run/ascii","limit":-1})", -1, 0, "Invalid context page range"},
      {R"({"key":"run/ascii","offset":-1})", -1, 0, "Invalid context page range"},
      // Three bytes a character: the 6,000-byte bound stops the page first.
      {R"({"key":"run/euros","limit":6000})", 2000, 2000, ""},
      {R"({"key":"run/euros","offset":2500,"limit":6000})", 3000, 500, ""},
      {R"({"key":"run/empty"})", 0, 0, ""},
      {R"({"key":"run/missing"})", -1, 0, "Unknown context key; use the supplied context_index"},
      {R"({"key":"check/ascii/0"})", -1, 0, "Unknown context key; use the supplied context_index"},
      {"not json", -1, 0, "Invalid context page request"},
      {R"({"key":5})", -1, 0, "Invalid context page request"},
      {R"({"key":"run/ascii","offset":"1"})", -1, 0, "Invalid context page request"},
  };
  for (const Case& c : cases) {
    const json::Value page = PageOf(tool, c.args);
    // Must come before the object checks below, since an error arrives here as a plain string.
    if (c.next_offset < 0) {
      EXPECT_EQ(page, c.error) << c.args;
      continue;
    }
    ASSERT_TRUE(page.is_object()) << c.args << ": " << page.dump();
    EXPECT_EQ(page["next_offset"], c.next_offset) << c.args;
    // Counted in characters: the first euro page holds 2,000 of them in 6,000 bytes.
    EXPECT_EQ(platform::utf8::RuneCount(page["text"].get<std::string>()), c.characters) << c.args;
    EXPECT_LE(page["text"].get<std::string>().size(), 6000u) << c.args;
  }

  // Invalid bytes count as one character each and come back replaced.
  const json::Value broken = PageOf(tool, R"({"key":"run/broken","offset":1,"limit":2})");
  EXPECT_EQ(broken["total_characters"], 4);
  // Offset 1 skips the "a"; each of the two invalid bytes then comes back as a three-byte
  // replacement character.
  EXPECT_EQ(broken["text"], "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(broken["offset"], 1);
  // Offset 1 plus two characters taken, although the page's text is six bytes long.
  EXPECT_EQ(broken["next_offset"], 3);

  // The reply's keys in sorted order.
  auto raw = tool.Execute(Context::Background(), R"({"key":"run/empty"})");
  ASSERT_TRUE(raw);
  // Compares the raw text, because a parsed object would not show the order of its keys.
  EXPECT_EQ(resultText(*raw), R"({"key":"run/empty","next_offset":0,"offset":0,"text":"","total_characters":0})");
  EXPECT_TRUE(tool.Definition().ReadOnly);
  EXPECT_EQ(tool.Definition().Name, "team_context");
}

Check MakeCheck(std::string command, bool passed, std::string output) {
  Check c;
  c.Command = std::move(command);
  c.Passed = passed;
  c.Output = std::move(output);
  return c;
}

// Follows checks through compactChecks first and then through evidenceEntry, which shortens the
// result further.
TEST(ContextEvidence, ChecksAreCompactedAndCut) {
  // 1,000 bytes whose letters change exactly at the cuts, so a bound that is off by one would let
  // an "m" through or lose an "h" or "t".
  const std::string long_output = std::string(300, 'h') + std::string(400, 'm') + std::string(300, 't');
  const std::vector<Check> checks = {MakeCheck("one", false, "x"), MakeCheck("two", true, "ok output"),
                                     MakeCheck("three", false, long_output), MakeCheck("four", true, "fine")};
  const std::vector<Check> compact = compactChecks(checks);
  ASSERT_EQ(compact.size(), 3u);
  // The first check is gone although it failed: position decides what is kept, not outcome.
  EXPECT_EQ(compact[0].Command, "two");
  EXPECT_EQ(compact[0].Output, "") << "a passed check keeps no output";
  EXPECT_EQ(compact[1].Output, std::string(300, 'h') + std::string(tools::kOmissionMarker) + std::string(300, 't'));
  EXPECT_EQ(compact[2].Output, "");
  EXPECT_EQ(checks[1].Output, "ok output") << "the input is left alone";

  // A passed run shows only its last check; long commands are cut.
  team::Run passed;
  passed.Status = "passed";
  passed.Output = std::string(500, 'r');
  passed.Branch = "task-a-1";
  passed.StepsUsed = 12;
  // These four share a command and alternate between pass and fail; the check added after them is
  // the one a passed run should show.
  for (int i = 0; i < 4; ++i) passed.Checks.push_back(MakeCheck("npm test", i % 2 == 0, "out"));
  passed.Checks.push_back(MakeCheck(std::string(300, 'c'), true, "out"));
  const json::Value entry = evidenceEntry("a", passed);
  // Pins the number of keys, so a field added to the entry has to be added here on purpose.
  EXPECT_EQ(entry.size(), 9u);
  EXPECT_EQ(entry["check_count"], 5);
  ASSERT_EQ(entry["checks"].size(), 1u);
  EXPECT_EQ(entry["checks"][0]["command"], std::string(256, 'c') + std::string(kTruncationMarker));
  EXPECT_EQ(entry["summary"], std::string(240, 'r') + std::string(kTruncationMarker));
  EXPECT_EQ(entry["context_key"], "run/a");
  EXPECT_EQ(entry["check_context_prefix"], "check/a/");
  EXPECT_EQ(entry["branch"], "task-a-1");
  EXPECT_EQ(entry["stop_reason"], "");
  EXPECT_EQ(entry["steps_used"], 12);

  // Only the status changes; the same five checks now give three, as a failed run is not narrowed
  // to its last.
  passed.Status = "failed";
  EXPECT_EQ(evidenceEntry("a", passed)["checks"].size(), 3u);
}

// Builds a wave from a stored plan with one earlier run, then compares the packet of a repeated
// task with that of a first attempt.
TEST(ContextPacket, SourcesIndexAndPacketOfAWave) {
  TempDir project;
  auto store = testing::OpenStore(project.path());
  ASSERT_TRUE(store);
  testing::ApprovedFlexiblePlan(*store);
  // Sets each field that opens an optional part of the packet: a report over 1,600 bytes, a QA
  // origin, recent actions and a "continue" recovery plan.
  team::Run earlier;
  earlier.Status = "failed";
  earlier.StopReason = "step_limit";
  earlier.Output = std::string(2000, 'o');
  earlier.Branch = "task-setup-1";
  earlier.RepairFrom = "qa";
  earlier.RecentActions = {{"bash", "npm test", "1 failing", true}};
  earlier.Recovery = team::Recovery{};
  earlier.Recovery->Plan = {"continue", "finish the routes", {"add route", "run tests"}};
  earlier.Checks = {MakeCheck("npm test", false, "1 failing"), MakeCheck("npm run build", true, "built")};
  // Goes through the store and is loaded again below, so the packet is built from what survives
  // saving.
  testing::Change(*store, [&](State& s) { s.Runs["setup"] = earlier; });

  auto state = store->Load();
  ASSERT_TRUE(state);
  auto wave = buildWaveContext(*store, *state);
  ASSERT_TRUE(wave) << ErrorOf(wave);
  const ContextSources& sources = *wave->sources;
  EXPECT_TRUE(sources.contains("artifact/spec/app"));
  EXPECT_TRUE(sources.contains("run/setup"));
  // Index 1 is the second check. Its output is complete here, although the evidence entry drops
  // the output of a passed check.
  EXPECT_EQ(sources.at("check/setup/1"), R"({"command":"npm run build","passed":true,"output":"built"})");
  // The full design stays readable; the packet's brief leaves the prototype out.
  EXPECT_NE(sources.at("artifact/design/app").find("prototype_html"), std::string::npos);

  std::vector<std::string> indexed;
  for (const json::Value& e : contextIndex(sources)) {
    indexed.push_back(e["key"]);
    EXPECT_EQ(e["bytes"], sources.at(e["key"]).size());
  }
  // Sorted by key and without check/setup/0 and check/setup/1, which are reached through the run's
  // prefix.
  EXPECT_EQ(indexed,
            (std::vector<std::string>{"artifact/brief/app", "artifact/design/app", "artifact/review/app",
                                      "artifact/spec/app", "artifact/task/qa", "artifact/task/setup", "run/setup"}));

  const json::Value packet = contextPacket(*wave, "setup", "/wt/setup", "task-setup-2", &state->Runs["setup"]);
  EXPECT_EQ(packet["task"]["summary"], "Setup");
  EXPECT_EQ(packet["workspace"], "/wt/setup");
  EXPECT_EQ(packet["branch"], "task-setup-2");
  std::vector<std::string> brief_kinds;
  for (const json::Value& b : packet["briefs"]) {
    brief_kinds.push_back(b["kind"]);
    EXPECT_FALSE(b["content"].contains("prototype_html")) << b.dump();
  }
  // The review and task artifacts are in the sources but not among the briefs.
  EXPECT_EQ(brief_kinds, (std::vector<std::string>{"brief", "design", "spec"}));
  EXPECT_EQ(packet["implementation_evidence"]["setup"]["check_count"], 2);
  const json::Value& attempt = packet["previous_attempt"];
  // 2,000 bytes cut at 1,600, not at the 240 of the shared evidence entry.
  EXPECT_EQ(attempt["summary"], std::string(1600, 'o') + std::string(kTruncationMarker));
  EXPECT_EQ(attempt["recent_actions"],
            json::Parse(R"([{"tool":"bash","target":"npm test","output":"1 failing","failed":true}])").value());
  EXPECT_EQ(packet["qa_repair"]["qa_id"], "qa");
  EXPECT_EQ(packet["recovery_plan"],
            json::Parse(R"({"action":"continue","summary":"finish the routes","next_steps":["add route","run tests"]})")
                .value());

  // A first attempt carries none of the optional keys.
  const json::Value first = contextPacket(*wave, "qa", "/wt/qa", "task-qa-2", nullptr);
  // The last two keys are not contextPacket's to set, so they would be missing for a repeated task
  // as well.
  for (const char* key : {"previous_attempt", "qa_repair", "recovery_plan", "merge_conflicts", "change_summary"}) {
    EXPECT_FALSE(first.contains(key)) << key;
  }
  EXPECT_EQ(first["task"]["role"], "qa");
}

// Tests both sides of the limit with packets that differ by a single byte.
TEST(ContextPacket, NinetySixThousandBytesAtMost) {
  json::Value packet = {{"task", ""}};
  // The size of {"task":""} is 11 bytes, so 95,989 letters reach the limit exactly; "x" needs no
  // escaping and counts as one byte.
  const size_t overhead = json::Encode(packet).size();
  packet["task"] = std::string(kPacketMaxBytes - overhead, 'x');
  auto fits = encodePacket(packet);
  ASSERT_TRUE(fits) << ErrorOf(fits);
  EXPECT_EQ(fits->size(), 96000u);
  packet["task"] = std::string(kPacketMaxBytes - overhead + 1, 'x');
  EXPECT_EQ(ErrorOf(encodePacket(packet)), "task brief exceeds context budget; split or shorten it");
}

// Gives each test its own repository with one commit, whose id in base_ is the starting point of
// the diff.
class ChangeSummary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("README.md", "base\n");
    Git({"init", "-b", "main"});
    Git({"add", "--all"});
    Git({"commit", "-m", "base"});
    base_ = Git({"rev-parse", "HEAD"});
  }
  std::string Git(const std::vector<std::string>& args) { return testing::GitIn(dir_.path(), args); }
  void Commit() {
    // Forced, so that paths such as vendor are committed even where an ignore rule on the machine
    // covers them; otherwise the filter would have nothing to leave out.
    Git({"add", "--all", "--force"});
    Git({"commit", "-m", "work"});
  }
  TempDir dir_;
  std::string base_;
};

// Commits 150 source files and four that must be left out, so that both the count and the choice
// of paths are tested.
TEST_F(ChangeSummary, ManyPathsShowTheFirstEightyAndTheLastTwenty) {
  // Three digits with leading zeros make the sorted order equal the numeric one, which the
  // expected edges below rely on.
  for (int i = 0; i < 150; ++i) dir_.Write(fmt::format("src/f{:03}.js", i), "x\n");
  dir_.Write("vendor/lib/a.php", "v\n");
  dir_.Write("node_modules/pkg/index.js", "n\n");
  // The excluded name is not the first component here, so a test of the path's start alone would
  // miss it.
  dir_.Write("app/node_modules/deep.js", "n\n");
  dir_.Write(".phpunit.result.cache", "c\n");
  Commit();
  auto summary = applicationChangeSummary(Context::Background(), dir_.path(), base_);
  ASSERT_TRUE(summary) << ErrorOf(summary);
  EXPECT_TRUE(summary->starts_with(
      "150 application source files changed. Dependencies and generated runtime files are omitted.\n"))
      << *summary;
  EXPECT_TRUE(summary->ends_with(
      "\nShowing 100 of 150 source paths. Inspect remaining changes with targeted git diff and source reads."))
      << *summary;
  // Index 79 is the eightieth path and 130 the first of the last twenty: the inner edges of the
  // two shown groups.
  for (const char* shown : {"src/f000.js", "src/f079.js", "src/f130.js", "src/f149.js"}) {
    EXPECT_NE(summary->find(shown), std::string::npos) << shown;
  }
  // 080 and 129 are the two ends of the gap between the groups.
  for (const char* hidden : {"src/f080.js", "src/f129.js", "vendor", "node_modules", ".phpunit"}) {
    EXPECT_EQ(summary->find(hidden), std::string::npos) << hidden;
  }
}

TEST_F(ChangeSummary, RuntimeFilesOfALaravelAppAndGitErrors) {
  // Marks the tree as a Laravel application and is also a changed source file itself.
  dir_.Write("artisan", "#!/usr/bin/env php\n");
  dir_.Write("storage/logs/laravel.log", "log\n");
  dir_.Write("app/Models/Order.php", "<?php\n");
  Commit();
  auto summary = applicationChangeSummary(Context::Background(), dir_.path(), base_);
  ASSERT_TRUE(summary) << ErrorOf(summary);
  // The two are artisan and Order.php; the log under storage is a runtime file and does not count.
  EXPECT_TRUE(summary->starts_with("2 application source files changed.")) << *summary;
  EXPECT_NE(summary->find("app/Models/Order.php"), std::string::npos);
  EXPECT_EQ(summary->find("laravel.log"), std::string::npos);
  EXPECT_EQ(summary->find("Showing"), std::string::npos);

  // The failure comes from the first git call, and its text names the command that was run.
  EXPECT_TRUE(ErrorOf(applicationChangeSummary(Context::Background(), dir_.path(), "no-such-commit"))
                  .starts_with("git diff --name-only -z no-such-commit HEAD: "));
  // HEAD against itself has no changes, which leaves the opening line alone, without statistics.
  auto none = applicationChangeSummary(Context::Background(), dir_.path(), "HEAD");
  ASSERT_TRUE(none) << ErrorOf(none);
  EXPECT_EQ(*none, "0 application source files changed. Dependencies and generated runtime files are omitted.\n");
}

}  // namespace
}  // namespace brevon::team
