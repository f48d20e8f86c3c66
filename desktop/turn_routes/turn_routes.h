// The turn routes of the local API, registered on the server's router:
// "POST /api/turns" with its control routes, and the poll routes when the
// polled transport is on.
#pragma once

#include <functional>

#include "platform/http/server.h"
#include "desktop/turn_routes/live_turns.h"
#include "desktop/turn_routes/poll_turns.h"
#include "desktop/turns/events.h"

namespace brevon::turn_routes {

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

}  // namespace brevon::turn_routes
