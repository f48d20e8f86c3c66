/*
 * Decides from a request's headers and Host whether the interface made it, and words the refusal
 * of a conversation id the store rejects.
 */
#include "desktop/routes/checks.h"

#include "engine/history/store.h"
#include "platform/net/url.h"

namespace brevon::routes {

bool WorkspaceOrigin(const platform::http::Request& r) {
  if (r.header.Get("Sec-Fetch-Site") == "cross-site") return false;
  std::string origin = r.header.Get("Origin");
  if (origin.empty()) return true;
  auto u = platform::url::Parse(origin);
  // The port counts and so does case: an Origin host of APP fails against Host app.
  if (!u || u->host != r.host) return false;
  return u->scheme == "http" || u->scheme == "https" || u->scheme == kWindowScheme;
}

std::optional<std::string> SessionIDRefusal(std::string_view session_id) {
  auto ok = history::CheckSessionID(session_id);
  if (ok) return std::nullopt;
  return "invalid sessionId: " + ok.error().message();
}

}  // namespace brevon::routes
