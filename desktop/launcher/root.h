// The root handler: every request of the web view goes either to the local
// API (through the first-run setup layer) or to the interface server.
#pragma once

#include "platform/http/server.h"

namespace brevon::launcher {

// Paths exactly "/api" or under "/api/" (letter case counts, the query does
// not) go to `api`; everything else to `ui`.
platform::http::Handler RootHandler(platform::http::Handler api, platform::http::Handler ui);

}  // namespace brevon::launcher
