// A fake account service for tests: a real HTTP server on 127.0.0.1 (random
// port) that speaks the service's OAuth endpoints ("/oauth/device/code",
// "/oauth/token", "/oauth/revoke") and its bearer-token reads ("/app/v1/me",
// "/app/v1/usage/windows", "/app/v1/usage/daily"), keeping real state:
// device codes waiting for approval, issued and revoked tokens, and the
// profile each token belongs to.
//
//   testkit::FakeAccountService svc;
//   ... StartDeviceGrant(ctx, svc.base_url(), scope) gives device code "dev-1" ...
//   svc.Approve("dev-1", testkit::FakeAccountService::Profile("7", "acct_7"));
//   ... the next poll gets tokens; "/app/v1/me" with them gives that profile ...
//
// Faults are scripted per endpoint with Push (the next request whose path
// ends with the endpoint gets that reply instead: a 503, a stall, a drop),
// which also answers paths the service does not know, such as the model
// gateway's "/app/v1/chat/completions". Every request is recorded.
// Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/fake_gateway.h"

namespace brevon::testkit {

class FakeCloudWorkspace;

class FakeAccountService {
 public:
  FakeAccountService();
  ~FakeAccountService();
  FakeAccountService(const FakeAccountService&) = delete;
  FakeAccountService& operator=(const FakeAccountService&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // A "/app/v1/me" reply: "id" as a JSON number when `id` is all digits,
  // "name", "email", and "account" {"id", "type", "name"} when `account_id`
  // is not empty.
  static nlohmann::json Profile(std::string_view id, std::string_view account_id, std::string_view name = "Ann");

  // --- device grant ---
  // Interval and lifetime given with the next device codes (default 5, 900).
  void SetInterval(int64_t seconds);
  // The device code's state for its next polls.
  void Approve(std::string_view device_code, nlohmann::json profile);
  void Deny(std::string_view device_code);
  void Expire(std::string_view device_code);
  // Only the next poll answers "slow_down".
  void SlowDown(std::string_view device_code);

  // --- tokens ---
  struct Issued {
    std::string access_token;
    std::string refresh_token;
  };
  // Mints a token pair for a profile, as an approved sign-in would.
  Issued Issue(nlohmann::json profile);
  // Lifetime in seconds of tokens issued from now on (default 3600).
  void SetTokenLifetime(int64_t seconds);
  // Refresh replies leave out "refresh_token" (the old one stays valid).
  void SetOmitRefreshToken(bool omit);
  // Makes a refresh token (or access token) invalid, as a revocation would.
  void Invalidate(std::string_view token);
  // Tokens that "/oauth/revoke" received, in order.
  std::vector<std::string> Revoked() const;
  bool Valid(std::string_view access_token) const;

  // --- usage ---
  void SetUsage(nlohmann::json windows);
  // The daily reply; "days" in the reply echoes the query.
  void SetDailyUsage(nlohmann::json daily);

  // --- cloud workspace ---
  // Answers "/app/v1/workspace/..." from `workspace` for requests with a
  // valid bearer token (401 without one). Call before the first request.
  void Mount(std::shared_ptr<FakeCloudWorkspace> workspace);

  // --- faults and recordings ---
  void Push(std::string endpoint, Reply reply);
  // The next request whose path ends with `endpoint` is recorded and its
  // answer settled, then it waits before sending it until Release (or the
  // service stops).
  void Hold(std::string endpoint);
  // True once the request the latest Hold stops is waiting (and not yet
  // released); false on time-out.
  bool WaitHeld(std::chrono::milliseconds timeout);
  void Release();
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view endpoint) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevon::testkit
