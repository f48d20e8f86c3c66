/*
 * Runs the device-grant client against FakeAccountService and checks both the forms it sends and
 * how it reads the replies. A test either sets the state of a grant in the fake (SlowDown, Deny,
 * Expire, Approve) or queues a prepared reply with Push for the next request to that path;
 * Requests then shows what arrived. Error texts are compared in full or by prefix, so rewording a
 * message in the client breaks tests here.
 */
#include "desktop/accounts/device.h"

#include <gtest/gtest.h>

#include "testkit/fake_account.h"

namespace brevon::accounts {
namespace {

using namespace std::chrono_literals;
using testkit::FakeAccountService;
using testkit::Reply;

const platform::Context& Background() {
  static const platform::Context ctx = platform::Context::Background();
  return ctx;
}

TEST(DeviceGrant, StartSendsTheFormAndDefaultsTheInterval) {
  FakeAccountService svc;
  // Two slashes are added, so that a client dropping only one would still send a doubled slash and
  // fail the path check below.
  auto g = StartDeviceGrant(Background(), svc.base_url() + "//", "profile usage:read chat");
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ(g->DeviceCode, "dev-1");
  EXPECT_EQ(g->UserCode, "ABCD-0001");
  EXPECT_EQ(g->Interval, 5);
  EXPECT_EQ(g->ExpiresIn, 900);
  // Comparing the whole encoded text pins the names and order of the fields as well as their
  // values. The two URIs contain the fake's own base URL, so the expected text is put together at
  // run time.
  EXPECT_EQ(platform::json::Encode(ToJson(*g)),
            R"({"device_code":"dev-1","user_code":"ABCD-0001","verification_uri":")" + svc.base_url() +
                R"(/device","verification_uri_complete":")" + svc.base_url() +
                R"(/device?user_code=ABCD-0001","expires_in":900,"interval":5})");
  auto sent = svc.Requests("/oauth/device/code");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/oauth/device/code") << "trailing slashes of the base are dropped";
  // Form encoding writes a space as "+" and ":" as "%3A". The fields are in order of name because
  // PostForm takes them in a sorted map.
  EXPECT_EQ(sent[0].body, "client_id=reridav&scope=profile+usage%3Aread+chat");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].Header("Accept"), "application/json");

  struct Case {
    int64_t given;
    int64_t want;
  };
  // Covers both sides of the limit: 0 and -3 are below 1 and become 5, 1 is the smallest value
  // that is kept, and 7 shows that larger ones pass unchanged.
  for (Case c : {Case{0, 5}, Case{-3, 5}, Case{1, 1}, Case{7, 7}}) {
    svc.SetInterval(c.given);
    EXPECT_EQ(StartDeviceGrant(Background(), svc.base_url(), "s")->Interval, c.want) << c.given;
  }
  // This reply holds nothing but the device code, which also shows that missing fields do not make
  // the start fail.
  svc.Push("/oauth/device/code", Reply::Json({{"device_code", "d"}}));
  EXPECT_EQ(StartDeviceGrant(Background(), svc.base_url(), "s")->Interval, 5) << "no interval at all";
}

// Takes one failure from each stage: a status of 500 or above, a body that is not JSON, a failed
// connection and a URL that is refused before sending. The message is what tells them apart.
TEST(DeviceGrant, StartFailures) {
  FakeAccountService svc;
  svc.Push("/oauth/device/code", Reply::Text(503, "text/plain", "down"));
  EXPECT_EQ(StartDeviceGrant(Background(), svc.base_url(), "s").error().message(), "the gateway returned 503");
  svc.Push("/oauth/device/code", Reply::Text(200, "text/html", "<html>"));
  EXPECT_TRUE(
      StartDeviceGrant(Background(), svc.base_url(), "s").error().message().starts_with("reading the response: "));
  // Nothing is expected to listen on port 1 of the local machine, so the connection fails without
  // any outside network.
  EXPECT_TRUE(StartDeviceGrant(Background(), "http://127.0.0.1:1", "s")
                  .error()
                  .message()
                  .starts_with("reaching the gateway: "));
  EXPECT_TRUE(StartDeviceGrant(Background(), "not a url", "s").error().message().starts_with("building the request: "));
}

TEST(DeviceGrant, PollOutcomes) {
  FakeAccountService svc;
  // Each call starts a new grant, so an outcome set for one device code does not affect the polls
  // of another.
  auto code = [&] { return StartDeviceGrant(Background(), svc.base_url(), "s")->DeviceCode; };
  auto poll = [&](const std::string& c) { return PollDeviceGrant(Background(), svc.base_url(), c); };

  std::string pending = code();
  auto p = poll(pending);
  ASSERT_FALSE(p.has_value());
  // Matches the shared error object and not its text, as callers do when they decide whether to go
  // on polling.
  EXPECT_TRUE(platform::Is(p.error(), ErrAuthorizationPending()));
  // The grant type is a URN, and each of its colons has to arrive as "%3A".
  EXPECT_EQ(svc.Requests("/oauth/token").back().body,
            "client_id=reridav&device_code=" + pending +
                "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");

  // The fake answers slow_down to one poll only. The second poll shows that the client remembers
  // nothing between calls.
  svc.SlowDown(pending);
  EXPECT_TRUE(platform::Is(poll(pending).error(), ErrSlowDown()));
  EXPECT_TRUE(platform::Is(poll(pending).error(), ErrAuthorizationPending())) << "slow_down was once";

  std::string denied = code();
  svc.Deny(denied);
  EXPECT_TRUE(platform::Is(poll(denied).error(), ErrAccessDenied()));

  std::string expired = code();
  svc.Expire(expired);
  // An expired code has no shared error object, so its message is all there is to check.
  EXPECT_EQ(poll(expired).error().message(), "the code expired before it was approved");

  // The fake answers invalid_grant to a code it never issued. The poll has no case for that code,
  // so this runs its last line, which puts the code into the message.
  EXPECT_EQ(poll("nobody-issued-this").error().message(), "authorization failed: invalid_grant");

  std::string approved = code();
  svc.Approve(approved, FakeAccountService::Profile("7", "acct_7"));
  // Taken before the poll because the client adds the lifetime to its own later reading of the
  // clock. With 3600 seconds the expiry is then at least this time plus an hour; a time taken
  // afterwards could fail the check by the moments in between.
  const auto before = std::chrono::system_clock::now();
  auto t = poll(approved);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_FALSE(t->AccessToken.empty());
  EXPECT_FALSE(t->RefreshToken.empty());
  EXPECT_EQ(t->TokenType, "Bearer");
  ASSERT_TRUE(t->ExpiresAt.has_value());
  EXPECT_GE(*t->ExpiresAt, before + 3600s);
  EXPECT_TRUE(t->Subject.empty()) << "the profile is the caller's to fill";
}

TEST(DeviceGrant, PollReplyFaults) {
  FakeAccountService svc;
  auto poll = [&] { return PollDeviceGrant(Background(), svc.base_url(), "d"); };
  // The body holds a usable token on purpose: the status has to win before the body is read.
  svc.Push("/oauth/token", Reply::Text(503, "application/json", R"({"access_token":"never read"})"));
  EXPECT_EQ(poll().error().message(), "the gateway returned 503");
  svc.Push("/oauth/token", Reply::Json({{"token_type", "Bearer"}}));
  EXPECT_EQ(poll().error().message(), "the gateway returned no access token");
  svc.Push("/oauth/token", Reply::Text(200, "text/plain", "ok"));
  EXPECT_TRUE(poll().error().message().starts_with("reading the token response: "));
  svc.Push("/oauth/token", Reply::Json({{"access_token", "a"}}));
  auto no_lifetime = poll();
  ASSERT_TRUE(no_lifetime.has_value());
  // The missing lifetime counts as 0, so the expiry is the moment of the reply, which has been
  // reached when this line asks.
  EXPECT_TRUE(no_lifetime->Expired()) << "without expires_in the token is expired at once";

  // A lifetime past what the clock can hold is cut to one it can; a
  // negative one is refused, by the poll and by the refresh alike.
  svc.Push("/oauth/token", Reply::Json({{"access_token", "a"}, {"expires_in", int64_t{300} * 366 * 24 * 3600}}));
  // 300 years of 366 days are 9,486,720,000 seconds, more than the roughly 9,223,372,036 that a
  // signed 64-bit count of nanoseconds can hold, so without the cap the sum would overflow.
  auto centuries = poll();
  ASSERT_TRUE(centuries.has_value()) << centuries.error().message();
  EXPECT_FALSE(centuries->Expired());
  // The cap puts the expiry about 100 years ahead, so 50 years leaves a wide margin, while a
  // wrapped sum would land in the past.
  EXPECT_GT(*centuries->ExpiresAt, std::chrono::system_clock::now() + 50 * 365 * 24h);
  svc.Push("/oauth/token", Reply::Json({{"access_token", "a"}, {"expires_in", -60}}));
  EXPECT_EQ(poll().error().message(), "the gateway returned a negative token lifetime");
  svc.Push("/oauth/token", Reply::Json({{"access_token", "a"}, {"expires_in", -60}}));
  auto refreshed = Refresh(Background(), svc.base_url(), "rt");
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().message(), "the gateway returned a negative token lifetime");
  // A bad lifetime says nothing against the refresh token, so the error must not carry the mark
  // that tells the caller the token was refused for good.
  EXPECT_EQ(platform::As<RefreshRejected>(refreshed.error()), nullptr);
}

TEST(DeviceGrant, RefreshTellsARejectionFromNoAnswer) {
  FakeAccountService svc;
  auto issued = svc.Issue(FakeAccountService::Profile("7", "acct_7"));
  auto fresh = Refresh(Background(), svc.base_url(), issued.refresh_token);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_NE(fresh->AccessToken, issued.access_token);
  EXPECT_FALSE(fresh->RefreshToken.empty());
  EXPECT_EQ(svc.Requests("/oauth/token").back().body,
            "client_id=reridav&grant_type=refresh_token&refresh_token=" + issued.refresh_token);

  // From here the fake leaves refresh_token out of its replies, which OAuth allows when the old
  // one stays in use.
  svc.SetOmitRefreshToken(true);
  auto kept = Refresh(Background(), svc.base_url(), fresh->RefreshToken);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->RefreshToken, "") << "the reply had none; keeping the old one is the session's business";

  // The text is only a prefix because an unreadable body adds the JSON reader's own words after
  // it.
  struct Case {
    const char* name;
    Reply reply;
    std::string text;  // prefix
    bool rejected;
  };
  // A 401 status or the code invalid_grant is each enough for a rejection. The 503 row holds
  // invalid_grant too but is not one, because PostForm fails on the status before that body is
  // read.
  const Case cases[] = {
      {"invalid_grant", Reply::Json({{"error", "invalid_grant"}}, 400), "refreshing failed: invalid_grant", true},
      {"invalid_grant with 200", Reply::Json({{"error", "invalid_grant"}}), "refreshing failed: invalid_grant", true},
      {"401 unreadable", Reply::Text(401, "text/html", "<html>"), "reading the refresh response: ", true},
      {"other error, not 400", Reply::Json({{"error", "temporarily_unavailable"}}, 429),
       "refreshing failed: temporarily_unavailable", false},
      {"no access token", Reply::Json({{"token_type", "Bearer"}}), "the gateway returned no access token", false},
      {"5xx", Reply::Json({{"error", "invalid_grant"}}, 503), "the gateway returned 503", false},
      {"not json", Reply::Text(200, "text/plain", "x"), "reading the refresh response: ", false},
  };
  for (const Case& c : cases) {
    svc.Push("/oauth/token", c.reply);
    auto r = Refresh(Background(), svc.base_url(), "rt");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.text)) << c.name << ": " << r.error().message();
    // As gives a null pointer when the error has no such payload, so this checks that the mark is
    // present or absent, not the code inside it.
    EXPECT_EQ(platform::As<RefreshRejected>(r.error()) != nullptr, c.rejected) << c.name;
  }
}

TEST(DeviceGrant, RevokeCountsEverythingBelow500AsDone) {
  FakeAccountService svc;
  ASSERT_TRUE(Revoke(Background(), svc.base_url(), "tok", "access_token").has_value());
  EXPECT_EQ(svc.Requests("/oauth/revoke").back().body, "client_id=reridav&token=tok&token_type_hint=access_token");
  // A 404 has to pass, so that a sign-out is not held up by a token the service no longer knows;
  // the 503 below has to fail, as the service gave no usable answer.
  svc.Push("/oauth/revoke", Reply::Text(404, "text/plain", "gone"));
  EXPECT_TRUE(Revoke(Background(), svc.base_url(), "tok", "access_token").has_value());
  svc.Push("/oauth/revoke", Reply::Text(503, "text/plain", "down"));
  EXPECT_EQ(Revoke(Background(), svc.base_url(), "tok", "access_token").error().message(), "the gateway returned 503");
}

// Uses two services, so that a redirect the client followed would show up as a request to the
// second. Status 307 asks for the same method and body again, so following it would carry the
// refresh token along.
TEST(DeviceGrant, NoRedirectIsFollowed) {
  FakeAccountService svc;
  FakeAccountService elsewhere;
  Reply moved = Reply::Text(307, "text/plain", "");
  moved.headers = {{"Location", elsewhere.base_url() + "/oauth/token"}};
  svc.Push("/oauth/token", moved);
  // PostForm passes the 307 on as an ordinary reply below 500; the refresh then fails because the
  // empty body holds no token.
  EXPECT_FALSE(Refresh(Background(), svc.base_url(), "secret-refresh").has_value());
  EXPECT_TRUE(elsewhere.Requests().empty());
}

}  // namespace
}  // namespace brevon::accounts
