// The services over the live chat turns that the API's routes, the runner's
// team-mode turns and the local scheduler share: the table of live turns,
// the agent activity read over it, and the team feature's rules on top.
// Start-up builds them once and hands each to whoever uses it; the server
// serves their routes but does not make them.
//
// Lifetime: held by shared_ptr by everyone who uses a part (the aliasing
// pointers below keep the whole alive). The members are declared in the
// order they depend on each other and are never replaced.
#pragma once

#include <memory>

#include "engine/history/store.h"
#include "desktop/activity/service.h"
#include "desktop/routes/table.h"
#include "desktop/schedules/service.h"
#include "desktop/team_routes/team_service.h"
#include "desktop/turn_routes/live_turns.h"

namespace brevon::api {

class LiveServices {
 public:
  // `store` may be null (every read then fails as unavailable history) and
  // must outlive the services; `account` gives the active account's key and
  // is called on request and turn threads.
  static std::shared_ptr<LiveServices> New(const history::Store* store, routes::CurrentAccount account);
  LiveServices(const LiveServices&) = delete;
  LiveServices& operator=(const LiveServices&) = delete;

  turn_routes::LiveTurns& Turns() { return turns_; }
  const activity::Service& Activity() const { return activity_; }
  team_routes::TeamService& Team() { return team_; }

  // What the runner binds a team-mode turn through; keeps these services
  // alive.
  static std::shared_ptr<team_routes::TeamScopeBinder> TeamScope(const std::shared_ptr<LiveServices>& live);
  // The scheduler's view of the live turns: a run starts only while no chat
  // turn is live, and no chat turn starts while it runs.
  schedules::TurnGate& ScheduleGate() { return gate_; }

 private:
  LiveServices(const history::Store* store, routes::CurrentAccount account);

  class Gate : public schedules::TurnGate {
   public:
    explicit Gate(turn_routes::LiveTurns& turns) : turns_(turns) {}
    bool StartLocalIfIdle(const std::function<bool()>& start) override { return turns_.StartLocalIfIdle(start); }
    void SetLocalRunning(bool running) override { turns_.SetLocalRunning(running); }

   private:
    turn_routes::LiveTurns& turns_;
  };

  turn_routes::LiveTurns turns_;
  // Reads the live turns of turns_.
  activity::Service activity_;
  // Reads activity_.
  team_routes::TeamService team_;
  Gate gate_{turns_};
};

}  // namespace brevon::api
