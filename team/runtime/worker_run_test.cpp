/*
 * Runs whole worker jobs against a real git worktree in a temporary folder, with scripted model
 * replies in place of a live model, and checks the run record, the commit and the activity events
 * that come out. A test scripts the replies with Worker, builds a job with Job and then calls Run,
 * which returns only when the run is over, so a stop has to come from a hook or a second thread.
 * Hooks set in the fixture store events and the cancel function under one mutex. The last two
 * tests skip the fixture and call captureWorkerAction and budgetHandoff directly with literal
 * values.
 */
#include "team/runtime/worker_run.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "engine/safety/audit/approval.h"
#include "engine/tools/bound.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "team/runtime/qa.h"
#include "team/runtime/runtime.h"
#include "team/runtime/runtime_test_util.h"
#include "team/workspace.h"
#include "testkit/fake_gateway.h"

namespace brevon::team {
namespace {

// Run output is compared with these reports byte for byte, since a run keeps the worker's report
// text as it was written, even inside a json fence.
const std::string kCompleted = R"({"outcome":"completed","summary":"hello written","blockers":[]})";
const std::string kBlocked = R"({"outcome":"blocked","summary":"no compiler","blockers":["gcc missing"]})";

// The arguments go through the JSON encoder, so a command with quotes or backslashes still reaches
// the tool intact. `final` is what later shows as Final on the recorded check.
ToolCallSpec Verify(std::string id, std::string command, bool final) {
  return {std::move(id), "verify",
          platform::json::Encode(platform::json::Value{{"command", std::move(command)}, {"final", final}})};
}

ToolCallSpec WriteFile(std::string id, std::string path, std::string content) {
  return {std::move(id), "write",
          platform::json::Encode(platform::json::Value{{"path", std::move(path)}, {"content", std::move(content)}})};
}

// Holds copies, because the activity hook gets its arguments by reference and the tests read them
// after the run has ended.
struct ActivityEvent {
  std::string type, agent;
  platform::json::Value data;
};

// A worker of task "hello" in a git worktree of its own, with a runtime
// whose model is a fake gateway.
struct WorkerFixture {
  // Two separate folders: the store and the check logs live under the project, the worker's files
  // and commits in the worktree.
  TempDir project;
  TempDir worktree;
  FakeGateway gw;
  std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
  // Guards `events` and `stop`, which hooks write during a run and which a test may read from
  // another thread.
  std::mutex mu;
  std::vector<ActivityEvent> events;
  platform::CancelFunc stop;

  // The hooks capture `this`, so the fixture has to stay where it was built for as long as the
  // runtime may call them.
  WorkerFixture() {
    testing::UseGateway(gw, *rt);
    rt->Store = OpenStore(project.path());
    rt->OnActivity = [this](const std::string& type, const std::string& agent, const std::string&,
                            const platform::json::Value& data) {
      std::scoped_lock lock(mu);
      events.push_back({type, agent, data});
    };
    // Keeps the cancel function of the agent registered last. Run passes a background context, so
    // calling `stop` is how a test interrupts a worker.
    rt->OnAgentRegister = [this](const std::string&, platform::CancelFunc cancel) {
      std::scoped_lock lock(mu);
      stop = std::move(cancel);
    };
    worktree.Write("README.md", "hello project\n");
    // The branch name has to equal the one Job sets, as the hand-off text and the packet name it.
    Git({"init", "-b", "task-hello-1"});
    ExecutionWorkspace scratch;
    // Commits the README as a base, so that HEAD exists before the worker starts and changes can
    // be told from what was there.
    EXPECT_TRUE(checkpoint(Context::Background(), worktree.path(), scratch, "base"));
  }

  // The output comes back without its final line feed: a file written as "hi\n" is compared with
  // "hi".
  std::string Git(const std::vector<std::string>& args) { return testing::GitIn(worktree.path(), args); }

  // Scripts two kinds of request. Worker requests, recognised by the verify tool they offer, take
  // `steps` in order, one reply for each model call. A request to repair a badly formed report
  // gets only whitespace, so prose stays without a usable report instead of being rescued.
  void Worker(std::vector<Reply> steps) {
    gw.AddLane(Lane{.name = "repair", .first_user = "Repair only the format", .steps = {Reply::Completion(" \n")}});
    gw.AddLane(Lane{.name = "worker", .offers_tool = "verify", .steps = std::move(steps)});
  }

  // A first attempt of task "hello", already marked as running. The task and branch also go into
  // the packet, which is the brief whose encoded size is limited; a test that replaces the packet
  // leaves the task itself as it was.
  FlexibleJob Job(platform::json::Value task = platform::json::Value{{"summary", "Say hello"}}) {
    FlexibleJob job;
    job.id = "hello";
    job.root = worktree.path();
    job.branch = "task-hello-1";
    job.task = std::move(task);
    job.run.ID = "1";
    job.run.Status = std::string(kRunRunning);
    job.run.Attempts = 1;
    job.run.AgentID = "team-hello-1";
    job.run.Branch = job.branch;
    job.packet = platform::json::Value{{"task", job.task}, {"branch", job.branch}};
    return job;
  }

  // Blocks until the run has ended. `err` is set when the job could not be run, as with an
  // oversized packet; a run that merely failed, paused or was interrupted has no `err` and tells
  // its result in Status.
  FlexibleOutcome Run(const FlexibleJob& job) { return rt->executeFlexibleJob(Context::Background(), job, job.run); }

  // Returns a copy taken under the lock, so a test can walk it without holding the mutex.
  std::vector<ActivityEvent> Events() {
    std::scoped_lock lock(mu);
    return events;
  }
};

TEST(FlexibleWorker, WritesVerifiesReportsAndIsCommitted) {
  WorkerFixture f;
  f.Worker({Reply::Completion("", {WriteFile("c1", "hello.txt", "hi\n")}),
            Reply::Completion("", {Verify("c2", "grep -q hi hello.txt", true)}), Reply::Completion(kCompleted)});
  // The turn learns each call with the task whose worktree it changed.
  std::vector<std::string> reported;
  // Both tool hooks are set, yet the expected list has no "tool c1" entry: when OnWorkerTool is
  // there, a worker's calls go to it and not to OnTool as well.
  f.rt->OnTool = [&](const conversation::Block& call, const tools::Result&) {
    reported.push_back("tool " + call.CallID);
  };
  f.rt->OnWorkerTool = [&](const conversation::Block& call, const tools::Result& r, const std::string& task) {
    reported.push_back(call.CallID + " " + task + " " + r.DiffTarget);
  };
  const FlexibleOutcome out = f.Run(f.Job());
  ASSERT_FALSE(out.err) << out.err->message();
  // The second entry ends in a space because a verify call has no file to name as its DiffTarget.
  EXPECT_EQ(reported, (std::vector<std::string>{"c1 hello hello.txt", "c2 hello "}));
  const team::Run& run = out.run;
  EXPECT_EQ(run.Status, "passed") << run.Output;
  EXPECT_EQ(run.Output, kCompleted);
  EXPECT_EQ(run.StopReason, "");
  ASSERT_EQ(run.Checks.size(), 1u);
  EXPECT_TRUE(run.Checks[0].Final);
  EXPECT_TRUE(run.Checks[0].Passed);
  EXPECT_EQ(run.Checks[0].Command, "grep -q hi hello.txt");
  EXPECT_EQ(run.Checks[0].Log, ".halvex/team/checks/hello-1-1-1.log");
  // The log path is relative to the project, not to the worktree, so it is not among the files the
  // worker's commit carries.
  EXPECT_TRUE(platform::fs::ReadFile(f.project.At(run.Checks[0].Log)));
  EXPECT_EQ(run.ChangedFiles, std::vector<std::string>{"hello.txt"});
  // Three scripted replies make three steps and three usage calls; two of them carried a tool
  // call, hence two recent actions below. The limit of 10 applies here because the test leaves
  // MaxSteps alone.
  EXPECT_EQ(run.StepsUsed, 3);
  EXPECT_EQ(run.StepLimit, 10);
  ASSERT_TRUE(run.Usage);
  EXPECT_EQ(run.Usage->Calls, 3);
  ASSERT_EQ(run.RecentActions.size(), 2u);
  EXPECT_EQ(run.RecentActions[1].Tool, "verify");
  // The commit holds the work, with the run's status in its message.
  EXPECT_EQ(run.Commit, f.Git({"rev-parse", "HEAD"}));
  EXPECT_EQ(f.Git({"log", "-1", "--format=%s"}), "Team task hello: passed");
  EXPECT_EQ(f.Git({"show", "HEAD:hello.txt"}), "hi");
  // The worker's live activity, from its start to its one end.
  const auto events = f.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().type, "agent/start");
  EXPECT_EQ(events.back().type, "agent/end");
  EXPECT_EQ(events.back().data["status"], "done");
  for (const ActivityEvent& e : events) EXPECT_EQ(e.agent, "team-hello-1");
}

// Which reports and checks make a run pass.
// A tracked file the worker turned into a link would read as deleted:
// the run is refused with the reason, and its commit keeps the file.
TEST(FlexibleWorker, AFileTurnedIntoALinkFailsTheRunAndIsNotCommitted) {
  WorkerFixture f;
  f.worktree.Write("settings.txt", "the person's settings\n");
  f.worktree.Write("notes.txt", "notes\n");
  // Both files are committed first, so settings.txt is a tracked file when the worker replaces it.
  f.Git({"add", "settings.txt", "notes.txt"});
  f.Git({"commit", "-m", "files"});
  // The check passes, because `test -e` follows the link to notes.txt, and the report says
  // completed. The link is therefore the one thing that can fail this run.
  f.Worker({Reply::Completion("", {{"c1", "bash", R"({"command":"ln -sf notes.txt settings.txt"})"}}),
            Reply::Completion("", {Verify("c2", "test -e settings.txt", true)}), Reply::Completion(kCompleted)});
  const FlexibleOutcome out = f.Run(f.Job());
  ASSERT_FALSE(out.err) << out.err->message();
  EXPECT_EQ(out.run.Status, "failed");
  EXPECT_EQ(out.run.StopReason, "link_refused");
  EXPECT_EQ(out.run.Output,
            "a symbolic link replaced settings.txt; links are not carried into the project, so write the file's "
            "content instead");
  // The first six characters of this listing are the file mode: 100644 is a regular file, while a
  // link would show 120000.
  EXPECT_EQ(f.Git({"ls-files", "-s", "settings.txt"}).substr(0, 6), "100644");
  EXPECT_EQ(f.Git({"show", out.run.Commit + ":settings.txt"}), "the person's settings");
}

// A catch-up merge left with its conflict would be committed with the
// markers: the run cannot pass while it is unresolved or unfinished, and
// its commit gives the unresolved merge up, so the next attempt meets the
// conflict again instead of the markers.
TEST(FlexibleWorker, AnUnresolvedCatchUpMergeCannotPass) {
  WorkerFixture f;
  f.worktree.Write("app.txt", "one\n");
  f.Git({"add", "app.txt"});
  f.Git({"commit", "-m", "app"});
  // Both branches change the single line "one" of app.txt, to "integration" and to "worker", so
  // merging them is certain to conflict.
  f.Git({"checkout", "-q", "-b", "integration"});
  f.worktree.Write("app.txt", "integration\n");
  f.Git({"commit", "-qam", "integration"});
  f.Git({"checkout", "-q", "task-hello-1"});
  f.worktree.Write("app.txt", "worker\n");
  f.Git({"commit", "-qam", "worker"});
  const std::string worker_commit = f.Git({"rev-parse", "HEAD"});

  struct Case {
    const char* name;
    bool staged;
    std::string want;
  };
  const Case cases[] = {
      {"conflict", false, "unresolved merge conflicts in app.txt; resolve them and commit the merge before reporting"},
      {"staged", true, "a merge is still in progress; commit or abort it before reporting"},
  };
  // The cases share one worktree. The first run's commit gives its merge up and leaves "worker" in
  // app.txt, so the second case can start the same merge and meet the same conflict.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The merge is expected to stop with a conflict; a merge that succeeded would leave the run
    // nothing to refuse.
    EXPECT_FALSE(gitCommand(Context::Background(), f.worktree.path(), {"merge", "--no-edit", "integration"}));
    // Adding the file with its markers clears the unmerged entry in the index but does not end the
    // merge. Git then lists no conflicts, so the run has to notice the unfinished merge by itself.
    if (c.staged) f.Git({"add", "app.txt"});
    // Each case gets its own gateway with a full script, and the runtime is pointed at it before
    // the run. The check and the report both succeed, which leaves the merge as the reason for
    // failing.
    FakeGateway gw;
    testing::UseGateway(gw, *f.rt);
    gw.AddLane(
        Lane{.name = "worker",
             .offers_tool = "verify",
             .steps = {Reply::Completion("", {Verify("c1", "test -e app.txt", true)}), Reply::Completion(kCompleted)}});
    const FlexibleOutcome out = f.Run(f.Job());
    ASSERT_FALSE(out.err) << out.err->message();
    EXPECT_EQ(out.run.Status, "failed");
    EXPECT_EQ(out.run.StopReason, "merge_unresolved");
    EXPECT_EQ(out.run.Output, c.want);
    if (!c.staged) {
      // The commit sits directly on the worker's own commit and holds the worker's text, without
      // conflict markers or the other side's line.
      EXPECT_EQ(f.Git({"rev-parse", out.run.Commit + "^"}), worker_commit) << "not a merge";
      EXPECT_EQ(f.Git({"show", out.run.Commit + ":app.txt"}), "worker");
    }
  }
}

TEST(FlexibleWorker, OutcomeOfTheReportAndTheRecordedChecks) {
  // A refused completion keeps the worker's report below the refusal, so the reader of the run
  // sees what was claimed.
  const std::string not_verified = std::string(kWorkerNotVerified) + "\nWorker report: " + kCompleted;
  struct Case {
    std::string name;
    std::vector<Reply> steps;
    std::string status, stop_reason, output;
  };
  // The order of the checks decides. "false" followed by a final pass is accepted, but a final
  // pass followed by "false" is not. A pass that is not final leaves an earlier failure open when
  // it ran another command: "false" then "true" fails. A blocked report fails without a stop
  // reason, and so does prose that the blank repair reply could not turn into a report.
  const Case cases[] = {
      {"a final pass forgives the failures before it",
       {Reply::Completion("", {Verify("c1", "false", false)}),
        Reply::Completion("", {Verify("c2", "false || true", true)}), Reply::Completion(kCompleted)},
       "passed",
       "",
       kCompleted},
      {"a failure after the final pass is not forgiven",
       {Reply::Completion("", {Verify("c1", "true", true)}), Reply::Completion("", {Verify("c2", "false", false)}),
        Reply::Completion(kCompleted)},
       "failed",
       "verification_failed",
       not_verified},
      {"a failing command not run again after a pass of another",
       {Reply::Completion("", {Verify("c1", "false", false)}), Reply::Completion("", {Verify("c2", "true", false)}),
        Reply::Completion(kCompleted)},
       "failed",
       "verification_failed",
       not_verified},
      {"completed without any check", {Reply::Completion(kCompleted)}, "failed", "verification_failed", not_verified},
      {"a report in a json fence counts",
       {Reply::Completion("", {Verify("c1", "true", true)}), Reply::Completion("```json\n" + kCompleted + "\n```")},
       "passed",
       "",
       "```json\n" + kCompleted + "\n```"},
      {"blocked",
       {Reply::Completion("", {Verify("c1", "true", true)}), Reply::Completion(kBlocked)},
       "failed",
       "",
       kBlocked},
      {"prose repaired into nothing",
       {Reply::Completion("", {Verify("c1", "true", true)}), Reply::Completion("All good.")},
       "failed",
       "",
       std::string(kWorkerNoReport)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh worktree for each case, since every run adds a commit and its checks would otherwise
    // mix with those of the next.
    WorkerFixture f;
    f.Worker(c.steps);
    const FlexibleOutcome out = f.Run(f.Job());
    ASSERT_FALSE(out.err) << out.err->message();
    EXPECT_EQ(out.run.Status, c.status);
    EXPECT_EQ(out.run.StopReason, c.stop_reason);
    EXPECT_EQ(out.run.Output, c.output);
    // Every outcome is committed.
    EXPECT_EQ(out.run.Commit, f.Git({"rev-parse", "HEAD"}));
    // The commit subject ends in the run's status, so failed runs can be told from passed ones in
    // the log.
    EXPECT_EQ(f.Git({"log", "-1", "--format=%s"}), "Team task hello: " + c.status);
  }
}

// Independent QA may only add tests; what it finds is kept for repair.
TEST(FlexibleWorker, QAEditingSourceIsStoppedAndQAWithFailingEvidenceHasFindings) {
  // The role in the task is what turns the same worker into a QA pass.
  const platform::json::Value qa_task{{"summary", "Check hello"}, {"role", "qa"}};
  {
    WorkerFixture f;
    // Being under tests/ does not make this file open to QA: it was committed before the run, so
    // it belongs to what QA was given. QA may add tests beside it but not weaken it.
    f.worktree.Write("tests/old_test.py", "def test_old(): pass\n");
    f.Git({"add", "tests/old_test.py"});
    f.Git({"commit", "-m", "old test"});
    const std::string head = f.Git({"rev-parse", "HEAD"});
    // The edit is made by a shell redirect rather than the write tool, and the final check and
    // report both succeed. The changed file alone stops the run.
    f.Worker(
        {Reply::Completion("", {{"c1", "bash", R"({"command":"echo 'def test_weak(): pass' > tests/old_test.py"})"}}),
         Reply::Completion("", {Verify("c2", "true", true)}), Reply::Completion(kCompleted)});
    const FlexibleOutcome out = f.Run(f.Job(qa_task));
    ASSERT_FALSE(out.err);
    EXPECT_EQ(out.run.Status, "failed");
    EXPECT_EQ(out.run.StopReason, "qa_source_changed");
    EXPECT_EQ(out.run.Output, std::string(kQASourceChanged));
    // Not committed: the branch keeps what QA was given.
    EXPECT_EQ(out.run.Commit, "");
    EXPECT_EQ(f.Git({"rev-parse", "HEAD"}), head);
  }
  {
    WorkerFixture f;
    // Here QA adds a new test, the final check fails and the report is blocked. That counts as
    // findings, not as a plain verification failure, and the new test is committed so that a
    // repair can run it.
    f.Worker({Reply::Completion("", {WriteFile("c1", "tests/hello_test.py", "def test_hello(): assert False\n")}),
              Reply::Completion("", {Verify("c2", "false", true)}), Reply::Completion(kBlocked)});
    const FlexibleOutcome out = f.Run(f.Job(qa_task));
    ASSERT_FALSE(out.err);
    EXPECT_EQ(out.run.Status, "failed");
    EXPECT_EQ(out.run.StopReason, "qa_findings");
    EXPECT_EQ(out.run.QATestFiles, std::vector<std::string>{"tests/hello_test.py"});
    EXPECT_FALSE(out.run.ReviewedSourceHash.empty());
    EXPECT_EQ(f.Git({"show", "HEAD:tests/hello_test.py"}), "def test_hello(): assert False");
  }
}

TEST(FlexibleWorker, StepLimitHandsOffWithTheLatestFailureAndTheNoticeComesOnce) {
  WorkerFixture f;
  f.rt->MaxSteps = 4;
  std::vector<Reply> steps;
  // Four replies, each with a tool call and none with a report, use up the limit exactly. Call 1
  // fails and calls 2 and 3 pass, so the hand-off has to look back past two later successes to
  // name the failure.
  for (int i = 0; i < 4; i++) {
    steps.push_back(Reply::Completion("", {Verify("c" + std::to_string(i), i == 1 ? "false" : "true", false)}));
  }
  f.Worker(steps);
  const FlexibleOutcome out = f.Run(f.Job());
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.run.Status, "failed");
  EXPECT_EQ(out.run.StopReason, "step_limit");
  // Only the start is compared, because the output of the failed check follows it.
  EXPECT_TRUE(
      out.run.Output.starts_with("Worker reached its 4-step budget. Work is checkpointed on task-hello-1 for "
                                 "coordinator diagnosis.\nLatest failure: verify false\n"))
      << out.run.Output;
  const auto requests = f.gw.LaneRequests("worker");
  ASSERT_EQ(requests.size(), 4u);
  // Request 0 is sent with four calls left, itself included, and request 1 with three, which is
  // when the notice appears. It stays in the conversation, so requests 2 and 3 carry it too.
  for (size_t i = 0; i < requests.size(); i++) {
    const bool noticed = requests[i].body.find("Three model calls remain") != std::string::npos;
    EXPECT_EQ(noticed, i >= 1) << "request " << i;
  }
  // The notice is one message, however many requests carry it.
  const std::string last = requests[3].body;
  // The first and the last match are at the same place, so the text occurs once.
  EXPECT_EQ(last.find("Three model calls remain"), last.rfind("Three model calls remain"));
}

TEST(FlexibleWorker, AnOversizedPacketFailsBeforeAnyModelRequest) {
  WorkerFixture f;
  f.Worker({Reply::Completion(kCompleted)});
  FlexibleJob job = f.Job();
  // 96,001 bytes of packet JSON: {"pad":"xxx..."} is 10 bytes around the text.
  job.packet = platform::json::Value{{"pad", std::string(96001 - 10, 'x')}};
  ASSERT_EQ(platform::json::Encode(job.packet).size(), 96001u);
  const FlexibleOutcome out = f.Run(job);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "task brief exceeds context budget; split or shorten it");
  // The size is checked before the run is touched: the status is still the one Job set, and no
  // request has gone out.
  EXPECT_EQ(out.run.Status, "running");
  EXPECT_TRUE(f.gw.Requests("/chat/completions").empty());
  const auto events = f.Events();
  ASSERT_FALSE(events.empty());
  // A refused brief still ends the agent's activity, so a live view is not left with a worker that
  // seems to be running.
  EXPECT_EQ(events.back().type, "agent/end");
  EXPECT_EQ(events.back().data["status"], "failed");

  // One byte less runs.
  WorkerFixture g;
  // A blocked report is enough here: the run fails, but without `err`, which shows that 96,000
  // bytes are accepted.
  g.Worker({Reply::Completion(kBlocked)});
  FlexibleJob fits = g.Job();
  fits.packet = platform::json::Value{{"pad", std::string(96000 - 10, 'x')}};
  EXPECT_FALSE(g.Run(fits).err);
}

TEST(FlexibleWorker, AStoppedWorkerIsInterruptedWithItsWorkCommitted) {
  WorkerFixture f;
  // The first reply leaves a file in the worktree; the second stalls for five minutes, so the
  // worker is in the middle of a model request when the stop arrives.
  f.Worker({Reply::Completion("", {WriteFile("c1", "half.txt", "half\n")}),
            Reply::Stream(testkit::EventStream().Stall(std::chrono::minutes(5)).Done())});
  // Run blocks this thread, so the stop needs one of its own. Should the wait time out, the stop
  // is still sent and the test ends instead of hanging.
  std::thread stopper([&] {
    // The second request is the stalled one.
    EXPECT_TRUE(f.gw.WaitForRequests(2, std::chrono::seconds(60)));
    std::scoped_lock lock(f.mu);
    f.stop();
  });
  const FlexibleOutcome out = f.Run(f.Job());
  // Joined before any assertion that may leave the test, since destroying a thread that is still
  // joinable terminates the program.
  stopper.join();
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.run.Status, "interrupted");
  EXPECT_FALSE(out.run.Commit.empty());
  EXPECT_EQ(f.Git({"log", "-1", "--format=%s"}), "Team task hello: interrupted");
  EXPECT_EQ(f.Git({"show", "HEAD:half.txt"}), "half");
  const auto events = f.Events();
  EXPECT_EQ(events.back().type, "agent/end");
  EXPECT_EQ(events.back().data["status"], "stopped");
}

TEST(FlexibleWorker, AStopAfterTheFinalAnswerLeavesAPassedRunPassed) {
  WorkerFixture f;
  f.Worker({Reply::Completion("", {Verify("c1", "true", true)}), Reply::Completion(kCompleted)});
  // The stop lands once the last model answer is in: nothing the worker
  // did is cut short.
  int calls = 0;
  // Usage is reported once for each of the two replies, so the second report belongs to the final
  // answer.
  f.rt->OnUsage = [&](const llm::Usage&) {
    if (++calls == 2) f.stop();
  };
  const FlexibleOutcome out = f.Run(f.Job());
  ASSERT_FALSE(out.err);
  // Shows that the stop was really sent; otherwise the run would pass without having tested
  // anything.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(out.run.Status, "passed") << out.run.Output;
  EXPECT_EQ(f.Git({"log", "-1", "--format=%s"}), "Team task hello: passed");
}

// Asks the person about everything; the person has not answered yet.
class PendingPerson : public agent::Guard {
 public:
  // Fails with an approval error that carries the question, which the run treats as a pause rather
  // than as a failed tool call.
  platform::Result<agent::Verdict> Permit(const Context&, std::string_view, std::string_view arguments, bool,
                                          const audit::Transcript&) override {
    return platform::Fail(audit::NewApprovalRequired("May the worker run " + std::string(arguments) + "?"));
  }
};

TEST(FlexibleWorker, ACommandThatNeedsConsentPausesTheRunWithTheQuestion) {
  WorkerFixture f;
  f.rt->Guard = std::make_shared<PendingPerson>();
  // The second reply would complete the run if the worker went on without an answer, and the run
  // would then not end as paused.
  f.Worker(
      {Reply::Completion("", {{"c1", "bash", R"({"command":"terraform apply"})"}}), Reply::Completion(kCompleted)});
  const FlexibleOutcome out = f.Run(f.Job());
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.run.Status, "paused");
  EXPECT_EQ(out.run.StopReason, "approval");
  EXPECT_NE(out.run.Output.find("terraform apply"), std::string::npos) << out.run.Output;
  const auto events = f.Events();
  EXPECT_EQ(events.back().data["status"], "paused");
  // The activity summary is the question itself, so a live view can show what the person has to
  // answer.
  EXPECT_EQ(events.back().data["summary"], out.run.Output);
}

TEST(WorkerAction, ShowsTheWorktreeAsDotAndBoundsWhatItKeeps) {
  const std::string root = "/tmp/team/workers/a-1";
  tools::Result ok = tools::Text("built " + root + "/out.js");
  struct Case {
    std::string tool, arguments;
    std::string target;
  };
  // A leading "cd <root> && " is dropped whole, while the root elsewhere becomes ".". An empty
  // command falls back to the path, and arguments that are not JSON give an empty target instead
  // of an error.
  const Case cases[] = {
      {"bash", R"({"command":"cd /tmp/team/workers/a-1 && npm test"})", "npm test"},
      {"bash", R"({"command":"ls /tmp/team/workers/a-1/src"})", "ls ./src"},
      {"write", R"({"path":"/tmp/team/workers/a-1/a.txt","content":"x"})", "./a.txt"},
      {"bash", R"({"command":"","path":"p"})", "p"},
      {"read", "not json", ""},
  };
  for (const Case& c : cases) {
    const WorkerAction a = captureWorkerAction(root, conversation::ToolCall("c", c.tool, c.arguments), ok);
    EXPECT_EQ(a.Tool, c.tool);
    EXPECT_EQ(a.Target, c.target) << c.arguments;
    EXPECT_EQ(a.Output, "built ./out.js");
    EXPECT_FALSE(a.Failed);
  }
  // Of 2,000 characters the target keeps the first 1,024 plus the truncation marker. The output is
  // bounded separately, so a long command takes no room from it.
  const std::string long_command(2000, 'c');
  const WorkerAction big = captureWorkerAction(
      root,
      conversation::ToolCall("c", "bash", platform::json::Encode(platform::json::Value{{"command", long_command}})),
      tools::ErrorResult(std::string(10000, 'o')));
  EXPECT_EQ(big.Target, long_command.substr(0, 1024) + std::string(kTruncationMarker));
  EXPECT_TRUE(big.Failed);
  EXPECT_EQ(big.Output, tools::BoundText(std::string(10000, 'o'), 2400, 1200).Text);
}

TEST(BudgetHandoff, NamesTheLatestFailureElseTheLatestAction) {
  team::Run run;
  run.StepLimit = 40;
  run.Branch = "task-a-1";
  const std::string head =
      "Worker reached its 40-step budget. Work is checkpointed on task-a-1 for coordinator "
      "diagnosis.";
  // With no actions recorded, the text ends after the first sentences, without a trailing line
  // feed.
  EXPECT_EQ(budgetHandoff(run), head);
  // Actions are kept oldest first. The failed npm test is named although a successful read came
  // after it; once its flag is cleared below, the last entry is used instead.
  run.RecentActions = {{"bash", "npm test", "1 failed", true}, {"read", "a.js", "...", false}};
  EXPECT_EQ(budgetHandoff(run), head + "\nLatest failure: bash npm test\n1 failed");
  run.RecentActions[0].Failed = false;
  EXPECT_EQ(budgetHandoff(run), head + "\nLatest action: read a.js\n...");
}

}  // namespace
}  // namespace brevon::team
