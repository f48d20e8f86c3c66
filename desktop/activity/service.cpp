/*
 * Answers activity requests from a scope assembled afresh for each call: the store, a copy of the
 * live turns and the current account. Loading, authorizing and stopping pass that scope on to free
 * functions, so the service keeps no state between calls. The routes first check the request
 * against the current account and only then take a scope for the handler.
 */
#include "desktop/activity/service.h"

#include "desktop/routes/checks.h"

namespace brevon::activity {

Service::Service(const history::Store* store, LiveSessions live, routes::CurrentAccount account)
    : store_(store), live_(std::move(live)), account_(std::move(account)) {}

ActivityScope Service::Scope() const {
  // Without a `live_` function the scope simply has no live turns. Braces evaluate in order, so
  // the turns are copied before the account is read.
  return ActivityScope{store_, live_ ? live_() : std::vector<std::shared_ptr<LiveSession>>{}, CurrentAccount()};
}

platform::Result<AgentProjection> Service::Load(std::string_view workspace, std::string_view session_id) const {
  return LoadActivity(Scope(), workspace, session_id);
}

platform::Status Service::AuthorizeActivityScope(std::string_view workspace, std::string_view session_id) const {
  auto found = AuthorizeActivity(Scope(), workspace, session_id);
  // Only the error is passed on; what the check found is dropped.
  if (!found) return platform::Fail(found.error());
  return platform::Ok();
}

bool Service::StopAgent(const std::string& agent_id, std::string_view workspace, std::string_view session_id) const {
  return StopActivityAgent(Scope(), agent_id, workspace, session_id);
}

platform::Status RegisterActivityRoutes(platform::http::ServeMux& mux, const Service& service) {
  using platform::http::Request;
  using platform::http::ResponseWriter;
  // The activity check answers with its own texts and marks the reply
  // uncacheable, so the rows carry no table check of their own.
  auto allowed = [&service](ResponseWriter& w, const Request& r) {
    // The account is read on each request, so a switch takes effect without registering the routes
    // again.
    return ActivityRequestAllowed(w, r, routes::WorkspaceOrigin(r), service.CurrentAccount());
  };
  auto agents = [&service, allowed](ResponseWriter& w, Request& r) {
    // This route gets a function rather than a finished scope, so the scope is read when the route
    // asks for it; the replay route below takes its scope at once.
    if (allowed(w, r)) AgentsRoute(w, r, [&service] { return service.Scope(); });
  };
  std::vector<routes::Route> rows;
  for (const char* pattern : {"GET /api/agents", "GET /api/agents/{id}", "GET /api/agents/{id}/transcript",
                              "POST /api/agents/{id}/stop", "POST /api/agents/{id}/continue"}) {
    // All five patterns share one handler, which has to tell them apart from the request itself.
    rows.push_back({pattern, routes::Check::kNone, "", agents});
  }
  rows.push_back(
      {"GET /api/turns/{id}/events", routes::Check::kNone, "", [&service, allowed](ResponseWriter& w, Request& r) {
         if (allowed(w, r)) ActivityReplayRoute(w, r, service.Scope());
       }});
  return routes::Register(mux, rows);
}

}  // namespace brevon::activity
