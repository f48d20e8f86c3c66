// The OAuth client of the account service: the device authorization grant,
// the refresh-token grant and token revocation. Free functions over the
// service's base URL; nothing is kept between calls, and no request that
// carries a code or a token ever follows a redirect.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json/json.h"
#include "desktop/accounts/tokens.h"

namespace brevon::accounts {

// The public client id sent in every form; there is no client secret.
inline constexpr std::string_view kClientID = "reridav";

struct DeviceGrant {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  int64_t ExpiresIn = 0;
  int64_t Interval = 0;  // below 1 it becomes 5

  friend bool operator==(const DeviceGrant&, const DeviceGrant&) = default;
};

platform::json::Ordered ToJson(const DeviceGrant& g);

// Poll outcomes that are not failures; recognised by identity.
const platform::Error& ErrAuthorizationPending();  // "authorization pending"
const platform::Error& ErrSlowDown();              // "polling too quickly"
const platform::Error& ErrAccessDenied();          // "the request was denied"

// Carried by a refresh error when the service rejected the refresh token for
// good (a 400 or 401 from the token endpoint, or "invalid_grant"), as
// opposed to giving no usable answer (transport failure, 5xx, time-out).
struct RefreshRejected {
  std::string code;  // the OAuth error code, possibly empty
};

platform::Result<DeviceGrant> StartDeviceGrant(const platform::Context& ctx, std::string_view base_url,
                                               std::string_view scope);
// One poll; the caller repeats it.
platform::Result<Tokens> PollDeviceGrant(const platform::Context& ctx, std::string_view base_url,
                                         std::string_view device_code);
platform::Result<Tokens> Refresh(const platform::Context& ctx, std::string_view base_url,
                                 std::string_view refresh_token);
// Any status below 500 counts as done.
platform::Status Revoke(const platform::Context& ctx, std::string_view base_url, std::string_view token,
                        std::string_view token_type_hint);

struct FormReply {
  int status = 0;
  std::string body;
};

// One form POST to the base URL (trailing slashes dropped) plus `path`;
// fails on a transport error or a status of 500 or above.
platform::Result<FormReply> PostForm(const platform::Context& ctx, std::string_view base_url, std::string_view path,
                                     const std::map<std::string, std::string>& fields);

}  // namespace brevon::accounts
