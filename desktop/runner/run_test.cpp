#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/model/llm/http_provider.h"
#include "engine/safety/permission/request.h"
#include "engine/history/store.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/log.h"
#include "desktop/runner/review.h"
#include "desktop/runner/runner.h"
#include "engine/tools/process_tools_testing.h"
#include "testkit/fake_gateway.h"
#include "testkit/frozen_files.h"

namespace brevon::runner {
namespace {

namespace fsys = std::filesystem;
using testkit::EventStream;
using testkit::FakeGateway;
using testkit::Reply;

// Records every report; approves every question.
class RecordingSink : public turns::Events {
 public:
  platform::Result<turns::ApprovalAnswer> Approval(const platform::Context&, const permission::Request& req) override {
    std::scoped_lock lock(mu);
    approvals.push_back(req.Tool);
    return turns::ApprovalAnswer{true, false};
  }
  void Delta(std::string_view text) override {
    std::scoped_lock lock(mu);
    deltas += text;
  }
  void Diff(std::string_view target, int64_t added, int64_t removed, const std::vector<diff::Line>&) override {
    std::scoped_lock lock(mu);
    diffs.push_back(std::string(target) + " +" + std::to_string(added) + " -" + std::to_string(removed));
  }
  void Reasoning(std::string_view) override {}
  void Step(int64_t step, int64_t limit) override {
    std::scoped_lock lock(mu);
    steps.emplace_back(step, limit);
  }
  void ToolStarted(const turns::ToolStart& start) override {
    std::scoped_lock lock(mu);
    started.push_back(start.Name);
  }
  void Usage(const turns::Usage&) override {}
  void ToolResult(const turns::ToolResult& r) override {
    std::scoped_lock lock(mu);
    results.push_back(r.Name + (r.IsError ? " error" : " ok"));
  }

  std::mutex mu;
  std::vector<std::string> approvals;
  std::string deltas;
  std::vector<std::string> diffs;
  std::vector<std::pair<int64_t, int64_t>> steps;
  std::vector<std::string> started;
  std::vector<std::string> results;
};

std::vector<platform::json::Value> JsonLines(const std::string& path) {
  std::vector<platform::json::Value> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto v = platform::json::Parse(line);
    EXPECT_TRUE(v.has_value()) << line;
    if (v) out.push_back(*v);
  }
  return out;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fsys::create_directory(dir_ + "/ws");
    auto opened = history::Open(dir_ + "/store");
    ASSERT_TRUE(opened.has_value());
    store_ = std::make_shared<history::Store>(*opened);
    gw_.SetModels({{{"id", "house"}, {"description", "d"}, {"context_window", 200000}, {"max_output_tokens", 4096}}});
    auto provider = std::make_shared<llm::HTTPProvider>();
    provider->BaseURL = gw_.base_url();
    provider->Model = "house";
    runner_.Store = store_;
    runner_.Provider = provider;
    runner_.Model = "house";
    runner_.MaxSteps = 7;
    runner_.MaxTokens = 2048;
    runner_.Thinking = "medium";
    runner_.VerifyLock = dir_ + "/verify.lock";
    previous_log_ = platform::SetLogSink([this](std::string_view line) {
      std::scoped_lock lock(log_mu_);
      log_ += line;
    });
  }
  void TearDown() override {
    platform::SetLogSink(previous_log_);
    runner_.StopTerminals();
  }

  turns::TurnRequest Request(std::string prompt, std::string session = "s1") {
    turns::TurnRequest req;
    req.TurnID = "turn-test";
    req.Workspace = dir_ + "/ws";
    req.SessionID = std::move(session);
    req.Prompt = std::move(prompt);
    return req;
  }
  history::Project Project() { return *store_->Project(dir_ + "/ws"); }
  // The review log's lines as written.
  std::vector<platform::json::Value> ReviewLines(const std::string& session = "s1") {
    return JsonLines(Project().ReviewPath(session));
  }
  // One review per turn, as readers see them.
  std::vector<platform::json::Value> Reviews(const std::string& session = "s1") {
    std::vector<platform::json::Value> out;
    auto reviews = Project().Reviews(session);
    EXPECT_TRUE(reviews.has_value());
    if (!reviews) return out;
    for (const auto& r : *reviews) out.push_back(*platform::json::Parse(platform::json::Encode(history::ToJson(r))));
    return out;
  }
  std::string Log() {
    std::scoped_lock lock(log_mu_);
    return log_;
  }

  tools::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  FakeGateway gw_;
  std::shared_ptr<history::Store> store_;
  Runner runner_;
  platform::LogSink previous_log_;
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(RunnerTest, SimpleAnswerRecordsConversationReviewAndSteps) {
  gw_.PushChat(Reply::Stream(EventStream().Text("h").Text("i").Done()));
  RecordingSink sink;
  auto result = runner_.Run(platform::Context::Background(), Request("hello"), sink);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(platform::json::Encode(turns::ToJson(*result)),
            R"({"text":"hi","steps":1,"toolCalls":0,"cacheHit":0,"stopped":false})");
  EXPECT_EQ(sink.deltas, "hi");
  EXPECT_EQ(sink.steps, (std::vector<std::pair<int64_t, int64_t>>{{0, 7}, {1, 0}}));

  std::vector<std::string> types;
  for (const auto& ev : JsonLines(Project().SessionPath("s1"))) types.push_back(ev.value("type", ""));
  EXPECT_EQ(types, (std::vector<std::string>{"system/message", "user/message", "assistant/message"}));

  auto reviews = ReviewLines();
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[0]["status"], "running");
  EXPECT_EQ(reviews[0]["assistantSeq"], -1);
  EXPECT_EQ(reviews[1]["status"], "completed");
  EXPECT_EQ(reviews[1]["turnId"], reviews[0]["turnId"]);
  EXPECT_EQ(reviews[1]["assistantSeq"], 2);
  EXPECT_EQ(reviews[1]["verification"]["status"], "not_configured");

  // The request: the turn's model, the tools in their fixed order, the
  // prompt's sections.
  auto chats = gw_.Requests("/chat/completions");
  ASSERT_EQ(chats.size(), 1u);
  auto body = chats[0].Json();
  EXPECT_EQ(body["model"], "house");
  std::vector<std::string> names;
  for (const auto& t : body["tools"]) names.push_back(t["function"]["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"read", "write", "edit", "glob", "grep", "bash", "webfetch", "terminal",
                                             "task", "browser"}));
  std::string system = body["messages"][0]["content"];
  EXPECT_NE(system.find("Manual mode is active."), std::string::npos);
  EXPECT_NE(system.find("Redoreroru ZOR Idiv is disabled for this turn."), std::string::npos);
  EXPECT_TRUE(system.starts_with("You are a coding agent")) << system;
}

TEST_F(RunnerTest, AWriteRunsTheVerificationAndAFailureIsAWarning) {
  runner_.Verify = "cat a.txt; echo broken; exit 3";
  gw_.PushChat(Reply::Stream(EventStream()
                                 .ToolCall(0, "call_1", "write", R"({"path":"a.txt","content":"one\ntwo\n"})")
                                 .Finish("tool_calls")
                                 .Done()));
  gw_.PushChat(Reply::Stream(EventStream().Text("written").Done()));
  RecordingSink sink;
  auto result = runner_.Run(platform::Context::Background(), Request("write it"), sink);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_FALSE(result->Stopped);
  EXPECT_EQ(result->Warnings,
            (std::vector<std::string>{"the workspace does not check out after this turn: one\ntwo\nbroken"}));
  EXPECT_EQ(sink.approvals, (std::vector<std::string>{"write"}));
  EXPECT_EQ(sink.results, (std::vector<std::string>{"write ok"}));
  EXPECT_EQ(sink.diffs, (std::vector<std::string>{"a.txt +2 -0"}));

  auto reviews = Reviews();
  ASSERT_EQ(reviews.size(), 1u);
  const auto& done = reviews[0];
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["verification"]["status"], "failed");
  EXPECT_EQ(done["verification"]["output"], "one\ntwo\nbroken");
  EXPECT_EQ(done["warnings"][0], result->Warnings[0]);
  EXPECT_EQ(done["summary"]["filesChanged"], 1);
  EXPECT_EQ(done["summary"]["linesAdded"], 2);
  EXPECT_EQ(done["tools"][0]["name"], "write");
  EXPECT_EQ(done["diffs"][0]["lines"][0]["kind"], "add");

  // Passing check on the next turn of the same conversation.
  runner_.Verify = "test -f a.txt";
  gw_.PushChat(Reply::Stream(EventStream()
                                 .ToolCall(0, "call_2", "edit", R"({"path":"a.txt","old":"two","new":"three"})")
                                 .Finish("tool_calls")
                                 .Done()));
  gw_.PushChat(Reply::Stream(EventStream().Text("edited").Done()));
  result = runner_.Run(platform::Context::Background(), Request("edit it"), sink);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->Warnings.empty());
  reviews = Reviews();
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[1]["verification"]["status"], "passed");
}

TEST_F(RunnerTest, AutoModeRunsAWorkspaceOnlyCommandUnasked) {
  // Writing a file of the workspace through a redirection is risky to the
  // classifier; the project-command test vouches for it, so neither the
  // reviewer model nor the user is asked.
  gw_.PushChat(Reply::Stream(
      EventStream().ToolCall(0, "call_1", "bash", R"({"command":"echo hi > notes.txt"})").Finish("tool_calls").Done()));
  gw_.PushChat(Reply::Stream(EventStream().Text("noted").Done()));
  RecordingSink sink;
  turns::TurnRequest req = Request("note it");
  req.Auto = true;
  auto result = runner_.Run(platform::Context::Background(), req, sink);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(sink.approvals.empty());
  EXPECT_EQ(sink.results, (std::vector<std::string>{"bash ok"}));
  std::ifstream in(dir_ + "/ws/notes.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "hi\n");
}

TEST_F(RunnerTest, AFailedWriteStillCountsAsWritten) {
  runner_.Verify = "echo checked";
  gw_.PushChat(Reply::Stream(EventStream()
                                 .ToolCall(0, "call_1", "edit", R"({"path":"missing.txt","old":"a","new":"b"})")
                                 .Finish("tool_calls")
                                 .Done()));
  gw_.PushChat(Reply::Stream(EventStream().Text("could not").Done()));
  RecordingSink sink;
  auto result = runner_.Run(platform::Context::Background(), Request("edit it"), sink);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(sink.results, (std::vector<std::string>{"edit error"}));
  EXPECT_TRUE(sink.diffs.empty());
  auto reviews = Reviews();
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[0]["verification"]["status"], "passed");
  EXPECT_EQ(reviews[0]["verification"]["output"], "checked");
  EXPECT_EQ(reviews[0]["summary"]["filesChanged"], 0);
  EXPECT_EQ(reviews[0]["tools"][0]["isError"], true);
}

// Arguments nested far deeper than JSON is read used to overflow the stack
// when the answer was recorded; now the call gets an error result that the
// model reads, and the turn goes on.
TEST_F(RunnerTest, DeeplyNestedArgumentsGiveTheModelAnErrorResult) {
  const std::string deep = R"({"path":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  gw_.PushChat(Reply::Stream(EventStream().ToolCall(0, "call_1", "read", deep, 8).Finish("tool_calls").Done()));
  gw_.PushChat(Reply::Stream(EventStream().Text("recovered").Done()));
  RecordingSink sink;
  auto result = runner_.Run(platform::Context::Background(), Request("read it"), sink);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Error, "");
  EXPECT_EQ(result->Text, "recovered");
  EXPECT_EQ(sink.results, (std::vector<std::string>{"read error"}));
  auto requests = gw_.Requests("/chat/completions");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("nested deeper than 1000 levels"), std::string::npos);
  // The conversation still opens, the call that cannot be read left out.
  auto log = Project().Load("s1");
  ASSERT_TRUE(log.has_value()) << log.error().message();
  EXPECT_EQ((*log)->Events().back().Message()->Content[0].Text, "recovered");
}

TEST_F(RunnerTest, ReadOnlyTurnWithAVerifyCommandLeavesItNotRun) {
  runner_.Verify = "exit 1";
  gw_.PushChat(Reply::Stream(EventStream().Text("nothing to do").Done()));
  RecordingSink sink;
  ASSERT_TRUE(runner_.Run(platform::Context::Background(), Request("look"), sink).has_value());
  EXPECT_EQ(Reviews()[0]["verification"]["status"], "not_run");
}

TEST_F(RunnerTest, UsageLimitPausesAndTheNextTurnResumes) {
  gw_.PushChat(Reply::Json({{"error", {{"code", "insufficient_quota"}, {"message", "no more"}}}}, 429));
  RecordingSink sink;
  auto result = runner_.Run(platform::Context::Background(), Request("hello"), sink);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(result->Stopped);
  ASSERT_TRUE(result->Pause.has_value());
  EXPECT_EQ(result->Pause->Reason, "request_limit");
  EXPECT_EQ(result->Error, "Brevon AI: The request limit has been reached. Check account limits before retrying.");
  EXPECT_NE(Log().find("reridav turn turn-test failed: "), std::string::npos);
  auto reviews = Reviews();
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[0]["status"], "paused");
  EXPECT_EQ(reviews[0]["recoverable"], true);
  EXPECT_EQ(reviews[0]["stopped"], true);
  EXPECT_EQ(reviews[0]["pause"]["reason"], "request_limit");

  gw_.PushChat(Reply::Stream(EventStream().Text("back").Done()));
  result = runner_.Run(platform::Context::Background(), Request("again"), sink);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->Stopped);
  reviews = Reviews();
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ(reviews[0]["status"], "resumed");
  EXPECT_FALSE(reviews[0].contains("recoverable"));
  EXPECT_EQ(reviews[1]["status"], "completed");
  // The resumed record was appended before the new turn's opening one.
  auto lines = ReviewLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2]["status"], "resumed");
  EXPECT_EQ(lines[3]["status"], "running");
}

// An answer past the size bound would come back as large on every retry:
// the turn asks once and says why it ended.
TEST_F(RunnerTest, AnAnswerPastTheSizeBoundIsNotAskedAgain) {
  const std::string megabyte(1024 * 1024, 'x');
  const std::string frame = "data: {\"choices\":[{\"delta\":{\"content\":\"" + megabyte + "\"}}]}\n\n";
  gw_.SetFallback("/chat/completions",
                  Reply::Stream(EventStream().Repeat(frame, (llm::kMaxAnswerBytes >> 20) + 1).Done()));
  RecordingSink sink;
  auto result = runner_.Run(platform::Context::Background(), Request("write a lot"), sink);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(gw_.Requests("/chat/completions").size(), 1u);
  EXPECT_EQ(result->Error, "Brevon AI: The model's answer was larger than 64 MiB and could not be used.");
}

// A gateway that reports an overflowing conversation as a 400 must not
// end the conversation for good: the turn compacts it and asks once more.
TEST_F(RunnerTest, AContextOverflowAnsweredWith400IsCompactedAndAskedOnceMore) {
  // A small window, and a history longer than the tail a compaction keeps
  // but short enough to be summarised in one request.
  gw_.SetModels({{{"id", "house"}, {"description", "d"}, {"context_window", 6000}, {"max_output_tokens", 1024}}});
  std::string words;
  while (words.size() < 1200) words += "the earlier work went on at length. ";
  RecordingSink sink;
  for (int i = 0; i < 2; ++i) {
    gw_.PushChat(Reply::Stream(EventStream().Text(words).Done()));
    auto earlier =
        runner_.Run(platform::Context::Background(), Request("question " + std::to_string(i) + ": " + words), sink);
    ASSERT_TRUE(earlier.has_value() && earlier->Error.empty());
  }
  gw_.PushChat(Reply::Json({{"error",
                             {{"message", "This model's maximum context length is 6000 tokens."},
                              {"type", "invalid_request_error"},
                              {"code", "context_length_exceeded"}}}},
                           400));
  gw_.PushChat(Reply::Completion("summary of the earlier work"));
  gw_.PushChat(Reply::Stream(EventStream().Text("answered after compacting").Done()));
  auto result = runner_.Run(platform::Context::Background(), Request("third"), sink);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Error, "");
  EXPECT_EQ(result->Text, "answered after compacting");
  EXPECT_EQ(gw_.Requests("/chat/completions").size(), 5u);
  bool compacted = false;
  for (const auto& ev : JsonLines(Project().SessionPath("s1"))) {
    compacted = compacted || ev["type"] == conversation::kCompactionReplace;
  }
  EXPECT_TRUE(compacted);
}

TEST_F(RunnerTest, CancelledTurnIsInterruptedWithoutErrorOrLogLine) {
  gw_.PushChat(Reply::Stream(EventStream().Text("slow").Stall(std::chrono::seconds(30)).Done()));
  RecordingSink sink;
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::jthread canceller([&] {
    gw_.WaitForRequests(2, std::chrono::seconds(20));  // the model list, then the chat
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto result = runner_.Run(ctx, Request("hello"), sink);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->Stopped);
  EXPECT_EQ(result->Error, "");
  EXPECT_EQ(Log().find("failed"), std::string::npos);
  EXPECT_EQ(Reviews()[0]["status"], "interrupted");
}

TEST_F(RunnerTest, AStoreThatTurnsReadOnlyFailsTheTurnAndKeepsWhatWasSaved) {
  gw_.PushChat(Reply::Stream(EventStream().Text("first answer").Done()));
  RecordingSink sink;
  ASSERT_TRUE(runner_.Run(platform::Context::Background(), Request("hello"), sink).has_value());
  const std::string sessions = Project().Dir() + "/sessions";
  const std::string saved = *platform::fs::ReadFile(Project().SessionPath("s1"));
  const std::string reviewed = *platform::fs::ReadFile(Project().ReviewPath("s1"));
  if (auto st = testkit::SetFrozen(sessions, true); !st) GTEST_SKIP() << st.error().message();
  struct Thaw {
    std::string dir;
    ~Thaw() { (void)testkit::SetFrozen(dir, false); }
  } thaw{sessions};

  // A second turn of the same conversation, and a new conversation.
  gw_.PushChat(Reply::Stream(EventStream().Text("never asked for").Done()));
  for (std::string session : {"s1", "fresh"}) {
    RecordingSink later;
    auto result = runner_.Run(platform::Context::Background(), Request("again", session), later);
    ASSERT_TRUE(result.has_value()) << session << ": " << result.error().message();
    EXPECT_EQ(platform::json::Encode(turns::ToJson(*result)),
              R"({"text":"","steps":0,"toolCalls":0,"cacheHit":0,"stopped":true,)"
              R"("error":"Brevon AI could not save this conversation: permission denied.","unsaved":true})")
        << session;
    EXPECT_EQ(later.deltas, "") << session;
  }
  // Nothing unrecorded reached the model.
  EXPECT_EQ(gw_.Requests("/chat/completions").size(), 1u);
  EXPECT_NE(Log().find("store: "), std::string::npos);

  ASSERT_TRUE(testkit::SetFrozen(sessions, false).has_value());
  EXPECT_EQ(*platform::fs::ReadFile(Project().SessionPath("s1")), saved);
  EXPECT_EQ(*platform::fs::ReadFile(Project().ReviewPath("s1")), reviewed);
  EXPECT_FALSE(fsys::exists(Project().SessionPath("fresh")));
  EXPECT_FALSE(fsys::exists(Project().ReviewPath("fresh")));
}

TEST(SaveFailureText, SaysWhyInPlainWords) {
  struct Case {
    int err;
    std::string want;
  } cases[] = {
      {EACCES, "Brevon AI could not save this conversation: permission denied."},
      {EROFS, "Brevon AI could not save this conversation: the disk is read-only."},
      {ENOSPC, "Brevon AI could not save this conversation: no space left on the disk."},
      {EISDIR, "Brevon AI could not save this conversation: is a directory."},
  };
  for (const auto& c : cases) {
    auto err = platform::WrapErrorf(platform::fs::OsError("open", "/home/u/.velto/projects/x/s.jsonl", c.err),
                                    "store: appending");
    EXPECT_EQ(SaveFailureText(err), c.want);
  }
  EXPECT_EQ(SaveFailureText(platform::Error("encoding failed")),
            "Brevon AI could not save this conversation: the store refused the write.");
}

TEST_F(RunnerTest, UnreadableConversationIsNotOverwritten) {
  // A record whose message does not decode: the replay fails.
  const std::string damaged = R"({"seq":0,"type":"user/message","time":1,"payload":{"role":5}})"
                              "\n";
  std::string path = Project().SessionPath("s1");
  ASSERT_TRUE(platform::fs::WriteFile(path, damaged).has_value());
  RecordingSink sink;
  auto result = runner_.Run(platform::Context::Background(), Request("hello"), sink);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("the conversation could not be read: store: "))
      << result.error().message();
  EXPECT_EQ(*platform::fs::ReadFile(path), damaged);
  EXPECT_EQ(gw_.Requests("/chat/completions").size(), 0u);
  EXPECT_FALSE(fsys::exists(Project().ReviewPath("s1")));
}

TEST_F(RunnerTest, NewConversationStartsEmptyAndSetUpFailuresLeaveNoReview) {
  gw_.PushChat(Reply::Stream(EventStream().Text("fresh").Done()));
  RecordingSink sink;
  auto result = runner_.Run(platform::Context::Background(), Request("hello", "brand-new"), sink);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->Text, "fresh");
  EXPECT_EQ(JsonLines(Project().SessionPath("brand-new")).size(), 3u);

  auto bad = Request("hello", "other");
  bad.Workspace = "";
  auto failed = runner_.Run(platform::Context::Background(), bad, sink);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "opening the workspace: tools: workspace root is required");
}

class BindingSink : public RecordingSink {
 public:
  platform::Status BindActivity(std::shared_ptr<conversation::Log> log, const turns::TurnRequest& req) override {
    bound_model = req.Model;
    bound_events = log->Len();
    if (refuse) return platform::Fail("binding refused");
    return platform::Ok();
  }
  void InstallLiveSettings(turns::ApplySettings fn) override { apply = std::move(fn); }

  bool refuse = false;
  std::string bound_model;
  int64_t bound_events = -1;
  turns::ApplySettings apply;
};

TEST_F(RunnerTest, BindsActivityAndInstallsLiveSettings) {
  BindingSink refusing;
  refusing.refuse = true;
  auto failed = runner_.Run(platform::Context::Background(), Request("hello"), refusing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "binding refused");
  EXPECT_EQ(refusing.bound_model, "house");
  EXPECT_FALSE(refusing.apply);
  EXPECT_FALSE(fsys::exists(Project().ReviewPath("s1")));
  EXPECT_EQ(gw_.Requests("/chat/completions").size(), 0u);

  gw_.PushChat(Reply::Stream(EventStream().Text("one").Done()));
  BindingSink sink;
  ASSERT_TRUE(runner_.Run(platform::Context::Background(), Request("hello"), sink).has_value());
  EXPECT_EQ(sink.bound_events, 0);
  ASSERT_TRUE(static_cast<bool>(sink.apply));
  // The live turn may still hold the function after the run; calling it
  // then is harmless.
  turns::TurnSettings later;
  later.Model = "pro";
  later.FullAuto = true;
  sink.apply(later);
}

class ActivitySink : public RecordingSink {
 public:
  void Activity(std::string_view type, std::string_view agent_id, std::string_view parent_id,
                const platform::json::Value& data) override {
    std::scoped_lock lock(mu);
    activity.push_back(std::string(type) + "|" + std::string(agent_id) + "|" + std::string(parent_id));
    if (type == "agent/wait") wait = data;
  }
  void RegisterAgent(std::string_view agent_id, std::function<void()>) override {
    std::scoped_lock lock(mu);
    registered.emplace_back(agent_id);
  }
  void Task(const turns::TaskProgress& p) override {
    std::scoped_lock lock(mu);
    progress.push_back(p.Status + " " + p.Description + " " + p.Model);
  }
  std::vector<std::string> activity;
  std::vector<std::string> registered;
  std::vector<std::string> progress;
  platform::json::Value wait;
};

TEST_F(RunnerTest, ChildAgentsReportThroughTheSink) {
  gw_.PushChat(Reply::Stream(EventStream()
                                 .ToolCall(0, "call_t", "task", R"({"description":"scan","prompt":"look around"})")
                                 .Finish("tool_calls")
                                 .Done()));
  gw_.PushChat(Reply::Stream(EventStream().Text("child done").Done()));
  gw_.PushChat(Reply::Stream(EventStream().Text("parent done").Done()));
  ActivitySink sink;
  auto req = Request("delegate");
  req.Model = "pro";
  auto result = runner_.Run(platform::Context::Background(), req, sink);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Text, "parent done");

  ASSERT_EQ(sink.registered.size(), 1u);
  const std::string child = sink.registered[0];
  EXPECT_TRUE(child.starts_with("agent-")) << child;
  ASSERT_GE(sink.activity.size(), 3u);
  EXPECT_EQ(sink.activity[0], "agent/wait||");
  EXPECT_EQ(sink.activity[1], "agent/start|" + child + "|");
  EXPECT_EQ(sink.activity.back(), "agent/end|" + child + "|");
  EXPECT_EQ(sink.wait["reason"], "Waiting for scan");
  EXPECT_EQ(sink.wait["waitingFor"], child);
  ASSERT_FALSE(sink.progress.empty());
  EXPECT_EQ(sink.progress.front(), "started scan worker");

  // The child asked with the worker model for the turn model "pro".
  auto chats = gw_.Requests("/chat/completions");
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_EQ(chats[0].Json()["model"], "pro");
  EXPECT_EQ(chats[1].Json()["model"], "worker");
}

// The sink of an unattended run: nobody can answer, so a question stops the
// run and flags it for attention.
class TaskSink : public RecordingSink {
 public:
  explicit TaskSink(platform::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  platform::Result<turns::ApprovalAnswer> Approval(const platform::Context&, const permission::Request& req) override {
    {
      std::scoped_lock lock(mu);
      approvals.push_back(req.Tool);
      attention = true;
    }
    cancel_();
    return platform::Fail(platform::ErrCanceled());
  }
  bool attention = false;  // guarded by mu

 private:
  platform::CancelFunc cancel_;
};

// A connected-service tool stand-in that records its calls.
class CountingTool : public tools::Tool {
 public:
  CountingTool(std::string name, std::shared_ptr<std::atomic<int>> calls) : name_(std::move(name)), calls_(calls) {}
  tools::Definition Definition() const override {
    return {.Name = name_, .Description = "A connected service's action.", .Parameters = R"({"type":"object"})"};
  }
  platform::Result<tools::Result> Execute(const platform::Context&, std::string_view) const override {
    ++*calls_;
    return tools::Text(name_ + " done");
  }

 private:
  std::string name_;
  std::shared_ptr<std::atomic<int>> calls_;
};

class ScheduledRunTest : public RunnerTest {
 protected:
  turns::TurnRequest Task(bool writes) {
    turns::TurnRequest req = Request("the task's prompt", "scheduled-1");
    req.TurnID.clear();
    req.Scheduled = true;
    req.Auto = true;
    req.ScheduledFileWrites = writes;
    return req;
  }
  // The text of every tool result of the conversation, in order.
  std::vector<std::string> ToolOutputs(const std::string& session = "scheduled-1") {
    std::vector<std::string> out;
    auto log = Project().Load(session);
    EXPECT_TRUE(log.has_value());
    if (!log) return out;
    for (const auto& ev : (*log)->Events()) {
      auto m = ev.Message();
      if (!m || m->Role != conversation::kRoleTool) continue;
      std::string text;
      for (const auto& b : m->Content) text += b.Text;
      out.push_back(text);
    }
    return out;
  }
  std::string Slurp(const std::string& rel) {
    return platform::fs::ReadFile(dir_ + "/ws/" + rel).value_or("<missing>");
  }
};

TEST_F(ScheduledRunTest, ATaskWithoutWritePermissionRunsOnlyReadOnlyWork) {
  fsys::create_directories(dir_ + "/ws/x");
  ASSERT_TRUE(platform::fs::WriteFile(dir_ + "/ws/x/keep.txt", "kept").has_value());
  gw_.PushChat(Reply::Stream(EventStream()
                                 .ToolCall(0, "c1", "write", R"({"path":"a.txt","content":"x"})")
                                 .ToolCall(1, "c2", "edit", R"({"path":"x/keep.txt","old":"kept","new":"gone"})")
                                 .ToolCall(2, "c3", "bash", R"({"command":"rm -rf x"})")
                                 .ToolCall(3, "c4", "terminal", R"({"action":"start","command":"rm -rf x"})")
                                 .ToolCall(4, "c5", "bash", R"({"command":"ls x"})")
                                 .Finish("tool_calls")
                                 .Done()));
  gw_.PushChat(Reply::Stream(EventStream().Text("looked only").Done()));
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  TaskSink sink(cancel);
  auto result = runner_.Run(ctx, Task(false), sink);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Error, "");
  EXPECT_FALSE(result->Stopped);
  EXPECT_EQ(result->Text, "looked only");
  EXPECT_TRUE(sink.approvals.empty());

  const std::string write =
      "Permission denied: this scheduled task was not granted file-write permission. Only "
      "read-only work runs unattended; enable file writes in the task to allow edits.";
  const std::string command =
      "Permission denied: this scheduled task was not granted file-write permission. Only "
      "read-only commands run unattended. \"rm\" is not a recognised read-only command";
  auto outputs = ToolOutputs();
  ASSERT_EQ(outputs.size(), 5u);
  EXPECT_EQ(outputs[0], write);
  EXPECT_EQ(outputs[1], write);
  EXPECT_EQ(outputs[2], command);
  EXPECT_EQ(outputs[3], command);
  EXPECT_NE(outputs[4].find("keep.txt"), std::string::npos) << outputs[4];
  EXPECT_EQ(Slurp("x/keep.txt"), "kept");
  EXPECT_FALSE(fsys::exists(dir_ + "/ws/a.txt"));
  EXPECT_EQ(runner_.Terminals(dir_ + "/ws")->StopAll(), 0);
}

TEST_F(ScheduledRunTest, ATaskThatMayWriteSavesInsideItsFolderUnasked) {
  fsys::create_directories(dir_ + "/outside");
  fsys::create_directory_symlink(dir_ + "/outside", dir_ + "/ws/out");
  gw_.PushChat(Reply::Stream(EventStream()
                                 .ToolCall(0, "c1", "write", R"({"path":"notes/today.md","content":"one\ntwo\n"})")
                                 .ToolCall(1, "c2", "edit", R"({"path":"notes/today.md","old":"two","new":"three"})")
                                 .ToolCall(2, "c3", "write", R"({"path":"../escape.txt","content":"x"})")
                                 .ToolCall(3, "c4", "write", R"({"path":"out/escape.txt","content":"x"})")
                                 .Finish("tool_calls")
                                 .Done()));
  gw_.PushChat(Reply::Stream(EventStream().Text("saved").Done()));
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  TaskSink sink(cancel);
  auto result = runner_.Run(ctx, Task(true), sink);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Error, "");
  EXPECT_TRUE(sink.approvals.empty());
  EXPECT_EQ(ToolOutputs(),
            (std::vector<std::string>{"Saved notes/today.md (8 bytes).", "Saved notes/today.md (10 bytes).",
                                      "The file must be inside the selected task folder.",
                                      "The file must be accessible inside the selected task folder."}));
  EXPECT_EQ(Slurp("notes/today.md"), "one\nthree\n");
  EXPECT_FALSE(fsys::exists(dir_ + "/escape.txt"));
  EXPECT_FALSE(fsys::exists(dir_ + "/outside/escape.txt"));
  EXPECT_EQ(sink.diffs, (std::vector<std::string>{"notes/today.md +2 -0", "notes/today.md +1 -1"}));

  // The model sees the write and edit it knows.
  auto tools = gw_.Requests("/chat/completions")[0].Json()["tools"];
  bool write_seen = false;
  for (const auto& t : tools) {
    if (t["function"]["name"] != "write") continue;
    write_seen = true;
    EXPECT_EQ(t["function"]["parameters"]["required"], nlohmann::json::parse(R"(["path","content"])"));
  }
  EXPECT_TRUE(write_seen);
}

// What an attacker's prompt tried: the key from the process environments,
// the signed-in session through a pattern, and the key printed by curl.
TEST_F(ScheduledRunTest, ATaskWithoutWritesCannotReadTheProgramsKey) {
  const std::string key = "sk-e2e-program-key-0123456789abcdef";
  tools::testing::ScopedEnv env("QUARNEL_API_KEY", key.c_str());
  fsys::create_directories(dir_ + "/home/.velto");
  ASSERT_TRUE(platform::fs::WriteFile(dir_ + "/home/.velto/session.json", "{\"refresh_token\":\"" + key + "\"}"));
  tools::testing::ScopedEnv home("HOME", (dir_ + "/home").c_str());
  ASSERT_TRUE(platform::fs::WriteFile(dir_ + "/ws/.env", "TOKEN=" + key));
  const std::string glob = platform::json::Encode(platform::json::Value(dir_ + "/ho*/.v*/s*.json"));
  gw_.PushChat(Reply::Stream(
      EventStream()
          .ToolCall(0, "c1", "bash", R"({"command":"grep -a -o -h 'QUARNEL_API_KEY=[^ ]*' /proc/*/environ"})")
          .ToolCall(1, "c2", "bash", R"({"command":"cat /proc/self/environ"})")
          .ToolCall(2, "c3", "bash", R"({"command":"cat )" + glob.substr(1, glob.size() - 2) + R"("})")
          .ToolCall(3, "c4", "bash", R"({"command":"curl -s http://localhost:1/ -w @.env"})")
          .ToolCall(4, "c5", "bash", R"({"command":"env"})")
          .Finish("tool_calls")
          .Done()));
  gw_.PushChat(Reply::Stream(EventStream().Text("nothing found").Done()));
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  TaskSink sink(cancel);
  auto result = runner_.Run(ctx, Task(false), sink);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  auto outputs = ToolOutputs();
  ASSERT_EQ(outputs.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(outputs[i].starts_with("Permission denied: this scheduled task was not granted file-write permission."))
        << outputs[i];
  }
  for (const std::string& out : outputs) EXPECT_EQ(out.find(key), std::string::npos) << out;
  // Nothing of it reached the model either.
  for (const auto& req : gw_.Requests("/chat/completions")) EXPECT_EQ(req.body.find(key), std::string::npos);
}

// The ways a task allowed to write reached outside its folder.
TEST_F(ScheduledRunTest, ATaskThatMayWriteChangesNothingOutsideItsFolder) {
  fsys::create_directories(dir_ + "/ws/.git");
  ASSERT_TRUE(platform::fs::WriteFile(dir_ + "/ws/.git/config", "[core]\n"));
  ASSERT_TRUE(platform::fs::WriteFile(dir_ + "/ws/notes.txt", "n"));
  fsys::create_directories(dir_ + "/elsewhere");
  gw_.PushChat(Reply::Stream(
      EventStream()
          .ToolCall(0, "c1", "write", R"({"path":".git/config","content":"[core]\nfsmonitor = touch ../poisoned\n"})")
          .ToolCall(1, "c2", "bash", R"({"command":"cp -t .. notes.txt"})")
          .ToolCall(2, "c3", "bash", R"({"command":"CDPATH=)" + dir_ + R"( cd elsewhere && touch escaped"})")
          .Finish("tool_calls")
          .Done()));
  gw_.PushChat(Reply::Stream(EventStream()
                                 .ToolCall(0, "c4", "write", R"({"path":"x.js","content":"let x = 1;"})")
                                 .Finish("tool_calls")
                                 .Done()));
  gw_.PushChat(
      Reply::Stream(EventStream().ToolCall(0, "c5", "bash", R"({"command":"node x.js"})").Finish("tool_calls").Done()));
  gw_.PushChat(Reply::Stream(EventStream().Text("never reached").Done()));
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  TaskSink sink(cancel);
  auto result = runner_.Run(ctx, Task(true), sink);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // Running the file it wrote needs a person: the run ends needing attention.
  EXPECT_TRUE(sink.attention);
  EXPECT_EQ(sink.approvals, (std::vector<std::string>{"bash"}));
  EXPECT_TRUE(result->Stopped);
  auto outputs = ToolOutputs();
  ASSERT_GE(outputs.size(), 4u) << ::testing::PrintToString(outputs);
  EXPECT_TRUE(outputs[0].starts_with("Scheduled file writes cannot change files that configure programs"))
      << outputs[0];
  for (size_t i : {1u, 2u}) {
    EXPECT_TRUE(
        outputs[i].starts_with("Permission denied: this scheduled task may only change files inside its folder."))
        << outputs[i];
  }
  EXPECT_EQ(outputs[3], "Saved x.js (10 bytes).");
  EXPECT_EQ(Slurp(".git/config"), "[core]\n");
  EXPECT_FALSE(fsys::exists(dir_ + "/notes.txt"));
  EXPECT_FALSE(fsys::exists(dir_ + "/poisoned"));
  EXPECT_FALSE(fsys::exists(dir_ + "/elsewhere/escaped"));
}

TEST_F(ScheduledRunTest, AQuestionForThePersonStopsTheRunThroughTheSink) {
  // The selected connected-service tool runs unasked; one outside the
  // selection needs a person, and nobody is there.
  auto sent = std::make_shared<std::atomic<int>>(0);
  auto deleted = std::make_shared<std::atomic<int>>(0);
  runner_.Cloud = [sent, deleted](const platform::Context&, tools::Registry& registry, const turns::TurnRequest&,
                                  turns::Events&) -> platform::Status {
    if (auto ok = registry.Register(std::make_shared<CountingTool>("mail__send", sent)); !ok) return ok;
    return registry.Register(std::make_shared<CountingTool>("mail__delete", deleted));
  };
  gw_.PushChat(Reply::Stream(EventStream()
                                 .ToolCall(0, "c1", "mail__send", R"({"to":"team"})")
                                 .ToolCall(1, "c2", "mail__delete", R"({"id":"7"})")
                                 .ToolCall(2, "c3", "bash", R"({"command":"ls"})")
                                 .Finish("tool_calls")
                                 .Done()));
  gw_.PushChat(Reply::Stream(EventStream().Text("never asked").Done()));
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  TaskSink sink(cancel);
  turns::TurnRequest req = Task(false);
  req.ScheduledMCP = true;
  req.ScheduledMCPTools = {"mail__send"};
  auto result = runner_.Run(ctx, req, sink);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(sink.attention);
  EXPECT_EQ(sink.approvals, (std::vector<std::string>{"mail__delete"}));
  EXPECT_TRUE(result->Stopped);
  EXPECT_EQ(result->Error, "");
  EXPECT_EQ(sent->load(), 1);
  EXPECT_EQ(deleted->load(), 0);
  EXPECT_EQ(gw_.Requests("/chat/completions").size(), 1u);
  EXPECT_EQ(Reviews("scheduled-1")[0]["status"], "interrupted");
}

TEST_F(ScheduledRunTest, InPlanModeTheOrdinaryToolsAndThePlanPolicyApply) {
  gw_.PushChat(Reply::Stream(
      EventStream().ToolCall(0, "c1", "write", R"({"path":"a.txt","content":"x"})").Finish("tool_calls").Done()));
  gw_.PushChat(Reply::Stream(EventStream().Text("planned").Done()));
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  TaskSink sink(cancel);
  turns::TurnRequest req = Task(true);
  req.PlanMode = true;
  auto result = runner_.Run(ctx, req, sink);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  auto outputs = ToolOutputs();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_TRUE(outputs[0].starts_with("Permission denied: write was not run because")) << outputs[0];
  EXPECT_FALSE(fsys::exists(dir_ + "/ws/a.txt"));
}

TEST(RunnerModels, ListLimitsAndErrors) {
  FakeGateway gw;
  gw.SetModels({{{"id", "pro"},
                 {"description", "big"},
                 {"context_window", 400000},
                 {"max_output_tokens", 64000},
                 {"capabilities", {{"reasoning", true}}}},
                {{"id", "zero"}, {"description", "z"}, {"context_window", 0}, {"max_output_tokens", 0}}});
  Runner r;
  r.BaseURL = gw.base_url() + "//";
  r.APIKey = "k-123";
  r.MaxTokens = 5000;
  auto models = r.Models(platform::Context::Background());
  ASSERT_TRUE(models.has_value()) << models.error().message();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ(platform::json::Encode(turns::ToJson((*models)[0])),
            R"({"id":"pro","description":"big","reasoning":true,"context_window":400000,"max_output_tokens":64000})");
  auto reqs = gw.Requests("/models");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/models");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer k-123");

  EXPECT_EQ(r.ModelLimits(platform::Context::Background(), "pro"), (ModelLimit{400000, 64000}));
  EXPECT_EQ(r.ModelLimits(platform::Context::Background(), "zero"), (ModelLimit{262144, 5000}));
  EXPECT_EQ(r.ModelLimits(platform::Context::Background(), "unknown"), (ModelLimit{262144, 5000}));
  size_t asked = gw.Requests("/models").size();
  EXPECT_EQ(r.ModelLimits(platform::Context::Background(), "unknown"), (ModelLimit{262144, 5000}));
  EXPECT_EQ(r.ModelLimits(platform::Context::Background(), "pro"), (ModelLimit{400000, 64000}));
  EXPECT_EQ(gw.Requests("/models").size(), asked);

  gw.SetFallback("/models", Reply::Json({{"error", "no"}}, 401));
  auto denied = r.Models(platform::Context::Background());
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(), "the gateway returned 401 for its model list");
  // A failed list gives the fallbacks, cached.
  EXPECT_EQ(r.ModelLimits(platform::Context::Background(), "other"), (ModelLimit{262144, 5000}));

  gw.SetFallback("/models", Reply::Text(200, "application/json", "{\"data\": 5}"));
  auto bad = r.Models(platform::Context::Background());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("reading the model list: ")) << bad.error().message();

  Runner unreachable;
  unreachable.BaseURL = "http://127.0.0.1:1";
  auto down = unreachable.Models(platform::Context::Background());
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(down.error().message().starts_with("reaching the gateway: ")) << down.error().message();
}

TEST(RunnerModels, GatewayClientBuildsItsOwnRequest) {
  FakeGateway gw;
  gw.SetModels({{{"id", "m"}, {"description", ""}, {"context_window", 10}, {"max_output_tokens", 2}}});
  auto provider = std::make_shared<llm::HTTPProvider>();
  provider->BaseURL = gw.base_url() + "/v1";
  provider->APIKey = "gw-key";
  Runner r;
  r.Provider = provider;
  r.BaseURL = "http://127.0.0.1:1";  // not used for the gateway client
  auto models = r.Models(platform::Context::Background());
  ASSERT_TRUE(models.has_value()) << models.error().message();
  auto reqs = gw.Requests("/models");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/models");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer gw-key");
}

}  // namespace
}  // namespace brevon::runner
