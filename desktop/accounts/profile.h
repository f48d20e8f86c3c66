// How an account is shown: the active account's profile and one entry of the
// account list.
#pragma once

#include <string>

#include "platform/json/json.h"
#include "desktop/accounts/tokens.h"

namespace brevon::accounts {

// "accountId", "accountType", "accountName" and "organizationId" always;
// "id", "name", "email", "plan" and "billingMode" only when not empty;
// "creditBalanceUsd" exactly when "billingMode" is there, also when 0. The
// membership id is never shown.
platform::json::Value ProfileOf(const Tokens& t);

// "id" (the vault key), "type", "name", "organizationId", "email", "plan",
// every text present even when empty, and "active".
platform::json::Value AccountEntry(const std::string& key, const Tokens& t, bool active);

}  // namespace brevon::accounts
