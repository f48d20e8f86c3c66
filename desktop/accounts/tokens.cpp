/*
 * Converts the saved vault between JSON text and the Tokens and Vault structs, and answers which
 * account is active and whether a token is about to expire. Reading runs from DecodeVault through
 * ReadVaultRecord to TokensFromJson and ParseTime; writing runs from EncodeVault through ToJson to
 * FormatTime. Text below version 2 takes a second path: the same parsed JSON is read again as one
 * bare record and wrapped by Vault::Of. Failures come back as Result errors.
 */
#include "desktop/accounts/tokens.h"

#include <algorithm>
#include <chrono>

#include "platform/json/fields.h"

namespace brevon::accounts {

namespace json = platform::json;
using platform::Fail;
using platform::Result;

const platform::Error& ErrNotSignedIn() {
  // One object for the whole program, built on the first call. Callers recognise this error by
  // identity, so returning a fresh Error each time would break the match.
  static const platform::Error err("not signed in");
  return err;
}

// The 60 seconds are a margin for a request still to be made. With expiry at 12:00:00 the token
// still counts at 11:59:00 (exactly 60 left) and is expired from just after that.
bool Tokens::Expired(SysTime now) const { return !ExpiresAt || now + std::chrono::seconds(60) > *ExpiresAt; }

bool Tokens::Expired() const { return Expired(std::chrono::system_clock::now()); }

std::string Tokens::Key() const { return AccountID.empty() ? std::string(kLegacyKey) : AccountID; }

Vault Vault::Of(const Tokens& t) {
  Vault v;
  // Key() falls back to kLegacyKey, so ActiveID is not empty even for a record without an account
  // id, and Active() on the result finds it.
  v.ActiveID = t.Key();
  v.Accounts[v.ActiveID] = t;
  return v;
}

std::optional<Tokens> Vault::Active() const {
  auto it = Accounts.find(ActiveID);
  // The empty check comes on top of the lookup because a record could be stored under the key "",
  // and an empty ActiveID must still mean that no account is active.
  if (ActiveID.empty() || it == Accounts.end()) return std::nullopt;
  return it->second;
}

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string FormatTime(const std::optional<SysTime>& t) {
  return t ? platform::timefmt::FormatRFC3339Nano(*t) : std::string(kZeroTime);
}

// Success with an empty optional is the zero time, which is distinct from a failed Result: the
// first loads as an expired token, the second rejects the record.
Result<std::optional<SysTime>> ParseTime(const json::Value& v) {
  if (!v.is_string()) return Fail("Time.UnmarshalJSON: input is not a JSON string");
  const std::string s = v.get<std::string>();
  // The clock type holds the years 1678 to 2261 only: the zero time (year 1)
  // is read by its text, and the year is looked at before the parser
  // converts anything.
  if (s == kZeroTime) return std::optional<SysTime>{};
  // Stays -1 when the text does not begin with four digits; the range check is then skipped and
  // the parser reports the malformed text. "2262-01-01T00:00:00Z" is refused here.
  int year = -1;
  if (s.size() >= 4 && std::all_of(s.begin(), s.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
    year = std::stoi(s.substr(0, 4));
  }
  if (year >= 0 && (year < 1678 || year > 2261)) {
    return Fail("parsing time " + json::QuoteString(s) + ": year outside the range this program holds");
  }
  auto parsed = platform::timefmt::ParseRFC3339(s);
  if (!parsed) return Fail(parsed.error());
  return std::optional<SysTime>(*parsed);
}

}  // namespace

json::Ordered ToJson(const Tokens& t) {
  json::Ordered o = json::Ordered::object();
  o["access_token"] = t.AccessToken;
  o["refresh_token"] = t.RefreshToken;
  o["expires_at"] = FormatTime(t.ExpiresAt);
  o["token_type"] = t.TokenType;
  // Optional fields are left out when empty, as is a zero balance. Reading them back gives the
  // same record, since absent keys keep the defaults of Tokens.
  auto text = [&o](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  text("subject", t.Subject);
  text("name", t.Name);
  text("email", t.Email);
  text("plan", t.Plan);
  text("billing_mode", t.BillingMode);
  if (t.CreditBalanceUSD != 0) o["credit_balance_usd"] = t.CreditBalanceUSD;
  text("account_id", t.AccountID);
  text("account_type", t.AccountType);
  text("account_name", t.AccountName);
  text("organization_id", t.OrganizationID);
  text("membership_id", t.MembershipID);
  return o;
}

Result<Tokens> TokensFromJson(const json::Value& v) {
  Tokens t;
  if (v.is_null()) return t;
  if (auto st = json::ReadObject(v, "auth.Tokens",
                                 {{"access_token", &t.AccessToken},
                                  {"refresh_token", &t.RefreshToken},
                                  {"token_type", &t.TokenType},
                                  {"subject", &t.Subject},
                                  {"name", &t.Name},
                                  {"email", &t.Email},
                                  {"plan", &t.Plan},
                                  {"billing_mode", &t.BillingMode},
                                  {"account_id", &t.AccountID},
                                  {"account_type", &t.AccountType},
                                  {"account_name", &t.AccountName},
                                  {"organization_id", &t.OrganizationID},
                                  {"membership_id", &t.MembershipID},
                                  {"credit_balance_usd", &t.CreditBalanceUSD}});
      !st) {
    return Fail(st.error());
  }
  // Read apart from the other fields because it needs ParseTime. A missing or null value leaves
  // ExpiresAt unset.
  if (const json::Value* at = json::Find(v, "expires_at"); at != nullptr && !at->is_null()) {
    auto parsed = ParseTime(*at);
    if (!parsed) return Fail(parsed.error());
    t.ExpiresAt = *parsed;
  }
  return t;
}

std::string EncodeVault(const Vault& v) {
  json::Ordered o = json::Ordered::object();
  o["version"] = 2;
  if (!v.ActiveID.empty()) o["active_id"] = v.ActiveID;
  json::Ordered accounts = json::Ordered::object();
  for (const auto& [key, t] : v.Accounts) accounts[key] = ToJson(t);
  o["accounts"] = std::move(accounts);
  return json::Encode(o);
}

namespace {

// The text read as a vault record; a version below 2 is not an error here.
Result<Vault> ReadVaultRecord(const json::Value& v) {
  Vault out;
  // Vault defaults to version 2, so without this reset a bare token record, which has no
  // "version", would pass for a current vault in DecodeVault.
  out.Version = 0;
  if (v.is_null()) return out;
  if (auto st = json::ReadObject(v, "auth.Vault", {{"version", &out.Version}, {"active_id", &out.ActiveID}}); !st) {
    return Fail(st.error());
  }
  const json::Value* accounts = json::Find(v, "accounts");
  if (accounts == nullptr || accounts->is_null()) return out;
  if (!accounts->is_object()) {
    return Fail(json::FieldTypeError(*accounts, "Vault", "accounts", "map[string]auth.Tokens"));
  }
  // The map key comes from the JSON property name, not from the record's account_id. One
  // unreadable record fails the whole read.
  for (const auto& [key, record] : accounts->items()) {
    auto t = TokensFromJson(record);
    if (!t) return Fail(t.error());
    out.Accounts[key] = std::move(*t);
  }
  return out;
}

}  // namespace

Result<Vault> DecodeVault(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  auto vault = ReadVaultRecord(*parsed);
  if (vault && vault->Version >= 2) return vault;
  auto record = TokensFromJson(*parsed);
  if (!record) return Fail(record.error());
  return Vault::Of(*record);
}

}  // namespace brevon::accounts
