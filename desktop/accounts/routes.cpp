/*
 * Answers account requests by calling one shared account session and turning its results into JSON
 * replies. Registration builds a single state object, which the handlers keep alive, and adds the
 * route table to the mux. Signing in takes two requests: the first obtains a device grant, the
 * second trades its code for tokens, reads the profile with them, fills in the account fields and
 * only then saves. Both usage routes go through one proxy method. With no account present, status
 * and logout still answer 200 and the other routes 503.
 */
#include "desktop/accounts/routes.h"

#include <algorithm>
#include <cctype>

#include "platform/json/fields.h"
#include "platform/net/url.h"
#include "desktop/routes/reply.h"
#include "desktop/routes/table.h"

namespace brevon::accounts {

namespace http = platform::http;
namespace json = platform::json;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kNoAccount = "no account is configured for this build";
constexpr std::string_view kDefaultScope = "profile usage:read chat workspace:read workspace:write mcp:execute";

// A JSON number literal, as a text holding a number must be.
bool IsNumberLiteral(std::string_view s) {
  // `i` stays at the first unread character while the parts are taken in order: minus sign,
  // integer, fraction, exponent. "-0.5e+3" passes; "", "+1", "1." and " 1" fail.
  size_t i = 0;
  // Takes a run of digits and reports whether there was at least one. The cast is needed because
  // std::isdigit is undefined for a negative char, which a non-ASCII byte can be.
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero is the whole integer part, so "007" stops at its second character and fails the
  // length test at the end.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // A valid beginning is not enough: "12abc" stops at 2 of 5 characters and is refused.
  return i == s.size();
}

// A number kept as its text: a JSON number, or a text that holds one.
Status ReadNumberText(const json::Value& obj, std::string_view record, std::string_view key, std::string& out) {
  const json::Value* v = json::Find(obj, key);
  // A missing or null field succeeds and leaves `out` as it was, so callers pass in an empty
  // string and read empty as "not given".
  if (v == nullptr || v->is_null()) return platform::Ok();
  // Integers are written from their integer form. An id such as 9007199254740993 would lose its
  // last digit on the way through a double.
  if (v->is_number_integer() || v->is_number_unsigned()) {
    out = v->dump();
    return platform::Ok();
  }
  if (v->is_number()) {
    out = json::Encode(*v);
    return platform::Ok();
  }
  // The text is kept exactly as sent, so "1.50" stays "1.50".
  if (v->is_string() && IsNumberLiteral(v->get_ref<const std::string&>())) {
    out = v->get<std::string>();
    return platform::Ok();
  }
  // An empty string also ends here: unlike null, it is an error and not an absent value.
  if (v->is_string()) {
    return Fail("json: invalid number literal, trying to unmarshal " + json::QuoteString(json::Encode(*v)) +
                " into Number");
  }
  return Fail(json::FieldTypeError(*v, record, key, "json.Number"));
}

// Reads "/app/v1/me" into the eleven profile fields of `t`, then names an
// account that the service left unnamed.
Status ProfileInto(const json::Value& me, Tokens& t) {
  // A null reply passes this test; an array, a text or a number is refused.
  if (!me.is_null() && !me.is_object()) return Fail(json::ValueTypeError(me, "auth.profileResponse"));
  // Values are gathered in locals and copied to `t` only after the last read has succeeded, so an
  // error return leaves the caller's tokens unchanged.
  std::string subject, name, email, billing, org, account_org, account_id, account_type, account_name, membership, plan;
  double balance = 0;
  // The id is read on its own because it may come as a number or as a text: 42 and "42" both give
  // "42".
  if (auto st = ReadNumberText(me, "profileResponse", "id", subject); !st) return st;
  if (auto st = json::ReadFields(
          me, "profileResponse",
          {{"name", &name}, {"email", &email}, {"billing_mode", &billing}, {"credit_balance_usd", &balance}});
      !st) {
    return st;
  }
  if (auto st = ReadNumberText(me, "profileResponse", "organization_id", org); !st) return st;
  // An absent or null account is no error. Its texts stay empty, which leads to the fallback names
  // at the end.
  if (const json::Value* account = json::Find(me, "account"); account != nullptr && !account->is_null()) {
    if (!account->is_object()) return Fail(json::ValueTypeError(*account, "auth.profileAccount"));
    if (auto st = json::ReadFields(*account, "profileAccount",
                                   {{"id", &account_id}, {"type", &account_type}, {"name", &account_name}});
        !st) {
      return st;
    }
    if (auto st = ReadNumberText(*account, "profileAccount", "organization_id", account_org); !st) return st;
    if (auto st = ReadNumberText(*account, "profileAccount", "membership_id", membership); !st) return st;
  }
  if (const json::Value* tier = json::Find(me, "tier"); tier != nullptr && !tier->is_null()) {
    if (!tier->is_object()) return Fail(json::ValueTypeError(*tier, "auth.profileTier"));
    if (auto st = json::ReadFields(*tier, "profileTier", {{"name", &plan}}); !st) return st;
  }
  t.Subject = subject;
  t.Name = name;
  t.Email = email;
  t.BillingMode = billing;
  t.CreditBalanceUSD = balance;
  // The account's own organization wins over the top-level one: with 3 inside the account and 7
  // outside, the result is "3".
  t.OrganizationID = account_org.empty() ? org : account_org;
  t.AccountID = account_id;
  t.AccountType = account_type;
  t.AccountName = account_name;
  t.MembershipID = membership;
  t.Plan = plan;
  // The id alone decides whether the account counts as unnamed, so a type or name sent without an
  // id is overwritten. Organization 7 without an account id gives the key "organization:7"; with
  // no organization either, the key is "personal".
  if (t.AccountID.empty() && !t.OrganizationID.empty()) {
    t.AccountID = "organization:" + t.OrganizationID;
    t.AccountType = "organization";
    t.AccountName = "Work account";
  } else if (t.AccountID.empty()) {
    t.AccountID = "personal";
    t.AccountType = "personal";
    t.AccountName = "Personal";
  }
  return platform::Ok();
}

// Numbers pass through as 64-bit floats, as the interface reads them.
void NumbersAsFloats(json::Value& v) {
  // The value is replaced in place. Integers beyond 2^53 may be rounded: 9007199254740993 becomes
  // 9007199254740992.
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_object() || v.is_array()) {
    for (auto& child : v) NumbersAsFloats(child);
  }
}

// A one-text body such as {"scope": "..."}: empty when the body is missing,
// not JSON, not an object, or the value is not a text.
std::string LenientText(const http::Request& r, std::string_view key) {
  // The tests run from left to right, so fields are read only from a decoded object. The caller
  // cannot tell a broken body from a missing key.
  auto v = routes::DecodeOne(r.body);
  std::string out;
  if (!v || !v->is_object() || !json::ReadFields(*v, "", {{key, &out}})) return "";
  return out;
}

// The routes' shared state; the handlers hold it.
class AccountRoutes {
 public:
  AccountRoutes(std::shared_ptr<Account> account, ActiveTurns active_turns)
      : account_(std::move(account)), active_turns_(std::move(active_turns)) {}

  void AuthStatus(http::ResponseWriter& w, http::Request& r);
  void AuthDeviceStart(http::ResponseWriter& w, http::Request& r);
  void AuthDevicePoll(http::ResponseWriter& w, http::Request& r);
  void AuthLogout(http::ResponseWriter& w, http::Request& r);
  void AuthSwitch(http::ResponseWriter& w, http::Request& r);
  void AccountUsage(http::ResponseWriter& w, http::Request& r);
  void AccountUsageDaily(http::ResponseWriter& w, http::Request& r);

 private:
  // Answers with the JSON that the service returns for `path`, whose query part must already be
  // escaped.
  void ProxyAccount(http::ResponseWriter& w, http::Request& r, const std::string& path);

  const std::shared_ptr<Account> account_;  // may be null
  // Asked before the account is switched or signed out. It is never empty here, because
  // registration replaces an empty function.
  const ActiveTurns active_turns_;
};

void AccountRoutes::AuthStatus(http::ResponseWriter& w, http::Request&) {
  if (!account_) return routes::WriteJSON(w, 200, json::Value{{"signedIn", false}, {"storage", "none"}});
  json::Value body = {{"signedIn", account_->SignedIn()}, {"storage", account_->Where()}};
  // Each of these two keys is added only when its call yields a value; without them the reply is
  // still a 200.
  if (auto accounts = account_->Accounts()) body["accounts"] = *accounts;
  if (auto profile = account_->Profile()) body["account"] = *profile;
  routes::WriteJSON(w, 200, body);
}

void AccountRoutes::AuthDeviceStart(http::ResponseWriter& w, http::Request& r) {
  if (!account_) return routes::WriteError(w, 503, kNoAccount);
  // A malformed body is not an error here: it yields an empty scope and so the default one.
  std::string scope = LenientText(r, "scope");
  if (scope.empty()) scope = kDefaultScope;
  auto grant = account_->StartDeviceGrant(r.ctx, scope);
  // 502 marks a failure between this program and the service, as opposed to a fault in the
  // request.
  if (!grant) return routes::WriteError(w, 502, grant.error().message());
  routes::WriteJSON(w, 200, ToJson(*grant));
}

void AccountRoutes::AuthDevicePoll(http::ResponseWriter& w, http::Request& r) {
  if (!account_) return routes::WriteError(w, 503, kNoAccount);
  auto body = routes::DecodeOne(r.body);
  std::string code;
  // Unlike the start route, this one insists on a readable body. A failed decode and a value of
  // the wrong type both give 400 with the reason; a missing key leaves `code` empty for the next
  // test.
  Status read = body ? json::ReadObject(*body, "struct { DeviceCode string \"json:\\\"deviceCode\\\"\" }",
                                        {{"deviceCode", &code}})
                     : Status(Fail(body.error()));
  if (!read) return routes::WriteError(w, 400, "invalid request body: " + read.error().message());
  if (code.empty()) return routes::WriteError(w, 400, "a deviceCode is required");

  auto tokens = account_->PollDeviceGrant(r.ctx, code);
  if (!tokens) {
    const platform::Error& err = tokens.error();
    // Pending, slow down and denied are ordinary stages of the device flow, so they are sent as
    // 200 with a state the client can act on. Other errors, an expired code among them, become
    // 502.
    if (platform::Is(err, ErrAuthorizationPending()))
      return routes::WriteJSON(w, 200, json::Value{{"state", "pending"}});
    if (platform::Is(err, ErrSlowDown())) return routes::WriteJSON(w, 200, json::Value{{"state", "slow_down"}});
    if (platform::Is(err, ErrAccessDenied())) return routes::WriteJSON(w, 200, json::Value{{"state", "denied"}});
    return routes::WriteError(w, 502, err.message());
  }
  // The tokens are not stored yet: a refused profile read removes nothing.
  auto me = account_->GetJSONWithTokens(r.ctx, *tokens, "/app/v1/me");
  // A failed fetch and a profile that cannot be read end in the same status, so both take the
  // discard path below.
  Status filled = me ? ProfileInto(*me, *tokens) : Status(Fail(me.error()));
  if (!filled) {
    // Nobody will ever use or sign out of these tokens: they must not stay
    // valid at the service.
    account_->Discard(*tokens);
    return routes::WriteError(w, 502, "verifying the selected account: " + filled.error().message());
  }
  // Saving waits for ProfileInto, which sets the account key and names that belong in the stored
  // record.
  if (auto st = account_->Save(*tokens); !st) return routes::WriteError(w, 500, st.error().message());
  routes::WriteJSON(w, 200, json::Value{{"state", "approved"}});
}

void AccountRoutes::AuthLogout(http::ResponseWriter& w, http::Request&) {
  if (!account_) return routes::WriteJSON(w, 200, json::Value{{"ok", true}});
  // The check comes before SignOut, so a 409 leaves the account as it was.
  if (active_turns_()) return routes::WriteError(w, 409, "finish or stop the active run before removing this account");
  if (auto st = account_->SignOut(); !st) return routes::WriteError(w, 500, st.error().message());
  routes::WriteJSON(w, 200, json::Value{{"ok", true}});
}

void AccountRoutes::AuthSwitch(http::ResponseWriter& w, http::Request& r) {
  if (!account_) return routes::WriteError(w, 503, kNoAccount);
  // This is tested before the body is read, so even a malformed request gets 409 while a run is
  // active.
  if (active_turns_()) return routes::WriteError(w, 409, "finish or stop the active run before switching accounts");
  auto body = routes::DecodeOne(r.body);
  std::string key;
  // The chain stops at the first failure, so ReadFields sees only objects. An empty id is treated
  // like a missing one.
  if (!body || !body->is_object() || !json::ReadFields(*body, "", {{"accountId", &key}}) || key.empty()) {
    return routes::WriteError(w, 400, "an accountId is required");
  }
  if (auto st = account_->Switch(key); !st) return routes::WriteError(w, 404, st.error().message());
  routes::WriteJSON(w, 200, json::Value{{"ok", true}});
}

void AccountRoutes::AccountUsage(http::ResponseWriter& w, http::Request& r) {
  ProxyAccount(w, r, "/app/v1/usage/windows");
}

void AccountRoutes::AccountUsageDaily(http::ResponseWriter& w, http::Request& r) {
  std::string days = r.Query("days");
  // "?days=" counts as no value and also asks for 365 days.
  if (days.empty()) days = "365";
  // Query returns the decoded text, so it must be escaped again: "a&b/c" goes out as "a%26b%2Fc",
  // where a bare "&" would begin another parameter.
  ProxyAccount(w, r, "/app/v1/usage/daily?days=" + platform::url::QueryEscape(days));
}

void AccountRoutes::ProxyAccount(http::ResponseWriter& w, http::Request& r, const std::string& path) {
  if (!account_) return routes::WriteError(w, 503, kNoAccount);
  auto reply = account_->GetJSON(r.ctx, path);
  if (!reply) {
    // Being signed out is told apart as 401, so that the client can offer sign-in instead of
    // reporting a service failure.
    if (platform::Is(reply.error(), ErrNotSignedIn())) return routes::WriteError(w, 401, "not signed in");
    return routes::WriteError(w, 502, reply.error().message());
  }
  NumbersAsFloats(*reply);
  routes::WriteJSON(w, 200, *reply);
}

}  // namespace

Status RegisterAccountRoutes(http::ServeMux& mux, std::shared_ptr<Account> account, ActiveTurns active_turns) {
  // Calling an empty std::function throws, so a missing check is replaced by one that reports no
  // active turn.
  if (!active_turns) active_turns = [] { return false; };
  auto state = std::make_shared<AccountRoutes>(std::move(account), std::move(active_turns));
  using Method = void (AccountRoutes::*)(http::ResponseWriter&, http::Request&);
  // Binds one member function to the shared state. Both are captured by value, since the handlers
  // run after this function has returned.
  auto to = [state](Method method) {
    return [state, method](http::ResponseWriter& w, http::Request& r) { ((*state).*method)(w, r); };
  };
  // No row for a path's other methods: they stay the API's plain 404.
  const routes::Route rows[] = {
      {"GET /api/auth/status", routes::Check::kNone, {}, to(&AccountRoutes::AuthStatus)},
      {"POST /api/auth/device/start", routes::Check::kNone, {}, to(&AccountRoutes::AuthDeviceStart)},
      {"POST /api/auth/device/poll", routes::Check::kNone, {}, to(&AccountRoutes::AuthDevicePoll)},
      {"POST /api/auth/logout", routes::Check::kNone, {}, to(&AccountRoutes::AuthLogout)},
      {"POST /api/auth/switch", routes::Check::kNone, {}, to(&AccountRoutes::AuthSwitch)},
      {"GET /api/account/usage", routes::Check::kNone, {}, to(&AccountRoutes::AccountUsage)},
      {"GET /api/account/usage/daily", routes::Check::kNone, {}, to(&AccountRoutes::AccountUsageDaily)},
  };
  return routes::Register(mux, rows);
}

}  // namespace brevon::accounts
