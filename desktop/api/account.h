// What the local API needs of the signed-in account session, and the account
// key that names the active account.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/json.h"
#include "desktop/accounts/device.h"
#include "desktop/accounts/session.h"
#include "desktop/accounts/tokens.h"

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
  // Every stored account, the active one first.
  virtual platform::Result<std::vector<platform::json::Value>> Accounts() = 0;
  // Where the sign-in is kept, as a phrase for the user.
  virtual std::string Where() = 0;
  virtual platform::Result<accounts::DeviceGrant> StartDeviceGrant(const platform::Context& ctx,
                                                                   std::string_view scope) = 0;
  virtual platform::Result<accounts::Tokens> PollDeviceGrant(const platform::Context& ctx,
                                                             std::string_view device_code) = 0;
  // An authenticated read of the account service with the active account;
  // accounts::ErrNotSignedIn when there is none or the service refused it.
  virtual platform::Result<platform::json::Value> GetJSON(const platform::Context& ctx, std::string_view path) = 0;
  // The same with tokens that are not stored (yet).
  virtual platform::Result<platform::json::Value> GetJSONWithTokens(const platform::Context& ctx,
                                                                    const accounts::Tokens& t,
                                                                    std::string_view path) = 0;
  // Revokes tokens a poll gave that will not be stored.
  virtual void Discard(const accounts::Tokens& t) = 0;
  // Stores the account and makes it active.
  virtual platform::Status Save(const accounts::Tokens& t) = 0;
  virtual platform::Status Switch(std::string_view key) = 0;
  virtual platform::Status SignOut() = 0;
};

class WorkspaceAccount;

// The program's account session as the server uses it: as the account, and
// as its way into the cloud workspace (one object, both views).
struct SessionAccounts {
  std::shared_ptr<Account> account;
  std::shared_ptr<WorkspaceAccount> workspace;
};

// The server's view of the program's account session.
SessionAccounts AccountOf(std::shared_ptr<accounts::Session> session);

// The account key of a profile: its "id" as text (empty when missing), "|",
// and its "accountId"; empty when "accountId" is not a text.
std::string AccountKeyOf(const platform::json::Value& profile);

}  // namespace brevon::api
