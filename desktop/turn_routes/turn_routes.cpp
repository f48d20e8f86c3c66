/*
 * Starts turns from HTTP requests and puts the turn routes on the router. StartTurn decodes and
 * checks the request, makes a cancellable context, reserves the turn in LiveTurns and then streams
 * it on the calling thread until the stream is over. The start route goes either to that function
 * or to the polled transport, never both, while the control routes are the same in either mode.
 */
#include "desktop/turn_routes/turn_routes.h"

#include "platform/text/timefmt.h"
#include "desktop/routes/table.h"
#include "desktop/turn_routes/poll_turns.h"
#include "desktop/routes/reply.h"
#include "desktop/turn_routes/turn_controls.h"
#include "desktop/turn_routes/turn_stream.h"

namespace brevon::turn_routes {

void StartTurn(platform::http::ResponseWriter& w, platform::http::Request& r, LiveTurns& turns, turns::Runner& runner) {
  auto body = routes::DecodeOne(r.body);
  // The request is all in the record now; a large body is not held twice
  // for the length of the turn.
  std::string().swap(r.body);
  // A body that does not decode and one that does not fit the request type end in the same result,
  // so both get the same 400 prefix.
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
  // Filled in after the check, which therefore has to let an empty id through. The result has the
  // form "session-" plus the current time in nanoseconds.
  if (req->SessionID.empty()) req->SessionID = "session-" + std::to_string(platform::timefmt::NowUnixNano());
  // Derived from the request's context, so the turn is cancelled when the request is. Until Finish
  // exists below, each early return has to call cancel itself.
  auto [ctx, cancel] = platform::WithCancel(r.ctx);
  // A polled turn carries the account that started it; it must still be
  // the current one.
  const std::string* poll_owner = PollOwner(r.ctx);
  if (poll_owner != nullptr && *poll_owner != turns.CurrentAccount()) {
    cancel();
    routes::WriteError(w, 409, "the active account changed");
    return;
  }
  // The turn receives the cancel function too, which lets a control request stop it from another
  // thread.
  auto turn = turns.NewTurn(req->Workspace, req->SessionID, cancel);
  if (!turn) {
    cancel();
    routes::WriteError(w, 409, turn.error().message());
    return;
  }
  // The destructor covers every way out from here on, an exception included. It is set up only
  // after NewTurn succeeded, so a refused turn is never finished. Its references need turn and
  // cancel to be declared before it, since locals are destroyed in reverse order.
  struct Finish {
    LiveTurns& turns;
    const std::shared_ptr<LiveTurn>& turn;
    const platform::CancelFunc& cancel;
    ~Finish() {
      turns.FinishTurn(turn);
      cancel();
    }
  } finish{turns, *turn, cancel};
  // Compared again with the owner the turn was registered under, because the account can change
  // between the first check and NewTurn.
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
  std::vector<routes::Route> rows;
  if (polling) {
    for (auto [pattern, op] : {std::pair{"POST /api/turns", &PollingTurns::Start},
                               std::pair{"GET /api/turn-polls/{handle}", &PollingTurns::Poll},
                               std::pair{"DELETE /api/turn-polls/{handle}", &PollingTurns::Delete}}) {
      rows.push_back(
          {pattern, routes::Check::kNone, "", [polling, op](ResponseWriter& w, Request& r) { (polling->*op)(w, r); }});
    }
  } else {
    rows.push_back({"POST /api/turns", routes::Check::kNone, "",
                    [&turns, &runner](ResponseWriter& w, Request& r) { StartTurn(w, r, turns, runner); }});
  }
  using Control = void (*)(ResponseWriter&, Request&, const TurnFinder&);
  for (auto [pattern, control] : {std::pair<const char*, Control>{"POST /api/turns/{id}/steer", SteerTurn},
                                  std::pair<const char*, Control>{"POST /api/turns/{id}/settings", UpdateTurnSettings},
                                  std::pair<const char*, Control>{"POST /api/turns/{id}/interrupt", InterruptTurn},
                                  std::pair<const char*, Control>{"POST /api/turns/{id}/approve", ApproveTurn}}) {
    // Each handler copies find, as the local one is gone once this function returns; the copies
    // still refer to the same LiveTurns.
    rows.push_back(
        {pattern, routes::Check::kNone, "", [find, control](ResponseWriter& w, Request& r) { control(w, r, find); }});
  }
  return routes::Register(mux, rows);
}

}  // namespace brevon::turn_routes
