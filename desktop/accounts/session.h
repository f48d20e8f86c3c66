// The program's one view of who is signed in: every stored account with one
// active, the vault read once, the active access token refreshed shortly
// before it expires, every change written back to the vault, and the
// authenticated reads of the account service.
//
// Lifetime: start-up creates one Session (NewSession) and it lives for the
// process; the gateway client holds it as its token source.
//
// Threads: any thread may call any operation. mu_ serialises every operation
// on the accounts and is held across the network refresh of AccessToken, so
// one refresh serves every caller waiting behind it; the caller's context
// bounds that wait, and the refresh itself has its own time limit. mu_ is not
// held during GetJSON's request, GetJSONWithTokens, the device-grant calls or
// SignOut's revocations. The store is called while mu_ is held (the fallback
// store's own lock comes after mu_). The change listener runs under mu_ and
// must not call the Session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "engine/model/llm/provider.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "desktop/accounts/device.h"
#include "desktop/accounts/store.h"
#include "desktop/accounts/tokens.h"
#include "desktop/accounts/workspace.h"
#include "platform/thread_annotations.h"

namespace brevon::accounts {

class Session : public llm::AccessTokenSource {
 public:
  using Listener = std::function<void(const Tokens&)>;
  using Now = platform::WallClock;

  // Nothing loaded yet and no listener; the vault is read at the first
  // operation that needs it. `base_url` is the account service's, as
  // configured.
  Session(std::shared_ptr<Store> store, std::string base_url);

  // Tests: the clock that decides whether a token is about to expire, and
  // the time limit of one refresh (30 seconds by default). Call before use.
  void SetClock(Now now);
  void SetRefreshLimit(std::chrono::milliseconds limit);
  // Tests: the time limit of one whole cloud workspace exchange (55 seconds
  // by default).
  void SetWorkspaceLimit(std::chrono::milliseconds limit);

  // The active record when signed in (its access token is not empty); a
  // load failure; else ErrNotSignedIn.
  platform::Result<Tokens> Current();
  bool SignedIn();

  // The active access token, refreshed first when it has less than 60
  // seconds left. A refresh the service rejects for good removes the active
  // account (the next one is promoted) and gives ErrNotSignedIn; a refresh
  // that gets no usable answer keeps every account as it was and gives that
  // failure. Never switches accounts otherwise.
  platform::Result<std::string> AccessToken(const platform::Context& ctx) override;
  // AccessToken, then "Authorization: Bearer <token>" replacing any other.
  platform::Status Authenticate(const platform::Context& ctx, platform::http::ClientRequest& req);

  // Stores the record as an account and makes it active. A record without an
  // account id takes the active key, or "legacy".
  platform::Status Save(Tokens t);
  // Makes a stored account active; "unknown account" when there is none
  // with this key. A failed vault write is returned; the switch stays.
  platform::Status Switch(std::string_view key);
  // Revokes the active account's tokens at the service (at most 5 seconds,
  // failures ignored), then removes it and promotes the next.
  platform::Status SignOut();
  // Forgets every account.
  platform::Status Clear();

  // Every stored account, the active one first, the others by key: objects
  // with "id", "type", "name", "organizationId", "email", "plan", "active".
  platform::Result<std::vector<platform::json::Value>> Accounts();
  // The active account's profile (see the profile table in profile.cpp);
  // Current's error when not signed in.
  platform::Result<platform::json::Value> Profile();
  // Where the vault is kept, for the user.
  std::string Where();
  // The active record's expiry as held now, without loading.
  std::optional<SysTime> ExpiresAt();
  // The one listener told of every change of the active account.
  void OnChange(Listener listener);
  // The one listener told the access and refresh tokens of every stored
  // account when the vault is read and whenever they change (also when the
  // vault could not be written), so that the program can keep them from
  // leaving through its tools. Runs under mu_ and must not call the
  // Session; told at once when the vault was already read.
  using SecretsListener = std::function<void(std::vector<std::string> tokens)>;
  void OnSecrets(SecretsListener listener);

  platform::Result<DeviceGrant> StartDeviceGrant(const platform::Context& ctx, std::string_view scope);
  // One poll. The tokens are only returned, not stored.
  platform::Result<Tokens> PollDeviceGrant(const platform::Context& ctx, std::string_view device_code);
  // Revokes tokens a poll gave that will not be stored (at most 5 seconds,
  // failures ignored), so that they do not stay valid unknown to anyone.
  void Discard(const Tokens& t);

  // GET of the base URL followed by `path` with the active account's token,
  // decoded as one JSON value. A 401 removes the account whose token was
  // refused and gives ErrNotSignedIn.
  platform::Result<platform::json::Value> GetJSON(const platform::Context& ctx, std::string_view path);
  // The same with the given record's access token as it is: no refresh, no
  // lock, and a 401 changes nothing.
  platform::Result<platform::json::Value> GetJSONWithTokens(const platform::Context& ctx, const Tokens& t,
                                                            std::string_view path);
  // The one guarded request into the active account's cloud workspace
  // (workspace.cpp): refused unless `call.account_key` still names the
  // active account and its token did not change meanwhile; the query's
  // "account_id" is always the active account's; no redirect is followed;
  // the reply is bounded at 2 MiB and the exchange at the workspace limit.
  // Every failure carries a WorkspaceFailure with the status to report. A
  // 401 from the workspace signs no one out. mu_ is held only to hand out
  // the token and read the account, never during the exchange.
  platform::Result<WorkspaceReply> WorkspaceJSON(const platform::Context& ctx, const WorkspaceCall& call);

 private:
  // The active account's key and its access token, refreshed when due.
  struct Handed {
    std::string key;
    std::string token;
  };
  platform::Result<Handed> HandOut(const platform::Context& ctx);
  // Each *Locked member expects mu_ held.
  platform::Status LoadLocked();
  platform::Status PersistLocked(Tokens t);
  platform::Status WriteVaultLocked();
  // Removes the account under `key`; when it was the active one, the
  // remaining account with the smallest key becomes active.
  platform::Status RemoveLocked(const std::string& key);
  void NotifyLocked();
  void NotifySecretsLocked();
  // The session's lock. A waiter that gives up (its context ended) must be
  // able to stop waiting, which a plain mutex cannot offer; a timed mutex
  // would, but the thread checker of our compiler cannot follow its timed
  // acquire and reports false races, so the wait is a condition variable.
  class Gate {
   public:
    void lock();
    void unlock();
    bool try_lock_for(std::chrono::milliseconds wait);

   private:
    std::mutex mu_;
    std::condition_variable freed_;
    bool held_ GUARDED_BY(mu_) = false;
  };
  std::unique_lock<Gate> Lock();
  // Waits for mu_ only as long as the context lives.
  platform::Result<std::unique_lock<Gate>> Lock(const platform::Context& ctx);
  // The GET of GetJSON and GetJSONWithTokens with a bearer token.
  platform::Result<platform::http::ClientResponse> Get(const platform::Context& ctx, std::string_view path,
                                                       std::string_view token);

  const std::shared_ptr<Store> store_;
  const std::string base_url_;
  Now now_;
  std::chrono::milliseconds refresh_limit_{std::chrono::seconds(30)};
  std::chrono::milliseconds workspace_limit_{std::chrono::seconds(55)};

  Gate mu_;                                                // guards every field below
  Tokens tokens_;                                          // a copy of the active record; empty when none
  std::optional<std::map<std::string, Tokens>> accounts_;  // absent until loaded or saved
  std::string active_id_;
  bool loaded_ = false;
  Listener on_change_;
  SecretsListener on_secrets_;
};

// The Session start-up creates: over the vault store and the account
// service's base URL.
std::shared_ptr<Session> NewSession(std::shared_ptr<Store> store, std::string base_url);

}  // namespace brevon::accounts
