// What a user who brings their own model server meets, through the API's
// turn and conversation routes, the desktop runner and a gateway on
// loopback: the configured model, failures that name their cause, a stop
// that keeps what was written, and token counts that outlive the turn.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "desktop/api/server.h"
#include "desktop/runner/runner.h"
#include "engine/history/store.h"
#include "engine/model/llm/http_provider.h"
#include "engine/tools/process_tools_testing.h"
#include "platform/json/json.h"
#include "platform/net/url.h"
#include "testkit/fake_gateway.h"
#include "testkit/loopback_server.h"

namespace brevon::runner {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;
using testkit::EventStream;
using testkit::Reply;

class OwnServer : public ::testing::Test {
 protected:
  OwnServer() {
    std::filesystem::create_directory(workspace_);
    auto provider = std::make_shared<llm::HTTPProvider>();
    provider->BaseURL = gw_.base_url() + "/v1";
    provider->APIKey = "local-key";
    provider->Model = "local-model";
    auto runner = std::make_shared<Runner>();
    runner->Store = std::make_shared<history::Store>(*history::Open(dir_ + "/store"));
    runner->Provider = provider;
    runner->BaseURL = provider->BaseURL;
    runner->APIKey = "local-key";
    runner->Model = "local-model";
    runner->MaxSteps = 5;
    runner->MaxTokens = 2048;
    runner->VerifyLock = dir_ + "/verify.lock";
    runner_ = runner;
    server_ = api::Server::New(std::const_pointer_cast<history::Store>(runner->Store), runner);
    http_ = std::make_unique<testkit::LoopbackServer>(server_->Handler());
  }
  ~OwnServer() override {
    http_.reset();
    runner_->StopTerminals();
  }

  // Starts a turn of `session` with no model named, as a client that leaves
  // the choice to the program does; the stream's bytes arrive in body_.
  void Start(const std::string& session, const std::string& prompt) {
    reader_ = std::jthread([this, session, prompt] {
      httplib::Client cli("127.0.0.1", http_->port());
      cli.set_read_timeout(120, 0);
      httplib::Request req;
      req.method = "POST";
      req.path = "/api/turns";
      req.body = json::Encode(json::Value{{"prompt", prompt}, {"workspace", workspace_}, {"sessionId", session}});
      req.set_header("Content-Type", "application/json");
      req.content_receiver = [this](const char* data, size_t n, uint64_t, uint64_t) {
        std::scoped_lock lock(mu_);
        body_.append(data, n);
        cv_.notify_all();
        return true;
      };
      auto res = cli.send(req);
      std::scoped_lock lock(mu_);
      EXPECT_TRUE(res && res->status == 200);
      finished_ = true;
      cv_.notify_all();
    });
  }

  // Waits until the stream holds `needle` (or has ended); the stream so far.
  std::string WaitFor(std::string_view needle) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 120s, [&] { return finished_ || body_.find(needle) != std::string::npos; }))
        << body_;
    return body_;
  }

  std::string Finish() {
    reader_.join();
    std::scoped_lock lock(mu_);
    std::string out = std::move(body_);
    body_.clear();
    finished_ = false;
    return out;
  }

  // The data of the stream's "done" event.
  static json::Value Done(const std::string& stream) {
    const size_t at = stream.find("event: done\ndata: ");
    if (at == std::string::npos) return json::Value();
    const size_t from = at + std::string_view("event: done\ndata: ").size();
    auto data = json::Parse(stream.substr(from, stream.find('\n', from) - from));
    return data ? *data : json::Value();
  }

  // The conversation as the window loads it when it is reopened.
  json::Value Reopen(const std::string& session) {
    httplib::Client cli("127.0.0.1", http_->port());
    auto res = cli.Get(("/api/sessions/" + session + "?workspace=" + platform::url::QueryEscape(workspace_)).c_str());
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
    auto body = res ? json::Parse(res->body) : platform::Result<json::Value>(json::Value());
    return body ? *body : json::Value();
  }

  tools::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  const std::string workspace_ = dir_ + "/ws";
  testkit::FakeGateway gw_;
  std::shared_ptr<Runner> runner_;
  std::shared_ptr<api::Server> server_;
  std::unique_ptr<testkit::LoopbackServer> http_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string body_;
  bool finished_ = false;
  std::jthread reader_;
};

TEST_F(OwnServer, TheConfiguredModelAnswersAndItsTokenCountStays) {
  gw_.PushChat(Reply::Stream(
      EventStream().Text("Hello.").Usage({{"prompt_tokens", 30}, {"completion_tokens", 17}}).Finish("stop").Done()));
  Start("c1", "hi");
  const json::Value done = Done(Finish());
  EXPECT_EQ(done.value("text", ""), "Hello.");
  auto asked = gw_.Requests("/chat/completions");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, "/v1/chat/completions");
  EXPECT_EQ(asked[0].Json().value("model", ""), "local-model");

  const json::Value view = Reopen("c1");
  ASSERT_EQ(view["messages"].size(), 2u) << view.dump();
  EXPECT_EQ(view["messages"][1]["review"]["summary"].value("outputTokens", 0), 17) << view.dump();
}

TEST_F(OwnServer, FailuresNameTheirCauseAndClientErrorsAreSentOnce) {
  struct Case {
    const char* session;
    int status;
    std::string says;
    size_t sent;
  };
  const std::vector<Case> cases = {
      {"wrong-key", 401, "Brevon AI: The model server refused the API key (401). Check the key in the settings.", 1},
      {"wrong-path", 404, "Brevon AI: The model server has no such path (404). Check that the base URL ends in /v1.",
       1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.session);
    const size_t before = gw_.Requests("/chat/completions").size();
    gw_.SetFallback("/chat/completions", Reply::Text(tc.status, "text/plain", "nope"));
    Start(tc.session, "go");
    const json::Value done = Done(Finish());
    EXPECT_EQ(done.value("error", ""), tc.says) << done.dump();
    EXPECT_EQ(gw_.Requests("/chat/completions").size() - before, tc.sent);
    // The same sentence after the reload and after reopening.
    const json::Value view = Reopen(tc.session);
    const json::Value& last = view["messages"].back();
    EXPECT_EQ(last["review"].value("error", ""), tc.says) << view.dump();
  }
}

TEST_F(OwnServer, StopKeepsTheSentenceThatStreamed) {
  gw_.PushChat(Reply::Stream(EventStream().Text("The first sentence.").Stall(60s).Text(" Never sent.").Done()));
  Start("c1", "write slowly");
  std::smatch id;
  const std::string seen = WaitFor("The first sentence.");
  ASSERT_TRUE(std::regex_search(seen, id, std::regex(R"re("turnId":"(turn-[A-Z2-7]+)")re"))) << seen;
  httplib::Client cli("127.0.0.1", http_->port());
  auto res = cli.Post(("/api/turns/" + id[1].str() + "/interrupt").c_str(), "", "application/json");
  ASSERT_TRUE(res && res->status / 100 == 2) << (res ? res->body : "no reply");

  // The window reloads as soon as the interrupt is answered, and again when
  // the conversation is reopened later: both show the text with its stop.
  for (const char* when : {"reload", "reopen"}) {
    SCOPED_TRACE(when);
    if (std::string_view(when) == "reopen") Finish();
    const json::Value view = Reopen("c1");
    ASSERT_EQ(view["messages"].size(), 2u) << view.dump();
    const json::Value& answer = view["messages"][1];
    EXPECT_EQ(answer.value("text", ""), "The first sentence.");
    EXPECT_EQ(answer["review"].value("status", ""), "interrupted");
  }
}

}  // namespace
}  // namespace brevon::runner
