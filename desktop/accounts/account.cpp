/*
 * Adapts one shared Session to the two interfaces the features use, and derives the text key that
 * names an account. The adapter keeps no state or lock of its own: each call goes straight to the
 * Session, which decides results, errors and thread safety. AccountOf hands out the same adapter
 * under both interfaces. ActiveAccountKey reads the active profile through the Account interface
 * and leaves the key's format to AccountKeyOf.
 */
#include "desktop/accounts/account.h"

namespace brevon::accounts {

namespace {

class SessionAccount final : public Account, public WorkspaceAccount {
 public:
  explicit SessionAccount(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  bool SignedIn() override { return s_->SignedIn(); }
  platform::Result<platform::json::Value> Profile() override { return s_->Profile(); }
  platform::Result<std::vector<platform::json::Value>> Accounts() override { return s_->Accounts(); }
  std::string Where() override { return s_->Where(); }
  platform::Result<DeviceGrant> StartDeviceGrant(const platform::Context& ctx, std::string_view scope) override {
    return s_->StartDeviceGrant(ctx, scope);
  }
  platform::Result<Tokens> PollDeviceGrant(const platform::Context& ctx, std::string_view code) override {
    return s_->PollDeviceGrant(ctx, code);
  }
  platform::Result<platform::json::Value> GetJSON(const platform::Context& ctx, std::string_view path) override {
    return s_->GetJSON(ctx, path);
  }
  platform::Result<platform::json::Value> GetJSONWithTokens(const platform::Context& ctx, const Tokens& t,
                                                            std::string_view path) override {
    return s_->GetJSONWithTokens(ctx, t, path);
  }
  void Discard(const Tokens& t) override { s_->Discard(t); }
  platform::Status Save(const Tokens& t) override { return s_->Save(t); }
  platform::Status Switch(std::string_view key) override { return s_->Switch(key); }
  platform::Status SignOut() override { return s_->SignOut(); }
  platform::Result<WorkspaceReply> WorkspaceJSON(const platform::Context& ctx, const WorkspaceCall& call) override {
    return s_->WorkspaceJSON(ctx, call);
  }

 private:
  std::shared_ptr<Session> s_;
};

}  // namespace

SessionAccounts AccountOf(std::shared_ptr<Session> session) {
  // Both returned pointers own the same adapter, so its hold on the Session lasts until the last
  // of the two is dropped.
  auto both = std::make_shared<SessionAccount>(std::move(session));
  return {both, both};
}

std::string ActiveAccountKey(Account* account) {
  // SignedIn and Profile are separate calls, so a sign-out can fall between them; a Profile that
  // then fails also gives the empty key.
  if (account == nullptr || !account->SignedIn()) return "";
  auto profile = account->Profile();
  if (!profile) return "";
  return AccountKeyOf(*profile);
}

// An "id" of "7" with the "accountId" "acct_7" gives "7|acct_7", and the number 7 gives the same
// key, because an id that is not a text is written as its JSON. An empty "accountId" still gives a
// key, such as "7|".
std::string AccountKeyOf(const platform::json::Value& profile) {
  if (!profile.is_object()) return "";
  auto account = profile.find("accountId");
  if (account == profile.end() || !account->is_string()) return "";
  std::string id;
  auto subject = profile.find("id");
  // An account without a subject keys as "|<account>", the same text the
  // interface sends, so it can still use account-scoped routes.
  if (subject == profile.end() || subject->is_null()) {
    id = "";
  } else if (subject->is_string()) {
    id = subject->get<std::string>();
  } else {
    id = platform::json::Encode(*subject);
  }
  return id + "|" + account->get<std::string>();
}

}  // namespace brevon::accounts
