// The account routes on their own mux, with the real account session over a
// file vault and the fake account service on loopback.
#include "desktop/accounts/routes.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/json/json.h"
#include "desktop/accounts/account.h"
#include "desktop/accounts/session.h"
#include "testkit/api_request.h"
#include "testkit/fake_account.h"
#include "testkit/temp_dir.h"

namespace brevon::accounts {
namespace {

namespace json = platform::json;
namespace http = platform::http;
using testkit::FakeAccountService;
using testkit::Reply;
using Json = nlohmann::json;

// One reply: its HTTP status and its parsed body.
struct AccountCall {
  int status;
  Json body;
};

// Runs one request through the handler in this process, with a recording writer in place of a
// connection.
AccountCall Do(const http::Handler& h, std::string method, const std::string& target, std::string body = "") {
  http::RecordingWriter w;
  http::Request r = testkit::RequestTo(std::move(method), target, std::move(body));
  h(w, r);
  // The last argument turns parse exceptions off. A reply that is not JSON becomes a discarded
  // value, and the expectation below then fails with the raw text shown.
  Json parsed = Json::parse(w.body(), nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << target << ": " << w.body();
  return AccountCall{w.status(), parsed};
}

// The order of the members matters, because each initializer uses earlier ones: the service
// address and the file make the session, the session gives the account, and the account goes into
// the handler. The handler also captures `this`, so a fixture must stay where it was built.
struct AccountRoutesFixture {
  FakeAccountService svc;
  testkit::TempDir dir{"brevon-account-routes"};
  std::shared_ptr<FileStore> file = std::make_shared<FileStore>(dir / "session.json");
  std::shared_ptr<Session> session = NewSession(file, svc.base_url());
  std::shared_ptr<Account> account = AccountOf(session).account;
  // Stands for a live chat turn or a running scheduled task.
  std::atomic<bool> busy = false;
  // `busy` is read at each check, not at registration, so a test can change it between requests.
  http::Handler h = AccountRoutesOf(account, [this] { return busy.load(); });

  // Static, so that a test can pass a null account without building the service, vault and
  // session.
  static http::Handler AccountRoutesOf(std::shared_ptr<Account> account, ActiveTurns active) {
    http::ServeMux mux;
    EXPECT_TRUE(RegisterAccountRoutes(mux, std::move(account), std::move(active)).has_value());
    return mux.AsHandler();
  }
  // The user's id and the account's id joined by a bar, as in "42|acct_1". Two users with the same
  // account id would still differ.
  std::string CurrentAccount() const { return ActiveAccountKey(account.get()); }
  AccountCall Get(std::string target) { return Do(h, "GET", std::move(target)); }
  AccountCall Post(std::string target, std::string body = "") {
    return Do(h, "POST", std::move(target), std::move(body));
  }
  // Signs in through start, approval and poll; the poll's reply.
  AccountCall SignIn(const Json& profile) {
    AccountCall start = Post("/api/auth/device/start");
    EXPECT_EQ(start.status, 200) << start.body;
    std::string code = start.body.value("device_code", "");
    // Approval comes before the single poll, which would otherwise answer "pending" and store
    // nothing.
    svc.Approve(code, profile);
    return Post("/api/auth/device/poll", json::Encode(json::Value{{"deviceCode", code}}));
  }
};

TEST(AccountRoutes, WithoutAnAccountSession) {
  auto h = AccountRoutesFixture::AccountRoutesOf(nullptr, [] { return false; });
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // Status and logout have a sensible answer without an account, so they expect 200; the routes
  // that need one expect 503.
  const Case cases[] = {
      {"GET", "/api/auth/status", 200, R"({"signedIn":false,"storage":"none"})"},
      {"POST", "/api/auth/device/start", 503, R"({"error":"no account is configured for this build"})"},
      {"POST", "/api/auth/device/poll", 503, R"({"error":"no account is configured for this build"})"},
      {"POST", "/api/auth/switch", 503, R"({"error":"no account is configured for this build"})"},
      {"POST", "/api/auth/logout", 200, R"({"ok":true})"},
      {"GET", "/api/account/usage", 503, R"({"error":"no account is configured for this build"})"},
      {"GET", "/api/account/usage/daily", 503, R"({"error":"no account is configured for this build"})"},
  };
  for (const Case& c : cases) {
    // One body carries both fields for all cases. The 503 therefore comes from the absent account
    // and not from a missing field.
    AccountCall got = Do(h, c.method, c.target, R"({"accountId":"a","deviceCode":"d"})");
    EXPECT_EQ(got.status, c.status) << c.target;
    EXPECT_EQ(got.body, Json::parse(c.body)) << c.target;
  }
}

TEST(AccountRoutes, DeviceStartAsksForTheScope) {
  AccountRoutesFixture f;
  AccountCall got = f.Post("/api/auth/device/start");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body["device_code"], "dev-1");
  EXPECT_EQ(got.body["interval"], 5);
  // The replies to these two calls are ignored: what counts is the form that reached the service,
  // compared below.
  f.Post("/api/auth/device/start", R"({"scope":"profile"})");
  f.Post("/api/auth/device/start", "not json");
  auto sent = f.svc.Requests("/oauth/device/code");
  ASSERT_EQ(sent.size(), 3u);
  // The scope is form-encoded on its way out: spaces become "+" and each ":" becomes "%3A".
  EXPECT_EQ(sent[0].body,
            "client_id=reridav&scope=profile+usage%3Aread+chat+workspace%3Aread+workspace%3Awrite+mcp%3Aexecute");
  EXPECT_EQ(sent[1].body, "client_id=reridav&scope=profile");
  EXPECT_EQ(sent[2].body, sent[0].body) << "a body that is not JSON asks for the default scope";

  // The queued reply answers the next request to this path, so this start fails although the
  // earlier ones worked.
  f.svc.Push("/oauth/device/code", Reply::Text(503, "text/plain", "down"));
  got = f.Post("/api/auth/device/start");
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.body["error"], "the gateway returned 503");
}

TEST(AccountRoutes, DevicePollOutcomes) {
  AccountRoutesFixture f;
  // Three bad requests fail at different steps: "{}" decodes but leaves the code empty, an empty
  // body does not decode, and the number 5 has the wrong type. Only the first gets the message
  // about a required code.
  AccountCall bad = f.Post("/api/auth/device/poll", "{}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "a deviceCode is required");
  bad = f.Post("/api/auth/device/poll");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "invalid request body: EOF");
  bad = f.Post("/api/auth/device/poll", R"({"deviceCode":5})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body["error"].get<std::string>().starts_with("invalid request body: json: cannot unmarshal number"))
      << bad.body;

  // `service` sets up the fake once the device code exists, so that it can deny, expire or slow
  // down that very code.
  struct Case {
    const char* name;
    std::function<void(FakeAccountService&, const std::string&)> service;
    int status;
    Json body;
  };
  const Case cases[] = {
      {"pending", [](FakeAccountService&, const std::string&) {}, 200, Json{{"state", "pending"}}},
      {"slow down", [](FakeAccountService& s, const std::string& c) { s.SlowDown(c); }, 200,
       Json{{"state", "slow_down"}}},
      {"denied", [](FakeAccountService& s, const std::string& c) { s.Deny(c); }, 200, Json{{"state", "denied"}}},
      {"expired", [](FakeAccountService& s, const std::string& c) { s.Expire(c); }, 502,
       Json{{"error", "the code expired before it was approved"}}},
      {"other error",
       [](FakeAccountService& s, const std::string&) {
         // An OAuth error that matches none of the three known states. The service's 400 must
         // reach the client as 502, since the client's own request was in order.
         s.Push("/oauth/token", Reply::Json(Json{{"error", "invalid_scope"}}, 400));
       },
       502, Json{{"error", "authorization failed: invalid_scope"}}},
  };
  for (const Case& c : cases) {
    // A fresh code for each case keeps a denial or expiry from reaching the next one.
    std::string code = f.Post("/api/auth/device/start").body["device_code"];
    c.service(f.svc, code);
    AccountCall got = f.Post("/api/auth/device/poll", json::Encode(json::Value{{"deviceCode", code}}));
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
  }
  // None of these outcomes may have stored tokens.
  EXPECT_FALSE(f.session->SignedIn());
}

TEST(AccountRoutes, SignInNamesTheAccountFromItsProfile) {
  struct Case {
    const char* name;
    Json profile;
    const char* key;
    const char* type;
    const char* account_name;
    const char* org;
  };
  // The cases follow the three ways to a key: the personal fallback, one made from the
  // organization, and one sent by the service. The last gives organization 3 inside the account
  // and 7 outside, and 3 must win. Its id is a text where the others are numbers; both forms are
  // accepted.
  const Case cases[] = {
      {"no account, no organisation", Json{{"id", 7}, {"name", "Ann"}}, "personal", "personal", "Personal", ""},
      {"top-level organisation", Json{{"id", 7}, {"organization_id", 7}}, "organization:7", "organization",
       "Work account", "7"},
      {"named account",
       Json{{"id", "12"},
            {"account", {{"id", "acct_9"}, {"type", "team"}, {"name", "Lab"}, {"organization_id", 3}}},
            {"organization_id", 7}},
       "acct_9", "team", "Lab", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case starts signed out, so the current account can only come from
    // this sign-in.
    AccountRoutesFixture f;
    AccountCall got = f.SignIn(c.profile);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, Json({{"state", "approved"}}));
    auto current = f.session->Current();
    // Fatal on failure, because the lines below dereference `current`.
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->AccountID, c.key);
    EXPECT_EQ(current->AccountType, c.type);
    EXPECT_EQ(current->AccountName, c.account_name);
    EXPECT_EQ(current->OrganizationID, c.org);
    EXPECT_FALSE(current->Subject.empty());
  }

  // A second part signs in with a fuller profile and follows its values to the status reply.
  AccountRoutesFixture full;
  ASSERT_EQ(
      full.SignIn(Json{{"id", 42},
                       {"name", "Ann"},
                       {"email", "ann@example.test"},
                       {"billing_mode", "credits"},
                       {"credit_balance_usd", 12.5},
                       {"account", {{"id", "acct_1"}, {"type", "personal"}, {"name", "Mine"}, {"membership_id", 99}}},
                       {"tier", {{"name", "pro"}}}})
          .status,
      200);
  AccountCall status = full.Get("/api/auth/status");
  ASSERT_EQ(status.status, 200);
  // The vault's path is spliced into the expected text because it depends on the temporary
  // directory. Both sides are compared as parsed JSON, so key order and spacing do not matter. The
  // empty "organizationId" must be present in both objects.
  EXPECT_EQ(status.body, Json::parse(R"({
    "signedIn": true, "storage": "file at )" +
                                     full.file->path() + R"(",
    "account": {"id": "42", "name": "Ann", "email": "ann@example.test", "plan": "pro", "billingMode": "credits",
                "creditBalanceUsd": 12.5, "accountId": "acct_1", "accountType": "personal", "accountName": "Mine",
                "organizationId": ""},
    "accounts": [{"id": "acct_1", "type": "personal", "name": "Mine", "organizationId": "", "email": "ann@example.test",
                  "plan": "pro", "active": true}]})"));
  // The status reply does not carry the membership id, so it is read from the session. The number
  // 99 is kept as the text "99".
  EXPECT_EQ(full.session->Current()->MembershipID, "99");
  EXPECT_EQ(full.CurrentAccount(), "42|acct_1");
}

TEST(AccountRoutes, AProfileThatCannotBeReadStoresNothing) {
  struct Case {
    const char* name;
    std::function<void(FakeAccountService&)> service;
    Json profile;
    const char* error_prefix;
  };
  // The first two cases fetch a profile that ProfileInto then refuses; the last two fail in the
  // fetch itself. Both kinds must end in the same 502 and the same clean-up. The second shows that
  // the account's id, unlike the user's, may not be a number.
  const Case cases[] = {
      {"id not a number", [](FakeAccountService&) {}, Json{{"id", "abc"}},
       "verifying the selected account: json: invalid number literal"},
      {"account id a number", [](FakeAccountService&) {}, Json{{"id", 1}, {"account", {{"id", 5}}}},
       "verifying the selected account: json: cannot unmarshal number"},
      {"refused", [](FakeAccountService& s) { s.Push("/app/v1/me", Reply::Json(Json::object(), 401)); },
       Json{{"id", 1}}, "verifying the selected account: not signed in"},
      {"service error", [](FakeAccountService& s) { s.Push("/app/v1/me", Reply::Text(500, "text/plain", "x")); },
       Json{{"id", 1}}, "verifying the selected account: the gateway returned 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountRoutesFixture f;
    // This has to come before SignIn, which runs start, approval and poll in one go and leaves no
    // later point to step in.
    c.service(f.svc);
    AccountCall got = f.SignIn(c.profile);
    EXPECT_EQ(got.status, 502);
    EXPECT_TRUE(got.body["error"].get<std::string>().starts_with(c.error_prefix)) << got.body;
    // Checked in the session and on disk: no account is signed in, and the vault file was never
    // created.
    EXPECT_FALSE(f.session->SignedIn());
    EXPECT_FALSE(std::filesystem::exists(f.file->path()));
    // Tokens nobody keeps are not left valid at the service.
    EXPECT_EQ(f.svc.Revoked(), (std::vector<std::string>{"at-1", "rt-1"}));
  }
}

TEST(AccountRoutes, SwitchAndLogout) {
  AccountRoutesFixture f;
  // Two users sign in one after the other. The vault keeps both, and the latest becomes the active
  // account.
  ASSERT_EQ(f.SignIn(FakeAccountService::Profile("1", "acct_1")).status, 200);
  ASSERT_EQ(f.SignIn(FakeAccountService::Profile("2", "acct_2")).status, 200);
  EXPECT_EQ(f.CurrentAccount(), "2|acct_2");

  // Each body fails a different part of the handler's condition: no JSON, no key, an empty id, an
  // id of the wrong type, and no object. The client must see the same answer for all of them.
  for (const char* body : {"", "{}", R"({"accountId":""})", R"({"accountId":5})", "[1]"}) {
    AccountCall got = f.Post("/api/auth/switch", body);
    EXPECT_EQ(got.status, 400) << body;
    EXPECT_EQ(got.body["error"], "an accountId is required") << body;
  }
  // A well-formed id that no stored account has, so the refusal comes from the session's Switch
  // and not from the body checks.
  AccountCall unknown = f.Post("/api/auth/switch", R"({"accountId":"acct_3"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["error"], "unknown account");

  // A live chat turn or a scheduled task holds the active account.
  f.busy = true;
  // The same request succeeds further down once `busy` is false, so nothing but the active run can
  // cause this 409.
  AccountCall busy = f.Post("/api/auth/switch", R"({"accountId":"acct_1"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["error"], "finish or stop the active run before switching accounts");
  busy = f.Post("/api/auth/logout");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["error"], "finish or stop the active run before removing this account");
  f.busy = false;
  // Neither refused request changed the active account.
  EXPECT_EQ(f.CurrentAccount(), "2|acct_2");

  AccountCall ok = f.Post("/api/auth/switch", R"({"accountId":"acct_1"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, Json({{"ok", true}}));
  EXPECT_EQ(f.CurrentAccount(), "1|acct_1");

  ok = f.Post("/api/auth/logout");
  EXPECT_EQ(ok.status, 200);
  // Removing acct_1 makes the remaining acct_2 active instead of leaving the user signed out. The
  // revoked tokens are those of the first sign-in only.
  EXPECT_EQ(f.CurrentAccount(), "2|acct_2");
  EXPECT_EQ(f.svc.Revoked(), (std::vector<std::string>{"at-1", "rt-1"}));
}

TEST(AccountRoutes, UsagePassesTheServiceReplyThrough) {
  AccountRoutesFixture f;
  // Asked before any sign-in, so the session has no tokens to send.
  AccountCall out = f.Get("/api/account/usage");
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.body, Json({{"error", "not signed in"}}));

  ASSERT_EQ(f.SignIn(FakeAccountService::Profile("1", "acct_1")).status, 200);
  // 9007199254740993 is 2^53 + 1, the first positive integer that a double cannot hold.
  f.svc.SetUsage(Json::parse(R"({"windows":[{"used":9007199254740993,"limit":1.5}],"b":null})"));
  // The request is built by hand because Get returns only the parsed body. The raw text is needed
  // to see the digits written, the key order and the final newline.
  http::RecordingWriter w;
  http::Request r;
  r.method = "GET";
  r.raw_path = "/api/account/usage";
  r.host = "app";
  f.h(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"b\":null,\"windows\":[{\"limit\":1.5,\"used\":9007199254740992}]}\n")
      << "numbers are read as 64-bit floats";

  // An outage gives 502 and must not cost the user the session.
  f.svc.Push("/usage/windows", Reply::Text(503, "text/plain", "down"));
  AccountCall down = f.Get("/api/account/usage");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body["error"], "the gateway returned 503");
  EXPECT_TRUE(f.session->SignedIn());

  // A refused access token has the opposite effect to the outage above: the client gets 401 and
  // the session ends.
  f.svc.Invalidate("at-1");
  AccountCall refused = f.Get("/api/account/usage");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body["error"], "not signed in");
  EXPECT_FALSE(f.session->SignedIn()) << "the service's 401 signs the account out";
}

TEST(AccountRoutes, DailyUsageAsksForTheDays) {
  AccountRoutesFixture f;
  ASSERT_EQ(f.SignIn(FakeAccountService::Profile("1", "acct_1")).status, 200);
  // An empty list is enough, since the cases look at the query sent and not at the figures.
  f.svc.SetDailyUsage(Json{{"days", Json::array()}});
  struct Case {
    const char* query;
    const char* sent;
  };
  // An absent and an empty value both ask for 365 days, and the first of two values wins. The last
  // case is decoded on arrival and encoded again, so its "&" stays part of the value.
  const Case cases[] = {
      {"", "days=365"},
      {"?days=182", "days=182"},
      {"?days=", "days=365"},
      {"?days=1&days=2", "days=1"},
      {"?days=a%26b%2Fc", "days=a%26b%2Fc"},
  };
  for (const Case& c : cases) {
    AccountCall got = f.Get(std::string("/api/account/usage/daily") + c.query);
    ASSERT_EQ(got.status, 200) << c.query << got.body;
    // The list grows with each pass of the loop, so the last entry belongs to this case.
    auto sent = f.svc.Requests("/usage/daily");
    // Fatal on failure, because back() on an empty list is undefined.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().query, c.sent) << c.query;
  }
  // The reply has a field that was not in the figures set above, which shows the requested days
  // coming back through the proxy as a text.
  EXPECT_EQ(f.Get("/api/account/usage/daily?days=182").body["requestedDays"], "182");
}

}  // namespace
}  // namespace brevon::accounts
