// The team routes under /api/team. Every route runs the origin and account
// check of the route table first; the scope rules are in team_scope.cpp.
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "platform/json/fields.h"
#include "platform/log.h"
#include "desktop/routes/reply.h"
#include "desktop/team_routes/team_service.h"
#include "team/view.h"

namespace brevon::team_routes {

namespace json = platform::json;
using platform::Fail;
using platform::Result;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// Bounds the JSON read by the approve, mode, reference and task routes; adopt and stop use the
// smaller limit below. It caps how much of the body is decoded, not how much the server accepts:
// DecodeTeamBody cuts the text at this length first.
constexpr size_t kTeamChangeBodyLimit = 8192;
constexpr size_t kTeamControlBodyLimit = 4096;

// Lets a prototype run its own inline scripts and styles while default-src 'none' blocks network
// loads; images and fonts may only come from data: URLs. form-action and base-uri are spelled out
// because default-src does not cover them. The sandbox grants scripts but not allow-same-origin,
// so the page runs in an opaque origin and cannot act as the application's own origin. Adding
// allow-same-origin would undo that separation.
constexpr std::string_view kPreviewPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:; font-src data:; "
    "form-action 'none'; base-uri 'none'; sandbox allow-scripts";

// One JSON value read from at most `limit` bytes of the body: a value that
// does not end within them fails, bytes after a complete value are never
// looked at. Decoded as a record: null reads as no fields, anything but an
// object or a wrong field type fails.
struct TeamBody {
  // A key that is absent from the body leaves its string empty, and decoding does not report it. A
  // route that needs a value must test for it, as TeamReference does for path.
  std::string workspace, session_id, gate, expected, mode, path, owner_id;
  // Has no "absent" state: a task request without a revision reaches ControlTask as revision 0.
  int64_t revision = 0;
  bool confirmed = false;
  // Optional so that adoption can tell a missing revision from a real 0. AdoptTeamScope refuses
  // the first and passes the second on.
  std::optional<int64_t> expected_revision;
};

// Each route reads only its own keys: another route's key of the wrong type
// is ignored like any unknown key.
enum class TeamBodyKind { kApprove, kMode, kReference, kAdopt, kTask, kStop };

// Decodes in two steps: the text, cut to limit, becomes one JSON value, then the key table for
// kind fills the record. With a limit of 8192, an object whose closing brace is byte 9000 loses
// its end and fails, while a 100-byte object followed by padding still decodes.
Result<TeamBody> DecodeTeamBody(const platform::http::Request& r, size_t limit, TeamBodyKind kind) {
  auto v = routes::DecodeOne(std::string_view(r.body).substr(0, limit));
  if (!v) return Fail(v.error());
  TeamBody b;
  constexpr std::string_view type = "api.teamRequest";
  platform::Status st;
  // A new kind needs its own case here. Without one, st keeps its default value and the caller
  // gets whatever that stands for, with no key read.
  switch (kind) {
    case TeamBodyKind::kApprove:
      st = json::ReadObject(
          *v, type,
          {{"workspace", &b.workspace}, {"gate", &b.gate}, {"sessionId", &b.session_id}, {"expected", &b.expected}});
      break;
    case TeamBodyKind::kMode:
      st = json::ReadObject(*v, type, {{"workspace", &b.workspace}, {"mode", &b.mode}, {"sessionId", &b.session_id}});
      break;
    case TeamBodyKind::kReference:
      st = json::ReadObject(*v, type, {{"workspace", &b.workspace}, {"path", &b.path}, {"sessionId", &b.session_id}});
      break;
    case TeamBodyKind::kAdopt:
      st = json::ReadObject(
          *v, type,
          {{"workspace", &b.workspace}, {"confirmed", &b.confirmed}, {"expectedRevision", &b.expected_revision}});
      break;
    case TeamBodyKind::kTask:
      st = json::ReadObject(*v, type,
                            {{"workspace", &b.workspace},
                             {"sessionId", &b.session_id},
                             {"revision", &b.revision},
                             {"ownerId", &b.owner_id}});
      break;
    case TeamBodyKind::kStop:
      st = json::ReadObject(*v, type, {{"workspace", &b.workspace}, {"sessionId", &b.session_id}});
      break;
  }
  if (!st) return Fail(st.error());
  return b;
}

// The status as the interface may see it: every run's output is its public
// sentence, so a failed worker's half-finished tool output never leaves.
json::Ordered PublicTeamStatus(team::TeamView status) {
  // status was taken by value, so overwriting Output through the reference changes this copy
  // alone. Any route that returns a TeamView should pass it through here before serialising it.
  for (auto& [id, run] : status.Runs) run.Output = team::PublicRunOutput(run);
  return team::ToJson(status);
}

// When no store comes back the route adds no reply of its own, because TeamReadScope was handed
// the writer. The other read routes below rely on the same arrangement.
void TeamStatus(TeamService& t, ResponseWriter& w, Request& r) {
  auto team = t.TeamReadScope(w, r);
  if (!team) return;
  auto status = team->View();
  if (!status) return routes::WriteError(w, 400, status.error().message());
  routes::WriteJSON(w, 200, PublicTeamStatus(std::move(*status)));
}

// Scans the stored artifacts in order and returns the first one whose id and kind both match, so
// an id given with the wrong kind is not found. The result is a copy, which stays valid after the
// loaded state goes out of scope. A failed load is also an error, and both callers answer it with
// the same 404 as a missing artifact.
Result<team::Artifact> FindArtifact(const team::Store& team, const std::string& kind, const std::string& id) {
  auto state = team.Load();
  if (!state) return Fail(state.error());
  for (const auto& a : state->Artifacts) {
    if (a.ID == id && a.Kind == kind) return a;
  }
  return Fail("artifact not found");
}

void TeamArtifact(TeamService& t, ResponseWriter& w, Request& r) {
  auto team = t.TeamReadScope(w, r);
  if (!team) return;
  auto artifact = FindArtifact(*team, r.Query("kind"), r.Query("id"));
  if (!artifact) return routes::WriteError(w, 404, "artifact not found");
  auto content = team->Content(*artifact);
  // The artifact is listed in the state but its content failed to load, hence 409 and not 404. The
  // reply is a fixed sentence; the store's own error text is not passed on.
  if (!content) return routes::WriteError(w, 409, "this artifact could not be read");
  routes::WriteJSON(w, 200, *content);
}

void TeamPreview(TeamService& t, ResponseWriter& w, Request& r) {
  auto team = t.TeamReadScope(w, r);
  if (!team) return;
  auto artifact = FindArtifact(*team, r.Query("kind"), r.Query("id"));
  // The kind comes from the query, so asking for an existing artifact of another kind gets this
  // far. It is refused here as not found, which keeps other content from being served as HTML.
  if (!artifact || artifact->Kind != "design") return routes::WriteError(w, 404, "design not found");
  auto content = team->Content(*artifact);
  if (!content) return routes::WriteError(w, 409, content.error().message());
  auto html = content->find("prototype_html");
  // A design whose prototype_html is missing or not a string gives an empty page with status 200,
  // not an error. The type test must come before get, which would throw on a value of another
  // type.
  std::string page = html != content->end() && html->is_string() ? html->get<std::string>() : std::string();
  // Headers go in before WriteHeader sends the status. The policy has to travel with the page
  // itself, since it is what confines the prototype's scripts.
  auto& h = w.header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Security-Policy", std::string(kPreviewPolicy));
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  w.Write(page);
}

using OwnedLookup = std::function<Result<std::shared_ptr<team::Store>>(std::string_view, std::string_view)>;

// What the approve and mode routes share once the request check passed:
// the body, the owned store (400), the store's change (409), the public
// status.
void ChangeTeam(platform::http::ResponseWriter& w, const platform::http::Request& r, TeamBodyKind kind,
                const OwnedLookup& owned,
                const std::function<Result<team::TeamView>(team::Store&, const TeamBody&)>& change) {
  // Each step needs the one before: the body names the workspace and session, those select the
  // store, and the change runs only on a store the lookup returned. A failed step replies and ends
  // the request, so a malformed body never reaches the store.
  auto body = DecodeTeamBody(r, kTeamChangeBodyLimit, kind);
  if (!body) return routes::WriteError(w, 400, body.error().message());
  auto team = owned(body->workspace, body->session_id);
  if (!team) return routes::WriteError(w, 400, team.error().message());
  // The first star opens the Result, the second the shared pointer inside it. The local team keeps
  // the store alive for the whole change.
  auto status = change(**team, *body);
  if (!status) return routes::WriteError(w, 409, status.error().message());
  routes::WriteJSON(w, 200, PublicTeamStatus(std::move(*status)));
}

// The conversation's record of what a release copied into the project.
std::string ReleaseRecord(const std::vector<team::Store::ReleaseFile>& files) {
  if (files.empty()) return "Release approved; it changed no project files.";
  // One file reads "1 project file copied", two read "2 project files copied"; each file then gets
  // its own line with its change and path. The empty list was handled above, so the count is at
  // least 1.
  std::string text = fmt::format("Release approved; {} project file{} copied from the verified build:", files.size(),
                                 files.size() == 1 ? "" : "s");
  for (const auto& f : files) text += fmt::format("\n- {} {}", f.Change, f.Path);
  return text;
}

// Runs through ChangeTeam like the mode route, but a release approval also leaves a record in the
// conversation. The file list is taken before the approval and written after it, and only if the
// approval succeeded.
void TeamApprove(TeamService& t, ResponseWriter& w, Request& r) {
  ChangeTeam(
      w, r, TeamBodyKind::kApprove, [&t](auto ws, auto sid) { return t.OwnedTeamStore(ws, sid); },
      [&t](team::Store& team, const TeamBody& b) -> Result<team::TeamView> {
        // What this approval is about to copy, for the conversation's
        // record once it has.
        std::optional<std::vector<team::Store::ReleaseFile>> copying;
        // Other gates leave copying unset, so they are never recorded. The same holds if the load
        // fails, there is no execution, or the file list cannot be read; the approval still goes
        // ahead, just without a record.
        if (b.gate == "release") {
          auto before = team.Load();
          // An AppliedCommit that is already set means an earlier approval did the copying.
          // Skipping the list then keeps a repeated approval from adding a second record.
          if (before && before->Execution && before->Execution->AppliedCommit.empty()) {
            if (auto files = team.ReleaseFiles(*before)) copying = std::move(*files);
          }
        }
        auto status = team.Approve(b.gate, b.expected);
        // Empty before and set after shows that the release was applied in between. The test is on
        // whether copying is set, not on its size: an empty list still gets recorded, as a release
        // that changed no files.
        if (status && copying && status->Execution && !status->Execution->AppliedCommit.empty()) {
          // A failure here is only logged. The approval has already taken effect, so the client
          // still gets its status and not an error that would suggest nothing happened.
          if (auto st = t.RecordInConversation(team.Root(), b.session_id, ReleaseRecord(*copying)); !st) {
            platform::Logf("team: the release record could not be added to the conversation: {}", st.error());
          }
        }
        return status;
      });
}

// One changed file of the release gate as a diff from the baseline.
void TeamReleaseDiff(TeamService& t, ResponseWriter& w, Request& r) {
  auto team = t.TeamReadScope(w, r);
  if (!team) return;
  auto state = team->Load();
  if (!state) return routes::WriteError(w, 409, "this team could not be read");
  // The limit is 30 seconds, counted from a background context and not from the request, so a
  // client that disconnects does not end the diff through this context. cancel is called as soon
  // as the diff returns, ahead of both replies, to release the timer.
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(30));
  auto diff = team->ReleaseDiff(ctx, *state, r.Query("path"));
  cancel();
  if (!diff) return routes::WriteError(w, 404, diff.error().message());
  json::Ordered o = json::Ordered::object();
  o["path"] = r.Query("path");
  o["diff"] = std::move(*diff);
  routes::WriteJSON(w, 200, o);
}

// The mode string is not checked here, so an absent mode arrives as an empty string.
// SetExecutionMode decides, and its refusal becomes a 409 through ChangeTeam.
void TeamMode(TeamService& t, ResponseWriter& w, Request& r) {
  ChangeTeam(
      w, r, TeamBodyKind::kMode, [&t](auto ws, auto sid) { return t.OwnedTeamStore(ws, sid); },
      [](team::Store& team, const TeamBody& b) { return team.SetExecutionMode(b.mode); });
}

// Kept apart from ChangeTeam for two differences: an empty path is refused before any store is
// looked up, and a failed Attach answers 400 where ChangeTeam would answer 409.
void TeamReference(TeamService& t, ResponseWriter& w, Request& r) {
  auto body = DecodeTeamBody(r, kTeamChangeBodyLimit, TeamBodyKind::kReference);
  if (!body) return routes::WriteError(w, 400, body.error().message());
  if (body->path.empty()) return routes::WriteError(w, 400, "reference path is required");
  auto team = t.OwnedTeamStore(body->workspace, body->session_id);
  if (!team) return routes::WriteError(w, 400, team.error().message());
  auto status = (*team)->Attach(body->path);
  if (!status) return routes::WriteError(w, 400, status.error().message());
  routes::WriteJSON(w, 200, PublicTeamStatus(std::move(*status)));
}

void TeamProjectionAPI(TeamService& t, ResponseWriter& w, Request& r) {
  const std::string workspace = r.Query("workspace");
  const std::string session_id = r.PathValue("sessionId");
  // Account access to this workspace and session is settled before the store is opened, so a
  // refused caller learns nothing about whether a team exists or who owns it.
  if (!t.Activity().AuthorizeActivityScope(workspace, session_id)) {
    return routes::WriteError(w, 403, "this team session is not available to the active account");
  }
  auto team = t.OwnedTeamStore(workspace, session_id);
  if (!team) {
    if (const auto* required = platform::As<TeamOwnershipRequired>(team.error())) {
      // With nothing saved there is nothing to confirm, so the client gets an ordinary empty board
      // with status 200. Its revision goes along with it.
      if (required->Empty)
        return routes::WriteJSON(w, 200, ToJson(EmptyTeamProjection(session_id, required->Revision)));
      json::Ordered body = json::Ordered::object();
      body["error"] = "This saved workflow needs ownership confirmation before it can be shown.";
      // The code lets the client recognise this case without matching the sentence. The revision
      // is there because the adopt route demands an expectedRevision.
      body["code"] = "team_owner_required";
      body["revision"] = required->Revision;
      return routes::WriteJSON(w, 409, body);
    }
    // This error's own message is shown. Every remaining lookup error falls through to the fixed
    // 403 below, which does not reveal the cause.
    if (platform::As<TeamOwnershipUnreadable>(team.error()) != nullptr) {
      return routes::WriteError(w, 409, team.error().message());
    }
    return routes::WriteError(w, 403, "this team is not available to the active account and conversation");
  }
  auto projection = ProjectTeam(**team, session_id);
  if (!projection) return routes::WriteError(w, 409, "Brevon AI could not read this team's saved state");
  // ProjectTeam supplies the stored board and this call then adds to it in place, so the order
  // cannot be swapped.
  t.EnrichTeamProjection(*projection, (*team)->Root());
  routes::WriteJSON(w, 200, ToJson(*projection));
}

void AdoptTeamScope(TeamService& t, ResponseWriter& w, Request& r) {
  auto body = DecodeTeamBody(r, kTeamControlBodyLimit, TeamBodyKind::kAdopt);
  // An undecodable body, a confirmation that is false or absent, and a missing revision all get
  // the same answer. The last test is for presence, so an expectedRevision of 0 passes.
  if (!body || !body->confirmed || !body->expected_revision) {
    return routes::WriteError(w, 400, "explicit ownership confirmation and the current revision are required");
  }
  const std::string session_id = r.PathValue("sessionId");
  if (!t.Activity().AuthorizeActivityScope(body->workspace, session_id)) {
    return routes::WriteError(w, 403, "this conversation is not available to the active account");
  }
  // Uses the registered store, not the owned one: OwnedTeamStore can fail with
  // TeamOwnershipRequired for the very team this route is meant to adopt. That makes the session
  // check above essential here.
  auto team = t.RegisteredTeamStore(body->workspace);
  if (!team) return routes::WriteError(w, 403, team.error().message());
  // The new owner is the current account together with the session from the path; neither is taken
  // from the body. The expected revision goes along, and a refusal by the store is reported as
  // 409.
  if (auto adopted = (*team)->AdoptOwner(t.CurrentAccount(), session_id, *body->expected_revision); !adopted) {
    return routes::WriteError(w, 409, adopted.error().message());
  }
  auto projection = ProjectTeam(**team, session_id);
  // The adoption has already succeeded by now, so this 409 means only that the board could not be
  // read back. Nothing is rolled back.
  if (!projection) return routes::WriteError(w, 409, "refresh the team to read its state");
  t.EnrichTeamProjection(*projection, (*team)->Root());
  routes::WriteJSON(w, 200, ToJson(*projection));
}

void TeamTaskControl(TeamService& t, ResponseWriter& w, Request& r) {
  auto body = DecodeTeamBody(r, kTeamChangeBodyLimit, TeamBodyKind::kTask);
  if (!body) return routes::WriteError(w, 400, "task changes require JSON");
  if (!t.Activity().AuthorizeActivityScope(body->workspace, body->session_id)) {
    return routes::WriteError(w, 403, "this team session is not available to the active account");
  }
  auto team = t.OwnedTeamStore(body->workspace, body->session_id);
  if (!team) return routes::WriteError(w, 400, "choose a workspace to change a team task");
  // The action comes straight from the path and is not compared with any list here; ControlTask
  // accepts or refuses it, and a refusal becomes a 409.
  auto changed = (*team)->ControlTask(r.PathValue("taskId"), r.PathValue("action"), body->owner_id, body->revision);
  if (!changed) return routes::WriteError(w, 409, changed.error().message());
  // The board after the change, as stored: live agent states are left to
  // the next read of the team view.
  auto projection = ProjectTeam(**team, body->session_id);
  // The task change has gone through at this point. The client is told to refresh, not to send the
  // change again.
  if (!projection) return routes::WriteError(w, 409, "refresh the team to read its updated state");
  routes::WriteJSON(w, 200, ToJson(*projection));
}

// Works from two views of the same board: the stored one turns the given name into an agent id,
// and a copy with live state decides whether that agent may be stopped.
void TeamWorkerStop(TeamService& t, ResponseWriter& w, Request& r) {
  auto body = DecodeTeamBody(r, kTeamControlBodyLimit, TeamBodyKind::kStop);
  if (!body) return routes::WriteError(w, 400, "worker controls require JSON");
  if (!t.Activity().AuthorizeActivityScope(body->workspace, body->session_id)) {
    return routes::WriteError(w, 403, "this team session is not available to the active account");
  }
  auto team = t.OwnedTeamStore(body->workspace, body->session_id);
  if (!team) return routes::WriteError(w, 400, "choose a workspace");
  auto stored = ProjectTeam(**team, body->session_id);
  if (!stored) return routes::WriteError(w, 409, "refresh team state before stopping a worker");

  // The interface may name the worker by its task id or by its agent id.
  const std::string named = r.PathValue("agentId");
  std::string target;
  bool found = false;
  // Suppose a worker has ID "t1" and AgentID "a7": naming either gives target "a7". There is no
  // early exit, so the last match wins if several workers fit.
  for (const TeamWorker& worker : stored->Workers) {
    if (worker.ID == named || worker.AgentID == named) {
      target = worker.AgentID;
      found = true;
    }
  }
  // A worker can match by its task id and still have no agent, which leaves target empty. That is
  // answered like an unknown worker, since there is nothing to stop.
  if (!found || target.empty()) return routes::WriteError(w, 404, "no such live team worker");

  // The overlay changes the projection it is given, so it goes onto a copy. The stored view has to
  // stay untouched for the second overlay after the stop.
  TeamProjection live = *stored;
  t.EnrichTeamProjection(live, body->workspace);
  // Points into live.Workers, so live must not be altered or re-enriched while the pointer is in
  // use.
  const TeamWorker* decisive = nullptr;
  for (const TeamWorker& worker : live.Workers) {
    if (worker.AgentID == target) decisive = &worker;
  }
  // The live view has the last word, because the stored board can lag behind the agent. An agent
  // that is neither stoppable nor already "stopped" gets a 409 and no stop call is made.
  if (!decisive || !(decisive->CanStop || decisive->Status == "stopped")) {
    return routes::WriteError(w, 409, "this worker is no longer running; refresh the team");
  }
  // An agent that has already stopped is a success with nothing cancelled.
  (void)t.Activity().StopAgent(target, body->workspace, body->session_id);
  // Overlaid afresh on the stored view, so the stop shows and every live
  // team event appears once.
  t.EnrichTeamProjection(*stored, body->workspace);
  routes::WriteJSON(w, 200, ToJson(*stored));
}

}  // namespace

platform::Status RegisterTeamRoutes(platform::http::ServeMux& mux, TeamService& team, routes::CurrentAccount account) {
  using Handler = void (*)(TeamService&, ResponseWriter&, Request&);
  // The {sessionId} row stands first although /api/team/artifact has the same shape, so the
  // literal GET rows depend on the mux not choosing by table order.
  constexpr std::pair<const char*, Handler> kRows[] = {
      {"GET /api/team/{sessionId}", TeamProjectionAPI},
      {"POST /api/team/{sessionId}/adopt", AdoptTeamScope},
      {"POST /api/team/tasks/{taskId}/{action}", TeamTaskControl},
      {"POST /api/team/workers/{agentId}/stop", TeamWorkerStop},
      {"GET /api/team", TeamStatus},
      {"GET /api/team/artifact", TeamArtifact},
      {"GET /api/team/preview", TeamPreview},
      {"POST /api/team/approve", TeamApprove},
      {"GET /api/team/release-diff", TeamReleaseDiff},
      {"POST /api/team/mode", TeamMode},
      {"POST /api/team/reference", TeamReference},
  };
  std::vector<routes::Route> rows;
  for (auto [pattern, handle] : kRows) {
    // Every row gets the same check, so a route added to the table cannot miss it. The handler
    // pointer is copied into the closure but team is held by reference, so the service must
    // outlive the mux.
    rows.push_back({pattern, routes::Check::kOriginAndAccount, "",
                    [&team, handle](ResponseWriter& w, Request& r) { handle(team, w, r); }});
  }
  return routes::Register(mux, rows, std::move(account));
}

}  // namespace brevon::team_routes
