// The route that reaches outside the web view: opening an account link in
// the user's browser.
#include "platform/json/fields.h"
#include "desktop/routes/checks.h"
#include "desktop/api/open.h"
#include "desktop/routes/reply.h"
#include "desktop/api/server.h"

namespace brevon::api {

namespace json = platform::json;

// Each stage fails with its own status: 400 for an unreadable body, 403 for a link outside the
// allowed origins, 500 when the opener fails.
void Server::OpenExternal(ResponseWriter& w, Request& r) {
  auto body = routes::DecodeBody(r);
  if (!body) return routes::WriteError(w, 400, body.error().message());
  std::string url;
  if (auto st = json::ReadObject(*body, "struct { URL string \"json:\\\"url\\\"\" }", {{"url", &url}}); !st) {
    return routes::WriteError(w, 400, "invalid request body: " + st.error().message());
  }
  // This must come before the opener, which receives the link text unchanged and does no origin
  // check of this handler's.
  if (auto st = AssertOpenable(url, OpenableOrigins(panel_url_, auth_url_)); !st) {
    return routes::WriteError(w, 403, st.error().message());
  }
  if (auto st = CurrentOpener()(url); !st) return routes::WriteError(w, 500, st.error().message());
  routes::WriteJSON(w, 200, json::Ordered{{"ok", true}});
}

}  // namespace brevon::api
