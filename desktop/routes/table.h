// The route table every feature registers its HTTP routes through: one row
// per method and path, with the request check the route needs as a column,
// so no handler repeats the check or branches on the method.
//
// Threads: Register runs at start-up, before the mux serves; the handlers it
// installs run on the request threads and only read the table's rows.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/server.h"
#include "platform/error.h"

namespace brevon::routes {

// What a route asks of a request before its handler runs.
enum class Check {
  kNone,
  // The interface itself made the request (WorkspaceOrigin); otherwise 403
  // with the route's own `refused` text.
  kOrigin,
  // That, and the request's account header names the active account;
  // otherwise 403 or 409 (AccountGuard).
  kOriginAndAccount,
};

struct Route {
  // "METHOD /path" (GET also takes HEAD), or "/path" for every method the
  // path's other rows do not name: the row that answers "method not
  // allowed" after the check, so a refused request is refused the same way
  // whatever its method.
  std::string_view pattern;
  Check check = Check::kNone;
  std::string_view refused;  // kOrigin's 403 text
  platform::http::Handler handle;
};

// How kOriginAndAccount learns the active account: its key (profile id, "|",
// account id), empty when no one is signed in. Called on request threads; it
// must guard itself.
using CurrentAccount = std::function<std::string()>;

// The account half of kOriginAndAccount, for callers that check by hand:
// false when it has answered (403 for a request the interface did not make,
// 409 when the account header no longer names the active account).
bool AccountGuard(platform::http::ResponseWriter& w, const platform::http::Request& r, const std::string& current);

// The JSON 405 the API answers for a method a path does not take.
void MethodNotAllowed(platform::http::ResponseWriter& w, platform::http::Request& r);

// Registers every row on `mux`, each behind its check. Fails on a malformed
// or repeated pattern (a programming error: the tables are fixed at build
// time). `account` may be empty when no row asks for kOriginAndAccount.
platform::Status Register(platform::http::ServeMux& mux, std::span<const Route> rows, CurrentAccount account = {});

}  // namespace brevon::routes
