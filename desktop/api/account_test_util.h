// A base for test accounts that only answer who is signed in: every call to
// the account service fails, so a test that reaches one sees it.
#pragma once

#include "desktop/api/account.h"

namespace brevon::api {

class ProfileOnlyAccount : public Account {
 public:
  platform::Result<std::vector<platform::json::Value>> Accounts() override {
    return std::vector<platform::json::Value>{};
  }
  std::string Where() override { return "nowhere"; }
  platform::Result<accounts::DeviceGrant> StartDeviceGrant(const platform::Context&, std::string_view) override {
    return Unreachable();
  }
  platform::Result<accounts::Tokens> PollDeviceGrant(const platform::Context&, std::string_view) override {
    return Unreachable();
  }
  platform::Result<platform::json::Value> GetJSON(const platform::Context&, std::string_view) override {
    return Unreachable();
  }
  platform::Result<platform::json::Value> GetJSONWithTokens(const platform::Context&, const accounts::Tokens&,
                                                            std::string_view) override {
    return Unreachable();
  }
  void Discard(const accounts::Tokens&) override {}
  platform::Status Save(const accounts::Tokens&) override { return Unreachable(); }
  platform::Status Switch(std::string_view) override { return Unreachable(); }
  platform::Status SignOut() override { return Unreachable(); }

 private:
  static std::unexpected<platform::Error> Unreachable() { return platform::Fail("this test has no account service"); }
};

}  // namespace brevon::api
