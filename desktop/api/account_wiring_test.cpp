// The account routes as the server wires them: a live chat turn or a running
// scheduled task holds the active account, so it can be neither switched nor
// signed out until that ends.
#include <gtest/gtest.h>

#include "desktop/accounts/account.h"
#include "desktop/accounts/session.h"
#include "desktop/accounts/test_util.h"
#include "desktop/api/server.h"
#include "desktop/turn_routes/live_turns.h"
#include "testkit/api_request.h"
#include "desktop/turns/scripted_runner.h"
#include "testkit/fake_account.h"
#include "testkit/temp_dir.h"

namespace brevon::api {
namespace {

namespace http = platform::http;

// Drives the server's real handler with two stored accounts and shows that switching and signing
// out are refused with 409 while a chat turn is live, and with the same texts while a scheduled
// run is marked as running. Each hold is released before the next step, so the refusals can be
// traced to one cause at a time. At the end the same switch request succeeds.
TEST(AccountWiring, ALiveTurnOrAScheduledRunHoldsTheAccount) {
  testkit::FakeAccountService svc;
  testkit::TempDir dir{"brevon-account-wiring"};
  auto session = accounts::NewSession(std::make_shared<accounts::FileStore>(dir / "session.json"), svc.base_url());
  ASSERT_TRUE(session->Save(accounts::testing::IssuedTokens(svc, "1", "acct_1")).has_value());
  // Saving makes an account active, so the second one is active from here on and switching to the
  // first is a real change.
  ASSERT_TRUE(session->Save(accounts::testing::IssuedTokens(svc, "2", "acct_2")).has_value());
  auto server = Server::New(nullptr, std::make_shared<turns::testing::NoTurnsRunner>());
  server->WithAccount(accounts::AccountOf(session).account);
  auto handler = server->Handler();
  // Calls the handler directly and returns the recorded reply, so status and body can be compared
  // without a listening server.
  auto post = [&](const std::string& target, std::string body) {
    http::RecordingWriter w;
    http::Request r = testkit::RequestTo("POST", target, std::move(body));
    handler(w, r);
    return w;
  };
  const std::string to_first = R"({"accountId":"acct_1"})";
  // The newline at the end is part of the reply body, and the comparison is exact.
  const std::string switch_refused = "{\"error\":\"finish or stop the active run before switching accounts\"}\n";
  const std::string logout_refused = "{\"error\":\"finish or stop the active run before removing this account\"}\n";

  auto turn = server->Turns().NewTurn("/ws", "s1", [] {});
  ASSERT_TRUE(turn.has_value());
  auto w = post("/api/auth/switch", to_first);
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), switch_refused);
  w = post("/api/auth/logout", "");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), logout_refused);
  server->Turns().FinishTurn(*turn);

  server->Turns().SetLocalRunning(true);
  EXPECT_EQ(post("/api/auth/switch", to_first).body(), switch_refused);
  EXPECT_EQ(post("/api/auth/logout", "").body(), logout_refused);
  server->Turns().SetLocalRunning(false);
  // None of the four refused requests changed the active account. The key is the profile's id, a
  // bar and the account id.
  EXPECT_EQ(server->CurrentAccount(), "2|acct_2");

  EXPECT_EQ(post("/api/auth/switch", to_first).status(), 200);
  EXPECT_EQ(server->CurrentAccount(), "1|acct_1");
}

}  // namespace
}  // namespace brevon::api
