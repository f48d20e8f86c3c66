/*
 * Binds each turn and activity route pattern to a handler working on one shared LiveTurns. A
 * streamed turn runs wholly inside its request: decode, check, compare accounts, register, stream,
 * then unregister on the way out. With the polled transport, PollingTurns takes over the starting
 * of turns, while steer, settings, interrupt and approve look their turn up by id in either mode.
 * The handlers keep references and pointers to this state, so it has to outlive the router.
 */
#include "desktop/api/turn_routes.h"

#include "platform/text/timefmt.h"
#include "desktop/api/activity_routes.h"
#include "desktop/api/poll_turns.h"
#include "desktop/routes/reply.h"
#include "desktop/api/turn_controls.h"
#include "desktop/api/turn_stream.h"

namespace brevon::api {

void StartTurn(platform::http::ResponseWriter& w, platform::http::Request& r, LiveTurns& turns, turns::Runner& runner) {
  auto body = routes::DecodeOne(r.body);
  // The request is all in the record now; a large body is not held twice
  // for the length of the turn.
  std::string().swap(r.body);
  platform::Result<turns::TurnRequest> req =
      body ? turns::TurnRequestFromJson(std::move(*body)) : platform::Fail(body.error());
  if (!req) {
    routes::WriteError(w, 400, "invalid request body: " + req.error().message());
    return;
  }
  if (auto refusal = CheckTurnRequest(*req)) {
    routes::WriteError(w, 400, *refusal);
    return;
  }
  // Filled in before NewTurn, so the registered turn and the request handed to the runner carry
  // the same id.
  if (req->SessionID.empty()) req->SessionID = "session-" + std::to_string(platform::timefmt::NowUnixNano());
  auto [ctx, cancel] = platform::WithCancel(r.ctx);
  // A polled turn carries the account that started it; it must still be
  // the current one.
  const std::string* poll_owner = PollOwner(r.ctx);
  // The Finish guard does not exist yet, so this return and the one after NewTurn have to cancel
  // the context themselves.
  if (poll_owner != nullptr && *poll_owner != turns.CurrentAccount()) {
    cancel();
    routes::WriteError(w, 409, "the active account changed");
    return;
  }
  auto turn = turns.NewTurn(req->Workspace, req->SessionID, cancel);
  if (!turn) {
    cancel();
    routes::WriteError(w, 409, turn.error().message());
    return;
  }
  // Unregisters the turn and then cancels its context on every way out from here on. It refers to
  // the locals turn and cancel, which are declared earlier and therefore destroyed after it.
  struct Finish {
    LiveTurns& turns;
    const std::shared_ptr<LiveTurn>& turn;
    const platform::CancelFunc& cancel;
    ~Finish() {
      turns.FinishTurn(turn);
      cancel();
    }
  } finish{turns, *turn, cancel};
  // The account may switch between the first comparison and NewTurn, so the owner held by the turn
  // is compared too. Finish still runs on this return and takes the turn out of the registry.
  if (poll_owner != nullptr && *poll_owner != (*turn)->owner()) {
    cancel();
    routes::WriteError(w, 409, "the active account changed");
    return;
  }
  StreamTurn(w, ctx, *turn, runner, std::move(*req), turns.threads());
}

platform::Status RegisterTurnRoutes(platform::http::ServeMux& mux, LiveTurns& turns, turns::Runner& runner,
                                    PollingTurns* polling) {
  using platform::http::Request;
  using platform::http::ResponseWriter;
  TurnFinder find = [&turns](const std::string& id) { return turns.Find(id); };
  struct Route {
    const char* pattern;
    void (*handler)(ResponseWriter&, Request&, const TurnFinder&);
  };
  if (polling) {
    // std::pair deduces const char* from each literal whatever its length, so the three entries
    // have one type and fit in one list.
    for (auto [pattern, op] : {std::pair{"POST /api/turns", &PollingTurns::Start},
                               std::pair{"GET /api/turn-polls/{handle}", &PollingTurns::Poll},
                               std::pair{"DELETE /api/turn-polls/{handle}", &PollingTurns::Delete}}) {
      if (auto s = mux.Handle(pattern, [polling, op](ResponseWriter& w, Request& r) { (polling->*op)(w, r); }); !s) {
        return s;
      }
    }
  } else if (auto s = mux.Handle("POST /api/turns",
                                 [&turns, &runner](ResponseWriter& w, Request& r) { StartTurn(w, r, turns, runner); });
             !s) {
    return s;
  }
  for (const Route& route :
       {Route{"POST /api/turns/{id}/steer", SteerTurn}, Route{"POST /api/turns/{id}/settings", UpdateTurnSettings},
        Route{"POST /api/turns/{id}/interrupt", InterruptTurn}, Route{"POST /api/turns/{id}/approve", ApproveTurn}}) {
    // Copied out because route refers into a temporary list that is gone after the loop, while the
    // lambda lives on in the mux.
    auto handler = route.handler;
    if (auto s = mux.Handle(route.pattern, [find, handler](ResponseWriter& w, Request& r) { handler(w, r, find); });
        !s) {
      return s;
    }
  }
  return platform::Ok();
}

platform::Status RegisterActivityRoutes(platform::http::ServeMux& mux, LiveTurns& turns, const history::Store* store,
                                        std::function<bool(const platform::http::Request&)> same_origin) {
  using platform::http::Request;
  using platform::http::ResponseWriter;
  // Each call takes a new snapshot, so a request sees the turns and account of its own moment, not
  // those at registration.
  auto scope = [&turns, store] { return ActivityScope{store, turns.Snapshot(), turns.CurrentAccount()}; };
  auto allowed = [&turns, same_origin](ResponseWriter& w, const Request& r) {
    // With an empty same_origin the origin counts as not matching; calling an empty std::function
    // would throw.
    return ActivityRequestAllowed(w, r, same_origin && same_origin(r), turns.CurrentAccount());
  };
  auto agents = [scope, allowed](ResponseWriter& w, Request& r) {
    if (allowed(w, r)) AgentsRoute(w, r, scope);
  };
  for (const char* pattern : {"GET /api/agents", "GET /api/agents/{id}", "GET /api/agents/{id}/transcript",
                              "POST /api/agents/{id}/stop", "POST /api/agents/{id}/continue"}) {
    if (auto s = mux.Handle(pattern, agents); !s) return s;
  }
  return mux.Handle("GET /api/turns/{id}/events", [scope, allowed](ResponseWriter& w, Request& r) {
    if (allowed(w, r)) ActivityReplayRoute(w, r, scope());
  });
}

}  // namespace brevon::api
