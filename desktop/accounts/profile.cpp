/*
 * Copies fields of a token record into two JSON objects for display: a profile that leaves most
 * empty texts out, and a list entry that keeps them.
 */
#include "desktop/accounts/profile.h"

namespace brevon::accounts {

namespace json = platform::json;

json::Value ProfileOf(const Tokens& t) {
  json::Value p = json::Value::object();
  auto optional = [&p](const char* key, const std::string& v) {
    if (!v.empty()) p[key] = v;
  };
  optional("id", t.Subject);
  optional("name", t.Name);
  optional("email", t.Email);
  optional("plan", t.Plan);
  optional("billingMode", t.BillingMode);
  // The test is on the mode, not on the amount: a balance of 0 still appears beside a billing
  // mode, while 12.5 without one does not.
  if (!t.BillingMode.empty()) p["creditBalanceUsd"] = t.CreditBalanceUSD;
  p["accountId"] = t.AccountID;
  p["accountType"] = t.AccountType;
  p["accountName"] = t.AccountName;
  p["organizationId"] = t.OrganizationID;
  return p;
}

json::Value AccountEntry(const std::string& key, const Tokens& t, bool active) {
  return json::Value{
      {"id", key},        {"type", t.AccountType}, {"name", t.AccountName}, {"organizationId", t.OrganizationID},
      {"email", t.Email}, {"plan", t.Plan},        {"active", active}};
}

}  // namespace brevon::accounts
