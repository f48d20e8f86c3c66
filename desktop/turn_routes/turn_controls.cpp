/*
 * Answers the control requests sent to a turn while it runs. Each handler looks the turn up first,
 * then reads and checks a body where it takes one, and only then acts; a step that fails writes
 * its own error reply and the handler returns, so one request gets one reply. Steering text goes
 * into the turn's queue, settings go to its live settings object, and an approval is handed to the
 * thread that waits for it.
 */
#include "desktop/turn_routes/turn_controls.h"

#include <chrono>

#include "platform/json/fields.h"
#include "desktop/routes/reply.h"
#include "desktop/turns/events.h"
#include "desktop/turns/records.h"

namespace brevon::turn_routes {

namespace json = platform::json;
using namespace std::chrono_literals;

namespace {

void WriteOK(platform::http::ResponseWriter& w, int status) {
  json::Ordered ok;
  ok["ok"] = true;
  routes::WriteJSON(w, status, ok);
}

// Null means the 404 is already written, so the caller must return without writing again.
std::shared_ptr<LiveTurn> Find(platform::http::ResponseWriter& w, platform::http::Request& r, const TurnFinder& find) {
  auto turn = find(r.PathValue("id"));
  if (!turn) routes::WriteError(w, 404, "no such turn");
  return turn;
}

// The body as one JSON value; a missing body reads as an empty object.
std::optional<json::Value> Body(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto v = routes::DecodeBody(r);
  if (!v) {
    routes::WriteError(w, 400, v.error().message());
    return std::nullopt;
  }
  // A literal null body ends here as well, and each route then sees an object with no fields.
  return v->is_null() ? json::Value::object() : *v;
}

// The comparison is exact, so "High" does not match "high".
bool OneOf(const std::string& v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed)
    if (v == a) return true;
  return false;
}

}  // namespace

void SteerTurn(platform::http::ResponseWriter& w, platform::http::Request& r, const TurnFinder& find) {
  auto turn = Find(w, r, find);
  if (!turn) return;
  auto body = Body(w, r);
  if (!body) return;
  std::string prompt;
  // An array, string or number never reaches ReadFields; it is turned into a type error here so
  // that the one check below covers both kinds of failure.
  if (auto s = (body->is_object() ? json::ReadFields(*body, "", {{"prompt", &prompt}})
                                  : platform::Status(platform::Fail(json::ValueTypeError(
                                        *body, "struct { Prompt string \"json:\\\"prompt\\\"\" }"))));
      !s) {
    routes::WriteError(w, 400, "invalid request body: " + s.error().message());
    return;
  }
  if (!turn->steering()->Add(prompt)) {
    routes::WriteError(w, 409, "this turn has already reached its final boundary");
    return;
  }
  WriteOK(w, 202);
}

void UpdateTurnSettings(platform::http::ResponseWriter& w, platform::http::Request& r, const TurnFinder& find) {
  auto turn = Find(w, r, find);
  if (!turn) return;
  auto body = Body(w, r);
  if (!body) return;
  auto settings = turns::TurnSettingsFromJson(*body);
  if (!settings) {
    routes::WriteError(w, 400, "invalid request body: " + settings.error().message());
    return;
  }
  const turns::TurnSettings& s = *settings;
  // The switches are tested for presence, not value: {"auto":false} is a change, while {} is
  // refused. For the strings, empty counts as not given.
  if (s.Model.empty() && s.Thinking.empty() && s.WebSearch.empty() && !s.Auto && !s.FullAuto && !s.ApproveForMe &&
      !s.PlanMode) {
    routes::WriteError(w, 400, "no setting to change");
    return;
  }
  // A name of 64 bytes passes and one of 65 is refused, as are names with a space or either slash,
  // such as "a/b".
  if (!s.Model.empty() && (s.Model.size() > 64 || s.Model.find_first_of(" /\\") != std::string::npos)) {
    routes::WriteError(w, 400, "invalid model");
    return;
  }
  if (!s.Thinking.empty() && !OneOf(s.Thinking, {"low", "high", "medium", "default", "minimal"})) {
    routes::WriteError(w, 400, "invalid thinking level");
    return;
  }
  if (!s.WebSearch.empty() && !OneOf(s.WebSearch, {"off", "auto", "always"})) {
    routes::WriteError(w, 400, "invalid web search mode");
    return;
  }
  // Looked up after the body checks, so a bad value gets its 400 even while the turn is not ready.
  auto live = turn->Live();
  if (!live) {
    routes::WriteError(w, 409, "this turn is not ready for a settings change yet");
    return;
  }
  live->Apply(s);
  WriteOK(w, 202);
}

void InterruptTurn(platform::http::ResponseWriter& w, platform::http::Request& r, const TurnFinder& find) {
  auto turn = Find(w, r, find);
  if (!turn) return;
  // Cancelling must come before the wait, which would otherwise sit out its full limit on a run
  // nobody has told to stop.
  turn->Cancel();
  // The window reloads the conversation as soon as this answers; a run that
  // winds down promptly has by then written what streamed before the stop
  // and its review, so the reload shows them together. A run slow to stop
  // does not hold the answer up for long: the views show a stopping turn as
  // stopped anyway.
  turn->WaitRunEnded(kInterruptSettle);
  WriteOK(w, 200);
}

void ApproveTurn(platform::http::ResponseWriter& w, platform::http::Request& r, const TurnFinder& find) {
  auto turn = Find(w, r, find);
  if (!turn) return;
  auto body = Body(w, r);
  if (!body) return;
  // Both start as false, so a field left out of the body never grants anything: {} is a plain
  // refusal.
  bool approved = false;
  bool always = false;
  platform::Status st = body->is_object()
                            ? json::ReadFields(*body, "approvalAnswer", {{"approved", &approved}, {"always", &always}})
                            : platform::Status(platform::Fail(json::ValueTypeError(*body, "api.approvalAnswer")));
  if (!st) {
    routes::WriteError(w, 400, "invalid request body: " + st.error().message());
    return;
  }
  // The question's number travels with the answer, tying it to the question that was pending when
  // the request came in. Zero means that none is pending.
  uint64_t question = turn->PendingQuestion();
  if (question == 0) {
    routes::WriteError(w, 409, "this turn is not waiting for an approval");
    return;
  }
  // The question can go away after the check above, so the hand-over waits at most five seconds
  // for the turn to take the answer and then reports a conflict.
  if (!turn->approval().TrySendFor(ApprovalHandoff{approved, always, question}, 5s)) {
    routes::WriteError(w, 409, "the turn is no longer waiting for an approval");
    return;
  }
  WriteOK(w, 200);
}

}  // namespace brevon::turn_routes
