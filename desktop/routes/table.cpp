/*
 * Registers rows on the mux, wrapping those that ask for a check so that the wrapper either
 * answers the refusal itself or passes the request on to the row's handler. Account rows go
 * through AccountGuard, which tests origin before account and so answers 403 when both are wrong.
 */
#include "desktop/routes/table.h"

#include "desktop/routes/checks.h"
#include "desktop/routes/reply.h"

namespace brevon::routes {

namespace http = platform::http;

bool AccountGuard(http::ResponseWriter& w, const http::Request& r, const std::string& current) {
  if (!WorkspaceOrigin(r)) {
    WriteError(w, 403, "skills must be managed from Brevon AI Reridav");
    return false;
  }
  // A missing header counts as empty, so a signed-out client that sends
  // none passes.
  if (r.header.Get(kAccountHeader) != current) {
    WriteError(w, 409, "the active account changed; reload skills");
    return false;
  }
  return true;
}

void MethodNotAllowed(http::ResponseWriter& w, http::Request&) { WriteError(w, 405, "method not allowed"); }

platform::Status Register(http::ServeMux& mux, std::span<const Route> rows, CurrentAccount account) {
  for (const Route& row : rows) {
    // Calling an empty std::function throws, so the gap is reported here and not on a request.
    if (row.check == Check::kOriginAndAccount && !account) {
      return platform::Fail("route " + std::string(row.pattern) + " checks the account but no account was given");
    }
    platform::Status added;
    switch (row.check) {
      case Check::kNone: added = mux.Handle(row.pattern, row.handle); break;
      case Check::kOrigin:
        // Text and handler are copied into the wrapper, which runs after Register returns;
        // row.refused is only a view.
        added = mux.Handle(row.pattern, [refused = std::string(row.refused), handle = row.handle](
                                            http::ResponseWriter& w, http::Request& r) {
          if (!WorkspaceOrigin(r)) return WriteError(w, 403, refused);
          handle(w, r);
        });
        break;
      case Check::kOriginAndAccount:
        added = mux.Handle(row.pattern, [account, handle = row.handle](http::ResponseWriter& w, http::Request& r) {
          // account() is evaluated first, even for a request the origin test then refuses.
          if (!AccountGuard(w, r, account())) return;
          handle(w, r);
        });
        break;
    }
    // Rows before the failing one stay registered.
    if (!added) return added;
  }
  return platform::Ok();
}

}  // namespace brevon::routes
