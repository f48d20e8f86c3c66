// "/api/local-tasks": list, create, edit, switch, delete and cancel local
// scheduled tasks, through the route table.
#pragma once

#include <string>

#include "desktop/routes/table.h"
#include "desktop/schedules/service.h"
#include "platform/http/server.h"

namespace brevon::schedules {

// The routes' 403 text for a request the interface did not make.
inline constexpr std::string_view kSchedulesRefusedText = "local schedules must be managed from Brevon AI Reridav";

// Registers the schedule routes on `mux`. `service` may be null when the
// store could not be opened: every route then answers 503 once the request
// passed its checks, with `unavailable` (why, in a sentence) when it is
// given. `account` gives the active account's key, which the request's
// account header must name.
platform::Status RegisterScheduleRoutes(platform::http::ServeMux& mux, Service* service, routes::CurrentAccount account,
                                        const std::string& unavailable = {});

}  // namespace brevon::schedules
