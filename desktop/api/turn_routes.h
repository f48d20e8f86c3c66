// The turn and activity routes of the local API, registered on the server's
// router: "POST /api/turns" with its control routes, and the agent and
// replay routes that read recorded activity.
#pragma once

#include <functional>

#include "engine/history/store.h"
#include "platform/http/server.h"
#include "desktop/api/live_turns.h"
#include "desktop/api/poll_turns.h"
#include "desktop/turns/events.h"

namespace brevon::api {

// POST /api/turns, streamed: checks the request, registers the turn, and
// serves its event stream until the turn ends. The turn is unregistered and
// its context cancelled when this returns.
void StartTurn(platform::http::ResponseWriter& w, platform::http::Request& r, LiveTurns& turns, turns::Runner& runner);

// POST /api/turns and POST /api/turns/{id}/steer, /settings, /interrupt,
// /approve. With `polling` (the polled transport switched on), POST
// /api/turns starts polled turns and GET and DELETE /api/turn-polls/{handle}
// are registered too. `turns`, `runner` and `polling` must outlive the router.
platform::Status RegisterTurnRoutes(platform::http::ServeMux& mux, LiveTurns& turns, turns::Runner& runner,
                                    PollingTurns* polling = nullptr);

// The six activity routes (agents, one agent, its transcript, stop,
// continue, replay), each behind the activity request check. `same_origin`
// is the server's check that the interface itself made the request.
platform::Status RegisterActivityRoutes(platform::http::ServeMux& mux, LiveTurns& turns, const history::Store* store,
                                        std::function<bool(const platform::http::Request&)> same_origin);

}  // namespace brevon::api
