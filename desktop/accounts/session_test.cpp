/*
 * Drives Session against a fake account service and a real vault file in a temporary directory,
 * with a clock the tests move by hand. A typical test builds records with Account, writes them
 * with Store, which also opens a new session, calls the session, and compares its answer with the
 * file as read by Stored and with the requests the service saw. Push scripts a reply, while Hold,
 * WaitHeld and Release stop a request midway so that the order of concurrent calls is fixed.
 * Listeners and limits belong to one session, so they have to be set after Store or Open.
 */
#include "desktop/accounts/session.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "platform/fs/fs.h"
#include "testkit/fake_account.h"
#include "testkit/temp_dir.h"

namespace brevon::accounts {
namespace {

using namespace std::chrono_literals;
using testkit::FakeAccountService;
using testkit::Reply;
using testkit::TempDir;
using Json = nlohmann::json;

const platform::Context& Bg() {
  static const platform::Context ctx = platform::Context::Background();
  return ctx;
}

// A session over a file vault and the fake service, with a clock that stands
// still at `now` unless a test moves it.
struct SessionFixture {
  FakeAccountService svc;
  TempDir dir{"brevon-session"};
  std::shared_ptr<FileStore> file = std::make_shared<FileStore>(dir / "session.json");
  // The cast is explicit because SysTime may have a coarser tick than system_clock, and chrono
  // does not convert to a coarser one implicitly.
  SysTime now = std::chrono::time_point_cast<SysTime::duration>(std::chrono::system_clock::now());
  // Declared last, so the fixture's reference goes first at destruction, while the service, the
  // directory and the clock value still exist.
  std::shared_ptr<Session> session;

  SessionFixture() { Open(); }
  // A new session over the same vault, as at the next start.
  void Open() {
    session = NewSession(file, svc.base_url());
    // Captures the fixture and reads `now` at each call, so changing `now` moves the clock of an
    // open session. The fixture must therefore stay where it is and not be copied.
    session->SetClock([this] { return now; });
  }
  // An account whose tokens the service issued, expiring `left` from now
  // (never set when nullopt).
  Tokens Account(const std::string& id, std::optional<std::chrono::seconds> left = 3600s) {
    // Registers the tokens with the fake service, so they work in later requests; the record
    // itself is neither stored nor made active here.
    auto issued = svc.Issue(FakeAccountService::Profile("7", id));
    Tokens t;
    t.AccessToken = issued.access_token;
    t.RefreshToken = issued.refresh_token;
    t.TokenType = "Bearer";
    // A negative `left` gives a token that has already expired: -10s lies ten seconds before
    // `now`.
    if (left) t.ExpiresAt = now + *left;
    t.Subject = "7";
    t.Name = "Ann";
    t.Email = "ann@example.test";
    t.Plan = "pro";
    t.AccountID = id;
    t.AccountType = "personal";
    t.AccountName = "Ann's";
    t.MembershipID = "m-1";
    return t;
  }
  // Writes the vault the next Open reads.
  void Store(const std::string& active, const std::vector<Tokens>& accounts) {
    Vault v;
    v.ActiveID = active;
    // Keyed by the record's own id, so two records with the same id would leave just the later
    // one.
    for (const Tokens& t : accounts) v.Accounts[t.AccountID] = t;
    // A failed ASSERT leaves this helper but not the test that called it; the failure is recorded
    // and the old session stays in place.
    ASSERT_TRUE(file->SaveVault(v).has_value());
    Open();
  }
  // Reads the file and not the session's memory, so it shows what the next start would find. It
  // returns a value, which rules out ASSERT, hence EXPECT and an empty vault on failure.
  Vault Stored() const {
    auto v = file->LoadVault();
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return v ? *v : Vault{};
  }
};

TEST(Session, RefreshesOnlyWithinAMinuteOfExpiry) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> left;
    bool refreshed;
  };
  // The two sides of the 60-second margin: 61 s left is handed out as it is, 59 s is refreshed. A
  // record without an expiry is treated as due.
  for (Case c : {Case{"61 s left", 61s, false}, Case{"59 s left", 59s, true}, Case{"expired", -10s, true},
                 Case{"no expiry", std::nullopt, true}}) {
    SCOPED_TRACE(c.name);
    SessionFixture f;
    Tokens old = f.Account("personal", c.left);
    f.Store("personal", {old});

    auto token = f.session->AccessToken(Bg());
    ASSERT_TRUE(token.has_value()) << token.error().message();
    // The request count is what shows whether a refresh took place; the returned token alone would
    // not reveal a needless one.
    EXPECT_EQ(f.svc.Requests("/oauth/token").size(), c.refreshed ? 1u : 0u);
    Vault stored = f.Stored();
    if (!c.refreshed) {
      EXPECT_EQ(*token, old.AccessToken);
      EXPECT_EQ(stored.Accounts.at("personal"), old) << "the vault is not rewritten";
      continue;
    }
    EXPECT_NE(*token, old.AccessToken);
    EXPECT_TRUE(f.svc.Valid(*token));
    Tokens fresh = stored.Accounts.at("personal");
    EXPECT_EQ(stored.ActiveID, "personal");
    EXPECT_EQ(fresh.AccessToken, *token) << "the vault holds the new token";
    EXPECT_NE(fresh.RefreshToken, old.RefreshToken) << "the rotated refresh token is kept";
    ASSERT_TRUE(fresh.ExpiresAt.has_value());
    // The profile of the account survives the refresh.
    Tokens profile_only = fresh;
    // Puts the old tokens and expiry back into the copy, so the comparison below covers every
    // other field at once, including ones added to Tokens later.
    profile_only.AccessToken = old.AccessToken;
    profile_only.RefreshToken = old.RefreshToken;
    profile_only.ExpiresAt = old.ExpiresAt;
    EXPECT_EQ(profile_only, old);
    // The new token is answered from memory until it is due again.
    EXPECT_EQ(*f.session->AccessToken(Bg()), *token);
    EXPECT_EQ(f.svc.Requests("/oauth/token").size(), 1u);
  }
}

TEST(Session, ARefreshWithoutANewRefreshTokenKeepsTheOldOne) {
  SessionFixture f;
  // The service now answers a refresh with an access token alone, which is the case where HandOut
  // carries the old refresh token over.
  f.svc.SetOmitRefreshToken(true);
  Tokens old = f.Account("personal", 30s);
  f.Store("personal", {old});
  ASSERT_TRUE(f.session->AccessToken(Bg()).has_value());
  EXPECT_EQ(f.Stored().Accounts.at("personal").RefreshToken, old.RefreshToken);

  // It still works the next time the token is due.
  f.now += 2h;
  auto again = f.session->AccessToken(Bg());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // One refresh at 30 s left and one after the clock moved two hours. A count of 1 would mean the
  // second call never used the kept refresh token.
  EXPECT_EQ(f.svc.Requests("/oauth/token").size(), 2u);
}

TEST(Session, ARefusedRefreshRemovesTheActiveAccountAndPromotesTheSmallestKey) {
  SessionFixture f;
  Tokens personal = f.Account("personal", 10s);
  Tokens org = f.Account("organization:7");
  Tokens acct = f.Account("acct_9", -1h);  // promoted as it is: not refreshed
  f.svc.Invalidate(personal.RefreshToken);
  f.Store("personal", {personal, org, acct});
  std::vector<Tokens> told;
  // Set after Store, because Store opens a new session and a new session has no listener.
  f.session->OnChange([&told](const Tokens& t) { told.push_back(t); });

  auto token = f.session->AccessToken(Bg());
  ASSERT_FALSE(token.has_value());
  EXPECT_TRUE(platform::Is(token.error(), ErrNotSignedIn()));
  Vault stored = f.Stored();
  EXPECT_EQ(stored.ActiveID, "acct_9");
  EXPECT_EQ(stored.Accounts.size(), 2u);
  EXPECT_FALSE(stored.Accounts.contains("personal"));
  auto current = f.session->Current();
  ASSERT_TRUE(current.has_value());
  // Current does not look at expiry, so the promoted record comes back unchanged although its
  // token ran out an hour ago.
  EXPECT_EQ(*current, acct);
  // The removal and the promotion reach the listener as one change, with the promoted record;
  // there is no separate call for the account that went.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].AccountID, "acct_9");
  EXPECT_EQ(f.svc.Requests("/oauth/token").size(), 1u) << "the promoted account is not refreshed on the spot";

  // A 401 from the token endpoint without an OAuth code is as definitive.
  f.svc.Push("/oauth/token", Reply::Text(401, "text/plain", "no"));
  // "acct_9" is active and expired, so this call tries to refresh it, meets the scripted 401 and
  // removes it. That leaves "organization:7" as the one account to promote.
  EXPECT_TRUE(platform::Is(f.session->AccessToken(Bg()).error(), ErrNotSignedIn()));
  EXPECT_EQ(f.Stored().ActiveID, "organization:7");
}

TEST(Session, ARefreshWithoutAUsableAnswerKeepsEveryAccount) {
  struct Case {
    const char* name;
    // Applied after the vault is written and the session opened, so it can script the next reply
    // or replace the session altogether.
    std::function<void(SessionFixture&)> fault;
    const char* error_prefix;
  };
  const Case cases[] = {
      {"service error", [](SessionFixture& f) { f.svc.Push("/oauth/token", Reply::Text(503, "text/plain", "down")); },
       "the gateway returned 503"},
      {"not JSON", [](SessionFixture& f) { f.svc.Push("/oauth/token", Reply::Text(200, "text/html", "<html>")); },
       "reading the refresh response: "},
      {"no access token", [](SessionFixture& f) { f.svc.Push("/oauth/token", Reply::Json(Json::object())); },
       "the gateway returned no access token"},
      {"unreachable",
       [](SessionFixture& f) {
         // Uses the same vault file, so the comparison with `before` still holds. It bypasses Open
         // and so has to be given the fixture's clock itself.
         f.session = NewSession(f.file, "http://127.0.0.1:1");
         f.session->SetClock([&f] { return f.now; });
       },
       "reaching the gateway: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture f;
    Tokens personal = f.Account("personal", 10s);
    Tokens other = f.Account("acct_9");
    f.Store("personal", {personal, other});
    const Vault before = f.Stored();
    c.fault(f);

    auto token = f.session->AccessToken(Bg());
    ASSERT_FALSE(token.has_value());
    // A caller must be able to tell "try again later" from "sign in again", so none of these
    // failures may look like ErrNotSignedIn.
    EXPECT_FALSE(platform::Is(token.error(), ErrNotSignedIn()));
    EXPECT_TRUE(token.error().message().starts_with(c.error_prefix)) << token.error().message();
    EXPECT_EQ(f.Stored(), before);
    EXPECT_TRUE(f.session->SignedIn());
    EXPECT_EQ(f.session->Current()->AccessToken, personal.AccessToken);
  }

  // Once the service answers again the same account is refreshed.
  SessionFixture f;
  f.Store("personal", {f.Account("personal", 10s)});
  // Scripted for one request: the first call fails on it, and the second gets the service's normal
  // answer with the same stored refresh token.
  f.svc.Push("/oauth/token", Reply::Text(502, "text/plain", "bad gateway"));
  EXPECT_FALSE(f.session->AccessToken(Bg()).has_value());
  auto token = f.session->AccessToken(Bg());
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(f.Stored().Accounts.at("personal").AccessToken, *token);
}

TEST(Session, AStalledOrCancelledRefreshEndsAndKeepsTheAccount) {
  SessionFixture f;
  Tokens personal = f.Account("personal", 10s);
  f.Store("personal", {personal});
  f.session->SetRefreshLimit(200ms);

  f.svc.Hold("/oauth/token");
  auto token = f.session->AccessToken(Bg());
  ASSERT_FALSE(token.has_value());
  // Bg() has no deadline of its own, so this error can come from the 200 ms refresh limit alone.
  EXPECT_TRUE(platform::Is(token.error(), platform::ErrDeadlineExceeded())) << token.error().message();
  // The service settles (and rotates) a refresh on arrival: let it arrive
  // before the next hold, so the next refresh is the one held. On a slow
  // machine the limit can end the refresh before its request was sent at
  // all; then nothing arrives, and the next hold takes the next request.
  (void)f.svc.WaitHeld(10s);
  f.svc.Release();
  EXPECT_EQ(f.Stored().Accounts.at("personal"), personal);

  // The caller's own cancellation ends it too.
  f.session->SetRefreshLimit(30s);
  f.svc.Hold("/oauth/token");
  auto [ctx, cancel] = platform::WithCancel(Bg());
  auto pending = std::async(std::launch::async, [&f, ctx] { return f.session->AccessToken(ctx); });
  // Once the request is held at the service, the first caller is known to be inside its refresh
  // and to own the gate.
  ASSERT_TRUE(f.svc.WaitHeld(10s));
  // Another caller waiting behind the refresh gives up with its context.
  auto [ctx2, cancel2] = platform::WithCancel(Bg());
  auto waiting = std::async(std::launch::async, [&f, ctx2] { return f.session->AccessToken(ctx2); });
  cancel2();
  // Collected while the first refresh is still held. The second caller can return now only because
  // Lock looks at its context between attempts; a plain wait would hang here until the first one
  // ended.
  EXPECT_TRUE(platform::Is(waiting.get().error(), platform::ErrCanceled()));
  cancel();
  auto cancelled = pending.get();
  f.svc.Release();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(platform::Is(cancelled.error(), platform::ErrCanceled())) << cancelled.error().message();
  EXPECT_TRUE(f.session->SignedIn());
  EXPECT_EQ(f.Stored().Accounts.at("personal"), personal);
}

TEST(Session, ConcurrentCallersShareOneRefresh) {
  SessionFixture f;
  f.Store("personal", {f.Account("personal", 10s)});
  f.svc.Hold("/oauth/token");
  std::vector<std::future<platform::Result<std::string>>> calls;
  calls.push_back(std::async(std::launch::async, [&f] { return f.session->AccessToken(Bg()); }));
  // Makes sure the first caller owns the gate before the others start, so they cannot begin a
  // refresh of their own.
  ASSERT_TRUE(f.svc.WaitHeld(10s));
  for (int i = 0; i < 4; ++i) {
    // Whether these calls are already waiting at Release or arrive later, they test the expiry
    // after taking the gate and find the refreshed token.
    calls.push_back(std::async(std::launch::async, [&f] { return f.session->AccessToken(Bg()); }));
  }
  f.svc.Release();
  std::set<std::string> tokens;
  for (auto& c : calls) {
    auto t = c.get();
    ASSERT_TRUE(t.has_value()) << t.error().message();
    tokens.insert(*t);
  }
  // Five calls, one distinct token: the set collapses equal answers.
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_EQ(f.svc.Requests("/oauth/token").size(), 1u);
}

TEST(Session, AnExpiredTokenWithoutARefreshTokenStaysStored) {
  SessionFixture f;
  Tokens t = f.Account("personal", -5s);
  t.RefreshToken.clear();
  f.Store("personal", {t});
  EXPECT_TRUE(platform::Is(f.session->AccessToken(Bg()).error(), ErrNotSignedIn()));
  // The two answers differ on purpose. AccessToken needs a usable token and reports
  // ErrNotSignedIn, while SignedIn asks for a stored one, so the account stays until it is signed
  // out or replaced.
  EXPECT_TRUE(f.session->SignedIn());
  EXPECT_EQ(f.Stored().Accounts.at("personal"), t);
  EXPECT_TRUE(f.svc.Requests("/oauth/token").empty());
}

TEST(Session, SavingKeysAccountsAndListsThem) {
  SessionFixture f;
  // No id in the record and nothing active yet, so PersistLocked falls back to the "legacy" key.
  Tokens legacy = f.Account("");
  ASSERT_TRUE(f.session->Save(legacy).has_value());
  EXPECT_EQ(f.session->Current()->AccountID, "legacy");
  EXPECT_EQ(f.Stored().ActiveID, "legacy");

  // A separate fixture, so that no active account is left over from the first part to lend its
  // key.
  SessionFixture g;
  ASSERT_TRUE(g.session->Save(g.Account("organization:7")).has_value());
  ASSERT_TRUE(g.session->Save(g.Account("acct_9")).has_value());
  Tokens first = g.Account("personal");
  Tokens second = g.Account("personal");
  second.Name = "Ann again";
  ASSERT_TRUE(g.session->Save(first).has_value());
  ASSERT_TRUE(g.session->Save(second).has_value());
  Vault stored = g.Stored();
  EXPECT_EQ(stored.Accounts.size(), 3u);
  EXPECT_EQ(stored.Accounts.at("personal"), second) << "the later sign-in replaces the earlier one";

  // A record without an account id joins the active account.
  Tokens unnamed = g.Account("");
  // "personal" was saved last and is active, so the record takes that key and overwrites it; the
  // vault still holds three accounts.
  ASSERT_TRUE(g.session->Save(unnamed).has_value());
  EXPECT_EQ(g.Stored().Accounts.at("personal").AccessToken, unnamed.AccessToken);

  g.Open();  // read back at the next start
  auto accounts = g.session->Accounts();
  ASSERT_TRUE(accounts.has_value());
  std::vector<std::string> order;
  for (const auto& a : *accounts) order.push_back(a["id"].get<std::string>());
  // "personal" comes first because it is active, although it sorts last; the other two follow in
  // key order.
  EXPECT_EQ(order, (std::vector<std::string>{"personal", "acct_9", "organization:7"}));
  // "name" is the record's AccountName, "Ann's", and not the person's Name, "Ann". An account
  // without an organization still has the key, with an empty value.
  EXPECT_EQ(platform::json::Encode((*accounts)[0]),
            R"({"active":true,"email":"ann@example.test","id":"personal","name":"Ann's",)"
            R"("organizationId":"","plan":"pro","type":"personal"})");
  EXPECT_FALSE((*accounts)[1]["active"].get<bool>());
}

// Whoever keeps the tokens from leaving through the tools learns every
// stored account's tokens when the vault is read, and the new ones after a
// refresh, a sign-in and a sign-out.
TEST(Session, TellsEveryStoredTokenAsItChanges) {
  SessionFixture f;
  Tokens personal = f.Account("personal", 10s);
  Tokens org = f.Account("organization:7");
  f.Store("personal", {personal, org});
  std::vector<std::set<std::string>> told;
  // Collected into sets because the active account's tokens arrive twice in one call, once from
  // tokens_ and once from accounts_.
  f.session->OnSecrets([&told](std::vector<std::string> tokens) { told.emplace_back(tokens.begin(), tokens.end()); });
  EXPECT_TRUE(told.empty()) << "the vault is read when first needed, not to tell the tokens";

  // SignedIn is the first operation to need the vault, so this call triggers the read and with it
  // the first notice.
  ASSERT_TRUE(f.session->SignedIn());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told.back(),
            (std::set<std::string>{personal.AccessToken, personal.RefreshToken, org.AccessToken, org.RefreshToken}));

  auto fresh = f.session->AccessToken(Bg());
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  ASSERT_NE(*fresh, personal.AccessToken);
  // Looks at the latest notice and not at their number, since one refresh tells the list before
  // and after the vault write.
  EXPECT_TRUE(told.back().contains(*fresh));
  EXPECT_FALSE(told.back().contains(personal.AccessToken));
  EXPECT_TRUE(told.back().contains(org.AccessToken));

  ASSERT_TRUE(f.session->SignOut().has_value());
  EXPECT_FALSE(told.back().contains(*fresh));
  // "personal" is gone and "organization:7" was promoted, so its two tokens are all that remains
  // to be kept in.
  EXPECT_EQ(told.back(), (std::set<std::string>{org.AccessToken, org.RefreshToken}));

  // A listener set after the read is told at once.
  std::vector<std::string> late;
  f.session->OnSecrets([&late](std::vector<std::string> tokens) { late = std::move(tokens); });
  EXPECT_EQ(std::set<std::string>(late.begin(), late.end()),
            (std::set<std::string>{org.AccessToken, org.RefreshToken}));
}

TEST(Session, ProfileShowsTheBalanceOnlyWithABillingMode) {
  SessionFixture f;
  Tokens t = f.Account("personal");
  // Emptied to show that "id" and "plan" are left out of the profile when blank, whereas a blank
  // "organizationId" is kept.
  t.Subject.clear();
  t.Plan.clear();
  ASSERT_TRUE(f.session->Save(t).has_value());
  EXPECT_EQ(platform::json::Encode(*f.session->Profile()),
            R"({"accountId":"personal","accountName":"Ann's","accountType":"personal","email":"ann@example.test",)"
            R"("name":"Ann","organizationId":""})");
  t.BillingMode = "credits";
  t.Subject = "7";
  ASSERT_TRUE(f.session->Save(t).has_value());
  auto p = *f.session->Profile();
  // The balance was never set, yet it is shown as 0 once a billing mode exists; the first profile
  // above, without a mode, has no such key.
  EXPECT_EQ(p["creditBalanceUsd"], 0);
  EXPECT_EQ(p["billingMode"], "credits");
  EXPECT_EQ(p["id"], "7");
  // The record does have a MembershipID, "m-1", but the profile does not pass it on.
  EXPECT_FALSE(p.contains("membershipId"));

  SessionFixture signed_out;
  EXPECT_TRUE(platform::Is(signed_out.session->Profile().error(), ErrNotSignedIn()));
}

TEST(Session, SwitchChangesTheActiveAccountOnlyToAStoredOne) {
  SessionFixture f;
  Tokens a = f.Account("acct_1");
  Tokens b = f.Account("acct_2");
  f.Store("acct_1", {a, b});
  auto unknown = f.session->Switch("acct_3");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown account");
  // A refused switch returns before anything is changed or written.
  EXPECT_EQ(f.Stored().ActiveID, "acct_1");
  ASSERT_TRUE(f.session->Switch("acct_2").has_value());
  EXPECT_EQ(f.Stored().ActiveID, "acct_2");
  // The token has an hour left, so it is handed out without a refresh and must match the stored
  // one exactly.
  EXPECT_EQ(*f.session->AccessToken(Bg()), b.AccessToken);
}

TEST(Session, SignOutRevokesAndRemovesTheActiveAccount) {
  SessionFixture f;
  Tokens a = f.Account("acct_1");
  Tokens b = f.Account("acct_2");
  f.Store("acct_2", {a, b});
  ASSERT_TRUE(f.session->SignOut().has_value());
  // The order matters to this comparison: RevokeBoth sends the access token first, then the
  // refresh token.
  EXPECT_EQ(f.svc.Revoked(), (std::vector<std::string>{b.AccessToken, b.RefreshToken}));
  auto hints = f.svc.Requests("/oauth/revoke");
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_NE(hints[0].body.find("token_type_hint=access_token"), std::string::npos);
  EXPECT_NE(hints[1].body.find("token_type_hint=refresh_token"), std::string::npos);
  EXPECT_EQ(f.Stored().ActiveID, "acct_1");
  EXPECT_EQ(f.session->Current()->AccessToken, a.AccessToken);

  // A revocation the service fails does not stop the sign-out; the last
  // account takes the file with it.
  f.svc.Push("/oauth/revoke", Reply::Text(503, "text/plain", "down"));
  // The scripted 503 meets the access token's revocation; its result is ignored and the sign-out
  // goes on. With no account left, RemoveLocked clears the vault and does not write an empty one.
  ASSERT_TRUE(f.session->SignOut().has_value());
  EXPECT_FALSE(f.session->SignedIn());
  EXPECT_FALSE(std::filesystem::exists(f.file->path()));

  // Signed out, nothing is revoked.
  const size_t revoked = f.svc.Revoked().size();
  ASSERT_TRUE(f.session->SignOut().has_value());
  // Compared with the count taken just before, so the check does not depend on how the service
  // counted the failed revocation above.
  EXPECT_EQ(f.svc.Revoked().size(), revoked);
}

// A record's own fields need not name its key: the bare record of an earlier
// release sits under "legacy", and a record may lack "account_id". Signing
// out removes the account the user was signed in as all the same.
TEST(Session, SignOutRemovesARecordWhoseFieldsDoNotNameItsKey) {
  struct Case {
    std::string name;
    std::string active;  // the vault key, empty for the bare record
  };
  for (const Case& c : {Case{"bare record", ""}, Case{"record without an id", "acct_9"}}) {
    SCOPED_TRACE(c.name);
    SessionFixture f;
    Tokens t = f.Account("");
    // Written on its own this is the bare form, the token record with no list of accounts around
    // it. The other case wraps the same record under its key.
    std::string text = platform::json::Encode(ToJson(t));
    if (!c.active.empty()) {
      text = platform::json::Encode(
          platform::json::Ordered{{"version", 2}, {"active_id", c.active}, {"accounts", {{c.active, ToJson(t)}}}});
    }
    // Written directly, because Store files a record under its own AccountID, which is empty here,
    // and so could not produce either layout.
    ASSERT_TRUE(platform::fs::WriteFile(f.file->path(), text, 0600).has_value());
    f.Open();
    ASSERT_TRUE(f.session->SignedIn());
    ASSERT_TRUE(f.session->SignOut().has_value());
    EXPECT_EQ(f.svc.Revoked(), (std::vector<std::string>{t.AccessToken, t.RefreshToken}));
    // Removing by the record's empty AccountID would erase nothing and leave the account signed
    // in.
    EXPECT_FALSE(f.session->SignedIn());
    EXPECT_FALSE(std::filesystem::exists(f.file->path()));
    f.Open();
    // A new session reads the vault afresh, which shows that the account has gone from storage and
    // not just from memory.
    EXPECT_FALSE(f.session->SignedIn());
  }
}

TEST(Session, GetJSONReadsWithTheActiveToken) {
  SessionFixture f;
  Tokens a = f.Account("acct_1");
  f.Store("acct_1", {a});
  f.svc.SetUsage(Json{{"windows", Json::array({1, 2})}});
  auto usage = f.session->GetJSON(Bg(), "/app/v1/usage/windows");
  ASSERT_TRUE(usage.has_value()) << usage.error().message();
  EXPECT_EQ((*usage)["windows"], Json::array({1, 2}));
  // Checks the header the service received, which shows that the stored token was sent unchanged.
  EXPECT_EQ(f.svc.Requests("/usage/windows").at(0).Header("Authorization"), "Bearer " + a.AccessToken);

  struct Case {
    Reply reply;
    std::string error;
  };
  // The 302 is reported as a failure and not followed, so the bearer token stays with the service.
  // The last case has status 200 and fails at the decoding step instead.
  for (Case c : {Case{Reply::Text(500, "text/plain", "x"), "the gateway returned 500"},
                 Case{Reply::Text(302, "text/plain", ""), "the gateway returned 302"},
                 Case{Reply::Text(200, "text/plain", "nope"), "reading the response: "}}) {
    f.svc.Push("/usage/windows", c.reply);
    auto got = f.session->GetJSON(Bg(), "/app/v1/usage/windows");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
  }
  // Other failures than a 401 say nothing about the token, so the account must survive all three.
  EXPECT_TRUE(f.session->SignedIn());
  SessionFixture down;
  down.session = NewSession(down.file, "http://127.0.0.1:1");
  ASSERT_TRUE(down.session->Save(a).has_value());
  // The saved token has an hour left, so no refresh is tried and the error comes from the GET
  // itself; a failed refresh would carry the same prefix.
  EXPECT_TRUE(down.session->GetJSON(Bg(), "/app/v1/me").error().message().starts_with("reaching the gateway: "));
}

TEST(Session, A401RemovesOnlyTheAccountWhoseTokenWasRefused) {
  SessionFixture f;
  Tokens a = f.Account("acct_1");
  Tokens b = f.Account("acct_2");
  f.Store("acct_1", {a, b});

  // Read with new tokens: a 401 changes nothing.
  Tokens stranger = a;
  stranger.AccessToken = "at-unknown";
  // The record bears the id of the stored "acct_1", but its token was never issued. The refusal
  // concerns the given record, so the stored account has to stay.
  EXPECT_TRUE(platform::Is(f.session->GetJSONWithTokens(Bg(), stranger, "/app/v1/me").error(), ErrNotSignedIn()));
  EXPECT_EQ(f.Stored().Accounts.size(), 2u);
  // "acct_2" is not the active account: the token comes from the record passed in.
  auto me = f.session->GetJSONWithTokens(Bg(), b, "/app/v1/me");
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ((*me)["account"]["id"], "acct_2");

  // acct_1's token is refused while the user switches to acct_2.
  f.svc.Invalidate(a.AccessToken);
  f.svc.Hold("/app/v1/me");
  auto pending = std::async(std::launch::async, [&f] { return f.session->GetJSON(Bg(), "/app/v1/me"); });
  ASSERT_TRUE(f.svc.WaitHeld(10s));
  // WaitHeld has shown that the request left with the token of "acct_1". The gate is free during
  // the exchange, so Switch can go through while the reply is still pending.
  ASSERT_TRUE(f.session->Switch("acct_2").has_value());
  f.svc.Release();
  EXPECT_TRUE(platform::Is(pending.get().error(), ErrNotSignedIn()));
  Vault stored = f.Stored();
  EXPECT_EQ(stored.ActiveID, "acct_2");
  EXPECT_EQ(stored.Accounts.size(), 1u);
  // The 401 is matched to the key handed out with the token. Removing whichever account is active
  // now would have deleted "acct_2" instead.
  EXPECT_FALSE(stored.Accounts.contains("acct_1"));

  // The active account's own 401 signs it out.
  f.svc.Invalidate(b.AccessToken);
  EXPECT_TRUE(platform::Is(f.session->GetJSON(Bg(), "/app/v1/me").error(), ErrNotSignedIn()));
  EXPECT_FALSE(f.session->SignedIn());
  // "acct_2" was the last account, so its removal clears the vault, as a sign-out would.
  EXPECT_FALSE(std::filesystem::exists(f.file->path()));
}

TEST(Session, ADamagedVaultFailsOnceThenReadsAsSignedOut) {
  SessionFixture f;
  ASSERT_TRUE(platform::fs::WriteFile(f.file->path(), "{not json", 0600).has_value());
  f.Open();
  auto first = f.session->Current();
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().message().starts_with("parsing the session: ")) << first.error().message();
  // LoadLocked marked the vault as read before it failed, so the second call does not parse the
  // file again and finds no access token.
  EXPECT_TRUE(platform::Is(f.session->Current().error(), ErrNotSignedIn()));
  // The failed read left accounts_ absent, which is listed as no accounts and not as an error.
  EXPECT_TRUE(f.session->Accounts()->empty());

  Tokens a = f.Account("acct_1");
  // Save starts a new map with this one record and writes it over the damaged file, so a sign-in
  // is enough to recover.
  ASSERT_TRUE(f.session->Save(a).has_value());
  Vault stored = f.Stored();
  EXPECT_EQ(stored.Accounts.size(), 1u);
  EXPECT_EQ(stored.Accounts.at("acct_1"), a);
}

}  // namespace
}  // namespace brevon::accounts
