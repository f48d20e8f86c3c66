/*
 * Answers who is signed in from an in-memory copy of the vault, and keeps that copy, the stored
 * vault and the listeners in step. An operation that needs the accounts takes the gate through
 * Lock, has LoadLocked fill the copy at first use, then works on accounts_, active_id_ and
 * tokens_, which have to change together. HandOut returns a token with its account key, so that
 * GetJSON can later remove exactly that account. The gate is not recursive: code holding it must
 * use the Locked helpers and not a method that locks again.
 */
#include "desktop/accounts/session.h"

#include <utility>

#include "desktop/accounts/profile.h"
#include "platform/lock.h"

namespace brevon::accounts {

namespace http = platform::http;
namespace json = platform::json;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
using platform::Wrap;

Session::Session(std::shared_ptr<Store> store, std::string base_url)
    : store_(std::move(store)), base_url_(std::move(base_url)), now_([] { return std::chrono::system_clock::now(); }) {}

std::shared_ptr<Session> NewSession(std::shared_ptr<Store> store, std::string base_url) {
  return std::make_shared<Session>(std::move(store), std::move(base_url));
}

void Session::SetClock(Now now) {
  auto lock = Lock();
  now_ = std::move(now);
}

void Session::SetRefreshLimit(std::chrono::milliseconds limit) {
  auto lock = Lock();
  refresh_limit_ = limit;
}

void Session::SetWorkspaceLimit(std::chrono::milliseconds limit) {
  auto lock = Lock();
  workspace_limit_ = limit;
}

void Session::Gate::lock() {
  platform::UniqueLock lock(mu_);
  // The predicate is tested again after each wake-up, so a spurious one, or another thread taking
  // the gate first, sends the waiter back to sleep.
  freed_.wait(lock, [&]() REQUIRES(mu_) { return !held_; });
  held_ = true;
}

void Session::Gate::unlock() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  // Done after mu_ is released, so the woken thread does not run straight into it. Waking one
  // waiter is enough: a single thread can take the gate, and its own unlock wakes the next.
  freed_.notify_one();
}

bool Session::Gate::try_lock_for(std::chrono::milliseconds wait) {
  platform::UniqueLock lock(mu_);
  // wait_for gives the predicate's last value, so false means the gate was still held when the
  // time ran out.
  if (!freed_.wait_for(lock, wait, [&]() REQUIRES(mu_) { return !held_; })) return false;
  held_ = true;
  return true;
}

std::unique_lock<Session::Gate> Session::Lock() { return std::unique_lock(mu_); }

Result<std::unique_lock<Session::Gate>> Session::Lock(const platform::Context& ctx) {
  // Deferred, because the plain constructor would block in Gate::lock with no way out. The context
  // is looked at after a failed 20 ms attempt, so a free gate is taken even when the context has
  // already ended.
  std::unique_lock lock(mu_, std::defer_lock);
  // A refresh may hold the lock for a while; a caller that gives up (a
  // stopped turn) must not wait for it.
  while (!lock.try_lock_for(std::chrono::milliseconds(20))) {
    if (auto err = ctx.Err()) return Fail(*err);
  }
  return lock;
}

Status Session::LoadLocked() {
  if (loaded_) return Ok();
  // Set first: a vault that cannot be read is tried once per process.
  loaded_ = true;
  auto vault = store_->LoadVault();
  if (!vault) {
    // Having no vault is a normal signed-out start with an empty map. Any other failure goes to
    // this one caller and leaves accounts_ absent; later calls return Ok above and find tokens_
    // empty.
    if (!platform::Is(vault.error(), ErrNotSignedIn())) return Fail(vault.error());
    accounts_.emplace();
    active_id_.clear();
    tokens_ = Tokens{};
    return Ok();
  }
  accounts_ = std::move(vault->Accounts);
  active_id_ = std::move(vault->ActiveID);
  // An active id that names no stored account leaves tokens_ empty, which reads as signed out
  // although the accounts stay listed.
  auto it = accounts_->find(active_id_);
  tokens_ = it == accounts_->end() ? Tokens{} : it->second;
  NotifySecretsLocked();
  return Ok();
}

Status Session::WriteVaultLocked() {
  Vault v;
  v.ActiveID = active_id_;
  if (accounts_) v.Accounts = *accounts_;
  return store_->SaveVault(v);
}

Status Session::PersistLocked(Tokens t) {
  if (!accounts_) accounts_.emplace();
  // The map key and the record's AccountID are made equal here. A record without an id saved while
  // "personal" is active replaces "personal"; with nothing active it goes under kLegacyKey.
  if (t.AccountID.empty()) t.AccountID = active_id_.empty() ? std::string(kLegacyKey) : active_id_;
  (*accounts_)[t.AccountID] = t;
  active_id_ = t.AccountID;
  // Memory always holds the change, also when the vault cannot be written:
  // the new tokens are the ones the service now honours.
  tokens_ = std::move(t);
  loaded_ = true;
  // Told before the write, because a failed write returns early while the new tokens are already
  // in use. After a successful write NotifyLocked tells them once more.
  NotifySecretsLocked();
  if (auto st = WriteVaultLocked(); !st) return st;
  NotifyLocked();
  return Ok();
}

// Tells no listener; callers follow up with NotifyLocked. `key` may refer to active_id_ itself, as
// in HandOut, so it must not be read once active_id_ has been cleared.
Status Session::RemoveLocked(const std::string& key) {
  if (!accounts_) accounts_.emplace();
  accounts_->erase(key);
  if (key == active_id_) {
    active_id_.clear();
    tokens_ = Tokens{};
    // With "personal" removed from "acct_9", "organization:7" and "personal", begin() is "acct_9".
    // Its tokens are taken over as they are, even expired; HandOut refreshes them when next asked.
    if (!accounts_->empty()) {
      active_id_ = accounts_->begin()->first;
      tokens_ = accounts_->begin()->second;
    }
  }
  if (accounts_->empty()) return store_->ClearVault();
  return WriteVaultLocked();
}

void Session::NotifyLocked() {
  NotifySecretsLocked();
  if (on_change_) on_change_(tokens_);
}

// Sends the whole current list and not a difference, so a listener can replace what it held. The
// active record is in both tokens_ and accounts_, so its tokens appear twice.
void Session::NotifySecretsLocked() {
  if (!on_secrets_) return;
  std::vector<std::string> tokens;
  auto add = [&](const Tokens& t) {
    for (const std::string* token : {&t.AccessToken, &t.RefreshToken}) {
      if (!token->empty()) tokens.push_back(*token);
    }
  };
  add(tokens_);
  if (accounts_) {
    for (const auto& [key, t] : *accounts_) add(t);
  }
  on_secrets_(std::move(tokens));
}

// Signed in means a non-empty access token. Expiry is not looked at, so an account whose token has
// run out still counts.
Result<Tokens> Session::Current() {
  auto lock = Lock();
  if (auto st = LoadLocked(); !st) return Fail(st.error());
  if (tokens_.AccessToken.empty()) return Fail(ErrNotSignedIn());
  return tokens_;
}

bool Session::SignedIn() { return Current().has_value(); }

Result<std::string> Session::AccessToken(const platform::Context& ctx) {
  auto handed = HandOut(ctx);
  if (!handed) return Fail(handed.error());
  return std::move(handed->token);
}

Result<Session::Handed> Session::HandOut(const platform::Context& ctx) {
  auto lock = Lock(ctx);
  if (!lock) return Fail(lock.error());
  if (auto st = LoadLocked(); !st) return Fail(st.error());
  if (tokens_.AccessToken.empty()) return Fail(ErrNotSignedIn());
  // Tested under the gate: a caller that waited behind a refresh sees the new expiry here and
  // takes the new token without a second request.
  if (!tokens_.Expired(now_())) return Handed{active_id_, tokens_.AccessToken};
  if (tokens_.RefreshToken.empty()) return Fail(ErrNotSignedIn());

  // Bounded, so a stalled service cannot hold every other caller behind
  // the lock for ever.
  auto [refresh_ctx, cancel] = platform::WithTimeout(ctx, refresh_limit_);
  auto fresh = Refresh(refresh_ctx, base_url_, tokens_.RefreshToken);
  cancel();
  if (!fresh) {
    if (platform::As<RefreshRejected>(fresh.error()) != nullptr) {
      (void)RemoveLocked(active_id_);
      // RemoveLocked has already changed memory, so the listeners hear of the promoted account, or
      // of an empty record, even if its vault write failed.
      NotifyLocked();
      return Fail(ErrNotSignedIn());
    }
    // No usable answer: the account stays as it was and a later call tries
    // again.
    return Fail(fresh.error());
  }
  // A reference to tokens_, which PersistLocked overwrites, so what is needed from it has to be
  // copied into `next` before that call.
  const Tokens& old = tokens_;
  Tokens next = std::move(*fresh);
  if (next.RefreshToken.empty()) next.RefreshToken = old.RefreshToken;
  // The account's description comes from the stored record, not from the refresh reply. A
  // descriptive field added to Tokens must be carried over here too, or a refresh replaces it.
  next.Subject = old.Subject;
  next.Name = old.Name;
  next.Email = old.Email;
  next.Plan = old.Plan;
  next.BillingMode = old.BillingMode;
  next.CreditBalanceUSD = old.CreditBalanceUSD;
  next.AccountID = old.AccountID;
  next.AccountType = old.AccountType;
  next.AccountName = old.AccountName;
  next.OrganizationID = old.OrganizationID;
  next.MembershipID = old.MembershipID;
  std::string token = next.AccessToken;
  // If the vault write fails this call fails, but memory holds the new tokens, so the next call
  // can hand them out without another refresh.
  if (auto st = PersistLocked(std::move(next)); !st) return Fail(st.error());
  return Handed{active_id_, std::move(token)};
}

Status Session::Authenticate(const platform::Context& ctx, http::ClientRequest& req) {
  auto token = AccessToken(ctx);
  if (!token) return Fail(token.error());
  req.header.Set("Authorization", "Bearer " + *token);
  return Ok();
}

Status Session::Save(Tokens t) {
  auto lock = Lock();
  // A vault that cannot be read does not stop a sign-in; the new vault then
  // holds what this process knows.
  (void)LoadLocked();
  return PersistLocked(std::move(t));
}

Status Session::Switch(std::string_view key) {
  auto lock = Lock();
  if (auto st = LoadLocked(); !st) return st;
  if (!accounts_) return Fail("unknown account");
  auto it = accounts_->find(std::string(key));
  if (it == accounts_->end()) return Fail("unknown account");
  active_id_ = it->first;
  tokens_ = it->second;
  if (auto st = WriteVaultLocked(); !st) return st;
  NotifyLocked();
  return Ok();
}

namespace {

// The 5 seconds cover both requests together, so a slow first one leaves less time for the second.
// Call it without the gate, or other callers wait that long.
void RevokeBoth(std::string_view base_url, const Tokens& t) {
  // Its own bound: the revocation must happen even when the request that
  // led here has been cancelled.
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(5));
  if (!t.AccessToken.empty()) (void)Revoke(ctx, base_url, t.AccessToken, "access_token");
  if (!t.RefreshToken.empty()) (void)Revoke(ctx, base_url, t.RefreshToken, "refresh_token");
  cancel();
}

}  // namespace

void Session::Discard(const Tokens& t) { RevokeBoth(base_url_, t); }

Status Session::SignOut() {
  // The vault key, not the record's AccountID: a legacy record or one
  // stored without an id sits under a key its own fields do not name.
  std::optional<std::string> revoked_key;
  Tokens current;
  {
    auto lock = Lock();
    // A vault that cannot be read is reported by the removal below.
    (void)LoadLocked();
    if (!tokens_.AccessToken.empty()) {
      // An optional, because an empty string could not tell "nothing was revoked" from a key.
      revoked_key = active_id_;
      current = tokens_;
    }
  }
  if (revoked_key) RevokeBoth(base_url_, current);
  auto lock = Lock();
  if (auto st = LoadLocked(); !st) return st;
  // The account whose tokens were revoked goes, even if another became
  // active meanwhile.
  Status removed = RemoveLocked(revoked_key ? *revoked_key : active_id_);
  // Runs even when the vault write failed, since memory has changed by then; the failure still
  // reaches the caller through `removed`.
  NotifyLocked();
  return removed;
}

Status Session::Clear() {
  auto lock = Lock();
  tokens_ = Tokens{};
  accounts_.emplace();
  active_id_.clear();
  // Counts as read from now on, so a later LoadLocked does not bring back the accounts just
  // forgotten.
  loaded_ = true;
  if (auto st = store_->ClearVault(); !st) return st;
  NotifyLocked();
  return Ok();
}

Result<std::vector<json::Value>> Session::Accounts() {
  auto lock = Lock();
  if (auto st = LoadLocked(); !st) return Fail(st.error());
  std::vector<json::Value> out;
  if (!accounts_) return out;
  // Two passes put the active account first and leave the rest in map order. When active_id_ names
  // no stored account, no entry is marked active.
  if (auto it = accounts_->find(active_id_); it != accounts_->end())
    out.push_back(AccountEntry(it->first, it->second, true));
  for (const auto& [key, t] : *accounts_) {
    if (key != active_id_) out.push_back(AccountEntry(key, t, false));
  }
  return out;
}

Result<json::Value> Session::Profile() {
  auto lock = Lock();
  if (auto st = LoadLocked(); !st) return Fail(st.error());
  if (tokens_.AccessToken.empty()) return Fail(ErrNotSignedIn());
  return ProfileOf(tokens_);
}

std::string Session::Where() { return store_->Where(); }

std::optional<SysTime> Session::ExpiresAt() {
  auto lock = Lock();
  return tokens_.ExpiresAt;
}

void Session::OnChange(Listener listener) {
  auto lock = Lock();
  on_change_ = std::move(listener);
}

void Session::OnSecrets(SecretsListener listener) {
  auto lock = Lock();
  on_secrets_ = std::move(listener);
  // Before the first read there is nothing to tell; LoadLocked does it once the vault has been
  // read.
  if (loaded_) NotifySecretsLocked();
}

Result<DeviceGrant> Session::StartDeviceGrant(const platform::Context& ctx, std::string_view scope) {
  // The qualifier is needed: inside the class the bare name finds this member, which hides the
  // free function.
  return accounts::StartDeviceGrant(ctx, base_url_, scope);
}

Result<Tokens> Session::PollDeviceGrant(const platform::Context& ctx, std::string_view device_code) {
  return accounts::PollDeviceGrant(ctx, base_url_, device_code);
}

Result<http::ClientResponse> Session::Get(const platform::Context& ctx, std::string_view path, std::string_view token) {
  http::ClientRequest req;
  req.method = "GET";
  // Plain concatenation: no slash is put between the two parts.
  req.url = base_url_ + std::string(path);
  req.header.Set("Accept", "application/json");
  req.header.Set("Authorization", "Bearer " + std::string(token));
  if (auto ok = http::CheckURL(req.url); !ok) return Fail(Wrap("building the request", ok.error()));
  // Never follows a redirect: the bearer token only reaches the service.
  static const http::Client client;
  auto resp = client.Send(ctx, req);
  if (!resp) return Fail(Wrap("reaching the gateway", resp.error()));
  return resp;
}

namespace {

Result<json::Value> DecodeReply(http::ClientResponse& resp) {
  // A 302 ends here as well, because Get does not follow it. Callers test for 401 first; here it
  // would become an ordinary error and not ErrNotSignedIn.
  if (resp.status() != 200) return Fail(platform::Errorf("the gateway returned {}", resp.status()));
  auto body = resp.ReadAll();
  if (!body) return Fail(Wrap("reading the response", body.error()));
  auto v = json::ParseFirst(*body);
  if (!v) return Fail(Wrap("reading the response", v.error()));
  return v;
}

}  // namespace

Result<json::Value> Session::GetJSON(const platform::Context& ctx, std::string_view path) {
  auto handed = HandOut(ctx);
  if (!handed) return Fail(handed.error());
  auto resp = Get(ctx, path, handed->token);
  if (!resp) return Fail(resp.error());
  if (resp->status() == 401) {
    auto lock = Lock();
    if (LoadLocked() && accounts_) {
      // Only the account whose token was refused goes (another may have
      // become active meanwhile), and only while it still holds that token.
      auto it = accounts_->find(handed->key);
      // If the account was refreshed while the request was under way, its stored token differs
      // from the refused one and the account stays.
      if (it != accounts_->end() && it->second.AccessToken == handed->token) {
        (void)RemoveLocked(handed->key);
        NotifyLocked();
      }
    }
    // Returned whether or not an account was removed. The request is not repeated with a promoted
    // account, whose data would belong to someone the caller did not ask about.
    return Fail(ErrNotSignedIn());
  }
  return DecodeReply(*resp);
}

Result<json::Value> Session::GetJSONWithTokens(const platform::Context& ctx, const Tokens& t, std::string_view path) {
  auto resp = Get(ctx, path, t.AccessToken);
  if (!resp) return Fail(resp.error());
  if (resp->status() == 401) return Fail(ErrNotSignedIn());
  return DecodeReply(*resp);
}

}  // namespace brevon::accounts
