/*
 * Collects the folders the preview must hide, answers workspace file previews, and binds five
 * routes to the service's handlers. Handlers that depend on the account get it looked up afresh
 * for each request, so a switch of account applies from the next one.
 */
#include "desktop/conversations/service.h"

#include <utility>

#include "desktop/conversations/workspace_file.h"
#include "desktop/routes/checks.h"
#include "desktop/routes/reply.h"
#include "platform/json/json.h"

namespace brevon::conversations {

namespace http = platform::http;
namespace json = platform::json;

Service::Service(std::shared_ptr<history::Store> store) : store_(std::move(store)) {
  // With a null store there is no root to hide, and the list starts empty.
  if (store_) private_dirs_.push_back(store_->Root());
}

Service& Service::WithPrivateFolder(std::string dir) {
  private_dirs_.push_back(std::move(dir));
  return *this;
}

void Service::WorkspaceFile(ResponseWriter& w, Request& r, const std::string& account) {
  if (!routes::WorkspaceOrigin(r) || r.header.Get(routes::kAccountHeader) != account) {
    return routes::WriteError(w, 403, "open files from your current Brevon AI workspace");
  }
  FilePreview p = PreviewWorkspaceFile(*store_, r.Query("workspace"), r.Query("path"), private_dirs_);
  // The preview chooses the status and message of a refusal; they are passed on unchanged.
  if (p.status != 200) return routes::WriteError(w, p.status, p.error);
  w.header().Set("Cache-Control", "no-store");
  // Measured before the reply is built: braced elements are evaluated left to right, so the
  // content has already been moved from when the bytes entry is reached.
  auto bytes = static_cast<int64_t>(p.content.size());
  routes::WriteJSON(w, 200, json::Ordered{{"path", p.path}, {"content", std::move(p.content)}, {"bytes", bytes}});
}

platform::Status RegisterConversationRoutes(http::ServeMux& mux, Service& service, routes::CurrentAccount account,
                                            TurnRunning running) {
  static constexpr const char* kBranchRefused = "branch conversations from Brevon AI Reridav";
  // A missing account source counts as an empty key; calling an empty std::function would throw.
  auto current = [account] { return account ? account() : std::string(); };
  Service* s = &service;
  // Only branching asks the table for an origin check; the preview tests the origin in its
  // handler, together with the account header.
  const routes::Route rows[] = {
      {"GET /api/projects", routes::Check::kNone, "",
       [s](http::ResponseWriter& w, http::Request& r) { s->ListProjects(w, r); }},
      {"GET /api/sessions", routes::Check::kNone, "",
       [s, current](http::ResponseWriter& w, http::Request& r) { s->ListSessions(w, r, current()); }},
      {"GET /api/sessions/{sessionId}", routes::Check::kNone, "",
       [s, current, running](http::ResponseWriter& w, http::Request& r) { s->GetSession(w, r, current(), running); }},
      {"POST /api/sessions/{sessionId}/branch", routes::Check::kOrigin, kBranchRefused,
       [s, current](http::ResponseWriter& w, http::Request& r) { s->BranchSession(w, r, current()); }},
      {"GET /api/workspace-file", routes::Check::kNone, "",
       [s, current](http::ResponseWriter& w, http::Request& r) { s->WorkspaceFile(w, r, current()); }},
  };
  return routes::Register(mux, rows, account);
}

}  // namespace brevon::conversations
