// "Always allow" as the user meets it: through the API's turn and approval
// routes, the desktop runner and a gateway on loopback, over several turns.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>

#include "engine/model/llm/http_provider.h"
#include "engine/history/store.h"
#include "engine/tools/process_tools_testing.h"
#include "platform/json/json.h"
#include "desktop/api/server.h"
#include "desktop/runner/runner.h"
#include "testkit/fake_gateway.h"
#include "testkit/loopback_server.h"
#include "testkit/streamed_reply.h"

namespace brevon::runner {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;
using testkit::EventStream;
using testkit::Reply;

size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The program's API over the real runner, served on loopback.
class AnswersProgram {
 public:
  AnswersProgram() {
    std::filesystem::create_directory(dir_ + "/ws");
    gw_.SetModels({{{"id", "house"}}});
    auto provider = std::make_shared<llm::HTTPProvider>();
    provider->BaseURL = gw_.base_url();
    provider->Model = "house";
    auto runner = std::make_shared<Runner>();
    runner->Store = std::make_shared<history::Store>(*history::Open(dir_ + "/store"));
    runner->Provider = provider;
    runner->Model = "house";
    runner->MaxSteps = 5;
    runner->MaxTokens = 2048;
    runner->VerifyLock = dir_ + "/verify.lock";
    runner_ = runner;
    server_ = api::Server::New(std::const_pointer_cast<history::Store>(runner->Store), runner);
    http_ = std::make_unique<testkit::LoopbackServer>(server_->Handler());
  }
  ~AnswersProgram() {
    http_.reset();
    runner_->StopTerminals();
  }

  const std::string& workspace_dir() const { return workspace_; }
  testkit::FakeGateway& gateway() { return gw_; }

  // Runs one turn of `session` whose model asks for `command` once; every
  // approval question is answered yes, with "always" when `always` is set.
  // How many questions were asked.
  int Turn(const std::string& session, const std::string& command, bool always) {
    gw_.PushChat(Reply::Stream(EventStream()
                                   .ToolCall(0, "call_1", "bash", json::Encode(json::Value{{"command", command}}))
                                   .Finish("tool_calls")
                                   .Done()));
    gw_.PushChat(Reply::Stream(EventStream().Text("done").Done()));

    testkit::StreamedReply turn(
        http_->port(), "/api/turns",
        json::Encode(json::Value{{"prompt", "go"}, {"workspace", workspace_}, {"sessionId", session}}), {}, 120s);
    int answered = 0;
    for (;;) {
      std::string seen;
      bool ended = false;
      const bool woke = turn.WaitUntil(
          [&](const std::string& body, bool done) {
            seen = body;
            ended = done;
            return done || Count(body, "event: approval\n") > static_cast<size_t>(answered);
          },
          120s);
      EXPECT_TRUE(woke) << "the turn neither asked nor ended: " << seen;
      if (!woke || (ended && Count(seen, "event: approval\n") == static_cast<size_t>(answered))) break;
      const std::string id = testkit::StreamedReply::TurnID(seen);
      EXPECT_FALSE(id.empty()) << seen;
      httplib::Client cli("127.0.0.1", http_->port());
      auto res = cli.Post(("/api/turns/" + id + "/approve").c_str(),
                          json::Encode(json::Value{{"approved", true}, {"always", always}}), "application/json");
      EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
      ++answered;
    }
    const std::string body = turn.Finish();
    EXPECT_EQ(turn.status(), 200);
    EXPECT_NE(body.find("event: done\n"), std::string::npos) << body;
    return answered;
  }

 private:
  tools::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  const std::string workspace_ = dir_ + "/ws";
  testkit::FakeGateway gw_;
  std::shared_ptr<Runner> runner_;
  std::shared_ptr<api::Server> server_;
  std::unique_ptr<testkit::LoopbackServer> http_;
};

TEST(ConversationAnswers, AlwaysAllowHoldsForTheRestOfTheConversation) {
  AnswersProgram p;
  const std::string ws = p.workspace_dir();
  // The first turn asks; "always" covers the second turn's call of the same
  // kind, which runs without a question.
  EXPECT_EQ(p.Turn("conv-1", "touch one.txt", true), 1);
  EXPECT_EQ(p.Turn("conv-1", "touch two.txt", true), 0);
  EXPECT_TRUE(std::filesystem::exists(ws + "/two.txt"));
  // Another conversation in the same folder starts with nothing remembered,
  // and a plain yes there is not remembered either.
  EXPECT_EQ(p.Turn("conv-2", "touch three.txt", false), 1);
  EXPECT_EQ(p.Turn("conv-2", "touch four.txt", false), 1);
  // The first conversation still has its answer.
  EXPECT_EQ(p.Turn("conv-1", "touch five.txt", false), 0);
  for (const char* file : {"one.txt", "three.txt", "four.txt", "five.txt"}) {
    EXPECT_TRUE(std::filesystem::exists(ws + "/" + file)) << file;
  }
}

TEST(ConversationAnswers, AOneTimeOnlyCallIsAskedEveryTime) {
  AnswersProgram p;
  // "always" on a plain listing does not cover the same program with a
  // flag that deletes, and "always" on that one remembers nothing.
  EXPECT_EQ(p.Turn("conv-1", "find . -name '*.tmp'", true), 1);
  EXPECT_EQ(p.Turn("conv-1", "find . -name '*.tmp' -delete", true), 1);
  EXPECT_EQ(p.Turn("conv-1", "find . -name '*.tmp' -delete", true), 1);
  EXPECT_EQ(p.Turn("conv-1", "find . -name '*.log'", true), 0);
}

}  // namespace
}  // namespace brevon::runner
