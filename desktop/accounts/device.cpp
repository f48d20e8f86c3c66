/*
 * Sends the OAuth device, refresh and revoke requests as single form POSTs and turns the replies
 * into grants, tokens or errors. They all go through PostForm, which settles transport failures
 * and statuses of 500 and above, so its callers interpret only what is left. The poll and the
 * refresh share the decoding of the token reply but class errors differently: the poll maps known
 * codes to shared error objects, the refresh marks a refused token with RefreshRejected. A sign-in
 * calls StartDeviceGrant once and then PollDeviceGrant with the grant's device code; waiting
 * between polls is the caller's task.
 */
#include "desktop/accounts/device.h"

#include <algorithm>
#include <chrono>

#include "platform/http/client.h"
#include "platform/json/fields.h"
#include "platform/net/url.h"

namespace brevon::accounts {

namespace json = platform::json;
namespace http = platform::http;
using platform::Fail;
using platform::Result;
using platform::Wrap;

// The local static makes one object for the whole process, built on first use, which the language
// guarantees to be thread-safe. The poll has to return this object: a new error with the same text
// would not be recognised by identity. The two functions below work the same way.
const platform::Error& ErrAuthorizationPending() {
  static const platform::Error err("authorization pending");
  return err;
}

const platform::Error& ErrSlowDown() {
  static const platform::Error err("polling too quickly");
  return err;
}

const platform::Error& ErrAccessDenied() {
  static const platform::Error err("the request was denied");
  return err;
}

// The keys are encoded in the order they are set here, and the tests compare the encoded text as a
// whole, so moving a line changes the output.
json::Ordered ToJson(const DeviceGrant& g) {
  json::Ordered o = json::Ordered::object();
  o["device_code"] = g.DeviceCode;
  o["user_code"] = g.UserCode;
  o["verification_uri"] = g.VerificationURI;
  o["verification_uri_complete"] = g.VerificationURIComplete;
  o["expires_in"] = g.ExpiresIn;
  o["interval"] = g.Interval;
  return o;
}

// A 4xx or a redirect is a success at this level, because OAuth reports its errors as 4xx replies
// with a JSON body that the caller has to read.
Result<FormReply> PostForm(const platform::Context& ctx, std::string_view base_url, std::string_view path,
                           const std::map<std::string, std::string>& fields) {
  // All trailing slashes go, since each path begins with its own: a base ending in "//" would
  // otherwise put three slashes before "oauth/token".
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::map<std::string, std::vector<std::string>> values;
  // The encoder takes a list of values for each key; here each list holds exactly one. The maps
  // are sorted, so fields are sent in order of name and not in the order the caller wrote them.
  for (const auto& [k, v] : fields) values[k] = {v};

  http::ClientRequest req;
  req.method = "POST";
  req.url = base + std::string(path);
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("Accept", "application/json");
  req.body = platform::url::EncodeQuery(values);
  // Checked before sending, so that a malformed base URL is reported as a request that could not
  // be built and not as a gateway that could not be reached.
  if (auto ok = http::CheckURL(req.url); !ok) return Fail(Wrap("building the request", ok.error()));
  // The client never follows a redirect, so a code or token in the form
  // only ever reaches the configured service.
  static const http::Client client;
  auto resp = client.Send(ctx, req);
  if (!resp) return Fail(Wrap("reaching the gateway", resp.error()));
  // Decided before the body is read, so a 503 whose body holds an access token is still a failure.
  if (resp->status() >= 500) return Fail(platform::Errorf("the gateway returned {}", resp->status()));
  auto body = resp->ReadAll();
  if (!body) return Fail(Wrap("reaching the gateway", body.error()));
  return FormReply{resp->status(), std::move(*body)};
}

namespace {

// Holds success and error replies alike. A field the reply leaves out keeps its default, so an
// empty error stands for success and a missing lifetime counts as 0 seconds.
struct TokenReply {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  int64_t expires_in = 0;
  std::string error;
};

// The first JSON value of the body, read into the reply's fields; what follows it is ignored.
Result<TokenReply> DecodeTokenReply(std::string_view body) {
  auto v = json::ParseFirst(body);
  if (!v) return Fail(v.error());
  TokenReply r;
  // A bare null gives an empty reply instead of a decoding error; the callers then report it as
  // having no access token.
  if (v->is_null()) return r;
  if (auto st = json::ReadObject(*v, "auth.tokenResponse",
                                 {{"access_token", &r.access_token},
                                  {"refresh_token", &r.refresh_token},
                                  {"token_type", &r.token_type},
                                  {"error", &r.error},
                                  {"expires_in", &r.expires_in}});
      !st) {
    return Fail(st.error());
  }
  return r;
}

// Far enough for any real token, and far below where the clock's
// nanosecond count would wrap (about 292 years from 1970).
constexpr int64_t kMaxLifetimeSeconds = int64_t{100} * 366 * 24 * 3600;

// Turns the relative lifetime into a point in time on this machine's clock. Only what the reply
// carries is filled in; the account's details are left to the caller.
Result<Tokens> FromReply(const TokenReply& r) {
  if (r.expires_in < 0) return Fail("the gateway returned a negative token lifetime");
  Tokens t;
  t.AccessToken = r.access_token;
  t.RefreshToken = r.refresh_token;
  t.TokenType = r.token_type;
  // The cap is applied before the conversion, which could otherwise overflow. A lifetime of 3600
  // expires in an hour, anything above 3,162,240,000 seconds (100 years of 366 days) is cut to
  // that, and 0 expires at once.
  t.ExpiresAt = std::chrono::system_clock::now() + std::chrono::seconds(std::min(r.expires_in, kMaxLifetimeSeconds));
  return t;
}

}  // namespace

Result<DeviceGrant> StartDeviceGrant(const platform::Context& ctx, std::string_view base_url, std::string_view scope) {
  auto reply = PostForm(ctx, base_url, "/oauth/device/code",
                        {{"client_id", std::string(kClientID)}, {"scope", std::string(scope)}});
  if (!reply) return Fail(reply.error());
  auto v = json::ParseFirst(reply->body);
  if (!v) return Fail(Wrap("reading the response", v.error()));
  DeviceGrant g;
  if (auto st = json::ReadObject(*v, "auth.DeviceGrant",
                                 {{"device_code", &g.DeviceCode},
                                  {"user_code", &g.UserCode},
                                  {"verification_uri", &g.VerificationURI},
                                  {"verification_uri_complete", &g.VerificationURIComplete},
                                  {"expires_in", &g.ExpiresIn},
                                  {"interval", &g.Interval}});
      !st) {
    return Fail(Wrap("reading the response", st.error()));
  }
  // A reply without an interval arrives here as 0. So 0 and -3 become 5, the default of the OAuth
  // device grant, while 1 and 7 stay; a caller that waits this many seconds thus never polls
  // without a pause.
  if (g.Interval < 1) g.Interval = 5;
  return g;
}

// The outcome is read from the body's error code and not from the status, as a pending sign-in is
// itself an OAuth error reply.
Result<Tokens> PollDeviceGrant(const platform::Context& ctx, std::string_view base_url, std::string_view device_code) {
  auto reply = PostForm(ctx, base_url, "/oauth/token",
                        {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                         {"client_id", std::string(kClientID)},
                         {"device_code", std::string(device_code)}});
  if (!reply) return Fail(reply.error());
  auto r = DecodeTokenReply(reply->body);
  if (!r) return Fail(Wrap("reading the token response", r.error()));
  if (r->error.empty()) {
    if (r->access_token.empty()) return Fail("the gateway returned no access token");
    return FromReply(*r);
  }
  // These three are passed on without added text so that callers can match them with platform::Is.
  // The first two mean the sign-in is still open, the third ends it. The codes after them are told
  // apart only by their message.
  if (r->error == "authorization_pending") return Fail(ErrAuthorizationPending());
  if (r->error == "slow_down") return Fail(ErrSlowDown());
  if (r->error == "access_denied") return Fail(ErrAccessDenied());
  if (r->error == "expired_token") return Fail("the code expired before it was approved");
  return Fail("authorization failed: " + r->error);
}

// When the reply has no refresh token, the result's RefreshToken is empty; the caller must then
// keep the one it sent.
Result<Tokens> Refresh(const platform::Context& ctx, std::string_view base_url, std::string_view refresh_token) {
  auto reply = PostForm(ctx, base_url, "/oauth/token",
                        {{"grant_type", "refresh_token"},
                         {"client_id", std::string(kClientID)},
                         {"refresh_token", std::string(refresh_token)}});
  if (!reply) return Fail(reply.error());
  // Taken from the status before decoding, so that a 400 or 401 with an unreadable body, such as
  // an HTML page, still counts as a rejection.
  const bool refused = reply->status == 400 || reply->status == 401;
  auto r = DecodeTokenReply(reply->body);
  if (!r) {
    platform::Error err = Wrap("reading the refresh response", r.error());
    // The message stays the same as in the unmarked case. The payload's code is empty, since none
    // could be read.
    if (refused) return Fail(platform::Error::WithPayload(err.message(), RefreshRejected{}, &err));
    return Fail(err);
  }
  if (!r->error.empty()) {
    std::string text = "refreshing failed: " + r->error;
    // Either sign is enough: invalid_grant counts even with status 200, and a 400 or 401 counts
    // with any error code. A 429 with temporarily_unavailable is neither, so the refresh token may
    // still be good and the error carries no payload.
    if (refused || r->error == "invalid_grant") {
      return Fail(platform::Error::WithPayload(std::move(text), RefreshRejected{r->error}));
    }
    return Fail(std::move(text));
  }
  if (r->access_token.empty()) return Fail("the gateway returned no access token");
  return FromReply(*r);
}

platform::Status Revoke(const platform::Context& ctx, std::string_view base_url, std::string_view token,
                        std::string_view token_type_hint) {
  auto reply = PostForm(ctx, base_url, "/oauth/revoke",
                        {{"client_id", std::string(kClientID)},
                         {"token", std::string(token)},
                         {"token_type_hint", std::string(token_type_hint)}});
  // Transport failures and statuses of 500 and above have become errors by now. The body is not
  // looked at, so a 404 reply counts as done.
  if (!reply) return Fail(reply.error());
  return platform::Ok();
}

}  // namespace brevon::accounts
