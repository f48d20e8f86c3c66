// The signed-in account session as the program's features use it: as the
// account (who is signed in, sign-in, switching, the account service) and as
// the way into that account's cloud workspace; and the account key that
// names the active account.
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
#include "desktop/accounts/workspace.h"

namespace brevon::accounts {

// The account session as the features see it. Implementations guard their
// own state: callers use it from any request thread without a lock of their
// own.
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
  virtual platform::Result<DeviceGrant> StartDeviceGrant(const platform::Context& ctx, std::string_view scope) = 0;
  virtual platform::Result<Tokens> PollDeviceGrant(const platform::Context& ctx, std::string_view device_code) = 0;
  // An authenticated read of the account service with the active account;
  // ErrNotSignedIn when there is none or the service refused it.
  virtual platform::Result<platform::json::Value> GetJSON(const platform::Context& ctx, std::string_view path) = 0;
  // The same with tokens that are not stored (yet).
  virtual platform::Result<platform::json::Value> GetJSONWithTokens(const platform::Context& ctx, const Tokens& t,
                                                                    std::string_view path) = 0;
  // Revokes tokens a poll gave that will not be stored.
  virtual void Discard(const Tokens& t) = 0;
  // Stores the account and makes it active.
  virtual platform::Status Save(const Tokens& t) = 0;
  virtual platform::Status Switch(std::string_view key) = 0;
  virtual platform::Status SignOut() = 0;
};

// The account session's way into the cloud workspace. Called from any
// thread; the implementation guards itself.
class WorkspaceAccount {
 public:
  virtual ~WorkspaceAccount() = default;
  // Every failure carries a WorkspaceFailure with its status.
  virtual platform::Result<WorkspaceReply> WorkspaceJSON(const platform::Context& ctx, const WorkspaceCall& call) = 0;
};

// The program's account session in both views (one object behind both).
struct SessionAccounts {
  std::shared_ptr<Account> account;
  std::shared_ptr<WorkspaceAccount> workspace;
};

// Both views of the program's account session.
SessionAccounts AccountOf(std::shared_ptr<Session> session);

// The key of the account `account` has active: empty when `account` is null,
// no one is signed in or the profile cannot be read.
std::string ActiveAccountKey(Account* account);

// The account key of a profile: its "id" as text (empty when missing), "|",
// and its "accountId"; empty when "accountId" is not a text.
std::string AccountKeyOf(const platform::json::Value& profile);

}  // namespace brevon::accounts
