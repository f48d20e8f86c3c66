// The team feature's service and routes: the scope rules of team_scope.h
// over the opened projects and the conversations' activity, for the team
// routes and the runner's team-mode turns.
//
// Threads: every operation may run on any request or turn thread at once.
// The service keeps nothing between calls and holds no lock of its own:
// each call opens the workspace's team store afresh (the store guards its
// files) and reads activity through the activity service.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/history/store.h"
#include "platform/error.h"
#include "platform/http/server.h"
#include "desktop/activity/service.h"
#include "desktop/routes/table.h"
#include "desktop/team_routes/team_projection.h"
#include "desktop/team_routes/team_scope.h"
#include "team/store.h"

namespace brevon::team_routes {

class TeamService : public TeamScopeBinder {
 public:
  // `store` may be null (every lookup then fails as unavailable history);
  // it and `activity` must outlive the service.
  TeamService(const history::Store* store, const activity::Service& activity, routes::CurrentAccount account);

  std::string CurrentAccount() const { return account_ ? account_() : std::string(); }
  const activity::Service& Activity() const { return activity_; }

  // The team store of the registered project that is this workspace.
  platform::Result<std::shared_ptr<team::Store>> RegisteredTeamStore(std::string_view workspace) const;
  // The store when the active account and this conversation own the team;
  // a folder without ownership record fails with a TeamOwnershipRequired
  // payload.
  platform::Result<std::shared_ptr<team::Store>> OwnedTeamStore(std::string_view workspace,
                                                                std::string_view session_id) const;
  // The owned store of the query's workspace and conversation; null when it
  // has answered (403).
  std::shared_ptr<team::Store> TeamReadScope(platform::http::ResponseWriter& w, const platform::http::Request& r) const;

  // Binds the workspace's team to the active account and this conversation
  // at the start of a team-mode turn (a turn thread calls it). A team with
  // saved work and no owner, or another owner, refuses the turn.
  platform::Status BindTeamScope(std::string_view workspace, std::string_view session_id) override;
  // Overlays the conversation's live agents onto `p` (its SessionID names
  // the conversation); unchanged when the activity cannot be loaded for the
  // active account.
  void EnrichTeamProjection(TeamProjection& p, std::string_view workspace) const;
  // Appends `text` to the conversation as the program's own message (what
  // a release approval copied into the project).
  platform::Status RecordInConversation(std::string_view workspace, std::string_view session_id,
                                        const std::string& text) const;

  // Adjusts the options of every team store the service opens (a test
  // program stops itself in the middle of a release's copy with it). Set
  // before the service is used; never changed while it serves.
  void AdjustStoreOptions(std::function<void(team::Store::Options&)> adjust) { adjust_ = std::move(adjust); }

 private:
  const history::Store* store_;
  const activity::Service& activity_;
  const routes::CurrentAccount account_;
  std::function<void(team::Store::Options&)> adjust_;
};

// The team routes under /api/team: status, contracts, the design preview,
// approvals, the execution mode, references, the team view, ownership
// confirmation, task controls and stopping a worker, each behind the
// origin and account check. `team` must outlive the router.
platform::Status RegisterTeamRoutes(platform::http::ServeMux& mux, TeamService& team, routes::CurrentAccount account);

}  // namespace brevon::team_routes
