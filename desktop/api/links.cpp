// Routes that reach outside the web view: opening an account link in the
// user's browser, and previewing one file of a workspace.
#include "platform/json/fields.h"
#include "platform/fs/path.h"
#include "desktop/routes/checks.h"
#include "desktop/api/open.h"
#include "desktop/routes/reply.h"
#include "desktop/api/server.h"
#include "desktop/api/workspace_file.h"

namespace brevon::api {

namespace json = platform::json;

void Server::OpenExternal(ResponseWriter& w, Request& r) {
  auto body = routes::DecodeBody(r);
  if (!body) return routes::WriteError(w, 400, body.error().message());
  std::string url;
  if (auto st = json::ReadObject(*body, "struct { URL string \"json:\\\"url\\\"\" }", {{"url", &url}}); !st) {
    return routes::WriteError(w, 400, "invalid request body: " + st.error().message());
  }
  if (auto st = AssertOpenable(url, OpenableOrigins(panel_url_, auth_url_)); !st) {
    return routes::WriteError(w, 403, st.error().message());
  }
  if (auto st = CurrentOpener()(url); !st) return routes::WriteError(w, 500, st.error().message());
  routes::WriteJSON(w, 200, json::Ordered{{"ok", true}});
}

void Server::WorkspaceFile(ResponseWriter& w, Request& r) {
  if (!routes::WorkspaceOrigin(r) || !AccountHeaderMatches(r)) {
    return routes::WriteError(w, 403, "open files from your current Brevon AI workspace");
  }
  FilePreview p = PreviewWorkspaceFile(*store_, r.Query("workspace"), r.Query("path"), private_dirs_);
  if (p.status != 200) return routes::WriteError(w, p.status, p.error);
  w.header().Set("Cache-Control", "no-store");
  auto bytes = static_cast<int64_t>(p.content.size());
  routes::WriteJSON(w, 200, json::Ordered{{"path", p.path}, {"content", std::move(p.content)}, {"bytes", bytes}});
}

}  // namespace brevon::api
