/*
 * Builds the turn table, the activity reader and the team rules as one object, and hands out the
 * team part through a pointer that keeps the whole alive.
 */
#include "desktop/api/live_services.h"

namespace brevon::api {

LiveServices::LiveServices(const history::Store* store, routes::CurrentAccount account)
    : turns_(account),
      activity_(
          store, [this] { return turns_.Sessions(); }, account),
      team_(store, activity_, account) {}

std::shared_ptr<LiveServices> LiveServices::New(const history::Store* store, routes::CurrentAccount account) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<LiveServices>(new LiveServices(store, std::move(account)));
}

std::shared_ptr<team_routes::TeamScopeBinder> LiveServices::TeamScope(const std::shared_ptr<LiveServices>& live) {
  return std::shared_ptr<team_routes::TeamScopeBinder>(live, &live->team_);
}

}  // namespace brevon::api
