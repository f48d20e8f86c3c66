// The control routes of a live turn: steer, settings, interrupt, approve.
// Each finds the turn through `find`, which gives only a live turn of the
// current account (null otherwise: 404 "no such turn").
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/server.h"
#include "desktop/turn_routes/live_turn.h"

namespace brevon::turn_routes {

using TurnFinder = std::function<std::shared_ptr<LiveTurn>(const std::string& id)>;

// POST /api/turns/{id}/steer
void SteerTurn(platform::http::ResponseWriter& w, platform::http::Request& r, const TurnFinder& find);
// POST /api/turns/{id}/settings
void UpdateTurnSettings(platform::http::ResponseWriter& w, platform::http::Request& r, const TurnFinder& find);
// How long the interrupt route waits for the run to wind down before it
// answers.
inline constexpr std::chrono::milliseconds kInterruptSettle{3000};

// POST /api/turns/{id}/interrupt; answers once the run has ended, or after
// kInterruptSettle.
void InterruptTurn(platform::http::ResponseWriter& w, platform::http::Request& r, const TurnFinder& find);
// POST /api/turns/{id}/approve
void ApproveTurn(platform::http::ResponseWriter& w, platform::http::Request& r, const TurnFinder& find);

}  // namespace brevon::turn_routes
