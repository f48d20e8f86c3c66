// The reading side of agent activity over HTTP: finding a conversation's
// activity (in a live turn or in the store), stopping a live agent, and the
// agent and replay routes.
//
// Nothing is kept between requests: each builds the projection again from
// the conversation's log. The live turns are a copy the caller took under
// the server's lock; each turn's own lock is taken only briefly, one at a
// time, and no lock is held while a projection is built or a stop recorded.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/history/store.h"
#include "platform/http/server.h"
#include "desktop/activity/agent_projection.h"
#include "desktop/activity/live_session.h"

namespace brevon::activity {

// What the activity readers need at one moment.
struct ActivityScope {
  const history::Store* store = nullptr;
  std::vector<std::shared_ptr<LiveSession>> turns;  // the live turns, copied
  std::string account;                              // the current account key
};

// A conversation the current account may read: its log (the live turn's
// when one runs it, else the stored one) and the live turn's running agents.
struct AuthorizedActivity {
  std::shared_ptr<conversation::Log> log;
  std::set<std::string> live;
};

// The check every activity and team route makes before it reads a
// conversation, without projecting its activity. Errors carry the
// user-facing sentences; ErrActivityOtherAccount (by identity) when another
// account owns it.
platform::Result<AuthorizedActivity> AuthorizeActivity(const ActivityScope& scope, std::string_view workspace,
                                                       std::string_view session_id);

// The conversation's projection, after AuthorizeActivity and with its
// errors.
platform::Result<AgentProjection> LoadActivity(const ActivityScope& scope, std::string_view workspace,
                                               std::string_view session_id);

// Stops a live agent of the conversation: marks it stopped, records its
// end ("Stopped by you.") and cancels it. False when nothing was stopped.
bool StopActivityAgent(const ActivityScope& scope, const std::string& agent_id, std::string_view workspace,
                       std::string_view session_id);

// GET /api/agents, GET /api/agents/{id}, GET /api/agents/{id}/transcript,
// POST /api/agents/{id}/stop, POST /api/agents/{id}/continue. `scope` is
// called again to refresh after a stop. The request checks have passed.
void AgentsRoute(platform::http::ResponseWriter& w, platform::http::Request& r,
                 const std::function<ActivityScope()>& scope);
// GET /api/turns/{id}/events
void ActivityReplayRoute(platform::http::ResponseWriter& w, platform::http::Request& r, const ActivityScope& scope);

// The first step of both handlers: same origin (403) and the account header
// (409); sets "Cache-Control: no-store". False when it has replied.
bool ActivityRequestAllowed(platform::http::ResponseWriter& w, const platform::http::Request& r, bool same_origin,
                            const std::string& account);

}  // namespace brevon::activity
