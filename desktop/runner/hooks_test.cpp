/*
 * Drives TurnHooks with hand-made calls and results and checks two outputs: the events it sends,
 * in order, and the review it builds. OrderSink writes each event it records as one line of text,
 * so a single vector comparison covers content, order and absence of extra events. Call and
 * WithDiff build the inputs, and each test starts with a new sink and new hooks.
 */
#include "desktop/runner/hooks.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/safety/permission/request.h"
#include "engine/conversation/message.h"

namespace brevon::runner {
namespace {

// Keeps the order of what it is told, as one list of lines.
class OrderSink : public turns::Events {
 public:
  // Adds no line, so an approval request would not show up in the compared list.
  platform::Result<turns::ApprovalAnswer> Approval(const platform::Context&, const permission::Request&) override {
    return turns::ApprovalAnswer{};
  }
  void Delta(std::string_view text) override { Add("delta " + std::string(text)); }
  void Diff(std::string_view target, int64_t added, int64_t removed, const std::vector<diff::Line>& lines) override {
    // The trailing number is how many lines are left after condensing, not how many changed.
    Add("diff " + std::string(target) + " +" + std::to_string(added) + " -" + std::to_string(removed) + " " +
        std::to_string(lines.size()));
  }
  void WorktreeDiff(std::string_view task_id, std::string_view target, int64_t added, int64_t removed,
                    const std::vector<diff::Line>&) override {
    Add("worktree diff " + std::string(task_id) + " " + std::string(target) + " +" + std::to_string(added) + " -" +
        std::to_string(removed));
  }
  void Reasoning(std::string_view text) override { Add("reasoning " + std::string(text)); }
  void Step(int64_t step, int64_t limit) override { Add("step " + std::to_string(step) + " " + std::to_string(limit)); }
  void Usage(const turns::Usage& u) override {
    Add("usage billed " + std::to_string(u.BilledInputTokens) + " cached " + std::to_string(u.CachedInputTokens));
  }
  void ToolResult(const turns::ToolResult& r) override {
    // An exit code is written whenever one is present, so a code of 0 shows as "exit 0" and
    // differs from a result without a code.
    Add("result " + r.Name + " " + r.Output + (r.IsError ? " error" : "") +
        (r.ExitCode ? " exit " + std::to_string(*r.ExitCode) : ""));
    last_duration = r.DurationMs;
  }
  void ToolStarted(const turns::ToolStart& s) override { Add("started " + s.Name + " " + s.Arguments); }

  void Add(std::string line) {
    // Events may be sent from tool-call threads, so appending is locked. The tests read lines
    // directly because they make their calls on one thread.
    std::scoped_lock lock(mu);
    lines.push_back(std::move(line));
  }
  std::mutex mu;
  std::vector<std::string> lines;
  int64_t last_duration = -1;
};

conversation::Block Call(std::string id, std::string name) {
  return conversation::ToolCall(std::move(id), std::move(name), "{}");
}

tools::Result WithDiff(std::vector<diff::Line> lines, std::string target, bool is_error = false) {
  // The diff is attached to error results as well, which lets a test show that a failed call's
  // diff is ignored.
  tools::Result r = is_error ? tools::ErrorResult("failed") : tools::Text("ok");
  r.Diff = std::move(lines);
  r.DiffTarget = std::move(target);
  return r;
}

TEST(TurnHooks, CountsOnlySuccessfulChangesAndReportsResultsBeforeDiffs) {
  OrderSink sink;
  TurnHooks hooks(sink, nullptr);
  using diff::Kind;
  // Two added lines and one removed; the unchanged line must not count.
  std::vector<diff::Line> change = {{Kind::Same, "a"}, {Kind::Added, "b"}, {Kind::Removed, "c"}, {Kind::Added, "d"}};

  hooks.ToolStart(Call("1", "edit"));
  hooks.ToolResult(Call("1", "edit"), WithDiff(change, "x.txt"));
  // A failed write with a diff counts as having written, and nothing else.
  hooks.ToolResult(Call("2", "write"), WithDiff(change, "y.txt", true));
  // A write that changed no line: its file counts, no diff entry, no report.
  hooks.ToolResult(Call("3", "write"), WithDiff({{Kind::Same, "a"}}, "z.txt"));
  // An empty result with exit code 0: the output becomes "(no output)" in both the event and the
  // review, and the zero code must still be reported.
  tools::Result ran = tools::Text("");
  ran.ExitCode = 0;
  ran.Content.clear();
  hooks.ToolResult(Call("4", "bash"), ran);

  EXPECT_EQ(sink.lines, (std::vector<std::string>{
                            "started edit {}",
                            "result edit ok",
                            "diff x.txt +2 -1 4",
                            "result write failed error",
                            "result write ok",
                            "result bash (no output) exit 0",
                        }));
  EXPECT_TRUE(hooks.wrote());
  history::Review r = hooks.Review("review-1", 5, std::nullopt, platform::Context::Background(), 3, 4, false);
  EXPECT_EQ(r.Status, "completed");
  EXPECT_FALSE(r.Stopped);
  // The steps (3) and tool calls (4) are the numbers passed to Review. The 2 files are x.txt and
  // z.txt, the latter from a write that changed no line; y.txt is left out because its write
  // failed. The 2 added and 1 removed lines come from call 1 alone. The omitted last field, the
  // output tokens, is zero.
  EXPECT_EQ(r.Summary, (history::ReviewSummary{3, 4, 2, 2, 1}));
  ASSERT_EQ(r.Diffs.size(), 1u);
  EXPECT_EQ(r.Diffs[0].CallID, "1");
  ASSERT_EQ(r.Diffs[0].Lines.size(), 4u);
  // A removed line is stored in the review under the kind "del".
  EXPECT_EQ(r.Diffs[0].Lines[2], (history::ReviewDiffLine{"del", "c"}));
  ASSERT_EQ(r.Tools.size(), 4u);
  EXPECT_EQ(r.Tools[3].Output, "(no output)");
}

// A team worker writes in its task's worktree: the change is shown and kept
// as that worktree's, and the project counts as unchanged.
TEST(TurnHooks, AWorkersChangeIsMarkedAsItsWorktreesAndLeavesTheProjectUnchanged) {
  OrderSink sink;
  TurnHooks hooks(sink, nullptr);
  using diff::Kind;
  // The non-empty task id sends the change to WorktreeDiff rather than Diff and keeps it out of
  // wrote() and the project's counts.
  hooks.WorkerToolResult(Call("w1", "write"), WithDiff({{Kind::Added, "orders"}}, "orders.txt"), "orders");
  hooks.ToolResult(Call("c1", "team"), tools::Text("ran"));

  EXPECT_EQ(sink.lines, (std::vector<std::string>{
                            "result write ok",
                            "worktree diff orders orders.txt +1 -0",
                            "result team ran",
                        }));
  EXPECT_FALSE(hooks.wrote());
  history::Review r = hooks.Review("review-1", 5, std::nullopt, platform::Context::Background(), 2, 2, false);
  // Files and lines are zero although the review holds one diff: worker changes are listed but not
  // summed. The tool list, in contrast, includes the worker's call.
  EXPECT_EQ(r.Summary, (history::ReviewSummary{2, 2, 0, 0, 0}));
  ASSERT_EQ(r.Diffs.size(), 1u);
  EXPECT_EQ(r.Diffs[0].Worktree, "orders");
  EXPECT_EQ(r.Diffs[0].CallID, "w1");
  EXPECT_EQ(r.Tools.size(), 2u);
}

TEST(TurnHooks, ReportsDeltasStepsAndUsage) {
  OrderSink sink;
  TurnHooks hooks(sink, nullptr);
  hooks.OnStep(1);
  // The first member is the text and the second the reasoning. The third delta has neither and
  // must produce no event.
  hooks.OnDelta({"", "thinking"});
  hooks.OnDelta({"answer", ""});
  hooks.OnDelta({"", ""});
  // Billed input is 10 + 5 + 2 = 17, of which 5 were read from the cache. The null manager given
  // to the constructor is skipped.
  hooks.OnUsage({.UncachedInputTokens = 10, .CacheReadTokens = 5, .CacheWriteTokens = 2, .OutputTokens = 7});
  // Adds to the total without an event: uncached input becomes 10 + 1 = 11 and output 7 + 1 = 8,
  // while the sink still holds four lines.
  hooks.AddUsage({.UncachedInputTokens = 1, .OutputTokens = 1});
  EXPECT_EQ(sink.lines,
            (std::vector<std::string>{"step 1 0", "reasoning thinking", "delta answer", "usage billed 17 cached 5"}));
  EXPECT_EQ(hooks.usage_total(),
            (llm::Usage{.UncachedInputTokens = 11, .CacheReadTokens = 5, .CacheWriteTokens = 2, .OutputTokens = 8}));
}

TEST(TurnHooks, ReviewStatusFollowsTheOutcome) {
  OrderSink sink;
  TurnHooks hooks(sink, nullptr);
  platform::Error boom("boom");
  auto [cancelled, cancel] = platform::WithCancel(platform::Context::Background());
  // Cancelled before the table is built, so the cases that use this context see it as done.
  cancel();
  // The failed case expects a general message in place of "boom", which must not reach the review.
  // The case with both an error and a cancelled context expects "interrupted" with an empty error,
  // since cancellation takes precedence.
  struct Case {
    std::optional<platform::Error> err;
    platform::Context ctx;
    bool interrupted;
    std::string status;
    std::string error;
  } cases[] = {
      {std::nullopt, platform::Context::Background(), false, "completed", ""},
      {boom, platform::Context::Background(), false, "failed",
       "Brevon AI could not complete this task. Inspect its tool output and try again."},
      {boom, cancelled, false, "interrupted", ""},
      {std::nullopt, platform::Context::Background(), true, "interrupted", ""},
  };
  for (const auto& c : cases) {
    // One hooks object serves all the cases because Review is const and changes nothing. The
    // sequence number -1 must come through as it is.
    history::Review r = hooks.Review("id", -1, c.err, c.ctx, 0, 0, c.interrupted);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.Stopped, c.status != "completed");
    EXPECT_EQ(r.AssistantSeq, -1);
  }
}

}  // namespace
}  // namespace brevon::runner
