// A base for test accounts that only answer who is signed in: every call to
// the account service fails, so a test that reaches one sees it.
#pragma once

#include "desktop/accounts/account.h"

namespace brevon::accounts::testing {

class ProfileOnlyAccount : public Account {
 public:
  platform::Result<std::vector<platform::json::Value>> Accounts() override {
    return std::vector<platform::json::Value>{};
  }
  std::string Where() override { return "nowhere"; }
  platform::Result<DeviceGrant> StartDeviceGrant(const platform::Context&, std::string_view) override {
    return Unreachable();
  }
  platform::Result<Tokens> PollDeviceGrant(const platform::Context&, std::string_view) override {
    return Unreachable();
  }
  platform::Result<platform::json::Value> GetJSON(const platform::Context&, std::string_view) override {
    return Unreachable();
  }
  platform::Result<platform::json::Value> GetJSONWithTokens(const platform::Context&, const Tokens&,
                                                            std::string_view) override {
    return Unreachable();
  }
  void Discard(const Tokens&) override {}
  platform::Status Save(const Tokens&) override { return Unreachable(); }
  platform::Status Switch(std::string_view) override { return Unreachable(); }
  platform::Status SignOut() override { return Unreachable(); }

 private:
  static std::unexpected<platform::Error> Unreachable() { return platform::Fail("this test has no account service"); }
};

}  // namespace brevon::accounts::testing
