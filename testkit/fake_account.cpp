/*
 * Runs an HTTP server that plays the account side of an OAuth device login, with profile, usage
 * and mounted workspace routes behind bearer tokens. Each request goes through Impl::Handle, which
 * records it, settles the reply under mu (a scripted one first, otherwise from state), may hold
 * it, and sends it with the lock released. Methods such as Approve and Invalidate change that
 * state under the same mutex, so a test can steer a login between two polls. A held request
 * follows the order Hold, request, WaitHeld, Release.
 */
#include "testkit/fake_account.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "testkit/fake_workspace.h"
#include "testkit/httplib_server.h"
#include "testkit/reply_writer.h"

namespace brevon::testkit {

using Json = nlohmann::json;

namespace {

enum class DeviceState { kPending, kApproved, kDenied, kExpired };

// redeemed limits an approved code to one token exchange; slow_down is a one-time answer that
// comes before whatever state says.
struct Device {
  DeviceState state = DeviceState::kPending;
  bool slow_down = false;
  Json profile;
  bool redeemed = false;
};

struct Token {
  Json profile;
  std::chrono::system_clock::time_point expires;
  bool valid = true;
};

Reply OAuthError(std::string_view code, int status = 400) { return Reply::Json(Json{{"error", code}}, status); }

}  // namespace

struct FakeAccountService::Impl {
  HttplibServer server;
  mutable std::mutex mu;  // guards everything below
  int64_t interval = 5;
  int64_t lifetime = 3600;
  bool omit_refresh = false;
  int next_device = 0;
  int next_token = 0;
  std::map<std::string, Device, std::less<>> devices;
  std::map<std::string, Token, std::less<>> access;   // access token -> owner
  std::map<std::string, Token, std::less<>> refresh;  // refresh token -> owner
  std::vector<std::string> revoked;
  Json usage = Json{{"windows", Json::array()}};
  Json daily = Json{{"days", Json::array()}};
  std::map<std::string, std::deque<Reply>, std::less<>> scripted;
  std::vector<RecordedRequest> requests;
  std::shared_ptr<FakeCloudWorkspace> workspace;
  std::string hold_endpoint;  // empty: nothing is held
  // Holds are counted so that a Release reaches the request it was meant
  // for even when a new Hold follows before that request has woken: a
  // single flag would be reset by the new Hold and keep the old request
  // waiting, and WaitHeld would then see the old request instead of the
  // new one.
  uint64_t holds_armed = 0;     // the latest Hold
  uint64_t holds_taken = 0;     // the latest Hold a request has taken
  uint64_t holds_released = 0;  // every Hold up to this one is released
  std::condition_variable hold_cv;

  // Caller holds mu.
  Issued IssueLocked(const Json& profile, bool with_refresh = true) {
    Issued out;
    ++next_token;
    out.access_token = fmt::format("at-{}", next_token);
    // The lifetime is read at issue time, so a later SetTokenLifetime leaves existing tokens as
    // they are. Both tokens of a pair carry the same number, such as at-3 and rt-3.
    auto expires = std::chrono::system_clock::now() + std::chrono::seconds(lifetime);
    access[out.access_token] = Token{profile, expires, true};
    if (with_refresh) {
      out.refresh_token = fmt::format("rt-{}", next_token);
      refresh[out.refresh_token] = Token{profile, expires, true};
    }
    return out;
  }

  Json TokenReply(const Issued& t) const {
    Json r = {{"access_token", t.access_token}, {"token_type", "Bearer"}, {"expires_in", lifetime}};
    if (!t.refresh_token.empty()) r["refresh_token"] = t.refresh_token;
    return r;
  }

  // Caller holds mu. Endpoints match as path suffixes, and the longest one with a queued reply
  // wins: for /oauth/token, a queue under "/oauth/token" beats one under "/token" until it runs
  // empty. An empty endpoint never matches, since its size can't exceed that of best.
  std::optional<Reply> TakeScripted(std::string_view path) {
    std::string best;
    for (const auto& [ep, q] : scripted) {
      if (!q.empty() && path.ends_with(ep) && ep.size() > best.size()) best = ep;
    }
    if (best.empty()) return std::nullopt;
    auto& q = scripted.find(best)->second;
    Reply r = std::move(q.front());
    q.pop_front();
    return r;
  }

  // The profile behind the request's bearer token, or nothing.
  std::optional<Json> Bearer(const httplib::Request& req) const {
    std::string auth = req.get_header_value("Authorization");
    if (!auth.starts_with("Bearer ")) return std::nullopt;
    auto it = access.find(auth.substr(7));
    // The expiry moment itself already counts as expired, so a lifetime of 0 gives a token that is
    // refused at once.
    if (it == access.end() || !it->second.valid || std::chrono::system_clock::now() >= it->second.expires) {
      return std::nullopt;
    }
    return it->second.profile;
  }

  // Caller holds mu. The body is parsed as a form whatever the route, though only the /oauth/
  // routes read its fields; a missing field reads as an empty string.
  Reply Answer(const httplib::Request& req) {
    httplib::Params form;
    httplib::detail::parse_query_text(req.body, form);
    auto field = [&form](const char* key) {
      auto it = form.find(key);
      return it == form.end() ? std::string() : it->second;
    };
    const std::string& path = req.path;
    if (req.method == "POST" && path == "/oauth/device/code") {
      if (field("client_id") != "reridav") return OAuthError("invalid_client", 401);
      ++next_device;
      std::string code = fmt::format("dev-{}", next_device);
      // Assignment resets whatever was stored under this code, so Approve or Deny must come after
      // the device request; made earlier, its effect is lost.
      devices[code] = Device{};
      std::string user = fmt::format("ABCD-{:04}", next_device);
      std::string page = server.base_url() + "/device";
      return Reply::Json(Json{{"device_code", code},
                              {"user_code", user},
                              {"verification_uri", page},
                              {"verification_uri_complete", page + "?user_code=" + user},
                              {"expires_in", 900},
                              {"interval", interval}});
    }
    if (req.method == "POST" && path == "/oauth/token") {
      if (field("client_id") != "reridav") return OAuthError("invalid_client", 401);
      const std::string grant = field("grant_type");
      if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
        auto it = devices.find(field("device_code"));
        if (it == devices.end()) return OAuthError("invalid_grant");
        Device& d = it->second;
        // Checked before the state, so even an approved device gets slow_down once and its tokens
        // on the next poll.
        if (d.slow_down) {
          d.slow_down = false;
          return OAuthError("slow_down");
        }
        switch (d.state) {
          case DeviceState::kPending: return OAuthError("authorization_pending");
          case DeviceState::kDenied: return OAuthError("access_denied");
          case DeviceState::kExpired: return OAuthError("expired_token");
          case DeviceState::kApproved: break;
        }
        if (d.redeemed) return OAuthError("invalid_grant");
        d.redeemed = true;
        return Reply::Json(TokenReply(IssueLocked(d.profile)));
      }
      if (grant == "refresh_token") {
        auto it = refresh.find(field("refresh_token"));
        if (it == refresh.end() || !it->second.valid) return OAuthError("invalid_grant");
        Json profile = it->second.profile;
        // Inserting into a std::map keeps iterators valid, so the old entry can still be changed
        // after IssueLocked adds to refresh. With rotation, rt-1 yields at-2 and rt-2 and stops
        // working; with omit_refresh, only at-2 is issued and rt-1 stays usable.
        Issued next = IssueLocked(profile, !omit_refresh);
        // A rotated refresh token replaces the old one; one that is kept
        // stays valid.
        if (!omit_refresh) it->second.valid = false;
        return Reply::Json(TokenReply(next));
      }
      return OAuthError("unsupported_grant_type");
    }
    if (req.method == "POST" && path == "/oauth/revoke") {
      std::string token = field("token");
      // Unknown tokens are logged too and get the same empty object. Only the token named is
      // invalidated, not the other half of its pair.
      revoked.push_back(token);
      for (auto* table : {&access, &refresh}) {
        if (auto it = table->find(token); it != table->end()) it->second.valid = false;
      }
      return Reply::Json(Json::object());
    }
    if (req.method == "GET" && (path == "/app/v1/me" || path.starts_with("/app/v1/usage/"))) {
      auto profile = Bearer(req);
      if (!profile) return Reply::Json(Json{{"error", "unauthorized"}}, 401);
      if (path == "/app/v1/me") return Reply::Json(*profile);
      if (path == "/app/v1/usage/windows") return Reply::Json(usage);
      if (path == "/app/v1/usage/daily") {
        Json reply = daily;
        reply["requestedDays"] = req.get_param_value("days");
        return Reply::Json(reply);
      }
    }
    if (workspace && path.starts_with("/app/v1/workspace/")) {
      auto profile = Bearer(req);
      if (!profile) return Reply::Json(Json{{"error", "unauthorized"}}, 401);
      // Takes the workspace's mutex while mu is held, so the workspace must not call back into
      // methods of this service that lock mu.
      return workspace->Answer(req, *profile);
    }
    return Reply::Text(404, "text/plain", fmt::format("fake account service: nothing at {} {}", req.method, path));
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::unique_lock lock(mu);
      requests.push_back(Record(req));
      // The answer is settled on arrival; a held request only waits to send it.
      auto scripted_reply = TakeScripted(req.path);
      // A scripted reply stands in for Answer altogether, so state doesn't move: a queued 500 for
      // /oauth/token leaves an approved device unredeemed.
      reply = scripted_reply ? std::move(*scripted_reply) : Answer(req);
      if (!hold_endpoint.empty() && std::string_view(req.path).ends_with(hold_endpoint)) {
        // Cleared so that one Hold catches one request. The wait below gives up mu, letting other
        // requests and Release in, and wakes every 50 ms to look at stopping(), which doesn't
        // notify hold_cv. If Release came before the request, holds_released already equals hold
        // and nothing waits.
        hold_endpoint.clear();
        const uint64_t hold = holds_armed;
        holds_taken = hold;
        hold_cv.notify_all();
        while (holds_released < hold && !server.stopping()) hold_cv.wait_for(lock, std::chrono::milliseconds(50));
      }
    }
    // Outside the lock, so a delayed or stalled reply doesn't block other requests or the test's
    // own calls.
    ServeReply(server, std::move(reply), res);
  }
};

FakeAccountService::FakeAccountService() : impl_(std::make_unique<Impl>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->Handle(req, res); };
  impl_->server.HandleAll(handler);
  impl_->server.Start();
}

// Stops while impl_ still exists, since running handlers use it; a held one leaves its loop once
// stopping() is true.
FakeAccountService::~FakeAccountService() { impl_->server.Stop(); }

std::string FakeAccountService::base_url() const { return impl_->server.base_url(); }

// An all-digit id is stored as a JSON number, any other as a string: "42" becomes 42, "u42" stays
// text. The digits must fit a long long, or std::stoll throws. An empty id or account_id leaves
// that key out.
Json FakeAccountService::Profile(std::string_view id, std::string_view account_id, std::string_view name) {
  Json p = Json::object();
  if (!id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos) {
    p["id"] = std::stoll(std::string(id));
  } else if (!id.empty()) {
    p["id"] = id;
  }
  p["name"] = name;
  p["email"] = std::string(name) + "@example.test";
  if (!account_id.empty()) p["account"] = Json{{"id", account_id}, {"type", "personal"}, {"name", name}};
  return p;
}

void FakeAccountService::SetInterval(int64_t seconds) {
  std::scoped_lock lock(impl_->mu);
  impl_->interval = seconds;
}

void FakeAccountService::Approve(std::string_view device_code, Json profile) {
  std::scoped_lock lock(impl_->mu);
  // operator[] also creates a device for a code the server never issued, which can then be
  // exchanged for tokens.
  Device& d = impl_->devices[std::string(device_code)];
  d.state = DeviceState::kApproved;
  d.profile = std::move(profile);
}

void FakeAccountService::Deny(std::string_view device_code) {
  std::scoped_lock lock(impl_->mu);
  impl_->devices[std::string(device_code)].state = DeviceState::kDenied;
}

void FakeAccountService::Expire(std::string_view device_code) {
  std::scoped_lock lock(impl_->mu);
  impl_->devices[std::string(device_code)].state = DeviceState::kExpired;
}

void FakeAccountService::SlowDown(std::string_view device_code) {
  std::scoped_lock lock(impl_->mu);
  impl_->devices[std::string(device_code)].slow_down = true;
}

FakeAccountService::Issued FakeAccountService::Issue(Json profile) {
  std::scoped_lock lock(impl_->mu);
  return impl_->IssueLocked(profile);
}

void FakeAccountService::SetTokenLifetime(int64_t seconds) {
  std::scoped_lock lock(impl_->mu);
  impl_->lifetime = seconds;
}

void FakeAccountService::SetOmitRefreshToken(bool omit) {
  std::scoped_lock lock(impl_->mu);
  impl_->omit_refresh = omit;
}

void FakeAccountService::Invalidate(std::string_view token) {
  std::scoped_lock lock(impl_->mu);
  for (auto* table : {&impl_->access, &impl_->refresh}) {
    if (auto it = table->find(token); it != table->end()) it->second.valid = false;
  }
}

std::vector<std::string> FakeAccountService::Revoked() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->revoked;
}

bool FakeAccountService::Valid(std::string_view access_token) const {
  std::scoped_lock lock(impl_->mu);
  auto it = impl_->access.find(access_token);
  // Looks only at the flag: a token past its lifetime still counts here, although Bearer refuses
  // it.
  return it != impl_->access.end() && it->second.valid;
}

void FakeAccountService::SetUsage(Json windows) {
  std::scoped_lock lock(impl_->mu);
  impl_->usage = std::move(windows);
}

void FakeAccountService::SetDailyUsage(Json daily) {
  std::scoped_lock lock(impl_->mu);
  impl_->daily = std::move(daily);
}

void FakeAccountService::Mount(std::shared_ptr<FakeCloudWorkspace> workspace) {
  std::scoped_lock lock(impl_->mu);
  impl_->workspace = std::move(workspace);
}

void FakeAccountService::Push(std::string endpoint, Reply reply) {
  std::scoped_lock lock(impl_->mu);
  impl_->scripted[std::move(endpoint)].push_back(std::move(reply));
}

void FakeAccountService::Hold(std::string endpoint) {
  std::scoped_lock lock(impl_->mu);
  impl_->hold_endpoint = std::move(endpoint);
  ++impl_->holds_armed;
}

bool FakeAccountService::WaitHeld(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->hold_cv.wait_for(lock, timeout, [&] {
    // True only while the latest Hold has its request and isn't released. After Hold, request,
    // Release and a second Hold, the counters are armed 2, taken 1, released 1, so this waits for
    // the new request. Before the first Hold all three are 0 and it times out.
    return impl_->holds_taken == impl_->holds_armed && impl_->holds_released < impl_->holds_armed;
  });
}

void FakeAccountService::Release() {
  std::scoped_lock lock(impl_->mu);
  // Covers every hold armed so far, including one that no request has hit yet; its endpoint stays
  // set, and the next match takes it without waiting.
  impl_->holds_released = impl_->holds_armed;
  impl_->hold_cv.notify_all();
}

std::vector<RecordedRequest> FakeAccountService::Requests() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeAccountService::Requests(std::string_view endpoint) const {
  std::scoped_lock lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    // A suffix match as for scripted replies, except that an empty endpoint returns every request.
    if (std::string_view(r.path).ends_with(endpoint)) out.push_back(r);
  }
  return out;
}

}  // namespace brevon::testkit
