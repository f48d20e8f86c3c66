// The records of the token vault: one account's tokens and profile, and
// everything stored (every signed-in account and which one is active).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json/json.h"
#include "platform/text/timefmt.h"

namespace brevon::accounts {

using SysTime = platform::timefmt::SysTime;

// Nothing is stored, or there is no usable active account. Recognised by
// identity (platform::Is), never by its text "not signed in".
const platform::Error& ErrNotSignedIn();

// The key of a record stored without an account id.
inline constexpr std::string_view kLegacyKey = "legacy";

struct Tokens {
  std::string AccessToken;
  std::string RefreshToken;
  // Absent is the zero time: the token counts as expired.
  std::optional<SysTime> ExpiresAt;
  std::string TokenType;  // stored as given, never interpreted
  std::string Subject;    // the user's profile id
  std::string Name;
  std::string Email;
  std::string Plan;
  std::string BillingMode;
  double CreditBalanceUSD = 0;
  std::string AccountID;  // also the record's key in the vault
  std::string AccountType;
  std::string AccountName;
  std::string OrganizationID;
  std::string MembershipID;

  // Unset, or less than 60 seconds left at `now`.
  bool Expired(SysTime now) const;
  bool Expired() const;
  // AccountID, or "legacy" when it is empty.
  std::string Key() const;

  friend bool operator==(const Tokens&, const Tokens&) = default;
};

struct Vault {
  int64_t Version = 2;
  std::string ActiveID;  // empty when no account is active
  std::map<std::string, Tokens> Accounts;

  // A version-2 vault holding only `t`, active, under its Key().
  static Vault Of(const Tokens& t);
  // The record under ActiveID, or nothing.
  std::optional<Tokens> Active() const;

  friend bool operator==(const Vault&, const Vault&) = default;
};

platform::json::Ordered ToJson(const Tokens& t);
platform::Result<Tokens> TokensFromJson(const platform::json::Value& v);

// One line of compact JSON: "version" (always 2), "active_id" when set,
// "accounts" with keys in byte order.
std::string EncodeVault(const Vault& v);

// Reads what a store holds: a vault of version 2 or more, or else the bare
// record an earlier release stored, as a vault of that one account. The
// error is the parser's own; the store puts its prefix in front.
platform::Result<Vault> DecodeVault(std::string_view text);

}  // namespace brevon::accounts
