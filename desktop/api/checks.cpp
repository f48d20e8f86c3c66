/*
 * Decides from the request headers whether a call comes from the page's own host, turns a failed
 * session ID check into error text, and derives an account key from profile JSON.
 */
#include "desktop/api/checks.h"

#include "engine/history/store.h"
#include "platform/net/url.h"
#include "desktop/api/account.h"

namespace brevon::api {

bool WorkspaceOrigin(const platform::http::Request& r) {
  if (r.header.Get("Sec-Fetch-Site") == "cross-site") return false;
  std::string origin = r.header.Get("Origin");
  // A request with no Origin header passes here, unless Sec-Fetch-Site has already marked it as
  // cross-site.
  if (origin.empty()) return true;
  auto u = platform::url::Parse(origin);
  if (!u || u->host != r.host) return false;
  return u->scheme == "http" || u->scheme == "https" || u->scheme == kWindowScheme;
}

std::optional<std::string> SessionIDRefusal(std::string_view session_id) {
  auto ok = history::CheckSessionID(session_id);
  if (ok) return std::nullopt;
  return "invalid sessionId: " + ok.error().message();
}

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
    // A subject of another JSON type is keyed by its JSON text: id 42 with account "a" gives
    // "42|a".
    id = platform::json::Encode(*subject);
  }
  return id + "|" + account->get<std::string>();
}

}  // namespace brevon::api
