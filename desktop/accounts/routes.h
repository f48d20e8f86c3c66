// The account routes: who is signed in, device-code sign-in, switching and
// signing out, and the usage figures of the account service.
//
// Threads: the routes run on the request threads at once; the account and
// the active-turns check guard themselves.
#pragma once

#include <functional>
#include <memory>

#include "platform/error.h"
#include "platform/http/server.h"
#include "desktop/accounts/account.h"

namespace brevon::accounts {

// Whether a chat turn is live or a scheduled task runs: the active account
// must not change under it, so switching and signing out wait.
using ActiveTurns = std::function<bool()>;

// Registers "/api/auth/..." and "/api/account/usage..." on `mux`, none behind
// a request check. `account` may be null: the routes then answer as a build
// without accounts. The routes hold `account` and `active_turns` for as long
// as the mux lives.
platform::Status RegisterAccountRoutes(platform::http::ServeMux& mux, std::shared_ptr<Account> account,
                                       ActiveTurns active_turns);

}  // namespace brevon::accounts
