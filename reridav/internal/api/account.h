// What the local API needs of the signed-in account session, and the account
// key that names the active account.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/json.h"

namespace brevon::api {

// The account session as the server sees it. Implementations guard their own
// state: the server calls these from any request thread without a lock of
// its own.
class Account {
 public:
  virtual ~Account() = default;
  virtual bool SignedIn() = 0;
  // The active account's profile: a JSON object holding "accountId" (a text,
  // possibly empty) and, when the account has a subject, "id".
  virtual platform::Result<platform::json::Value> Profile() = 0;
};

// The account key of a profile: its "id" as text ("<nil>" when missing),
// "|", and its "accountId"; empty when "accountId" is not a text.
std::string AccountKeyOf(const platform::json::Value& profile);

}  // namespace brevon::api
