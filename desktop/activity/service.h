// The activity feature's service: a conversation's agent activity as the
// current account may see it, the check the team routes make before they
// read a conversation, and stopping a live agent; and the routes over it.
//
// Threads: any request or turn thread may call every operation at once.
// The service holds no lock of its own: `live` takes the turn table's lock
// to copy it, and each live turn's lock is taken only briefly, one at a
// time, never while a projection is built or a stop recorded.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/history/store.h"
#include "platform/error.h"
#include "platform/http/server.h"
#include "desktop/activity/activity_routes.h"
#include "desktop/activity/agent_projection.h"
#include "desktop/activity/live_session.h"
#include "desktop/routes/table.h"

namespace brevon::activity {

// A copy of the live turns at this moment.
using LiveSessions = std::function<std::vector<std::shared_ptr<LiveSession>>()>;

class Service {
 public:
  // `store` may be null (every read then fails as an unloadable workspace)
  // and must outlive the service.
  Service(const history::Store* store, LiveSessions live, routes::CurrentAccount account);

  // The live turns and the current account, read now.
  ActivityScope Scope() const;
  std::string CurrentAccount() const { return account_ ? account_() : std::string(); }

  // A conversation's agent activity for the current account; errors carry
  // the user-facing sentences.
  platform::Result<AgentProjection> Load(std::string_view workspace, std::string_view session_id) const;
  // Whether the current account may read the conversation, with Load's
  // errors but without projecting its activity: the check of the routes
  // that only need the answer.
  platform::Status AuthorizeActivityScope(std::string_view workspace, std::string_view session_id) const;
  // Stops a live agent of the conversation; false when nothing was stopped.
  bool StopAgent(const std::string& agent_id, std::string_view workspace, std::string_view session_id) const;

 private:
  const history::Store* store_;
  const LiveSessions live_;
  const routes::CurrentAccount account_;
};

// The six activity routes (agents, one agent, its transcript, stop,
// continue, replay), each behind the activity request check.
// `service` must outlive the router.
platform::Status RegisterActivityRoutes(platform::http::ServeMux& mux, const Service& service);

}  // namespace brevon::activity
