// Signing in as the user meets it: the API's account routes with the real
// account session and the desktop runner, against the fake account service
// and a gateway on loopback. The model requests carry whichever account is
// active, or the configured key when no one is signed in.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>

#include "engine/model/llm/http_provider.h"
#include "engine/history/store.h"
#include "platform/json/json.h"
#include "desktop/api/server.h"
#include "desktop/accounts/account.h"
#include "desktop/runner/runner.h"
#include "desktop/accounts/session.h"
#include "testkit/fake_account.h"
#include "testkit/fake_gateway.h"
#include "testkit/loopback_server.h"
#include "testkit/temp_dir.h"

namespace brevon::runner {
namespace {

namespace json = platform::json;
using testkit::EventStream;
using testkit::FakeAccountService;
using testkit::Reply;
using Json = nlohmann::json;

// Puts the whole stack behind one loopback port. The provider has two routes, /keyed for the
// configured key and /app/v1 for an account, so the path and Authorization header of a recorded
// gateway request show which credential a turn used.
class Program {
 public:
  Program() {
    std::filesystem::create_directory(dir_ / "ws");
    gw_.SetModels({{{"id", "house"}}});
    // One session object is shared by the provider and the server's account routes, so a sign-in,
    // switch or logout made through the API decides the credential of the next model request.
    session_ =
        accounts::NewSession(std::make_shared<accounts::FileStore>(dir_ / "vault/session.json"), svc_.base_url());
    auto provider = std::make_shared<llm::HTTPProvider>();
    provider->BaseURL = gw_.base_url() + "/keyed";
    provider->APIKey = "configured-key";
    provider->OAuthBaseURL = gw_.base_url() + "/app/v1";
    provider->OAuth = session_;
    provider->Model = "house";
    auto runner = std::make_shared<Runner>();
    runner->Store = std::make_shared<history::Store>(*history::Open(dir_ / "store"));
    runner->Provider = provider;
    runner->Model = "house";
    runner->MaxSteps = 3;
    runner->MaxTokens = 2048;
    runner->VerifyLock = dir_ / "verify.lock";
    runner_ = runner;
    // The cast only drops const from the runner's pointer; the store itself was created non-const
    // above, so writing through the server's pointer is well defined.
    server_ = api::Server::New(std::const_pointer_cast<history::Store>(runner->Store), runner);
    server_->WithAccount(accounts::AccountOf(session_).account);
    http_ = std::make_unique<testkit::LoopbackServer>(server_->Handler());
  }
  // The listener goes first, so no new request can reach the runner while its terminals are being
  // stopped. The members then go in reverse order, with dir_ last, so the session and store files
  // outlive the objects that use them.
  ~Program() {
    http_.reset();
    runner_->StopTerminals();
  }

  FakeAccountService& service() { return svc_; }

  // Anything other than "GET" is sent as a POST. It returns a value, so it can't use ASSERT: a
  // missing reply is recorded as a failure and gives null, and a body that isn't JSON gives a
  // discarded value instead of throwing.
  Json Call(const std::string& method, const std::string& path, const std::string& body = "", int want_status = 200) {
    httplib::Client cli("127.0.0.1", http_->port());
    cli.set_read_timeout(120, 0);
    auto res = method == "GET" ? cli.Get(path) : cli.Post(path, body, "application/json");
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, want_status) << path << ": " << res->body;
    return Json::parse(res->body, nullptr, false);
  }

  // Walks the device flow in order: start yields the code, a poll before approval must say
  // pending, and the same poll after Approve must say approved.
  void SignIn(const std::string& subject, const std::string& account) {
    Json grant = Call("POST", "/api/auth/device/start");
    const std::string code = grant.value("device_code", "");
    EXPECT_EQ(Call("POST", "/api/auth/device/poll", json::Encode(json::Value{{"deviceCode", code}})),
              Json({{"state", "pending"}}));
    svc_.Approve(code, FakeAccountService::Profile(subject, account));
    EXPECT_EQ(Call("POST", "/api/auth/device/poll", json::Encode(json::Value{{"deviceCode", code}})),
              Json({{"state", "approved"}}));
  }

  // Runs one turn of a new conversation (each belongs to the account that
  // started it) whose model just answers; the gateway request it made.
  testkit::RecordedRequest Turn() {
    // A fresh ID for each call, "s1", then "s2", keeps a turn from continuing a conversation that
    // another account started.
    const std::string session = "s" + std::to_string(++turns_);
    // The reply must be queued before the POST, because the model request is made while that POST
    // is being served.
    gw_.PushChat(Reply::Stream(EventStream().Text("hello").Done()));
    const size_t before = gw_.Requests("/chat/completions").size();
    httplib::Client cli("127.0.0.1", http_->port());
    cli.set_read_timeout(120, 0);
    auto res = cli.Post("/api/turns",
                        json::Encode(json::Value{{"prompt", "hi"}, {"workspace", dir_ / "ws"}, {"sessionId", session}}),
                        "application/json");
    EXPECT_TRUE(res && res->status == 200);
    if (res) {
      EXPECT_NE(res->body.find("event: done\n"), std::string::npos) << res->body;
    }
    auto sent = gw_.Requests("/chat/completions");
    // Exactly one more request than before proves that the last one recorded belongs to this turn.
    EXPECT_EQ(sent.size(), before + 1);
    return sent.empty() ? testkit::RecordedRequest{} : sent.back();
  }

 private:
  testkit::TempDir dir_{"brevon-account-flow"};
  FakeAccountService svc_;
  testkit::FakeGateway gw_;
  std::shared_ptr<accounts::Session> session_;
  std::shared_ptr<Runner> runner_;
  std::shared_ptr<api::Server> server_;
  std::unique_ptr<testkit::LoopbackServer> http_;
  int turns_ = 0;
};

TEST(AccountFlow, SignInSwitchAndSignOutThroughTheAPI) {
  Program p;
  Json status = p.Call("GET", "/api/auth/status");
  EXPECT_EQ(status["signedIn"], false);
  auto keyed = p.Turn();
  EXPECT_EQ(keyed.path, "/keyed/chat/completions");
  EXPECT_EQ(keyed.Header("Authorization"), "Bearer configured-key");

  p.SignIn("1", "acct_1");
  status = p.Call("GET", "/api/auth/status");
  EXPECT_EQ(status["signedIn"], true);
  EXPECT_EQ(status["account"]["accountId"], "acct_1");
  EXPECT_EQ(status["account"]["id"], "1");
  auto first = p.Turn();
  EXPECT_EQ(first.path, "/app/v1/chat/completions");
  EXPECT_EQ(first.Header("Authorization"), "Bearer at-1");

  p.SignIn("2", "acct_2");
  EXPECT_EQ(p.Turn().Header("Authorization"), "Bearer at-2");
  status = p.Call("GET", "/api/auth/status");
  ASSERT_EQ(status["accounts"].size(), 2u);
  // In this list "id" holds the account ID, whereas in the single "account" object above "id" is
  // the subject ("1") and "accountId" the account.
  EXPECT_EQ(status["accounts"][0]["id"], "acct_2");

  // Switching needs no new device flow: the tokens of the first sign-in were kept, so the next
  // turn carries at-1 again.
  EXPECT_EQ(p.Call("POST", "/api/auth/switch", R"({"accountId":"acct_1"})"), Json({{"ok", true}}));
  EXPECT_EQ(p.Turn().Header("Authorization"), "Bearer at-1");

  EXPECT_EQ(p.Call("POST", "/api/auth/logout"), Json({{"ok", true}}));
  // Logout revokes the access and refresh token of the active account only. The other signed-in
  // account then becomes active, as the next status shows.
  EXPECT_EQ(p.service().Revoked(), (std::vector<std::string>{"at-1", "rt-1"}));
  EXPECT_EQ(p.Call("GET", "/api/auth/status")["account"]["accountId"], "acct_2");
  EXPECT_EQ(p.Turn().Header("Authorization"), "Bearer at-2");

  EXPECT_EQ(p.Call("POST", "/api/auth/logout"), Json({{"ok", true}}));
  // The fake's list grows across logouts, so the first account's pair is still at its front.
  EXPECT_EQ(p.service().Revoked(), (std::vector<std::string>{"at-1", "rt-1", "at-2", "rt-2"}));
  status = p.Call("GET", "/api/auth/status");
  EXPECT_EQ(status["signedIn"], false);
  EXPECT_FALSE(status.contains("account"));
  EXPECT_EQ(status["accounts"], Json::array());
  EXPECT_EQ(p.Turn().Header("Authorization"), "Bearer configured-key");
}

}  // namespace
}  // namespace brevon::runner
