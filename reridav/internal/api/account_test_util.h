// A base for test accounts that only answer who is signed in: every call to
// the account service fails, so a test that reaches one sees it.
#pragma once

#include "reridav/internal/api/account.h"

namespace brevon::api {

class ProfileOnlyAccount : public Account {
 public:
  platform::Result<std::vector<platform::json::Value>> Accounts() override { return std::vector<platform::json::Value>{}; }
  std::string Where() override { return "nowhere"; }
  platform::Result<auth::DeviceGrant> StartDeviceGrant(const platform::Context&, std::string_view) override {
    return Unreachable();
  }
  platform::Result<auth::Tokens> PollDeviceGrant(const platform::Context&, std::string_view) override {
    return Unreachable();
  }
  platform::Result<platform::json::Value> GetJSON(const platform::Context&, std::string_view) override {
    return Unreachable();
  }
  platform::Result<platform::json::Value> GetJSONWithTokens(const platform::Context&, const auth::Tokens&,
                                                            std::string_view) override {
    return Unreachable();
  }
  platform::Status Save(const auth::Tokens&) override { return Unreachable(); }
  platform::Status Switch(std::string_view) override { return Unreachable(); }
  platform::Status SignOut() override { return Unreachable(); }

 private:
  static std::unexpected<platform::Error> Unreachable() { return platform::Fail("this test has no account service"); }
};

}  // namespace brevon::api
